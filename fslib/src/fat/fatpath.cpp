// The path buffer of the FAT tree walks.
#include "fslib/fatpath.h"
#include <cstring>
#include "api/trace.h"

namespace VORN {

namespace {

// Appends text to a growing path buffer at a given position; the buffer grows in steps of this
// size and is replaced only once the larger one is allocated.
constexpr uint64_t kPathStep = 256;

} // namespace

api::status_t AppendFatPath(api::IMemoryManager* mm, api::ILog* log, char** path, uint32_t* size, uint32_t at,
                            const char* text, uint64_t length, uint32_t* end) {
    // Includes the terminating zero: 20 characters at 250 need 271 bytes, which rounds up to 512.
    const uint64_t need = uint64_t(at) + length + 1;
    if (need > *size || !*path) {
        const uint64_t grown = (need + kPathStep - 1) / kPathStep * kPathStep;
        if (grown > 0xFFFFFFFFull) return API_ERR(log, api::ERR_NAMETOOLONG);
        auto* bigger = static_cast<char*>(mm->Alloc(grown, 0));
        if (!bigger) return API_ERR(log, api::ERR_NOMEMORY);
        if (*path) {
            std::memcpy(bigger, *path, at);
            mm->Free(*path);
        }
        *path = bigger;
        *size = uint32_t(grown);
    }
    std::memcpy(*path + at, text, length);
    (*path)[at + length] = 0;
    *end = uint32_t(at + length);
    return api::OK;
}

} // namespace VORN

// The readers of inode answers and stream lists: any bytes give a status, and
// every field handed on lies inside the input.
#include <cstddef>
#include <cstdint>
#include "ite/scanrecords.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto touchName = [](void*, const ite::InodeRecord& r) -> api::status_t {
        volatile uint8_t sum = 0;
        for (uint16_t i = 0; i < r.nameLength; ++i) sum = sum + r.name[i];
        return api::OK;
    };
    auto touchStream = [](void*, const ite::StreamEntry& s) -> api::status_t {
        volatile uint8_t sum = 0;
        for (uint32_t i = 0; i < s.nameBytes; ++i) sum = sum + s.name[i];
        return api::OK;
    };
    ite::InodeAnswerHeader h{};
    (void)ite::ReadInodeAnswer(data, size, &h, touchName, nullptr);
    (void)ite::ReadStreamList(data, size, touchStream, nullptr);
    return 0;
}

// The mapping of ext results to library status codes and the device option
// text of the rw_block I/O manager.
#include <cstdio>
#include <cstring>
#include "api/status_fs.h"
#include "fslib/e2fs_status.h"

namespace VORN::E2fs {

namespace {

// The library's status family as it comes back through the library: from a
// callback sign-extended, from the device zero-extended (rw_block).
bool IsLibraryStatus(uint64_t v) { return (v & 0xFFFF0000u) == 0xA0000000u && (v >> 32 == 0 || v >> 32 == 0xFFFFFFFFu); }

} // namespace

api::status_t ExtErrorToStatus(e2fs_code code) {
    if (code == 0) return api::OK;
    const uint64_t raw = uint64_t(code);
    if (code < 0) {
        // Only a stop asked for by the user keeps its meaning on the way back.
        return code == int64_t(int32_t(api::ERR_USERBREAK)) ? api::ERR_USERBREAK : api::ERR_INCONSISTENT;
    }
    if (code < E2FS_ERROR_BASE) {
        // POSIX numbers the library answers in named places; passing them on
        // as they are would make them look like statuses.
        switch (code) {
        case 5: return api::ERR_READ;                // EIO
        case 12: return api::ERR_NOMEMORY;           // ENOMEM
        case 17: return api::ERR_ALREADYEXISTS;      // EEXIST
        case 22: return api::ERR_INVALIDARG;         // EINVAL
        case 28: return api::ERR_FS_NOCLUSTERS;      // ENOSPC
        case 84: return api::ERR_INVALIDARG;         // EOVERFLOW
        default: return api::status_t(code);
        }
    }
    if (code >= E2FS_ERROR_BASE + 0x100) {
        // A device failure passed up unchanged stays what the device said.
        return IsLibraryStatus(raw) ? api::status_t(uint32_t(raw)) : api::ERR_INCONSISTENT;
    }
    switch (code - E2FS_ERROR_BASE) {
    case 21: case 77: return api::ERR_WRITEPROTECTED;
    case 38: case 43: case 72: case 73: case 91: return api::ERR_FS_NOCLUSTERS;
    case 67: case 68: return api::ERR_MALFORMED;
    case 70: return api::ERR_NOMEMORY;
    case 71: return api::ERR_INVALIDARG;
    case 74: case 76: return api::ERR_NOFILEEXISTS;
    case 79: return api::ERR_ALREADYEXISTS;
    case 80: return api::ERR_NOTSUPPORTED;
    default: return api::ERR_INCONSISTENT;
    }
}

uint64_t MakeRwBlockName(char* buffer, uint64_t size, const char* prefix, const void* pointer) {
    char hex[2 * sizeof(uintptr_t) + 1] = {};
    uintptr_t p = reinterpret_cast<uintptr_t>(pointer);
    int n = 0;
    char digits[sizeof hex];
    while (p) {
        digits[n++] = "0123456789abcdef"[p & 0xF];
        p >>= 4;
    }
    for (int i = 0; i < n; ++i) hex[i] = digits[n - 1 - i];
    const int len = std::snprintf(buffer, buffer ? size : 0, "%s=0x%s", prefix ? prefix : "", hex);
    return len < 0 ? 0 : uint64_t(len);
}

} // namespace VORN::E2fs

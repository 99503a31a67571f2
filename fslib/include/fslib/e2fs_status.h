// Where results of the ext library leave the ext tools: the one mapping of
// ext results to library status codes, the device option text that hands a
// block device to the library's I/O manager, and the time conversions
// between inode times and the library's 100 ns times.
#pragma once
#include <cstdint>
#include "api/status.h"
#include "fslib/e2fs_codes.h"

namespace VORN::E2fs {

// 0 -> OK; library status codes (sign- or zero-extended) and ext errors to
// the library's codes; small POSIX numbers to their library meaning.
api::status_t ExtErrorToStatus(e2fs_code code);

// Writes prefix, "=0x" and the pointer in lower-case hex without leading
// zeros (nothing after "0x" for null), NUL-terminated and cut to size bytes;
// answers the full length.
uint64_t MakeRwBlockName(char* buffer, uint64_t size, const char* prefix, const void* pointer);

inline constexpr uint64_t kNtTicksPerSecond = 10000000ull;
inline constexpr uint64_t kNtUnixEpoch = 116444736000000000ull;
inline uint64_t UnixTimeToNt(uint32_t seconds) { return uint64_t(seconds) * kNtTicksPerSecond + kNtUnixEpoch; }
// 0 for times before 1970.
inline uint32_t NtTimeToUnix(uint64_t t) {
    const int64_t s = int64_t(t / kNtTicksPerSecond) - int64_t(kNtUnixEpoch / kNtTicksPerSecond);
    return s > 0 ? uint32_t(s) : 0;
}

} // namespace VORN::E2fs

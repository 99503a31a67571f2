// Shared by the checker's sources: failures traced with the checker's source
// name and a line, and the byte size a bitmap of some bits must have on disk.
#pragma once
#include <cstdint>
#include "api/log.h"
#include "api/status.h"

namespace VORN {

inline api::status_t NtfsCheckTraced(api::ILog* log, api::status_t st, uint64_t line) {
    if (log && st) (void)log->Trace(st, "chkntfs", line);
    return st;
}

// Whole bytes, then whole 8 bytes; 0x20000000 above 0xFFFFFFF8 bits.
inline uint64_t NtfsCheckBitmapBytes(uint64_t bits) {
    return bits > 0xFFFFFFF8ull ? 0x20000000ull : ((bits + 7) / 8 + 7) & ~7ull;
}

} // namespace VORN

#define CHK(st) ::VORN::NtfsCheckTraced(m_log, (st), __LINE__)

// The checker's failing steps are traced with its name and the line.
#pragma once
#include "api/log.h"
#include "api/status.h"

namespace VORN {

inline api::status_t NtfsCheckTraced(api::ILog* log, api::status_t st, uint64_t line) {
    if (log && st) (void)log->Trace(st, "chkntfs", line);
    return st;
}

} // namespace VORN

#define CHK(st) ::VORN::NtfsCheckTraced(m_log, (st), __LINE__)

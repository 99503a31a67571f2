// A process's start time (what kinfo_proc's p_starttime gives on macOS):
// field 22 of /proc/<pid>/stat, clock ticks after boot, plus the boot time.
#pragma once
#include <sys/types.h>
#include <cstdint>

namespace platform::posix {

struct ProcessStartTime {
    int64_t seconds = 0;
    int32_t microseconds = 0;
    bool operator==(const ProcessStartTime&) const = default;
};

// Zero when the process does not exist (or cannot be read).
ProcessStartTime processStartTime(pid_t pid);

} // namespace platform::posix

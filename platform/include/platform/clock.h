// Calendar clock service: wall-clock seconds and nanoseconds since 1970, UTC.
// Stands in for the host's calendar clock port; backed by clock_gettime.
#pragma once
#include <cstdint>

namespace platform::clock {

struct CalendarTime {
    int64_t seconds;
    int32_t nanoseconds;
};

// Acquires the clock service; later calls keep the one already held.
bool Open();
// Releases the clock service.
void Close();
bool IsOpen();
// Reads the clock; false when it is not held or cannot be read.
bool Read(CalendarTime* out);

// Tests fix the clock with a hook; null restores the real clock.
using ReadHook = bool (*)(CalendarTime* out);
void SetReadHook(ReadHook hook);

} // namespace platform::clock

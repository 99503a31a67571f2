/*
 * Reads the wall clock once opened, with an optional hook that replaces the system clock; both
 * settings are atomics shared by all threads.
 */
#include "platform/clock.h"
#include <atomic>
#include <ctime>

namespace platform::clock {

namespace {
std::atomic<bool> g_open{false};
std::atomic<ReadHook> g_hook{nullptr};
}

bool Open() {
    g_open.store(true);
    return true;
}

void Close() { g_open.store(false); }

bool IsOpen() { return g_open.load(); }

bool Read(CalendarTime* out) {
    if (!out || !g_open.load()) return false;
    // The hook is consulted only while open, and its result is returned unchanged.
    if (ReadHook hook = g_hook.load()) return hook(out);
    timespec ts{};
    if (clock_gettime(CLOCK_REALTIME, &ts) != 0) return false;
    out->seconds = ts.tv_sec;
    out->nanoseconds = static_cast<int32_t>(ts.tv_nsec);
    return true;
}

void SetReadHook(ReadHook hook) { g_hook.store(hook); }

} // namespace platform::clock

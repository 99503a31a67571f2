// Test helpers: a log stream that keeps every line, and a fixed clock.
#pragma once
#include <mutex>
#include <string>
#include <vector>
#include "core/log.h"
#include "platform/clock.h"

namespace testsupport {

class CaptureStream : public core::TLogStream {
public:
    explicit CaptureStream(uint32_t mask = ~0u) : core::TLogStream(mask) {}
    // Background threads of the code under test print too.
    void Write(core::LogRecord&, const char* line) override {
        std::lock_guard<std::mutex> guard(lock);
        lines.emplace_back(line);
    }
    std::mutex lock;
    std::vector<std::string> lines;
};

// 2026-12-12 13:04:05.678 UTC while alive.
class FixedClock {
public:
    static constexpr int64_t kSeconds = 1797080645; // 2026-12-12 13:04:05 UTC
    FixedClock() { platform::clock::SetReadHook(&Read); }
    ~FixedClock() { platform::clock::SetReadHook(nullptr); }
    static bool Read(platform::clock::CalendarTime* out) {
        out->seconds = kSeconds;
        out->nanoseconds = 678901234;
        return true;
    }
};

// A root log that writes into a capture stream.
struct CapturedLog {
    explicit CapturedLog(const char* name = "test", uint32_t mask = 0xFF) : log(name, mask) {
        (void)log.AddStream(&stream);
    }
    ~CapturedLog() { log.RemoveStream(&stream); }
    CaptureStream stream;
    core::TLog log;
};

} // namespace testsupport

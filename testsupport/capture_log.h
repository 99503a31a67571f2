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
    // One Print as the caller made it: level, indentation and the formatted
    // text with its line feeds, for tests that compare lines exactly.
    struct Message {
        uint32_t level;
        uint64_t indent;
        std::string text;
    };
    void Log(core::LogRecord* record) override {
        if (record && (m_mask & record->level)) {
            std::lock_guard<std::mutex> guard(lock);
            messages.push_back({record->level, record->indent, record->message ? record->message : ""});
        }
        core::TLogStream::Log(record);
    }
    // Background threads of the code under test print too.
    void Write(core::LogRecord&, const char* line) override {
        std::lock_guard<std::mutex> guard(lock);
        lines.emplace_back(line);
    }
    std::mutex lock;
    std::vector<std::string> lines;
    std::vector<Message> messages;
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

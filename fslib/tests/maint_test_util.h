// Test helpers of the maintenance front ends: a block device over a file that
// answers verify-only reads, can fail chosen sectors and logs what is done to
// it, and a message sink that keeps every line.
#pragma once
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <set>
#include <functional>
#include <string>
#include <vector>
#include "api/message.h"
#include "api/rwblock.h"
#include "rawdisk.h"

namespace mainttest {

// What happened to a device and a sink, in order.
using Events = std::vector<std::string>;

// The constructor cannot report a failed open, so Ok() has to be asked. A missing file is created
// empty, and reads of it fail until it has been given a size.
class FileDevice final : public api::IDeviceRWBlock {
public:
    FileDevice(const std::string& path, Events* events = nullptr) : m_events(events) {
        m_fd = ::open(path.c_str(), O_RDWR | O_CREAT, 0600);
    }
    ~FileDevice() {
        if (m_fd >= 0) ::close(m_fd);
    }
    bool Ok() const { return m_fd >= 0; }

    std::set<uint64_t> badSectors;                     // 512-byte sectors that do not read
    api::status_t discardStatus = api::ERR_NOTSUPPORTED;
    std::vector<std::pair<uint64_t, uint64_t>> discards;
    int flushes = 0;
    uint64_t bytesWritten = 0;
    // This changes only what GetSectorSize reports; badSectors stays in units of 512 bytes.
    uint32_t sectorSize = 512;

    bool IsReadOnly() override { return false; }
    uint32_t GetSectorSize() override { return sectorSize; }
    uint64_t GetSize() override {
        // The size is asked of the file each time, so a write that extends the file shows at once.
        struct stat st;
        return ::fstat(m_fd, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
    }
    api::status_t Discard(const uint64_t* offset, const uint64_t* length, uint32_t) override {
        Note("discard");
        // The range is recorded even when discardStatus is a failure, and the file's contents stay
        // untouched either way.
        discards.emplace_back(*offset, *length);
        return discardStatus;
    }
    // Off: as a real device, no read without a buffer, also past a cache.
    bool verifiesWithoutBuffer = true;
    api::status_t ReadBytes(const uint64_t* offset, void* buffer, uint64_t length, uint32_t flags) override {
        // Prefetches succeed before the range and bad-sector checks, so they reveal no damage and
        // leave no event.
        if (flags & api::RW_FLAG_PREFETCH) return api::OK;
        if (*offset + length > GetSize()) return api::ERR_READ;
        // Every sector the range touches is checked, including partly covered ones: 100 bytes at
        // offset 1000 touch sectors 1 and 2.
        for (uint64_t s = *offset / 512; s * 512 < *offset + length; ++s)
            if (badSectors.count(s)) return api::ERR_READ;
        // Without a buffer nothing is read from the file; the checks above already decide whether
        // the verify succeeds.
        if (!buffer) {
            if (!(flags & api::RW_FLAG_BYPASS_CACHE) || !verifiesWithoutBuffer) return api::ERR_INVALIDARG;
            Note("verify");
            return api::OK;
        }
        if (flags & api::RW_FLAG_BYPASS_CACHE) Note("verify");
        return ::pread(m_fd, buffer, length, static_cast<off_t>(*offset)) == static_cast<ssize_t>(length)
                   ? api::OK
                   : api::ERR_READ;
    }
    api::status_t WriteBytes(const uint64_t* offset, const void* buffer, uint64_t length, uint32_t flags) override {
        Note("write");
        // Declared outside the branch because buffer may point into it until pwrite is done. With
        // the zero flag the caller's buffer is ignored and may be null.
        std::vector<uint8_t> zeros;
        if (flags & api::RW_FLAG_ZERO) {
            zeros.assign(length, 0);
            buffer = zeros.data();
        }
        if (!buffer) return api::ERR_INVALIDARG;
        // Counts the bytes requested, before it is known whether pwrite stores them.
        bytesWritten += length;
        return ::pwrite(m_fd, buffer, length, static_cast<off_t>(*offset)) == static_cast<ssize_t>(length)
                   ? api::OK
                   : api::ERR_WRITE;
    }
    api::status_t Flush() override {
        Note("flush");
        ++flushes;
        return api::OK;
    }
    api::status_t IoControl(uint64_t, const void*, uint64_t, void*, uint64_t, uint64_t*) override {
        return api::ERR_NOTSUPPORTED;
    }
    api::status_t Close() override { return api::OK; }
    void Release() override {}

private:
    // Repeated events are kept once.
    void Note(const char* what) {
        // Only neighbouring repeats collapse: write, write, flush, write becomes write, flush,
        // write. An event from a sink sharing the list also separates two equal ones.
        if (m_events && (m_events->empty() || m_events->back() != what)) m_events->push_back(what);
    }
    int m_fd = -1;
    Events* m_events;
};

// Given the same Events as a FileDevice, its messages and the device's operations end up in one
// sequence, so a test can check their order. Unlike the device, the sink keeps repeated events.
class RecordingSink final : public api::IMessage {
public:
    explicit RecordingSink(Events* events = nullptr) : m_events(events) {}
    std::vector<std::string> lines;  // Print texts
    std::vector<std::string> totals; // SetTotal texts
    uint64_t total = 0, position = 0;
    int breakAfter = -1;             // IsBreak answers true from this call on
    bool breakOnce = false;          // only that call answers true
    uint32_t answer = 0;             // what Ask answers
    std::function<uint32_t(const std::string&)> answerFor; // when set: what Ask answers to a text
    int BreakCalls() const { return breakCalls; }
    void ResetBreakCalls() { breakCalls = 0; }

    uint32_t Begin(const char* fmt, ...) override {
        std::string title = "begin";
        // A null format is accepted here and gives the plain event "begin"; otherwise the
        // formatted title follows a colon.
        if (fmt) {
            va_list ap;
            va_start(ap, fmt);
            title += ":" + Format(fmt, ap);
            va_end(ap);
        }
        Note(title);
        return 0;
    }
    uint32_t End() override {
        Note("end");
        return 0;
    }
    uint32_t SetTotal(uint32_t, const uint64_t* t, const char* fmt, ...) override {
        va_list ap;
        va_start(ap, fmt);
        totals.push_back(Format(fmt, ap));
        va_end(ap);
        Note("total:" + totals.back());
        total = *t;
        position = 0;
        return 0;
    }
    uint64_t GetTotal() override { return total; }
    void SetPos(const uint64_t* p) override { position = *p; }
    uint64_t GetPos() override { return position; }
    void AddPos(const uint64_t* a) override { position += *a; }
    // A total of zero gives 0 percent instead of a division by zero. Fractions are dropped, so 3
    // of 8 is 37.
    uint32_t GetPercent() override { return total ? static_cast<uint32_t>(position * 100 / total) : 0; }
    uint32_t Reserved8() override { return 0; }
    uint32_t Print(uint32_t, const char* fmt, ...) override {
        va_list ap;
        va_start(ap, fmt);
        lines.push_back(Format(fmt, ap));
        va_end(ap);
        Note("print:" + lines.back());
        return 0;
    }
    std::vector<std::string> asks; // Ask texts
    uint32_t Ask(uint32_t, const char* fmt, ...) override {
        va_list ap;
        va_start(ap, fmt);
        asks.push_back(Format(fmt, ap));
        va_end(ap);
        // answerFor takes precedence over answer and sees the formatted text, so replies can
        // differ by question.
        return answerFor ? answerFor(asks.back()) : answer;
    }
    uint32_t Reserved11() override { return 0; }
    bool IsBreak(uint8_t) override {
        // Calls are counted only while breakAfter is not negative, and from zero: with 2, the
        // first two calls answer false and the third true. A very large breakAfter counts calls
        // without ever breaking.
        if (breakAfter < 0) return false;
        const int call = breakCalls++;
        return breakOnce ? call == breakAfter : call >= breakAfter;
    }
    void Release() override {}

    // Compares whole lines, so a part of a printed text does not match.
    bool Has(const std::string& line) const {
        for (const auto& l : lines)
            if (l == line) return true;
        return false;
    }

private:
    static std::string Format(const char* fmt, va_list ap) {
        // Longer texts are cut to 1023 characters, which matters when a test compares a long line
        // in full.
        char buf[1024];
        std::vsnprintf(buf, sizeof(buf), fmt, ap);
        return buf;
    }
    void Note(const std::string& e) {
        if (m_events) m_events->push_back(e);
    }
    int breakCalls = 0;
    Events* m_events;
};

} // namespace mainttest

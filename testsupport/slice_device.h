// A block device over a slice [base, base + size) of an image file, read
// with pread; writes are refused unless it is opened writable (then they
// go through pwrite and may extend the file). It can record the ranges it
// reads (for benchmarks that replay them).
#pragma once
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <string>
#include <utility>
#include <vector>
#include "api/rwblock.h"

namespace testsupport {

// Serves block reads and writes at offsets relative to the slice by adding the base to each one
// before the file call. The constructor opens the file and works out the size that bounds every
// read; it reports no error itself, so check Ok() first. A successful write may raise that size.
class SliceDevice final : public api::IDeviceRWBlock {
public:
    explicit SliceDevice(const std::string& path, uint64_t base = 0, uint64_t size = ~0ull, bool writable = false)
        : m_base(base), m_writable(writable) {
        m_fd = ::open(path.c_str(), writable ? O_RDWR | O_CREAT : O_RDONLY, 0600);
        struct stat st {};
        const uint64_t fileSize = m_fd >= 0 && ::fstat(m_fd, &st) == 0 ? uint64_t(st.st_size) : 0;
        // A failed open or a base at or past the end of the file gives size 0. Otherwise the
        // requested size can only shorten the slice: a 1000-byte file with base 600 and size 100
        // gives 400, then 100.
        m_size = fileSize > base ? fileSize - base : 0;
        if (size < m_size) m_size = size;
    }
    ~SliceDevice() {
        if (m_fd >= 0) ::close(m_fd);
    }
    // A copy would close the same descriptor a second time.
    SliceDevice(const SliceDevice&) = delete;
    SliceDevice& operator=(const SliceDevice&) = delete;

    bool Ok() const { return m_fd >= 0; }
    int Fd() const { return m_fd; }
    uint64_t Base() const { return m_base; }
    bool recording = false;
    std::vector<std::pair<uint64_t, uint64_t>> ranges; // offset, length

    bool IsReadOnly() override { return !m_writable; }
    uint32_t GetSectorSize() override { return 512; }
    uint64_t GetSize() override { return m_size; }
    api::status_t Discard(const uint64_t*, const uint64_t*, uint32_t) override { return api::ERR_NOTSUPPORTED; }
    api::status_t ReadBytes(const uint64_t* offset, void* buffer, uint64_t length, uint32_t flags) override {
        // Prefetch succeeds without filling the buffer, checking the range or recording it.
        if (flags & api::RW_FLAG_PREFETCH) return api::OK;
        // Subtracting avoids overflow in offset + length: with size 1000, 200 bytes at 900 fail
        // because only 100 remain.
        if (*offset > m_size || length > m_size - *offset) return api::ERR_READ;
        if (recording) ranges.emplace_back(*offset, length);
        return ::pread(m_fd, buffer, length, off_t(m_base + *offset)) == ssize_t(length) ? api::OK : api::ERR_READ;
    }
    api::status_t WriteBytes(const uint64_t* offset, const void* buffer, uint64_t length, uint32_t) override {
        if (!m_writable) return api::ERR_WRITEPROTECTED;
        if (!buffer || ::pwrite(m_fd, buffer, length, off_t(m_base + *offset)) != ssize_t(length)) return api::ERR_WRITE;
        // Lets later reads reach the bytes just written.
        if (*offset + length > m_size) m_size = *offset + length;
        return api::OK;
    }
    api::status_t Flush() override { return api::OK; }
    api::status_t IoControl(uint64_t, const void*, uint64_t, void*, uint64_t, uint64_t*) override {
        return api::ERR_NOTSUPPORTED;
    }
    // The descriptor stays open until the destructor runs.
    api::status_t Close() override { return api::OK; }
    void Release() override {}

private:
    int m_fd = -1;
    uint64_t m_base = 0;
    uint64_t m_size = 0;
    bool m_writable = false;
};

} // namespace testsupport

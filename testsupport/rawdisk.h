// Test helpers for block devices: a whole-disk device over an image file that
// answers like the helper's own raw disk, temporary folders, and running the
// outside tools that make and list partition tables.
#pragma once
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include "api/rwblock.h"
#include "diskcontrol.h"
#include "toolrun.h"

namespace testsupport {

// A disk over an image file. IoControl answers only IS_CACHED (one byte 0,
// one byte returned) and GET_GEOMETRY (Cylinders 1, TracksPerCylinder 1,
// SectorsPerTrack the sector count clipped to 32 bits, the sector size and
// count; 160 bytes returned); every other code is not supported.
class FileDisk : public api::IDeviceRWBlock {
public:
    explicit FileDisk(const std::string& path, uint32_t sectorSize = 512, bool writable = false)
        : m_sectorSize(sectorSize) {
        m_fd = ::open(path.c_str(), writable ? O_RDWR : O_RDONLY);
        struct stat st;
        if (m_fd >= 0 && ::fstat(m_fd, &st) == 0) {
            m_size = static_cast<uint64_t>(st.st_size);
            if (S_ISBLK(st.st_mode) && ::ioctl(m_fd, BLKGETSIZE64, &m_size) != 0) m_size = 0;
        }
        m_writable = writable;
    }
    virtual ~FileDisk() {
        if (m_fd >= 0) ::close(m_fd);
    }
    bool Ok() const { return m_fd >= 0; }

    bool IsReadOnly() override { return !m_writable; }
    uint32_t GetSectorSize() override { return m_sectorSize; }
    uint64_t GetSize() override { return m_size; }
    api::status_t Discard(const uint64_t*, const uint64_t*, uint32_t) override { return api::ERR_NOTSUPPORTED; }
    api::status_t ReadBytes(const uint64_t* offset, void* buffer, uint64_t length, uint32_t flags) override {
        if (flags & api::RW_FLAG_PREFETCH) return api::OK;
        if (!buffer || length > m_size || *offset > m_size - length) return api::ERR_INVALIDARG;
        return ::pread(m_fd, buffer, length, static_cast<off_t>(*offset)) == static_cast<ssize_t>(length)
                   ? api::OK
                   : api::ERR_READ;
    }
    api::status_t WriteBytes(const uint64_t* offset, const void* buffer, uint64_t length, uint32_t) override {
        if (!buffer || length > m_size || *offset > m_size - length) return api::ERR_INVALIDARG;
        return ::pwrite(m_fd, buffer, length, static_cast<off_t>(*offset)) == static_cast<ssize_t>(length)
                   ? api::OK
                   : api::ERR_WRITE;
    }
    api::status_t Flush() override { return api::OK; }
    api::status_t IoControl(uint64_t code, const void*, uint64_t, void* output, uint64_t outputSize,
                            uint64_t* returned) override {
        return AnswerDiskControl(code, output, outputSize, returned, m_size, m_sectorSize);
    }
    api::status_t Close() override { return api::OK; }
    void Release() override {}

private:
    int m_fd = -1;
    uint64_t m_size = 0;
    uint32_t m_sectorSize;
    bool m_writable = false;
};

// A fresh folder under the system's temporary folder, removed with its content.
class TempDir {
public:
    TempDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "bc-test-XXXXXX").string();
        if (::mkdtemp(tmpl.data())) m_path = tmpl;
    }
    ~TempDir() {
        std::error_code ec;
        if (!m_path.empty()) std::filesystem::remove_all(m_path, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& Path() const { return m_path; }
    std::string operator/(const std::string& name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

// True when the program is found on the search path.
inline bool HaveTool(const char* name) { return OnPath(name); }

// Runs a shell command; returns its exit status and its standard output.
inline int RunCommand(const std::string& cmd, std::string* output = nullptr) {
    return RunLine(cmd + " 2>/dev/null", output);
}

// Single quotes a path for the shell.
inline std::string Quote(const std::string& s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// A sparse file of the given size.
inline bool MakeImage(const std::string& path, uint64_t size) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) return false;
    const bool ok = ::ftruncate(fd, static_cast<off_t>(size)) == 0;
    ::close(fd);
    return ok;
}

// A loop device over an image file, detached when it goes. Attach() is false
// when no loop device can be had (callers skip then).
class LoopDevice {
public:
    LoopDevice() = default;
    LoopDevice(const LoopDevice&) = delete;
    LoopDevice& operator=(const LoopDevice&) = delete;
    ~LoopDevice() { Detach(); }

    bool Attach(const std::string& image, uint32_t sectorSize = 512) {
        Detach();
        std::string out;
        if (RunCommand("losetup --sector-size " + std::to_string(sectorSize) + " --show -f " + Quote(image), &out) != 0)
            return false;
        m_dev = out.substr(0, out.find('\n'));
        return !m_dev.empty();
    }
    void Detach() {
        if (!m_dev.empty()) RunCommand("losetup -d " + Quote(m_dev));
        m_dev.clear();
    }
    const std::string& Path() const { return m_dev; }

private:
    std::string m_dev;
};

} // namespace testsupport

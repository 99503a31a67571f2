// Test helpers of the XFS tests: a read-only device over an image file or
// memory, XFS images made by mkfs.xfs and filled through a kernel loop mount,
// and a mounted volume with the captured log.
#pragma once
#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>
#include <cstring>
#include <map>
#include <string>
#include <vector>
#include "api/rwblock.h"
#include "capture_log.h"
#include "core/strings.h"
#include "core/timemgr.h"
#include "fslib/xfs.h"
#include "rawdisk.h"
#include "unix_test_doubles.h"

namespace xfstest {

using testsupport::Quote;
using testsupport::RunCommand;

// Serves reads from a descriptor or, when built from bytes, from the vector; a negative m_fd
// selects the vector. Both paths then lay the patch map over the result, so a test can alter
// chosen bytes without changing the image. Writes and discards are refused.
class FileDevice final : public api::IDeviceRWBlock {
public:
    explicit FileDevice(const std::string& path, uint32_t sectorSize = 512) : m_sectorSize(sectorSize) {
        m_path = path;
        m_fd = ::open(path.c_str(), O_RDONLY);
        if (m_fd >= 0) m_size = uint64_t(::lseek(m_fd, 0, SEEK_END));
    }
    // m_size is taken from m_mem, not from the moved-from parameter; this works because m_mem is
    // declared, and so initialized, before m_size.
    explicit FileDevice(std::vector<uint8_t> bytes, uint32_t sectorSize = 512)
        : m_mem(std::move(bytes)), m_size(m_mem.size()), m_sectorSize(sectorSize) {}
    ~FileDevice() {
        if (m_fd >= 0) ::close(m_fd);
    }
    // An empty byte vector counts as not usable, just like a file that did not open.
    bool Ok() const { return m_fd >= 0 || !m_mem.empty(); }
    // Bytes that read differently from the image (patches over a real image).
    std::map<uint64_t, uint8_t> patch;
    // Patches a big-endian field, highest byte first: PatchBe(10, 0x1234, 2) makes offset 10 read
    // 0x12 and offset 11 read 0x34.
    void PatchBe(uint64_t offset, uint64_t value, int width) {
        for (int i = 0; i < width; ++i) patch[offset + i] = uint8_t(value >> (8 * (width - 1 - i)));
    }
    // For changing bytes in place. The size was fixed at construction and ReadBytes checks against
    // that, so the vector must not shrink.
    std::vector<uint8_t>& Memory() { return m_mem; }
    uint64_t writes = 0;

    bool IsReadOnly() override { return true; }
    uint32_t GetSectorSize() override { return m_sectorSize; }
    uint64_t GetSize() override { return m_size; }
    api::status_t Discard(const uint64_t*, const uint64_t*, uint32_t) override { return api::ERR_NOTSUPPORTED; }
    api::status_t ReadBytes(const uint64_t* offset, void* buffer, uint64_t length, uint32_t flags) override {
        if (flags & api::RW_FLAG_PREFETCH) return api::OK;
        // Testing the offset first keeps the subtraction from wrapping, and no sum can overflow.
        // With a size of 1000, a read of 100 bytes at 900 passes and one of 101 fails.
        if (*offset > m_size || length > m_size - *offset) return api::ERR_READ;
        if (m_fd < 0)
            std::memcpy(buffer, m_mem.data() + *offset, length);
        else if (::pread(m_fd, buffer, length, off_t(*offset)) != ssize_t(length))
            return api::ERR_READ;
        // Starts at the first patch inside the range and stops at its end. For 4 bytes read at
        // offset 8, a patch at 10 replaces buffer[2] and one at 12 is left out.
        for (auto it = patch.lower_bound(*offset); it != patch.end() && it->first < *offset + length; ++it)
            static_cast<uint8_t*>(buffer)[it->first - *offset] = it->second;
        return api::OK;
    }
    api::status_t WriteBytes(const uint64_t*, const void*, uint64_t, uint32_t) override {
        // Refused writes count too, so a test can tell whether a write was attempted.
        ++writes;
        return api::ERR_WRITEPROTECTED;
    }
    api::status_t Flush() override { return api::OK; }
    api::status_t IoControl(uint64_t, const void*, uint64_t, void*, uint64_t, uint64_t*) override {
        return api::ERR_NOTSUPPORTED;
    }
    api::status_t Close() override { return api::OK; }
    // Does not delete: the device belongs to the test that made it.
    void Release() override {}

private:
    int m_fd = -1;
    std::string m_path;
    std::vector<uint8_t> m_mem;
    uint64_t m_size = 0;
    uint32_t m_sectorSize;
};

// Why images cannot be made here, or empty when they can.
inline std::string ImageToolsMissing() {
    if (!testsupport::HaveTool("mkfs.xfs")) return "mkfs.xfs (xfsprogs) is not installed";
    if (::geteuid() != 0) return "filling an XFS image needs root for a loop mount";
    return {};
}

// A sparse 320 MiB image formatted by mkfs.xfs with the options given.
inline bool MakeImage(const std::string& path, const std::string& options) {
    // The options go to the shell unquoted, so one string can carry several; the path is quoted. A
    // failed truncate skips mkfs.xfs and the result is false.
    return RunCommand("truncate -s 320M " + Quote(path) + " && mkfs.xfs -q -f " + options + " " + Quote(path)) == 0;
}

// Loop-mounts an image at a directory while the object lives.
class LoopMount {
public:
    LoopMount(const std::string& image, const std::string& dir, bool readOnly) : m_dir(dir) {
        RunCommand("mkdir -p " + Quote(dir));
        // Only the mount's exit status decides Ok().
        m_ok = RunCommand("mount -o loop" + std::string(readOnly ? ",ro" : "") + " " + Quote(image) + " " +
                          Quote(dir)) == 0;
    }
    ~LoopMount() { Unmount(); }
    bool Ok() const { return m_ok; }
    void Unmount() {
        if (m_ok) RunCommand("umount " + Quote(m_dir));
        // Cleared so that the destructor does not unmount again after an explicit Unmount().
        m_ok = false;
    }

private:
    std::string m_dir;
    bool m_ok = false;
};

// A volume mounted through the XFS factory.
struct Mounted {
    // sm is built on mm.inner, so mm has to stay declared before it.
    unixtest::FailingMemory mm;
    core::StringManager sm{&mm.inner, nullptr};
    core::TimeManager time;
    testsupport::CapturedLog cap{"xfs", 0xFF};
    VORN::CFileSystem* fs = nullptr;
    // Keeps this value when the factory returns null, so a test sees a failure although Init never
    // ran.
    api::status_t status = api::ERR_INVALIDARG;

    explicit Mounted(api::IDeviceRWBlock* dev, uint64_t options = 0) {
        fs = VORN::CreateXfsFileSystem(&mm, &sm, &time, &cap.log);
        if (!fs) return;
        api::IDeviceRWBlock* list[1] = {dev};
        status = fs->Init(list, 1, options, nullptr);
    }
    ~Mounted() {
        // Runs before the members are destroyed, so the memory, string and time managers and the
        // log still exist while the file system goes away.
        if (fs) fs->Destroy();
    }
    bool Logged(const std::string& text) const {
        for (const std::string& l : cap.stream.lines)
            if (l.find(text) != std::string::npos) return true;
        return false;
    }
};

} // namespace xfstest

// Mount time of an APFS container: the largest macOS-made fixture is
// mounted (container superblock, checkpoint walk, object maps, volume
// trees, space manager) and unmounted again. The reference reads the same
// byte ranges a mount reads straight from the file with pread, so the
// ratio shows what the mount adds on top of its unavoidable I/O.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>
#include "api/rwblock.h"
#include "bench_util.h"
#include "core/memmgr.h"
#include "fslib/apfs.h"

namespace {

// A slice of a file; records the ranges read while recording is on.
class FileSlice final : public api::IDeviceRWBlock {
public:
    FileSlice(const std::string& path, uint64_t base) : m_base(base) {
        m_fd = ::open(path.c_str(), O_RDONLY);
        struct stat st {};
        if (m_fd >= 0 && ::fstat(m_fd, &st) == 0 && uint64_t(st.st_size) > base) m_size = uint64_t(st.st_size) - base;
    }
    ~FileSlice() {
        if (m_fd >= 0) ::close(m_fd);
    }
    bool Ok() const { return m_fd >= 0 && m_size; }
    int Fd() const { return m_fd; }
    uint64_t Base() const { return m_base; }
    bool recording = false;
    std::vector<std::pair<uint64_t, uint64_t>> ranges;

    bool IsReadOnly() override { return true; }
    uint32_t GetSectorSize() override { return 512; }
    uint64_t GetSize() override { return m_size; }
    api::status_t Discard(const uint64_t*, const uint64_t*, uint32_t) override { return api::ERR_NOTSUPPORTED; }
    api::status_t ReadBytes(const uint64_t* offset, void* buffer, uint64_t length, uint32_t flags) override {
        if (flags & api::RW_FLAG_PREFETCH) return api::OK;
        if (*offset > m_size || length > m_size - *offset) return api::ERR_READ;
        if (recording) ranges.emplace_back(*offset, length);
        return ::pread(m_fd, buffer, length, off_t(m_base + *offset)) == ssize_t(length) ? api::OK : api::ERR_READ;
    }
    api::status_t WriteBytes(const uint64_t*, const void*, uint64_t, uint32_t) override {
        return api::ERR_WRITEPROTECTED;
    }
    api::status_t Flush() override { return api::OK; }
    api::status_t IoControl(uint64_t, const void*, uint64_t, void*, uint64_t, uint64_t*) override {
        return api::ERR_NOTSUPPORTED;
    }
    api::status_t Close() override { return api::OK; }
    void Release() override {}

private:
    int m_fd = -1;
    uint64_t m_base = 0;
    uint64_t m_size = 0;
};

} // namespace

int main(int argc, char** argv) {
    // The fixtures folder: the argument, else BC_FIXTURES_DIR, else beside the worktree.
    const char* env = std::getenv("BC_FIXTURES_DIR");
    const std::string fixtures = argc > 1 ? argv[1] : env ? env : "../shared/fixtures";
    // The largest container that mounts: GPT-wrapped, the container at sector 40.
    const std::string path = fixtures + "/apfs/hdimac-apfs.raw";
    FileSlice device(path, 40 * 512);
    if (!device.Ok()) {
        std::printf("bench_apfsmount: %s not found, skipped\n", path.c_str());
        return 0;
    }
    core::TMemMgr mm{nullptr, 0};
    api::status_t status = api::OK;
    auto mount = [&] {
        VORN::CFileSystem* fs = VORN::apfs::CreateApfsFileSystem(&mm, nullptr, nullptr, nullptr);
        api::IDeviceRWBlock* list[1] = {&device};
        status = fs->Init(list, 1, 0, nullptr);
        fs->Destroy();
    };
    device.recording = true;
    mount();
    device.recording = false;
    if (status != api::OK) {
        std::printf("bench_apfsmount: mount failed with 0x%X\n", unsigned(status));
        return 1;
    }
    std::vector<uint8_t> buffer(1 << 20);
    uint64_t bytes = 0;
    for (const auto& r : device.ranges) bytes += r.second;
    auto reference = [&] {
        for (const auto& [offset, length] : device.ranges)
            if (::pread(device.Fd(), buffer.data(), length, off_t(device.Base() + offset)) != ssize_t(length)) return;
    };
    const int kMounts = 200;
    const bench::Pair t = bench::Time2(
        [&] {
            for (int i = 0; i < kMounts; ++i) mount();
        },
        [&] {
            for (int i = 0; i < kMounts; ++i) reference();
        });
    std::printf("APFS mount of %s: %zu reads, %llu bytes\n", path.c_str(), device.ranges.size(),
                static_cast<unsigned long long>(bytes));
    std::printf("%-32s ours %8.1f us  reference %8.1f us  ratio %.2f\n", "mount (pread of the same ranges)",
                t.ours / kMounts * 1e6, t.ref / kMounts * 1e6, t.ref / t.ours);
    return 0;
}

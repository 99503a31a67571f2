// NTFS: the mount loop's refusal of non-NTFS devices against a bare 512-byte
// read of the same device, and mapping-pair decoding of a real volume's run
// lists against a plain decoding loop that only sums the pairs.
#include <fcntl.h>
#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>
#include "bench_util.h"
#include "core/memmgr.h"
#include "core/timemgr.h"
#include "fslib/ntfsrecord.h"
#include "fslib/ntfsruns.h"
#include "fslib/volume.h"

namespace {

// Devices over one shared file (a FAT boot sector at its start).
class FileDevice final : public api::IDeviceRWBlock {
public:
    FileDevice(int fd, uint64_t size) : m_fd(fd), m_size(size) {}
    bool IsReadOnly() override { return true; }
    uint32_t GetSectorSize() override { return 512; }
    uint64_t GetSize() override { return m_size; }
    api::status_t Discard(const uint64_t*, const uint64_t*, uint32_t) override { return api::ERR_NOTSUPPORTED; }
    api::status_t ReadBytes(const uint64_t* offset, void* buffer, uint64_t length, uint32_t) override {
        return ::pread(m_fd, buffer, length, static_cast<off_t>(*offset)) == static_cast<ssize_t>(length) ? api::OK
                                                                                                           : api::ERR_READ;
    }
    api::status_t WriteBytes(const uint64_t*, const void*, uint64_t, uint32_t) override { return api::ERR_WRITE; }
    api::status_t Flush() override { return api::OK; }
    api::status_t IoControl(uint64_t, const void*, uint64_t, void*, uint64_t, uint64_t*) override {
        return api::ERR_NOTSUPPORTED;
    }
    api::status_t Close() override { return api::OK; }
    void Release() override {}

private:
    int m_fd;
    uint64_t m_size;
};

// BC_FIXTURES_DIR, else the shared folder next to the worktree seen from the
// working directory.
std::string FixturesDir() {
    if (const char* env = std::getenv("BC_FIXTURES_DIR")) return env;
    for (const char* up : {"../shared/fixtures", "../../shared/fixtures", "../../../shared/fixtures"})
        if (::access(up, R_OK) == 0) return up;
    return "../shared/fixtures";
}

struct Extent {
    std::vector<uint8_t> pairs;
    uint64_t low, high;
};

// Every mapping-pairs list of every FILE record found at 1 KiB steps.
std::vector<Extent> CollectExtents(const std::string& path) {
    std::vector<Extent> out;
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return out;
    std::vector<uint8_t> r(1024);
    while (std::fread(r.data(), 1, r.size(), f) == r.size()) {
        if (VORN::NtfsGet32(r.data()) != VORN::NTFS_FILE_SIGNATURE) continue;
        const uint32_t used = VORN::NtfsGet32(r.data() + 24);
        uint32_t at = VORN::NtfsGet16(r.data() + 20);
        while (used <= 1024 && at + 16 <= used && VORN::NtfsGet32(r.data() + at) != VORN::NTFS_ATTR_END) {
            const uint8_t* h = r.data() + at;
            const uint32_t length = VORN::NtfsGet32(h + 4);
            if (length < 16 || at + length > used) break;
            const uint32_t mpo = VORN::NtfsGet16(h + 32);
            if (h[8] && length >= 64 && mpo < length)
                out.push_back({std::vector<uint8_t>(h + mpo, h + length), VORN::NtfsGet64(h + 16), VORN::NtfsGet64(h + 24)});
            at += length;
        }
    }
    std::fclose(f);
    return out;
}

// The reference: walk the pairs and sum lengths and deltas, nothing kept.
uint64_t PlainDecode(const std::vector<uint8_t>& p) {
    uint64_t sum = 0;
    int64_t lcn = 0;
    for (size_t i = 0; i < p.size() && (p[i] & 0x0F);) {
        const uint32_t l = p[i] & 0x0F, o = p[i] >> 4;
        if (i + 1 + l + o > p.size()) break;
        uint64_t len = 0;
        for (uint32_t k = 0; k < l; ++k) len |= uint64_t{p[i + 1 + k]} << (8 * k);
        int64_t d = 0;
        for (uint32_t k = 0; k < o; ++k) d |= int64_t{p[i + 1 + l + k]} << (8 * k);
        if (o && o < 8 && (d >> (8 * o - 1)) & 1) d -= int64_t{1} << (8 * o);
        lcn += d;
        sum += len + static_cast<uint64_t>(lcn);
        i += 1 + l + o;
    }
    return sum;
}

} // namespace

int main() {
    core::TMemMgr mm(nullptr, 0);
    core::TimeManager time;

    // --- refusal of 10,000 non-NTFS devices ---
    char path[] = "/tmp/bench-ntfs-XXXXXX";
    const int fd = ::mkstemp(path);
    if (fd < 0) return 1;
    std::vector<uint8_t> fat(1 << 20, 0);
    std::memcpy(fat.data() + 3, "MSDOS5.0", 8);
    if (::pwrite(fd, fat.data(), fat.size(), 0) != static_cast<ssize_t>(fat.size())) return 1;
    ::unlink(path);
    constexpr int kDevices = 10000;
    std::vector<std::unique_ptr<FileDevice>> devices;
    for (int i = 0; i < kDevices; ++i) devices.push_back(std::make_unique<FileDevice>(fd, fat.size()));
    int refused = 0;
    const bench::Pair refusal = bench::Time2(
        [&] {
            for (auto& d : devices) {
                VORN::CVolume vol{};
                vol.InitFrom(&mm, nullptr);
                api::IDeviceRWBlock* list[1] = {d.get()};
                uint64_t type = 0;
                refused += vol.MountTypes(VORN::FS_TYPE_NTFS, list, 1, &time, nullptr, &type, 0, nullptr) ==
                           api::ERR_NOTRECOGNIZED;
                vol.Unmount();
            }
        },
        [&] {
            uint8_t sector[512];
            const uint64_t zero = 0;
            for (auto& d : devices) (void)d->ReadBytes(&zero, sector, sizeof(sector), 0);
        },
        5);
    // A refusal reads the boot sector as the reference does and looks at it:
    // it may cost up to twice the bare read.
    std::printf("NTFS refusal of %d devices: %d refused\n", kDevices, refused);
    bench::Row("NTFS refusal of a foreign device", bench::Figure(refusal.ours / kDevices * 1e6, "us", 2),
               bench::Figure(refusal.ref / kDevices * 1e6, "us", 2) + " bare read", refusal.ref / refusal.ours, 0.5);
    ::close(fd);

    // --- mapping-pair decoding ---
    const std::vector<Extent> extents = CollectExtents(FixturesDir() + "/ntfs/dftt-7-ntfs-undel.dd");
    if (extents.empty()) {
        std::printf("mapping pairs: fixture not found under %s\n", FixturesDir().c_str());
        return 0;
    }
    size_t bytes = 0;
    for (const Extent& e : extents) bytes += e.pairs.size();
    constexpr int kRounds = 2000;
    VORN::CRunList runs(&mm, VORN::CRunList::NO_LIMIT);
    volatile uint64_t sink = 0;
    const bench::Pair decode = bench::Time2(
        [&] {
            for (int r = 0; r < kRounds; ++r)
                for (const Extent& e : extents) {
                    runs.Truncate(0);
                    sink = sink + VORN::UnPackRuns(&runs, e.low, e.low, e.high, e.pairs.data(), e.pairs.size(),
                                                   nullptr, nullptr, nullptr, nullptr);
                }
        },
        [&] {
            for (int r = 0; r < kRounds; ++r)
                for (const Extent& e : extents) sink = sink + PlainDecode(e.pairs);
        });
    bench::Report("mapping pairs (dftt run lists)", bytes * kRounds, decode);
    return 0;
}

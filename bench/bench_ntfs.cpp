// NTFS: the mount loop's refusal of non-NTFS devices against a bare 512-byte
// read of the same device, and mapping-pair decoding of a real volume's run
// lists against a plain decoder that checks and keeps the same runs.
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

// The reference: a plain decoder doing what UnPackRuns must do for the same
// lists - bounds, sign extension, the VCN-range and 32-bit checks, merging a
// run that continues the previous one, the end check - into an array of its
// own taken from the same memory manager (64 bytes first, then doubled), as
// each attribute's run list starts empty and without an array. A loop that
// only sums the pairs keeps nothing and checks nothing: no peer of a decoder.
// Our run lists keep up to four runs inline, so a plain decoder that does the
// same (inline > 0) is the fair peer: the allocation per list would otherwise
// be most of the reference's time.
struct PlainRuns {
    struct Run {
        uint32_t vcn, lcn, length;
    };
    api::IMemoryManager* mm;
    uint64_t inlineRuns = 0;
    Run* runs = nullptr;
    uint64_t count = 0, capacity = 0;
    Run small[4] = {};
    void Clear() {
        if (runs && runs != small) mm->Free(runs);
        runs = nullptr;
        count = capacity = 0;
    }
    bool Push(const Run& r) {
        if (count == 0 && capacity == 0 && inlineRuns) {
            runs = small;
            capacity = inlineRuns;
        }
        if (count == capacity) {
            const uint64_t cap = capacity ? 2 * capacity : 64 / sizeof(Run);
            auto* grown = static_cast<Run*>(mm->Alloc(cap * sizeof(Run), 0));
            if (!grown) return false;
            if (count) std::memcpy(grown, runs, count * sizeof(Run));
            if (runs && runs != small) mm->Free(runs);
            runs = grown;
            capacity = cap;
        }
        runs[count++] = r;
        return true;
    }
};

bool PlainDecode(const uint8_t* p, size_t size, uint64_t firstVcn, uint64_t lastVcn, PlainRuns* out) {
    constexpr uint64_t k32 = uint64_t{1} << 32;
    constexpr uint32_t kSparse = 0xFFFFFFFF;
    uint64_t vcn = firstVcn;
    int64_t lcn = 0;
    size_t i = 0;
    while (i < size) {
        const uint32_t l = p[i] & 0x0F, o = p[i] >> 4;
        ++i;
        if (l == 0) break;
        if (l > 8 || o > 8 || i + l + o > size) return false;
        uint64_t len = 0;
        for (uint32_t k = 0; k < l; ++k) len |= uint64_t{p[i + k]} << (8 * k);
        uint64_t d = 0;
        for (uint32_t k = 0; k < o; ++k) d |= uint64_t{p[i + l + k]} << (8 * k);
        if (o && o < 8 && (d >> (8 * o - 1)) & 1) d |= ~uint64_t{0} << (8 * o);
        i += l + o;
        if (len == 0 || len > lastVcn + 1 - vcn) return false;
        uint64_t at = kSparse;
        if (o) {
            lcn = static_cast<int64_t>(static_cast<uint64_t>(lcn) + d);
            at = static_cast<uint64_t>(lcn);
        }
        if (len >= k32 || vcn >= k32 || vcn + len > k32 || (o && (lcn < 0 || at + len > kSparse))) return false;
        PlainRuns::Run* last = out->count ? &out->runs[out->count - 1] : nullptr;
        const bool continues = last && (o ? last->lcn != kSparse && uint64_t{last->lcn} + last->length == at
                                          : last->lcn == kSparse);
        if (continues) last->length += static_cast<uint32_t>(len);
        else if (!out->Push({static_cast<uint32_t>(vcn), static_cast<uint32_t>(at), static_cast<uint32_t>(len)}))
            return false;
        vcn += len;
    }
    return vcn == lastVcn + 1;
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
    PlainRuns plain{&mm};
    // Both must keep the same runs of every list.
    size_t differ = 0;
    for (const Extent& e : extents) {
        runs.Truncate(0);
        plain.Clear();
        const bool ok = VORN::UnPackRuns(&runs, e.low, e.low, e.high, e.pairs.data(), e.pairs.size(), nullptr,
                                         nullptr, nullptr, nullptr) == api::OK;
        if (ok != PlainDecode(e.pairs.data(), e.pairs.size(), e.low, e.high, &plain) ||
            (ok && runs.GetCount() != plain.count))
            ++differ;
    }
    if (differ) std::fprintf(stderr, "mapping pairs: %zu lists decoded differently\n", differ);
    volatile uint64_t sink = 0;
    // Ours against the plain decoder filling peer, over the same lists.
    auto against = [&](PlainRuns& peer) {
        const bench::Pair pair = bench::Time2(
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
                    for (const Extent& e : extents) {
                        peer.Clear();
                        sink = sink + PlainDecode(e.pairs.data(), e.pairs.size(), e.low, e.high, &peer);
                    }
            });
        peer.Clear();
        return pair;
    };
    bench::RowRate("NTFS mapping pairs (dftt run lists)", double(bytes) * kRounds, against(plain),
                   "plain decoder into an array");
    PlainRuns inlined{&mm, 4};
    bench::RowRate("NTFS mapping pairs, inline peer", double(bytes) * kRounds, against(inlined),
                   "plain decoder, 4 runs inline");
    return 0;
}

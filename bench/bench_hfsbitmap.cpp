// The HFS+ bitmap load of a 1 TiB volume: a sparse image formatted by our own
// code with 4 KiB blocks (a 32 MiB allocation file), about half of whose
// blocks are then marked used in runs of up to 8 MiB all over the volume, is
// mounted; the mount reads and counts the whole allocation file and keeps
// every mixed piece of it and the allocator's index of free runs. Shown
// beside it, for scale and without a target, the same allocation file bytes
// read from the same image in 8 MiB pieces with their set bits counted: the
// least any load does, not a peer (no outside tool loads an HFS+ bitmap).
// Both read from the system's cache (the image was just written), so that the
// figure is the load's own work, not the disk's.
#include <fcntl.h>
#include <unistd.h>
#include <bit>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>
#include "api/byteorder.h"
#include "bench_files.h"
#include "bench_util.h"
#include "core/memmgr.h"
#include "core/strings.h"
#include "core/timemgr.h"
#include "fslib/fsobject.h"
#include "fslib/hfs.h"
#include "fslib/mkhfs.h"
#include "../testsupport/rawdisk.h"

namespace {

constexpr uint64_t kVolumeBytes = 1ull << 40;
constexpr uint32_t kBlock = 4096;

struct Extent {
    uint64_t at, bytes;
};

// The allocation file's extents as the volume header names them.
std::vector<Extent> AllocationFile(int fd, uint64_t* totalBlocks) {
    uint8_t vh[512];
    std::vector<Extent> out;
    if (::pread(fd, vh, sizeof vh, 1024) != ssize_t(sizeof vh)) return out;
    const uint32_t blockSize = api::GetBe32(vh + 40);
    *totalBlocks = api::GetBe32(vh + 44);
    // The allocation file's fork data: logical size, clump, total blocks, then eight extents.
    const uint8_t* fork = vh + 112;
    for (int i = 0; i < 8; ++i) {
        const uint32_t start = api::GetBe32(fork + 16 + 8 * i), count = api::GetBe32(fork + 20 + 8 * i);
        if (count) out.push_back({uint64_t(start) * blockSize, uint64_t(count) * blockSize});
    }
    return out;
}

// Marks about half the blocks used, in runs of 1 to 2048 blocks between free
// runs as long, past the first bitmap page (which holds the format's own
// metadata), and sets the headers' free count to match.
bool HalfUsed(int fd, const std::vector<Extent>& file, uint64_t totalBlocks) {
    std::mt19937 rng(11);
    bool used = false;
    uint64_t left = 0;
    auto next = [&]() {
        if (!left) {
            used = !used;
            left = 1 + rng() % 2048;
        }
        --left;
        return used;
    };
    std::vector<uint8_t> piece(8 << 20);
    uint64_t bit = 0, usedCount = 0;
    for (const Extent& e : file) {
        for (uint64_t at = 0; at < e.bytes; at += piece.size()) {
            const uint64_t n = std::min<uint64_t>(piece.size(), e.bytes - at);
            if (::pread(fd, piece.data(), n, off_t(e.at + at)) != ssize_t(n)) return false;
            for (uint64_t i = 0; i < n; ++i) {
                for (int b = 7; b >= 0; --b, ++bit)
                    if (bit >= kBlock * 8 && bit < totalBlocks && next()) piece[i] |= uint8_t(1u << b);
                usedCount += std::popcount(piece[i]);
            }
            if (::pwrite(fd, piece.data(), n, off_t(e.at + at)) != ssize_t(n)) return false;
        }
    }
    uint8_t freeBlocks[4];
    api::PutBe32(freeBlocks, uint32_t(totalBlocks - std::min(usedCount, totalBlocks)));
    return ::pwrite(fd, freeBlocks, 4, 1024 + 48) == 4 &&
           ::pwrite(fd, freeBlocks, 4, off_t(kVolumeBytes - 1024 + 48)) == 4;
}

// The reference: the allocation file read in 8 MiB pieces, its bits counted.
uint64_t ReadAndCount(int fd, const std::vector<Extent>& file) {
    std::vector<uint8_t> buf(8 << 20);
    uint64_t used = 0;
    for (const Extent& e : file)
        for (uint64_t at = 0; at < e.bytes; at += buf.size()) {
            const uint64_t n = std::min<uint64_t>(buf.size(), e.bytes - at);
            if (::pread(fd, buf.data(), n, off_t(e.at + at)) != ssize_t(n)) return 0;
            const uint64_t* w = reinterpret_cast<const uint64_t*>(buf.data());
            for (uint64_t i = 0; i < n / 8; ++i) used += std::popcount(w[i]);
        }
    return used;
}

} // namespace

int main() {
    bench::ScratchDir dir("bench_hfsbitmap");
    const std::string image = dir / "tib.img";
    core::TMemMgr mm{nullptr, 0};
    core::StringManager sm{&mm, nullptr};
    core::TimeManager clock;
    if (!testsupport::MakeImage(image, kVolumeBytes)) {
        std::fprintf(stderr, "bench_hfsbitmap: cannot make a sparse 1 TiB image under %s\n", dir.path.c_str());
        return 1;
    }
    {
        testsupport::FileDisk dev(image, 512, true);
        if (VORN::FormatHfs(&mm, &dev, &sm, &clock, nullptr, nullptr, 0, kBlock, api::ENC_UTF8, "Bench", 5, nullptr,
                            nullptr) != api::OK) {
            std::fprintf(stderr, "bench_hfsbitmap: the format failed\n");
            return 1;
        }
    }
    const int fd = ::open(image.c_str(), O_RDWR | O_CLOEXEC);
    uint64_t totalBlocks = 0;
    const std::vector<Extent> file = fd >= 0 ? AllocationFile(fd, &totalBlocks) : std::vector<Extent>{};
    if (file.empty() || !HalfUsed(fd, file, totalBlocks)) {
        std::fprintf(stderr, "bench_hfsbitmap: the allocation file could not be read or marked\n");
        return 1;
    }
    uint64_t freeBlocks = 0, refUsed = 0;
    bool ok = true;
    const bench::Pair t = bench::Time2(
        [&] {
            testsupport::FileDisk dev(image, 512, false);
            VORN::CFileSystem* fs = VORN::CreateHfsFileSystem(&mm, &sm, &clock, nullptr);
            api::IDeviceRWBlock* devs[1] = {&dev};
            uint64_t total = 0;
            uint32_t clusterSize = 0;
            ok = ok && fs && fs->Init(devs, 1, 0, nullptr) == api::OK &&
                 fs->GetVolumeInfo(&freeBlocks, &total, &clusterSize, nullptr, 0, nullptr, api::ENC_UTF8, nullptr, 0,
                                   nullptr, nullptr) == api::OK;
            if (fs) fs->Destroy();
        },
        [&] { refUsed = ReadAndCount(fd, file); }, 5);
    ::close(fd);
    if (!ok || totalBlocks - refUsed != freeBlocks) {
        std::fprintf(stderr, "bench_hfsbitmap: the mount failed or counted %llu free blocks, not %llu\n",
                     static_cast<unsigned long long>(freeBlocks),
                     static_cast<unsigned long long>(totalBlocks - refUsed));
        return 1;
    }
    uint64_t bitmapBytes = 0;
    for (const Extent& e : file) bitmapBytes += e.bytes;
    std::printf("HFS+ volume of 1 TiB, %llu blocks of 4 KiB, about half used in runs of 1 to 2048: %llu MiB of "
                "bitmap\n",
                static_cast<unsigned long long>(totalBlocks), static_cast<unsigned long long>(bitmapBytes >> 20));
    bench::RowTimes("HFS+ bitmap load, 1 TiB volume (mount)", t.ours, t.ref, "read+count of the bitmap, for scale", 0);
    return 0;
}

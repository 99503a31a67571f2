// FAT defragmentation: a sparse mkfs.fat FAT32 image (4 GiB;
// BENCH_FAT_DEFRAG_MB to change) fragmented by interleaved mcopy writes and
// deletes (small files in four folders, every second one deleted, then large
// files that fill the holes) is defragmented by DefragFat. Prints the MB
// moved per second and, from the same run, the ratio of the whole run to
// copying the same tree out and into a fresh image with mcopy -s.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>
#include "../fslib/tests/maint_test_util.h"
#include "bench_util.h"
#include "core/memmgr.h"
#include "core/strings.h"
#include "core/timemgr.h"
#include "fslib/emptymessage.h"
#include "fslib/fatdefrag.h"
#include "fslib/maintenance.h"
#include "rawdisk.h"

namespace {

using testsupport::Quote;
using testsupport::RunCommand;

// Keeps the amount the moves announce.
class MoveSink final : public VORN::CEmptyMessage {
public:
    uint32_t SetTotal(uint32_t, const uint64_t* total, const char* fmt, ...) override {
        if (fmt && std::strcmp(fmt, "Defragging FAT...") == 0) toMove = *total;
        return 0;
    }
    uint64_t toMove = 0;
};

} // namespace

int main() {
    const char* program = "bench_fat_defrag";
    for (const char* tool : {"mkfs.fat", "mcopy", "mdel", "fsck.fat"})
        if (!testsupport::HaveTool(tool)) {
            std::printf("%s: %s is not installed, skipped\n", program, tool);
            return 0;
        }
    const uint64_t size = bench::EnvMiB("BENCH_FAT_DEFRAG_MB", 4096);
    const uint64_t mib = size >> 20;
    testsupport::TempDir dir;
    const std::string image = dir / "fat.img", fresh = dir / "fresh.img", host = dir / "host", out = dir / "out";
    // About 45 % of the volume: small files (a quarter of it), half of them
    // deleted, then large files filling the holes first.
    const uint64_t smallCount = mib * 45 / 100 / 4 * 4; // 256 KiB each
    const uint64_t largeCount = 12, largeMiB = mib * 45 / 100 / largeCount;
    std::string script = "set -e; export MTOOLS_SKIP_CHECK=1; I=" + Quote(image) + "; H=" + Quote(host) +
                         "; mkdir -p $H/s $H/l; head -c 262144 /dev/urandom > $H/chunk;"
                         "for d in 0 1 2 3; do mmd -i $I ::/d$d; done;"
                         "for i in $(seq 1 " + std::to_string(smallCount) + "); do cp $H/chunk $H/s/f$i; done;"
                         "for i in $(seq 1 " + std::to_string(smallCount) + "); do mcopy -i $I $H/s/f$i ::/d$((i % 4))/f$i; done;"
                         "for i in $(seq 2 2 " + std::to_string(smallCount) + "); do echo ::/d$((i % 4))/f$i; done | xargs mdel -i $I;"
                         "for i in $(seq 1 " + std::to_string(largeCount) + "); do head -c " + std::to_string(largeMiB) +
                         "M /dev/urandom > $H/l/big$i; mcopy -i $I $H/l/big$i ::/d$((i % 4))/big$i; done;"
                         "rm -rf $H";
    if (!bench::Check(program,
                      smallCount > 0 && largeMiB > 0 && testsupport::MakeImage(image, size) &&
                          RunCommand("mkfs.fat -F 32 -s 8 " + Quote(image) + " >/dev/null") == 0,
                      "volume"))
        return 1;
    if (!bench::Check(program, RunCommand("bash -c " + Quote(script)) == 0, "fill")) return 1;

    core::TMemMgr mm{nullptr, 0};
    core::StringManager sm{&mm, nullptr};
    core::TimeManager clock;
    MoveSink sink;
    std::vector<uint8_t> report(1 << 16);
    uint64_t written = 0;
    api::status_t st = api::OK;
    const double tOurs = bench::Seconds([&] {
        mainttest::FileDevice dev(image);
        st = VORN::DefragVolume(VORN::FS_TYPE_FAT32, &mm, &dev, &sm, &clock, &sink, nullptr,
                                reinterpret_cast<uint64_t>(report.data()), report.size(),
                                reinterpret_cast<uint64_t>(&written), 0);
    });
    if (!bench::Check(program, st == api::OK && written >= sizeof(VORN::DefragStatistics), "defragmentation"))
        return 1;
    VORN::DefragStatistics stats{};
    std::memcpy(&stats, report.data(), sizeof(stats));
    if (!bench::Check(program, stats.fragmentedFiles == 0 && stats.fragmentedDirectories == 0, "one run per object"))
        return 1;
    if (!bench::Check(program, RunCommand("fsck.fat -n " + Quote(image) + " >/dev/null 2>&1") == 0, "fsck.fat -n"))
        return 1;
    // The reference: the tree copied out, and into a fresh image of the same size.
    const double tRef = bench::Seconds([&] {
        const bool ok = RunCommand("mkdir -p " + Quote(out) + " && MTOOLS_SKIP_CHECK=1 mcopy -s -n -i " + Quote(image) +
                                   " '::*' " + Quote(out)) == 0 &&
                        testsupport::MakeImage(fresh, size) &&
                        RunCommand("mkfs.fat -F 32 -s 8 " + Quote(fresh) + " >/dev/null") == 0 &&
                        RunCommand("cd " + Quote(out) + " && MTOOLS_SKIP_CHECK=1 mcopy -s -i " + Quote(fresh) +
                                   " * ::/") == 0;
        st = ok ? api::OK : api::ERR_WRITE;
    });
    if (!bench::Check(program, st == api::OK, "mcopy -s out and in")) return 1;
    const double movedMB = double(sink.toMove) * stats.clusterBytes / 1e6;
    std::printf("%-32s moved %.1f MB in %8.3f s (%.1f MB/s)  mcopy -s out and in %8.3f s  ratio (ours / copy) %.2f\n",
                "defragment FAT32", movedMB, tOurs, movedMB / tOurs, tRef, tOurs / tRef);
    return 0;
}

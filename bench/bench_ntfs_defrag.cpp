// NTFS safe defragmentation: a sparse mkntfs image (4 GiB;
// BENCH_NTFS_DEFRAG_MB to change) filled to about 45 % through an ntfs-3g
// mount by interleaved appends to 16 files, so that every file lies in
// hundreds of pieces, is defragmented by our safe defragmenter. The
// reference is the floor cost of moving the data: a plain sequential read and
// write of as many bytes of the image as the volume uses, in the same run.
// Prints the ratio of the defragmentation time to the copy time.
#include <fcntl.h>
#include <unistd.h>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>
#include "../fslib/tests/maint_test_util.h"
#include "bench_ntfs_image.h"
#include "core/memmgr.h"
#include "core/strings.h"
#include "core/timemgr.h"
#include "fslib/maintenance.h"
#include "fslib/ntfsdefrag.h"

namespace {

using testsupport::Quote;
using testsupport::RunCommand;

// Copies the first bytes of from into to, 32 MiB at a time.
bool CopyBytes(const std::string& from, const std::string& to, uint64_t bytes) {
    const int in = ::open(from.c_str(), O_RDONLY);
    const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    bool ok = in >= 0 && out >= 0;
    std::vector<uint8_t> buffer(VORN::DEFRAG_BUFFER_BYTES);
    for (uint64_t done = 0; ok && done < bytes;) {
        const size_t n = bytes - done < buffer.size() ? size_t(bytes - done) : buffer.size();
        ok = ::pread(in, buffer.data(), n, off_t(done)) == ssize_t(n) && ::pwrite(out, buffer.data(), n, off_t(done)) == ssize_t(n);
        done += n;
    }
    if (in >= 0) ::close(in);
    if (out >= 0) ::close(out);
    return ok;
}

} // namespace

int main() {
    const char* program = "bench_ntfs_defrag";
    if (!bench::HaveNtfsTools(program, "ntfsfix")) return 0;
    const uint64_t size = bench::EnvMiB("BENCH_NTFS_DEFRAG_MB", 4096);
    const uint64_t mib = size >> 20;
    testsupport::TempDir dir;
    const std::string image = dir / "ntfs.img", copy = dir / "copy.img", mnt = dir / "mnt", chunk = dir / "chunk";
    // 16 files grown in turns by 256 KiB appends until 45 % of the volume is used.
    const uint64_t rounds = mib * 45 / 100 * 4 / 16;
    const std::string fill = "cd " + Quote(mnt) + " && mkdir data && for r in $(seq 1 " + std::to_string(rounds) +
                             "); do for f in $(seq 1 16); do cat " + Quote(chunk) + " >> data/f$f; done; done";
    if (!bench::Check(program,
                      rounds > 0 && RunCommand("head -c 262144 /dev/urandom > " + Quote(chunk)) == 0 &&
                          testsupport::MakeImage(image, size) &&
                          RunCommand("mkntfs -F -f -q -c 4096 " + Quote(image) + " >/dev/null 2>&1") == 0 &&
                          RunCommand("mkdir -p " + Quote(mnt)) == 0 && RunCommand("ntfs-3g " + Quote(image) + " " + Quote(mnt)) == 0,
                      "volume"))
        return 1;
    const int filled = RunCommand(fill);
    if (!bench::Check(program, testsupport::FuseUnmount(mnt) == 0 && filled == 0, "fill")) return 1;

    core::TMemMgr mm{nullptr, 0};
    core::StringManager sm{&mm, nullptr};
    core::TimeManager clock;
    std::vector<uint8_t> report(1 << 16);
    uint64_t written = 0;
    api::status_t st = api::OK;
    const double tOurs = bench::Seconds([&] {
        mainttest::FileDevice dev(image);
        st = VORN::DefragVolume(VORN::FS_TYPE_NTFS, &mm, &dev, &sm, &clock, nullptr, nullptr,
                                reinterpret_cast<uint64_t>(report.data()), report.size(), reinterpret_cast<uint64_t>(&written), 0);
    });
    if (!bench::Check(program, st == api::OK && written >= sizeof(VORN::DefragStatistics), "defragmentation")) return 1;
    VORN::DefragStatistics stats{};
    std::memcpy(&stats, report.data(), sizeof(stats));
    if (!bench::Check(program, stats.fragmentedFiles == 0, "one piece per file")) return 1;
    const uint64_t used = stats.usedBytes;
    const double tRef = bench::Seconds([&] { st = CopyBytes(image, copy, used) ? api::OK : api::ERR_WRITE; });
    if (!bench::Check(program, st == api::OK, "copy")) return 1;
    if (!bench::Check(program, RunCommand("ntfsfix -n " + Quote(image) + " >/dev/null 2>&1") == 0, "ntfsfix -n")) return 1;
    std::printf("NTFS safe defragmentation of a %llu MiB volume, %llu MiB used\n", static_cast<unsigned long long>(mib),
                static_cast<unsigned long long>(used >> 20));
    // Safely, a piece is copied to free space and its record changed only
    // when the copy is on the medium: at most twice the plain copy.
    bench::RowTimes("NTFS defragmentation (safe)", tOurs, tRef, "copy of the used bytes", 0.5);
    return 0;
}

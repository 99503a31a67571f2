// NTFS fast defragmenter: a sparse mkntfs image (256 MiB;
// BENCH_NTFS_DEFRAGFAST_MIB to change) filled through an ntfs-3g mount with
// files grown by interleaved appends, defragmented by the fast method. The
// reference is a plain sequential read and write of as many bytes as the
// volume uses, in the same run. The result must pass ntfsfix -n.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cstdio>
#include <string>
#include <vector>
#include "../fslib/tests/maint_test_util.h"
#include "bench_ntfs_image.h"
#include "core/memmgr.h"
#include "core/strings.h"
#include "core/timemgr.h"
#include "fslib/maintenance.h"
#include "fslib/ntfsdefragfast.h"

namespace {

using testsupport::Quote;
using testsupport::RunCommand;

// Reads bytes from the start of source and writes them to target, 8 MiB at a time.
bool PlainCopy(const std::string& source, const std::string& target, uint64_t bytes) {
    const int in = ::open(source.c_str(), O_RDONLY), out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<char> buffer(8 << 20);
    bool ok = in >= 0 && out >= 0;
    for (uint64_t done = 0; ok && done < bytes;) {
        const size_t n = bytes - done < buffer.size() ? size_t(bytes - done) : buffer.size();
        ok = ::pread(in, buffer.data(), n, off_t(done)) == ssize_t(n) &&
             ::pwrite(out, buffer.data(), n, off_t(done)) == ssize_t(n);
        done += n;
    }
    if (out >= 0) ok = ::fsync(out) == 0 && ok;
    if (in >= 0) ::close(in);
    if (out >= 0) ::close(out);
    return ok;
}

} // namespace

int main() {
    const char* program = "bench_ntfs_defragfast";
    if (!bench::HaveNtfsTools(program, "ntfsfix")) return 0;
    const uint64_t size = bench::EnvMiB("BENCH_NTFS_DEFRAGFAST_MIB", 256);
    const uint64_t mib = size >> 20;
    testsupport::TempDir dir;
    const std::string image = dir / "ntfs.img", copy = dir / "copy.bin", mnt = dir / "mnt";
    // Three files grown in turns (fragmented), then a block of small files.
    const uint64_t rounds = mib * 4 / 10;
    const std::string fill = "cd " + Quote(mnt) + " && for i in $(seq 1 " + std::to_string(rounds) +
                             "); do head -c 300K /dev/urandom >> a; head -c 500K /dev/urandom >> b; "
                             "head -c 200K /dev/urandom >> c; done && mkdir small && for i in $(seq 1 200); do "
                             "head -c 6000 /dev/urandom > small/f$i; done";
    if (!bench::Check(program,
                      testsupport::MakeImage(image, size) &&
                          RunCommand("mkntfs -F -f -q -c 4096 " + Quote(image) + " >/dev/null 2>&1") == 0 &&
                          RunCommand("mkdir -p " + Quote(mnt)) == 0 &&
                          RunCommand("ntfs-3g " + Quote(image) + " " + Quote(mnt)) == 0,
                      "volume"))
        return 1;
    const int filled = RunCommand(fill);
    if (!bench::Check(program, testsupport::FuseUnmount(mnt) == 0 && filled == 0, "fill")) return 1;
    struct stat st {};
    if (!bench::Check(program, ::stat(image.c_str(), &st) == 0, "stat")) return 1;
    const uint64_t used = uint64_t(st.st_blocks) * 512; // the sparse image holds what the volume uses

    core::TMemMgr mm{nullptr, 0};
    core::StringManager sm{&mm, nullptr};
    core::TimeManager clock;
    mainttest::RecordingSink sink;
    VORN::DefragOptions options{};
    options.flags = VORN::DEFRAG_SPECIAL_FILES | VORN::DEFRAG_SKIP_FINAL;
    bool ok = true;
    const double tFast = bench::Seconds([&] {
        mainttest::FileDevice dev(image);
        ok = dev.Ok() && VORN::DefragNtfsFastLogged(&mm, &dev, &sm, &clock, &sink, &options, nullptr, 0, nullptr,
                                                    nullptr) == api::OK;
        const int fd = ::open(image.c_str(), O_RDONLY);
        ok = ok && fd >= 0 && ::fsync(fd) == 0;
        if (fd >= 0) ::close(fd);
    });
    if (!bench::Check(program, ok, "defragment")) return 1;
    const double tCopy = bench::Seconds([&] { ok = PlainCopy(image, copy, used); });
    if (!bench::Check(program, ok, "plain copy")) return 1;
    if (!bench::Check(program, RunCommand("ntfsfix -n " + Quote(image) + " >/dev/null 2>&1") == 0, "ntfsfix -n"))
        return 1;
    std::printf("NTFS fast defragmentation of a %llu MiB volume, %llu MiB used\n", static_cast<unsigned long long>(mib),
                static_cast<unsigned long long>(used >> 20));
    bench::RowTimes("NTFS defragmentation (fast)", tFast, tCopy, "copy of the used bytes", 0.5);
    return 0;
}

// NTFS shrink: a sparse mkntfs image (1 GiB; BENCH_NTFS_SHRINK_MIB to
// change) filled through an ntfs-3g mount so that over half of its data lies
// past 60 %, shrunk to 60 % by our control code 34 and, on a copy, by
// ntfsresize -s. Both results must pass ntfsresize -c. Prints the time ratio.
#include <cstdio>
#include <cstring>
#include <string>
#include "../fslib/tests/maint_test_util.h"
#include "bench_ntfs_image.h"
#include "core/memmgr.h"
#include "core/strings.h"
#include "fslib/ntfs.h"

namespace {

using testsupport::Quote;
using testsupport::RunCommand;

} // namespace

int main() {
    const char* program = "bench_ntfs_shrink";
    if (!bench::HaveNtfsTools(program, "ntfsresize")) return 0;
    const uint64_t size = bench::EnvMiB("BENCH_NTFS_SHRINK_MIB", 1024);
    const uint64_t mib = size >> 20;
    testsupport::TempDir dir;
    const std::string ours = dir / "ours.img", ref = dir / "ref.img", mnt = dir / "mnt";
    // A filler takes the front 45 %, the data the next 35 %; the filler goes.
    const std::string fill = "cd " + Quote(mnt) + " && head -c " + std::to_string(mib * 45 / 100) +
                             "M /dev/zero > filler && mkdir data && for i in $(seq 1 " + std::to_string(mib * 35 / 100 / 8) +
                             "); do head -c 8M /dev/urandom > data/f$i; done && rm filler";
    if (!bench::Check(program,
                      testsupport::MakeImage(ours, size) &&
                          RunCommand("mkntfs -F -f -q -c 4096 " + Quote(ours) + " >/dev/null 2>&1") == 0 &&
                          RunCommand("mkdir -p " + Quote(mnt)) == 0 && RunCommand("ntfs-3g " + Quote(ours) + " " + Quote(mnt)) == 0,
                      "volume"))
        return 1;
    const int filled = RunCommand(fill);
    if (!bench::Check(program, testsupport::FuseUnmount(mnt) == 0 && filled == 0, "fill")) return 1;
    if (!bench::Check(program, RunCommand("cp --sparse=always " + Quote(ours) + " " + Quote(ref)) == 0, "copy")) return 1;

    const uint64_t target = (size * 6 / 10) & ~uint64_t{4095};
    core::TMemMgr mm{nullptr, 0};
    core::StringManager sm{&mm, nullptr};
    bool ok = true;
    const double tOurs = bench::Seconds([&] {
        mainttest::FileDevice dev(ours);
        auto* vol = VORN::CFileSystem::New<VORN::CFileSystemNtfs>(&mm, &sm, nullptr, nullptr);
        api::IDeviceRWBlock* list[1] = {&dev};
        uint64_t flags = 0;
        ok = vol && vol->Init(list, 1, 0, &flags) == api::OK;
        uint8_t in[24] = {};
        VORN::NtfsPut64(in + 16, target);
        uint64_t returned = 0;
        ok = ok && vol->IoControl(34, in, sizeof(in), nullptr, 0, &returned) == api::OK;
        if (vol) vol->Destroy();
    });
    const double tRef = bench::Seconds([&] {
        ok = ok && RunCommand("yes | ntfsresize -P -f -s " + std::to_string(target) + " " + Quote(ref) + " >/dev/null 2>&1") == 0;
    });
    if (!bench::Check(program, ok, "shrink")) return 1;
    for (const std::string& p : {ours, ref})
        if (!bench::Check(program,
                          RunCommand("truncate -s " + std::to_string(target) + " " + Quote(p) + " && ntfsresize -c -f " +
                                     Quote(p) + " >/dev/null 2>&1") == 0,
                          "ntfsresize -c"))
            return 1;
    bench::RowTimes("NTFS shrink to 60 %", tOurs, tRef, "ntfsresize");
    return 0;
}

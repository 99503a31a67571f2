// NTFS format: a 64 GiB sparse image file (BENCH_NTFS_FORMAT_MIB to change)
// formatted by our formatter and by mkntfs -f (quick) in the same run; each
// result must pass ntfsfix -n. Prints the time ratio.
#include <cstdio>
#include <string>
#include "../fslib/tests/maint_test_util.h"
#include "bench_clock.h"
#include "bench_util.h"
#include "core/memmgr.h"
#include "core/strings.h"
#include "fslib/ntfsmaint.h"

namespace {

using testsupport::Quote;
using testsupport::RunCommand;

} // namespace

int main() {
    if (!testsupport::HaveTool("mkntfs") || !testsupport::HaveTool("ntfsfix")) {
        std::printf("bench_ntfs_format: mkntfs or ntfsfix missing, skipped\n");
        return 0;
    }
    // The default is counted in MiB: 64 << 10 is 65,536 MiB, or 64 GiB.
    const uint64_t size = bench::EnvMiB("BENCH_NTFS_FORMAT_MIB", 64 << 10);
    testsupport::TempDir dir;
    const std::string ours = dir / "ours.img", ref = dir / "ref.img";
    core::TMemMgr mm{nullptr, 0};
    core::StringManager sm{&mm, nullptr};
    bench::FixedClock clock;
    bool ok = true;
    // Deletes the old file first, so every run formats an empty image and not the result of the
    // run before. Both timed functions call it, so its cost falls on both sides alike. After any
    // failure ok stays false and the later steps are skipped.
    auto fresh = [&](const std::string& path) {
        std::remove(path.c_str());
        ok = ok && testsupport::MakeImage(path, size);
    };
    const bench::Pair t = bench::Time2(
        [&] {
            fresh(ours);
            // Local to the timed function, so the device is closed within the measured time and
            // before ntfsfix opens the image.
            mainttest::FileDevice dev(ours);
            ok = ok && VORN::FormatNtfs(&mm, &dev, &sm, &clock, nullptr, nullptr, 0, 4096, 1, nullptr, 0, nullptr,
                                        nullptr) == api::OK;
        },
        [&] {
            fresh(ref);
            ok = ok && RunCommand("mkntfs -F -f -q -c 4096 " + Quote(ref) + " >/dev/null 2>&1") == 0;
        },
        3);
    if (!bench::Check("bench_ntfs_format", ok, "format")) return 1;
    // Looks at the images left by the last runs, outside the timing; -n keeps ntfsfix from
    // changing them.
    for (const std::string& p : {ours, ref})
        if (!bench::Check("bench_ntfs_format", RunCommand("ntfsfix -n " + Quote(p) + " >/dev/null 2>&1") == 0,
                          "ntfsfix -n"))
            return 1;
    // The label shows whole GiB, rounded down: 1536 MiB appears as 1.
    bench::RowTimes("NTFS format of " + std::to_string(size >> 30) + " GiB", t.ours, t.ref, "mkntfs -f");
    return 0;
}

// Ext format: a 4 GiB sparse image (BENCH_EXT_FORMAT_MIB to change) made
// ext4 with a journal and flexible groups of 16, inode tables written (not
// lazily), against dd writing as many bytes as the format wrote, in the same
// run. The result must read back in sleuthkit (fsstat).
#include <cstdio>
#include <string>
#include "../fslib/tests/maint_test_util.h"
#include "bench_clock.h"
#include "bench_util.h"
#include "core/memmgr.h"
#include "core/strings.h"
#include "fslib/extmaint.h"

namespace {

using testsupport::Quote;
using testsupport::RunCommand;

} // namespace

int main() {
    const uint64_t size = bench::EnvMiB("BENCH_EXT_FORMAT_MIB", 4 << 10);
    testsupport::TempDir dir;
    const std::string ours = dir / "ours.img", ref = dir / "ref.img";
    core::TMemMgr mm{nullptr, 0};
    core::StringManager sm{&mm, nullptr};
    bench::FixedClock clock;
    VORN::ExtFormatOptions o{};
    o.journal = 1;
    o.ext4 = 1;
    o.flexGroupSize = 16;
    bool ok = true;
    uint64_t written = 0;
    const bench::Pair t = bench::Time2(
        [&] {
            std::remove(ours.c_str());
            ok = ok && testsupport::MakeImage(ours, size);
            mainttest::FileDevice dev(ours);
            ok = ok && VORN::FormatExtfs(64, &mm, &dev, &sm, &clock, nullptr, nullptr, 512, 4096, api::ENC_UTF8, "b", 1,
                                         nullptr, &o) == api::OK;
            written = dev.bytesWritten;
        },
        [&] {
            std::remove(ref.c_str());
            ok = ok && RunCommand("dd if=/dev/zero of=" + Quote(ref) + " bs=64K count=" +
                                  std::to_string((written + 65535) / 65536) + " status=none") == 0;
        },
        3);
    if (!bench::Check("bench_ext_format", ok, "format")) return 1;
    std::string fsstat;
    if (!bench::Check("bench_ext_format", RunCommand("fsstat " + Quote(ours), &fsstat) == 0 &&
                                               fsstat.find("Journal Inode: 8") != std::string::npos,
                      "fsstat of the format"))
        return 1;
    bench::RowTimes("ext4 format of " + std::to_string(size >> 30) + " GiB (" +
                        std::to_string(written >> 20) + " MiB written)",
                    t.ours, t.ref, "dd of as many bytes");
    return 0;
}

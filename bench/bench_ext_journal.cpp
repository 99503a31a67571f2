// Ext journal replay: a 1 GiB ext3-layout volume of our formatter with a
// 32 MiB journal that the kernel filled with many transactions (a
// data=journal mount, a sync every few files, the backing image copied
// while still mounted). Our repair check replays one copy, the kernel
// another (a read-only mount of a writable loop device, then the unmount),
// in turns, in the same run. Needs root and loop devices.
#include <unistd.h>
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

void DropCaches() { (void)RunCommand("sync; echo 3 > /proc/sys/vm/drop_caches 2>/dev/null"); }

bool Copy(const std::string& from, const std::string& to) {
    return RunCommand("cp --sparse=always " + Quote(from) + " " + Quote(to)) == 0;
}

} // namespace

int main() {
    const char* program = "bench_ext_journal";
    if (::geteuid() != 0 || !testsupport::HaveTool("losetup")) {
        bench::NoReference("ext journal replay", "-", "needs root and loop devices for the kernel's journal");
        return 0;
    }
    const uint64_t size = bench::EnvMiB("BENCH_EXT_JOURNAL_MIB", 1024); // bytes
    testsupport::TempDir dir;
    const std::string clean = dir / "clean.img", dirty = dir / "dirty.img", mnt = dir / "mnt";
    core::TMemMgr mm{nullptr, 0};
    core::StringManager sm{&mm, nullptr};
    bench::FixedClock clock;
    VORN::ExtFormatOptions o{};
    o.journal = 1;
    {
        mainttest::FileDevice dev(clean);
        if (!testsupport::MakeImage(clean, size) ||
            !bench::Check(program,
                          VORN::FormatExtfs(64, &mm, &dev, &sm, &clock, nullptr, nullptr, 512, 4096, api::ENC_UTF8, "j",
                                            1, nullptr, &o) == api::OK,
                          "format"))
            return 1;
    }
    std::string loop;
    if (RunCommand("losetup -f --show " + Quote(clean), &loop) != 0) return bench::Check(program, false, "losetup"), 1;
    loop.erase(loop.find_last_not_of("\n") + 1);
    (void)RunCommand("mkdir -p " + Quote(mnt));
    bool filled = RunCommand("mount -t ext4 -o data=journal " + loop + " " + Quote(mnt)) == 0 ||
                  RunCommand("mount -t ext4 " + loop + " " + Quote(mnt)) == 0;
    if (filled) {
        // About 600 transactions of data and metadata, most still in the log when copied.
        filled = RunCommand("cd " + Quote(mnt) + " && for i in $(seq 1 600); do head -c $(( (i % 7 + 1) * 6000 )) "
                            "/dev/urandom > f$i; if [ $((i % 2)) -eq 0 ]; then sync; fi; done; sync") == 0 &&
                 Copy(clean, dirty);
        (void)RunCommand("umount " + Quote(mnt));
    }
    (void)RunCommand("losetup -d " + loop);
    if (!bench::Check(program, filled, "the kernel's log")) return 1;

    bool ok = true;
    double ours = 1e30, kernel = 1e30;
    const std::string a = dir / "a.img", b = dir / "b.img";
    for (int rep = 0; rep < 3; ++rep) {
        ok = ok && Copy(dirty, a) && Copy(dirty, b);
        DropCaches();
        ours = std::min(ours, bench::Seconds([&] {
            mainttest::FileDevice dev(a);
            VORN::FsCheckOptions co{};
            co.repair = 1;
            VORN::FsCheckResult r{};
            ok = ok && VORN::CheckExtfs(&mm, &dev, &sm, &clock, nullptr, nullptr, &co, &r) == api::OK;
        }));
        DropCaches();
        kernel = std::min(kernel, bench::Seconds([&] {
            std::string l;
            ok = ok && RunCommand("losetup -f --show " + Quote(b), &l) == 0;
            l.erase(l.find_last_not_of("\n") + 1);
            ok = ok && RunCommand("mount -t ext4 -o ro " + l + " " + Quote(mnt) + " && umount " + Quote(mnt)) == 0;
            (void)RunCommand("losetup -d " + l);
        }));
    }
    if (!bench::Check(program, ok, "the replays")) return 1;
    bench::RowTimes("ext journal replay, 32 MiB log, " + std::to_string(size >> 30) + " GiB volume", ours, kernel,
                    "kernel mount -o ro + umount");
    return 0;
}

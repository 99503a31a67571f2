// exFAT mount and free-run search: a sparse mkfs.exfat image of
// BENCH_EXFAT_MB (32768) MiB is mounted (boot regions, root scan, upcase
// table, allocation bitmap), and BENCH_EXFAT_RUNS (2000) runs of 1 to 64
// clusters are allocated and freed through the bitmap, against
// fsck.exfat -n on the same image in the same run. The image must stay clean.
#include <cstdio>
#include <string>
#include "bench_exfat_image.h"
#include "core/memmgr.h"
#include "core/strings.h"
#include "core/timemgr.h"
#include "fslib/exfat.h"
#include "rawdisk.h"
#include "../fslib/tests/maint_test_util.h"

namespace {

using testsupport::Quote;
using testsupport::RunCommand;

constexpr const char* kProgram = "bench_exfat_mount";

// Mounts the image and, with runs, allocates and frees that many runs; false on any failure.
bool MountOurs(const std::string& image, uint64_t runs) {
    core::TMemMgr mm{nullptr, 0};
    core::StringManager sm{&mm, nullptr};
    core::TimeManager clock;
    mainttest::FileDevice dev(image);
    VORN::CFileSystem* fs = VORN::CreateExFatFileSystem(&mm, &sm, &clock, nullptr);
    api::IDeviceRWBlock* list[1] = {&dev};
    bool ok = fs && fs->Init(list, 1, 0, nullptr) == api::OK;
    if (ok && runs) {
        auto* v = static_cast<VORN::CFileSystemExFat*>(fs);
        for (uint64_t i = 0; i < runs && ok; ++i) {
            VORN::CRunList list2(&mm, VORN::CRunList::NO_LIMIT);
            uint32_t first = 0;
            const uint32_t count = uint32_t(1 + i * 37 % 64);
            ok = v->AllocateClusters(0, uint32_t(2 + i * 7919 % v->GetClusterCount()), count, &list2, &first) == api::OK &&
                 v->FreeRuns(&list2, i % 2 ? 0 : count / 2, false, nullptr) == api::OK;
            if (i % 2 == 0) ok = ok && v->FreeRuns(&list2, 0, false, nullptr) == api::OK;
        }
    }
    if (fs) fs->Destroy();
    return ok;
}

} // namespace

int main() {
    if (!bench::HaveExFatTools(kProgram, {"mkfs.exfat", "fsck.exfat"})) return 0;
    const uint64_t size = bench::EnvMiB("BENCH_EXFAT_MB", 32768);
    const uint64_t runs = bench::EnvCount("BENCH_EXFAT_RUNS", 2000);
    testsupport::TempDir dir;
    const std::string image = dir / "exfat.img";
    if (!bench::MakeExFatImage(kProgram, image, size, "bench")) return 1;
    bool mounted = true;
    int theirs = 0;
    const bench::Pair t = bench::Time2([&] { mounted = mounted && MountOurs(image, 0); },
                                       [&] { theirs = RunCommand("fsck.exfat -n " + Quote(image) + " >/dev/null 2>&1"); },
                                       3);
    if (!bench::Check(kProgram, mounted && theirs == 0, "mount")) return 1;
    bench::RowTimes("exFAT mount, " + std::to_string(size >> 30) + " GiB", t.ours, t.ref, "fsck.exfat -n");
    bool allocated = true;
    const bench::Pair a = bench::Time2([&] { allocated = allocated && MountOurs(image, runs); },
                                       [&] { theirs = RunCommand("fsck.exfat -n " + Quote(image) + " >/dev/null 2>&1"); },
                                       3);
    if (!bench::Check(kProgram, allocated && theirs == 0, "allocation")) return 1;
    bench::RowTimes("exFAT mount + " + std::to_string(runs) + " run allocations", a.ours, a.ref, "fsck.exfat -n");
    return 0;
}

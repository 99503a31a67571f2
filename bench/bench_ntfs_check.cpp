// NTFS check: an mkntfs volume of BENCH_NTFS_CHECK_MB (2048) MiB holding
// BENCH_NTFS_CHECK_FILES (50,000) files in directories of 1,000, written
// through an ntfs-3g mount, is checked without fix, against `ntfsfix -n`
// plus `fls -r` (the closest outside walk of every record) on the same image
// in the same run. A second line does the same under an 8192-byte memory
// limit, where the record data is read once per window of the cluster map.
// A third line runs the whole check with fix (a clean volume: the log is
// kept and emptied, the mirror and boot sector rewritten).
#include <cstdio>
#include <string>
#include "../fslib/tests/ntfs_check_run.h"
#include "bench_ntfs_image.h"
#include "fslib/maintenance.h"

namespace {

using namespace VORN;
using testsupport::Quote;
using testsupport::RunCommand;

// The state of a check-only run; ~0 when it failed or wrote.
uint32_t CheckOnly(const std::string& image, uint64_t limit) {
    ntfstest::ImageDevice dev(image);
    dev.readOnly = true;
    const ntfstest::CheckOutcome run = ntfstest::RunChecker(&dev, false, limit);
    return run.status == api::OK && run.writes == 0 ? run.result.status : ~0u;
}

// The state of a repair run; ~0 when it failed.
uint32_t CheckWithFix(const std::string& image) {
    testsupport::FileDisk dev(image, 512, true);
    core::TMemMgr mm{nullptr, 0};
    core::StringManager sm{&mm, nullptr};
    ntfstest::FixedTime time;
    mainttest::RecordingSink sink;
    FsCheckOptions options{};
    options.repair = 1;
    auto* checker = CFileSystem::New<CCheckNtfs>(&mm, &sm, &time, nullptr);
    if (!checker) return ~0u;
    const api::status_t st = checker->CheckFs(&sink, &dev, &options);
    const uint32_t state = checker->GetResult().status;
    checker->Destroy();
    if (st != api::OK || state != FS_CHECK_CLEAN) {
        std::printf("bench_ntfs_check: repair run: status %x, state %u\n", st, state);
        for (const auto& line : sink.lines) std::printf("%s\n", line.c_str());
    }
    return st == api::OK ? state : ~0u;
}

} // namespace

int main() {
    if (!bench::HaveNtfsTools("bench_ntfs_check", "ntfsfix")) return 0;
    if (!testsupport::HaveTool("fls")) {
        std::printf("bench_ntfs_check: fls is not installed, nothing measured\n");
        return 0;
    }
    testsupport::TempDir dir;
    const uint64_t files = bench::EnvCount("BENCH_NTFS_CHECK_FILES", 50000),
                   megabytes = bench::EnvCount("BENCH_NTFS_CHECK_MB", 2048);
    const std::string image = dir / "check.img", mnt = dir / "mnt";
    const uint64_t made = bench::MakeNtfsTreeImage("bench_ntfs_check", image, mnt, files, megabytes);
    if (!made) return 1;
    const std::string reference = "ntfsfix -n " + Quote(image) + " >/dev/null && fls -r " + Quote(image) + " >/dev/null";
    for (const uint64_t limit : {uint64_t{0}, uint64_t{8192}}) {
        uint32_t state = ~0u;
        int theirs = 0;
        const bench::Pair t = bench::Time2([&] { state = CheckOnly(image, limit); },
                                           [&] { theirs = RunCommand(reference); }, 3);
        if (!bench::Check("bench_ntfs_check", (state == FS_CHECK_CLEAN || state == FS_CHECK_JOURNAL_PENDING) && theirs == 0,
                          "check"))
            return 1;
        bench::Row(limit ? "NTFS check, 8 KiB limit" : "NTFS check", bench::Figure(double(made) / t.ours, "records/s", 0),
                   bench::Figure(double(made) / t.ref, "records/s", 0) + " ntfsfix -n + fls -r", t.ref / t.ours);
    }
    // The first repair run may give the log its default size; the timed ones
    // find the volume as they leave it.
    if (!bench::Check("bench_ntfs_check", CheckWithFix(image) == FS_CHECK_CLEAN, "first repair")) return 1;
    uint32_t state = ~0u;
    int theirs = 0;
    const bench::Pair t =
        bench::Time2([&] { state = CheckWithFix(image); }, [&] { theirs = RunCommand(reference); }, 3);
    if (!bench::Check("bench_ntfs_check", state == FS_CHECK_CLEAN && theirs == 0, "repair")) return 1;
    bench::Row("NTFS check with fix", bench::Figure(double(made) / t.ours, "records/s", 0),
               bench::Figure(double(made) / t.ref, "records/s", 0) + " ntfsfix -n + fls -r", t.ref / t.ours);
    return 0;
}

// ReFS check: a sparse 4 GiB (BENCH_REFS_CHECK_MB) ReFS v3 image holding
// BENCH_REFS_CHECK_FILES (10,000) files of 4 KiB to 4 MiB in directories of
// 1,000, written through the volume interface, is checked (read-only
// device) against a full listing of the same tree plus each entry's
// information through the volume interface, mounted read-only too so the
// image stays as it is between runs, in the same run: the ratio is
// the check's own overhead over the walk it has to do anyway.
#include <cstdio>
#include <string>
#include "bench_refs_volume.h"
#include "bench_util.h"
#include "fslib/emptymessage.h"
#include "fslib/refscheck.h"

namespace {

using namespace VORN;

// The check's state and file count; state ~0 when it failed.
uint32_t CheckOnce(const std::string& image, uint64_t* files) {
    core::TMemMgr mm{nullptr, 0};
    core::StringManager sm{&mm, nullptr};
    core::TimeManager time;
    testsupport::FileDisk dev(image, 512, false);
    CEmptyMessage sink;
    FsCheckResult r{};
    const api::status_t st = CheckRefs3(&mm, &dev, &sm, &time, &sink, nullptr, nullptr, &r);
    *files = r.files;
    if (st != api::OK) std::fprintf(stderr, "bench_refs_check: check answered 0x%X\n", unsigned(st));
    return st == api::OK ? r.status : ~0u;
}

} // namespace

int main() {
    testsupport::TempDir dir;
    const uint64_t files = bench::EnvCount("BENCH_REFS_CHECK_FILES", 10000),
                   bytes = bench::EnvMiB("BENCH_REFS_CHECK_MB", 4096);
    const std::string image = dir.Path() + "/check.img";
    bench::TreeTotals made;
    if (!bench::Check("bench_refs_check", bench::FormatTreeImage(image, bytes, FS_TYPE_REFS3), "format") ||
        !bench::Check("bench_refs_check", bench::WriteTree(image, FS_TYPE_REFS3, files, &made), "populate"))
        return 1;
    uint32_t state = ~0u;
    uint64_t checked = 0;
    bench::TreeTotals listed;
    bool listOk = true;
    const bench::Pair t = bench::Time2([&] { state = CheckOnce(image, &checked); },
                                       [&] {
                                           listed = bench::TreeTotals{};
                                           listOk = bench::ListTree(image, FS_TYPE_REFS3, false, &listed);
                                       },
                                       3);
    if (!bench::Check("bench_refs_check", state == FS_CHECK_CLEAN && checked == files, "check") ||
        !bench::Check("bench_refs_check", listOk && listed.files == files && listed.bytes == made.bytes,
                      "listing"))
        return 1;
    bench::Row("ReFS check", bench::Figure(double(files) / t.ours, "files/s", 0),
               bench::Figure(double(files) / t.ref, "files/s", 0) + " list + GetInfo", t.ref / t.ours);
    return 0;
}

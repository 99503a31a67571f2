// ReFS v1 tree: BENCH_REFS1_TREE_FILES (10,000) files of 4 KiB to 4 MiB in
// directories of 1,000 are written through the volume interface onto a
// freshly formatted sparse ReFS v1 image of BENCH_REFS1_TREE_MB (2048) MiB,
// then listed and read back whole in a new mount. The reference is the same
// work on our NTFS volume of the same size in the same run, and, where a
// loop mount works, the kernel's ext4 on our ext4 formatter's layout.
// BENCH_REFS1_TREE_TURNS (3) turns each; the best turn counts.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>
#include "bench_refs_volume.h"
#include "bench_tree_ext4.h"
#include "bench_util.h"

namespace {

using namespace VORN;

constexpr const char* kProgram = "bench_refs1_tree";

std::string Rates(uint64_t files, uint64_t bytes, double seconds) {
    return bench::Figure(double(files) / seconds, "files/s", 0) + ", " +
           bench::Figure(double(bytes) / seconds / 1e6, "MB/s");
}

} // namespace

int main() {
    testsupport::TempDir dir;
    if (dir.Path().empty()) {
        std::fprintf(stderr, "%s: no temporary directory\n", kProgram);
        return 1;
    }
    const uint64_t files = bench::EnvCount("BENCH_REFS1_TREE_FILES", 10000),
                   bytes = bench::EnvMiB("BENCH_REFS1_TREE_MB", 2048),
                   turns = bench::EnvCount("BENCH_REFS1_TREE_TURNS", 3);
    const std::string refs = dir / "refs1.img", ntfs = dir / "ntfs.img", ext4 = dir / "ext4.img",
                      mnt = dir / "mnt";
    uint64_t expectedBytes = 0;
    for (uint64_t i = 0; i < files; ++i) expectedBytes += bench::TreeFileBytes(i);

    auto write = [&](const std::string& image, uint64_t type, bool* ok) {
        bench::TreeTotals t;
        *ok = *ok && bench::WriteTree(image, type, files, &t) && t.files == files && t.bytes == expectedBytes;
    };
    auto read = [&](const std::string& image, uint64_t type, bool* ok) {
        bench::TreeTotals t;
        *ok = *ok && bench::ListTree(image, type, true, &t) && t.files == files && t.bytes == expectedBytes;
    };
    // Each turn formats its images afresh outside the timing.
    bool oursOk = true, refOk = true;
    bench::Pair w{1e30, 1e30}, r{1e30, 1e30};
    for (uint64_t turn = 0; turn < turns && oursOk && refOk; ++turn) {
        oursOk = bench::FormatTreeImage(refs, bytes, FS_TYPE_REFS1);
        refOk = bench::FormatTreeImage(ntfs, bytes, FS_TYPE_NTFS);
        w.ours = std::min(w.ours, bench::Seconds([&] { write(refs, FS_TYPE_REFS1, &oursOk); }));
        w.ref = std::min(w.ref, bench::Seconds([&] { write(ntfs, FS_TYPE_NTFS, &refOk); }));
        r.ours = std::min(r.ours, bench::Seconds([&] { read(refs, FS_TYPE_REFS1, &oursOk); }));
        r.ref = std::min(r.ref, bench::Seconds([&] { read(ntfs, FS_TYPE_NTFS, &refOk); }));
    }
    std::remove(refs.c_str());
    std::remove(ntfs.c_str());
    if (!bench::Check(kProgram, oursOk, "ReFS v1 write and read-back") ||
        !bench::Check(kProgram, refOk, "NTFS write and read-back"))
        return 1;
    bench::Row("ReFS v1 tree write", Rates(files, expectedBytes, w.ours),
               Rates(files, expectedBytes, w.ref) + " our NTFS", w.ref / w.ours);
    bench::Row("ReFS v1 tree list + read", Rates(files, expectedBytes, r.ours),
               Rates(files, expectedBytes, r.ref) + " our NTFS", r.ref / r.ours);

    const std::string kernel = "kernel ext4 on our formatter's layout";
    if (const std::string missing = bench::TreeExt4Missing(dir.Path()); !missing.empty()) {
        bench::NoReference("ReFS v1 tree write vs ext4", Rates(files, expectedBytes, w.ours), kernel + ": " + missing);
        bench::NoReference("ReFS v1 tree list + read vs ext4", Rates(files, expectedBytes, r.ours),
                           kernel + ": " + missing);
        return 0;
    }
    std::error_code made;
    std::filesystem::create_directories(mnt, made);
    if (made) {
        std::fprintf(stderr, "%s: %s: %s\n", kProgram, mnt.c_str(), made.message().c_str());
        return 1;
    }
    bool extOk = true;
    bench::Pair e{1e30, 1e30};  // write, read
    for (uint64_t turn = 0; turn < turns && extOk; ++turn) {
        extOk = bench::FormatTreeExt4(ext4, bytes);
        e.ours = std::min(e.ours, bench::Seconds([&] { extOk = extOk && bench::WriteTreeExt4(ext4, mnt, files); }));
        e.ref = std::min(e.ref, bench::Seconds([&] {
                             bench::TreeTotals t;
                             extOk = extOk && bench::ReadTreeExt4(ext4, mnt, &t) && t.files == files &&
                                     t.bytes == expectedBytes;
                         }));
    }
    std::remove(ext4.c_str());
    if (!bench::Check(kProgram, extOk, "kernel ext4 write and read-back")) return 1;
    bench::Row("ReFS v1 tree write vs ext4", Rates(files, expectedBytes, w.ours),
               Rates(files, expectedBytes, e.ours) + " " + kernel, e.ours / w.ours);
    bench::Row("ReFS v1 tree list + read vs ext4", Rates(files, expectedBytes, r.ours),
               Rates(files, expectedBytes, e.ref) + " " + kernel, e.ref / r.ours);
    return 0;
}

// The ReFS tree benchmarks (bench_refs_tree, bench_refs1_tree): FILES
// (10,000) files of 4 KiB to 4 MiB in directories of 1,000 are written
// through the volume interface onto a freshly formatted sparse ReFS image of
// MB (2048) MiB, then listed and read back whole in a new mount. The
// reference is the same work on our NTFS volume of the same size in the same
// run, and, where a loop mount works, the kernel's ext4 on our ext4
// formatter's layout. TURNS (3) turns each; the best turn counts. FILES, MB
// and TURNS are read from <prefix>_FILES, <prefix>_MB and <prefix>_TURNS.
#pragma once
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>
#include "bench_refs_volume.h"
#include "bench_tree_ext4.h"
#include "bench_util.h"

namespace bench {

inline std::string TreeRates(uint64_t files, uint64_t bytes, double seconds) {
    return Figure(double(files) / seconds, "files/s", 0) + ", " + Figure(double(bytes) / seconds / 1e6, "MB/s");
}

// Runs the benchmark for a ReFS volume of that type; rows are named after
// title ("ReFS tree", "ReFS v1 tree"). Answers the program's exit status.
inline int RunRefsTree(const char* program, const std::string& prefix, const std::string& title, uint64_t type) {
    testsupport::TempDir dir;
    if (dir.Path().empty()) {
        std::fprintf(stderr, "%s: no temporary directory\n", program);
        return 1;
    }
    const uint64_t files = EnvCount((prefix + "_FILES").c_str(), 10000),
                   bytes = EnvMiB((prefix + "_MB").c_str(), 2048), turns = EnvCount((prefix + "_TURNS").c_str(), 3);
    const std::string refs = dir / "refs.img", ntfs = dir / "ntfs.img", ext4 = dir / "ext4.img", mnt = dir / "mnt";
    uint64_t expectedBytes = 0;
    for (uint64_t i = 0; i < files; ++i) expectedBytes += TreeFileBytes(i);

    auto write = [&](const std::string& image, uint64_t fs, bool* ok) {
        TreeTotals t;
        *ok = *ok && WriteTree(image, fs, files, &t) && t.files == files && t.bytes == expectedBytes;
    };
    auto read = [&](const std::string& image, uint64_t fs, bool* ok) {
        TreeTotals t;
        *ok = *ok && ListTree(image, fs, true, &t) && t.files == files && t.bytes == expectedBytes;
    };
    // Each turn formats its images afresh outside the timing.
    bool oursOk = true, refOk = true;
    Pair w{1e30, 1e30}, r{1e30, 1e30};
    for (uint64_t turn = 0; turn < turns && oursOk && refOk; ++turn) {
        oursOk = FormatTreeImage(refs, bytes, type);
        refOk = FormatTreeImage(ntfs, bytes, VORN::FS_TYPE_NTFS);
        w.ours = std::min(w.ours, Seconds([&] { write(refs, type, &oursOk); }));
        w.ref = std::min(w.ref, Seconds([&] { write(ntfs, VORN::FS_TYPE_NTFS, &refOk); }));
        r.ours = std::min(r.ours, Seconds([&] { read(refs, type, &oursOk); }));
        r.ref = std::min(r.ref, Seconds([&] { read(ntfs, VORN::FS_TYPE_NTFS, &refOk); }));
    }
    std::remove(refs.c_str());
    std::remove(ntfs.c_str());
    if (!Check(program, oursOk, (title + " write and read-back").c_str()) ||
        !Check(program, refOk, "NTFS write and read-back"))
        return 1;
    const std::string writeRow = title + " write", readRow = title + " list + read";
    Row(writeRow.c_str(), TreeRates(files, expectedBytes, w.ours),
        TreeRates(files, expectedBytes, w.ref) + " our NTFS", w.ref / w.ours);
    Row(readRow.c_str(), TreeRates(files, expectedBytes, r.ours),
        TreeRates(files, expectedBytes, r.ref) + " our NTFS", r.ref / r.ours);

    const std::string kernel = "kernel ext4 on our formatter's layout";
    const std::string writeExt = writeRow + " vs ext4", readExt = readRow + " vs ext4";
    if (const std::string missing = TreeExt4Missing(dir.Path()); !missing.empty()) {
        NoReference(writeExt.c_str(), TreeRates(files, expectedBytes, w.ours), kernel + ": " + missing);
        NoReference(readExt.c_str(), TreeRates(files, expectedBytes, r.ours), kernel + ": " + missing);
        return 0;
    }
    std::error_code made;
    std::filesystem::create_directories(mnt, made);
    if (made) {
        std::fprintf(stderr, "%s: %s: %s\n", program, mnt.c_str(), made.message().c_str());
        return 1;
    }
    bool extOk = true;
    Pair e{1e30, 1e30}; // write, read
    for (uint64_t turn = 0; turn < turns && extOk; ++turn) {
        extOk = FormatTreeExt4(ext4, bytes);
        e.ours = std::min(e.ours, Seconds([&] { extOk = extOk && WriteTreeExt4(ext4, mnt, files); }));
        e.ref = std::min(e.ref, Seconds([&] {
                             TreeTotals t;
                             extOk = extOk && ReadTreeExt4(ext4, mnt, &t) && t.files == files &&
                                     t.bytes == expectedBytes;
                         }));
    }
    std::remove(ext4.c_str());
    if (!Check(program, extOk, "kernel ext4 write and read-back")) return 1;
    Row(writeExt.c_str(), TreeRates(files, expectedBytes, w.ours),
        TreeRates(files, expectedBytes, e.ours) + " " + kernel, e.ours / w.ours);
    Row(readExt.c_str(), TreeRates(files, expectedBytes, r.ours),
        TreeRates(files, expectedBytes, e.ref) + " " + kernel, e.ref / r.ours);
    return 0;
}

} // namespace bench

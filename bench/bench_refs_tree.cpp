// ReFS tree: BENCH_REFS_TREE_FILES (10,000) files of 4 KiB to 4 MiB in
// directories of 1,000 are written through the volume interface onto a
// freshly formatted sparse ReFS v3 image of BENCH_REFS_TREE_MB (2048) MiB,
// then listed and read back whole in a new mount. The reference is the same
// work on our NTFS volume of the same size in the same run, and, where a
// loop mount works (root, loop devices, ext4 in the kernel or as a module),
// the kernel's ext4 on our ext4 formatter's layout (written and read
// through the mounted directory, each phase ending with the unmount).
#include <unistd.h>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>
#include "bench_refs_volume.h"
#include "bench_util.h"
#include "fslib/extmaint.h"

namespace {

using namespace VORN;
using testsupport::Quote;
using testsupport::RunCommand;

std::string Rates(uint64_t files, uint64_t bytes, double seconds) {
    return bench::Figure(double(files) / seconds, "files/s", 0) + ", " +
           bench::Figure(double(bytes) / seconds / 1e6, "MB/s");
}

// Runs the command; on failure says so with its output.
bool Run(const std::string& command) {
    std::string output;
    if (RunCommand(command + " 2>&1", &output) == 0) return true;
    std::fprintf(stderr, "bench_refs_tree: %s: %s\n", command.c_str(), output.c_str());
    return false;
}

bool FormatExt4(const std::string& image, uint64_t bytes) {
    std::remove(image.c_str());
    if (!testsupport::MakeImage(image, bytes)) return false;
    core::TMemMgr mm{nullptr, 0};
    core::StringManager sm{&mm, nullptr};
    core::TimeManager time;
    testsupport::FileDisk dev(image, 512, true);
    ExtFormatOptions o{};
    o.ext4 = 1;
    o.flexGroupSize = 16;
    return FormatExtfs(64, &mm, &dev, &sm, &time, nullptr, nullptr, 512, 4096, api::ENC_UTF8, "bench", 5, nullptr,
                       &o) == api::OK;
}

// Why the kernel ext4 reference cannot run here; empty when it can. One
// trial mount of a small image settles it: root without loop rights, or
// ext4 as a module not yet loaded, show only there.
std::string Ext4Missing(const std::string& dir) {
    if (::geteuid() != 0) return "not root (a loop mount needs it)";
    if (!testsupport::HaveTool("mount") || !testsupport::HaveTool("umount")) return "mount/umount not installed";
    std::error_code ec;
    if (!std::filesystem::exists("/dev/loop-control", ec)) return "no loop devices";
    const std::string image = dir + "/trial.img", mnt = dir + "/trial";
    std::filesystem::create_directories(mnt, ec);
    if (ec) return "no mount point: " + ec.message();
    if (!FormatExt4(image, 64ull << 20)) return "our ext4 formatter failed on the trial image";
    std::string output;
    const int mounted = RunCommand("mount -o loop " + Quote(image) + " " + Quote(mnt) + " 2>&1", &output);
    if (mounted == 0) (void)Run("umount " + Quote(mnt));
    std::remove(image.c_str());
    if (mounted != 0) return "a trial loop mount failed: " + output;
    return "";
}

bool Ext4Write(const std::string& image, const std::string& mnt, uint64_t files) {
    if (!Run("mount -o loop " + Quote(image) + " " + Quote(mnt))) return false;
    std::vector<char> body(uint64_t{4} << 20);
    for (size_t i = 0; i < body.size(); ++i) body[i] = char(i * 131 % 251);
    bool ok = true;
    for (uint64_t i = 0; i < files && ok; ++i) {
        if (i % 1000 == 0) {
            std::error_code ec;
            ok = std::filesystem::create_directory(mnt + bench::TreeDir(i), ec) && !ec;
            if (!ok) std::fprintf(stderr, "bench_refs_tree: %s: %s\n", bench::TreeDir(i).c_str(), ec.message().c_str());
        }
        std::ofstream out(mnt + bench::TreeFile(i), std::ios::binary);
        out.write(body.data(), std::streamsize(bench::TreeFileBytes(i)));
        ok = ok && bool(out);
    }
    // Unmounted whatever happened above.
    return Run("umount " + Quote(mnt)) && ok;
}

bool Ext4Read(const std::string& image, const std::string& mnt, bench::TreeTotals* totals) {
    if (!Run("mount -o loop,ro " + Quote(image) + " " + Quote(mnt))) return false;
    std::vector<char> chunk(1 << 20);
    std::error_code ec;
    bool ok = true;
    for (std::filesystem::recursive_directory_iterator it(mnt, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->path().filename() == "lost+found") continue;
        if (it->is_directory(ec)) {
            ++totals->directories;
            continue;
        }
        if (ec) break;
        ++totals->files;
        std::ifstream in(it->path(), std::ios::binary);
        while (in.read(chunk.data(), std::streamsize(chunk.size())) || in.gcount() > 0)
            totals->bytes += uint64_t(in.gcount());
    }
    if (ec) {
        std::fprintf(stderr, "bench_refs_tree: listing %s: %s\n", mnt.c_str(), ec.message().c_str());
        ok = false;
    }
    return Run("umount " + Quote(mnt)) && ok;
}

} // namespace

int main() {
    testsupport::TempDir dir;
    const uint64_t files = bench::EnvCount("BENCH_REFS_TREE_FILES", 10000),
                   bytes = bench::EnvMiB("BENCH_REFS_TREE_MB", 2048);
    const std::string refs = dir.Path() + "/refs.img", ntfs = dir.Path() + "/ntfs.img",
                      ext4 = dir.Path() + "/ext4.img", mnt = dir.Path() + "/mnt";
    uint64_t expectedBytes = 0;
    for (uint64_t i = 0; i < files; ++i) expectedBytes += bench::TreeFileBytes(i);

    // Each turn formats its image afresh outside the timing.
    auto write = [&](const std::string& image, uint64_t type, bool* ok) {
        bench::TreeTotals t;
        *ok = *ok && bench::WriteTree(image, type, files, &t) && t.files == files && t.bytes == expectedBytes;
    };
    auto read = [&](const std::string& image, uint64_t type, bool* ok) {
        bench::TreeTotals t;
        *ok = *ok && bench::ListTree(image, type, true, &t) && t.files == files && t.bytes == expectedBytes;
    };
    bool oursOk = true, refOk = true;
    bench::Pair w{1e30, 1e30}, r{1e30, 1e30};
    for (int turn = 0; turn < 3; ++turn) {
        oursOk = oursOk && bench::FormatTreeImage(refs, bytes, FS_TYPE_REFS3);
        refOk = refOk && bench::FormatTreeImage(ntfs, bytes, FS_TYPE_NTFS);
        w.ours = std::min(w.ours, bench::Seconds([&] { write(refs, FS_TYPE_REFS3, &oursOk); }));
        w.ref = std::min(w.ref, bench::Seconds([&] { write(ntfs, FS_TYPE_NTFS, &refOk); }));
        r.ours = std::min(r.ours, bench::Seconds([&] { read(refs, FS_TYPE_REFS3, &oursOk); }));
        r.ref = std::min(r.ref, bench::Seconds([&] { read(ntfs, FS_TYPE_NTFS, &refOk); }));
    }
    std::remove(ntfs.c_str());
    if (!bench::Check("bench_refs_tree", oursOk, "ReFS write and read-back") ||
        !bench::Check("bench_refs_tree", refOk, "NTFS write and read-back"))
        return 1;
    bench::Row("ReFS tree write", Rates(files, expectedBytes, w.ours),
               Rates(files, expectedBytes, w.ref) + " our NTFS", w.ref / w.ours);
    bench::Row("ReFS tree list + read", Rates(files, expectedBytes, r.ours),
               Rates(files, expectedBytes, r.ref) + " our NTFS", r.ref / r.ours);

    const std::string missing = Ext4Missing(dir.Path());
    if (!missing.empty()) {
        bench::NoReference("ReFS tree write vs ext4", Rates(files, expectedBytes, w.ours),
                           "kernel ext4 on our formatter's layout: " + missing);
        bench::NoReference("ReFS tree list + read vs ext4", Rates(files, expectedBytes, r.ours),
                           "kernel ext4 on our formatter's layout: " + missing);
        return 0;
    }
    std::error_code made;
    std::filesystem::create_directories(mnt, made);
    if (made) {
        std::fprintf(stderr, "bench_refs_tree: %s: %s\n", mnt.c_str(), made.message().c_str());
        return 1;
    }
    bool extOk = true;
    bench::Pair e{1e30, 1e30};
    for (int turn = 0; turn < 3 && extOk; ++turn) {
        extOk = FormatExt4(ext4, bytes);
        e.ours = std::min(e.ours, bench::Seconds([&] { extOk = extOk && Ext4Write(ext4, mnt, files); }));
        e.ref = std::min(e.ref, bench::Seconds([&] {
                             bench::TreeTotals t;
                             extOk = extOk && Ext4Read(ext4, mnt, &t) && t.files == files && t.bytes == expectedBytes;
                         }));
    }
    if (!bench::Check("bench_refs_tree", extOk, "kernel ext4 write and read-back")) return 1;
    bench::Row("ReFS tree write vs ext4", Rates(files, expectedBytes, w.ours),
               Rates(files, expectedBytes, e.ours) + " kernel ext4 on our formatter's layout", e.ours / w.ours);
    bench::Row("ReFS tree list + read vs ext4", Rates(files, expectedBytes, r.ours),
               Rates(files, expectedBytes, e.ref) + " kernel ext4 on our formatter's layout", e.ref / r.ours);
    return 0;
}

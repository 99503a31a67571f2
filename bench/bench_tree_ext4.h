// The kernel's ext4 as the reference of the tree benchmarks: our ext4
// formatter's layout on a sparse image, loop-mounted, the tree of
// bench_refs_volume.h written through the mounted directory and read back
// under a read-only mount. Each phase ends with its unmount, so that the
// written data reaches the image inside the phase's time. The mount and its
// loop device go away on every path (testsupport::KernelMount).
#pragma once
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>
#include "bench_refs_volume.h"
#include "core/memmgr.h"
#include "core/strings.h"
#include "core/timemgr.h"
#include "extkernel.h"
#include "fslib/extmaint.h"
#include "rawdisk.h"

namespace bench {

// A fresh sparse image of that size with an empty ext4 volume of 4 KiB
// blocks from our formatter.
inline bool FormatTreeExt4(const std::string& image, uint64_t bytes) {
    return FormatFreshImage(image, bytes, [](core::TMemMgr* mm, testsupport::FileDisk* dev, core::StringManager* sm,
                                             core::TimeManager* time) {
        VORN::ExtFormatOptions o{};
        o.ext4 = 1;
        o.flexGroupSize = 16;
        return VORN::FormatExtfs(64, mm, dev, sm, time, nullptr, nullptr, 512, 4096, api::ENC_UTF8, "bench", 5,
                                 nullptr, &o);
    });
}

// Why the kernel reference cannot run here, or empty when it can. Only a
// trial mount tells some of it: root without the right to loop devices, or
// ext4 a module that cannot be loaded.
inline std::string TreeExt4Missing(const std::string& dir) {
    if (std::string why = testsupport::KernelMountMissing(); !why.empty()) return why;
    if (!testsupport::HaveTool("mount") || !testsupport::HaveTool("umount")) return "mount/umount not installed";
    std::error_code ec;
    if (!std::filesystem::exists("/dev/loop-control", ec)) return "no loop devices";
    const std::string image = dir + "/ext4-trial.img";
    if (!FormatTreeExt4(image, 64ull << 20)) {
        std::remove(image.c_str());
        return "our ext4 formatter failed on a trial image";
    }
    bool mounted = false;
    {
        testsupport::KernelMount trial(image, dir + "/ext4-trial", "rw");
        mounted = trial.Ok();
    }
    std::remove(image.c_str());
    return mounted ? "" : "a trial loop mount of ext4 failed";
}

// Writes the tree's files into the mounted image; false on the first
// failure, said on stderr.
inline bool WriteTreeExt4(const std::string& image, const std::string& mnt, uint64_t files) {
    testsupport::KernelMount m(image, mnt, "rw");
    if (!m.Ok()) return TreeFailed("mount ext4", image, api::ERR_INVALIDARG);
    std::vector<char> body(uint64_t{4} << 20);
    for (size_t i = 0; i < body.size(); ++i) body[i] = char(i * 131 % 251);
    for (uint64_t i = 0; i < files; ++i) {
        std::error_code ec;
        if (i % 1000 == 0 && (!std::filesystem::create_directory(mnt + TreeDir(i), ec) || ec)) {
            std::fprintf(stderr, "tree work: ext4 directory %s: %s\n", TreeDir(i).c_str(), ec.message().c_str());
            return false;
        }
        std::ofstream out(mnt + TreeFile(i), std::ios::binary);
        out.write(body.data(), std::streamsize(TreeFileBytes(i)));
        out.close();
        if (!out) return TreeFailed("write ext4", TreeFile(i), api::ERR_WRITE);
    }
    m.Unmount();
    return true;
}

// Lists the mounted image (read-only) and reads every file whole.
inline bool ReadTreeExt4(const std::string& image, const std::string& mnt, TreeTotals* totals) {
    testsupport::KernelMount m(image, mnt, "ro");
    if (!m.Ok()) return TreeFailed("mount ext4", image, api::ERR_INVALIDARG);
    std::vector<char> chunk(1 << 20);
    std::error_code ec;
    namespace fs = std::filesystem;
    for (fs::recursive_directory_iterator it(mnt, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->path().filename() == "lost+found") {
            it.disable_recursion_pending();
            continue;
        }
        const bool dir = it->is_directory(ec);
        if (ec) break;
        if (dir) {
            ++totals->directories;
            continue;
        }
        ++totals->files;
        std::ifstream in(it->path(), std::ios::binary);
        while (in.read(chunk.data(), std::streamsize(chunk.size())) || in.gcount() > 0)
            totals->bytes += uint64_t(in.gcount());
        if (in.bad()) return TreeFailed("read ext4", it->path().string(), api::ERR_READ);
    }
    if (ec) {
        std::fprintf(stderr, "tree work: listing ext4 %s: %s\n", mnt.c_str(), ec.message().c_str());
        return false;
    }
    m.Unmount();
    return true;
}

} // namespace bench

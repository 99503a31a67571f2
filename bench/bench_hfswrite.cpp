// Writing a generated tree into a fresh HFS+ image through the object model,
// as the conversion does (directories, files, data, times and owners), in
// files/s and MB/s; the reference writes the same tree with POSIX calls into
// a kernel-mounted image (genext2fs layout, the kernel's ext4 driver).
// Arguments: number of files (100000), total bytes (2 GiB).
#include <sys/mount.h>
#include <sys/stat.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <unistd.h>
#include <string>
#include <vector>
#include "bench_util.h"
#include "core/memmgr.h"
#include "core/strings.h"
#include "core/timemgr.h"
#include "fslib/fsobject.h"
#include "fslib/hfs.h"
#include "fslib/maintenance.h"
#include "fslib/mkhfs.h"
#include "rawdisk.h"

namespace {

// The i-th file belongs to directory i / 1000 in both writers, and the inode count of the ext4
// image is derived from the same constant.
constexpr uint32_t kFilesPerDir = 1000;

// A file is known only by its index: name, directory and content slice all follow from it, so both
// writers produce the same tree from one Tree.
struct Tree {
    std::vector<uint64_t> sizes;
    bench::Bytes data; // file contents are slices of it
};

Tree MakeTree(uint64_t files, uint64_t bytes) {
    Tree t;
    // The fixed seed gives the same sizes on every run with the same arguments.
    std::mt19937_64 rng(7);
    const uint64_t mean = files ? bytes / files : 0;
    uint64_t total = 0;
    for (uint64_t i = 0; i < files; i++) {
        // Many small files and a few large ones, as on a real volume.
        uint64_t s = (i % 50 == 0) ? mean * 20 : (rng() % (mean + 1));
        // The sum never passes the requested bytes: the file that would cross the limit is cut to
        // what is left, and files after that can only be empty, though they are still created.
        if (total + s > bytes) s = bytes > total ? bytes - total : 0;
        t.sizes.push_back(s);
        total += s;
    }
    // Must stay larger than 1 MiB, because both writers take slice offsets modulo the size less 1
    // MiB.
    t.data = bench::FileLike(4 << 20);
    return t;
}

std::string DirName(uint64_t i) { return "d" + std::to_string(i / kFilesPerDir); }
std::string FileName(uint64_t i) { return "file" + std::to_string(i) + ".dat"; }

double Seconds(const std::chrono::steady_clock::time_point& t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

bool MakeSparse(const std::string& path, uint64_t size) {
    ::unlink(path.c_str());
    return testsupport::MakeImage(path, size);
}

// The tree through the object model; seconds or a negative value.
double WriteOurs(const Tree& t, const std::string& image, uint64_t imageSize) {
    // The string manager keeps a pointer to the memory manager, so mm is declared first and
    // destroyed last.
    core::TMemMgr mm{nullptr, 0};
    core::StringManager sm{&mm, nullptr};
    core::TimeManager time;
    if (!MakeSparse(image, imageSize)) return -1;
    testsupport::FileDisk disk(image, 512, true);
    if (VORN::FormatHfs(&mm, &disk, &sm, &time, nullptr, nullptr, 0, 4096, api::ENC_UTF8, "Bench", 5, nullptr,
                        nullptr) != api::OK)
        return -1;
    // Formatting is outside the measured time; Init, the final flush, Destroy and the sync are
    // inside it.
    const auto t0 = std::chrono::steady_clock::now();
    auto* fs = VORN::CreateHfsFileSystem(&mm, &sm, &time, nullptr);
    api::IDeviceRWBlock* devs[1] = {&disk};
    if (fs->Init(devs, 1, 0, nullptr) != api::OK) return -1;
    VORN::CDir* dir = nullptr;
    VORN::FSObjectInfo info{};
    info.writeTime = info.creationTime = info.accessTime = info.changeTime = time.GetTime();
    // The same owner and group that the reference sets with chown.
    info.owner = 501;
    info.group = 20;
    const uint32_t mask = VORN::FS_SET_WRITETIME | VORN::FS_SET_CREATETIME | VORN::FS_SET_ACCESSTIME |
                          VORN::FS_SET_CHANGETIME | VORN::FS_SET_OWNER;
    bool ok = true;
    for (uint64_t i = 0; i < t.sizes.size() && ok; i++) {
        if (i % kFilesPerDir == 0) {
            // The finished directory is flushed before dir is replaced; the last one has no
            // successor and is flushed after the loop.
            if (dir) ok = dir->Flush(1) == api::OK;
            const std::string d = DirName(i);
            ok = ok && fs->GetRoot()->CreateDir(api::ENC_UTF8, d.data(), d.size(), &dir) == api::OK;
            if (!ok) break;
        }
        const std::string n = FileName(i);
        VORN::CFile* f = nullptr;
        ok = dir->CreateFile(api::ENC_UTF8, n.data(), n.size(), &f) == api::OK;
        for (uint64_t off = 0; ok && off < t.sizes[i];) {
            const uint64_t chunk = std::min<uint64_t>(t.sizes[i] - off, 1 << 20);
            uint64_t done = 0;
            // The start is at least 1 MiB before the end of the data, so a full chunk always fits.
            // With 4 MiB of data the starts wrap at 3145728: file 768 begins at 0 again. Each
            // chunk of a file repeats the same slice.
            ok = f->Write(&off, &done, t.data.data() + (i * 4096) % (t.data.size() - (1 << 20)), chunk) == api::OK;
            off += chunk;
        }
        info.mode = 0100644;
        ok = ok && f->SetObjInfo(&info, mask) == api::OK;
        // The flush stands before ok in the condition, so a created file is flushed even when its
        // write failed.
        if (f) ok = f->Flush(1) == api::OK && ok;
    }
    if (dir) ok = dir->Flush(1) == api::OK && ok;
    ok = ok && fs->Flush(0) == api::OK;
    fs->Destroy();
    ::sync(); // as the reference: the data on the disk, not in the page cache
    if (!ok) return -1;
    return Seconds(t0);
}

// The same tree with POSIX calls into a loop-mounted ext4 image.
double WriteReference(const Tree& t, const std::string& image, const std::string& mnt, uint64_t imageSize) {
    // The library has no ext formatter yet: genext2fs lays out the volume,
    // the kernel's ext4 driver mounts and writes it.
    if (!testsupport::HaveTool("genext2fs")) {
        std::printf("bench_hfswrite: genext2fs is not installed\n");
        return -1;
    }
    ::unlink(image.c_str());
    // One inode for each file and each full directory, plus 64 spare that also cover a last
    // partial directory: 100000 files give 100164. The default image has 855360 blocks.
    const std::string make = "genext2fs -B 4096 -b " + std::to_string(imageSize / 4096) + " -N " +
                             std::to_string(t.sizes.size() + t.sizes.size() / kFilesPerDir + 64) + " " +
                             testsupport::Quote(image) + " >/dev/null 2>&1";
    if (std::system(make.c_str()) != 0) {
        std::printf("bench_hfswrite: genext2fs failed\n");
        return -1;
    }
    std::filesystem::create_directories(mnt);
    if (std::system(("mount -t ext4 -o loop " + testsupport::Quote(image) + " " + testsupport::Quote(mnt) +
                     " 2>/dev/null")
                        .c_str()) != 0) {
        std::printf("bench_hfswrite: the kernel did not mount the ext4 image\n");
        return -1;
    }
    // Formatting and mounting are done by now and are not timed.
    const auto t0 = std::chrono::steady_clock::now();
    bool ok = true;
    std::string dir;
    for (uint64_t i = 0; i < t.sizes.size() && ok; i++) {
        if (i % kFilesPerDir == 0) {
            dir = mnt + "/" + DirName(i);
            ok = ::mkdir(dir.c_str(), 0755) == 0;
        }
        FILE* f = std::fopen((dir + "/" + FileName(i)).c_str(), "wb");
        ok = ok && f;
        if (!f) break;
        for (uint64_t off = 0; ok && off < t.sizes[i];) {
            const uint64_t chunk = std::min<uint64_t>(t.sizes[i] - off, 1 << 20);
            ok = std::fwrite(t.data.data() + (i * 4096) % (t.data.size() - (1 << 20)), 1, chunk, f) == chunk;
            off += chunk;
        }
        // fclose writes out what stdio still buffers, so its result counts as a write result; it
        // runs even after a failed fwrite.
        ok = std::fclose(f) == 0 && ok;
        ok = ok && ::chown((dir + "/" + FileName(i)).c_str(), 501, 20) == 0;
    }
    ::sync();
    const double s = Seconds(t0);
    // Unmounted after a failed write too, because main then deletes the work directory that holds
    // the mount point. The time was taken before this.
    const int rc = std::system(("umount " + testsupport::Quote(mnt)).c_str());
    return ok && rc == 0 ? s : -1;
}

} // namespace

int main(int argc, char** argv) {
    const uint64_t files = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100000;
    const uint64_t bytes = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : (2ull << 30);
    const Tree tree = MakeTree(files, bytes);
    // The process id keeps the work directories of simultaneous runs apart.
    const std::string work = std::filesystem::temp_directory_path() / ("bench_hfswrite." + std::to_string(getpid()));
    std::filesystem::create_directories(work);
    // Room for the data, the small files' blocks and the metadata.
    const uint64_t imageSize = bytes + files * 8192 + (512ull << 20);

    const double ours = WriteOurs(tree, work + "/hfs.img", imageSize);
    // Removed before the reference starts, so the temporary directory need not hold both images at
    // once.
    std::filesystem::remove(work + "/hfs.img");
    if (ours < 0) {
        std::printf("bench_hfswrite: writing the HFS+ image failed\n");
        std::filesystem::remove_all(work);
        return 1;
    }
    std::printf("%-32s ours %10.0f files/s %8.1f MB/s\n", "hfs+ tree write", files / ours, bytes / ours / 1e6);
    // Mounting and chown need root; for other users the negative value leads to the skipped ratio
    // below, which still exits with 0.
    const double ref = ::geteuid() == 0 ? WriteReference(tree, work + "/ext4.img", work + "/mnt", imageSize) : -1;
    std::filesystem::remove_all(work);
    if (ref < 0) {
        std::printf("bench_hfswrite: no kernel ext4 reference (needs root, loop devices and genext2fs), ratio skipped\n");
        return 0;
    }
    // Reference time over ours: 20 s against 10 s gives 2.0, so above 1 ours is faster.
    bench::Row("HFS+ tree write", bench::Figure(files / ours, "files/s", 0),
               bench::Figure(files / ref, "files/s", 0) + " ext4 (kernel)", ref / ours);
    return 0;
}

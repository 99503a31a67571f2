// Creating many files on NTFS: BENCH_NTFS_CREATE_FILES (10,000) empty files
// in folders of 1,000 on a fresh mkntfs volume of 256 MiB, through our
// volume (mount, create, flush, unmount) against ntfs-3g (mount, the same
// folders and files made through the FUSE mount, unmount), each from the
// same pristine image and each ending with the image on the disk. The files
// our volume made are counted afterwards through an ntfs-3g mount.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <string>
#include "bench_files.h"
#include "bench_ntfs_image.h"
#include "bench_util.h"
#include "core/memmgr.h"
#include "core/strings.h"
#include "fslib/fsobject.h"
#include "fslib/ntfs.h"
#include "../testsupport/fuseunmount.h"
#include "../testsupport/rawdisk.h"

namespace {

using testsupport::Quote;
using testsupport::RunCommand;

// Shared by Ours and Theirs, so both build the same tree.
constexpr uint64_t kPerFolder = 1000;

std::string FolderName(uint64_t d) { return "d" + std::to_string(d); }
// Numbers are padded to five digits, so 7 gives file00007.txt; larger ones just grow wider. The
// longest 64-bit number makes 29 bytes with the terminator, which fits the buffer.
std::string FileName(uint64_t f) {
    char name[32];
    std::snprintf(name, sizeof name, "file%05llu.txt", static_cast<unsigned long long>(f));
    return name;
}

// Writes out what the page cache still holds for the image. Ours and Theirs both end with it, so
// neither gains time by leaving data unwritten. A new descriptor will do, because the sync covers
// the file's dirty pages whoever wrote them.
void Durable(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return;
    (void)::fdatasync(fd);
    ::close(fd);
}

// Stops creating at the first failure but still closes and flushes what was opened. The inner
// block ends the life of the disk object before Durable syncs the image.
bool Ours(const std::string& image, uint64_t files, api::IMemoryManager* mm, api::IStringManager* sm) {
    bool ok = true;
    {
        testsupport::FileDisk dev(image, 512, true);
        VORN::CFileSystem* fs = VORN::CreateNtfsFileSystem(mm, sm, nullptr, nullptr);
        api::IDeviceRWBlock* devs[1] = {&dev};
        ok = fs && fs->Init(devs, 1, 0, nullptr) == api::OK;
        // The last folder may be partly filled: 2500 files give folders d0 to d2, and d2 gets
        // files 2000 to 2499. File numbers run on across folders, so no name occurs twice on the
        // volume.
        for (uint64_t d = 0; ok && d * kPerFolder < files; ++d) {
            const std::string folder = FolderName(d);
            VORN::CDir* dir = nullptr;
            ok = fs->GetRoot()->CreateDir(api::ENC_UTF8, folder.data(), folder.size(), &dir) == api::OK;
            for (uint64_t f = d * kPerFolder; ok && f < std::min(files, (d + 1) * kPerFolder); ++f) {
                const std::string name = FileName(f);
                VORN::CFile* file = nullptr;
                ok = dir->CreateFile(api::ENC_UTF8, name.data(), name.size(), &file) == api::OK &&
                     dir->CloseFile(file) == api::OK;
            }
            // The close stands before && ok so that the folder is closed even when creating a file
            // in it failed.
            if (dir) ok = fs->GetRoot()->CloseDir(dir) == api::OK && ok;
        }
        if (fs) {
            ok = fs->Flush(0) == api::OK && ok;
            fs->Destroy();
        }
    }
    Durable(image);
    return ok;
}

// Makes the same names in the same order as Ours, through system calls on the mount. The image
// must be a fresh copy: mkdir and O_EXCL both fail on a name that is already there. A failed mount
// returns at once, with nothing to unmount.
bool Theirs(const std::string& image, const std::string& mnt, uint64_t files) {
    if (RunCommand("ntfs-3g " + Quote(image) + " " + Quote(mnt)) != 0) return false;
    bool ok = true;
    for (uint64_t d = 0; ok && d * kPerFolder < files; ++d) {
        const std::string folder = mnt + "/" + FolderName(d);
        ok = ::mkdir(folder.c_str(), 0755) == 0;
        for (uint64_t f = d * kPerFolder; ok && f < std::min(files, (d + 1) * kPerFolder); ++f) {
            const int fd = ::open((folder + "/" + FileName(f)).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
            ok = fd >= 0 && ::close(fd) == 0;
        }
    }
    // Runs after a failure too, so that no mount stays behind, and belongs to the timed work
    // because unmounting makes the driver write out its changes.
    ok = testsupport::FuseUnmount(mnt) == 0 && ok;
    Durable(image);
    return ok;
}

// Files under the volume's folders, as ntfs-3g lists them.
uint64_t CountFiles(const std::string& image, const std::string& mnt) {
    // Mounted read-only so that counting does not alter the image. A failed mount yields 0, which
    // main cannot tell from an empty volume.
    if (RunCommand("ntfs-3g -o ro " + Quote(image) + " " + Quote(mnt)) != 0) return 0;
    std::string out;
    (void)RunCommand("find " + Quote(mnt) + " -mindepth 2 -type f | wc -l", &out);
    (void)testsupport::FuseUnmount(mnt);
    return std::strtoull(out.c_str(), nullptr, 10);
}

} // namespace

int main() {
    if (!bench::HaveNtfsTools("bench_ntfs_create", "find")) return 0;
    const uint64_t files = bench::EnvCount("BENCH_NTFS_CREATE_FILES", 10000);
    bench::ScratchDir dir("bench_ntfs_create");
    const std::string pristine = dir / "pristine.img", image = dir / "work.img", mnt = dir / "mnt";
    if (!bench::Check("bench_ntfs_create",
                      testsupport::MakeImage(pristine, 256ull << 20) &&
                          RunCommand("mkntfs -F -f -q " + Quote(pristine)) == 0 &&
                          RunCommand("mkdir -p " + Quote(mnt)) == 0,
                      "making the volume"))
        return 1;
    core::TMemMgr mm(nullptr, 0);
    core::StringManager sm(&mm, nullptr);
    // Replaces the work image by the pristine one, keeping holes as holes. It is called outside
    // the timed parts, so the copy is not measured.
    auto fresh = [&] { return RunCommand("cp --sparse=always " + Quote(pristine) + " " + Quote(image)) == 0; };
    // Failures are kept apart: made records ours and lets the rounds go on, while ok covers the
    // copying and the ntfs-3g side and ends them.
    bool ok = true, made = true;
    double best = 1e30, bestRef = 1e30;
    uint64_t counted = 0;
    for (int round = 0; round < 3 && ok; ++round) {
        ok = fresh();
        if (ok) best = std::min(best, bench::Seconds([&] { made = Ours(image, files, &mm, &sm) && made; }));
        // Has to happen before the next fresh(), which overwrites the files our volume made. One
        // round is enough for the count, and it lies outside both timings.
        if (ok && round == 0) counted = CountFiles(image, mnt);
        ok = ok && fresh();
        if (ok) bestRef = std::min(bestRef, bench::Seconds([&] { ok = Theirs(image, mnt, files); }));
    }
    // Tested before the count: without a working mount CountFiles returns 0 as well, which would
    // otherwise be reported as a failure of our volume.
    if (!ok) {
        std::printf("bench_ntfs_create: no FUSE mount for ntfs-3g here, nothing measured\n");
        return 0;
    }
    if (!made || counted != files) {
        std::fprintf(stderr, "bench_ntfs_create: our volume made %llu of %llu files\n",
                     static_cast<unsigned long long>(counted), static_cast<unsigned long long>(files));
        return 1;
    }
    std::printf("NTFS: %llu empty files in folders of %llu on a fresh 256 MiB volume, mount to unmount\n",
                static_cast<unsigned long long>(files), static_cast<unsigned long long>(kPerFolder));
    // The ratio is reference time over our time, so above 1 means ours is faster: 10,000 files in
    // 0.5 s against 2 s give 20,000 and 5,000 files/s and a ratio of 4.
    bench::Row("NTFS create files", bench::Figure(files / best, "files/s", 0),
               bench::Figure(files / bestRef, "files/s", 0) + " ntfs-3g", bestRef / best);
    return 0;
}

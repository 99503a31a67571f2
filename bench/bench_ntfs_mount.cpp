// NTFS mount and tree walk: an mkntfs volume filled through an ntfs-3g FUSE
// mount (BENCH_NTFS_FILES files, default 5000, of 1-64 KiB in directories of
// 100) is mounted, every directory walked through its index and every file
// read through our volume, against an ntfs-3g FUSE mount reading the same
// tree in the same run. Also the mount time alone against ntfs-3g's mount
// and unmount.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>
#include "../fslib/tests/ntfs_test_util.h"
#include "bench_util.h"
#include "core/memmgr.h"
#include "core/strings.h"
#include "fslib/ntfsattr.h"
#include "fslib/ntfsfile.h"
#include "fslib/ntfsindex.h"

namespace {

using namespace VORN;
using testsupport::Quote;
using testsupport::RunCommand;

// Compares a full walk and read of a generated tree through this volume code with the same work
// through an ntfs-3g mount, then compares mounting alone. Main fills the image through FUSE and
// unmounts it before either side is timed. ReadTree then recurses from the root directory and adds
// what it finds to one Totals, which main checks against the file count and byte sum it wrote. A
// walk that misses or repeats a file therefore fails instead of giving a time.
constexpr uint16_t kI30[4] = {'$', 'I', '3', '0'};

struct Totals {
    uint64_t files = 0, bytes = 0;
    bool ok = true;
};

// Collects the record numbers of one directory first, lets go of its index and record, then reads
// the files and only then descends. The one buffer can serve the whole recursion because no file
// content is kept.
void ReadTree(CFileSystemNtfs* v, api::IMemoryManager* mm, uint32_t dir, bench::Bytes& buffer, Totals* t) {
    CFileRecord* file = v->GetFileRecord(dir);
    if (!file || (!file->GetBase()->GetBuffer() && file->Load(dir) != api::OK)) {
        t->ok = false;
        return;
    }
    CNtfsIndex index(mm, v, CollateFileName, 66);
    std::vector<uint32_t> subdirs, files;
    if (index.Load(file, kI30, 4) != api::OK) t->ok = false;
    // A failed Load above leaves ok false, so this loop is skipped but the index and the record
    // are still given back below.
    for (uint8_t* e = nullptr; t->ok;) {
        if (index.NextEntry(&e) != api::OK) t->ok = false;
        if (!e) break;
        const uint8_t* key = e + NTFS_IE_KEY;
        const uint32_t n = uint32_t(NtfsGet64(e));
        // A file with a separate short name has a second index entry in the DOS namespace, which
        // would count it twice. Records below 16 are the volume's own metadata; among them is the
        // root's entry for itself, record 5, which would make the recursion endless.
        if (key[NTFS_FN_NAMESPACE] == NTFS_NS_DOS || n < 16) continue;
        (NtfsGet32(key + NTFS_FN_DUP + NTFS_DUP_ATTRIBUTES) & 0x10000000 ? subdirs : files).push_back(n);
    }
    index.Destroy();
    file->Release();
    for (uint32_t n : files) {
        CFileRecord* f = v->GetFileRecord(n);
        CAttribute* data = nullptr;
        if (!f || (!f->GetBase()->GetBuffer() && f->Load(n) != api::OK) ||
            f->OpenAttribute(&data, 0x80, nullptr, 0, nullptr, false) != api::OK) {
            t->ok = false;
            if (f) f->Release();
            return;
        }
        for (uint64_t at = 0;;) {
            uint64_t done = 0;
            // A read error ends the loop just as the end of the data does; the missing bytes then
            // show up in main's comparison with written.
            if (data->Read(&at, buffer.data(), buffer.size(), &done) != api::OK || done == 0) break;
            at += done;
            t->bytes += done;
        }
        ++t->files;
        f->Release();
    }
    for (uint32_t n : subdirs) ReadTree(v, mm, n, buffer, t);
}

// Returns a mounted volume that the caller must Destroy while dev still exists, or null after
// destroying the volume itself when Init fails.
CFileSystemNtfs* Mount(api::IMemoryManager* mm, api::IStringManager* sm, ntfstest::ImageDevice* dev) {
    auto* v = static_cast<CFileSystemNtfs*>(CreateNtfsFileSystem(mm, sm, nullptr, nullptr));
    api::IDeviceRWBlock* list[1] = {dev};
    uint64_t flags = 0;
    if (v->Init(list, 1, 0, &flags) != api::OK) {
        v->Destroy();
        return nullptr;
    }
    return v;
}

} // namespace

int main() {
    for (const char* tool : {"mkntfs", "ntfs-3g", "fusermount"})
        if (!testsupport::HaveTool(tool)) {
            std::printf("bench_ntfs_mount: %s is not installed, nothing measured\n", tool);
            return 0;
        }
    const char* env = std::getenv("BENCH_NTFS_FILES");
    const int count = env && std::atoi(env) > 0 ? std::atoi(env) : 5000;
    testsupport::TempDir dir;
    const std::string image = dir / "tree.img", mnt = dir / "mnt";
    // Files average about 32 KiB, so 40 KiB each plus 64 MiB leaves room for metadata: 5000 files
    // give roughly 259 MiB.
    const uint64_t size = uint64_t(count) * 40 * 1024 + (64u << 20);
    if (!bench::Check("bench_ntfs_mount",
                      testsupport::MakeImage(image, size) && RunCommand("mkntfs -F -f -q " + Quote(image)) == 0 &&
                          RunCommand("mkdir -p " + Quote(mnt)) == 0,
                      "making the volume"))
        return 1;
    if (RunCommand("ntfs-3g " + Quote(image) + " " + Quote(mnt)) != 0) {
        std::printf("bench_ntfs_mount: no FUSE mount for ntfs-3g here, nothing measured\n");
        return 0;
    }
    const bench::Bytes content = bench::FileLike(64 << 10);
    uint64_t written = 0;
    for (int i = 0; i < count; ++i) {
        const std::string sub = mnt + "/d" + std::to_string(i / 100);
        if (i % 100 == 0) RunCommand("mkdir " + Quote(sub));
        // Spreads the sizes without randomness, so each run builds the same tree: file 0 gets 1024
        // bytes, file 1 gets 8943. The largest possible size is 65535, just within the 64 KiB of
        // content.
        const size_t bytes = 1024 + size_t(i * 7919) % (63 << 10);
        std::ofstream(sub + "/file " + std::to_string(i), std::ios::binary)
            .write(reinterpret_cast<const char*>(content.data()), std::streamsize(bytes));
        written += bytes;
    }
    if (!bench::Check("bench_ntfs_mount", testsupport::FuseUnmount(mnt) == 0, "unmounting")) return 1;

    core::TMemMgr mm(nullptr, 0);
    core::StringManager sm(&mm, nullptr);
    bench::Bytes buffer(1 << 20);
    Totals ours;
    int theirs = 0;
    const bench::Pair walk = bench::Time2(
        [&] {
            ntfstest::ImageDevice dev(image);
            dev.readOnly = true;
            // The timed body can run more than once, so the totals start again from zero;
            // otherwise the file count would exceed count.
            ours = Totals{};
            CFileSystemNtfs* v = Mount(&mm, &sm, &dev);
            if (!v) {
                ours.ok = false;
                return;
            }
            ReadTree(v, &mm, 5, buffer, &ours);
            v->Destroy();
        },
        [&] {
            // The semicolon makes the unmount run even when find fails, freeing the mount point
            // for the next run; theirs holds the status of that last command.
            theirs = RunCommand("ntfs-3g -o ro " + Quote(image) + " " + Quote(mnt) + " && find " + Quote(mnt) +
                                " -type f -exec cat {} + > /dev/null; fusermount -u " + Quote(mnt));
        },
        3);
    if (!bench::Check("bench_ntfs_mount", ours.ok && ours.files == uint64_t(count) && ours.bytes == written && theirs == 0,
                      "walking and reading"))
        return 1;
    std::printf("NTFS tree walk and read: %d files, ours %.0f files/s, ntfs-3g %.0f files/s\n", count,
                count / walk.ours, count / walk.ref);
    bench::RowRate("NTFS tree walk and read", double(written), walk, "ntfs-3g");

    const bench::Pair mount = bench::Time2(
        [&] {
            ntfstest::ImageDevice dev(image);
            dev.readOnly = true;
            if (CFileSystemNtfs* v = Mount(&mm, &sm, &dev)) v->Destroy();
        },
        [&] { RunCommand("ntfs-3g -o ro " + Quote(image) + " " + Quote(mnt) + " && fusermount -u " + Quote(mnt)); }, 5);
    bench::Row("NTFS mount", bench::Figure(mount.ours * 1e3, "ms"), bench::Figure(mount.ref * 1e3, "ms") + " ntfs-3g mount",
               mount.ref / mount.ours);
    return 0;
}

// exFAT trees: BENCH_EXFAT_TREE_FILES (20,000) files of up to
// BENCH_EXFAT_TREE_KB (300) KiB in folders of 500 are written by us into a
// fresh sparse mkfs.exfat image of BENCH_EXFAT_TREE_MB (4096) MiB, then read
// back by us, against tsk_recover extracting the same files in the same run.
// A second figure: BENCH_EXFAT_NAMES (100,000) name look-ups in a directory
// of that many entries, against fls listing it. The image must stay clean.
#include <cstdio>
#include <string>
#include <vector>
#include "../fslib/tests/maint_test_util.h"
#include "bench_exfat_image.h"
#include "core/memmgr.h"
#include "core/strings.h"
#include "core/timemgr.h"
#include "fslib/exfatdir.h"
#include "rawdisk.h"

namespace {

using testsupport::Quote;
using testsupport::RunCommand;

constexpr const char* kProgram = "bench_exfat_tree";

// Keeps one image mounted for the lifetime of the object. The destructor body runs before the
// members are destroyed, so Destroy() still finds the device, clock and managers that were handed
// to the file system. Callers must test fs before use: it is null when the mount failed.
struct Volume {
    core::TMemMgr mm{nullptr, 0};
    core::StringManager sm{&mm, nullptr};
    core::TimeManager clock;
    mainttest::FileDevice dev;
    VORN::CFileSystemExFat* fs = nullptr;
    explicit Volume(const std::string& image) : dev(image) {
        fs = static_cast<VORN::CFileSystemExFat*>(VORN::CreateExFatFileSystem(&mm, &sm, &clock, nullptr));
        api::IDeviceRWBlock* list[1] = {&dev};
        // After a failed Init the object is destroyed here and the pointer cleared, so the
        // destructor does not destroy it a second time.
        if (fs && fs->Init(list, 1, 0, nullptr) != api::OK) {
            fs->Destroy();
            fs = nullptr;
        }
    }
    ~Volume() {
        if (fs) fs->Destroy();
    }
};

// Integer division groups the files: 0 to 499 give "folder 0", 500 gives "folder 1".
std::string FolderName(uint64_t i) { return "folder " + std::to_string(i / 500); }
std::string FileName(uint64_t i) { return "file number " + std::to_string(i) + ".bin"; }
// Sizes run from 1 to maxBytes, so no file is empty; maxBytes must not be 0. With 307,200, file 1
// gets 7,920 bytes and file 39 wraps round to 1,642. The size depends only on the arguments, so
// the read pass can work out what the write pass stored.
uint64_t SizeOf(uint64_t i, uint64_t maxBytes) { return 1 + (i * 7919) % maxBytes; }

// Writes (or reads, checking nothing but the count) every file; bytes moved, or 0 on failure.
uint64_t Pass(const std::string& image, uint64_t files, uint64_t maxBytes, bool write) {
    // Each pass mounts anew and unmounts on return, so the caller's timing covers both, and
    // fsck.exfat later runs on an unmounted image.
    Volume v(image);
    if (!v.fs) return 0;
    std::vector<char> data(maxBytes, 'e');
    uint64_t bytes = 0;
    VORN::CDir* folder = nullptr;
    for (uint64_t i = 0; i < files; ++i) {
        // At each multiple of 500 the previous folder is closed before the next is created or
        // opened; at file 0 there is none to close yet.
        if (i % 500 == 0) {
            if (folder) (void)v.fs->GetRootDir()->CloseDir(folder);
            const std::string name = FolderName(i);
            const api::status_t st = write ? v.fs->GetRootDir()->CreateDir(1, name.c_str(), name.size(), &folder)
                                           : v.fs->GetRootDir()->OpenDir(1, name.c_str(), name.size(), &folder);
            if (st) return 0;
        }
        const std::string name = FileName(i);
        VORN::CFile* f = nullptr;
        const api::status_t st = write ? folder->CreateFile(1, name.c_str(), name.size(), &f)
                                       : folder->OpenFile(1, name.c_str(), name.size(), &f);
        if (st) return 0;
        // n is at most maxBytes, the length of data, so the one buffer serves every file in both
        // directions.
        const uint64_t at = 0, n = SizeOf(i, maxBytes);
        uint64_t done = 0;
        const api::status_t io = write ? f->Write(&at, &done, data.data(), n) : f->Read(&at, &done, data.data(), n);
        (void)folder->CloseFile(f);
        // A short transfer counts as a failure even when the call reports success.
        if (io || done != n) return 0;
        bytes += n;
    }
    // The loop closes a folder only when it moves to the next, so the last one is still open here;
    // with no files it is null.
    if (folder) (void)v.fs->GetRootDir()->CloseDir(folder);
    return bytes;
}

} // namespace

int main() {
    if (!bench::HaveExFatTools(kProgram, {"mkfs.exfat", "fsck.exfat", "tsk_recover", "fls"})) return 0;
    const uint64_t size = bench::EnvMiB("BENCH_EXFAT_TREE_MB", 4096);
    const uint64_t files = bench::EnvCount("BENCH_EXFAT_TREE_FILES", 20000);
    const uint64_t maxBytes = bench::EnvCount("BENCH_EXFAT_TREE_KB", 300) << 10;
    const uint64_t names = bench::EnvCount("BENCH_EXFAT_NAMES", 100000);
    testsupport::TempDir dir;
    const std::string image = dir / "exfat.img";
    if (!bench::MakeExFatImage(kProgram, image, size, "bench")) return 1;
    uint64_t written = 0;
    const double w = bench::Seconds([&] { written = Pass(image, files, maxBytes, true); });
    if (!bench::Check(kProgram, written != 0 && RunCommand("fsck.exfat -n " + Quote(image) + " >/dev/null 2>&1") == 0,
                      "write"))
        return 1;
    char figure[160];
    std::snprintf(figure, sizeof figure, "%.1f MB/s, %.0f files/s", double(written) / w / 1e6, double(files) / w);
    bench::NoReference("exFAT write of " + std::to_string(files) + " files", figure, "no other writer here");
    uint64_t read = 0;
    const std::string out = dir / "out";
    const bench::Pair r = bench::Time2([&] { read = Pass(image, files, maxBytes, false); },
                                       [&] {
                                           // The output folder is emptied first so that nothing
                                           // from an earlier extraction remains; -a limits
                                           // tsk_recover to allocated files, the ones our pass
                                           // reads.
                                           RunCommand("rm -rf " + Quote(out) + " && mkdir " + Quote(out) +
                                                      " && tsk_recover -a " + Quote(image) + " " + Quote(out) +
                                                      " >/dev/null 2>&1");
                                       },
                                       1);
    // A failed read pass returns 0, which cannot match, since written was checked to be nonzero
    // above.
    if (!bench::Check(kProgram, read == written, "read")) return 1;
    bench::RowRate("exFAT read of " + std::to_string(files) + " files", double(read), r, "tsk_recover -a");

    // Look-ups in one large directory.
    const std::string image2 = dir / "names.img";
    if (!bench::MakeExFatImage(kProgram, image2, 1ull << 30, "names")) return 1;
    {
        // The inner scope unmounts the filled volume before the timed look-ups mount the same
        // image again.
        Volume v(image2);
        VORN::CDir* big = nullptr;
        if (!bench::Check(kProgram, v.fs && v.fs->GetRootDir()->CreateDir(1, "big", 3, &big) == api::OK, "folder"))
            return 1;
        for (uint64_t i = 0; i < names; ++i) {
            const std::string name = FileName(i);
            VORN::CFile* f = nullptr;
            // The files stay empty: only the directory grows, and its filling is not timed.
            if (big->CreateFile(1, name.c_str(), name.size(), &f) != api::OK) return 1;
            (void)big->CloseFile(f);
        }
        (void)v.fs->GetRootDir()->CloseDir(big);
    }
    bool found = true;
    const bench::Pair l = bench::Time2(
        [&] {
            Volume v(image2);
            VORN::CDir* big = nullptr;
            found = v.fs && v.fs->GetRootDir()->OpenDir(1, "big", 3, &big) == api::OK;
            for (uint64_t i = 0; i < names && found; ++i) {
                // The stride visits names out of creation order: 0, 7919, 15838 and, at i = 13,
                // 2947. As 7919 is prime, each name comes up once unless names is a multiple of
                // it.
                const std::string name = FileName((i * 7919) % names);
                VORN::FSObjectInfo info{};
                found = big->GetObjectInfo(1, name.c_str(), name.size(), &info) == api::OK;
            }
            if (big) (void)v.fs->GetRootDir()->CloseDir(big);
        },
        [&] { RunCommand("fls -p " + Quote(image2) + " $(fls " + Quote(image2) + " | awk '/\\tbig$/{sub(\":\",\"\",$2); print $2}') >/dev/null"); },
        1);
    if (!bench::Check(kProgram, found, "look-ups")) return 1;
    bench::RowTimes("exFAT " + std::to_string(names) + " look-ups in one folder", l.ours, l.ref, "fls of that folder");
    return 0;
}

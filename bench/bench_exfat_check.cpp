// exFAT formatter and checker: a sparse BENCH_EXFAT_FORMAT_MB (65536) MiB
// volume formatted by us against mkfs.exfat on the same image, and a sparse
// BENCH_EXFAT_CHECK_MB (8192) MiB mkfs.exfat volume filled by our writer with
// BENCH_EXFAT_FILES (4000) files in 40 directories, checked by us in check
// and in repair mode against fsck.exfat -n in the same run. Every volume must
// check clean.
#include <cstdio>
#include <string>
#include "bench_exfat_image.h"
#include "core/memmgr.h"
#include "core/strings.h"
#include "core/timemgr.h"
#include "fslib/chkexfat.h"
#include "fslib/exfatdir.h"
#include "fslib/exfatformat.h"
#include "fslib/emptymessage.h"
#include "rawdisk.h"
#include "../fslib/tests/maint_test_util.h"

namespace {

using testsupport::Quote;
using testsupport::RunCommand;

// Times exFAT formatting and checking against the mkfs.exfat and fsck.exfat commands, and exits
// with 1 once a step fails or a volume is not clean. Each helper opens the image through its own
// device and services, so only the image file carries state from one step to the next. The second
// image has to be populated before it is checked, because the expected file count is part of the
// verdict.
constexpr const char* kProgram = "bench_exfat_check";

// The string manager is built on the memory manager, so mm has to stay declared before sm.
struct Services {
    core::TMemMgr mm{nullptr, 0};
    core::StringManager sm{&mm, nullptr};
    core::TimeManager clock;
    VORN::CEmptyMessage sink;
};

bool FormatOurs(const std::string& image) {
    Services s;
    mainttest::FileDevice dev(image);
    // 128 << 10 is 131072, matching the -c 128K that main passes to mkfs.exfat, so both formatters
    // do comparable work; 5 is the length of the label.
    return VORN::FormatExFat(&s.mm, &dev, &s.sm, &s.clock, &s.sink, nullptr, 512, 128 << 10, 1, "bench", 5,
                             nullptr, nullptr) == api::OK;
}

// Our check of the image: true when it ran, found the volume clean and counted files files.
bool CheckOurs(const std::string& image, bool repair, uint64_t files) {
    Services s;
    mainttest::FileDevice dev(image);
    VORN::FsCheckOptions options{};
    options.repair = repair ? 1 : 0;
    VORN::FsCheckResult result{};
    // The count matters because a clean verdict alone would also accept a volume whose files are
    // missing.
    return VORN::CheckExFat(&s.mm, &dev, &s.sm, &s.clock, &s.sink, nullptr, &options, &result) == api::OK &&
           result.status == VORN::FS_CHECK_CLEAN && result.files == files;
}

// Files of 1 to 64 KiB in directories of the root.
bool Populate(const std::string& image, uint64_t files) {
    Services s;
    mainttest::FileDevice dev(image);
    VORN::CFileSystem* fs = VORN::CreateExFatFileSystem(&s.mm, &s.sm, &s.clock, nullptr);
    api::IDeviceRWBlock* list[1] = {&dev};
    bool ok = fs && fs->Init(list, 1, 0, nullptr) == api::OK;
    std::string data(64 << 10, 'x');
    // root stays null when the set-up failed; the loop tests ok first, so it is not used then.
    VORN::CDir* root = ok ? static_cast<VORN::CFileSystemExFat*>(fs)->GetRootDir() : nullptr;
    for (uint64_t d = 0; ok && d < 40; ++d) {
        const std::string dirName = "dir" + std::to_string(d);
        VORN::CDir* dir = nullptr;
        ok = root->CreateDir(1, dirName.c_str(), dirName.size(), &dir) == api::OK;
        // File i goes to directory i % 40: with 4000 files, dir3 gets 3, 43, 83 and so on up to
        // 3963, 100 in all. With fewer than 40 files the last directories stay empty.
        for (uint64_t i = d; ok && i < files; i += 40) {
            const std::string name = "file " + std::to_string(i) + ".dat";
            VORN::CFile* f = nullptr;
            ok = dir->CreateFile(1, name.c_str(), name.size(), &f) == api::OK;
            if (!ok) break;
            uint64_t at = 0, done = 0;
            // File 0 gets 1024 bytes, file 63 gets 65536, exactly the size of data, and file 64
            // starts again at 1024, so the write stays inside the buffer.
            ok = f->Write(&at, &done, data.data(), 1024 * (1 + i % 64)) == api::OK;
            // The close stands left of && so that it runs even after a failed write.
            ok = dir->CloseFile(f) == api::OK && ok;
        }
        if (dir) ok = root->CloseDir(dir) == api::OK && ok;
    }
    if (fs) fs->Destroy();
    return ok;
}

} // namespace

int main() {
    // A missing tool ends the run with 0, as a skip and not a failure.
    if (!bench::HaveExFatTools(kProgram, {"mkfs.exfat", "fsck.exfat"})) return 0;
    const uint64_t formatSize = bench::EnvMiB("BENCH_EXFAT_FORMAT_MB", 65536);
    const uint64_t checkSize = bench::EnvMiB("BENCH_EXFAT_CHECK_MB", 8192);
    const uint64_t files = bench::EnvCount("BENCH_EXFAT_FILES", 4000);
    testsupport::TempDir dir;

    const std::string formatted = dir / "format.img";
    if (!bench::Check(kProgram, testsupport::MakeImage(formatted, formatSize), "volume")) return 1;
    bool ours = true;
    int theirs = 0;
    const bench::Pair f = bench::Time2(
        [&] { ours = ours && FormatOurs(formatted); },
        [&] { theirs |= RunCommand("mkfs.exfat -c 128K -L bench " + Quote(formatted) + " >/dev/null 2>&1"); }, 3);
    // Both formatters wrote to the same image, so ours runs once more, untimed, to make sure the
    // volume judged here is our own. A fresh volume must hold 0 files.
    ours = ours && FormatOurs(formatted) && CheckOurs(formatted, false, 0) &&
           RunCommand("fsck.exfat -n " + Quote(formatted) + " >/dev/null 2>&1") == 0;
    if (!bench::Check(kProgram, ours && theirs == 0, "format")) return 1;
    // The shift turns bytes into whole GiB: the default 65536 MiB shows as 64, and a fraction is
    // cut off.
    bench::RowTimes("exFAT format, " + std::to_string(formatSize >> 30) + " GiB", f.ours, f.ref, "mkfs.exfat");

    const std::string image = dir / "check.img";
    if (!bench::MakeExFatImage(kProgram, image, checkSize, "bench")) return 1;
    if (!bench::Check(kProgram, Populate(image, files), "populate")) return 1;
    for (bool repair : {false, true}) {
        bool clean = true;
        const bench::Pair c = bench::Time2(
            [&] { clean = clean && CheckOurs(image, repair, files); },
            [&] { theirs |= RunCommand("fsck.exfat -n " + Quote(image) + " >/dev/null 2>&1"); }, 3);
        if (!bench::Check(kProgram, clean && theirs == 0, repair ? "repair-mode check" : "check")) return 1;
        bench::RowTimes(std::string("exFAT ") + (repair ? "repair-mode check" : "check") + ", " +
                            std::to_string(checkSize >> 30) + " GiB, " + std::to_string(files) + " files",
                        c.ours, c.ref, "fsck.exfat -n");
    }
    return 0;
}

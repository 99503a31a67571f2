// FAT check: a sparse mkfs.fat FAT32 image of BENCH_FAT_CHECK_MB (4096) MiB
// holding BENCH_FAT_CHECK_FILES (100,000) files of up to 4,000 bytes, with
// long names, in folders of 1,000 under ten groups, written by one mcopy -s
// from a host tree, is checked by CheckFat through the check front end
// against fsck.fat -n on the same image in the same run. Both must find it
// clean; ours must write nothing.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include "../fslib/tests/maint_test_util.h"
#include "bench_util.h"
#include "core/memmgr.h"
#include "core/strings.h"
#include "core/timemgr.h"
#include "fslib/fsobject.h"
#include "fslib/maintenance.h"
#include "rawdisk.h"

namespace {

using testsupport::Quote;
using testsupport::RunCommand;

constexpr const char* kProgram = "bench_fat_check";
constexpr uint64_t kPerFolder = 1000;

// The host tree mcopy copies: group g / folder f / files, each name unique
// in its first six characters so that mcopy finds a short name at once.
bool WriteHostTree(const std::string& root, uint64_t files) {
    const bench::Bytes data = bench::FileLike(4000);
    for (uint64_t i = 0; i < files; ++i) {
        const uint64_t folder = i / kPerFolder;
        char path[160];
        std::snprintf(path, sizeof path, "%s/group %02u/folder %04u", root.c_str(), unsigned(folder % 10),
                      unsigned(folder));
        if (i % kPerFolder == 0) {
            std::error_code ec;
            std::filesystem::create_directories(path, ec);
            if (ec) return false;
        }
        char name[200];
        std::snprintf(name, sizeof name, "%s/%06u a file with a long name.txt", path, unsigned(i % 1000000));
        std::ofstream out(name, std::ios::binary);
        out.write(reinterpret_cast<const char*>(data.data()), std::streamsize(1 + i * 7919 % data.size()));
        if (!out) return false;
    }
    return true;
}

// Our check of the image: the files it counted, or ~0 when it failed,
// found errors or wrote.
uint64_t CheckOurs(const std::string& image) {
    core::TMemMgr mm{nullptr, 0};
    core::StringManager sm{&mm, nullptr};
    core::TimeManager clock;
    mainttest::RecordingSink sink;
    mainttest::FileDevice dev(image);
    VORN::FsCheckOptions options{};
    VORN::FsCheckResult result{};
    const api::status_t st = VORN::CheckVolume(VORN::FS_TYPE_FAT32, &mm, &sm, &dev, &clock, &sink, nullptr, &options,
                                               "bench", &result);
    if (st != api::OK || result.status != VORN::FS_CHECK_CLEAN || dev.bytesWritten) {
        std::printf("%s: our check: status %x, state %u, %llu bytes written\n", kProgram, st, result.status,
                    static_cast<unsigned long long>(dev.bytesWritten));
        for (const auto& line : sink.lines) std::printf("%s\n", line.c_str());
        return ~0ull;
    }
    return result.files;
}

} // namespace

int main() {
    for (const char* tool : {"mkfs.fat", "mcopy", "fsck.fat"})
        if (!testsupport::HaveTool(tool)) {
            std::printf("%s: %s is not installed, nothing measured\n", kProgram, tool);
            return 0;
        }
    const uint64_t size = bench::EnvMiB("BENCH_FAT_CHECK_MB", 4096);
    const uint64_t files = bench::EnvCount("BENCH_FAT_CHECK_FILES", 100000);
    testsupport::TempDir dir;
    const std::string image = dir / "fat.img", host = dir / "host";
    if (!bench::Check(kProgram, WriteHostTree(host, files), "host tree")) return 1;
    if (!bench::Check(kProgram,
                      testsupport::MakeImage(image, size) &&
                          RunCommand("mkfs.fat -F 32 " + Quote(image) + " >/dev/null") == 0 &&
                          RunCommand("cd " + Quote(host) + " && MTOOLS_SKIP_CHECK=1 mcopy -s -i " + Quote(image) +
                                     " * ::/") == 0,
                      "volume"))
        return 1;
    std::error_code ec;
    std::filesystem::remove_all(host, ec);

    uint64_t counted = 0;
    int theirs = 0;
    const bench::Pair t = bench::Time2([&] { counted = CheckOurs(image); },
                                       [&] { theirs = RunCommand("fsck.fat -n " + Quote(image) + " >/dev/null"); }, 3);
    if (!bench::Check(kProgram, counted == files && theirs == 0, "check")) return 1;
    bench::RowTimes("FAT32 check, " + std::to_string(files) + " files", t.ours, t.ref, "fsck.fat -n");
    return 0;
}

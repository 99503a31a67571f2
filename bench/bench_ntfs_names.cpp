// NTFS name scan: an mkntfs volume of BENCH_NTFS_NAMES_MB (2048) MiB holding
// BENCH_NTFS_NAMES_FILES (50,000) files in directories of 1,000, written
// through an ntfs-3g mount, is mounted and its names read page by page with
// control code 159 (256 KiB pages, as the conversion engine asks), against
// sleuthkit's fls -r over the same image in the same run.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>
#include <unistd.h>
#include "../fslib/tests/ntfs_test_util.h"
#include "bench_ntfs_image.h"
#include "core/memmgr.h"
#include "core/strings.h"
#include "fslib/ntfs.h"

namespace {

using namespace VORN;
using testsupport::Quote;
using testsupport::RunCommand;

uint64_t MountAndScan(const std::string& image) {
    core::TMemMgr mm(nullptr, 0);
    core::StringManager sm(&mm, nullptr);
    ntfstest::ImageDevice dev(image);
    dev.readOnly = true;
    CFileSystem* v = CreateNtfsFileSystem(&mm, &sm, nullptr, nullptr);
    api::IDeviceRWBlock* list[1] = {&dev};
    uint64_t flags = 0, names = 0;
    if (v->Init(list, 1, 0, &flags) == api::OK) {
        std::vector<uint8_t> page(256 << 10);
        uint8_t in[8] = {};
        for (;;) {
            uint64_t got = 0;
            if (v->IoControl(159, in, 8, page.data(), page.size(), &got) != api::OK) return 0;
            for (uint64_t at = 8; at + 60 <= got && NtfsGet16(page.data() + at); at += NtfsGet16(page.data() + at)) ++names;
            if (NtfsGet32(page.data()) == 0xFFFFFFFF) break;
            std::memcpy(in, page.data(), 6);
        }
    }
    v->Destroy();
    return names;
}

} // namespace

int main() {
    if (!bench::HaveNtfsTools("bench_ntfs_names", "fls")) return 0;
    testsupport::TempDir dir;
    const uint64_t files = bench::EnvCount("BENCH_NTFS_NAMES_FILES", 50000), megabytes = bench::EnvCount("BENCH_NTFS_NAMES_MB", 2048);
    const std::string image = dir / "names.img", mnt = dir / "mnt";
    const uint64_t expected = bench::MakeNtfsTreeImage("bench_ntfs_names", image, mnt, files, megabytes);
    if (!expected) return 1;
    uint64_t ours = 0;
    int theirs = 0;
    const bench::Pair t = bench::Time2([&] { ours = MountAndScan(image); },
                                       [&] { theirs = RunCommand("fls -r -p " + Quote(image) + " > /dev/null"); }, 3);
    // Every user name, plus the system files and the root's own entry.
    if (!bench::Check("bench_ntfs_names", ours > expected && theirs == 0, "scan")) return 1;
    bench::Row("NTFS name scan", bench::Figure(double(expected) / t.ours, "names/s", 0),
               bench::Figure(double(expected) / t.ref, "names/s", 0) + " fls -r -p", t.ref / t.ours);
    return 0;
}

// NTFS tree enumeration: an mkntfs volume of BENCH_NTFS_TREE_MB (2048) MiB
// holding BENCH_NTFS_TREE_FILES (50,000) files in directories of 1,000,
// written through an ntfs-3g mount, is mounted and enumerated whole through
// our directory objects, against an ntfs-3g FUSE mount walked by find in the
// same run (mount and unmount timed on both sides). File contents are not
// read here: the file objects read them.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include "../fslib/tests/ntfs_test_util.h"
#include "bench_ntfs_image.h"
#include "core/memmgr.h"
#include "core/strings.h"
#include "fslib/ntfsdir.h"

namespace {

using namespace VORN;
using testsupport::Quote;
using testsupport::RunCommand;

uint64_t Enumerate(CDir* d) {
    uint64_t count = 0;
    CEntryNumerator* e = nullptr;
    if (d->OpenEnumerator(&e, 0) != api::OK) return 0;
    std::vector<std::string> subdirs;
    for (FSObjectInfo info{}; d->FindNext(e, &info) == api::OK; info = FSObjectInfo{}) {
        ++count;
        if (info.attributes & FS_ATTR_DIRECTORY)
            subdirs.emplace_back(reinterpret_cast<const char*>(info.longName), 2 * info.longNameLength);
    }
    e->Destroy();
    for (const auto& name : subdirs) {
        CDir* sub = nullptr;
        if (d->OpenDir(api::ENC_UTF16, name.data(), name.size() / 2, &sub) != api::OK) return 0;
        count += Enumerate(sub);
        (void)d->CloseDir(sub);
    }
    return count;
}

uint64_t MountAndEnumerate(const std::string& image) {
    core::TMemMgr mm(nullptr, 0);
    core::StringManager sm(&mm, nullptr);
    ntfstest::ImageDevice dev(image);
    dev.readOnly = true;
    CFileSystem* v = CreateNtfsFileSystem(&mm, &sm, nullptr, nullptr);
    api::IDeviceRWBlock* list[1] = {&dev};
    uint64_t flags = 0, count = 0;
    if (v->Init(list, 1, 0, &flags) == api::OK) count = Enumerate(v->GetRoot());
    v->Destroy();
    return count;
}

} // namespace

int main() {
    if (!bench::HaveNtfsTools("bench_ntfs_tree", "find")) return 0;
    testsupport::TempDir dir;
    const uint64_t files = bench::EnvCount("BENCH_NTFS_TREE_FILES", 50000), megabytes = bench::EnvCount("BENCH_NTFS_TREE_MB", 2048);
    const std::string image = dir / "tree.img", mnt = dir / "mnt";
    const uint64_t expected = bench::MakeNtfsTreeImage("bench_ntfs_tree", image, mnt, files, megabytes);
    if (!expected) return 1;
    uint64_t ours = 0;
    int theirs = 0;
    const bench::Pair t = bench::Time2([&] { ours = MountAndEnumerate(image); },
                                       [&] {
                                           theirs = RunCommand("ntfs-3g -o ro " + Quote(image) + " " + Quote(mnt) +
                                                               " && find " + Quote(mnt) + " > /dev/null; fusermount -u " +
                                                               Quote(mnt));
                                       },
                                       3);
    if (!bench::Check("bench_ntfs_tree", ours == expected && theirs == 0, "enumeration")) return 1;
    bench::Row("NTFS tree enumeration", bench::Figure(double(expected) / t.ours, "files/s", 0),
               bench::Figure(double(expected) / t.ref, "files/s", 0) + " ntfs-3g + find", t.ref / t.ours);
    return 0;
}

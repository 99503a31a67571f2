// Damaged XFS metadata answers status codes: a small mkfs.xfs image with
// random bytes of its first megabyte changed (superblock, group headers,
// free-space roots, inodes, directory and attribute blocks) is mounted and
// walked whole, many times; run under the sanitizers this finds crashes,
// hangs and out-of-bounds reads.
#include <gtest/gtest.h>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include "fslib/unixfs.h"
#include "sanitized.h"
#include "xfs_test_util.h"

namespace {

using namespace xfstest;

// Visits one directory level and calls itself for each subdirectory, trying links, attributes,
// files and named lookup on the way. Status codes only steer the walk and are never asserted,
// since damaged metadata may answer anything. The depth limit stops a directory that leads back to
// itself, and the budget is shared by all levels through the pointer, so once it is used up each
// open level ends too.
void Walk(VORN::CDir* dir, int depth, int* budget) {
    if (depth > 6) return;
    VORN::CEntryNumerator* en = nullptr;
    if (dir->OpenEnumerator(&en, 0) != api::OK || !en) return;
    VORN::FSObjectInfo info{};
    std::vector<uint8_t> buffer(1 << 16);
    // The budget is tested before FindNext, so a start value of 5000 allows at most 4999 entries
    // in the whole walk. That covers the 3305 small files of an intact image and still ends a
    // damaged directory that never finishes.
    while (--*budget > 0 && dir->FindNext(en, &info) == api::OK) {
        const std::string name(reinterpret_cast<char*>(info.LongNameBytes()), info.longNameLength);
        if (name == "." || name == "..") continue;
        uint64_t n = 0;
        (void)dir->ReadLinkByName(api::ENC_UTF8, name.data(), name.size(), buffer.data(), buffer.size(), &n);
        VORN::CDir* child = nullptr;
        // The entry type in info is not consulted: each name is tried as a directory first and as
        // a file only if that fails.
        if (dir->OpenDir(api::ENC_UTF8, name.data(), name.size(), &child) == api::OK && child) {
            (void)child->ListEa(buffer.data(), buffer.size(), &n);
            Walk(child, depth + 1, budget);
            (void)dir->CloseDir(child);
            continue;
        }
        VORN::CFile* file = nullptr;
        if (dir->OpenFile(api::ENC_UTF8, name.data(), name.size(), &file) == api::OK && file) {
            uint64_t off = 0;
            (void)file->Read(&off, &n, buffer.data(), buffer.size());
            (void)file->GetEa("user.a", 6, buffer.data(), buffer.size(), &n);
            (void)file->ListEa(buffer.data(), buffer.size(), &n);
            (void)dir->CloseFile(file);
        }
    }
    // The lookup by name comes after the enumeration and reaches the directory by a second path,
    // even when the listing broke off early.
    en->Destroy();
    VORN::FSObjectInfo found{};
    (void)dir->GetObjectInfo(api::ENC_UTF8, "entry-7", 7, &found);
}

TEST(XfsMutation, DamagedMetadataAnswersStatusCodes) {
    if (!testsupport::HaveTool("mkfs.xfs")) GTEST_SKIP() << "mkfs.xfs (xfsprogs) is not installed";
    testsupport::TempDir dir;
    const std::string src = dir / "src";
    namespace fs = std::filesystem;
    // XFS changes its directory layout with the number of entries, so three sizes put several
    // layouts in reach of the damage.
    fs::create_directories(src + "/d5");
    fs::create_directories(src + "/d300");
    fs::create_directories(src + "/d3000");
    for (int i = 0; i < 5; ++i) std::ofstream(src + "/d5/entry-" + std::to_string(i)) << i;
    for (int i = 0; i < 300; ++i) std::ofstream(src + "/d300/entry-" + std::to_string(i));
    for (int i = 0; i < 3000; ++i) std::ofstream(src + "/d3000/entry-" + std::to_string(i));
    std::ofstream(src + "/file") << std::string(20000, 'q');
    std::string proto = "/dev/null\n0 0\nd--755 0 0\nfile ---644 0 0 " + src + "/file\n";
    proto += "link l--777 0 0 " + std::string(300, 'z') + "\n";
    for (const char* d : {"d5", "d300", "d3000"}) {
        proto += std::string(d) + " d--755 0 0\n";
        for (const auto& e : fs::directory_iterator(src + "/" + d))
            proto += e.path().filename().string() + " ---644 0 0 " + e.path().string() + "\n";
        proto += "$\n";
    }
    proto += "$\n";
    std::ofstream(dir / "proto") << proto;
    const std::string image = dir / "m.img";
    // Bigtime is turned off because the mount refuses that feature, which would leave no round to
    // walk.
    ASSERT_EQ(RunCommand("truncate -s 320M " + Quote(image) + " && mkfs.xfs -q -f -m bigtime=0 -p " +
                         Quote(dir / "proto") + " " + Quote(image)),
              0);
    // The fixed seed makes a failing round repeatable.
    std::mt19937_64 rng(46);
    int mounted = 0;
    const int rounds = int(testsupport::Entries(60, 24));
    for (int round = 0; round < rounds; ++round) {
        // Each round gets a new device, so changes do not pile up from round to round.
        FileDevice dev(image);
        const int changes = 1 + int(rng() % 6);
        for (int c = 0; c < changes; ++c) {
            // Half of the changes hit the first blocks, where the headers and roots are.
            const uint64_t span = rng() % 2 ? 65536 : (1u << 20);
            // The right side of an assignment is evaluated first since C++17, so the value is
            // drawn before the offset and the sequence stays the same everywhere.
            dev.patch[rng() % span] = uint8_t(rng());
        }
        Mounted v(&dev, VORN::UNIX_MOUNT_SHORT_DEVICE);
        // A refusal is a valid answer to damage.
        if (v.status != api::OK) continue;
        ++mounted;
        int budget = 5000;
        Walk(v.fs->GetRoot(), 0, &budget);
        std::vector<uint8_t> bits(8192);
        (void)static_cast<VORN::CUnixFileSystem*>(v.fs)->GetSuperBlock()->ReadVolumeBitmap(0, bits.data(), bits.size());
        EXPECT_EQ(dev.writes, 0u);
    }
    // Guards against a run that refuses nearly everything and so tests little: with 60 rounds, at
    // least 16 must mount.
    EXPECT_GT(mounted, rounds / 4);
}

} // namespace

// FAT files: sizes, reads past the written data, writes with gaps, cuts and
// growth, the device map, files written in pieces checked by mtools and
// fsck.fat, and the positions of an enumeration.
#include <gtest/gtest.h>
#include <cstring>
#include <string>
#include <vector>
#include "fat_tree_util.h"
#include "fslib/fatdir.h"
#include "fslib/fatentry.h"
#include "fslib/fatfile.h"

namespace {

using namespace fattest;

// GoogleTest builds a new fixture object for each test, so each test works in its own temporary
// directory. A skip raised in SetUp keeps the test body from running when the outside tools are
// missing.
class FatFile : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string missing = ToolsMissing();
        if (!missing.empty()) GTEST_SKIP() << missing;
    }
    testsupport::TempDir dir;
};

// The returned file stays open, so the caller must hand it back to CloseFile of the same directory
// before the volume goes away. A failed create is recorded by EXPECT_EQ but does not stop the
// test.
VORN::CFatFile* NewFile(VORN::CFatDir* root, const char* name) {
    VORN::CFile* file = nullptr;
    EXPECT_EQ(root->CreateFile(api::ENC_UTF8, name, std::strlen(name), &file), api::OK);
    return static_cast<VORN::CFatFile*>(file);
}

// Sizes, gaps and cuts on a volume of 4 KiB clusters.
TEST_F(FatFile, SizesGapsAndCuts) {
    const std::string image = dir / "s.img";
    ASSERT_TRUE(MakeFat(image, 40 << 20, "-F 16 -s 8"));
    {
        ApiVolume v(image);
        ASSERT_EQ(v.status, api::OK);
        VORN::CFileSystemFat* fs = v.Fs();
        VORN::CFatDir* root = fs->GetRootDir();

        // Ten bytes at 4096 of an empty file: the gap is zeros, on disk too.
        VORN::CFatFile* f = NewFile(root, "gap.bin");
        ASSERT_NE(f, nullptr);
        // Offset 4096 is the start of the second cluster, so the ten bytes end at 4106. That needs
        // two clusters, 8192 bytes allocated, although the first one holds nothing but the gap.
        uint64_t at = 4096, done = 0, size = 0, valid = 0, allocated = 0;
        ASSERT_EQ(f->Write(&at, &done, "0123456789", 10), api::OK);
        ASSERT_EQ(f->GetSize(&size, &allocated, &valid), api::OK);
        EXPECT_EQ(size, 4106u);
        EXPECT_EQ(valid, 4106u);
        EXPECT_EQ(allocated, 8192u);
        // The buffer starts full of 'x', so the 4096 zeros expected below can only come from Read.
        std::string back(4106, 'x');
        at = 0;
        ASSERT_EQ(f->Read(&at, &done, back.data(), back.size()), api::OK);
        EXPECT_EQ(done, 4106u);
        EXPECT_EQ(back, std::string(4096, '\0') + "0123456789");
        // Reading exactly at the end of the file succeeds with zero bytes; it is not an error.
        at = 4106;
        ASSERT_EQ(f->Read(&at, &done, back.data(), 5), api::OK);
        EXPECT_EQ(done, 0u);

        // Beyond 32 bits.
        at = 0x100000000ull;
        // 0x100000000 is one more than a 32-bit value can hold, and FAT keeps the file size in 32
        // bits. Writing, resizing and mapping all have to refuse it and leave the file as it was:
        // the mtools copy at the end still expects 4106 bytes.
        EXPECT_EQ(f->Write(&at, &done, "x", 1), api::ERR_INVALIDARG);
        EXPECT_EQ(f->SetSize(&at, nullptr, nullptr), api::ERR_INVALIDARG);
        uint64_t one = 1;
        VORN::FsMapInfo map{};
        EXPECT_EQ(f->GetMap(&at, &one, 0, &map), api::ERR_INVALIDARG);
        ASSERT_EQ(root->CloseFile(f), api::OK);

        // Old data in freed clusters does not show through a size change.
        VORN::CFatFile* old = NewFile(root, "old.bin");
        // Three full clusters of a known pattern are written so that, after the cut and the
        // growth, leftover bytes would be told apart from zeros.
        const std::string pattern = Content(3 * 4096, 5);
        at = 0;
        ASSERT_EQ(old->Write(&at, &done, pattern.data(), pattern.size()), api::OK);
        const uint32_t oldFirst = old->FirstCluster();
        const uint64_t freeWith = fs->GetFreeClusters();
        uint64_t zero = 0;
        ASSERT_EQ(old->SetSize(&zero, nullptr, nullptr), api::OK);
        EXPECT_EQ(fs->GetFreeClusters(), freeWith + 3);
        EXPECT_EQ(old->FirstCluster(), 0u);
        // The cut must reach the directory entry as well as the file object. In a FAT short entry
        // the size is the 32-bit field at byte 28, and an empty file has first cluster 0.
        const uint8_t* entry = root->ChildShortEntry(old->IndexInParent(), old->EntriesInParent());
        ASSERT_NE(entry, nullptr);
        EXPECT_EQ(fs->GetEntryCluster(entry), 0u);
        EXPECT_EQ(VORN::FatGet32(entry + 28), 0u);
        // 8292 bytes need three clusters again, starting at the same first cluster as before. The
        // old pattern may still lie there, so the valid length of 0 is what makes Read return
        // zeros.
        uint64_t grown = 2 * 4096 + 100;
        ASSERT_EQ(old->SetSize(&grown, nullptr, nullptr), api::OK);
        EXPECT_EQ(old->FirstCluster(), oldFirst); // growth starts at the old place
        ASSERT_EQ(old->GetSize(&size, nullptr, &valid), api::OK);
        EXPECT_EQ(size, grown);
        EXPECT_EQ(valid, 0u);
        std::string read(size, 'x');
        at = 0;
        ASSERT_EQ(old->Read(&at, &done, read.data(), read.size()), api::OK);
        EXPECT_EQ(read, std::string(size, '\0'));

        // A map past the size grows the file and says the range is new.
        uint64_t mapAt = 3 * 4096 + 10, mapLength = 5000;
        ASSERT_EQ(old->GetMap(&mapAt, &mapLength, VORN::FS_GETMAP_ALLOCATE, &map), api::OK);
        EXPECT_EQ(map.flags & VORN::FS_MAP_ALLOCATED, VORN::FS_MAP_ALLOCATED);
        ASSERT_EQ(old->GetSize(&size, nullptr, &valid), api::OK);
        EXPECT_EQ(size, mapAt + mapLength);
        EXPECT_EQ(valid, size);
        EXPECT_EQ(map.size1, 5u * 4096);
        uint32_t cluster = 0, runLength = 0;
        ASSERT_TRUE(old->Runs()->Lookup(3, &cluster, &runLength, nullptr, nullptr));
        EXPECT_EQ(uint64_t(map.deviceOffset), fs->ClusterOffset(cluster) + 10);
        // What lies before the range was never written: it is zeros on disk.
        std::vector<uint8_t> raw(10, 0xAA);
        const uint64_t device = uint64_t(map.deviceOffset) - 10;
        ASSERT_EQ(v.dev.ReadBytes(&device, raw.data(), raw.size(), 0), api::OK);
        EXPECT_EQ(raw, std::vector<uint8_t>(10, 0));
        ASSERT_EQ(root->CloseFile(old), api::OK);
    }
    // The volume object has gone out of scope here, so the outside tools do not look at the image
    // while it is still mounted.
    std::string fsck;
    EXPECT_EQ(Fsck(image, &fsck), 0) << fsck;
    Tree copied;
    ASSERT_TRUE(MtoolsTree(image, dir / "out", &copied));
    EXPECT_EQ(copied["gap.bin"], std::string(4096, '\0') + "0123456789");
    EXPECT_EQ(copied["old.bin"]->size(), 3u * 4096 + 10 + 5000);
}

// Files written in pieces at odd offsets, overwritten, cut and grown read
// back the same through mtools, on each width.
TEST_F(FatFile, PiecewiseWritesAgainstMtools) {
    struct Layout {
        const char* options;
        uint64_t size;
    };
    // Both layouts have one sector per cluster. With 512-byte sectors a 777-byte piece is longer
    // than a cluster, so each full piece crosses at least one cluster boundary.
    for (const Layout& l : {Layout{"-F 12 -s 1", 2 << 20}, Layout{"-F 32 -s 1", 40 << 20}}) {
        SCOPED_TRACE(l.options);
        const std::string image = dir / "p.img";
        ASSERT_TRUE(MakeFat(image, l.size, l.options));
        std::string expected;
        {
            ApiVolume v(image);
            ASSERT_EQ(v.status, api::OK);
            VORN::FileHandle* h = nullptr;
            ASSERT_EQ(v.vol.OpenFile(&h, api::ENC_UTF8, "/pieces of a large file.bin", VORN::FS_OPEN_CREATE), api::OK);
            expected = Content(300000, 7);
            // No seek stands between the pieces, so the loop also relies on Write moving the
            // handle's position. 300000 bytes make 386 full pieces and a last one of 78 bytes.
            for (size_t at = 0; at < expected.size(); at += 777) {
                const size_t n = std::min<size_t>(777, expected.size() - at);
                uint64_t done = 0;
                ASSERT_EQ(v.vol.Write(&done, expected.data() + at, n, h), api::OK);
                ASSERT_EQ(done, n);
            }
            // Overwrite across cluster boundaries, then cut, then grow by a seek past the end.
            const std::string middle = Content(5000, 8);
            // The string `expected` is the model: each change to the file is repeated on it. The
            // overwrite runs from 100001 to 105001, and neither end falls on a sector boundary.
            expected.replace(100001, middle.size(), middle);
            uint64_t position = 100001, done = 0;
            ASSERT_EQ(v.vol.Seek(h, &position, VORN::FS_SEEK_SET), api::OK);
            ASSERT_EQ(v.vol.Write(&done, middle.data(), middle.size(), h), api::OK);
            // SetFileSize takes no size of its own and cuts the file at the handle's position, so
            // the seek must come first.
            position = 250000;
            ASSERT_EQ(v.vol.Seek(h, &position, VORN::FS_SEEK_SET), api::OK);
            ASSERT_EQ(v.vol.SetFileSize(h), api::OK);
            expected.resize(250000);
            // The gap from 250000 to 260000 held pattern data before the cut, so it reads as zeros
            // only if that data is cleared or hidden. The final size is 260004.
            position = 260000;
            ASSERT_EQ(v.vol.Seek(h, &position, VORN::FS_SEEK_SET), api::OK);
            ASSERT_EQ(v.vol.Write(&done, "tail", 4, h), api::OK);
            expected += std::string(10000, '\0') + "tail";
            ASSERT_EQ(v.vol.CloseFile(h), api::OK);
            EXPECT_EQ(v.Get("/pieces of a large file.bin"), expected);
        }
        std::string fsck;
        EXPECT_EQ(Fsck(image, &fsck), 0) << fsck;
        Tree copied;
        ASSERT_TRUE(MtoolsTree(image, dir / "out", &copied));
        // Comparing inside EXPECT_TRUE keeps a failure from printing two strings of 260004 bytes
        // each.
        EXPECT_TRUE(copied["pieces of a large file.bin"] == expected);
        std::string typed;
        ASSERT_EQ(RunCommand("MTOOLS_SKIP_CHECK=1 mtype -i " + Quote(image) + " '::/pieces of a large file.bin'", &typed),
                  0);
        EXPECT_EQ(typed.size(), expected.size());
    }
}

// An enumeration returns each item once, with labels and deleted entries
// left out, and a saved position gives the same item again.
TEST_F(FatFile, EnumerationPositions) {
    if (!testsupport::HaveTool("mdel")) GTEST_SKIP() << "mdel (mtools) is not installed";
    const std::string image = dir / "e.img";
    ASSERT_TRUE(MakeFat(image, 16 << 20, "-F 16 -n LABEL"));
    HostFile(dir / "x", 10, 1);
    // gone.txt is copied between two files that stay, so the enumeration has to step over a
    // deleted entry in the middle of the directory and go on.
    for (const char* name : {"first.txt", "Second Long Name.txt", "gone.txt", "THIRD.TXT"})
        ASSERT_TRUE(Mcopy(image, dir / "x", std::string("/") + name));
    ASSERT_EQ(RunCommand("MTOOLS_SKIP_CHECK=1 mdel -i " + Quote(image) + " ::/gone.txt"), 0);
    // The device is declared before the mount that uses it, so it is destroyed after it.
    FatDevice dev(image);
    Mounted m(&dev, &VORN::CreateFat16FileSystem);
    ASSERT_EQ(m.status, api::OK);
    VORN::CFatDir* root = m.fs->GetRootDir();
    VORN::CEntryNumerator* e = nullptr;
    ASSERT_EQ(root->OpenEnumerator(&e, 0), api::OK);
    std::vector<std::string> names;
    std::vector<uint64_t> positions;
    VORN::FSObjectInfo info{};
    while (root->FindNext(e, &info) == api::OK) {
        names.push_back(ApiVolume::Utf8(info.longName, info.longNameLength));
        // A position read after FindNext belongs to the item just returned, not to the one after
        // it. Going back to positions[1] therefore returns the second file again, and the walk
        // continues from there to the third.
        positions.push_back(e->GetPosition());
        info = {};
    }
    EXPECT_EQ(names, (std::vector<std::string>{"first.txt", "Second Long Name.txt", "THIRD.TXT"}));
    EXPECT_EQ(root->FindNext(e, &info), api::ERR_NOFILEEXISTS);
    ASSERT_EQ(positions.size(), 3u);
    ASSERT_EQ(e->SetPosition(&positions[1]), api::OK);
    ASSERT_EQ(root->FindNext(e, &info), api::OK);
    EXPECT_EQ(ApiVolume::Utf8(info.longName, info.longNameLength), "Second Long Name.txt");
    ASSERT_EQ(root->FindNext(e, &info), api::OK);
    EXPECT_EQ(ApiVolume::Utf8(info.longName, info.longNameLength), "THIRD.TXT");
    // The enumerator has to be destroyed before the count is read, since the file system counts
    // open enumerations.
    e->Destroy();
    EXPECT_EQ(m.fs->GetOpenEnums(), 0u);
}

} // namespace

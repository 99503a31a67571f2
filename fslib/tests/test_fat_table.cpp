// The FAT of a mounted volume: chains of files written by mtools against
// istat, file data by offset, allocation and freeing checked by fsck.fat
// with every FAT copy equal, the entry formats of the three widths, broken
// chains, discards and the mount scan's reports.
#include <gtest/gtest.h>
#include <cstring>
#include <string>
#include <vector>
#include "fat_test_util.h"

namespace {

using namespace fattest;

// Fixture shared by the tests: a temporary directory for images and host files, the expected bytes
// of each file, and helpers that turn cluster chains into sector lists and back, so that results
// of the driver can be compared with those of outside tools.
class FatTable : public ::testing::Test {
protected:
    // A non-empty text from ToolsMissing becomes the skip message. A skip in SetUp keeps the test
    // body from running, so no test starts with an image it can't build.
    void SetUp() override {
        const std::string missing = ToolsMissing();
        if (!missing.empty()) GTEST_SKIP() << missing;
    }
    // An image with a.bin, c.bin and d.bin, d written after b was deleted so
    // that it fills b's hole and goes on elsewhere.
    std::string Fragmented(uint64_t size, const std::string& options) {
        // The path is the same on each call, so a test that loops over widths replaces the image
        // of the round before. An empty string is the answer for any failed step, and callers must
        // check it before they mount.
        const std::string image = dir / "f.img";
        if (!MakeFat(image, size, options)) return {};
        contents["A.BIN"] = HostFile(dir / "a", 5000, 1);
        contents["C.BIN"] = HostFile(dir / "c", 7000, 3);
        HostFile(dir / "b", 3000, 2);
        if (!Mcopy(image, dir / "a", "/A.BIN") || !Mcopy(image, dir / "b", "/B.BIN") || !Mcopy(image, dir / "c", "/C.BIN"))
            return {};
        // With 512-byte clusters the 3000 bytes of b leave a hole of 6 clusters. The 20000 bytes
        // of d need 40, so its chain can't fit there and has to jump over c.
        if (RunCommand("mdel -i " + Quote(image) + " ::/B.BIN") != 0) return {};
        // mtools starts FAT32 searches at the FSInfo hint: point it at the hole.
        auto bytes = ReadImage(image);
        // Bytes 17 and 18 of the boot sector count the root directory entries of FAT12 and FAT16.
        // They are zero on FAT32, which alone has an FSInfo sector to patch.
        if (VORN::FatGet16(bytes.data() + 17) == 0) {
            // FSInfo is taken to be sector 1, hence the 512. Cluster 2 is the lowest data cluster,
            // so a search from there meets the hole before the free space behind c.
            VORN::FatPut32(bytes.data() + 512 + VORN::FAT_FSINFO_NEXT, 2);
            WriteImage(image, bytes);
        }
        contents["D.BIN"] = HostFile(dir / "d", 20000, 4);
        if (!Mcopy(image, dir / "d", "/D.BIN")) return {};
        return image;
    }
    // The clusters of a chain, from the FAT.
    static std::vector<uint32_t> Chain(VORN::CFileSystemFat* fs, uint32_t first) {
        std::vector<uint32_t> chain;
        uint32_t c = first;
        // The walk ends at the first value that is no valid cluster, normally the end mark. The
        // length limit makes it end on a looped chain too, with a list longer than any sound chain
        // could be.
        while (fs->IsValidCluster(c) && chain.size() <= fs->GetClusterEnd()) {
            chain.push_back(c);
            uint32_t v = 0;
            // A cluster whose entry can't be read is already in the list; only its successors are
            // lost.
            if (fs->GetFatEntry(c, &v)) break;
            c = v;
        }
        return chain;
    }
    // Lists each sector of each cluster, the unused ones after the end of the file included. Data
    // clusters are numbered from 2: with 2 sectors per cluster, cluster 5 gives the first data
    // sector plus 6 and plus 7.
    static std::vector<uint64_t> Sectors(VORN::CFileSystemFat* fs, const std::vector<uint32_t>& chain) {
        std::vector<uint64_t> s;
        const uint32_t spc = fs->GetBytesPerCluster() / fs->GetBytesPerSector();
        for (uint32_t c : chain)
            for (uint32_t i = 0; i < spc; ++i) s.push_back(fs->GetFirstDataSector() + uint64_t(c - 2) * spc + i);
        return s;
    }
    // Inverse of the mapping in Sectors. The division drops the place inside the cluster, so with
    // 2 sectors per cluster the data sectors 6 and 7 both give cluster 5. The sector must not lie
    // before the data area, or the unsigned subtraction wraps.
    static uint32_t ClusterOfSector(VORN::CFileSystemFat* fs, uint64_t sector) {
        const uint32_t spc = fs->GetBytesPerCluster() / fs->GetBytesPerSector();
        return uint32_t((sector - fs->GetFirstDataSector()) / spc + 2);
    }
    testsupport::TempDir dir;
    // Expected bytes by the name on the volume. B.BIN is left out because it is deleted again
    // before the image is used.
    std::map<std::string, std::string> contents;
};

TEST_F(FatTable, ChainsAndDataOfFilesWrittenByMtools) {
    struct Case {
        const char* title;
        uint64_t size;
        const char* options;
    };
    // Size and cluster size together must give a cluster count that fits the width. 40 MiB in
    // 512-byte clusters makes some 80,000, above the 65,525 that FAT32 needs, while 2 MiB stays
    // below the 4,085 where FAT12 ends.
    for (const Case& c : {Case{"FAT12", 2 << 20, "-F 12 -s 1"}, Case{"FAT16", 20 << 20, "-F 16 -s 2"},
                          Case{"FAT32", 40 << 20, "-F 32 -s 1"}}) {
        SCOPED_TRACE(c.title);
        const std::string image = Fragmented(c.size, c.options);
        ASSERT_FALSE(image.empty());
        FatDevice dev(image);
        Mounted m(&dev, WidthOf(c.title).factory);
        ASSERT_EQ(m.status, api::OK);
        uint64_t used = 0, total = 0;
        ASSERT_TRUE(FsckClusters(image, &used, &total));
        // The free count of the mount scan is held against the count of fsck.fat, so both must
        // agree on which entries are in use.
        EXPECT_EQ(m.fs->GetFreeClusters(), total - used);
        bool sawFragment = false;
        for (const auto& [name, data] : contents) {
            SCOPED_TRACE(name);
            const uint64_t inode = FlsInode(image, name);
            ASSERT_NE(inode, 0u);
            uint64_t size = 0;
            const auto expected = IstatSectors(image, inode, &size);
            ASSERT_FALSE(expected.empty());
            EXPECT_EQ(size, data.size());
            // The first cluster comes from the sectors istat reports and not from a directory
            // lookup by the driver, so a fault in directory code can't hide or cause a failure
            // here.
            const uint32_t first = ClusterOfSector(m.fs, expected[0]);
            const auto chain = Chain(m.fs, first);
            EXPECT_EQ(Sectors(m.fs, chain), expected);
            // A chain is split where a cluster isn't its predecessor plus one. At least one file
            // per width must show this, or following the links would never be tested beyond
            // counting upwards.
            for (size_t i = 1; i < chain.size(); ++i) sawFragment |= chain[i] != chain[i - 1] + 1;

            uint32_t count = 0, last = 0, found = 0;
            // The limit is larger than any chain, so the walk goes to the end mark and answers the
            // real length and the last cluster.
            ASSERT_EQ(m.fs->ClusterAtIndex(first, 0xFFFFFFFF, &count, &last), api::OK);
            EXPECT_EQ(count, chain.size());
            EXPECT_EQ(last, chain.back());
            ASSERT_EQ(m.fs->FindLastCluster(first, &found), api::OK);
            EXPECT_EQ(found, chain.back());
            // The position counts from 1: asking for 2 gives the second cluster, chain[1]. A chain
            // of one cluster answers its only cluster instead of an error.
            ASSERT_EQ(m.fs->ClusterAtIndex(first, 2, &count, &found), api::OK);
            EXPECT_EQ(found, chain.size() > 1 ? chain[1] : chain[0]);

            // Whole and unaligned reads through a run list.
            VORN::CRunList runs(m.fs->GetMemoryManager(), VORN::CRunList::NO_LIMIT);
            std::vector<char> buffer(data.size() + 8);
            uint64_t done = 0;
            ASSERT_EQ(m.fs->TransferFileData(&runs, first, 0, data.size(), buffer.data(), false, &done), api::OK);
            EXPECT_EQ(done, data.size());
            EXPECT_EQ(std::string(buffer.data(), data.size()), data);
            // Offset 1001 is byte 489 of the second 512-byte sector, and the target is moved by 3
            // bytes, so neither the disk side nor the memory side is aligned. The run list filled
            // by the first read is used again.
            ASSERT_EQ(m.fs->TransferFileData(&runs, first, 1001, data.size() - 1001, buffer.data() + 3, false, &done),
                      api::OK);
            EXPECT_EQ(std::string(buffer.data() + 3, data.size() - 1001), data.substr(1001));
            // The run list now maps every cluster of the chain.
            for (uint32_t v = 0; v < chain.size(); ++v) {
                uint32_t lcn = 0, left = 0;
                ASSERT_TRUE(runs.Lookup(v, &lcn, &left, nullptr, nullptr));
                EXPECT_EQ(lcn, chain[v]);
            }
        }
        EXPECT_TRUE(sawFragment);
    }
}

TEST_F(FatTable, AllocateExtendAndFreeLeaveACleanVolume) {
    const std::string image = Fragmented(20 << 20, "-F 16 -s 1");
    ASSERT_FALSE(image.empty());
    // The whole image is kept, not just the FAT, so the comparison after the block also catches a
    // change left behind in the boot sector or a directory.
    const auto before = ReadImage(image);
    {
        // The block ends the mount before the image file is read again. The mount is declared
        // after the device and so is destroyed first, while the device still exists.
        FatDevice dev(image, true);
        Mounted m(&dev, &VORN::CreateFat16FileSystem);
        ASSERT_EQ(m.status, api::OK);
        VORN::CFileSystemFat* fs = m.fs;
        const uint64_t freeBefore = fs->GetFreeClusters();

        // A new chain of 10 and its release.
        uint32_t first = 0, last = 0;
        // A predecessor of 0 starts a new chain; any other cluster given here gets the new
        // clusters linked behind it, as the growth of D.BIN does further down.
        ASSERT_EQ(fs->AllocateChain(0, 10, &first, &last), api::OK);
        auto chain = Chain(fs, first);
        ASSERT_EQ(chain.size(), 10u);
        EXPECT_EQ(chain.back(), last);
        uint32_t end = 0;
        ASSERT_EQ(fs->GetFatEntry(last, &end), api::OK);
        EXPECT_EQ(end, VORN::FAT_END_OF_CHAIN);
        EXPECT_EQ(fs->GetFreeClusters(), freeBefore - 10);
        // The FAT and the bitmap of used clusters must change together, so both are checked
        // against the same chain.
        for (uint32_t c : chain) EXPECT_TRUE(fs->GetBitmap()->IsUsed(c, 1));
        ASSERT_EQ(fs->FreeChain(first, 0, &last), api::OK);
        EXPECT_EQ(fs->GetFreeClusters(), freeBefore);
        for (uint32_t c : chain) {
            // The start value of 1 makes sure that the zero checked below was really stored by the
            // call.
            uint32_t v = 1;
            ASSERT_EQ(fs->GetFatEntry(c, &v), api::OK);
            EXPECT_EQ(v, 0u);
        }

        // D.BIN grows after its own last cluster, then is cut back.
        const uint64_t inode = FlsInode(image, "D.BIN");
        const auto sectors = IstatSectors(image, inode);
        ASSERT_FALSE(sectors.empty());
        const uint32_t d = ClusterOfSector(fs, sectors[0]);
        const auto original = Chain(fs, d);
        uint32_t tail = 0;
        ASSERT_EQ(fs->FindLastCluster(d, &tail), api::OK);
        ASSERT_EQ(fs->AllocateChain(tail, 3, &first, &last), api::OK);
        auto grown = Chain(fs, d);
        ASSERT_EQ(grown.size(), original.size() + 3);
        EXPECT_EQ(grown[original.size()], first);
        EXPECT_TRUE(fs->GetBitmap()->IsUsed(tail + 1, 1));
        uint32_t kept = 0;
        // The second argument is the number of clusters to keep. The last one kept is answered and
        // must become the end of the chain again, which the comparison with the original chain
        // shows.
        ASSERT_EQ(fs->FreeChain(d, uint32_t(original.size()), &kept), api::OK);
        EXPECT_EQ(kept, tail);
        EXPECT_EQ(Chain(fs, d), original);
        EXPECT_EQ(fs->GetFreeClusters(), freeBefore);

        // More than is free: nothing changes.
        EXPECT_EQ(fs->AllocateChain(tail, uint32_t(freeBefore + 1), &first, &last), api::ERR_FS_NOCLUSTERS);
        EXPECT_EQ(fs->GetFreeClusters(), freeBefore);
        EXPECT_EQ(Chain(fs, d), original);
        EXPECT_TRUE(m.Logged("Can not allocate"));

        // Keeping the whole chain frees nothing; keeping more is a broken chain.
        ASSERT_EQ(fs->FreeChain(d, uint32_t(original.size()), &kept), api::OK);
        EXPECT_EQ(kept, original.back());
        EXPECT_EQ(fs->FreeChain(d, uint32_t(original.size() + 1), &kept), api::ERR_INCONSISTENT);
        // Cluster 1 lies below the first data cluster and can't start a chain. A request for zero
        // clusters, on the next line, is a wrong argument and not an empty success.
        EXPECT_EQ(fs->FreeChain(1, 0, &kept), api::ERR_INCONSISTENT);
        EXPECT_EQ(fs->AllocateChain(0, 0, &first, &last), api::ERR_INVALIDARG);
        ASSERT_EQ(fs->Flush(0), api::OK);
    }
    EXPECT_EQ(ReadImage(image), before); // every entry came back to its old value
    EXPECT_EQ(Fsck(image), 0);

    // A chain that stays allocated is what fsck.fat then finds, and the
    // copies of the FAT agree.
    {
        FatDevice dev(image, true);
        Mounted m(&dev, &VORN::CreateFat16FileSystem);
        ASSERT_EQ(m.status, api::OK);
        uint32_t first = 0, last = 0;
        // No directory entry refers to these 7 clusters, which is what makes fsck.fat report them.
        // Flush isn't called, so the checks after the block rely on the entries having reached the
        // image once mount and device are gone.
        ASSERT_EQ(m.fs->AllocateChain(0, 7, &first, &last), api::OK);
    }
    EXPECT_TRUE(FatCopiesEqual(image));
    std::string out;
    EXPECT_NE(Fsck(image, &out), 0);
    EXPECT_NE(out.find("Reclaimed 7 unused clusters"), std::string::npos) << out;
}

// Moving the middle of a file's chain: the data follow, the FAT links the
// new clusters in, and mtools reads the same bytes back.
TEST_F(FatTable, MovedClustersKeepTheFileData) {
    const std::string image = Fragmented(20 << 20, "-F 16 -s 1");
    ASSERT_FALSE(image.empty());
    const std::string& data = contents["D.BIN"];
    {
        FatDevice dev(image, true);
        Mounted m(&dev, &VORN::CreateFat16FileSystem);
        ASSERT_EQ(m.status, api::OK);
        VORN::CFileSystemFat* fs = m.fs;
        const auto sectors = IstatSectors(image, FlsInode(image, "D.BIN"));
        ASSERT_FALSE(sectors.empty());
        const uint32_t first = ClusterOfSector(fs, sectors[0]);
        const auto before = Chain(fs, first);
        // Positions 2 to 9 are moved, so 12 clusters leave at least two unmoved on each side and
        // both joints of the chain are tested. D.BIN has 40.
        ASSERT_GE(before.size(), 12u);
        // Eight free clusters for clusters 2 to 9 of the file.
        uint32_t destination = 0, length = 0;
        // The last argument asks for all 8 in one run or a failure, because the move below needs
        // one contiguous destination. The search starts near the end of the volume, away from the
        // files.
        ASSERT_EQ(fs->AllocateRun(fs->GetClusterEnd() - 100, 8, &destination, &length, true), api::OK);
        VORN::CRunList runs(fs->GetMemoryManager(), VORN::CRunList::NO_LIMIT);
        struct Seen {
            uint32_t calls = 0, clusters = 0;
        } seen;
        // The count is summed over the calls, so the check holds whether the move comes in one
        // piece or several. The counters arrive through the last parameter, as the lambda captures
        // nothing.
        auto callback = [](void*, uint32_t, uint32_t, uint32_t, uint32_t count, void* data) -> api::status_t {
            auto* s = static_cast<Seen*>(data);
            ++s->calls;
            s->clusters += count;
            return api::OK;
        };
        ASSERT_EQ(fs->MoveRun(first, 2, destination, 8, &runs, nullptr, callback, &seen, false), api::OK);
        EXPECT_EQ(seen.clusters, 8u);
        // The move leaves the old clusters marked as used, and the caller releases them. They go
        // one by one because the old positions needn't be neighbours: the file is fragmented.
        for (uint32_t i = 2; i < 10; ++i) fs->MarkClusters(before[i], 1, false);
        const auto after = Chain(fs, first);
        ASSERT_EQ(after.size(), before.size());
        for (size_t i = 0; i < after.size(); ++i)
            EXPECT_EQ(after[i], i >= 2 && i < 10 ? destination + uint32_t(i) - 2 : before[i]);
        // The run list answers the new places; a fresh walk reads the same data.
        std::vector<char> buffer(data.size());
        uint64_t done = 0;
        ASSERT_EQ(fs->TransferFileData(&runs, first, 0, data.size(), buffer.data(), false, &done), api::OK);
        EXPECT_EQ(std::string(buffer.data(), data.size()), data);
        // The list used for the move could be right while the FAT is wrong. An empty list has to
        // be filled from the FAT, so it checks the links themselves.
        VORN::CRunList fresh(fs->GetMemoryManager(), VORN::CRunList::NO_LIMIT);
        ASSERT_EQ(fs->LoadRunsFrom(&fresh, first, 0, uint32_t(after.size())), api::OK);
        for (uint32_t v = 0; v < after.size(); ++v) {
            uint32_t lcn = 0, left = 0;
            ASSERT_TRUE(fresh.Lookup(v, &lcn, &left, nullptr, nullptr));
            EXPECT_EQ(lcn, after[v]);
        }
        // A callback's refusal stops the copy and is answered.
        auto refuse = [](void*, uint32_t, uint32_t, uint32_t, uint32_t, void*) -> api::status_t {
            return api::ERR_USERBREAK;
        };
        // The destination now holds position 2 of the file, and the copy would put position 0 over
        // it. The comparison of D.BIN after the block would therefore fail if the refused copy had
        // still written.
        EXPECT_EQ(fs->CopyClusters(first, 0, destination, 1, &runs, nullptr, refuse, nullptr, false), api::ERR_USERBREAK);
    }
    EXPECT_EQ(Fsck(image), 0);
    EXPECT_TRUE(FatCopiesEqual(image));
    ASSERT_EQ(RunCommand("mcopy -o -i " + Quote(image) + " ::/D.BIN " + Quote(dir / "out")), 0);
    EXPECT_EQ(ReadImage(dir / "out"), std::vector<uint8_t>(data.begin(), data.end()));
}

// A mount again keeps the changes of the FAT cache: they are written first
// and the new scan counts them.
TEST_F(FatTable, MountAgainKeepsCachedChanges) {
    const std::string image = dir / "m.img";
    ASSERT_TRUE(MakeFat(image, 20 << 20, "-F 16 -s 1"));
    FatDevice dev(ReadImage(image));
    Mounted m(&dev, &VORN::CreateFat16FileSystem);
    ASSERT_EQ(m.status, api::OK);
    const uint64_t freeBefore = m.fs->GetFreeClusters();
    VORN::CDir* root = m.fs->GetRoot();
    // Only the FAT entry is set here. The drop of the free count by one is then the work of the
    // new scan, which can see the entry only if the cached change was written before.
    ASSERT_EQ(m.fs->SetFatEntry(500, VORN::FAT_END_OF_CHAIN), api::OK);
    ASSERT_EQ(m.fs->ReInit(0, nullptr), api::OK);
    // The root directory object must stay the same one, so that pointers to it taken before the
    // new mount remain usable.
    EXPECT_EQ(m.fs->GetRoot(), root);
    EXPECT_EQ(m.fs->GetFreeClusters(), freeBefore - 1);
    uint32_t v = 0;
    ASSERT_EQ(m.fs->GetFatEntry(500, &v), api::OK);
    EXPECT_EQ(v, VORN::FAT_END_OF_CHAIN);
}

// A volume whose largest free run is 4 clusters gives a chain of 10 as runs
// of 4, 4 and 2, each request limited by the run before.
TEST_F(FatTable, FragmentedFreeSpaceIsFilledWithFallingRuns) {
    const std::string image = dir / "r.img";
    ASSERT_TRUE(MakeFat(image, 20 << 20, "-F 16 -s 1"));
    FatDevice dev(ReadImage(image));
    Mounted m(&dev, &VORN::CreateFat16FileSystem);
    ASSERT_EQ(m.status, api::OK);
    VORN::CFileSystemFat* fs = m.fs;
    uint32_t first = 0, length = 0;
    // Each round asks for everything that is free and takes whatever run it gets, until the volume
    // is full. The three holes opened next are then the only free space, 12 clusters in all.
    while (fs->GetFreeClusters())
        ASSERT_EQ(fs->AllocateRun(2, uint32_t(fs->GetFreeClusters()), &first, &length, false), api::OK);
    for (uint32_t at : {100u, 200u, 300u}) fs->MarkClusters(at, 4, false);
    uint32_t last = 0;
    ASSERT_EQ(fs->AllocateChain(0, 10, &first, &last), api::OK);
    // The third hole gives only the 2 clusters still needed, which leaves 302 and 303 free for the
    // requests below.
    const std::vector<uint32_t> expected = {100, 101, 102, 103, 200, 201, 202, 203, 300, 301};
    EXPECT_EQ(Chain(fs, first), expected);
    EXPECT_EQ(fs->GetFreeClusters(), 2u);
    // Nothing left for 3: the chain is undone, the predecessor keeps its end mark.
    uint32_t f2 = 0, l2 = 0;
    // Three are wanted and two are free, so a run can be found before the request fails. The
    // unchanged chain and count show that it was given back and that 301 still ends the chain.
    EXPECT_EQ(fs->AllocateChain(last, 3, &f2, &l2), api::ERR_FS_NOCLUSTERS);
    EXPECT_EQ(Chain(fs, first), expected);
    EXPECT_EQ(fs->GetFreeClusters(), 2u);
    // An exact request takes a whole run or nothing.
    EXPECT_EQ(fs->AllocateRun(2, 3, &f2, &l2, true), api::ERR_FS_NOCLUSTERS);
    ASSERT_EQ(fs->AllocateRun(2, 2, &f2, &l2, true), api::OK);
    EXPECT_EQ(f2, 302u);
}

TEST_F(FatTable, EntryFormatsOfTheThreeWidths) {
    struct Case {
        const char* title;
        uint64_t size;
        const char* options;
    };
    for (const Case& c : {Case{"FAT12", 4 << 20, "-F 12"}, Case{"FAT16", 20 << 20, "-F 16"},
                          Case{"FAT32", 40 << 20, "-F 32 -s 1"}}) {
        SCOPED_TRACE(c.title);
        const std::string image = dir / "e.img";
        ASSERT_TRUE(MakeFat(image, c.size, c.options));
        FatDevice dev(ReadImage(image));
        Mounted m(&dev, WidthOf(c.title).factory);
        ASSERT_EQ(m.status, api::OK);
        VORN::CFileSystemFat* fs = m.fs;
        // Neighbours sharing bytes keep their values.
        ASSERT_EQ(fs->SetFatEntry(4, 0x123), api::OK);
        ASSERT_EQ(fs->SetFatEntry(5, 0xABC), api::OK);
        ASSERT_EQ(fs->SetFatEntry(6, 0x456), api::OK);
        uint32_t v = 0;
        ASSERT_EQ(fs->GetFatEntry(4, &v), api::OK);
        EXPECT_EQ(v, 0x123u);
        ASSERT_EQ(fs->GetFatEntry(5, &v), api::OK);
        EXPECT_EQ(v, 0xABCu);
        ASSERT_EQ(fs->GetFatEntry(6, &v), api::OK);
        EXPECT_EQ(v, 0x456u);
        // Bad and end marks in every width read in the 28-bit form.
        const uint32_t top = std::string(c.title) == "FAT12" ? 0xFFF : std::string(c.title) == "FAT16" ? 0xFFFF
                                                                                                         : 0x0FFFFFFF;
        // These are the bad mark, the lowest end mark and the highest one. On FAT16 0xFFF7 must
        // read as 0x0FFFFFF7 and 0xFFF8 as 0x0FFFFFF8, so callers can compare with one set of
        // values for all widths.
        for (uint32_t mark : {top - 8, top - 7, top}) {
            ASSERT_EQ(fs->SetFatEntry(5, mark), api::OK);
            ASSERT_EQ(fs->GetFatEntry(5, &v), api::OK);
            EXPECT_EQ(v, 0x0FFFFFFF - (top - mark));
        }
        ASSERT_EQ(fs->GetFatEntry(4, &v), api::OK);
        EXPECT_EQ(v, 0x123u);
        // The top bits of a FAT32 entry are cleared on writing.
        ASSERT_EQ(fs->SetFatEntry(7, 0x1FFFFFFF), api::OK);
        ASSERT_EQ(fs->GetFatEntry(7, &v), api::OK);
        EXPECT_EQ(v, 0x0FFFFFFFu);
        // The entries are still in the cache; without this step the raw bytes checked below would
        // be the old ones.
        ASSERT_EQ(fs->WriteDirtyFragments(), api::OK);
        const uint8_t* fat = dev.Bytes().data() + uint64_t(fs->GetReservedSectors()) * 512;
        if (top == 0x0FFFFFFF) {
            // Entry 7 of 4 bytes each starts at byte 28.
            EXPECT_EQ(VORN::FatGet32(fat + 28), 0x0FFFFFFFu);
        }
        if (top == 0xFFF) {
            // Entry 4 has an even number, so it is the low 12 bits of the word at byte 6. The
            // upper 4 bits are part of entry 5 and are masked off.
            EXPECT_EQ(VORN::FatGet16(fat + 6) & 0xFFF, 0x123u);
        }
        // An entry that names itself is refused; a loop is a broken chain.
        EXPECT_EQ(fs->SetFatEntry(9, 9), api::ERR_INCONSISTENT);
        ASSERT_EQ(fs->SetFatEntry(10, 11), api::OK);
        ASSERT_EQ(fs->SetFatEntry(11, 10), api::OK);
        uint32_t count = 0, last = 0;
        // A loop never reaches an end mark, so the walk has to give up by itself even though the
        // limit passed in is practically endless.
        EXPECT_EQ(fs->ClusterAtIndex(10, 0xFFFFFFFF, &count, &last), api::ERR_INCONSISTENT);
        EXPECT_EQ(fs->FindLastCluster(10, &last), api::ERR_INCONSISTENT);
        EXPECT_EQ(fs->FreeChain(10, 0, &last), api::ERR_INCONSISTENT); // the loop ends at a freed cluster
        // The error doesn't bring the entries back: cluster 10 stays free although the call
        // failed.
        ASSERT_EQ(fs->GetFatEntry(10, &v), api::OK);
        EXPECT_EQ(v, 0u);
    }
}

TEST_F(FatTable, FreedClustersAreDiscardedUntilTheDeviceRefuses) {
    const std::string image = dir / "d.img";
    ASSERT_TRUE(MakeFat(image, 20 << 20, "-F 16 -s 1"));
    for (bool accept : {true, false}) {
        SCOPED_TRACE(accept);
        // Each round mounts its own copy of the empty volume, so allocation starts at cluster 2
        // again and the numbers below hold for both.
        FatDevice dev(ReadImage(image));
        dev.acceptDiscards = accept;
        Mounted m(&dev, &VORN::CreateFat16FileSystem);
        ASSERT_EQ(m.status, api::OK);
        VORN::CFileSystemFat* fs = m.fs;
        uint32_t a = 0, b = 0, last = 0;
        // Chain 2-4, then 10-11 (5-9 taken between).
        ASSERT_EQ(fs->AllocateChain(0, 3, &a, &last), api::OK);
        ASSERT_EQ(fs->AllocateChain(0, 5, &b, &last), api::OK);
        // Cluster 4 ends the first chain, but 5 to 9 are taken, so the extension lands on 10 and
        // 11 and the hint moves to 12.
        ASSERT_EQ(fs->AllocateChain(4, 2, &b, &last), api::OK);
        EXPECT_EQ(b, 10u);
        EXPECT_EQ(fs->GetAllocHint(), 12u);
        // Keeping one cluster frees 3, 4, 10 and 11. They form two separate runs and so two
        // discards, in chain order.
        ASSERT_EQ(fs->FreeChain(a, 1, &last), api::OK);
        if (accept) {
            const uint64_t cs = fs->GetBytesPerCluster();
            const std::vector<std::pair<uint64_t, uint64_t>> expected = {{fs->ClusterOffset(3), 2 * cs},
                                                                         {fs->ClusterOffset(10), 2 * cs}};
            EXPECT_EQ(dev.discards, expected);
            EXPECT_TRUE(m.Logged("DiscardClusters: 3 2"));
        } else {
            // The refusal of the first run sets the volume flag, and the second run is freed
            // without asking the device again.
            EXPECT_EQ(dev.discardCalls, 1u);
            EXPECT_TRUE(fs->GetVolumeFlags() & VORN::FAT_VOL_NO_DISCARD);
        }
        // The run that ended at the hint moved it back.
        EXPECT_EQ(fs->GetAllocHint(), 10u);
        ASSERT_EQ(fs->FreeChain(5, 0, &last), api::OK);
        // Clusters 5 to 9 are one run and add a single call to the two before. After a refusal the
        // count stays at 1.
        EXPECT_EQ(dev.discardCalls, accept ? 3u : 1u);
    }
}

TEST_F(FatTable, PartialClusterTransfersTouchOnlyTheirSectors) {
    const std::string image = dir / "p.img";
    ASSERT_TRUE(MakeFat(image, 20 << 20, "-F 16 -s 4"));
    FatDevice dev(ReadImage(image));
    Mounted m(&dev, &VORN::CreateFat16FileSystem);
    ASSERT_EQ(m.status, api::OK);
    VORN::CFileSystemFat* fs = m.fs;
    uint32_t first = 0, last = 0;
    ASSERT_EQ(fs->AllocateChain(0, 3, &first, &last), api::OK);
    VORN::CRunList runs(fs->GetMemoryManager(), VORN::CRunList::NO_LIMIT);
    std::string text(100, 0);
    for (size_t i = 0; i < text.size(); ++i) text[i] = char('a' + i % 26);
    // The requests of mount and allocation are dropped, so the lists below hold just those of the
    // transfer.
    dev.reads.clear();
    dev.writes.clear();
    uint64_t done = 0;
    // Bytes 10 to 109 lie inside the first sector. That sector has to be read, changed and written
    // back whole, and the other 3 sectors of the cluster must not be written.
    ASSERT_EQ(fs->TransferFileData(&runs, first, 10, text.size(), text.data(), true, &done), api::OK);
    EXPECT_EQ(done, text.size());
    ASSERT_EQ(dev.writes.size(), 1u);
    EXPECT_EQ(dev.writes[0], std::make_pair(fs->ClusterOffset(first), uint64_t(512)));
    EXPECT_EQ(dev.reads.back(), std::make_pair(fs->ClusterOffset(first), uint64_t(512)));
    // Read back into a buffer off the 8-byte grid, across a cluster end too.
    alignas(8) char buffer[4096 + 16];
    ASSERT_EQ(fs->TransferFileData(&runs, first, 10, text.size(), buffer + 1, false, &done), api::OK);
    EXPECT_EQ(std::string(buffer + 1, text.size()), text);
    const uint64_t cs = fs->GetBytesPerCluster();
    std::string across(300, 'z');
    // With clusters of 2048 bytes this starts at 1948: 100 bytes go to the first cluster and 200
    // to the second.
    ASSERT_EQ(fs->TransferFileData(&runs, first, cs - 100, across.size(), across.data(), true, &done), api::OK);
    ASSERT_EQ(fs->TransferFileData(&runs, first, cs - 100, across.size(), buffer + 3, false, &done), api::OK);
    EXPECT_EQ(std::string(buffer + 3, across.size()), across);
    // Whole clusters go in one request per run.
    std::vector<char> big(3 * cs, 'q');
    dev.writes.clear();
    VORN::CRunList fresh(fs->GetMemoryManager(), VORN::CRunList::NO_LIMIT);
    // The three clusters follow each other on the disk, so the transfer needs one write and not
    // three.
    ASSERT_EQ(fs->TransferFileData(&fresh, first, 0, big.size(), big.data(), true, &done), api::OK);
    EXPECT_EQ(dev.writes.size(), 1u);
    // Past the chain's end is a broken chain.
    EXPECT_EQ(fs->TransferFileData(&runs, first, 3 * cs, 10, buffer, false, &done), api::ERR_INCONSISTENT);
}

TEST_F(FatTable, MountScanReportsEntriesBeyondTheVolume) {
    const std::string image = dir / "s.img";
    ASSERT_TRUE(MakeFat(image, 20 << 20, "-F 16 -s 1"));
    auto bytes = ReadImage(image);
    // Bytes 14 and 15 hold the number of reserved sectors, and the first FAT starts right behind
    // them.
    const uint32_t reserved = VORN::FatGet16(bytes.data() + 14);
    uint64_t freeBefore = 0;
    uint32_t clusterEnd = 0;
    {
        // The unchanged image is mounted first to learn its free count and cluster limit, which
        // the damaged entries and the checks below are built on.
        FatDevice dev(bytes);
        Mounted m(&dev, &VORN::CreateFat16FileSystem);
        ASSERT_EQ(m.status, api::OK);
        freeBefore = m.fs->GetFreeClusters();
        clusterEnd = m.fs->GetClusterEnd();
    }
    // Twelve entries point past the volume, two hold reserved values.
    for (uint32_t i = 0; i < 12; ++i) VORN::FatPut16(bytes.data() + reserved * 512 + (100 + i) * 2, clusterEnd + 5);
    // 0xFFF2 lies between the cluster numbers and the bad mark 0xFFF7, so it is reported as a
    // different kind of error.
    for (uint32_t i = 0; i < 2; ++i) VORN::FatPut16(bytes.data() + reserved * 512 + (200 + i) * 2, 0xFFF2);
    FatDevice dev(bytes);
    Mounted m(&dev, &VORN::CreateFat16FileSystem);
    ASSERT_EQ(m.status, api::OK);
    // Damaged entries aren't zero and count as used: 12 and 2 make the 14 missing from the free
    // count. The mount itself still succeeds.
    EXPECT_EQ(m.fs->GetFreeClusters(), freeBefore - 14);
    // Ten entries are logged one by one, and the other two appear only in the total of 12 given by
    // the summary.
    EXPECT_EQ(m.CountLogged("FAT is incorrect (out of disk): r="), 10u);
    EXPECT_TRUE(m.Logged("Too may errors (12) of type \"FAT is incorrect (out of disk)\""));
    EXPECT_EQ(m.CountLogged("FAT cluster is reserved: r="), 2u);
    EXPECT_FALSE(m.Logged("Too many errors"));
}

} // namespace

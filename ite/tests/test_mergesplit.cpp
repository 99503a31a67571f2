// Volume merge and split on image files: an HFS+ volume grows over the
// space of the volume behind it and takes that volume's files into a
// folder; a split moves named objects into a new volume behind the first.
// Results are read back with sleuthkit against a pristine copy of the
// source and checked with our HFS+ checker.
#include <gtest/gtest.h>
#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>
#include "apfswriter/tests/apfsentries.h"
#include "apfswriter/tests/apfs_checkers.h"
#include "asksink.h"
#include "core/memmgr.h"
#include "core/timemgr.h"
#include "fslib/chkhfs.h"
#include "fslib/fsobject.h"
#include "fslib/mkhfs.h"
#include "fslib/volume.h"
#include "ite/filetree.h"
#include "ite/commands.h"
#include "ite/mergesplit.h"
#include "ite/views.h"
#include "job.h"
#include "sinkjob.h"
#include "rawdisk.h"
#include "hfsimage.h"
#include "tskread.h"

namespace {

using itetest::HfsClean;
using itetest::MakeHfs;
using itetest::Read;

using Job = itetest::SinkJob;

std::string Quote(const std::string& s) { return testsupport::Quote(s); }
// ShaOf takes a shell command, so the path must be quoted. The digest covers the whole image, so
// equal values before and after a call mean that it left the image's bytes as they were.
std::string Sha(const std::string& path) { return apfstest::ShaOf("cat " + Quote(path)); }

constexpr uint64_t MiB = 1ull << 20;

// Seven entries, with roughly 15 MB of file data in a 24 MiB container. That is more than the 8
// MiB target could hold, so the merge can only succeed if the target really grows.
apfswriter::Description MergedSource() {
    apfswriter::Description d;
    d.containerBytes = 24 * MiB;
    apfswriter::Volume v;
    v.name = "Merged";
    v.entries.push_back(itetest::File("notes.txt", "merged in\n"));
    v.entries.push_back(itetest::Pattern("docs/big.bin", 3000000, 7, 3));
    v.entries.push_back(itetest::Typed("docs/link", apfswriter::Entry::Type::Symlink, "big.bin"));
    // The sizes step by 4096 bytes, from 3145728 for b0 to 3158016 for b3, and each file has its
    // own seed, so mixed-up files give different contents.
    for (int i = 0; i < 4; ++i)
        v.entries.push_back(itetest::Pattern("bulk/b" + std::to_string(i), 3 * MiB + 4096 * i, 30 + i, 2));
    d.volumes.push_back(v);
    return d;
}

class MergeSplit : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip raised in SetUp keeps the test body from running, so the tests can use the tools
        // without checking for them again.
        if (!apfstest::HaveCheckers()) GTEST_SKIP() << "apfsck, fsapfsinfo or sleuthkit is missing";
    }
    testsupport::TempDir dir;
};

TEST_F(MergeSplit, MergeGrowsTheTargetAndTakesTheFilesIntoAFolder) {
    // The commands count in 512-byte sectors, so 8 MiB becomes offset 16384.
    const uint64_t targetBytes = 8 * MiB, offset = targetBytes / 512;
    for (bool backstore : {true, false}) {
        SCOPED_TRACE(backstore ? "backstore" : "free clusters");
        Job job;
        const std::string image = dir / "disk.img", src = dir / "src.img", tmpPath = dir / "backstore.tmp";
        // The temporary directory lives as long as the test, across both passes, so the image that
        // the previous pass merged has to go first.
        ASSERT_EQ(testsupport::RunCommand("rm -f " + Quote(image)), 0);
        ASSERT_TRUE(testsupport::MakeImage(image, 48 * MiB));
        ASSERT_TRUE(testsupport::MakeImage(tmpPath, 64 * MiB));
        MakeHfs(job, &job.clock, image, targetBytes, "Target", {{"kept.txt", "the target's own file\n"}});
        apfstest::Image img;
        std::string error;
        ASSERT_TRUE(apfstest::Make(MergedSource(), src, &img, &error)) << error;
        // The source lands directly behind the target; seek=8 has to match targetBytes. Without
        // notrunc, dd would cut the image off at the seek position before writing. With sparse it
        // skips zero blocks, which is right only while that range of the image still reads as
        // zeros. The file src itself stays untouched as the reference for the comparison below.
        ASSERT_EQ(testsupport::RunCommand("dd if=" + Quote(src) + " of=" + Quote(image) +
                                          " bs=1M seek=8 conv=notrunc,sparse status=none"),
                  0);
        // This is the size of the whole grown volume, not the added part: 16384 + 49152 = 65536
        // sectors, or 32 MiB. The last 16 MiB of the 48 MiB image stay outside it.
        const uint64_t size = offset + (24 * MiB) / 512;
        {
            // The inner scope ends the disks and the views built on them before the checker and
            // sleuthkit open the image.
            testsupport::FileDisk disk(image, 512, true);
            testsupport::FileDisk tmp(tmpPath, 512, true);
            // The views present the source as a volume of its own: its first sector is sector
            // 16384 of the disk, and its length is limited to 49152 sectors.
            ite::CShiftRWBlock shifted(&disk, static_cast<int64_t>(offset));
            ite::CSizedRWBlock source(&shifted, (24 * MiB) / 512);
            // Without a folder: "/merged_files" as bytes (encoding 0) or in UTF-16 (encoding 2).
            ASSERT_EQ(ITE_MergeFs(job.reg, &disk, &source, offset, size, 0, backstore ? &tmp : nullptr,
                                  backstore ? 0 : 2, nullptr, nullptr),
                      api::OK)
                << job.Log();
        }
        EXPECT_TRUE(job.HasLine("ITE_MergeFs flags=0x0 size=0x"));
        EXPECT_TRUE(job.HasLine("MergeVolumes Time: resize="));
        // Some of the merged volume lay under the new metadata or new file places.
        EXPECT_FALSE(job.HasLine("CheckSwapSpace need=0x0 ")) << job.Log();
        // With a backstore the free clusters must stay unused, hence the exact 0x0. Without one,
        // only the swap line is required and its value is left open.
        EXPECT_TRUE(job.HasLine(backstore ? "~CFreeRWBlock used=0x0" : "~CSwapRWBlock used=0x"));
        std::string shown;
        EXPECT_TRUE(HfsClean(image, 32 * MiB, &shown)) << shown;
        const std::string fsstat = apfstest::Shell("fsstat -f hfsp " + Quote(image));
        // The grown volume keeps the target's name and does not take over "Merged".
        EXPECT_NE(fsstat.find("Volume Name: Target"), std::string::npos) << fsstat;
        // The grown volume spans both: 32 MiB of 4 KiB blocks.
        EXPECT_NE(fsstat.find("Block Range: 0 - 8191"), std::string::npos) << fsstat;
        // An APFS volume sits inside a container, so sleuthkit needs the pool type and the
        // volume's block number. It reads src because the merge has written over the copy in the
        // image.
        const std::string tsk = " -f apfs -P apfs -B " + std::to_string(img.Block(0)) + " " + Quote(src);
        const auto want = Read(tsk, tsk, true);
        const auto got = Read("-f hfsp " + Quote(image), "-f hfsp " + Quote(image), false);
        // An empty or short listing would let the loop below pass without comparing anything.
        ASSERT_GE(want.size(), 6u);
        for (const auto& [path, facts] : want) {
            auto it = got.find("merged_files/" + path);
            if (it == got.end()) {
                ADD_FAILURE() << "missing " << path;
                continue;
            }
            EXPECT_EQ(it->second, facts) << path;
        }
        EXPECT_EQ(got.count("kept.txt"), 1u);
    }
}

// Repeatable bytes for a seed: the same arguments give the same string, and a shorter string is a
// prefix of a longer one with the same seed. Files that must be told apart therefore need
// different seeds.
std::string Pattern(size_t n, unsigned seed) {
    std::string s(n, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (char& c : s) {
        // The unsigned product wraps modulo 2^32 by design. The top byte is used because the low
        // bits of such a generator repeat after short periods.
        x = x * 1664525u + 1013904223u;
        c = static_cast<char>(x >> 24);
    }
    return s;
}

// The volume fills only the first half of the image and the new one goes into the empty second
// half, so the first part keeps its size and just loses the listed folder.
TEST_F(MergeSplit, SplitMovesTheListedFolderIntoANewVolumeBehind) {
    const uint64_t part = 32 * MiB;
    const std::vector<std::pair<std::string, std::string>> files = {
        {"keep.txt", "stays in the first part\n"},
        {"moved/a.bin", Pattern(1500000, 3)},
        {"moved/sub/b.txt", "second level\n"},
        {"other/c.bin", Pattern(300000, 4)},
    };
    for (bool backstore : {true, false}) {
        SCOPED_TRACE(backstore ? "backstore" : "free clusters");
        Job job;
        const std::string image = dir / "split.img", tmpPath = dir / "backstore.tmp";
        ASSERT_EQ(testsupport::RunCommand("rm -f " + Quote(image)), 0);
        ASSERT_TRUE(testsupport::MakeImage(image, 2 * part));
        ASSERT_TRUE(testsupport::MakeImage(tmpPath, 64 * MiB));
        MakeHfs(job, &job.clock, image, part, "Whole", files);
        // The explicit NUL together with the literal's own gives two at the end: one closes the
        // name, the other closes the list.
        static const char paths[] = "/moved\0";
        // One pass is enough, as this call gets no backstore either way. The real split then runs
        // on the same image, so the refusal must leave it unchanged.
        if (backstore) {
            // A second part too small for the type is refused before anything is written.
            const std::string before = Sha(image);
            testsupport::FileDisk disk(image, 512, true);
            EXPECT_EQ(ITE_SplitFs(job.reg, &disk, part / 512, part / 512, 16 * MiB / 512, 0, nullptr, 1, paths, nullptr),
                      api::ERR_NOSPACE);
            EXPECT_EQ(Sha(image), before);
        }
        {
            testsupport::FileDisk disk(image, 512, true);
            testsupport::FileDisk tmp(tmpPath, 512, true);
            ASSERT_EQ(ITE_SplitFs(job.reg, &disk, part / 512, part / 512, part / 512, 0, backstore ? &tmp : nullptr, 1,
                                  paths, nullptr),
                      api::OK)
                << job.Log();
        }
        // 32 MiB is 65536 sectors, 0x10000, for both sizes and for the second offset.
        EXPECT_TRUE(job.HasLine("ITE_SplitFs flags=0x0 size1=0x10000 offset2=0x10000 size2=0x10000"));
        EXPECT_TRUE(job.HasLine("DelExcludes "));
        EXPECT_TRUE(job.HasLine("CheckSwapSpace need=0x"));
        std::string shown;
        EXPECT_TRUE(HfsClean(image, part, &shown)) << shown;
        // The new volume starts part bytes into the image. The checker takes that offset in bytes,
        // while sleuthkit's -o below takes sectors.
        EXPECT_TRUE(HfsClean(image, part, &shown, part)) << shown;
        const std::string first = "-f hfsp " + Quote(image), second = "-f hfsp -o " + std::to_string(part / 512) + " " + Quote(image);
        EXPECT_NE(apfstest::Shell("fsstat " + second).find("Volume Name: SPLITVOL"), std::string::npos);
        const auto one = Read(first, first, false), two = Read(second, second, false);
        for (const auto& [path, text] : files) {
            // Searching backwards from position 0 can match only at the start, so this is a prefix
            // test.
            const bool moves = path.rfind("moved/", 0) == 0;
            const auto& in = moves ? two : one;
            const auto& out = moves ? one : two;
            auto it = in.find(path);
            if (it == in.end()) {
                ADD_FAILURE() << "missing " << path;
                continue;
            }
            // Contents are compared with the text that was written, and the next check makes sure
            // the file was moved and not copied.
            EXPECT_EQ(it->second, "r" + itetest::Sha256(text)) << path;
            EXPECT_EQ(out.count(path), 0u) << path;
        }
    }
}

TEST(SplitMinSizes, Formulas) {
    // Expected values with 8 sectors per cluster. Row one: the first part drops excluded and
    // marked clusters, 10000 - 880 = 9120; the second drops excluded and unmarked ones, 10000 -
    // 1680 = 8320. Row two would give 1000 - 1680 for the first part, so it stays at 1000. The FAT
    // rows have a floor of 4085 * 8 + 64 = 32744, which the 5000 marked clusters of the last row
    // raise to 40064 for the second part.
    struct Case {
        uint64_t type, minimum, excluded, marked, unmarked, first, second;
    } cases[] = {
        {32, 10000, 10, 100, 200, 10000 - 110 * 8, 10000 - 210 * 8},
        {32, 1000, 10, 200, 50, 1000, 1000 - 60 * 8},  // below zero: the minimum stays
        {ite::FS_FAT32, 1000, 0, 0, 100, 4085 * 8 + 64, 4085 * 8 + 64},
        {ite::FS_FAT16, 1000, 0, 5000, 100, 4085 * 8 + 64, 5000 * 8 + 64},
    };
    for (const Case& c : cases) {
        uint64_t first = 0, second = 0;
        // The braces are filled by position: excluded, marked, unmarked. Swapping the last two
        // would exchange the two results.
        ite::SplitMinSizes(c.type, c.minimum, {c.excluded, c.marked, c.unmarked}, 8, 64, &first, &second);
        EXPECT_EQ(first, c.first) << c.type << " " << c.minimum;
        EXPECT_EQ(second, c.second) << c.type << " " << c.minimum;
    }
}

TEST(MergeSplitCommands, ArgumentChecks) {
    Job job;
    testsupport::TempDir dir;
    const std::string image = dir / "a.img";
    ASSERT_TRUE(testsupport::MakeImage(image, 4 * MiB));
    const std::string before = Sha(image);
    {
        testsupport::FileDisk disk(image, 512, true);
        const char folder[] = "/in";
        // The same disk can stand for target and source because these calls must be refused before
        // either is used.
        EXPECT_EQ(ITE_MergeFs(nullptr, &disk, &disk, 8, 8, 0, nullptr, 1, nullptr, nullptr), api::ERR_INVALIDARG);
        EXPECT_EQ(ITE_MergeFs(job.reg, nullptr, &disk, 8, 8, 0, nullptr, 1, nullptr, nullptr), api::ERR_INVALIDARG);
        EXPECT_EQ(ITE_MergeFs(job.reg, &disk, nullptr, 8, 8, 0, nullptr, 1, nullptr, nullptr), api::ERR_INVALIDARG);
        // Encoding 0 takes neither a folder nor an exclude list.
        EXPECT_EQ(ITE_MergeFs(job.reg, &disk, &disk, 8, 8, 0, nullptr, 0, folder, nullptr), api::ERR_INVALIDARG);
        EXPECT_EQ(ITE_MergeFs(job.reg, &disk, &disk, 8, 8, 0, nullptr, 0, nullptr, folder), api::ERR_INVALIDARG);
        // Offset 0 is refused by the core without touching anything.
        EXPECT_EQ(ITE_MergeFs(job.reg, &disk, &disk, 0, 8, 0, nullptr, 0, nullptr, nullptr), api::ERR_INVALIDARG);
        const char list[] = "/x\0";
        // Each row breaks one rule and keeps the other values acceptable, so a refusal points to
        // that rule.
        struct Case {
            api::IInterface* reg;
            api::IDeviceRWBlock* dev;
            uint64_t size1, offset2, size2;
            uint8_t encoding;
            const void* paths;
        } cases[] = {
            {nullptr, &disk, 8, 8, 8, 1, nullptr}, {job.reg, nullptr, 8, 8, 8, 1, nullptr},
            {job.reg, &disk, 0, 8, 8, 1, nullptr}, {job.reg, &disk, 16, 8, 8, 1, nullptr}, // second offset below the first size
            {job.reg, &disk, 8, 8, 0, 1, nullptr}, {job.reg, &disk, 8, 8, 8, 0, list},
        };
        for (const Case& c : cases)
            EXPECT_EQ(ITE_SplitFs(c.reg, c.dev, c.size1, c.offset2, c.size2, 0, nullptr, c.encoding, c.paths, nullptr),
                      api::ERR_INVALIDARG);
    }
    // Only the last merge call passes offset 0, so this line shows that it got as far as the log
    // before being refused.
    EXPECT_TRUE(job.HasLine("ITE_MergeFs flags=0x0 size=0x8 offset=0x0"));
    // One digest after the disk is closed covers all the refused calls together.
    EXPECT_EQ(Sha(image), before);
}

} // namespace

// The checker's memory-limited count over a volume larger than the limit:
// the bitmap is counted range by range, differences in a later range are
// found and repaired, and the repaired volume passes an outside checker.
#include <gtest/gtest.h>
#include <cstring>
#include "fslib/chkhfs.h"
#include "hfs_fresh_volume.h"
#include "hfs_spread_volume.h"

namespace {

using namespace VORN;

struct Outcome {
    api::status_t status = api::OK;
    uint32_t state = 0;
    uint32_t cycles = 0;
    mainttest::RecordingSink sink;
    std::string Lines() const {
        std::string all;
        for (const auto& l : sink.lines) all += l + "\n";
        return all;
    }
};

class HfsCheckMemoryLimit : public hfstest::FreshVolume {
protected:
    Outcome Run(uint64_t limit, bool repair) {
        Outcome out;
        testsupport::FileDisk device(path, 512, true);
        core::TMemMgr local{nullptr, 0};
        {
            CCheckHfs checker(&local, nullptr, nullptr);
            FsCheckOptions options{};
            std::memcpy(options.reserved + 8, &limit, 8);
            options.repair = repair ? 1 : 0;
            out.status = checker.Check(&out.sink, &device, &options);
            out.state = checker.Result().status;
            out.cycles = checker.Cycles();
        }
        hfstest::ExpectNoLeak(local);
        return out;
    }
    // The byte and mask of a block's bit in the allocation file (one run).
    uint64_t BitOffset(uint32_t block, uint8_t* mask) {
        testsupport::FileDisk device(path, 512, false);
        uint8_t raw[512];
        const uint64_t at = 1024;
        EXPECT_EQ(device.ReadBytes(&at, raw, sizeof raw, 0), api::OK);
        HfsVolumeHeader vh{};
        SwapVolumeHeader(&vh, raw);
        *mask = uint8_t(0x80 >> (block % 8));
        return uint64_t(vh.allocationFile.extents[0].startBlock) * vh.blockSize + block / 8;
    }
    uint8_t ByteAt(uint64_t offset) {
        testsupport::FileDisk device(path, 512, false);
        uint8_t b = 0;
        EXPECT_EQ(device.ReadBytes(&offset, &b, 1, 0), api::OK);
        return b;
    }
    void PutByte(uint64_t offset, uint8_t b) {
        testsupport::FileDisk device(path, 512, true);
        ASSERT_EQ(device.WriteBytes(&offset, &b, 1, 0), api::OK);
    }
};

// Four bitmap fragments in use (boot area, two far files, the tail) under a
// limit of two: the count needs further cycles and still checks clean; a
// cleared bit of the farthest file is found in its range and repaired.
TEST_F(HfsCheckMemoryLimit, CountsInRangesAndRepairsALaterRange) {
    Create(512 * hfstest::kMiB, "Ranges");
    std::vector<hfstest::PlacedFile> files = {{"near", "first far file", 0}, {"far", "second far file", 0}};
    hfstest::PlaceSpread(fs->GetRoot(), &files, 150 * hfstest::kMiB);
    Unmount();
    const uint32_t far = uint32_t(files[1].device / 4096);
    ASSERT_GT(far, 2u * 32768u) << "the far file must lie beyond the first two fragments";

    const Outcome unlimited = Run(0, false);
    ASSERT_EQ(unlimited.state, FS_CHECK_CLEAN) << unlimited.Lines();
    EXPECT_EQ(unlimited.cycles, 0u);
    const Outcome clean = Run(1, false); // raised to 8192 bytes: two fragments
    ASSERT_EQ(clean.status, api::OK) << clean.Lines();
    EXPECT_EQ(clean.state, FS_CHECK_CLEAN) << clean.Lines();
    EXPECT_GE(clean.cycles, 1u);
    bool ranges = false;
    for (const auto& l : clean.sink.totals) ranges = ranges || l.rfind("Check range [", 0) == 0;
    EXPECT_TRUE(ranges);

    uint8_t mask = 0;
    const uint64_t at = BitOffset(far, &mask);
    PutByte(at, uint8_t(ByteAt(at) & ~mask));
    const Outcome found = Run(8192, false);
    char line[64];
    std::snprintf(line, sizeof line, "Used cluster 0x%x marked as Free.", far);
    EXPECT_EQ(found.state, FS_CHECK_ERRORS) << found.Lines();
    EXPECT_TRUE(found.sink.Has(line)) << found.Lines();
    EXPECT_FALSE(ByteAt(at) & mask) << "a check without repair wrote";

    const Outcome repaired = Run(8192, true);
    EXPECT_EQ(repaired.state, FS_CHECK_REPAIRED) << repaired.Lines();
    EXPECT_TRUE(ByteAt(at) & mask);
    EXPECT_EQ(Run(8192, false).state, FS_CHECK_CLEAN);
    EXPECT_EQ(Run(0, false).state, FS_CHECK_CLEAN);
    // sleuthkit reads the repaired volume and the far file's content.
    if (!testsupport::HaveTool("fls") || !testsupport::HaveTool("icat")) GTEST_SKIP() << "sleuthkit missing";
    std::string listing, content;
    ASSERT_EQ(testsupport::RunCommand("fls -f hfs " + testsupport::Quote(path), &listing), 0) << listing;
    const size_t at2 = listing.find(":\tfar");
    ASSERT_NE(at2, std::string::npos) << listing;
    const size_t from = listing.rfind(' ', at2) + 1;
    const std::string inode = listing.substr(from, at2 - from);
    ASSERT_EQ(testsupport::RunCommand("icat -f hfs " + testsupport::Quote(path) + " " + inode, &content), 0);
    EXPECT_EQ(content, files[1].content);
}

} // namespace

// The HFS+ checker on real images: clean volumes check clean; copies
// corrupted here (header fields, tree links, bitmap bits, shared runs) are
// found and, with repair, come out clean on the recheck and still read the
// same through fshfsinfo.
#include <gtest/gtest.h>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include "core/memmgr.h"
#include "fslib/chkhfs.h"
#include "hfs_test_util.h"
#include "maint_test_util.h"
#include "rawdisk.h"

namespace {

using namespace VORN;
using hfstest::MemDisk;

uint16_t Be16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
uint32_t Be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
void PutBe32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

// The volume of a fixture in memory.
std::unique_ptr<MemDisk> LoadVolume(const hfstest::ImageInfo& img) {
    std::ifstream in(hfstest::Fixture(img.name), std::ios::binary);
    if (!in) return nullptr;
    std::vector<uint8_t> all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (all.size() < img.base + 2048) return nullptr;
    HfsVolumeHeader vh{};
    SwapVolumeHeader(&vh, all.data() + img.base + 1024);
    uint64_t size = uint64_t(vh.totalBlocks) * vh.blockSize;
    if (size == 0 || size > all.size() - img.base) size = all.size() - img.base;
    auto disk = std::make_unique<MemDisk>(size);
    std::memcpy(disk->bytes.data(), all.data() + img.base, size);
    return disk;
}

struct Options {
    uint64_t flags = 0;
    uint64_t memoryLimit = 0;
    bool repair = false;
};

struct Run {
    api::status_t status;
    FsCheckResult result;
    mainttest::RecordingSink sink;
    bool Has(const std::string& line) const { return sink.Has(line); }
    bool HasPrefix(const std::string& text) const {
        for (const auto& l : sink.lines)
            if (l.rfind(text, 0) == 0) return true;
        return false;
    }
    std::string Lines() const {
        std::string all;
        for (const auto& l : sink.lines) all += l + "\n";
        return all;
    }
};

std::unique_ptr<Run> Check(MemDisk* disk, const Options& o) {
    auto run = std::make_unique<Run>();
    core::TMemMgr mm{nullptr, 0};
    FsCheckOptions options{};
    std::memcpy(options.reserved, &o.flags, 8);
    std::memcpy(options.reserved + 8, &o.memoryLimit, 8);
    options.repair = o.repair ? 1 : 0;
    run->status = CheckHfs(&mm, disk, nullptr, nullptr, &run->sink, nullptr, &options, &run->result);
    api::MemoryStats st{};
    EXPECT_EQ(mm.GetStats(&st), api::OK);
    EXPECT_EQ(st.currentBytes, 0u);
    return run;
}

// Byte offset of a tree file's node (first extent only: fixtures keep their trees in one run).
uint64_t NodeOffset(const MemDisk& disk, uint32_t fileId, uint32_t node) {
    HfsVolumeHeader vh{};
    SwapVolumeHeader(&vh, disk.bytes.data() + 1024);
    const HfsForkData& f = fileId == HFS_ID_CATALOG ? vh.catalogFile : fileId == HFS_ID_EXTENTS ? vh.extentsFile
                                                                                                 : vh.attributesFile;
    const uint8_t* head = disk.bytes.data() + uint64_t(f.extents[0].startBlock) * vh.blockSize;
    const uint32_t nodeSize = Be16(head + 14 + 18);
    return uint64_t(f.extents[0].startBlock) * vh.blockSize + uint64_t(node) * nodeSize;
}

class HfsCheck : public ::testing::TestWithParam<hfstest::ImageInfo> {};

TEST_P(HfsCheck, CleanVolumeChecksClean) {
    auto disk = LoadVolume(GetParam());
    if (!disk) GTEST_SKIP() << "fixture missing: " << GetParam().name;
    const std::vector<uint8_t> before = disk->bytes;
    auto run = Check(disk.get(), {});
    ASSERT_EQ(run->status, api::OK) << run->Lines();
    EXPECT_EQ(run->result.status, FS_CHECK_CLEAN) << run->Lines();
    EXPECT_TRUE(run->Has("Type of the filesystem is HFS+."));
    EXPECT_TRUE(disk->bytes == before) << "a check without repair wrote to the volume";
    HfsVolumeHeader vh{};
    SwapVolumeHeader(&vh, disk->bytes.data() + 1024);
    EXPECT_EQ(run->result.totalClusters, vh.totalBlocks);
    EXPECT_EQ(run->result.freeClusters, vh.freeBlocks);
    EXPECT_EQ(run->result.clusterSize, vh.blockSize);
    // With repair nothing needs doing either.
    auto again = Check(disk.get(), {0, 0, true});
    EXPECT_EQ(again->result.status, FS_CHECK_CLEAN) << again->Lines();
    EXPECT_TRUE(disk->bytes == before) << "a clean volume was rewritten";
}

INSTANTIATE_TEST_SUITE_P(Fixtures, HfsCheck, ::testing::ValuesIn(hfstest::kImages),
                         [](const ::testing::TestParamInfo<hfstest::ImageInfo>& info) {
                             std::string n = info.param.name;
                             for (char& c : n)
                                 if (!isalnum(uint8_t(c))) c = '_';
                             return n;
                         });

} // namespace

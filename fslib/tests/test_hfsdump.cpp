// The dump map of HFS+ volumes: exactly the boot and header blocks, the
// alternate header, the journal and the special files, computed here again
// from the raw header; files' forks only when asked.
#include <gtest/gtest.h>
#include <cstring>
#include <set>
#include "core/memmgr.h"
#include "fslib/hfsdump.h"
#include "fslib/maintenance.h"
#include "hfs_fresh_volume.h"
#include "hfs_spread_volume.h"
#include "hfs_test_util.h"

namespace {

using namespace VORN;

// Builds the value from the highest byte down, so the bytes 00 00 10 00 with n = 4 give 4096. With
// n at most 8 nothing is shifted out of the result. Reading the header this way keeps the expected
// map independent of the library's own converters.
uint64_t BeN(const uint8_t* p, int n) {
    uint64_t v = 0;
    for (int i = 0; i < n; i++) v = v << 8 | p[i];
    return v;
}

// One answer of the dump call with its bitmap unpacked to one entry per block. Set treats a block
// outside the map as not set, so an empty map from a failed call can be queried like a full one.
struct DumpMap {
    api::status_t status = api::OK;
    std::vector<bool> bits;
    uint32_t shift = 0, problems = 0;
    bool Set(uint64_t b) const { return b < bits.size() && bits[b]; }
};

// Runs the dump on a memory manager of its own, so that the leak check at the end covers this one
// call, whether it succeeds or fails.
DumpMap Map(api::IDeviceRWBlock* device, uint32_t flags) {
    DumpMap out;
    core::TMemMgr mm{nullptr, 0};
    uint8_t* map = nullptr;
    uint32_t count = 0;
    out.status = GetHfsDumpBitmap(&mm, device, nullptr, flags, &map, &count, &out.shift, &out.problems);
    if (map) {
        // The lowest bit of a byte stands for the lowest block: block 10 is bit 2 of byte 1. The
        // library's buffer comes from mm and has to go back to it before the leak check.
        for (uint32_t b = 0; b < count; b++) out.bits.push_back((map[b / 8] >> (b % 8)) & 1);
        mm.Free(map);
    }
    hfstest::ExpectNoLeak(mm);
    return out;
}

// The blocks the map must hold with flags 0, from the volume's raw bytes.
std::set<uint64_t> Expected(api::IDeviceRWBlock* device) {
    std::set<uint64_t> want;
    uint8_t raw[512];
    // The volume header lies 1024 bytes into the volume, whatever the block size.
    uint64_t at = 1024;
    EXPECT_EQ(device->ReadBytes(&at, raw, sizeof raw, 0), api::OK);
    const uint32_t bs = uint32_t(BeN(raw + 40, 4)), total = uint32_t(BeN(raw + 44, 4));
    // Blocks that touch the first 1536 bytes, which are 1024 bytes of boot area and the 512-byte
    // header: blocks 0, 1 and 2 at 512 bytes, block 0 alone at 4096.
    for (uint64_t b = 0; b * bs < 1536; b++) want.insert(b);
    // The alternate header fills the second last 512 bytes of the volume. With 512-byte blocks
    // that is a block of its own before the last one, with larger blocks it shares the last block.
    const uint64_t tail = bs == 512 ? 2 : 1;
    for (uint64_t b = total - tail; b < total; b++) want.insert(b);
    for (uint32_t fork = 0; fork < 5; fork++) { // allocation, extents, catalog, attributes, startup
        // The five fork records follow each other from byte 112, 80 bytes each, and their eight
        // extents begin 16 bytes in as pairs of start and count. An unused pair has count 0 and
        // adds nothing.
        const uint8_t* f = raw + 112 + 80 * fork;
        for (uint32_t i = 0; i < 8; i++) {
            const uint64_t start = BeN(f + 16 + 8 * i, 4), count = BeN(f + 20 + 8 * i, 4);
            for (uint64_t b = start; b < start + count && b < total; b++) want.insert(b);
        }
    }
    if (BeN(raw + 4, 4) & 0x2000) { // journaled
        const uint64_t info = BeN(raw + 12, 4);
        want.insert(info);
        std::vector<uint8_t> block(bs);
        at = info * bs;
        EXPECT_EQ(device->ReadBytes(&at, block.data(), bs, 0), api::OK);
        // The journal's range is expected only when the low three flag bits are exactly 1. With
        // another value just the info block stays in the set.
        if ((BeN(block.data(), 4) & 7) == 1) {
            const uint64_t offset = BeN(block.data() + 36, 8), size = BeN(block.data() + 44, 8);
            // The byte range is rounded outwards to whole blocks. Offset 12288 and size 5000 with
            // 4096-byte blocks give blocks 3 and 4, since (12288 + 5000 + 4095) / 4096 is 5 and
            // the end is exclusive.
            for (uint64_t b = offset / bs; b < (offset + size + bs - 1) / bs && b < total; b++) want.insert(b);
        }
    }
    return want;
}

// Compares in both directions and only counts the differences, so a wrong map gives two numbers
// instead of thousands of failures. A failed status ends this helper early, but not the test that
// called it.
void ExpectExactly(const DumpMap& map, const std::set<uint64_t>& want) {
    ASSERT_EQ(map.status, api::OK);
    uint64_t extra = 0, missing = 0;
    for (uint64_t b = 0; b < map.bits.size(); b++) {
        if (map.bits[b] && !want.count(b)) extra++;
        if (!map.bits[b] && want.count(b)) missing++;
    }
    EXPECT_EQ(extra, 0u);
    EXPECT_EQ(missing, 0u);
    EXPECT_EQ(map.problems, 0u);
}

class HfsDumpFixture : public ::testing::TestWithParam<hfstest::ImageInfo> {};

TEST_P(HfsDumpFixture, MetadataOnly) {
    auto disk = hfstest::LoadImage(GetParam());
    if (!disk) GTEST_SKIP() << "fixture missing: " << GetParam().name;
    // The copy proves at the end that building the map wrote nothing to the device.
    const std::vector<uint8_t> before = disk->bytes;
    const DumpMap map = Map(disk.get(), 0);
    ExpectExactly(map, Expected(disk.get()));
    EXPECT_TRUE(disk->bytes == before);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, HfsDumpFixture, ::testing::ValuesIn(hfstest::kImages),
                         [](const auto& info) {
                             // GoogleTest accepts only letters, digits and underscores in a
                             // parameter name, so a name like nps-hfsj-2009.raw has to become
                             // nps_hfsj_2009_raw.
                             std::string name = info.param.name;
                             for (char& c : name)
                                 if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                             return name;
                         });

class HfsDumpFresh : public hfstest::FreshVolume {
protected:
    // Formats a new 64 MiB image without mounting it and leaves its location in path for the
    // caller. The formatting device goes out of scope here, before the test opens the same image
    // for the dump.
    void Format(uint32_t blockSize, bool journaled) {
        path = dir / "dump.raw";
        ASSERT_TRUE(testsupport::MakeImage(path, 64 * hfstest::kMiB));
        HfsFormatOptions options{};
        options.journaled = journaled ? 1 : 0;
        mainttest::FileDevice dev(path);
        ASSERT_EQ(FormatHfs(&mm, &dev, &sm, &time, nullptr, nullptr, 0, blockSize, api::ENC_UTF8, "Dump", 4, nullptr,
                            &options),
                  api::OK);
    }
};

// Header areas by block size, the journal only when there is one.
TEST_F(HfsDumpFresh, HeaderAreasAndJournal) {
    const struct {
        uint32_t blockSize;
        bool journaled;
        uint32_t headBlocks, tailBlocks;
    } cases[] = {{4096, false, 1, 1}, {512, false, 3, 2}, {4096, true, 1, 1}, {512, true, 3, 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.blockSize << (c.journaled ? " journaled" : ""));
        Format(c.blockSize, c.journaled);
        testsupport::FileDisk device(path, 512, false);
        const DumpMap map = Map(&device, 0);
        ASSERT_EQ(map.status, api::OK);
        // The shift is the base 2 logarithm of the block size, 12 for 4096 and 9 for 512.
        EXPECT_EQ(1u << map.shift, c.blockSize);
        const uint64_t total = map.bits.size();
        EXPECT_EQ(total, 64 * hfstest::kMiB / c.blockSize);
        for (uint32_t i = 0; i < c.headBlocks; i++) EXPECT_TRUE(map.Set(i)) << i;
        for (uint32_t i = 1; i <= c.tailBlocks; i++) EXPECT_TRUE(map.Set(total - i)) << i;
        // Only the larger size can check this: at 512 bytes the second last block holds the
        // alternate header and must be set.
        if (c.blockSize == 4096) {
            EXPECT_FALSE(map.Set(total - 2));
        }
        ExpectExactly(map, Expected(&device));
        uint8_t raw[512];
        const uint64_t at = 1024;
        ASSERT_EQ(device.ReadBytes(&at, raw, sizeof raw, 0), api::OK);
        const uint64_t info = BeN(raw + 12, 4);
        EXPECT_EQ((BeN(raw + 4, 4) & 0x2000) != 0, c.journaled);
        if (c.journaled) {
            EXPECT_TRUE(map.Set(info));
            // The journal itself: far more blocks than the trees and header.
            uint64_t set = 0;
            for (bool b : map.bits) set += b;
            EXPECT_GT(set * c.blockSize, 1 * hfstest::kMiB);
        }
    }
}

// File forks join the map only when asked; the front end recognises HFS+.
TEST_F(HfsDumpFresh, FileForksWhenAsked) {
    Create(64 * hfstest::kMiB, "Forks");
    uint64_t where = 0;
    hfstest::WriteFileAt(fs->GetRoot(), "data.bin", std::string(3 * 4096, 'x'), &where);
    Unmount();
    testsupport::FileDisk device(path, 512, false);
    // The file's place on the device, as a block number: its 12288 bytes fill three 4096-byte
    // blocks from here on.
    const uint64_t block = where / 4096;
    const DumpMap none = Map(&device, 0), data = Map(&device, HFS_DUMP_DATA_FORKS),
                  rsrc = Map(&device, HFS_DUMP_RESOURCE_FORKS);
    // The same three blocks are asked of all three maps. The resource fork flag must leave them
    // out just as flags 0 does, because they belong to a data fork.
    for (uint64_t b = block; b < block + 3; b++) {
        EXPECT_FALSE(none.Set(b));
        EXPECT_TRUE(data.Set(b));
        EXPECT_FALSE(rsrc.Set(b));
    }
    EXPECT_EQ(data.problems, 0u);

    core::TMemMgr local{nullptr, 0};
    uint8_t* map = nullptr;
    uint32_t count = 0, shift = 0, second = 0;
    uint64_t type = 0;
    // The general entry point is given type 0x20 and must report the same type back, with a map as
    // long as the direct call's.
    ASSERT_EQ(FsDump(0x20, &local, &device, nullptr, &map, &count, &shift, &second, &type, 0), api::OK);
    EXPECT_EQ(type, 0x20u);
    EXPECT_EQ(count, none.bits.size());
    local.Free(map);
}

// A device without HFS+ is not recognised, and nothing leaks.
TEST(HfsDump, NotHfs) {
    hfstest::MemDisk blank(4 * hfstest::kMiB);
    // Map checks for leaks itself, so this also covers the path on which the call returns an error
    // and no bitmap.
    const DumpMap map = Map(&blank, 0);
    EXPECT_EQ(map.status, api::ERR_NOTRECOGNIZED);
    EXPECT_TRUE(map.bits.empty());
}

} // namespace

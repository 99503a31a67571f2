// VHDX block allocation table: geometry vectors, entry interleaving, region
// size checks and entry states.
#include <gtest/gtest.h>
#include "diraduru/imstatus.h"
#include "im_support.h"
#include "vhdx/vhdxbat.h"
#include "vhdx_support.h"

using namespace diraduru;
using namespace diraduru::VHDX;
using namespace vhdxtest;

// Checks the block allocation table on in-memory numbers first and then through real table objects
// over synthetic files. The geometry cases fix how payload and sector bitmap entries interleave,
// and the second test writes entries through one table, checks the bytes in the file, then opens a
// second table over the same file without a parent. That second step depends on the entries the
// first table stored, so the order of the checks matters.
TEST(VhdxBat, Geometry) {
    constexpr uint64_t G = 1ull << 30, M = 1ull << 20;
    struct Case {
        uint64_t size;
        uint32_t block, sector;
        bool parent;
        uint64_t total, payload, bitmaps, ratio;
    } cases[] = {
        {G, 32 * M, 512, false, 32, 32, 0, 128},
        {G, 32 * M, 512, true, 129, 32, 1, 128},
        {10 * G, 32 * M, 512, false, 322, 320, 2, 128},
        {10 * G, 32 * M, 512, true, 387, 320, 3, 128},
        {G, 1 * M, 4096, false, 1024, 1024, 0, 32768},
        {G, 256 * M, 512, false, 4, 4, 0, 16},
        {G + 512, 32 * M, 512, false, 33, 33, 0, 128}, // rounds up
        {64ull << 40, 1 * M, 512, false, 67108864 + 16383, 67108864, 16383, 4096},
    };
    // The ratio is 2^23 sectors over the block size: 2^23 * 512 / 32 MiB = 128. With a parent the
    // total is bitmaps * (ratio + 1), so 320 payload blocks need 3 groups and 3 * 129 = 387
    // entries. Without one it stops at the last payload entry: 320 + 319 / 128 = 322.
    for (const Case& c : cases) {
        uint64_t total = 0, payload = 0, bitmaps = 0, ratio = 0;
        ASSERT_TRUE(ComputeBatGeometry(c.size, c.block, c.sector, c.parent, &total, &payload, &bitmaps, &ratio));
        EXPECT_EQ(total, c.total) << c.size;
        EXPECT_EQ(payload, c.payload);
        EXPECT_EQ(bitmaps, c.bitmaps);
        EXPECT_EQ(ratio, c.ratio);
    }
    EXPECT_FALSE(ComputeBatGeometry(0, 32 << 20, 512, false, nullptr, nullptr, nullptr, nullptr));
    EXPECT_FALSE(ComputeBatGeometry(G, 0, 512, false, nullptr, nullptr, nullptr, nullptr));
    EXPECT_FALSE(ComputeBatGeometry(G, 32 << 20, 0, false, nullptr, nullptr, nullptr, nullptr));
    EXPECT_FALSE(ComputeBatGeometry(G, 32 << 20, 1, false, nullptr, nullptr, nullptr, nullptr)); // ratio 0
    EXPECT_FALSE(ComputeBatGeometry(~0ull, 1, 512, true, nullptr, nullptr, nullptr, nullptr)); // overflows
    // 200 + 200 / 128 = 201, since one bitmap entry precedes block 200. Bitmap 1 closes the second
    // group: 1 * 129 + 128 = 257.
    EXPECT_EQ(VhdxBat::PayloadIndex(200, 128), 201u);
    EXPECT_EQ(VhdxBat::BitmapIndex(1, 128), 257u);
}

TEST(VhdxBat, EntriesThroughTheTable) {
    imtest::Job job;
    constexpr uint64_t G = 1ull << 30;
    TestFile f(0x200000);
    VhdxBat bat(&job.mm, job.log());
    // One byte short of 387 entries is refused, and the failed call leaves the table with no
    // blocks.
    EXPECT_EQ(bat.InitForDisk(&f, 0x100000, 387 * 8 - 1, 10 * G, 32 << 20, 512, true), api::ERR_INVALIDARG);
    EXPECT_EQ(bat.PayloadBlocks(), 0u);
    ASSERT_EQ(bat.InitForDisk(&f, 0x100000, 387 * 8, 10 * G, 32 << 20, 512, true), api::OK);
    EXPECT_EQ(bat.GetEntryCount(), 387u);
    ASSERT_EQ(bat.SetPayloadEntry(200, (5ull << 20) | PAYLOAD_BLOCK_FULLY_PRESENT), api::OK);
    EXPECT_EQ(f.U64(0x100000 + 201 * 8), (5ull << 20) | 6);
    ASSERT_EQ(bat.SetBitmapEntry(1, (9ull << 20) | SB_BLOCK_PRESENT), api::OK);
    EXPECT_EQ(f.U64(0x100000 + 257 * 8), (9ull << 20) | 6);
    uint64_t e = 0;
    ASSERT_EQ(bat.GetPayloadEntry(200, &e), api::OK);
    EXPECT_EQ(BatOffset(e), 5ull << 20);
    EXPECT_EQ(e & BAT_STATE_MASK, PAYLOAD_BLOCK_FULLY_PRESENT);
    ASSERT_EQ(bat.GetBitmapEntry(1, &e), api::OK);
    EXPECT_EQ(BatOffset(e), 9ull << 20);
    EXPECT_EQ(bat.GetPayloadEntry(320, &e), api::ERR_INVALIDARG);
    EXPECT_EQ(bat.GetBitmapEntry(3, &e), api::ERR_INVALIDARG);
    EXPECT_EQ(bat.SetBitmapEntry(3, 0), api::ERR_INVALIDARG);
    // Without a parent a present sector bitmap is a damaged table.
    VhdxBat plain(&job.mm, job.log());
    ASSERT_EQ(plain.InitForDisk(&f, 0x100000, 322 * 8, 10 * G, 32 << 20, 512, false), api::OK);
    ASSERT_EQ(plain.GetBitmapEntry(0, &e), api::OK);
    // Bitmap 1 is entry 257, which the differencing table above stored as present; entry 128 is
    // still zero, so bitmap 0 reads fine.
    EXPECT_EQ(plain.GetBitmapEntry(1, &e), ERR_IMAGE_INVALID);
    EXPECT_EQ(plain.SetBitmapEntry(0, 0), api::ERR_INVALIDARG);
    // A table shorter than the file claims: reads fail with a status.
    TestFile tiny(0x100000 + 64);
    VhdxBat cut(&job.mm, job.log());
    ASSERT_EQ(cut.InitForDisk(&tiny, 0x100000, 0x100000, 10 * G, 32 << 20, 512, false), api::OK);
    EXPECT_EQ(cut.GetPayloadEntry(0, &e), api::ERR_READ);
}

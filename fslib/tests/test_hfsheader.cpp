/*
 * Checks how an HFS+ volume header is read, validated and turned into block geometry, on disks
 * held in memory. PutHeader fills a header and stores it through SwapVolumeHeader; the tests then
 * pass the disk to ReadHfsVolumeHeader, or to LoadHfsVolumeHeader where the alternate copy
 * matters, and compare status, log text and geometry. The last test takes its headers from fixture
 * images instead and skips when none can be used.
 */
#include <gtest/gtest.h>
#include <cstring>
#include <string>
#include "capture_log.h"
#include "fslib/hfsheader.h"
#include "hfs_test_util.h"

namespace {

using namespace VORN;
using hfstest::MemDisk;

// A volume of blocks x blockSize with a header written at 1024.
void PutHeader(MemDisk& d, uint16_t sig, uint16_t version, uint32_t blockSize, uint32_t blocks, uint64_t at = 1024) {
    // Fields not set below stay zero, so the accepted cases also show that the reader does not
    // insist on them.
    HfsVolumeHeader vh{};
    vh.signature = sig;
    vh.version = version;
    vh.blockSize = blockSize;
    vh.totalBlocks = blocks;
    vh.attributes = HFS_ATTR_UNMOUNTED;
    // The caller must keep the whole header inside d.bytes, as the write goes straight to that
    // offset.
    SwapVolumeHeader(d.bytes.data() + at, &vh);
}

using hfstest::Logged;

TEST(HfsHeader, VersionsSignaturesAndBlockSizes) {
    struct Case {
        uint16_t sig, version;
        uint32_t blockSize;
        api::status_t want;
        const char* text;
    } cases[] = {
        {HFS_SIG_PLUS, 4, 4096, api::OK, "VolumeHeader is accepted as HFS+ 4.0"},
        {HFS_SIG_PLUS, 5, 4096, api::OK, "accepted as HFS+ 5.0"},   // not tied to the signature
        {HFS_SIG_X, 4, 4096, api::OK, nullptr},
        {HFS_SIG_X, 6, 4096, api::ERR_NOTRECOGNIZED, "HFS+: unknown filesystem version 6"},
        {HFS_SIG_PLUS, 3, 4096, api::ERR_NOTRECOGNIZED, "HFS+: invalid filesystem version 3"},
        {HFS_SIG_PLUS, 4, 1000, api::ERR_NOTRECOGNIZED, "HFS+: invalid block size 0x3e8"},
        {HFS_SIG_PLUS, 4, 256, api::ERR_NOTRECOGNIZED, "HFS+: invalid block size 0x100"},
        // Sizes the block shift cannot express (one came from a fuzzer: 671 MB).
        {HFS_SIG_PLUS, 4, 1536, api::ERR_NOTRECOGNIZED, "HFS+: invalid block size 0x600"},
        {HFS_SIG_PLUS, 4, 0x28001000, api::ERR_NOTRECOGNIZED, "HFS+: invalid block size 0x28001000"},
        {HFS_SIG_PLUS, 4, 1u << 26, api::ERR_NOTRECOGNIZED, "HFS+: invalid block size 0x4000000"},
        {0x1234, 4, 4096, api::ERR_NOTRECOGNIZED, "HFS+: invalid signature at 400"},
        {HFS_SIG_WRAPPER, 4, 4096, api::ERR_NOTRECOGNIZED, "HFS+: embedded volume is not supported"},
    };
    for (const auto& c : cases) {
        // A new log for each case, so a message from an earlier row cannot satisfy this one.
        testsupport::CapturedLog log("hfs", 0xFF);
        MemDisk d(1 << 20);
        // The count is 256 for every row, which fills the 1 MiB disk exactly at 4096-byte blocks;
        // rows with another block size expect to be refused for that size.
        PutHeader(d, c.sig, c.version, c.blockSize, (1 << 20) / 4096);
        HfsVolumeHeader vh;
        HfsHeaderGeometry g;
        EXPECT_EQ(ReadHfsVolumeHeader(&d, 1024, &log.log, &vh, &g), c.want) << c.sig << " " << c.version;
        if (c.text) {
            EXPECT_TRUE(Logged(log, c.text)) << c.text;
        }
    }
}

TEST(HfsHeader, GeometryFollowsTheBlockSize) {
    // The header sits at byte 1024: with 512-byte blocks that is block 2, offset 0, and with
    // 4096-byte blocks it is block 0, offset 1024. The last 1024 bytes take two blocks of 512 but
    // only one of any larger size.
    struct Case {
        uint32_t blockSize, shift, headerBlock, headerOffset, altReserve;
    } cases[] = {{512, 9, 2, 0, 2}, {1024, 10, 1, 0, 1}, {2048, 11, 0, 1024, 1}, {4096, 12, 0, 1024, 1},
                 {65536, 16, 0, 1024, 1}, {1u << 25, 25, 0, 1024, 1}};
    for (const auto& c : cases) {
        MemDisk d(1 << 20);
        // For 1u << 25 the division gives 0 blocks, and the header must still be accepted, with a
        // searchLimit of 0.
        PutHeader(d, HFS_SIG_PLUS, 4, c.blockSize, (1 << 20) / c.blockSize);
        HfsVolumeHeader vh;
        HfsHeaderGeometry g;
        ASSERT_EQ(ReadHfsVolumeHeader(&d, 1024, nullptr, &vh, &g), api::OK) << c.blockSize;
        EXPECT_EQ(g.blockShift, c.shift) << c.blockSize;
        EXPECT_EQ(g.headerBlock, c.headerBlock) << c.blockSize;
        EXPECT_EQ(g.headerOffset, c.headerOffset) << c.blockSize;
        EXPECT_EQ(g.altReserve, c.altReserve) << c.blockSize;
        EXPECT_EQ(g.searchLimit, (1u << 20) / c.blockSize);
        EXPECT_FALSE(g.readOnly);
    }
}

TEST(HfsHeader, OversizeHeaderMountsReadOnlyAndAlternateIsAFallback) {
    testsupport::CapturedLog log("hfs", 0xFF);
    MemDisk d(1 << 20);
    PutHeader(d, HFS_SIG_PLUS, 4, 4096, 1000); // 4 MB claimed on a 1 MiB device
    HfsVolumeHeader vh;
    HfsHeaderGeometry g;
    // A volume larger than its device is no error; only readOnly tells the caller.
    ASSERT_EQ(ReadHfsVolumeHeader(&d, 1024, &log.log, &vh, &g), api::OK);
    EXPECT_TRUE(g.readOnly);
    EXPECT_TRUE(Logged(log, "Mount in read-only"));

    // Primary damaged: a mount refuses, the checker's load takes the alternate.
    MemDisk e(1 << 20);
    // Offset 1024 is left unwritten, so the only header is the one 1024 bytes before the end.
    PutHeader(e, HFS_SIG_X, 5, 4096, 256, (1 << 20) - 1024);
    // Starts true so that the check after the refused load proves the flag was cleared even on
    // failure.
    bool alt = true;
    EXPECT_EQ(LoadHfsVolumeHeader(&e, false, nullptr, &vh, &g, &alt), api::ERR_NOTRECOGNIZED);
    EXPECT_FALSE(alt);
    ASSERT_EQ(LoadHfsVolumeHeader(&e, true, nullptr, &vh, &g, &alt), api::OK);
    EXPECT_TRUE(alt);
    EXPECT_EQ(vh.signature, HFS_SIG_X);
}

// macOS-made volumes are accepted with the geometry of their block size.
TEST(HfsHeader, RealVolumes) {
    int seen = 0;
    for (const auto& img : hfstest::kImages) {
        hfstest::ImageTreeHost ih(hfstest::Fixture(img.name), img.base);
        if (!ih.ok) continue;
        // Widened before multiplying, since a 32-bit product would wrap for volumes of 4 GiB and
        // more.
        const uint64_t bytes = uint64_t(ih.vh.totalBlocks) * ih.vh.blockSize;
        // Sized to exactly what the header claims, so readOnly must stay false.
        MemDisk d(bytes);
        SwapVolumeHeader(d.bytes.data() + 1024, &ih.vh);
        SwapVolumeHeader(d.bytes.data() + bytes - 1024, &ih.vh);
        HfsVolumeHeader vh;
        HfsHeaderGeometry g;
        ASSERT_EQ(ReadHfsVolumeHeader(&d, 1024, nullptr, &vh, &g), api::OK) << img.name;
        EXPECT_FALSE(g.readOnly) << img.name;
        EXPECT_EQ(std::memcmp(&vh, &ih.vh, sizeof(vh)), 0);
        seen++;
    }
    if (!seen) GTEST_SKIP() << "no HFS+ fixtures under " << BC_FIXTURES_DIR;
}

} // namespace

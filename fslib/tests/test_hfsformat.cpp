/*
 * Checks the converters between the big-endian HFS+ structures on disk and their host form. Real
 * volume headers, random records and keys are converted to host order and back and must match byte
 * for byte. Other tests claim name or data lengths that are too large and fill the destination
 * with 0xEE, so the first byte still holding 0xEE shows where the conversion stopped. The last
 * test covers the table of converters and the date functions.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>
#include <cstring>
#include <random>
#include <vector>
#include "api/byteorder.h"
#include "fslib/hfsformat.h"
#include "hfs_test_util.h"

namespace {

using namespace VORN;

// The fixed seed gives the same bytes on every run, so a failure can be repeated.
std::vector<uint8_t> Random(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> v(n);
    for (auto& b : v) b = uint8_t(rng());
    return v;
}

TEST(HfsFormat, RealVolumeHeadersRoundTripByteForByte) {
    int seen = 0;
    for (const auto& img : hfstest::kImages) {
        const std::string path = hfstest::Fixture(img.name);
        const int fd = ::open(path.c_str(), O_RDONLY);
        // An image that is not there is passed over. The test is skipped only when none of them
        // could be opened.
        if (fd < 0) continue;
        uint8_t disk[512], back[512];
        HfsVolumeHeader host;
        ASSERT_EQ(::pread(fd, disk, 512, off_t(img.base + 1024)), 512);
        ::close(fd);
        // Whether the header goes from or to the disk follows from which argument is the host
        // structure.
        SwapVolumeHeader(&host, disk);
        SwapVolumeHeader(back, &host);
        EXPECT_EQ(std::memcmp(disk, back, 512), 0) << img.name;
        EXPECT_TRUE(host.signature == HFS_SIG_PLUS || host.signature == HFS_SIG_X) << img.name;
        EXPECT_EQ(host.version, host.signature == HFS_SIG_X ? 5 : 4) << img.name;
        EXPECT_EQ(host.blockSize % 512, 0u);
        // finderInfo words 0 to 5 stay in disk order.
        EXPECT_EQ(std::memcmp(host.finderInfo, disk + 80, 24), 0);
        uint64_t id;
        std::memcpy(&id, disk + 104, 8);
        // Finder info words 6 and 7, at byte 80 + 24 = 104, form one 64-bit id and are swapped as
        // a single value, unlike the words before them.
        EXPECT_EQ(host.volumeId, __builtin_bswap64(id));
        EXPECT_EQ(host.catalogFile.extents[0].blockCount * uint64_t(host.blockSize) / host.blockSize,
                  host.catalogFile.extents[0].blockCount);
        seen++;
    }
    if (!seen) GTEST_SKIP() << "no HFS+ fixtures under " << BC_FIXTURES_DIR;
    // The journaled NPS image: 4096-byte blocks, 2560 of them, "HFSJ".
    hfstest::ImageTreeHost nps(hfstest::Fixture("nps-hfsj-2009.raw"), 0);
    if (nps.ok) {
        EXPECT_EQ(nps.vh.blockSize, 4096u);
        EXPECT_EQ(nps.vh.totalBlocks, 2560u);
        EXPECT_EQ(nps.vh.lastMountedVersion, 0x4846534Au); // "HFSJ"
        EXPECT_EQ(nps.vh.journalInfoBlock, 2u);
        EXPECT_TRUE(nps.vh.attributes & HFS_ATTR_JOURNALED);
    }
}

TEST(HfsFormat, FileRecordKeepsAll248Bytes) {
    auto disk = Random(248, 1);
    // The converter chooses the layout by the record type, so the random bytes need a valid one,
    // stored big-endian as on disk.
    api::PutBe16(disk.data(), HFS_REC_FILE);
    std::vector<uint8_t> host(248, 0), back(248, 0);
    SwapCatalogRecordFromDisk(host.data(), disk.data(), 248);
    SwapCatalogRecordToDisk(back.data(), host.data(), 248);
    EXPECT_EQ(disk, back);
    HfsCatalogFile f;
    std::memcpy(&f, host.data(), 248);
    EXPECT_EQ(f.recordType, HFS_REC_FILE);
    uint32_t r2;
    std::memcpy(&r2, disk.data() + 84, 4);
    // Reserved fields are swapped like the others. Random content in them must survive the round
    // trip too.
    EXPECT_EQ(f.reserved2, __builtin_bswap32(r2));
    EXPECT_EQ(std::memcmp(f.finderInfo, disk.data() + 64, 16), 0);
    // A single byte has no order, so it stays as it is at offset 40.
    EXPECT_EQ(f.permissions.adminFlags, disk[40]);

    auto folder = Random(88, 2);
    api::PutBe16(folder.data(), HFS_REC_FOLDER);
    std::vector<uint8_t> fh(88), fb(88);
    // The last argument gives the direction: false from disk, true to disk.
    SwapCatalogRecord(fh.data(), folder.data(), false);
    SwapCatalogRecord(fb.data(), fh.data(), true);
    EXPECT_EQ(folder, fb);
}

TEST(HfsFormat, NameCountsAreCappedAndReadInSourceOrder) {
    // Thread record claiming 300 units: the length field and 255 units convert.
    std::vector<uint8_t> disk(10 + 2 * 300, 0x11), host(disk.size(), 0xEE);
    api::PutBe16(disk.data(), HFS_REC_FILE_THREAD);
    api::PutBe16(disk.data() + 8, 300);
    SwapCatalogRecordFromDisk(host.data(), disk.data(), uint32_t(disk.size()));
    uint16_t len;
    std::memcpy(&len, host.data() + 8, 2);
    EXPECT_EQ(len, 300);
    // The name starts at byte 10 with two bytes to a unit, so unit 254 at byte 518 is the last one
    // converted and byte 520 keeps its 0xEE. The length field itself still says 300.
    EXPECT_EQ(host[10 + 2 * 254], 0x11);
    EXPECT_EQ(host[10 + 2 * 255], 0xEE);
    // A record shorter than its name stops at its end.
    std::vector<uint8_t> shortHost(disk.size(), 0xEE);
    // 20 bytes hold the 10-byte head and five units, so conversion ends there although the name
    // claims 300.
    SwapCatalogRecordFromDisk(shortHost.data(), disk.data(), 20);
    EXPECT_EQ(shortHost[19], 0x11);
    EXPECT_EQ(shortHost[20], 0xEE);

    // To disk the count is read in host order.
    std::vector<uint8_t> h2(10 + 2 * 300, 0x22), d2(h2.size(), 0xEE);
    uint16_t t = HFS_REC_FOLDER_THREAD, n = 300;
    std::memcpy(h2.data(), &t, 2);
    std::memcpy(h2.data() + 8, &n, 2);
    SwapCatalogRecordToDisk(d2.data(), h2.data(), uint32_t(h2.size()));
    // The type leaves high byte first, as 00 03.
    EXPECT_EQ(d2[0], 0);
    EXPECT_EQ(d2[1], 3);
    EXPECT_EQ(d2[10 + 2 * 254], 0x22);
    EXPECT_EQ(d2[10 + 2 * 255], 0xEE);

    // Attribute key claiming 200 units converts 127.
    std::vector<uint8_t> ak(14 + 2 * 200, 0x33), ah(ak.size(), 0xEE);
    api::PutBe16(ak.data() + 12, 200);
    SwapAttributeKeyFromDisk(ah.data(), ak.data());
    // 127 units after the 14-byte head: unit 126 at byte 266 is converted, byte 268 is not
    // touched.
    EXPECT_EQ(ah[14 + 2 * 126], 0x33);
    EXPECT_EQ(ah[14 + 2 * 127], 0xEE);

    // Catalog key: 300 claimed, 255 converted.
    std::vector<uint8_t> ck(8 + 2 * 300, 0x44), ch(ck.size(), 0xEE);
    api::PutBe16(ck.data() + 6, 300);
    SwapCatalogKeyFromDisk(ch.data(), ck.data());
    EXPECT_EQ(ch[8 + 2 * 254], 0x44);
    EXPECT_EQ(ch[8 + 2 * 255], 0xEE);
}

TEST(HfsFormat, AttributeRecords) {
    // A type above one byte writes nothing.
    std::vector<uint8_t> src(88, 0x55), dst(88, 0xEE);
    // The low byte of 0x110 is 0x10, the type of inline data. A converter that looked only at that
    // byte would take this record for a valid one.
    api::PutBe32(src.data(), 0x110);
    SwapAttributeRecordFromDisk(dst.data(), src.data(), 88);
    EXPECT_EQ(dst, std::vector<uint8_t>(88, 0xEE));

    // Inline data of attrSize 1000 in a 100-byte record copies 84 bytes.
    std::vector<uint8_t> in(100, 0x66), out(120, 0xEE);
    api::PutBe32(in.data(), HFS_ATTR_INLINE);
    api::PutBe32(in.data() + 12, 1000);
    // The data starts at byte 16, so 100 - 16 = 84 bytes can be copied. The destination is longer
    // than the record to make any byte written past 100 visible.
    SwapAttributeRecordFromDisk(out.data(), in.data(), 100);
    uint32_t size;
    std::memcpy(&size, out.data() + 12, 4);
    EXPECT_EQ(size, 1000u);
    EXPECT_EQ(out[99], 0x66);
    EXPECT_EQ(out[100], 0xEE);

    // Fork and extents records convert both ways.
    for (uint32_t type : {HFS_ATTR_FORK, HFS_ATTR_EXTENTS}) {
        // Both begin with 8 bytes of type and reserved field, followed by an 80-byte fork or by
        // eight extents of 8 bytes.
        const uint32_t len = type == HFS_ATTR_FORK ? 88 : 72;
        auto d = Random(len, type);
        api::PutBe32(d.data(), type);
        std::vector<uint8_t> h(len), b(len);
        SwapAttributeRecordFromDisk(h.data(), d.data(), len);
        SwapAttributeRecordToDisk(b.data(), h.data(), len);
        EXPECT_EQ(d, b) << type;
    }
}

// One function serves both directions, so swapping twice must give the first bytes again.
TEST(HfsFormat, ExtentKeyIsItsOwnInverse) {
    auto src = Random(12, 7);
    uint8_t once[12], twice[12];
    SwapExtentKey(once, src.data());
    SwapExtentKey(twice, once);
    EXPECT_EQ(std::memcmp(twice, src.data(), 12), 0);
    EXPECT_EQ(once[2], src[2]); // forkType copied
    HfsExtentKey k;
    std::memcpy(&k, once, 12);
    // Put together from single bytes, so the expected id does not depend on the host's byte order.
    EXPECT_EQ(k.fileID, uint32_t(src[4]) << 24 | uint32_t(src[5]) << 16 | uint32_t(src[6]) << 8 | src[7]);
}

TEST(HfsFormat, ConvertersTableAndDates) {
    HfsTreeConverters t{};
    InitTreeConverters(&t, HFS_ID_CATALOG);
    EXPECT_EQ(t.keyToDisk, &SwapCatalogKeyToDisk);
    EXPECT_EQ(t.recordFromDisk, &SwapCatalogRecordFromDisk);
    // The table starts zeroed, so for an id without a tree the null pointer shows that no
    // converter was entered.
    HfsTreeConverters u{};
    InitTreeConverters(&u, 9);
    EXPECT_EQ(u.keyToDisk, nullptr);
    // 3000000000 is above 2^31, so the round trip fails if the date is ever treated as signed.
    EXPECT_EQ(HfsTimeToDate(HfsDateToTime(3000000000u)), 3000000000u);
    // The bias is the time of date 0. Time 0 lies before it and must stop at 0 instead of wrapping
    // to a late date.
    EXPECT_EQ(HfsTimeToDate(HFS_DATE_BIAS), 0u);
    EXPECT_EQ(HfsTimeToDate(0), 0u);
}

} // namespace

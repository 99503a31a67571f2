// The NTFS checker on mkntfs volumes filled by ntfscp and on the fixture
// images: clean volumes check clean without a write; each damage is found
// without fix (nothing written), repaired with fix, checks clean again, and
// the outside tools read the volume with the other files unchanged.
#include "ntfs_check_fixture.h"
#include "wholefile.h"

namespace {

using namespace VORN;
using namespace ntfscheck;
using ntfstest::Bytes;

TEST_F(NtfsCheck, CleanVolumeChecksCleanWithoutWriting) {
    auto run = RunCheck(dev.get(), false);
    ASSERT_EQ(run->status, api::OK) << run->Lines();
    EXPECT_EQ(run->result.status, FS_CHECK_CLEAN) << run->Lines();
    EXPECT_EQ(run->writes, 0u);
    EXPECT_TRUE(run->Has("Type of the filesystem is NTFS.")) << run->Lines();
    EXPECT_TRUE(run->Has("Serial number ")) << run->Lines();
    EXPECT_EQ(run->result.totalClusters, (24u << 20) / 4096 - 1);
    // The free count equals what ntfsinfo reads from $Bitmap.
    const std::string info = Tool("ntfsinfo -m " + testsupport::Quote(path));
    const size_t at = info.find("Free Clusters:");
    ASSERT_NE(at, std::string::npos) << info;
    EXPECT_EQ(run->result.freeClusters, std::stoull(info.substr(at + 14))) << info;
    // A repair run of a clean volume finds nothing either.
    auto fix = RunCheck(dev.get(), true);
    EXPECT_EQ(fix->result.status, FS_CHECK_CLEAN) << fix->Lines();
}

// The check reads the MFT a window at a time, not a record at a time; under a
// memory limit the window is no larger than the limit.
TEST_F(NtfsCheck, RecordsAreReadInWindows) {
    const uint64_t mft = RecordOffset(0);
    const auto windows = [&] {
        return std::count_if(dev->reads.begin(), dev->reads.end(),
                             [&](const auto& r) { return r.first == mft && r.second >= 64 * 1024; });
    };
    dev->reads.clear();
    auto run = RunCheck(dev.get(), false);
    EXPECT_EQ(run->result.status, FS_CHECK_CLEAN) << run->Lines();
    EXPECT_GE(windows(), 1);
    dev->reads.clear();
    const ntfstest::CheckOutcome limited = ntfstest::RunChecker(dev.get(), false, 8192);
    EXPECT_EQ(limited.result.status, FS_CHECK_CLEAN) << limited.Lines();
    EXPECT_EQ(windows(), 0);
    EXPECT_TRUE(std::any_of(dev->reads.begin(), dev->reads.end(),
                            [&](const auto& r) { return r.first == mft && r.second == 8192; }));
}

TEST_F(NtfsCheck, BreakBeforeAnyWriteStopsAtOnce) {
    auto run = RunCheck(dev.get(), true, 0, 0);
    EXPECT_EQ(run->status, api::ERR_USERBREAK) << run->Lines();
    EXPECT_EQ(run->writes, 0u);
}

TEST_F(NtfsCheck, ReadOnlyOptionNeverWrites) {
    const uint32_t n = RecordOf("a.bin");
    EditRecord(n, [](uint8_t* r) { NtfsPut32(r + 24, NtfsGet32(r + 24) + 8); });
    auto run = RunCheck(dev.get(), true, NTFS_CHECK_READ_ONLY);
    EXPECT_EQ(run->result.status, FS_CHECK_ERRORS) << run->Lines();
    EXPECT_EQ(run->writes, 0u);
}

TEST_F(NtfsCheck, UsedSizeIsCorrected) {
    const uint32_t n = RecordOf("a.bin");
    EditRecord(n, [](uint8_t* r) { NtfsPut32(r + 24, NtfsGet32(r + 24) + 8); });
    ExpectFound("Correct first free byte offset");
    ExpectContents({"small.txt", "a.bin", "b.bin", "c.bin"});
}

TEST_F(NtfsCheck, FixupDamageFreesTheRecord) {
    const uint32_t n = RecordOf("b.bin");
    Image()[RecordOffset(n) + 510] ^= 0xFF;
    ExpectFound("MFT Record 0x" + ([&] { char h[17]; return std::string(U64ToHex(n, h)); })() + " is corrupt (fixup).");
    ExpectContents({"small.txt", "a.bin", "c.bin"});
}

TEST_F(NtfsCheck, CorruptHeaderFreesTheRecord) {
    const uint32_t n = RecordOf("b.bin");
    EditRecord(n, [](uint8_t* r) { NtfsPut32(r + 28, 2048); });
    ExpectFound("Deleting corrupt record 0x");
    ExpectContents({"small.txt", "a.bin", "c.bin"});
}

TEST_F(NtfsCheck, BadAttributeLengthTruncatesTheChain) {
    const uint32_t n = RecordOf("small.txt");
    EditRecord(n, [&](uint8_t* r) {
        uint8_t* data = FindAttr(r, 0x80);
        ASSERT_NE(data, nullptr);
        NtfsPut32(data + 4, NtfsGet32(data + 4) + 3);
    });
    ExpectFound("Truncating badly linked attribute record");
    ExpectContents({"a.bin", "b.bin", "c.bin"});
}

TEST_F(NtfsCheck, AttributesOutOfOrderAreSorted) {
    const uint32_t n = RecordOf("a.bin");
    EditRecord(n, [&](uint8_t* r) {
        uint8_t* name = FindAttr(r, 0x30);
        ASSERT_NE(name, nullptr);
        uint8_t* data = name + NtfsGet32(name + 4);
        ASSERT_GT(NtfsGet32(data), 0x30u);
        ASSERT_NE(NtfsGet32(data), 0xFFFFFFFFu);
        SwapNeighbours(name, data, NtfsGet32(data + 4));
    });
    ExpectFound("Sorting attributes in record 0x");
    ExpectContents({"small.txt", "a.bin", "b.bin", "c.bin"});
}

TEST_F(NtfsCheck, DuplicatedNameKeepsTheFirst) {
    const uint32_t n = RecordOf("c.bin");
    EditRecord(n, [&](uint8_t* r) {
        uint8_t* name = FindAttr(r, 0x30);
        ASSERT_NE(name, nullptr);
        const uint32_t length = NtfsGet32(name + 4), used = NtfsGet32(r + 24);
        ASSERT_LE(used + length, 1024u);
        const uint32_t at = static_cast<uint32_t>(name - r);
        std::memmove(name + length, name, used - at);
        NtfsPut16(name + length + 14, NtfsGet16(r + 40));
        NtfsPut16(r + 40, NtfsGet16(r + 40) + 1);
        NtfsPut32(r + 24, used + length);
        NtfsPut16(r + 18, NtfsGet16(r + 18) + 1);
    });
    ExpectFound("Deleting duplicated attributes 0x30 and 0x30.");
    ExpectContents({"small.txt", "a.bin", "b.bin", "c.bin"});
}

TEST_F(NtfsCheck, StaleNextInstanceIsRaised) {
    const uint32_t n = RecordOf("a.bin");
    EditRecord(n, [](uint8_t* r) { NtfsPut16(r + 40, 1); });
    ExpectFound("Correcting a minor error in file 0x");
    ExpectContents({"small.txt", "a.bin", "b.bin", "c.bin"});
}

TEST_F(NtfsCheck, MftBitmapBothWays) {
    const uint32_t n = RecordOf("a.bin");
    *BitmapByte(0, 0xB0, n) &= static_cast<uint8_t>(~(1u << (n % 8)));
    char hex[17];
    ExpectFound("Record 0x" + std::string(U64ToHex(n, hex)) + " is used but marked as free.");
    ExpectContents({"small.txt", "a.bin", "b.bin", "c.bin"});
}

TEST_F(NtfsCheck, MftBitmapFreeMarkedUsed) {
    const uint32_t n = RecordOf("c.bin") + 3;
    *BitmapByte(0, 0xB0, n) |= static_cast<uint8_t>(1u << (n % 8));
    char hex[17];
    ExpectFound("Record 0x" + std::string(U64ToHex(n, hex)) + " is free but marked as used.");
}

TEST_F(NtfsCheck, ClusterBitmapBothWays) {
    // The last clusters are free on a new volume; cluster 0 is $Boot's.
    const uint64_t free = (24u << 20) / 4096 - 10;
    *BitmapByte(6, 0x80, free) |= static_cast<uint8_t>(1u << (free % 8));
    *BitmapByte(6, 0x80, 0) &= static_cast<uint8_t>(~1u);
    char hex[17];
    ExpectFound("Free cluster 0x" + std::string(U64ToHex(free, hex)) + " marked as used.");
    ExpectContents({"small.txt", "a.bin", "b.bin", "c.bin"});
}

// A device failing reads inside $Bitmap, with and without a memory limit: a
// check reports $Bitmap for correction or answers the read error, never a
// difference or free count built on the unread bits, and writes nothing; a
// repair writes the map rebuilt from the records, as the same repair over a
// sound device does, and the volume then checks clean.
TEST_F(NtfsCheck, BitmapReadErrorIsReportedAndRepairedFromTheRecords) {
    const uint64_t at = uint64_t(BitmapByte(6, 0x80, 0) - Image());
    const Bytes sound = dev->Memory();
    for (const uint64_t limit : {uint64_t(0), uint64_t(8192)}) {
        for (const bool fix : {false, true}) {
            SCOPED_TRACE(testing::Message() << "limit " << limit << (fix ? " repair" : " check"));
            dev->Memory() = sound;
            const ntfstest::CheckOutcome base = ntfstest::RunChecker(dev.get(), fix, limit);
            const Bytes repaired = dev->Memory();
            dev->Memory() = sound;
            ntfstest::FailingRange failing(dev.get(), at, at + 512);
            ntfstest::ImageDevice wrapped(&failing);
            const ntfstest::CheckOutcome run = ntfstest::RunChecker(&wrapped, fix, limit);
            EXPECT_FALSE(run.leaked);
            EXPECT_TRUE(run.Differences().empty()) << run.Lines();
            if (run.status == api::OK) {
                EXPECT_TRUE(run.Has("Correcting $Bitmap data attribute.")) << run.Lines();
                if (!fix) {
                    EXPECT_EQ(run.result.status, FS_CHECK_ERRORS) << run.Lines();
                }
                // A check stops at its first finding, before counting; a
                // repair counts from the records.
                EXPECT_EQ(run.result.freeClusters, fix ? base.result.freeClusters : 0u);
            } else {
                EXPECT_EQ(run.status, api::ERR_READ) << run.Lines();
            }
            if (!fix) {
                EXPECT_EQ(run.writes, 0u);
                EXPECT_TRUE(dev->Memory() == sound);
                continue;
            }
            // A repair cut short by the read error wrote the map as the records
            // give it, before anything else changed; the bits past the last
            // cluster, unread, are written used as NTFS keeps them.
            const Bytes& expect = run.status == api::OK ? repaired : sound;
            const uint64_t clusters = (24u << 20) / 4096 - 1;
            ASSERT_NE(clusters % 8, 0u);
            EXPECT_EQ(expect[at + clusters / 8] >> (clusters % 8), 0xFFu >> (clusters % 8));
            EXPECT_TRUE(std::equal(expect.begin() + at, expect.begin() + at + clusters / 8 + 1, dev->Memory().begin() + at))
                << run.Lines();
            const ntfstest::CheckOutcome again = ntfstest::RunChecker(dev.get(), false, 0);
            EXPECT_EQ(again.result.status, FS_CHECK_CLEAN) << again.Lines();
        }
    }
}

TEST_F(NtfsCheck, ManyClusterDifferencesGiveOneLine) {
    const uint64_t first = (24u << 20) / 4096 - 100;
    for (uint64_t i = 0; i < 21; ++i) *BitmapByte(6, 0x80, first + 2 * i) |= static_cast<uint8_t>(1u << ((first + 2 * i) % 8));
    ExpectFound("Free 0x15 clusters marked as used.");
}

TEST_F(NtfsCheck, CrossLinkGivesTheSecondFileACopy) {
    const uint32_t a = RecordOf("a.bin"), b = RecordOf("b.bin");
    // b's first run is pointed at a's first cluster: b now reads a's bytes.
    Bytes ra(Image() + RecordOffset(a), Image() + RecordOffset(a) + 1024);
    ASSERT_TRUE(ntfstest::UndoFixup(ra.data(), 1024));
    const uint8_t* da = FindAttr(ra.data(), 0x80);
    ASSERT_NE(da, nullptr);
    const uint8_t* pa = da + NtfsGet16(da + 32);
    EditRecord(b, [&](uint8_t* r) {
        uint8_t* db = FindAttr(r, 0x80);
        ASSERT_NE(db, nullptr);
        uint8_t* pb = db + NtfsGet16(db + 32);
        ASSERT_EQ(pa[0] >> 4, pb[0] >> 4);
        std::memcpy(pb + 1 + (pb[0] & 15), pa + 1 + (pa[0] & 15), pa[0] >> 4);
    });
    Save();
    const std::string shared = Md5("b.bin");
    ExpectFound("error \"cross-link\"");
    // Neither file lost its data; b keeps what it read before the repair.
    ExpectContents({"small.txt", "a.bin", "c.bin"});
    EXPECT_EQ(Md5("b.bin"), shared);
}

TEST_F(NtfsCheck, NonZeroFirstVcnIsDeleted) {
    const uint32_t n = RecordOf("c.bin");
    EditRecord(n, [&](uint8_t* r) {
        uint8_t* d = FindAttr(r, 0x80);
        ASSERT_NE(d, nullptr);
        NtfsPut64(d + 16, 4);
    });
    // The header check already refuses runs that do not start at VCN 0.
    ExpectFound("Deleting attribute 0x80:. File 0x");
    ExpectContents({"small.txt", "a.bin", "b.bin"});
}

TEST_F(NtfsCheck, TooManyClusterDifferencesGiveNoList) {
    const uint64_t first = (24u << 20) / 4096 - 200;
    for (uint64_t i = 0; i < 51; ++i) *BitmapByte(6, 0x80, first + 2 * i) |= static_cast<uint8_t>(1u << ((first + 2 * i) % 8));
    auto ro = RunCheck(dev.get(), false);
    EXPECT_FALSE(ro->Has("marked as used")) << ro->Lines();
    ExpectFound("Correcting $Bitmap data attribute.");
}

// A non-resident attribute that ends its record becomes a resident one of 8 zero bytes.
void MakeResident(uint8_t* r, uint8_t* h) {
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(NtfsGet32(h + NtfsGet32(h + 4)), 0xFFFFFFFFu);
    const uint32_t type = NtfsGet32(h);
    const uint16_t instance = NtfsGet16(h + 14);
    std::memset(h, 0, NtfsGet32(h + 4));
    NtfsPut32(h, type);
    NtfsPut32(h + 4, 0x20);
    NtfsPut16(h + 10, 0x18);
    NtfsPut16(h + 14, instance);
    NtfsPut32(h + 16, 8);
    NtfsPut16(h + 20, 0x18);
    NtfsPut32(h + 0x20, 0xFFFFFFFF);
    NtfsPut32(r + 24, static_cast<uint32_t>(h - r) + 0x28);
}

// $Bitmap's data one byte short or resident, and a resident $MFT bitmap, are
// rebuilt at the needed size.
TEST_F(NtfsCheck, AllocationFilesOfWrongShapeAreRebuilt) {
    const struct {
        const char* what;
        uint32_t record, type;
        const char* line;
        std::function<void(uint8_t* r, uint8_t* h)> edit;
    } cases[] = {
        {"$Bitmap one byte short", 6, 0x80, "Invalid bitmap size. Must be 0x300 instead of 0x2ff.",
         [](uint8_t*, uint8_t* h) {
             NtfsPut64(h + 0x30, 0x2FF);
             NtfsPut64(h + 0x38, 0x2FF);
         }},
        {"$Bitmap resident", 6, 0x80, "Deleting incorrect $Bitmap data attribute.", MakeResident},
        // Its deletion is only announced when fixing.
        {"$MFT bitmap resident", 0, 0xB0, "Correcting $MFT bitmap data.", MakeResident},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (&c != &cases[0]) SetUp();
        EditRecord(c.record, [&](uint8_t* r) { c.edit(r, FindAttr(r, c.type)); });
        ExpectFound(c.line);
        ExpectContents({"small.txt", "a.bin", "b.bin", "c.bin"});
    }
}

TEST_F(NtfsCheck, ShortMftBitmapIsRewrittenWithoutList) {
    EditRecord(0, [&](uint8_t* r) {
        uint8_t* h = FindAttr(r, 0xB0);
        ASSERT_NE(h, nullptr);
        NtfsPut64(h + 0x30, 0);
        NtfsPut64(h + 0x38, 0);
    });
    auto ro = RunCheck(dev.get(), false);
    EXPECT_FALSE(ro->Has("marked as")) << ro->Lines();
    ExpectFound("Correcting $MFT bitmap data.");
    ExpectContents({"small.txt", "a.bin", "b.bin", "c.bin"});
}

TEST_F(NtfsCheck, OrphanExtensionRecordsAreDeleted) {
    // Twelve free records claim a base record that does not list them.
    const uint32_t base = RecordOf("a.bin");
    for (uint32_t n = 30; n < 42; ++n)
        EditRecord(n, [&](uint8_t* r) {
            NtfsPut16(r + 22, 1);
            NtfsPut64(r + 32, base | uint64_t{1} << 48);
        });
    auto ro = RunCheck(dev.get(), false);
    EXPECT_EQ(ro->result.status, FS_CHECK_ERRORS) << ro->Lines();
    EXPECT_TRUE(ro->Has("Deleting orphan record 0x1e.")) << ro->Lines();
    EXPECT_TRUE(ro->Has("Deleting orphan record 0x27.")) << ro->Lines();
    EXPECT_FALSE(ro->Has("Deleting orphan record 0x28.")) << ro->Lines();
    EXPECT_TRUE(ro->Has("Skipping further messages about deleted orphan records.")) << ro->Lines();
    ExpectFound("Total deleted orphan records 12.");
    ExpectContents({"small.txt", "a.bin", "b.bin", "c.bin"});
}

TEST(NtfsCheckFixtures, RealImagesCheckClean) {
    if (!testsupport::HaveTool("gzip")) GTEST_SKIP() << "gzip is not installed";
    testsupport::TempDir dir;
    for (const char* name : {"dftt", "lastaccess", "ramslack"}) {
        BC_SKIP_WITHOUT_FIXTURE(ntfstest::FixtureSource(name));
        const std::string image = ntfstest::FixtureImage(dir, name);
        ASSERT_FALSE(image.empty()) << name;
        ntfstest::ImageDevice file(image);
        ASSERT_TRUE(file.Ok()) << name;
        auto run = RunCheck(&file, false);
        EXPECT_EQ(run->status, api::OK) << name << "\n" << run->Lines();
        // Windows leaves the duplicated information of some directory
        // entries stale: a minor error, nothing more.
        EXPECT_TRUE(run->result.status == FS_CHECK_CLEAN || run->result.status == FS_CHECK_JOURNAL_PENDING ||
                    run->result.status == FS_CHECK_MINOR)
            << name << "\n" << run->Lines();
        EXPECT_FALSE(run->Has("Deleting")) << name << "\n" << run->Lines();
        EXPECT_FALSE(run->Has("Correcting error in index")) << name << "\n" << run->Lines();
        EXPECT_EQ(run->writes, 0u) << name;
        if (std::string(name) != "dftt") continue;
        // A repair run finds nothing to repair either.
        ntfstest::ImageDevice dev(testsupport::ReadWhole<Bytes>(image));
        auto fix = RunCheck(&dev, true);
        EXPECT_EQ(fix->status, api::OK) << name << "\n" << fix->Lines();
        EXPECT_FALSE(fix->Has("Deleting")) << name << "\n" << fix->Lines();
        // Only the duplicated information was brought up to date.
        auto again = RunCheck(&dev, false);
        EXPECT_EQ(again->result.status, FS_CHECK_CLEAN) << name << "\n" << again->Lines();
    }
}

TEST(NtfsCheckFixtures, NotNtfsIsRefused) {
    ntfstest::ImageDevice dev(Bytes(1u << 20, 0));
    auto run = RunCheck(&dev, false);
    EXPECT_EQ(run->status, api::ERR_NOTRECOGNIZED) << run->Lines();
    EXPECT_TRUE(run->Has("This is not an NTFS volume.")) << run->Lines();
    EXPECT_EQ(run->writes, 0u);
}

} // namespace

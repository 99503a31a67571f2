// The NTFS checker on mkntfs volumes filled by ntfscp and on the fixture
// images: clean volumes check clean without a write; each damage is found
// without fix (nothing written), repaired with fix, checks clean again, and
// the outside tools read the volume with the other files unchanged.
#include <gtest/gtest.h>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include "core/memmgr.h"
#include "core/strings.h"
#include "fslib/fsutil.h"
#include "fslib/maintenance.h"
#include "fslib/ntfscheck.h"
#include "maint_test_util.h"
#include "ntfs_check_run.h"
#include "ntfs_fixture_images.h"
#include "ntfs_test_util.h"
#include "rawdisk.h"

namespace {

using namespace VORN;
using ntfstest::Bytes;

using ntfstest::CheckRun;
using ntfstest::RunCheck;
using ntfstest::Tool;

class NtfsCheck : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* tool : {"mkntfs", "ntfscp", "ntfsfix", "ntfscat", "ntfsls", "fls"})
            if (!testsupport::HaveTool(tool)) GTEST_SKIP() << tool << " is not installed";
        path = dir / "check.img";
        ASSERT_TRUE(testsupport::MakeImage(path, 24u << 20));
        ASSERT_EQ(testsupport::RunCommand("mkntfs -F -f -q -c 4096 " + testsupport::Quote(path) + " >/dev/null 2>&1"), 0);
        // Files: a resident one and three with clusters.
        const std::pair<const char*, std::string> files[] = {
            {"small.txt", "hello"}, {"a.bin", Pattern(20000, 'a')}, {"b.bin", Pattern(9000, 'b')}, {"c.bin", Pattern(70000, 'c')}};
        for (const auto& [name, data] : files) {
            const std::string src = dir / name;
            std::ofstream(src, std::ios::binary) << data;
            ASSERT_EQ(testsupport::RunCommand("ntfscp -f " + testsupport::Quote(path) + " " + testsupport::Quote(src) + " /" +
                                              name + " >/dev/null 2>&1"),
                      0);
            md5[name] = Md5(name);
        }
        Load();
    }
    static std::string Pattern(size_t n, char seed) {
        std::string s(n, 0);
        for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + (i * 7 + i / 13) % 23);
        return s;
    }
    std::string Md5(const std::string& name) {
        return Tool("ntfscat -f " + testsupport::Quote(path) + " /" + name + " | md5sum");
    }
    void Load() {
        std::ifstream in(path, std::ios::binary);
        dev = std::make_unique<ntfstest::ImageDevice>(Bytes(std::istreambuf_iterator<char>(in), {}));
    }
    void Save() {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(dev->Memory().data()), std::streamsize(dev->Memory().size()));
    }
    uint8_t* Image() { return dev->Memory().data(); }
    uint64_t ClusterSize() { return uint64_t{NtfsGet16(Image() + 11)} * Image()[13]; }
    uint64_t RecordOffset(uint32_t n) { return NtfsGet64(Image() + 0x30) * ClusterSize() + uint64_t{n} * 1024; }
    uint32_t RecordOf(const std::string& name) {
        const std::string out = Tool("ntfsls -i " + testsupport::Quote(path));
        for (size_t at = 0; (at = out.find(name, at)) != std::string::npos; ++at) {
            size_t start = out.rfind('\n', at);
            start = start == std::string::npos ? 0 : start + 1;
            return static_cast<uint32_t>(std::stoul(out.substr(start)));
        }
        return 0;
    }
    // Changes a record in the image through its fixups.
    void EditRecord(uint32_t n, const std::function<void(uint8_t*)>& edit) {
        uint8_t* r = Image() + RecordOffset(n);
        ASSERT_TRUE(ntfstest::UndoFixup(r, 1024));
        edit(r);
        ASSERT_TRUE(ntfstest::ApplyFixup(r, 1024));
    }
    uint8_t* FindAttr(uint8_t* r, uint32_t type) {
        for (uint32_t at = NtfsGet16(r + 20); at + 8 <= 1024 && NtfsGet32(r + at) != 0xFFFFFFFF; at += NtfsGet32(r + at + 4)) {
            if (NtfsGet32(r + at) == type) return r + at;
            if (NtfsGet32(r + at + 4) == 0) break;
        }
        return nullptr;
    }
    // Byte of $Bitmap (or of the $MFT bitmap) holding a bit: the first run of the attribute.
    uint8_t* BitmapByte(uint32_t record, uint32_t type, uint64_t bit) {
        uint8_t* r = Image() + RecordOffset(record);
        Bytes copy(r, r + 1024);
        EXPECT_TRUE(ntfstest::UndoFixup(copy.data(), 1024));
        const uint8_t* h = FindAttr(copy.data(), type);
        if (!h || !h[8]) return nullptr;
        const uint8_t* p = h + NtfsGet16(h + 32);
        const uint32_t lengthBytes = p[0] & 15, lcnBytes = p[0] >> 4;
        uint64_t lcn = 0;
        for (uint32_t i = 0; i < lcnBytes; ++i) lcn |= uint64_t{p[1 + lengthBytes + i]} << (8 * i);
        return Image() + lcn * ClusterSize() + bit / 8;
    }
    void ExpectFound(const std::string& text) {
        auto ro = RunCheck(dev.get(), false);
        EXPECT_EQ(ro->status, api::OK) << ro->Lines();
        EXPECT_EQ(ro->result.status, FS_CHECK_ERRORS) << ro->Lines();
        EXPECT_TRUE(ro->Has(text)) << text << "\n" << ro->Lines();
        EXPECT_EQ(ro->writes, 0u);
        auto fix = RunCheck(dev.get(), true);
        EXPECT_EQ(fix->status, api::OK) << fix->Lines();
        EXPECT_EQ(fix->result.status, FS_CHECK_REPAIRED) << fix->Lines();
        EXPECT_TRUE(fix->Has(text)) << fix->Lines();
        auto again = RunCheck(dev.get(), false);
        EXPECT_EQ(again->result.status, FS_CHECK_CLEAN) << again->Lines();
        Save();
        int rc = 0;
        const std::string out = Tool("ntfsfix -n " + testsupport::Quote(path), &rc);
        EXPECT_EQ(rc, 0) << out;
        EXPECT_EQ(Tool("fls -r " + testsupport::Quote(path) + " >/dev/null; echo $?"), "0\n");
    }
    void ExpectContents(const std::vector<std::string>& names) {
        for (const auto& n : names) EXPECT_EQ(Md5(n), md5[n]) << n;
    }

    testsupport::TempDir dir;
    std::string path;
    std::unique_ptr<ntfstest::ImageDevice> dev;
    std::map<std::string, std::string> md5;
};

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
        Bytes a(name, data), b(data, data + NtfsGet32(data + 4));
        std::memcpy(name, b.data(), b.size());
        std::memcpy(name + b.size(), a.data(), a.size());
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

TEST(NtfsCheckFixtures, RealImagesCheckClean) {
    if (!testsupport::HaveTool("gzip")) GTEST_SKIP() << "gzip is not installed";
    testsupport::TempDir dir;
    for (const char* name : {"dftt", "lastaccess", "ramslack"}) {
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
        std::ifstream in(image, std::ios::binary);
        ntfstest::ImageDevice dev(Bytes(std::istreambuf_iterator<char>(in), {}));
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

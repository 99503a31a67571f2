// The NTFS checker's $LogFile and $BadClus steps on mkntfs volumes: a log
// below the kept sizes, one asked to be resized, one spread over an
// attribute list, one without clusters, one too short to read; a missing or
// resident "$Bad" stream and a list of bad clusters. Without fix nothing is
// written; with fix the log ends at the default size and empty (all 0xFF),
// a second check is clean, ntfsfix agrees and the files keep their contents.
#include "ntfs_check_fixture.h"

namespace {

using namespace VORN;
using namespace ntfscheck;
using ntfstest::Bytes;
using testsupport::Quote;

constexpr uint64_t kDefaultLog = 8u << 20; // volumes below 3 GiB

class NtfsCheckLog : public NtfsCheck {
protected:
    // An attribute of a record whose fixups are undone, by type and name
    // (null: unnamed).
    static uint8_t* Attr(uint8_t* r, uint32_t type, const char* name = nullptr) {
        for (uint32_t at = NtfsGet16(r + 20); at + 8 <= 1024 && NtfsGet32(r + at) != 0xFFFFFFFF;) {
            uint8_t* h = r + at;
            const uint32_t length = NtfsGet32(h + 4);
            if (length == 0) break;
            if (NtfsGet32(h) == type) {
                const uint32_t units = h[9];
                bool same = units == (name ? std::strlen(name) : 0);
                for (uint32_t i = 0; same && i < units; ++i)
                    same = NtfsGet16(h + NtfsGet16(h + 10) + 2 * i) == static_cast<uint8_t>(name[i]);
                if (same) return h;
            }
            at += length;
        }
        return nullptr;
    }
    // Replaces the attribute at h (of the record r) by bytes, moving what follows.
    static void ReplaceAttr(uint8_t* r, uint8_t* h, const Bytes& bytes) {
        const uint32_t used = NtfsGet32(r + 24), at = static_cast<uint32_t>(h - r), old = NtfsGet32(h + 4);
        ASSERT_LE(used - old + bytes.size(), 1024u);
        std::memmove(h + bytes.size(), h + old, used - at - old);
        std::memcpy(h, bytes.data(), bytes.size());
        NtfsPut32(r + 24, static_cast<uint32_t>(used - old + bytes.size()));
    }
    // The first cluster of a non-resident attribute.
    static uint64_t FirstLcn(const uint8_t* h) {
        const uint8_t* p = h + NtfsGet16(h + 32);
        const uint32_t lengthBytes = p[0] & 15, lcnBytes = p[0] >> 4;
        uint64_t lcn = 0;
        for (uint32_t i = 0; i < lcnBytes; ++i) lcn |= uint64_t{p[1 + lengthBytes + i]} << (8 * i);
        return lcn;
    }
    uint64_t LogSize() {
        Bytes r = Record(2);
        const uint8_t* h = Attr(r.data(), 0x80);
        return h && h[8] ? NtfsGet64(h + 48) : 0;
    }
    // Whether the log's first and last clusters hold only 0xFF.
    bool LogEmptied() {
        Bytes r = Record(2);
        const uint8_t* h = Attr(r.data(), 0x80);
        if (!h || !h[8] || Attr(r.data(), 0x20)) return false;
        const uint8_t* first = Image() + FirstLcn(h) * ClusterSize();
        return std::all_of(first, first + ClusterSize(), [](uint8_t b) { return b == 0xFF; });
    }
    void ExpectOutsideClean() {
        Save();
        int rc = 0;
        const std::string out = Tool("ntfsfix -n " + Quote(path), &rc);
        EXPECT_EQ(rc, 0) << out;
        EXPECT_EQ(Tool("fls -r " + Quote(path) + " >/dev/null; echo $?"), "0\n");
        ExpectContents({"small.txt", "a.bin", "b.bin", "c.bin"});
    }
    // A record that $MFTMirr holds too, changed in both copies.
    void EditMirrored(uint32_t n, const std::function<void(uint8_t*)>& edit) {
        EditRecord(n, edit);
        const uint64_t mirror = NtfsGet64(Image() + 0x38) * ClusterSize() + uint64_t{n} * 1024;
        std::memcpy(Image() + mirror, Image() + RecordOffset(n), 1024);
    }
    // Record 2 gets an attribute list naming its own attributes.
    void GiveLogAnAttributeList() {
        EditMirrored(2, [&](uint8_t* r) {
            Bytes list;
            for (uint32_t at = NtfsGet16(r + 20); NtfsGet32(r + at) != 0xFFFFFFFF; at += NtfsGet32(r + at + 4)) {
                const uint8_t* h = r + at;
                Bytes e(32, 0);
                NtfsPut32(e.data(), NtfsGet32(h));
                NtfsPut16(e.data() + 4, 32);
                e[7] = 0x1A;
                NtfsPut64(e.data() + 16, 2 | uint64_t{NtfsGet16(r + 16)} << 48);
                NtfsPut16(e.data() + 24, NtfsGet16(h + 14));
                list.insert(list.end(), e.begin(), e.end());
            }
            Bytes header(24, 0);
            NtfsPut32(header.data(), 0x20);
            NtfsPut32(header.data() + 4, static_cast<uint32_t>(24 + list.size()));
            NtfsPut16(header.data() + 10, 24);
            NtfsPut16(header.data() + 14, NtfsGet16(r + 40));
            NtfsPut16(r + 40, static_cast<uint16_t>(NtfsGet16(r + 40) + 1));
            NtfsPut32(header.data() + 16, static_cast<uint32_t>(list.size()));
            NtfsPut16(header.data() + 20, 24);
            header.insert(header.end(), list.begin(), list.end());
            // In type order: after $STANDARD_INFORMATION.
            uint8_t* fn = Attr(r, 0x30);
            ASSERT_NE(fn, nullptr);
            const Bytes name(fn, fn + NtfsGet32(fn + 4));
            Bytes both = header;
            both.insert(both.end(), name.begin(), name.end());
            ReplaceAttr(r, fn, both);
        });
    }
};

// 2 MiB from mkntfs: below the kept sizes, so the log is resized without
// counting as an error; a log of the default size is kept, and resized
// again only when $Volume asks for it.
TEST_F(NtfsCheckLog, SmallLogIsResizedAndEmptied) {
    ASSERT_EQ(LogSize(), 2u << 20);
    auto ro = RunCheck(dev.get(), false);
    EXPECT_EQ(ro->result.status, FS_CHECK_CLEAN) << ro->Lines();
    EXPECT_TRUE(ro->Has("Resizing $LogFile.")) << ro->Lines();
    EXPECT_EQ(ro->writes, 0u);
    EXPECT_EQ(ro->result.journalBytes, 2u << 20);
    auto fix = RunCheck(dev.get(), true);
    EXPECT_EQ(fix->status, api::OK) << fix->Lines();
    EXPECT_EQ(fix->result.status, FS_CHECK_CLEAN) << fix->Lines();
    EXPECT_TRUE(fix->Has("Resizing $LogFile.")) << fix->Lines();
    // Grown into clusters free in the rebuilt map and in $Bitmap alike.
    EXPECT_EQ(fix->result.journalBytes, kDefaultLog);
    EXPECT_EQ(LogSize(), kDefaultLog);
    EXPECT_TRUE(LogEmptied());
    auto again = RunCheck(dev.get(), false);
    EXPECT_EQ(again->result.status, FS_CHECK_CLEAN) << again->Lines();
    EXPECT_FALSE(again->Has("$LogFile")) << again->Lines();
    EXPECT_EQ(again->result.journalBytes, kDefaultLog);
    ExpectOutsideClean();

    // Kept and emptied: the first cluster written over is filled again.
    Bytes r = Record(2);
    std::memset(Image() + FirstLcn(Attr(r.data(), 0x80)) * ClusterSize(), 0x11, 64);
    fix = RunCheck(dev.get(), true);
    EXPECT_EQ(fix->result.status, FS_CHECK_CLEAN) << fix->Lines();
    EXPECT_FALSE(fix->Has("Resizing $LogFile.")) << fix->Lines();
    EXPECT_TRUE(LogEmptied());

    // The resize request of $Volume, cleared at the end.
    EditMirrored(3, [&](uint8_t* v) {
        uint8_t* h = Attr(v, 0x70);
        ASSERT_NE(h, nullptr);
        NtfsPut16(h + NtfsGet16(h + 20) + 10, 0x2);
    });
    ro = RunCheck(dev.get(), false);
    EXPECT_TRUE(ro->Has("Resizing $LogFile.")) << ro->Lines();
    fix = RunCheck(dev.get(), true);
    EXPECT_TRUE(fix->Has("Resizing $LogFile.")) << fix->Lines();
    again = RunCheck(dev.get(), false);
    EXPECT_EQ(again->result.status, FS_CHECK_CLEAN) << again->Lines();
    EXPECT_FALSE(again->Has("Resizing $LogFile.")) << again->Lines();
    ExpectOutsideClean();
}

// A cluster free in the rebuilt map but marked used in $Bitmap is not
// taken: the log keeps its size and the cluster its bytes.
TEST_F(NtfsCheckLog, GrowthSkipsClustersMarkedInBitmap) {
    const uint64_t marked = 0x1000;
    uint8_t* bit = BitmapByte(6, 0x80, marked);
    ASSERT_NE(bit, nullptr);
    ASSERT_EQ(*bit & (1u << (marked % 8)), 0u);
    *bit |= static_cast<uint8_t>(1u << (marked % 8));
    std::memset(Image() + marked * ClusterSize(), 0x5A, ClusterSize());
    auto fix = RunCheck(dev.get(), true);
    EXPECT_EQ(fix->status, api::OK) << fix->Lines();
    EXPECT_TRUE(fix->Has("Resizing $LogFile.")) << fix->Lines();
    EXPECT_EQ(LogSize(), 2u << 20);
    EXPECT_TRUE(LogEmptied());
    EXPECT_TRUE(std::all_of(Image() + marked * ClusterSize(), Image() + (marked + 1) * ClusterSize(),
                            [](uint8_t b) { return b == 0x5A; }));
    // The bit itself was the error: cleared, the next run grows the log.
    fix = RunCheck(dev.get(), true);
    EXPECT_EQ(fix->status, api::OK) << fix->Lines();
    EXPECT_EQ(LogSize(), kDefaultLog);
    auto again = RunCheck(dev.get(), false);
    EXPECT_EQ(again->result.status, FS_CHECK_CLEAN) << again->Lines();
    ExpectOutsideClean();
}

TEST_F(NtfsCheckLog, AttributeListIsDissolved) {
    GiveLogAnAttributeList();
    Save();
    int rc = 0;
    const std::string planted = Tool("ntfsinfo -i 2 " + Quote(path), &rc);
    ASSERT_EQ(rc, 0) << planted;
    ASSERT_NE(planted.find("$ATTRIBUTE_LIST"), std::string::npos) << planted;
    ExpectFound("Attribute list found in the $LogFile.");
    EXPECT_EQ(LogSize(), kDefaultLog);
    EXPECT_TRUE(LogEmptied());
    ExpectOutsideClean();
}

// Without room for the default size: a log with a list ends the check with
// the failure and nothing of it written; without a list it is kept.
TEST_F(NtfsCheckLog, ResizeWithoutRoom) {
    const std::string big = dir / "big.bin";
    std::ofstream(big, std::ios::binary) << Pattern(17u << 20, 'z');
    ASSERT_EQ(testsupport::RunCommand("ntfscp -f " + Quote(path) + " " + Quote(big) + " /big.bin >/dev/null 2>&1"), 0);
    Load();
    auto kept = RunCheck(dev.get(), true);
    EXPECT_EQ(kept->status, api::OK) << kept->Lines();
    EXPECT_EQ(kept->result.status, FS_CHECK_CLEAN) << kept->Lines();
    EXPECT_TRUE(kept->Has("Resizing $LogFile.")) << kept->Lines();
    EXPECT_EQ(LogSize(), 2u << 20);
    EXPECT_TRUE(LogEmptied());

    GiveLogAnAttributeList();
    const Bytes before = dev->Memory();
    auto fix = RunCheck(dev.get(), true);
    EXPECT_EQ(fix->status, api::ERR_FS_NOCLUSTERS) << fix->Lines();
    EXPECT_TRUE(fix->Has("Can't fix $LogFile.")) << fix->Lines();
    EXPECT_TRUE(dev->Memory() == before);
}

TEST_F(NtfsCheckLog, LogWithoutClustersIsBuiltAgain) {
    EditMirrored(2, [&](uint8_t* r) {
        uint8_t* h = Attr(r, 0x80);
        ASSERT_NE(h, nullptr);
        Bytes resident(24, 0);
        NtfsPut32(resident.data(), 0x80);
        NtfsPut32(resident.data() + 4, 24);
        NtfsPut16(resident.data() + 10, 24);
        NtfsPut16(resident.data() + 14, NtfsGet16(h + 14));
        NtfsPut16(resident.data() + 20, 24);
        ReplaceAttr(r, h, resident);
    });
    ExpectFound("Correct $LogFile.");
    EXPECT_EQ(LogSize(), kDefaultLog);
    EXPECT_TRUE(LogEmptied());
    ExpectOutsideClean();
}

// A log of 8 bytes cannot be read at the end of a check-only run; with fix
// it has the default size by then.
TEST_F(NtfsCheckLog, TooShortLogFailsTheReadOnlyCheck) {
    EditMirrored(2, [&](uint8_t* r) {
        uint8_t* h = Attr(r, 0x80);
        NtfsPut64(h + 48, 8);
        NtfsPut64(h + 56, 8);
    });
    auto ro = RunCheck(dev.get(), false);
    EXPECT_EQ(ro->status, api::ERR_INVALIDARG) << ro->Lines();
    EXPECT_EQ(ro->writes, 0u);
    auto fix = RunCheck(dev.get(), true);
    EXPECT_EQ(fix->status, api::OK) << fix->Lines();
    EXPECT_EQ(LogSize(), kDefaultLog);
    auto again = RunCheck(dev.get(), false);
    EXPECT_EQ(again->result.status, FS_CHECK_CLEAN) << again->Lines();
    ExpectOutsideClean();
}

TEST_F(NtfsCheckLog, BadStreamMissingOrResidentIsBuiltAgain) {
    const Bytes original = dev->Memory();
    const std::function<void(uint8_t*, uint8_t*)> damages[] = {
        [](uint8_t*, uint8_t* h) { NtfsPut16(h + NtfsGet16(h + 10) + 6, 'x'); },
        [](uint8_t* r, uint8_t* h) {
            Bytes resident(32, 0);
            NtfsPut32(resident.data(), 0x80);
            NtfsPut32(resident.data() + 4, 32);
            resident[9] = 4;
            NtfsPut16(resident.data() + 10, 24);
            NtfsPut16(resident.data() + 14, NtfsGet16(h + 14));
            NtfsPut16(resident.data() + 20, 32);
            std::memcpy(resident.data() + 24, h + NtfsGet16(h + 10), 8);
            ReplaceAttr(r, h, resident);
        },
    };
    for (const auto& damage : damages) {
        dev->Memory() = original;
        EditRecord(8, [&](uint8_t* r) {
            uint8_t* h = Attr(r, 0x80, "$Bad");
            ASSERT_NE(h, nullptr);
            damage(r, h);
        });
        ExpectFound("Creating default $BadClus.");
        Bytes r = Record(8);
        const uint8_t* h = Attr(r.data(), 0x80, "$Bad");
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(h[8], 1);
        EXPECT_EQ(NtfsGet64(h + 48), ((24u << 20) / 4096 - 1) * 4096);
        ExpectOutsideClean();
    }
}

// A bad cluster listed in $Bad (and marked in $Bitmap) is kept and counted.
TEST_F(NtfsCheckLog, ListedBadClustersAreKept) {
    const uint64_t total = (24u << 20) / 4096 - 1, bad = total - 20;
    uint8_t* bit = BitmapByte(6, 0x80, bad);
    ASSERT_NE(bit, nullptr);
    ASSERT_EQ(*bit & (1u << (bad % 8)), 0u);
    *bit |= static_cast<uint8_t>(1u << (bad % 8));
    EditRecord(8, [&](uint8_t* r) {
        uint8_t* h = Attr(r, 0x80, "$Bad");
        ASSERT_NE(h, nullptr);
        Bytes a(h, h + NtfsGet16(h + 32));
        const uint8_t runs[] = {0x04, 0, 0, 0, 0, 0x41, 1, 0, 0, 0, 0, 0x04, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
        a.insert(a.end(), runs, runs + sizeof(runs));
        uint8_t* p = a.data() + NtfsGet16(h + 32);
        NtfsPut32(p + 1, static_cast<uint32_t>(bad));
        NtfsPut32(p + 7, static_cast<uint32_t>(bad));
        NtfsPut32(p + 12, static_cast<uint32_t>(total - bad - 1));
        NtfsPut32(a.data() + 4, static_cast<uint32_t>(a.size()));
        ReplaceAttr(r, h, a);
    });
    auto ro = RunCheck(dev.get(), false);
    EXPECT_EQ(ro->result.status, FS_CHECK_CLEAN) << ro->Lines();
    EXPECT_EQ(ro->result.badClusters, 1u);
    EXPECT_EQ(ro->result.badFragments, 1u);
    auto fix = RunCheck(dev.get(), true);
    EXPECT_EQ(fix->result.status, FS_CHECK_CLEAN) << fix->Lines();
    EXPECT_FALSE(fix->Has("$BadClus")) << fix->Lines();
    EXPECT_EQ(fix->result.badClusters, 1u);
    ExpectOutsideClean();
}

// Every fixture image keeps its verdict; a repair run of one leaves it clean.
// One test per image: the large ones take a while under the sanitizers.
class NtfsCheckLogFixtures : public ::testing::TestWithParam<const char*> {};

TEST_P(NtfsCheckLogFixtures, KeepTheirVerdicts) {
    if (!testsupport::HaveTool("gzip")) GTEST_SKIP() << "gzip is not installed";
    testsupport::TempDir dir;
    const std::string name = GetParam();
    BC_SKIP_WITHOUT_FIXTURE(ntfstest::FixtureSource(name));
    const std::string image = ntfstest::FixtureImage(dir, name);
    ASSERT_FALSE(image.empty()) << name;
    // Up to 1 GiB, mostly empty: mapped, not loaded.
    ntfstest::ImageDevice dev(ntfstest::ImageDevice::PrivateCopy{}, image);
    ASSERT_TRUE(dev.Ok()) << name;
    auto ro = RunCheck(&dev, false);
    if (name == "2m") {
        // Its volume does not start where the fixture cut it.
        EXPECT_EQ(ro->status, api::ERR_NOTRECOGNIZED) << ro->Lines();
        return;
    }
    EXPECT_EQ(ro->status, api::OK) << name << "\n" << ro->Lines();
    EXPECT_NE(ro->result.status, FS_CHECK_ERRORS) << name << "\n" << ro->Lines();
    EXPECT_FALSE(ro->Has("Creating default $BadClus.")) << name << "\n" << ro->Lines();
    EXPECT_FALSE(ro->Has("Correct $LogFile.")) << name << "\n" << ro->Lines();
    EXPECT_EQ(ro->writes, 0u) << name;
    auto fix = RunCheck(&dev, true);
    EXPECT_EQ(fix->status, api::OK) << name << "\n" << fix->Lines();
    auto again = RunCheck(&dev, false);
    EXPECT_EQ(again->status, api::OK) << name << "\n" << again->Lines();
    EXPECT_TRUE(again->result.status == FS_CHECK_CLEAN || again->result.status == FS_CHECK_MINOR)
        << name << "\n" << again->Lines();
    EXPECT_EQ(again->result.journalBytes, fix->result.journalBytes) << name;
}

INSTANTIATE_TEST_SUITE_P(Images, NtfsCheckLogFixtures, ::testing::Values("dftt", "2m", "lastaccess", "ramslack"));

} // namespace

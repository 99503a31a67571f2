// The NTFS checker's test of the system records 0 to 11 on mkntfs volumes:
// a record taken out of use, renamed or torn is reported without fix (no
// write) and built again with fix; names in other directories are removed;
// afterwards a second check is clean, ntfsfix and sleuthkit read the volume
// and the files keep their contents. A volume patched to NTFS 1.2 shows
// that record 9 ($Quota there) is never rebuilt.
#include "ntfs_check_fixture.h"

namespace {

using namespace VORN;
using namespace ntfscheck;
using ntfstest::Bytes;

constexpr uint16_t kInUse = 1;

class NtfsCheckSystem : public NtfsCheck {
protected:
    void TakeOutOfUse(uint32_t n) {
        EditRecord(n, [](uint8_t* r) { NtfsPut16(r + 0x16, NtfsGet16(r + 0x16) & ~kInUse); });
    }
    // The first $FILE_NAME value of a record (fixups undone).
    uint8_t* NameValue(uint8_t* r) {
        uint8_t* h = FindAttr(r, 0x30);
        return h ? h + NtfsGet16(h + 20) : nullptr;
    }
    void ExpectAllContents() { ExpectContents({"small.txt", "a.bin", "b.bin", "c.bin"}); }
    std::string Name(uint32_t n) {
        Bytes r = Record(n);
        const uint8_t* v = NameValue(r.data());
        if (!v) return "";
        std::string s;
        for (uint32_t k = 0; k < v[0x40]; ++k) s += static_cast<char>(NtfsGet16(v + 0x42 + 2 * k));
        return s;
    }
};

struct Damage {
    uint32_t record;
    int kind;  // 0 out of use, 1 renamed, 2 torn
    const char* message;
};

class NtfsCheckSystemRecord : public NtfsCheckSystem, public ::testing::WithParamInterface<Damage> {};

TEST_P(NtfsCheckSystemRecord, IsBuiltAgain) {
    const Damage d = GetParam();
    if (d.kind == 0) TakeOutOfUse(d.record);
    if (d.kind == 1) EditRecord(d.record, [this](uint8_t* r) { NameValue(r)[0x42 + 2] = 'X'; });
    if (d.kind == 2) Image()[RecordOffset(d.record) + 510] ^= 0xFF;
    auto ro = RunCheck(dev.get(), false);
    EXPECT_EQ(ro->status, api::OK) << ro->Lines();
    EXPECT_EQ(ro->result.status, FS_CHECK_ERRORS) << ro->Lines();
    EXPECT_EQ(ro->writes, 0u);
    // A torn record is freed by the record pass, which stops a check-only run first.
    if (d.kind != 2) { EXPECT_TRUE(ro->Has(d.message)) << ro->Lines(); }
    auto fix = RunCheck(dev.get(), true);
    ASSERT_EQ(fix->status, api::OK) << fix->Lines();
    EXPECT_EQ(fix->result.status, FS_CHECK_REPAIRED) << fix->Lines();
    EXPECT_TRUE(fix->Has(d.message)) << fix->Lines();
    auto again = RunCheck(dev.get(), false);
    EXPECT_EQ(again->result.status, FS_CHECK_CLEAN) << again->Lines() << "\nRepair:\n" << fix->Lines();
    Save();
    int rc = 0;
    const std::string out = Tool("ntfsfix -n " + testsupport::Quote(path), &rc);
    EXPECT_EQ(rc, 0) << out << fix->Lines();
    EXPECT_EQ(Tool("fls -r " + testsupport::Quote(path) + " >/dev/null; echo $?"), "0\n");
    ExpectAllContents();
    const char* expected = d.message + std::strlen("Creating default ");
    EXPECT_EQ(Name(d.record) + ".", expected);
}

INSTANTIATE_TEST_SUITE_P(Records, NtfsCheckSystemRecord,
                         ::testing::Values(Damage{10, 0, "Creating default $UpCase."},
                                           Damage{10, 2, "Creating default $UpCase."},
                                           Damage{4, 1, "Creating default $AttrDef."},
                                           Damage{2, 0, "Creating default $LogFile."},
                                           Damage{1, 0, "Creating default $MFTMirr."},
                                           Damage{8, 0, "Creating default $BadClus."},
                                           Damage{7, 1, "Creating default $Boot."},
                                           Damage{6, 0, "Creating default $Bitmap."},
                                           Damage{9, 0, "Creating default $Secure."},
                                           Damage{11, 0, "Creating default $Extend."},
                                           Damage{0, 0, "Creating default $MFT."}));

TEST_F(NtfsCheckSystem, NameInAnotherDirectoryIsRemoved) {
    // $UpCase gets a second name, "$UpCasX" in $Extend.
    EditRecord(10, [this](uint8_t* r) {
        uint8_t* h = FindAttr(r, 0x30);
        const uint32_t length = NtfsGet32(h + 4);
        const uint32_t used = NtfsGet32(r + 0x18);
        std::memmove(h + length, h, used - static_cast<uint32_t>(h - r));
        NtfsPut32(r + 0x18, used + length);
        uint8_t* copy = h + length;
        NtfsPut16(copy + 14, NtfsGet16(r + 0x28));
        NtfsPut16(r + 0x28, NtfsGet16(r + 0x28) + 1);
        NtfsPut16(r + 0x12, 2);
        uint8_t* v = copy + NtfsGet16(copy + 20);
        NtfsPut64(v, 11 | uint64_t{11} << 48);
        v[0x42 + 12] = 'X';
    });
    ExpectFound("Remove name $UpCasX from file 0xa.");
    EXPECT_EQ(Name(10), "$UpCase");
    ExpectAllContents();
}

TEST_F(NtfsCheckSystem, RootWithoutItsIndexIsBuiltAgain) {
    // The root's $I30 root renamed: the files are gathered again from their records.
    EditRecord(5, [this](uint8_t* r) {
        uint8_t* h = FindAttr(r, 0x90);
        h[NtfsGet16(h + 10) + 2] = 'X';
    });
    ExpectFound("Creating default root (0x5).");
    ExpectAllContents();
}

TEST_F(NtfsCheckSystem, VersionOneVolumeNeverRebuildsRecordNine) {
    // The volume says NTFS 1.2: record 9 must be $Quota, which this $Secure is not.
    EditRecord(3, [this](uint8_t* r) {
        uint8_t* h = FindAttr(r, 0x70);
        uint8_t* v = h + NtfsGet16(h + 20);
        v[8] = 1;
        v[9] = 2;
    });
    const Bytes before = Record(9);
    auto ro = RunCheck(dev.get(), false);
    ASSERT_EQ(ro->status, api::OK) << ro->Lines();
    EXPECT_EQ(ro->writes, 0u);
    EXPECT_EQ(ro->result.status, FS_CHECK_ERRORS) << ro->Lines();
    EXPECT_TRUE(ro->Has("Can'fix NT4's $Quota.")) << ro->Lines();
    auto fix = RunCheck(dev.get(), true);
    ASSERT_EQ(fix->status, api::OK) << fix->Lines();
    EXPECT_TRUE(fix->Has("Can'fix NT4's $Quota.")) << fix->Lines();
    EXPECT_FALSE(fix->Has("Creating default")) << fix->Lines();
    EXPECT_EQ(Name(9), "$Secure");
    ExpectAllContents();
    (void)before;
}

} // namespace

namespace {

// The contents of every file (not the system files) through sleuthkit, one line each.
std::string FileDigests(const std::string& image) {
    const std::string q = testsupport::Quote(image);
    return ntfstest::Tool("fls -r -F " + q +
                          " | awk -F'[ \t]' '{for (i = 1; i <= NF; i++) if ($i ~ /^[0-9]+-[0-9]+(-[0-9]+)?:$/ && $i + 0 >= 16)"
                          " print substr($i, 1, length($i) - 1)}' | while read i; do echo $i $(icat " +
                          q + " $i | md5sum); done");
}

TEST(NtfsCheckSystemFixture, RecordTakenOutOfUseOnARealVolume) {
    for (const char* tool : {"ntfsfix", "fls", "icat"})
        if (!testsupport::HaveTool(tool)) GTEST_SKIP() << tool << " is not installed";
    testsupport::TempDir dir;
    const std::string source = ntfstest::FixtureImage(dir, "dftt");
    std::ifstream in(source, std::ios::binary);
    ntfstest::ImageDevice dev(Bytes(std::istreambuf_iterator<char>(in), {}));
    const std::string before = FileDigests(source);
    ASSERT_FALSE(before.empty());
    uint8_t* image = dev.Memory().data();
    const uint64_t cluster = uint64_t{NtfsGet16(image + 11)} * image[13];
    const uint64_t at = NtfsGet64(image + 0x30) * cluster + 10 * 1024;
    NtfsPut16(image + at + 0x16, NtfsGet16(image + at + 0x16) & ~1);  // $UpCase out of use
    auto ro = RunCheck(&dev, false);
    EXPECT_EQ(ro->result.status, FS_CHECK_ERRORS) << ro->Lines();
    EXPECT_TRUE(ro->Has("Creating default $UpCase.")) << ro->Lines();
    EXPECT_EQ(ro->writes, 0u);
    auto fix = RunCheck(&dev, true);
    ASSERT_EQ(fix->status, api::OK) << fix->Lines();
    EXPECT_TRUE(fix->Has("Creating default $UpCase.")) << fix->Lines();
    auto again = RunCheck(&dev, false);
    EXPECT_EQ(again->result.status, FS_CHECK_CLEAN) << again->Lines();
    const std::string copy = dir / "repaired.img";
    {
        std::ofstream out(copy, std::ios::binary);
        out.write(reinterpret_cast<const char*>(dev.Memory().data()), std::streamsize(dev.Memory().size()));
    }
    // The image lacks its backup boot sector: ntfsfix finds nothing beyond that.
    EXPECT_EQ(ntfstest::Tool("ntfsfix -n " + testsupport::Quote(copy)),
              ntfstest::Tool("ntfsfix -n " + testsupport::Quote(source)));
    EXPECT_EQ(FileDigests(copy), before);
}

} // namespace

// The NTFS checker's test of the system records 0 to 11 on mkntfs volumes:
// a record taken out of use, renamed or torn is reported without fix (no
// write) and built again with fix; names in other directories are removed;
// afterwards a second check is clean, ntfsfix and sleuthkit read the volume
// and the files keep their contents. Volumes patched to NTFS 1.2 show the
// reserved record 11 and the record 9 ($Quota there) that is never rebuilt.
#include "ntfs_check_fixture.h"
#include "wholefile.h"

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

// NTFS 1.x volumes: the mkntfs volume's $Volume says 1.2. Record 11 is a
// reserved record there; record 9 ($Quota) has no builder and is left as a
// minor error, which neither stops a check nor counts as repaired.
struct OldDamage {
    const char* name;
    bool quotaName;  // record 9 named "$Quota", as NT4 has it
    uint32_t outOfUse;  // record taken out of use, 0 for none
    const char* message;
    uint32_t after;  // state of the check after the repair
};

class NtfsCheckSystemOld : public NtfsCheckSystem, public ::testing::WithParamInterface<OldDamage> {
protected:
    void RemoveAttributes(uint8_t* r, uint32_t type) {
        while (uint8_t* h = FindAttr(r, type)) {
            const uint32_t length = NtfsGet32(h + 4), used = NtfsGet32(r + 0x18);
            std::memmove(h, h + length, used - static_cast<uint32_t>(h - r) - length);
            NtfsPut32(r + 0x18, used - length);
        }
    }
    // Version 1.2 without what came with 3.0: the view indexes of record 9
    // and the members of $Extend.
    void MakeVersionOne() {
        EditRecord(3, [this](uint8_t* r) {
            uint8_t* h = FindAttr(r, 0x70);
            uint8_t* v = h + NtfsGet16(h + 20);
            v[8] = 1;
            v[9] = 2;
        });
        EditRecord(9, [this](uint8_t* r) {
            for (uint32_t type : {0x90u, 0xA0u, 0xB0u}) RemoveAttributes(r, type);
        });
        for (uint32_t n : {24u, 25u, 26u}) {
            const std::string name = Name(n);
            ASSERT_TRUE(name == "$Quota" || name == "$ObjId" || name == "$Reparse") << n << " " << name;
            TakeOutOfUse(n);
        }
    }
};

TEST_P(NtfsCheckSystemOld, EndsWithOneRepair) {
    const OldDamage d = GetParam();
    MakeVersionOne();
    if (d.quotaName)
        EditRecord(9, [this](uint8_t* r) {
            uint8_t* h = FindAttr(r, 0x30);
            uint8_t* v = h + NtfsGet16(h + 20);
            v[0x40] = 6;
            for (uint32_t k = 0; k < 6; ++k) NtfsPut16(v + 0x42 + 2 * k, static_cast<uint16_t>("$Quota"[k]));
            NtfsPut32(h + 16, 0x42 + 12);
        });
    if (d.outOfUse) TakeOutOfUse(d.outOfUse);
    const Bytes nine = Record(9);
    auto ro = RunCheck(dev.get(), false);
    ASSERT_EQ(ro->status, api::OK) << ro->Lines();
    EXPECT_EQ(ro->writes, 0u);
    EXPECT_EQ(ro->result.status, FS_CHECK_ERRORS) << ro->Lines();
    EXPECT_TRUE(ro->Has(d.message)) << ro->Lines();
    auto fix = RunCheck(dev.get(), true);
    ASSERT_EQ(fix->status, api::OK) << fix->Lines();
    EXPECT_EQ(fix->result.status, FS_CHECK_REPAIRED) << fix->Lines();
    EXPECT_TRUE(fix->Has(d.message)) << fix->Lines();
    EXPECT_FALSE(fix->Has("Creating default")) << fix->Lines();
    // The run after the repair goes through every phase without a write.
    auto again = RunCheck(dev.get(), false);
    ASSERT_EQ(again->status, api::OK) << again->Lines();
    EXPECT_EQ(again->result.status, d.after) << again->Lines() << "\nRepair:\n" << fix->Lines();
    EXPECT_EQ(again->writes, 0u);
    EXPECT_EQ(again->Has("Can'fix NT4's $Quota."), d.after == FS_CHECK_MINOR) << again->Lines();
    if (d.after == FS_CHECK_MINOR) {
        // Nor does a repair run claim it mended.
        auto repairAgain = RunCheck(dev.get(), true);
        EXPECT_EQ(repairAgain->result.status, FS_CHECK_MINOR) << repairAgain->Lines();
    }
    if (d.outOfUse == 11) {
        const Bytes r = Record(11);
        EXPECT_EQ(NtfsGet16(r.data() + 0x16), kInUse);
        EXPECT_EQ(NtfsGet16(r.data() + 0x12), 0u);  // no links
        EXPECT_EQ(NtfsGet16(r.data() + 0x10), 11u);
        EXPECT_EQ(FindAttr(const_cast<uint8_t*>(r.data()), 0x30), nullptr);
    } else {
        // Record 9 is left as it was, apart from the descriptor a 1.x file must carry.
        const Bytes after = Record(9);
        EXPECT_EQ(NtfsGet16(after.data() + 0x16) & kInUse, NtfsGet16(nine.data() + 0x16) & kInUse);
        EXPECT_EQ(Name(9), d.quotaName ? "$Quota" : "$Secure");
    }
    Save();
    int rc = 0;
    const std::string out = Tool("ntfsfix -n " + testsupport::Quote(path), &rc);
    EXPECT_EQ(rc, 0) << out;
    EXPECT_EQ(Tool("fls -r " + testsupport::Quote(path) + " >/dev/null; echo $?"), "0\n");
    ExpectAllContents();
}

INSTANTIATE_TEST_SUITE_P(
    VersionOne, NtfsCheckSystemOld,
    ::testing::Values(OldDamage{"RecordElevenOutOfUse", true, 11, "Invalid reserved record 11", FS_CHECK_CLEAN},
                      OldDamage{"RecordNineNamedSecure", false, 0, "Can'fix NT4's $Quota.", FS_CHECK_MINOR},
                      OldDamage{"RecordNineOutOfUse", true, 9, "Can'fix NT4's $Quota.", FS_CHECK_MINOR}),
    [](const ::testing::TestParamInfo<OldDamage>& info) { return std::string(info.param.name); });

// $Volume damaged at its place in $MFT: the volume is read through the
// mirror's copy and the record is built again, keeping the NTFS version.
class NtfsCheckSystemVolume : public NtfsCheckSystem, public ::testing::WithParamInterface<int> {
protected:
    // Record 3 of $MFTMirr, through its fixups.
    void EditMirrorRecord3(const std::function<void(uint8_t*)>& edit) {
        uint8_t* r = Image() + NtfsGet64(Image() + 0x38) * ClusterSize() + 3 * 1024;
        ASSERT_TRUE(ntfstest::UndoFixup(r, 1024));
        edit(r);
        ASSERT_TRUE(ntfstest::ApplyFixup(r, 1024));
    }
    static void ClearInUse(uint8_t* r) { NtfsPut16(r + 0x16, NtfsGet16(r + 0x16) & ~kInUse); }
    // The volume's own mount of a read-only copy.
    api::status_t MountStatus() {
        ntfstest::ImageDevice copy(dev->Memory());
        copy.readOnly = true;
        core::TMemMgr mm{nullptr, 0};
        api::status_t st = api::ERR_NOMEMORY;
        {
            core::StringManager sm{&mm, nullptr};
            if (auto* vol = CFileSystem::New<CFileSystemNtfs>(&mm, &sm, nullptr, nullptr)) {
                api::IDeviceRWBlock* list[1] = {&copy};
                uint64_t flags = 0;
                st = vol->Init(list, 1, 0, &flags);
                vol->Destroy();
            }
        }
        return st;
    }
};

TEST_P(NtfsCheckSystemVolume, IsBuiltAgainFromTheMirrorsCopy) {
    if (GetParam() == 0) EditRecord(3, ClearInUse);
    else EditRecord(3, [this](uint8_t* r) { NameValue(r)[0x42 + 2] = 'X'; });
    ExpectFound("Creating default $Volume.");
    EXPECT_EQ(MountStatus(), api::OK);
    const Bytes r = Record(3);
    EXPECT_EQ(Name(3), "$Volume");
    EXPECT_EQ(NtfsGet16(r.data() + 0x16) & kInUse, kInUse);
    const uint8_t* h = FindAttr(const_cast<uint8_t*>(r.data()), 0x70);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h[NtfsGet16(h + 20) + 8], 3);
    EXPECT_EQ(h[NtfsGet16(h + 20) + 9], 1);
    EXPECT_NE(Tool("ntfsinfo -m " + testsupport::Quote(path)).find("3.1"), std::string::npos);
    ExpectAllContents();
}

INSTANTIATE_TEST_SUITE_P(Damage, NtfsCheckSystemVolume, ::testing::Values(0, 1),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return std::string(info.param == 0 ? "OutOfUse" : "Renamed");
                         });

TEST_F(NtfsCheckSystemVolume, OutOfUseInBothCopiesIsNotAVolume) {
    // Nothing tells the version or the state any more: the check ends before it writes.
    EditRecord(3, ClearInUse);
    EditMirrorRecord3(ClearInUse);
    for (bool fix : {false, true}) {
        auto run = RunCheck(dev.get(), fix);
        EXPECT_EQ(run->status, api::ERR_NOTRECOGNIZED) << run->Lines();
        EXPECT_TRUE(run->Has("This is not an NTFS volume.")) << run->Lines();
        EXPECT_EQ(run->writes, 0u);
    }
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
    BC_SKIP_WITHOUT_FIXTURE(ntfstest::FixtureSource("dftt"));
    const std::string source = ntfstest::FixtureImage(dir, "dftt");
    ntfstest::ImageDevice dev(testsupport::ReadWhole<Bytes>(source));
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

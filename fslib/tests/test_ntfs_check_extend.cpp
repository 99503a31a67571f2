// The checker's late system-file steps on mkntfs volumes that ntfs-3g gave
// an object id and a reparse point: $Extend and its members with their view
// indexes, $MFTMirr against $MFT with the boot sector's mirror cluster, and
// $Boot at cluster 0. Each damage is reported without a write, repaired with
// fix, then found clean by us and by ntfsfix with every file's contents kept.
#include <unistd.h>
#include "ntfs_check_fixture.h"

namespace ntfscheck {
namespace {

using testsupport::Quote;
using testsupport::RunCommand;

constexpr uint32_t kQuota = 24, kObjId = 25, kReparse = 26;

class NtfsCheckExtend : public NtfsCheck {
protected:
    void SetUp() override {
        NtfsCheck::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        for (const char* tool : {"ntfs-3g", "fusermount", "setfattr", "ntfsinfo"})
            if (!testsupport::HaveTool(tool)) GTEST_SKIP() << tool << " is not installed";
        if (access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/fuse here";
        const std::string mnt = dir / "mnt";
        RunCommand("mkdir -p " + Quote(mnt));
        if (RunCommand("ntfs-3g " + Quote(path) + " " + Quote(mnt)) != 0) GTEST_SKIP() << "ntfs-3g cannot mount here";
        // An object id on one file, a symbolic-link reparse point on another.
        const int made = RunCommand("echo object > " + Quote(mnt + "/oid.txt") + " && echo reparse > " +
                                    Quote(mnt + "/rp.txt") + " && setfattr -n system.ntfs_object_id -v " +
                                    "0x00112233445566778899aabbccddeeff " + Quote(mnt + "/oid.txt") +
                                    " && setfattr -n system.ntfs_reparse_data -v " +
                                    "0x0c0000a01000000000000200020002000100000066006600 " + Quote(mnt + "/rp.txt"));
        ASSERT_EQ(RunCommand("fusermount -u " + Quote(mnt)), 0);
        ASSERT_EQ(made, 0);
        md5["oid.txt"] = Md5("oid.txt");
        Load();
    }
    // Removes the attribute of a type and name from a record buffer.
    void RemoveAttr(uint8_t* r, uint32_t type, const std::u16string& name) {
        for (uint32_t at = NtfsGet16(r + 20); at + 8 <= 1024 && NtfsGet32(r + at) != 0xFFFFFFFF;
             at += NtfsGet32(r + at + 4)) {
            const uint32_t length = NtfsGet32(r + at + 4);
            if (!length) break;
            std::u16string n(r[at + 9], u'\0');
            for (size_t i = 0; i < n.size(); ++i) n[i] = static_cast<char16_t>(NtfsGet16(r + at + NtfsGet16(r + at + 10) + 2 * i));
            if (NtfsGet32(r + at) != type || n != name) continue;
            const uint32_t used = NtfsGet32(r + 24);
            std::memmove(r + at, r + at + length, used - at - length);
            NtfsPut32(r + 24, used - length);
            return;
        }
        ADD_FAILURE() << "attribute " << std::hex << type << " not found";
    }
    uint64_t MirrorOffset() { return NtfsGet64(Image() + 0x38) * ClusterSize(); }
    // Not fixing: the text, state 2 and a byte-identical image; fixing: the
    // text and state 3; then clean for us, ntfsfix and fls, contents kept.
    void ExpectRepaired(const std::vector<std::string>& texts) {
        const Bytes before = dev->Memory();
        auto ro = RunCheck(dev.get(), false);
        EXPECT_EQ(ro->status, api::OK) << ro->Lines();
        EXPECT_EQ(ro->result.status, FS_CHECK_ERRORS) << ro->Lines();
        for (const auto& text : texts) {
            EXPECT_TRUE(ro->Has(text)) << text << "\n" << ro->Lines();
        }
        EXPECT_EQ(ro->writes, 0u);
        EXPECT_TRUE(dev->Memory() == before);
        auto fix = RunCheck(dev.get(), true);
        EXPECT_EQ(fix->status, api::OK) << fix->Lines();
        EXPECT_EQ(fix->result.status, FS_CHECK_REPAIRED) << fix->Lines();
        for (const auto& text : texts) {
            EXPECT_TRUE(fix->Has(text)) << text << "\n" << fix->Lines();
        }
        auto again = RunCheck(dev.get(), false);
        EXPECT_EQ(again->result.status, FS_CHECK_CLEAN) << again->Lines();
        Save();
        int rc = 0;
        const std::string out = Tool("ntfsfix -n " + Quote(path), &rc);
        EXPECT_EQ(rc, 0) << out;
        EXPECT_EQ(Tool("fls -r " + Quote(path) + " >/dev/null; echo $?"), "0\n");
        ExpectContents({"small.txt", "a.bin", "b.bin", "c.bin", "oid.txt"});
        // ntfs-3g still finds the object id and the reparse point.
        EXPECT_NE(Tool("ntfsinfo -F /oid.txt " + Quote(path)).find("33221100-5544-7766-8899-aabbccddeeff"),
                  std::string::npos);
        EXPECT_NE(Tool("ntfsinfo -F /rp.txt " + Quote(path)).find("$REPARSE_POINT"), std::string::npos);
    }
};

TEST_F(NtfsCheckExtend, CleanVolumeWithObjectIdsAndReparsePointsStaysClean) {
    const Bytes before = dev->Memory();
    for (uint64_t bits : {uint64_t{0}, NTFS_CHECK_READ_ONLY}) {
        auto ro = RunCheck(dev.get(), false, bits);
        EXPECT_EQ(ro->status, api::OK) << ro->Lines();
        EXPECT_EQ(ro->result.status, FS_CHECK_CLEAN) << ro->Lines();
        EXPECT_EQ(ro->writes, 0u);
        for (const char* text : {"$Extend", "$MFTMirr", "$Boot", "boot's"}) {
            EXPECT_FALSE(ro->Has(text)) << text << "\n" << ro->Lines();
        }
    }
    EXPECT_TRUE(dev->Memory() == before);
    auto fix = RunCheck(dev.get(), true);
    EXPECT_EQ(fix->result.status, FS_CHECK_CLEAN) << fix->Lines();
}

struct ExtendDamage {
    const char* name;
    uint32_t record;
    std::function<void(uint8_t*)> edit;
    std::vector<std::string> texts;
};

TEST_F(NtfsCheckExtend, DamagedMembersAreFoundAndRepaired) {
    const std::vector<ExtendDamage> cases = {
        {"flags", kObjId, [](uint8_t* r) { NtfsPut16(r + 22, NtfsGet16(r + 22) & ~0xC); },
         {"Fixing flags for file 0x19 \"$ObjId\"."}},
        {"attributes", kReparse,
         [this](uint8_t* r) {
             uint8_t* si = FindAttr(r, 0x10);
             NtfsPut32(si + NtfsGet16(si + 20) + 32, 0x26);
         },
         {"Correcting minor errors in file 0x1a \"$Reparse\"."}},
        {"objid index", kObjId, [this](uint8_t* r) { RemoveAttr(r, 0x90, u"$O"); },
         {"Creating index $O in $ObjId file 0x19.", "in index 19:$SO ($ObjId)."}},
        {"reparse index", kReparse, [this](uint8_t* r) { RemoveAttr(r, 0x90, u"$R"); },
         {"Creating index $R in $Reparse file 0x1a."}},
        {"quota indexes", kQuota,
         [this](uint8_t* r) {
             RemoveAttr(r, 0x90, u"$Q");
             RemoveAttr(r, 0x90, u"$O");
         },
         {"Creating index $O in $Quota file 0x18.", "Creating index $Q in $Quota file 0x18.",
          "Inserting default quota entry"}},
        {"member record out of use", kObjId, [](uint8_t* r) { NtfsPut16(r + 22, NtfsGet16(r + 22) & ~0x1); },
         {"Creating \"$ObjId\"."}},
        {"reparse record out of use", kReparse, [](uint8_t* r) { NtfsPut16(r + 22, NtfsGet16(r + 22) & ~0x1); },
         {"Creating \"$Reparse\"."}},
    };
    const Bytes pristine = dev->Memory();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        dev->Memory() = pristine;
        EditRecord(c.record, [&](uint8_t* r) { c.edit(r); });
        ExpectRepaired(c.texts);
        const Bytes r = Record(c.record);
        EXPECT_EQ(NtfsGet16(r.data() + 22) & 0xC, 0xC);
        const uint8_t* si = FindAttr(const_cast<uint8_t*>(r.data()), 0x10);
        EXPECT_EQ(NtfsGet32(si + NtfsGet16(si + 20) + 32) & 0x20000007, 0x20000006u);
    }
}

TEST_F(NtfsCheckExtend, MirrorDifferenceIsCopiedFromMft) {
    Image()[MirrorOffset() + 0x100] ^= 0x5A;
    ExpectRepaired({"$MFTMirr does not match $MFT at offset 0x100 from 0x1000.", "Correcting $MFTMirr data."});
    EXPECT_EQ(std::memcmp(Image() + MirrorOffset(), Image() + RecordOffset(0), 4096), 0);
}

TEST_F(NtfsCheckExtend, ReadOnlyCheckOfCleanVolumeOnlyPrintsMirrorDifference) {
    Image()[MirrorOffset() + 0x100] ^= 0x5A;
    const Bytes before = dev->Memory();
    auto ro = RunCheck(dev.get(), true, NTFS_CHECK_READ_ONLY);
    EXPECT_EQ(ro->status, api::OK) << ro->Lines();
    EXPECT_TRUE(ro->Has("$MFTMirr does not match $MFT at offset 0x100 from 0x1000.")) << ro->Lines();
    EXPECT_FALSE(ro->Has("Correcting $MFTMirr data.")) << ro->Lines();
    EXPECT_EQ(ro->result.status, FS_CHECK_CLEAN) << ro->Lines();
    EXPECT_EQ(ro->writes, 0u);
    EXPECT_TRUE(dev->Memory() == before);
    // Marked dirty, the same difference is an error.
    EditRecord(3, [&](uint8_t* r) {
        uint8_t* info = FindAttr(r, 0x70);
        NtfsPut16(info + NtfsGet16(info + 20) + 10, 1);
    });
    auto dirty = RunCheck(dev.get(), false, NTFS_CHECK_READ_ONLY);
    EXPECT_TRUE(dirty->Has("Volume is marked as dirty.")) << dirty->Lines();
    EXPECT_TRUE(dirty->Has("Correcting $MFTMirr data.")) << dirty->Lines();
    EXPECT_EQ(dirty->result.status, FS_CHECK_ERRORS) << dirty->Lines();
    EXPECT_EQ(dirty->writes, 0u);
}

TEST_F(NtfsCheckExtend, BootSectorMirrorClusterIsCorrected) {
    const uint64_t lcn = NtfsGet64(Image() + 0x38);
    NtfsPut64(Image() + 0x38, 0x20);
    char text[128];
    std::snprintf(text, sizeof(text), "Correct boot's MFT copy cluster: instead of 0x20 must be 0x%llx.",
                  static_cast<unsigned long long>(lcn));
    ExpectRepaired({text});
    EXPECT_EQ(NtfsGet64(Image() + 0x38), lcn);
}

TEST_F(NtfsCheckExtend, MovedBootRunIsMadeAgainAtClusterZero) {
    // The run goes to two free clusters in the middle of the volume.
    const uint64_t total = NtfsGet64(Image() + 0x28) * 512 / ClusterSize();
    uint32_t free = 0;
    for (uint32_t c = static_cast<uint32_t>(total / 3); c + 1 < 0x8000 && !free; ++c) {
        const uint8_t* a = BitmapByte(6, 0x80, c);
        const uint8_t* b = BitmapByte(6, 0x80, c + 1);
        if (!(*a & (1 << (c % 8))) && !(*b & (1 << ((c + 1) % 8)))) free = c;
    }
    ASSERT_NE(free, 0u);
    const Bytes bootCode(Image(), Image() + 8192);
    EditRecord(7, [&](uint8_t* r) {
        uint8_t* data = FindAttr(r, 0x80);
        uint8_t* pairs = data + NtfsGet16(data + 32);
        ASSERT_EQ(pairs[0], 0x11);
        const uint8_t length = pairs[1];
        const uint8_t moved[] = {0x21, length, static_cast<uint8_t>(free), static_cast<uint8_t>(free >> 8), 0};
        std::memcpy(pairs, moved, sizeof(moved));
    });
    ExpectRepaired({"Correcting $Boot data."});
    const Bytes r = Record(7);
    const uint8_t* data = FindAttr(const_cast<uint8_t*>(r.data()), 0x80);
    const uint8_t* pairs = data + NtfsGet16(data + 32);
    EXPECT_EQ(pairs[0] & 0xF0, 0x10) << "one LCN byte";
    EXPECT_EQ(pairs[2], 0) << "cluster 0";
    // The boot sector itself is kept.
    EXPECT_EQ(std::memcmp(Image() + 3, bootCode.data() + 3, 0x50 - 3), 0);
}

} // namespace
} // namespace ntfscheck

// The checker's late system-file steps on mkntfs volumes that ntfs-3g gave
// an object id and a reparse point: $Extend and its members with their view
// indexes, $MFTMirr against $MFT with the boot sector's mirror cluster, and
// $Boot at cluster 0. Each damage is reported without a write, repaired with
// fix, then found clean by us and by ntfsfix with every file's contents kept.
#include <unistd.h>
#include <cstdio>
#include <set>
#include "fslib/ntfsindex.h"
#include "fslib/ntfssecure.h"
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
        for (const char* tool : {"ntfs-3g", "fusermount", "setfattr", "getfattr", "ntfsinfo"})
            if (!testsupport::HaveTool(tool)) GTEST_SKIP() << tool << " is not installed";
        if (access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/fuse here";
        if (RunCommand("mkdir -p " + Quote(Mnt()) + " && ntfs-3g " + Quote(path) + " " + Quote(Mnt())) != 0 ||
            testsupport::FuseUnmount(Mnt()) != 0)
            GTEST_SKIP() << "ntfs-3g cannot mount here";
        // An object id on one file, a symbolic-link reparse point on another
        // and a mount-point (junction) one on a directory.
        OnMount("echo object > oid.txt && echo reparse > rp.txt && mkdir jd && setfattr -n system.ntfs_object_id -v "
                "0x00112233445566778899aabbccddeeff oid.txt && setfattr -n system.ntfs_reparse_data -v " +
                std::string(kSymlinkData) + " rp.txt && setfattr -n system.ntfs_reparse_data -v " + kJunctionData +
                " jd");
        md5["oid.txt"] = Md5("oid.txt");
    }
    static constexpr const char* kSymlinkData = "0x0c0000a01000000000000200020002000100000066006600";
    // A mount point to "\??\C:\x", printed "C:\x".
    static constexpr const char* kJunctionData =
        "0x030000a02400000000001000120008005c003f003f005c0043003a005c007800000043003a005c0078000000";
    std::string Mnt() { return dir / "mnt"; }
    // Runs shell commands inside an ntfs-3g mount of the image (options
    // given to ntfs-3g) and loads the image again; the output comes back.
    std::string OnMount(const std::string& commands, const std::string& options = "") {
        Save();
        std::string out;
        EXPECT_EQ(RunCommand("ntfs-3g " + options + Quote(path) + " " + Quote(Mnt())), 0);
        const int made = RunCommand("cd " + Quote(Mnt()) + " && " + commands, &out);
        EXPECT_EQ(testsupport::FuseUnmount(Mnt()), 0);
        EXPECT_EQ(made, 0) << commands << "\n" << out;
        Load();
        return out;
    }
    // Runs look on our own mount of a copy of the image.
    void OnOwnMount(const std::function<void(CFileSystemNtfs*)>& look) {
        core::TMemMgr mm{nullptr, 0};
        core::StringManager sm{&mm, nullptr};
        ntfstest::ImageDevice copy(dev->Memory());
        auto* vol = CFileSystem::New<CFileSystemNtfs>(&mm, &sm, nullptr, nullptr);
        ASSERT_NE(vol, nullptr);
        api::IDeviceRWBlock* list[1] = {&copy};
        uint64_t flags = 0;
        EXPECT_EQ(vol->Init(list, 1, 0, &flags), api::OK);
        look(vol);
        vol->Destroy();
    }
    // The (tag, file reference) keys of $R as our index reader walks them.
    std::vector<std::pair<uint32_t, uint64_t>> ReparseKeys() {
        std::vector<std::pair<uint32_t, uint64_t>> keys;
        OnOwnMount([&](CFileSystemNtfs* vol) {
            CNtfsReparse* reparse = vol->GetReparseIndex();
            ASSERT_NE(reparse, nullptr);
            for (uint8_t* e = nullptr; reparse->GetIndex()->NextEntry(&e) == api::OK && e;)
                keys.emplace_back(NtfsGet32(e + NTFS_IE_KEY), NtfsGet64(e + NTFS_IE_KEY + 4));
        });
        return keys;
    }
    uint64_t Reference(uint32_t n) { return uint64_t{n} | uint64_t{NtfsGet16(Record(n).data() + 16)} << 48; }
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
    std::unique_ptr<ntfstest::CheckRun> ExpectRepaired(const std::vector<std::string>& texts) {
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
        return fix;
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

// $R made again (its root removed or torn, or the whole $Reparse record lost) lists
// the reparse points the files carry, as our index reader, ntfsinfo and a
// mount by ntfs-3g see them.
TEST_F(NtfsCheckExtend, RecreatedReparseIndexListsTheReparsePointsAgain) {
    const uint32_t rp = RecordOf("rp.txt"), jd = RecordOf("jd");
    ASSERT_NE(rp, 0u);
    ASSERT_NE(jd, 0u);
    // Key order: the tag first.
    const std::vector<std::pair<uint32_t, uint64_t>> keys = {{0xA0000003u, Reference(jd)},
                                                             {0xA000000Cu, Reference(rp)}};
    ASSERT_EQ(ReparseKeys(), keys);
    const struct {
        const char* name;
        std::function<void(uint8_t*)> edit;
        const char* text;
    } cases[] = {
        {"index root removed", [this](uint8_t* r) { RemoveAttr(r, 0x90, u"$R"); },
         "Creating index $R in $Reparse file 0x1a."},
        {"record out of use", [](uint8_t* r) { NtfsPut16(r + 22, NtfsGet16(r + 22) & ~0x1); },
         "Creating \"$Reparse\"."},
        // The folder pass makes an unusable root again, empty.
        {"index root torn",
         [this](uint8_t* r) {
             uint8_t* root = FindAttr(r, 0x90);
             NtfsPut32(root + NtfsGet16(root + 20) + 16, 0xFFF0);
         },
         "Removing corrupt index \"$R\" in file 0x1a ($Reparse)."},
    };
    const Bytes pristine = dev->Memory();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        dev->Memory() = pristine;
        EditRecord(kReparse, c.edit);
        auto fix = ExpectRepaired({c.text});
        char line[2][64];
        for (int k = 0; k < 2; ++k) {
            std::snprintf(line[k], sizeof(line[k]), "Inserting entry 0x%x in index ", k ? rp : jd);
            EXPECT_EQ(fix->Count(line[k]), 1u) << line[k] << "\n" << fix->Lines();
        }
        EXPECT_EQ(fix->Count(":$R ($Reparse)."), 2u) << fix->Lines();
        EXPECT_EQ(ReparseKeys(), keys);
        // ntfsinfo walks the index of the member $Extend now names.
        const std::string info = Tool("ntfsinfo -v -F '$Extend/$Reparse' " + Quote(path));
        for (const auto& [tag, reference] : keys) {
            char text[2][64];
            std::snprintf(text[0], sizeof(text[0]), "Key reparse tag:\t 0x%x", tag);
            std::snprintf(text[1], sizeof(text[1]), "(0x%llx)", static_cast<unsigned long long>(reference));
            for (const char* t : text) EXPECT_NE(info.find(t), std::string::npos) << t << "\n" << info;
        }
        // The points themselves still read through ntfs-3g.
        const std::string out =
            OnMount("readlink rp.txt && getfattr -h -e hex -n system.ntfs_reparse_data rp.txt jd", "-o ro ");
        EXPECT_EQ(out.rfind("f\n", 0), 0u) << out;
        for (const char* data : {kSymlinkData, kJunctionData})
            EXPECT_NE(out.find(std::string("system.ntfs_reparse_data=") + data), std::string::npos) << out;
    }
}

// A freed $ObjId or $Reparse record while the files of two freed
// directories are gathered: found.000 takes the member's number before the
// $Extend step makes the member again; each must end in a record of its
// own, the member with its entries back.
TEST_F(NtfsCheckExtend, FreedMemberAndGatheredLostFilesGetRecordsOfTheirOwn) {
    OnMount("mkdir gone lone && seq 1 5000 > gone/a.txt && seq 7 300 > gone/b.txt && seq 3 9000 > lone/c.txt");
    const std::map<std::string, std::string> moved = {{"found.000/dir000.chk/a.txt", Md5("gone/a.txt")},
                                                      {"found.000/dir000.chk/b.txt", Md5("gone/b.txt")},
                                                      {"found.000/fil000.chk", Md5("lone/c.txt")}};
    const uint32_t oid = RecordOf("oid.txt"), gone = RecordOf("gone"), lone = RecordOf("lone");
    const auto keys = ReparseKeys();
    ASSERT_EQ(keys.size(), 2u);
    const Bytes pristine = dev->Memory();
    for (const auto& [freed, name] :
         {std::pair{kObjId, std::string("$ObjId")}, std::pair{kReparse, std::string("$Reparse")}}) {
        SCOPED_TRACE(name);
        dev->Memory() = pristine;
        for (uint32_t n : {freed, gone, lone})
            EditRecord(n, [](uint8_t* r) { NtfsPut16(r + 22, NtfsGet16(r + 22) & ~0x1); });
        auto fix = ExpectRepaired({});
        const std::vector<std::string> texts = {"Created \"found.000\" folder for lost files.",
                                                "Created \"dir000.chk\" subfolder",
                                                "Lost files recovering is completed. Recovered 3 files.",
                                                "Creating \"" + name + "\"."};
        for (const auto& text : texts)
            EXPECT_TRUE(fix->Has(text)) << text << "\n" << fix->Lines();
        for (const auto& [file, sum] : moved) EXPECT_EQ(Md5(file), sum) << file;

        // found.000, dir000.chk and the new member: three records.
        const uint32_t found = RecordOf("found.000");
        EXPECT_EQ(found, freed) << "found.000 no longer takes the freed number; the case is not covered";
        uint32_t member = 0;
        uint64_t owner = 0;
        OnOwnMount([&, freed = freed](CFileSystemNtfs* vol) {
            member = freed == kObjId ? vol->GetObjIdRecord() : vol->GetReparseRecord();
            ASSERT_NE(vol->GetObjIdIndex(), nullptr);
            const uint8_t id[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                    0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
            EXPECT_EQ(vol->GetObjIdIndex()->Get(id, &owner), api::OK);
        });
        EXPECT_EQ(owner, Reference(oid));
        EXPECT_EQ(ReparseKeys(), keys);
        const std::string folder = Tool("ntfsinfo -F /found.000 " + Quote(path));
        const std::string sub = Tool("ntfsinfo -F /found.000/dir000.chk " + Quote(path));
        const std::string made = Tool("ntfsinfo -F '/$Extend/" + name + "' " + Quote(path));
        std::set<uint32_t> numbers;
        for (const std::string* info : {&folder, &sub, &made}) {
            const size_t at = info->find("Dumping Inode ");
            ASSERT_NE(at, std::string::npos) << *info;
            numbers.insert(static_cast<uint32_t>(std::stoul(info->substr(at + 14))));
        }
        EXPECT_EQ(numbers.size(), 3u);
        EXPECT_TRUE(numbers.count(found) && numbers.count(member)) << found << " " << member;
        // Each holds only its own name, under the right parent.
        EXPECT_NE(folder.find("Parent directory:\t 5 (0x5)"), std::string::npos) << folder;
        EXPECT_EQ(folder.find(name), std::string::npos) << folder;
        EXPECT_NE(sub.find("Parent directory:\t " + std::to_string(found) + " "), std::string::npos) << sub;
        EXPECT_NE(made.find("Parent directory:\t 11 (0xb)"), std::string::npos) << made;
        EXPECT_EQ(made.find("found.000"), std::string::npos) << made;
        const std::string fls = Tool("fls -r -p " + Quote(path));
        for (const char* lost : {"found.000/dir000.chk/a.txt", "found.000/dir000.chk/b.txt", "found.000/fil000.chk"})
            EXPECT_NE(fls.find(lost), std::string::npos) << lost << "\n" << fls;
    }
}

// A $ObjId record whose name went wrong after the folder pass checked its
// $O: the member is made again, and its new $O lists the object id at once.
// (The old record is left to the next check, which takes its index away.)
TEST_F(NtfsCheckExtend, ObjIdMadeAgainAfterTheFolderPassListsTheObjectIds) {
    const uint32_t oid = RecordOf("oid.txt");
    EditRecord(kObjId, [this](uint8_t* r) {
        uint8_t* name = FindAttr(r, 0x30);
        NtfsPut16(name + NtfsGet16(name + 20) + 0x42 + 2 * 5, 'e'); // "$ObjIe"
    });
    auto fix = RunCheck(dev.get(), true);
    EXPECT_EQ(fix->result.status, FS_CHECK_REPAIRED) << fix->Lines();
    EXPECT_TRUE(fix->Has("Creating \"$ObjId\".")) << fix->Lines();
    char line[64];
    std::snprintf(line, sizeof(line), "Inserting entry 0x%x in index ", oid);
    EXPECT_TRUE(fix->Has(line)) << fix->Lines();
    uint64_t owner = 0;
    OnOwnMount([&](CFileSystemNtfs* vol) {
        EXPECT_NE(vol->GetObjIdRecord(), kObjId);
        ASSERT_NE(vol->GetObjIdIndex(), nullptr);
        const uint8_t id[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
        EXPECT_EQ(vol->GetObjIdIndex()->Get(id, &owner), api::OK);
    });
    EXPECT_EQ(owner, Reference(oid));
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

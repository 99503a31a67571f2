// The NTFS checker's file tests on volumes that ntfs-3g filled through a FUSE
// mount: a file whose 41 names need an attribute list, a sparse file whose
// runs need several segments, and files with EAs. Damaged list entries, EA
// totals and EA entries are found without a write, repaired, checked clean
// again, and the outside tools read every file the repair did not name; a
// list that the records' headers can mend reads back whole through ntfs-3g.
#include <unistd.h>
#include <sstream>
#include "ntfs_check_fixture.h"

namespace {

using namespace VORN;
using namespace ntfscheck;
using ntfstest::Bytes;

constexpr uint32_t kLinks = 40;

uint64_t GetResult(const FsCheckResult& result, uint32_t offset) {
    uint64_t value = 0;
    std::memcpy(&value, reinterpret_cast<const uint8_t*>(&result) + offset, sizeof(value));
    return value;
}

class NtfsCheckFile : public NtfsCheck {
protected:
    void SetUp() override {
        NtfsCheck::SetUp();
        if (IsSkipped()) return;
        for (const char* tool : {"ntfs-3g", "fusermount", "ntfsinfo", "setfattr", "python3"})
            if (!testsupport::HaveTool(tool)) GTEST_SKIP() << tool << " is not installed";
        if (access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/fuse here";
        const std::string mnt = dir / "mnt";
        testsupport::RunCommand("mkdir -p " + testsupport::Quote(mnt));
        if (testsupport::RunCommand("ntfs-3g " + testsupport::Quote(path) + " " + testsupport::Quote(mnt)) != 0)
            GTEST_SKIP() << "no FUSE mount here";
        std::string script = "cd " + testsupport::Quote(mnt) + " && echo hello > linked.txt";
        for (uint32_t i = 1; i <= kLinks; ++i)
            script += " && ln linked.txt link_with_a_rather_long_name_number_" + std::to_string(i) + ".txt";
        // One byte every 32 clusters: runs enough for several segments.
        script += " && python3 -c \"f=open('sparse.bin','wb')\n"
                  "for i in range(300): f.seek(i*131072); f.write(b'x')\"";
        // EAs as ntfs-3g stores them: one entry, and two entries.
        script += " && echo e > ea1.txt && setfattr -n system.ntfs_ea -v 0x10000000000301006162630041000000 ea1.txt";
        script += " && echo f > ea2.txt && setfattr -n system.ntfs_ea -v "
                  "0x1000000000030100616263004100000010000000800202007879004243000000 ea2.txt";
        const int rc = testsupport::RunCommand(script + " >/dev/null 2>&1");
        testsupport::FuseUnmount(mnt);
        ASSERT_EQ(rc, 0) << script;
        for (const char* name : {"linked.txt", "sparse.bin", "ea1.txt", "ea2.txt"}) md5[name] = Md5(name);
        Load();
        // ntfs-3g's sparse writes leave a few clusters marked that no file
        // owns (ntfscluster finds no owner): the baseline has them cleared.
        (void)RunCheck(dev.get(), true);
        auto baseline = RunCheck(dev.get(), false);
        ASSERT_EQ(baseline->result.status, FS_CHECK_CLEAN) << baseline->Lines();
        Save();
        linked = RecordOf("linked.txt");
        ASSERT_NE(linked, 0u);
    }
public:
    // The value of a record's attribute list: ntfs-3g keeps lists in one
    // cluster outside the record.
    uint8_t* List(uint32_t record, uint32_t* length) {
        uint8_t* r = Image() + RecordOffset(record);
        Bytes copy(r, r + 1024);
        if (!ntfstest::UndoFixup(copy.data(), 1024)) return nullptr;
        const uint8_t* h = FindAttr(copy.data(), 0x20);
        if (!h || !h[8]) return nullptr;
        *length = static_cast<uint32_t>(NtfsGet64(h + 48));
        const uint8_t* p = h + NtfsGet16(h + 32);
        uint64_t lcn = 0;
        for (uint32_t i = 0; i < uint32_t(p[0] >> 4); ++i) lcn |= uint64_t{p[1 + (p[0] & 15) + i]} << (8 * i);
        return Image() + lcn * ClusterSize();
    }
    // The n-th entry of that type in a list value.
    static uint8_t* Entry(uint8_t* v, uint32_t length, uint32_t type, uint32_t n) {
        for (uint32_t at = 0; v && at + 32 <= length && NtfsGet16(v + at + 4); at += NtfsGet16(v + at + 4))
            if (NtfsGet32(v + at) == type && n-- == 0) return v + at;
        return nullptr;
    }
protected:
    // The names the file's record and subrecords hold, as ntfsinfo reads them.
    uint32_t CountNames() {
        const std::string out = Tool("ntfsinfo -i " + std::to_string(linked) + " " + testsupport::Quote(path));
        uint32_t count = 0;
        for (size_t at = 0; (at = out.find("Dumping attribute $FILE_NAME", at)) != std::string::npos; ++at) ++count;
        return count;
    }
    std::string Hex(uint32_t n) {
        char h[17];
        return U64ToHex(n, h);
    }
    // What ntfs-3g's own mount reads: the digest of each file and the number
    // of names in the root.
    std::string Mounted(const std::string& script) {
        const std::string mnt = dir / "mnt";
        if (testsupport::RunCommand("ntfs-3g -o ro " + testsupport::Quote(path) + " " + testsupport::Quote(mnt)) != 0)
            return "ntfs-3g cannot mount the repaired volume";
        const std::string out = Tool("cd " + testsupport::Quote(mnt) + " && " + script);
        testsupport::FuseUnmount(mnt);
        return out;
    }
    uint32_t linked = 0;
};

TEST_F(NtfsCheckFile, FilesWithListsAndEasCheckClean) {
    uint32_t length = 0;
    ASSERT_NE(List(linked, &length), nullptr) << "ntfs-3g made no attribute list";
    auto run = RunCheck(dev.get(), false);
    ASSERT_EQ(run->status, api::OK) << run->Lines();
    EXPECT_EQ(run->result.status, FS_CHECK_CLEAN) << run->Lines();
    EXPECT_EQ(run->writes, 0u);
    EXPECT_TRUE(run->Has("Verifying 2 file(s) with EAs...")) << run->Lines();
    EXPECT_EQ(GetResult(run->result, NTFS_RESULT_EA_RECORDS), 2u);
    auto fix = RunCheck(dev.get(), true);
    EXPECT_EQ(fix->result.status, FS_CHECK_CLEAN) << fix->Lines();
    EXPECT_EQ(fix->writes, 0u) << fix->Lines();
}

// Each damage of one list entry: the text it gives and what survives.
TEST_F(NtfsCheckFile, DamagedListEntries) {
    using Edit = std::function<void(uint8_t* v, uint32_t length)>;
    struct Case {
        const char* what;
        Edit edit;
        std::string text;
        int names;     // $FILE_NAME attributes left (-1: not checked)
        bool dataKept; // the file's record still reads as before
    };
    const Case cases[] = {
        {"name out of entry",
         [](uint8_t* v, uint32_t length) {
             uint8_t* e = Entry(v, length, 0x80, 0);
             ASSERT_NE(e, nullptr);
             e[6] = 2;
             e[7] = 24;
         },
         "(Name is out of entry).", int(kLinks) + 1, false},
        {"entries out of order",
         [](uint8_t* v, uint32_t length) {
             uint8_t* si = Entry(v, length, 0x10, 0);
             uint8_t* name = Entry(v, length, 0x30, 0);
             ASSERT_TRUE(si && name && name == si + NtfsGet16(si + 4));
             SwapNeighbours(si, name, NtfsGet16(name + 4));
         },
         "Sorting attribute list for file 0x", int(kLinks) + 1, true},
        // The names are made again from the records' headers.
        {"entry naming a record of another file",
         [](uint8_t* v, uint32_t length) {
             uint8_t* e = Entry(v, length, 0x30, kLinks);
             ASSERT_NE(e, nullptr);
             NtfsPut32(e + 16, 5);
         },
         "Rebuilding attribute list entries with type code 0x30 in file 0x", int(kLinks) + 1, true},
        {"entry with a stale instance tag",
         [](uint8_t* v, uint32_t length) {
             uint8_t* e = Entry(v, length, 0x30, 3);
             ASSERT_NE(e, nullptr);
             NtfsPut16(e + 24, NtfsGet16(e + 24) + 0x100);
         },
         "Rebuilding attribute list entries with type code 0x30 in file 0x", int(kLinks) + 1, true},
        // An entry for the list itself names nothing a record holds: it
        // goes, and the name whose entry it was (linked.txt's own) with it.
        {"entry naming the list itself",
         [](uint8_t* v, uint32_t length) {
             uint8_t* si = Entry(v, length, 0x10, 0);
             ASSERT_NE(si, nullptr);
             NtfsPut32(si + NtfsGet16(si + 4), 0x20); // the first name's entry; still in order
         },
         "No record entry point to.", int(kLinks), true},
        {"last entry running past the list",
         [](uint8_t* v, uint32_t length) {
             uint32_t at = 0;
             while (at + NtfsGet16(v + at + 4) < length) at += NtfsGet16(v + at + 4);
             NtfsPut16(v + at + 4, NtfsGet16(v + at + 4) + 8);
         },
         "Truncating corrupt attribute list for file 0x", int(kLinks) + 1, false},
        {"standard information named in a subrecord",
         [](uint8_t* v, uint32_t length) {
             uint8_t* si = Entry(v, length, 0x10, 0);
             uint8_t* last = Entry(v, length, 0x30, kLinks);
             ASSERT_TRUE(si && last);
             std::memcpy(si + 16, last + 16, 8);
         },
         "Rebuilding attribute list for file 0x", int(kLinks) + 1, true},
    };
    const Bytes clean = dev->Memory();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        dev->Memory() = clean;
        uint32_t length = 0;
        uint8_t* v = List(linked, &length);
        ASSERT_NE(v, nullptr);
        c.edit(v, length);
        Save();
        ExpectFound(c.text);
        ExpectContents({"small.txt", "a.bin", "b.bin", "c.bin", "sparse.bin", "ea1.txt", "ea2.txt"});
        if (c.dataKept) {
            // By record: a lost name may have been the one the path used.
            EXPECT_EQ(Tool("ntfscat -f -i " + std::to_string(linked) + " " + testsupport::Quote(path) + " | md5sum"),
                      md5["linked.txt"]);
        }
        if (c.names >= 0) {
            EXPECT_EQ(CountNames(), uint32_t(c.names));
        }
    }
}

TEST_F(NtfsCheckFile, DuplicatedEntriesAreBothRemoved) {
    uint32_t length = 0;
    uint8_t* v = List(linked, &length);
    uint8_t* a = Entry(v, length, 0x30, 2);
    uint8_t* b = Entry(v, length, 0x30, 3);
    ASSERT_TRUE(a && b && NtfsGet16(a + 4) == NtfsGet16(b + 4));
    std::memcpy(b, a, NtfsGet16(a + 4));
    Save();
    ExpectFound("Removing duplicated attribute list entries. File 0x" + Hex(linked) + ".");
    // The names lost with the entries also leave the directory: read the data by record.
    EXPECT_EQ(Tool("ntfscat -f -i " + std::to_string(linked) + " " + testsupport::Quote(path) + " | md5sum"),
              md5["linked.txt"]);
    EXPECT_EQ(CountNames(), kLinks - 1);
    ExpectContents({"small.txt", "a.bin", "sparse.bin", "ea1.txt"});
}

// A list too short for one entry is cut to nothing; without its standard
// information entry it then goes.
TEST_F(NtfsCheckFile, ListOfFiveBytesIsCutToNothing) {
    EditRecord(linked, [&](uint8_t* r) {
        uint8_t* h = FindAttr(r, 0x20);
        ASSERT_TRUE(h && h[8]);
        NtfsPut64(h + 48, 5);
        NtfsPut64(h + 56, 5);
    });
    Save();
    ExpectFound("Truncating corrupt attribute list for file 0x" + Hex(linked) + ".");
    auto again = RunCheck(dev.get(), false);
    EXPECT_FALSE(again->Has("attribute list")) << again->Lines();
    ExpectContents({"small.txt", "a.bin", "sparse.bin", "ea1.txt", "ea2.txt"});
}

// At 0x8000 the tags are renumbered and the list entries follow them: every
// name and the data are still found.
TEST_F(NtfsCheckFile, InstanceRolloverRenumbersWithTheList) {
    EditRecord(linked, [](uint8_t* r) { NtfsPut16(r + 40, 0x8000); });
    Save();
    const std::string text = "Adjusting instance tags to prevent rollover on file 0x" + Hex(linked) + ".";
    auto fix = RunCheck(dev.get(), true);
    EXPECT_EQ(fix->status, api::OK) << fix->Lines();
    EXPECT_TRUE(fix->Has(text)) << fix->Lines();
    auto again = RunCheck(dev.get(), false);
    EXPECT_EQ(again->result.status, FS_CHECK_CLEAN) << again->Lines();
    EXPECT_FALSE(again->Has(text)) << again->Lines();
    Save();
    uint8_t* r = Image() + RecordOffset(linked);
    Bytes copy(r, r + 1024);
    ASSERT_TRUE(ntfstest::UndoFixup(copy.data(), 1024));
    EXPECT_LT(NtfsGet16(copy.data() + 40), 0x20u);
    int rc = 0;
    const std::string out = Tool("ntfsfix -n " + testsupport::Quote(path), &rc);
    EXPECT_EQ(rc, 0) << out;
    EXPECT_EQ(CountNames(), kLinks + 1);
    ExpectContents({"linked.txt", "small.txt", "a.bin", "sparse.bin", "ea2.txt"});
}

// A segment entry whose first VCN is one past the end of the segment before
// breaks the chain; the segments' own headers still make the whole attribute,
// so its entries are made from them and the data stays.
TEST_F(NtfsCheckFile, BrokenSegmentChainIsRebuilt) {
    const uint32_t sparse = RecordOf("sparse.bin");
    uint32_t length = 0;
    uint8_t* v = List(sparse, &length);
    ASSERT_NE(v, nullptr);
    uint8_t* second = Entry(v, length, 0x80, 1);
    ASSERT_NE(second, nullptr) << "ntfs-3g kept the runs in one segment";
    NtfsPut64(second + 8, NtfsGet64(second + 8) + 1);
    Save();
    ExpectFound("Rebuilding attribute list entries with type code 0x80 in file 0x" + Hex(sparse) + ".");
    auto fixed = RunCheck(dev.get(), false);
    EXPECT_FALSE(fixed->Has("Deleting")) << fixed->Lines();
    ExpectContents({"sparse.bin", "linked.txt", "small.txt", "a.bin", "b.bin", "c.bin", "ea1.txt", "ea2.txt"});
    EXPECT_EQ(Mounted("md5sum < sparse.bin"), md5["sparse.bin"]);
}

// A segment whose subrecord is gone leaves a chain with a gap: the attribute
// cannot be made whole and goes, and the file reads empty.
TEST_F(NtfsCheckFile, SegmentChainWithALostSubrecordIsRemoved) {
    const uint32_t sparse = RecordOf("sparse.bin");
    uint32_t length = 0;
    uint8_t* v = List(sparse, &length);
    ASSERT_NE(v, nullptr);
    const uint8_t* second = Entry(v, length, 0x80, 1);
    ASSERT_NE(second, nullptr) << "ntfs-3g kept the runs in one segment";
    const uint32_t holder = NtfsGet32(second + 16);
    ASSERT_NE(holder, sparse);
    EditRecord(holder, [](uint8_t* r) { NtfsPut16(r + 22, NtfsGet16(r + 22) & ~1); });
    Save();
    ExpectFound("Deleting corrupt attribute list entry with type code 0x80 in file 0x");
    auto fixed = RunCheck(dev.get(), false);
    EXPECT_FALSE(fixed->Has("Rebuilding")) << fixed->Lines();
    EXPECT_EQ(Md5("sparse.bin"), Tool("printf '' | md5sum"));
    ExpectContents({"linked.txt", "small.txt", "a.bin", "b.bin", "c.bin", "ea1.txt", "ea2.txt"});
}

// A list without its base entry (the standard information's, here taken
// out of the list ntfs-3g keeps in a cluster) is made again from the base
// record and the subrecords it names: every name and the data stay, and
// ntfs-3g's own mount reads them.
TEST_F(NtfsCheckFile, ListWithoutItsBaseEntryIsRebuilt) {
    uint32_t length = 0;
    uint8_t* v = List(linked, &length);
    ASSERT_NE(v, nullptr);
    uint8_t* si = Entry(v, length, 0x10, 0);
    ASSERT_EQ(si, v);
    const uint32_t cut = NtfsGet16(si + 4);
    std::memmove(v, v + cut, length - cut);
    std::memset(v + length - cut, 0, cut);
    EditRecord(linked, [&](uint8_t* r) {
        uint8_t* h = FindAttr(r, 0x20);
        ASSERT_TRUE(h && h[8]);
        NtfsPut64(h + 48, length - cut);
        NtfsPut64(h + 56, length - cut);
    });
    Save();
    ExpectFound("Missing standard info in attribute list. File 0x" + Hex(linked) + ".");
    auto fixed = RunCheck(dev.get(), false);
    EXPECT_FALSE(fixed->Has("attribute list")) << fixed->Lines();
    uint32_t rebuilt = 0;
    v = List(linked, &rebuilt);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(rebuilt, length);
    EXPECT_EQ(CountNames(), kLinks + 1);
    ExpectContents({"linked.txt", "sparse.bin", "small.txt", "a.bin", "ea1.txt", "ea2.txt"});
    EXPECT_EQ(Mounted("md5sum < linked.txt && md5sum < link_with_a_rather_long_name_number_" + std::to_string(kLinks) +
                      ".txt && ls | grep -c '^link_with'"),
              md5["linked.txt"] + md5["linked.txt"] + std::to_string(kLinks) + "\n");
}

// Wrong totals are corrected without counting as an error.
TEST_F(NtfsCheckFile, WrongEaTotalsAreCorrected) {
    const uint32_t n = RecordOf("ea1.txt");
    EditRecord(n, [&](uint8_t* r) {
        uint8_t* info = FindAttr(r, 0xD0);
        ASSERT_NE(info, nullptr);
        uint8_t* v = info + NtfsGet16(info + 20);
        EXPECT_EQ(NtfsGet16(v), 9u);
        NtfsPut16(v, 4);
        NtfsPut32(v + 4, 8);
    });
    Save();
    const std::string text = "Correcting EA information in file 0x" + Hex(n) + ".";
    auto ro = RunCheck(dev.get(), false);
    EXPECT_EQ(ro->result.status, FS_CHECK_CLEAN) << ro->Lines();
    EXPECT_TRUE(ro->Has(text)) << ro->Lines();
    EXPECT_EQ(ro->writes, 0u);
    auto fix = RunCheck(dev.get(), true);
    EXPECT_TRUE(fix->Has(text)) << fix->Lines();
    auto again = RunCheck(dev.get(), false);
    EXPECT_FALSE(again->Has(text)) << again->Lines();
    Save();
    const std::string info = Tool("ntfsinfo -F /ea1.txt " + testsupport::Quote(path));
    EXPECT_NE(info.find("Packed EA length:\t 9 (0x9)"), std::string::npos) << info;
    EXPECT_NE(info.find("Unpacked EA length:\t 16 (0x10)"), std::string::npos) << info;
}

// EA entries that cannot be walked lose the pair; a last entry that ends the
// list with 0 instead of its size is a writer's form and stays.
TEST_F(NtfsCheckFile, EaEntries) {
    const uint32_t n = RecordOf("ea2.txt");
    auto editEa = [&](const std::function<void(uint8_t*)>& edit) {
        EditRecord(n, [&](uint8_t* r) {
            uint8_t* ea = FindAttr(r, 0xE0);
            ASSERT_NE(ea, nullptr);
            edit(ea + NtfsGet16(ea + 20));
        });
    };
    const Bytes clean = dev->Memory();
    editEa([](uint8_t* v) { NtfsPut32(v + 16, 0); });
    auto last = RunCheck(dev.get(), false);
    EXPECT_EQ(last->result.status, FS_CHECK_CLEAN) << last->Lines();

    dev->Memory() = clean;
    editEa([](uint8_t* v) { NtfsPut32(v, 0); });
    ExpectFound("Deleting corrupt Extended attribute from record 0x" + Hex(n) + ".");
    const std::string info = Tool("ntfsinfo -F /ea2.txt " + testsupport::Quote(path));
    EXPECT_EQ(info.find("$EA"), std::string::npos) << info;
    ExpectContents({"ea2.txt", "ea1.txt", "linked.txt", "sparse.bin", "small.txt"});
}

} // namespace

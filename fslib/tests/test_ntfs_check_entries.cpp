// The checker's entry checks on volumes that ntfs-3g filled: duplicated
// information stale in many entries (messages cut after 19), files with
// more hard links than are examined, object-id index entries that are
// duplicated, wrong or missing, a block bitmap with bits past its length,
// files without an unnamed $DATA, and LSNs past the reset threshold. Each
// damage is found without a write, repaired with fix, checks clean again,
// and ntfsfix, ntfsls, fls and ntfs-3g agree afterwards.
#include <gtest/gtest.h>
#include <unistd.h>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>
#include "fslib/fsutil.h"
#include "fslib/ntfscheck.h"
#include "ntfs_check_run.h"
#include "ntfs_test_util.h"
#include "rawdisk.h"

namespace {

using namespace VORN;
using ntfstest::Bytes;
using ntfstest::RunCheck;
using ntfstest::Tool;
using testsupport::Quote;

constexpr uint32_t kRecordSize = 1024;
constexpr uint32_t kBlockSize = 4096;
constexpr uint32_t kObjIdRecord = 25; // mkntfs places $ObjId there

class NtfsCheckEntries : public ntfstest::CheckImage {
public:
    void SetUp() override {
        for (const char* tool : {"mkntfs", "ntfs-3g", "fusermount", "ntfsfix", "ntfsls", "ntfscat", "fls"})
            if (!testsupport::HaveTool(tool)) GTEST_SKIP() << tool << " is not installed";
        if (access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/fuse here";
        path = dir / "entries.img";
        mnt = dir / "mnt";
        testsupport::RunCommand("mkdir -p " + Quote(mnt));
    }
    // A fresh volume filled by a shell script run in its root through ntfs-3g.
    void Build(const std::string& script) {
        ASSERT_TRUE(testsupport::MakeImage(path, 16u << 20));
        ASSERT_EQ(testsupport::RunCommand("mkntfs -F -f -q -c 4096 " + Quote(path) + " >/dev/null 2>&1"), 0);
        Mounted(script);
        Load();
    }
    // Runs a script in the mounted volume (the image file as it is now).
    void Mounted(const std::string& script, int* rc = nullptr) {
        ASSERT_EQ(testsupport::RunCommand("ntfs-3g " + Quote(path) + " " + Quote(mnt)), 0) << "ntfs-3g cannot mount";
        const int status = testsupport::RunCommand("cd " + Quote(mnt) + " && " + script);
        ASSERT_EQ(testsupport::FuseUnmount(mnt), 0);
        if (rc) *rc = status;
        else ASSERT_EQ(status, 0) << script;
    }
    uint32_t RecordOf(const std::string& name, const std::string& where = "/") {
        const std::string out = Tool("ntfsls -i " + Quote(path) + " -p " + Quote(where)) + "\n";
        const size_t at = out.find(" " + name + "\n");
        if (at == std::string::npos) return 0;
        const size_t start = out.rfind('\n', at);
        return static_cast<uint32_t>(std::stoul(out.substr(start == std::string::npos ? 0 : start + 1)));
    }
    static uint8_t* FindAttr(uint8_t* r, uint32_t type) {
        for (uint32_t at = NtfsGet16(r + 20); at + 8 <= kRecordSize && NtfsGet32(r + at) != 0xFFFFFFFF;
             at += NtfsGet32(r + at + 4)) {
            if (NtfsGet32(r + at) == type) return r + at;
            if (NtfsGet32(r + at + 4) == 0) break;
        }
        return nullptr;
    }
    void EditRecord(uint32_t n, const std::function<void(uint8_t*)>& edit) {
        uint8_t* r = Image() + RecordOffset(n);
        ASSERT_TRUE(ntfstest::UndoFixup(r, kRecordSize));
        edit(r);
        ASSERT_TRUE(ntfstest::ApplyFixup(r, kRecordSize));
    }
    // Every index block of a directory (one run on a fresh volume).
    std::vector<uint8_t*> Blocks(uint32_t record) {
        std::vector<uint8_t*> out;
        Bytes copy = Record(record);
        const uint8_t* h = FindAttr(copy.data(), 0xA0);
        if (!h) return out;
        const uint8_t* p = h + NtfsGet16(h + 32);
        const uint32_t lengthBytes = p[0] & 15, lcnBytes = p[0] >> 4;
        uint64_t lcn = 0;
        for (uint32_t i = 0; i < lcnBytes; ++i) lcn |= uint64_t{p[1 + lengthBytes + i]} << (8 * i);
        for (uint64_t b = 0; b < NtfsGet64(h + 48) / kBlockSize; ++b) {
            uint8_t* block = Image() + lcn * ClusterSize() + b * kBlockSize;
            if (NtfsGet32(block) == 0x58444E49) out.push_back(block);
        }
        return out;
    }
    void EditBlock(uint8_t* block, const std::function<void(uint8_t*)>& edit) {
        ASSERT_TRUE(ntfstest::UndoFixup(block, kBlockSize));
        edit(block);
        ASSERT_TRUE(ntfstest::ApplyFixup(block, kBlockSize));
    }
    // The entries of a node (header given), end entry excluded.
    static std::vector<uint8_t*> Entries(uint8_t* header) {
        std::vector<uint8_t*> out;
        for (uint32_t at = NtfsGet32(header); at + 16 <= NtfsGet32(header + 4);) {
            uint8_t* e = header + at;
            if ((NtfsGet16(e + 12) & 2) || NtfsGet16(e + 8) < 16) break;
            out.push_back(e);
            at += NtfsGet16(e + 8);
        }
        return out;
    }
    // Found without a write (state), repaired with fix, clean the third time
    // and clean for ntfsfix; the repair run comes back.
    std::unique_ptr<ntfstest::CheckRun> Repair(const std::string& text, uint32_t found = FS_CHECK_ERRORS,
                                               uint64_t bits = 0) {
        auto ro = RunCheck(dev.get(), false, bits);
        EXPECT_EQ(ro->status, api::OK) << ro->Lines();
        EXPECT_EQ(ro->result.status, found) << ro->Lines();
        EXPECT_TRUE(ro->Has(text)) << text << "\n" << ro->Lines();
        EXPECT_EQ(ro->writes, 0u);
        auto fix = RunCheck(dev.get(), true, bits);
        EXPECT_EQ(fix->status, api::OK) << fix->Lines();
        EXPECT_EQ(fix->result.status, FS_CHECK_REPAIRED) << fix->Lines();
        EXPECT_TRUE(fix->Has(text)) << text << "\n" << fix->Lines();
        auto again = RunCheck(dev.get(), false, bits);
        EXPECT_EQ(again->result.status, FS_CHECK_CLEAN) << again->Lines();
        Save();
        int rc = 0;
        const std::string out = Tool("ntfsfix -n " + Quote(path), &rc);
        EXPECT_EQ(rc, 0) << out;
        EXPECT_EQ(Tool("fls -r " + Quote(path) + " >/dev/null; echo $?"), "0\n");
        return fix;
    }
    std::string Md5(const std::string& name) { return Tool("ntfscat -f " + Quote(path) + " " + Quote(name) + " | md5sum"); }

    std::string mnt;
};

const char kManyFiles[] = "mkdir d && cd d && for i in $(seq 1 400); do echo $i > file_with_a_long_name_$i.txt; done";

// 22 leaf entries with a stale data size: 19 minor-error lines, the skip line
// on the 20th, the total at the end; the volume is only minor-damaged.
TEST_F(NtfsCheckEntries, MinorMessagesAreCut) {
    Build(kManyFiles);
    const uint32_t d = RecordOf("d");
    ASSERT_NE(d, 0u);
    uint32_t patched = 0;
    for (uint8_t* block : Blocks(d)) {
        EditBlock(block, [&](uint8_t* b) {
            if (b[24 + 12] & 1) return; // leaves only
            for (uint8_t* e : Entries(b + 24))
                if (patched < 22) {
                    NtfsPut64(e + 16 + 8 + 40, 12345); // data size of the key's duplicated information
                    ++patched;
                }
        });
    }
    ASSERT_EQ(patched, 22u);
    auto ro = RunCheck(dev.get(), false, NTFS_CHECK_LINK_COUNTS);
    EXPECT_EQ(ro->result.status, FS_CHECK_MINOR) << ro->Lines();
    EXPECT_EQ(ro->writes, 0u);
    auto fix = RunCheck(dev.get(), true, NTFS_CHECK_LINK_COUNTS);
    EXPECT_EQ(fix->result.status, FS_CHECK_REPAIRED) << fix->Lines();
    for (const auto* run : {ro.get(), fix.get()}) {
        EXPECT_EQ(run->Count("minor error \" dsize\" in \"d/file_with_a_long_name_"), 19u) << run->Lines();
        EXPECT_EQ(run->Count("Skipping further messages about minor errors in \"d\"."), 1u) << run->Lines();
        EXPECT_EQ(run->Count("Total minors errors 22 in \"d\"."), 1u) << run->Lines();
        EXPECT_FALSE(run->Has("Deleting")) << run->Lines();
    }
    auto again = RunCheck(dev.get(), false, NTFS_CHECK_LINK_COUNTS);
    EXPECT_EQ(again->result.status, FS_CHECK_CLEAN) << again->Lines();
    Save();
    int rc = 0;
    EXPECT_EQ(Tool("ntfsfix -n " + Quote(path), &rc).find("FAILED"), std::string::npos);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(Md5("/d/file_with_a_long_name_7.txt"), Tool("echo 7 | md5sum"));
}

// Files claiming more than 512 hard links are not examined in the index;
// the first is named, the total follows, and the link-count pass sets the
// count that the entries give.
TEST_F(NtfsCheckEntries, FilesWithTooManyLinksAreSkipped) {
    Build("mkdir d && echo one > d/a && echo two > d/b && echo three > d/c");
    const uint32_t d = RecordOf("d"), a = RecordOf("a", "/d"), b = RecordOf("b", "/d");
    ASSERT_TRUE(d && a && b);
    for (uint32_t r : {a, b}) EditRecord(r, [](uint8_t* rec) { NtfsPut16(rec + 0x12, 600); });
    char dh[17], ah[17], bh[17];
    U64ToHex(d, dh);
    U64ToHex(a, ah);
    U64ToHex(b, bh);
    const std::string skip = "Skip checking file \"d/a\" (0x" + std::string(dh) + "/0x" + ah + ") cause too many hardlinks.";
    for (bool repair : {false, true}) {
        auto run = RunCheck(dev.get(), repair, NTFS_CHECK_LINK_COUNTS);
        EXPECT_EQ(run->status, api::OK) << run->Lines();
        EXPECT_EQ(run->Count("cause too many hardlinks."), 1u) << run->Lines();
        EXPECT_TRUE(run->Has(skip)) << run->Lines();
        EXPECT_TRUE(run->Has("Total skiped 2 entries in \"d\".")) << run->Lines();
        EXPECT_TRUE(run->Has("minor error: record 0x" + std::string(bh) +
                             " \"b\" has incorrect hardlinks count. Should be 1 instead of 600."))
            << run->Lines();
        EXPECT_TRUE(run->Has("2 files contain incorrect links count.")) << run->Lines();
        if (!repair) {
            EXPECT_EQ(run->writes, 0u);
        }
    }
    auto again = RunCheck(dev.get(), false, NTFS_CHECK_LINK_COUNTS);
    EXPECT_EQ(again->result.status, FS_CHECK_CLEAN) << again->Lines();
    EXPECT_FALSE(again->Has("too many hardlinks")) << again->Lines();
    Save();
    EXPECT_NE(Tool("istat " + Quote(path) + " " + std::to_string(a)).find("Links: 1\n"), std::string::npos);
    EXPECT_EQ(Md5("/d/b"), Tool("echo two | md5sum"));
}

// The object-id index "$O" of $ObjId against the files' $OBJECT_ID: a
// duplicated entry, an entry whose key differs from its file's id (the
// right one is inserted), and a file whose id another file's entry holds
// (its id goes). ntfs-3g reads the ids back afterwards.
TEST_F(NtfsCheckEntries, ObjectIdIndexIsRepaired) {
    if (!testsupport::HaveTool("setfattr") || !testsupport::HaveTool("getfattr"))
        GTEST_SKIP() << "setfattr/getfattr are not installed";
    const std::string idX = "00112233445566778899aabbccddeeff", idY = "10112233445566778899aabbccddeeff";
    const std::string script = "echo hi > x && echo ho > y && setfattr -n system.ntfs_object_id -v 0x" + idX +
                               " x && setfattr -n system.ntfs_object_id -v 0x" + idY + " y";
    // The two entries of the resident root, in key order (x's first).
    auto rootEntries = [](uint8_t* r) {
        uint8_t* h = FindAttr(r, 0x90);
        EXPECT_NE(h, nullptr);
        return Entries(h + NtfsGet16(h + 20) + 16);
    };
    struct Case {
        const char* what;
        std::vector<const char*> texts; // the parts that follow "0x<record> "
        std::function<void(NtfsCheckEntries*, uint32_t x, uint32_t y)> patch;
        bool yKeepsId;
    };
    const Case cases[] = {
        {"duplicate entry",
         {"Deleting duplicate entry 0x%x from index 0x19:$SO ($ObjId).", "Inserting entry 0x%y in index 19:$SO ($ObjId)."},
         [&](NtfsCheckEntries* t, uint32_t x, uint32_t) {
             t->EditRecord(kObjIdRecord, [&](uint8_t* r) {
                 auto e = rootEntries(r);
                 ASSERT_EQ(e.size(), 2u);
                 NtfsPut32(e[1] + NtfsGet16(e[1]), x); // y's entry names x
             });
         },
         true},
        {"key differs from the file's id",
         {"Deleting incorrect entry 0x%x from index 0x19:$SO ($ObjId).", "Inserting entry 0x%x in index 19:$SO ($ObjId)."},
         [&](NtfsCheckEntries* t, uint32_t, uint32_t) {
             t->EditRecord(kObjIdRecord, [&](uint8_t* r) {
                 auto e = rootEntries(r);
                 ASSERT_EQ(e.size(), 2u);
                 e[0][16 + 15] = 0xFE; // still in order
             });
         },
         true},
        {"id held by another file's entry",
         {"Deleting incorrect entry 0x%y from index 0x19:$SO ($ObjId).",
          "Failed to insert entry 0x%y in index 19:$SO ($ObjId) cause already exists."},
         [&](NtfsCheckEntries* t, uint32_t, uint32_t y) {
             t->EditRecord(y, [&](uint8_t* r) {
                 uint8_t* h = FindAttr(r, 0x40);
                 ASSERT_NE(h, nullptr);
                 h[NtfsGet16(h + 20)] = 0x00; // y's id becomes x's
             });
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Build(script);
        const uint32_t x = RecordOf("x"), y = RecordOf("y");
        ASSERT_TRUE(x && y);
        char xh[17], yh[17];
        U64ToHex(x, xh);
        U64ToHex(y, yh);
        c.patch(this, x, y);
        std::vector<std::string> texts;
        for (std::string t : c.texts) {
            for (const auto& [from, to] : {std::pair<std::string, std::string>{"%x", xh}, {"%y", yh}})
                if (size_t at = t.find(from); at != std::string::npos) t.replace(at, 2, to);
            texts.push_back(t);
        }
        auto fix = Repair(texts[0]);
        EXPECT_TRUE(fix->Has(texts[1])) << texts[1] << "\n" << fix->Lines();
        int rc = 0;
        std::string got;
        Mounted("getfattr -e hex -n system.ntfs_object_id x > " + Quote(dir / "x.id") +
                    " && (getfattr -e hex -n system.ntfs_object_id y > " + Quote(dir / "y.id") + " 2>&1; true)",
                &rc);
        EXPECT_EQ(rc, 0);
        EXPECT_NE(Tool("cat " + Quote(dir / "x.id")).find("=0x" + idX), std::string::npos);
        EXPECT_EQ(Tool("cat " + Quote(dir / "y.id")).find("=0x" + idY) != std::string::npos, c.yKeepsId)
            << Tool("cat " + Quote(dir / "y.id"));
        EXPECT_EQ(Md5("/x"), Tool("echo hi | md5sum"));
        EXPECT_EQ(Md5("/y"), Tool("echo ho | md5sum"));
    }
}

// A resident block bitmap twice as long as the blocks need, equal over their
// part and with bits set past it: the tail is cleared without a message.
TEST_F(NtfsCheckEntries, BitmapTailIsClearedSilently) {
    Build(kManyFiles);
    const uint32_t d = RecordOf("d");
    ASSERT_NE(d, 0u);
    EditRecord(d, [](uint8_t* r) {
        uint8_t* h = FindAttr(r, 0xB0);
        ASSERT_NE(h, nullptr);
        ASSERT_EQ(h[8], 0) << "resident";
        ASSERT_EQ(NtfsGet32(h + 16), 8u);
        const uint32_t used = NtfsGet32(r + 24), end = static_cast<uint32_t>(h - r) + NtfsGet32(h + 4);
        ASSERT_LE(used + 8, kRecordSize);
        std::memmove(r + end + 8, r + end, used - end);
        std::memset(r + end, 0xA5, 8); // the tail
        NtfsPut32(h + 4, NtfsGet32(h + 4) + 8);
        NtfsPut32(h + 16, 16);
        NtfsPut32(r + 24, used + 8);
    });
    auto fix = Repair("");
    EXPECT_FALSE(fix->Has("bitmap attribute")) << fix->Lines();
    EXPECT_FALSE(fix->Has("Deleting")) << fix->Lines();
    // A changed bitmap makes the index be built again: no set bit is left
    // past the blocks, whatever length the new bitmap has.
    EXPECT_TRUE(fix->Has("Sorting index 0x30 \"$I30\"")) << fix->Lines();
    Bytes r = Record(d);
    const uint8_t* h = FindAttr(r.data(), 0xB0);
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(h[8], 0);
    const uint8_t* v = h + NtfsGet16(h + 20);
    EXPECT_NE(v[0], 0);
    for (uint32_t i = 8; i < NtfsGet32(h + 16); ++i) EXPECT_EQ(v[i], 0) << i;
    EXPECT_EQ(Tool("ntfsls " + Quote(path) + " -p /d | grep -c file_with"), "400\n");
}

// A file whose unnamed $DATA is gone gets an empty one with fix: it reads
// as 0 bytes, and the other files keep their contents.
TEST_F(NtfsCheckEntries, FileWithoutDataGetsAnEmptyOne) {
    Build("echo small > s && echo other > o && mkdir d");
    const uint32_t s = RecordOf("s");
    ASSERT_NE(s, 0u);
    EditRecord(s, [](uint8_t* r) {
        uint8_t* h = FindAttr(r, 0x80);
        ASSERT_NE(h, nullptr);
        const uint32_t used = NtfsGet32(r + 24), length = NtfsGet32(h + 4);
        const uint32_t end = static_cast<uint32_t>(h - r) + length;
        std::memmove(h, r + end, used - end);
        NtfsPut32(r + 24, used - length);
    });
    char hex[17];
    auto fix = Repair("File 0x" + std::string(U64ToHex(s, hex)) + " (s) does not contain data attribute.");
    EXPECT_EQ(fix->Count("Inserting empty data to files."), 1u) << fix->Lines();
    EXPECT_EQ(Md5("/s"), Tool("printf '' | md5sum"));
    EXPECT_EQ(Md5("/o"), Tool("echo other | md5sum"));
    EXPECT_NE(Tool("istat " + Quote(path) + " " + std::to_string(s)).find("Type: $DATA (128-"), std::string::npos);
}

// LSNs past the threshold: a check-only run leaves them; a repair run sets
// every record's and index block's LSN to 0 (the root's too) and the
// volume stays clean.
TEST_F(NtfsCheckEntries, HighLsnsAreReset) {
    // 60 long hard links give f an attribute list and subrecords.
    Build(std::string(kManyFiles) +
          " && cd .. && echo x > f && for i in $(seq 1 60); do ln f link_with_a_rather_long_name_$i; done");
    const uint32_t d = RecordOf("d"), f = RecordOf("file_with_a_long_name_9.txt", "/d");
    ASSERT_TRUE(d && f);
    uint32_t sub = 0;
    for (uint32_t r = 16; r < 600 && !sub; ++r)
        if (NtfsGet32(Image() + RecordOffset(r)) == 0x454C4946 && NtfsGet64(Image() + RecordOffset(r) + 0x20) != 0) sub = r;
    ASSERT_NE(sub, 0u);
    const uint64_t high = 0x2000000000000ull;
    for (uint32_t r : {5u, d, f, sub}) EditRecord(r, [&](uint8_t* rec) { NtfsPut64(rec + 8, high + r); });
    std::vector<uint8_t*> blocks = Blocks(d);
    ASSERT_GE(blocks.size(), 2u);
    EditBlock(blocks[1], [&](uint8_t* b) { NtfsPut64(b + 8, high); });
    auto ro = RunCheck(dev.get(), false);
    EXPECT_EQ(ro->result.status, FS_CHECK_CLEAN) << ro->Lines();
    EXPECT_FALSE(ro->Has("Resetting LSNs...")) << ro->Lines();
    EXPECT_EQ(ro->writes, 0u);
    auto skip = RunCheck(dev.get(), true, NTFS_CHECK_SKIP_EA);
    EXPECT_FALSE(skip->Has("Resetting LSNs...")) << skip->Lines();
    EXPECT_EQ(NtfsGet64(Record(f).data() + 8), high + f);
    auto fix = RunCheck(dev.get(), true);
    EXPECT_EQ(fix->result.status, FS_CHECK_CLEAN) << fix->Lines();
    EXPECT_EQ(fix->Count("Resetting LSNs..."), 1u) << fix->Lines();
    for (uint32_t r = 0; r < 600; ++r)
        if (NtfsGet32(Image() + RecordOffset(r)) == 0x454C4946) {
            EXPECT_EQ(NtfsGet64(Image() + RecordOffset(r) + 8), 0u) << r;
        }
    for (uint8_t* b : Blocks(d)) EXPECT_EQ(NtfsGet64(b + 8), 0u);
    auto again = RunCheck(dev.get(), true);
    EXPECT_EQ(again->result.status, FS_CHECK_CLEAN) << again->Lines();
    EXPECT_FALSE(again->Has("Resetting LSNs...")) << again->Lines();
    Save();
    int rc = 0;
    const std::string out = Tool("ntfsfix -n " + Quote(path), &rc);
    EXPECT_EQ(rc, 0) << out;
    EXPECT_EQ(Tool("ntfsls " + Quote(path) + " -p /d | grep -c file_with"), "400\n");
}

} // namespace

namespace {

// The names of the file an entry names are checked with the entry: a
// directory record without its directory flag gets it back (and no data
// stream, though the record pass listed it as a file without one), and a
// Win32 name without its DOS partner becomes a POSIX name whose entry is
// put back by the orphan recovery.
TEST_F(NtfsCheckEntries, NamesAreCheckedWithTheirEntries) {
    struct Case {
        const char* what;
        const char* name;
        std::string text;
        std::function<void(NtfsCheckEntries*, uint32_t)> patch;
    };
    const Case cases[] = {
        {"directory flag cleared", "d", "File 0x%r (d) does not contain data attribute.",
         [](NtfsCheckEntries* t, uint32_t r) {
             t->EditRecord(r, [](uint8_t* rec) { NtfsPut16(rec + 0x16, NtfsGet16(rec + 0x16) & ~2); });
         }},
        {"Win32 name without a DOS name", "s", "Correcting minor file name errors in file 0x%r.",
         [](NtfsCheckEntries* t, uint32_t r) {
             t->EditRecord(r, [](uint8_t* rec) {
                 uint8_t* h = FindAttr(rec, 0x30);
                 ASSERT_NE(h, nullptr);
                 h[NtfsGet16(h + 20) + 65] = 1;
             });
             // The root's entry for it, in the root or in one of its blocks.
             uint32_t patched = 0;
             auto patch = [&](uint8_t* header) {
                 for (uint8_t* e : Entries(header))
                     if (NtfsGet16(e + 10) >= 68 && static_cast<uint32_t>(NtfsGet64(e)) == r) {
                         e[16 + 65] = 1;
                         ++patched;
                     }
             };
             t->EditRecord(5, [&](uint8_t* rec) {
                 uint8_t* h = FindAttr(rec, 0x90);
                 ASSERT_NE(h, nullptr);
                 patch(h + NtfsGet16(h + 20) + 16);
             });
             for (uint8_t* block : t->Blocks(5)) t->EditBlock(block, [&](uint8_t* b) { patch(b + 24); });
             ASSERT_EQ(patched, 1u);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Build("echo small > s && mkdir d && echo inner > d/i");
        const uint32_t r = RecordOf(c.name);
        ASSERT_NE(r, 0u);
        c.patch(this, r);
        char hex[17];
        std::string text = c.text;
        text.replace(text.find("%r"), 2, U64ToHex(r, hex));
        Repair(text);
        EXPECT_NE(Tool("ntfsls " + Quote(path)).find("s\n"), std::string::npos);
        EXPECT_EQ(Md5("/s"), Tool("echo small | md5sum"));
        EXPECT_EQ(Md5("/d/i"), Tool("echo inner | md5sum"));
        const std::string stat = Tool("istat " + Quote(path) + " " + std::to_string(r));
        EXPECT_EQ(stat.find("Type: $DATA") != std::string::npos, std::string(c.name) == "s") << stat;
    }
}

} // namespace

namespace {

// A file whose attribute list lies in clusters of its own (60 long hard
// links) checks clean: the list's clusters are the file's, so a repair run
// leaves them allocated.
TEST_F(NtfsCheckEntries, ListInClustersChecksClean) {
    Build("echo x > f && for i in $(seq 1 60); do ln f link_with_a_rather_long_name_$i; done");
    const uint32_t f = RecordOf("f");
    ASSERT_NE(f, 0u);
    const std::string stat = Tool("istat " + Quote(path) + " " + std::to_string(f));
    const size_t list = stat.find("$ATTRIBUTE_LIST (32-");
    ASSERT_NE(list, std::string::npos) << stat;
    ASSERT_NE(stat.find("Non-Resident", list), std::string::npos) << stat;
    const size_t line = stat.find('\n', list);
    const std::string cluster = stat.substr(line + 1, stat.find_first_of(" \n", line + 1) - line - 1);
    for (bool repair : {false, true}) {
        auto run = RunCheck(dev.get(), repair);
        EXPECT_EQ(run->result.status, FS_CHECK_CLEAN) << run->Lines();
        EXPECT_FALSE(run->Has("marked as used")) << run->Lines();
    }
    Save();
    EXPECT_NE(Tool("blkstat " + Quote(path) + " " + cluster).find("Allocated"), std::string::npos) << cluster;
    EXPECT_EQ(Md5("/link_with_a_rather_long_name_60"), Tool("echo x | md5sum"));
    int rc = 0;
    const std::string out = Tool("ntfsfix -n " + Quote(path), &rc);
    EXPECT_EQ(rc, 0) << out;
}

} // namespace

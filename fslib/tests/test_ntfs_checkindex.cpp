// The checker's index pass on real indexes: the root directory's index
// block of the dftt fixture patched in place (entry lengths, order,
// duplicate keys, references, sub-node pointers, the block bitmap), and an
// ntfs-3g-made directory with a tree of index blocks. Each damage is found
// without fix (nothing written), repaired with fix, checks clean again, and
// sleuthkit lists the names that must survive.
#include <gtest/gtest.h>
#include <unistd.h>
#include <algorithm>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <string>
#include <vector>
#include "fslib/fsutil.h"
#include "wholefile.h"
#include "fslib/ntfscheck.h"
#include "ntfs_check_run.h"
#include "ntfs_fixture_images.h"
#include "ntfs_test_util.h"
#include "rawdisk.h"

namespace {

using namespace VORN;
using ntfstest::Bytes;
using ntfstest::RunCheck;
using ntfstest::Tool;
using testsupport::Quote;

class NtfsCheckIndex : public ntfstest::CheckImage {
public:
    void SetUp() override {
        for (const char* tool : {"fls", "ntfsls", "ntfsfix"})
            if (!testsupport::HaveTool(tool)) GTEST_SKIP() << tool << " is not installed";
        path = dir / "index.img";
    }
    void LoadFixture() {
        Bytes bytes = testsupport::ReadWhole<Bytes>(ntfstest::kFixtures + "dftt-7-ntfs-undel.dd");
        ASSERT_FALSE(bytes.empty());
        dev = std::make_unique<ntfstest::ImageDevice>(std::move(bytes));
    }
    static uint8_t* FindAttr(uint8_t* r, uint32_t type) {
        for (uint32_t at = NtfsGet16(r + 20); at + 8 <= 1024 && NtfsGet32(r + at) != 0xFFFFFFFF; at += NtfsGet32(r + at + 4)) {
            if (NtfsGet32(r + at) == type) return r + at;
            if (NtfsGet32(r + at + 4) == 0) break;
        }
        return nullptr;
    }
    void EditRecord(uint32_t n, const std::function<void(uint8_t*)>& edit) {
        uint8_t* r = Image() + RecordOffset(n);
        ASSERT_TRUE(ntfstest::UndoFixup(r, 1024));
        edit(r);
        ASSERT_TRUE(ntfstest::ApplyFixup(r, 1024));
    }
    // The first index block of a directory (first run of its allocation).
    uint8_t* Block(uint32_t record, uint32_t vcn = 0) {
        Bytes copy(Image() + RecordOffset(record), Image() + RecordOffset(record) + 1024);
        EXPECT_TRUE(ntfstest::UndoFixup(copy.data(), 1024));
        const uint8_t* h = FindAttr(copy.data(), 0xA0);
        if (!h) return nullptr;
        const uint8_t* p = h + NtfsGet16(h + 32);
        const uint32_t lengthBytes = p[0] & 15, lcnBytes = p[0] >> 4;
        uint64_t lcn = 0;
        for (uint32_t i = 0; i < lcnBytes; ++i) lcn |= uint64_t{p[1 + lengthBytes + i]} << (8 * i);
        return Image() + lcn * ClusterSize() + uint64_t{vcn} * ClusterSize();
    }
    void EditBlock(uint8_t* block, const std::function<void(uint8_t*)>& edit) {
        ASSERT_TRUE(ntfstest::UndoFixup(block, 4096));
        edit(block);
        ASSERT_TRUE(ntfstest::ApplyFixup(block, 4096));
    }
    // Entry offsets of a block (fixups undone), end entry last.
    static std::vector<uint32_t> Entries(const uint8_t* block) {
        std::vector<uint32_t> out;
        uint32_t at = 24 + NtfsGet32(block + 24);
        while (at + 16 <= 4096 && out.size() < 500) {
            out.push_back(at);
            if (NtfsGet16(block + at + 12) & 2) break;
            at += NtfsGet16(block + at + 8);
        }
        return out;
    }
    static std::string NameOf(const uint8_t* e) {
        std::string s;
        for (uint32_t i = 0; i < e[16 + 64]; ++i) s += static_cast<char>(NtfsGet16(e + 16 + 66 + 2 * i));
        return s;
    }
    // The names a directory's index lists (ntfsls reads the index only).
    std::set<std::string> Listed(const std::string& dirPath = "/") {
        std::set<std::string> names;
        const std::string out = Tool("ntfsls -a -s " + Quote(path) + " -p " + Quote(dirPath));
        for (size_t at = 0; at < out.size();) {
            size_t end = out.find('\n', at);
            if (end == std::string::npos) end = out.size();
            const std::string name = out.substr(at, end - at);
            if (!name.empty() && name != "." && name != "..") names.insert(name);
            at = end + 1;
        }
        return names;
    }
    // Found without fix and without a write, repaired with fix, clean after.
    void ExpectRepaired(const std::string& text, const std::string& fixText = "") {
        auto ro = RunCheck(dev.get(), false);
        EXPECT_EQ(ro->status, api::OK) << ro->Lines();
        EXPECT_EQ(ro->result.status, FS_CHECK_ERRORS) << ro->Lines();
        EXPECT_TRUE(ro->Has(text)) << text << "\n" << ro->Lines();
        EXPECT_EQ(ro->writes, 0u);
        auto fix = RunCheck(dev.get(), true);
        EXPECT_EQ(fix->status, api::OK) << fix->Lines();
        EXPECT_EQ(fix->result.status, FS_CHECK_REPAIRED) << fix->Lines();
        EXPECT_TRUE(fix->Has(text)) << fix->Lines();
        if (!fixText.empty()) {
            EXPECT_EQ(fix->Count(fixText), 1u) << fix->Lines();
        }
        auto again = RunCheck(dev.get(), false);
        EXPECT_EQ(again->result.status, FS_CHECK_CLEAN) << again->Lines();
        Save();
        const std::string out = Tool("ntfsfix -n " + Quote(path));
        EXPECT_NE(out.find("Processing of $MFT and $MFTMirr completed successfully."), std::string::npos) << out;
    }

    void ExpectNtfsfixClean() {
        int rc = 0;
        const std::string out = Tool("ntfsfix -n " + Quote(path), &rc);
        EXPECT_EQ(rc, 0) << out;
    }

};

// The fixture's root: every name sits in one index block below the root.
TEST_F(NtfsCheckIndex, PatchedRootBlockIsRepaired) {
    struct Case {
        const char* what;
        const char* message;
        const char* fixMessage; // printed once by the repair only
        // Patches the block (entries given); names that must be gone after.
        std::function<std::vector<std::string>(uint8_t*, const std::vector<uint32_t>&)> patch;
    };
    // Two neighbours with names of the same length (for swaps and copies).
    auto pairOf = [](uint8_t* b, const std::vector<uint32_t>& e) -> size_t {
        for (size_t i = 0; i + 2 < e.size(); ++i)
            if (NtfsGet16(b + e[i] + 8) == NtfsGet16(b + e[i + 1] + 8) && b[e[i] + 16 + 64] == b[e[i + 1] + 16 + 64])
                return i;
        return e.size();
    };
    const Case cases[] = {
        {"entry of 12 bytes", "Correcting error in index 0x30 \"$I30\" for file 0x5", "",
         [](uint8_t* b, const std::vector<uint32_t>& e) {
             // The entry after "$Volume" ends the chain (the names before
             // it keep the volume mountable): it becomes the end entry and
             // the names from it on are gone.
             size_t k = 0;
             while (k + 3 < e.size() && NameOf(b + e[k]) != "$Volume") ++k;
             EXPECT_LT(k + 3, e.size());
             std::vector<std::string> gone;
             for (size_t i = k + 1; i + 1 < e.size(); ++i) gone.push_back(NameOf(b + e[i]));
             NtfsPut16(b + e[k + 2] + 8, 12);
             return gone;
         }},
        {"two entries out of order", "Sorting index 0x30 \"$I30\" in file 0x5", "",
         [&](uint8_t* b, const std::vector<uint32_t>& e) {
             const size_t i = pairOf(b, e);
             EXPECT_LT(i, e.size());
             const uint32_t n = NtfsGet16(b + e[i] + 8);
             Bytes first(b + e[i], b + e[i] + n);
             std::memmove(b + e[i], b + e[i + 1], n);
             std::memcpy(b + e[i + 1], first.data(), n);
             return std::vector<std::string>{};
         }},
        {"duplicate name", "Sorting index 0x30 \"$I30\" in file 0x5", "Deleting index entry \"",
         [&](uint8_t* b, const std::vector<uint32_t>& e) {
             const size_t i = pairOf(b, e);
             EXPECT_LT(i, e.size());
             const std::string gone = NameOf(b + e[i + 1]);
             std::memcpy(b + e[i + 1] + 16 + 66, b + e[i] + 16 + 66, 2u * b[e[i] + 16 + 64]);
             return std::vector<std::string>{gone};
         }},
        {"record out of the MFT", "(Out of MFT).", "",
         [](uint8_t* b, const std::vector<uint32_t>& e) {
             NtfsPut32(b + e[2], 0x00FFFFFF);
             return std::vector<std::string>{NameOf(b + e[2])};
         }},
        {"end entry pointing to its own block", "Correcting error in index 0x30 \"$I30\" for file 0x5", "",
         [](uint8_t* b, const std::vector<uint32_t>& e) {
             uint8_t* end = b + e.back();
             NtfsPut16(end + 8, 24);
             NtfsPut16(end + 12, 3);
             NtfsPut64(end + 16, 0);
             NtfsPut32(b + 24 + 4, NtfsGet32(b + 24 + 4) + 8);
             b[24 + 12] |= 1;
             return std::vector<std::string>{};
         }},
    };
    BC_SKIP_WITHOUT_FIXTURE(ntfstest::FixtureSource("dftt"));
    LoadFixture();
    Save();
    const std::set<std::string> before = Listed();
    ASSERT_GT(before.size(), 10u);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LoadFixture();
        uint8_t* block = Block(5);
        ASSERT_NE(block, nullptr);
        std::vector<std::string> gone;
        EditBlock(block, [&](uint8_t* b) {
            const auto entries = Entries(b);
            ASSERT_GT(entries.size(), 6u);
            gone = c.patch(b, entries);
        });
        ExpectRepaired(c.message, c.fixMessage);
        // The names the index lost were there before; the orphan recovery
        // puts every one of them back.
        size_t known = 0;
        for (const auto& g : gone) known += before.count(g);
        EXPECT_EQ(known > 0, !gone.empty());
        EXPECT_EQ(Listed(), before);
        EXPECT_EQ(Tool("fls -r " + Quote(path) + " >/dev/null; echo $?"), "0\n");
    }
}

TEST_F(NtfsCheckIndex, RootRecordDamageIsRepaired) {
    struct Case {
        const char* what;
        const char* message;
        std::function<void(uint8_t*)> patch; // the root's record
    };
    const Case cases[] = {
        {"sub-node VCN above 32 bits", "Correcting error in index 0x30 \"$I30\" for file 0x5",
         [](uint8_t* r) {
             uint8_t* root = FindAttr(r, 0x90);
             uint8_t* header = root + NtfsGet16(root + 20) + 16;
             uint8_t* end = header + NtfsGet32(header + 4) - 24;
             ASSERT_EQ(NtfsGet16(end + 12) & 3, 3);
             NtfsPut64(end + 16, NtfsGet64(end + 16) | 0x100000000ull);
         }},
        {"bits of blocks that do not exist", "Updating bitmap attribute \"$I30\" in file 0x5",
         [](uint8_t* r) {
             uint8_t* bitmap = FindAttr(r, 0xB0);
             ASSERT_NE(bitmap, nullptr);
             bitmap[NtfsGet16(bitmap + 20)] |= 0x06;
         }},
        {"collation of the root", "Correcting error in index 0x30 \"$I30\" for file 0x5",
         [](uint8_t* r) {
             uint8_t* root = FindAttr(r, 0x90);
             NtfsPut32(root + NtfsGet16(root + 20) + 4, 0);
         }},
    };
    BC_SKIP_WITHOUT_FIXTURE(ntfstest::FixtureSource("dftt"));
    LoadFixture();
    Save();
    const std::set<std::string> before = Listed();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LoadFixture();
        EditRecord(5, c.patch);
        ExpectRepaired(c.message);
        EXPECT_EQ(Listed(), before);
    }
}

// A directory "d" of 400 names made through ntfs-3g: a tree of index
// blocks. Its record number comes back in record (0: skipped).
class NtfsCheckIndexTree : public NtfsCheckIndex {
protected:
    void SetUp() override {
        NtfsCheckIndex::SetUp();
        if (IsSkipped()) return;
        for (const char* tool : {"mkntfs", "ntfs-3g", "fusermount"})
            if (!testsupport::HaveTool(tool)) GTEST_SKIP() << tool << " is not installed";
        if (access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/fuse here";
        ASSERT_TRUE(testsupport::MakeImage(path, 16u << 20));
        ASSERT_EQ(testsupport::RunCommand("mkntfs -F -f -q -c 4096 " + Quote(path) + " >/dev/null 2>&1"), 0);
        const std::string mnt = dir / "mnt";
        testsupport::RunCommand("mkdir -p " + Quote(mnt));
        if (testsupport::RunCommand("ntfs-3g " + Quote(path) + " " + Quote(mnt)) != 0)
            GTEST_SKIP() << "ntfs-3g cannot mount here";
        const int made = testsupport::RunCommand("mkdir " + Quote(mnt + "/d") + " && cd " + Quote(mnt + "/d") +
                                                 " && for i in $(seq 1 400); do echo $i > file_with_a_long_name_$i.txt; done");
        ASSERT_EQ(testsupport::FuseUnmount(mnt), 0);
        ASSERT_EQ(made, 0);
        dev = std::make_unique<ntfstest::ImageDevice>(testsupport::ReadWhole<Bytes>(path));
        const std::string ls = Tool("ntfsls -i " + Quote(path)) + "\n";
        const size_t end = ls.find(" d\n");
        ASSERT_NE(end, std::string::npos) << ls;
        const size_t start = ls.rfind('\n', end);
        record = static_cast<uint32_t>(std::stoul(ls.substr(start == std::string::npos ? 0 : start + 1)));
    }
    // Every block of the directory's allocation (one run on a fresh volume).
    std::vector<uint8_t*> Blocks() {
        std::vector<uint8_t*> out;
        Bytes copy(Image() + RecordOffset(record), Image() + RecordOffset(record) + 1024);
        EXPECT_TRUE(ntfstest::UndoFixup(copy.data(), 1024));
        const uint8_t* h = FindAttr(copy.data(), 0xA0);
        if (!h) return out;
        uint8_t* first = Block(record);
        for (uint64_t b = 0; b < NtfsGet64(h + 48) / 4096; ++b)
            if (NtfsGet32(first + b * 4096) == 0x58444E49) out.push_back(first + b * 4096);
        return out;
    }
    uint32_t record = 0;
};

// Checks clean; a pointer to a block another pointer already reached is cut
// and the rebuilt index keeps every name still reachable.
TEST_F(NtfsCheckIndexTree, BlockReachedTwice) {
    auto clean = RunCheck(dev.get(), false);
    ASSERT_EQ(clean->status, api::OK) << clean->Lines();
    EXPECT_EQ(clean->result.status, FS_CHECK_CLEAN) << clean->Lines();
    EXPECT_EQ(clean->writes, 0u);
    auto cleanFix = RunCheck(dev.get(), true);
    EXPECT_EQ(cleanFix->result.status, FS_CHECK_CLEAN) << cleanFix->Lines();
    Save();
    const std::set<std::string> before = Listed("/d");
    ASSERT_EQ(before.size(), 400u);
    // The first node with two sub-node pointers (the root or the block its
    // end entry names) gets its second pointer turned into the first.
    auto pointersOf = [](uint8_t* header) {
        std::vector<uint8_t*> pointers;
        for (uint32_t off = NtfsGet32(header); off + 16 <= NtfsGet32(header + 4);) {
            uint8_t* e = header + off;
            if (NtfsGet16(e + 12) & 1) pointers.push_back(e + NtfsGet16(e + 8) - 8);
            if ((NtfsGet16(e + 12) & 2) || NtfsGet16(e + 8) < 16) break;
            off += NtfsGet16(e + 8);
        }
        return pointers;
    };
    uint64_t child = 0;
    bool inRoot = false;
    EditRecord(record, [&](uint8_t* r) {
        uint8_t* root = FindAttr(r, 0x90);
        ASSERT_NE(root, nullptr);
        auto pointers = pointersOf(root + NtfsGet16(root + 20) + 16);
        ASSERT_GE(pointers.size(), 1u);
        child = NtfsGet64(pointers.back());
        if (pointers.size() >= 2) {
            NtfsPut64(pointers[1], NtfsGet64(pointers[0]));
            inRoot = true;
        }
    });
    if (!inRoot) {
        // Blocks are one cluster here and the allocation one run.
        uint8_t* block = Block(record, static_cast<uint32_t>(child));
        ASSERT_NE(block, nullptr);
        EditBlock(block, [&](uint8_t* b) {
            auto pointers = pointersOf(b + 24);
            ASSERT_GE(pointers.size(), 2u);
            NtfsPut64(pointers[1], NtfsGet64(pointers[0]));
        });
    }
    auto ro = RunCheck(dev.get(), false);
    EXPECT_EQ(ro->result.status, FS_CHECK_ERRORS) << ro->Lines();
    EXPECT_EQ(ro->writes, 0u);
    auto fix = RunCheck(dev.get(), true);
    EXPECT_EQ(fix->status, api::OK) << fix->Lines();
    EXPECT_EQ(fix->result.status, FS_CHECK_REPAIRED) << fix->Lines();
    EXPECT_TRUE(fix->Has("Sorting index 0x30 \"$I30\"")) << fix->Lines();
    auto again = RunCheck(dev.get(), false);
    EXPECT_EQ(again->result.status, FS_CHECK_CLEAN) << again->Lines();
    Save();
    ExpectNtfsfixClean();
    // The names of the lost block come back through the orphan recovery.
    EXPECT_EQ(Listed("/d"), before);
    EXPECT_EQ(Tool("fls -r " + Quote(path) + " >/dev/null; echo $?"), "0\n");
}

} // namespace

namespace {

// 22 entries naming records past the MFT: 19 messages, one skip line, the total.
TEST_F(NtfsCheckIndexTree, DeletionMessagesAreCut) {
    uint32_t patched = 0;
    for (uint8_t* block : Blocks()) {
        EditBlock(block, [&](uint8_t* b) {
            if (b[24 + 12] & 1) return; // leaves only
            for (uint32_t e : Entries(b))
                if (!(NtfsGet16(b + e + 12) & 2) && patched < 22) {
                    NtfsPut32(b + e, 0x00FFFFFF);
                    ++patched;
                }
        });
    }
    ASSERT_EQ(patched, 22u);
    for (bool repair : {false, true}) {
        auto run = RunCheck(dev.get(), repair);
        EXPECT_EQ(run->result.status, repair ? FS_CHECK_REPAIRED : FS_CHECK_ERRORS) << run->Lines();
        EXPECT_EQ(run->Count("(Out of MFT)."), 19u) << run->Lines();
        EXPECT_EQ(run->Count("Skipping further messages about deleted entries from \"d\"."), 1u) << run->Lines();
        EXPECT_EQ(run->Count("Total deleted 22 enties from \"d\"."), 1u) << run->Lines();
        if (!repair) {
            EXPECT_EQ(run->writes, 0u);
        }
    }
    auto again = RunCheck(dev.get(), false);
    EXPECT_EQ(again->result.status, FS_CHECK_CLEAN) << again->Lines();
    Save();
    ExpectNtfsfixClean();
    // The files of the deleted entries come back through the orphan recovery.
    EXPECT_EQ(Listed("/d").size(), 400u);
}

} // namespace

namespace {

// Fresh mkntfs volumes: an entry naming the record past the records in use
// (but inside the MFT's allocation), and a quota index without owner id 1.
TEST_F(NtfsCheckIndex, MkntfsVolumeEntries) {
    if (!testsupport::HaveTool("mkntfs")) GTEST_SKIP() << "mkntfs is not installed";
    struct Case {
        const char* what;
        const char* message;
        std::function<void(NtfsCheckIndex*)> patch;
        std::set<std::string> gone;
    };
    const Case cases[] = {
        {"record past the records in use", "(Out of valid MFT).",
         [](NtfsCheckIndex* t) {
             // In use: $MFT's initialized size; allocated: its allocated size.
             Bytes mft(t->Image() + t->RecordOffset(0), t->Image() + t->RecordOffset(0) + 1024);
             ASSERT_TRUE(ntfstest::UndoFixup(mft.data(), 1024));
             const uint8_t* data = FindAttr(mft.data(), 0x80);
             ASSERT_NE(data, nullptr);
             const uint32_t inUse = static_cast<uint32_t>(NtfsGet64(data + 56) / 1024);
             ASSERT_LT(inUse, NtfsGet64(data + 40) / 1024);
             t->EditBlock(t->Block(5), [&](uint8_t* b) {
                 for (uint32_t e : Entries(b))
                     if (NameOf(b + e) == "$Boot") NtfsPut32(b + e, inUse);
             });
         },
         {"$Boot"}},
        {"quota index without the default entry", "Inserting default quota entry into index 0x18:\"$Q\" ($Quota).",
         [](NtfsCheckIndex* t) {
             t->EditRecord(24, [](uint8_t* r) {
                 for (uint8_t* h = r + NtfsGet16(r + 20); NtfsGet32(h) != 0xFFFFFFFF; h += NtfsGet32(h + 4)) {
                     if (NtfsGet32(h) != 0x90 || h[9] != 2 || NtfsGet16(h + NtfsGet16(h + 10) + 2) != 'Q') continue;
                     uint8_t* header = h + NtfsGet16(h + 20) + 16;
                     uint8_t* first = header + NtfsGet32(header);
                     ASSERT_EQ(NtfsGet32(first + 16), 1u);
                     NtfsPut32(first + 16, 2);
                 }
             });
         },
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(testsupport::MakeImage(path, 8u << 20));
        ASSERT_EQ(testsupport::RunCommand("mkntfs -F -f -q -c 4096 " + Quote(path) + " >/dev/null 2>&1"), 0);
        const std::set<std::string> before = Listed();
        {
            dev = std::make_unique<ntfstest::ImageDevice>(testsupport::ReadWhole<Bytes>(path));
        }
        c.patch(this);
        ExpectRepaired(c.message);
        ExpectNtfsfixClean();
        // The files of the deleted entries come back through the orphan recovery.
        EXPECT_EQ(Listed(), before);
    }
}

} // namespace

namespace {

// A root whose block size is not whole sectors: the index is unusable and
// comes back empty (its blocks freed).
TEST_F(NtfsCheckIndexTree, UnusableRootIsRecreated) {
    EditRecord(record, [](uint8_t* r) {
        uint8_t* root = FindAttr(r, 0x90);
        ASSERT_NE(root, nullptr);
        NtfsPut32(root + NtfsGet16(root + 20) + 8, 1000);
    });
    char hex[17];
    ExpectRepaired("Removing corrupt index \"$I30\" in file 0x" + std::string(U64ToHex(record, hex)) + " (d).");
    ExpectNtfsfixClean();
    // The recreated index is filled again by the orphan recovery.
    EXPECT_EQ(Listed("/d").size(), 400u);
    EXPECT_EQ(Tool("fls -r " + Quote(path) + " >/dev/null; echo $?"), "0\n");
}

} // namespace

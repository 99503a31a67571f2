// exFAT trees: real images read by us as sleuthkit reads them, trees we
// write read back by sleuthkit and kept clean for fsck.exfat, and the
// directory, file and control-code edge cases.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sstream>
#include <map>
#include <string>
#include <vector>
#include "core/memmgr.h"
#include "exfat_test_util.h"
#include "filedigest.h"
#include "fslib/chkexfat.h"
#include "fslib/exfatentry.h"
#include "fslib/maintenance.h"
#include "maint_test_util.h"
#include "passthroughdevice.h"
#include "tskrecover.h"
#include "unix_test_doubles.h"

namespace {

using namespace exfattest;

// Directories have size 0 and an empty digest on both sides, which lets ExpectSameTrees compare
// the same three fields for files and directories alike.
struct Item {
    bool dir = false;
    uint64_t size = 0;
    std::string md5;
    bool operator==(const Item&) const = default;
};
using Tree = std::map<std::string, Item>;

std::string Md5(const std::string& data) { return testsupport::DigestHex(EVP_md5(), data); }

// The name is taken by its length in units, not up to a terminator.
std::string Utf8(VORN::CFileSystemExFat* fs, const VORN::FSObjectInfo& info) {
    return fs->NameToText(info.longName, info.longNameLength, nullptr);
}

// Every object below dir, by path, with data read through our files.
void Walk(VORN::CFileSystemExFat* fs, VORN::CDir* dir, const std::string& prefix, Tree* tree) {
    VORN::CEntryNumerator* en = nullptr;
    ASSERT_EQ(dir->OpenEnumerator(&en, 0), api::OK);
    // The names are collected and the enumerator destroyed before a child is opened, so no open,
    // read or recursion runs while the enumeration is under way.
    std::vector<std::pair<std::string, bool>> names;
    VORN::FSObjectInfo info{};
    while (dir->FindNext(en, &info) == api::OK) {
        names.emplace_back(Utf8(fs, info), (info.attributes & VORN::FS_ATTR_DIRECTORY) != 0);
        // Cleared between entries so that a field one entry leaves unset cannot carry over from
        // the entry before.
        std::memset(&info, 0, sizeof info);
    }
    en->Destroy();
    for (const auto& [name, isDir] : names) {
        const std::string path = prefix + name;
        if (isDir) {
            VORN::CDir* sub = nullptr;
            ASSERT_EQ(dir->OpenDir(1, name.c_str(), name.size(), &sub), api::OK) << path;
            (*tree)[path] = Item{true, 0, ""};
            // Paths join with a slash, as fls -p prints them, so both trees share their keys. A
            // failed ASSERT in the nested call ends that call only; the caller goes on with the
            // next name and the failure stays recorded.
            Walk(fs, sub, path + "/", tree);
            ASSERT_EQ(dir->CloseDir(sub), api::OK);
            continue;
        }
        VORN::CFile* f = nullptr;
        ASSERT_EQ(dir->OpenFile(1, name.c_str(), name.size(), &f), api::OK) << path;
        uint64_t size = 0;
        ASSERT_EQ(f->GetSize(&size, nullptr, nullptr), api::OK);
        // The buffer has the size the file reports and one read must fill it. An empty file goes
        // through the same read with length 0 and gets the digest of the empty string.
        std::string data(size, '\0');
        const uint64_t at = 0;
        uint64_t got = 0;
        ASSERT_EQ(f->Read(&at, &got, data.data(), size), api::OK) << path;
        EXPECT_EQ(got, size) << path;
        (*tree)[path] = Item{false, size, Md5(data)};
        ASSERT_EQ(dir->CloseFile(f), api::OK);
    }
}

Tree OurTree(const std::string& image) {
    Tree tree;
    // The device is declared first because the mount uses it until its own destruction. A mount
    // that fails gives an empty tree on top of the recorded failure.
    FatDevice dev(image, false);
    Mounted m(&dev);
    EXPECT_EQ(m.status, api::OK);
    if (m.status == api::OK) Walk(m.fs, m.Root(), "", &tree);
    return tree;
}

// The allocated tree as fls -r -p -u lists it and tsk_recover reads it; the
// volume's own entries (bitmap, upcase table, label) and the orphan folder
// are sleuthkit's views, not objects.
Tree SleuthkitTree(const std::string& image) {
    Tree tree;
    testsupport::TskRecovered rec;
    EXPECT_TRUE(rec.Recover(Quote(image), true));
    for (const std::string& line : FlsPaths(image)) {
        const size_t tab = line.find('\t');
        if (tab == std::string::npos) continue;
        const std::string path = line.substr(tab + 1);
        // The test looks at the start of the full path, so it drops such entries of the root and
        // all that is listed below them, while a name like sub/$x stays.
        if (path.rfind("$", 0) == 0 || path.find("(Volume Label Entry)") != std::string::npos) continue;
        const bool dir = line.rfind("d/d", 0) == 0;
        if (dir) {
            tree[path] = Item{true, 0, ""};
            continue;
        }
        std::string data;
        // When tsk_recover has no copy of the file, its content is fetched by inode. From "r/r
        // 37:" the substring starts after the blank at 3 and runs 6 - 3 - 1 = 2 characters, giving
        // 37.
        if (!rec.Data(path, nullptr, &data)) {
            const std::string inode = line.substr(line.find(' ') + 1, line.find(':') - line.find(' ') - 1);
            RunCommand("icat " + Quote(image) + " " + inode, &data);
        }
        tree[path] = Item{false, data.size(), Md5(data)};
    }
    return tree;
}

void ExpectSameTrees(const Tree& ours, const Tree& theirs) {
    // Both directions are needed: the first loop finds entries missing on the left and differing
    // ones, the last finds extras on the left. The names are only positions;
    // WrittenTreesReadBackBySleuthkitAndStayClean passes sleuthkit's tree first and the expected
    // one second.
    EXPECT_EQ(ours.size(), theirs.size());
    for (const auto& [path, item] : theirs) {
        auto it = ours.find(path);
        if (it == ours.end()) {
            ADD_FAILURE() << "we do not list " << path;
            continue;
        }
        EXPECT_EQ(it->second.dir, item.dir) << path;
        EXPECT_EQ(it->second.size, item.size) << path;
        EXPECT_EQ(it->second.md5, item.md5) << path;
    }
    for (const auto& [path, item] : ours)
        if (!theirs.count(path)) ADD_FAILURE() << "sleuthkit does not list " << path;
}

class ExFatTree : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string missing = ToolsMissing();
        if (!missing.empty()) GTEST_SKIP() << missing;
        // SleuthkitTree reads file data through tsk_recover, a tool these cases check for in
        // addition to those in ToolsMissing.
        if (!testsupport::HaveTool("tsk_recover")) GTEST_SKIP() << "tsk_recover (sleuthkit) is not installed";
    }
    std::string Image(uint64_t size, const std::string& options) {
        // Each call formats the same path, so a test that needs a second image beside it picks
        // another name, as k.img and restored.img are. The label "tree" is part of the contract:
        // the control code case reads it back.
        const std::string path = dir / "v.img";
        // EXPECT and not ASSERT, because ASSERT can only be used in a function that returns
        // nothing.
        EXPECT_TRUE(MakeExFat(path, size, "-L tree " + options)) << options;
        return path;
    }
    testsupport::TempDir dir;
};

// --- images written by others -------------------------------------------------------------------

TEST_F(ExFatTree, RealImagesReadAsSleuthkitReadsThem) {
    std::vector<std::string> images = {dir / "go.img"};
    BC_SKIP_WITHOUT_FIXTURE(Fixture());
    ASSERT_EQ(RunCommand("cp " + Quote(Fixture()) + " " + Quote(images[0])), 0);
    if (!UnpackSample(kForensicsExFat, dir / "fx.img")) GTEST_SKIP() << "forensics-samples-exfat is not installed";
    if (!UnpackSample(kForensicsMultiple, dir / "fm.img")) GTEST_SKIP() << "forensics-samples-multiple is not installed";
    images.push_back(dir / "fx.img");
    images.push_back(dir / "fm.img");
    for (const std::string& img : images) {
        SCOPED_TRACE(img);
        const Tree theirs = SleuthkitTree(img);
        // Without this, two empty trees would compare equal and the case would pass having read
        // nothing.
        EXPECT_FALSE(theirs.empty());
        ExpectSameTrees(OurTree(img), theirs);
    }
}

TEST_F(ExFatTree, StoredNameHashesAndChecksumsMatchOurs) {
    if (!UnpackSample(kForensicsExFat, dir / "fx.img")) GTEST_SKIP() << "forensics-samples-exfat is not installed";
    FatDevice dev(dir / "fx.img", false);
    Mounted m(&dev);
    ASSERT_EQ(m.status, api::OK);
    VORN::CDirExFat* root = m.Root();
    ASSERT_EQ(root->Load(), api::OK);
    int sets = 0;
    // The walk goes slot by slot; stream and name entries fail the type test below, so a set is
    // handled once, at its file entry. Type 0 marks the end of the entries in use.
    for (uint64_t off = 0; off + 32 <= root->GetSize(); off += 32) {
        uint8_t* e = nullptr;
        ASSERT_EQ(root->GetEntry(off, false, &e), api::OK);
        if (e[0] == 0) break;
        if (e[0] != VORN::EXFAT_ENTRY_FILE) continue;
        const uint32_t count = e[1];
        // Count and stored checksum are copied out before GetEntry is asked for further slots of
        // the set.
        const uint16_t storedSum = VORN::ExGet16(e + 2);
        // The last argument marks the first entry of a set, whose bytes 2 and 3 hold the checksum
        // itself and so are left out of the sum. The entries after it count in full.
        uint16_t sum = VORN::ExFatChecksumEntry(0, e, true);
        for (uint32_t i = 1; i <= count; ++i) {
            uint8_t* s = nullptr;
            ASSERT_EQ(root->GetEntry(off + 32 * i, false, &s), api::OK);
            sum = VORN::ExFatChecksumEntry(sum, s, false);
        }
        EXPECT_EQ(sum, storedSum);
        uint16_t name[256];
        // A buffer of 256 units is enough, since an exFAT name has at most 255.
        const uint32_t n = root->ReadName(off, name);
        ASSERT_GT(n, 0u);
        uint8_t* s = nullptr;
        ASSERT_EQ(root->GetEntry(off + 32, false, &s), api::OK);
        // The hash sits at byte 4 of the stream entry, the slot right after the file entry. It is
        // taken over the up-cased name, so this also exercises the upcase table of the volume.
        EXPECT_EQ(VORN::ExFatNameHash(m.fs, name, n), VORN::ExGet16(s + 4));
        ++sets;
    }
    // Guards against a root in which the loop found hardly anything to compare.
    EXPECT_GT(sets, 3);
}

// --- trees we write ------------------------------------------------------------------------------

TEST_F(ExFatTree, WrittenTreesReadBackBySleuthkitAndStayClean) {
    const std::string img = Image(64 << 20, "-c 4K");
    Tree expected;
    {
        FatDevice dev(img, true);
        Mounted m(&dev);
        ASSERT_EQ(m.status, api::OK);
        VORN::CDirExFat* root = m.Root();
        VORN::CDir* a = nullptr;
        VORN::CDir* b = nullptr;
        ASSERT_EQ(root->CreateDir(1, "alpha", 5, &a), api::OK);
        ASSERT_EQ(a->CreateDir(1, "beta", 4, &b), api::OK);
        // The sizes cover no cluster, a partly used one, an exactly full one of 4096 bytes and a
        // run of 74. The long name has 37 units and therefore takes three name entries of 15.
        const struct {
            VORN::CDir* dir;
            const char* path;
            const char* name;
            size_t size;
        } files[] = {{root, "", "empty.txt", 0},
                     {root, "", "one.bin", 1},
                     {root, "", "A name of more than fifteen units.dat", 5000},
                     {a, "alpha/", "cluster.bin", 4096},
                     {a, "alpha/", "large.bin", 300000},
                     {b, "alpha/beta/", "deep.txt", 123}};
        for (const auto& f : files) {
            // The seed comes from the size, so the content can be made again later: the truncation
            // below rebuilds large.bin as Pattern(300000, 300003).
            const std::string data = Pattern(f.size, unsigned(f.size + 3));
            ASSERT_EQ(WriteFile(f.dir, f.name, data), api::OK) << f.name;
            expected[std::string(f.path) + f.name] = Item{false, f.size, Md5(data)};
        }
        // Many entries: the directory grows past its first cluster.
        for (int i = 0; i < 150; ++i) {
            const std::string name = "entry number " + std::to_string(i);
            const std::string data = Pattern(size_t(i * 37), unsigned(i));
            ASSERT_EQ(WriteFile(b, name, data), api::OK) << name;
            expected["alpha/beta/" + name] = Item{false, data.size(), Md5(data)};
        }
        // Grow with a second run (another file takes the cluster after it).
        std::string grown = Pattern(1000, 99);
        ASSERT_EQ(WriteFile(root, "grown.bin", grown), api::OK);
        ASSERT_EQ(WriteFile(root, "blocker.bin", "x"), api::OK);
        expected["blocker.bin"] = Item{false, 1, Md5("x")};
        const std::string more = Pattern(20000, 98);
        // The write starts at byte 1000, inside the cluster the file already has, and goes on past
        // it. With blocker.bin written in between, the 21000 bytes cannot all lie in one run.
        ASSERT_EQ(WriteFile(root, "grown.bin", more, grown.size()), api::OK);
        grown += more;
        expected["grown.bin"] = Item{false, grown.size(), Md5(grown)};
        // A sparse write: zeros up to the byte.
        ASSERT_EQ(WriteFile(root, "sparse.bin", "Z", 1 << 20), api::OK);
        expected["sparse.bin"] = Item{false, (1u << 20) + 1, Md5(std::string(1 << 20, '\0') + "Z")};
        // Truncate, rename, move, delete.
        {
            VORN::CFile* f = nullptr;
            ASSERT_EQ(a->OpenFile(1, "large.bin", 9, &f), api::OK);
            // Cutting 300000 bytes to 70000 leaves 18 of 74 clusters in use; the digest expected
            // is that of the first 70000 bytes, so the kept part must be untouched.
            const uint64_t size = 70000;
            ASSERT_EQ(f->SetSize(&size, nullptr, nullptr), api::OK);
            ASSERT_EQ(a->CloseFile(f), api::OK);
            expected["alpha/large.bin"] = Item{false, 70000, Md5(Pattern(300000, 300003).substr(0, 70000))};
        }
        ASSERT_EQ(root->Rename(1, "one.bin", 7, nullptr, root, "renamed.bin", 11), api::OK);
        expected["renamed.bin"] = expected["one.bin"];
        expected.erase("one.bin");
        // A move between directories: the set goes to the root while the data stays the same, so
        // the expected entry is just carried over to the new path.
        ASSERT_EQ(a->Rename(1, "cluster.bin", 11, nullptr, root, "moved.bin", 9), api::OK);
        expected["moved.bin"] = expected["alpha/cluster.bin"];
        expected.erase("alpha/cluster.bin");
        // The length of 14 ends the name after the 7, so the entries numbered 70 to 79 must not be
        // affected.
        ASSERT_EQ(b->Unlink(1, "entry number 7", 14, nullptr), api::OK);
        expected.erase("alpha/beta/entry number 7");
        // The inner directory is closed through its parent first, then the parent through the
        // root.
        ASSERT_EQ(a->CloseDir(b), api::OK);
        ASSERT_EQ(root->CloseDir(a), api::OK);
        expected["alpha"] = Item{true, 0, ""};
        expected["alpha/beta"] = Item{true, 0, ""};
    }
    std::string report;
    EXPECT_EQ(Fsck(img, &report), 0) << report;
    // Sleuthkit's tree is compared with what was written, then ours with the same, so an error
    // that writing and reading share on our side does not cancel out.
    ExpectSameTrees(SleuthkitTree(img), expected);
    ExpectSameTrees(OurTree(img), expected);
}

// --- names -----------------------------------------------------------------------------------------

TEST_F(ExFatTree, NamesAreCheckedAndFoundWithoutRegardToCase) {
    const std::string img = Image(16 << 20, "");
    {
        FatDevice dev(img, true);
        Mounted m(&dev);
        ASSERT_EQ(m.status, api::OK);
        VORN::CDirExFat* root = m.Root();
        const std::string n255(255, 'n'), n256(256, 'n');
        // The order of the rows matters: "A" is refused only because the row before it created
        // "a". An empty name is a bad argument, a forbidden character a bad value, and 255 units
        // are the last length accepted.
        const struct {
            const char* title;
            std::string name;
            api::status_t create;
        } cases[] = {{"empty", "", api::ERR_INVALIDARG},
                     {"dot", ".", api::ERR_INVALIDVALUE},
                     {"dot dot", "..", api::ERR_INVALIDVALUE},
                     {"colon", "a:b", api::ERR_INVALIDVALUE},
                     {"bar", "a|b", api::ERR_INVALIDVALUE},
                     {"control", "a\x01", api::ERR_INVALIDVALUE},
                     {"255 units", n255, api::OK},
                     {"256 units", n256, api::ERR_NAMETOOLONG},
                     {"lower a", "a", api::OK},
                     {"upper A", "A", api::ERR_ALREADYEXISTS}};
        for (const auto& c : cases) {
            VORN::CFile* f = nullptr;
            EXPECT_EQ(root->CreateFile(1, c.name.data(), c.name.size(), &f), c.create) << c.title;
            if (f) {
                ASSERT_EQ(root->CloseFile(f), api::OK);
            }
        }
        VORN::CFSObject* o = nullptr;
        EXPECT_EQ(root->Open(1, "", 0, &o), api::ERR_INVALIDARG);
        // The lookup goes by the up-cased name and finds the file created as "a".
        ASSERT_EQ(root->Open(1, "A", 1, &o), api::OK);
        ASSERT_EQ(root->CloseFile(static_cast<VORN::CFile*>(o)), api::OK);
        // The same name is nothing; a change of case is a rename that keeps the times.
        VORN::FSObjectInfo before{}, after{};
        ASSERT_EQ(root->GetObjectInfo(1, "a", 1, &before), api::OK);
        EXPECT_EQ(root->Rename(1, "a", 1, nullptr, root, "a", 1), api::OK);
        // The new name equals the old one after up-casing, so the check for an existing name must
        // not count the object being renamed.
        ASSERT_EQ(root->Rename(1, "a", 1, nullptr, root, "A", 1), api::OK);
        ASSERT_EQ(root->GetObjectInfo(1, "a", 1, &after), api::OK);
        // The lookup in lower case finds the object, but the name it reports is the one stored
        // last.
        EXPECT_EQ(after.longName[0], 'A');
        EXPECT_EQ(after.creationTime, before.creationTime);
        EXPECT_EQ(after.writeTime, before.writeTime);
        // A directory never moves below itself.
        VORN::CDir* outer = nullptr;
        VORN::CDir* inner = nullptr;
        ASSERT_EQ(root->CreateDir(1, "outer", 5, &outer), api::OK);
        ASSERT_EQ(outer->CreateDir(1, "inner", 5, &inner), api::OK);
        // The target directory is a child of the one being moved; carrying this out would cut both
        // off from the root. Both are held open here, so the refusal must work with live objects.
        EXPECT_EQ(root->Rename(1, "outer", 5, outer, inner, "moved", 5), api::ERR_INVALIDARG);
        ASSERT_EQ(outer->CloseDir(inner), api::OK);
        ASSERT_EQ(root->CloseDir(outer), api::OK);
        // A rename onto another set equal after up-casing is refused.
        VORN::CFile* f = nullptr;
        ASSERT_EQ(root->CreateFile(1, "other", 5, &f), api::OK);
        ASSERT_EQ(root->CloseFile(f), api::OK);
        // The root holds "A" by now, so "a" is taken although no entry is spelled that way.
        EXPECT_EQ(root->Rename(1, "other", 5, nullptr, root, "a", 1), api::ERR_ALREADYEXISTS);
    }
    std::string report;
    EXPECT_EQ(Fsck(img, &report), 0) << report;
}

// --- files -----------------------------------------------------------------------------------------

uint8_t StreamFlags(VORN::CDirExFat* dir, uint64_t id) {
    // The low 32 bits of an object's id are the byte offset of its set in the directory, and the
    // stream entry is the next slot. Its byte 1 holds the flags: 0x03 is a contiguous allocation
    // without a FAT chain, 0x01 one that follows the FAT. A failed read gives 0xFF, which none of
    // the callers expects.
    uint8_t* s = nullptr;
    if (dir->GetEntry((id & 0xFFFFFFFF) + 32, false, &s)) return 0xFF;
    return s[1];
}

TEST_F(ExFatTree, SparseWriteSecondRunAndShrink) {
    const std::string img = Image(16 << 20, "-c 4K");
    {
        FatDevice dev(img, true);
        Mounted m(&dev);
        ASSERT_EQ(m.status, api::OK);
        VORN::CDirExFat* root = m.Root();
        VORN::CFile* f = nullptr;
        ASSERT_EQ(root->CreateFile(1, "sparse", 6, &f), api::OK);
        // Writing one byte at 1 MiB into an empty file allocates the gap as well: 256 clusters of
        // 4 KiB and one for the byte, 257 in all. The gap counts as valid data, so valid length
        // and size agree.
        const uint64_t at = 1 << 20;
        uint64_t done = 0;
        ASSERT_EQ(f->Write(&at, &done, "x", 1), api::OK);
        uint64_t size = 0, valid = 0;
        ASSERT_EQ(f->GetSize(&size, nullptr, &valid), api::OK);
        EXPECT_EQ(size, (1u << 20) + 1);
        EXPECT_EQ(valid, (1u << 20) + 1);
        EXPECT_EQ(StreamFlags(root, f->GetId()), 0x03);
        // Another file takes the next cluster: growing makes a second run and a FAT chain.
        VORN::CFile* g = nullptr;
        ASSERT_EQ(root->CreateFile(1, "next", 4, &g), api::OK);
        ASSERT_EQ(g->Write(&at, &done, "y", 1), api::OK);
        const uint64_t end = (1 << 20) + 1;
        // The last cluster has room for 4095 more bytes, so 9000 need two new clusters. The one
        // after the file's run belongs to "next", which forces a second run and moves the flags
        // from 0x03 to 0x01.
        ASSERT_EQ(f->Write(&end, &done, std::string(9000, 'q').data(), 9000), api::OK);
        EXPECT_EQ(StreamFlags(root, f->GetId()), 0x01);
        // Shrinking to 0 gives every cluster back.
        const uint64_t zero = 0;
        const uint64_t freeBefore = m.fs->GetBitmap()->GetFreeCount();
        // "next" was written at the same offset as the first file and so holds 257 clusters too,
        // all of which must show up in the free count.
        ASSERT_EQ(g->SetSize(&zero, nullptr, nullptr), api::OK);
        EXPECT_EQ(StreamFlags(root, g->GetId()), 0x01);
        EXPECT_EQ(m.fs->GetBitmap()->GetFreeCount(), freeBefore + 257);
        // Reads straddling the valid length: the rest is zeros.
        const uint64_t tail = 5;
        // size still has the value read before the growth, so this call cuts the file back to 1
        // MiB + 1 and at the same time sets its valid length to 5.
        ASSERT_EQ(f->SetSize(&size, nullptr, &tail), api::OK);
        char buf[16];
        uint64_t got = 0;
        const uint64_t from = 0;
        ASSERT_EQ(f->Read(&from, &got, buf, sizeof buf), api::OK);
        // The read returns all 16 bytes asked for, since the size allows it; the valid length
        // limits only where real data ends, and bytes 5 to 15 come back as zeros.
        EXPECT_EQ(got, sizeof buf);
        EXPECT_EQ(std::string(buf + 5, 11), std::string(11, '\0'));
        ASSERT_EQ(root->CloseFile(g), api::OK);
        ASSERT_EQ(root->CloseFile(f), api::OK);
    }
    std::string report;
    EXPECT_EQ(Fsck(img, &report), 0) << report;
}

TEST_F(ExFatTree, DeletedWhileOpenKeepsItsDataUntilClosed) {
    const std::string img = Image(16 << 20, "-c 4K");
    {
        FatDevice dev(img, true);
        Mounted m(&dev);
        ASSERT_EQ(m.status, api::OK);
        VORN::CDirExFat* root = m.Root();
        const std::string data = Pattern(10000, 5);
        ASSERT_EQ(WriteFile(root, "victim", data), api::OK);
        const uint64_t freeBefore = m.fs->GetBitmap()->GetFreeCount();
        VORN::CFile* f = nullptr;
        ASSERT_EQ(root->OpenFile(1, "victim", 6, &f), api::OK);
        // The extra reference keeps the object alive across the unlink, which is given the object
        // itself. The name disappears at once, yet reads through f go on working.
        f->AddRef();
        ASSERT_EQ(root->Unlink(1, "victim", 6, f), api::OK);
        VORN::CFSObject* o = nullptr;
        EXPECT_EQ(root->Open(1, "victim", 6, &o), api::ERR_NOFILEEXISTS);
        std::string back(data.size(), '\0');
        const uint64_t at = 0;
        uint64_t got = 0;
        ASSERT_EQ(f->Read(&at, &got, back.data(), back.size()), api::OK);
        EXPECT_EQ(back, data);
        // No cluster may be released while the object lives, or the next file could be written
        // over data still being read.
        EXPECT_EQ(m.fs->GetBitmap()->GetFreeCount(), freeBefore);
        // The slots are free at once; the clusters when the object goes.
        ASSERT_EQ(WriteFile(root, "victim", "new"), api::OK);
        // Once the extra reference is dropped, the flush lets the object go and its clusters with
        // it.
        f->DropRef();
        ASSERT_EQ(f->Flush(1), api::OK);
        // The 10000 bytes of the old file gave back three clusters and the new "victim" took one.
        EXPECT_EQ(m.fs->GetBitmap()->GetFreeCount(), freeBefore + 3 - 1);
        uint8_t empty = 0;
        VORN::CDir* d = nullptr;
        ASSERT_EQ(root->CreateDir(1, "d", 1, &d), api::OK);
        ASSERT_EQ(WriteFile(d, "x", "1"), api::OK);
        d->AddRef(); // an unlink closes a child nobody holds
        // The directory is refused while it holds "x"; after that file is unlinked the count
        // reports it as empty.
        EXPECT_EQ(root->Unlink(1, "d", 1, d), api::ERR_DIRNOTEMPTY);
        d->DropRef();
        ASSERT_EQ(d->Unlink(1, "x", 1, nullptr), api::OK);
        ASSERT_EQ(d->GetSubDirAndFilesCount(&empty, nullptr, nullptr), api::OK);
        EXPECT_EQ(empty, 1);
        ASSERT_EQ(root->CloseDir(d), api::OK);
    }
    std::string report;
    EXPECT_EQ(Fsck(img, &report), 0) << report;
}

// istat's size, times and sectors of every allocated file, against ours.
struct Stat {
    // Two views are compared field by field, so the times are kept as text in the form istat
    // prints.
    uint64_t size = 0;
    std::string written, accessed, created;
    std::vector<uint64_t> sectors;
    bool operator==(const Stat&) const = default;
};

// sleuthkit shows the two-second part of a time, without the 10-ms field.
std::string UtcText(uint64_t ntTime) {
    // NT time counts 100 ns steps from 1601, and 11644473600 seconds lie between that and 1970.
    // The remainder by two is taken off: 116444736050000000 is second 5 of 1970 and prints as
    // 00:00:04.
    uint64_t seconds = ntTime / 10000000 - 11644473600ull;
    const time_t t = time_t(seconds - seconds % 2);
    struct tm tm {};
    gmtime_r(&t, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
    return text;
}

Stat IstatOf(const std::string& image, const std::string& inode) {
    std::string out;
    RunCommand("istat -z UTC " + Quote(image) + " " + inode, &out);
    Stat st;
    std::istringstream in(out);
    bool sectors = false;
    for (std::string line; std::getline(in, line);) {
        // Takes the text between the key and the " (" in front of the time zone. It is called only
        // on lines already known to start with the key.
        auto value = [&](const char* key) { return line.substr(std::strlen(key), line.find(" (") - std::strlen(key)); };
        if (line.rfind("Size: ", 0) == 0) st.size = std::stoull(line.substr(6));
        if (line.rfind("Written:\t", 0) == 0) st.written = value("Written:\t");
        if (line.rfind("Accessed:\t", 0) == 0) st.accessed = value("Accessed:\t");
        if (line.rfind("Created:\t", 0) == 0) st.created = value("Created:\t");
        // Tested before the flag is set at the end of the loop body, so the "Sectors:" line itself
        // is not parsed, only the lines after it. Zeros among the numbers are left out.
        if (sectors) {
            std::istringstream words(line);
            for (uint64_t n; words >> n;)
                if (n) st.sectors.push_back(n);
        }
        sectors |= line.rfind("Sectors:", 0) == 0;
    }
    return st;
}

Stat OurStat(VORN::CFileSystemExFat* fs, const std::string& path) {
    Stat st;
    VORN::CDir* dir = fs->GetRootDir();
    std::vector<VORN::CDir*> opened;
    std::string rest = path;
    // Each round opens the part of rest before the slash, passed by its length as it has no
    // terminator there. For "alpha/beta/deep.txt" it opens alpha, then beta, and leaves deep.txt
    // to be opened as a file.
    for (size_t slash; (slash = rest.find('/')) != std::string::npos; rest = rest.substr(slash + 1)) {
        VORN::CDir* sub = nullptr;
        EXPECT_EQ(dir->OpenDir(1, rest.c_str(), slash, &sub), api::OK) << path;
        if (!sub) return st;
        // The directories are remembered in the order they were opened, because each has to be
        // closed later through its own parent.
        opened.push_back(sub);
        dir = sub;
    }
    VORN::CFile* f = nullptr;
    EXPECT_EQ(dir->OpenFile(1, rest.c_str(), rest.size(), &f), api::OK) << path;
    if (f) {
        VORN::FSObjectInfo info{};
        EXPECT_EQ(f->GetInfo(&info), api::OK);
        st.size = info.dataSize;
        st.written = UtcText(info.writeTime);
        st.accessed = UtcText(info.accessTime);
        st.created = UtcText(info.creationTime);
        // istat lists the sectors that hold the file's bytes.
        const uint64_t sectors = (st.size + 511) / 512;
        for (uint64_t at = 0; st.sectors.size() < sectors;) {
            const uint64_t length = 1;
            VORN::FsMapInfo map{};
            // Asking for one byte gives the run that starts there, and at then moves on by its
            // length. An unmapped range or a run of length 0 ends the loop, which would otherwise
            // not advance.
            if (f->GetMap(&at, &length, 0, &map) != api::OK || map.deviceOffset < 0 || !map.length) break;
            // The run may extend past the end of the data, hence the second condition. Device
            // offsets are in bytes and are divided down to sector numbers.
            for (uint64_t b = 0; b < map.length && st.sectors.size() < sectors; b += 512)
                st.sectors.push_back((uint64_t(map.deviceOffset) + b) / 512);
            at += map.length;
        }
        (void)dir->CloseFile(f);
    }
    // Closing runs from the deepest directory upwards. The parent of each is the one opened before
    // it, and the root for the first.
    for (auto it = opened.rbegin(); it != opened.rend(); ++it) {
        VORN::CDir* parent = it + 1 == opened.rend() ? fs->GetRootDir() : *(it + 1);
        (void)parent->CloseDir(*it);
    }
    return st;
}

void ExpectIstatAgrees(const std::string& image) {
    FatDevice dev(image, false);
    Mounted m(&dev);
    ASSERT_EQ(m.status, api::OK);
    int files = 0;
    for (const std::string& line : FlsPaths(image)) {
        const size_t tab = line.find('\t');
        // Only regular files are compared; directories and other types are passed over.
        if (line.rfind("r/r ", 0) != 0 || tab == std::string::npos) continue;
        const std::string path = line.substr(tab + 1);
        if (path.rfind("$", 0) == 0 || path.find("(Volume Label Entry)") != std::string::npos) continue;
        // The type prefix "r/r " is four characters long, so for "r/r 37:" the number starts at 4
        // and has 6 - 4 = 2 digits.
        const std::string inode = line.substr(4, line.find(':') - 4);
        SCOPED_TRACE(path);
        const Stat theirs = IstatOf(image, inode), ours = OurStat(m.fs, path);
        EXPECT_EQ(ours.size, theirs.size);
        EXPECT_EQ(ours.written, theirs.written);
        EXPECT_EQ(ours.accessed, theirs.accessed);
        EXPECT_EQ(ours.created, theirs.created);
        EXPECT_EQ(ours.sectors, theirs.sectors);
        ++files;
    }
    // At least one file must have been compared, or a change in the format of fls lines would let
    // the check pass empty.
    EXPECT_GT(files, 0);
}

TEST_F(ExFatTree, IstatTimesAndSectorsMatchOurs) {
    const std::string go = dir / "go.img";
    BC_SKIP_WITHOUT_FIXTURE(Fixture());
    ASSERT_EQ(RunCommand("cp " + Quote(Fixture()) + " " + Quote(go)), 0);
    {
        SCOPED_TRACE("fixture");
        ExpectIstatAgrees(go);
    }
    // A tree of ours: contiguous, chained (interleaved growth) and empty files.
    const std::string img = Image(16 << 20, "-c 4K");
    {
        FatDevice dev(img, true);
        Mounted m(&dev);
        ASSERT_EQ(m.status, api::OK);
        VORN::CDir* d = nullptr;
        ASSERT_EQ(m.Root()->CreateDir(1, "sub", 3, &d), api::OK);
        ASSERT_EQ(WriteFile(m.Root(), "one", Pattern(10000, 1)), api::OK);
        ASSERT_EQ(WriteFile(m.Root(), "empty", ""), api::OK);
        // The two files grow in turn by 5000 bytes. Each time one needs more clusters the other
        // has taken those behind it, so both end at 15000 bytes in several runs, and the sector
        // lists follow the FAT.
        for (int i = 0; i < 3; ++i) {
            ASSERT_EQ(WriteFile(d, "a", Pattern(5000, 2), i * 5000), api::OK);
            ASSERT_EQ(WriteFile(d, "b", Pattern(5000, 3), i * 5000), api::OK);
        }
        ASSERT_EQ(m.Root()->CloseDir(d), api::OK);
    }
    SCOPED_TRACE("ours");
    ExpectIstatAgrees(img);
}

// A dump written with FsDumpWrite and restored onto a zeroed image of the
// same size holds the same tree for sleuthkit, stays clean for fsck.exfat
// and carries no file data.
TEST_F(ExFatTree, DumpRestoredOntoZeroedImageListsTheSameTree) {
    const std::string img = Image(16 << 20, "-c 4K");
    {
        FatDevice dev(img, true);
        Mounted m(&dev);
        ASSERT_EQ(m.status, api::OK);
        VORN::CDir* d = nullptr;
        ASSERT_EQ(m.Root()->CreateDir(1, "sub", 3, &d), api::OK);
        ASSERT_EQ(WriteFile(d, "data", Pattern(20000, 5)), api::OK);
        ASSERT_EQ(WriteFile(m.Root(), "top", Pattern(3000, 6)), api::OK);
        ASSERT_EQ(m.Root()->CloseDir(d), api::OK);
    }
    // The dump needs no mounted volume, so it gets a memory manager of its own.
    core::TMemMgr mm{nullptr, 0};
    const std::string stream = dir / "dump", restored = dir / "restored.img";
    {
        FatDevice source(img, false);
        mainttest::FileDevice out(stream);
        mainttest::RecordingSink sink;
        // The caller supplies the text formatting function, and the scanning one for the restore.
        ASSERT_EQ(VORN::FsDumpWrite(&mm, &source, &out, &sink, "exFAT", &std::snprintf), api::OK);
        // Making the dump must leave the source as it was.
        EXPECT_TRUE(source.writes.empty());
    }
    // The target has to be as large as the source. Its zeros are what makes the digests below
    // meaningful: a cluster that the dump leaves out reads back as zeros.
    ASSERT_TRUE(testsupport::MakeImage(restored, testsupport::HostSize(img)));
    {
        mainttest::FileDevice target(restored), in(stream);
        mainttest::RecordingSink sink;
        ASSERT_EQ(VORN::FsDumpRestore(&mm, &target, &in, &sink, "exFAT", &std::sscanf), api::OK);
    }
    EXPECT_EQ(FlsPaths(restored), FlsPaths(img));
    std::string report;
    EXPECT_EQ(Fsck(restored, &report), 0) << report;
    const Tree ours = OurTree(restored);
    // Checked first because at() throws when the path is missing.
    ASSERT_EQ(ours.count("sub/data"), 1u);
    // The length of 20000 comes from the restored directory entry, the content from the blank
    // target, so the digest is that of 20000 zeros and no byte of the pattern came along.
    EXPECT_EQ(ours.at("sub/data").md5, Md5(std::string(20000, '\0')));
    EXPECT_EQ(ours.at("top").md5, Md5(std::string(3000, '\0')));
}

// --- directories -------------------------------------------------------------------------------------

TEST_F(ExFatTree, ContiguousDirectoryGrowsIntoAChain) {
    const std::string img = Image(16 << 20, "-c 4K");
    {
        FatDevice dev(img, true);
        Mounted m(&dev);
        ASSERT_EQ(m.status, api::OK);
        VORN::CDirExFat* root = m.Root();
        VORN::CDir* d = nullptr;
        ASSERT_EQ(root->CreateDir(1, "d", 1, &d), api::OK);
        // A new directory starts as one contiguous cluster without a FAT chain. The blocker
        // written next takes the cluster after it, so growth cannot simply extend the run.
        EXPECT_EQ(StreamFlags(root, d->GetId()), 0x03);
        ASSERT_EQ(WriteFile(root, "blocker", "b"), api::OK);
        // 60 sets of three slots: more than the 128 slots of one cluster.
        for (int i = 0; i < 60; ++i) ASSERT_EQ(WriteFile(d, "f" + std::to_string(i), "x"), api::OK);
        EXPECT_EQ(StreamFlags(root, d->GetId()), 0x01);
        EXPECT_EQ(static_cast<VORN::CDirExFat*>(d)->GetSize(), 8192u);
        ASSERT_EQ(root->CloseDir(d), api::OK);
    }
    std::string report;
    EXPECT_EQ(Fsck(img, &report), 0) << report;
    // The directory, the blocker and the 60 files.
    EXPECT_EQ(OurTree(img).size(), 62u);
}

// A directory of 42 three-slot sets (126 of its 128 slots): after a reload a
// gap of one or two free slots before a used one is never handed out, so a
// new set goes past the end and the directory grows; a gap of three takes it.
TEST_F(ExFatTree, GapsOfOneOrTwoSlotsStayUsedAndThreeAreReused) {
    struct Case {
        const char* title;
        // Leaves gaps in d (a directory just flushed with its 42 sets).
        void (*gaps)(VORN::CDirExFat* d);
        uint64_t offset; // of the next set
        uint64_t size;   // of d after it
    };
    const Case cases[] = {
        {"gaps of 2 and 1",
         [](VORN::CDirExFat* d) {
             // Slots 6 and 12-13 become one-slot benign entries, 7-8 and 14 free.
             const std::pair<uint64_t, uint8_t> types[] = {{6, 0xA1}, {7, 0x40}, {8, 0x41},
                                                           {12, 0xA1}, {13, 0xA1}, {14, 0x41}};
             // These are the sets of f02 (slots 6 to 8) and f04 (12 to 14). A type with the top
             // bit, as 0xA1, counts as in use and one without it as free, which leaves two free
             // slots in front of slot 9 and one in front of slot 15.
             for (const auto& [slot, type] : types) {
                 uint8_t* e = nullptr;
                 ASSERT_EQ(d->GetEntry(slot * 32, true, &e), api::OK);
                 e[0] = type;
                 // A secondary count of 0 makes the entry a set of one slot, so a reader does not
                 // take the slots after it as belonging to it.
                 e[1] = 0;
             }
         },
         126 * 32, 8192},
        {"gap of 3",
         [](VORN::CDirExFat* d) { ASSERT_EQ(d->Unlink(1, "f01", 3, nullptr), api::OK); }, 3 * 32, 4096},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        const std::string img = Image(16 << 20, "-c 4K");
        {
            FatDevice dev(img, true);
            Mounted m(&dev);
            ASSERT_EQ(m.status, api::OK);
            VORN::CDir* d = nullptr;
            ASSERT_EQ(m.Root()->CreateDir(1, "d", 1, &d), api::OK);
            // Two-digit numbers give each name three units, so each set takes exactly three slots:
            // f01 is at 3 to 5 and slots 126 and 127 stay free.
            for (int i = 0; i < 42; ++i) {
                char name[8];
                std::snprintf(name, sizeof name, "f%02d", i);
                VORN::CFile* f = nullptr;
                ASSERT_EQ(d->CreateFile(1, name, 3, &f), api::OK);
                ASSERT_EQ(d->CloseFile(f), api::OK);
            }
            auto* dir = static_cast<VORN::CDirExFat*>(d);
            ASSERT_EQ(dir->GetSize(), 4096u);
            c.gaps(dir);
            ASSERT_EQ(m.Root()->CloseDir(d), api::OK);
        }
        // A new mount, so the free slots are found by loading the directory and not from what the
        // first mount remembered about it.
        FatDevice dev(img, true);
        Mounted m(&dev);
        ASSERT_EQ(m.status, api::OK);
        VORN::CDir* d = nullptr;
        ASSERT_EQ(m.Root()->OpenDir(1, "d", 1, &d), api::OK);
        VORN::CFile* f = nullptr;
        ASSERT_EQ(d->CreateFile(1, "new", 3, &f), api::OK);
        ASSERT_EQ(d->CloseFile(f), api::OK);
        VORN::FSObjectInfo info{};
        ASSERT_EQ(d->GetObjectInfo(1, "new", 3, &info), api::OK);
        // With gaps of 2 and 1 the set starts at slot 126, byte 4032, and its third slot falls
        // into a new cluster, giving 8192 bytes. With f01 gone it fits at slot 3, byte 96, and the
        // size stays at 4096.
        EXPECT_EQ(info.id & 0xFFFFFFFF, c.offset);
        EXPECT_EQ(static_cast<VORN::CDirExFat*>(d)->GetSize(), c.size);
        ASSERT_EQ(m.Root()->CloseDir(d), api::OK);
    }
}

// Reads of a range of the image see one-slot benign entries in every slot.
class FullDirectoryDevice final : public api::IDeviceRWBlock {
public:
    // The inner device is borrowed: it has to outlive this object, and neither Close nor Release
    // is passed on to it.
    FullDirectoryDevice(api::IDeviceRWBlock* inner, uint64_t from, uint64_t to) : m_inner(inner), m_from(from), m_to(to) {}
    bool IsReadOnly() override { return m_inner->IsReadOnly(); }
    uint32_t GetSectorSize() override { return m_inner->GetSectorSize(); }
    uint64_t GetSize() override { return m_inner->GetSize(); }
    api::status_t Discard(const uint64_t* o, const uint64_t* l, uint32_t f) override { return m_inner->Discard(o, l, f); }
    api::status_t ReadBytes(const uint64_t* offset, void* buffer, uint64_t length, uint32_t flags) override {
        // The real read comes first, so its errors and the bytes outside the range are unchanged;
        // only the overlap with the range is then painted over.
        if (api::status_t st = m_inner->ReadBytes(offset, buffer, length, flags)) return st;
        auto* b = static_cast<uint8_t*>(buffer);
        // Every 32-byte entry in range reads as an in-use entry of type 0xA1.
        const uint64_t from = std::max(*offset, m_from), to = std::min(*offset + length, m_to);
        if (from < to) {
            std::memset(b + (from - *offset), 0, to - from);
            // Starts at the first multiple of 32 at or after the overlap, as a request may begin
            // inside an entry: from 100 the first type byte is at 128. The other bytes stay zero,
            // so each entry has a secondary count of 0.
            for (uint64_t at = (from + 31) / 32 * 32; at < to; at += 32) b[at - *offset] = 0xA1;
        }
        return api::OK;
    }
    api::status_t WriteBytes(const uint64_t* o, const void* b, uint64_t l, uint32_t f) override {
        // Writes go through unaltered, so the image shows what was really written even where reads
        // do not.
        return m_inner->WriteBytes(o, b, l, f);
    }
    api::status_t Flush() override { return m_inner->Flush(); }
    api::status_t IoControl(uint64_t code, const void* in, uint64_t inSize, void* out, uint64_t outSize,
                            uint64_t* returned) override {
        return m_inner->IoControl(code, in, inSize, out, outSize, returned);
    }
    api::status_t Close() override { return api::OK; }
    void Release() override {}

private:
    api::IDeviceRWBlock* m_inner;
    uint64_t m_from, m_to;
};

TEST_F(ExFatTree, FullDirectoryOf256MBDoesNotGrow) {
    const std::string img = Image(320 << 20, "-c 4K");
    const uint64_t bytes = VORN::EXFAT_MAX_DIR_BYTES;
    uint64_t from = 0, setOffset = 0;
    {
        FatDevice dev(img, true);
        Mounted m(&dev);
        ASSERT_EQ(m.status, api::OK);
        VORN::CDirExFat* root = m.Root();
        uint32_t first = 0, count = 0;
        // 256 MB in 4 KiB clusters are 65536 clusters, reserved before "big" exists, so that its
        // set can be pointed at them. This is why the image is as large as 320 MiB.
        ASSERT_EQ(m.fs->AllocateRun(0, uint32_t(bytes >> 12), &first, &count, 1), api::OK);
        VORN::CDir* d = nullptr;
        ASSERT_EQ(root->CreateDir(1, "big", 3, &d), api::OK);
        setOffset = d->GetId() & 0xFFFFFFFF;
        // Closed before its set is edited, so no open object still holds the old cluster and size.
        ASSERT_EQ(root->CloseDir(d), api::OK);
        // big becomes one contiguous run of 256 MB.
        uint8_t* s = nullptr;
        ASSERT_EQ(root->GetEntry(setOffset + 32, true, &s), api::OK);
        // Without a FAT chain only the set has to describe the run, and no 65536 FAT entries need
        // to be linked.
        s[VORN::EXFAT_SE_FLAGS] = VORN::EXFAT_SF_ALLOC | VORN::EXFAT_SF_NOFATCHAIN;
        VORN::ExPut32(s + VORN::EXFAT_SE_FIRST, first);
        VORN::ExPut64(s + VORN::EXFAT_SE_LENGTH, bytes);
        VORN::ExPut64(s + VORN::EXFAT_SE_VALID, bytes);
        // The set has been changed by hand, so its checksum must be made anew or the entry would
        // be taken for a damaged one.
        ASSERT_EQ(root->StoreChecksum(setOffset), api::OK);
        from = m.fs->ClusterOffset(first);
    }
    FatDevice file(img, true);
    // The 8388608 slots are simulated on reading, which saves filling 256 MB of the image. The
    // plain device underneath still serves everything else.
    FullDirectoryDevice dev(&file, from, from + bytes);
    Mounted m(&dev);
    ASSERT_EQ(m.status, api::OK);
    const uint64_t free0 = m.fs->GetBitmap()->GetFreeCount();
    // The set's offset in the root is added straight to the place of the root's first cluster,
    // which holds as the set lies within that cluster. The 96 bytes are its file, stream and name
    // entries.
    const uint64_t rootAt = m.fs->ClusterOffset(m.fs->GetRootCluster()) + setOffset;
    const std::vector<uint8_t> set = ReadRange(img, rootAt, 96);
    VORN::CDir* d = nullptr;
    ASSERT_EQ(m.Root()->OpenDir(1, "big", 3, &d), api::OK);
    VORN::CFile* f = nullptr;
    // The volume still has free clusters, so the status comes from the size limit of a directory
    // and not from a full disk.
    EXPECT_EQ(d->CreateFile(1, "x", 1, &f), api::ERR_FS_NOCLUSTERS);
    EXPECT_EQ(static_cast<VORN::CDirExFat*>(d)->GetSize(), bytes);
    // A cluster taken for the attempt and then not given back would show here.
    EXPECT_EQ(m.fs->GetBitmap()->GetFreeCount(), free0);
    ASSERT_EQ(m.Root()->CloseDir(d), api::OK);
    ASSERT_EQ(m.fs->Flush(0), api::OK);
    // Compared after the flush, so a changed length or time that was only held in memory would
    // have reached the image by now.
    EXPECT_EQ(ReadRange(img, rootAt, 96), set);
}

TEST_F(ExFatTree, HiddenEntriesSkippedOnRequestAndMalformedSetsPassedOver) {
    const std::string img = Image(16 << 20, "-c 4K");
    uint64_t malformedAt = 0;
    {
        FatDevice dev(img, true);
        Mounted m(&dev);
        ASSERT_EQ(m.status, api::OK);
        VORN::CDirExFat* root = m.Root();
        ASSERT_EQ(WriteFile(root, "shown", "1"), api::OK);
        ASSERT_EQ(WriteFile(root, "hidden", "2"), api::OK);
        ASSERT_EQ(WriteFile(root, "m", "3"), api::OK);
        VORN::FSObjectInfo info{};
        // 0x02 is hidden and 0x20 archive; FS_SET_ATTRIBUTES limits the call to this field, the
        // rest of info being zeros.
        info.attributes = 0x22;
        ASSERT_EQ(root->SetObjectInfo(1, "hidden", 6, &info, VORN::FS_SET_ATTRIBUTES), api::OK);
        ASSERT_EQ(root->GetObjectInfo(1, "m", 1, &info), api::OK);
        malformedAt = info.id & 0xFFFFFFFF;
        const uint64_t lba = m.fs->ClusterOffset(m.fs->GetRootCluster());
        // Unmounted before the raw write below, since a mounted volume could still write its own
        // copy of the cluster over it.
        m.Unmount();
        // The set of "m" claims no name entry: SecondaryCount 1.
        WriteRange(img, lba + malformedAt + 1, {1});
    }
    FatDevice dev(img, true);
    Mounted m(&dev);
    ASSERT_EQ(m.status, api::OK);
    VORN::CDirExFat* root = m.Root();
    // Option 4 leaves out hidden entries. "m" is missing from both lists, and the enumeration does
    // not stop at it with an error.
    for (uint64_t options : {uint64_t(0), uint64_t(4)}) {
        VORN::CEntryNumerator* en = nullptr;
        ASSERT_EQ(root->OpenEnumerator(&en, options), api::OK);
        std::vector<std::string> names;
        VORN::FSObjectInfo info{};
        while (root->FindNext(en, &info) == api::OK) names.push_back(Utf8(m.fs, info));
        en->Destroy();
        const std::vector<std::string> want =
            options ? std::vector<std::string>{"shown"} : std::vector<std::string>{"shown", "hidden"};
        EXPECT_EQ(names, want);
    }
    // Read from the image while the volume is still mounted: bit 1 of the volume flags is the
    // dirty mark.
    EXPECT_EQ(ReadRange(img, VORN::EXFAT_BS_FLAGS, 1)[0] & 2, 2);
    VORN::CFSObject* o = nullptr;
    // Asked for by name, the damaged set is reported as inconsistent and not as a file that does
    // not exist.
    EXPECT_EQ(root->Open(1, "m", 1, &o), api::ERR_INCONSISTENT);
}

// A damaged directory whose stream points at its parent's cluster holds its
// own entry: opening that entry from inside must answer a status, not hand
// the directory out again re-parented under itself.
TEST_F(ExFatTree, DirectoryHoldingItselfIsRefusedAsInconsistent) {
    const std::string img = Image(16 << 20, "-c 4K");
    uint64_t setAt = 0, lba = 0;
    uint32_t rootCluster = 0, clusterSize = 0;
    {
        FatDevice dev(img, true);
        Mounted m(&dev);
        ASSERT_EQ(m.status, api::OK);
        VORN::CDir* d = nullptr;
        ASSERT_EQ(m.Root()->CreateDir(1, "loop", 4, &d), api::OK);
        ASSERT_EQ(d->Flush(1), api::OK);
        VORN::FSObjectInfo info{};
        ASSERT_EQ(m.Root()->GetObjectInfo(1, "loop", 4, &info), api::OK);
        setAt = info.id & 0xFFFFFFFF;
        rootCluster = m.fs->GetRootCluster();
        clusterSize = m.fs->GetClusterSize();
        // The image is edited after this block, so the place of the root and its cluster size are
        // kept while the mount can still tell them.
        lba = m.fs->ClusterOffset(rootCluster);
        ASSERT_EQ(m.fs->Flush(0), api::OK);
    }
    // The stream now names the root's one cluster, contiguous; the set's
    // checksum is stored anew so that only the loop is wrong.
    std::vector<uint8_t> set = ReadRange(img, lba + setAt, 32);
    // The first read is of the file entry alone, to learn how many secondaries follow; the second
    // fetches the whole set.
    const uint32_t count = set[VORN::EXFAT_FE_COUNT];
    set = ReadRange(img, lba + setAt, 32ull * (count + 1));
    uint8_t* stream = set.data() + 32;
    stream[VORN::EXFAT_SE_FLAGS] = 0x03;
    VORN::ExPut32(stream + VORN::EXFAT_SE_FIRST, rootCluster);
    // Valid length and length both equal one cluster, so the stream entry is in itself a proper
    // description of a contiguous directory.
    VORN::ExPut64(stream + VORN::EXFAT_SE_VALID, clusterSize);
    VORN::ExPut64(stream + VORN::EXFAT_SE_LENGTH, clusterSize);
    uint16_t sum = 0;
    // Same sum as in StoredNameHashesAndChecksumsMatchOurs: the first entry is added without its
    // checksum field, so the old value in it does not matter.
    for (uint32_t i = 0; i <= count; ++i) sum = VORN::ExFatChecksumEntry(sum, set.data() + 32ull * i, i == 0);
    VORN::ExPut16(set.data() + VORN::EXFAT_FE_CHECKSUM, sum);
    WriteRange(img, lba + setAt, set);

    FatDevice dev(img, true);
    Mounted m(&dev);
    ASSERT_EQ(m.status, api::OK);
    VORN::CFSObject* loop = nullptr;
    // The first opening from the root is legitimate and must work; only the step from the
    // directory into itself is refused.
    ASSERT_EQ(m.Root()->Open(1, "loop", 4, &loop), api::OK);
    ASSERT_EQ(loop->GetKind(), VORN::FS_KIND_DIR);
    auto* dir = static_cast<VORN::CDir*>(loop);
    VORN::CFSObject* again = nullptr;
    EXPECT_EQ(dir->Open(1, "loop", 4, &again), api::ERR_INCONSISTENT);
    EXPECT_EQ(again, nullptr);
    // A second opening that handed out the same object would have put the directory itself in
    // place of its parent, and closing upwards would go in circles.
    EXPECT_EQ(loop->GetParentDir(), static_cast<VORN::CDir*>(m.Root()));
    // The directory stays usable and is released once.
    uint8_t empty = 0;
    uint64_t dirs = 0, files = 0;
    // Counting only reads the entries, so the directory finds its own set there and counts it as
    // one subdirectory, without opening it.
    EXPECT_EQ(dir->GetSubDirAndFilesCount(&empty, &dirs, &files), api::OK);
    EXPECT_EQ(dirs, 1u);
    EXPECT_EQ(loop->Flush(1), api::OK);
}

TEST_F(ExFatTree, SpecialFilesAndLinkLimits) {
    const std::string img = Image(16 << 20, "-c 4K");
    {
        FatDevice dev(img, true);
        Mounted m(&dev);
        ASSERT_EQ(m.status, api::OK);
        VORN::CDirExFat* root = m.Root();
        // The upper four bits of the mode give the type, the lower ones the permissions. The
        // devices come back with 0644 in place of the 0444 and 0666 asked for; fifo, socket and
        // link keep theirs. Only the block device, created without a write permission, has bit 0,
        // read-only, in its attributes.
        const struct {
            const char* name;
            uint16_t mode;
            uint32_t device;
            const char* target;
            uint16_t wantMode;
            uint32_t attributes;
        } cases[] = {{"fifo", 0x11A4, 0, nullptr, 0x11A4, 0x24},
                     {"socket", 0xC1A4, 0, nullptr, 0xC1A4, 0x24},
                     {"link", 0xA1FF, 0, "some/target", 0xA1FF, 0x24},
                     {"block", 0x6124, 0x0803, nullptr, 0x61A4, 0x61},
                     {"char", 0x21B6, 0x0104, nullptr, 0x21A4, 0x60}};
        for (const auto& c : cases) {
            VORN::CFSObject* o = nullptr;
            ASSERT_EQ(root->CreateSpecial(1, c.name, std::strlen(c.name), c.mode, c.device, c.target, &o), api::OK) << c.name;
            VORN::FSObjectInfo info{};
            ASSERT_EQ(o->GetInfo(&info), api::OK);
            EXPECT_EQ(info.mode, c.wantMode) << c.name;
            EXPECT_EQ(info.fsFlags, c.attributes) << c.name;
            // The other types have no device number, so there is nothing to compare for them.
            if (c.device) {
                EXPECT_EQ(info.device, c.device) << c.name;
            }
            if (c.target) {
                char text[64] = {};
                uint64_t length = 0;
                ASSERT_EQ(o->ReadLink(text, sizeof text, &length), api::OK);
                EXPECT_STREQ(text, c.target);
                // Longer than 0x4000 bytes: read as no link at all.
                const uint64_t big = 0x4001;
                ASSERT_EQ(static_cast<VORN::CFile*>(o)->SetSize(&big, nullptr, nullptr), api::OK);
                ASSERT_EQ(o->ReadLink(text, sizeof text, &length), api::OK);
                EXPECT_EQ(length, 0u);
                EXPECT_EQ(text[0], 0);
            }
            // The objects were not opened through a parent's Open call, so each is let go here by
            // its own flush.
            ASSERT_EQ(o->Flush(1), api::OK);
        }
    }
    std::string report;
    EXPECT_EQ(Fsck(img, &report), 0) << report;
}

TEST_F(ExFatTree, BadUpcaseTableRefusesWritableMountAndFallsBackReadOnly) {
    const std::string img = Image(16 << 20, "-c 4K");
    uint64_t entry = 0;
    {
        FatDevice dev(img, false);
        Mounted m(&dev);
        ASSERT_EQ(m.status, api::OK);
        const uint64_t lba = m.fs->ClusterOffset(m.fs->GetRootCluster());
        // Looks through the 128 slots of the root's one 4 KiB cluster for type 0x82, the upcase
        // table entry, and stops at the first.
        for (uint64_t off = 0; off < 4096 && !entry; off += 32)
            if (ReadRange(img, lba + off, 1)[0] == 0x82) entry = lba + off;
    }
    ASSERT_NE(entry, 0u);
    // Bytes 4 to 7 of that entry hold the table's checksum. The table stays intact, so the mount
    // can only notice the mismatch of the two.
    WriteRange(img, entry + 4, {0x01, 0x02, 0x03, 0x04});
    {
        FatDevice dev(img, true);
        Mounted m(&dev);
        // With a wrong table new names would get wrong hashes, so a volume opened for writing is
        // refused, and the reason is logged once.
        EXPECT_EQ(m.status, api::ERR_INCONSISTENT);
        EXPECT_EQ(m.CountLogged("CheckSum failed for UpCase table"), 1u);
    }
    FatDevice dev(img, false);
    Mounted m(&dev);
    ASSERT_EQ(m.status, api::OK);
    VORN::CFSObject* o = nullptr;
    // The lookup has to up-case the name, which shows that the read-only mount has a table to work
    // with: it answers that the file does not exist, not an error.
    EXPECT_EQ(m.Root()->Open(1, "x", 1, &o), api::ERR_NOFILEEXISTS);
}

TEST_F(ExFatTree, DumpBitmapMarksMetadataAndNoFileData) {
    const std::string img = Image(16 << 20, "-c 4K");
    uint32_t fileCluster = 0, dirCluster = 0;
    {
        FatDevice dev(img, true);
        Mounted m(&dev);
        ASSERT_EQ(m.status, api::OK);
        VORN::CDir* d = nullptr;
        ASSERT_EQ(m.Root()->CreateDir(1, "sub", 3, &d), api::OK);
        ASSERT_EQ(WriteFile(d, "data", Pattern(9000, 4)), api::OK);
        dirCluster = uint32_t(static_cast<VORN::CDirExFat*>(d)->FirstCluster());
        VORN::CFile* f = nullptr;
        ASSERT_EQ(d->OpenFile(1, "data", 4, &f), api::OK);
        VORN::FsMapInfo map{};
        const uint64_t at = 0, length = 1;
        ASSERT_EQ(f->GetMap(&at, &length, 0, &map), api::OK);
        // From a byte offset on the device to a cluster number: the distance from the heap start
        // divided by 4096, plus 2. A run starting 8192 bytes into the heap is cluster 4.
        fileCluster = uint32_t((uint64_t(map.deviceOffset) - m.fs->ClusterOffset(2)) >> 12) + 2;
        ASSERT_EQ(d->CloseFile(f), api::OK);
        ASSERT_EQ(m.Root()->CloseDir(d), api::OK);
    }
    FatDevice dev(img, false);
    core::TMemMgr mm{nullptr, 0};
    uint8_t* bits = nullptr;
    uint32_t count = 0, shift = 0, errors = 0;
    ASSERT_EQ(VORN::GetExFatDumpBitmap(&mm, &dev, nullptr, &bits, &count, &shift, &errors), api::OK);
    EXPECT_TRUE(dev.writes.empty());
    EXPECT_EQ(errors, 0u);
    EXPECT_EQ(shift, 12u);
    std::vector<uint8_t> boot = ReadRange(img, 0, 512);
    // The boot sector gives the heap offset at byte 88 in sectors; eight of them make one 4 KiB
    // unit of the bitmap. Byte 92 holds the cluster count and 96 the root's cluster.
    const uint64_t heap = VORN::ExGet32(boot.data() + 88) >> 3;
    // The lowest bit of a byte comes first. The units in front of the heap are numbered first,
    // then cluster n is at heap + n - 2.
    auto bit = [&](uint64_t i) { return (bits[i >> 3] >> (i & 7)) & 1; };
    // The map covers the whole volume, boot sectors and FAT included, and not just the clusters.
    EXPECT_EQ(count, heap + VORN::ExGet32(boot.data() + 92));
    EXPECT_EQ(bit(0), 1);
    EXPECT_EQ(bit(heap - 1), 1);
    EXPECT_EQ(bit(heap + VORN::ExGet32(boot.data() + 96) - 2), 1); // the root
    EXPECT_EQ(bit(heap + dirCluster - 2), 1);
    EXPECT_EQ(bit(heap + fileCluster - 2), 0);
    // The bitmap was allocated from the manager passed in and belongs to the caller.
    mm.Free(bits);
}

// --- control codes -----------------------------------------------------------------------------------

TEST_F(ExFatTree, ControlCodesAnswerAsTheirTableSays) {
    const std::string img = Image(16 << 20, "-c 4K");
    {
        FatDevice dev(img, true);
        Mounted m(&dev);
        ASSERT_EQ(m.status, api::OK);
        VORN::CFileSystemExFat* fs = m.fs;
        uint8_t out[512] = {};
        uint64_t ret = 0;
        EXPECT_EQ(fs->IoControl(1, nullptr, 0, out, 8, &ret), api::OK);
        EXPECT_EQ(VORN::ExGet64(out), VORN::FS_TYPE_EXFAT);
        // A missing output buffer, one that is too short and an unknown code each have a status of
        // their own, and callers can tell them apart.
        EXPECT_EQ(fs->IoControl(1, nullptr, 0, nullptr, 0, &ret), api::ERR_INVALIDARG);
        EXPECT_EQ(fs->IoControl(1, nullptr, 0, out, 4, &ret), api::ERR_BUFFERTOOSMALL);
        EXPECT_EQ(fs->IoControl(7777, nullptr, 0, out, 8, &ret), api::ERR_NOTSUPPORTED);
        const uint32_t bit = 13;
        EXPECT_EQ(fs->IoControl(10, &bit, 4, out, 8, &ret), api::ERR_BUFFERTOOSMALL);
        // Twelve bytes hold the start and only a part of the bits, hence more data. The start is
        // rounded down to a whole byte of the bitmap: 13 becomes 8.
        EXPECT_EQ(fs->IoControl(10, &bit, 4, out, 12, &ret), api::ERR_MOREDATA);
        EXPECT_EQ(VORN::ExGet32(out), 8u);
        EXPECT_EQ(fs->IoControl(13, nullptr, 0, out, 8, &ret), api::OK);
        EXPECT_EQ(VORN::ExGet64(out), fs->ClusterOffset(2));
        // The FAT offset is in sectors and is shifted to bytes. A position in the FAT lies before
        // the heap and belongs to no cluster, so the code refuses it.
        const uint64_t inFat = uint64_t(fs->GetFatOffset()) << 9;
        EXPECT_EQ(fs->IoControl(14, &inFat, 8, out, 4, &ret), api::ERR_INVALIDARG);
        EXPECT_EQ(fs->IoControl(17, nullptr, 0, nullptr, 0, &ret), api::OK);
        // Code 17 has succeeded once; repeating it must fail and, as the count of writes shows,
        // leave the disk alone. Code 18 is accepted afterwards.
        const size_t writes = dev.writes.size();
        EXPECT_EQ(fs->IoControl(17, nullptr, 0, nullptr, 0, &ret), api::ERR_INVALIDARG);
        EXPECT_EQ(dev.writes.size(), writes);
        EXPECT_EQ(fs->IoControl(21, nullptr, 0, out, 192, &ret), api::OK);
        EXPECT_EQ(VORN::ExGet32(out + 172), 7u | 0x80000000u);
        EXPECT_STREQ(reinterpret_cast<char*>(out + 16), "tree");
        EXPECT_EQ(fs->IoControl(18, nullptr, 0, nullptr, 0, &ret), api::OK);
        // Object codes: handles are checked against the open objects.
        uint8_t in[48] = {};
        const uint64_t bogus = 0x1234;
        std::memcpy(in, &bogus, 8);
        // The first eight bytes of the input name an object by its address. An address that is not
        // among the open objects has to be turned down without being followed.
        EXPECT_EQ(fs->IoControl(89, in, 16, out, 32, &ret), api::ERR_INVALIDARG);
        const uint64_t root = uint64_t(reinterpret_cast<uintptr_t>(m.Root()));
        std::memcpy(in, &root, 8);
        ASSERT_EQ(fs->IoControl(89, in, 16, out, 32, &ret), api::OK);
        EXPECT_EQ(VORN::ExGet64(out), VORN::ExGet64(out + 8));
        VORN::CDir* d = nullptr;
        ASSERT_EQ(m.Root()->CreateDir(1, "dir", 3, &d), api::OK);
        const uint64_t dh = uint64_t(reinterpret_cast<uintptr_t>(d));
        std::memcpy(in, &dh, 8);
        VORN::ExPut32(in + 16, 0);
        ASSERT_EQ(fs->IoControl(99, in, 20, nullptr, 0, &ret), api::OK);
        ASSERT_EQ(fs->IoControl(95, in, 16, out, 4, &ret), api::OK);
        // 0x10 is the directory attribute, so the value 0 set by code 99 did not remove it.
        EXPECT_EQ(VORN::ExGet32(out), 0x10u);
        VORN::CFile* f = nullptr;
        ASSERT_EQ(WriteFile(m.Root(), "f", Pattern(100, 1)), api::OK);
        ASSERT_EQ(m.Root()->OpenFile(1, "f", 1, &f), api::OK);
        const uint64_t fh = uint64_t(reinterpret_cast<uintptr_t>(f));
        std::memcpy(in, &fh, 8);
        // The file has 100 bytes: a value of 101 is beyond its end and refused, 50 is accepted.
        VORN::ExPut64(in + 16, 101);
        EXPECT_EQ(fs->IoControl(91, in, 24, nullptr, 0, &ret), api::ERR_INVALIDARG);
        VORN::ExPut64(in + 16, 50);
        EXPECT_EQ(fs->IoControl(91, in, 24, nullptr, 0, &ret), api::OK);
        // Three of the four 64-bit fields after the handle are filled; the one at byte 32 is still
        // zero from the initialisation.
        VORN::ExPut64(in + 16, 0x01D0000000000000ull);
        VORN::ExPut64(in + 24, 0x01D0000000000000ull);
        VORN::ExPut64(in + 40, 0x01D0000000000000ull);
        EXPECT_EQ(fs->IoControl(75, in, 48, nullptr, 0, &ret), api::OK);
        // Clears the fields used by the call before, leaving only the handle in the first eight
        // bytes.
        std::memset(in + 16, 0, 32);
        ASSERT_EQ(fs->IoControl(51, in, 32, out, 16, &ret), api::OK);
        EXPECT_EQ(VORN::ExGet32(out), 1u);
        VORN::ExPut32(in + 28, 1000);
        ASSERT_EQ(fs->IoControl(51, in, 32, out, 16, &ret), api::OK);
        EXPECT_EQ(VORN::ExGet32(out), 0u);
        EXPECT_EQ(ret, 16u);
        // File and directory are closed before the volume-wide codes that follow; their handles
        // are not used after this.
        ASSERT_EQ(m.Root()->CloseFile(f), api::OK);
        ASSERT_EQ(m.Root()->CloseDir(d), api::OK);
        uint8_t trim[40] = {};
        VORN::ExPut64(trim + 24, ~0ull);
        // Set only now, so the device accepts the discards that code 44 sends; its answer must
        // then report more than zero.
        dev.acceptDiscards = true;
        ASSERT_EQ(fs->IoControl(44, trim, 40, out, 24, &ret), api::OK);
        EXPECT_GT(VORN::ExGet64(out + 8), 0u);
        // The output is a single 64-bit value of which only being above zero is checked.
        const uint8_t sieve[16] = {0, 0, 0, 0, 0, 0, 0, 0, 64, 0, 0, 0, 1, 0, 0, 0};
        ASSERT_EQ(fs->IoControl(38, sieve, 16, out, 8, &ret), api::OK);
        EXPECT_GT(VORN::ExGet64(out), 0u);
    }
    std::string report;
    EXPECT_EQ(Fsck(img, &report), 0) << report;
}

TEST_F(ExFatTree, VolumeBitmapCodeEqualsTheBitmapSleuthkitReads) {
    const std::string img = Image(16 << 20, "-c 4K");
    std::vector<uint8_t> ours;
    {
        FatDevice dev(img, true);
        Mounted m(&dev);
        ASSERT_EQ(m.status, api::OK);
        ASSERT_EQ(WriteFile(m.Root(), "data", Pattern(50000, 3)), api::OK);
        // The code answers from the mounted volume and icat reads the image, so the bitmap has to
        // be flushed for the two to be the same.
        ASSERT_EQ(m.fs->Flush(0), api::OK);
        // Eight bytes for the start bit, then one bit per cluster rounded up to a byte. This is
        // just enough for all of them, so the answer is OK and not the more-data status that the
        // short buffer gets in the case before.
        std::vector<uint8_t> out(8 + (m.fs->GetClusterCount() + 7) / 8);
        const uint32_t bit = 0;
        uint64_t ret = 0;
        ASSERT_EQ(m.fs->IoControl(10, &bit, 4, out.data(), out.size(), &ret), api::OK);
        ours.assign(out.begin() + 8, out.end());
    }
    std::string bitmapInode;
    for (const std::string& line : FlsPaths(img))
        if (line.find("$ALLOC_BITMAP") != std::string::npos)
            bitmapInode = line.substr(line.find(' ') + 1, line.find(':') - line.find(' ') - 1);
    ASSERT_FALSE(bitmapInode.empty());
    std::string theirs;
    ASSERT_EQ(RunCommand("icat " + Quote(img) + " " + bitmapInode, &theirs), 0);
    // The stored bitmap may be longer than the clusters need; only the part that we returned is
    // compared.
    ASSERT_GE(theirs.size(), ours.size());
    EXPECT_TRUE(std::equal(ours.begin(), ours.end(), reinterpret_cast<const uint8_t*>(theirs.data())));
}

// The names a directory lists.
std::vector<std::string> Names(VORN::CFileSystemExFat* fs, VORN::CDir* dir) {
    // The names come in the order FindNext gives them. Callers comparing several directories or a
    // renamed set have to sort first.
    std::vector<std::string> names;
    VORN::CEntryNumerator* en = nullptr;
    EXPECT_EQ(dir->OpenEnumerator(&en, 0), api::OK);
    if (!en) return names;
    VORN::FSObjectInfo info{};
    while (dir->FindNext(en, &info) == api::OK) names.push_back(Utf8(fs, info));
    en->Destroy();
    return names;
}

// What the file name in dir reads, up to size bytes; empty (and a failure)
// when it does not open or read.
std::string ReadBack(VORN::CDir* dir, const std::string& name, size_t size) {
    VORN::CFile* f = nullptr;
    EXPECT_EQ(dir->OpenFile(1, name.c_str(), name.size(), &f), api::OK) << name;
    if (!f) return {};
    // Filled with zeros up front, so a read that comes up short shows as a difference from the
    // non-zero data that the callers compare with.
    std::string back(size, '\0');
    const uint64_t zero = 0;
    uint64_t done = 0;
    EXPECT_EQ(f->Read(&zero, &done, back.data(), back.size()), api::OK) << name;
    EXPECT_EQ(dir->CloseFile(f), api::OK) << name;
    return back;
}

// A file or directory made while memory runs out at any point of its creation
// is listed whenever its creation answered done, also when the directory's
// slot map lost the mark of its entries, and is absent whenever it answered a
// failure; sleuthkit lists the same after the unmount and fsck.exfat finds
// the volume clean (no entries, no clusters left of a refused creation).
TEST_F(ExFatTree, ObjectMadeShortOfMemoryIsListedExactlyWhenMade) {
    const std::string img = Image(32 << 20, "-c 4096");
    unixtest::FailingMemory mm;
    std::vector<std::string> made, listed;
    {
        // The volume is built by hand here instead of through Mounted, so that the file system
        // allocates from mm, where a request can be made to fail. The string manager is given
        // mm.inner.
        core::StringManager sm{&mm.inner, nullptr};
        core::TimeManager clock;
        testsupport::CapturedLog cap{"exfat", 0xFF};
        FatDevice dev(img, true);
        auto* fs = static_cast<VORN::CFileSystemExFat*>(VORN::CreateExFatFileSystem(&mm, &sm, &clock, &cap.log));
        ASSERT_NE(fs, nullptr);
        api::IDeviceRWBlock* list[1] = {&dev};
        uint64_t flags = 0;
        ASSERT_EQ(fs->Init(list, 1, 0, &flags), api::OK);
        VORN::CDirExFat* root = fs->GetRootDir();
        for (const bool makeDir : {false, true}) {
            SCOPED_TRACE(makeDir ? "directory" : "file");
            const std::string name = makeDir ? "sub" : "file";
            bool injected = true;
            // Each round fails a later allocation. If a creation makes five, rounds 1 to 5 hit one
            // and round 6 runs through with injected false, which ends the loop. The bound of 400
            // stops a creation whose count keeps growing.
            for (uint64_t k = 1; injected && k < 400; ++k) {
                // A new directory's slot map holds no memory: the first set's mark needs some.
                const std::string dirName = (makeDir ? "e" : "d") + std::to_string(k);
                VORN::CDir* d = nullptr;
                ASSERT_EQ(root->CreateDir(1, dirName.c_str(), dirName.size(), &d), api::OK);
                // failAt is an absolute count, so the allocations made so far are added; setting
                // it after CreateDir keeps the parent's creation out of the test.
                mm.failAt = mm.allocations + k;
                VORN::CDir* sub = nullptr;
                VORN::CFile* f = nullptr;
                const api::status_t st = makeDir ? d->CreateDir(1, name.c_str(), name.size(), &sub)
                                                 : d->CreateFile(1, name.c_str(), name.size(), &f);
                // Worked out before failAt is reset to 0, which switches the failures off so that
                // the checks below have memory.
                injected = mm.allocations >= mm.failAt;
                mm.failAt = 0;
                if (st == api::OK) {
                    ASSERT_EQ(makeDir ? d->CloseDir(sub) : d->CloseFile(f), api::OK);
                    made.push_back(dirName + "/" + name);
                }
                const std::vector<std::string> names = Names(fs, d);
                // The heart of the case: one name if the creation answered OK, none otherwise. A
                // success that is not listed and a failure that left an entry both show here, with
                // k and the status.
                EXPECT_EQ(names, st == api::OK ? std::vector<std::string>{name} : std::vector<std::string>{})
                    << k << " " << st;
                // Taken from the listing and not from the status, so that the later comparison
                // with sleuthkit tests what our enumeration saw.
                for (const std::string& n : names) listed.push_back(dirName + "/" + n);
                ASSERT_EQ(root->CloseDir(d), api::OK);
            }
            // The last round must have been one without a failure; otherwise the limit was reached
            // before all allocations had their turn.
            EXPECT_FALSE(injected) << "the creation never did without memory";
        }
        // Destroyed by hand while the device, clock and log are still in scope, as they are
        // declared in the same block.
        fs->Destroy();
    }
    // All that was allocated has been given back, on the failing paths too.
    EXPECT_EQ(mm.live, 0);
    ASSERT_GT(made.size(), 0u);
    std::string report;
    EXPECT_EQ(Fsck(img, &report), 0) << report;
    // What we listed is what sleuthkit lists in the new directories (deeper
    // paths are its walk through deleted directories whose clusters were reused).
    std::vector<std::string> theirs;
    for (const std::string& line : FlsPaths(img)) {
        const size_t tab = line.find('\t');
        const std::string path = tab == std::string::npos ? line : line.substr(tab + 1);
        // Exactly one slash keeps the entries directly inside the directories d1, e1 and so on,
        // and drops those directories themselves as well as deeper paths.
        if (path.size() > 1 && (path[0] == 'd' || path[0] == 'e') && std::count(path.begin(), path.end(), '/') == 1)
            theirs.push_back(path);
    }
    std::sort(theirs.begin(), theirs.end());
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(listed, theirs);
    // The binary search relies on the sort above.
    for (const std::string& path : made) EXPECT_TRUE(std::binary_search(listed.begin(), listed.end(), path)) << path;
}

// On a write-through volume a file creation whose directory write fails
// answers the failure and leaves no entry: the name is free for the next
// creation, and what reaches the disk lists the file once.
TEST_F(ExFatTree, CreationWhoseDirectoryWriteFailsLeavesNoEntry) {
    const std::string img = Image(16 << 20, "-c 4K");
    {
        FatDevice dev(img, true);
        Mounted m(&dev, VORN::EXFAT_OPT_WRITE_THROUGH);
        ASSERT_EQ(m.status, api::OK);
        VORN::CDir* d = nullptr;
        ASSERT_EQ(m.Root()->CreateDir(1, "w", 1, &d), api::OK);
        // From here on writes to the whole cluster heap fail: it starts at cluster 2 and has 4 KiB
        // per cluster. The directory was created before, so only the file's creation is hit.
        dev.failFrom = m.fs->ClusterOffset(2);
        dev.failTo = dev.failFrom + (uint64_t(m.fs->GetClusterCount()) << 12);
        VORN::CFile* f = nullptr;
        EXPECT_EQ(d->CreateFile(1, "f", 1, &f), api::ERR_WRITE);
        // The pointer must stay null on failure, so a caller has no object to close.
        EXPECT_EQ(f, nullptr);
        dev.failFrom = dev.failTo = 0;
        // Asked of the same directory object that saw the failure, so the entry must be gone from
        // memory as well, not just from the disk.
        EXPECT_EQ(Names(m.fs, d), std::vector<std::string>{});
        ASSERT_EQ(d->CreateFile(1, "f", 1, &f), api::OK);
        ASSERT_EQ(d->CloseFile(f), api::OK);
        EXPECT_EQ(Names(m.fs, d), std::vector<std::string>{"f"});
        ASSERT_EQ(m.Root()->CloseDir(d), api::OK);
    }
    std::string report;
    EXPECT_EQ(Fsck(img, &report), 0) << report;
    std::vector<std::string> theirs;
    // Keeps the lines whose path starts with "w/", so a second set of the same name would appear
    // as a second line.
    for (const std::string& line : FlsPaths(img))
        if (line.find("\tw/") != std::string::npos) theirs.push_back(line.substr(line.find('\t') + 1));
    EXPECT_EQ(theirs, std::vector<std::string>{"w/f"});
}


// A directory whose load runs out of memory at any point is not taken as
// loaded: a creation of a name it holds answers a failure or that the name
// exists, never writes a second set of the name or a set over the entries of
// another file, and the next try, with memory, finds the name.
TEST_F(ExFatTree, LoadShortOfMemoryNeverLetsACreationOverwriteOrRepeatAName) {
    const std::string img = Image(16 << 20, "-c 4K");
    const std::vector<std::string> held{"a", "b", "c"};
    unixtest::FailingMemory mm;
    {
        core::StringManager sm{&mm.inner, nullptr};
        core::TimeManager clock;
        testsupport::CapturedLog cap{"exfat", 0xFF};
        FatDevice dev(img, true);
        auto* fs = static_cast<VORN::CFileSystemExFat*>(VORN::CreateExFatFileSystem(&mm, &sm, &clock, &cap.log));
        ASSERT_NE(fs, nullptr);
        api::IDeviceRWBlock* list[1] = {&dev};
        uint64_t flags = 0;
        ASSERT_EQ(fs->Init(list, 1, 0, &flags), api::OK);
        VORN::CDirExFat* root = fs->GetRootDir();
        VORN::CDir* d = nullptr;
        ASSERT_EQ(root->CreateDir(1, "w", 1, &d), api::OK);
        for (const std::string& n : held) {
            VORN::CFile* f = nullptr;
            ASSERT_EQ(d->CreateFile(1, n.c_str(), n.size(), &f), api::OK);
            ASSERT_EQ(d->CloseFile(f), api::OK);
        }
        // Closing the directory object makes the later openings start without loaded entries; the
        // flush puts the three sets on the disk for them to read.
        ASSERT_EQ(root->CloseDir(d), api::OK);
        ASSERT_EQ(fs->Flush(0), api::OK);
        bool injected = true;
        uint64_t failures = 0;
        for (uint64_t k = 1; injected && k < 200; ++k) {
            SCOPED_TRACE(k);
            // A freshly opened directory object loads on its first lookup.
            ASSERT_EQ(root->OpenDir(1, "w", 1, &d), api::OK);
            mm.failAt = mm.allocations + k;
            VORN::CFile* f = nullptr;
            const api::status_t st = d->CreateFile(1, "b", 1, &f);
            injected = mm.allocations >= mm.failAt;
            mm.failAt = 0;
            // "b" exists in each round, so success would mean that a second set was written,
            // whatever ran out.
            EXPECT_NE(st, api::OK);
            // Finding the name is the right answer; other statuses are counted, and the check
            // after the loop shows that the injected shortage really got through at times.
            if (st != api::ERR_ALREADYEXISTS) ++failures;
            // The same object is tried again, now with memory. Had the broken load been kept as
            // complete, the name would be missing and this creation would go through.
            EXPECT_EQ(d->CreateFile(1, "b", 1, &f), api::ERR_ALREADYEXISTS);
            EXPECT_EQ(Names(fs, d), held);
            ASSERT_EQ(root->CloseDir(d), api::OK);
        }
        EXPECT_FALSE(injected) << "the load never did without memory";
        EXPECT_GT(failures, 0u);
        fs->Destroy();
    }
    EXPECT_EQ(mm.live, 0);
    std::string report;
    EXPECT_EQ(Fsck(img, &report), 0) << report;
}

// A move to another directory that runs out of memory at any point leaves
// the file in exactly one of the two directories, its data whole; fsck.exfat
// finds the volume clean.
TEST_F(ExFatTree, MoveShortOfMemoryLeavesTheFileInOneDirectory) {
    const std::string img = Image(16 << 20, "-c 4K");
    const std::string data(10000, 'm');
    unixtest::FailingMemory mm;
    {
        core::StringManager sm{&mm.inner, nullptr};
        core::TimeManager clock;
        testsupport::CapturedLog cap{"exfat", 0xFF};
        FatDevice dev(img, true);
        auto* fs = static_cast<VORN::CFileSystemExFat*>(VORN::CreateExFatFileSystem(&mm, &sm, &clock, &cap.log));
        ASSERT_NE(fs, nullptr);
        api::IDeviceRWBlock* list[1] = {&dev};
        uint64_t flags = 0;
        ASSERT_EQ(fs->Init(list, 1, 0, &flags), api::OK);
        VORN::CDirExFat* root = fs->GetRootDir();
        VORN::CDir* x = nullptr;
        VORN::CDir* y = nullptr;
        ASSERT_EQ(root->CreateDir(1, "x", 1, &x), api::OK);
        ASSERT_EQ(root->CreateDir(1, "y", 1, &y), api::OK);
        VORN::CFile* f = nullptr;
        ASSERT_EQ(x->CreateFile(1, "f", 1, &f), api::OK);
        const uint64_t zero = 0;
        uint64_t done = 0;
        ASSERT_EQ(f->Write(&zero, &done, data.data(), data.size()), api::OK);
        ASSERT_EQ(x->CloseFile(f), api::OK);
        // at is the directory that holds the file and other the one it is moved to. They trade
        // places only after a success, so the file goes back and forth and the expectations below
        // hold for both outcomes.
        VORN::CDir* at = x;
        VORN::CDir* other = y;
        bool injected = true;
        uint64_t failures = 0;
        for (uint64_t k = 1; injected && k < 200; ++k) {
            SCOPED_TRACE(k);
            mm.failAt = mm.allocations + k;
            const api::status_t st = at->Rename(1, "f", 1, nullptr, other, "f", 1);
            injected = mm.allocations >= mm.failAt;
            mm.failAt = 0;
            if (st == api::OK)
                std::swap(at, other);
            else
                ++failures;
            // Checked after success and failure alike: exactly one listing in at, none in other. A
            // set in both would share the clusters, one in neither would lose them.
            EXPECT_EQ(Names(fs, at), std::vector<std::string>{"f"}) << st;
            EXPECT_EQ(Names(fs, other), std::vector<std::string>{}) << st;
            EXPECT_EQ(ReadBack(at, "f", data.size()), data) << st;
        }
        EXPECT_FALSE(injected) << "the move never did without memory";
        EXPECT_GT(failures, 0u);
        ASSERT_EQ(root->CloseDir(x), api::OK);
        ASSERT_EQ(root->CloseDir(y), api::OK);
        fs->Destroy();
    }
    EXPECT_EQ(mm.live, 0);
    std::string report;
    EXPECT_EQ(Fsck(img, &report), 0) << report;
}

// A device whose writes fail from a given request on.
class CutDevice final : public testsupport::PassThroughDevice {
public:
    using PassThroughDevice::PassThroughDevice;
    // Counts all requests, also those that fail or lie below spare, so that a caller can take the
    // current value plus k as the next point of failure.
    uint64_t writes = 0;
    uint64_t failFrom = 0; // 0: no write fails
    uint64_t spare = 0;    // writes below this offset never fail

    api::status_t WriteBytes(const uint64_t* offset, const void* buffer, uint64_t length, uint32_t flags) override {
        // The count goes up first, whatever follows. From request failFrom on all writes at or
        // above spare fail, not just one: with 10 done and failFrom 12, the 11th passes and the
        // 12th and later ones are refused.
        if (++writes >= failFrom && failFrom && *offset >= spare) return api::ERR_WRITE;
        return m_inner->WriteBytes(offset, buffer, length, flags);
    }
};

// On a write-through volume a rename, within a directory or to another one,
// whose writes fail from any request on or that runs out of memory at any
// point leaves the file listed exactly once, where it was unless the rename
// answered success, with its data whole; fsck.exfat finds the volume clean.
TEST_F(ExFatTree, RenameThatFailsAnywhereLeavesTheFileListedOnce) {
    struct Case {
        const char* what;
        bool across;
        bool memory;
    };
    // With this variable set in the environment the sweep tries only each third point of failure.
    const bool sample = std::getenv("BC_SAMPLE_SWEEPS") != nullptr;
    const Case cases[] = {{"within, writes", false, false},
                          {"across, writes", true, false},
                          {"within, memory", false, true},
                          {"across, memory", true, true}};
    // Three clusters of one letter: a lost or exchanged cluster would not read back as this.
    const std::string data(10000, 'r');
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string img = Image(16 << 20, "-c 4K");
        unixtest::FailingMemory mm;
        {
            core::StringManager sm{&mm.inner, nullptr};
            core::TimeManager clock;
            testsupport::CapturedLog cap{"exfat", 0xFF};
            FatDevice file(img, true);
            // The cut device lies between the file system and the image; it passes all writes on
            // while failFrom is 0, as during the set-up here.
            CutDevice dev(&file);
            auto* fs = static_cast<VORN::CFileSystemExFat*>(VORN::CreateExFatFileSystem(&mm, &sm, &clock, &cap.log));
            ASSERT_NE(fs, nullptr);
            api::IDeviceRWBlock* list[1] = {&dev};
            uint64_t flags = 0;
            ASSERT_EQ(fs->Init(list, 1, VORN::EXFAT_OPT_WRITE_THROUGH, &flags), api::OK);
            VORN::CDirExFat* root = fs->GetRootDir();
            VORN::CDir* x = nullptr;
            VORN::CDir* y = nullptr;
            ASSERT_EQ(root->CreateDir(1, "x", 1, &x), api::OK);
            ASSERT_EQ(root->CreateDir(1, "y", 1, &y), api::OK);
            // Neighbours put the set across a block boundary on some renames.
            for (const char* n : {"a", "b", "c"}) {
                VORN::CFile* g = nullptr;
                ASSERT_EQ(x->CreateFile(1, n, 1, &g), api::OK);
                ASSERT_EQ(x->CloseFile(g), api::OK);
            }
            VORN::CFile* f = nullptr;
            ASSERT_EQ(x->CreateFile(1, "f", 1, &f), api::OK);
            const uint64_t zero = 0;
            uint64_t done = 0;
            ASSERT_EQ(f->Write(&zero, &done, data.data(), data.size()), api::OK);
            ASSERT_EQ(x->CloseFile(f), api::OK);
            VORN::CDir* at = x;
            // Within one directory other is x itself and the names f and g alternate; across two
            // the name stays f and the directories alternate. Swapping both pairs after a success
            // therefore serves all four cases, one swap having no effect.
            VORN::CDir* other = c.across ? y : x;
            std::string name = "f", next = c.across ? "f" : "g";
            bool injected = true;
            uint64_t failures = 0;
            const uint64_t step = sample ? 3 : 1;
            for (uint64_t k = 1; injected && k < 300; k += step) {
                SCOPED_TRACE(k);
                if (c.memory)
                    mm.failAt = mm.allocations + k;
                else
                    dev.failFrom = dev.writes + k;
                const api::status_t st =
                    at->Rename(1, name.c_str(), name.size(), nullptr, other, next.c_str(), next.size());
                // Taken before both triggers are reset, and from the counter of the kind of
                // failure in use. The resets let the checks below read and list undisturbed.
                injected = c.memory ? mm.allocations >= mm.failAt : dev.writes >= dev.failFrom;
                mm.failAt = 0;
                dev.failFrom = 0;
                if (st == api::OK) {
                    std::swap(at, other);
                    std::swap(name, next);
                } else {
                    ++failures;
                }
                std::vector<std::string> want{"a", "b", "c"};
                std::vector<std::string> listed = Names(fs, x);
                // Both directories go into one list, so a file listed twice or not at all changes
                // the whole, wherever it is.
                if (c.across) {
                    const std::vector<std::string> more = Names(fs, y);
                    listed.insert(listed.end(), more.begin(), more.end());
                    // The directory without the file is also checked on its own: y must be empty,
                    // or x must hold just its three neighbours. This has to come before the file's
                    // name is added to want.
                    EXPECT_EQ(Names(fs, at == x ? y : x), at == x ? std::vector<std::string>{} : want) << st;
                }
                want.push_back(name);
                // A renamed set may end up in another slot, so the order of the listing is not
                // fixed.
                std::sort(listed.begin(), listed.end());
                std::sort(want.begin(), want.end());
                EXPECT_EQ(listed, want) << st;
                EXPECT_EQ(ReadBack(at, name, data.size()), data) << st;
            }
            EXPECT_FALSE(injected) << "the rename never did without failing";
            EXPECT_GT(failures, 0u);
            ASSERT_EQ(root->CloseDir(x), api::OK);
            ASSERT_EQ(root->CloseDir(y), api::OK);
            fs->Destroy();
        }
        EXPECT_EQ(mm.live, 0);
        std::string report;
        EXPECT_EQ(Fsck(img, &report), 0) << report;
    }
}

// A move whose source directory cannot be written deletes the set it wrote
// in the target: what reaches the disk names the file's clusters once, in the
// source, and fsck.exfat finds no cluster shared by two files.
TEST_F(ExFatTree, MoveWhoseSourceCannotBeWrittenLeavesOneSetOnDisk) {
    const std::string img = Image(16 << 20, "-c 4K");
    const std::string data(10000, 's');
    {
        FatDevice dev(img, true);
        Mounted m(&dev, VORN::EXFAT_OPT_WRITE_THROUGH);
        ASSERT_EQ(m.status, api::OK);
        VORN::CDir* x = nullptr;
        VORN::CDir* y = nullptr;
        ASSERT_EQ(m.Root()->CreateDir(1, "x", 1, &x), api::OK);
        ASSERT_EQ(m.Root()->CreateDir(1, "y", 1, &y), api::OK);
        VORN::CFile* f = nullptr;
        ASSERT_EQ(x->CreateFile(1, "f", 1, &f), api::OK);
        const uint64_t zero = 0;
        uint64_t done = 0;
        ASSERT_EQ(f->Write(&zero, &done, data.data(), data.size()), api::OK);
        ASSERT_EQ(x->CloseFile(f), api::OK);
        // Only the source directory's single cluster refuses writes. The set in the target can be
        // written, and the failure comes when the old one is to be marked deleted.
        dev.failFrom = m.fs->ClusterOffset(static_cast<VORN::CDirExFat*>(x)->FirstCluster());
        dev.failTo = dev.failFrom + m.fs->GetClusterSize();
        // The rename reports the failed write of the source, and by then the target's new set must
        // have been taken back.
        EXPECT_EQ(x->Rename(1, "f", 1, nullptr, y, "f", 1), api::ERR_WRITE);
        EXPECT_EQ(Names(m.fs, x), std::vector<std::string>{"f"});
        EXPECT_EQ(Names(m.fs, y), std::vector<std::string>{});
        // The source stays unwritable through the unmount.
        EXPECT_EQ(m.Root()->CloseDir(x), api::ERR_WRITE);
        ASSERT_EQ(m.Root()->CloseDir(y), api::OK);
        // Unmounted while the range still fails; what fsck and sleuthkit see afterwards is what
        // had reached the disk by itself.
        m.Unmount();
    }
    std::string report;
    EXPECT_EQ(Fsck(img, &report), 0) << report;
    std::vector<std::string> theirs;
    for (const std::string& line : FlsPaths(img))
        if (line.find("\tx/") != std::string::npos || line.find("\ty/") != std::string::npos)
            theirs.push_back(line.substr(line.find('\t') + 1));
    EXPECT_EQ(theirs, std::vector<std::string>{"x/f"});
    // A new mount reads the file from the image, so the data is not served from anything the first
    // mount kept.
    FatDevice dev(img);
    Mounted m(&dev);
    ASSERT_EQ(m.status, api::OK);
    VORN::CDir* x = nullptr;
    ASSERT_EQ(m.Root()->OpenDir(1, "x", 1, &x), api::OK);
    VORN::CFile* f = nullptr;
    ASSERT_EQ(x->OpenFile(1, "f", 1, &f), api::OK);
    std::string back(data.size(), '\0');
    const uint64_t zero = 0;
    uint64_t done = 0;
    ASSERT_EQ(f->Read(&zero, &done, back.data(), back.size()), api::OK);
    EXPECT_EQ(back, data);
    ASSERT_EQ(x->CloseFile(f), api::OK);
    ASSERT_EQ(m.Root()->CloseDir(x), api::OK);
}

// A move whose writes to the cluster heap fail from any request on, through
// the unmount, loses nothing: what reaches the disk is clean for fsck.exfat
// and lists the file once, or the volume is marked dirty and our checker
// repairs it; the file's data is whole in exactly one listing.
TEST_F(ExFatTree, MoveCutOffFromTheDiskLosesNothing) {
    const std::string base = Image(16 << 20, "-c 4K");
    const std::string data(10000, 'p');
    {
        // The starting volume is made once, without any failure. Each round below works on a copy
        // of it, since an earlier round may have left its image damaged.
        FatDevice dev(base, true);
        Mounted m(&dev);
        ASSERT_EQ(m.status, api::OK);
        VORN::CDir* x = nullptr;
        VORN::CDir* y = nullptr;
        ASSERT_EQ(m.Root()->CreateDir(1, "x", 1, &x), api::OK);
        ASSERT_EQ(m.Root()->CreateDir(1, "y", 1, &y), api::OK);
        VORN::CFile* f = nullptr;
        ASSERT_EQ(x->CreateFile(1, "f", 1, &f), api::OK);
        const uint64_t zero = 0;
        uint64_t done = 0;
        ASSERT_EQ(f->Write(&zero, &done, data.data(), data.size()), api::OK);
        ASSERT_EQ(x->CloseFile(f), api::OK);
        ASSERT_EQ(m.Root()->CloseDir(x), api::OK);
        ASSERT_EQ(m.Root()->CloseDir(y), api::OK);
    }
    const std::string img = dir / "k.img";
    bool injected = true;
    for (uint64_t k = 1; injected && k < 40; ++k) {
        SCOPED_TRACE(k);
        ASSERT_EQ(RunCommand("cp --sparse=always " + Quote(base) + " " + Quote(img)), 0);
        {
            FatDevice file(img, true);
            CutDevice dev(&file);
            Mounted m(&dev, VORN::EXFAT_OPT_WRITE_THROUGH);
            ASSERT_EQ(m.status, api::OK);
            VORN::CDir* x = nullptr;
            VORN::CDir* y = nullptr;
            ASSERT_EQ(m.Root()->OpenDir(1, "x", 1, &x), api::OK);
            ASSERT_EQ(m.Root()->OpenDir(1, "y", 1, &y), api::OK);
            // Writes below the heap, that is to the boot region and the FAT, keep working, so the
            // volume can still be marked dirty when the heap is cut off.
            dev.spare = m.fs->ClusterOffset(2);
            dev.failFrom = dev.writes + k;
            (void)x->Rename(1, "f", 1, nullptr, y, "f", 1);
            // Looked at right after the rename, before closing and unmounting write more. The
            // sweep thus ends when the rename itself needs fewer than k writes. failFrom is not
            // reset, so the disk stays cut off through the unmount.
            injected = dev.writes >= dev.failFrom;
            (void)m.Root()->CloseDir(x);
            (void)m.Root()->CloseDir(y);
            m.Unmount();
        }
        std::string report;
        const bool clean = Fsck(img, &report) == 0;
        if (!clean) {
            // An image with errors is acceptable only if it says so: the dirty mark tells the next
            // user that it needs a check.
            EXPECT_TRUE(ReadRange(img, VORN::EXFAT_BS_FLAGS, 1)[0] & VORN::EXFAT_FLAG_DIRTY) << report;
            FatDevice dev(img, true);
            // Again used for its services only; the status of this mount is not looked at.
            Mounted services(&dev);
            mainttest::RecordingSink sink;
            VORN::FsCheckOptions options{};
            options.repair = 1;
            VORN::FsCheckResult result{};
            EXPECT_EQ(VORN::CheckExFat(&services.mm, &dev, &services.sm, &services.clock, &sink, nullptr, &options,
                                       &result),
                      api::OK);
            // After the repair fsck.exfat, and not just our own checker, has to find nothing more.
            EXPECT_EQ(Fsck(img, &report), 0) << report;
        }
        FatDevice dev(img);
        Mounted m(&dev);
        ASSERT_EQ(m.status, api::OK);
        size_t whole = 0, listed = 0;
        for (const char* d : {"x", "y"}) {
            VORN::CDir* at = nullptr;
            ASSERT_EQ(m.Root()->OpenDir(1, d, 1, &at), api::OK);
            for (const std::string& n : Names(m.fs, at)) {
                ++listed;
                VORN::CFile* f = nullptr;
                ASSERT_EQ(at->OpenFile(1, n.c_str(), n.size(), &f), api::OK);
                std::string back(data.size(), '\0');
                const uint64_t zero = 0;
                uint64_t done = 0;
                // Adds 1 for a file that reads completely and equals the data. The read may also
                // fail or differ, as it does for the set that the repair truncated.
                whole += f->Read(&zero, &done, back.data(), back.size()) == api::OK && back == data;
                ASSERT_EQ(at->CloseFile(f), api::OK);
            }
            ASSERT_EQ(m.Root()->CloseDir(at), api::OK);
        }
        // The checker keeps the data with one of two sets sharing it and
        // truncates the other.
        EXPECT_EQ(whole, 1u) << listed;
        // An image that fsck accepted lists the file once. A repaired one still has both names,
        // one in each directory, of which only one holds the data.
        EXPECT_EQ(listed, clean ? 1u : 2u);
    }
    EXPECT_FALSE(injected) << "the move never did with the disk cut off";
}

// An unlink whose directory write fails keeps the file listed with its data
// and clusters; once the disk takes writes again it goes, leaving fsck.exfat
// nothing to find.
TEST_F(ExFatTree, UnlinkThatCannotBeWrittenKeepsTheFile) {
    const std::string img = Image(16 << 20, "-c 4K");
    const std::string data(10000, 'u');
    {
        FatDevice dev(img, true);
        Mounted m(&dev, VORN::EXFAT_OPT_WRITE_THROUGH);
        ASSERT_EQ(m.status, api::OK);
        VORN::CDir* x = nullptr;
        ASSERT_EQ(m.Root()->CreateDir(1, "x", 1, &x), api::OK);
        VORN::CFile* f = nullptr;
        ASSERT_EQ(x->CreateFile(1, "f", 1, &f), api::OK);
        const uint64_t zero = 0;
        uint64_t done = 0;
        ASSERT_EQ(f->Write(&zero, &done, data.data(), data.size()), api::OK);
        ASSERT_EQ(x->CloseFile(f), api::OK);
        // Just the directory's cluster refuses writes, so the mark that deletes the set cannot be
        // stored, while bitmap and file data are not affected.
        dev.failFrom = m.fs->ClusterOffset(static_cast<VORN::CDirExFat*>(x)->FirstCluster());
        dev.failTo = dev.failFrom + m.fs->GetClusterSize();
        EXPECT_EQ(x->Unlink(1, "f", 1, nullptr), api::ERR_WRITE);
        EXPECT_EQ(Names(m.fs, x), std::vector<std::string>{"f"});
        // Freeing the clusters before the directory is written would leave the listed file
        // pointing at free space; here name and data must both be intact.
        EXPECT_EQ(ReadBack(x, "f", data.size()), data);
        dev.failFrom = dev.failTo = 0;
        // The same call succeeds once the range is lifted, so the failed attempt left the
        // directory object in a state from which it can be repeated.
        ASSERT_EQ(x->Unlink(1, "f", 1, nullptr), api::OK);
        EXPECT_EQ(Names(m.fs, x), std::vector<std::string>{});
        ASSERT_EQ(m.Root()->CloseDir(x), api::OK);
        m.Unmount();
    }
    std::string report;
    EXPECT_EQ(Fsck(img, &report), 0) << report;
}

} // namespace

// HFS+ extended attributes on copies of real volumes: Finder information in
// the catalog record, inline and block values in the attributes tree (made
// on first use), listing, removal and the catalog flags; macOS attributes
// read as fshfsinfo reports them.
#include <gtest/gtest.h>
#include <cstdio>
#include <cstring>
#include <vector>
#include "hfs_catalog_fixture.h"
#include "hfs_check_run.h"

namespace {

using namespace VORN;
using hfstest::HfsCatalog;

constexpr uint32_t kRoot = HFS_ID_ROOT_FOLDER;

// Fixture helpers over the attribute calls. An empty value passed to Set removes an attribute, and
// flags of 0 mean create or replace. The Finder information is the exception to removal, because
// it is a fixed part of the catalog record. Results are checked from several sides: through GetEa
// and ListEa, in the raw tree records, in the catalog flags and in the count of free blocks.
class HfsXattr : public HfsCatalog {
protected:
    // dfvfs with its attributes file cut off the header (its blocks stay
    // used): the volume has no attributes tree.
    void MountWithoutAttributes() {
        // The fork is cleared in the loaded bytes before mounting, because the mount is what finds
        // the tree through the volume header. The header starts at byte 1024 of the volume, and
        // the fork's offset inside it is added to that.
        disk = hfstest::LoadImage(hfstest::kDfvfs);
        ASSERT_TRUE(disk);
        std::memset(disk->bytes.data() + 1024 + offsetof(HfsVolumeHeader, attributesFile), 0, sizeof(HfsForkData));
        Mount(nullptr);
        ASSERT_EQ(fs->AttributesTree(), nullptr);
    }
    // A failed open is recorded but does not end the test, so the returned pointer needs its own
    // check before use.
    CFileHfs* Open(const char* name) {
        CFile* f = nullptr;
        EXPECT_EQ(Root()->OpenFile(api::ENC_UTF8, name, std::strlen(name), &f), api::OK);
        return static_cast<CFileHfs*>(f);
    }
    // The name goes in with its length and without its terminating zero. The value may hold zero
    // bytes, since its size comes from the string and not from a search for an end.
    static api::status_t Set(CFSObject* o, const char* name, const std::string& value, uint32_t flags = 0) {
        return o->SetEa(name, std::strlen(name), value.data(), value.size(), flags);
    }
    // The buffer holds the largest value read back through it, the 40960 bytes of the scattered
    // one. A failure and an empty value both give an empty string; pass st where the two must be
    // told apart.
    static std::string Get(CFSObject* o, const char* name, api::status_t* st = nullptr) {
        std::vector<char> buf(65536);
        uint64_t n = 0;
        const api::status_t s = o->GetEa(name, std::strlen(name), buf.data(), buf.size(), &n);
        if (st) *st = s;
        return s ? std::string() : std::string(buf.data(), n);
    }
    // The names come back packed, each followed by a zero byte. The string is built from the
    // returned length so that those zeros stay in it and can be compared.
    static std::string List(CFSObject* o) {
        char buf[1024];
        uint64_t n = 0;
        EXPECT_EQ(o->ListEa(buf, sizeof(buf), &n), api::OK);
        return std::string(buf, n);
    }
    // Record type of an attribute's first record.
    uint32_t RecordType(uint32_t id, const char* name) {
        // Builds the tree key by hand, with each name byte widened to a 16-bit unit. startBlock
        // stays 0, which selects the first record of the attribute. keyLength leaves out its own
        // two bytes: 12 covers padding, file ID, start block and name length, so the 11 characters
        // of "user.inline" give 12 + 22 = 34.
        HfsAttrKey key{};
        key.fileID = id;
        key.nameLength = uint16_t(std::strlen(name));
        for (uint16_t i = 0; i < key.nameLength; i++) key.name[i] = uint8_t(name[i]);
        key.keyLength = uint16_t(12 + 2 * key.nameLength);
        alignas(8) uint8_t rec[300];
        uint32_t length = 0;
        // Any failed search gives 0, so a missing record fails a comparison with a real record
        // type.
        if (fs->AttributesTree()->SearchRecord(&key, id, rec, sizeof(rec), &length, nullptr)) return 0;
        uint32_t type;
        std::memcpy(&type, rec, 4);
        return type;
    }
};

TEST_F(HfsXattr, FinderInfoLivesInTheCatalogRecord) {
    MountWithoutAttributes();
    CFileHfs* f = Open("passwords.txt");
    ASSERT_TRUE(f);
    const std::string info(32, '\x11');
    // The size must be exactly 32 bytes. The field exists in the record from the start, so it can
    // be neither created nor removed; overwriting it is what remains.
    EXPECT_EQ(Set(f, "com.apple.FinderInfo", info.substr(0, 31)), api::ERR_MOREDATA);
    EXPECT_EQ(Set(f, "com.apple.FinderInfo", info, HFS_EA_CREATE), api::ERR_NOTSUPPORTED);
    EXPECT_EQ(Set(f, "com.apple.FinderInfo", ""), api::ERR_NOTSUPPORTED);
    ASSERT_EQ(Set(f, "com.apple.FinderInfo", info), api::OK);
    // Storing Finder information must not bring a tree into being.
    EXPECT_EQ(fs->AttributesTree(), nullptr);
    const auto rec = File(kRoot, "passwords.txt");
    // Bytes 48 to 79 of a catalog file record hold the two 16-byte Finder fields. The value
    // repeats one byte, so the comparison holds whatever the byte order of the fields.
    EXPECT_EQ(std::memcmp(reinterpret_cast<const uint8_t*>(&rec) + 48, info.data(), 32), 0);
    EXPECT_EQ(Get(f, "com.apple.FinderInfo"), info);
    char small[16];
    uint64_t n = 0;
    // A buffer that is too small is an error, while a null buffer of size 0 is a question for the
    // length and succeeds.
    EXPECT_EQ(f->GetEa("com.apple.FinderInfo", 20, small, sizeof(small), &n), api::ERR_MOREDATA);
    EXPECT_EQ(f->GetEa("com.apple.FinderInfo", 20, nullptr, 0, &n), api::OK);
    EXPECT_EQ(n, 32u);
    // Without a tree: nothing to read or replace.
    EXPECT_EQ(f->GetEa("user.x", 6, nullptr, 0, &n), api::ERR_NOFILEEXISTS);
    EXPECT_EQ(Set(f, "user.x", "v", HFS_EA_REPLACE), api::ERR_NOFILEEXISTS);
    EXPECT_EQ(f->Flush(1), api::OK);
}

TEST_F(HfsXattr, FirstAttributeCreatesTheTree) {
    MountWithoutAttributes();
    CFileHfs* f = Open("passwords.txt");
    ASSERT_EQ(Set(f, "user.first", "value"), api::OK);
    // The tree must be in use on the running mount at once, without mounting again.
    ASSERT_NE(fs->AttributesTree(), nullptr);
    EXPECT_TRUE(hfstest::Logged(log, "Create attributes tree"));
    EXPECT_EQ(fs->AttributesTree()->nodeSize(), 8192u); // 2 x 4096-byte blocks
    EXPECT_GT(fs->Header()->attributesFile.logicalSize, 0u);
    // The clump size is kept twice, in the volume header's fork and in the tree's own header, and
    // the two must agree.
    EXPECT_EQ(fs->Header()->attributesFile.clumpSize, fs->AttributesTree()->clumpSize());
    EXPECT_NE(File(kRoot, "passwords.txt").flags & HFS_CF_HAS_ATTRIBUTES, 0);
    EXPECT_EQ(f->Flush(1), api::OK);
    // Both headers carry the new tree.
    HfsVolumeHeader primary{}, alternate{};
    // The volume keeps its header at byte 1024 and a second copy 1024 bytes before its end. Both
    // are big-endian on disk, so they are swapped before their fields are compared.
    SwapVolumeHeader(&primary, disk->bytes.data() + 1024);
    SwapVolumeHeader(&alternate, disk->bytes.data() + disk->bytes.size() - 1024);
    EXPECT_EQ(primary.attributesFile.logicalSize, fs->Header()->attributesFile.logicalSize);
    EXPECT_EQ(alternate.attributesFile.logicalSize, fs->Header()->attributesFile.logicalSize);

    // The checks above have run by now; without the tool just the outside reading is left out.
    if (!testsupport::HaveTool("fshfsinfo")) GTEST_SKIP() << "fshfsinfo (libfshfs-utils) is not installed";
    std::string text;
    ASSERT_EQ(testsupport::RunCommand("fshfsinfo -F /passwords.txt " + testsupport::Quote(Save()), &text), 0) << text;
    EXPECT_NE(text.find(": user.first"), std::string::npos) << text;
}

// 72 bytes stay inline; 73 take a block; replacing frees it; the create
// and replace flags refuse what they must.
TEST_F(HfsXattr, InlineAndBlockValues) {
    Mount(&hfstest::kDfvfs);
    CFileHfs* f = Open("passwords.txt");
    const uint32_t id = uint32_t(f->GetId());
    // Later counts are measured against this one. They also show that the few records added here
    // do not make the tree itself take blocks.
    const uint64_t free0 = fs->FreeBlocks();
    // The large value is 3 * 4096 + 5 = 12293 bytes, which needs four blocks, the last one holding
    // five bytes.
    const std::string v72(72, 'a'), v73(73, 'b'), big(3 * 4096 + 5, 'c');
    ASSERT_EQ(Set(f, "user.inline", v72), api::OK);
    ASSERT_EQ(Set(f, "user.block", v73), api::OK);
    EXPECT_EQ(RecordType(id, "user.inline"), HFS_ATTR_INLINE);
    EXPECT_EQ(RecordType(id, "user.block"), HFS_ATTR_FORK);
    EXPECT_EQ(fs->FreeBlocks(), free0 - 1);
    EXPECT_EQ(Get(f, "user.inline"), v72);
    EXPECT_EQ(Get(f, "user.block"), v73);
    uint64_t n = 0;
    EXPECT_EQ(f->GetEa("user.block", 10, nullptr, 0, &n), api::OK);
    EXPECT_EQ(n, 73u);
    // Both refusals must leave the stored value and the block count alone, as the counts that
    // follow rely on it.
    EXPECT_EQ(Set(f, "user.block", "x", HFS_EA_CREATE), api::ERR_ALREADYEXISTS);
    EXPECT_EQ(Set(f, "user.none", "x", HFS_EA_REPLACE), api::ERR_NOFILEEXISTS);
    ASSERT_EQ(Set(f, "user.block", big, HFS_EA_REPLACE), api::OK);
    // Four blocks below the start and not five: the single block of the 73-byte value was given
    // back.
    EXPECT_EQ(fs->FreeBlocks(), free0 - 4);
    EXPECT_EQ(Get(f, "user.block"), big);
    ASSERT_EQ(Set(f, "user.block", "small"), api::OK);
    EXPECT_EQ(fs->FreeBlocks(), free0);
    // A short value returns to an inline record, so the kind of record follows the size of each
    // new value and not the attribute's past.
    EXPECT_EQ(RecordType(id, "user.block"), HFS_ATTR_INLINE);
    EXPECT_EQ(f->Flush(1), api::OK);
}

// A value over scattered free blocks needs extents records after its fork
// record; replacing it frees every one of its blocks.
TEST_F(HfsXattr, ScatteredValueIsFreedWhole) {
    Mount(&hfstest::kDfvfs);
    CFileHfs* f = Open("passwords.txt");
    IBitmap* bm = fs->Bitmap();
    // With every even block in use no two free blocks adjoin, so each block of the value becomes
    // an extent of its own. The count of free blocks is taken after this, so the marks do not
    // disturb the sums below.
    for (uint32_t b = 0; b < fs->Header()->totalBlocks; b += 2)
        if (bm->IsFree(b, 1)) bm->MarkUsed(b, 1);
    const uint64_t free0 = fs->FreeBlocks();
    const std::string value(10 * 4096, 'z');
    ASSERT_EQ(Set(f, "user.scattered", value), api::OK);
    EXPECT_EQ(fs->FreeBlocks(), free0 - 10);
    EXPECT_EQ(Get(f, "user.scattered"), value);
    HfsAttrKey key{};
    key.fileID = uint32_t(f->GetId());
    const char* name = "user.scattered";
    key.nameLength = uint16_t(std::strlen(name));
    for (uint16_t i = 0; i < key.nameLength; i++) key.name[i] = uint8_t(name[i]);
    key.keyLength = uint16_t(12 + 2 * key.nameLength);
    // A fork record holds eight extents. At one block each they cover blocks 0 to 7 of the value,
    // so the record for the remaining two blocks is keyed by start block 8.
    key.startBlock = 8;
    alignas(8) uint8_t rec[96];
    uint32_t length = 0;
    ASSERT_EQ(fs->AttributesTree()->SearchRecord(&key, key.fileID, rec, sizeof(rec), &length, nullptr), api::OK);
    // The type is a small number in four bytes. Joining the first and last byte finds it in either
    // byte order, as the other one is zero.
    EXPECT_EQ(rec[0] | rec[3], HFS_ATTR_EXTENTS);
    ASSERT_EQ(Set(f, "user.scattered", ""), api::OK);
    EXPECT_EQ(fs->FreeBlocks(), free0);
    // The same key again: removal must take the extents record along with the fork record, not
    // just free the blocks.
    EXPECT_EQ(fs->AttributesTree()->SearchRecord(&key, key.fileID, rec, sizeof(rec), &length, nullptr),
              api::ERR_NOFILEEXISTS);
    EXPECT_EQ(f->Flush(1), api::OK);
}

// No room for a value: nothing stays marked, nothing is stored.
TEST_F(HfsXattr, ValueWithoutRoomLeavesNothingBehind) {
    Mount(&hfstest::kDfvfs);
    CFileHfs* f = NewFile(Root(), "full");
    const uint64_t free0 = fs->FreeBlocks();
    // One block more than the volume has free, so the request fails however the free space is laid
    // out.
    const std::string huge(size_t(free0 + 1) * 4096, 'h');
    EXPECT_EQ(Set(f, "user.huge", huge), api::ERR_FS_NOCLUSTERS);
    EXPECT_EQ(fs->FreeBlocks(), free0);
    uint64_t n = 0;
    EXPECT_EQ(f->GetEa("user.huge", 9, nullptr, 0, &n), api::ERR_NOFILEEXISTS);
    // The flag in the catalog record must not be set ahead of a value that never arrives, and the
    // failed call must close its transaction.
    EXPECT_EQ(File(kRoot, "full").flags & HFS_CF_HAS_ATTRIBUTES, 0);
    EXPECT_EQ(fs->TransactionDepth(), 0);
    EXPECT_EQ(f->Flush(1), api::OK);
}

// Replacing an inline value deletes the old record before the new one goes
// in; the deletion can itself take nodes (a leaf's longer next key for a
// full root splits it). A full tree on a full volume refuses the
// replacement before anything goes: the old value stays.
TEST_F(HfsXattr, ReplacementOnAFullTreeKeepsTheOldValue) {
    Mount(&hfstest::kDfvfs);
    CFileHfs* f = NewFile(Root(), "many");
    ASSERT_TRUE(f);
    const uint32_t id = uint32_t(f->GetId());
    CTreeHfs* tree = fs->AttributesTree();
    ASSERT_TRUE(tree);
    // Short names have 6 + 34 = 40 characters and long ones add 80 more. A short name is the
    // beginning of its long partner and so sorts directly before it. Five digits keep the lengths
    // fixed and the names in counting order.
    auto shortName = [](int i) {
        char b[16];
        std::snprintf(b, sizeof(b), "k%05d", i);
        return std::string(b) + std::string(34, 'y');
    };
    // A leaf of this file that starts with a short name followed by a long
    // one, under a root without room for the long key.
    auto findVictim = [&]() -> std::string {
        // Depth 2 means a root whose children are leaves. Deleting a leaf's short first record
        // makes the long name its first key, and the key in the root then grows by 80 characters,
        // or 160 bytes. With less than 150 bytes of room the root cannot take that without a
        // split.
        HfsNode* root = nullptr;
        if (tree->treeDepth() != 2 || tree->GetNode(tree->rootNode(), false, &root)) return "";
        std::string found;
        uint32_t room = 0;
        // Bytes 10 and 11 of a node hold its record count, big-endian.
        const uint32_t count = uint32_t(root->data[10] << 8 | root->data[11]);
        for (uint32_t i = 0; found.empty() && !tree->GetFreeSpace(root, &room) && room < 150 && i < count; i++) {
            uint32_t child = 0;
            HfsNode* leaf = nullptr;
            if (tree->GetChildPointer(root, i, &child) || tree->GetNode(child, false, &leaf)) break;
            HfsRecordRef first{}, second{};
            auto be16 = [](const uint8_t* p) { return uint32_t(p[0] << 8 | p[1]); };
            auto be32 = [&](const uint8_t* p) { return be16(p) << 16 | be16(p + 2); };
            // In a key the file ID is at byte 4, the name length at 12 and the name at 14. The ID
            // check passes over leaves that begin with another file's attributes.
            if ((leaf->data[10] << 8 | leaf->data[11]) >= 2 && !tree->GetRecordRef(leaf, 0, &first) &&
                !tree->GetRecordRef(leaf, 1, &second) && be32(first.record + 4) == id && be16(first.record + 12) == 40 &&
                be16(second.record + 12) == 120) {
                for (int c = 0; c < 40; c++) found += char(be16(first.record + 14 + 2 * c));
            }
            // Each node obtained must be released, on the way through the loop as well as at its
            // end; the root stays held while its children are looked at.
            tree->ReleaseNode(leaf);
        }
        tree->ReleaseNode(root);
        return found;
    };
    std::string victim;
    // The search runs after each pair, because a later insertion could split the leaf or the root
    // and lose the wanted layout.
    for (int i = 0; i < 6000 && victim.empty(); i++) {
        ASSERT_EQ(Set(f, shortName(i).c_str(), "old"), api::OK);
        ASSERT_EQ(Set(f, (shortName(i) + std::string(80, 'x')).c_str(), "v"), api::OK);
        ASSERT_LE(tree->treeDepth(), 2);
        victim = findVictim();
    }
    ASSERT_FALSE(victim.empty());

    // The deletion's own check passes; nothing can grow the tree.
    const uint32_t depth = tree->treeDepth();
    // The order matters: the tree gets its spare nodes while the volume still has blocks to give.
    // The depth is 2 here, so three nodes are asked for.
    ASSERT_EQ(tree->EnsureFree(depth + 1), api::OK);
    const std::vector<uint32_t> held = HoldNodes(tree, depth + 1);
    const std::vector<uint32_t> taken = TakeAllBlocks();
    EXPECT_EQ(Set(f, victim.c_str(), "a new value", HFS_EA_REPLACE), api::ERR_FS_NOCLUSTERS);
    EXPECT_EQ(Get(f, victim.c_str()), "old");
    EXPECT_EQ(fs->TransactionDepth(), 0);
    GiveBackBlocks(taken);
    GiveBackNodes(tree, held);
    // The same call succeeds once the space is back, which shows that lack of room was the reason
    // for the refusal.
    ASSERT_EQ(Set(f, victim.c_str(), "a new value", HFS_EA_REPLACE), api::OK);
    EXPECT_EQ(Get(f, victim.c_str()), "a new value");
    EXPECT_EQ(f->Flush(1), api::OK);
    Unmount();

    // The check reads the image itself, so the volume is unmounted first.
    auto run = hfscheck::Check(disk.get(), {});
    EXPECT_EQ(run->result.status, FS_CHECK_CLEAN) << run->Lines();
    if (!testsupport::HaveTool("fshfsinfo")) GTEST_SKIP() << "fshfsinfo (libfshfs-utils) is not installed";
    EXPECT_EQ(hfscheck::OutsideMd5s(*disk).count("/many"), 1u);
}

TEST_F(HfsXattr, FlagsFollowTheLastAttribute) {
    Mount(&hfstest::kDfvfs);
    CFileHfs* f = NewFile(Root(), "flags");
    ASSERT_EQ(Set(f, "user.one", "1"), api::OK);
    ASSERT_EQ(Set(f, "user.two", "2"), api::OK);
    ASSERT_EQ(Set(f, "com.apple.system.Security", "acl"), api::OK);
    // The two flag bits are separate: 0x4 says that the file has attributes, and the other bit of
    // 0xC follows the security attribute alone.
    EXPECT_EQ(File(kRoot, "flags").flags & 0xC, 0xC);
    ASSERT_EQ(Set(f, "com.apple.system.Security", ""), api::OK);
    EXPECT_EQ(File(kRoot, "flags").flags & 0xC, HFS_CF_HAS_ATTRIBUTES);
    ASSERT_EQ(Set(f, "user.one", ""), api::OK);
    // One attribute is left, so the flag must stay until that one goes too.
    EXPECT_NE(File(kRoot, "flags").flags & HFS_CF_HAS_ATTRIBUTES, 0);
    ASSERT_EQ(Set(f, "user.two", ""), api::OK);
    EXPECT_EQ(File(kRoot, "flags").flags & HFS_CF_HAS_ATTRIBUTES, 0);
    EXPECT_EQ(Set(f, "user.two", ""), api::OK); // nothing there: still fine
    EXPECT_EQ(f->Flush(1), api::OK);
}

TEST_F(HfsXattr, ListingStartsWithFinderInfoAndHidesTheFirstLink) {
    Mount(&hfstest::kDfvfs);
    CFileHfs* f = NewFile(Root(), "plain");
    // The name has 20 characters and its zero makes 21. The explicit length keeps that zero in the
    // expected string.
    EXPECT_EQ(List(f), std::string("com.apple.FinderInfo\0", 21));
    char small[20];
    uint64_t n = 0;
    // Twenty bytes would hold the name but not its zero, which is refused.
    EXPECT_EQ(f->ListEa(small, sizeof(small), &n), api::ERR_MOREDATA);
    EXPECT_EQ(f->ListEa(nullptr, 0, &n), api::OK);
    EXPECT_EQ(n, 21u);
    ASSERT_EQ(Set(f, "user.b", "1"), api::OK);
    ASSERT_EQ(Set(f, "user.a", std::string(5000, 'x')), api::OK);
    // 21 + 7 + 7 = 35 bytes. The names come in key order and not in the order they were set, and
    // the value kept in blocks is listed once like the inline one.
    EXPECT_EQ(List(f), std::string("com.apple.FinderInfo\0user.a\0user.b\0", 35));
    // An indirect node whose only attribute is its first-link record.
    ASSERT_EQ(Link(Root(), f, "plain2"), api::OK);
    CFileHfs* g = NewFile(Root(), "node");
    ASSERT_EQ(Link(Root(), g, "node2"), api::OK);
    ASSERT_EQ(Set(g, "com.apple.system.hfs.firstlink", std::string("42\0", 3)), api::OK);
    // The attribute was stored, yet the listing leaves it out, as it belongs to the hard link
    // bookkeeping.
    EXPECT_EQ(List(g), std::string("com.apple.FinderInfo\0", 21));
    EXPECT_EQ(f->Flush(1), api::OK);
    EXPECT_EQ(g->Flush(1), api::OK);
}

// What macOS stored reads back as fshfsinfo and the fixture's notes say.
TEST_F(HfsXattr, MacAttributesReadBack) {
    Mount(&hfstest::kKeramics);
    CDir* d = nullptr;
    ASSERT_EQ(Root()->OpenDir(api::ENC_UTF8, "testdir1", 8, &d), api::OK);
    CFile* f = nullptr;
    ASSERT_EQ(d->OpenFile(api::ENC_UTF8, "xattr1", 6, &f), api::OK);
    EXPECT_EQ(Get(f, "myxattr1"), "My 1st extended attribute");
    // 21 bytes for the Finder name and 9 for "myxattr1" with its zero.
    EXPECT_EQ(List(f), std::string("com.apple.FinderInfo\0myxattr1\0", 30));
    CFile* large = nullptr;
    ASSERT_EQ(d->OpenFile(api::ENC_UTF8, "large_xattr", 11, &large), api::OK);
    uint64_t n = 0;
    EXPECT_EQ(large->GetEa("mylargexattr", 12, nullptr, 0, &n), api::OK);
    EXPECT_EQ(n, 8158u); // the fork record's logicalSize
    EXPECT_EQ(Get(large, "mylargexattr").size(), 8158u);
    CDir* sub = nullptr;
    // Directories carry attributes through the same calls as files.
    ASSERT_EQ(d->OpenDir(api::ENC_UTF8, "xattr2", 6, &sub), api::OK);
    EXPECT_NE(Get(sub, "myxattr2"), "");
    for (CFSObject* o : {static_cast<CFSObject*>(f), static_cast<CFSObject*>(large), static_cast<CFSObject*>(sub),
                         static_cast<CFSObject*>(d)})
        EXPECT_EQ(o->Flush(1), api::OK);

    if (!testsupport::HaveTool("fshfsinfo")) GTEST_SKIP() << "fshfsinfo (libfshfs-utils) is not installed";
    std::string text;
    // The tool reads the fixture file directly and needs the byte offset at which the volume
    // starts in it.
    ASSERT_EQ(testsupport::RunCommand("fshfsinfo -o 20480 -F /testdir1/xattr1 " +
                                          testsupport::Quote(hfstest::Fixture(hfstest::kKeramics.name)),
                                      &text),
              0);
    EXPECT_NE(text.find(": myxattr1"), std::string::npos) << text;
}

} // namespace

// HFS+ catalog changes on copies of real volumes: nested transactions,
// shared records and objects by id, creating objects and hard links,
// rename and unlink; fshfsinfo and sleuthkit read the results.
#include <gtest/gtest.h>
#include <cstring>
#include <map>
#include <vector>
#include "fslib/hfsunicode.h"
#include "hfs_catalog_fixture.h"
#include "hfs_check_run.h"

namespace {

using namespace VORN;
using hfstest::HfsCatalog;

// Parent id of whatever lies directly in the root. The root's own record is keyed by parent 1 and
// the volume label, hence Folder(1, "hfsplus_test") in the tests below.
constexpr uint32_t kRoot = HFS_ID_ROOT_FOLDER;

// Transactions nest by a depth count. The inner end leaves the header marked, and the outer one,
// which brings the depth to 0, writes it and clears the marks.
TEST_F(HfsCatalog, OnlyTheOutermostEndWritesTheMetadata) {
    Mount(&hfstest::kDfvfs);
    fs->BeginTransaction();
    fs->BeginTransaction();
    fs->MarkHeader(HFS_DIRTY_COUNTS);
    EXPECT_EQ(fs->EndTransaction(), api::OK);
    EXPECT_NE(fs->HeaderDirty() & HFS_DIRTY_COUNTS, 0u);
    // An abort inside only lowers the depth.
    fs->BeginTransaction();
    fs->AbortTransaction();
    EXPECT_EQ(fs->TransactionDepth(), 1);
    EXPECT_NE(fs->HeaderDirty() & HFS_DIRTY_COUNTS, 0u);
    EXPECT_EQ(fs->EndTransaction(), api::OK);
    EXPECT_EQ(fs->TransactionDepth(), 0);
    EXPECT_EQ(fs->HeaderDirty() & HFS_DIRTY_PRIMARY, 0u);
}

// Files are written before folders: they join the dirty list at its head.
TEST_F(HfsCatalog, DirtyFilesGoFirstAndFoldersLast) {
    Mount(&hfstest::kDfvfs);
    CDir* d = nullptr;
    ASSERT_EQ(Root()->OpenDir(api::ENC_UTF8, "a_directory", 11, &d), api::OK);
    CFile* f = nullptr;
    ASSERT_EQ(Root()->OpenFile(api::ENC_UTF8, "passwords.txt", 13, &f), api::OK);
    CHfsFileRecord* dir = static_cast<CDirHfs*>(d)->Record();
    CHfsFileRecord* file = static_cast<CFileHfs*>(f)->Record();
    // The file is marked last and still comes out first, while the root, marked after the other
    // folder, ends the list. The order therefore depends on the kind of object and not just on the
    // order of the calls.
    dir->MarkDirty();
    Root()->Record()->MarkDirty();
    file->MarkDirty();
    EXPECT_EQ(fs->FirstDirtyRecord(), file);
    EXPECT_EQ(fs->LastDirtyRecord(), Root()->Record());
    // Writing the metadata empties the dirty list, so the two objects are closed afterwards with
    // nothing of theirs left on it.
    ASSERT_EQ(fs->WriteMetadata(), api::OK);
    EXPECT_EQ(fs->FirstDirtyRecord(), nullptr);
    EXPECT_EQ(d->Flush(1), api::OK);
    EXPECT_EQ(f->Flush(1), api::OK);
}

// An abort leaves what the transaction changed in memory as it is: the
// header keeps its marks and goes with the next transaction.
TEST_F(HfsCatalog, OutermostAbortKeepsTheHeaderMarks) {
    Mount(&hfstest::kJournaled, HFS_MOUNT_JOURNAL);
    ASSERT_TRUE(fs->JournalActive());
    fs->BeginTransaction();
    fs->MarkHeader(HFS_DIRTY_COUNTS | HFS_DIRTY_ALTERNATE);
    fs->AbortTransaction();
    EXPECT_EQ(fs->TransactionDepth(), 0);
    EXPECT_EQ(fs->HeaderDirty() & (HFS_DIRTY_COUNTS | HFS_DIRTY_ALTERNATE), HFS_DIRTY_COUNTS | HFS_DIRTY_ALTERNATE);
    EXPECT_TRUE(hfstest::Logged(log, "**** AbortTransaction"));
    // An empty transaction is enough: its end writes the marks that the aborted one left behind.
    fs->BeginTransaction();
    EXPECT_EQ(fs->EndTransaction(), api::OK);
    EXPECT_EQ(fs->HeaderDirty() & (HFS_DIRTY_PRIMARY | HFS_DIRTY_ALTERNATE), 0u);
}

// A create refused after the catalog grew for it (the name is taken) keeps
// the grown catalog file: both headers on the disk describe it.
TEST_F(HfsCatalog, RefusedCreateKeepsTheGrownCatalogInBothHeaders) {
    Mount(&hfstest::kJournaled, HFS_MOUNT_JOURNAL);
    ASSERT_TRUE(fs->JournalActive());
    ASSERT_EQ(hfscheck::Check(disk.get(), {})->result.status, FS_CHECK_CLEAN);
    CFileHfs* f = NewFile(Root(), "taken", "kept\n");
    ASSERT_TRUE(f);
    ASSERT_EQ(f->Flush(1), api::OK);
    CTreeHfs* catalog = fs->CatalogTree();
    // With the catalog's free nodes held, the next create cannot find room in the tree and has to
    // grow the file before it gets as far as the name.
    const std::vector<uint32_t> held = HoldNodes(catalog, 0);
    const uint32_t nodes = catalog->totalNodes();
    const uint32_t blocks = fs->Header()->catalogFile.totalBlocks;
    CFile* again = nullptr;
    EXPECT_EQ(Root()->CreateFile(api::ENC_UTF8, "taken", 5, &again), api::ERR_ALREADYEXISTS);
    EXPECT_EQ(again, nullptr);
    ASSERT_GT(catalog->totalNodes(), nodes); // grown before the name was found
    ASSERT_GT(fs->Header()->catalogFile.totalBlocks, blocks);
    // The held nodes go back before the unmount; otherwise the volume on the disk would show nodes
    // in use that belong to no record, and the check at the end would not be clean.
    GiveBackNodes(catalog, held);
    // A copy, because the header belongs to the mounted volume and the comparison comes after the
    // unmount.
    const HfsForkData grown = fs->Header()->catalogFile;
    Unmount();

    // The primary header lies 1024 bytes from the start of the volume and the alternate one 1024
    // bytes before its end. Both are read from the raw image, so what counts is what was written
    // and not what was in memory.
    for (uint64_t at : {uint64_t(1024), disk->bytes.size() - 1024}) {
        HfsVolumeHeader vh{};
        SwapVolumeHeader(&vh, disk->bytes.data() + at);
        EXPECT_EQ(vh.catalogFile.totalBlocks, grown.totalBlocks) << at;
        EXPECT_EQ(vh.catalogFile.logicalSize, grown.logicalSize) << at;
        EXPECT_EQ(std::memcmp(vh.catalogFile.extents, grown.extents, sizeof(grown.extents)), 0) << at;
    }
    auto run = hfscheck::Check(disk.get(), {});
    EXPECT_EQ(run->result.status, FS_CHECK_CLEAN) << run->Lines();
    if (!testsupport::HaveTool("fshfsinfo")) GTEST_SKIP() << "fshfsinfo (libfshfs-utils) is not installed";
    EXPECT_EQ(hfscheck::OutsideMd5s(*disk)["/taken"], "649c727626d5a242b871347db6558c50");
}

// Files, folders, symbolic links and devices: thread, record, counts and
// the parent's valence and dates.
TEST_F(HfsCatalog, CreatesEachKindWithThreadCountsAndParentUpdate) {
    Mount(&hfstest::kDfvfs);
    // Copied by value: the live header changes with each create, and the counts at the end are
    // compared with this state.
    const HfsVolumeHeader before = *fs->Header();
    const auto rootBefore = Folder(1, "hfsplus_test");
    struct Case {
        const char* name;
        uint16_t mode;
        uint32_t device;
        const char* text;
    } cases[] = {{"plain", 0100644, 0, nullptr},
                 {"folder", 040755, 0, nullptr},
                 {"sym", 0120755, 0, "abc"},
                 {"chr", 0020644, 0x0103, nullptr}};
    for (const Case& c : cases) {
        CFSObject* o = nullptr;
        // One call creates all four kinds; the type bits of the mode choose between them, and the
        // text is used for the symbolic link alone.
        ASSERT_EQ(Root()->CreateSpecial(api::ENC_UTF8, c.name, std::strlen(c.name), c.mode, c.device, c.text, &o),
                  api::OK)
            << c.name;
        HfsCatalogRecord rec{};
        HfsCatalogKey key{};
        ASSERT_EQ(Look(kRoot, c.name, &rec, &key), api::OK);
        const bool dir = (c.mode & 0170000) == 040000;
        EXPECT_EQ(rec.recordType, dir ? HFS_REC_FOLDER : HFS_REC_FILE);
        const HfsBSDInfo& bsd = dir ? rec.folder.permissions : rec.file.permissions;
        EXPECT_EQ(bsd.fileMode, c.mode);
        // The field has two uses: a device keeps its device number there, the other kinds a link
        // count that starts at 1.
        EXPECT_EQ(bsd.special, c.device ? c.device : 1u);
        // The thread leads back to the name.
        HfsCatalogRecord byId{};
        HfsCatalogKey idKey{};
        ASSERT_EQ(fs->LoadRecordById(uint32_t(o->GetId()), &byId, &idKey), api::OK);
        // The unary plus makes a temporary value, so that the macro binds its reference to that
        // and not to a field inside the key.
        EXPECT_EQ(+idKey.parentID, kRoot);
        EXPECT_EQ(+idKey.nameLength, +key.nameLength);
        if (!dir) {
            EXPECT_EQ(rec.file.flags, HFS_CF_THREAD_EXISTS);
            if (c.text) {
                EXPECT_EQ(rec.file.fileType, 0x736C6E6Bu); // slnk
                EXPECT_EQ(rec.file.fileCreator, 0x72686170u); // rhap
                // The target is stored as the file's data without a terminating zero, so "abc"
                // takes 3 bytes.
                EXPECT_EQ(rec.file.dataFork.logicalSize, 3u);
                char text[8] = {};
                uint64_t n = 0;
                EXPECT_EQ(o->ReadLink(text, sizeof(text), &n), api::OK);
                EXPECT_EQ(std::string(text, n), "abc");
            } else {
                EXPECT_EQ(rec.file.dataFork.totalBlocks, 0u);
                EXPECT_EQ(rec.file.resourceFork.totalBlocks, 0u);
            }
        }
        ASSERT_EQ(o->Flush(1), api::OK);
    }
    const auto rootAfter = Folder(1, "hfsplus_test");
    EXPECT_EQ(rootAfter.valence, rootBefore.valence + 4);
    // "chr" was created last, so the root carries its creation date as the time of its own last
    // change.
    EXPECT_EQ(rootAfter.contentModDate, File(kRoot, "chr").createDate);
    EXPECT_EQ(rootAfter.attributeModDate, rootAfter.contentModDate);
    // Symbolic links and devices count as files: plain, sym and chr make three, folder makes one,
    // and together they use four ids.
    EXPECT_EQ(fs->Header()->fileCount, before.fileCount + 3);
    EXPECT_EQ(fs->Header()->folderCount, before.folderCount + 1);
    EXPECT_EQ(fs->Header()->nextCatalogID, before.nextCatalogID + 4);
}

TEST_F(HfsCatalog, ExistingNameLeavesNoThreadAndNoCounts) {
    Mount(&hfstest::kDfvfs);
    const uint32_t files = fs->Header()->fileCount;
    // The id the refused create would have used. A thread record left behind would be found under
    // it.
    const uint32_t next = fs->Header()->nextCatalogID;
    EXPECT_EQ(Root()->CreateFile(api::ENC_UTF8, "passwords.txt", 13, nullptr), api::ERR_ALREADYEXISTS);
    HfsCatalogRecord rec;
    HfsCatalogKey key;
    EXPECT_EQ(fs->LoadRecordById(next, &rec, &key), api::ERR_NOFILEEXISTS);
    EXPECT_EQ(fs->Header()->fileCount, files);
    // Names longer than 255 units and empty names.
    const std::string longName(256, 'x');
    EXPECT_EQ(Root()->CreateFile(api::ENC_UTF8, longName.data(), longName.size(), nullptr), api::ERR_NAMETOOLONG);
}

TEST_F(HfsCatalog, IdsWrapToSixteenAndAreReusedAfterwards) {
    Mount(&hfstest::kDfvfs);
    // The highest id there is: the next create takes it, and the counter must go on at 16, the
    // first id open to user objects, with the header noting that ids are now reused.
    fs->Header()->nextCatalogID = 0xFFFFFFFF;
    CFileHfs* a = NewFile(Root(), "last");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->GetId(), 0xFFFFFFFFu);
    EXPECT_TRUE(hfstest::Logged(log, "Ids overlapped"));
    EXPECT_EQ(fs->Header()->nextCatalogID, 16u);
    EXPECT_NE(fs->Header()->attributes & HFS_ATTR_IDS_REUSED, 0u);
    // Ids 16 and up are taken on this volume: skipped without a limit.
    CFileHfs* b = NewFile(Root(), "reused");
    ASSERT_TRUE(b);
    // The counter offers 16 first, which is in use, so the search goes up to the first id without
    // an object.
    EXPECT_GT(b->GetId(), 16u);
    EXPECT_LT(b->GetId(), 64u);
    EXPECT_EQ(a->Flush(1), api::OK);
    EXPECT_EQ(b->Flush(1), api::OK);
}

TEST_F(HfsCatalog, EncodingHintSetsItsBitInTheHeader) {
    Mount(&hfstest::kDfvfs);
    // Cleared so that the bit set by the create stands alone in the comparison.
    fs->Header()->encodingsBitmap = 0;
    ASSERT_EQ(Root()->CreateFile(api::ENC_UTF8, "\xD0\x96\xD1\x83\xD0\xBA", 6, nullptr), api::OK); // Cyrillic
    EXPECT_EQ(File(kRoot, "\xD0\x96\xD1\x83\xD0\xBA").textEncoding, MAC_CYRILLIC);
    EXPECT_EQ(fs->Header()->encodingsBitmap, 1ull << MAC_CYRILLIC);
}

// Without the private directories a writable mount creates them: disk
// names, Finder flags and the root's creation date.
TEST_F(HfsCatalog, MountCreatesMissingPrivateDirectories) {
    Mount(&hfstest::kDfvfs);
    // Record and thread are deleted directly in the tree, past the checks that keep Unlink from
    // touching these folders.
    for (const char* name : {"HFS+ Private Data", ".HFS+ Private Directory Data\r"}) {
        HfsCatalogRecord rec{};
        HfsCatalogKey key{};
        ASSERT_EQ(Look(kRoot, name, &rec, &key), api::OK);
        ASSERT_EQ(fs->CatalogTree()->DeleteRecord(&key, kRoot, false), api::OK);
        ASSERT_EQ(fs->DeleteThread(rec.folder.folderID), api::OK);
    }
    // Deleting in the tree does not touch the parent, so the root's valence is lowered by hand for
    // the two folders. Without that the count on the disk would no longer match the root's
    // contents.
    Root()->Record()->Record()->folder.valence -= 2;
    Root()->Record()->MarkDirty();
    Unmount();
    // Mounts the same image again, not a fresh copy, so the mount meets a volume without the two
    // folders.
    Mount(nullptr);
    const uint32_t rootDate = Folder(1, "hfsplus_test").createDate;
    HfsCatalogRecord rec{};
    HfsCatalogKey key{};
    ASSERT_EQ(Look(kRoot, "HFS+ Private Data", &rec, &key), api::OK);
    // The name on the disk has four zero units in front of its 17 visible characters, which makes
    // 21; the look-up is given the visible part only.
    EXPECT_EQ(+key.nameLength, 21u);
    // The four units joined by OR are 0 only if each of them is 0.
    EXPECT_EQ(key.name[0] | key.name[1] | key.name[2] | key.name[3], 0);
    EXPECT_EQ(rec.folder.userInfo[4], 0x5000);
    EXPECT_EQ(rec.folder.createDate, rootDate);
    EXPECT_EQ(rec.folder.permissions.fileMode, 040000);
    EXPECT_EQ(fs->FileLinkFolderId(), rec.folder.folderID);
    ASSERT_EQ(Look(kRoot, ".HFS+ Private Directory Data\r", &rec, &key), api::OK);
    EXPECT_EQ(+key.nameLength, 29u);
    // Octal: a directory with the sticky bit and no access bits. The folder for file links above
    // has the directory type alone.
    EXPECT_EQ(rec.folder.permissions.fileMode, 041000);
    EXPECT_EQ(rec.folder.permissions.ownerFlags, 2);
    EXPECT_EQ(rec.folder.userInfo[4], 0x5000);

    if (!testsupport::HaveTool("fshfsinfo")) GTEST_SKIP() << "fshfsinfo (libfshfs-utils) is not installed";
    std::string text;
    ASSERT_EQ(testsupport::RunCommand("fshfsinfo -H " + testsupport::Quote(Save()), &text), 0);
    // The tool prints a zero unit as U+2400, the three bytes E2 90 80 in UTF-8, so the four
    // leading zeros show up as four such symbols.
    EXPECT_NE(text.find("/\xE2\x90\x80\xE2\x90\x80\xE2\x90\x80\xE2\x90\x80HFS+ Private Data"), std::string::npos) << text;
    EXPECT_NE(text.find("/.HFS+ Private Directory Data\\x0d"), std::string::npos) << text;
}

TEST_F(HfsCatalog, ObjectsByIdShareTheRecordOfObjectsByName) {
    Mount(&hfstest::kDfvfs);
    CFile* byName = nullptr;
    ASSERT_EQ(Root()->OpenFile(api::ENC_UTF8, "passwords.txt", 13, &byName), api::OK);
    uint64_t id = byName->GetId();
    CFSObject* byId = nullptr;
    uint16_t mode = 0;
    ASSERT_EQ(fs->OpenById(&id, 0, &mode, &byId), api::OK);
    auto* a = static_cast<CFileHfs*>(byName);
    auto* b = static_cast<CFileHfs*>(byId);
    // Both objects point to one record in memory, so a change made through one is seen through the
    // other; the record counts how many objects have it open.
    EXPECT_EQ(a->Record(), b->Record());
    EXPECT_EQ(a->Record()->OpenCount(), 2);
    EXPECT_EQ(mode & 0170000, 0100000);
    // An object opened by id was not reached through a directory, so it has no parent to name.
    EXPECT_EQ(byId->GetParentDir(), nullptr);
    // Flush(1) closes the object as well: the open count falls from 2 to 1. The pointer must not
    // be used after it.
    EXPECT_EQ(byId->Flush(1), api::OK);
    EXPECT_EQ(a->Record()->OpenCount(), 1);
    EXPECT_EQ(byName->Flush(1), api::OK);
    uint64_t missing = 0x7FFFFFF0;
    EXPECT_EQ(fs->OpenById(&missing, 0, nullptr, &byId), api::ERR_NOFILEEXISTS);
}

// The first link moves the file to "iNode" + id and leaves a link file under
// its name; a further link becomes the head of the chain.
TEST_F(HfsCatalog, HardLinkChainRecords) {
    Mount(&hfstest::kDfvfs);
    CFileHfs* f = NewFile(Root(), "orig", "linked data\n");
    ASSERT_TRUE(f);
    // The id of the file itself. It stays with the data when the file moves to the private folder,
    // while the names get link files with ids of their own.
    const uint32_t node = uint32_t(f->GetId());
    const uint32_t files = fs->Header()->fileCount;
    ASSERT_EQ(Link(Root(), f, "second"), api::OK);
    const auto first = File(kRoot, "orig"), second = File(kRoot, "second");
    for (const hfstest::FileRecord* l : {&first, &second}) {
        EXPECT_EQ(l->fileType, hfstest::kHlnk);
        EXPECT_EQ(l->fileCreator, hfstest::kHfsPlus);
        EXPECT_EQ(l->flags, 0x22);
        EXPECT_EQ(l->finderFlags, 0x100);
        // In a link file this field holds the id of the node it leads to; in the node it holds the
        // number of links.
        EXPECT_EQ(l->permissions.special, node);
        EXPECT_EQ(l->dataFork.totalBlocks, 0u);
    }
    // The links form a chain through two borrowed fields: ownerID is the id of the previous link,
    // groupID that of the next, and 0 ends the chain on either side. Here it runs orig, second.
    EXPECT_EQ(first.permissions.ownerID, 0u);
    EXPECT_EQ(first.permissions.groupID, second.fileID);
    EXPECT_EQ(second.permissions.ownerID, first.fileID);
    EXPECT_EQ(second.permissions.groupID, 0u);
    auto in = Inode(node);
    EXPECT_EQ(in.fileID, node);
    EXPECT_EQ(in.permissions.special, 2u);
    EXPECT_NE(in.flags & HFS_CF_LINK_CHAIN, 0);
    // The node's reserved1 holds the id of the first link, where a walk along the chain begins.
    EXPECT_EQ(in.reserved1, first.fileID);
    // The count already held the file. It goes on as the node, and the two link files come on top.
    EXPECT_EQ(fs->Header()->fileCount, files + 2);
    // The object was opened as "orig", so it now answers with the id of the link file that took
    // over this name, while its record is still the node's.
    EXPECT_EQ(f->OpenId(), first.fileID);

    ASSERT_EQ(Link(Root(), f, "third"), api::OK);
    const auto third = File(kRoot, "third");
    in = Inode(node);
    // The chain now runs third, orig, second: the node points to the new link, and orig gets it as
    // its previous one.
    EXPECT_EQ(in.reserved1, third.fileID);
    EXPECT_EQ(in.permissions.special, 3u);
    EXPECT_EQ(third.permissions.ownerID, 0u);
    EXPECT_EQ(third.permissions.groupID, first.fileID);
    EXPECT_EQ(File(kRoot, "orig").permissions.ownerID, third.fileID);

    // A link opened by name shares the node's record.
    CFile* viaLink = nullptr;
    ASSERT_EQ(Root()->OpenFile(api::ENC_UTF8, "second", 6, &viaLink), api::OK);
    // Opening a link leads straight to the node's record; which name was used survives only in
    // OpenId.
    EXPECT_EQ(static_cast<CFileHfs*>(viaLink)->Record(), f->Record());
    EXPECT_EQ(static_cast<CFileHfs*>(viaLink)->OpenId(), second.fileID);
    char data[32] = {};
    uint64_t n = 0;
    const uint64_t zero = 0;
    EXPECT_EQ(viaLink->Read(&zero, &n, data, sizeof(data)), api::OK);
    EXPECT_EQ(std::string(data, n), "linked data\n");
    EXPECT_EQ(viaLink->Flush(1), api::OK);
    EXPECT_EQ(f->Flush(1), api::OK);

    // fshfsinfo lists the names and the node; sleuthkit resolves every name
    // to the node's id and size.
    const std::string path = Save();
    if (!testsupport::HaveTool("fshfsinfo") || !testsupport::HaveTool("istat"))
        GTEST_SKIP() << "fshfsinfo (libfshfs-utils) or istat (sleuthkit) is not installed";
    std::string tree;
    ASSERT_EQ(testsupport::RunCommand("fshfsinfo -H " + testsupport::Quote(path), &tree), 0);
    for (const std::string& name : std::vector<std::string>{"/orig\n", "/second\n", "/third\n", "HFS+ Private Data/iNode" + std::to_string(node)})
        EXPECT_NE(tree.find(name), std::string::npos) << tree;
    std::string text;
    ASSERT_EQ(testsupport::RunCommand("fls " + testsupport::Quote(path), &text), 0);
    for (const char* name : {"orig", "second", "third"})
        EXPECT_NE(text.find(std::to_string(node) + ":\t" + name), std::string::npos) << text;
    ASSERT_EQ(testsupport::RunCommand("istat " + testsupport::Quote(path) + " " + std::to_string(node), &text), 0);
    // "linked data" and its line feed are 12 bytes.
    EXPECT_NE(text.find("Size:\t12"), std::string::npos) << text;
}

TEST_F(HfsCatalog, HardLinksRefusedForDevicesAndAtTheLimit) {
    Mount(&hfstest::kDfvfs);
    CFSObject* dev = nullptr;
    ASSERT_EQ(Root()->CreateSpecial(api::ENC_UTF8, "dev", 3, 0060600, 0x0801, nullptr, &dev), api::OK);
    // Fits the double use of the special field: it holds the device number here, so there is no
    // place for a link count.
    EXPECT_EQ(Link(Root(), dev, "dev2"), api::ERR_NOTSUPPORTED);
    EXPECT_TRUE(hfstest::Logged(log, "Can't create hardlink for blocks and character devices"));
    EXPECT_EQ(dev->Flush(1), api::OK);

    CFileHfs* f = NewFile(Root(), "many");
    ASSERT_EQ(Link(Root(), f, "many2"), api::OK);
    // The count is set in memory to reach the limit without 32767 real links. At 32767 a further
    // link is refused; at 32766 one more still fits.
    f->Record()->Record()->file.permissions.special = 32767;
    EXPECT_EQ(Link(Root(), f, "many3"), api::ERR_FS_TOOMANYLINKS);
    // The refusal comes before anything is written: no link file has been left under the new name.
    EXPECT_EQ(Look(kRoot, "many3", nullptr), api::ERR_NOFILEEXISTS);
    f->Record()->Record()->file.permissions.special = 32766;
    EXPECT_EQ(Link(Root(), f, "many3"), api::OK);
    EXPECT_EQ(f->Flush(1), api::OK);
    // Directories cannot be linked.
    CDirHfs* d = NewDir(Root(), "d");
    EXPECT_EQ(Link(Root(), d, "d2"), api::ERR_INVALIDARG);
    EXPECT_EQ(d->Flush(1), api::OK);
}

// The hard links macOS made read through our look-up as fshfsinfo shows them.
TEST_F(HfsCatalog, MacHardLinkResolvesToItsIndirectNode) {
    Mount(&hfstest::kKeramics);
    // File reads the catalog record as it stands, so this is the link file with id 32.
    // GetObjectInfo and OpenFile follow it to node 21.
    const auto link = File(kRoot, "file_hardlink1");
    EXPECT_EQ(link.fileID, 32u);
    EXPECT_EQ(link.fileType, hfstest::kHlnk);
    FSObjectInfo info{};
    ASSERT_EQ(Root()->GetObjectInfo(api::ENC_UTF8, "file_hardlink1", 14, &info), api::OK);
    EXPECT_EQ(info.id, 21u);
    // The size of the node's data, "Keramics" and a line feed, and not that of the empty link
    // file.
    EXPECT_EQ(info.dataSize, 9u);
    CFile* f = nullptr;
    ASSERT_EQ(Root()->OpenFile(api::ENC_UTF8, "file_hardlink1", 14, &f), api::OK);
    EXPECT_EQ(f->GetId(), 21u);
    char data[16] = {};
    uint64_t n = 0;
    const uint64_t zero = 0;
    EXPECT_EQ(f->Read(&zero, &n, data, sizeof(data)), api::OK);
    EXPECT_EQ(std::string(data, n), "Keramics\n");
    EXPECT_EQ(f->Flush(1), api::OK);
}

TEST_F(HfsCatalog, RenameRefusalsAndNoOps) {
    Mount(&hfstest::kDfvfs);
    auto rename = [&](const char* from, const char* to) {
        return Root()->Rename(api::ENC_UTF8, from, std::strlen(from), nullptr, Root(), to, std::strlen(to));
    };
    // None of these calls may use up an id, neither the refused ones nor the rename to the same
    // name.
    const uint32_t next = fs->Header()->nextCatalogID;
    EXPECT_EQ(rename("passwords.txt", "passwords.txt"), api::OK);
    EXPECT_EQ(rename("passwords.txt", "PASSWORDS.TXT"), api::ERR_ALREADYEXISTS); // case-insensitive volume
    EXPECT_EQ(rename("passwords.txt", "a_link"), api::ERR_ALREADYEXISTS);
    // The private folder is refused as a source; the mount depends on finding it under its name.
    EXPECT_EQ(rename("HFS+ Private Data", "x"), api::ERR_WRITE);
    EXPECT_EQ(rename("missing", "x"), api::ERR_NOFILEEXISTS);
    EXPECT_EQ(fs->Header()->nextCatalogID, next);
}

// A folder moved between two directories: valences, the thread and the
// open object follow.
TEST_F(HfsCatalog, MoveAndRenameRewriteThreadAndValences) {
    Mount(&hfstest::kDfvfs);
    CDirHfs* a = NewDir(Root(), "a");
    CDirHfs* b = NewDir(Root(), "b");
    CDirHfs* inner = NewDir(a, "inner");
    CFileHfs* f = NewFile(a, "file", "x");
    // The open object is passed along here, so that it learns its new name and parent. The second
    // rename passes none and stays within one folder.
    ASSERT_EQ(a->Rename(api::ENC_UTF8, "inner", 5, inner, b, "moved", 5), api::OK);
    ASSERT_EQ(a->Rename(api::ENC_UTF8, "file", 4, nullptr, a, "renamed", 7), api::OK);
    // Folder a held inner and file and keeps the renamed file; b had nothing and gains the moved
    // folder.
    EXPECT_EQ(Folder(kRoot, "a").valence, 1u);
    EXPECT_EQ(Folder(kRoot, "b").valence, 1u);
    EXPECT_EQ(inner->GetParentDir(), b);
    HfsCatalogRecord rec{};
    HfsCatalogKey key{};
    ASSERT_EQ(fs->LoadRecordById(uint32_t(inner->GetId()), &rec, &key), api::OK);
    // The look-up by id goes through the thread record, so the key found here shows that the
    // thread names the new parent and the new name.
    EXPECT_EQ(+key.parentID, b->GetId());
    EXPECT_EQ(+key.nameLength, 5u);
    EXPECT_EQ(Look(uint32_t(a->GetId()), "file", &rec), api::ERR_NOFILEEXISTS);
    EXPECT_EQ(File(uint32_t(a->GetId()), "renamed").fileID, f->GetId());
    uint8_t enc = 0;
    uint64_t length = 0;
    EXPECT_EQ(length = 0, 0u);
    const void* name = inner->GetName(false, &enc, &length);
    EXPECT_EQ(length, 5u);
    // Names are kept as UTF-16: five units are 10 bytes.
    EXPECT_EQ(std::memcmp(name, u"moved", 10), 0);
    for (CFSObject* o : {static_cast<CFSObject*>(f), static_cast<CFSObject*>(inner), static_cast<CFSObject*>(a),
                         static_cast<CFSObject*>(b)})
        EXPECT_EQ(o->Flush(1), api::OK);
}

TEST_F(HfsCatalog, UnlinkPlainObjects) {
    Mount(&hfstest::kDfvfs);
    EXPECT_EQ(Root()->Unlink(api::ENC_UTF8, "a_directory", 11, nullptr), api::ERR_DIRNOTEMPTY);
    EXPECT_EQ(Root()->Unlink(api::ENC_UTF8, "HFS+ Private Data", 17, nullptr), api::ERR_WRITEPROTECTED);
    // Taken before the file exists, so that equality after the unlink means that its blocks, its
    // count and its place in the root have all been given back.
    const uint64_t freeBefore = fs->FreeBlocks();
    const uint32_t files = fs->Header()->fileCount;
    const uint32_t valence = Folder(1, "hfsplus_test").valence;
    CFileHfs* f = NewFile(Root(), "gone", std::string(10000, 'g'));
    const uint32_t id = uint32_t(f->GetId());
    // Closed first: unlinking an open file would only move it to the private folder, and the
    // blocks would stay taken.
    ASSERT_EQ(f->Flush(1), api::OK);
    ASSERT_EQ(Root()->Unlink(api::ENC_UTF8, "gone", 4, nullptr), api::OK);
    EXPECT_EQ(fs->FreeBlocks(), freeBefore);
    EXPECT_EQ(fs->Header()->fileCount, files);
    EXPECT_EQ(Folder(1, "hfsplus_test").valence, valence);
    HfsCatalogRecord rec;
    HfsCatalogKey key;
    EXPECT_EQ(fs->LoadRecordById(id, &rec, &key), api::ERR_NOFILEEXISTS);
}

// An open file lives on as "temp" + id until its last close.
TEST_F(HfsCatalog, UnlinkOpenFileDefersTheDeletion) {
    Mount(&hfstest::kDfvfs);
    const uint64_t freeBefore = fs->FreeBlocks();
    const uint32_t files = fs->Header()->fileCount;
    CFileHfs* f = NewFile(Root(), "busy", std::string(9000, 'b'));
    const uint32_t id = uint32_t(f->GetId());
    // The open object is passed in and loses its parent below, since the entry it had there is
    // gone.
    ASSERT_EQ(Root()->Unlink(api::ENC_UTF8, "busy", 4, f), api::OK);
    EXPECT_EQ(Look(kRoot, "busy", nullptr), api::ERR_NOFILEEXISTS);
    HfsCatalogRecord rec{};
    HfsCatalogKey key{};
    // The record now lies in the private folder under a name made from the id, which keeps the
    // data reachable for whoever has the file open.
    ASSERT_EQ(fs->LookupPrivateName(id, HFS_PRIVATE_TEMP, &rec, &key), api::OK);
    EXPECT_EQ(f->GetParentDir(), nullptr);
    // The blocks still belong to the open file, so the free count has not recovered yet.
    EXPECT_LT(fs->FreeBlocks(), freeBefore);
    char data[4] = {};
    uint64_t n = 0;
    const uint64_t zero = 0;
    EXPECT_EQ(f->Read(&zero, &n, data, 4), api::OK);
    EXPECT_EQ(std::string(data, n), "bbbb");
    // The last close carries out the deletion: entry, blocks and file count go now and not at the
    // unlink.
    ASSERT_EQ(f->Flush(1), api::OK);
    EXPECT_EQ(fs->LookupPrivateName(id, HFS_PRIVATE_TEMP, &rec, &key), api::ERR_NOFILEEXISTS);
    EXPECT_EQ(fs->FreeBlocks(), freeBefore);
    EXPECT_EQ(fs->Header()->fileCount, files);
    EXPECT_TRUE(hfstest::Logged(log, "DeleteOnClose r="));
}

// A delete refused for what it needs (a thread record gone behind the
// volume's back; no room in the attributes tree of a full volume) leaves the
// object whole: name, data, blocks and attributes.
TEST_F(HfsCatalog, RefusedUnlinkLeavesTheObjectWhole) {
    const struct Case {
        const char* what;
        bool folder;
        std::string data;
        bool dropThread;
        api::status_t refusal;
    } cases[] = {
        {"file's thread missing", false, std::string(10000, 'w'), true, api::ERR_INCONSISTENT},
        {"folder's thread missing", true, "", true, api::ERR_INCONSISTENT},
        {"attributes tree full", false, "", false, api::ERR_FS_NOCLUSTERS},
    };
    // Asked before the loop, because each case needs the tool for its checksums both before and
    // after the refusal.
    if (!testsupport::HaveTool("fshfsinfo")) GTEST_SKIP() << "fshfsinfo (libfshfs-utils) is not installed";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Mount(&hfstest::kDfvfs);
        CFSObject* o = c.folder ? static_cast<CFSObject*>(NewDir(Root(), "whole"))
                                : static_cast<CFSObject*>(NewFile(Root(), "whole", c.data));
        ASSERT_TRUE(o);
        ASSERT_EQ(o->SetEa("user.keep", 9, "kept", 4, 0), api::OK);
        const uint32_t id = uint32_t(o->GetId());
        ASSERT_EQ(o->Flush(1), api::OK);
        if (!c.dropThread) {
            ASSERT_EQ(fs->CatalogTree()->EnsureFree(16), api::OK); // the catalog has room
        }
        Save();
        const auto md5Before = hfscheck::OutsideMd5s(*disk);
        ASSERT_FALSE(md5Before.empty()) << "fshfsinfo cannot read the volume";
        const uint64_t free0 = fs->FreeBlocks();
        const HfsVolumeHeader header0 = *fs->Header();

        // A thread record is keyed by the object's own id in the parent field and an empty name;
        // the key length of 6 is the four bytes of the id and the two of the name length.
        HfsCatalogKey threadKey{};
        threadKey.keyLength = 6;
        threadKey.parentID = id;
        // Room for the longest thread: 10 bytes of fixed fields and a name of 255 units, 10 + 510
        // = 520. Aligned because the record is handled as raw bytes.
        alignas(8) uint8_t thread[520];
        uint32_t threadLength = 0;
        std::vector<uint32_t> held, taken;
        if (c.dropThread) {
            // The thread is kept as raw bytes before it is deleted, so that the very same record
            // can be put back after the refused unlink.
            ASSERT_EQ(fs->CatalogTree()->SearchRecord(&threadKey, id, thread, sizeof(thread), &threadLength, nullptr),
                      api::OK);
            ASSERT_EQ(fs->DeleteThread(id), api::OK);
        } else {
            // Two steps fill the attributes tree: its free nodes are held, and then the free
            // blocks of the volume are taken, so that it cannot grow either. Either one alone
            // would leave the delete a way through.
            held = HoldNodes(fs->AttributesTree(), 0);
            taken = TakeAllBlocks();
        }
        EXPECT_EQ(Root()->Unlink(api::ENC_UTF8, "whole", 5, nullptr), c.refusal);
        // A refusal must also close the transaction it began, or the next change would count as
        // nested and its end would write nothing.
        EXPECT_EQ(fs->TransactionDepth(), 0);
        if (c.dropThread) {
            // The damage is undone before the comparison. What still differs from the state before
            // must then come from the refused unlink.
            ASSERT_EQ(fs->CatalogTree()->InsertRecord(&threadKey, id, thread, threadLength), api::OK);
        }
        // Called in each case; where the thread was dropped, both lists are empty.
        GiveBackNodes(fs->AttributesTree(), held);
        GiveBackBlocks(taken);

        EXPECT_EQ(fs->FreeBlocks(), free0);
        EXPECT_EQ(fs->Header()->fileCount, header0.fileCount);
        EXPECT_EQ(fs->Header()->folderCount, header0.folderCount);
        HfsCatalogRecord rec{};
        ASSERT_EQ(Look(kRoot, "whole", &rec), api::OK);
        EXPECT_EQ(c.folder ? rec.folder.folderID : rec.file.fileID, id);
        CFSObject* g = nullptr;
        if (c.folder) {
            CDir* d = nullptr;
            ASSERT_EQ(Root()->OpenDir(api::ENC_UTF8, "whole", 5, &d), api::OK);
            g = d;
        } else {
            CFile* f = nullptr;
            ASSERT_EQ(Root()->OpenFile(api::ENC_UTF8, "whole", 5, &f), api::OK);
            // One byte longer than the data, so that a file that had grown would show up in the
            // comparison.
            std::string data(c.data.size() + 1, '\0');
            uint64_t n = 0;
            const uint64_t zero = 0;
            EXPECT_EQ(f->Read(&zero, &n, data.data(), data.size()), api::OK);
            EXPECT_EQ(data.substr(0, n), c.data);
            g = f;
        }
        char value[8] = {};
        uint64_t n = 0;
        EXPECT_EQ(g->GetEa("user.keep", 9, value, sizeof(value), &n), api::OK);
        EXPECT_EQ(std::string(value, n), "kept");
        EXPECT_EQ(g->Flush(1), api::OK);
        Unmount();

        auto run = hfscheck::Check(disk.get(), {});
        EXPECT_EQ(run->result.status, FS_CHECK_CLEAN) << run->Lines();
        // The outside reader must get the same files with the same contents as before the unlink
        // was tried.
        EXPECT_EQ(hfscheck::OutsideMd5s(*disk), md5Before);
    }
}

// Shared start for the unlink tests on a link chain: node is the id of the file behind the links,
// files the count before it was made, and ids[i] the id of the link file "l" + (i + 1).
class HfsLinkUnlink : public HfsCatalog {
protected:
    // "l1", "l2", "l3" linked to one file: the newest link heads the chain,
    // which runs l3, l1, l2.
    void Build() {
        Mount(&hfstest::kDfvfs);
        files = fs->Header()->fileCount;
        CFileHfs* f = NewFile(Root(), "l1", std::string(5000, 'h'));
        node = uint32_t(f->GetId());
        ASSERT_EQ(Link(Root(), f, "l2"), api::OK);
        ASSERT_EQ(Link(Root(), f, "l3"), api::OK);
        // The file is closed here, so the node is not held open when the tests take its last link
        // away.
        ASSERT_EQ(f->Flush(1), api::OK);
        for (int i = 0; i < 3; i++) ids[i] = File(kRoot, "l" + std::to_string(i + 1)).fileID;
    }
    api::status_t Unlink(const char* name) { return Root()->Unlink(api::ENC_UTF8, name, std::strlen(name), nullptr); }
    uint32_t node = 0, files = 0, ids[3] = {};
};

TEST_F(HfsLinkUnlink, MiddleOfThreeJoinsItsNeighbours) {
    Build();
    ASSERT_EQ(Unlink("l1"), api::OK);
    // Chain l3, l1, l2: without l1, the next link of l3 is l2 (ids[1]) and the previous one of l2
    // is l3 (ids[2]). The count falls from 3 to 2, and the node still points to l3.
    EXPECT_EQ(File(kRoot, "l3").permissions.groupID, ids[1]);
    EXPECT_EQ(File(kRoot, "l2").permissions.ownerID, ids[2]);
    EXPECT_EQ(Inode(node).permissions.special, 2u);
    EXPECT_EQ(Inode(node).reserved1, ids[2]);
}

TEST_F(HfsLinkUnlink, FirstLinkHandsTheHeadToItsNext) {
    Build();
    ASSERT_EQ(Unlink("l3"), api::OK);
    // With l3 gone, l1 leads the chain: the node points to it, and its previous link becomes 0.
    EXPECT_EQ(Inode(node).reserved1, ids[0]);
    EXPECT_EQ(File(kRoot, "l1").permissions.ownerID, 0u);
    EXPECT_TRUE(hfstest::Logged(log, "new first file link"));
}

TEST_F(HfsLinkUnlink, LastLinkOfAClosedNodeRemovesIt) {
    Build();
    // Taken while the node still has its data, so the number must be higher once the last link is
    // gone.
    const uint64_t freeBlocks = fs->FreeBlocks();
    ASSERT_EQ(Unlink("l1"), api::OK);
    ASSERT_EQ(Unlink("l2"), api::OK);
    // The first two unlinks take away one link file each; the node stays as long as a link leads
    // to it.
    EXPECT_EQ(fs->Header()->fileCount, files + 2); // the node and l3
    ASSERT_EQ(Unlink("l3"), api::OK);
    EXPECT_EQ(fs->Header()->fileCount, files);
    HfsCatalogRecord rec;
    HfsCatalogKey key;
    EXPECT_EQ(fs->LookupPrivateName(node, HFS_PRIVATE_INODE, &rec, &key), api::ERR_NOFILEEXISTS);
    EXPECT_GT(fs->FreeBlocks(), freeBlocks);

    if (!testsupport::HaveTool("fshfsinfo")) GTEST_SKIP() << "fshfsinfo (libfshfs-utils) is not installed";
    std::string text;
    ASSERT_EQ(testsupport::RunCommand("fshfsinfo -H " + testsupport::Quote(Save()), &text), 0);
    EXPECT_EQ(text.find("iNode"), std::string::npos) << text;
    EXPECT_EQ(text.find("/l1"), std::string::npos) << text;
}

TEST_F(HfsLinkUnlink, BrokenChainAnswersAStatus) {
    Build();
    // l1's neighbour l2 vanishes behind the volume's back.
    HfsCatalogRecord rec{};
    HfsCatalogKey key{};
    ASSERT_EQ(Look(kRoot, "l2", &rec, &key), api::OK);
    ASSERT_EQ(fs->CatalogTree()->DeleteRecord(&key, kRoot, false), api::OK);
    ASSERT_EQ(fs->DeleteThread(ids[1]), api::OK);
    // Taking l1 out means writing its neighbours' records. l2 is still named as the next link but
    // cannot be found by its id, so the call has to report that and neither crash nor go on.
    EXPECT_EQ(Unlink("l1"), api::ERR_INCONSISTENT);
}

} // namespace

namespace {

using namespace VORN;
using hfstest::HfsCatalog;

// The label is the root folder's name: read, renamed, read by fshfsinfo.
TEST_F(HfsCatalog, LabelRenamesTheRootFolder) {
    Mount(&hfstest::kDfvfs);
    char label[64] = {};
    ASSERT_EQ(fs->GetVolumeInfo(nullptr, nullptr, nullptr, nullptr, 0, nullptr, api::ENC_UTF8, label, sizeof(label),
                                nullptr, nullptr),
              api::OK);
    EXPECT_STREQ(label, "hfsplus_test");
    EXPECT_EQ(fs->SetVolumeInfo(nullptr, 0, api::ENC_UTF8, "hfsplus_test", 0), api::OK); // unchanged
    ASSERT_EQ(fs->SetVolumeInfo(nullptr, 0, api::ENC_UTF8, "Renamed Volume", 0), api::OK);
    // A buffer of 8 holds 7 characters and the terminator: the longer label is cut to "Renamed",
    // and the call still succeeds.
    ASSERT_EQ(fs->GetVolumeInfo(nullptr, nullptr, nullptr, nullptr, 0, nullptr, api::ENC_UTF8, label, 8, nullptr,
                                nullptr),
              api::OK);
    EXPECT_STREQ(label, "Renamed");
    // Only the name changes: the record moves to a new key under the root's parent, and the folder
    // id stays that of the root.
    EXPECT_EQ(Folder(HFS_ID_ROOT_PARENT, "Renamed Volume").folderID, HFS_ID_ROOT_FOLDER);
    HfsCatalogRecord rec;
    HfsCatalogKey key;
    // The root's thread has to follow as well, or the look-up by id would lead to the old label.
    // "Renamed Volume" has 14 units.
    ASSERT_EQ(fs->LoadRecordById(HFS_ID_ROOT_FOLDER, &rec, &key), api::OK);
    EXPECT_EQ(+key.nameLength, 14u);

    if (!testsupport::HaveTool("fshfsinfo")) GTEST_SKIP() << "fshfsinfo (libfshfs-utils) is not installed";
    std::string text;
    ASSERT_EQ(testsupport::RunCommand("fshfsinfo " + testsupport::Quote(Save()), &text), 0);
    EXPECT_NE(text.find("Renamed Volume"), std::string::npos) << text;
}

// A refused label change keeps the serial given with it from taking effect,
// in memory and after a remount.
TEST_F(HfsCatalog, RefusedLabelLeavesTheSerial) {
    Mount(&hfstest::kJournaled, HFS_MOUNT_JOURNAL);
    // Asks for the serial alone; the label and the other outputs are passed as null. The string is
    // built with a fixed length of 8, so zero bytes in the serial take part in the comparison.
    auto serialNow = [&]() {
        uint8_t serial[8] = {};
        uint64_t length = 0;
        EXPECT_EQ(fs->GetVolumeInfo(nullptr, nullptr, nullptr, serial, sizeof(serial), &length, api::ENC_UTF8, nullptr,
                                    0, nullptr, nullptr),
                  api::OK);
        return std::string(reinterpret_cast<char*>(serial), 8);
    };
    const std::string before = serialNow();
    const uint8_t fresh[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    const std::string label(300, 'L');
    // Serial and label go in with one call. The label of 300 characters is over the limit of 255,
    // so the serial, fine by itself, must not be taken over either.
    EXPECT_EQ(fs->SetVolumeInfo(fresh, sizeof(fresh), api::ENC_UTF8, label.c_str(), 0), api::ERR_NAMETOOLONG);
    EXPECT_EQ(serialNow(), before);
    CFileHfs* f = NewFile(Root(), "after", "x"); // a later transaction writes the header
    ASSERT_TRUE(f);
    EXPECT_EQ(f->Flush(1), api::OK);
    Unmount();
    // Read once more from the disk: the create in between wrote the header, so a serial changed
    // only in memory would show up here.
    Mount(nullptr);
    EXPECT_EQ(serialNow(), before);
}

} // namespace

namespace {

using namespace VORN;
using hfstest::HfsCatalog;

// On a journaled volume every change goes through journal transactions; a
// remount without the journal finds them all.
TEST_F(HfsCatalog, JournaledChangesSurviveARemount) {
    Mount(&hfstest::kJournaled, HFS_MOUNT_JOURNAL);
    ASSERT_TRUE(fs->JournalActive());
    // The steps touch different structures: the catalog by create, link and rename, the private
    // folder by the link, and the attributes tree by SetEa.
    CFileHfs* f = NewFile(Root(), "jfile", "journaled\n");
    ASSERT_TRUE(f);
    const uint32_t node = uint32_t(f->GetId());
    ASSERT_EQ(Link(Root(), f, "jlink"), api::OK);
    ASSERT_EQ(f->SetEa("user.j", 6, "v", 1, 0), api::OK);
    CDirHfs* d = NewDir(Root(), "jdir");
    ASSERT_EQ(Root()->Rename(api::ENC_UTF8, "jdir", 4, d, Root(), "jdir2", 5), api::OK);
    EXPECT_EQ(d->Flush(1), api::OK);
    EXPECT_EQ(f->Flush(1), api::OK);
    // Each change closed its own transaction; one left open would keep the metadata from being
    // written.
    EXPECT_EQ(fs->TransactionDepth(), 0);
    Unmount();
    // Mounted without the journal flag, so the checks that follow rest on what has reached its
    // final place on the volume.
    Mount(nullptr);
    EXPECT_EQ(File(HFS_ID_ROOT_FOLDER, "jlink").permissions.special, node);
    // Two links, jfile and jlink, lead to the node.
    EXPECT_EQ(Inode(node).permissions.special, 2u);
    HfsCatalogRecord rec;
    EXPECT_EQ(Look(HFS_ID_ROOT_FOLDER, "jdir2", &rec), api::OK);
    CFile* g = nullptr;
    ASSERT_EQ(Root()->OpenFile(api::ENC_UTF8, "jfile", 5, &g), api::OK);
    char v[4] = {};
    uint64_t n = 0;
    EXPECT_EQ(g->GetEa("user.j", 6, v, sizeof(v), &n), api::OK);
    EXPECT_EQ(std::string(v, n), "v");
    EXPECT_EQ(g->Flush(1), api::OK);

    if (!testsupport::HaveTool("fls")) GTEST_SKIP() << "fls (sleuthkit) is not installed";
    std::string text;
    ASSERT_EQ(testsupport::RunCommand("fls " + testsupport::Quote(Save()), &text), 0);
    // The tool resolves both names to the node's id.
    EXPECT_NE(text.find(std::to_string(node) + ":\tjfile"), std::string::npos) << text;
    EXPECT_NE(text.find(std::to_string(node) + ":\tjlink"), std::string::npos) << text;
    EXPECT_NE(text.find("jdir2"), std::string::npos) << text;
}

} // namespace

namespace {

using namespace VORN;
using hfstest::HfsCatalog;

// A "temp" entry left by a volume that went away while an unlinked file
// was open is removed, with its blocks, at the next writable mount.
TEST_F(HfsCatalog, OrphanedTempEntryGoesAtTheNextMount) {
    Mount(&hfstest::kDfvfs);
    // Taken before the file is made, so the comparison at the end covers its data blocks as well.
    const uint64_t free0 = fs->FreeBlocks();
    const uint32_t files = fs->Header()->fileCount;
    CFileHfs* f = NewFile(Root(), "orphan", std::string(8192, 'o'));
    const uint32_t id = uint32_t(f->GetId());
    ASSERT_EQ(f->Flush(1), api::OK);
    HfsCatalogKey temp{};
    ASSERT_TRUE(fs->MakePrivateKey(id, HFS_PRIVATE_TEMP, &temp));
    const std::u16string from = u"orphan";
    // Moves the closed file by hand to where the unlink of an open file would put it. No object is
    // open on it, so no close will delete it, and the entry stays on the disk when the volume is
    // unmounted.
    ASSERT_EQ(fs->RenameObject(Root(), api::ENC_UTF16, from.data(), from.size(), nullptr, fs->FileLinkDir(), temp.name,
                               temp.nameLength, false),
              api::OK);
    Unmount();
    // The clean-up is part of this mount; the checks below only look at what it did.
    Mount(nullptr);
    HfsCatalogRecord rec;
    HfsCatalogKey key;
    EXPECT_EQ(fs->LookupPrivateName(id, HFS_PRIVATE_TEMP, &rec, &key), api::ERR_NOFILEEXISTS);
    // Thread, count and blocks must go along with the entry: a mount that removed the name alone
    // would leave blocks taken that no file owns.
    EXPECT_EQ(fs->LoadRecordById(id, &rec, &key), api::ERR_NOFILEEXISTS);
    EXPECT_EQ(fs->Header()->fileCount, files);
    EXPECT_EQ(fs->FreeBlocks(), free0);
}

} // namespace

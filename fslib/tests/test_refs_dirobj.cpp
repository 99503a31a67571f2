// ReFS v3 file and directory objects over the node test volume: files
// created, written across extents, read back after reopening and mapped;
// every special type made and reported; look-up errors; unlinks of open
// objects; enumeration resumed from a saved position with hidden and
// unlinked entries passed over; creations rolled back and retried by the
// frame; corrupt name rows answering statuses.
#include <cstdio>
#include <random>
#include <set>
#include "core/strings.h"
#include "fslib/refsfileobj.h"
#include "fslib/upcase.h"
#include "refs_fsnode_fixture.h"
#include "sanitized.h"

namespace {

using namespace VORN;
using namespace refsnodetest;

constexpr uint8_t kUtf8 = uint8_t(api::ENC_UTF8);

// The fixture is itself the volume that the objects call back into, so a test can steer a commit,
// a name comparison or an orphan move through the fields at the end of the class and then look at
// what was recorded.
class RefsObjects : public RefsFsNodeData, public CRefsObjectVolume {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(RefsFsNodeData::SetUp());
        // GetNode hands out a counted reference that is needed just for Init. PutNode gives it
        // back afterwards, and the count the root object holds keeps the node in the map, which is
        // why later tests expect a map of size 1 once their own objects are closed.
        CRefsNode* node = GetNode(0, REFS_ROOT_DIRECTORY_ID);
        root = CFSObject::New<CDirRefs>(&mm, static_cast<CRefsObjectVolume*>(this));
        ASSERT_EQ(root->Init(tr.get(), node, nullptr, nullptr, 0, false, false), api::OK);
        PutNode(node);
        ASSERT_EQ(tr->Commit(), api::OK);
    }
    // Objects go before nodes, and nodes before the base class takes down the tables they stand
    // on. The orphan directory is closed first because the fixture holds it separately from the
    // root's tree.
    void TearDown() override {
        if (orphans) {
            CloseTree(orphans);
            if (orphans->Flush(1)) orphans->Destroy();
            orphans = nullptr;
        }
        if (root) {
            CloseTree(root);
            root->Destroy();
        }
        root = nullptr;
        // Nodes whose objects are gone but still referenced by children.
        while (!map.empty()) {
            CRefsNode* n = map.begin()->second;
            map.erase(map.begin());
            // Reference counts are ignored here, unlike in PutNode. Each node leaves the map and
            // is deleted once, so the parent that ReleaseTables returns is not followed: it either
            // has its own turn in this loop or has already had it.
            if (CRefsNode* parent = n->ReleaseTables()) (void)parent;
            delete n;
        }
        RefsFsNodeData::TearDown();
    }

    // Every object a test left open, closed as the volume's unmount would.
    static void CloseTree(CFSObject* dir) {
        // Kind 2 is files and kind 1 directories, so the files of a directory close first and each
        // subdirectory is emptied by the recursion before it closes itself. The loop asks for the
        // first open child again each time because a closed child leaves the list.
        for (uint8_t kind : {uint8_t(2), uint8_t(1)})
            while (CFSObject* c = dir->FirstOpenChild(kind)) {
                if (kind == 1) CloseTree(c);
                // A Flush(1) that succeeds closes the object, and the pointer must not be used
                // after it. Destroy is called just for a non-zero status, when the object is still
                // there.
                if (c->Flush(1)) c->Destroy();
            }
    }

    // The volume.
    CmsTrCtx* Context() override { return tr.get(); }
    // The letter is recorded before the outcome is known, so a refused commit shows up in the
    // string as well. While failCommits is above zero a call uses up one refusal and leaves the
    // transaction uncommitted, which the caller sees as a full log.
    api::status_t Commit(bool durable) override {
        commits += durable ? "D" : "c";
        if (failCommits) {
            --failCommits;
            return REFS_LOG_FULL;
        }
        return tr->Commit();
    }
    api::status_t End() override { return tr->End(); }
    // Nothing is freed here, the call is just counted. Whether the retry after it succeeds depends
    // on failCommits alone: with 1 the second attempt commits, with 2 it is refused too.
    api::status_t FlushForSpace() override {
        ++flushes;
        return api::OK;
    }
    api::IMemoryManager* MemoryManager() override { return &mm; }
    api::IStringManager* StringManager() override { return &sm; }
    api::ILog* Log() override { return nullptr; }
    CmsStreamVolume* StreamVolume() override { return &data; }
    // Nodes are keyed by file number and directory id, and a directory's own node uses file number
    // 0. A node already in the map gains a count, while a new one is handed out with the count it
    // is built with. Either way the caller owes one PutNode.
    CRefsNode* GetNode(uint64_t fileNumber, uint64_t directoryId) override {
        auto it = map.find({fileNumber, directoryId});
        if (it != map.end()) {
            it->second->AddRef();
            return it->second;
        }
        auto* n = new CRefsNode(&mm, this, fileNumber, directoryId);
        map[{fileNumber, directoryId}] = n;
        return n;
    }
    // Takes no count, so the result must not be given to PutNode on the strength of this call.
    // Tests use it to ask whether a directory's node is still held by something.
    CRefsNode* FindNode(uint64_t fileNumber, uint64_t directoryId) override {
        auto it = map.find({fileNumber, directoryId});
        return it == map.end() ? nullptr : it->second;
    }
    // DropRef answers true for the last count. The node then leaves the map while its numbers can
    // still be read, gives up its tables and is deleted. ReleaseTables returns the parent whose
    // count the child held, so the loop drops that one next and climbs until a node is still in
    // use or there is no parent.
    void PutNode(CRefsNode* node) override {
        while (node && node->DropRef()) {
            map.erase({node->FileNumber(), node->DirectoryId()});
            CRefsNode* parent = node->ReleaseTables();
            delete node;
            node = parent;
        }
    }
    // The counter is raised before it is returned, so the first directory a test creates gets
    // 0x701. It is not part of the transaction, and a creation that is rolled back does not return
    // its id.
    uint64_t NextDirectoryId() override { return ++directoryIds; }
    // The length counts a final terminator, which the loop leaves out by stopping at i + 1 <
    // length. For "docs/b" it is 7, giving 6 units and a block of 8 + 12 + 2 = 22 bytes: the tag,
    // the units in little-endian order and a zero unit. The block passes to the caller through
    // out.
    api::status_t MakeLinkData(const char* target, uint64_t length, void** out, uint64_t* size) override {
        if (!target || !length) return api::ERR_INVALIDARG;
        std::u16string units;
        for (uint64_t i = 0; i + 1 < length; ++i) units.push_back(char16_t(uint8_t(target[i])));   // ASCII targets
        auto* b = static_cast<uint8_t*>(mm.Alloc(8 + 2 * units.size() + 2, 0));
        std::memcpy(b, "IntxLNK\x01", 8);
        for (size_t i = 0; i <= units.size(); ++i) api::PutLe16(b + 8 + 2 * i, i < units.size() ? units[i] : 0);
        *out = b;
        *size = 8 + 2 * units.size() + 2;
        return api::OK;
    }
    // With exactNames off, the letters a to z are folded to upper case, so 0x61 compares as 0x41.
    // Other units compare as they are. With it on, a change of case counts as a different name,
    // which lets a rename that changes nothing else go ahead.
    bool SameName(const uint16_t* a, const uint16_t* b, uint32_t units) override {
        for (uint32_t i = 0; i < units; ++i) {
            const uint16_t x = a[i], y = b[i];
            const auto up = [](uint16_t c) { return uint16_t(c >= 'a' && c <= 'z' ? c - 32 : c); };
            if (exactNames ? x != y : up(x) != up(y)) return false;
        }
        return true;
    }
    api::status_t MoveToOrphans(CDirRefs* source, const uint16_t* name, uint32_t units, CRefsNode* node) override {
        // The id is noted before the refusal is considered, so a test can see that a move was
        // asked for even when it was turned down.
        orphaned.push_back(node->PackedId());
        if (refuseOrphans) return api::ERR_NOTSUPPORTED;
        return RefsMoveToOrphans(root, &orphans, source, name, units, node);
    }

    // The function returns a value, so it can use just the non-fatal form of the check. After a
    // failed creation it returns a null pointer, and the test goes on.
    CFile* NewFile(CDir* dir, const char* name) {
        CFile* f = nullptr;
        EXPECT_EQ(dir->CreateFile(kUtf8, name, std::strlen(name), &f), api::OK) << name;
        return f;
    }
    // The loop depends on api::OK being zero. It stops at the first other status, which must be
    // the ordinary end of the listing. A corrupt row or other error therefore fails the test
    // instead of passing as a short list.
    std::vector<std::string> List(CDir* dir, uint64_t options = 0) {
        std::vector<std::string> names;
        CEntryNumerator* e = nullptr;
        EXPECT_EQ(dir->OpenEnumerator(&e, options), api::OK);
        FSObjectInfo info;
        api::status_t st;
        while (!(st = dir->FindNext(e, &info))) names.push_back(Utf8(info));
        EXPECT_EQ(st, api::ERR_NOFILEEXISTS);
        e->Destroy();
        return names;
    }
    // Each 16-bit unit is narrowed to one char, which gives the right text for ASCII names such as
    // those the tests use.
    static std::string Utf8(const FSObjectInfo& info) {
        std::string s;
        for (uint16_t i = 0; i < info.longNameLength; ++i) s.push_back(char(info.longName[i]));
        return s;
    }

    core::StringManager sm{&mm, nullptr};
    CDirRefs* root = nullptr;
    // Holds the nodes as raw pointers. PutNode deletes one when its last count goes, and TearDown
    // deletes whatever is left.
    std::map<std::pair<uint64_t, uint64_t>, CRefsNode*> map;
    uint64_t directoryIds = 0x700;
    // failCommits is the number of coming commits to refuse and counts down to zero by itself. The
    // flushes counter is not reset between the steps of a test, so expected values add up.
    uint32_t failCommits = 0, flushes = 0;
    std::string commits;
    std::vector<uint64_t> orphaned;
    bool exactNames = false, refuseOrphans = false;
    CDirRefs* orphans = nullptr;   // the volume's "$Orphan", held with a count of its own
};

TEST_F(RefsObjects, FilesWriteAcrossExtentsAndReadBackAfterReopening) {
    CFile* f = NewFile(root, "a.txt");
    ASSERT_NE(f, nullptr);
    const Bytes body = Pattern(5 * 4096 + 77, 5);
    uint64_t at = 300, done = 0;
    ASSERT_EQ(f->Write(&at, &done, body.data(), body.size()), api::OK);
    EXPECT_EQ(done, body.size());
    uint64_t size = 0, allocated = 0, valid = 0;
    ASSERT_EQ(f->GetSize(&size, &allocated, &valid), api::OK);
    // The body is 5 * 4096 + 77 = 20557 bytes, written from 300, so the file ends at 20857. That
    // is past five clusters (20480) and takes a sixth, hence 6 * 4096 allocated.
    EXPECT_EQ(size, 300 + body.size());
    EXPECT_EQ(allocated, 6u * 4096);

    // Nothing written touches nothing.
    const Tables before = DumpAll();
    // Emptied so that the empty string below proves that the zero-length write did not even try to
    // commit. The table dump alone could not tell that from a commit without changes.
    commits.clear();
    ASSERT_EQ(f->Write(&at, &done, body.data(), 0), api::OK);
    EXPECT_EQ(done, 0u);
    EXPECT_EQ(commits, "");
    EXPECT_EQ(DumpAll(), before);

    FsMapInfo map{};
    // Offset 4101 lies 5 bytes into the file's second cluster, so the device offset must keep that
    // remainder of 5. The matching place in body is 4101 - 300 = 3801, since the file's first 300
    // bytes were not written by this test.
    uint64_t mapAt = 4096 + 5, mapLength = 10;
    ASSERT_EQ(f->GetMap(&mapAt, &mapLength, 0, &map), api::OK);
    ASSERT_GE(map.deviceOffset, 0);
    EXPECT_EQ(uint64_t(map.deviceOffset) % 4096, 5u);
    Bytes raw(16);
    const uint64_t dev = uint64_t(map.deviceOffset);
    ASSERT_EQ(data.dev.ReadBytes(&dev, raw.data(), raw.size(), 0), api::OK);
    EXPECT_EQ(raw, Bytes(body.begin() + (4096 + 5 - 300), body.begin() + (4096 + 5 - 300) + 16));
    // Offset 262144 is far beyond the 24576 bytes allocated. Mapping it still answers OK and
    // reports a hole, not an error.
    uint64_t holeAt = 64 * 4096;
    ASSERT_EQ(f->GetMap(&holeAt, &mapLength, 0, &map), api::OK);
    EXPECT_EQ(map.deviceOffset, FS_MAP_HOLE);

    EXPECT_EQ(f->GetName(false, nullptr, nullptr), nullptr);
    const uint64_t id = f->GetId();
    ASSERT_EQ(f->Flush(1), api::OK);   // closes

    CFile* again = nullptr;
    ASSERT_EQ(root->OpenFile(kUtf8, "a.txt", 5, &again), api::OK);
    EXPECT_EQ(again->GetId(), id);
    // The buffer is 10 bytes longer than the file, so a count equal to size shows that the read
    // stops at the end of the file. The filler 0xEE would show up if the unwritten first 300 bytes
    // were left alone and not returned as zeros.
    Bytes back(size + 10, 0xEE);
    at = 0;
    ASSERT_EQ(again->Read(&at, &done, back.data(), back.size()), api::OK);
    ASSERT_EQ(done, size);
    back.resize(done);
    Bytes expect(300, 0);
    expect.insert(expect.end(), body.begin(), body.end());
    EXPECT_EQ(back, expect);
    FSObjectInfo info;
    ASSERT_EQ(again->GetInfo(&info), api::OK);
    EXPECT_EQ(info.dataSize, size);
    EXPECT_EQ(Utf8(info), "a.txt");

    // Shrinking to 100 bytes keeps the one cluster that holds them and gives back the other five,
    // which the volume's own count of used clusters confirms.
    const uint64_t shorter = 100;
    ASSERT_EQ(again->SetSize(&shorter, nullptr, nullptr), api::OK);
    ASSERT_EQ(again->GetSize(&size, &allocated, nullptr), api::OK);
    EXPECT_EQ(size, 100u);
    EXPECT_EQ(allocated, 4096u);
    EXPECT_EQ(data.UsedClusters(), 1u);
    EXPECT_EQ(again->ListEa(nullptr, 0, nullptr), api::ERR_NOTSUPPORTED);
    EXPECT_EQ(again->SetEa("x", 1, "y", 1, 0), api::ERR_NOTSUPPORTED);
}

TEST_F(RefsObjects, SpecialFilesAndDirectoriesAreMadeAndReported) {
    CDir* docs = nullptr;
    ASSERT_EQ(root->CreateDir(kUtf8, "docs", 4, &docs), api::OK);
    CFile* inner = NewFile(docs, "b");
    ASSERT_NE(inner, nullptr);
    // The reported mode keeps the type in its top four bits. For the fifo, 0x1000 with octal 644
    // (0x1A4) gives 0x11A4. Lost write permission comes back through the read-only attribute and
    // not through the mode: the block device made with 0444 still reports 0x61A4. A regular file
    // reports mode 0.
    struct Case {
        const char* name;
        uint16_t mode;
        uint32_t device;
        const char* target;
        uint16_t reportedMode;
        bool readOnly;
    } cases[] = {
        {"fifo", 0x1000 | 0644, 0, nullptr, 0x11A4, false},
        {"chr", 0x2000 | 0644, 0x00100805, nullptr, 0x21A4, false},
        {"blk", 0x6000 | 0444, 0x00000801, nullptr, 0x61A4, true},
        {"link", 0xA000 | 0777, 0, "docs/b", 0xA1FF, false},
        {"sock", 0xC000 | 0644, 0, nullptr, 0xC1A4, false},
        {"plain", 0x8000 | 0444, 0, nullptr, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CFSObject* o = nullptr;
        ASSERT_EQ(root->CreateSpecial(kUtf8, c.name, std::strlen(c.name), c.mode, c.device, c.target, &o), api::OK);
        // Closing the new object first makes the query by name go to what was stored, not to the
        // object still open.
        ASSERT_EQ(o->Flush(1), api::OK);
        FSObjectInfo info;
        ASSERT_EQ(root->GetObjectInfo(kUtf8, c.name, std::strlen(c.name), &info), api::OK);
        EXPECT_EQ(info.mode, c.reportedMode);
        EXPECT_EQ((info.fsFlags & REFS_ATTR_READONLY) != 0, c.readOnly);
        if (c.mode >> 12 == 2 || c.mode >> 12 == 6) {
            EXPECT_EQ(info.device, c.device);
        }
    }
    CFile* link = nullptr;
    ASSERT_EQ(root->OpenFile(kUtf8, "link", 4, &link), api::OK);
    char text[32];
    uint64_t length = 0;
    ASSERT_EQ(link->ReadLink(text, sizeof(text), &length), api::OK);
    EXPECT_EQ(std::string(text), "docs/b");
    EXPECT_EQ(length, 6u);
    // A buffer of 4 takes three characters and the terminator. The target is cut to "doc" and the
    // call still answers OK, so the status does not tell a caller that text is missing.
    ASSERT_EQ(link->ReadLink(text, 4, &length), api::OK);
    EXPECT_EQ(std::string(text), "doc");
    CFile* plain = nullptr;
    ASSERT_EQ(root->OpenFile(kUtf8, "plain", 5, &plain), api::OK);
    // A regular file is not refused here. The read succeeds with an empty string, so callers must
    // tell links apart by the mode.
    ASSERT_EQ(plain->ReadLink(text, sizeof(text), &length), api::OK);
    EXPECT_EQ(std::string(text), "");

    // The directory and its entry read back through fresh objects.
    ASSERT_EQ(inner->Flush(1), api::OK);
    ASSERT_EQ(docs->Flush(1), api::OK);
    ASSERT_EQ(root->OpenDir(kUtf8, "docs", 4, &docs), api::OK);
    EXPECT_EQ(List(docs), std::vector<std::string>{"b"});
    uint8_t empty = 1;
    uint64_t dirs = 0, files = 0;
    ASSERT_EQ(root->GetSubDirAndFilesCount(&empty, &dirs, &files), api::OK);
    EXPECT_EQ(empty, 0);
    // The counts cover the entries directly in the root: docs is the one directory, and the six
    // cases are the files, whatever their special type. The file b inside docs is not counted.
    EXPECT_EQ(dirs, 1u);
    EXPECT_EQ(files, 6u);
    FSObjectInfo info;
    ASSERT_EQ(root->GetObjectInfo(kUtf8, "docs", 4, &info), api::OK);
    EXPECT_EQ(info.attributes & FS_ATTR_DIRECTORY, FS_ATTR_DIRECTORY);
    // The enumeration's probes report the same kinds.
    CEntryNumerator* e = nullptr;
    ASSERT_EQ(root->OpenEnumerator(&e, 0), api::OK);
    std::map<std::string, uint16_t> modes;
    while (root->FindNext(e, &info) == api::OK) modes[Utf8(info)] = info.mode;
    e->Destroy();
    for (const Case& c : cases) EXPECT_EQ(modes[c.name], c.reportedMode) << c.name;
}

TEST_F(RefsObjects, RefusedNamesAndWrongKinds) {
    CFile* f = NewFile(root, "f");
    ASSERT_EQ(f->Flush(1), api::OK);
    CDir* d = nullptr;
    ASSERT_EQ(root->CreateDir(kUtf8, "d", 1, &d), api::OK);
    const std::string longName(256, 'n');
    CFSObject* o = nullptr;
    CFile* file = nullptr;
    CDir* dir = nullptr;
    EXPECT_EQ(root->Open(kUtf8, "missing", 7, &o), api::ERR_NOFILEEXISTS);
    EXPECT_EQ(root->Open(kUtf8, longName.data(), longName.size(), &o), api::ERR_NAMETOOLONG);
    EXPECT_EQ(root->CreateFile(kUtf8, longName.data(), longName.size(), &file), api::ERR_NAMETOOLONG);
    EXPECT_EQ(root->CreateFile(kUtf8, "f", 1, &file), api::ERR_ALREADYEXISTS);
    // The kind is part of a name row's key, so a file and a directory of the same name would have
    // different keys. Creation must look for both kinds to refuse this one.
    EXPECT_EQ(root->CreateFile(kUtf8, "d", 1, &file), api::ERR_ALREADYEXISTS);
    EXPECT_EQ(root->CreateFile(kUtf8, "", 0, &file), api::ERR_INVALIDARG);
    // Opening a name as the wrong kind answers just as a missing name does, so the caller cannot
    // tell the two apart from the status.
    EXPECT_EQ(root->OpenDir(kUtf8, "f", 1, &dir), api::ERR_NOFILEEXISTS);
    EXPECT_EQ(root->OpenFile(kUtf8, "d", 1, &file), api::ERR_NOFILEEXISTS);
    EXPECT_EQ(root->CreateLink(d, kUtf8, "h", 1), api::ERR_NOTSUPPORTED);
    EXPECT_EQ(root->SetObjectInfo(kUtf8, "f", 1, nullptr, 0), api::ERR_NOTSUPPORTED);
    EXPECT_EQ(d->ReadLink(nullptr, 0, nullptr), api::ERR_NOTSUPPORTED);
    uint64_t id = 0;
    ASSERT_EQ(root->GetIdByName(kUtf8, "d", 1, &id, 0), api::OK);
    EXPECT_EQ(id, d->GetId());
    // The wrong-kind open left the open directory object in place.
    EXPECT_EQ(List(d), std::vector<std::string>{});
}

TEST_F(RefsObjects, NamesEqualInUpperCaseAreOneName) {
    std::vector<uint16_t> upcase(kUpcaseFlatSize);
    BuildUpcaseTable(upcase.data());
    // The volume borrows the table from the local vector and does not own it, so the pointer has
    // to be cleared before the test returns.
    volume.upcase = upcase.data();
    CFile* f = NewFile(root, "abc");
    ASSERT_NE(f, nullptr);
    CFile* again = nullptr;
    EXPECT_EQ(root->CreateFile(kUtf8, "ABC", 3, &again), api::ERR_ALREADYEXISTS);
    CDir* dir = nullptr;
    EXPECT_EQ(root->CreateDir(kUtf8, "aBc", 3, &dir), api::ERR_ALREADYEXISTS);
    CFSObject* o = nullptr;
    // The look-up folds case and finds the object that is already open, so no second object is
    // made for the same file. The listing below still shows the name as it was stored.
    ASSERT_EQ(root->Open(kUtf8, "ABC", 3, &o), api::OK);
    EXPECT_EQ(o, f);
    EXPECT_EQ(List(root), std::vector<std::string>{"abc"});
    // A change of case alone renames when names compare exactly.
    exactNames = true;
    ASSERT_EQ(root->Rename(kUtf8, "abc", 3, f, root, "ABC", 3), api::OK);
    EXPECT_EQ(List(root), std::vector<std::string>{"ABC"});
    // TearDown runs after the local table has been destroyed. The open objects are therefore
    // closed here, while their names can still be folded, and then the pointer is cleared.
    CloseTree(root);
    volume.upcase = nullptr;
}

TEST_F(RefsObjects, UnlinkedOpenFilesStayUsableUntilTheirLastClose) {
    CFile* f = NewFile(root, "a");
    const Bytes body = Pattern(3 * 4096, 8);
    uint64_t at = 0, done = 0;
    ASSERT_EQ(f->Write(&at, &done, body.data(), body.size()), api::OK);
    // Passing the open object makes the unlink a deferred one: the file loses its parent and can
    // no longer be found, listed or counted, yet its row stays in the directory table until the
    // last close.
    ASSERT_EQ(root->Unlink(kUtf8, "a", 1, f), api::OK);
    EXPECT_EQ(f->GetParentDir(), nullptr);
    CFSObject* o = nullptr;
    EXPECT_EQ(root->Open(kUtf8, "a", 1, &o), api::ERR_NOFILEEXISTS);
    EXPECT_EQ(List(root), std::vector<std::string>{});
    uint8_t empty = 0;
    ASSERT_EQ(root->GetSubDirAndFilesCount(&empty, nullptr, nullptr), api::OK);
    EXPECT_EQ(empty, 1);
    // Still readable and writable.
    at = 4096;
    // The write leaves at unchanged, so the read after it uses the same offset, 4096, and must
    // return the 100 bytes just written in place of the older ones.
    ASSERT_EQ(f->Write(&at, &done, body.data(), 100), api::OK);
    Bytes back(100);
    ASSERT_EQ(f->Read(&at, &done, back.data(), 100), api::OK);
    EXPECT_EQ(back, Bytes(body.begin(), body.begin() + 100));
    EXPECT_TRUE(Find(Dump(directories.at(0x600)), Key(u"a", REFS_ENTRY_FILE)));
    // The last close deletes it and gives its clusters back.
    ASSERT_EQ(f->Flush(1), api::OK);
    EXPECT_FALSE(Find(Dump(directories.at(0x600)), Key(u"a", REFS_ENTRY_FILE)));
    EXPECT_EQ(data.UsedClusters(), 0u);

    // A directory holding only an unlinked open file can go; one with a
    // live entry cannot.
    CDir* d = nullptr;
    ASSERT_EQ(root->CreateDir(kUtf8, "d", 1, &d), api::OK);
    CFile* inner = NewFile(d, "x");
    CFile* other = NewFile(d, "y");
    ASSERT_EQ(other->Flush(1), api::OK);
    // At this point x is open and y is closed, and both are still linked. Once y is deleted and x
    // is marked as unlinked, the same call on d succeeds, although the row of x is still in the
    // table.
    EXPECT_EQ(root->Unlink(kUtf8, "d", 1, d), api::ERR_DIRNOTEMPTY);
    ASSERT_EQ(d->Unlink(kUtf8, "y", 1, nullptr), api::OK);
    ASSERT_EQ(d->Unlink(kUtf8, "x", 1, inner), api::OK);
    ASSERT_EQ(root->Unlink(kUtf8, "d", 1, d), api::OK);
    ASSERT_EQ(inner->Flush(1), api::OK);
    // The unlinked directory takes no new names, made or moved in.
    CFile* late = nullptr;
    EXPECT_EQ(d->CreateFile(kUtf8, "z", 1, &late), api::ERR_NOFILEEXISTS);
    EXPECT_EQ(late, nullptr);
    CFile* g = NewFile(root, "g");
    // The target directory still has an open object, but its unlink has already been accepted. The
    // rename is refused before g is touched, so the root goes on listing it.
    EXPECT_EQ(root->Rename(kUtf8, "g", 1, g, d, "g", 1), api::ERR_NOFILEEXISTS);
    ASSERT_EQ(d->Flush(1), api::OK);
    EXPECT_EQ(List(root), std::vector<std::string>{"g"});
    ASSERT_EQ(root->Unlink(kUtf8, "g", 1, g), api::OK);
    ASSERT_EQ(g->Flush(1), api::OK);
    EXPECT_EQ(data.UsedClusters(), 0u);
    EXPECT_EQ(List(root), std::vector<std::string>{});
    EXPECT_FALSE(Find(Dump(directories.at(0x600)), Key(u"d", REFS_ENTRY_DIRECTORY)));

    // The other order: the unlinked directory's object closes before the
    // unlinked file inside it; the file's last close deletes both.
    ASSERT_EQ(root->CreateDir(kUtf8, "e", 1, &d), api::OK);
    CFile* x = NewFile(d, "x");
    ASSERT_EQ(d->Unlink(kUtf8, "x", 1, x), api::OK);
    ASSERT_EQ(root->Unlink(kUtf8, "e", 1, d), api::OK);
    // Closing d first does not end its node, because the node of x holds a count on its parent.
    // The close of x releases that count, and both directory and file go then. A map of size 1 at
    // the end means that the root's node alone is left.
    ASSERT_EQ(d->Flush(1), api::OK);
    EXPECT_EQ(List(root), std::vector<std::string>{});
    ASSERT_EQ(x->Flush(1), api::OK);
    EXPECT_EQ(List(root), std::vector<std::string>{});
    EXPECT_FALSE(Find(Dump(directories.at(0x600)), Key(u"e", REFS_ENTRY_DIRECTORY)));
    EXPECT_EQ(map.size(), 1u) << "a node of the unlinked pair stayed";
}

TEST_F(RefsObjects, EnumerationResumesFromASavedPosition) {
    const std::vector<std::string> names = {"e1", "e2", "e3", "e4", "e5", "e6"};
    for (const std::string& n : names) ASSERT_EQ(NewFile(root, n.c_str())->Flush(1), api::OK);
    // This local hides the fixture's field of the same name, so TearDown does not treat it as the
    // volume's orphan directory and closes it as an ordinary child of the root.
    CDir* orphans = nullptr;
    ASSERT_EQ(root->CreateDir(kUtf8, "$Orphan", 7, &orphans), api::OK);
    // The order is that of the directory table and not part of this check, so names are compared
    // as sets. The sizes are compared too, since a set would hide an entry listed twice. The saved
    // order serves below to tell which entry comes after a position.
    const std::vector<std::string> all = List(root);
    EXPECT_EQ(std::set<std::string>(all.begin(), all.end()), std::set<std::string>(names.begin(), names.end()));
    EXPECT_EQ(all.size(), names.size());
    uint64_t dirs = 0, files = 0;
    ASSERT_EQ(root->GetSubDirAndFilesCount(nullptr, &dirs, &files), api::OK);
    EXPECT_EQ(dirs, 1u);   // "$Orphan" is counted
    EXPECT_EQ(files, 6u);

    CEntryNumerator* e = nullptr;
    ASSERT_EQ(root->OpenEnumerator(&e, 0), api::OK);
    FSObjectInfo info;
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(root->FindNext(e, &info), api::OK);
        // The position is the zero-based index of the entry last returned, so it reads 0, 1 and 2
        // after three calls.
        EXPECT_EQ(e->GetPosition(), uint64_t(i));
    }
    e->Destroy();
    ASSERT_EQ(root->OpenEnumerator(&e, 0), api::OK);
    // A saved position of 2 means that the third entry has been delivered. The new enumerator
    // therefore goes on with all[3], the fourth, and then reports 3.
    const uint64_t two = 2;
    ASSERT_EQ(e->SetPosition(&two), api::OK);
    ASSERT_EQ(root->FindNext(e, &info), api::OK);
    EXPECT_EQ(Utf8(info), all[3]);
    EXPECT_EQ(e->GetPosition(), 3u);
    while (root->FindNext(e, &info) == api::OK) {
    }
    // Once the entries have run out, the position is no longer an index but this fixed end value.
    EXPECT_EQ(e->GetPosition(), 0x7FFFFFF8u);
    e->Destroy();

    // Hidden entries go with option bit 2 only.
    CFile* h = nullptr;
    ASSERT_EQ(root->OpenFile(kUtf8, "e2", 2, &h), api::OK);
    FSObjectInfo hidden{};
    hidden.attributes = REFS_ATTR_HIDDEN;
    ASSERT_EQ(h->SetObjInfo(&hidden, 0x1), api::OK);
    ASSERT_EQ(h->Flush(1), api::OK);
    EXPECT_EQ(List(root).size(), 6u);
    // Bit 2 has the value 4. Without it the listing still holds six names with e2 among them, so
    // the hidden attribute has no effect unless the caller asks for it.
    const std::vector<std::string> shown = List(root, 0x4);
    EXPECT_EQ(shown.size(), 5u);
    EXPECT_EQ(std::count(shown.begin(), shown.end(), "e2"), 0);
}

// A commit that finds the log full rolls the creation back, flushes once
// and makes it again; twice full leaves the tables as they were.
TEST_F(RefsObjects, CreationsRollBackAndRetryOnceAfterAFullLog) {
    const Tables before = DumpAll();
    const uint64_t next = root->Node()->nextFileNumber;
    // The first commit is refused, the frame flushes and tries again, and the second refusal ends
    // it. The caller gets REFS_FRAME_NO_SPACE and not the REFS_LOG_FULL that the commit returned.
    failCommits = 2;
    CFile* f = nullptr;
    EXPECT_EQ(root->CreateFile(kUtf8, "x", 1, &f), REFS_FRAME_NO_SPACE);
    EXPECT_EQ(flushes, 1u);
    EXPECT_EQ(DumpAll(), before) << Show(DumpAll());
    // The next file number lives in the node's memory, so restoring the tables is not enough. Were
    // it not put back, the successful creation further down would skip a number and the id row
    // would not be found under next.
    EXPECT_EQ(root->Node()->nextFileNumber, next);
    EXPECT_TRUE(map.size() == 1) << "a node of the failed creation stayed";

    failCommits = 1;
    ASSERT_EQ(root->CreateFile(kUtf8, "x", 1, &f), api::OK);
    // One flush came from the failed creation above and one from this retry, so the running count
    // is 2.
    EXPECT_EQ(flushes, 2u);
    EXPECT_EQ(root->Node()->nextFileNumber, next + 1);
    EXPECT_EQ(List(root), std::vector<std::string>{"x"});
    RefsIdRow id;
    Bytes keep;
    ASSERT_TRUE(IdRow(0x600, next, &id, &keep));
    EXPECT_EQ(Units(id.name, id.units), u"x");

    // An open rolled back leaves nothing open behind it.
    ASSERT_EQ(f->Flush(1), api::OK);
    failCommits = 2;
    CFSObject* o = nullptr;
    EXPECT_EQ(root->Open(kUtf8, "x", 1, &o), REFS_FRAME_NO_SPACE);
    EXPECT_EQ(o, nullptr);
    EXPECT_EQ(root->FirstOpenChild(2), nullptr);
    EXPECT_TRUE(map.size() == 1) << "a node of the failed open stayed";

    // Objects made with data roll back whole too: the data's growth takes
    // none of the new rows into a commit of its own.
    struct Case {
        const char* name;
        uint16_t mode;
        uint32_t failures;
        api::status_t expected;
    } const cases[] = {{"l1", 0xA1FF, 1, api::OK}, {"l2", 0xA1FF, 2, REFS_FRAME_NO_SPACE}, {"s", 0xC1A4, 1, api::OK}};
    for (const Case& c : cases) {
        const Tables beforeCase = DumpAll();
        failCommits = c.failures;
        CFSObject* o = nullptr;
        EXPECT_EQ(root->CreateSpecial(kUtf8, c.name, std::strlen(c.name), c.mode, 0, "target", &o), c.expected)
            << c.name;
        // Success is zero, so a non-zero expectation marks the case that must leave no trace.
        // There is no object to examine then, and the loop moves on.
        if (c.expected) {
            EXPECT_EQ(DumpAll(), beforeCase) << c.name << Show(DumpAll());
            continue;
        }
        FSObjectInfo info;
        ASSERT_EQ(o->GetInfo(&info), api::OK);
        EXPECT_EQ(info.mode & 0xF000, c.mode & 0xF000) << c.name;
        if ((c.mode & 0xF000) == 0xA000) {
            char text[16];
            uint64_t length = 0;
            ASSERT_EQ(static_cast<CFile*>(o)->ReadLink(text, sizeof(text), &length), api::OK);
            EXPECT_EQ(std::string(text), "target");
        }
    }
}

// Name rows too short for what they claim answer a status.
TEST_F(RefsObjects, CorruptNameRowsAnswerAStatus) {
    // The keys are well formed, one for a directory entry and one for a file, so look-ups by name
    // find the rows. It is the 12-byte values that are too short for either kind.
    const Bytes link = Key(u"shortlink", REFS_ENTRY_DIRECTORY);
    const Bytes file = Key(u"shortfile", REFS_ENTRY_FILE);
    const uint8_t value[12] = {};
    CmsBPlusTable* t = directories.at(0x600);
    ASSERT_EQ(t->Insert(tr.get(), {uint32_t(link.size()), link.data(), sizeof(value), value}, 0, 0, nullptr, nullptr),
              api::OK);
    ASSERT_EQ(t->Insert(tr.get(), {uint32_t(file.size()), file.data(), sizeof(value), value}, 0, 0, nullptr, nullptr),
              api::OK);
    ASSERT_EQ(tr->Commit(), api::OK);
    CFSObject* o = nullptr;
    // Look-up, creation, rename and listing all answer the malformed row
    // the same way.
    EXPECT_EQ(root->Open(kUtf8, "shortlink", 9, &o), REFS_TOO_SHORT);
    EXPECT_EQ(root->Open(kUtf8, "shortfile", 9, &o), REFS_TOO_SHORT);
    uint64_t id = 0;
    EXPECT_EQ(root->GetIdByName(kUtf8, "shortfile", 9, &id, 0), REFS_TOO_SHORT);
    // A creation or rename goes on only over a name that is not there.
    CFile* f = nullptr;
    EXPECT_EQ(root->CreateFile(kUtf8, "shortfile", 9, &f), REFS_TOO_SHORT);
    // A new name that does not meet the corrupt rows can still be created. The rename onto
    // shortlink fails and leaves g under its old name, which the unlink of "g" two calls later
    // relies on.
    CFile* g = NewFile(root, "g");
    EXPECT_EQ(root->Rename(kUtf8, "g", 1, g, root, "shortlink", 9), REFS_TOO_SHORT);
    ASSERT_EQ(g->Flush(1), api::OK);
    ASSERT_EQ(root->Unlink(kUtf8, "g", 1, nullptr), api::OK);
    // A valid entry after the corrupt ones: the listing answers the
    // corruption, not a plain end.
    ASSERT_EQ(NewFile(root, "z")->Flush(1), api::OK);
    CEntryNumerator* e = nullptr;
    ASSERT_EQ(root->OpenEnumerator(&e, 0), api::OK);
    FSObjectInfo info;
    EXPECT_EQ(root->FindNext(e, &info), REFS_TOO_SHORT);   // the first row's value is too short
    e->Destroy();
}

// A name row whose key is longer than any name is passed over: the
// directory still lists, counts and unlinks its other entries.
TEST_F(RefsObjects, OverLongNameKeyIsPassedOver) {
    CDir* d = nullptr;
    ASSERT_EQ(root->CreateDir(kUtf8, "D", 1, &d), api::OK);
    ASSERT_EQ(NewFile(d, "a")->Flush(1), api::OK);
    ASSERT_EQ(NewFile(d, "z")->Flush(1), api::OK);
    // The name of 300 units makes a key of more than 600 bytes. By its first letter it falls
    // between a and z, so the listing has to get past it to reach z.
    const Bytes longKey = Key(std::u16string(300, u'm'), REFS_ENTRY_FILE);
    ASSERT_GT(longKey.size(), 4u + 2 * REFS_MAX_NAME_UNITS + 1);
    const uint8_t value[12] = {};
    CmsBPlusTable* t = static_cast<CDirRefs*>(d)->Node()->DirectoryTable();
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(t->Insert(tr.get(), {uint32_t(longKey.size()), longKey.data(), sizeof(value), value}, 0, 0, nullptr,
                        nullptr),
              api::OK);
    ASSERT_EQ(tr->Commit(), api::OK);

    EXPECT_EQ(List(d), (std::vector<std::string>{"a", "z"}));
    // The starting values differ from the expected ones (1 against 0, 9 against 0, 0 against 2),
    // so a result that was not written would fail the check.
    uint8_t empty = 1;
    uint64_t dirs = 9, files = 0;
    ASSERT_EQ(d->GetSubDirAndFilesCount(&empty, &dirs, &files), api::OK);
    EXPECT_EQ(empty, 0);
    EXPECT_EQ(dirs, 0u);
    EXPECT_EQ(files, 2u);
    EXPECT_EQ(root->Unlink(kUtf8, "D", 1, nullptr), api::ERR_DIRNOTEMPTY);
    ASSERT_EQ(d->Unlink(kUtf8, "a", 1, nullptr), api::OK);
    EXPECT_EQ(List(d), std::vector<std::string>{"z"});
    ASSERT_EQ(d->GetSubDirAndFilesCount(&empty, &dirs, &files), api::OK);
    EXPECT_EQ(files, 1u);
    ASSERT_EQ(d->Flush(1), api::OK);
}

TEST_F(RefsObjects, RenamesWithinAndAcrossDirectoriesKeepIdRows) {
    CFile* f = NewFile(root, "File");
    const Bytes body = Pattern(2 * 4096 + 9, 6);
    uint64_t at = 0, done = 0;
    ASSERT_EQ(f->Write(&at, &done, body.data(), body.size()), api::OK);
    // The file's number in its home directory is kept for the whole test. The id row of the root
    // is looked up under it after each kind of move.
    const uint64_t number = static_cast<CFileRefs*>(f)->Node()->FileNumber();
    CDir* docs = nullptr;
    ASSERT_EQ(root->CreateDir(kUtf8, "docs", 4, &docs), api::OK);
    const uint64_t docsId = static_cast<CDirRefs*>(docs)->Node()->DirectoryId();

    // A change of case alone is no rename unless names compare exactly.
    ASSERT_EQ(root->Rename(kUtf8, "File", 4, f, root, "FILE", 4), api::OK);
    EXPECT_EQ(List(root), (std::vector<std::string>{"File", "docs"}));
    exactNames = true;
    ASSERT_EQ(root->Rename(kUtf8, "File", 4, f, root, "FILE", 4), api::OK);
    EXPECT_EQ(List(root), (std::vector<std::string>{"FILE", "docs"}));
    FSObjectInfo info;
    ASSERT_EQ(f->GetInfo(&info), api::OK);
    EXPECT_EQ(Utf8(info), "FILE");
    RefsIdRow id;
    Bytes keep;
    ASSERT_TRUE(IdRow(0x600, number, &id, &keep));
    EXPECT_EQ(Units(id.name, id.units), u"FILE");

    // Across: the home keeps a redirect to the file's number in the target.
    ASSERT_EQ(root->Rename(kUtf8, "FILE", 4, f, docs, "moved", 5), api::OK);
    EXPECT_EQ(f->GetParentDir(), docs);
    EXPECT_EQ(List(root), std::vector<std::string>{"docs"});
    EXPECT_EQ(List(docs), std::vector<std::string>{"moved"});
    ASSERT_TRUE(IdRow(0x600, number, &id, &keep));
    ASSERT_TRUE(id.redirect);
    EXPECT_EQ(id.directoryId, docsId);
    // In docs the file has a number of its own. The root's row (0x600, number) now holds the pair
    // (docsId, there), and the row found under that pair carries the name.
    const uint64_t there = id.fileNumber;
    ASSERT_TRUE(IdRow(docsId, there, &id, &keep));
    EXPECT_EQ(Units(id.name, id.units), u"moved");
    ASSERT_EQ(f->Flush(1), api::OK);
    CFile* again = nullptr;
    ASSERT_EQ(docs->OpenFile(kUtf8, "moved", 5, &again), api::OK);
    Bytes back(body.size());
    at = 0;
    ASSERT_EQ(again->Read(&at, &done, back.data(), back.size()), api::OK);
    EXPECT_EQ(back, body);
    // The id packs the number and directory where the file was created, not where it now lives. It
    // therefore survives the move and the reopening, though the open went through docs.
    EXPECT_EQ(again->GetId(), RefsPackFileId(number, 0x600));   // the id stays

    // And back home: the name form again, nothing left in docs.
    ASSERT_EQ(docs->Rename(kUtf8, "moved", 5, again, root, "home", 4), api::OK);
    ASSERT_TRUE(IdRow(0x600, number, &id, &keep));
    EXPECT_FALSE(id.redirect);
    EXPECT_EQ(Units(id.name, id.units), u"home");
    EXPECT_FALSE(IdRow(docsId, there, &id, &keep));
    EXPECT_EQ(List(docs), std::vector<std::string>{});
}

// Opening by id follows one link from a file's home to where it lives, and
// no link that leads back to its own directory, on to a second link, or to
// file number 0 (each such row answers "invalid" and opens nothing).
TEST_F(RefsObjects, OpenByIdFollowsOneLinkAndNoOther) {
    CFile* f = NewFile(root, "File");
    const uint64_t number = static_cast<CFileRefs*>(f)->Node()->FileNumber();
    CDir* docs = nullptr;
    ASSERT_EQ(root->CreateDir(kUtf8, "docs", 4, &docs), api::OK);
    CDir* other = nullptr;
    ASSERT_EQ(root->CreateDir(kUtf8, "other", 5, &other), api::OK);
    CRefsNode* home = static_cast<CDirRefs*>(root)->Node();
    const uint64_t docsId = static_cast<CDirRefs*>(docs)->Node()->DirectoryId();
    const uint64_t otherId = static_cast<CDirRefs*>(other)->Node()->DirectoryId();
    ASSERT_EQ(root->Rename(kUtf8, "File", 4, f, docs, "moved", 5), api::OK);
    // Each case is an id row planted in the root under number that leads to file toFile in
    // directory toDir. The first points back into 0x600, the second at 0x703 in docs, which is
    // itself a link, and the third at file number 0.
    struct Case {
        const char* name;
        uint64_t number, toFile, toDir;
    };
    const Case cases[] = {
        {"a link back to its own directory", 0x700, 0x701, 0x600},
        {"a link on to a second link", 0x702, 0x703, docsId},
        {"a link to file number 0", 0x704, 0, docsId},
    };
    // The second hop's row in docs leads on to another directory.
    ASSERT_EQ(CRefsNode::SetIdRow(tr.get(), static_cast<CDirRefs*>(docs)->Node(), 0x703, nullptr, 0x705, otherId),
              api::OK);
    for (const Case& c : cases)
        ASSERT_EQ(CRefsNode::SetIdRow(tr.get(), home, c.number, nullptr, c.toFile, c.toDir), api::OK) << c.name;
    ASSERT_EQ(tr->Commit(), api::OK);
    ASSERT_EQ(f->Flush(1), api::OK);
    // Taken after the commit and the close, so that the comparison below covers the refused opens
    // alone.
    const Tables before = DumpAll();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CFSObject* o = nullptr;
        EXPECT_EQ(RefsOpenById(this, c.number, 0x600, false, &o), api::ERR_INVALIDARG);
        EXPECT_EQ(o, nullptr);
    }
    EXPECT_EQ(DumpAll(), before);
    // The file's own link from home is followed to it.
    CFSObject* o = nullptr;
    ASSERT_EQ(RefsOpenById(this, number, 0x600, false, &o), api::OK);
    ASSERT_NE(o, nullptr);
    // The object carries the id of its home, the root, while its parent is docs, where the link
    // led. Opening by id thus gives the same identity as opening by name.
    EXPECT_EQ(o->GetId(), RefsPackFileId(number, 0x600));
    EXPECT_EQ(o->GetParentDir(), docs);
    EXPECT_EQ(o->Flush(1), api::OK);
}

// A file renamed away from its home keeps id rows there: its rename,
// unlink and last close open a closed home by id, do their work there and
// close it again.
TEST_F(RefsObjects, FilesAwayFromAClosedHome) {
    CDir* home = nullptr;
    ASSERT_EQ(root->CreateDir(kUtf8, "D", 1, &home), api::OK);
    const uint64_t homeId = static_cast<CDirRefs*>(home)->Node()->DirectoryId();
    const Bytes body = Pattern(2 * 4096, 4);
    std::vector<CFile*> files;
    // The three files get the numbers 1, 2 and 3 in D and two clusters each, six in total. Each is
    // then moved to the root, which leaves its id row behind in D.
    for (const char* name : {"f", "o", "r"}) {
        CFile* f = NewFile(home, name);
        uint64_t at = 0, done = 0;
        ASSERT_EQ(f->Write(&at, &done, body.data(), body.size()), api::OK);
        const std::string away = std::string(name) + "2";
        ASSERT_EQ(home->Rename(kUtf8, name, 1, f, root, away.data(), away.size()), api::OK);
        files.push_back(f);
    }
    ASSERT_EQ(files[0]->Flush(1), api::OK);
    ASSERT_EQ(files[2]->Flush(1), api::OK);
    ASSERT_EQ(home->Flush(1), api::OK);
    // The file o2 is still open in the root, yet the node of D is gone. A moved file holds its
    // present directory and not its home, so later work on the home's rows has to open D again.
    ASSERT_EQ(FindNode(0, homeId), nullptr);
    EXPECT_EQ(data.UsedClusters(), 6u);

    // Closed home: the unlink by name goes through and frees the data.
    ASSERT_EQ(root->Unlink(kUtf8, "f2", 2, nullptr), api::OK);
    EXPECT_EQ(data.UsedClusters(), 4u);
    EXPECT_EQ(FindNode(0, homeId), nullptr) << "the home opened for the work stays open";
    // An open file unlinked away from its closed home stays usable and goes
    // at its last close.
    ASSERT_EQ(root->Unlink(kUtf8, "o2", 2, files[1]), api::OK);
    Bytes back(body.size());
    uint64_t at = 0, done = 0;
    ASSERT_EQ(files[1]->Read(&at, &done, back.data(), back.size()), api::OK);
    EXPECT_EQ(back, body);
    ASSERT_EQ(files[1]->Flush(1), api::OK);
    EXPECT_EQ(data.UsedClusters(), 2u);
    EXPECT_EQ(FindNode(0, homeId), nullptr);
    // Renames away from a closed home, then back into it.
    CFile* r = nullptr;
    ASSERT_EQ(root->OpenFile(kUtf8, "r2", 2, &r), api::OK);
    ASSERT_EQ(root->Rename(kUtf8, "r2", 2, r, root, "r3", 2), api::OK);
    EXPECT_EQ(FindNode(0, homeId), nullptr);
    EXPECT_EQ(List(root), (std::vector<std::string>{"D", "r3"}));
    CDir* d = nullptr;
    ASSERT_EQ(root->OpenDir(kUtf8, "D", 1, &d), api::OK);
    ASSERT_EQ(root->Rename(kUtf8, "r3", 2, r, d, "r", 1), api::OK);
    ASSERT_EQ(r->Flush(1), api::OK);
    EXPECT_EQ(List(root), std::vector<std::string>{"D"});
    EXPECT_EQ(List(d), std::vector<std::string>{"r"});
    RefsIdRow id{};
    Bytes keep;
    // The rows of the two unlinked files must have gone from D with them, although D was closed at
    // the time. Row 3 remains because r moved back under its original number.
    for (uint64_t n = 1; n <= 3; ++n) {
        const bool present = IdRow(homeId, n, &id, &keep);
        EXPECT_EQ(present, n == 3) << n;
    }
    ASSERT_EQ(d->Flush(1), api::OK);
}

TEST_F(RefsObjects, DirectoryRenamesAndRefusals) {
    CDir* a = nullptr;
    CDir* b = nullptr;
    CDir* inner = nullptr;
    ASSERT_EQ(root->CreateDir(kUtf8, "a", 1, &a), api::OK);
    ASSERT_EQ(root->CreateDir(kUtf8, "b", 1, &b), api::OK);
    ASSERT_EQ(a->CreateDir(kUtf8, "inner", 5, &inner), api::OK);
    CFile* leaf = NewFile(inner, "leaf");
    CFile* f = NewFile(root, "f");

    // Into itself or below: refused, nothing changed.
    const Tables before = DumpAll();
    // Either rename would cut the directory off from the root in a loop of its own. The second
    // target, inner, is a child of a, so the check has to climb the target's parents and not just
    // compare the two directories.
    EXPECT_EQ(root->Rename(kUtf8, "a", 1, a, a, "self", 4), api::ERR_INVALIDARG);
    EXPECT_EQ(root->Rename(kUtf8, "a", 1, a, inner, "deeper", 6), api::ERR_INVALIDARG);
    EXPECT_EQ(root->Rename(kUtf8, "a", 1, a, root, "b", 1), api::ERR_ALREADYEXISTS);
    EXPECT_EQ(root->Rename(kUtf8, "f", 1, f, root, "a", 1), api::ERR_ALREADYEXISTS);
    // Without the object the name is opened: one that is not there is refused.
    EXPECT_EQ(root->Rename(kUtf8, "none", 4, nullptr, root, "g", 1), api::ERR_NOFILEEXISTS);
    EXPECT_EQ(root->Rename(kUtf8, "b", 1, nullptr, root, "f", 1), api::ERR_ALREADYEXISTS);
    EXPECT_EQ(root->Rename(kUtf8, "f", 1, f, nullptr, "g", 1), api::ERR_INVALIDARG);
    // An object of another directory is not this directory's to rename.
    EXPECT_EQ(root->Rename(kUtf8, "leaf", 4, leaf, root, "c", 1), api::ERR_INVALIDARG);
    EXPECT_EQ(inner->Rename(kUtf8, "f", 1, f, inner, "c", 1), api::ERR_INVALIDARG);
    const std::string longName(256, 'n');
    EXPECT_EQ(root->Rename(kUtf8, "f", 1, f, root, longName.data(), longName.size()), api::ERR_NAMETOOLONG);
    EXPECT_EQ(DumpAll(), before) << Show(DumpAll());
    // The snapshot taken earlier is compared once more after this close, so closing a file that
    // was not changed must not alter the tables either.
    ASSERT_EQ(leaf->Flush(1), api::OK);

    // A full log twice: rolled back, the object keeps its name and place.
    failCommits = 2;
    EXPECT_EQ(root->Rename(kUtf8, "a", 1, a, b, "a2", 2), REFS_FRAME_NO_SPACE);
    EXPECT_EQ(DumpAll(), before) << Show(DumpAll());
    // The parent pointer is in memory and not covered by the transaction, so the rollback has to
    // put it back as well as the rows.
    EXPECT_EQ(a->GetParentDir(), root);

    // Across directories with its subtree.
    ASSERT_EQ(root->Rename(kUtf8, "a", 1, a, b, "a2", 2), api::OK);
    EXPECT_EQ(List(root), (std::vector<std::string>{"b", "f"}));
    EXPECT_EQ(List(b), std::vector<std::string>{"a2"});
    EXPECT_EQ(List(a), std::vector<std::string>{"inner"});
    EXPECT_EQ(List(inner), std::vector<std::string>{"leaf"});
    // The child closes before its parent, and then a itself, so that OpenDir through b has to read
    // the moved directory from its rows. The listings above went through objects that were open
    // during the move.
    ASSERT_EQ(inner->Flush(1), api::OK);
    ASSERT_EQ(a->Flush(1), api::OK);
    CDir* reopened = nullptr;
    ASSERT_EQ(b->OpenDir(kUtf8, "a2", 2, &reopened), api::OK);
    EXPECT_EQ(List(reopened), std::vector<std::string>{"inner"});
    // Its name link names the new parent, marked renamed.
    uint8_t nl[REFS_ATTR_KEY_SIZE];
    RefsNameLinkKey(nl);
    const Rows rows = Dump(static_cast<CDirRefs*>(reopened)->Node()->AttributeTable());
    const Bytes* value = Find(rows, Bytes(nl, nl + sizeof(nl)));
    ASSERT_TRUE(value);
    RefsNameLink link;
    ASSERT_EQ(RefsGetNameLink(value->data(), uint32_t(value->size()), &link), api::OK);
    EXPECT_EQ(link.parentId, static_cast<CDirRefs*>(b)->Node()->DirectoryId());
    EXPECT_EQ(link.renamed, 88);
    EXPECT_EQ(Units(link.name, link.units), u"a2");
}

// A name held by an unlinked object that is still open: a directory is
// deleted at once; a file moves into "$Orphan" under its id in hexadecimal
// and keeps working through its open object until its last close.
TEST_F(RefsObjects, CreationOverAnUnlinkedOpenObject) {
    CDir* d = nullptr;
    ASSERT_EQ(root->CreateDir(kUtf8, "d", 1, &d), api::OK);
    ASSERT_EQ(root->Unlink(kUtf8, "d", 1, d), api::OK);
    CFile* f = nullptr;
    // Rolled back, the unlinked directory stays unlinked: its mark returns
    // with its rows.
    failCommits = 2;
    EXPECT_EQ(root->CreateFile(kUtf8, "d", 1, &f), REFS_FRAME_NO_SPACE);
    CFSObject* gone = nullptr;
    EXPECT_EQ(root->Open(kUtf8, "d", 1, &gone), api::ERR_NOFILEEXISTS);
    EXPECT_EQ(List(root), std::vector<std::string>{});
    ASSERT_EQ(root->CreateFile(kUtf8, "d", 1, &f), api::OK);
    EXPECT_EQ(List(root), std::vector<std::string>{"d"});
    EXPECT_FALSE(Find(Dump(directories.at(0x600)), Key(u"d", REFS_ENTRY_DIRECTORY)));
    EXPECT_TRUE(Find(Dump(directories.at(0x600)), Key(u"d", REFS_ENTRY_FILE)));
    // The deleted directory's object takes no new names.
    CFile* late = nullptr;
    EXPECT_EQ(d->CreateFile(kUtf8, "z", 1, &late), api::ERR_NOFILEEXISTS);
    // The row of d is already deleted, but its object is still valid and must close without an
    // error.
    EXPECT_EQ(d->Flush(1), api::OK);

    const Bytes body = Pattern(4096 + 10, 2);
    uint64_t at = 0, done = 0;
    ASSERT_EQ(f->Write(&at, &done, body.data(), body.size()), api::OK);
    const uint64_t id = f->GetId();
    ASSERT_EQ(root->Unlink(kUtf8, "d", 1, f), api::OK);

    // Refused by the volume: the creation answers that and changes nothing.
    refuseOrphans = true;
    const Tables before = DumpAll();
    CFile* g = nullptr;
    EXPECT_EQ(root->CreateFile(kUtf8, "d", 1, &g), api::ERR_NOTSUPPORTED);
    EXPECT_EQ(orphaned, std::vector<uint64_t>{id});
    EXPECT_EQ(DumpAll(), before);

    refuseOrphans = false;
    ASSERT_EQ(root->CreateFile(kUtf8, "d", 1, &g), api::OK);
    ASSERT_NE(orphans, nullptr);
    char hex[24];
    // Upper-case digits without leading zeros, so an id of 0x1A0 would become "1A0". The 24 bytes
    // hold the sixteen digits of the largest 64-bit value and the terminator.
    std::snprintf(hex, sizeof(hex), "%llX", static_cast<unsigned long long>(id));
    // Its row is there, under the hexadecimal id; unlinked, it is not listed.
    const uint64_t orphanDir = orphans->Node()->DirectoryId();
    const std::u16string hexName(hex, hex + std::strlen(hex));
    EXPECT_TRUE(Find(Dump(directories.at(orphanDir)), Key(hexName, REFS_ENTRY_FILE)));
    EXPECT_EQ(List(orphans), std::vector<std::string>{});
    EXPECT_EQ(List(root), std::vector<std::string>{"d"});   // "$Orphan" is not listed
    uint64_t dirs = 0, files = 0;
    ASSERT_EQ(root->GetSubDirAndFilesCount(nullptr, &dirs, &files), api::OK);
    // The count differs from the listing: it takes in "$Orphan" as the one directory, while the
    // one file is the new d.
    EXPECT_EQ(dirs, 1u);
    EXPECT_EQ(files, 1u);
    // Its entries are unlinked, but each still keeps "$Orphan" in place.
    EXPECT_EQ(root->Unlink(kUtf8, "$Orphan", 7, nullptr), api::ERR_DIRNOTEMPTY);
    EXPECT_FALSE(orphans->Node()->State() & REFS_FSNODE_DELETE_PENDING);
    EXPECT_NE(g->GetId(), id);
    // The old handle reads its own data, the new file is empty.
    Bytes back(body.size());
    at = 0;
    ASSERT_EQ(f->Read(&at, &done, back.data(), back.size()), api::OK);
    EXPECT_EQ(back, body);
    uint64_t size = 1;
    ASSERT_EQ(g->GetSize(&size, nullptr, nullptr), api::OK);
    EXPECT_EQ(size, 0u);
    // Its last close deletes it from "$Orphan".
    ASSERT_EQ(f->Flush(1), api::OK);
    EXPECT_FALSE(Find(Dump(directories.at(orphanDir)), Key(hexName, REFS_ENTRY_FILE)));
    EXPECT_EQ(data.UsedClusters(), 0u);
}

// A rename onto the name of an unlinked open file moves that file into
// "$Orphan"; it keeps its data until its last close.
TEST_F(RefsObjects, RenameOntoAnUnlinkedOpenFile) {
    CFile* held = NewFile(root, "n");
    const Bytes body = Pattern(4096 + 3, 9);
    uint64_t at = 0, done = 0;
    ASSERT_EQ(held->Write(&at, &done, body.data(), body.size()), api::OK);
    ASSERT_EQ(root->Unlink(kUtf8, "n", 1, held), api::OK);
    CFile* g = NewFile(root, "g");
    // The row of the unlinked file still occupies the name n, so the rename has to have it moved
    // away before g can take its place. Otherwise the two files would need the same key.
    ASSERT_EQ(root->Rename(kUtf8, "g", 1, g, root, "n", 1), api::OK);
    EXPECT_EQ(orphaned, std::vector<uint64_t>{held->GetId()});
    EXPECT_EQ(List(root), std::vector<std::string>{"n"});
    Bytes back(body.size());
    at = 0;
    ASSERT_EQ(held->Read(&at, &done, back.data(), back.size()), api::OK);
    EXPECT_EQ(back, body);
    ASSERT_EQ(held->Flush(1), api::OK);
    // The clusters in use belonged to the held file, as g was not written to. A count of zero
    // after its last close shows that the move to "$Orphan" lost track of none of them.
    EXPECT_EQ(data.UsedClusters(), 0u);
    ASSERT_EQ(g->Flush(1), api::OK);
}

// An entry whose data cannot be examined is listed as the regular file it
// looks like instead of being passed over.
TEST_F(RefsObjects, EntriesWhoseProbeFailsAreListedAsFiles) {
    CFSObject* o = nullptr;
    ASSERT_EQ(root->CreateSpecial(kUtf8, "l", 1, 0xA1FF, 0, "target", &o), api::OK);
    CRefsNode* node = static_cast<CFileRefs*>(o)->Node();
    uint8_t bad[8];
    api::PutLe64(bad, uint64_t{1} << 40);   // a data size past the allocation
    // The oversized value is written straight into the root data of the stream's table, past the
    // checks of the file object. It claims 2 to the power of 40 bytes, far more than the few
    // allocated for the link.
    ASSERT_EQ(node->DataStream()->Table()->WriteRootData(tr.get(), bad, 8, REFS_STREAM_SIZES_AT + 8), api::OK);
    ASSERT_EQ(tr->Commit(), api::OK);
    // Flush(1) could store the sizes the object has in memory and so repair the bad one. Destroy
    // drops the object without that.
    o->Destroy();   // closed without writing back
    CEntryNumerator* e = nullptr;
    ASSERT_EQ(root->OpenEnumerator(&e, 0), api::OK);
    FSObjectInfo info;
    ASSERT_EQ(root->FindNext(e, &info), api::OK);
    EXPECT_EQ(Utf8(info), "l");
    // The link type comes from the data, which could not be examined, so the mode falls back to
    // the 0 that regular files report.
    EXPECT_EQ(info.mode, 0);
    EXPECT_EQ(info.attributes & FS_ATTR_DIRECTORY, 0u);
    e->Destroy();
}

// A seeded sequence of creations, writes, unlinks and renames across four
// directories, compared with a model by enumeration and reads as it goes.
TEST_F(RefsObjects, SeededWorkloadMatchesAModel) {
    std::vector<CDir*> dirs = {root};
    for (const char* n : {"d1", "d2", "d3"}) {
        CDir* d = nullptr;
        ASSERT_EQ(root->CreateDir(kUtf8, n, 2, &d), api::OK);
        dirs.push_back(d);
    }
    // There is one map for each directory, in the order of dirs, from name to expected content.
    // The three subdirectories appear in the root's map with empty content, so that listings can
    // be compared whole.
    std::vector<std::map<std::string, Bytes>> model(dirs.size());
    model[0] = {{"d1", {}}, {"d2", {}}, {"d3", {}}};
    const auto isDir = [](size_t d, const std::string& n) { return d == 0 && n.size() == 2 && n[0] == 'd'; };
    // The seed is fixed and the engine's sequence is set by the C++ standard. Taking the remainder
    // directly keeps the choices the same with each standard library, which a library distribution
    // would not promise.
    std::mt19937 rng(1207);
    const auto pick = [&](size_t n) { return size_t(rng() % n); };
    const auto check = [&]() {
        for (size_t d = 0; d < dirs.size(); ++d) {
            std::vector<std::string> want;
            for (const auto& [n, b] : model[d]) want.push_back(n);
            std::vector<std::string> got = List(dirs[d]);
            // The model's map hands out its names in sorted order, while the listing comes in
            // table order, so the listing is sorted before the two are compared.
            std::sort(got.begin(), got.end());
            ASSERT_EQ(got, want) << "directory " << d;
            for (const auto& [n, b] : model[d]) {
                if (isDir(d, n)) continue;
                CFile* f = nullptr;
                ASSERT_EQ(dirs[d]->OpenFile(kUtf8, n.data(), n.size(), &f), api::OK) << n;
                // One byte more than expected is asked for. A file that is too long then returns
                // more than b.size() bytes and fails, instead of being cut to the right length.
                Bytes back(b.size() + 1, 0xEE);
                uint64_t at = 0, done = 0;
                ASSERT_EQ(f->Read(&at, &done, back.data(), back.size()), api::OK);
                back.resize(done);
                ASSERT_EQ(back, b) << n;
                ASSERT_EQ(f->Flush(1), api::OK);
            }
        }
    };
    size_t took[4] = {};   // creations, writes, unlinks, renames that took place
    const size_t steps = testsupport::Entries(400, 150);
    for (size_t step = 0; step < steps; ++step) {
        SCOPED_TRACE("step " + std::to_string(step));
        const size_t d = pick(dirs.size());
        // There are twelve names for four directories, so 48 places in all. That is few enough for
        // steps to hit existing names often and exercise the refusals along with the successes.
        const std::string name = "f" + std::to_string(pick(12));
        auto& m = model[d];
        const bool exists = m.count(name) != 0;
        switch (pick(4)) {
        case 0: {   // create with data
            CFile* f = nullptr;
            const api::status_t st = dirs[d]->CreateFile(kUtf8, name.data(), name.size(), &f);
            if (exists) {
                ASSERT_EQ(st, api::ERR_ALREADYEXISTS);
                break;
            }
            ASSERT_EQ(st, api::OK);
            const Bytes body = Pattern(pick(3 * 4096 + 1), uint8_t(step));
            uint64_t at = 0, done = 0;
            ASSERT_EQ(f->Write(&at, &done, body.data(), body.size()), api::OK);
            ASSERT_EQ(f->Flush(1), api::OK);
            m[name] = body;
            ++took[0];
            break;
        }
        case 1: {   // write somewhere
            if (!exists) break;
            CFile* f = nullptr;
            ASSERT_EQ(dirs[d]->OpenFile(kUtf8, name.data(), name.size(), &f), api::OK);
            const uint64_t at0 = pick(4 * 4096);
            const Bytes chunk = Pattern(1 + pick(6000), uint8_t(step * 3));
            uint64_t at = at0, done = 0;
            ASSERT_EQ(f->Write(&at, &done, chunk.data(), chunk.size()), api::OK);
            ASSERT_EQ(f->Flush(1), api::OK);
            Bytes& b = m[name];
            // A write beyond the end leaves a gap that must read as zeros. For a 10-byte file and
            // 100 bytes written at 5000, the model grows to 5100 and bytes 10 to 4999 are zero.
            if (b.size() < at0 + chunk.size()) b.resize(at0 + chunk.size(), 0);
            std::copy(chunk.begin(), chunk.end(), b.begin() + at0);
            ++took[1];
            break;
        }
        case 2: {   // unlink
            const api::status_t st = dirs[d]->Unlink(kUtf8, name.data(), name.size(), nullptr);
            ASSERT_EQ(st, exists ? api::OK : api::ERR_NOFILEEXISTS);
            // The erase returns 1 for a name that was there and 0 otherwise, so the tally counts
            // just the unlinks that took place.
            took[2] += m.erase(name);
            break;
        }
        default: {   // rename into any directory
            if (!exists) break;
            const size_t t = pick(dirs.size());
            const std::string to = "f" + std::to_string(pick(12));
            CFile* f = nullptr;
            ASSERT_EQ(dirs[d]->OpenFile(kUtf8, name.data(), name.size(), &f), api::OK);
            const bool same = t == d && to == name;
            const api::status_t st = dirs[d]->Rename(kUtf8, name.data(), name.size(), f, dirs[t], to.data(), to.size());
            if (!same && model[t].count(to)) {
                ASSERT_EQ(st, api::ERR_ALREADYEXISTS);
            } else {
                ASSERT_EQ(st, api::OK);
                // The content is copied before the erase, since source and target may be the same
                // map and even the same name. A rename onto itself answers OK and ends with the
                // model as it was.
                Bytes b = m[name];
                m.erase(name);
                model[t][to] = b;
                ++took[3];
            }
            ASSERT_EQ(f->Flush(1), api::OK);
            break;
        }
        }
        if (testsupport::Picked(step, steps, 6)) {
            // A fatal check inside the lambda leaves just the lambda. This wrapper makes the test
            // itself stop at the first mismatch, before further steps build on it.
            ASSERT_NO_FATAL_FAILURE(check());
        }
    }
    ASSERT_NO_FATAL_FAILURE(check());
    // Guards against a run that proves little: if steps of one kind were nearly all refused or
    // passed over, the comparisons above would still succeed.
    for (size_t k = 0; k < 4; ++k) EXPECT_GT(took[k], 2u) << "kind " << k;
}

// An enumeration goes on after the entry it last returned was deleted and
// another was made between two calls.
TEST_F(RefsObjects, EnumerationContinuesAcrossChangesBetweenCalls) {
    for (const char* n : {"a", "b", "c", "d"}) ASSERT_EQ(NewFile(root, n)->Flush(1), api::OK);
    CEntryNumerator* e = nullptr;
    ASSERT_EQ(root->OpenEnumerator(&e, 0), api::OK);
    FSObjectInfo info;
    std::vector<std::string> seen;
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(root->FindNext(e, &info), api::OK);
        seen.push_back(Utf8(info));
    }
    // The entry removed is the one the enumerator stands on, so it cannot simply look that row up
    // again to find the next.
    ASSERT_EQ(root->Unlink(kUtf8, seen.back().data(), seen.back().size(), nullptr), api::OK);
    ASSERT_EQ(NewFile(root, "zz")->Flush(1), api::OK);
    while (root->FindNext(e, &info) == api::OK) seen.push_back(Utf8(info));
    e->Destroy();
    std::set<std::string> all(seen.begin(), seen.end());
    // Whether zz is seen is left open, because it was made during the walk. What must hold is that
    // no entry comes twice and that the four original ones all come.
    EXPECT_EQ(all.size(), seen.size()) << "an entry came twice";
    for (const char* n : {"a", "b", "c", "d"}) EXPECT_TRUE(all.count(n)) << n;
    // Four files less the deleted one plus zz gives four again.
    EXPECT_EQ(List(root).size(), 4u);
}

// The file slots that change sizes: SetObjInfo with a size, GetMap that
// allocates, and a second Init of a bound object.
TEST_F(RefsObjects, FileSizesThroughInformationAndAllocatingMaps) {
    CFile* f = NewFile(root, "s");
    FSObjectInfo info{};
    info.dataSize = 3 * 4096 + 1;
    // The 0x400 selects the data size. Growing to 3 * 4096 + 1 = 12289 bytes takes a fourth
    // cluster for the last byte, so 16384 bytes are allocated without a write.
    ASSERT_EQ(f->SetObjInfo(&info, 0x400), api::OK);
    uint64_t size = 0, allocated = 0;
    ASSERT_EQ(f->GetSize(&size, &allocated, nullptr), api::OK);
    EXPECT_EQ(size, 3u * 4096 + 1);
    EXPECT_EQ(allocated, 4u * 4096);

    FsMapInfo map{};
    // The range starts at 24579, beyond the four clusters allocated, so the plain query reports a
    // hole and changes nothing. The same query with FS_GETMAP_ALLOCATE backs it with storage and
    // moves the file's size up to the end of the range at least.
    uint64_t at = 6 * 4096 + 3, length = 4096;
    ASSERT_EQ(f->GetMap(&at, &length, 0, &map), api::OK);
    EXPECT_EQ(map.deviceOffset, FS_MAP_HOLE);
    ASSERT_EQ(f->GetMap(&at, &length, FS_GETMAP_ALLOCATE, &map), api::OK);
    EXPECT_GE(map.deviceOffset, 0);
    EXPECT_EQ(map.flags, FS_MAP_ALLOCATED);
    ASSERT_EQ(f->GetSize(&size, &allocated, nullptr), api::OK);
    EXPECT_GE(size, at + length);
    // With 0 the sizes are written back and the object stays open, which the calls below need. The
    // stored information must then agree with the size held in memory.
    ASSERT_EQ(f->Flush(0), api::OK);
    EXPECT_EQ(Info(static_cast<CFileRefs*>(f)->Node()).dataSize, size);

    // An object takes a node once. A second Init is refused even with the node it already has, for
    // files and directories alike.
    EXPECT_EQ(static_cast<CFileRefs*>(f)->Init(tr.get(), static_cast<CFileRefs*>(f)->Node(), root, U(u"s"), 1, true),
              api::ERR_INVALIDARG);
    EXPECT_EQ(root->Init(tr.get(), root->Node(), nullptr, nullptr, 0, true, false), api::ERR_INVALIDARG);
    (void)tr->End();
}

} // namespace

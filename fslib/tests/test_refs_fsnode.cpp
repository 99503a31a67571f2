// ReFS v3 object nodes over tables on a memory device: objects created,
// written back and read back by fresh nodes, files renamed and moved with
// their id rows kept consistent, deletes, every operation rolled back, and
// refused or corrupt input answering statuses.
#include "refs_fsnode_fixture.h"

namespace {

using namespace VORN;
using namespace refsnodetest;

TEST_F(RefsFsNode, CreatedObjectsReadBackThroughFreshNodes) {
    CRefsNode* root = Root();
    CRefsNode* docs = Dir(root, u"docs", 0x701);
    CRefsNode* a = File(root, u"a.txt");
    CRefsNode* b = File(docs, u"b");
    ASSERT_EQ(tr->Commit(), api::OK);
    EXPECT_EQ(a->FileNumber(), 1u);
    EXPECT_EQ(b->FileNumber(), 1u);
    EXPECT_EQ(root->nextFileNumber, 2u);

    // The root's directory table: self row, id row, name rows.
    const Rows rows = Dump(directories.at(0x600));
    ASSERT_EQ(rows.size(), 4u);
    uint8_t self[REFS_SELF_KEY_SIZE];
    RefsSelfKey(self);
    EXPECT_EQ(rows[0].first, Bytes(self, self + 4));
    EXPECT_EQ(rows[1].first, IdKey(1));
    RefsIdRow id;
    Bytes keep;
    ASSERT_TRUE(IdRow(0x600, 1, &id, &keep));
    EXPECT_FALSE(id.redirect);
    EXPECT_EQ(Units(id.name, id.units), u"a.txt");
    CRefsEntry entry(&mm);
    const Bytes* fileRow = Find(rows, Key(u"a.txt", REFS_ENTRY_FILE));
    ASSERT_NE(fileRow, nullptr);
    const Bytes fileKey = Key(u"a.txt", REFS_ENTRY_FILE);
    ASSERT_EQ(entry.Parse(fileKey.data(), uint32_t(fileKey.size()), fileRow->data(), uint32_t(fileRow->size()), 0x600, 0),
              api::OK);
    EXPECT_EQ(entry.Link().fileNumber, 1u);
    EXPECT_EQ(entry.Link().directoryId, 0x600u);
    EXPECT_EQ(entry.Link().attributes, REFS_ATTR_ARCHIVE);
    EXPECT_EQ(entry.Link().creationTime, kClock);
    const Bytes dirKey = Key(u"docs", REFS_ENTRY_DIRECTORY);
    const Bytes* dirRow = Find(rows, dirKey);
    ASSERT_NE(dirRow, nullptr);
    ASSERT_EQ(entry.Parse(dirKey.data(), uint32_t(dirKey.size()), dirRow->data(), uint32_t(dirRow->size()), 0x600, 0),
              api::OK);
    EXPECT_EQ(entry.Link().directoryId, 0x701u);
    EXPECT_EQ(entry.Link().attributes, REFS_ATTR_DIRECTORY);
    // The subdirectory's table names its parent; its attribute rows are the
    // name link and the index root.
    EXPECT_EQ(api::GetLe64(directories.at(0x701)->RootAttributes() + 8), 0x600u);
    const Rows attrs = Dump(docs->AttributeTable());
    ASSERT_EQ(attrs.size(), 2u);
    RefsNameLink nl;
    ASSERT_EQ(RefsGetNameLink(attrs[0].second.data(), uint32_t(attrs[0].second.size()), &nl), api::OK);
    EXPECT_EQ(nl.parentId, 0x600u);
    EXPECT_EQ(Units(nl.name, nl.units), u"docs");
    uint8_t indexRoot[REFS_INDEX_ROOT_SIZE];
    RefsIndexRootValue(indexRoot);
    EXPECT_EQ(attrs[1].second, Bytes(indexRoot, indexRoot + sizeof(indexRoot)));

    // Written back, then loaded by new nodes.
    a->creationTime = 111;
    a->lastWriteTime = 222;
    a->attributes = REFS_ATTR_ARCHIVE | REFS_ATTR_HIDDEN;
    a->dataSize = 5;   // loaded back from the data attribute, not from here
    const uint8_t kept114[2] = {0x5A, 0xA5};
    ASSERT_EQ(a->AttributeTable()->WriteRootData(tr.get(), kept114, 2, 114), api::OK);
    ASSERT_EQ(a->WriteStdInfo(tr.get()), api::OK);
    ASSERT_EQ(tr->Commit(), api::OK);
    EXPECT_EQ(Info(a).kept114, 0xA55A);
    EXPECT_EQ(Info(a).dataSize, 5u);

    struct Case {
        const char* what;
        uint64_t file, dir;
        CRefsNode* parent;
        std::u16string name;
        int64_t creation;
        uint32_t attributes;
        uint64_t current, next;
    } cases[] = {
        {"file", 1, 0x600, root, u"a.txt", 111, REFS_ATTR_ARCHIVE | REFS_ATTR_HIDDEN, 1, 0},
        {"file in a subdirectory", 1, 0x701, docs, u"b", kClock, REFS_ATTR_ARCHIVE, 1, 0},
        {"directory", 0, 0x701, root, u"docs", kClock, REFS_ATTR_DIRECTORY, 0, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CRefsNode* n = NewNode(c.file, c.dir);
        const auto* u = reinterpret_cast<const uint16_t*>(c.name.data());
        const bool named = c.file != 0;
        ASSERT_EQ(n->Open(tr.get(), u, uint32_t(c.name.size()), named ? c.parent->DirectoryTable() : nullptr, true,
                          named, c.parent, false),
                  api::OK);
        EXPECT_TRUE(n->State() & REFS_FSNODE_LOADED);
        EXPECT_EQ(n->creationTime, c.creation);
        EXPECT_EQ(n->attributes, c.attributes);
        EXPECT_EQ(n->currentFileNumber, c.current);
        EXPECT_EQ(n->dataSize, 0u);
        EXPECT_EQ(n->nextFileNumber, c.next);
        Forget(n);
    }
}

// The root directory's table written to the device reads, byte by byte,
// the way the real Windows root directory page reads: the self row holds an
// attribute table whose root data (offset 40, 128 bytes) is the standard
// information; the name rows decode into their entries.
TEST_F(RefsFsNode, WrittenDirectoryPageReadsFromTheDevice) {
    CRefsNode* root = Root();
    Dir(root, u"docs", 0x701);
    File(root, u"a.txt");
    ASSERT_EQ(tr->Commit(), api::OK);
    Bytes reference(168, 0);
    uint32_t length = 0, written = 0;
    ASSERT_EQ(directories.at(0x600)->WriteDirtyNodes(tr.get(), reference.data(), &length, &written), api::OK);
    ASSERT_GT(written, 0u);
    const uint64_t at = api::GetLe64(reference.data());
    ASSERT_LE((at + 4) * 4096, dev->Memory().size());
    const Bytes page(dev->Memory().begin() + at * 4096, dev->Memory().begin() + (at + 4) * 4096);

    std::map<Bytes, Bytes> rows;
    CmsNodeView n;
    ASSERT_EQ(RefsParseNode(page.data(), page.size(), &n), api::OK);
    for (uint32_t i = 0; i < n.count; ++i) {
        RefsIndexEntry e;
        ASSERT_EQ(RefsIndexEntryAt(page.data(), page.size(), i, &e), api::OK);
        rows[Bytes(page.begin() + e.keyAt, page.begin() + e.keyAt + e.keyLength)] =
            Bytes(page.begin() + e.valueAt, page.begin() + e.valueAt + e.valueLength);
    }
    ASSERT_EQ(rows.size(), 4u);
    uint8_t self[REFS_SELF_KEY_SIZE];
    RefsSelfKey(self);
    const Bytes& selfValue = rows.at(Bytes(self, self + sizeof(self)));
    const uint8_t* record = nullptr;
    uint32_t recordLength = 0;
    ASSERT_EQ(RefsValueStdInfo(selfValue.data(), uint32_t(selfValue.size()), &record, &recordLength), api::OK);
    EXPECT_EQ(record - selfValue.data(), 40);
    EXPECT_EQ(recordLength, 128u);
    RefsStdInfo info;
    ASSERT_EQ(RefsGetStdInfo(record, recordLength, &info), api::OK);
    EXPECT_EQ(info.creationTime, kClock);
    EXPECT_EQ(info.initialised, 1);
    EXPECT_EQ(info.fileNumber, 2u);   // the next file number
    // The attribute rows: a 400-byte root (schema 0x110) holds the index
    // root's 148 bytes only behind a child node, so they are read through
    // the table: the node's row is the form whose bytes
    // RefsObjectRows.RealRootDirectoryPage checks against Windows' page.
    const Rows attrs = Dump(root->AttributeTable());
    ASSERT_EQ(attrs.size(), 1u);
    uint8_t rootKey[REFS_INDEX_ROOT_KEY_SIZE];
    RefsIndexRootKey(rootKey);
    EXPECT_EQ(attrs[0].first, Bytes(rootKey, rootKey + sizeof(rootKey)));
    uint8_t indexRoot[REFS_INDEX_ROOT_SIZE];
    RefsIndexRootValue(indexRoot);
    EXPECT_EQ(attrs[0].second, Bytes(indexRoot, indexRoot + sizeof(indexRoot)));
    // The name rows decode into entries.
    CRefsEntry entry(&mm);
    const Bytes fileKey = Key(u"a.txt", REFS_ENTRY_FILE);
    const Bytes& fileValue = rows.at(fileKey);
    ASSERT_EQ(entry.Parse(fileKey.data(), uint32_t(fileKey.size()), fileValue.data(), uint32_t(fileValue.size()), 0x600, 0),
              api::OK);
    EXPECT_EQ(entry.Link().fileNumber, 1u);
    EXPECT_EQ(entry.Link().attributes, REFS_ATTR_ARCHIVE);
    const Bytes dirKey = Key(u"docs", REFS_ENTRY_DIRECTORY);
    const Bytes& dirValue = rows.at(dirKey);
    ASSERT_EQ(entry.Parse(dirKey.data(), uint32_t(dirKey.size()), dirValue.data(), uint32_t(dirValue.size()), 0x600, 0),
              api::OK);
    EXPECT_EQ(entry.Link().directoryId, 0x701u);
}

TEST_F(RefsFsNode, StoredRecordsAndReadOnlyVolume) {
    CRefsNode* root = Root();
    CRefsNode* f = File(root, u"f");
    ASSERT_EQ(tr->Commit(), api::OK);
    // Read-only: the record stays.
    readOnly = true;
    f->creationTime = 1;
    ASSERT_EQ(f->WriteStdInfo(tr.get()), api::OK);
    EXPECT_EQ(Info(f).creationTime, kClock);
    readOnly = false;
    // An access time set in memory goes back to the stored one.
    f->accessTime = 42;
    ASSERT_EQ(f->WriteStdInfo(tr.get()), api::OK);
    EXPECT_EQ(f->accessTime, kClock);
    EXPECT_TRUE(f->changedFields & 0x20);
    // A record never initialised is ignored by an ordinary object's load.
    const uint8_t zero[2] = {0, 0};
    ASSERT_EQ(f->AttributeTable()->WriteRootData(tr.get(), zero, 2, 112), api::OK);
    CRefsNode* again = NewNode(1, 0x600);
    ASSERT_EQ(again->Open(tr.get(), U(u"f"), 1, root->DirectoryTable(), true, true, root, false), api::OK);
    EXPECT_EQ(again->creationTime, 0);
    EXPECT_EQ(again->attributes, 0u);
    // A data attribute whose header lies past its value: the load refuses.
    uint8_t dataKey[REFS_ATTR_KEY_SIZE];
    RefsDataKey(dataKey);
    ASSERT_EQ(f->AttributeTable()->DeleteRow(tr.get(), {sizeof(dataKey), dataKey, 0, nullptr}, 0), api::OK);
    uint8_t bad[8] = {};
    api::PutLe16(bad + 4, 100);
    ASSERT_EQ(f->AttributeTable()->InsertRow(tr.get(), {sizeof(dataKey), dataKey, sizeof(bad), bad}, 0x5A, 0, nullptr),
              api::OK);
    const uint8_t one[2] = {1, 0};
    ASSERT_EQ(f->AttributeTable()->WriteRootData(tr.get(), one, 2, 112), api::OK);
    // The stored record differs from the node's fields; the failed load
    // leaves the node as it was.
    const uint8_t otherTimes[8] = {9, 9, 9, 9, 9, 9, 9, 0};
    ASSERT_EQ(f->AttributeTable()->WriteRootData(tr.get(), otherTimes, 8, 0), api::OK);
    f->creationTime = 5;
    f->dataSize = 3;
    f->attributes = REFS_ATTR_HIDDEN;
    f->securityId = 11;
    const auto fields = [](CRefsNode* n) {
        return std::vector<uint64_t>{uint64_t(n->creationTime), uint64_t(n->lastWriteTime), uint64_t(n->changeTime),
                                     uint64_t(n->accessTime), n->dataSize, n->allocatedSize, n->attributes,
                                     n->securityId, n->currentFileNumber, n->homeFileNumber, n->State()};
    };
    const std::vector<uint64_t> before = fields(f);
    RefsDataSizes sizes;
    EXPECT_EQ(f->Load(tr.get(), &sizes), REFS_DISK_CORRUPT);
    EXPECT_EQ(fields(f), before);
    EXPECT_EQ(sizes.dataSize, 0u);
}

TEST_F(RefsFsNode, DirectoryLoadsAndUnlinkedRelease) {
    CRefsNode* root = Root();
    CRefsNode* docs = Dir(root, u"docs", 0x701);
    CRefsNode* f = File(root, u"f");
    ASSERT_EQ(tr->Commit(), api::OK);
    auto reopen = [&] {
        CRefsNode* n = NewNode(0, 0x701);
        EXPECT_EQ(n->Open(tr.get(), U(u"docs"), 4, nullptr, true, false, root, false), api::OK);
        return n;
    };
    // The directory's table names its parent again after a load.
    uint8_t wrong[16] = {};
    api::PutLe64(wrong + 8, 0x999);
    ASSERT_EQ(directories.at(0x701)->SetRootAttributes(tr.get(), wrong, 0), api::OK);
    // Read-only, the load writes nothing.
    readOnly = true;
    CRefsNode* again = reopen();
    EXPECT_EQ(api::GetLe64(directories.at(0x701)->RootAttributes() + 8), 0x999u);
    EXPECT_EQ(again->creationTime, kClock);
    Forget(again);
    readOnly = false;
    again = reopen();
    EXPECT_EQ(api::GetLe64(directories.at(0x701)->RootAttributes() + 8), 0x600u);
    EXPECT_EQ(again->creationTime, kClock);
    EXPECT_EQ(again->attributes, REFS_ATTR_DIRECTORY);
    Forget(again);
    // Without its index root the directory still loads its record.
    uint8_t indexKey[REFS_INDEX_ROOT_KEY_SIZE];
    RefsIndexRootKey(indexKey);
    ASSERT_EQ(RefsDeletePlain(docs->AttributeTable(), tr.get(), {sizeof(indexKey), indexKey, 0, nullptr}), api::OK);
    again = reopen();
    EXPECT_EQ(again->creationTime, kClock);
    EXPECT_TRUE(again->State() & REFS_FSNODE_LOADED);
    Forget(again);
    // A first row above the name link: the record is not taken.
    uint8_t linkKey[REFS_ATTR_KEY_SIZE], dataKey[REFS_ATTR_KEY_SIZE];
    RefsNameLinkKey(linkKey);
    RefsDataKey(dataKey);
    ASSERT_EQ(RefsDeletePlain(docs->AttributeTable(), tr.get(), {sizeof(linkKey), linkKey, 0, nullptr}), api::OK);
    uint8_t eight[8] = {};
    ASSERT_EQ(RefsInsertPlain(docs->AttributeTable(), tr.get(), {sizeof(dataKey), dataKey, sizeof(eight), eight}, 0x5A),
              api::OK);
    again = reopen();
    EXPECT_EQ(again->creationTime, 0);
    EXPECT_EQ(again->attributes, 0u);
    Forget(again);
    ASSERT_EQ(tr->Commit(), api::OK);

    // An unlinked file goes at its last release only.
    const Bytes key = Key(u"f", REFS_ENTRY_FILE);
    f->MarkDeletePending();
    f->AddRef();
    ASSERT_EQ(f->Flush(tr.get(), true, nullptr), api::OK);
    EXPECT_NE(Find(Dump(directories.at(0x600)), key), nullptr);
    EXPECT_FALSE(f->DropRef());
    ASSERT_EQ(f->Flush(tr.get(), true, nullptr), api::OK);
    ASSERT_EQ(tr->Commit(), api::OK);
    EXPECT_EQ(Find(Dump(directories.at(0x600)), key), nullptr);
    EXPECT_EQ(Find(Dump(directories.at(0x600)), IdKey(1)), nullptr);
    EXPECT_FALSE(f->State() & REFS_FSNODE_DELETE_PENDING);
}

// Reads a fixed head for the special-file rules.
class Head final : public CRefsNodeData {
public:
    Head(Bytes bytes, bool integrity, api::status_t fail = api::OK)
        : m_bytes(std::move(bytes)), m_integrity(integrity), m_fail(fail) {}
    api::status_t ReadHead(CmsTrCtx*, uint8_t* buffer, uint32_t length, uint32_t* read) override {
        if (m_fail) return m_fail;
        *read = std::min<uint32_t>(length, uint32_t(m_bytes.size()));
        std::memcpy(buffer, m_bytes.data(), *read);
        return api::OK;
    }
    bool Integrity() const override { return m_integrity; }

private:
    Bytes m_bytes;
    bool m_integrity;
    api::status_t m_fail;
};

Bytes Device(const char* tag, uint32_t minor, uint32_t major) {
    Bytes b(24, 0);
    std::memcpy(b.data(), tag, 8);
    api::PutLe32(b.data() + 8, minor);
    api::PutLe32(b.data() + 16, major);
    return b;
}

TEST_F(RefsFsNode, InformationAndSpecialFiles) {
    CRefsNode* root = Root();
    CRefsNode* f = File(root, u"f");
    const Bytes link = {'I', 'n', 't', 'x', 'L', 'N', 'K', 1, 'a', 0};
    struct Case {
        const char* what;
        uint32_t attributes;
        uint64_t size;
        Bytes head;
        bool integrity;
        api::status_t fail;
        uint32_t flags;
        uint16_t mode;
        uint32_t device;
    } cases[] = {
        {"regular", REFS_ATTR_ARCHIVE, 5, {}, false, api::OK, REFS_ATTR_ARCHIVE | 0x4000000, 0, 0},
        {"fifo", REFS_ATTR_SYSTEM | REFS_ATTR_ARCHIVE, 0, {}, false, api::OK, 0xC000024, 0x11A4, 0},
        {"socket", REFS_ATTR_SYSTEM, 1, {}, false, api::OK, 0xC000004, 0xC1A4, 0},
        {"symbolic link", REFS_ATTR_SYSTEM | REFS_ATTR_READONLY, 10, link, false, api::OK, 0xC000405, 0xA1FF, 0},
        {"link data on a hidden file", REFS_ATTR_SYSTEM | REFS_ATTR_HIDDEN, 10, link, false, api::OK, 0x4000006, 0, 0},
        {"link data unreadable", REFS_ATTR_SYSTEM, 10, link, false, REFS_DISK_CORRUPT, 0x4000004, 0, 0},
        {"link of 8200 bytes", REFS_ATTR_SYSTEM, 8200, link, false, api::OK, 0x4000004, 0, 0},
        {"block device", REFS_ATTR_DEVICE, 24, Device("IntxBLK", 0x12345, 0x678), false, api::OK, 0xC000040, 0x61A4,
         0x45 | (0x12345u << 12 & 0xFF00000) | (0x678u << 8)},
        {"character device", REFS_ATTR_DEVICE, 24, Device("IntxCHR", 3, 4), false, api::OK, 0xC000040, 0x21A4, 0x403},
        {"device of 25 bytes", REFS_ATTR_DEVICE, 25, Device("IntxCHR", 3, 4), false, api::OK, 0x4000040, 0, 0},
        {"integrity stream", REFS_ATTR_ARCHIVE, 5, {}, true, api::OK, 0x4008020, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        f->attributes = c.attributes;
        f->dataSize = c.size;
        Head head(c.head, c.integrity, c.fail);
        FSObjectInfo info;
        f->GetInfo(tr.get(), &info, &head);
        EXPECT_EQ(info.attributes, c.flags);
        EXPECT_EQ(info.mode, c.mode);
        EXPECT_EQ(info.device, c.device);
        EXPECT_EQ(info.fsFlags, c.attributes);
        EXPECT_EQ(info.id, RefsPackFileId(1, 0x600));
        EXPECT_EQ(info.linkCount, 1);
    }
    FSObjectInfo info;
    root->GetInfo(tr.get(), &info, nullptr);
    EXPECT_EQ(info.attributes, 0x4000010u);
    f->MarkDeletePending();
    f->GetInfo(tr.get(), &info, nullptr);
    EXPECT_EQ(info.linkCount, 0);
}

TEST_F(RefsFsNode, SetInfoAndTouch) {
    CRefsNode* root = Root();
    CRefsNode* f = File(root, u"f");
    ASSERT_EQ(tr->Commit(), api::OK);
    FSObjectInfo in{};
    in.attributes = REFS_ATTR_HIDDEN | REFS_ATTR_READONLY | 0x4000000;
    in.fsFlags = REFS_ATTR_SYSTEM;
    in.creationTime = 10;
    in.writeTime = 20;
    in.accessTime = 30;
    in.changeTime = 40;
    clock = kClock + 1000;
    struct Case {
        const char* what;
        uint32_t mask;
        uint32_t mode;
        uint32_t attributes;   // stored afterwards
        int64_t creation, change, access;
    } cases[] = {
        {"object flags", 0x1, 0, REFS_ATTR_HIDDEN | REFS_ATTR_READONLY, kClock, kClock + 1000, kClock},
        {"bits added", 0x80, 0, REFS_ATTR_HIDDEN | REFS_ATTR_READONLY | REFS_ATTR_SYSTEM, kClock, kClock + 1000, kClock},
        {"bits removed", 0x100, 0, REFS_ATTR_HIDDEN | REFS_ATTR_READONLY, kClock, kClock + 1000, kClock},
        {"mode writable", 0x200, 0x80, REFS_ATTR_HIDDEN, kClock, kClock + 1000, kClock},
        {"mode read-only", 0x200, 0x124, REFS_ATTR_HIDDEN | REFS_ATTR_READONLY, kClock, kClock + 1000, kClock},
        {"attributes replaced", 0x2, 0, REFS_ATTR_SYSTEM, kClock, kClock + 1000, kClock},
        {"times", 0x8 | 0x20, 0, REFS_ATTR_SYSTEM, 10, 40, kClock},
        {"access time alone is not kept", 0x10, 0, REFS_ATTR_SYSTEM, 10, kClock + 1000, kClock},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        in.mode = uint16_t(c.mode);
        ASSERT_EQ(f->SetInfo(tr.get(), in, c.mask), api::OK);
        const RefsStdInfo s = Info(f);
        EXPECT_EQ(s.attributes, c.attributes);
        EXPECT_EQ(s.creationTime, c.creation);
        EXPECT_EQ(s.changeTime, c.change);
        EXPECT_EQ(s.accessTime, c.access);
    }
    EXPECT_EQ(f->SetInfo(tr.get(), in, 0x400), api::ERR_INVALIDARG);
    // Touch stamps in memory; the write-back comes with the next flush.
    clock = kClock + 2000;
    f->Touch(REFS_TOUCH_WRITE | REFS_TOUCH_ACCESS);
    EXPECT_EQ(f->changeTime, kClock + 2000);
    EXPECT_EQ(f->lastWriteTime, kClock + 2000);
    EXPECT_TRUE(f->State() & REFS_FSNODE_DIR_WRITEBACK);
    EXPECT_EQ(Info(f).lastWriteTime, kClock);
    ASSERT_EQ(f->Flush(tr.get(), false, nullptr), api::OK);
    EXPECT_EQ(Info(f).lastWriteTime, kClock + 2000);
    EXPECT_EQ(Info(f).accessTime, kClock + 2000);
}

TEST_F(RefsFsNode, MovesKeepIdRowsConsistent) {
    CRefsNode* root = Root();
    CRefsNode* d = Dir(root, u"d", 0x701);
    CRefsNode* f = File(root, u"f");
    ASSERT_EQ(tr->Commit(), api::OK);
    RefsIdRow id;
    Bytes keep;

    // Rename at home: same id, the id row takes the new name.
    ASSERT_EQ(CRefsNode::DeleteIdRow(tr.get(), root, 1), api::OK);
    ASSERT_EQ(f->MoveFile(tr.get(), root, root, U(u"g"), 1), api::OK);
    ASSERT_EQ(tr->Commit(), api::OK);
    EXPECT_EQ(f->PackedId(), RefsPackFileId(1, 0x600));
    ASSERT_TRUE(IdRow(0x600, 1, &id, &keep));
    EXPECT_EQ(Units(id.name, id.units), u"g");
    EXPECT_EQ(Find(Dump(directories.at(0x600)), Key(u"f", REFS_ENTRY_FILE)), nullptr);
    EXPECT_NE(Find(Dump(directories.at(0x600)), Key(u"g", REFS_ENTRY_FILE)), nullptr);

    // Away: a new number in the target, a redirect left at home.
    ASSERT_EQ(CRefsNode::DeleteIdRow(tr.get(), root, 1), api::OK);
    ASSERT_EQ(f->MoveFile(tr.get(), d, root, U(u"h"), 1), api::OK);
    ASSERT_EQ(tr->Commit(), api::OK);
    ASSERT_TRUE(IdRow(0x600, 1, &id, &keep));
    EXPECT_TRUE(id.redirect);
    EXPECT_EQ(id.fileNumber, 1u);
    EXPECT_EQ(id.directoryId, 0x701u);
    ASSERT_TRUE(IdRow(0x701, 1, &id, &keep));
    EXPECT_EQ(Units(id.name, id.units), u"h");
    RefsStdInfo s = Info(f);
    EXPECT_EQ(s.fileNumber, 1u);
    EXPECT_EQ(s.homeFileNumber, 1u);
    EXPECT_EQ(s.homeDirectoryId, 0x600u);
    EXPECT_EQ(d->nextFileNumber, 2u);
    EXPECT_EQ(Info(d).fileNumber, 2u);
    EXPECT_EQ(f->Parent(), d);
    // The entry in its new directory still names the file's own id.
    const Rows dRows = Dump(directories.at(0x701));
    const Bytes hKey = Key(u"h", REFS_ENTRY_FILE);
    const Bytes* hRow = Find(dRows, hKey);
    ASSERT_NE(hRow, nullptr);
    CRefsEntry entry(&mm);
    ASSERT_EQ(entry.Parse(hKey.data(), uint32_t(hKey.size()), hRow->data(), uint32_t(hRow->size()), 0x701, 0), api::OK);
    EXPECT_EQ(entry.Link().fileNumber, 1u);
    EXPECT_EQ(entry.Link().directoryId, 0x600u);
    // Through the directory's node: the home id counts only while the
    // current number (1 in d) is not below d's kept value (+96).
    struct HomeCase {
        uint64_t kept96, file, dir;
    } homeCases[] = {{0, 1, 0x600}, {1, 1, 0x600}, {2, 1, 0x701}};
    const uint64_t kept96 = d->keptValue96;
    for (const HomeCase& c : homeCases) {
        SCOPED_TRACE(c.kept96);
        d->keptValue96 = c.kept96;
        CRefsEntry viaNode(&mm);
        ASSERT_EQ(d->ParseEntry({uint32_t(hKey.size()), hKey.data(), uint32_t(hRow->size()), hRow->data()}, &viaNode),
                  api::OK);
        EXPECT_EQ(viaNode.Link().fileNumber, c.file);
        EXPECT_EQ(viaNode.Link().directoryId, c.dir);
    }
    d->keptValue96 = kept96;
    EXPECT_EQ(Find(Dump(directories.at(0x600)), Key(u"g", REFS_ENTRY_FILE)), nullptr);

    // Back home: the home number and the name form again, nothing left away.
    ASSERT_EQ(CRefsNode::DeleteIdRow(tr.get(), root, 1), api::OK);
    ASSERT_EQ(f->MoveFile(tr.get(), root, root, U(u"f"), 1), api::OK);
    ASSERT_EQ(tr->Commit(), api::OK);
    ASSERT_TRUE(IdRow(0x600, 1, &id, &keep));
    EXPECT_FALSE(id.redirect);
    EXPECT_EQ(Units(id.name, id.units), u"f");
    EXPECT_EQ(Find(Dump(directories.at(0x701)), IdKey(1)), nullptr);
    EXPECT_EQ(Find(Dump(directories.at(0x701)), hKey), nullptr);
    s = Info(f);
    EXPECT_EQ(s.fileNumber, 1u);
    EXPECT_EQ(s.homeDirectoryId, 0u);

    // Away again, then deleted: both id rows and the name row go.
    ASSERT_EQ(CRefsNode::DeleteIdRow(tr.get(), root, 1), api::OK);
    ASSERT_EQ(f->MoveFile(tr.get(), d, root, U(u"h"), 1), api::OK);
    ASSERT_EQ(tr->Commit(), api::OK);
    EXPECT_EQ(f->currentFileNumber, 2u);
    EXPECT_EQ(f->Delete(tr.get(), nullptr), REFS_NOT_FOUND);   // its home must be open
    ASSERT_EQ(f->Delete(tr.get(), root), api::OK);
    ASSERT_EQ(tr->Commit(), api::OK);
    EXPECT_EQ(Find(Dump(directories.at(0x600)), IdKey(1)), nullptr);
    EXPECT_EQ(Find(Dump(directories.at(0x701)), IdKey(2)), nullptr);
    EXPECT_EQ(Find(Dump(directories.at(0x701)), hKey), nullptr);
    Forget(f);
    // A directory's delete takes its link and its self row.
    ASSERT_EQ(d->Delete(tr.get(), nullptr), api::OK);
    ASSERT_EQ(tr->Commit(), api::OK);
    EXPECT_EQ(Find(Dump(directories.at(0x600)), Key(u"d", REFS_ENTRY_DIRECTORY)), nullptr);
    EXPECT_TRUE(Dump(directories.at(0x701)).empty());
}

// Each operation run and rolled back leaves every directory table as it was.
TEST_F(RefsFsNode, RolledBackOperationsLeaveTheTables) {
    CRefsNode* root = Root();
    CRefsNode* d = Dir(root, u"d", 0x701);
    CRefsNode* f = File(root, u"f");
    CRefsNode* away = File(root, u"away");
    ASSERT_EQ(CRefsNode::DeleteIdRow(tr.get(), root, 2), api::OK);
    ASSERT_EQ(away->MoveFile(tr.get(), d, root, U(u"away"), 4), api::OK);
    ASSERT_EQ(tr->Commit(), api::OK);

    // Each case answers the nodes it made: the caller's frame drops them
    // when the operation fails.
    struct Case {
        const char* what;
        std::function<std::vector<CRefsNode*>()> run;
    } cases[] = {
        {"create a file", [&] { return std::vector<CRefsNode*>{File(root, u"new")}; }},
        {"create a directory", [&] { return std::vector<CRefsNode*>{Dir(root, u"nd", 0x702)}; }},
        {"information changed", [&] {
             FSObjectInfo in{};
             in.creationTime = 7;
             in.attributes = REFS_ATTR_HIDDEN;
             EXPECT_EQ(f->SetInfo(tr.get(), in, 0x8 | 0x1), api::OK);
             return std::vector<CRefsNode*>{};
         }},
        {"rename", [&] {
             EXPECT_EQ(CRefsNode::DeleteIdRow(tr.get(), root, 1), api::OK);
             EXPECT_EQ(f->MoveFile(tr.get(), root, root, U(u"renamed"), 7), api::OK);
             return std::vector<CRefsNode*>{};
         }},
        {"move away", [&] {
             EXPECT_EQ(CRefsNode::DeleteIdRow(tr.get(), root, 1), api::OK);
             EXPECT_EQ(f->MoveFile(tr.get(), d, root, U(u"f"), 1), api::OK);
             return std::vector<CRefsNode*>{};
         }},
        {"delete a file away from home", [&] {
             EXPECT_EQ(away->Delete(tr.get(), root), api::OK);
             return std::vector<CRefsNode*>{};
         }},
        {"delete a directory", [&] {
             EXPECT_EQ(d->Delete(tr.get(), nullptr), api::OK);
             return std::vector<CRefsNode*>{};
         }},
    };
    // What the frame's rollback must give back of each node.
    auto fields = [&] {
        std::string out;
        for (CRefsNode* n : {root, d, f, away}) {
            const Bytes key(n->NameKey(), n->NameKey() + n->NameKeyLength());
            out += Show({{n->FileNumber(), {{key, {}}}}});
            for (uint64_t v : {uint64_t(reinterpret_cast<uintptr_t>(n->Parent())), n->currentFileNumber,
                               n->homeFileNumber, n->homeDirectoryId, n->nextFileNumber, uint64_t(n->creationTime),
                               uint64_t(n->lastWriteTime), uint64_t(n->changeTime), uint64_t(n->attributes),
                               uint64_t(n->State())})
                out += " " + std::to_string(v);
            out += "\n";
        }
        return out;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Tables before = DumpAll();
        const std::string nodesBefore = fields();
        CmsSavepoint* sp = tr->CreateSavepoint(false);
        ASSERT_NE(sp, nullptr);
        const std::vector<CRefsNode*> made = c.run();
        ASSERT_EQ(tr->RollbackToSavepoint(sp), api::OK);
        for (CRefsNode* n : made) Forget(n);
        EXPECT_EQ(fields(), nodesBefore);
        // A directory table made inside is gone with its object-table row.
        for (auto it = directories.begin(); it != directories.end();)
            if (!before.count(it->first)) {
                it->second->ReleaseCachedNodes(tr.get());
                it->second->Release();
                it = directories.erase(it);
            } else {
                ++it;
            }
        EXPECT_EQ(Show(DumpAll()), Show(before));
    }
}

// A flush the frame rolls back is done again by its retry: the flags it
// cleared come back with the rollback.
TEST_F(RefsFsNode, FlushRetriedAfterARollbackDoesItsWorkAgain) {
    CRefsNode* root = Root();
    CRefsNode* f = File(root, u"f");
    CRefsNode* g = File(root, u"g");
    ASSERT_EQ(tr->Commit(), api::OK);
    auto retried = [&](const std::function<void()>& body) {
        CmsSavepoint* sp = tr->CreateSavepoint(false);
        ASSERT_NE(sp, nullptr);
        body();
        ASSERT_EQ(tr->RollbackToSavepoint(sp), api::OK);
        body();
        ASSERT_EQ(tr->Commit(), api::OK);
    };
    // The last release of an unlinked file.
    f->MarkDeletePending();
    ASSERT_NO_FATAL_FAILURE(retried([&] { EXPECT_EQ(f->Flush(tr.get(), true, nullptr), api::OK); }));
    EXPECT_EQ(Find(Dump(directories.at(0x600)), Key(u"f", REFS_ENTRY_FILE)), nullptr);
    EXPECT_EQ(Find(Dump(directories.at(0x600)), IdKey(1)), nullptr);
    EXPECT_FALSE(f->State() & REFS_FSNODE_DELETE_PENDING);
    // A changed field written back at a touch's flush.
    g->creationTime = 77;
    g->Touch(0);
    ASSERT_NO_FATAL_FAILURE(retried([&] { EXPECT_EQ(g->Flush(tr.get(), false, nullptr), api::OK); }));
    EXPECT_EQ(Info(g).creationTime, 77);
    EXPECT_FALSE(g->State() & REFS_FSNODE_DIR_WRITEBACK);
}

// A new directory whose open fails keeps no table; after the frame's
// rollback the retry makes it as a first creation does.
TEST_F(RefsFsNode, FailedOpenOfANewDirectoryIsMadeWholeByTheRetry) {
    CRefsNode* root = Root();
    ASSERT_EQ(tr->Commit(), api::OK);
    CRefsNode* d = NewNode(0, 0x702);
    failEmbedded = REFS_DISK_FULL;
    CmsSavepoint* sp = tr->CreateSavepoint(false);
    ASSERT_NE(sp, nullptr);
    EXPECT_EQ(d->Open(tr.get(), U(u"nd"), 2, nullptr, false, false, root, false), REFS_DISK_FULL);
    EXPECT_EQ(d->DirectoryTable(), nullptr);
    EXPECT_EQ(d->AttributeTable(), nullptr);
    EXPECT_TRUE(d->State() & REFS_FSNODE_NEW);
    ASSERT_EQ(tr->RollbackToSavepoint(sp), api::OK);
    ASSERT_EQ(d->Open(tr.get(), U(u"nd"), 2, nullptr, false, false, root, false), api::OK);
    CRefsNode* clean = NewNode(0, 0x703);
    ASSERT_EQ(clean->Open(tr.get(), U(u"nd"), 2, nullptr, false, false, root, false), api::OK);
    ASSERT_EQ(tr->Commit(), api::OK);
    for (CRefsNode* n : {d, clean}) {
        SCOPED_TRACE(n->DirectoryId());
        uint8_t* data = nullptr;
        uint32_t length = 0;
        ASSERT_EQ(n->DirectoryTable()->ReadRootData(tr.get(), false, &data, &length), api::OK);
        ASSERT_GE(length, 8u);
        EXPECT_EQ(api::GetLe64(data), 1u);   // the next file number
        EXPECT_EQ(api::GetLe64(n->DirectoryTable()->RootAttributes() + 8), 0x600u);
        EXPECT_EQ(Info(n).fileNumber, 1u);
        EXPECT_FALSE(n->State() & REFS_FSNODE_NEW);
    }
    EXPECT_EQ(Show({{0, Dump(directories.at(0x702))}}), Show({{0, Dump(directories.at(0x703))}}));
}

// A deleted directory's table of several levels: rolled back, the tables
// and the places handed out stay as they were; committed and written back,
// the places of its nodes come back to the volume.
TEST_F(RefsFsNode, DeletedDirectoryTableGivesItsPlacesBack) {
    CRefsNode* root = Root();
    CRefsNode* d = Dir(root, u"d", 0x701);
    for (uint64_t n = 1; n <= 400; ++n)
        ASSERT_EQ(CRefsNode::SetIdRow(tr.get(), d, n, nullptr, n, 0x600), api::OK) << n;
    ASSERT_EQ(tr->Commit(), api::OK);
    // A checkpoint: the tables written back, the places the one before took
    // over given back, the places moved since taken over.
    auto checkpoint = [&] {
        for (auto& [id, t] : directories) {
            Bytes reference(168, 0);
            uint32_t length = 0, written = 0;
            ASSERT_EQ(t->WriteDirtyNodes(tr.get(), reference.data(), &length, &written), api::OK) << id;
            t->ReleaseHeldPlaces(tr.get());
            t->HoldMovedPlaces();
        }
        ASSERT_EQ(tr->Commit(), api::OK);
    };
    ASSERT_NO_FATAL_FAILURE(checkpoint());
    ASSERT_NO_FATAL_FAILURE(checkpoint());
    CmsBPlusTable* table = directories.at(0x701);
    ASSERT_GE(table->Height(), 1);
    const uint64_t nodes = table->NodeCount();
    const Tables before = DumpAll();
    const size_t freed = host.freed.size();
    const uint64_t next = host.next, free = space.freeClusters;

    CmsSavepoint* sp = tr->CreateSavepoint(false);
    ASSERT_NE(sp, nullptr);
    ASSERT_EQ(d->Delete(tr.get(), nullptr), api::OK);
    ASSERT_EQ(tr->RollbackToSavepoint(sp), api::OK);
    ASSERT_EQ(tr->End(), api::OK);
    EXPECT_EQ(Show(DumpAll()), Show(before));
    EXPECT_EQ(host.freed.size(), freed);
    EXPECT_EQ(space.freeClusters, free);

    ASSERT_EQ(d->Delete(tr.get(), nullptr), api::OK);
    ASSERT_EQ(tr->Commit(), api::OK);
    ASSERT_NO_FATAL_FAILURE(checkpoint());
    ASSERT_NO_FATAL_FAILURE(checkpoint());
    EXPECT_EQ(Find(Dump(directories.at(0x600)), Key(u"d", REFS_ENTRY_DIRECTORY)), nullptr);
    // The delete took every node of the table for update: the old places of
    // all of them (the count leaves the root out) and of the parent's root
    // came back, none twice. (The attribute table's child keeps its place:
    // its root lives in a row, so no checkpoint takes its places over.)
    EXPECT_EQ(host.freed.size(), freed + (nodes + 1) + 1);
    EXPECT_EQ(host.faults, 0u);
    EXPECT_GT(host.next, next);
}

// Work kept by an inner savepoint still goes with the enclosing one.
TEST_F(RefsFsNode, ReleasedSavepointWorkRollsBackWithTheEnclosingOne) {
    CRefsNode* root = Root();
    ASSERT_EQ(tr->Commit(), api::OK);
    const Tables before = DumpAll();
    CmsSavepoint* outer = tr->CreateSavepoint(false);
    ASSERT_NE(outer, nullptr);
    CmsSavepoint* inner = tr->CreateSavepoint(false);
    ASSERT_NE(inner, nullptr);
    ASSERT_EQ(CRefsNode::SetIdRow(tr.get(), root, 7, nullptr, 1, 0x701), api::OK);
    tr->ReleaseSavepoint(inner);
    EXPECT_NE(Find(Dump(directories.at(0x600)), IdKey(7)), nullptr);
    ASSERT_EQ(tr->RollbackToSavepoint(outer), api::OK);
    EXPECT_EQ(Show(DumpAll()), Show(before));
}

TEST_F(RefsFsNode, RefusedCalls) {
    CRefsNode* root = Root();
    CRefsNode* f = File(root, u"f");
    ASSERT_EQ(tr->Commit(), api::OK);
    const auto before = DumpAll();
    CRefsNode* n = NewNode(5, 0x600);
    struct Case {
        const char* what;
        std::function<api::status_t()> run;
        api::status_t want;
    } cases[] = {
        {"file without a name", [&] { return n->Open(tr.get(), nullptr, 0, root->DirectoryTable(), false, true, root, false); },
         REFS_INVALID_PARAMETER},
        {"file opened by a self row", [&] { return n->Open(tr.get(), U(u"x"), 1, root->DirectoryTable(), false, false, root, false); },
         REFS_INVALID_PARAMETER},
        {"name of 256 units", [&] {
             const std::u16string longName(256, u'x');
             return n->Open(tr.get(), reinterpret_cast<const uint16_t*>(longName.data()), 256, root->DirectoryTable(),
                            false, true, root, false);
         },
         REFS_INVALID_PARAMETER},
        {"missing file", [&] { return n->Open(tr.get(), U(u"nope"), 4, root->DirectoryTable(), true, true, root, false); },
         REFS_NOT_FOUND},
        {"delete without a parent", [&] { return root->Delete(tr.get(), nullptr); }, api::ERR_INVALIDARG},
        {"move of an unbound file", [&] { return n->MoveFile(tr.get(), root, root, U(u"y"), 1); }, REFS_INVALID_PARAMETER},
        {"missing id row", [&] { return CRefsNode::DeleteIdRow(tr.get(), root, 99); }, REFS_NOT_FOUND},
        {"delete of a file whose data holds clusters", [&] {
             f->allocatedSize = 4096;
             return f->Delete(tr.get(), nullptr);
         },
         REFS_NOT_EMPTY},
        {"file numbers of a file", [&] {
             uint64_t x;
             return n->TakeFileNumber(tr.get(), &x);
         },
         REFS_INVALID_PARAMETER},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.run(), c.want);
    }
    (void)tr->End();
    EXPECT_EQ(Show(DumpAll()), Show(before));
}

} // namespace


// Data written through a file's node crosses several extents, reads back
// through a fresh node that opens the stored stream, and its sizes reach the
// node and the stored standard information.
TEST_F(RefsFsNodeData, DataRoundTripsAcrossExtentsThroughAFreshNode) {
    CRefsNode* root = Root();
    CRefsNode* f = DataFile(root, u"data.bin");
    ASSERT_EQ(tr->Commit(), api::OK);
    const Bytes body = Pattern(5 * 4096 + 123, 3);
    uint64_t count = 0;
    ASSERT_EQ(f->WriteData(tr.get(), 1000, body.data(), body.size(), &count), api::OK);
    EXPECT_EQ(count, body.size());
    EXPECT_EQ(f->dataSize, 1000 + body.size());
    EXPECT_EQ(f->allocatedSize, 6u * 4096);
    EXPECT_TRUE(f->State() & REFS_FSNODE_INFO_CHANGED);
    ASSERT_EQ(f->Flush(tr.get(), false, nullptr), api::OK);
    ASSERT_EQ(tr->Commit(), api::OK);
    EXPECT_EQ(data.UsedClusters(), 6u);
    EXPECT_EQ(Info(f).dataSize, 1000 + body.size());
    EXPECT_EQ(Info(f).allocatedSize, 6u * 4096);

    CRefsNode* again = NewNode(f->FileNumber(), f->DirectoryId());
    ASSERT_EQ(again->OpenChild(tr.get(), U(u"data.bin"), 8, root, &data), api::OK);
    uint64_t size = 0, valid = 0, allocated = 0;
    ASSERT_EQ(again->GetSizes(&size, &valid, &allocated), api::OK);
    EXPECT_EQ(size, 1000 + body.size());
    EXPECT_EQ(valid, size);
    EXPECT_EQ(allocated, 6u * 4096);
    EXPECT_EQ(again->dataSize, size);
    EXPECT_EQ(Read(again, 0, 1000), Bytes(1000, 0));
    EXPECT_EQ(Read(again, 1000, body.size() + 50), body);   // cut at the data size
    EXPECT_EQ(Read(again, size, 10), Bytes());

    // Mapping: a byte inside the second extent maps into its clusters.
    RefsMapResult map{};
    ASSERT_EQ(again->MapData(tr.get(), 2 * 4096 + 17, 100, 0, &map), api::OK);
    ASSERT_NE(map.position, ~uint64_t{0});
    const uint64_t cluster = map.position / 4096;
    EXPECT_EQ(map.position % 4096, 17u);
    Bytes raw(4096);
    const uint64_t at = cluster * 4096;
    ASSERT_EQ(data.dev.ReadBytes(&at, raw.data(), 4096, 0), api::OK);
    EXPECT_EQ(Bytes(raw.begin(), raw.begin() + 100), Bytes(body.begin() + (2 * 4096 - 1000), body.begin() + (2 * 4096 - 1000) + 100));

    // Shrinking gives clusters back and moves the node's sizes and times.
    clock += 10;
    ASSERT_EQ(again->SetDataSize(tr.get(), 4096 + 1, nullptr), api::OK);
    ASSERT_EQ(again->Flush(tr.get(), false, nullptr), api::OK);
    ASSERT_EQ(tr->Commit(), api::OK);
    EXPECT_EQ(again->dataSize, 4097u);
    EXPECT_EQ(again->allocatedSize, 2u * 4096);
    EXPECT_EQ(again->lastWriteTime, clock);
    EXPECT_EQ(data.UsedClusters(), 2u);
    EXPECT_EQ(Info(again).dataSize, 4097u);
    Bytes head = Bytes(1000, 0);
    head.insert(head.end(), body.begin(), body.begin() + (4097 - 1000));
    EXPECT_EQ(Read(again, 0, 8192), head);
    Forget(again);
}

// After a rolled-back data operation the node's sizes equal the stream's
// and what a fresh node loads, and the clusters in use are those its rows
// hold. A write inside the allocation leaves the rows
// as they were (its bytes went to the clusters); a size change commits each
// step of its own, so only what follows its last step goes back.
TEST_F(RefsFsNodeData, RolledBackDataOperationsKeepNodeAndStreamInStep) {
    CRefsNode* root = Root();
    CRefsNode* f = DataFile(root, u"f");
    const Bytes first = Pattern(3 * 4096, 1);
    uint64_t count = 0;
    ASSERT_EQ(f->WriteData(tr.get(), 0, first.data(), first.size(), &count), api::OK);
    ASSERT_EQ(f->Flush(tr.get(), false, nullptr), api::OK);
    ASSERT_EQ(tr->Commit(), api::OK);

    const Bytes more = Pattern(4096, 9);
    struct Case {
        const char* what;
        std::function<api::status_t()> op;
        bool sameRows;
    } cases[] = {
        {"write inside", [&] { return f->WriteData(tr.get(), 100, more.data(), more.size(), &count); }, true},
        {"grow", [&] { return f->SetDataSize(tr.get(), 20 * 4096, nullptr); }, false},
        {"shrink", [&] { return f->SetDataSize(tr.get(), 10, nullptr); }, false},
        {"map growing",
         [&] {
             RefsMapResult m{};
             return f->MapData(tr.get(), 8 * 4096, 4096, REFS_MAP_GROW, &m);
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Tables before = DumpAll();
        uint64_t oldSize = 0, oldAllocated = 0;
        ASSERT_EQ(f->GetSizes(&oldSize, nullptr, &oldAllocated), api::OK);
        ASSERT_EQ(c.op(), api::OK);
        ASSERT_EQ(tr->End(), api::OK);
        ASSERT_EQ(f->AfterRollback(tr.get()), api::OK);
        uint64_t size = 0, allocated = 0;
        ASSERT_EQ(f->GetSizes(&size, nullptr, &allocated), api::OK);
        EXPECT_EQ(f->dataSize, size);
        EXPECT_EQ(f->allocatedSize, allocated);
        // The clusters in use are the file's rows: none lost, none free under a row.
        EXPECT_EQ(data.UsedClusters() * 4096, allocated);
        if (c.sameRows) {
            EXPECT_EQ(DumpAll(), before) << Show(DumpAll());
            EXPECT_EQ(size, oldSize);
            EXPECT_EQ(allocated, oldAllocated);
            Bytes expect = first;
            std::copy(more.begin(), more.end(), expect.begin() + 100);
            EXPECT_EQ(Read(f, 0, size + 10), expect);
        }
        CRefsNode* fresh = NewNode(f->FileNumber(), f->DirectoryId());
        ASSERT_EQ(fresh->OpenChild(tr.get(), U(u"f"), 1, root, &data), api::OK);
        uint64_t freshSize = 0, freshAllocated = 0;
        ASSERT_EQ(fresh->GetSizes(&freshSize, nullptr, &freshAllocated), api::OK);
        EXPECT_EQ(freshSize, size);
        EXPECT_EQ(freshAllocated, allocated);
        EXPECT_EQ(Read(fresh, 0, size), Read(f, 0, size));
        Forget(fresh);
        ASSERT_EQ(tr->Commit(), api::OK);
    }

    // A truncation whose step cannot commit rolls back whole: its clusters
    // stay taken under the rows that come back, none is handed out twice.
    uint64_t size = 0, allocated = 0;
    ASSERT_EQ(f->GetSizes(&size, nullptr, &allocated), api::OK);
    ASSERT_GT(allocated, 4096u);
    const Bytes kept = Read(f, 0, size);
    data.failSteps = 1;
    EXPECT_EQ(f->SetDataSize(tr.get(), 0, nullptr), REFS_LOG_FULL);
    ASSERT_EQ(tr->End(), api::OK);
    ASSERT_EQ(f->AfterRollback(tr.get()), api::OK);
    uint64_t after = 0;
    ASSERT_EQ(f->GetSizes(nullptr, nullptr, &after), api::OK);
    EXPECT_EQ(after, allocated);
    EXPECT_EQ(data.UsedClusters() * 4096, allocated);
    CRefsNode* g = DataFile(root, u"g");
    const Bytes other = Pattern(allocated, 3);
    ASSERT_EQ(g->WriteData(tr.get(), 0, other.data(), other.size(), &count), api::OK);
    ASSERT_EQ(tr->Commit(), api::OK);
    EXPECT_EQ(data.UsedClusters() * 4096, 2 * allocated);
    EXPECT_EQ(Read(f, 0, size), kept);
    EXPECT_EQ(Read(g, 0, other.size()), other);
}

// An unlinked file's last release gives its data clusters back before its
// rows go; a file without a stream refuses every data operation.
TEST_F(RefsFsNodeData, DeleteTruncatesAndNodesWithoutAStreamRefuse) {
    CRefsNode* root = Root();
    CRefsNode* f = DataFile(root, u"gone");
    const Bytes body = Pattern(5 * 4096, 4);
    uint64_t count = 0;
    ASSERT_EQ(f->WriteData(tr.get(), 0, body.data(), body.size(), &count), api::OK);
    ASSERT_EQ(tr->Commit(), api::OK);
    EXPECT_EQ(data.UsedClusters(), 5u);
    f->MarkDeletePending();
    ASSERT_EQ(f->Flush(tr.get(), true, nullptr), api::OK);
    ASSERT_EQ(tr->Commit(), api::OK);
    EXPECT_EQ(data.UsedClusters(), 0u);
    EXPECT_EQ(f->allocatedSize, 0u);
    EXPECT_FALSE(Find(Dump(directories.at(0x600)), Key(u"gone", REFS_ENTRY_FILE)));

    CRefsNode* bare = File(root, u"bare");
    uint8_t b[4] = {};
    uint64_t n = 0;
    RefsMapResult m{};
    EXPECT_EQ(bare->GetSizes(&n, nullptr, nullptr), REFS_NO_STREAM);
    EXPECT_EQ(bare->ReadData(tr.get(), 0, b, 4, &n), REFS_NO_STREAM);
    EXPECT_EQ(bare->WriteData(tr.get(), 0, b, 4, &n), REFS_NO_STREAM);
    EXPECT_EQ(bare->SetDataSize(tr.get(), 4, nullptr), REFS_NO_STREAM);
    EXPECT_EQ(bare->MapData(tr.get(), 0, 4, 0, &m), REFS_NO_STREAM);
    EXPECT_EQ(root->OpenDataStream(tr.get(), &data, true, 0), REFS_INVALID_PARAMETER);
    ASSERT_EQ(bare->OpenDataStream(tr.get(), &data, true, 0), api::OK);
    EXPECT_EQ(bare->OpenDataStream(tr.get(), &data, true, 0), REFS_INVALID_PARAMETER);   // one stream only
    EXPECT_EQ(bare->OpenDataStream(tr.get(), &data, true, 3), REFS_INVALID_PARAMETER);
    ASSERT_EQ(tr->Commit(), api::OK);
}

// A stored data row whose header is short answers a status and binds nothing.
TEST_F(RefsFsNodeData, CorruptStreamHeaderAnswersAStatus) {
    CRefsNode* root = Root();
    CRefsNode* f = DataFile(root, u"c");
    const Bytes body = Pattern(100, 2);
    uint64_t count = 0;
    ASSERT_EQ(f->WriteData(tr.get(), 0, body.data(), body.size(), &count), api::OK);
    ASSERT_EQ(tr->Commit(), api::OK);
    // Sizes that contradict each other: data beyond the allocation.
    uint8_t bad[8];
    api::PutLe64(bad, uint64_t{1} << 40);
    ASSERT_EQ(f->DataStream()->Table()->WriteRootData(tr.get(), bad, 8, REFS_STREAM_SIZES_AT + 8), api::OK);
    ASSERT_EQ(tr->Commit(), api::OK);
    CRefsNode* again = NewNode(f->FileNumber(), f->DirectoryId());
    EXPECT_EQ(again->OpenChild(tr.get(), U(u"c"), 1, root, &data), REFS_DISK_CORRUPT);
    EXPECT_EQ(again->DataStream(), nullptr);
    (void)tr->End();
}

// A node's standard information: written for a new object, written back
// field by field, and loaded with the sizes of the object's data attribute.
#include <cstring>
#include "api/byteorder.h"
#include "fslib/refsbplus.h"
#include "fslib/refscursor.h"
#include "fslib/refsfsnode.h"

namespace VORN {

// Builds, rewrites and loads the standard-information record, which is root data of the node's
// attribute table, and keeps it in agreement with the node's fields. InitStdInfo writes the first
// record of a new object; WriteStdInfo later reads the stored one, lays the fields over it and
// writes it back whole, so a record must already exist. Load goes the other way, then walks the
// attribute rows for a file's data sizes, and puts the fields back if a step fails. A directory's
// next file number is also kept in the root data of its children table.
api::status_t CRefsNode::WriteNextFileNumber(CmsTrCtx* tr) {
    uint8_t bytes[8];
    api::PutLe64(bytes, nextFileNumber);
    return m_children->WriteRootData(tr, bytes, sizeof(bytes), 0);
}

// Having a children table is what makes the node a directory here, so the tables must be set up
// before this call.
api::status_t CRefsNode::InitStdInfo(CmsTrCtx* tr, bool onRequest, uint32_t requested) {
    if (!m_attributes) return REFS_INVALID_PARAMETER;
    const bool directory = m_children != nullptr;
    attributes = RefsNewObjectAttributes(requested, directory, onRequest);
    allocatedSize = dataSize = 0;
    const int64_t now = m_volume->Now();
    creationTime = lastWriteTime = changeTime = accessTime = storedAccessTime = now;
    RefsStdInfo s{};
    s.creationTime = s.lastWriteTime = s.changeTime = s.accessTime = now;
    s.attributes = attributes;
    s.securityId = securityId;
    // The same slot holds a directory's counter and a file's own number; Load reads it back by the
    // same split.
    s.fileNumber = directory ? nextFileNumber : m_fileNumber;
    s.initialised = 1;
    currentFileNumber = directory ? 0 : m_fileNumber;
    initialised[0] = initialised[1] = 1;
    uint8_t record[REFS_STDINFO_SIZE];
    RefsPutStdInfo(s, record);
    if (api::status_t st = m_attributes->WriteRootData(tr, record, sizeof(record), 0)) return st;
    if (directory)
        if (api::status_t st = WriteNextFileNumber(tr)) return st;
    // Set only once the writes have succeeded. From then on Load trusts the counter in memory over
    // the stored one.
    m_state |= REFS_FSNODE_LOADED | REFS_FSNODE_INFO_PRESENT;
    return api::OK;
}

// Copies the stored record into the caller's buffer, which must hold REFS_STDINFO_SIZE bytes. The
// caller can then edit it without touching the table's own data.
api::status_t CRefsNode::ReadStdInfo(CmsTrCtx* tr, uint8_t* record) {
    if (!m_attributes) return REFS_INVALID_PARAMETER;
    uint8_t* data = nullptr;
    uint32_t length = 0;
    if (api::status_t st = m_attributes->ReadRootData(tr, false, &data, &length)) return st;
    // Anything short of a whole record is refused rather than half used.
    if (!data || length < REFS_STDINFO_SIZE) return REFS_DISK_CORRUPT;
    std::memcpy(record, data, REFS_STDINFO_SIZE);
    return api::OK;
}

api::status_t CRefsNode::WriteStdInfo(CmsTrCtx* tr) {
    // On a read-only mount this succeeds without writing; the changed fields stay in memory only.
    if (m_volume->ReadOnly()) return api::OK;
    uint8_t record[REFS_STDINFO_SIZE];
    // Starting from the stored record preserves what is not overlaid below, such as the flags
    // other than bit 0 and a directory's fileNumber.
    if (api::status_t st = ReadStdInfo(tr, record)) return st;
    RefsStdInfo s;
    (void)RefsGetStdInfo(record, sizeof(record), &s);
    if (accessTime != storedAccessTime) {
        changedFields |= 0x20;
        accessTime = storedAccessTime;
    }
    changedFields &= ~REFS_TOUCH_ACCESS;
    s.creationTime = creationTime;
    s.lastWriteTime = lastWriteTime;
    s.changeTime = changeTime;
    s.accessTime = storedAccessTime;
    // The directory bit is kept out of the record; Load adds it again from the kind of node.
    s.attributes = attributes & ~REFS_ATTR_DIRECTORY;
    if (m_state & REFS_FSNODE_RECORD_BIT0) s.flags |= 1;
    s.securityId = securityId;
    s.dataSize = dataSize;
    s.allocatedSize = allocatedSize;
    s.reserved64 = s.reserved72 = 0;
    // The low half goes here and the whole value next to it: 0x12345 is stored as 0x2345 and
    // 0x12345.
    s.value80 = value32 & 0xFFFF;
    s.value84 = value32;
    // A directory's fileNumber slot is its counter, which TakeFileNumber writes itself, so it is
    // not set here. The slot after it is written back as Load found it.
    if (IsDirectory()) {
        s.homeFileNumber = keptValue96;
    } else {
        s.fileNumber = currentFileNumber;
        s.homeFileNumber = homeFileNumber;
        s.homeDirectoryId = homeDirectoryId;
    }
    s.initialised = 1;
    RefsPutStdInfo(s, record);
    return m_attributes->WriteRootData(tr, record, sizeof(record), 0);
}

namespace {

// Walks an attribute table's rows in key order.
class AttributeWalk {
public:
    AttributeWalk(api::IMemoryManager* mm, CmsTrCtx* tr, CmsBPlusTable* table) : m_mm(mm), m_tr(tr), m_table(table) {}
    // The first Next may have obtained only one of the cursor and the row buffer, so each is
    // tested by itself. The cursor is closed on the table before its memory goes.
    ~AttributeWalk() {
        if (m_cursor) {
            m_table->CloseCursor(m_tr, m_cursor);
            m_cursor->~CmsMatchAllCursor();
            m_mm->Free(m_cursor);
        }
        if (m_out) m_tr->FreeRowBuffer(m_out);
    }
    // The next row: its type (first key word) and view; REFS_END_OF_WALK after the last.
    api::status_t Next(uint16_t* type, CmsRow* row) {
        api::status_t st;
        if (!m_cursor) {
            m_out = m_tr->AllocRowBuffer();
            m_cursor = CmsTableCursor::New<CmsMatchAllCursor>(m_mm);
            if (!m_out || !m_cursor) return api::ERR_NOMEMORY;
            m_cursor->table = m_table;
            m_cursor->schema = m_table->schema;
            // The start key points into this object, so a walk must stay where it is while its
            // cursor is open.
            m_cursor->start = {sizeof(m_low), m_low};
            st = m_table->ReadNext(m_tr, m_cursor, REFS_READ_FORWARD, m_out, false);
        } else {
            st = m_table->ReadNext(m_tr, m_cursor, REFS_READ_FORWARD | REFS_READ_CONTINUE, m_out, false);
        }
        // On an error type and row keep the values of the row before, which is why Load tests the
        // status before it looks at either.
        if (st) return st;
        *row = m_out->View();
        // The row is a view of m_out, which the next call reads into again, so its contents must
        // be used before then.
        if (row->keyLength < 2) return REFS_DISK_CORRUPT;
        *type = api::GetLe16(row->key);
        return api::OK;
    }

private:
    api::IMemoryManager* m_mm;
    CmsTrCtx* m_tr;
    CmsBPlusTable* m_table;
    // Null until the first Next; that is how Next tells starting the walk from continuing it.
    CmsMatchAllCursor* m_cursor = nullptr;
    CmsRowBuffer* m_out = nullptr;
    uint8_t m_low[4] = {};
};

} // namespace

// Refreshes the node from its record and attribute rows. It can end in three ways: the new values
// are taken, the record is ignored but the node still counts as loaded, or an error puts
// everything back.
api::status_t CRefsNode::Load(CmsTrCtx* tr, RefsDataSizes* out) {
    if (!m_attributes) return REFS_INVALID_PARAMETER;
    if (out) *out = {};
    struct Kept {
        int64_t c, w, ch, a;
        uint64_t alloc, data;
        uint32_t attributes, value;
    } const kept{creationTime, lastWriteTime, changeTime, accessTime, allocatedSize, dataSize, attributes, value32};
    // For the endings that succeed but ignore the record: only these eight fields go back, while
    // the security id, file numbers and stored access time stay as read.
    auto restore = [&] {
        creationTime = kept.c;
        lastWriteTime = kept.w;
        changeTime = kept.ch;
        accessTime = kept.a;
        allocatedSize = kept.alloc;
        dataSize = kept.data;
        attributes = kept.attributes;
        value32 = kept.value;
    };
    // A failed load leaves the node as it found it.
    struct Whole {
        uint32_t state, attributes, value32;
        int64_t c, w, ch, a, stored;
        uint64_t alloc, data, securityId, current, homeFile, homeDir, next, kept96;
        uint16_t initialised[2];
    } const whole{m_state, attributes, value32, creationTime, lastWriteTime, changeTime, accessTime, storedAccessTime,
                  allocatedSize, dataSize, securityId, currentFileNumber, homeFileNumber, homeDirectoryId,
                  nextFileNumber, keptValue96, {initialised[0], initialised[1]}};
    // Also empties the caller's sizes, and hands the status through so that a failing step can
    // return in one statement.
    auto fail = [&](api::status_t st) {
        m_state = whole.state;
        attributes = whole.attributes;
        value32 = whole.value32;
        creationTime = whole.c;
        lastWriteTime = whole.w;
        changeTime = whole.ch;
        accessTime = whole.a;
        storedAccessTime = whole.stored;
        allocatedSize = whole.alloc;
        dataSize = whole.data;
        securityId = whole.securityId;
        currentFileNumber = whole.current;
        homeFileNumber = whole.homeFile;
        homeDirectoryId = whole.homeDir;
        nextFileNumber = whole.next;
        keptValue96 = whole.kept96;
        initialised[0] = whole.initialised[0];
        initialised[1] = whole.initialised[1];
        if (out) *out = {};
        return st;
    };
    uint8_t record[REFS_STDINFO_SIZE];
    // A plain return is enough here, as no field of the node has changed yet.
    if (api::status_t st = ReadStdInfo(tr, record)) return st;
    RefsStdInfo s;
    (void)RefsGetStdInfo(record, sizeof(record), &s);
    creationTime = s.creationTime;
    lastWriteTime = s.lastWriteTime;
    changeTime = s.changeTime;
    attributes = s.attributes & ~REFS_ATTR_LOADED_DROP;
    securityId = s.securityId;
    m_state |= REFS_FSNODE_INFO_PRESENT;
    m_state = (s.flags & 1) ? m_state | REFS_FSNODE_RECORD_BIT0 : m_state & ~REFS_FSNODE_RECORD_BIT0;
    initialised[0] = initialised[1] = s.initialised;
    if (IsDirectory()) {
        // A node already loaded keeps its counter in memory, since TakeFileNumber may have moved
        // it on.
        if (!(m_state & REFS_FSNODE_LOADED)) nextFileNumber = s.fileNumber;
        keptValue96 = s.homeFileNumber;
    } else {
        currentFileNumber = s.fileNumber;
        homeFileNumber = s.homeFileNumber;
        homeDirectoryId = s.homeDirectoryId;
    }
    storedAccessTime = s.accessTime;
    accessTime = s.accessTime;
    value32 = 0;
    auto done = [&] {
        m_state |= REFS_FSNODE_LOADED;
        return api::OK;
    };
    // A record never initialised is ignored on an ordinary object.
    if (s.initialised == 0 && !RefsIsSystemObject(m_directoryId)) {
        restore();
        return done();
    }
    if (IsDirectory()) attributes |= REFS_ATTR_DIRECTORY;
    // A file without an unnamed data row therefore ends up with both sizes zero.
    allocatedSize = dataSize = 0;

    AttributeWalk walk(m_memMgr, tr, m_attributes);
    uint16_t type = 0;
    CmsRow row{};
    api::status_t st = walk.Next(&type, &row);
    if (!st && IsDirectory() && m_directoryId != REFS_ROOT_DIRECTORY_ID) {
        if (type > REFS_ROW_NAME_LINK) {
            restore();
            return done();
        }
        // The directory's own table names its parent, as at creation; it is
        // changed only when it says otherwise, so a load dirties nothing.
        RefsNameLink link;
        // Never on a read-only mount.
        if (type == REFS_ROW_NAME_LINK && m_parent && m_children && !m_volume->ReadOnly() &&
            !RefsGetNameLink(row.value, row.valueLength, &link)) {
            // The parent's id fills the upper eight bytes, little-endian: id 0x600 puts 0x06 in
            // byte 9 and zero in all others. MoveDirectory writes the same form.
            uint8_t identity[16] = {};
            api::PutLe64(identity + 8, link.parentId);
            if (std::memcmp(m_children->RootAttributes(), identity, sizeof(identity)))
                if (api::status_t sr = m_children->SetRootAttributes(tr, identity, 0)) return fail(sr);
        }
        while (!st && type < REFS_ROW_INDEX_ROOT) st = walk.Next(&type, &row);
        // Passing the index root's place without meeting it means the directory has none, and the
        // record is then ignored. A walk that merely ran out of rows does not come here.
        if (!st && type > REFS_ROW_INDEX_ROOT) {
            restore();
            return done();
        }
    } else if (!st && !IsDirectory()) {
        // Unnamed means that the key has exactly the standard length and its second word is zero;
        // other data rows are stepped over.
        auto unnamedData = [&] {
            return type == REFS_ROW_DATA && row.keyLength == REFS_ATTR_KEY_SIZE && api::GetLe16(row.key + 2) == 0;
        };
        while (!st && type <= REFS_ROW_DATA && !unnamedData()) st = walk.Next(&type, &row);
        // The loop also stops at a higher type or on an error, so the row is checked again before
        // it is parsed.
        if (!st && unnamedData()) {
            RefsDataSizes sizes;
            if (api::status_t sd = RefsParseDataAttribute(row.value, row.valueLength, &sizes)) return fail(sd);
            allocatedSize = sizes.allocatedSize;
            dataSize = sizes.dataSize;
            if (out) *out = sizes;
        }
    }
    // The rows after (up to type 0xCF) are passed over; the first row of a
    // higher type ends the walk.
    while (!st && type <= 0xCF) st = walk.Next(&type, &row);
    // Running out of rows is the normal end. Any status but these two undoes the whole load, even
    // when the sizes had already been found.
    if (st && st != REFS_END_OF_WALK && st != api::status_t(0xC0000225)) return fail(st);
    return done();
}

} // namespace VORN

// A file's or directory's node: identity, name key, the tables it is bound
// to and the attribute rows of a new object.
#include <cstring>
#include "api/byteorder.h"
#include "fslib/refsbplus.h"
#include "fslib/refsfsnode.h"
#include "fslib/refsobject.h"
#include "fslib/refsplainrows.h"

namespace VORN {

namespace {

// The stand-in key of a node reached by its self row without a name.
alignas(2) const uint8_t kSelfNameKey[6] = {0, 0, REFS_ROW_SELF, 0, 0, 0};

} // namespace

// The address itself is the marker: code here and in the delete path compares m_nameKey with it to
// recognise a node that has no real name, so it must stay one shared array that is neither freed
// nor written.
const uint8_t* CRefsNode::SelfNameKey() { return kSelfNameKey; }

CRefsNode::CRefsNode(api::IMemoryManager* mm, CRefsNodeVolume* volume, uint64_t fileNumber, uint64_t directoryId)
    : m_memMgr(mm), m_volume(volume), m_fileNumber(fileNumber), m_directoryId(directoryId),
      m_packedId(RefsPackFileId(fileNumber, directoryId)) {}

// ReleaseTables hands back the parent without dropping the reference SetParent took, so it is
// dropped here.
CRefsNode::~CRefsNode() {
    DetachUndo();
    CRefsNode* parent = ReleaseTables();
    // A parent still referenced here belongs to whoever holds it.
    if (parent) (void)parent->DropRef();
    if (m_nameKey && m_nameKey != kSelfNameKey) m_memMgr->Free(m_nameKey);
}

// Counts the whole buffer: two bytes of length prefix, four bytes ahead of the name, then the
// name. A three-unit name has prefix 6 and gives 12; the self key has prefix 0 and gives 6.
uint32_t CRefsNode::NameKeyLength() const { return m_nameKey ? 6u + api::GetLe16(m_nameKey) : 0u; }

// Returns a buffer the caller owns, or null when memory runs out. The prefix holds the name's
// bytes in 16 bits, so units must stay below 32768; Open and AdoptName check against
// REFS_MAX_NAME_UNITS first.
uint8_t* CRefsNode::MakeNameKey(uint16_t kind, const uint16_t* name, uint32_t units) const {
    auto* key = static_cast<uint8_t*>(m_memMgr->Alloc(6 + 2 * uint64_t{units}, 0));
    if (!key) return nullptr;
    api::PutLe16(key, uint16_t(2 * units));
    RefsNameKey(kind, name, units, key + 2);
    return key;
}

// The new key is built before the old one is freed, so a failed allocation leaves the node with
// the key it had.
api::status_t CRefsNode::SetNameKey(uint16_t kind, const uint16_t* name, uint32_t units) {
    uint8_t* const key = MakeNameKey(kind, name, units);
    if (!key) return api::ERR_NOMEMORY;
    if (m_nameKey && m_nameKey != kSelfNameKey) m_memMgr->Free(m_nameKey);
    m_nameKey = key;
    return api::OK;
}

api::status_t CRefsNode::InitNew(const uint16_t* name, uint32_t units) {
    return SetNameKey(IsDirectory() ? REFS_ENTRY_DIRECTORY : REFS_ENTRY_FILE, name, units);
}

// Gives a real name to a directory that was reached by its self row. A node that already has one
// keeps it, and the call still answers OK without comparing the two names.
api::status_t CRefsNode::AdoptName(CRefsNode* parent, const uint16_t* name, uint32_t units) {
    if (!IsDirectory() || !parent || !units || units > REFS_MAX_NAME_UNITS) return REFS_INVALID_PARAMETER;
    if (m_nameKey && m_nameKey != kSelfNameKey) return api::OK;
    if (api::status_t st = SetNameKey(REFS_ENTRY_DIRECTORY, name, units)) return st;
    if (!m_parent) SetParent(parent);
    return api::OK;
}

// The new parent is referenced before the old one is dropped, so letting the old one go cannot
// take the new one with it. Setting the same parent again leaves the counts alone.
void CRefsNode::SetParent(CRefsNode* parent) {
    if (m_parent == parent) return;
    if (parent) parent->AddRef();
    if (m_parent) (void)m_parent->DropRef();
    m_parent = parent;
}

// Finds the row that embeds the attribute table. For a file it is the name row in holder; for a
// directory it is the self row in the directory's own table, which is therefore opened first, and
// holder is not used. A node already bound returns at once.
api::status_t CRefsNode::BindTables(CmsTrCtx* tr, CmsBPlusTable* holder, bool existing) {
    if (m_attributes) return api::OK;
    CmsBPlusTable* home = holder;
    uint8_t self[REFS_SELF_KEY_SIZE];
    CmsRow key{};
    if (IsDirectory()) {
        if (!m_children) {
            if (api::status_t st = m_volume->OpenDirectoryTable(tr, m_directoryId, !existing, &m_children)) return st;
            if (!existing) {
                nextFileNumber = 1;
                if (api::status_t st = WriteNextFileNumber(tr)) return st;
                // The parent's directory id goes into the last eight bytes of the identity. This
                // happens only while the table is being created, so SetParent has to come before
                // the bind, as it does in Open.
                if (m_parent) {
                    uint8_t identity[16] = {};
                    api::PutLe64(identity + 8, m_parent->DirectoryId());
                    if (api::status_t st = m_children->SetRootAttributes(tr, identity, 0)) return st;
                }
            }
        }
        RefsSelfKey(self);
        key = {REFS_SELF_KEY_SIZE, self, 0, nullptr};
        home = m_children;
    } else {
        if (!m_nameKey || !holder) return REFS_INVALID_PARAMETER;
        // The row key leaves out the two-byte length prefix: for a three-unit name, 10 of the
        // buffer's 12 bytes.
        key = {NameKeyLength() - 2, m_nameKey + 2, 0, nullptr};
    }
    if (api::status_t st = m_volume->OpenEmbeddedTable(tr, home, key, existing, &m_attributes)) return st;
    if (!existing) m_state |= REFS_FSNODE_TABLES_CREATED;
    return api::OK;
}

api::status_t CRefsNode::CreateTables(CmsTrCtx* tr, CmsBPlusTable* holder) { return BindTables(tr, holder, false); }

// A table that is not found is answered with OK and a state flag, so callers must look at
// REFS_FSNODE_TABLES_MISSING before using the attributes. Open calls BindTables directly and
// reports the same case as an error.
api::status_t CRefsNode::OpenTables(CmsTrCtx* tr, CmsBPlusTable* holder) {
    const api::status_t st = BindTables(tr, holder, true);
    if (st == REFS_NOT_FOUND || st == api::status_t(0xC000000F)) {
        m_state |= REFS_FSNODE_TABLES_MISSING;
        return api::OK;
    }
    return st;
}

api::status_t CRefsNode::Open(CmsTrCtx* tr, const uint16_t* name, uint32_t units, CmsBPlusTable* holder, bool existing,
                              bool named, CRefsNode* parent, bool integrity) {
    // Files are reached by their name row, directories by their self row.
    if (named == IsDirectory() || (named && !units) || units > REFS_MAX_NAME_UNITS) return REFS_INVALID_PARAMETER;
    // Parent and name key are set before the bind, which reads both. They stay set when the open
    // fails; only the tables and the state flags are put back.
    if (parent && !m_parent) SetParent(parent);
    if (name || units) {
        if (api::status_t st = SetNameKey(named ? REFS_ENTRY_FILE : REFS_ENTRY_DIRECTORY, name, units)) return st;
    } else if (!m_nameKey) {
        m_nameKey = const_cast<uint8_t*>(kSelfNameKey);
    }
    // A failed open leaves no table half bound and the node new again, so
    // that the frame's retry makes what the rollback took away; the rows a
    // new object makes stay with the caller's scope for its frame to commit
    // or roll back. Without a free savepoint the frame's rollback covers it.
    const uint32_t state = m_state;
    // Remembered so that a failure releases only what this call bound, not tables the node held
    // before.
    const bool hadAttributes = m_attributes != nullptr, hadChildren = m_children != nullptr;
    CmsSavepoint* sp = tr->CreateSavepoint(false);
    api::status_t st = BindTables(tr, holder, existing);
    if (!st) st = existing ? Load(tr, nullptr) : InitStdInfo(tr, false, integrity ? REFS_ATTR_INTEGRITY : 0);
    if (st) {
        if (m_attributes && !hadAttributes) {
            if (existing) m_attributes->DiscardNodes(tr);
            m_attributes->ReleaseCachedNodes(tr);
            m_attributes->Release();
            m_attributes = nullptr;
        }
        if (m_children && !hadChildren) {
            m_children->Release();
            m_children = nullptr;
        }
        if (sp) (void)tr->RollbackToSavepoint(sp);
        // BindTables may have set REFS_FSNODE_TABLES_CREATED before a later step failed; the saved
        // state takes that back.
        m_state = state;
        return st;
    }
    if (sp) tr->ReleaseSavepoint(sp);
    m_state &= ~REFS_FSNODE_NEW;
    return api::OK;
}

// Leaves the node without tables or parent and passes the parent's reference to the caller, who
// must drop it.
CRefsNode* CRefsNode::ReleaseTables() {
    ReleaseStream();
    if (m_attributes) m_attributes->Release();
    if (m_children) m_children->Release();
    m_attributes = m_children = nullptr;
    CRefsNode* parent = m_parent;
    m_parent = nullptr;
    return parent;
}

// Changes memory only; the writeback flag makes a later Flush store the times, unless a delete is
// pending. The clock is read once, so REFS_TOUCH_WRITE gives changeTime and lastWriteTime the same
// value.
void CRefsNode::Touch(uint32_t flags) {
    const int64_t now = m_volume->Now();
    changeTime = now;
    if (flags & REFS_TOUCH_WRITE) lastWriteTime = now;
    if (flags & REFS_TOUCH_ACCESS) storedAccessTime = now;
    changedFields |= flags;
    m_state |= REFS_FSNODE_DIR_WRITEBACK;
}

api::status_t CRefsNode::ParseEntry(const CmsRow& row, CRefsEntry* entry) const {
    return entry->Parse(row.key, row.keyLength, row.value, row.valueLength, m_directoryId, keptValue96);
}

// The directory bit is added here, so the link carries it even when attributes does not.
void CRefsNode::BuildDirLink(RefsDirLink* l) const {
    *l = {0, m_directoryId, creationTime, lastWriteTime, changeTime, accessTime, allocatedSize, dataSize,
          attributes | REFS_ATTR_DIRECTORY, value32};
}

api::status_t CRefsNode::AddIndexRoot(CmsTrCtx* tr) {
    if (!m_attributes) return REFS_INVALID_PARAMETER;
    uint8_t key[REFS_INDEX_ROOT_KEY_SIZE], value[REFS_INDEX_ROOT_SIZE];
    RefsIndexRootKey(key);
    RefsIndexRootValue(value);
    return RefsInsertPlain(m_attributes, tr, {sizeof(key), key, sizeof(value), value}, 0x5A);
}

// Needs bound attributes and a real name, since the self key has none to store. The name is read
// in place from the key, behind its six leading bytes, and a node without a parent records
// directory id 0.
api::status_t CRefsNode::AddNameLink(CmsTrCtx* tr, uint16_t renamed) {
    if (!m_attributes || !m_nameKey || m_nameKey == kSelfNameKey) return REFS_INVALID_PARAMETER;
    const uint32_t units = api::GetLe16(m_nameKey) / 2;
    const uint32_t size = RefsNameLinkValueSize(units);
    auto* value = static_cast<uint8_t*>(m_memMgr->Alloc(size, 0));
    if (!value) return api::ERR_NOMEMORY;
    const RefsNameLink link{m_parent ? m_parent->DirectoryId() : 0,
                            creationTime,
                            lastWriteTime,
                            changeTime,
                            accessTime,
                            allocatedSize,
                            dataSize,
                            attributes,
                            value32,
                            renamed,
                            m_nameKey + 6,
                            units};
    RefsPutNameLink(link, value);
    uint8_t key[REFS_ATTR_KEY_SIZE];
    RefsNameLinkKey(key);
    const api::status_t st = RefsInsertPlain(m_attributes, tr, {sizeof(key), key, size, value}, 0x5A);
    m_memMgr->Free(value);
    return st;
}

api::status_t CRefsNode::AddDataRow(CmsTrCtx* tr, uint16_t value38) {
    if (!m_attributes) return REFS_INVALID_PARAMETER;
    uint8_t key[REFS_ATTR_KEY_SIZE];
    RefsDataKey(key);
    auto* value = static_cast<uint8_t*>(m_memMgr->Alloc(REFS_DATA_ATTRIBUTE_SIZE, 0));
    if (!value) return api::ERR_NOMEMORY;
    // Only three bytes are set below, so the rest of the row must be cleared first.
    std::memset(value, 0, REFS_DATA_ATTRIBUTE_SIZE);
    api::PutLe16(value + 38, value38);
    value[40] = 1;
    const api::status_t st = RefsInsertPlain(m_attributes, tr, {sizeof(key), key, REFS_DATA_ATTRIBUTE_SIZE, value}, 0x5A);
    m_memMgr->Free(value);
    return st;
}

} // namespace VORN

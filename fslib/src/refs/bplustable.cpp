// The B+ table object: open and create of its root, root data, the node
// header check, the dirty-table list and the write generation.
#include <algorithm>
#include <atomic>
#include <cstring>
#include "api/byteorder.h"
#include "fslib/refsavltable.h"
#include "fslib/refsbplus.h"
#include "fslib/refsschema.h"
#include "fslib/refsstatus.h"

namespace VORN {

namespace {

constexpr uint32_t kSchemaCopyFlag = 0x100;   // schema flag copied into the table flags
constexpr uint32_t kUndoTouched = 20;          // keeps whether the table was touched before
constexpr uint32_t kUndoReleaseRun = 17;       // a node's cluster run recorded to give back
constexpr uint64_t kFirstUserObject = 0x500;   // object ids below belong to the volume's own tables

// Table serials tag the cached buffers a table reads; an address could be
// reused by a later table while the buffers are still cached.
std::atomic<uint64_t> g_tableSerials{0};

// Write generations of all tables come from one counter, kept in memory
// only: what a cached buffer's write pin names is then never the generation
// of a later table over the same nodes. 0 and 1 are never handed out (a pin
// below 2 is no pin); 64 bits do not wrap within a process's life.
std::atomic<uint64_t> g_writeGenerations{2};

uint64_t NextGeneration() {
    uint64_t g;
    do g = g_writeGenerations.fetch_add(1, std::memory_order_relaxed);
    while (g < 2);
    return g;
}

uint32_t SchemaId(const uint8_t* schema) { return RefsSchemaWord(schema, 12); }
uint16_t RootTag(const uint8_t* schema) { return static_cast<uint16_t>(RefsSchemaWord(schema, 8)); }
uint32_t FixedRootSize(const uint8_t* schema) { return RefsSchemaWord(schema, 24); }
uint32_t RootDataSize(const uint8_t* schema) { return RefsSchemaWord(schema, 28); }

} // namespace

CmsBPlusPosition* RefsPositionOf(CmsNodeRef* ref) { return reinterpret_cast<CmsBPlusPosition*>(ref->position); }

// The owner of the table's undo records; it lives as long as the table.
class CmsBPlusTable::Undo final : public CmsUndoOwner {
public:
    Undo(api::IMemoryManager* mm, CmsBPlusTable* table) : CmsUndoOwner(mm), m_table(table) {}
    api::status_t CommitUndo(CmsTrCtx*, CmsUndoRecord*) override { return api::OK; }
    api::status_t RollbackUndo(CmsTrCtx* tr, CmsUndoRecord* record) override {
        return m_table->RollbackRecord(tr, record);
    }

private:
    CmsBPlusTable* m_table;
};

api::status_t CmsBPlusTable::RollbackRecord(CmsTrCtx* tr, CmsUndoRecord* r) {
    ++m_hintStamp;
    if (RollbackOutsideRoot(r) || RollbackCounters(r) || RollbackDequeued(r) || RollbackRemovedPlaces(r))
        return api::OK;
    if (api::status_t st = api::OK; RollbackRaisedRow(r, &st)) return st;
    if (r->type == kUndoReleaseRun) {
        UndoReleaseRun(tr, r);
        return api::OK;
    }
    if (r->type == kUndoTouched) {
        if (r->data && r->length && !r->data[0]) flags &= ~REFS_BTABLE_TOUCHED;
        return api::OK;
    }
    uint8_t* at = const_cast<uint8_t*>(r->ref.row);
    if (!at || !r->data) return api::OK;
    switch (r->type) {
    case 7: case 12:
        std::memcpy(at + (r->type == 12 ? r->sourceOffset : 0), r->data, r->length);
        break;
    case 21: {
        api::PutLe16(at + 22, r->data[0]);
        m_dataChecksum = r->data[0];
        const uint16_t rootFlags = api::GetLe16(at, 8);
        api::PutLe16(at + 8, static_cast<uint16_t>(r->data[1] ? rootFlags | REFS_ROOT_MIRRORED
                                                              : rootFlags & ~REFS_ROOT_MIRRORED));
        if (r->data[1]) flags |= REFS_BTABLE_MIRRORED;
        else flags &= ~REFS_BTABLE_MIRRORED;
        break;
    }
    default: break;
    }
    return api::OK;
}

void CmsBPlusTable::LeavePins(CmsUndoRecord* r) {
    // The write pin and move mark belong to what took the node for change
    // in this generation: clearing them on rollback would let a new node
    // leave the cache while the tree leads to it, or a changed one miss the
    // write-back. A held node only stays allocated while the record lives.
    if (r && r != REFS_UNDO_DUMMY)
        for (uint32_t& mode : r->releaseModes) mode = 0;
}

CmsBPlusTable::CmsBPlusTable(api::IMemoryManager* mm, const uint8_t* s, CmsCompositeBase* composite, bool rootInRow)
    : CmsTable(mm, s), m_composite(composite), m_generation(NextGeneration()),
      m_serial(g_tableSerials.fetch_add(1, std::memory_order_relaxed) + 1) {
    if (rootInRow) flags |= REFS_BTABLE_ROOT_IN_ROW;
    if (RefsSchemaFlags(schema) & kSchemaCopyFlag) flags |= REFS_BTABLE_SCHEMA_COPY;
    if (m_composite) m_composite->AddRef();
    // Its row may not move into the table itself.
    if (CmsEmbeddedComposite* row = m_composite ? m_composite->RowComposite() : nullptr) row->SetOwner(this);
    m_undo = CmsReferenced::New<Undo>(mm, this);
}

api::status_t CmsBPlusTable::MoveToParent(CmsTrCtx* tr, CmsTable* newParent, CmsEmbeddedComposite* newParentComposite,
                                          const CmsRow& newKey) {
    CmsEmbeddedComposite* row = m_composite->RowComposite();
    if (!row) return REFS_NOT_SUPPORTED;
    (void)Enlist(tr);
    CmsUndoRecord* mark = tr->UndoHead();
    api::status_t st = RootBytesChanged(tr);
    if (!st) st = row->MoveToParent(tr, newParent, newParentComposite, newKey);
    if (!st) st = MarkDirty(tr, REFS_DIRTY_FOR_WRITE);
    if (st) (void)tr->Rollback(mark);
    return st;
}

CmsBPlusTable::~CmsBPlusTable() {
    // The in-memory table frees its rows as it goes.
    if (m_pending) m_pending->Release();
    if (m_external) GetMemoryManager()->Free(m_external);
    DropQueue();
    DropJoinQueue();
    DropRoot();
    UnlistAll();
    for (CmsDirtyTableBlock* b = m_blocks; b;) {
        CmsDirtyTableBlock* next = b->next;
        GetMemoryManager()->Free(b);
        b = next;
    }
    DropNotes(&m_moved, 0);
    DropNotes(&m_held, 0);
    DropNotes(&m_rowPlaces, 0);
    if (m_composite) m_composite->Release();
    if (m_master != this) m_master->Release();
    if (m_undo) m_undo->Release();
}

RefsNodeRequest CmsBPlusTable::Request(uint8_t level) const {
    RefsNodeRequest r{};
    r.table = const_cast<CmsBPlusTable*>(this);
    r.owner = m_serial;
    r.identity[0] = m_identity[0];
    r.identity[1] = m_identity[1];
    r.generation = m_generation;
    r.level = level;
    return r;
}

bool CmsBPlusTable::CompactRows() const { return RefsSchemaFlags(schema) & REFS_SCHEMA_SEPARATORS; }

void CmsBPlusTable::HoldRoot(CmsTrCtx*, CmsNode* node, uint8_t* data) {
    if (node == m_root) {
        m_rootData = data;
        return;
    }
    DropRoot();
    m_composite->Hold(node);
    m_root = node;
    m_rootData = data;
}

void CmsBPlusTable::DropRoot() {
    if (m_root) m_composite->Drop(m_root);
    m_root = nullptr;
    m_rootData = nullptr;
}

void CmsBPlusTable::ReleaseCachedNodes(CmsTrCtx*) { DropRoot(); }

uint32_t CmsBPlusTable::DiscardNodes(CmsTrCtx* tr) {
    ++m_hintStamp;
    DropQueue();
    ReleaseCachedNodes(tr);
    if (!tr) return 0;
    tr->Positions().Purge(this, nullptr, 0);
    CmsNodeCache* nodes = tr->Nodes();
    return nodes ? nodes->DiscardTable(m_serial, &tr->pins) : 0;
}

CmsBPlusTable* CmsBPlusTable::Master() {
    CmsBPlusTable* m = this;
    while (m->m_master != m) m = m->m_master;
    return m;
}

api::status_t CmsBPlusTable::Enlist(CmsTrCtx* tr) {
    if (!tr) return api::OK;
    CmsBPlusTable* m = Master();
    auto* current = static_cast<CmsBPlusTable*>(tr->group);
    if (current && current != m && current->m_dirtyCount) {
        // m's group joins the current one: m links to it and its dirty
        // blocks, with the references they hold, go to the end of its list.
        current->AddRef();
        m->m_master = current;
        if (m->m_blocks) {
            // The moved entries name their new list: a write-back that
            // unlists a table finds it there, not in the emptied one.
            for (CmsDirtyTableBlock* b = m->m_blocks; b; b = b->next)
                for (CmsDirtyTableEntry& e : b->entries)
                    if (e.table) e.table->m_listedIn = current;
            if (current->m_currentBlock) current->m_currentBlock->next = m->m_blocks;
            else current->m_blocks = m->m_blocks;
            m->m_blocks->prev = current->m_currentBlock;
            current->m_currentBlock = m->m_currentBlock;
            current->m_dirtyCount += m->m_dirtyCount;
            current->m_dirtyMembers += m->m_dirtyMembers;
            m->m_blocks = m->m_currentBlock = nullptr;
            m->m_dirtyCount = m->m_dirtyMembers = 0;
        }
    } else if (current != m) {
        tr->group = m;
    }
    (void)tr->EnlistTable(this, false);
    return api::OK;
}

bool CmsBPlusTable::IsSameTable(const CmsTable* other) const {
    return !(flags & REFS_TABLE_IN_MEMORY) && other == this;
}

api::status_t CmsBPlusTable::CheckNodeHeader(CmsTrCtx* tr, const CmsNode* node, const uint8_t* data) const {
    RefsBlockHeader h;
    const uint64_t size = BytesOf(node);
    if (!data || size < REFS_BODY + 4) return REFS_CHECKSUM_MISMATCH;
    // A root kept in a parent row has no block header of its own.
    if (node && (node->flags & REFS_NODE_ROW_ROOT)) return api::OK;
    if (!RefsReadBlockHeader(data, size, &h)) return REFS_CHECKSUM_MISMATCH;
    if (h.signature != REFS_NODE_SIGNATURE || h.version != REFS_HEADER_VERSION ||
        h.volumeSignature != tr->Volume()->volumeSignature)
        return REFS_CHECKSUM_MISMATCH;
    // The data is that of the newest copy, which lies at its own place.
    const CmsNode* holder = NewestNode(node);
    if (holder->data != data) holder = node;
    for (int i = 0; i < 4; ++i)
        if (h.addresses[i] != holder->where.addresses[i]) return REFS_CHECKSUM_MISMATCH;
    if (api::GetLe32(data, REFS_BODY) < REFS_NON_ROOT_BODY) {
        const uint64_t* identity = m_composite->Identity();
        for (int i = 0; i < 4; ++i)
            if (h.addresses[i] != identity[i]) return REFS_CHECKSUM_MISMATCH;
    }
    return api::OK;
}

api::status_t CmsBPlusTable::Open(CmsTrCtx* tr, void*, const uint8_t* identity, uint32_t mode) {
    uint64_t id[2] = {};
    if (identity) id[0] = api::GetLe64(identity), id[1] = api::GetLe64(identity + 8);
    return OpenTable(tr, {(mode & 1) != 0, identity ? id : nullptr, 0, nullptr, false});
}

api::status_t CmsBPlusTable::OpenTable(CmsTrCtx* tr, const OpenArgs& args) {
    if (FixedRootSize(schema) > REFS_USABLE_LIMIT) return REFS_INVALID_PARAMETER;
    if ((flags & REFS_BTABLE_OPENED) && !args.createEmpty) return api::OK;
    if (args.identity) m_identity[0] = args.identity[0], m_identity[1] = args.identity[1];
    (void)Enlist(tr);
    CmsNodeRef ref{};
    uint8_t* data = nullptr;
    const uint32_t nodeBytes = m_composite->NodeBytes();
    api::status_t st;
    if (args.existing) {
        st = m_composite->ReadRoot(tr, Request(0xF9), false, &ref.node, &data);
        if (!st) st = CheckNodeHeader(tr, ref.node, data);
        if (st == REFS_CHECKSUM_MISMATCH) st = api::ERR_INCONSISTENT;
        CmsNodeView n{};
        CmsRootHeader root{};
        if (!st && (RefsParseNode(data, BytesOf(ref.node), &n) || RefsReadRootHeader(n, &root))) st = REFS_DISK_CORRUPT;
        if (!st && tr->Volume()->schemaChecks &&
            (root.schemaId[0] != SchemaId(schema) || root.schemaId[1] != SchemaId(schema)))
            st = REFS_INVALID_PARAMETER;
        if (!st && uint64_t{n.bodyOffset} + n.keyIndexEnd > REFS_USABLE_LIMIT) st = REFS_DISK_CORRUPT;
        if (!st && root.dataChecksum > 255) st = REFS_DISK_CORRUPT;
        if (!st) {
            // Root flag 4 is not copied into bit 15 of the stored schema id:
            // ids such as 0xE030 carry that bit themselves, and the node
            // would be written back with another id.
            m_usable = n.bodyOffset + n.keyIndexEnd;
            m_height = n.level;
            m_rows = root.rowCount;
            m_nodes = root.nodeCount;
            m_dataChecksum = root.dataChecksum;
            if (root.flags & REFS_ROOT_MIRRORED) flags |= REFS_BTABLE_MIRRORED;
            HoldRoot(tr, ref.node, data);
        }
    } else {
        st = m_composite->CreateRoot(tr, Request(args.level), &ref.node, &data);
        uint32_t area = 0;
        // A root kept in a parent row has the row's size.
        const uint32_t rootBytes = st ? nodeBytes : BytesOf(ref.node);
        const uint64_t end = rootBytes - REFS_BODY;
        if (!st) st = RefsFindRootArea(data, end, RootTag(schema), &area);
        // A new root fills the body from its start.
        if (!st && area) st = REFS_NOT_SUPPORTED;
        const uint32_t rootArea = REFS_ROOT_HEADER_SIZE + RootDataSize(schema);
        uint32_t usable = FixedRootSize(schema) ? FixedRootSize(schema) : static_cast<uint32_t>(end);
        if (!st && (usable > end || usable > REFS_USABLE_LIMIT)) st = REFS_INVALID_PARAMETER;
        if (!st) {
            uint8_t* r = data + REFS_BODY;
            api::PutLe32(r, rootArea);
            api::PutLe16(r + 4, REFS_ROOT_HEADER_SIZE);
            uint16_t rootFlags = api::GetLe16(r, 8);
            if (args.createEmpty) {
                m_childChecksum = 2;
                m_dataChecksum = 0;
            }
            if (flags & REFS_BTABLE_MIRRORED) rootFlags |= REFS_ROOT_MIRRORED;
            api::PutLe16(r + 8, rootFlags);
            api::PutLe32(r + 12, SchemaId(schema));
            api::PutLe32(r + 16, SchemaId(schema));
            api::PutLe16(r + 20, m_childChecksum);
            api::PutLe16(r + 22, m_dataChecksum);
            api::PutLe64(r + 24, 0);
            api::PutLe64(r + 32, 0);
            if (!args.createEmpty) {
                const uint64_t zero = uint64_t{usable} + 40 <= end ? 40 : end - usable;
                std::memset(r + usable, 0, zero);
            }
            CmsNewRoot layout{usable, rootArea, args.level, (RefsSchemaFlags(schema) & REFS_SCHEMA_FLAG_2) != 0,
                              args.firstRow, REFS_CHECKSUM_CRC64, nodeBytes, &tr->Volume()->checksum};
            st = RefsInitRootIndex(data, rootBytes, layout);
        }
        if (!st) st = RootBytesChanged(tr);
        if (!st) {
            m_usable = usable;
            m_height = args.level;
            m_rows = m_nodes = 0;
            HoldRoot(tr, ref.node, data);
        }
    }
    tr->ReleaseNodeRef(&ref);
    if (st) return st;
    m_childChecksum = 2;
    flags |= REFS_BTABLE_OPENED;
    return api::OK;
}

api::status_t CmsBPlusTable::OpenOrCreate(CmsTrCtx* tr, const OpenArgs& args) {
    if (!args.existing) {
        CmsUndoRecord* created = tr->NewUndoRecord(nullptr, 19, 0, 0);
        if (!created) return api::ERR_NOMEMORY;
        tr->PushUndoRecord(created, nullptr, nullptr);
    }
    CmsSavepoint* savepoint = tr->CreateSavepoint(false);
    const api::status_t st = OpenTable(tr, args);
    // A stored root that failed to open leaves nothing it read behind.
    if (st && args.existing) (void)DiscardNodes(tr);
    if (st) ReleaseCachedNodes(tr);
    if (savepoint) {
        if (st) (void)tr->RollbackToSavepoint(savepoint);
        else tr->ReleaseSavepoint(savepoint);
    }
    return st;
}

api::status_t CmsBPlusTable::SetChecksumKind(CmsTrCtx* tr, uint16_t kind, bool mirrored) {
    constexpr uint16_t kKeep = 0xFFFF;
    if (kind > 2 && kind != kKeep) return REFS_INVALID_PARAMETER;
    (void)Enlist(tr);
    CmsUndoRecord* mark = tr->UndoHead();
    CmsUndoRecord* undo = tr->NewUndoRecord(m_undo, 21, 2, 0);
    if (!undo) return api::ERR_NOMEMORY;
    uint8_t* rootData = nullptr;
    uint32_t length = 0;
    api::status_t st = ReadRootData(tr, true, &rootData, &length);
    uint8_t* root = m_rootData ? m_rootData + REFS_BODY : nullptr;
    if (!st && (!root || api::GetLe16(root, 22) > 254)) st = REFS_DISK_CORRUPT;
    const uint8_t old[2] = {static_cast<uint8_t>(m_dataChecksum), uint8_t((flags & REFS_BTABLE_MIRRORED) ? 1 : 0)};
    CmsNodeRef at{};
    at.node = st ? nullptr : m_root;
    at.row = st ? nullptr : root;
    tr->PushUndoRecord(undo, &at, old);
    LeavePins(undo);
    if (st) return st;
    if (kind != kKeep) {
        api::PutLe16(root + 22, kind);
        m_dataChecksum = kind;
    }
    uint16_t rootFlags = api::GetLe16(root, 8);
    rootFlags = static_cast<uint16_t>(mirrored ? rootFlags | REFS_ROOT_MIRRORED : rootFlags & ~REFS_ROOT_MIRRORED);
    api::PutLe16(root + 8, rootFlags);
    if (mirrored) flags |= REFS_BTABLE_MIRRORED;
    else flags &= ~REFS_BTABLE_MIRRORED;
    return SettleRoot(tr, mark);
}

api::status_t CmsBPlusTable::SettleRoot(CmsTrCtx* tr, CmsUndoRecord* mark) {
    const api::status_t st = RootBytesChanged(tr);
    // The change is undone: the root stays as the row keeps it.
    if (st) (void)tr->Rollback(mark);
    return st;
}

api::status_t CmsBPlusTable::ReadRootData(CmsTrCtx* tr, bool forWrite, uint8_t** data, uint32_t* length) {
    *data = nullptr;
    *length = 0;
    (void)Enlist(tr);
    CmsNodeRef ref{};
    uint8_t* block = nullptr;
    api::status_t st = m_composite->ReadRoot(tr, Request(0xF9), forWrite, &ref.node, &block);
    if (!st) st = CheckNodeHeader(tr, ref.node, block);
    if (st == REFS_CHECKSUM_MISMATCH) st = api::ERR_INCONSISTENT;
    CmsNodeView n{};
    CmsRootHeader root{};
    if (!st && (RefsParseNode(block, BytesOf(ref.node), &n) || RefsReadRootHeader(n, &root)))
        st = REFS_ROOT_TOO_SHORT;
    // The root data lies inside the root area, which lies inside the body.
    if (!st && (root.dataOffset > root.areaSize || root.areaSize > n.bodyOffset)) st = REFS_ROOT_TOO_SHORT;
    if (!st) {
        HoldRoot(tr, ref.node, block);
        *data = block + REFS_BODY + root.dataOffset;
        *length = root.areaSize - root.dataOffset;
    }
    tr->ReleaseNodeRef(&ref);
    return st;
}

api::status_t CmsBPlusTable::WriteRootData(CmsTrCtx* tr, const uint8_t* bytes, uint32_t length, uint32_t offset) {
    if (uint64_t{offset} + length >= RootDataSize(schema)) return REFS_INVALID_PARAMETER;
    CmsUndoRecord* mark = tr->UndoHead();
    uint8_t* data = nullptr;
    uint32_t have = 0;
    if (api::status_t st = ReadRootData(tr, true, &data, &have)) return st;
    if (have < uint64_t{offset} + length) return REFS_ROOT_TOO_SHORT;
    CmsUndoRecord* undo = tr->NewUndoRecord(m_undo, 12, length, offset);
    if (!undo) return api::ERR_NOMEMORY;
    CmsNodeRef at{};
    at.node = m_root;
    at.row = data;
    tr->PushUndoRecord(undo, &at, data);
    LeavePins(undo);
    std::memmove(data + offset, bytes, length);
    return SettleRoot(tr, mark);
}

api::status_t CmsBPlusTable::EnsureEmpty(CmsTrCtx* tr) {
    CmsNodeRef ref{};
    uint8_t* data = nullptr;
    api::status_t st = m_composite->ReadRoot(tr, Request(0xF9), false, &ref.node, &data);
    CmsNodeView n;
    if (!st && RefsParseNode(data, BytesOf(ref.node), &n)) st = REFS_DISK_CORRUPT;
    if (!st && n.count) st = REFS_NOT_EMPTY;
    tr->ReleaseNodeRef(&ref);
    return st;
}

void CmsBPlusTable::JoinGroup(CmsBPlusTable* master) {
    if (!master || master == this || m_master != this) return;
    master->AddRef();
    m_master = master;
}

void CmsBPlusTable::LeaveGroup() {
    if (m_master == this) return;
    CmsBPlusTable* const master = m_master;
    m_master = this;
    master->UnlistAll();
    master->Release();
}

api::status_t CmsBPlusTable::MarkDirty(CmsTrCtx* tr, uint32_t markFlags) {
    if (m_composite->ReadOnly()) return api::OK;
    if (m_listed && (!(markFlags & REFS_DIRTY_FOR_WRITE) || m_dirtyForWrite)) return api::OK;
    CmsBPlusTable* g = Master();
    if (g != this && !g->m_listed)
        if (api::status_t st = g->MarkDirty(tr, markFlags & ~REFS_DIRTY_FOR_WRITE)) return st;
    if (!m_listed)
        if (api::status_t st = ListIn(g)) return (markFlags & REFS_DIRTY_TOLERATE_MEMORY) ? api::OK : st;
    if ((markFlags & REFS_DIRTY_FOR_WRITE) && !m_dirtyForWrite) {
        m_dirtyForWrite = true;
        CmsVolumeIo* volume = tr ? tr->Volume() : nullptr;
        if (g->m_identity[1] >= kFirstUserObject) {
            flags |= REFS_BTABLE_DIRTY_USER;
            if (volume) ++volume->dirtyUserTables;
        }
        ++g->m_dirtyMembers;
        if (volume) ++volume->dirtyTables;
    }
    return api::OK;
}

api::status_t CmsBPlusTable::ListIn(CmsBPlusTable* g) {
    CmsDirtyTableEntry* entry = nullptr;
    CmsDirtyTableBlock* block = g->m_currentBlock;
    if (block)
        for (CmsDirtyTableEntry& e : block->entries)
            if (!e.table) {
                entry = &e;
                break;
            }
    if (!entry) {
        block = static_cast<CmsDirtyTableBlock*>(GetMemoryManager()->Alloc(sizeof(CmsDirtyTableBlock), api::MEM_ZERO));
        if (!block) return api::ERR_NOMEMORY;
        block->prev = g->m_currentBlock;
        if (g->m_currentBlock) g->m_currentBlock->next = block;
        else g->m_blocks = block;
        g->m_currentBlock = block;
        entry = &block->entries[0];
    }
    *entry = {};
    entry->table = this;
    entry->level = 255;
    AddRef();
    m_listed = true;
    m_listedIn = g;
    m_listedEntry = entry;
    m_listedBlock = block;
    ++g->m_dirtyCount;
    return api::OK;
}

api::status_t CmsBPlusTable::MoveListing(CmsBPlusTable* g) {
    CmsBPlusTable* const old = m_listedIn;
    if (!m_listed || !old || old == g) return api::OK;
    const uint32_t kept = flags & (REFS_BTABLE_TOUCHED | REFS_BTABLE_COUNTED_TOUCHED | REFS_BTABLE_DIRTY_USER);
    const bool forWrite = m_dirtyForWrite;
    CmsDirtyTableEntry* const oldEntry = m_listedEntry;
    CmsDirtyTableBlock* const oldBlock = m_listedBlock;
    // Listed in the new group first: without memory it stays where it was.
    if (api::status_t st = ListIn(g)) return st;
    CmsDirtyTableEntry* const entry = m_listedEntry;
    CmsDirtyTableBlock* const block = m_listedBlock;
    // The old entry goes as the old list knows it.
    m_listedIn = old;
    m_listedEntry = oldEntry;
    m_listedBlock = oldBlock;
    old->Unlist(this);
    m_listed = true;
    m_listedIn = g;
    m_listedEntry = entry;
    m_listedBlock = block;
    flags |= kept;
    if (forWrite) {
        m_dirtyForWrite = true;
        ++g->m_dirtyMembers;
    }
    return api::OK;
}

void CmsBPlusTable::ForgetListing(CmsBPlusTable* t) {
    t->m_listed = t->m_dirtyForWrite = false;
    t->m_listedIn = nullptr;
    t->m_listedEntry = nullptr;
    t->m_listedBlock = nullptr;
    t->flags &= ~(REFS_BTABLE_TOUCHED | REFS_BTABLE_COUNTED_TOUCHED | REFS_BTABLE_DIRTY_USER);
    if (m_dirtyCount) --m_dirtyCount;
}

void CmsBPlusTable::UnlistAll() {
    for (CmsDirtyTableBlock* b = m_blocks; b; b = b->next)
        for (CmsDirtyTableEntry& e : b->entries) {
            CmsBPlusTable* t = e.table;
            if (!t) continue;
            e.table = nullptr;
            ForgetListing(t);
            // The master's hold on itself goes last, by its owner's release.
            if (t != this) t->Release();
            else if (RefCount() > 1) Release();
        }
    m_dirtyMembers = 0;
}

void CmsBPlusTable::Unlist(CmsBPlusTable* t) {
    // The table knows its entry and the block holding it: nothing is sought.
    CmsDirtyTableEntry* const e = t->m_listedEntry;
    CmsDirtyTableBlock* const b = t->m_listedBlock;
    if (t->m_listedIn != this || !e || !b || e->table != t) return;
    e->table = nullptr;
    if (t->m_dirtyForWrite && m_dirtyMembers) --m_dirtyMembers;
    ForgetListing(t);
    // Only the last block takes new entries: an earlier one left empty
    // goes, so tables coming and going do not grow the list.
    if (b != m_currentBlock &&
        std::all_of(std::begin(b->entries), std::end(b->entries),
                    [](const CmsDirtyTableEntry& x) { return !x.table; })) {
        if (b->prev) b->prev->next = b->next;
        else m_blocks = b->next;
        if (b->next) b->next->prev = b->prev;
        GetMemoryManager()->Free(b);
    }
    // A master listed in its own list holds itself as any entry does (else
    // it stays held once written, with the tables its row composite holds);
    // the last hold goes by its owner.
    if (t != this) t->Release();
    else if (RefCount() > 1) Release();
}

void CmsBPlusTable::LeaveList() {
    if (m_listed && m_listedIn && m_listedIn != this) m_listedIn->Unlist(this);
}

uint64_t CmsBPlusTable::AdvanceGeneration() { return m_generation = NextGeneration(); }

void CmsBPlusTable::SkipGenerations(uint64_t by) { g_writeGenerations.fetch_add(by, std::memory_order_relaxed); }

} // namespace VORN

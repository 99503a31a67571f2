// The v1 B+ table object: binding to its root record (open and create), root
// data, enlisting in transactions with its group, dirty marks, dropping, and
// the roll-back of its undo records.
#include <cstring>
#include <new>
#include "fslib/refs1btable.h"
#include "fslib/refs1container.h"
#include "refs/v1/bpnode.h"

namespace VORN {

namespace {

// The smallest possible root: a record without root data, followed by a bare index header.
constexpr uint32_t kMinRecord = REFS1_ROOT_RECORD + REFS1_INDEX_HEADER; // 72

// Tables for which this holds pass their dirty marks on to their owner; the on-request flag
// cancels that.
bool IsAuxiliary(uint32_t tableFlags) {
    return (tableFlags & (REFS1_TABLE_AUXILIARY | REFS1_TABLE_ON_REQUEST)) == REFS1_TABLE_AUXILIARY;
}

// Offset of the record after the one at r, or 0 when r's fields leave the
// area (the chain then ends).
uint64_t NextRecord(const uint8_t* area, uint32_t bytes, uint64_t r) {
    // The record's first field is the distance to its index header, whose field at 24 gives the
    // length up to the next record, rounded up to 8. A record at 0 with index header at 40 and
    // length 197 is followed by one at 240. The sums are 64-bit so that large stored values cannot
    // wrap.
    const uint64_t index = r + api::GetLe32(area + r);
    if (index > bytes || bytes - index < REFS1_INDEX_HEADER) return 0;
    const uint64_t end = api::GetLe32(area + index + 24);
    if (end > bytes - index) return 0;
    return index + ((end + 7) & ~uint64_t{7});
}

// A claimed record with a nonzero type no longer counts as free, even before Open has filled in
// the other two fields.
bool FreeRecord(const uint8_t* rec) {
    return api::GetLe16(rec + 6) == 0 && api::GetLe32(rec) == 0 && api::GetLe32(rec + 12) == 0;
}

} // namespace

// A table without an owner is its own owner, and each table starts as its own parent. The loops
// that climb these chains end at such a self reference.
CmsBPlusTable1::CmsBPlusTable1(api::IMemoryManager* mm, const CmsSchemaDesc1& desc, CmsContainer1* c,
                               CmsBPlusTable1* ownerTable, uint64_t id, bool objectTable)
    : CmsTable1(mm, desc), container(c), parent(this), ownerId(id), m_owner(ownerTable ? ownerTable : this) {
    owner = ownerTable;
    tableFlags = objectTable ? REFS1_TABLE_OBJECT_TABLE : 0;
    if (container) container->AddRef();
}

// Only the table that allocated the group state frees it. The blocks go first because their list
// head lies inside the state.
CmsBPlusTable1::~CmsBPlusTable1() {
    if ((tableFlags & REFS1_TABLE_OWNS_STATE) && state) {
        for (CmsDirtyTableBlock1* b = state->blocks; b;) {
            CmsDirtyTableBlock1* next = b->next;
            GetMemoryManager()->Free(b);
            b = next;
        }
        GetMemoryManager()->Free(state);
    }
    if (allocator) allocator->Release();
    // Nodes the cache keeps after the table (changed ones a later table of
    // the same tree writes back) must not name it.
    if (container) {
        // Must come before the release, which may drop the last reference to the container.
        container->ForgetTable(this);
        container->Release();
    }
}

// Climbs the owners, then the parents from there, to the table whose state stands for the whole
// group. The guards end the climb if the links form a circle.
CmsBPlusTable1* CmsBPlusTable1::GroupMaster() {
    CmsBPlusTable1* t = this;
    for (uint32_t guard = 0; t->m_owner != t && guard < 64; ++guard) t = t->m_owner;
    for (uint32_t guard = 0; t->parent != t && guard < 64; ++guard) t = t->parent;
    return t;
}

// Only the table itself or its direct owner matches; an embedded table matches nothing, not even
// itself.
bool CmsBPlusTable1::IsSameTable(const CmsTable1* other) const {
    if (tableFlags & REFS1_TABLE_EMBEDDED) return false;
    return other == this || other == m_owner;
}

// Finds this table's record among those in the container's root area. The room handed out is what
// remains from the index header to the area's end: with 4000 bytes, a record at 240 and its header
// 40 further on, it is 3720. The header's contents are not checked here, and on success the caller
// must release the node.
api::status_t CmsBPlusTable1::ReadRootRecord(CmsTrCtx1* ctx, uint32_t readFlags, CmsNode1** node, uint8_t** record,
                                             uint8_t** header, uint32_t* room) {
    uint8_t* area = nullptr;
    uint32_t bytes = 0;
    if (api::status_t st = container->ReadRoot(ctx, this, readFlags, node, &area, &bytes)) return st;
    const int64_t at = RefsFindRootRecord1(area, bytes, schema.recordType);
    if (at < 0) {
        container->ReleaseNode(ctx, *node, true);
        *node = nullptr;
        return REFS1_ROOT_SHORT;
    }
    *record = area + at;
    *header = *record + api::GetLe32(*record);
    *room = bytes - uint32_t(at) - api::GetLe32(*record);
    return api::OK;
}

// Finds a place for a new root: the first free record or one already carrying this type, whichever
// comes first, or else a new one behind the last. Beyond the type and the last flag, filling the
// record is left to Open.
api::status_t CmsBPlusTable1::ClaimRootRecord(uint8_t* area, uint32_t bytes, uint32_t* out) {
    uint64_t r = 0, last = 0;
    for (uint64_t previous = 0, n = 0;; ++n) {
        // Each record must lie beyond the previous one, or a damaged chain could loop. The first
        // round is exempt because r and previous both start at 0.
        if ((n && r <= previous) || r >= bytes || bytes - r < kMinRecord) break;
        uint8_t* rec = area + r;
        const uint64_t next = NextRecord(area, bytes, r);
        // In an all-zero record the computed next offset equals r itself, which counts as the end
        // of the chain.
        if (FreeRecord(rec)) {
            // A free record at the chain's end becomes its last record.
            const bool end = !next || next <= r || next >= bytes || bytes - next < kMinRecord;
            api::PutLe16(rec + 6, schema.recordType);
            api::PutLe16(rec + 8, uint16_t(api::GetLe16(rec + 8) | (end ? REFS1_ROOT_LAST : 0)));
            *out = uint32_t(r);
            return api::OK;
        }
        if (api::GetLe16(rec + 6) == schema.recordType) {
            *out = uint32_t(r);
            return api::OK;
        }
        last = r;
        if ((api::GetLe16(rec + 8) & REFS1_ROOT_LAST) || !next) {
            // Append behind the last record when a whole root fits there.
            if (!next || next >= bytes || bytes - next < kMinRecord) return REFS1_ROOT_SHORT;
            // A schema with a fixed root area needs all of it; otherwise the root data plus the
            // smallest root has to fit.
            const uint64_t need = schema.rootArea ? schema.rootArea : uint64_t{schema.rootData} + kMinRecord;
            if (need > bytes - next || uint64_t{schema.rootData} + kMinRecord > (schema.rootArea ? schema.rootArea : bytes - next))
                return REFS1_ROOT_SHORT;
            // The last flag moves to the new record only after the space checks, so a refused
            // claim leaves the chain as it was.
            api::PutLe16(area + last + 8, uint16_t(api::GetLe16(area + last + 8) & ~REFS1_ROOT_LAST));
            uint8_t* fresh = area + next;
            // Only the record is cleared; Open sets up the index header behind the root data.
            std::memset(fresh, 0, REFS1_ROOT_RECORD);
            api::PutLe16(fresh + 6, schema.recordType);
            api::PutLe16(fresh + 8, REFS1_ROOT_LAST);
            *out = uint32_t(next);
            return api::OK;
        }
        previous = r;
        r = next;
    }
    return REFS1_ROOT_SHORT;
}

// Binds the table to its root, reading the record when load is set and writing a new one
// otherwise. With reopen an open table goes through this again, for instance to get a root at a
// higher level over the child named by initialRow. The opened flag is set at the very end, so a
// failed open can be repeated.
api::status_t CmsBPlusTable1::Open(CmsTrCtx1* ctx, void* given, uint64_t objectId, bool load, uint32_t level,
                                   const CmsRow* initialRow, bool reopen) {
    if ((tableFlags & REFS1_TABLE_OPENED) && !reopen) return api::OK;
    // A schema without key routines or of another node size is never searched.
    if (api::status_t st = RefsCheckSchema1(schema)) return st;
    const bool firstOpen = !(tableFlags & REFS1_TABLE_OPENED);
    if (firstOpen) {
        CmsBPlusTable1* master = GroupMaster();
        if (master == this && !state) {
            void* p = GetMemoryManager()->Alloc(sizeof(CmsTableState1), api::MEM_ZERO);
            if (!p) return api::ERR_NOMEMORY;
            state = ::new (p) CmsTableState1{};
            state->master = state->current = this;
            // A new state is a group and a ring of one, with itself as next.
            state->ringNext = state->group = state;
            api::PutLe64(state->identity, objectId);
            tableFlags |= REFS1_TABLE_OWNS_STATE;
        }
        // Containers with this flag take no part in dirty tracking; MarkDirty and ChooseAllocator
        // test the same bit.
        if (!(container->containerFlags & 1) && !registered) {
            if (api::status_t st = Enlist(ctx)) return st;
            CmsBPlusTable1* target = this;
            while (IsAuxiliary(target->tableFlags) && target->m_owner != target) target = target->m_owner;
            if (api::status_t st = target->MarkDirty(ctx, 0)) return st;
        }
    }
    if (api::status_t st = Enlist(ctx)) return st;
    CmsNode1* node = nullptr;
    uint8_t *rec = nullptr, *h = nullptr;
    uint32_t room = 0;
    api::status_t st;
    if (load) {
        st = ReadRootRecord(ctx, 0x10, &node, &rec, &h, &room);
        if (st) return st;
        // The two schema ids are stored with id2 first. A mismatch means another kind of table,
        // not a damaged one, hence the different error.
        if (api::GetLe32(rec + 12) != schema.id2 || api::GetLe32(rec + 16) != schema.id) {
            st = REFS_INVALID_PARAMETER;
        } else if (api::GetLe32(rec) < REFS1_ROOT_RECORD || api::GetLe16(rec + 4) != REFS1_ROOT_RECORD ||
                   api::GetLe32(rec) - REFS1_ROOT_RECORD < schema.rootData) {
            st = REFS1_ROOT_SHORT;
        } else {
            st = RefsCheckNode1(h, room);
        }
        if (!st) {
            CmsIndexHeader1 ih{h};
            // Length from the record's start to the end of its key index, the same span that the
            // create path stores from size.
            rootSize = api::GetLe32(rec) + ih.KeyIndexEnd();
            height = ih.Level();
            nodeCount = api::GetLe64(rec + 24);
            rowCount = api::GetLe64(rec + 32);
            m_checkedRoot = node;
        }
    } else {
        uint8_t* area = nullptr;
        uint32_t bytes = 0, at = 0;
        // The record may not exist yet, so the whole area is read instead of going through
        // ReadRootRecord.
        st = container->ReadRoot(ctx, this, 0x10 | REFS1_READ_UPDATE, &node, &area, &bytes);
        if (st) return st;
        st = ClaimRootRecord(area, bytes, &at);
        if (!st) {
            rec = area + at;
            const uint32_t size = schema.rootArea ? schema.rootArea : bytes - at;
            // Holds the size against both the bytes left in the area and the least this schema
            // needs, before the record's fields are filled in.
            if (size > bytes - at || size < uint64_t{schema.rootData} + kMinRecord) st = REFS1_ROOT_SHORT;
            if (!st) {
                rootSize = size;
                // The index header starts right after the record and its root data, and this field
                // is where later reads find it.
                api::PutLe32(rec, REFS1_ROOT_RECORD + schema.rootData);
                api::PutLe16(rec + 4, REFS1_ROOT_RECORD);
                api::PutLe16(rec + 10, 0);
                api::PutLe32(rec + 12, schema.id2);
                api::PutLe32(rec + 16, schema.id);
                // Auxiliary tables leave both checksum fields as they find them.
                if (!(tableFlags & REFS1_TABLE_AUXILIARY)) {
                    api::PutLe16(rec + 20, REFS1_CHECKSUM_CRC64);
                    // A root pushed down keeps the data method it had.
                    if (!reopen) api::PutLe16(rec + 22, 0);
                }
                h = rec + REFS1_ROOT_RECORD + schema.rootData;
                CmsIndexHeader1 ih{h};
                const uint32_t usable = size - REFS1_ROOT_RECORD - schema.rootData;
                ih.Init(usable, uint8_t(level), uint8_t(REFS1_NODE_ROOT | (initialRow ? REFS1_NODE_INNER : 0)));
                height = level;
                if (initialRow) {
                    // The child reference gets its descriptor for one page.
                    uint8_t value[REFS1_CHILD_REF_BYTES];
                    const uint64_t page = initialRow->valueLength >= 8 ? api::GetLe64(initialRow->value) : 0;
                    refs1::BuildChildRef(value, page, childMethod);
                    // A single keyless entry makes every search go down into this child, since
                    // SearchNode stops at a keyless row without comparing.
                    refs1::InsertIntoNode(ih, 0, {0, nullptr, REFS1_CHILD_REF_BYTES, value}, REFS1_ROW_KEYLESS, 0);
                }
                container->MarkNodeChanged(node);
                m_checkedRoot = node;
            }
        }
    }
    if (!st) {
        childMethod = REFS1_CHECKSUM_CRC64;
        const uint16_t data = api::GetLe16(rec + 22);
        // The field has 16 bits on disk but is kept in 8, so a larger value is refused rather than
        // cut off.
        if (data > 255) st = REFS_DISK_CORRUPT;
        dataMethod = uint8_t(data);
        integrity = api::GetLe16(rec + 8) & REFS1_ROOT_INTEGRITY;
    }
    // Done while the root node is still held, and not repeated on a reopen.
    if (!st && firstOpen) st = ChooseAllocator(ctx, static_cast<CmsAllocator1*>(given), load);
    container->ReleaseNode(ctx, node, st != api::OK);
    if (!st) tableFlags |= REFS1_TABLE_OPENED;
    return st;
}

// Picks the allocator in a fixed order: one already set, the owner's for schemas with the
// zero-extra flag, the one given, and last one made by the volume. A shared or given allocator
// gets its own reference, which the destructor gives back.
api::status_t CmsBPlusTable1::ChooseAllocator(CmsTrCtx1* ctx, CmsAllocator1* given, bool load) {
    if (allocator || (container->containerFlags & 1)) return api::OK;
    if (schema.flags & REFS1_SCHEMA_ZERO_EXTRA) {
        // Sharing needs a separate owner that already has its allocator, so the owner must be
        // opened first.
        if (m_owner == this || !m_owner->allocator) return REFS_INVALID_PARAMETER;
        allocator = m_owner->allocator;
        allocator->AddRef();
        return api::OK;
    }
    if (given) {
        allocator = given;
        allocator->AddRef();
        return api::OK;
    }
    return ctx->volume->CreateTableAllocator(ctx, this, load, &allocator);
}

// Runs Open inside a savepoint of its own, so that a failure halfway takes back what Open had
// recorded.
api::status_t CmsBPlusTable1::OpenOrCreate(CmsTrCtx1* ctx, bool load, CmsAllocator1* given) {
    // The creation stays undoable by the enclosing operation: its record goes
    // in after the savepoint's are dropped. It is made first: once the
    // savepoint is gone nothing else could undo the creation.
    CmsUndoRecord1* created = nullptr;
    if (!load && ctx->RecordsUndo()) {
        created = ctx->NewUndoRecord(this, this, REFS1_UNDO_TABLE_CREATED, 0);
        if (!created) return api::ERR_NOMEMORY;
    }
    const CmsSavepoint1 sp = ctx->CreateSavepoint(false);
    const api::status_t st = Open(ctx, given, 0, load, 0, nullptr, false);
    if (st) {
        // A roll-back that fails leaves the volume refusing writes.
        static_cast<void>(ctx->RollbackToSavepoint(sp));
        // On this path the creation record was never pushed, so it is discarded by hand.
        if (created) ctx->DiscardUndoRecord(created);
        return st;
    }
    static_cast<void>(ctx->ReleaseSavepoint(sp));
    if (created) ctx->PushUndoRecord(created);
    return api::OK;
}

// Hands out a pointer into the held root node. The length comes from the stored record, not from
// the schema, so callers must check it before writing. The reference passed in is overwritten
// without being released and has to be empty.
api::status_t CmsBPlusTable1::ReadRootData(CmsTrCtx1* ctx, bool forUpdate, uint8_t** data, uint32_t* length,
                                           CmsNodeRef1* ref, uint32_t passFlag) {
    CmsNode1* node = nullptr;
    uint8_t *rec = nullptr, *h = nullptr;
    uint32_t room = 0;
    const uint32_t flags = 0x10 | (forUpdate ? REFS1_READ_UPDATE : 0) | (passFlag ? REFS1_READ_CACHED_ONLY : 0);
    if (api::status_t st = ReadRootRecord(ctx, flags, &node, &rec, &h, &room)) return st;
    const uint32_t size = api::GetLe32(rec), at = api::GetLe16(rec + 4);
    // Otherwise the length below would wrap to a huge value.
    if (at > size) {
        container->ReleaseNode(ctx, node, true);
        return REFS1_ROOT_SHORT;
    }
    // Marked before the caller has written anything, so the caller needs no node of its own to
    // mark.
    if (forUpdate) container->MarkNodeChanged(node);
    *data = rec + at;
    *length = size - at;
    *ref = {};
    ref->node = node;
    return api::OK;
}

// Overwrites part of the root data, saving the old bytes for undo. With 64 bytes of root data, 3
// bytes at offset 60 are accepted and 4 are refused.
api::status_t CmsBPlusTable1::WriteRootData(CmsTrCtx1* ctx, const uint8_t* data, uint32_t length, uint32_t offset) {
    // As the format has it, the root data's last byte cannot be written.
    if (uint64_t{offset} + length >= schema.rootData) return REFS_INVALID_PARAMETER;
    CmsUndoRecord1* undo = nullptr;
    // Allocated before anything is touched, so running out of memory leaves the table unchanged.
    if (ctx->RecordsUndo()) {
        undo = ctx->NewUndoRecord(this, this, REFS1_UNDO_ROOT_DATA, length);
        if (!undo) return api::ERR_NOMEMORY;
    }
    api::status_t st = Enlist(ctx);
    uint8_t* stored = nullptr;
    uint32_t storedLength = 0;
    CmsNodeRef1 ref{};
    if (!st) st = ReadRootData(ctx, true, &stored, &storedLength, &ref, 0);
    // The record on disk may hold less root data than the schema says.
    if (!st && storedLength < uint64_t{offset} + length) st = REFS1_ROOT_SHORT;
    if (!st) {
        if (undo) {
            // The old bytes must be saved before the copy below replaces them. Once pushed, the
            // record belongs to the transaction, and clearing undo keeps the clean-up from freeing
            // it.
            std::memcpy(undo->data, stored + offset, length);
            undo->offset = offset;
            ctx->PushUndoRecord(undo);
            undo = nullptr;
        }
        std::memcpy(stored + offset, data, length);
        st = MarkDirty(ctx, 1);
    }
    ReleaseNodeRef(ctx, &ref, st != api::OK);
    if (undo) {
        // Never pushed: give it back with the table reference it holds.
        undo->table->Release();
        ctx->memMgr->Free(undo);
    }
    return st;
}

// Sets the data checksum method and the integrity flag in the root record. The method 0xFFFF
// leaves the stored method alone and changes just the flag.
api::status_t CmsBPlusTable1::SetChecksumMethod(CmsTrCtx1* ctx, uint16_t method, uint8_t flags) {
    if (method != 0 && method != REFS1_CHECKSUM_CRC64 && method != 0xFFFF) return REFS_INVALID_PARAMETER;
    if (api::status_t st = Enlist(ctx)) return st;
    CmsNode1* node = nullptr;
    uint8_t* area = nullptr;
    uint32_t bytes = 0;
    if (api::status_t st = container->ReadRoot(ctx, this, 0x10 | REFS1_READ_UPDATE, &node, &area, &bytes)) return st;
    if (bytes < kMinRecord) {
        container->ReleaseNode(ctx, node, true);
        return REFS1_ROOT_SHORT;
    }
    // The container hands out the first record of its chain.
    if (method != 0xFFFF) {
        api::PutLe16(area + 22, method);
        dataMethod = uint8_t(method);
    }
    // The flag is cleared first, so a call without bit 0 turns integrity off.
    uint16_t rootFlags = api::GetLe16(area + 8) & ~REFS1_ROOT_INTEGRITY;
    if (flags & 1) rootFlags |= REFS1_ROOT_INTEGRITY;
    api::PutLe16(area + 8, rootFlags);
    integrity = flags & 1;
    container->MarkNodeChanged(node);
    container->ReleaseNode(ctx, node, false);
    return MarkDirty(ctx, 1);
}

// Looks only at the root's index header, whose field at 20 must be zero for the table to count as
// empty.
api::status_t CmsBPlusTable1::EnsureEmpty(CmsTrCtx1* ctx) {
    CmsNode1* node = nullptr;
    uint8_t* area = nullptr;
    uint32_t bytes = 0;
    if (api::status_t st = container->ReadRoot(ctx, this, 0x10, &node, &area, &bytes)) return st;
    api::status_t st = api::OK;
    const uint32_t size = bytes >= kMinRecord ? api::GetLe32(area) : 0;
    // The first test keeps the subtraction from wrapping, and the second keeps the header read
    // below inside the area.
    if (bytes < kMinRecord || size > bytes - REFS1_INDEX_HEADER) st = REFS1_ROOT_SHORT;
    else if (api::GetLe32(area + size + 20)) st = REFS_NOT_EMPTY;
    container->ReleaseNode(ctx, node, false);
    return st;
}

// Adds the table to the transaction: first the owners along its parent chain, then its group, and
// finally the table itself. Most operations start with this, so it has to cope with tables that
// are already enlisted.
api::status_t CmsBPlusTable1::Enlist(CmsTrCtx1* ctx) {
    CmsBPlusTable1* t = this;
    for (uint32_t guard = 0; guard < 64; ++guard) {
        if (api::status_t st = ctx->AddOwner(t->m_owner)) return st;
        if (t->parent == t) break;
        t = t->parent;
    }
    CmsBPlusTable1* m = GroupMaster();
    auto* current = static_cast<CmsBPlusTable1*>(ctx->currentMaster);
    api::status_t st = api::OK;
    if (current && current->state && current->state->group) {
        if (m->state && m->state->group == current->state->group) {
            // Same group.
        } else if ((m->tableFlags ^ current->tableFlags) & REFS1_TABLE_ON_REQUEST) {
            st = ctx->AddMaster(m);
        } else if (m->state) {
            // Two groups cannot be joined while one is held: the enlistment
            // fails with the join's answer rather than going on unjoined.
            st = m->JoinGroups(ctx);
        }
    } else {
        st = ctx->AddMaster(m);
        // An on-request master becomes the current one only when the transaction takes every
        // master.
        if (!st && (!(m->tableFlags & REFS1_TABLE_ON_REQUEST) || ctx->everyMaster)) ctx->currentMaster = m;
    }
    if (st) return st;
    // Looks through the list slots for both masters and tables, so that a table found there is not
    // added twice.
    bool listed = false;
    for (uint32_t i = 0; i < CmsTrCtx1::kListSlots && !listed; ++i)
        listed = ctx->Masters()[i] == this || ctx->Tables()[i] == this;
    return listed ? api::OK : ctx->AddTable(this);
}

// Merges this master's group with the transaction's current one, so that both share one ring and
// one list of dirty tables. Enlist calls it only when both sides have a state.
api::status_t CmsBPlusTable1::JoinGroups(CmsTrCtx1* ctx) {
    auto* current = static_cast<CmsBPlusTable1*>(ctx->currentMaster);
    CmsTableState1* cur = current->state->group;
    CmsTableState1* mine = state->group;
    if (((tableFlags & REFS1_TABLE_ON_REQUEST) && !ctx->everyMaster) || mine == cur) return api::OK;
    if (mine->cachedMember || (mine->joinGuard && !cur->joinGuard)) return REFS1_JOIN_REFUSED;
    // A state whose next is itself has not joined a ring yet. Its table takes a reference on
    // joining, which ForgetGroup gives back; states already in a ring hold theirs.
    const bool mineAlone = state->ringNext == state, curAlone = current->state->ringNext == current->state;
    if (mineAlone) AddRef();
    if (curAlone) current->AddRef();
    // A lone newcomer joins the current group; otherwise this table's group survives and takes in
    // the current one.
    CmsTableState1* survivor = mineAlone ? cur : mine;
    CmsTableState1* other = survivor == mine ? cur : mine;
    // Members of the other ring learn their new group before the splice.
    for (CmsTableState1* s = other;;) {
        s->group = survivor;
        s->current = survivor->current;
        s = s->ringNext;
        if (s == other) break;
    }
    // Tables listed dirty in the other group now wait in the survivor's
    // list: whatever walks a group's dirty tables walks only that one.
    if (other->blocks) {
        CmsDirtyTableBlock1** tail = &survivor->blocks;
        while (*tail) tail = &(*tail)->next;
        *tail = other->blocks;
        // The blocks now hang on the survivor alone, so emptying this list keeps them from being
        // processed or freed twice.
        other->blocks = nullptr;
        survivor->registeredCount += other->registeredCount;
        other->registeredCount = 0;
    }
    // Swapping the next pointers of one member from each of two rings makes them one. With A alone
    // and B, C in a ring, swapping A and B gives A, C, B and back to A.
    CmsTableState1* next = state->ringNext;
    state->ringNext = current->state->ringNext;
    current->state->ringNext = next;
    // Flag 4 lets this succeed without a free slot, since the rings are already joined and an
    // error would come too late.
    return survivor->master->MarkDirty(ctx, 4);
}

// Registers the table in its group's list and, with flag 1, marks it dirty. Flag 2 registers
// on-request tables too, and flag 4 tolerates a failed block allocation.
api::status_t CmsBPlusTable1::MarkDirty(CmsTrCtx1* ctx, uint32_t flags) {
    if (IsAuxiliary(tableFlags) && m_owner != this) {
        CmsBPlusTable1* t = m_owner;
        for (uint32_t guard = 0; IsAuxiliary(t->tableFlags) && t->m_owner != t && guard < 64; ++guard) t = t->m_owner;
        return t->MarkDirty(ctx, flags & 1);
    }
    if (container->containerFlags & 1) return api::OK;
    // A registered table comes back here for its first real change, so that its master is
    // registered as well.
    if (!registered || ((flags & 1) && !dirty)) {
        CmsBPlusTable1* m = GroupMaster();
        if (m != this && !m->registered) {
            if (api::status_t st = m->MarkDirty(ctx, 0)) return st;
        }
        CmsTableState1* group = m->state ? m->state->group : nullptr;
        if (group && !registered && ((flags & 2) || !(tableFlags & REFS1_TABLE_ON_REQUEST))) {
            CmsTableState1* holder = group;
            CmsDirtyTableBlock1* b = holder->blocks;
            uint32_t slot = 8;
            for (; b; b = b->next) {
                // The empty loop stops at the first free slot; 8 means that the block is full.
                for (slot = 0; slot < 8 && b->slots[slot]; ++slot) {
                }
                if (slot < 8) break;
            }
            if (!b) {
                b = static_cast<CmsDirtyTableBlock1*>(
                    holder->master->GetMemoryManager()->Alloc(sizeof(CmsDirtyTableBlock1), api::MEM_ZERO));
                if (b) {
                    b->next = holder->blocks;
                    holder->blocks = b;
                    slot = 0;
                } else if (!(flags & 4)) {
                    return api::ERR_NOMEMORY;
                }
            }
            if (b) {
                b->slots[slot] = this;
                registered = true;
                // The slot holds a reference, so a listed table lives until ForgetGroup empties
                // the list.
                AddRef();
                ++holder->registeredCount;
            }
        }
    }
    // The counters go up once per table, not once per change; ForgetGroup clears the mark so that
    // a later change counts again.
    if ((flags & 1) && !dirty) {
        dirty = true;
        ++m_owner->dirtyMarks;
        ++ctx->volume->dirtyTables;
    }
    return api::OK;
}

// Ends the group's dirty state: empties the list of registered tables and splits the ring back
// into single states.
void CmsBPlusTable1::ForgetGroup() {
    CmsTableState1* group = state ? state->group : nullptr;
    if (!group) return;
    // The releases below may drop the last other reference to this table, whose state is still in
    // use.
    AddRef();
    while (CmsDirtyTableBlock1* b = group->blocks) {
        group->blocks = b->next;
        for (CmsBPlusTable1* t : b->slots) {
            if (!t) continue;
            // The table's fields are reset before its release, which may destroy it.
            t->registered = false;
            t->dirty = false;
            --group->registeredCount;
            t->Release();
        }
        group->master->GetMemoryManager()->Free(b);
    }
    // The group falls apart; each master gives back the reference it took
    // when its state joined the ring.
    CmsBPlusTable1* joined[64];
    uint32_t n = 0;
    // A state that never joined another took no reference, so there is none to give back.
    if (group->ringNext != group) {
        for (CmsTableState1* s = group;;) {
            // Read before the next pointer is overwritten, or the way round the ring would be
            // lost.
            CmsTableState1* next = s->ringNext;
            if (n < 64) joined[n++] = s->master;
            s->ringNext = s->group = s;
            s->current = s->master;
            if (next == group) break;
            s = next;
        }
    }
    // Released only after the ring is taken apart, because a release may free a state that the
    // loop above still needs.
    for (uint32_t i = 0; i < n; ++i) joined[i]->Release();
    Release();
}

// Marks the table as dropped. Without a transaction only the flags change: no regions are freed
// and nothing is recorded for undo.
api::status_t CmsBPlusTable1::DropTable(CmsTrCtx1* ctx) {
    if (ctx) {
        if (api::status_t st = Enlist(ctx)) return st;
        if (api::status_t st = MarkDirty(ctx, 0)) return st;
        if (tableFlags & REFS1_TABLE_OBJECT_TABLE) {
            if (api::status_t st = container->ReserveRootUpdate(ctx, this)) return st;
        }
        // Only the owner gives the regions back, as dependent tables may share its allocator.
        if (m_owner == this && allocator) {
            if (api::status_t st = allocator->FreeAllRegions(ctx)) return st;
        }
        if (ctx->RecordsUndo()) {
            CmsUndoRecord1* r = ctx->NewUndoRecord(this, this, REFS1_UNDO_TABLE_DROPPED, 0);
            if (!r) {
                // The regions went back but the drop is not recorded.
                ctx->flags |= REFS1_CTX_REGIONS_LOST;
                return api::ERR_NOMEMORY;
            }
            ctx->PushUndoRecord(r);
        }
    }
    tableFlags |= REFS1_TABLE_DROPPED;
    // Counted separately because the table's changes were already included in the volume's dirty
    // count.
    if (dirty) {
        tableFlags |= REFS1_TABLE_DROPPED_DIRTY;
        if (ctx) ++ctx->volume->droppedDirtyTables;
    }
    return api::OK;
}

// Saves a copy of the row's key and value for ApplyUndo, so the node may change as soon as this
// returns. A failure is reported before anything is pushed.
api::status_t CmsBPlusTable1::PushUndo(CmsTrCtx1* ctx, uint32_t type, const CmsRow& row) {
    if (!ctx->RecordsUndo()) return api::OK;
    CmsUndoRecord1* r = ctx->NewUndoRecord(this, this, type, refs1::SavedRowBytes(row));
    if (!r) return api::ERR_NOMEMORY;
    refs1::SaveRow(r->data, row);
    ctx->PushUndoRecord(r);
    return api::OK;
}

// Reverses one record by the opposite operation: an inserted row is deleted by its key, a deleted
// row is inserted again, and a changed value is set back to the saved one.
api::status_t CmsBPlusTable1::ApplyUndo(CmsTrCtx1* ctx, CmsUndoRecord1* r) {
    // The roll-back changes rows through the table's own operations, with no
    // undo of its own; splits and merges the operation made stay in place
    // (the tree keeps exactly the rows it had).
    const uint32_t keep = ctx->flags;
    ctx->flags |= REFS1_CTX_NO_UNDO;
    api::status_t st = api::OK;
    CmsRow row{};
    switch (r->type) {
    case REFS1_UNDO_ROW_INSERTED:
        if (!refs1::LoadSavedRow(r->data, r->dataLength, &row)) st = REFS_DISK_CORRUPT;
        else st = DeleteKey(ctx, {row.keyLength, row.key}, REFS1_SEEK_KEY);
        break;
    case REFS1_UNDO_ROW_DELETED:
    case REFS1_UNDO_ROW_DELETED_INNER:
        if (!refs1::LoadSavedRow(r->data, r->dataLength, &row)) st = REFS_DISK_CORRUPT;
        else st = Insert(ctx, row, 50, 0, nullptr, nullptr);
        break;
    case REFS1_UNDO_VALUE:
        if (!refs1::LoadSavedRow(r->data, r->dataLength, &row)) st = REFS_DISK_CORRUPT;
        else st = Update(ctx, row);
        break;
    case REFS1_UNDO_TABLE_CREATED:
        // If the group master never got a state, the drop is skipped, but a row in the parent
        // table is still removed.
        if (GroupMaster()->state) st = DropTable(ctx);
        // A root row the creation put into a parent table goes with it,
        // whatever became of the drop.
        if (auto* embedded = dynamic_cast<CmsEmbeddedContainer*>(container)) {
            const api::status_t deleted = embedded->DeleteInsertedRow(ctx);
            // The first error is the one reported; the deletion is attempted either way.
            if (!st) st = deleted;
        }
        break;
    default:
        break;
    }
    // Puts back the whole flags word, so undo recording returns to what it was before the call.
    ctx->flags = keep;
    return st;
}

} // namespace VORN

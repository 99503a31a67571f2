// Savepoints and the undo list of the v1 transaction context.
#include <cstring>
#include "fslib/refs1table.h"
#include "fslib/refs1trctx.h"

namespace VORN {

// Keeps a transaction's changes reversible through m_undo, a linked list with the newest record at
// its head. NewUndoRecord only allocates; a record counts once PushUndoRecord links it. A
// savepoint remembers the head of its moment, so the records in front of it are those pushed
// since. Rolling back applies them, releasing discards them, and both then restore the marks the
// savepoint saved.
CmsUndoRecord1* CmsTrCtx1::NewUndoRecord(CmsTable1* table, CmsUndoTarget1* target, uint32_t type,
                                         uint32_t dataLength) {
    if (!RecordsUndo()) return nullptr;
    // Header and payload share one block, the payload rounded up to 8 bytes: 13 becomes 16. The
    // sum is 64-bit so that a length near 2^32 cannot wrap.
    const uint64_t bytes = sizeof(CmsUndoRecord1) + ((uint64_t{dataLength} + 7) & ~uint64_t{7});
    auto* r = static_cast<CmsUndoRecord1*>(memMgr->Alloc(bytes, api::MEM_ZERO));
    if (!r) return nullptr;
    r->type = type;
    r->data = reinterpret_cast<uint8_t*>(r + 1);
    r->dataLength = dataLength;
    r->table = table;
    r->target = target ? target : table;
    // Held until FreeRecord, so the table outlives the record. A separate target gets no reference
    // here.
    if (table) table->AddRef();
    return r;
}

void CmsTrCtx1::PushUndoRecord(CmsUndoRecord1* r) {
    r->next = m_undo;
    m_undo = r;
}

void CmsTrCtx1::FreeRecord(CmsUndoRecord1* r) {
    if (r->table) r->table->Release();
    memMgr->Free(r);
}

CmsSavepoint1 CmsTrCtx1::CreateSavepoint(bool forced) {
    // Inside an allocator operation the enclosing savepoint covers the work.
    if ((flags & REFS1_CTX_IN_ALLOCATOR) && !forced) return {nullptr, 0, 0};
    ++m_nesting;
    // The old marks are saved before the loops move the current ones past the filled slots: with
    // slots 0 to 2 filled and a mark of 0, 0 is saved and the mark becomes 3.
    const CmsSavepoint1 sp{m_undo, m_mastersMark, m_ownersMark};
    while (m_mastersMark < kListSlots && m_masters[m_mastersMark]) ++m_mastersMark;
    while (m_ownersMark < kListSlots && m_owners[m_ownersMark]) ++m_ownersMark;
    return sp;
}

api::status_t CmsTrCtx1::RollbackToSavepoint(const CmsSavepoint1& sp) {
    if (m_nesting) --m_nesting;
    const api::status_t st = UndoRecords(sp.undoHead);
    // Runs before the outer mark is put back, so it still sees this level's mark; the masters
    // below follow the same order.
    ReleaseOwners();
    m_ownersMark = sp.ownersMark;
    ReleaseMasters();
    m_mastersMark = sp.mastersMark;
    return st;
}

api::status_t CmsTrCtx1::ReleaseSavepoint(const CmsSavepoint1& sp) {
    if (m_nesting) --m_nesting;
    DropUndoRecords(sp.undoHead);
    ReleaseOwners();
    m_ownersMark = sp.ownersMark;
    ReleaseMasters();
    m_mastersMark = sp.mastersMark;
    return api::OK;
}

api::status_t CmsTrCtx1::ApplyOne(CmsUndoRecord1* r) {
    switch (r->type) {
    case REFS1_UNDO_ROOT_DATA: {
        uint8_t* data = nullptr;
        uint32_t length = 0;
        CmsNodeRef1 ref{};
        api::status_t st = r->table->ReadRootData(this, true, &data, &length, &ref, 0);
        // Testing the offset first keeps the subtraction from wrapping. With length 100 and offset
        // 90, a dataLength of 20 exceeds the 10 bytes left and is refused.
        if (!st && (r->offset > length || r->dataLength > length - r->offset)) st = REFS_DISK_CORRUPT;
        if (!st) std::memcpy(data + r->offset, r->data, r->dataLength);
        r->table->ReleaseNodeRef(this, &ref, st != api::OK);
        return st;
    }
    case REFS1_UNDO_TABLE_DROPPED:
        r->table->tableFlags &= ~REFS1_TABLE_DROPPED;
        if (r->table->tableFlags & REFS1_TABLE_DROPPED_DIRTY) {
            r->table->tableFlags &= ~REFS1_TABLE_DROPPED_DIRTY;
            if (volume->droppedDirtyTables) --volume->droppedDirtyTables;
        }
        return api::OK;
    case REFS1_UNDO_TABLE_CREATED: {
        // The table deletes itself where its group keeps state; a cached
        // table leaves the volume's cache. The record's reference goes with it.
        api::status_t st = r->target ? r->target->ApplyUndo(this, r) : api::OK;
        if (r->table && (r->table->tableFlags & REFS1_TABLE_ON_REQUEST)) volume->DropCachedTable(this, r->table);
        return st;
    }
    default:
        return r->target ? r->target->ApplyUndo(this, r) : REFS_NOT_SUPPORTED;
    }
}

api::status_t CmsTrCtx1::UndoRecords(CmsUndoRecord1* mark) {
    api::status_t first = api::OK;
    // A failure does not stop the walk: older records are still applied and the first error is
    // kept. Freeing waits for the second loop, so each record's table reference lasts through all
    // the undoing.
    for (CmsUndoRecord1* r = m_undo; r && r != mark; r = r->next) {
        const api::status_t st = ApplyOne(r);
        if (st && !first) first = st;
    }
    while (m_undo && m_undo != mark) {
        CmsUndoRecord1* r = m_undo;
        m_undo = r->next;
        FreeRecord(r);
    }
    // What could not be undone stays in memory half-restored: nothing more
    // may be written over it.
    if (first) volume->refusesWrites = true;
    return first;
}

void CmsTrCtx1::DropUndoRecords(CmsUndoRecord1* mark) {
    while (m_undo && m_undo != mark) {
        CmsUndoRecord1* r = m_undo;
        m_undo = r->next;
        // These three types tell their target that the change now stands; the others are just
        // freed.
        if ((r->type == REFS1_UNDO_RANGE_FREED || r->type == REFS1_UNDO_TABLE_MOVED ||
             r->type == REFS1_UNDO_PENDING_FREE) &&
            r->target)
            r->target->DropUndo(this, r);
        FreeRecord(r);
    }
}

} // namespace VORN

// Row undo taken by the owners of in-memory rows.
#include "rowundo.h"
#include <cstring>
#include "api/memory.h"

namespace VORN::rowundo {

// Provides undo for rows of in-memory tables in three steps. Take copies the needed bytes before
// the change, Settle pushes or frees the record once the result is known, and Rollback applies the
// opposite change from those bytes. REFS_UNDO_DUMMY passes through Settle untouched, so callers
// need no separate path for it.
CmsUndoRecord* Take(CmsTrCtx* tr, CmsUndoOwner* owner, const CmsTable* table, uint32_t type, const void* data,
                    uint32_t length, uint32_t source) {
    if (!tr || !(table->flags & REFS_TABLE_IN_MEMORY)) return REFS_UNDO_DUMMY;
    CmsUndoRecord* r = tr->NewUndoRecord(owner, type, length, source);
    if (r && r != REFS_UNDO_DUMMY && data && length) std::memcpy(r->data, data, length);
    return r;
}

api::status_t Settle(CmsTrCtx* tr, CmsUndoRecord* record, api::status_t st) {
    if (!record || record == REFS_UNDO_DUMMY) return st;
    // A failed change has nothing to undo, and the record, not yet pushed, is still ours to free.
    if (st) tr->MemoryManager()->Free(record);
    else tr->PushUndoRecord(record, nullptr, nullptr);
    return st;
}

api::status_t Rollback(CmsTrCtx* tr, CmsTable* table, const CmsUndoRecord* r, uint32_t keyBytes,
                       uint32_t insertFlags, bool* handled) {
    *handled = true;
    const CmsRow row{keyBytes, r->data, r->length, r->data};
    switch (r->type) {
    case kDeleted: return table->Insert(tr, row, insertFlags, 0, nullptr, nullptr);
    // Only the key was recorded, so the row passed has no value.
    case kInserted: return table->Delete(tr, {keyBytes, r->data, 0, nullptr}, 0);
    case kReplaced: return table->Update(tr, row);
    default: *handled = false; return api::OK;
    }
}

} // namespace VORN::rowundo

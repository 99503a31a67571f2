// The composite of a table whose root is the value of a row of a parent
// table.
#include <cstring>
#include "fslib/refsbplus.h"
#include "fslib/refscomposite.h"
#include "fslib/refsobjecttable.h"
#include "fslib/refsplainrows.h"
#include "rowundo.h"

namespace VORN {

namespace {

// Insert modes of a root row made afresh and of a row moved to a new parent.
constexpr uint32_t kInsertNewRoot = 90;
constexpr uint32_t kInsertMoved = 50;
// Undo record of a table moved to another parent; the row records of a
// parent that keeps no undo of its own are rowundo's.
constexpr uint32_t kUndoMoved = 18;
// The first row made in a parent that undoes its own rows: the rollback
// only forgets that the row was found (the record holds the composite).
constexpr uint32_t kUndoRowMade = 19;

bool InMemory(const CmsTable* t) { return (t->flags & REFS_TABLE_IN_MEMORY) != 0; }

api::status_t MarkParentDirty(CmsTrCtx* tr, CmsTable* parent) {
    auto* bplus = dynamic_cast<CmsBPlusTable*>(parent);
    return bplus ? bplus->MarkDirty(tr, REFS_DIRTY_FOR_WRITE) : api::OK;
}

api::status_t CopyKey(api::IMemoryManager* mm, const CmsRow& key, uint8_t** out) {
    *out = nullptr;
    if (!key.keyLength) return api::OK;
    *out = static_cast<uint8_t*>(mm->Alloc(key.keyLength, 0));
    if (!*out) return api::ERR_NOMEMORY;
    std::memcpy(*out, key.key, key.keyLength);
    return api::OK;
}

} // namespace

CmsEmbeddedComposite::CmsEmbeddedComposite(api::IMemoryManager* mm, CmsTable* parent, uint32_t minLength,
                                           uint32_t schemaId, CmsEmbeddedComposite* parentComposite)
    : CmsUndoOwner(mm), m_parent(parent), m_minLength(minLength), m_schemaId(schemaId),
      m_depth(parentComposite ? static_cast<uint16_t>(parentComposite->m_depth + 1) : 0),
      m_parentComposite(parentComposite) {
    m_parent->AddRef();
}

CmsEmbeddedComposite* CmsEmbeddedComposite::Create(api::IMemoryManager* mm, CmsTable* parent, const CmsRow& key,
                                                   uint32_t minLength, uint32_t schemaId,
                                                   CmsEmbeddedComposite* parentComposite) {
    auto* c = New<CmsEmbeddedComposite>(mm, parent, minLength, schemaId, parentComposite);
    if (!c) return nullptr;
    if (c->SetKey(key)) {
        c->Release();
        return nullptr;
    }
    return c;
}

CmsEmbeddedComposite::~CmsEmbeddedComposite() {
    if (m_key) m_memMgr->Free(m_key);
    m_parent->Release();
}

api::status_t CmsEmbeddedComposite::SetKey(const CmsRow& key) {
    uint8_t* copy = nullptr;
    if (api::status_t st = CopyKey(m_memMgr, key, &copy)) return st;
    if (m_key) m_memMgr->Free(m_key);
    m_key = copy;
    m_keyLength = key.keyLength;
    return api::OK;
}

bool CmsEmbeddedComposite::ChainDamaged() const {
    if (m_owner && (m_owner->flags & REFS_TABLE_DAMAGED)) return true;
    for (const CmsEmbeddedComposite* c = this; c; c = c->m_parentComposite)
        if (c->m_parent->flags & REFS_TABLE_DAMAGED) return true;
    return false;
}

api::status_t CmsEmbeddedComposite::ReadRoot(CmsTrCtx* tr, bool forUpdate, CmsNodeRef* ref, CmsRow* row) {
    const CmsRow key{m_keyLength, m_key, 0, nullptr};
    if (api::status_t st = m_parent->FindRowAt(tr, key, forUpdate ? 1 : 0, row, ref, nullptr)) return st;
    if (row->valueLength < m_minLength) {
        tr->ReleaseNodeRef(ref);
        return REFS_TOO_SHORT;
    }
    flags |= REFS_COMPOSITE_ROW_FOUND;
    if (forUpdate) {
        if (!(tr->state & REFS_TR_NO_UNDO)) {
            // A parent that could not join the dirty tables would never
            // write the change, nor let go of what it holds.
            if (api::status_t st = MarkParentDirty(tr, m_parent)) {
                tr->ReleaseNodeRef(ref);
                return st;
            }
            flags |= REFS_COMPOSITE_PARENT_DIRTY;
        }
        flags |= REFS_COMPOSITE_FOR_UPDATE;
    }
    return api::OK;
}

api::status_t CmsEmbeddedComposite::ReadRootForUpdate(CmsTrCtx* tr, CmsNodeRef* ref, CmsRow* row) {
    const CmsVolumeIo* volume = tr->Volume();
    return ReadRoot(tr, !(volume && (volume->state & REFS_VOLUME_PLAIN_ROOT_READS)), ref, row);
}

api::status_t CmsEmbeddedComposite::UpdateRoot(CmsTrCtx* tr, CmsNodeRef* ref, CmsRow* row) {
    if (ChainDamaged()) return REFS_NODE_UNREADABLE;
    if (!(flags & REFS_COMPOSITE_ROW_FOUND)) {
        CmsRowBuffer* zero = tr->AllocRowBuffer();
        if (!zero) return api::ERR_NOMEMORY;
        api::status_t st = zero->Allocate(m_keyLength, m_minLength, 0, 0);
        if (!st) {
            if (m_keyLength) std::memcpy(zero->Key(), m_key, m_keyLength);
            std::memset(zero->Value(), 0, m_minLength);
            // A parent without undo of its own: the row goes again on a
            // rollback. One with its own takes the row away itself, and the
            // next update must make it again.
            CmsUndoRecord* undo = InMemory(m_parent)
                                      ? rowundo::Take(tr, this, m_parent, rowundo::kInserted, nullptr, 0)
                                      : tr->NewUndoRecord(this, kUndoRowMade, 0, 0);
            st = undo ? RefsInsertPlain(m_parent, tr, zero->View(), kInsertNewRoot) : api::ERR_NOMEMORY;
            // A row that was there already is not this operation's to take away.
            if (undo) (void)rowundo::Settle(tr, undo, st);
        }
        tr->FreeRowBuffer(zero);
        if (st && st != REFS_KEY_EXISTS) return st;
        flags |= REFS_COMPOSITE_ROW_FOUND;
    }
    if (api::status_t st = ReadRoot(tr, true, ref, row)) return st;
    // The row was read for update: its value is this operation's to change.
    RefsDefaultRootChecksum(const_cast<uint8_t*>(row->value), row->valueLength);
    return api::OK;
}

api::status_t CmsEmbeddedComposite::MoveRow(CmsTrCtx* tr, CmsTable* newParent, const CmsRow& newKey,
                                            CmsMovedRow* out) {
    const uint32_t operation = tr->operationFlags;
    tr->operationFlags |= 1;
    CmsRowBuffer* moved = tr->AllocRowBuffer();
    CmsNodeRef* ref = tr->AllocNodeRef();
    api::status_t st = moved && ref ? api::OK : api::ERR_NOMEMORY;
    CmsRow row{};
    if (!st) st = m_parent->FindRowAt(tr, {m_keyLength, m_key, 0, nullptr}, 0, &row, ref, nullptr);
    if (!st) {
        st = moved->Allocate(newKey.keyLength, row.valueLength, 0, 0);
        if (!st) {
            if (newKey.keyLength) std::memcpy(moved->Key(), newKey.key, newKey.keyLength);
            if (row.valueLength) std::memcpy(moved->Value(), row.value, row.valueLength);
        }
        tr->ReleaseNodeRef(ref);
    }
    uint8_t* key = nullptr;
    if (!st) st = CopyKey(m_memMgr, newKey, &key);
    // In before out: a failure leaves the row where it was (at worst also
    // in the new parent), never in neither.
    if (!st) st = RefsInsertPlain(newParent, tr, moved->View(), kInsertMoved);
    if (!st) {
        st = RefsDeletePlain(m_parent, tr, {m_keyLength, m_key, 0, nullptr});
        // A parent without undo of its own lets go of the copy at once.
        if (st && InMemory(newParent)) (void)RefsDeletePlain(newParent, tr, {newKey.keyLength, newKey.key, 0, nullptr});
    }
    if (st && key) m_memMgr->Free(key);
    if (!st) {
        (void)MarkParentDirty(tr, newParent);
        newParent->AddRef();
        if (out) {
            *out = {m_parent, m_key, m_keyLength, m_parentComposite};
        } else {
            m_parent->Release();
            if (m_key) m_memMgr->Free(m_key);
        }
        m_parent = newParent;
        m_key = key;
        m_keyLength = newKey.keyLength;
    }
    if (ref) tr->FreeNodeRef(ref);
    if (moved) tr->FreeRowBuffer(moved);
    tr->operationFlags = (tr->operationFlags & ~1u) | (operation & 1u);
    return st;
}

void CmsEmbeddedComposite::Restore(const CmsMovedRow& moved) {
    m_parent->Release();
    if (m_key) m_memMgr->Free(m_key);
    m_parent = moved.oldParent;
    m_key = moved.oldKey;
    m_keyLength = moved.oldKeyLength;
    m_parentComposite = moved.oldParentComposite;
}

api::status_t CmsEmbeddedComposite::MoveToParent(CmsTrCtx* tr, CmsTable* newParent,
                                                 CmsEmbeddedComposite* newParentComposite, const CmsRow& newKey) {
    if (!newParent || (m_owner && (newParent == m_owner || m_parent == m_owner))) return REFS_NOT_SUPPORTED;
    const int oldNesting = m_parentComposite ? m_parentComposite->m_depth : -1;
    const int newNesting = newParentComposite ? newParentComposite->m_depth : -1;
    if (oldNesting != newNesting) return REFS_NOT_SUPPORTED;
    if (api::status_t st = m_parent->Enlist(tr)) return st;
    if (api::status_t st = newParent->Enlist(tr)) return st;
    // The record comes first: once the row has moved, nothing may fail
    // before the composite's old place is kept for the rollback.
    CmsUndoRecord* record = tr->NewUndoRecord(this, kUndoMoved, sizeof(CmsMovedRow), 0);
    if (!record) return api::ERR_NOMEMORY;
    CmsMovedRow moved{};
    if (api::status_t st = MoveRow(tr, newParent, newKey, &moved)) {
        // The parents' row changes are undone with the transaction.
        if (record != REFS_UNDO_DUMMY) tr->MemoryManager()->Free(record);
        return st;
    }
    m_parentComposite = newParentComposite;
    if (record == REFS_UNDO_DUMMY) {
        // Nothing is ever rolled back: the old place is let go now.
        moved.oldParent->Release();
        if (moved.oldKey) m_memMgr->Free(moved.oldKey);
        return api::OK;
    }
    std::memcpy(record->data, &moved, sizeof(moved));
    record->object = moved.oldParent;   // released with the record on commit
    AddRef();                           // the record's hold on its owner
    tr->PushUndoRecord(record, nullptr, nullptr);
    return api::OK;
}

api::status_t CmsEmbeddedComposite::RewriteRow(CmsTrCtx* tr, const uint8_t* value, const uint8_t* old,
                                               uint32_t length) {
    CmsUndoRecord* undo = rowundo::Take(tr, this, m_parent, rowundo::kReplaced, old, length);
    if (!undo) return api::ERR_NOMEMORY;
    // The row was found by a plain read: the parent joins the dirty tables here.
    if (!(tr->state & REFS_TR_NO_UNDO)) {
        if (api::status_t st = MarkParentDirty(tr, m_parent)) return rowundo::Settle(tr, undo, st);
        flags |= REFS_COMPOSITE_PARENT_DIRTY;
    }
    return rowundo::Settle(tr, undo, RefsUpdatePlain(m_parent, tr, {m_keyLength, m_key, length, value}));
}

api::status_t CmsEmbeddedComposite::CommitUndo(CmsTrCtx*, CmsUndoRecord* record) {
    if (record->type != kUndoMoved || record->length < sizeof(CmsMovedRow)) return api::OK;
    CmsMovedRow moved;
    std::memcpy(&moved, record->data, sizeof(moved));
    if (moved.oldKey) m_memMgr->Free(moved.oldKey);
    return api::OK;
}

api::status_t CmsEmbeddedComposite::RollbackUndo(CmsTrCtx* tr, CmsUndoRecord* record) {
    // Records are undone newest first, so the parent and key are those the
    // row had when the record was taken.
    const CmsRow key{m_keyLength, m_key, 0, nullptr};
    switch (record->type) {
    case rowundo::kReplaced:
        if (!record->data) return api::OK;
        return RefsUpdatePlain(m_parent, tr, {m_keyLength, m_key, record->length, record->data});
    case rowundo::kInserted:
        // The row made by the first update: the next update makes it again.
        flags &= ~REFS_COMPOSITE_ROW_FOUND;
        return RefsDeletePlain(m_parent, tr, key);
    case kUndoRowMade: flags &= ~REFS_COMPOSITE_ROW_FOUND; return api::OK;
    case kUndoMoved: break;
    default: return api::OK;
    }
    if (record->length < sizeof(CmsMovedRow)) return api::OK;
    CmsMovedRow moved;
    std::memcpy(&moved, record->data, sizeof(moved));
    // Parents that keep no undo of their own get their rows moved back
    // here; the others undo theirs with their own records, which are older.
    api::status_t st = api::OK;
    if (InMemory(m_parent) || InMemory(moved.oldParent)) st = MoveRowBack(tr, moved);
    Restore(moved);
    record->object = nullptr;   // its reference is the composite's again
    return st;
}

api::status_t CmsEmbeddedComposite::MoveRowBack(CmsTrCtx* tr, const CmsMovedRow& moved) {
    CmsNodeRef* ref = tr->AllocNodeRef();
    if (!ref) return api::ERR_NOMEMORY;
    const CmsRow key{m_keyLength, m_key, 0, nullptr};
    CmsRow row{};
    api::status_t st = m_parent->FindRowAt(tr, key, 0, &row, ref, nullptr);
    if (!st) {
        // In before out: the value found may be the new parent's own row,
        // held by the reference until it is copied.
        if (InMemory(moved.oldParent))
            st = RefsInsertPlain(moved.oldParent, tr, {moved.oldKeyLength, moved.oldKey, row.valueLength, row.value},
                                 kInsertMoved);
        tr->ReleaseNodeRef(ref);
    }
    if (!st && InMemory(m_parent)) st = RefsDeletePlain(m_parent, tr, key);
    tr->FreeNodeRef(ref);
    return st;
}

void CmsEmbeddedComposite::StampNode(CmsCompositeStamp* out) const {
    if (m_parentComposite) return m_parentComposite->StampNode(out);
    if (const auto* top = static_cast<const CmsCompositeBase*>(m_parent->GetComposite())) return top->StampNode(out);
    *out = {m_memMgr, RefCount(), m_depth, flags, nullptr};
}

void CmsEmbeddedComposite::ParentKey(uint16_t depth, CmsRow* key, uint32_t* schemaId) const {
    if (depth == m_depth) {
        *key = {m_keyLength, m_key, 0, nullptr};
        *schemaId = m_schemaId;
        return;
    }
    if (m_parentComposite && depth < m_depth) return m_parentComposite->ParentKey(depth, key, schemaId);
    *key = {};
    *schemaId = REFS_OBJECT_TABLE_SCHEMA;
}

} // namespace VORN

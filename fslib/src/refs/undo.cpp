// Savepoints and undo records of the transaction context.
#include <cstring>
#include "fslib/refsstatus.h"
#include "fslib/refstrctx.h"

namespace VORN {

CmsSavepoint* CmsTrCtx::CreateSavepoint(bool keep) {
    uint32_t i = 0;
    while (i < kSavepoints && (m_savepointBits & (1u << i))) ++i;
    if (i == kSavepoints) return nullptr;
    m_savepointBits = static_cast<uint8_t>(m_savepointBits | (1u << i));
    CmsSavepoint* s = &m_savepoints[i];
    *s = {};
    s->mark = kLiveMark;
    s->order = ++m_savepointOrder;
    ++liveSavepoints;
    s->undoHead = m_undo;
    s->tableScope = m_tableScope;
    s->heldScope = m_heldScope;
    s->reservation = reservation;
    s->operationFlags = operationFlags;
    operationFlags &= ~REFS_OP_SCOPED;
    if (keep) {
        s->keep = 1;
        s->savedKeep = (operationFlags & REFS_OP_KEEP) != 0;
        operationFlags &= ~REFS_OP_KEEP;
        s->savedState = (state & REFS_TR_SAVED_STATE) != 0;
    }
    // Objects enlisted from now on belong to the savepoint.
    uint32_t t = 0, h = 0;
    while (t < kTables && m_tables[t]) ++t;
    while (h < kHeld && m_held[h]) ++h;
    m_tableScope = s->tableStart = static_cast<uint8_t>(t);
    m_heldScope = s->heldStart = static_cast<uint8_t>(h);
    return s;
}

namespace {

// Row records whose node may have moved since they were made.
bool LooksUpAgain(uint32_t type) {
    return type == 2 || type == 4 || type == 7 || type == 28 || type == 33 || type == 34;
}

// The scope's end: the saved operation flags come back.
void RestoreFlags(const CmsSavepoint* s, uint32_t* operationFlags) {
    *operationFlags = (*operationFlags & ~REFS_OP_SCOPED) | (s->operationFlags & REFS_OP_SCOPED);
    if (s->keep && s->savedKeep) *operationFlags |= REFS_OP_KEEP;
}

} // namespace

// Lets go of what was enlisted or held since the savepoint was taken, then
// the enclosing scope is current again. Tables enlisted before it stay: the
// records that still name them are undone or committed later.
void CmsTrCtx::EndScope(const CmsSavepoint* s) {
    ReleaseScoped(s->tableStart, s->heldStart);
    m_tableScope = s->tableScope;
    m_heldScope = s->heldScope;
}

void CmsTrCtx::EndNested(const CmsSavepoint* s) {
    for (uint32_t i = 0; i < kSavepoints; ++i) {
        CmsSavepoint& inner = m_savepoints[i];
        if (&inner == s || !(m_savepointBits & (1u << i)) || inner.mark != kLiveMark || inner.order < s->order)
            continue;
        inner.mark = 0;
        --liveSavepoints;
        m_savepointBits = static_cast<uint8_t>(m_savepointBits & ~(1u << i));
    }
}

api::status_t CmsTrCtx::RollbackToSavepoint(CmsSavepoint* s) {
    // A dead savepoint's counter belongs to an operation that is over.
    if (s->mark != kLiveMark) return REFS_SAVEPOINT_DEAD;
    // The share granted since the savepoint stays in the volume's count of
    // transaction reservations until this transaction ends: keep it in the
    // context too, or the end would give back less than the volume holds.
    volumeReservation += reservation - s->reservation;
    reservation = s->reservation;
    s->mark = 0;
    --liveSavepoints;
    EndNested(s);
    state |= REFS_TR_ENDING;
    Positions().Trim();
    const api::status_t st = Rollback(s->undoHead);
    RestoreFlags(s, &operationFlags);
    EndScope(s);
    state &= ~REFS_TR_ENDING;
    m_savepointBits = static_cast<uint8_t>(m_savepointBits & ~(1u << (s - m_savepoints)));
    return st;
}

// Keeps the work: the records taken since the savepoint fold into the
// enclosing savepoint or transaction, which can still roll them back; their
// commit effects wait for the transaction's commit. Tables and objects the
// scope enlisted stay with the enclosing scope while records may name them.
void CmsTrCtx::ReleaseSavepoint(CmsSavepoint* s) {
    if (s->mark != kLiveMark) return;
    volumeReservation += reservation - s->reservation;
    reservation = s->reservation;
    s->mark = 0;
    --liveSavepoints;
    EndNested(s);
    const bool folded = m_undo != s->undoHead && m_undo != REFS_UNDO_DUMMY;
    // Positions cached in the tables of the savepoint's scope go either way:
    // they hold nodes the records may yet roll back.
    const void* scoped[kTables + kHeld];
    uint32_t n = 0;
    for (uint32_t i = s->tableStart; i < m_tableTop; ++i)
        if (m_tables[i]) scoped[n++] = m_tables[i];
    for (uint32_t i = s->heldStart; i < kHeld; ++i)
        if (m_held[i]) scoped[n++] = m_held[i];
    m_positions.ReleaseUnpinned(scoped, n, nullptr);
    RestoreFlags(s, &operationFlags);
    if (!folded) {
        EndScope(s);
    } else {
        m_tableScope = s->tableScope;
        m_heldScope = s->heldScope;
    }
    m_savepointBits = static_cast<uint8_t>(m_savepointBits & ~(1u << (s - m_savepoints)));
}

CmsUndoRecord* CmsTrCtx::NewUndoRecord(CmsUndoOwner* owner, uint32_t type, uint32_t length, uint32_t sourceOffset) {
    if (state & REFS_TR_NO_UNDO) return REFS_UNDO_DUMMY;
    const uint64_t bytes = (sizeof(CmsUndoRecord) + uint64_t{length} + 7) & ~uint64_t{7};
    auto* r = static_cast<CmsUndoRecord*>(MemoryManager()->Alloc(bytes, api::MEM_ZERO));
    if (!r) return nullptr;
    r->type = type;
    r->owner = owner;
    r->length = r->currentLength = length;
    r->sourceOffset = sourceOffset;
    r->data = length ? reinterpret_cast<uint8_t*>(r + 1) : nullptr;
    return r;
}

void CmsTrCtx::PushUndoRecord(CmsUndoRecord* r, const CmsNodeRef* ref, const uint8_t* source) {
    if (!r || r == REFS_UNDO_DUMMY) return;
    if (ref && ref->node) {
        r->releaseModes[0] = r->type == 14 ? 1 : 3;
        r->releaseModes[1] = r->releaseModes[2] = 1;
        if (m_nodes) m_nodes->AddRef(ref->node, &pins, 0);
        r->nodes[0] = ref->node;
        r->ref = *ref;
        if (ref->second && ref->second != ref->node) {
            if (m_nodes) m_nodes->AddRef(ref->second, &pins, 0);
            r->nodes[1] = ref->second;
            if (ref->node->newer == ref->second) r->releaseModes[1] = 5;
        }
    }
    if (source && r->data) std::memcpy(r->data, source + r->sourceOffset, r->type == 33 ? r->length / 2 : r->length);
    r->next = m_undo;
    m_undo = r;
    if (r->type == 19 && r->owner) r->owner->AddRef();
}

void CmsTrCtx::FreeUndoRecord(CmsUndoRecord* r) {
    for (CmsNode* n : r->nodes)
        if (n && m_nodes) m_nodes->Release(n, &pins, REFS_RELEASE_PIN | REFS_RELEASE_REF);
    MemoryManager()->Free(r);
}

void CmsTrCtx::CommitUndoRecords(CmsUndoRecord* mark) {
    while (m_undo && m_undo != mark && m_undo != REFS_UNDO_DUMMY) {
        CmsUndoRecord* r = m_undo;
        m_undo = r->next;
        switch (r->type) {
        case 10: case 25: case 11: case 16:
            if (r->owner) (void)r->owner->CommitUndo(this, r);
            break;
        case 18:
            // The owner frees the saved buffer; the saved object goes here.
            if (r->owner) (void)r->owner->CommitUndo(this, r);
            if (r->object) r->object->Release();
            [[fallthrough]];
        case 19:
            if (r->owner) r->owner->Release();
            break;
        case 22: case 30:
            if (r->object) r->object->Release();
            break;
        default: break;
        }
        FreeUndoRecord(r);
    }
}

api::status_t CmsTrCtx::Rollback(CmsUndoRecord* mark) {
    api::status_t last = api::OK;
    CmsUndoRecord* done = nullptr;
    while (m_undo && m_undo != mark && m_undo != REFS_UNDO_DUMMY) {
        CmsUndoRecord* r = m_undo;
        m_undo = r->next;
        api::status_t st = api::OK;
        switch (r->type) {
        case 1:
            // The copy (first) is dropped; the node it was made from is the
            // current one again.
            if (r->nodes[0] && m_nodes) {
                CmsNode* older = r->nodes[0]->older;
                m_nodes->UnlinkOlderCopy(r->nodes[0]);
                if (older) {
                    older->flags &= ~(REFS_NODE_COW_PENDING | REFS_NODE_UPDATE_PIN);
                    m_nodes->Release(older, &pins, REFS_RELEASE_REF);   // the copy's hold on it
                }
            }
            break;
        case 14:
            if (r->nodes[0] && m_nodes) m_nodes->MarkStale(r->nodes[0]);
            break;
        case 30: case 31: break;
        case 18: case 19:
            // 18 puts the swapped buffer and object back in the owner.
            if (r->owner) {
                st = r->owner->RollbackUndo(this, r);
                r->owner->Release();
            }
            break;
        case 22:
            if (r->owner) st = r->owner->RollbackUndo(this, r);
            if (r->object) r->object->Release();
            break;
        default:
            // The owner restores its rows, counters and nodes; a failed
            // re-lookup stops this record only.
            if (!r->owner) break;
            if ((r->flags & REFS_UNDO_RELOOKUP) && LooksUpAgain(r->type)) st = r->owner->RelookupUndo(this, r);
            if (st == api::OK) st = r->owner->RollbackUndo(this, r);
            break;
        }
        if (st != api::OK) last = st;
        for (int i = 0; i < 3; ++i) {
            if (!r->nodes[i]) continue;
            if (r->releaseModes[i] & 1) r->nodes[i]->writePin = 0;
            if (r->releaseModes[i] & 2) r->nodes[i]->movedAway = 0;
        }
        r->next = done;
        done = r;
    }
    while (done) {
        CmsUndoRecord* r = done;
        done = r->next;
        FreeUndoRecord(r);
    }
    return last;
}

} // namespace VORN

// The v1 in-memory table over the generic AVL table.
#include <cstring>
#include <new>
#include "api/byteorder.h"
#include "fslib/refs1avltable.h"
#include "fslib/refs1cursor.h"

namespace VORN {

namespace {

// The row's first four bytes hold its own total length, so a bare row pointer is enough to parse
// it. The value in the result points into the row's memory, which lets Update write through it, so
// the view must not outlive the row.
CmsRow RowOf(const uint8_t* row) {
    CmsRow r;
    RefsParseRow1(row, api::GetLe32(row), &r);
    return r;
}

// The key sought does not come through the arguments: it is taken from the search context on top
// of the stack. Each tree lookup or enumeration that compares must therefore run between
// PushSearchContext and PopSearchContext.
int32_t CompareKey(void* context, const void* element, const void*) {
    auto* ctx = static_cast<CmsTrCtx1*>(context);
    const CmsSearchContext1* sc = ctx->TopSearchContext();
    const CmsRow r = RowOf(static_cast<const uint8_t*>(element));
    return sc->routines->Compare(ctx, sc, {r.keyLength, r.key});
}

// The node of a row prepared by the table: its link header sits right
// before the row.
AvlNode* NodeOfLink(uint64_t, void* element) { return static_cast<AvlNode*>(element) - 1; }

const AvlCallbacks kCallbacks{CompareKey, NodeOfLink};

uint8_t* RowOfNode(AvlNode* n) { return static_cast<uint8_t*>(n->Element()); }

struct MatchData {
    CmsTrCtx1* ctx;
    CmsTableCursor1* cursor;
    api::status_t status;
};

// The status is kept in MatchData as well as returned, because Enumerate hands back only the
// element and CursorNext must tell a skipped row from a real failure.
uint32_t MatchCursor(void* element, void* data, const void*) {
    auto* m = static_cast<MatchData*>(data);
    const CmsRow r = RowOf(static_cast<const uint8_t*>(element));
    m->status = m->cursor->MatchStored(m->ctx, {r.keyLength, r.key});
    return m->status;
}

} // namespace

CmsAvlTable1::CmsAvlTable1(api::IMemoryManager* mm, const CmsSchemaDesc1& desc) : CmsTable1(mm, desc) {
    m_rows.Init();
}

// The object is constructed in memory from the manager, and *out stays null on every failure. A
// bad schema is reported before a missing manager, which counts as no memory.
api::status_t CmsAvlTable1::Create(api::IMemoryManager* mm, const CmsSchemaDesc1& schema, CmsAvlTable1** out) {
    *out = nullptr;
    if (api::status_t st = RefsCheckSchema1(schema)) return st;
    void* p = mm ? mm->Alloc(sizeof(CmsAvlTable1), api::MEM_ZERO) : nullptr;
    if (!p) return api::ERR_NOMEMORY;
    *out = ::new (p) CmsAvlTable1(mm, schema);
    return api::OK;
}

api::status_t CmsAvlTable1::ReadRootData(CmsTrCtx1*, bool, uint8_t**, uint32_t*, CmsNodeRef1*, uint32_t) {
    return REFS_NOT_SUPPORTED;
}

api::status_t CmsAvlTable1::EnsureEmpty(CmsTrCtx1*) {
    return m_rows.elementCount ? api::status_t(0xC0000101) : api::OK;
}

// Node and row share one block, but the pointer returned is to the row, so it has to be released
// through FreeRow. Null means either a row with no valid size or a failed allocation; callers ask
// RefsRowSize1 again to tell which.
uint8_t* CmsAvlTable1::AllocRowNode(const CmsRow& row, uint32_t zeroTail) {
    const uint32_t size = RefsRowSize1(row);
    if (!size) return nullptr;
    void* p = GetMemoryManager()->Alloc(sizeof(AvlNode) + size, api::MEM_ZERO);
    if (!p) return nullptr;
    uint8_t* r = RowOfNode(static_cast<AvlNode*>(p));
    RefsBuildRow1(r, row, REFS1_ROW_IN_MEMORY, zeroTail);
    return r;
}

void CmsAvlTable1::FreeRow(uint8_t* row) {
    if (row) GetMemoryManager()->Free(reinterpret_cast<AvlNode*>(row) - 1);
}

void CmsAvlTable1::FreeRowByValue(const uint8_t* value, uint32_t keyLength) {
    // The value lies behind the header and the key padded to 8, or at 16
    // when the key is inside it.
    const uint8_t* row = value - REFS1_ROW_HEADER;
    if (api::GetLe16(row + 10) != REFS1_ROW_HEADER) row = value - REFS1_ROW_HEADER - RefsRound8(keyLength);
    FreeRow(const_cast<uint8_t*>(row));
}

// Comparisons cannot return an error through the tree, so a failure is collected after the search.
// Check the returned status before using *result or *node. When the key is absent, *node and
// *result describe where it would be attached, which Link passes on to the insertion.
api::status_t CmsAvlTable1::Lookup(CmsTrCtx1* ctx, CmsKey1 key, uint32_t callerFlags, uint8_t* prepared,
                                   AvlNode** node, uint32_t* result) {
    CmsSearchContext1* sc = ctx->PushSearchContext(this, key, &schema, callerFlags);
    if (!sc) return REFS1_STACK_FULL;
    // CompareKey calls through routines, so this must be ruled out before the tree is searched;
    // the pop keeps the context stack balanced.
    if (!sc->routines) {
        ctx->PopSearchContext();
        return REFS_INVALID_PARAMETER;
    }
    sc->row = prepared;
    *result = m_rows.Lookup(&kCallbacks, nullptr, ctx, node);
    ctx->PopSearchContext();
    return ctx->TakeCompareFailure();
}

api::status_t CmsAvlTable1::FindAt(CmsTrCtx1* ctx, CmsKey1 key, uint32_t flags, CmsRow* out, CmsNodeRef1* ref,
                                   void*) {
    AvlNode* n = nullptr;
    uint32_t result;
    // Either of these bits asks for the first row and the key is ignored, so no search context is
    // needed.
    if (flags & 6) {
        result = m_rows.GetEdge(true, &n) ? AVL_FOUND : AVL_EMPTY;
    } else if (api::status_t st = Lookup(ctx, key, flags, nullptr, &n, &result)) {
        return st;
    }
    if (ref) *ref = {};
    if (result == AVL_EMPTY || !n) return REFS_NOT_FOUND;
    const CmsRow r = RowOf(RowOfNode(n));
    if (ref) {
        ref->node = n;
        ref->row = RowOfNode(n);
        // The outcome says on which side of the referenced row the key falls. With 10 at the root
        // and 20 to its right, a search for 15 ends at 20 as a left child, giving REFS1_AT_BEFORE.
        ref->outcome = result == AVL_FOUND ? REFS1_AT_EXACT : result == AVL_LEFT_CHILD ? REFS1_AT_BEFORE : REFS1_AT_AFTER;
    }
    // The reference is already filled in here, so a caller that missed can still go on from it
    // with GetNextFrom.
    if (result != AVL_FOUND) return REFS_NOT_FOUND;
    if (out) *out = r;
    return api::OK;
}

api::status_t CmsAvlTable1::Find(CmsTrCtx1* ctx, CmsKey1 key, CmsRowBuffer* out, uint32_t flags, void* hint) {
    return FindAt(ctx, key, flags, &out->View(), nullptr, hint);
}

api::status_t CmsAvlTable1::GetLastRow(CmsTrCtx1*, CmsRowBuffer* out) {
    AvlNode* n = nullptr;
    if (!m_rows.GetEdge(false, &n) || !n) return REFS_NOT_FOUND;
    return out->SetRow(RowOf(RowOfNode(n)));
}

api::status_t CmsAvlTable1::GetNextFrom(CmsTrCtx1*, CmsKey1, uint32_t flags, uint32_t, CmsRow* out, CmsNodeRef1*,
                                        CmsNodeRef1* position) {
    if (!position) return REFS_INVALID_PARAMETER;
    auto* n = static_cast<AvlNode*>(position->node);
    if (!n) return REFS_NOT_FOUND;
    // Bit 0 means forward. A position that missed may already rest on the wanted neighbour: for
    // key 15 held before row 20, forward returns 20 itself and backward steps to 10.
    if (flags & 1) {
        if (position->outcome != REFS1_AT_BEFORE) n = CAvlTable::Next(n);
    } else if (position->outcome != REFS1_AT_AFTER) {
        n = CAvlTable::Prev(n);
    }
    // Clearing the node makes further calls from this position return REFS_NOT_FOUND too.
    if (!n) {
        position->node = nullptr;
        position->row = nullptr;
        return REFS_NOT_FOUND;
    }
    position->node = n;
    position->row = RowOfNode(n);
    position->outcome = REFS1_AT_EXACT;
    if (out) *out = RowOf(position->row);
    return api::OK;
}

api::status_t CmsAvlTable1::CursorNext(CmsTrCtx1* ctx, CmsTableCursor1* cursor, uint32_t) {
    const bool wasUnpositioned = cursor->flags & REFS1_CURSOR_UNPOSITIONED;
    const uint32_t callerFlags = (cursor->flags & REFS1_CURSOR_IGNORE_CASE) ? 0x10000 : 0;
    CmsSearchContext1* sc =
        ctx->PushSearchContext(this, {cursor->current.keyLength, cursor->current.key}, &schema, callerFlags);
    if (!sc) return REFS1_STACK_FULL;
    MatchData m{ctx, cursor, api::OK};
    void* found = nullptr;
    // An unpositioned cursor first tries from its current key inclusively. If that yields nothing
    // but skipped rows or no row, CONTINUE is set and a second pass looks beyond the key. A cursor
    // already positioned gets one pass.
    for (int pass = 0; pass < 2 && !found; ++pass) {
        const bool next = (cursor->flags & REFS1_CURSOR_CONTINUE) && !(cursor->flags & REFS1_CURSOR_UNPOSITIONED);
        m.status = api::OK;
        found = m_rows.Enumerate(&kCallbacks, nullptr, MatchCursor, &m, cursor->flags & REFS1_CURSOR_FORWARD, next,
                                 &cursor->restart, &cursor->restartGeneration, ctx);
        cursor->flags &= ~REFS1_CURSOR_UNPOSITIONED;
        if (found || (m.status && m.status != REFS_SKIP_ROW) || !wasUnpositioned) break;
        cursor->flags |= REFS1_CURSOR_CONTINUE;
    }
    ctx->PopSearchContext();
    // A failed comparison outranks a row that was found, since the search order could not be
    // relied on.
    if (api::status_t st = ctx->TakeCompareFailure()) return st;
    if (!found) return m.status && m.status != REFS_SKIP_ROW ? m.status : REFS_END_OF_WALK;
    ctx->LinkCursor(cursor);
    cursor->openOn = this;
    // The next call goes on after this row.
    cursor->flags |= REFS1_CURSOR_CONTINUE;
    cursor->inPlace = RowOf(static_cast<uint8_t*>(found));
    return cursor->LoadRow(ctx, cursor->inPlace);
}

void CmsAvlTable1::CloseCursor(CmsTrCtx1* ctx, CmsTableCursor1* cursor) {
    ctx->UnlinkCursor(cursor);
    cursor->openOn = nullptr;
}

// The row must come from AllocRowNode, as the node header is expected right before it. On any
// error, a duplicate key included, the row stays unlinked and still belongs to the caller.
api::status_t CmsAvlTable1::Link(CmsTrCtx1* ctx, uint8_t* row, CmsNodeRef1* position) {
    const CmsRow r = RowOf(row);
    AvlNode* n = nullptr;
    uint32_t result = AVL_EMPTY;
    if (api::status_t st = Lookup(ctx, {r.keyLength, r.key}, 0, row, &n, &result)) return st;
    if (result == AVL_FOUND) return REFS_KEY_EXISTS;
    bool isNew = false;
    // The place found by Lookup is reused, so the tree must not change between the two calls.
    m_rows.Insert(&kCallbacks, row, api::GetLe32(row), &isNew, n, result);
    if (position) {
        *position = {};
        position->node = reinterpret_cast<AvlNode*>(row) - 1;
        position->row = row;
        position->outcome = REFS1_AT_EXACT;
    }
    return api::OK;
}

api::status_t CmsAvlTable1::Insert(CmsTrCtx1* ctx, const CmsRow& row, uint32_t, uint32_t zeroTail,
                                   CmsNodeRef1* position, void* prebuilt) {
    uint8_t* r = prebuilt ? static_cast<uint8_t*>(prebuilt) : AllocRowNode(row, zeroTail);
    if (!r) return RefsRowSize1(row) ? api::ERR_NOMEMORY : REFS_INVALID_PARAMETER;
    const api::status_t st = Link(ctx, r, position);
    // A prebuilt row remains the caller's when linking fails; only a row allocated here is freed.
    if (st && !prebuilt) FreeRow(r);
    return st;
}

api::status_t CmsAvlTable1::Delete(CmsTrCtx1* ctx, CmsKey1 key, uint32_t flags) {
    AvlNode* n = nullptr;
    uint32_t result;
    if (api::status_t st = Lookup(ctx, key, 0, nullptr, &n, &result)) return st;
    if (result != AVL_FOUND) return REFS_NOT_FOUND;
    m_rows.Delete(n);
    // With REFS1_DELETE_KEEP the row is unlinked but its memory lives on, to be released later by
    // whoever holds it.
    if (!(flags & REFS1_DELETE_KEEP)) FreeRow(RowOfNode(n));
    return api::OK;
}

api::status_t CmsAvlTable1::Update(CmsTrCtx1* ctx, const CmsRow& row) {
    AvlNode* n = nullptr;
    uint32_t result;
    if (api::status_t st = Lookup(ctx, {row.keyLength, row.key}, 0, nullptr, &n, &result)) return st;
    if (result != AVL_FOUND) return REFS_NOT_FOUND;
    const CmsRow old = RowOf(RowOfNode(n));
    // A value of equal length is overwritten in place, leaving the stored header, key and tree
    // position alone; memmove allows the source to overlap the stored value.
    if (old.valueLength == row.valueLength) {
        if (row.valueLength) std::memmove(const_cast<uint8_t*>(old.value), row.value, row.valueLength);
        return api::OK;
    }
    // Build the new row before the old one goes: the caller's row may point
    // into it.
    uint8_t* fresh = AllocRowNode(row, 0);
    if (!fresh) return RefsRowSize1(row) ? api::ERR_NOMEMORY : REFS_INVALID_PARAMETER;
    // The old row has to leave the tree before Link runs, or Link would find its key and return
    // REFS_KEY_EXISTS.
    m_rows.Delete(n);
    FreeRow(RowOfNode(n));
    const api::status_t st = Link(ctx, fresh, nullptr);
    if (st) FreeRow(fresh);
    return st;
}

} // namespace VORN

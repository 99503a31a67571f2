// The row set of in-memory tables: rows in a balanced tree, each node its
// tree links followed by the row record.
#include <cstring>
#include "api/byteorder.h"
#include "fslib/refsavltable.h"
#include "fslib/refskeyroutines.h"
#include "fslib/refsrowrecord.h"
#include "fslib/refsstatus.h"

namespace VORN {

namespace {

// The innermost search context's key against a node's record.
int32_t CompareKey(void* context, const void* element, const void*) {
    // The key being searched for arrives through the transaction's top search context, not through
    // the tree's own key argument, which stays unnamed here. Whoever starts a tree operation that
    // compares keys must therefore push a context first and pop it only once the tree is done.
    auto* tr = static_cast<CmsTransactionCore*>(context);
    const CmsSearchContext* s = tr->TopSearchContext();
    if (!s || !s->routines || !s->routines->Compare) return 0;
    const CmsRow r = RefsRowRecordRow(static_cast<const uint8_t*>(element));
    return s->routines->Compare(tr, s, {r.keyLength, r.key});
}

// The record always sits behind its node's links.
AvlNode* NodeOfLink(uint64_t, void* element) { return static_cast<AvlNode*>(element) - 1; }

const AvlCallbacks kCallbacks{CompareKey, NodeOfLink};

// Carries the cursor and its transaction through the tree's untyped data pointer, so that MatchRow
// can hand a decoded row to the cursor's own Match.
struct WalkData {
    CmsTableCursor* cursor;
    CmsTrCtx* tr;
};

uint32_t MatchRow(void* element, void* data, const void*) {
    auto* w = static_cast<WalkData*>(data);
    return w->cursor->Match(w->tr, RefsRowRecordRow(static_cast<const uint8_t*>(element)));
}

// A searched key must be long enough for the table's key routines.
bool SearchableKey(const uint8_t* schema, const CmsRow& key) {
    // A null schema or a set without Compare fails here. CheckKey is optional, and a set that
    // lacks it accepts keys of any length.
    const CmsKeyRoutines* set = schema ? RefsKeyRoutinesForSchema(schema) : nullptr;
    return set && set->Compare && (!set->CheckKey || set->CheckKey({key.keyLength, key.key}));
}

} // namespace

api::status_t CmsAvlRows::Lookup(CmsTransactionCore* tr, const uint8_t* schema, const CmsRow& key, uint32_t searchFlags,
                                 AvlNode** node, uint32_t* result) {
    // This has to come before the tree walk, because CompareKey answers 0, the value for equal
    // keys, when it has no Compare routine to call.
    if (!SearchableKey(schema, key)) return REFS_INVALID_PARAMETER;
    if (!tr->PushSearchContext({key.keyLength, key.key}, schema, this, searchFlags)) return api::ERR_NOMEMORY;
    *result = m_avl.Lookup(&kCallbacks, nullptr, tr, node);
    tr->PopSearchContext();
    return api::OK;
}

api::status_t CmsAvlRows::Find(CmsTransactionCore* tr, const uint8_t* schema, const CmsRow& key, uint32_t searchFlags,
                               CmsRow* out, CmsNodeRef* ref, CmsTablePosition* position) {
    AvlNode* n = nullptr;
    uint32_t r;
    // The edge search never looks at the key or the schema, so neither needs to be valid with
    // these flags.
    if (searchFlags & (REFS_FIND_FIRST | REFS_FIND_FIRST_TOO)) {
        r = m_avl.GetEdge(true, &n) ? AVL_FOUND : AVL_EMPTY;
    } else if (api::status_t st = Lookup(tr, schema, key, searchFlags, &n, &r)) {
        return st;
    }
    // The position is filled on a miss too, with a null record but with the node where the search
    // stopped and the lookup result as its kind. Step relies on this to carry on from a key that
    // isn't in the table.
    if (position) *position = {r == AVL_FOUND ? RecordOf(n) : nullptr, n, r};
    if (r != AVL_FOUND) return REFS_NOT_FOUND;
    if (out) *out = RefsRowRecordRow(RecordOf(n));
    if (ref) ref->row = RecordOf(n);
    return api::OK;
}

// Moves from a position that Find or an earlier Step left behind. With rows 10 and 20, a search
// for 15 that stopped at 20 has kind REFS_POS_BEFORE: a forward step returns 20 itself, while a
// backward step goes to Prev and returns 10. Had it stopped at 10 with REFS_POS_AFTER, the
// backward step would return 10 itself.
api::status_t CmsAvlRows::Step(uint32_t stepFlags, CmsRow* out, CmsNodeRef* ref, CmsTablePosition* position) {
    if (!position) return REFS_INVALID_PARAMETER;
    auto* n = static_cast<AvlNode*>(position->node);
    if (n) {
        // A key that sorts before its node has that node for a successor.
        if (stepFlags & REFS_STEP_FORWARD) {
            if (position->kind != REFS_POS_BEFORE) n = CAvlTable::Next(n);
        } else if (position->kind != REFS_POS_AFTER) {
            n = CAvlTable::Prev(n);
        }
    }
    if (!n) {
        // Walking off either end drops the node, so further steps from this position return
        // REFS_NOT_FOUND in both directions until it is set again.
        position->node = nullptr;
        return REFS_NOT_FOUND;
    }
    *position = {RecordOf(n), n, REFS_POS_EXACT};
    if (out) *out = RefsRowRecordRow(RecordOf(n));
    if (ref) ref->row = RecordOf(n);
    return api::OK;
}

api::status_t CmsAvlRows::CursorNext(CmsTrCtx* tr, const uint8_t* schema, CmsTableCursor* c) {
    uint32_t callerFlags = 0;
    if (c->flags & REFS_CURSOR_OPTION_A) callerFlags |= 0x10000;
    if (c->flags & REFS_CURSOR_OPTION_B) callerFlags |= 0x20000;
    // The context stays pushed across both possible enumerations below, since CompareKey reads it
    // during them.
    if (!tr->PushSearchContext({c->view.keyLength, c->view.key}, schema, this, callerFlags)) return api::ERR_NOMEMORY;
    WalkData data{c, tr};
    const bool up = c->flags & REFS_CURSOR_UP;
    auto* restart = static_cast<AvlNode*>(c->restart);
    // A cursor still marked initial doesn't skip on the first pass, even if the continue flag is
    // set.
    bool skip = (c->flags & REFS_CURSOR_CONTINUE) && !(c->flags & REFS_CURSOR_INITIAL);
    void* found = m_avl.Enumerate(&kCallbacks, nullptr, MatchRow, &data, up, skip, &restart, &c->deleteCount, tr);
    // If the initial pass matches nothing, a second one runs from the updated restart node with
    // skipping on. The initial flag is cleared afterwards whatever the outcome, so this retry
    // belongs to the first call alone.
    if (!found && (c->flags & REFS_CURSOR_INITIAL)) {
        c->flags |= REFS_CURSOR_CONTINUE;
        found = m_avl.Enumerate(&kCallbacks, nullptr, MatchRow, &data, up, true, &restart, &c->deleteCount, tr);
    }
    c->flags &= ~REFS_CURSOR_INITIAL;
    tr->PopSearchContext();
    // Stored even when no row was found, so the cursor keeps the place the tree reported.
    c->restart = restart;
    if (!found) return REFS_END_OF_WALK;
    c->current = static_cast<const uint8_t*>(found);
    return c->SaveCurrentRow();
}

// Builds a node outside the tree, with links and record in one allocation, so a single Free
// releases both. The optional view points into the new node, not at the caller's row.
api::status_t CmsAvlRows::NewNode(const CmsRow& row, uint32_t zeroTail, AvlNode** node, CmsRow* view) {
    const uint64_t size = RefsRowRecordSize(row, false);
    if (!size) return REFS_INVALID_PARAMETER;
    auto* n = static_cast<AvlNode*>(m_memMgr->Alloc(sizeof(AvlNode) + size, api::MEM_ZERO));
    if (!n) return api::ERR_NOMEMORY;
    RefsBuildRowRecord(row, false, zeroTail, REFS_ROW_IN_MEMORY, RecordOf(n));
    *node = n;
    if (view) *view = RefsRowRecordRow(RecordOf(n));
    return api::OK;
}

void CmsAvlRows::FreeNode(AvlNode* node) {
    if (node) m_memMgr->Free(node);
}

// A prepared node already holds its record, so row and zeroTail go unused. On failure a prepared
// node still belongs to the caller, whereas one allocated here is freed.
api::status_t CmsAvlRows::Insert(CmsTransactionCore* tr, const uint8_t* schema, const CmsRow& row, uint32_t zeroTail,
                                 const uint8_t** record, AvlNode* prepared) {
    AvlNode* n = prepared;
    if (!n) {
        if (!SearchableKey(schema, row)) return REFS_INVALID_PARAMETER;
        if (api::status_t st = NewNode(row, zeroTail, &n, nullptr)) return st;
    }
    const CmsRow stored = RefsRowRecordRow(RecordOf(n));
    AvlNode* at = nullptr;
    uint32_t r = AVL_EMPTY;
    // The lookup uses the key as stored in the node. Its stopping node and result then tell the
    // tree where to link, which saves a second search.
    api::status_t st = Lookup(tr, schema, stored, 0, &at, &r);
    if (!st && r == AVL_FOUND) st = REFS_KEY_EXISTS;
    bool isNew = false;
    if (!st && !m_avl.Insert(&kCallbacks, RecordOf(n), 0, &isNew, at, r)) st = api::ERR_NOMEMORY;
    if (st) {
        if (n != prepared) FreeNode(n);
        return st;
    }
    if (record) *record = RecordOf(n);
    return api::OK;
}

api::status_t CmsAvlRows::Update(CmsTransactionCore* tr, const uint8_t* schema, const CmsRow& row) {
    AvlNode* n = nullptr;
    uint32_t r = AVL_EMPTY;
    if (api::status_t st = Lookup(tr, schema, row, 0, &n, &r)) return st;
    if (r != AVL_FOUND) return REFS_NOT_FOUND;
    const CmsRow stored = RefsRowRecordRow(RecordOf(n));
    // A value of equal length is overwritten in place, so the node and pointers to its record stay
    // valid. For example, 8 bytes over 8 reuse the node, but 8 over 12 need a new one. The memmove
    // allows row.value to overlap the stored value.
    if (stored.valueLength == row.valueLength) {
        if (row.valueLength) std::memmove(const_cast<uint8_t*>(stored.value), row.value, row.valueLength);
        return api::OK;
    }
    AvlNode* fresh = nullptr;
    // Allocated before the old node is unlinked, so running out of memory here leaves the table
    // unchanged.
    if (api::status_t st = NewNode(row, 0, &fresh, nullptr)) return st;
    // The old row must leave the tree first, or Insert would find its key and return
    // REFS_KEY_EXISTS. Its memory is kept until the new row is in, so that it can be put back.
    m_avl.Delete(n);
    if (api::status_t st = Insert(tr, schema, row, 0, nullptr, fresh)) {
        // The old row goes back where it was.
        if (Insert(tr, schema, RefsRowRecordRow(RecordOf(n)), 0, nullptr, n)) FreeNode(n);
        FreeNode(fresh);
        return st;
    }
    FreeNode(n);
    return api::OK;
}

api::status_t CmsAvlRows::Delete(CmsTransactionCore* tr, const uint8_t* schema, const CmsRow& key, uint32_t deleteFlags,
                                 uint8_t** kept) {
    AvlNode* n = nullptr;
    uint32_t r = AVL_EMPTY;
    if (api::status_t st = Lookup(tr, schema, key, 0, &n, &r)) return st;
    if (r != AVL_FOUND) return REFS_NOT_FOUND;
    m_avl.Delete(n);
    // A kept node is out of the tree but still allocated. The pointer handed back is to the
    // record, which lies behind the links and so isn't the address that Free expects.
    if (deleteFlags & REFS_DELETE_KEEP_NODE) {
        if (kept) *kept = RecordOf(n);
    } else {
        FreeNode(n);
    }
    return api::OK;
}

// Removes by node without a key search, so no schema or search context is needed. The position is
// reset afterwards because its node and record pointers refer to freed memory.
void CmsAvlRows::RemoveNode(CmsTablePosition* position) {
    auto* n = static_cast<AvlNode*>(position->node);
    if (!n) return;
    m_avl.Delete(n);
    FreeNode(n);
    *position = {};
}

void CmsAvlRows::Clear() {
    AvlNode* n = nullptr;
    m_avl.GetEdge(true, &n);
    while (n) {
        // The successor is read while the node is still linked; after FreeNode its links are gone.
        AvlNode* next = CAvlTable::Next(n);
        m_avl.Delete(n);
        FreeNode(n);
        n = next;
    }
}

// Returns null for an empty table. The record remains owned by the tree.
const uint8_t* CmsAvlRows::Last() {
    AvlNode* n = nullptr;
    return m_avl.GetEdge(false, &n) ? RecordOf(n) : nullptr;
}

} // namespace VORN

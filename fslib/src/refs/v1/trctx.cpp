// The v1 transaction context: search-context stack, pools, enlist lists,
// commit, abort and reset.
#include <cstring>
#include <new>
#include "fslib/refs1checksum.h"
#include "fslib/refs1cursor.h"
#include "fslib/refs1table.h"
#include "fslib/refs1trctx.h"
#include "placement.h"

namespace VORN {

using refs1::Make;

CmsSearchContext1* CmsTransactionCore1::Slot(uint32_t i) { return &m_slots[i]; }

CmsSearchContext1* CmsTransactionCore1::TopSearchContext() { return depth ? Slot(depth - 1u) : nullptr; }

CmsSearchContext1* CmsTransactionCore1::PushRaw(const void* owner, CmsKey1 key, const CmsSchemaDesc1* schema,
                                                const CmsKeyRoutines1* routines, uint32_t searchFlags) {
    // A full stack gives null and pushes nothing, so callers must check the result.
    if (depth >= SlotCount()) return nullptr;
    CmsSearchContext1* c = Slot(depth++);
    *c = {key, schema, owner, routines, searchFlags, nullptr};
    return c;
}

// Translates the caller's flag bits into search flags and picks the key routines by the schema's
// effective key type. Without a schema the context has no routines.
CmsSearchContext1* CmsTransactionCore1::PushSearchContext(const void* owner, CmsKey1 key,
                                                          const CmsSchemaDesc1* schema, uint32_t callerFlags) {
    uint32_t search = callerFlags & REFS1_SEARCH_BARE_NAME;
    if (callerFlags & 0x10000) search |= REFS1_SEARCH_IGNORE_CASE;
    if (callerFlags & 0x8000) search |= REFS1_SEARCH_FLAG_8;
    const CmsKeyRoutines1* routines = schema ? RefsKeyRoutines1(RefsEffectiveKeyType1(*schema)) : nullptr;
    return PushRaw(owner, key, schema, routines, search);
}

CmsTrCtx1::CmsTrCtx1(CmsVolume1* v) : CmsTransactionCore1(v), memMgr(v->memMgr) {
    flags = REFS1_CTX_FULL;
    InitPageReference();
    for (uint32_t i = 0; i < kPoolSize; ++i) {
        // An entry that could not be made stays null. The Alloc methods pass over it, so low
        // memory shrinks the pool instead of failing the constructor.
        m_rowBuffers[i] = Make<CmsRowBuffer>(memMgr);
        m_cursors[i] = Make<CmsMatchAllCursor1>(memMgr);
    }
}

CmsTrCtx1::~CmsTrCtx1() {
    Reset();
    ReleaseTables();
    for (uint32_t i = 0; i < kPoolSize; ++i) {
        if (CmsMatchAllCursor1* c = m_cursors[i]) {
            // An open cursor is closed while it and this context still exist. The objects are then
            // destroyed by hand, because their memory comes from memMgr.
            if (c->openOn) c->openOn->CloseCursor(this, c);
            c->~CmsMatchAllCursor1();
            memMgr->Free(c);
        }
        if (CmsRowBuffer* b = m_rowBuffers[i]) {
            b->~CmsRowBuffer();
            memMgr->Free(b);
        }
    }
}

CmsSearchContext1* CmsTrCtx1::Slot(uint32_t i) {
    // The first two slots belong to the core and the rest follow in m_more: index 2 is m_more[0].
    return i < 2 ? CmsTransactionCore1::Slot(i) : &m_more[i - 2];
}

// Gives null when the pool is used up. Key length doubles as the in-use mark, so a holder that
// sets it to 0 would let the same buffer be handed out twice.
CmsRowBuffer* CmsTrCtx1::AllocRowBuffer() {
    for (CmsRowBuffer* b : m_rowBuffers) {
        // A free buffer has key length 0; a taken one 1 until it is filled.
        if (b && b->View().keyLength == 0) {
            b->View().keyLength = 1;
            return b;
        }
    }
    return nullptr;
}

void CmsTrCtx1::FreeRowBuffer(CmsRowBuffer* b) {
    if (b) b->View() = {};
}

CmsMatchAllCursor1* CmsTrCtx1::AllocCursor() {
    for (uint32_t i = 0; i < kPoolSize; ++i) {
        // A set bit means the cursor is taken.
        if (!(m_cursorBits & (1u << i)) && m_cursors[i]) {
            m_cursorBits = static_cast<uint16_t>(m_cursorBits | 1u << i);
            return m_cursors[i];
        }
    }
    return nullptr;
}

void CmsTrCtx1::FreeCursor(CmsTableCursor1* c) {
    for (uint32_t i = 0; i < kPoolSize; ++i) {
        if (m_cursors[i] == c) {
            // The cursor drops its table and keys before it counts as free. A pointer from outside
            // the pool matches no entry and is ignored.
            c->Retarget(this, nullptr, {}, nullptr);
            m_cursorBits = static_cast<uint16_t>(m_cursorBits & ~(1u << i));
        }
    }
}

CmsNodeRef1* CmsTrCtx1::AllocNodeRef() {
    for (uint32_t i = 0; i < kPoolSize; ++i) {
        if (!(m_nodeRefBits & (1u << i))) {
            m_nodeRefBits |= 1u << i;
            // Wiped on the way out, so nothing of the last user remains.
            m_nodeRefs[i] = {};
            return &m_nodeRefs[i];
        }
    }
    return nullptr;
}

void CmsTrCtx1::FreeNodeRef(CmsNodeRef1* ref) {
    // The index comes from the distance to the array's start; a ref outside the array is ignored.
    if (ref >= m_nodeRefs && ref < m_nodeRefs + kPoolSize) m_nodeRefBits &= ~(1u << (ref - m_nodeRefs));
}

// Leaves eight zero bytes followed by the checksum description for one chunk; with an unknown
// method the whole reference stays zero.
void CmsTrCtx1::InitPageReference() {
    std::memset(m_pageRef, 0, sizeof(m_pageRef));
    if (const CmsChecksumMethod1* m = RefsChecksumMethod1(volume->checksumMethod))
        m->Describe(REFS1_CHUNK_BYTES, m_pageRef + 8);
}

// Exchanges two values in place, with m_pageRef as the temporary store, so both must have the same
// length and fit into it. If they don't, nothing is changed.
bool CmsTrCtx1::SwapChildReferences(const CmsRow& a, const CmsRow& b) {
    if (a.valueLength != b.valueLength || a.valueLength > sizeof(m_pageRef)) return false;
    std::memcpy(m_pageRef, a.value, a.valueLength);
    std::memmove(const_cast<uint8_t*>(a.value), b.value, b.valueLength);
    std::memcpy(const_cast<uint8_t*>(b.value), m_pageRef, a.valueLength);
    std::memset(m_pageRef, 0, 8);
    return true;
}

// Enters a table once, with one reference, in the first empty slot at or after from. Entries
// before from are not searched, so a table listed there can be entered again.
api::status_t CmsTrCtx1::AddTo(CmsTable1** list, uint32_t from, CmsTable1* table) {
    for (uint32_t i = from; i < kListSlots; ++i) {
        if (list[i] == table) return api::OK;
        if (!list[i]) {
            table->AddRef();
            list[i] = table;
            return api::OK;
        }
    }
    // A table left out would escape the commit and the roll-back.
    return api::ERR_NOMEMORY;
}

void CmsTrCtx1::ReleaseFrom(CmsTable1** list, uint32_t from) {
    for (uint32_t i = from; i < kListSlots && list[i]; ++i) {
        CmsTable1* t = list[i];
        // The slot is emptied before the reference goes, and currentMaster is cleared so that it
        // does not outlast it. The loop stops at the first empty slot, which relies on AddTo
        // filling the list without gaps.
        list[i] = nullptr;
        if (t == currentMaster) currentMaster = nullptr;
        t->Release();
    }
}

// Masters and owners are added and released from their marks on; entries below a mark stay until
// CommitHook or AbortHook sets it back to 0. Tables have no mark.
api::status_t CmsTrCtx1::AddMaster(CmsTable1* t) { return AddTo(m_masters, m_mastersMark, t); }
api::status_t CmsTrCtx1::AddOwner(CmsTable1* t) { return AddTo(m_owners, m_ownersMark, t); }
api::status_t CmsTrCtx1::AddTable(CmsTable1* t) { return AddTo(m_tables, 0, t); }
void CmsTrCtx1::ReleaseMasters() { ReleaseFrom(m_masters, m_mastersMark); }
void CmsTrCtx1::ReleaseOwners() { ReleaseFrom(m_owners, m_ownersMark); }
void CmsTrCtx1::ReleaseTables() { ReleaseFrom(m_tables, 0); }

void CmsTrCtx1::LinkCursor(CmsTableCursor1* c) {
    // A cursor can be in one context's list at a time, so one already linked is left where it is.
    if (c->linkedInto) return;
    c->linkedInto = this;
    c->prevOpen = nullptr;
    c->nextOpen = m_openCursors;
    if (m_openCursors) m_openCursors->prevOpen = c;
    m_openCursors = c;
}

void CmsTrCtx1::UnlinkCursor(CmsTableCursor1* c) {
    // A cursor linked into another context, or into none, is not touched.
    if (c->linkedInto != this) return;
    if (c->prevOpen) c->prevOpen->nextOpen = c->nextOpen;
    else m_openCursors = c->nextOpen;
    if (c->nextOpen) c->nextOpen->prevOpen = c->prevOpen;
    c->nextOpen = c->prevOpen = nullptr;
    c->linkedInto = nullptr;
}

void CmsTrCtx1::CloseTableCursors(CmsTable1* table, CmsTableCursor1* except) {
    for (CmsTableCursor1* c = m_openCursors; c;) {
        // Taken first, because unlinking clears c's own links.
        CmsTableCursor1* next = c->nextOpen;
        if (!c->openOn) UnlinkCursor(c);
        else if (c != except && c->openOn->IsSameTable(table)) c->openOn->CloseCursor(this, c);
        c = next;
    }
}

void CmsTrCtx1::Reset() {
    // Commit and abort leave no records; any left now are kept, not leaked.
    DropUndoRecords(nullptr);
    // With marks above 0 this releases just the entries after them. Commit and Abort zero the
    // marks beforehand, so there the lists are emptied whole.
    ReleaseMasters();
    ReleaseOwners();
    // The tables an operation enlisted go with it; kept, they would fill the
    // list over a mount and refuse every later operation's tables.
    ReleaseTables();
    currentMaster = nullptr;
    everyMaster = false;
    m_nesting = 0;
    for (CmsAllocatorSlot1& slot : allocatorSlots) slot = {};
    flags &= REFS1_CTX_RESET_KEEP;
}

// Ends the undo records of a commit. If rootTable is given, it receives the topmost owner of the
// table in the record at m_undo, or stays as it was when there is none.
void CmsTrCtx1::CommitHook(CmsTable1** rootTable) {
    if (rootTable && m_undo && m_undo->table) {
        CmsTable1* t = m_undo->table;
        while (t->owner) t = t->owner;
        // The reference is taken before the records are dropped, so the table outlives them;
        // Commit releases it.
        t->AddRef();
        *rootTable = t;
    }
    m_mastersMark = m_ownersMark = 0;
    flags &= ~REFS1_CTX_VOLUME_ALLOCATOR;
    DropUndoRecords(nullptr);
}

// The roll-back has to come before Reset, which would drop the undo records without applying them.
void CmsTrCtx1::AbortHook() {
    m_mastersMark = m_ownersMark = 0;
    flags &= ~REFS1_CTX_VOLUME_ALLOCATOR;
    // A failed step leaves the volume refusing writes; Abort has no result.
    static_cast<void>(UndoRecords(nullptr));
}

api::status_t CmsTrCtx1::Commit(bool durable) {
    CmsTable1* root = nullptr;
    // Without durable, or with no undo record to lead to a root, the commit ends after the reset
    // and no group commit is made.
    CommitHook(durable ? &root : nullptr);
    Reset();
    if (!root) return api::OK;
    const api::status_t st = volume->CommitGroup(this, root);
    root->Release();
    // The group commit ran on this same context, so what it enlisted or recorded is cleared too,
    // whatever its result.
    CommitHook(nullptr);
    Reset();
    return st;
}

void CmsTrCtx1::Abort() {
    // Set before the roll-back, so that code running under it can tell an abort is going on.
    flags |= REFS1_CTX_ABORTING;
    AbortHook();
    Reset();
}

} // namespace VORN

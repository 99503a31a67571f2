// The transaction context's life, pools and held objects.
#include <cstring>
#include <new>
#include "api/byteorder.h"
#include "fslib/refstrctx.h"

namespace VORN {

namespace {

// Manages what a transaction context owns: fixed pools handed out through bit masks, counted
// references to tables and objects, and the clean-up when an operation finishes. The scope indices
// mark the first table and held slots of the current savepoint scope, and slots below them survive
// a scoped release. Commit keeps the work and End rolls it back; both set the scopes to zero first
// and then go through ResetOperation, so nothing enlisted stays behind.
constexpr uint32_t kStateMask = 0xC6FAE5C0;
// Bits of the state and the operation flags outside these two masks are cleared by ResetOperation.
constexpr uint32_t kOperationMask = 0x07D98009;

template <class T, size_t N>
int IndexOf(T (&slots)[N], const T* p) {
    for (size_t i = 0; i < N; ++i)
        if (&slots[i] == p) return static_cast<int>(i);
    return -1;
}

} // namespace

CmsTrCtx::CmsTrCtx(api::IMemoryManager* mm, CmsVolumeIo* volume, CmsNodeCache* nodes)
    : CmsTransactionCore(mm, volume), m_nodes(nodes), m_positions(mm, nodes, true) {
    // The buffers are built once in raw slots and live as long as the context. Taking and freeing
    // one only changes its bit, which is why the destructor destroys all of them whatever the bits
    // say.
    for (auto& slot : m_rowBuffers) ::new (slot) CmsRowBuffer(mm);
}

CmsTrCtx::~CmsTrCtx() {
    // Savepoints left live must not keep the tables below their scopes.
    m_tableScope = m_tableScopeCopy = 0;
    // The rollback has to come before ResetOperation, because undo records call their owners and
    // the reset drops references that may keep those alive.
    m_heldScope = 0;
    (void)Rollback(nullptr);
    ResetOperation();
    for (auto& slot : m_rowBuffers) std::launder(reinterpret_cast<CmsRowBuffer*>(slot))->~CmsRowBuffer();
}

// Takes the lowest clear bit: with bits 0101 set it returns 1 and leaves 0111. Returns -1 once all
// kPool slots are in use, which the Alloc methods turn into null.
int CmsTrCtx::TakeSlot(uint16_t* bits) {
    for (int i = 0; i < static_cast<int>(kPool); ++i)
        if (!(*bits & (1u << i))) {
            *bits = static_cast<uint16_t>(*bits | (1u << i));
            return i;
        }
    return -1;
}

CmsRowBuffer* CmsTrCtx::AllocRowBuffer() {
    const int i = TakeSlot(&m_rowBufferBits);
    return i < 0 ? nullptr : std::launder(reinterpret_cast<CmsRowBuffer*>(m_rowBuffers[i]));
}

void CmsTrCtx::FreeRowBuffer(CmsRowBuffer* buffer) {
    // Found by address, so a pointer from outside the pool changes nothing.
    for (uint32_t i = 0; i < kPool; ++i)
        if (reinterpret_cast<uint8_t*>(buffer) == m_rowBuffers[i]) {
            buffer->View() = {};   // the storage stays for the next user
            m_rowBufferBits = static_cast<uint16_t>(m_rowBufferBits & ~(1u << i));
        }
}

void* CmsTrCtx::AllocCursor() {
    const int i = TakeSlot(&m_cursorBits);
    return i < 0 ? nullptr : m_cursors[i];
}

// Gives back the slot only; whatever was constructed in it is not destroyed here.
void CmsTrCtx::FreeCursor(void* slot) {
    for (uint32_t i = 0; i < kPool; ++i)
        if (slot == m_cursors[i]) m_cursorBits = static_cast<uint16_t>(m_cursorBits & ~(1u << i));
}

CmsNodeRef* CmsTrCtx::AllocNodeRef() {
    const int i = TakeSlot(&m_nodeRefBits);
    if (i < 0) return nullptr;
    m_nodeRefs[i] = {};
    return &m_nodeRefs[i];
}

// Drops the pins and references on both nodes and clears the pointers, so a second call has no
// effect. The slot itself stays taken until FreeNodeRef, which releases no nodes and therefore has
// to come after this.
void CmsTrCtx::ReleaseNodeRef(CmsNodeRef* ref) {
    for (CmsNode** n : {&ref->node, &ref->second}) {
        if (*n && m_nodes) m_nodes->Release(*n, &pins, REFS_RELEASE_PIN | REFS_RELEASE_REF);
        *n = nullptr;
    }
}

void CmsTrCtx::FreeNodeRef(CmsNodeRef* ref) {
    const int i = IndexOf(m_nodeRefs, ref);
    if (i >= 0) m_nodeRefBits = static_cast<uint16_t>(m_nodeRefBits & ~(1u << i));
}

// True means a new reference was taken. False covers both a table already enlisted and a full
// array, unlike Hold, which reports an object already present as success.
bool CmsTrCtx::EnlistTable(CmsReferenced* table, bool exempt) {
    int free = -1;
    for (uint32_t i = 0; i < kTables; ++i) {
        if (m_tables[i] == table) return false;
        if (!m_tables[i] && free < 0) free = static_cast<int>(i);
    }
    if (free < 0) return false;
    table->AddRef();
    m_tables[free] = table;
    if (exempt) ++m_exempt;
    // One past the highest slot in use, which bounds the release loop.
    if (free + 1 > m_tableTop) m_tableTop = static_cast<uint8_t>(free + 1);
    m_lastEnlisted = table;
    return true;
}

namespace {

// The scan covers all slots before using the first free one, so an object sits in one slot with
// one reference however often it is held.
template <size_t N>
bool Hold(CmsReferenced* (&slots)[N], CmsReferenced* object) {
    int free = -1;
    for (size_t i = 0; i < N; ++i) {
        if (slots[i] == object) return true;
        if (!slots[i] && free < 0) free = static_cast<int>(i);
    }
    if (free < 0) return false;
    object->AddRef();
    slots[free] = object;
    return true;
}

} // namespace

bool CmsTrCtx::HoldObject(CmsReferenced* object) { return Hold(m_held, object); }
bool CmsTrCtx::AddObject(CmsReferenced* object) { return Hold(m_objects, object); }

// With scope 2 and top 5, slots 2, 3 and 4 are released and the top drops back to 2.
void CmsTrCtx::ReleaseEnlistedTables() {
    for (uint32_t i = m_tableScope; i < m_tableTop; ++i) {
        if (!m_tables[i]) continue;
        if (m_tables[i] == m_lastEnlisted) m_lastEnlisted = nullptr;
        m_tables[i]->Release();
        m_tables[i] = nullptr;
    }
    m_exempt = 0;
    m_tableTop = m_tableScope;
}

void CmsTrCtx::ReleaseScoped(uint8_t tableScope, uint8_t heldScope) {
    for (uint32_t i = heldScope; i < kHeld; ++i)
        if (m_held[i]) {
            m_held[i]->Release();
            m_held[i] = nullptr;
        }
    const uint8_t keep = m_tableScope;
    // ReleaseEnlistedTables starts at m_tableScope, so the wanted scope is put there for the call
    // and the former one restored afterwards.
    m_tableScope = tableScope;
    ReleaseEnlistedTables();
    m_tableScope = keep;
}

// Returns a pointer into the context's own copy, which holds until the same composite is
// remembered again or the operation is reset. Null means the word at offset 8 is zero or no slot
// is free.
const uint8_t* CmsTrCtx::RememberComposite(const void* composite, const uint8_t* reference) {
    if (!api::GetLe32(reference + 8)) return nullptr;
    Remembered* slot = nullptr;
    for (Remembered& r : m_composites)
        if (r.composite == composite) slot = &r;
    for (Remembered& r : m_composites)
        if (!slot && !r.composite) slot = &r;
    if (!slot) return nullptr;
    slot->composite = composite;
    std::memcpy(slot->reference, reference, sizeof(slot->reference));
    return slot->reference;
}

const uint8_t* CmsTrCtx::RememberedComposite(const void* composite) const {
    // Free slots hold a null composite, so a null argument must not be allowed to match them.
    for (const Remembered& r : m_composites)
        if (composite && r.composite == composite) return r.reference;
    return nullptr;
}

api::status_t CmsTrCtx::Commit(CmsUndoOwner** durableOwner, bool* durableOut) {
    const bool durable = (operationFlags & REFS_OP_DURABLE) || ((operationFlags & REFS_OP_DURABLE_WITH_UNDO) &&
                                                                m_undo && m_undo != REFS_UNDO_DUMMY);
    if (durableOut) *durableOut = durable;
    if (durableOwner) {
        *durableOwner = durable && m_undo ? m_undo->owner : nullptr;
        // CommitUndoRecords below frees the record that names the owner, so the caller gets a
        // reference of its own to release.
        if (*durableOwner) (*durableOwner)->AddRef();
    }
    volumeReservation += reservation;
    reservation = 0;
    m_tableScope = m_tableScopeCopy = 0;
    m_heldScope = 0;
    CommitUndoRecords(nullptr);
    ResetOperation();
    return api::OK;
}

api::status_t CmsTrCtx::End() {
    // Set before the rollback so that code called from it can see the transaction is ending. The
    // reset runs even if the rollback fails, and the rollback's status is what the caller gets.
    state |= REFS_TR_ENDING;
    m_positions.Trim();
    m_tableScope = m_tableScopeCopy = 0;
    m_heldScope = 0;
    reservation = 0;
    const api::status_t st = Rollback(nullptr);
    ResetOperation();
    return st;
}

void CmsTrCtx::Release() {
    state = REFS_TR_IDLE;
    operationFlags = 0;
}

void CmsTrCtx::ResetOperation() {
    // Cached positions last one operation: the tables they name (and the
    // nodes they hold) may be let go of once it ends.
    m_positions.Trim();
    // Closing a cursor calls into its table, so this must come before the tables are released
    // further down.
    CloseOpenCursors();
    ReleaseAuxRowSet();
    pins = 0;
    for (Remembered& r : m_composites) r = {};
    state &= kStateMask;
    operationFlags &= kOperationMask;
    for (CmsReferenced*& o : m_objects)
        if (o) {
            o->Release();
            o = nullptr;
        }
    ReleaseScoped(m_tableScope, m_heldScope);
    // Runs translated for the operation keep their containers until here.
    ReleaseContainerRecords();
    // Savepoints left live die with the operation: their slots and marks go
    // too, or rolling one back later would undo the next operation's work.
    for (CmsSavepoint& s : m_savepoints) s.mark = 0;
    m_savepointBits = 0;
    m_savepointOrder = 0;
    liveSavepoints = 0;
    m_marked = {};
    group = nullptr;
    RefsFreeDamageRecord(TakeDamage());
}

// The context owns at most one record: a newer one replaces and frees the older, and TakeDamage
// passes ownership to the caller.
void CmsTrCtx::NoteDamage(CmsDamageRecord* record) {
    RefsFreeDamageRecord(m_damage);
    m_damage = record;
}

CmsDamageRecord* CmsTrCtx::TakeDamage() {
    CmsDamageRecord* r = m_damage;
    m_damage = nullptr;
    return r;
}

// Keeps one span that covers everything noted, gaps included: 10..20 followed by 40..50 becomes
// 10..50.
void CmsTrCtx::NoteMarkedRange(const void* table, uint64_t start, uint64_t end) {
    if (!m_marked.table) {
        m_marked = {table, start, end};
        return;
    }
    if (start < m_marked.start) m_marked.start = start;
    if (end > m_marked.end) m_marked.end = end;
}

} // namespace VORN

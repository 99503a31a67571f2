// The object table: root references of the volume's tables by object id,
// and the secondary table of id pairs beside it.
#include <cstring>
#include "api/byteorder.h"
#include "fslib/refsobjecttable.h"
#include "fslib/refsplainrows.h"
#include "fslib/refsstatus.h"

namespace VORN {

namespace {

// Stores table roots in rows keyed by a 16-byte object id, and id pairs in an optional secondary
// table. Reads unpack a row through Lookup and RefsParseObjectValue; inserts and updates meet in
// WriteRow, which writes the long form. Attach must install the main table before rows are used.
// Reserve and UseReserved bracket later updates, with a flag choosing the main or the secondary
// table. An unreadable secondary node is noted as a change and not reported as an error, so the
// main table's work can go on.
constexpr uint32_t kSecondaryChanged = 0x20;

// Every key here is built by this function, so lookups and writes agree on the bytes. Id {1,
// 0x500} puts 01 at byte 0 and 05 at byte 9.
void PutId(uint8_t* out, const uint64_t id[2]) {
    api::PutLe64(out, 0, id[0]);
    api::PutLe64(out, 8, id[1]);
}

// A pool node reference for one positioned lookup, let go at scope end.
class PooledRef {
public:
    // The pool may have no reference to give; get() is then null, and callers must test it before
    // the lookup.
    explicit PooledRef(CmsTrCtx* tr) : m_tr(tr), m_ref(tr->AllocNodeRef()) {}
    ~PooledRef() {
        if (!m_ref) return;
        m_tr->ReleaseNodeRef(m_ref);
        m_tr->FreeNodeRef(m_ref);
    }
    // A copy would release and free the same reference twice.
    PooledRef(const PooledRef&) = delete;
    PooledRef& operator=(const PooledRef&) = delete;
    CmsNodeRef* get() const { return m_ref; }

private:
    CmsTrCtx* m_tr;
    CmsNodeRef* m_ref;
};

} // namespace

CmsObjectTable::CmsObjectTable(api::IMemoryManager* mm, CmsSpaceReserve* space, const RefsChecksumVolume* checksum,
                               uint32_t clustersPerNode)
    : m_memMgr(mm), m_space(space), m_checksum(checksum), m_clustersPerNode(clustersPerNode) {}

CmsObjectTable::~CmsObjectTable() {
    if (m_reserveUndo) {
        m_reserveUndo->Detach();
        m_reserveUndo->Release();
    }
    if (m_table) m_table->Release();
    if (m_secondary) m_secondary->Release();
}

// Takes over the caller's references to both tables without adding its own, and releases the
// tables held before. The tables stay installed even when the first-row lookup fails. Passing the
// secondary already held would release it first, which is why Open clears the member beforehand.
api::status_t CmsObjectTable::Attach(CmsTrCtx* tr, CmsTable* table, CmsTable* secondary, bool created) {
    if (m_table) m_table->Release();
    if (m_secondary) m_secondary->Release();
    m_table = table;
    m_secondary = secondary;
    m_id[0] = created ? REFS_OBJECT_TABLE_ID : 0;
    m_id[1] = 0;
    if (created) return api::OK;
    PooledRef ref(tr);
    if (!ref.get()) return api::ERR_NOMEMORY;
    CmsRow row{};
    const api::status_t st =
        m_table->FindRowAt(tr, {0, nullptr, 0, nullptr}, REFS_FIND_FIRST, &row, ref.get(), nullptr);
    // An empty table is no error; m_id stays {0, 0}.
    if (st == REFS_NOT_FOUND) return api::OK;
    if (st) return st;
    if (row.keyLength >= 16 && api::GetLe64(row.key, 8) >= REFS_OBJECT_TABLE_ID) {
        m_id[0] = api::GetLe64(row.key, 0);
        m_id[1] = api::GetLe64(row.key, 8);
    }
    return api::OK;
}

// Null outputs are skipped. The data is a fresh allocation from m_memMgr that the caller must
// free, or null when the row has none. Failures in the lookup or parse return before any output is
// written, so callers preset their variables.
api::status_t CmsObjectTable::Lookup(CmsTrCtx* tr, const uint64_t id[2], uint8_t* reference, uint32_t* referenceLength,
                                     uint64_t* kept, uint8_t** data, uint32_t* dataLength) {
    uint8_t key[16];
    PutId(key, id);
    PooledRef ref(tr);
    if (!ref.get()) return api::ERR_NOMEMORY;
    CmsRow row{};
    if (api::status_t st = m_table->FindRowAt(tr, {16, key, 0, nullptr}, 0, &row, ref.get(), nullptr)) return st;
    RefsObjectValue v;
    if (api::status_t st = RefsParseObjectValue(m_checksum, row.value, row.valueLength, &v)) return st;
    if (data) {
        *data = nullptr;
        if (v.dataLength) {
            *data = static_cast<uint8_t*>(m_memMgr->Alloc(v.dataLength, 0));
            if (!*data) return api::ERR_NOMEMORY;
            // Copied because the row's bytes are used only while ref is held, and ref goes at
            // return.
            std::memcpy(*data, v.data, v.dataLength);
        }
    }
    if (dataLength) *dataLength = v.dataLength;
    if (reference) std::memcpy(reference, v.reference, v.referenceLength);
    if (referenceLength) *referenceLength = v.referenceLength;
    if (kept) *kept = v.kept;
    return api::OK;
}

api::status_t CmsObjectTable::Contains(CmsTrCtx* tr, const uint64_t id[2], uint64_t* kept, bool* found) {
    *found = false;
    *kept = 0;
    // A missing row becomes OK with found false. A row that exists but does not parse still
    // returns its error, also with found false.
    const api::status_t st = Lookup(tr, id, nullptr, nullptr, kept, nullptr, nullptr);
    if (st == REFS_NOT_FOUND) return api::OK;
    *found = !st;
    return st;
}

// Works on whichever table is passed, not just m_table, provided its keys are two-word ids. A
// value under 8 bytes is reported as inconsistent.
api::status_t CmsObjectTable::ReadValueWord(CmsTable* table, CmsTrCtx* tr, const uint64_t key[2], uint64_t* out) {
    uint8_t k[16];
    PutId(k, key);
    PooledRef ref(tr);
    if (!ref.get()) return api::ERR_NOMEMORY;
    CmsRow row{};
    if (api::status_t st = table->FindRowAt(tr, {16, k, 0, nullptr}, 0, &row, ref.get(), nullptr)) return st;
    if (row.valueLength < 8) return api::ERR_INCONSISTENT;
    *out = api::GetLe64(row.value);
    return api::OK;
}

// A null buffer means one is borrowed from the pool and given back on success and failure alike.
api::status_t CmsObjectTable::WriteRow(CmsTrCtx* tr, const uint64_t id[2], const uint8_t* reference,
                                       uint32_t referenceLength, uint64_t kept, const uint8_t* data,
                                       uint32_t dataLength, CmsRowBuffer* buffer, bool insert) {
    CmsRowBuffer* pooled = nullptr;
    if (!buffer) {
        buffer = pooled = tr->AllocRowBuffer();
        if (!buffer) return api::ERR_NOMEMORY;
    }
    // The value takes 240 bytes plus the data, rounded up to 8: 10 data bytes give 256.
    const uint32_t size = RefsObjectValueSize(dataLength);
    api::status_t st = buffer->Allocate(16, size, 0, 0);
    if (!st) {
        PutId(buffer->Key(), id);
        st = RefsBuildObjectValue(reference, referenceLength, kept, data, dataLength, buffer->Value());
    }
    if (!st && insert) {
        // Only one bit of each word is set for the insert and put back after it, before the status
        // is tested, so a failed insert restores them too. Other bits that the insert changes are
        // kept.
        const uint32_t state = tr->state, operation = tr->operationFlags;
        tr->state |= REFS_TR_OBJECT_INSERT;
        tr->operationFlags |= 1;
        st = RefsInsertPlain(m_table, tr, buffer->View(), REFS_INSERT_OBJECT_ROW);
        tr->state = (tr->state & ~REFS_TR_OBJECT_INSERT) | (state & REFS_TR_OBJECT_INSERT);
        tr->operationFlags = (tr->operationFlags & ~1u) | (operation & 1u);
        // Only an insert draws on the reservation here. For updates RecordRoot and EnsureRowRoom
        // do it, so drawing here as well would count it twice.
        if (!st) UseReserved(tr, false);
    } else if (!st) {
        st = RefsUpdatePlain(m_table, tr, buffer->View());
    }
    if (pooled) tr->FreeRowBuffer(pooled);
    return st;
}

api::status_t CmsObjectTable::InsertRow(CmsTrCtx* tr, const uint64_t id[2], const uint8_t* reference,
                                        uint32_t referenceLength, const uint64_t* kept, const uint8_t* data,
                                        uint32_t dataLength, CmsRowBuffer* buffer) {
    return WriteRow(tr, id, reference, referenceLength, kept ? *kept : 0, data, dataLength, buffer, true);
}

// A null kept writes zero and does not preserve the stored word; a caller that wants the old value
// must read it first, as RecordRoot does.
api::status_t CmsObjectTable::UpdateRow(CmsTrCtx* tr, const uint64_t id[2], const uint8_t* reference,
                                        uint32_t referenceLength, const uint64_t* kept, const uint8_t* data,
                                        uint32_t dataLength, CmsRowBuffer* buffer) {
    return WriteRow(tr, id, reference, referenceLength, kept ? *kept : 0, data, dataLength, buffer, false);
}

// Replaces only the root reference. The value is rebuilt whole, so the kept word and the data are
// read first and written back.
api::status_t CmsObjectTable::RecordRoot(CmsTrCtx* tr, const uint64_t id[2], const uint8_t* reference,
                                         uint32_t length) {
    if (!m_table) return REFS_NOT_SUPPORTED;
    uint64_t kept = 0;
    uint8_t* data = nullptr;
    uint32_t dataLength = 0;
    api::status_t st = Lookup(tr, id, nullptr, nullptr, &kept, &data, &dataLength);
    if (!st) st = UpdateRow(tr, id, reference, length, &kept, data, dataLength, nullptr);
    // Freed only after UpdateRow, which copies from it.
    if (data) m_memMgr->Free(data);
    // No row: the table will not ask again, so its reservation goes too.
    if (!st || st == REFS_NOT_FOUND) UseReserved(tr, false);
    return st;
}

// Makes the row's value large enough for dataLength bytes of root data, keeping its reference and
// kept word.
api::status_t CmsObjectTable::EnsureRowRoom(CmsTrCtx* tr, const uint64_t id[2], const uint8_t* data,
                                            uint32_t dataLength, CmsRowBuffer* buffer) {
    uint8_t reference[REFS_ROOT_REFERENCE_MAX];
    uint32_t referenceLength = 0;
    uint64_t kept = 0;
    bool grow = false;
    {
        uint8_t key[16];
        PutId(key, id);
        // The inner scope lets this reference go before WriteRow updates the same row.
        PooledRef ref(tr);
        if (!ref.get()) return api::ERR_NOMEMORY;
        CmsRow row{};
        if (api::status_t st = m_table->FindRowAt(tr, {16, key, 0, nullptr}, 1, &row, ref.get(), nullptr)) return st;
        RefsObjectValue v;
        if (api::status_t st = RefsParseObjectValue(m_checksum, row.value, row.valueLength, &v)) return st;
        // For 100 data bytes the value needs 344 bytes, so a 256-byte value is rewritten with the
        // caller's data. A value already that large is left as it is, and the data passed is not
        // written.
        grow = row.valueLength < RefsObjectValueSize(dataLength);
        std::memcpy(reference, v.reference, v.referenceLength);
        referenceLength = v.referenceLength;
        kept = v.kept;
    }
    api::status_t st = api::OK;
    if (grow) st = WriteRow(tr, id, reference, referenceLength, kept, data, dataLength, buffer, false);
    // The reservation is drawn on even when the row needed no growth.
    if (!st) UseReserved(tr, false);
    return st;
}

// When this is false, linking, unlinking and reserving on the secondary do nothing and return OK.
bool CmsObjectTable::SecondaryUsable() const { return m_secondary && !(m_secondary->flags & REFS_TABLE_DAMAGED); }

void CmsObjectTable::MarkChanged() {
    if (m_secondary) m_secondary->flags |= kSecondaryChanged;
    m_changed = true;
}

// Absorbs only the unreadable-node status; other errors reach the caller.
api::status_t CmsObjectTable::SecondaryResult(api::status_t st) {
    if (st != REFS_NODE_UNREADABLE) return st;
    MarkChanged();
    return api::OK;
}

// With oldFirst given, the pair (newFirst, second) is added only if (oldFirst, second) exists. The
// old pair is not removed; that is UnlinkSecondary's work.
api::status_t CmsObjectTable::LinkSecondary(CmsTrCtx* tr, const uint64_t* oldFirst, const uint64_t second[2],
                                            const uint64_t newFirst[2]) {
    if (!SecondaryUsable()) return api::OK;
    uint8_t pair[32];
    PutId(pair + 16, second);
    api::status_t st = api::OK;
    PooledRef ref(tr);
    if (!ref.get()) return api::ERR_NOMEMORY;
    CmsRow row{};
    if (oldFirst) {
        PutId(pair, oldFirst);
        st = m_secondary->FindRowAt(tr, {32, pair, 0, nullptr}, 0, &row, ref.get(), nullptr);
        // The same reference serves the next lookup, so it must be let go first.
        tr->ReleaseNodeRef(ref.get());
        if (st == REFS_NOT_FOUND) return api::OK;
    }
    if (!st) {
        PutId(pair, newFirst);
        st = m_secondary->FindRowAt(tr, {32, pair, 0, nullptr}, 0, &row, ref.get(), nullptr);
        tr->ReleaseNodeRef(ref.get());
        if (st == REFS_NOT_FOUND) {
            // The 32-byte pair is both key and value. A key that already exists is the wanted end
            // state and counts as success.
            st = RefsInsertPlain(m_secondary, tr, {32, pair, 32, pair}, REFS_INSERT_OBJECT_ROW);
            if (st == REFS_KEY_EXISTS) st = api::OK;
        }
    }
    st = SecondaryResult(st);
    if (!st) UseReserved(tr, true);
    return st;
}

api::status_t CmsObjectTable::UnlinkSecondary(CmsTrCtx* tr, const uint64_t first[2], const uint64_t second[2]) {
    if (!SecondaryUsable()) return api::OK;
    uint8_t pair[32];
    PutId(pair, first);
    PutId(pair + 16, second);
    return SecondaryResult(RefsDeletePlain(m_secondary, tr, {32, pair, 0, nullptr}));
}

api::status_t CmsObjectTable::ReserveRowUpdate(CmsTrCtx* tr, const Holder& holder) {
    return Reserve(tr, false, holder);
}

// With no usable secondary nothing is reserved, matching LinkSecondary, which then returns before
// UseReserved.
api::status_t CmsObjectTable::ReserveSecondaryUpdate(CmsTrCtx* tr, const Holder& holder) {
    if (!SecondaryUsable()) return api::OK;
    return Reserve(tr, true, holder);
}

} // namespace VORN

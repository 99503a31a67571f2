// The object table and pair table of a v1 volume.
#include <algorithm>
#include <cstring>
#include "api/byteorder.h"
#include "fslib/refs1objtable.h"

namespace VORN {

namespace {

constexpr uint32_t kSplit = 98;
constexpr uint32_t kFindForUpdate = 0x8001;
constexpr uint64_t kFirstUserId = 1280;

// Allocations of the call draw on the reservation ReserveUpdate made.
class DrawReservation {
public:
    // m_set holds the flag only if ctx did not carry it yet. A nested instance therefore gets 0
    // and its destructor leaves the outer one's flag in place.
    explicit DrawReservation(CmsTrCtx1* ctx) : m_ctx(ctx), m_set(~ctx->flags & REFS1_CTX_DRAW_RESERVATION) {
        ctx->flags |= m_set;
    }
    ~DrawReservation() { m_ctx->flags &= ~m_set; }
    DrawReservation(const DrawReservation&) = delete;
    DrawReservation& operator=(const DrawReservation&) = delete;

private:
    CmsTrCtx1* m_ctx;
    uint32_t m_set;
};

// Ends the transaction either way: a failure rolls back and keeps its own status, while success
// returns whatever Commit gives, so a failed commit still reaches the caller.
api::status_t Finish(CmsTrCtx1* ctx, api::status_t st) {
    if (st) {
        ctx->Abort();
        return st;
    }
    return ctx->Commit(false);
}

} // namespace

// The value is a fixed head followed by as many bytes as the field at offset 12 says. Spare bytes
// after that are accepted; a value shorter than the head or than its stated length is corrupt.
api::status_t RefsCheckObjectValue1(const CmsRow& row) {
    if (row.valueLength < REFS1_OBJECT_HEAD) return REFS_DISK_CORRUPT;
    // Summed in 64 bits, so a stored length of 0xFFFFFFFF cannot wrap round to a small number and
    // pass.
    const uint64_t length = uint64_t{api::GetLe32(row.value + 12)} + REFS1_OBJECT_HEAD;
    return length > row.valueLength ? REFS_DISK_CORRUPT : api::OK;
}

CmsObjectTable1::CmsObjectTable1(api::IMemoryManager* mm, CmsAllocatorHost1* host, CmsAllocator* second)
    : m_mm(mm), m_host(host), m_second(second) {
    if (m_second) m_second->AddRef();
}

CmsObjectTable1::~CmsObjectTable1() {
    // Either table may be null when it was never opened. ForgetGroup has to come before Release,
    // which may end the object.
    for (CmsBPlusTable1* t : {objectTable, pairTable}) {
        if (!t) continue;
        t->ForgetGroup();
        t->Release();
    }
    if (m_second) m_second->Release();
}

api::status_t CmsObjectTable1::OpenTable(CmsTrCtx1* ctx, bool mount, const CmsSchemaTable1& schemas,
                                         uint32_t schemaId, uint64_t objectId, CmsContainer1* container,
                                         CmsAllocator1* pages, uint64_t* rootPage, CmsBPlusTable1** out) {
    // A second call for an open table succeeds at once and leaves its rootPage argument unwritten.
    if (*out) return api::OK;
    // Only a table being created takes a root from the second allocator, one whole unit at a time:
    // a unitShift of 2 asks for 4 pages, and the first of them is reported as the root.
    if (!mount && m_second && rootPage) {
        CmsPageRange1 got{};
        const uint64_t unit = uint64_t{1} << m_second->unitShift;
        if (api::status_t st = m_second->Allocate(ctx, &got, {0, unit}, objectId, true, nullptr))
            return Finish(ctx, st);
        *rootPage = got.first;
    }
    const CmsSchemaDesc1* desc = schemas.Find(schemaId);
    if (!desc) return Finish(ctx, REFS_INVALID_PARAMETER);
    auto* t = UMemBased<CmsReferenced>::New<CmsBPlusTable1>(m_mm, *desc, container, nullptr, objectId, false);
    if (!t) return Finish(ctx, api::ERR_NOMEMORY);
    t->childMethod = 2;
    t->tableFlags |= REFS1_TABLE_ON_REQUEST;
    *out = t;
    return t->Open(ctx, pages, 0, mount, 0, nullptr, false);
}

api::status_t CmsObjectTable1::OpenObjectTable(CmsTrCtx1* ctx, bool mount, const CmsSchemaTable1& schemas,
                                               CmsContainer1* container, CmsAllocator1* pages, uint64_t* rootPage) {
    api::status_t st =
        OpenTable(ctx, mount, schemas, REFS1_OBJECT_TABLE_ID, 2, container, pages, rootPage, &objectTable);
    if (!st && mount) {
        // The last id in use, when it is past the volume's own objects.
        CmsRowBuffer last(m_mm);
        st = objectTable->GetLastRow(ctx, &last);
        lastId[0] = lastId[1] = 0;
        // Keys are 16 bytes with the object number in the second half. A last row numbered 1279
        // leaves lastId at zero, one numbered 1280 is taken over.
        if (!st && last.View().keyLength >= 16 && api::GetLe64(last.View().key + 8) >= kFirstUserId) {
            lastId[0] = api::GetLe64(last.View().key);
            lastId[1] = api::GetLe64(last.View().key + 8);
        }
        // An empty table has no last row, which is no error for a mount; lastId stays zero.
        if (st == REFS_NOT_FOUND) st = api::OK;
    }
    return Finish(ctx, st);
}

api::status_t CmsObjectTable1::OpenPairTable(CmsTrCtx1* ctx, bool mount, const CmsSchemaTable1& schemas,
                                             CmsContainer1* container, CmsAllocator1* pages, uint64_t* rootPage) {
    return Finish(ctx, OpenTable(ctx, mount, schemas, REFS1_PAIR_TABLE_ID, 3, container, pages, rootPage, &pairTable));
}

// Worst-case pages for one update, rounded up to whole allocation units. With both heights 1 and a
// unitShift of 2 this is 2 * 3 = 6, rounded to 8. The result grows with the tables, so callers
// compute it afresh instead of storing it.
uint64_t CmsObjectTable1::PagesPerUpdate() const {
    const uint64_t unit = m_second ? uint64_t{1} << m_second->unitShift : 1;
    const uint64_t allocLevel = m_second && m_second->table ? m_second->table->height : 0;
    const uint64_t otLevel = objectTable ? objectTable->height : 0;
    const uint64_t pages = (otLevel + 1) * (2 * allocLevel + 1);
    return (pages + unit - 1) / unit * unit;
}

// Tops the reservation up to cover the pending updates and one more. At 8 pages each, with 2
// pending and 16 reserved, it asks for 8. If the trees have grown, the earlier updates' shortfall
// is made up as well. On failure pending is unchanged.
api::status_t CmsObjectTable1::ReserveUpdate(CmsTrCtx1* ctx) {
    const uint64_t needed = PagesPerUpdate() * uint64_t(pending + 1);
    if (reserved < needed) {
        uint64_t more = needed - reserved;
        const uint64_t asked = more;
        if (api::status_t st = m_host->ReserveSpace(ctx, &more)) return st;
        if (more < asked) return REFS_DISK_FULL;
        reserved += more;
    }
    ++pending;
    return api::OK;
}

// Moves pages between the reservation and the caller's counter without changing their sum. For a
// target of 16, 24 reserved gives 8 back; 10 reserved with 4 in the counter takes all 4 and ends
// at 14, still short.
void CmsObjectTable1::SettleReservation(uint64_t* counter) {
    const uint64_t target = PagesPerUpdate() * uint64_t(pending > 0 ? pending : 0);
    if (reserved > target) {
        *counter += reserved - target;
        reserved = target;
    } else {
        const uint64_t take = std::min(target - reserved, *counter);
        *counter -= take;
        reserved += take;
    }
}

// Looks the row up for update without altering its value here; the node reference is released on
// failure too.
api::status_t CmsObjectTable1::Touch(CmsTrCtx1* ctx, CmsBPlusTable1* table, CmsKey1 key) {
    if (!table) return REFS_INVALID_PARAMETER;
    DrawReservation draw(ctx);
    CmsRow row{};
    CmsNodeRef1 ref{};
    const api::status_t st = table->FindRowAt(ctx, key, kFindForUpdate, &row, &ref, nullptr);
    table->ReleaseNodeRef(ctx, &ref, st != api::OK);
    // A missing row keeps its update pending; every other outcome, errors included, uses it up.
    if (st != REFS_NOT_FOUND) UseUpdate();
    return st;
}

api::status_t CmsObjectTable1::TouchObject(CmsTrCtx1* ctx, const uint8_t id[16]) {
    return Touch(ctx, objectTable, {16, id});
}

api::status_t CmsObjectTable1::TouchPairs(CmsTrCtx1* ctx, const uint8_t a[16], const uint8_t b[16],
                                          const uint8_t c[16]) {
    uint8_t key[32];
    std::memcpy(key, a, 16);
    std::memcpy(key + 16, b, 16);
    static_cast<void>(Touch(ctx, pairTable, {32, key}));
    // Only the first half is replaced, so the second key is c followed by b. The returned status
    // is that of this row alone.
    std::memcpy(key, c, 16);
    return Touch(ctx, pairTable, {32, key});
}

api::status_t CmsObjectTable1::InsertObject(CmsTrCtx1* ctx, const uint8_t id[16], const uint8_t* value,
                                            uint32_t length) {
    if (!objectTable) return REFS_INVALID_PARAMETER;
    DrawReservation draw(ctx);
    const api::status_t st = objectTable->Insert(ctx, {16, id, length, value}, kSplit, 0, nullptr, nullptr);
    // A failed insert leaves the update pending, unlike a failed DeleteObject.
    if (!st) UseUpdate();
    return st;
}

api::status_t CmsObjectTable1::DeleteObject(CmsTrCtx1* ctx, uint64_t objectNumber) {
    if (!objectTable) return REFS_INVALID_PARAMETER;
    uint8_t key[16];
    api::PutLe64(key, 0);
    api::PutLe64(key + 8, objectNumber);
    // Reserves for itself, unlike InsertObject and Touch, and does so before the draw flag goes
    // on.
    if (api::status_t st = ReserveUpdate(ctx)) return st;
    DrawReservation draw(ctx);
    const CmsKey1 k{16, key};
    const api::status_t st = objectTable->Chunked() ? objectTable->DeleteChunked(ctx, k, 0)
                                                    : objectTable->Delete(ctx, k, 0);
    // Runs on failure too, to balance the update counted by ReserveUpdate above.
    UseUpdate();
    return st;
}

// The root page is the first field of the value; rootPage is written only after the row passes the
// check.
api::status_t CmsObjectTable1::GetObjectRoot(CmsTrCtx1* ctx, const uint8_t id[16], uint64_t* rootPage) {
    if (!objectTable) return REFS_INVALID_PARAMETER;
    CmsRowBuffer row(m_mm);
    if (api::status_t st = objectTable->Find(ctx, {16, id}, &row, 0, nullptr)) return st;
    if (api::status_t st = RefsCheckObjectValue1(row.View())) return st;
    *rootPage = api::GetLe64(row.View().value);
    return api::OK;
}

api::status_t CmsObjectTable1::ReadObject(CmsTrCtx1* ctx, uint64_t objectNumber, uint8_t* buffer,
                                          uint32_t* length) {
    if (!objectTable) return REFS_INVALID_PARAMETER;
    uint8_t key[16];
    api::PutLe64(key, 0);
    api::PutLe64(key + 8, objectNumber);
    CmsRowBuffer row(m_mm);
    if (api::status_t st = objectTable->Find(ctx, {16, key}, &row, 0, nullptr)) return st;
    if (api::status_t st = RefsCheckObjectValue1(row.View())) return st;
    // Cannot wrap, as the check above has bounded the same sum by the row's length.
    const uint32_t bytes = api::GetLe32(row.View().value + 12) + REFS1_OBJECT_HEAD;
    // length is the buffer's capacity on entry. When that is too small it receives the size needed
    // and the buffer is left alone, so the caller can retry.
    if (bytes > *length) {
        *length = bytes;
        return REFS_INVALID_PARAMETER;
    }
    std::memcpy(buffer, row.View().value, bytes);
    *length = bytes;
    return api::OK;
}

} // namespace VORN

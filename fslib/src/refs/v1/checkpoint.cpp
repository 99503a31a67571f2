// The checkpoint slots of the v1 volume: building, reading back and writing
// the checkpoint page, and the pending frees each slot holds.
#include <algorithm>
#include <cstring>
#include <new>
#include "api/byteorder.h"
#include "fslib/refs1checkpoint.h"
#include "fslib/refs1checksum.h"
#include "fslib/refs1page.h"
#include "fslib/refs1trctx.h"
#include "fslib/refsstatus.h"

namespace VORN {

namespace {

// The located parts of a checkpoint page, every one inside it.
struct Layout {
    uint32_t refCount = 0;
    // Page offsets of the root references, which come first in the table. Later ones are only
    // counted here and are reached through RefAt.
    uint32_t refs[REFS1_CKPT_ROOTS]{};
    uint32_t dataOffset = 0, dataLength = 0;
};

// Space one extra takes in the packed list: n plus 16, rounded up to a multiple of 32. So n = 16
// takes 32 bytes and n = 17 takes 64.
uint32_t ExtraBytes(uint32_t n) { return uint32_t((uint64_t{n} + 47) & ~uint64_t{31}); }

// The bounds a stored page must keep; false for anything outside them.
bool Locate(const uint8_t* page, uint32_t bytes, Layout* l) {
    if (bytes < REFS1_CKPT_REF_OFFSETS) return false;
    const uint32_t f = api::GetLe32(page + REFS1_CKPT_REF_COUNT);
    // Fewer references than roots would leave refs part filled, and callers index all of it.
    if (f < REFS1_CKPT_ROOTS || f > 4096u * (bytes / REFS1_PAGE_BYTES)) return false;
    const uint64_t lowest = uint64_t{4} * f + 96;
    // The whole offset table must lie in the page before the loop reads from it.
    if (REFS1_CKPT_REF_OFFSETS + uint64_t{4} * f > bytes) return false;
    for (uint32_t i = 0; i < f; ++i) {
        const uint32_t o = api::GetLe32(page + REFS1_CKPT_REF_OFFSETS + 4 * i);
        // The head has to fit before the length at +12 can be read; the next check then covers the
        // body. Sums are 64-bit so that a huge stored offset or length cannot wrap past the bound.
        if (o < lowest || (o & 7) || uint64_t{o} + REFS1_EXTRA_HEAD > bytes) return false;
        if (uint64_t{o} + REFS1_EXTRA_HEAD + api::GetLe32(page + o + 12) > bytes) return false;
        if (i < REFS1_CKPT_ROOTS) l->refs[i] = o;
    }
    l->refCount = f;
    l->dataOffset = api::GetLe32(page + REFS1_CKPT_DATA);
    l->dataLength = api::GetLe32(page + REFS1_CKPT_DATA + 4);
    if (uint64_t{l->dataOffset} + l->dataLength > bytes) return false;
    // An empty data part may carry any offset inside the page; Build stores 0 for it.
    if (l->dataLength && l->dataOffset < lowest) return false;
    return true;
}

// The bytes the extras of c take, every one inside what the caller gave;
// all ones when one is not.
uint64_t ExtrasBytes(const CmsCheckpointContent1& c) {
    if (c.extraCount > 4096 - REFS1_CKPT_ROOTS) return ~uint64_t{0};
    uint64_t at = 0;
    for (uint32_t i = 0; i < c.extraCount; ++i) {
        if (at + REFS1_EXTRA_HEAD > c.extraBytes) return ~uint64_t{0};
        const uint32_t n = api::GetLe32(c.extras + at + 12);
        // n is compared on its own first because ExtraBytes narrows to 32 bits: n = 0xFFFFFFFF
        // would come back as 32 and seem to fit.
        if (n > c.extraBytes || at + ExtraBytes(n) > c.extraBytes) return ~uint64_t{0};
        at += ExtraBytes(n);
    }
    return at;
}

// The exact length of a reference, without the padding that ExtraBytes adds, so comparisons never
// look at padding.
uint32_t RefBytes(const uint8_t* ref) { return REFS1_EXTRA_HEAD + api::GetLe32(ref + 12); }

// Reference i of a located page.
const uint8_t* RefAt(const uint8_t* page, uint32_t i) {
    return page + api::GetLe32(page + REFS1_CKPT_REF_OFFSETS + 4 * i);
}

} // namespace

// Seals a page or verifies its seal. The area holds the page number in its first 8 bytes and the
// checksum descriptor after it. The checksum is taken with the whole area zeroed, so verifying
// also has to write to the page for a moment. When verifying, pageNumber and method are not used:
// the method comes from the stored descriptor.
api::status_t RefsSealPage1(uint8_t* page, uint32_t size, uint64_t pageNumber, uint32_t areaOffset,
                            uint32_t areaLength, bool verify, uint8_t method) {
    const api::status_t outside = verify ? REFS1_AREA_OUTSIDE_VERIFY : REFS1_AREA_OUTSIDE_SEAL;
    // 256 is the size of the saved copy below, and the minimum leaves room for the page number and
    // a descriptor header.
    if (areaLength < 8 + REFS1_CHECKSUM_HEADER || areaLength > 256 || uint64_t{areaOffset} + areaLength > size)
        return outside;
    uint8_t* area = page + areaOffset;
    uint8_t saved[256];
    std::memcpy(saved, area, areaLength);
    std::memset(area, 0, areaLength);
    if (verify) {
        const uint8_t* descriptor = saved + 8;
        api::status_t st = RefsCheckChecksumInfo1(descriptor, areaLength - 8, size);
        if (!st) {
            const CmsChecksumMethod1* m = RefsChecksumMethod1(descriptor[2]);
            st = m ? m->Verify(page, size, 0, descriptor, nullptr, nullptr) : REFS1_CHECKSUM_MISMATCH;
        }
        // Put back whether or not the check passed, so a verified page keeps its seal.
        std::memcpy(area, saved, areaLength);
        return st;
    }
    const CmsChecksumMethod1* m = RefsChecksumMethod1(method);
    if (!m) return REFS_INVALID_PARAMETER;
    uint8_t descriptor[256]{};
    m->Describe(size, descriptor);
    if (RefsChecksumInfoBytes1(descriptor) > areaLength - 8) {
        std::memcpy(area, saved, areaLength);
        return outside;
    }
    // Compute must run while the area is still zero, as that is the state verification recreates.
    // The page number goes in afterwards and is therefore not covered by the checksum.
    m->Compute(page, size, 0, descriptor);
    api::PutLe64(area, pageNumber);
    std::memcpy(area + 8, descriptor, RefsChecksumInfoBytes1(descriptor));
    return api::OK;
}

// False for OK as well as for the three listed statuses, so false alone does not mean success.
bool RefsIsDataError1(api::status_t st) {
    return !(st == api::OK || st == REFS_CHECKSUM_ERROR_DATA || st == REFS_DEVICE_DATA_ERROR ||
             st == REFS1_CHECKSUM_MISMATCH);
}

// Checks the seal first and the layout second, and fills the view only after both pass. The roots
// and data in the view point into page, so page must outlive it. Each failure is reported as
// REFS_DISK_CORRUPT.
api::status_t RefsReadCheckpoint1(uint8_t* page, uint32_t bytes, CmsCheckpointView1* out) {
    if (bytes < REFS1_PAGE_BYTES || bytes % REFS1_PAGE_BYTES) return REFS_DISK_CORRUPT;
    const uint32_t areaOffset = api::GetLe32(page + REFS1_CKPT_SELF_AREA);
    const uint32_t areaLength = api::GetLe32(page + REFS1_CKPT_SELF_AREA + 4);
    if (RefsSealPage1(page, bytes, 0, areaOffset, areaLength, true, 0)) return REFS_DISK_CORRUPT;
    Layout l;
    if (!Locate(page, bytes, &l)) return REFS_DISK_CORRUPT;
    out->sequence = api::GetLe64(page + REFS1_CKPT_SEQUENCE);
    out->requiredVersion = api::GetLe16(page + REFS1_CKPT_REQUIRED_VERSION);
    out->refCount = l.refCount;
    for (uint32_t i = 0; i < REFS1_CKPT_ROOTS; ++i) out->roots[i] = page + l.refs[i];
    out->data = l.dataLength ? page + l.dataOffset : nullptr;
    out->dataLength = l.dataLength;
    out->extraCount = l.refCount - REFS1_CKPT_ROOTS;
    return api::OK;
}

CmsCheckpoints1::CmsCheckpoints1(api::IMemoryManager* mm, api::IDeviceRWBlock* device, CmsSpace1* space)
    : m_mm(mm), m_device(device), m_space(space) {}

CmsCheckpoints1::~CmsCheckpoints1() {
    for (CmsCheckpointSlot1& s : m_slots) {
        if (s.page) m_mm->Free(s.page);
        if (s.pendingFrees) {
            // The map was built by placement new in memory from m_mm, so it is destroyed by hand
            // before that memory is freed.
            s.pendingFrees->~CmsRangeMap1();
            m_mm->Free(s.pendingFrees);
        }
    }
}

api::status_t CmsCheckpoints1::Init() {
    for (CmsCheckpointSlot1& s : m_slots) {
        // The buffer is sized once from pageCount. Build and Write use pageCount again as the
        // length, so it must not grow after this.
        if (!s.page) s.page = static_cast<uint8_t*>(m_mm->Alloc(uint64_t{s.pageCount} * REFS1_PAGE_BYTES, api::MEM_ZERO));
        if (!s.page) return api::ERR_NOMEMORY;
        if (!s.pendingFrees) {
            void* p = m_mm->Alloc(sizeof(CmsRangeMap1), api::MEM_ZERO);
            if (!p) return api::ERR_NOMEMORY;
            s.pendingFrees = ::new (p) CmsRangeMap1(m_mm);
            if (api::status_t st = s.pendingFrees->Init()) return st;
        }
    }
    return api::OK;
}

// Tells whether the slot's page in memory already carries this content. Sequence, versions and
// seal are not compared. A page still zeroed from Init has a reference count of 0, fails Locate
// and so holds nothing.
bool CmsCheckpoints1::Holds(const CmsCheckpointSlot1& slot, const CmsCheckpointContent1& c) const {
    const uint32_t bytes = slot.pageCount * REFS1_PAGE_BYTES;
    Layout l;
    if (!Locate(slot.page, bytes, &l) || l.refCount != REFS1_CKPT_ROOTS + c.extraCount) return false;
    for (uint32_t i = 0; i < REFS1_CKPT_ROOTS; ++i)
        if (std::memcmp(slot.page + l.refs[i], c.roots[i], REFS1_ROOT_REF_BYTES)) return false;
    if (l.dataLength != c.dataLength || (c.dataLength && std::memcmp(slot.page + l.dataOffset, c.data, c.dataLength)))
        return false;
    // Extras are compared in order: the same ones in another order count as a different state.
    for (uint32_t i = 0, at = 0; i < c.extraCount; ++i) {
        const uint8_t* stored = RefAt(slot.page, REFS1_CKPT_ROOTS + i);
        const uint32_t n = RefBytes(c.extras + at);
        if (RefBytes(stored) != n || std::memcmp(stored, c.extras + at, n)) return false;
        at += ExtraBytes(n - REFS1_EXTRA_HEAD);
    }
    return true;
}

// Lays out the page as header, offset table, self area, roots, data and extras, then seals it. The
// caller must have rejected malformed extras already, since the fit test below relies on a true
// byte sum.
api::status_t CmsCheckpoints1::Build(CmsCheckpointSlot1& slot, const CmsCheckpointContent1& c) {
    const uint32_t bytes = slot.pageCount * REFS1_PAGE_BYTES;
    const uint32_t f = REFS1_CKPT_ROOTS + c.extraCount;
    // The self area starts at 4 * extraCount + 124 rounded up to 8: 128 for no extras or one, 136
    // for two.
    const uint32_t j = (4 * c.extraCount + 131) & ~7u;
    const uint64_t dataAt = uint64_t{j} + REFS1_SELF_AREA_BYTES + REFS1_CKPT_ROOTS * REFS1_ROOT_REF_BYTES;
    const uint64_t extrasAt = (dataAt + c.dataLength + 7) & ~uint64_t{7};
    // The whole body fits the page, or nothing is built.
    if (extrasAt + ExtrasBytes(c) > bytes) return REFS_INVALID_PARAMETER;

    uint8_t* p = slot.page;
    std::memset(p, 0, bytes);
    api::PutLe64(p, slot.block);
    api::PutLe64(p + 8, sequence);
    api::PutLe64(p + 32, 1);
    api::PutLe16(p + REFS1_CKPT_VERSION, versions[0]);
    api::PutLe16(p + REFS1_CKPT_VERSION + 2, versions[1]);
    api::PutLe32(p + REFS1_CKPT_SELF_AREA, j);
    api::PutLe32(p + REFS1_CKPT_SELF_AREA + 4, REFS1_SELF_AREA_BYTES);
    api::PutLe64(p + REFS1_CKPT_SEQUENCE, sequence);
    api::PutLe32(p + REFS1_CKPT_DATA, c.dataLength ? uint32_t(dataAt) : 0);
    api::PutLe32(p + REFS1_CKPT_DATA + 4, c.dataLength);
    api::PutLe32(p + REFS1_CKPT_REF_COUNT, f);
    for (uint32_t i = 0; i < REFS1_CKPT_ROOTS; ++i) {
        const uint32_t at = j + REFS1_SELF_AREA_BYTES + i * REFS1_ROOT_REF_BYTES;
        std::memcpy(p + at, c.roots[i], REFS1_ROOT_REF_BYTES);
        api::PutLe32(p + REFS1_CKPT_REF_OFFSETS + 4 * i, at);
    }
    if (c.dataLength) std::memcpy(p + dataAt, c.data, c.dataLength);
    for (uint32_t i = 0, at = 0; i < c.extraCount; ++i) {
        const uint32_t n = api::GetLe32(c.extras + at + 12);
        // Only the real bytes are copied; the padding up to the next extra stays zero from the
        // memset. Steps of 32 from an 8-aligned start keep each offset aligned as Locate demands.
        std::memcpy(p + extrasAt + at, c.extras + at, REFS1_EXTRA_HEAD + n);
        api::PutLe32(p + REFS1_CKPT_REF_OFFSETS + 4 * (REFS1_CKPT_ROOTS + i), uint32_t(extrasAt + at));
        at += ExtraBytes(n);
    }
    // Sealing comes last because the checksum covers everything written above.
    return RefsSealPage1(p, bytes, slot.block, j, REFS1_SELF_AREA_BYTES, false, checksumMethod);
}

// Forgets the slot's pending frees without handing the space back, so Write calls Regrant first,
// while pendingAmount is still set. The raised releases count tells ApplyUndo that older undo
// records no longer match the slot.
void CmsCheckpoints1::ReleasePending(CmsTrCtx1* ctx, CmsCheckpointSlot1& slot) {
    if (slot.pendingFrees) slot.pendingFrees->Clear(ctx);
    slot.pendingAmount = 0;
    ++slot.releases;
}

// Switches to the other slot and, if asked, writes the checkpoint there. Frees recorded while slot
// 0 is current stay through the next Write, which uses slot 1, and can be released at the earliest
// by the one after it, which comes back to slot 0.
api::status_t CmsCheckpoints1::Write(CmsTrCtx1* ctx, uint32_t flags, const CmsCheckpointContent1& content) {
    if (flags == REFS1_CKPT_WRITE_PAGE && readOnly) return api::OK;
    // Nor is a checkpoint written over memory a roll-back left half done.
    if (ctx && ctx->volume->refusesWrites) return REFS1_REFUSES_WRITES;
    // Tables whose pages did not reach the disk must not be referenced.
    if (m_failed) return m_failed;
    // All ones must not reach Build: added to an offset there it would wrap to the offset less one
    // and could pass the fit test. Testing here also leaves the current slot unchanged.
    if (ExtrasBytes(content) == ~uint64_t{0}) return REFS_INVALID_PARAMETER;
    const uint32_t previous = m_current;
    m_current ^= 1;
    CmsCheckpointSlot1& slot = m_slots[m_current];
    const CmsCheckpointSlot1& other = m_slots[previous];
    bool built = false;
    if ((flags & REFS1_CKPT_WRITE_PAGE) && !readOnly) {
        ++sequence;
        // Skipped only when both slots hold this state: a slot holding an
        // older copy of it must not hide a newer, different checkpoint.
        if (!Holds(slot, content) || !Holds(other, content)) {
            if (api::status_t st = Build(slot, content)) {
                // Both the sequence and the slot switch are undone, so a failed build does not use
                // up a turn.
                --sequence;
                m_current = previous;
                return st;
            }
            built = true;
        }
    }
    // This slot's frees may go once its last checkpoint and the newer one in
    // the other slot are both on the disk.
    if (built && slot.pending && other.pending) {
        m_space->Regrant(slot.pendingAmount);
        ReleasePending(ctx, slot);
    }
    api::status_t st = api::OK;
    if (built) {
        const uint64_t at = slot.block * REFS1_PAGE_BYTES;
        st = m_device->WriteBytes(&at, slot.page, uint64_t{slot.pageCount} * REFS1_PAGE_BYTES, 0);
    }
    // A failed write clears the flag, and the release test above needs it set in both slots, so
    // the next two calls that get that far keep their frees.
    slot.pending = st == api::OK;
    return st;
}

// Makes Write refuse with the first status recorded until the failure is cleared. An OK status is
// stored as ERR_WRITE, as zero would mean no failure.
void CmsCheckpoints1::MarkWriteFailed(api::status_t st, const void* owner) {
    if (!m_failed) m_failed = st ? st : api::ERR_WRITE;
    for (uint32_t i = 0; i < m_failedCount; ++i)
        if (m_failedOwners[i] == owner) return;
    // A failure with no owner, or one beyond the 16 that fit, cannot be cleared by owner. The
    // sticky flag holds it until ClearWriteFailure is called with null.
    if (!owner || m_failedCount == 16) m_failedSticky = true;
    else m_failedOwners[m_failedCount++] = owner;
}

void CmsCheckpoints1::ClearWriteFailure(const void* owner) {
    if (!owner) {
        m_failedCount = 0;
        m_failedSticky = false;
    }
    for (uint32_t i = 0; i < m_failedCount; ++i) {
        if (m_failedOwners[i] == owner) {
            // The last owner fills the gap, as order does not matter.
            m_failedOwners[i] = m_failedOwners[--m_failedCount];
            break;
        }
    }
    // With two owners failed, clearing one still leaves Write refusing until the other is cleared.
    if (!m_failedCount && !m_failedSticky) m_failed = api::OK;
}

namespace {
// An undoable pending free: {first, count, the slot's releases} behind the
// record, the slot in offset, a spare map entry in nodes[0] (taking the run
// out of a row may split it).
constexpr uint32_t kPendingUndoBytes = 24;
} // namespace

// Adds the pages to the current slot run by run. If a later run fails, earlier runs stay in the
// slot, with their undo records when undoable.
api::status_t CmsCheckpoints1::AddPendingFree(CmsTrCtx1* ctx, uint64_t first, uint64_t count, bool undoable) {
    if (!count) return api::OK;
    CmsCheckpointSlot1& s = m_slots[m_current];
    if (!s.pendingFrees) return api::ERR_NOMEMORY;
    undoable = undoable && ctx && ctx->RecordsUndo();
    // Pages already pending (a region given back after its pages were freed
    // one by one) are neither added again nor counted twice.
    for (uint64_t at = first, end = first + count; at < end;) {
        bool pending = false;
        // For pages 100 to 109 with 103 to 105 already pending, the runs are 3 added, 3 skipped
        // and 4 added, and pendingAmount grows by 7.
        const uint64_t run = PendingRun(ctx, at, end - at, &pending);
        if (!pending) {
            CmsUndoRecord1* r = undoable ? ctx->NewUndoRecord(nullptr, this, REFS1_UNDO_PENDING_FREE,
                                                               kPendingUndoBytes)
                                         : nullptr;
            // The spare is set aside before the map changes, so running out of memory here leaves
            // this run unadded and a later undo has its entry ready.
            uint8_t* spare = r ? s.pendingFrees->NewEntry({at, run, at}) : nullptr;
            if (undoable && !spare) {
                if (r) ctx->DiscardUndoRecord(r);
                return api::ERR_NOMEMORY;
            }
            if (api::status_t st = s.pendingFrees->Insert(ctx, {at, run, at}, nullptr)) {
                if (spare) s.pendingFrees->FreeEntry(spare);
                if (r) ctx->DiscardUndoRecord(r);
                return st;
            }
            s.pendingAmount += run;
            if (r) {
                api::PutLe64(r->data, at);
                api::PutLe64(r->data + 8, run);
                api::PutLe64(r->data + 16, s.releases);
                // The slot is recorded because m_current may have switched by the time the record
                // is applied.
                r->offset = m_current;
                r->nodes[0] = spare;
                ctx->PushUndoRecord(r);
            }
        }
        at += run;
    }
    return api::OK;
}

api::status_t CmsCheckpoints1::ApplyUndo(CmsTrCtx1* ctx, CmsUndoRecord1* r) {
    if (r->type != REFS1_UNDO_PENDING_FREE || r->dataLength < kPendingUndoBytes) return REFS_NOT_SUPPORTED;
    CmsCheckpointSlot1& s = m_slots[r->offset & 1];
    auto* spare = static_cast<uint8_t*>(r->nodes[0]);
    // The spare is taken out of the record so that DropUndo cannot free it a second time.
    r->nodes[0] = nullptr;
    const uint64_t first = api::GetLe64(r->data), count = api::GetLe64(r->data + 8);
    api::status_t st = api::OK;
    // Pages a checkpoint released since are no longer in the slot.
    if (s.pendingFrees && api::GetLe64(r->data + 16) == s.releases) {
        st = s.pendingFrees->Remove(ctx, first, count, &spare);
        if (!st) s.pendingAmount -= std::min(s.pendingAmount, count);
        // A run that is no longer in the map needs no undoing, and pendingAmount is left as it is.
        if (st == REFS_NOT_FOUND) st = api::OK;
    }
    if (spare && s.pendingFrees) s.pendingFrees->FreeEntry(spare);
    return st;
}

// Frees the spare of a record that is being dropped; the pending free itself stays in the slot.
void CmsCheckpoints1::DropUndo(CmsTrCtx1*, CmsUndoRecord1* r) {
    if (r->type != REFS1_UNDO_PENDING_FREE) return;
    CmsCheckpointSlot1& s = m_slots[r->offset & 1];
    if (r->nodes[0] && s.pendingFrees) s.pendingFrees->FreeEntry(static_cast<uint8_t*>(r->nodes[0]));
    r->nodes[0] = nullptr;
}

// Gives the length of the run from first that is either pending or clear, with the state in
// pending. A pending run ends with its row, so the next run may be pending too. A clear run ends
// at the nearest row of either slot.
uint64_t CmsCheckpoints1::PendingRun(CmsTrCtx1* ctx, uint64_t first, uint64_t count, bool* pending) const {
    uint64_t clear = count;
    for (const CmsCheckpointSlot1& s : m_slots) {
        CmsRange1 row{};
        if (!s.pendingFrees || !s.pendingFrees->RowAt(ctx, first, true, &row)) continue;
        // Written as a difference so that a row near the top of the range cannot overflow.
        if (row.first <= first && first - row.first < row.count) {
            *pending = true;
            return std::min(count, row.count - (first - row.first));
        }
        if (row.first > first) clear = std::min(clear, row.first - first);
    }
    *pending = false;
    return clear;
}

// Sets one bit for each unit of 1 << shift pages, counted from first, that a pending row touches.
// Bits are only ever set, so the caller provides the starting bitmap.
void CmsCheckpoints1::MarkPendingRanges(CmsTrCtx1* ctx, uint64_t first, uint64_t count, uint32_t shift,
                                        uint8_t* bitmap) const {
    // An end that would wrap is held at all ones, as is the row end below.
    const uint64_t end = first + count < first ? ~uint64_t{0} : first + count;
    for (const CmsCheckpointSlot1& s : m_slots) {
        if (!s.pendingFrees) continue;
        CmsRange1 row{};
        for (uint64_t at = first; at < end && s.pendingFrees->RowAt(ctx, at, true, &row) && row.first < end;) {
            const uint64_t rowEnd = row.first + row.count < row.first ? ~uint64_t{0} : row.first + row.count;
            // Without progress past at, the loop would ask for the same row forever.
            if (rowEnd <= at) break;
            const uint64_t lo = std::max(row.first, first) - first, hi = std::min(rowEnd, end) - first;
            // Partly covered units are included at both ends. With first = 100, shift = 3 and a
            // row of pages 110 to 117, lo is 10 and hi is 18, which sets bits 1 and 2.
            for (uint64_t u = lo >> shift; u < ((hi + (uint64_t{1} << shift) - 1) >> shift); ++u)
                bitmap[u >> 3] |= uint8_t(1u << (u & 7));
            at = rowEnd;
        }
    }
}

} // namespace VORN

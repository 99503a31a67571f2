// The container table's companion rows: the translation of containers being
// moved through their carried-offset bitmaps, the in-use bitmap of their
// given-up clusters, and the rows' removal with their container.
#include <algorithm>
#include <cstring>
#include "api/byteorder.h"
#include "fslib/bitfuncs.h"
#include "fslib/refscontainer.h"
#include "rowundo.h"

namespace VORN {

namespace {

// Looks up and maintains the bitmap rows of containers being moved. A lookup counts the set bits
// before an offset in the moved bitmap; that count picks a place in the record's ranges, which
// name an address in another container, whose own ranges give the result. Reads of a row go
// through one shared buffer, m_companionBuf, so each read overwrites the one before and a bitmap
// has to be used before the next row is read. The companion table has to be opened first: without
// it translation is refused, while deleting rows succeeds with nothing to do.
struct CompanionKey {
    uint8_t bytes[REFS_CONTAINER_KEY_BYTES] = {};
    CompanionKey(uint64_t id, uint32_t index, uint32_t kind) {
        api::PutLe64(bytes, id);
        api::PutLe32(bytes + 8, index);
        api::PutLe32(bytes + 12, kind);
    }
    // The row points into this key's bytes, so the key has to outlive the call the row is passed
    // to.
    CmsRow Row() const { return {REFS_CONTAINER_KEY_BYTES, bytes, 0, nullptr}; }
};

// The range holding offset o of a record's ranges, cut at its end and at
// length: {start + o', length'}.
api::status_t RangeAt(CmsContainerRecord* r, uint32_t areaBytes, uint64_t o, uint64_t length, RefsRange* out) {
    const uint8_t* ranges = r->Value() + REFS_CONTAINER_FIXED_BYTES + areaBytes;
    for (uint32_t i = 0; i < r->RangeCount(); ++i) {
        const uint64_t start = api::GetLe64(ranges + 16 * i), n = api::GetLe64(ranges + 16 * i + 8);
        // Here o counts clusters across the ranges laid end to end: with lengths 10 and 20, o = 15
        // passes the first range and lands 5 into the second.
        if (o >= n) {
            o -= n;
            continue;
        }
        // A start this high would wrap once o is added and come out as a low address.
        if (start > UINT64_MAX - o) return REFS_REGION_DAMAGED;
        *out = {start + o, std::min(length, n - o)};
        return api::OK;
    }
    return REFS_REGION_DAMAGED;
}

} // namespace

// Takes its own reference on the table. A second call is refused rather than replacing the table
// already held.
api::status_t CmsContainerTable::OpenCompanionTable(CmsTrCtx*, CmsTable* table) {
    if (!table || m_companion) return REFS_INVALID_PARAMETER;
    table->AddRef();
    m_companion = table;
    return api::OK;
}

// Copies one row's value into m_companionBuf and finds where its bitmap starts. The length is
// stored before the bitmap's start is checked, and DeleteCompanionRows relies on that for rows
// reported as damaged.
api::status_t CmsContainerTable::CompanionRow(CmsTrCtx* tr, uint64_t id, uint32_t index, uint32_t kind,
                                              uint32_t* bytes, uint32_t* bitsAt) {
    const CompanionKey key(id, index, kind);
    CmsRow found{};
    CmsNodeRef ref{};
    api::status_t st = m_companion->FindRowAt(tr, key.Row(), 0, &found, &ref, nullptr);
    if (st) return st;
    // Copied, so the node goes back at once.
    const uint32_t n = found.valueLength;
    // The new buffer is allocated before the old one is freed, so a failed allocation leaves the
    // old buffer and its size matching.
    if (n > m_companionBufBytes) {
        auto* p = static_cast<uint8_t*>(m_memMgr->Alloc(n, 0));
        if (!p) st = api::ERR_NOMEMORY;
        if (p) {
            if (m_companionBuf) m_memMgr->Free(m_companionBuf);
            m_companionBuf = p;
            m_companionBufBytes = n;
        }
    }
    if (!st && n) std::memcpy(m_companionBuf, found.value, n);
    tr->ReleaseNodeRef(&ref);
    if (st) return st;
    *bytes = n;
    // The bitmap's start lies in the value, behind its own byte.
    if (n <= REFS_COMPANION_BITS_AT || m_companionBuf[REFS_COMPANION_BITS_AT] <= REFS_COMPANION_BITS_AT ||
        m_companionBuf[REFS_COMPANION_BITS_AT] > n)
        return REFS_REGION_DAMAGED;
    *bitsAt = m_companionBuf[REFS_COMPANION_BITS_AT];
    return api::OK;
}

// Yields the number of carried clusters before offset, which is the offset's place in the ranges,
// and the length of the set run starting there. The run stops at the end of its row even if the
// next row continues it, so it may be shorter than the caller wants.
api::status_t CmsContainerTable::MovedOffset(CmsTrCtx* tr, uint64_t id, uint64_t offset, uint64_t* carried,
                                             uint64_t* run) {
    // Row 0 may hold the bitmap of the whole container; otherwise each row
    // holds 1024 clusters and the rows before the offset's are counted too.
    uint32_t bytes = 0, bitsAt = 0;
    api::status_t st = CompanionRow(tr, id, 0, REFS_COMPANION_MOVED, &bytes, &bitsAt);
    if (st == REFS_NOT_FOUND) st = REFS_REGION_DAMAGED;
    if (st) return st;
    const bool whole = uint64_t{bytes - bitsAt} * 8 >= m_size;
    const uint64_t rowBits = whole ? m_size : REFS_COMPANION_ROW_CLUSTERS;
    // With rows of 1024 clusters, offset 2500 gives last = 2 and at = 452: rows 0 and 1 are
    // counted whole, then the first 452 bits of row 2.
    const uint64_t last = offset / rowBits, at = offset % rowBits;
    uint64_t count = 0;
    for (uint64_t i = 0; i <= last; ++i) {
        if (i) {
            st = CompanionRow(tr, id, uint32_t(i), REFS_COMPANION_MOVED, &bytes, &bitsAt);
            if (st == REFS_NOT_FOUND) st = REFS_REGION_DAMAGED;
            if (st) return st;
        }
        const uint64_t bits = std::min<uint64_t>(uint64_t{bytes - bitsAt} * 8, rowBits);
        const uint8_t* map = m_companionBuf + bitsAt;
        if (i < last) {
            // A short row here would make the count too low and shift the lookup to the wrong
            // place in the ranges.
            if (bits < rowBits) return REFS_REGION_DAMAGED;
            count += CountSetBits(map, 0, bits);
            continue;
        }
        // A clear bit means the cluster was not carried, so the ranges have no place for it.
        if (at >= bits || !TestBit(map, at)) return REFS_REGION_DAMAGED;
        count += CountSetBits(map, 0, at);
        *run = GetSetRunLength(map, at, bits - at);
    }
    *carried = count;
    return api::OK;
}

// Translates in two steps, through this record's ranges and then through those of the container
// they name. The result may be shorter than length, being cut by the bitmap run and by a range's
// end in either record.
api::status_t CmsContainerTable::TranslateMoved(CmsTrCtx* tr, CmsContainerRecord* r, uint64_t offset,
                                                uint64_t length, bool countUse, RefsRange* disk) {
    if (!m_companion) return REFS_NOT_SUPPORTED;
    uint64_t carried = 0, run = 0;
    if (api::status_t st = MovedOffset(tr, r->Id(), offset, &carried, &run)) return st;
    // The ranges name addresses of the containers the clusters went to.
    RefsRange named{};
    if (api::status_t st = RangeAt(r, AreaBytes(), carried, std::min(length, run), &named)) return st;
    // The container's id sits above the low m_shift + 1 bits of an address, and its cluster offset
    // is masked out with m_size - 1.
    const uint64_t other = named.start >> (m_shift + 1);
    if (!other || other == r->Id()) return REFS_REGION_DAMAGED;
    CmsContainerRecord* o = nullptr;
    if (api::status_t st = GetRecord(tr, other, &o, nullptr)) return st;
    api::status_t st = api::OK;
    // One step only: the container named is an ordinary one.
    if (o->Flags() & (REFS_CONTAINER_MOVING | REFS_CONTAINER_NO_BACKING))
        st = REFS_REGION_DAMAGED;
    else
        st = RangeAt(o, AreaBytes(), named.start & (m_size - 1), named.length, disk);
    if (!st && countUse) ++o->uses;
    ReleaseRecord(tr, other, nullptr);
    return st;
}

// Clears a given-up range in the in-use bitmap and lowers the record's used count. Nothing
// happens, with success, if the record is not cached, the container is not moving or the range is
// empty.
api::status_t CmsContainerTable::ClearMovedRange(CmsTrCtx* tr, const RefsRange& range) {
    const uint64_t id = range.start >> (m_shift + 1), o = range.start & (m_size - 1);
    CmsContainerRecord* r = Cached(id);
    if (!r || !(r->Flags() & REFS_CONTAINER_MOVING) || !range.length) return api::OK;
    // The check against Used() also keeps the subtraction further down from wrapping below zero.
    if (range.length > m_size - o || r->Used() < range.length) return REFS_REGION_DAMAGED;
    CmsUndoRecord* mark = tr->UndoHead();
    uint32_t bytes = 0, bitsAt = 0;
    api::status_t st = m_companion ? CompanionRow(tr, id, 0, REFS_COMPANION_IN_USE, &bytes, &bitsAt)
                                   : api::status_t(REFS_NOT_SUPPORTED);
    if (!st && uint64_t{bytes - bitsAt} * 8 < o + range.length) st = REFS_REGION_DAMAGED;
    if (!st) {
        // The undo record has to be taken while the buffer still holds the old bits, as ClearBits
        // changes them in place.
        CmsUndoRecord* undo = rowundo::Take(tr, this, m_companion, rowundo::kReplaced, m_companionBuf, bytes,
                                            kCompanionUndoSource);
        if (!undo) st = api::ERR_NOMEMORY;
        if (!st) {
            ClearBits(m_companionBuf + bitsAt, o, range.length);
            // The value begins with the row's own key, so one buffer serves as both key and value.
            const CmsRow row{REFS_CONTAINER_KEY_BYTES, m_companionBuf, bytes, m_companionBuf};
            st = rowundo::Settle(tr, undo,
                                 m_companion->HasKeyHeader() ? m_companion->UpdateRow(tr, row)
                                                             : m_companion->Update(tr, row));
        }
    }
    // The count goes down all the same; the flag says the bitmap no longer
    // follows it.
    if (st) (void)tr->Rollback(mark);
    // Unlike a failed bitmap update, a failure here ends the call: the rollback takes back the
    // bitmap change too, so the bitmap and the count stay in step.
    if (api::status_t saved = SaveRecord(tr, r)) {
        (void)tr->Rollback(mark);
        return saved;
    }
    SetRecordU64(r, 32, r->Used() - range.length);
    if (st) api::PutLe32(r->Value() + 20, r->Flags() | REFS_CONTAINER_BITMAP_FAILED);
    r->memFlags |= REFS_RECORD_DIRTY;
    return api::OK;
}

api::status_t CmsContainerTable::DeleteCompanionRows(CmsTrCtx* tr, uint64_t id) {
    if (!m_companion) return api::OK;
    auto drop = [&](uint32_t index, uint32_t kind) -> api::status_t {
        const CompanionKey key(id, index, kind);
        CmsUndoRecord* undo = REFS_UNDO_DUMMY;
        // Rows of an in-memory table are read first, because their bytes go into the undo record;
        // other tables pass REFS_UNDO_DUMMY and skip the read.
        if (m_companion->flags & REFS_TABLE_IN_MEMORY) {
            uint32_t bytes = 0, bitsAt = 0;
            const api::status_t st = CompanionRow(tr, id, index, kind, &bytes, &bitsAt);
            // A row whose bitmap is damaged goes all the same.
            if (st == REFS_NOT_FOUND) return api::OK;
            if (st && st != REFS_REGION_DAMAGED) return st;
            undo = rowundo::Take(tr, this, m_companion, rowundo::kDeleted, m_companionBuf, bytes,
                                 kCompanionUndoSource);
            if (!undo) return api::ERR_NOMEMORY;
        }
        api::status_t st = m_companion->HasKeyHeader() ? m_companion->DeleteRow(tr, key.Row(), 0)
                                                       : m_companion->Delete(tr, key.Row(), 0);
        // A missing row counts as deleted, since the loop below asks for each possible index even
        // if row 0 holds the whole bitmap.
        if (st == REFS_NOT_FOUND) st = api::OK;
        return rowundo::Settle(tr, undo, st);
    };
    // A container of 16384 clusters has up to 16 rows; one smaller than 1024 still has row 0.
    const uint64_t rows = std::max<uint64_t>(m_size / REFS_COMPANION_ROW_CLUSTERS, 1);
    for (uint64_t i = 0; i < rows; ++i)
        if (api::status_t st = drop(uint32_t(i), REFS_COMPANION_MOVED)) return st;
    if (api::status_t st = drop(0, REFS_COMPANION_KIND_3)) return st;
    return drop(0, REFS_COMPANION_IN_USE);
}

} // namespace VORN

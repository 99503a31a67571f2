// Region rows of one allocator in a table: create, mark, test, recount.
#include "fslib/refsregiontable.h"
#include <algorithm>
#include <cstring>
#include "api/byteorder.h"
#include "api/memory.h"
#include "fslib/bitfuncs.h"
#include "fslib/refsavltable.h"
#include "fslib/refsbplus.h"
#include "fslib/refsstatus.h"
#include "fslib/refstrctx.h"
#include "rowundo.h"

namespace VORN {

namespace {

// RowAt's answer for "no row follows". As the largest value it also ends loops that run up to a
// range's end.
constexpr uint64_t kNoRow = UINT64_MAX;

// Undo record types besides the rows' own (rowundo.h): the header counts
// changed (data: the deltas).
// A mark on one row: its key, the header's free delta, where the saved
// bitmap bytes go, the row's fixed fields after the key, then those bytes.
// Only the bytes a mark can touch are kept, not the whole row.
constexpr uint32_t kUndoMarked = 8;
// The patch offset counts from the start of the row's value, not of its bitmap. The free delta is
// stored with the sign the rollback adds.
constexpr uint32_t kMarkFreeAt = 16, kMarkPatchAt = 24, kMarkPatchLen = 28, kMarkFixedAt = 32, kMarkBytes = 40;
// A dirty flag changed (data: the key, then the old flag as one byte).
constexpr uint32_t kUndoDirty = 6;
constexpr uint32_t kUndoCounts = 13;
// Total delta at 0, free delta at 8, and a third field written as zero.
constexpr uint32_t kUndoCountBytes = 24;

// The key is the value's own leading bytes, so the row borrows value twice and copies nothing;
// value must outlive the table call.
CmsRow RowOfValue(const uint8_t* value, uint32_t length) { return {REFS_REGION_KEY_BYTES, value, length, value}; }

} // namespace

// Holds its own reference on the table until the destructor gives it back.
CmsRegionRows::CmsRegionRows(api::IMemoryManager* mm, CmsTable* table, bool hasParent, bool global)
    : CmsUndoOwner(mm), m_memMgr(mm), m_table(table), m_hasParent(hasParent), m_global(global) {
    if (m_table) m_table->AddRef();
}

CmsRegionRows::~CmsRegionRows() {
    if (m_buf) m_memMgr->Free(m_buf);
    if (m_table) m_table->Release();
}

// The record carries the current epoch. Drop raises m_epoch, so that row records made before it
// can be told apart at rollback.
CmsUndoRecord* CmsRegionRows::NewRecord(CmsTrCtx* tr, uint32_t type, uint32_t length) {
    return tr->NewUndoRecord(this, type, length, m_epoch);
}

// For changes to whole rows and the dirty flag. Callers take the record before the table call and
// pass it with that call's result to rowundo::Settle.
CmsUndoRecord* CmsRegionRows::RowUndo(CmsTrCtx* tr, uint32_t type, const void* data, uint32_t length) {
    return rowundo::Take(tr, this, m_table, type, data, length, m_epoch);
}

// Clears an in-memory table without undo records; raising the epoch keeps older row records from
// being applied to the rows loaded later. The header's counts are not touched.
void CmsRegionRows::Drop() {
    if (m_table->flags & REFS_TABLE_IN_MEMORY) static_cast<CmsAvlTable*>(m_table)->Rows().Clear();
    ++m_epoch;
}

api::status_t CmsRegionRows::AddToTotal(CmsTrCtx* tr, uint64_t n) {
    // The second limit is there because the undo delta is signed and gets negated.
    if (n > UINT64_MAX - m_header->Total() || n > uint64_t(INT64_MAX)) return REFS_INVALID_PARAMETER;
    if (api::status_t st = CountUndo(tr, int64_t(n), 0)) return st;
    m_header->SetTotal(m_header->Total() + n);
    return api::OK;
}

// Records the opposite of a count change. It runs before the header is touched, so a failed
// allocation leaves the counts alone. A change of +100 is stored as -100 in two's complement, and
// the unsigned addition at rollback wraps to a subtraction.
api::status_t CmsRegionRows::CountUndo(CmsTrCtx* tr, int64_t total, int64_t free) {
    if (!tr || (!total && !free)) return api::OK;
    CmsUndoRecord* undo = NewRecord(tr, kUndoCounts, kUndoCountBytes);
    if (!undo) return api::ERR_NOMEMORY;
    // The dummy record has no data to fill in, but is pushed like a real one.
    if (undo != REFS_UNDO_DUMMY) {
        api::PutLe64(undo->data, static_cast<uint64_t>(-total));
        api::PutLe64(undo->data + 8, static_cast<uint64_t>(-free));
        api::PutLe64(undo->data + 16, 0);
    }
    tr->PushUndoRecord(undo, nullptr, nullptr);
    return api::OK;
}

api::status_t CmsRegionRows::RollbackUndo(CmsTrCtx* tr, CmsUndoRecord* r) {
    // Rows of a dropped cache are gone: only counts are rolled back.
    if (r->type != kUndoCounts && r->type != kUndoMarked && !RowsLive(r)) return api::OK;
    bool rows = false;
    // Rows inserted, replaced or deleted are undone in rowundo, which reports through rows that it
    // took the record; only this class's own types reach the switch.
    const api::status_t st = rowundo::Rollback(tr, m_table, r, REFS_REGION_KEY_BYTES, REFS_INSERT_REWRITE, &rows);
    if (rows) return st;
    switch (r->type) {
    case kUndoDirty: {
        CmsRow found{};
        CmsNodeRef ref{};
        api::status_t st = m_table->FindAt(tr, {REFS_REGION_KEY_BYTES, r->data, 0, nullptr}, 0, &found, &ref, nullptr);
        if (st) return st;
        // The value is copied out while the node is held, and the node goes back before Update is
        // called. The result of Grow is looked at only after the release, so no path keeps the
        // reference.
        st = Grow(found.valueLength);
        if (!st) std::memcpy(m_buf, found.value, found.valueLength);
        tr->ReleaseNodeRef(&ref);
        if (st) return st;
        const uint16_t flags = api::GetLe16(m_buf, 18);
        api::PutLe16(m_buf + 18, uint16_t(r->data[REFS_REGION_KEY_BYTES] ? flags | REFS_REGION_DIRTY
                                                                        : flags & ~REFS_REGION_DIRTY));
        return m_table->Update(tr, RowOfValue(m_buf, found.valueLength));
    }
    case kUndoMarked: return RollbackMark(tr, r);
    case kUndoCounts:
        m_header->SetTotal(m_header->Total() + api::GetLe64(r->data, 0));
        m_header->SetFree(m_header->Free() + api::GetLe64(r->data, 8));
        return api::OK;
    default: return api::OK;
    }
}

// Puts back a mark's bitmap bytes and fixed fields, then the header's free count. A record without
// patch bytes comes from a table that undoes its rows itself, and one from before a Drop has no
// row left: both move only the header.
api::status_t CmsRegionRows::RollbackMark(CmsTrCtx* tr, CmsUndoRecord* r) {
    const uint8_t* d = r->data;
    const uint32_t at = api::GetLe32(d, kMarkPatchAt), n = api::GetLe32(d, kMarkPatchLen);
    if (n && RowsLive(r)) {
        CmsRow found{};
        CmsNodeRef ref{};
        api::status_t st = m_table->FindAt(tr, {REFS_REGION_KEY_BYTES, d, 0, nullptr}, 0, &found, &ref, nullptr);
        if (st) return st;
        // The patch has to lie in the bitmap of the row as it is now. The length is compared with
        // at first, so the subtraction cannot wrap.
        if (at < REFS_REGION_VALUE_BYTES || found.valueLength < at || found.valueLength - at < n)
            st = REFS_REGION_DAMAGED;
        if (!st) st = Grow(found.valueLength);
        if (!st) std::memcpy(m_buf, found.value, found.valueLength);
        tr->ReleaseNodeRef(&ref);
        if (st) return st;
        // Everything after the key is restored: free count, flags and stamp as they were before
        // the mark.
        std::memcpy(m_buf + REFS_REGION_KEY_BYTES, d + kMarkFixedAt, REFS_REGION_VALUE_BYTES - REFS_REGION_KEY_BYTES);
        std::memcpy(m_buf + at, d + kMarkBytes, n);
        if ((st = m_table->Update(tr, RowOfValue(m_buf, found.valueLength)))) return st;
    }
    // Allocating 6 free clusters stored 6, which is added back; freeing 6 stored -6.
    m_header->SetFree(m_header->Free() + api::GetLe64(d, kMarkFreeAt));
    return api::OK;
}

// Makes m_buf at least this large. Its old contents are not carried over, and views into it end
// here. The old buffer is freed only once the new one exists, so a failure leaves it usable.
api::status_t CmsRegionRows::Grow(uint32_t bytes) {
    if (bytes <= m_bufBytes) return api::OK;
    uint8_t* p = static_cast<uint8_t*>(m_memMgr->Alloc(bytes, 0));
    if (!p) return api::ERR_NOMEMORY;
    if (m_buf) m_memMgr->Free(m_buf);
    m_buf = p;
    m_bufBytes = bytes;
    return api::OK;
}

// The lookup the other methods build on. On success the row is a view into m_buf, valid until the
// next call that fills the buffer, and next is not set. On REFS_NOT_FOUND next is the first
// cluster of the following row, or kNoRow. forUpdate asks the table for a node that can be
// changed.
api::status_t CmsRegionRows::RowAt(CmsTrCtx* tr, uint64_t c, RefsRegionView* row, uint32_t* bytes, uint64_t* next,
                                   bool forUpdate) {
    uint8_t key[REFS_REGION_KEY_BYTES];
    api::PutLe64(key, c);
    // The search is by cluster alone, so the key's count half is zero.
    api::PutLe64(key + 8, 0);
    const CmsRow k{REFS_REGION_KEY_BYTES, key, 0, nullptr};
    CmsRow found{};
    CmsNodeRef ref{};
    // In-memory tables have no nodes to copy (and read search flags as
    // comparison flags).
    const bool update = forUpdate && !(m_table->flags & REFS_TABLE_IN_MEMORY);
    api::status_t st = m_table->FindAt(tr, k, update ? REFS_SEEK_UPDATE : 0, &found, &ref, nullptr);
    if (st == api::OK) {
        // The row is read from a copy: the node goes back at once.
        const api::status_t g = Grow(found.valueLength);
        if (!g && found.valueLength) std::memcpy(m_buf, found.value, found.valueLength);
        // Only the key's leading bytes are compared with the value's.
        uint8_t keyCopy[REFS_REGION_KEY_BYTES] = {};
        const uint32_t keyLength = std::min<uint32_t>(found.keyLength, REFS_REGION_KEY_BYTES);
        // The key lives in the node as well, so it is copied before the reference is released.
        if (found.key && keyLength) std::memcpy(keyCopy, found.key, keyLength);
        const bool keyed = found.key != nullptr;
        tr->ReleaseNodeRef(&ref);
        // Tested only after the release, so a failed Grow does not keep the node.
        if (g) return g;
        *bytes = found.valueLength;
        // The key is compared as well: a row filed under a key other than its own start and count
        // is damage.
        if ((st = RefsParseRegionRow(m_buf, found.valueLength, row, keyed ? keyCopy : nullptr, keyLength))) return st;
        // The table answered for c: the row must hold it.
        if (c < row->first || c - row->first >= row->clusters) return REFS_REGION_DAMAGED;
        return api::OK;
    }
    if (st != REFS_NOT_FOUND) return st;
    *next = kNoRow;
    st = m_table->GetNextFrom(tr, k, REFS_STEP_FORWARD, &found, &ref, nullptr);
    if (st == REFS_NOT_FOUND || st == REFS_END_OF_WALK) return REFS_NOT_FOUND;
    if (st) return st;
    const bool shortRow = found.valueLength < 8;
    const uint64_t first = shortRow ? 0 : api::GetLe64(found.value, 0);
    tr->ReleaseNodeRef(&ref);
    // The row after a gap must start past c. Callers go on from next, so a smaller value would
    // send their loops back.
    if (shortRow || first <= c) return REFS_REGION_DAMAGED;
    *next = first;
    return REFS_NOT_FOUND;
}

// Builds the value in a buffer of its own, inserts it and, if counted, adds the row to the header.
// Callers pass counted as false when the clusters are in the header already, as SplitRegion does
// for its pieces.
api::status_t CmsRegionRows::CreateRegion(CmsTrCtx* tr, const RefsRange& range, uint16_t rowFlags,
                                          uint32_t createFlags, const RefsRange* marked, uint16_t stamp,
                                          bool counted) {
    uint32_t bytes = 0;
    if (api::status_t st = RefsRegionValueBytes(range.length, rowFlags, &bytes)) return st;
    if (range.start > UINT64_MAX - range.length) return REFS_INVALID_PARAMETER;
    uint8_t* value = static_cast<uint8_t*>(m_memMgr->Alloc(bytes, 0));
    if (!value) return api::ERR_NOMEMORY;
    // Flags that exist only in memory are not taken over from the caller; a cached row gets its
    // dirty flag just below.
    api::status_t st = RefsFillRegionRow(value, bytes, range, rowFlags & ~REFS_REGION_MEMORY_FLAGS, createFlags,
                                         marked, stamp);
    if (st == api::OK && m_cache) api::PutLe16(value + 18, uint16_t(api::GetLe16(value, 18) | REFS_REGION_DIRTY));
    RefsRegionView row;
    // Reading the row back checks what was built and yields the view its free count is taken from.
    if (st == api::OK) st = RefsParseRegionRow(value, bytes, &row);
    CmsUndoRecord* undo = nullptr;
    // To undo an insert the key is enough; the row is just deleted again.
    if (st == api::OK && !(undo = RowUndo(tr, rowundo::kInserted, value, REFS_REGION_KEY_BYTES)))
        st = api::ERR_NOMEMORY;
    if (st == api::OK) {
        st = m_table->Insert(tr, RowOfValue(value, bytes), REFS_INSERT_REWRITE, 0, nullptr, nullptr);
        if (st == REFS_KEY_EXISTS) st = REFS_NAME_COLLISION;
        st = rowundo::Settle(tr, undo, st);
    }
    if (st == api::OK) {
        if (counted) {
            const uint64_t freeClusters = RefsRegionFreeClusters(row);
            // The undo record comes first, so if it cannot be had the header stays unchanged.
            st = CountUndo(tr, int64_t(range.length), int64_t(freeClusters));
            if (st == api::OK) {
                m_header->SetTotal(m_header->Total() + range.length);
                m_header->SetFree(m_header->Free() + freeClusters);
            }
        }
    }
    m_memMgr->Free(value);
    return st;
}

// Marks row by row from the start of the range. With wholeRange false it stops after the first
// row. A gap ends the walk without an error: for [100, 300) and a single row [0, 200), marked is
// 100 and the result is OK. When a later row fails, earlier ones stay marked, with their undo
// records pushed.
api::status_t CmsRegionRows::MarkRange(CmsTrCtx* tr, const RefsRange& range, bool allocate, bool wholeRange,
                                       uint16_t stamp, uint64_t* marked) {
    *marked = 0;
    if (!range.length || range.start > UINT64_MAX - range.length) return REFS_NOTHING_MARKED;
    const uint64_t end = range.start + range.length;
    uint64_t cur = range.start;
    api::status_t st = api::OK;
    do {
        RefsRegionView row;
        uint32_t bytes = 0;
        uint64_t next = kNoRow;
        st = RowAt(tr, cur, &row, &bytes, &next);
        if (st == REFS_NOT_FOUND) {
            st = api::OK;
            break;
        }
        if (st) break;
        if (!row.bitmap) {
            st = REFS_NOT_SUPPORTED;
            break;
        }
        // B+ tables keep their own row undo: only the count is recorded.
        const uint64_t from = cur - row.first, count = std::min(end - cur, row.clusters - from);
        const uint32_t bitmapAt = static_cast<uint32_t>(row.bitmap - m_buf);
        const uint32_t lo = static_cast<uint32_t>(from / 8), hi = static_cast<uint32_t>((from + count + 7) / 8);
        const uint32_t patch = (m_table->flags & REFS_TABLE_IN_MEMORY) ? hi - lo : 0;
        CmsUndoRecord* undo = tr ? NewRecord(tr, kUndoMarked, kMarkBytes + patch) : REFS_UNDO_DUMMY;
        if (!undo) {
            st = api::ERR_NOMEMORY;
            break;
        }
        if (undo != REFS_UNDO_DUMMY) {
            // Saved before RefsMarkRegionRow runs, because that changes the bits and fields right
            // in m_buf.
            std::memcpy(undo->data, m_buf, REFS_REGION_KEY_BYTES);
            api::PutLe32(undo->data + kMarkPatchAt, patch ? bitmapAt + lo : 0);
            api::PutLe32(undo->data + kMarkPatchLen, patch);
            std::memcpy(undo->data + kMarkFixedAt, m_buf + REFS_REGION_KEY_BYTES,
                        REFS_REGION_VALUE_BYTES - REFS_REGION_KEY_BYTES);
            if (patch) std::memcpy(undo->data + kMarkBytes, m_buf + bitmapAt + lo, patch);
        }
        uint64_t overlap = 0, changed = 0;
        st = RefsMarkRegionRow(m_buf, row, {cur, end - cur}, allocate, stamp, &overlap, &changed);
        if (m_cache) api::PutLe16(m_buf + 18, uint16_t(api::GetLe16(m_buf, 18) | REFS_REGION_DIRTY));
        // The marks are so far only in the buffer copy; this stores them in the table.
        if (st == api::OK) st = m_table->Update(tr, RowOfValue(m_buf, bytes));
        if (st) {
            st = rowundo::Settle(tr, undo, st);   // the record is dropped
            break;
        }
        const uint64_t f = m_header->Free();
        // The header's count stops at zero. The amount really moved is what gets recorded, so a
        // rollback adds back exactly that much.
        const uint64_t moved = allocate ? std::min(f, changed) : changed;
        if (undo != REFS_UNDO_DUMMY) api::PutLe64(undo->data + kMarkFreeAt, allocate ? moved : uint64_t(0) - moved);
        if (tr) tr->PushUndoRecord(undo, nullptr, nullptr);
        m_header->SetFree(allocate ? f - moved : f + moved);
        *marked += overlap;
        // A successful mark covers at least one cluster, so the loop moves on each time.
        cur += overlap;
    } while (wholeRange && cur < end);
    if (st == api::OK && *marked == 0) return REFS_NOTHING_MARKED;
    return st;
}

// Makes the range used wherever rows exist, and accepts clusters that are used already. Without a
// parent, gaps are passed over.
api::status_t CmsRegionRows::MarkRangeUsed(CmsTrCtx* tr, const RefsRange& range, uint16_t stamp) {
    if (!range.length || range.start > UINT64_MAX - range.length) return REFS_INVALID_PARAMETER;
    const uint64_t end = range.start + range.length;
    for (uint64_t c = range.start; c < end;) {
        RefsRegionView row;
        uint32_t bytes = 0;
        uint64_t next = kNoRow;
        api::status_t st = RowAt(tr, c, &row, &bytes, &next);
        if (st == REFS_NOT_FOUND) {
            // The parent hands these clusters out: nothing here can take them.
            if (m_hasParent) return REFS_NOTHING_MARKED;
            if (next == kNoRow) break;
            c = next;
            continue;
        }
        if (st) return st;
        const uint64_t stop = std::min(end, row.first + row.clusters);
        if (!row.bitmap) {
            // A free row without bitmap cannot hold a partly used state; one that is used already
            // needs nothing.
            if (RefsRegionFreeClusters(row)) return REFS_NOT_SUPPORTED;
            c = stop;
            continue;
        }
        // Used clusters at c are stepped over in one go; the rest of the
        // row up to stop is marked (clusters used already stay so).
        c += GetSetRunLength(row.bitmap, c - row.first, stop - c);
        if (c >= stop) continue;
        uint64_t marked = 0;
        // The piece ends inside this row, so one row is enough. The call refills m_buf, and row
        // must not be read after it.
        if ((st = MarkRange(tr, {c, stop - c}, true, false, stamp, &marked))) return st;
        c += marked;
    }
    return api::OK;
}

api::status_t CmsRegionRows::IsAllocated(CmsTrCtx* tr, const RefsRange& range, bool* used) {
    *used = false;
    if (!range.length) return api::OK;
    // An end past the 64-bit range is cut off instead of refused.
    const uint64_t end = range.start > UINT64_MAX - range.length ? UINT64_MAX : range.start + range.length;
    uint64_t cur = range.start;
    while (cur < end) {
        RefsRegionView row;
        uint32_t bytes = 0;
        uint64_t next = kNoRow;
        const api::status_t st = RowAt(tr, cur, &row, &bytes, &next);
        if (st == REFS_NOT_FOUND) {
            // Without a parent nobody hands these clusters out: used.
            if (!m_hasParent) {
                *used = true;
                return api::OK;
            }
            // The parent answers for this gap. If no row follows, next is kNoRow and the loop
            // ends.
            cur = next;
            continue;
        }
        if (st) return st;
        if (RefsRegionAnyUsed(row, {cur, end - cur})) {
            *used = true;
            return api::OK;
        }
        cur = row.first + row.clusters;
    }
    return api::OK;
}

api::status_t CmsRegionRows::RowStartingAt(CmsTrCtx* tr, uint64_t first, RefsRegionView* row, uint32_t* bytes) {
    uint64_t next = kNoRow;
    if (api::status_t st = RowAt(tr, first, row, bytes, &next)) return st;
    // RowAt also finds a row that merely contains first; here that counts as not found.
    return row->first == first ? api::OK : REFS_NOT_FOUND;
}

// Removes the row and leaves the header's counts alone, so a caller that gives up the clusters has
// to adjust them.
api::status_t CmsRegionRows::DeleteRegion(CmsTrCtx* tr, uint64_t first) {
    RefsRegionView row;
    uint32_t bytes = 0;
    if (api::status_t st = RowStartingAt(tr, first, &row, &bytes)) return st;
    return EraseRow(tr, m_buf, bytes);
}

api::status_t CmsRegionRows::EraseRow(CmsTrCtx* tr, const uint8_t* value, uint32_t bytes) {
    // The undo record takes the whole value, since a rollback has to insert the row again.
    CmsUndoRecord* undo = RowUndo(tr, rowundo::kDeleted, value, bytes);
    if (!undo) return api::ERR_NOMEMORY;
    uint8_t key[REFS_REGION_KEY_BYTES];
    std::memcpy(key, value, REFS_REGION_KEY_BYTES);
    return rowundo::Settle(tr, undo, m_table->Delete(tr, {REFS_REGION_KEY_BYTES, key, 0, nullptr}, 0));
}

// Replaces one row by up to three, cut at the ends of sub: row [0, 100) and sub [20, 50) give [0,
// 20), [20, 50) and [50, 100). sub must lie within a single row. Cluster states, the stamp and the
// excluded flag carry over, and the header's counts stay the same.
api::status_t CmsRegionRows::SplitRegion(CmsTrCtx* tr, const RefsRange& sub, bool lastBitmap) {
    if (!sub.length || sub.start > UINT64_MAX - sub.length) return REFS_INVALID_PARAMETER;
    RefsRegionView row;
    uint32_t bytes = 0;
    uint64_t next = kNoRow;
    api::status_t st = RowAt(tr, sub.start, &row, &bytes, &next);
    if (st) return st;
    const uint64_t s = row.first, e = row.first + row.clusters, a = sub.start, b = sub.start + sub.length;
    if (b > e) return REFS_INVALID_PARAMETER;
    if (a == s && b == e) return api::OK;
    // The old row's image: its undo and the source of the pieces' bits.
    uint8_t* old = static_cast<uint8_t*>(m_memMgr->Alloc(bytes, 0));
    if (!old) return api::ERR_NOMEMORY;
    // Creating and marking the pieces reads other rows into m_buf, so the old row needs a buffer
    // of its own.
    std::memcpy(old, m_buf, bytes);
    RefsRegionView src;
    (void)RefsParseRegionRow(old, bytes, &src);
    if ((st = EraseRow(tr, old, bytes))) {
        m_memMgr->Free(old);
        return st;
    }
    const RefsRange pieces[3] = {{s, a - s}, {a, b - a}, {b, e - b}};
    for (const RefsRange& piece : pieces) {
        // Empty pieces are left out, as when sub starts at the row's start. After an error the
        // rest is skipped too, but old is still freed.
        if (!piece.length || st) continue;
        uint64_t used = piece.length;
        if (src.bitmap) used = CountSetBits(src.bitmap, piece.start - s, piece.length);
        else if (RefsRegionFreeClusters(src)) used = 0;
        // A piece in one state needs no bitmap. A mixed one does, and with lastBitmap the piece at
        // the row's end gets one too if its size allows.
        const bool mixed = used && used < piece.length;
        const bool bitmap = mixed || (lastBitmap && piece.start + piece.length == e &&
                                      piece.length <= REFS_REGION_MAX_BITMAP_CLUSTERS);
        const uint16_t flags = (bitmap ? REFS_REGION_BITMAP : REFS_REGION_NO_BITMAP) | (src.flags & REFS_REGION_EXCLUDED);
        // Created all used, then the free clusters cleared: the piece keeps
        // every cluster's state and the header's counts stay right.
        st = CreateRegion(tr, piece, flags, used == piece.length ? REFS_REGION_CREATE_USED : 0, nullptr, src.stamp,
                          false);
        if (st || !bitmap || !src.bitmap || !mixed) continue;
        // A mixed piece has just been created all free. The old bits are walked in runs of one
        // state, and the used runs are marked in the new row.
        for (uint64_t i = 0; i < piece.length && st == api::OK;) {
            const uint64_t off = piece.start - s + i;
            const bool set = TestBit(src.bitmap, off);
            const uint64_t run = set ? GetSetRunLength(src.bitmap, off, piece.length - i)
                                     : GetClearRunLength(src.bitmap, off, piece.length - i);
            uint64_t marked = 0;
            if (set) st = MarkPiece(tr, {piece.start + i, run}, &marked);
            // At least one cluster per step, so a run of zero cannot stall the loop.
            i += std::max<uint64_t>(run, 1);
        }
    }
    m_memMgr->Free(old);
    return st;
}

api::status_t CmsRegionRows::MarkPiece(CmsTrCtx* tr, const RefsRange& range, uint64_t* marked) {
    // A new piece's clusters taken: its free count falls with the row's, the
    // header's stays (these clusters were used before the split).
    const uint64_t f = m_header->Free();
    // The stamp of 0 is not stored, because an allocation writes none.
    const api::status_t st = MarkRange(tr, range, true, false, 0, marked);
    const uint64_t moved = f - m_header->Free();
    if (st == api::OK && moved) {
        // MarkRange has recorded +moved for a rollback and this records -moved, so the two cancel.
        // With 500 free in the header and 30 marked, the count drops to 470 and is set back to
        // 500; undoing both records ends at 500 too.
        if (api::status_t u = CountUndo(tr, 0, int64_t(moved))) return u;
        m_header->SetFree(f);
    }
    return st;
}

// Stores a complete row, in place if key and size match, otherwise by replacing the row that holds
// its first cluster. The header's counts are not adjusted.
api::status_t CmsRegionRows::PutRow(CmsTrCtx* tr, const uint8_t* value, uint32_t bytes) {
    if (bytes < REFS_REGION_VALUE_BYTES) return REFS_INVALID_PARAMETER;
    // The rows found below are read into m_buf: a value there would change
    // under the call.
    if (m_buf && value < m_buf + m_bufBytes && m_buf < value + bytes) return REFS_INVALID_PARAMETER;
    const uint64_t first = api::GetLe64(value, 0), count = api::GetLe64(value, 8);
    RefsRegionView row;
    uint32_t oldBytes = 0;
    uint64_t next = kNoRow;
    api::status_t st = RowAt(tr, first, &row, &oldBytes, &next);
    // In place only at the same size: a row taking or losing its bitmap
    // changes size, which the table's update refuses; it is replaced below.
    if (st == api::OK && oldBytes == bytes && !std::memcmp(m_buf, value, REFS_REGION_KEY_BYTES)) {
        // The record keeps the old row's full value, taken from m_buf before the update.
        CmsUndoRecord* undo = RowUndo(tr, rowundo::kReplaced, m_buf, oldBytes);
        if (!undo) return api::ERR_NOMEMORY;
        return rowundo::Settle(tr, undo, m_table->Update(tr, RowOfValue(value, bytes)));
    }
    if (st != api::OK && st != REFS_NOT_FOUND) return st;
    // A row holding first with another shape (the new row is a part of a
    // split) makes way; the row must not reach into the row after it.
    if (st == api::OK) {
        const uint64_t rowEnd = row.first + row.clusters;
        RefsRegionView after;
        uint32_t afterBytes = 0;
        uint64_t afterNext = kNoRow;
        if (rowEnd < UINT64_MAX) {
            // The row in the way is to be erased, so the limit for the new one is the row after
            // it.
            const api::status_t a = RowAt(tr, rowEnd, &after, &afterBytes, &afterNext);
            if (a == api::OK) next = after.first;
            else if (a == REFS_NOT_FOUND) next = afterNext;
            else return a;
        } else {
            next = kNoRow;
        }
        // The lookup above may have overwritten m_buf, and EraseRow needs the old row's value
        // there for its undo record.
        if ((st = RowAt(tr, first, &row, &oldBytes, &afterNext))) return st;
        // A row at 100 with the next at 150 may have up to 50 clusters. This is tested before the
        // erase, so a refused row changes nothing.
        if (next != kNoRow && count > next - first) return REFS_OVERLAP;
        if ((st = EraseRow(tr, m_buf, oldBytes))) return st;
    } else if (next != kNoRow && count > next - first) {
        return REFS_OVERLAP;
    }
    CmsUndoRecord* undo = RowUndo(tr, rowundo::kInserted, value, REFS_REGION_KEY_BYTES);
    if (!undo) return api::ERR_NOMEMORY;
    st = m_table->Insert(tr, RowOfValue(value, bytes), REFS_INSERT_REWRITE, 0, nullptr, nullptr);
    if (st == REFS_KEY_EXISTS) st = REFS_OVERLAP;
    return rowundo::Settle(tr, undo, st);
}

// Adds flags without clearing any, and keeps the stamp if none is given. Key and size stay the
// same, so PutRow updates the row in place. A cached row becomes dirty.
api::status_t CmsRegionRows::ChangeRow(CmsTrCtx* tr, uint64_t first, uint16_t addFlags, const uint16_t* stamp) {
    RefsRegionView row;
    uint32_t bytes = 0;
    api::status_t st = RowStartingAt(tr, first, &row, &bytes);
    if (st) return st;
    // PutRow reads the row again into the buffer: the new value is a copy.
    auto* value = static_cast<uint8_t*>(m_memMgr->Alloc(bytes, 0));
    if (!value) return api::ERR_NOMEMORY;
    std::memcpy(value, m_buf, bytes);
    api::PutLe16(value + 18, uint16_t(row.flags | addFlags | (m_cache ? REFS_REGION_DIRTY : 0)));
    if (stamp) api::PutLe16(value + 22, *stamp);
    st = PutRow(tr, value, bytes);
    m_memMgr->Free(value);
    return st;
}

// first may be any cluster of the row, not just its start.
api::status_t CmsRegionRows::SetDirty(CmsTrCtx* tr, uint64_t first, bool dirty) {
    RefsRegionView row;
    uint32_t bytes = 0;
    uint64_t next = kNoRow;
    api::status_t st = RowAt(tr, first, &row, &bytes, &next);
    if (st) return st;
    const uint16_t flags = api::GetLe16(m_buf, 18);
    // No change means no undo record, and the old state stored below can simply be the opposite of
    // the new one.
    if (bool(flags & REFS_REGION_DIRTY) == dirty) return api::OK;
    CmsUndoRecord* undo = RowUndo(tr, kUndoDirty, nullptr, REFS_REGION_KEY_BYTES + 1);
    if (!undo) return api::ERR_NOMEMORY;
    if (undo != REFS_UNDO_DUMMY) {
        std::memcpy(undo->data, m_buf, REFS_REGION_KEY_BYTES);
        undo->data[REFS_REGION_KEY_BYTES] = !dirty;
    }
    api::PutLe16(m_buf + 18, uint16_t(dirty ? flags | REFS_REGION_DIRTY : flags & ~REFS_REGION_DIRTY));
    return rowundo::Settle(tr, undo, m_table->Update(tr, RowOfValue(m_buf, bytes)));
}

// Finds the next row with free clusters that is not excluded, starting with the one holding start.
// The row found may begin before start.
api::status_t CmsRegionRows::FindFreeRegion(CmsTrCtx* tr, uint64_t start, uint64_t* first) {
    uint64_t cur = start;
    bool restarted = false;
    while (true) {
        RefsRegionView row;
        uint32_t bytes = 0;
        uint64_t next = kNoRow;
        const api::status_t st = RowAt(tr, cur, &row, &bytes, &next);
        if (st == api::OK && RefsRegionFreeClusters(row) && !(row.flags & REFS_REGION_EXCLUDED)) {
            *first = row.first;
            return api::OK;
        }
        if (st && st != REFS_NOT_FOUND) return st;
        const uint64_t after = st == api::OK ? row.first + row.clusters : next;
        if (after == kNoRow || after == UINT64_MAX) {
            // After the last row the search starts over once from cluster 0; reaching the end a
            // second time means no row qualifies.
            if (restarted) return REFS_DISK_FULL;
            restarted = true;
            cur = 0;
            continue;
        }
        cur = after;
    }
}

// Walks all rows from cluster 0 and computes the counts afresh. The header is written only at the
// end, so an unreadable or damaged row leaves the old counts in place. Its status goes to the
// caller, which can repair the table and call again.
api::status_t CmsRegionRows::Recount(CmsTrCtx* tr, uint64_t volumeClusters) {
    RefsRecount count;
    count.global = m_global;
    count.volumeClusters = volumeClusters;
    uint64_t cur = 0;
    while (true) {
        RefsRegionView row;
        uint32_t bytes = 0;
        uint64_t next = kNoRow;
        const api::status_t st = RowAt(tr, cur, &row, &bytes, &next);
        if (st == REFS_NOT_FOUND) {
            if (next == kNoRow) break;
            cur = next;
            continue;
        }
        if (st) return st;
        if (api::status_t a = count.Add(row)) return a;
        cur = row.first + row.clusters;
        // The row reaches the last possible value, so there is nothing left to look up after it.
        if (cur == UINT64_MAX) break;
    }
    m_header->SetTotal(count.Total());
    m_header->SetFree(count.free);
    return api::OK;
}

} // namespace VORN

// The key map: cluster bits in region-row layout, changed through the
// allocator's row cache and written back in a flush.
#include "fslib/refskeymap.h"
#include <algorithm>
#include <cstring>
#include "api/byteorder.h"
#include "fslib/bitfuncs.h"
#include "fslib/refscontainer.h"
#include "fslib/refsdamage.h"

namespace VORN {

namespace {
// Keeps one bit per cluster in region rows and tells whether a range has all or none of its bits
// set. RecordWrite turns a range into disk runs through the container table and hands them to
// ChangeBits, which gets the row into the cache, edits a copy and puts it back; Flush writes the
// cached rows out. Reads go through CurrentRow, which prefers the cache, so changes not yet
// flushed are seen. A gap here means that no bit is set, the reverse of the global allocator,
// where it means used.
constexpr uint64_t kNone = UINT64_MAX;
// Byte offsets of the 16-bit clear count and flags in a row's value.
constexpr uint32_t kFreeAt = 16, kFlagsAt = 18;
constexpr uint64_t kNoBacking = uint64_t{1} << 63;
} // namespace

// Works on the raw value of a row, which must have a bitmap and hold the whole range; otherwise it
// is refused before anything is written. The dirty flag is set even if no bit changes, so callers
// go by changed.
api::status_t RefsKeyMapSetBits(uint8_t* value, uint32_t bytes, const RefsRange& range, bool set, bool* changed) {
    *changed = false;
    RefsRegionView row;
    if (api::status_t st = RefsParseRegionRow(value, bytes, &row)) return st;
    // Subtracting instead of adding start and length keeps the test from overflowing.
    if (!row.bitmap || range.start < row.first || range.length > row.clusters ||
        range.start - row.first > row.clusters - range.length)
        return REFS_REGION_DAMAGED;
    uint8_t* bits = value + REFS_REGION_VALUE_BYTES;
    const uint64_t o = range.start - row.first, n = range.length;
    const uint64_t wasSet = CountSetBits(bits, o, n);
    uint64_t clear = row.free;
    if (set && wasSet != n) {
        SetBits(bits, o, n);
        // If none of the bits was set, the count just falls by n; otherwise the row is counted
        // again. In a clear row of 64, setting 8 bits gives 64 - 8 = 56. Setting 16 that include
        // those 8 finds wasSet 8, counts 16 set bits and gives 48.
        clear = wasSet ? row.clusters - CountSetBits(bits, 0, row.clusters) : clear - std::min(clear, n);
        *changed = true;
    } else if (!set && wasSet) {
        ClearBits(bits, o, n);
        clear = wasSet == n ? std::min(clear + n, row.clusters) : row.clusters - CountSetBits(bits, 0, row.clusters);
        *changed = true;
    }
    api::PutLe16(value + kFreeAt, uint16_t(clear));
    api::PutLe16(value + kFlagsAt, uint16_t(api::GetLe16(value, kFlagsAt) | REFS_REGION_DIRTY));
    return api::OK;
}

api::status_t CmsAvlKeyMap::Open(CmsTrCtx* tr, CmsTable* table, bool create) {
    if (api::status_t st = CmsAllocatorBase::Open(tr, table, 15, create)) return st;
    // Changes are made in cached rows only, so the cache must be on before the first one.
    SetCacheInUse(true);
    return api::OK;
}

// The row found is copied into RunBuffer and parsed again there, so row->bitmap points into the
// copy. The view lasts until RunBuffer is next used, and editing the copy changes nothing until it
// is put back.
api::status_t CmsAvlKeyMap::CurrentRow(CmsTrCtx* tr, uint64_t c, RefsRegionView* row, uint32_t* bytes,
                                       uint64_t* next) {
    uint64_t cacheNext = kNone, tableNext = kNone;
    api::status_t st = CacheRows()->Row(tr, c, row, bytes, &cacheNext);
    const uint8_t* from = CacheRows()->Buffer();
    if (st == REFS_NOT_FOUND) {
        st = ReadTableRow(tr, c, row, bytes, &tableNext);
        from = TableRows()->Buffer();
    }
    // The gap lasts to the nearer following row: 500 in the cache and 300 in the table give 300.
    // When a row is found, next is left alone.
    if (st == REFS_NOT_FOUND) *next = std::min(cacheNext, tableNext);
    if (st) return st;
    uint8_t* copy = RunBuffer(*bytes);
    if (!copy) return api::ERR_NOMEMORY;
    std::memcpy(copy, from, *bytes);
    return RefsParseRegionRow(copy, *bytes, row);
}

// Both answers start true and can only turn false, so both stay true for an empty range alone.
// After a failure they cover just the part walked.
api::status_t CmsAvlKeyMap::TestBits(CmsTrCtx* tr, const RefsRange& range, bool* all, bool* none) {
    *all = *none = true;
    if (range.start > UINT64_MAX - range.length) return REFS_INVALID_PARAMETER;
    const uint64_t end = range.start + range.length;
    for (uint64_t c = range.start; c < end;) {
        RefsRegionView row;
        uint32_t bytes = 0;
        uint64_t next = kNone;
        api::status_t st = CurrentRow(tr, c, &row, &bytes, &next);
        if (st == REFS_NOT_FOUND) {
            // Nothing recorded where no row is.
            *all = false;
            c = std::max(next, c + 1);
            continue;
        }
        if (st) return st;
        const uint64_t to = std::min(end, row.first + row.clusters), n = to - c;
        uint64_t set = 0;
        if (row.bitmap)
            set = CountSetBits(row.bitmap, c - row.first, n);
        else
            set = row.free ? 0 : n;
        // A row without bitmap counts as all set or all clear, depending on whether its free count
        // is zero.
        if (set != n) *all = false;
        if (set) *none = false;
        c = to;
    }
    return api::OK;
}

// Clearing bits in a gap creates a row too. A failure leaves the earlier pieces changed;
// RecordWrite undoes them by its rollback.
api::status_t CmsAvlKeyMap::ChangeBits(CmsTrCtx* tr, const RefsRange& disk, bool set, bool* changed) {
    *changed = false;
    if (disk.start > UINT64_MAX - disk.length) return REFS_INVALID_PARAMETER;
    const uint64_t end = disk.start + disk.length;
    for (uint64_t c = disk.start; c < end;) {
        const uint64_t chunk = std::min<uint64_t>(end - c, REFS_REGION_MAX_BITMAP_CLUSTERS);
        RefsRegionView row;
        uint32_t bytes = 0;
        uint64_t next = kNone;
        api::status_t st = CurrentRow(tr, c, &row, &bytes, &next);
        if (st == REFS_NOT_FOUND) {
            // A gap holds no recorded cluster: a clear row over it first.
            st = CacheRows()->CreateRegion(tr, {c, std::min(chunk, next - c)}, REFS_REGION_BITMAP, 0, nullptr,
                                           NewStamp(), false);
        }
        if (st) return st;
        RefsRange taken{};
        if ((st = EnsureCachedRegion(tr, {c, chunk}, &taken))) return st;
        // Read again, since the calls above may have put a different row over c into the cache.
        if ((st = CurrentRow(tr, c, &row, &bytes, &next))) return st;
        // This is the buffer CurrentRow has just filled, so nothing that uses RunBuffer may come
        // between the two lines.
        uint8_t* value = RunBuffer(bytes);
        const RefsRange piece{c, std::min(end, row.first + row.clusters) - c};
        bool moved = false;
        if ((st = RefsKeyMapSetBits(value, bytes, piece, set, &moved))) return st;
        if ((st = CacheRows()->PutRow(tr, value, bytes))) return st;
        if (moved) {
            *changed = true;
            const uint16_t clear = api::GetLe16(value, kFreeAt);
            // A cache of uniform rows: one it cannot take is simply not known.
            if (!clear || clear == row.clusters) (void)m_ranges.AddRun(tr, {row.first, row.clusters});
        }
        c = piece.start + piece.length;
    }
    return api::OK;
}

// A failure on any piece rolls back to the mark, so the pieces before it do not stay recorded.
// data holds the range's clusters one after another; null means no checksums are stored.
api::status_t CmsAvlKeyMap::RecordWrite(CmsTrCtx* tr, const RefsRange& range, bool set, bool* changed,
                                        const uint8_t* data) {
    *changed = false;
    if (!range.length || range.start > UINT64_MAX - range.length) return REFS_INVALID_PARAMETER;
    CmsContainerTable* containers = Volume()->containers;
    if (api::status_t st = Enter(tr)) return st;
    CmsUndoRecord* mark = tr->UndoHead();
    api::status_t st = api::OK;
    for (uint64_t a = range.start, left = range.length; left && !st;) {
        RefsRange disk{a, left};
        uint32_t flags = 0;
        if (containers) {
            // The id lies above shift + 1 bits. With shift 4 and 16 clusters to a container,
            // address 0x43 is cluster 3 of container 2.
            const uint64_t id = a >> (containers->Shift() + 1);
            if ((st = containers->AcquireRecord(tr, {a, left}, &disk, nullptr, set, nullptr))) break;
            CmsContainerRecord* r = nullptr;
            if (!(st = containers->GetRecord(tr, id, &r, nullptr))) {
                flags = r->Flags();
                containers->ReleaseRecord(tr, id, nullptr);
            }
            // This release pairs with AcquireRecord and the one above with GetRecord. It runs
            // before st is looked at, so a failed GetRecord still gives up the first hold.
            containers->ReleaseRecord(tr, id, nullptr);
            if (st) break;
            // A zero length would leave a and left unchanged and the loop without end.
            if (!disk.length) {
                st = REFS_REGION_DAMAGED;
                break;
            }
        }
        // The piece's address and its place in data are saved before a and left move on, as the
        // checksums need them. Moving on first lets the continue below skip a piece.
        const uint64_t at = a, done = range.length - left;
        a += disk.length;
        left -= disk.length;
        // Marked containers and ones without backing record nothing.
        if ((flags & (REFS_CONTAINER_MARKED | REFS_CONTAINER_MARKED_ALT)) || (disk.start & kNoBacking)) continue;
        bool moved = false;
        st = ChangeBits(tr, disk, set, &moved);
        *changed = *changed || moved;
        if (!st && data && set && containers) {
            const uint32_t s = containers->Shift();
            const uint64_t clusterBytes = containers->ClusterBytes();
            st = containers->StoreChecksums(tr, at >> (s + 1), at & (containers->ContainerClusters() - 1),
                                            disk.length, data + done * clusterBytes);
        }
    }
    if (st) {
        (void)tr->Rollback(mark);
        *changed = false;
    }
    Leave(tr);
    return st;
}

// An unreadable node is not repaired here but reported to the volume's hook and answered as
// REFS_NO_GOOD_COPY.
api::status_t CmsAvlKeyMap::Flush(CmsTrCtx* tr) {
    api::status_t st = CmsAllocatorBase::Flush(tr);
    if (st == REFS_NODE_UNREADABLE) {
        st = REFS_NO_GOOD_COPY;
        RefsAllocVolume* v = Volume();
        if (v->damageReport) v->damageReport(v->damageContext, st);
    }
    // Only after a good flush, because a cached row may hold changes the table lacks.
    if (!st && CachedRows() > REFS_KEYMAP_CACHE_LIMIT) DropCache(tr);
    return st;
}

} // namespace VORN

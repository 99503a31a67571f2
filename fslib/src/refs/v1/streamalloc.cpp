// Physical blocks of a ReFS v1 stream: runs taken from the allocator and
// joined into the extent rows, and ranges handed back.
#include <cstring>
#include "api/byteorder.h"
#include "fslib/refs1allocator.h"
#include "fslib/refs1stream.h"
#include "fslib/refs1table.h"

namespace VORN {

namespace {

// The largest extent row: the schema's row limit.
constexpr uint32_t kSummedRoom = 4096;

struct RowBytes {
    explicit RowBytes(const CmsExtent1& e) {
        CmsExtent1 plain = e;
        plain.flags = 0;
        plain.kind = 0;
        plain.checksumBytes = 0;
        RefsBuildExtent1(plain, value);
    }
    CmsRow Row() const { return {16, value, REFS1_EXTENT_VALUE, value}; }
    CmsKey1 Key() const { return {16, value}; }
    uint8_t value[REFS1_EXTENT_VALUE];
};

api::status_t InsertRow(CmsTrCtx1* ctx, CmsTable1* rows, const CmsExtent1& e) {
    const RowBytes b(e);
    return rows->Insert(ctx, b.Row(), 50, 0, nullptr, nullptr);
}

api::status_t DeleteRow(CmsTrCtx1* ctx, CmsTable1* rows, const CmsExtent1& e) {
    const RowBytes b(e);
    return rows->Delete(ctx, b.Key(), 0);
}

// The row holding `block`, or REFS_NOT_FOUND.
api::status_t RowHolding(CmsTrCtx1* ctx, CmsTable1* rows, uint64_t block, CmsExtent1* out) {
    CmsExtentTableSource1 source(ctx, rows);
    return source.AtOrBefore(block, out);
}

} // namespace

api::status_t RefsAllocateStreamRange1(CmsTrCtx1* ctx, CmsTable1* rows, CmsAllocator* allocator, uint64_t owner,
                                       uint64_t first, uint64_t count) {
    if (!ctx || !rows || !allocator || first >= REFS1_EXTENT_END || count > REFS1_EXTENT_END - first)
        return REFS_INVALID_PARAMETER;
    while (count) {
        CmsPageRange1 got{};
        const uint64_t want = count < REFS1_STREAM_RUN_LIMIT ? count : REFS1_STREAM_RUN_LIMIT;
        if (api::status_t st = allocator->Allocate(ctx, &got, {0, want}, owner, false, nullptr)) {
            // Room that waits for the next checkpoints: the operation takes
            // them and runs again.
            if (st == REFS_DISK_FULL && allocator->Host()->PendingPages()) return REFS_LOG_FULL;
            return st;
        }
        if (!got.count || got.count > count) return REFS_DISK_FULL;
        const CmsExtent1 run{first, got.count, got.first};
        CmsExtent1 row = run;
        CmsExtent1 before{};
        api::status_t st = first ? RowHolding(ctx, rows, first - 1, &before) : REFS_NOT_FOUND;
        if (st == api::OK && RefsExtentMergesAfter1(before, run)) {
            if ((st = DeleteRow(ctx, rows, before))) return st;
            row = {before.virtualStart, before.length + run.length, before.physicalStart};
        } else if (st && st != REFS_NOT_FOUND) {
            return st;
        }
        CmsExtent1 after{};
        st = RowHolding(ctx, rows, run.virtualStart + run.length, &after);
        if (st == api::OK && RefsExtentMergesBefore1(run, after)) {
            if ((st = DeleteRow(ctx, rows, after))) return st;
            row.length += after.length;
        } else if (st && st != REFS_NOT_FOUND) {
            return st;
        }
        if ((st = InsertRow(ctx, rows, row))) return st;
        first += got.count;
        count -= got.count;
    }
    return api::OK;
}

api::status_t RefsFreeStreamRange1(CmsTrCtx1* ctx, CmsTable1* rows, CmsAllocator* allocator, uint64_t owner,
                                   uint64_t unit, uint64_t first, uint64_t count) {
    if (!ctx || !rows || !allocator) return REFS_INVALID_PARAMETER;
    uint64_t from = 0, n = 0;
    if (!RefsRoundFreeRange1(first, count, unit, &from, &n)) return api::OK;
    const uint64_t end = from + n;
    uint64_t at = from;
    while (at < end) {
        CmsExtentTableSource1 source(ctx, rows);
        CmsExtent1 row{};
        api::status_t st = source.AtOrBefore(at, &row);
        if (st == REFS_NOT_FOUND) {
            st = source.After(at, &row);
            if (st == REFS_END_OF_WALK) return api::OK;
            if (!st && row.virtualStart <= at) return REFS_DISK_CORRUPT;
        }
        if (st) return st;
        if (row.virtualStart >= end) return api::OK;
        const CmsExtentCut1 cut = RefsCutExtent1(row, from, n);
        if (!cut.freed.length) return REFS_DISK_CORRUPT; // the row overlaps yet nothing is cut
        // The parts kept keep the checksums of their blocks: both values are
        // built (and the stored checksums checked) before the row changes.
        struct Kept {
            uint8_t value[kSummedRoom];
            uint32_t length = 0;
        } kept[2];
        const CmsExtent1* parts[2] = {cut.keepHead ? &cut.head : nullptr, cut.keepTail ? &cut.tail : nullptr};
        CmsRowBuffer stored(rows->GetMemoryManager());
        if (row.flags & REFS1_EXTENT_CHECKSUMS) {
            const RowBytes b(row);
            if ((st = rows->FindRow(ctx, b.Key(), &stored, 0))) return st == REFS_NOT_FOUND ? REFS_DISK_CORRUPT : st;
        }
        for (int i = 0; i < 2; ++i) {
            if (!parts[i]) continue;
            if (!(row.flags & REFS1_EXTENT_CHECKSUMS)) {
                RowBytes b(*parts[i]);
                std::memcpy(kept[i].value, b.value, REFS1_EXTENT_VALUE);
                kept[i].length = REFS1_EXTENT_VALUE;
            } else {
                const CmsRow& r = stored.View();
                if ((st = RefsCarryDataChecksums1(r.value, r.valueLength, row, *parts[i], kept[i].value,
                                                  sizeof(kept[i].value), &kept[i].length)))
                    return st;
            }
        }
        if ((st = DeleteRow(ctx, rows, row))) return st;
        for (int i = 0; i < 2; ++i) {
            if (!parts[i]) continue;
            if ((st = rows->Insert(ctx, {16, kept[i].value, kept[i].length, kept[i].value}, 50, 0, nullptr, nullptr)))
                return st;
        }
        if ((st = allocator->Free(ctx, {cut.freed.physicalStart, cut.freed.length}, owner, nullptr))) return st;
        // The last checkpoint may still name these clusters as the file's:
        // not handed out (nor trimmed) before the next one is on the disk.
        // An operation rolled back keeps them the file's: not pending then.
        if ((st = allocator->Host()->FreeVolumeRange(ctx, cut.freed.physicalStart, cut.freed.length, true)))
            return st;
        at = cut.freed.virtualStart + cut.freed.length;
    }
    return api::OK;
}

} // namespace VORN

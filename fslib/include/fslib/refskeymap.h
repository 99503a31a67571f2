// The ReFS v3 volume's key map: a cluster bitmap table whose rows have the
// layout of the allocators' region rows (a set bit: a cluster written), its
// rows cached in memory and written back in a flush. Writes and trims of
// clusters in containers that are not marked set or clear their bits.
#pragma once
#include <cstdint>
#include "fslib/refsallocator.h"
#include "fslib/refsrangetable.h"

namespace VORN {

// Sets or clears range in the bitmap row value (bytes long, its key
// leading it): *changed when a bit moved. The row's count of clear bits
// follows and it is marked changed (REFS_REGION_DIRTY) either way. A row
// without bitmap, or a range not inside the row: REFS_REGION_DAMAGED.
api::status_t RefsKeyMapSetBits(uint8_t* value, uint32_t bytes, const RefsRange& range, bool set, bool* changed);

// Rows of more cached rows than this are dropped after a flush.
inline constexpr uint32_t REFS_KEYMAP_CACHE_LIMIT = 10000;

class CmsAvlKeyMap final : public CmsAllocatorBase {
public:
    // volume: its container table names the clusters writes are recorded
    // for (null: they are disk clusters already).
    CmsAvlKeyMap(api::IMemoryManager* mm, RefsAllocVolume* volume, uint32_t groupClusters)
        : CmsAllocatorBase(mm, volume, nullptr, false, false, groupClusters, 1), m_ranges(mm, CmsRangeTable::kLinear) {}

    // Over the opened table; its rows are cached from here on.
    api::status_t Open(CmsTrCtx* tr, CmsTable* table, bool create);
    // Sets or clears the bits of a disk range row by row: clusters without
    // a row get a clear bitmap row first, rows without bitmap are made
    // bitmap rows (at most 65535 clusters a row). *changed: a bit moved.
    // A row whose bits all became equal adds its range to UniformRanges().
    api::status_t ChangeBits(CmsTrCtx* tr, const RefsRange& disk, bool set, bool* changed);
    // Whether every cluster of range has its bit set (*all) or none (*none).
    api::status_t TestBits(CmsTrCtx* tr, const RefsRange& range, bool* all, bool* none);
    // A write (set) or trim (clear) of a container range: translated
    // through the container table (a use counted when setting); a marked
    // container, or one without backing, records nothing. With data (the
    // range's clusters) a write also keeps the data's checksums in each
    // container's record (StoreChecksums). Rolled back whole on failure.
    api::status_t RecordWrite(CmsTrCtx* tr, const RefsRange& range, bool set, bool* changed,
                              const uint8_t* data = nullptr);
    // Writes the changed rows back; an unreadable node becomes
    // REFS_NO_GOOD_COPY (the volume's hook hears it). A cache of more than
    // REFS_KEYMAP_CACHE_LIMIT rows is emptied afterwards. It runs whenever
    // called, as the allocators' flushes do: the caller chooses when.
    api::status_t Flush(CmsTrCtx* tr) override;
    void ClearRows(CmsTrCtx* tr) { DropCache(tr); }
    uint32_t CachedRows() { return Cache().Rows().Count(); }
    CmsRangeTable& UniformRanges() { return m_ranges; }

private:
    // The row holding c (cache, else table), copied into the run buffer;
    // REFS_NOT_FOUND with *next for a gap.
    api::status_t CurrentRow(CmsTrCtx* tr, uint64_t c, RefsRegionView* row, uint32_t* bytes, uint64_t* next);

    CmsRangeTable m_ranges;
};

} // namespace VORN

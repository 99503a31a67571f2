// Region rows of the v1 allocators.
#include <cstring>
#include "fslib/bitfuncs.h"
#include "fslib/refs1region.h"
#include "fslib/refsstatus.h"

namespace VORN {

// Sizes, builds and checks region values: a header with counts, followed by a bitmap in which a
// clear bit is a free unit. RefsRegionValueBytes1 gives the room that RefsBuildRegion1 fills, and
// UpdateLongest rescans the bitmap to renew the stored longest free run. Bitmaps are padded to 8
// bytes, so 100 units need 13 bytes and take 16; the early return keeps units + 7 from wrapping.
uint32_t RefsRegionBitmapBytes1(uint32_t units) {
    if (units > 0xFFFFFFF8u) return 0x20000000;
    return ((units + 7) / 8 + 7) & ~7u;
}

// Returns 0 for a count beyond 32 bits, a shift of 32 or more, or less than one whole unit.
uint32_t RefsRegionValueBytes1(uint64_t count, uint32_t shift) {
    if (count >> 32 || shift >= 32 || !(count >> shift)) return 0;
    return REFS1_REGION_HEADER + RefsRegionBitmapBytes1(uint32_t(count >> shift));
}

void CmsRegion1::UpdateLongest() {
    uint64_t start = 0;
    const uint64_t length = FindLongestClearRun(Bitmap(), Units(), &start);
    api::PutLe32(v + 32, length ? uint32_t(start) : 0);
    api::PutLe32(v + 36, uint32_t(length));
}

// Checks nothing itself: count and shift must be ones for which RefsRegionValueBytes1 is not 0,
// and v must have that many bytes. Mode -1 marks all units used, 1 just the first, and other
// values none.
void RefsBuildRegion1(uint8_t* v, uint64_t first, uint64_t count, uint32_t shift, uint64_t owner, int mode) {
    const uint32_t units = uint32_t(count >> shift), bytes = RefsRegionBitmapBytes1(units);
    std::memset(v, 0, REFS1_REGION_HEADER + bytes);
    api::PutLe64(v, first);
    api::PutLe64(v + 8, count);
    api::PutLe32(v + 16, REFS1_REGION_HEADER + bytes);
    api::PutLe32(v + 20, units);
    api::PutLe32(v + 24, shift);
    api::PutLe64(v + 40, owner);
    api::PutLe32(v + 48, REFS1_REGION_HEADER);
    api::PutLe32(v + 52, bytes);
    CmsRegion1 r{v};
    uint32_t freeUnits = units;
    if (mode == -1) {
        SetBits(r.Bitmap(), 0, units);
        freeUnits = 0;
    } else if (mode == 1) {
        SetBits(r.Bitmap(), 0, 1);
        freeUnits = units - 1;
        api::PutLe32(v + 32, freeUnits ? 1 : 0);
    }
    r.SetFreeUnits(freeUnits);
    // In all modes the free units form a single run, so their number is also the longest run and
    // no scan is needed.
    api::PutLe32(v + 36, freeUnits);
}

api::status_t RefsCheckRegion1(const uint8_t* v, uint32_t length, uint32_t shift) {
    if (length < REFS1_REGION_HEADER) return REFS_DISK_CORRUPT;
    // The row is copied by its own length field: everything must lie within it.
    const uint32_t stated = api::GetLe32(v + 16);
    if (stated < REFS1_REGION_HEADER || stated > length) return REFS_DISK_CORRUPT;
    length = stated;
    const uint64_t count = api::GetLe64(v + 8);
    const uint32_t units = api::GetLe32(v + 20), at = api::GetLe32(v + 48), bytes = api::GetLe32(v + 52);
    if (count >> 32 || api::GetLe32(v + 24) != shift || shift >= 32) return REFS_DISK_CORRUPT;
    if (!units || units != count >> shift) return REFS_DISK_CORRUPT;
    // The offset is tested first, so that length - at cannot wrap.
    if (at < REFS1_REGION_HEADER || at > length || bytes > length - at || uint64_t{bytes} * 8 < units)
        return REFS_DISK_CORRUPT;
    if (api::GetLe64(v) + count < api::GetLe64(v)) return REFS_DISK_CORRUPT;
    const uint32_t freeUnits = api::GetLe32(v + 28), start = api::GetLe32(v + 32), run = api::GetLe32(v + 36);
    // The run is bounded before it is subtracted, for the same reason.
    if (freeUnits > units || run > units || start > units - run) return REFS_DISK_CORRUPT;
    return api::OK;
}

} // namespace VORN

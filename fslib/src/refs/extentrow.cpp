// When two stream extent rows may be joined.
#include "fslib/refsextentrow.h"
#include "api/byteorder.h"

namespace VORN {

bool RefsExtentRowsMergeable(const uint8_t* row, size_t rowLength, const RefsChecksumVolume* volume,
                             const uint8_t* next, size_t nextLength) {
    if (rowLength < REFS_EXTENT_ROW_HEADER || nextLength < REFS_EXTENT_ROW_HEADER) return false;
    const uint16_t flags = api::GetLe16(row + 8), nextFlags = api::GetLe16(next + 8);
    if ((flags ^ nextFlags) & ~REFS_EXTENT_MERGE_FREE & 0xFFFF) return false;
    if ((flags | nextFlags) & REFS_EXTENT_TAIL) return false;
    const uint16_t kind = flags & (REFS_EXTENT_CRC32C | REFS_EXTENT_CRC64);
    if (kind != (nextFlags & (REFS_EXTENT_CRC32C | REFS_EXTENT_CRC64))) return false;
    const uint64_t count = api::GetLe32(row + 20), nextCount = api::GetLe32(next + 20);
    // Wrapping sums cannot be contiguous.
    const uint64_t streamEnd = api::GetLe64(row + 12) + count, volumeEnd = api::GetLe64(row) + count;
    if (streamEnd < count || volumeEnd < count) return false;
    if (streamEnd != api::GetLe64(next + 12) || volumeEnd != api::GetLe64(next)) return false;
    const uint64_t joined = count + nextCount;
    if (joined > 0x7FFFFFFE || (joined & 0x40000000)) return false;
    if (kind == 0) return true;
    // Both kind bits set names no method: such a row never merges.
    const uint8_t type = kind == REFS_EXTENT_CRC32C ? 1 : kind == REFS_EXTENT_CRC64 ? 2 : 0;
    const RefsChecksumMethods* methods = RefsDataChecksumMethods(type);
    if (type == 0 || methods == nullptr) return false;
    return joined <= (methods->coveredBytes(volume, REFS_EXTENT_MERGE_VALUE_BYTES) >> volume->clusterShift);
}

} // namespace VORN

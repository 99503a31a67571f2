// Container rows: the fixed fields, the per-container area and the backing
// ranges, each checked against the value's length.
#include "api/byteorder.h"
#include "fslib/refscontainer.h"

namespace VORN {

api::status_t RefsParseContainerRow(const uint8_t* value, uint32_t bytes, uint32_t areaBytes,
                                    RefsContainerRowView* row) {
    *row = {};
    if (!value || bytes < 8) return REFS_REGION_DAMAGED;
    row->id = api::GetLe64(value);
    if (!row->id) return REFS_REGION_DAMAGED;
    if (bytes < REFS_CONTAINER_MIN_BYTES) {
        if (row->id != 1) return REFS_NOT_SUPPORTED;
        // Container 1's short value: whatever fixed fields it holds, no ranges.
        row->flags = bytes >= 24 ? api::GetLe32(value + 20) : 0;
        row->length = bytes >= 32 ? api::GetLe64(value + 24) : 0;
        row->used = bytes >= 40 ? api::GetLe64(value + 32) : 0;
        row->runs = bytes >= 48 ? api::GetLe64(value + 40) : 0;
        row->bytes = bytes;
        return api::OK;
    }
    if (api::GetLe32(value + 12) != REFS_CONTAINER_ROW_KIND) return REFS_REGION_DAMAGED;
    row->flags = api::GetLe32(value + 20);
    row->length = api::GetLe64(value + 24);
    row->used = api::GetLe64(value + 32);
    row->runs = api::GetLe64(value + 40);
    row->rangeCount = api::GetLe32(value + 76);
    const uint64_t need = uint64_t{REFS_CONTAINER_FIXED_BYTES} + areaBytes + uint64_t{row->rangeCount} * 16;
    if (need > bytes) return REFS_REGION_DAMAGED;
    row->area = value + REFS_CONTAINER_FIXED_BYTES;
    row->ranges = row->area + areaBytes;
    row->bytes = static_cast<uint32_t>(need);
    return api::OK;
}

uint32_t RefsContainerAreaCount(uint8_t, uint64_t) {
    // Real rows of 4 KiB-cluster volumes carry a 64-byte area; no row of a
    // 64 KiB-cluster volume is known, so both kinds take the same.
    return 4;
}

} // namespace VORN

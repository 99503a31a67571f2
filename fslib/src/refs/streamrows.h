// The fields of a stream extent row as the stream reads them, and a stored
// row copied out of its node and checked.
#pragma once
#include <cstdint>
#include <cstring>
#include "api/byteorder.h"
#include "fslib/refsextentrow.h"
#include "fslib/refsstatus.h"
#include "fslib/refsstream.h"

namespace VORN::streamrows {

// The longest row kept: checksums stay below 3584 bytes, plus header and tail.
inline constexpr uint32_t kMaxRow = 4096;

inline uint64_t Volume(const uint8_t* row) { return api::GetLe64(row); }
inline uint16_t Flags(const uint8_t* row) { return api::GetLe16(row + 8); }
inline uint32_t Length(const uint8_t* row) { return api::GetLe16(row + 10); }
inline uint64_t First(const uint8_t* row) { return api::GetLe64(row + 12); }
inline uint64_t Count(const uint8_t* row) { return api::GetLe32(row + 20); }
inline uint64_t End(const uint8_t* row) { return First(row) + Count(row); }
inline bool Holds(const uint8_t* row, uint64_t cluster) { return cluster >= First(row) && cluster < End(row); }

// The row's record into `row`, checked against the volume.
inline api::status_t Copy(const CmsRow& found, const CmsStreamVolume* volume, uint8_t* row, uint32_t* length) {
    if (!found.value || found.valueLength < REFS_EXTENT_ROW_HEADER || found.valueLength > kMaxRow)
        return REFS_DISK_CORRUPT;
    std::memcpy(row, found.value, found.valueLength);
    *length = found.valueLength;
    return RefsCheckExtentRow(row, found.valueLength, &volume->checksum,
                              RefsHighestStreamCluster(volume->clusterShift), volume->AddressLimit());
}

} // namespace VORN::streamrows

// The 16 KiB metadata pages of the ReFS v1 object store: the 48-byte page
// header, and the chain of root records {u32 size = 40 + root data, u16 40,
// u16 record type, u16 flags (1 last), u16 0, u32 schema id twice, u16 child
// checksum method, u16 data checksum method, u64 nodes, u64 rows} with which a
// root page (or an embedded root area) holds the roots of several tables.
#pragma once
#include <cstdint>
#include "api/status.h"

namespace VORN {

inline constexpr uint32_t REFS1_PAGE_BYTES = 16384;
inline constexpr uint32_t REFS1_PAGE_HEADER = 48;
inline constexpr uint32_t REFS1_ROOT_RECORD = 40;
inline constexpr uint32_t REFS1_INDEX_HEADER = 32;
inline constexpr uint16_t REFS1_ROOT_LAST = 0x1;

// Writes the header of page `page`: its number, the checkpoint sequence, the
// owning group's 16-byte identity, 1 and 0.
void RefsWritePageHeader1(uint8_t* page, uint64_t pageNumber, uint64_t sequence, const uint8_t identity[16]);
// 0 when a page read from pageNumber names itself, else 0xC0000470.
api::status_t RefsCheckPageHeader1(const uint8_t* page, uint64_t pageNumber);

// The offset of the root record of `recordType` in a chain of areaSize bytes,
// or -1 when the chain ends (last flag, or a record that leaves the area,
// keeps fewer than 72 bytes before its end or does not lie above the one
// before it) without one. Free records (type, size and schema word 0) never
// match.
int64_t RefsFindRootRecord1(const uint8_t* area, uint32_t areaSize, uint16_t recordType);

} // namespace VORN

// What the volume information records of both ReFS versions share: the
// version bytes (128 and 129 of the record), the flag word (u32 at 132) and
// the rule for the label row.
#pragma once
#include <cstdint>
#include "api/byteorder.h"
#include "api/status.h"
#include "fslib/refsstatus.h"

namespace VORN {

inline constexpr uint32_t REFS_VOLREC_MAJOR_AT = 128;
inline constexpr uint32_t REFS_VOLREC_MINOR_AT = 129;
inline constexpr uint32_t REFS_VOLREC_FLAGS_AT = 132;
inline constexpr uint32_t REFS_LABEL_MAX_BYTES = 0xFFFE;

// Sets or clears flag bits in a record's bytes.
inline void RefsSetVolumeFlags(uint8_t* record, uint32_t bits, bool set) {
    const uint32_t flags = api::GetLe32(record + REFS_VOLREC_FLAGS_AT);
    api::PutLe32(record + REFS_VOLREC_FLAGS_AT, set ? flags | bits : flags & ~bits);
}

// The UTF-16 units of a label row of `length` bytes (an odd last byte is
// left out); REFS_DISK_CORRUPT past the longest label.
inline api::status_t RefsParseLabel(uint32_t length, uint32_t* units) {
    if (length > REFS_LABEL_MAX_BYTES) return REFS_DISK_CORRUPT;
    *units = length / 2;
    return api::OK;
}

} // namespace VORN

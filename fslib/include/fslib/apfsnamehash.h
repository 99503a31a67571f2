// The hash of APFS directory-record names: each character of the UTF-8 name
// fully case-folded on case-insensitive volumes (one character may fold to
// several), then canonically decomposed (marks keep their order), run as
// UTF-32LE through CRC-32C without final inversion.
#pragma once
#include <cstdint>
#include "api/status.h"

namespace VORN::apfs {

// Updates *crc over the name; 0xA0001013 on a name that is not strict UTF-8.
api::status_t ApfsNameHash(const uint8_t* name, uint64_t length, bool caseSensitive, uint32_t* crc);
// The 22-bit hash kept in a record's key (seed 0xFFFFFFFF); *ok false on bad UTF-8.
uint32_t ApfsNameHash22(const uint8_t* name, uint64_t length, bool caseSensitive, bool* ok);

} // namespace VORN::apfs

// Name helpers shared by the object model and the volume API.
#pragma once
#include <cstdint>
#include "api/memory.h"
#include "api/strings.h"

namespace VORN::fsname {

// UTF-8 bytes of n UTF-16 units; a lone surrogate counts as U+FFFD.
uint64_t Utf16Utf8Length(const uint16_t* units, uint64_t n);

// Writes whole characters of n UTF-16 units as UTF-8, at most capacity bytes;
// answers the bytes written (no terminator).
uint64_t Utf16ToUtf8(const uint16_t* units, uint64_t n, char* out, uint64_t capacity);

// Writes exactly bytes bytes of a name as UTF-8 (no terminator): UTF-8 is
// copied, 16-bit names are encoded, locale bytes go through the string
// manager (copied as they are without one); a shorter result is padded with "?".
void NameToUtf8(api::IStringManager* sm, api::IMemoryManager* mm, uint8_t encoding, const void* name,
                uint64_t length, char* out, uint64_t bytes);

// True when the name (length units of the encoding's width) is "." or "..".
bool IsDotName(uint32_t unitSize, const void* name, uint64_t length);

// Length of a UTF-8 prefix of at most limit bytes that ends on a character boundary.
uint64_t Utf8Cut(const char* text, uint64_t length, uint64_t limit);

} // namespace VORN::fsname

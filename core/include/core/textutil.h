// Conversions between text and numbers, Base64 data and GUIDs. Output is
// filled and copied through the given memory manager; no terminator is
// written.
#pragma once
#include <cstdint>
#include "api/guid.h"
#include "api/memory.h"

namespace core {

// Decodes standard Base64 into out (null: only counts) and answers the bytes
// produced. Decoding ends at the first group of fewer than four valid
// characters. A null manager or text answers 0.
uint64_t Base64Decode(api::IMemoryManager* mm, const char* text, uint8_t* out);

// Parses an unsigned number in base 8, 10 or 16 for a value of size bytes (1,
// 2, 4 or 8 for bases 8 and 10) into *value (set to 0 first; may be null).
// Reads at most the digits a value of that size can have and answers the
// characters used; a decimal or octal number of full length above the size's
// largest value answers 0 with the value 0.
uint32_t StrToNumber(const char* text, uint64_t* value, uint32_t base, uint32_t size);

// Writes value in base 8, 10 or 16 (any other base, or 0: "0"), at most
// maxDigits of its least significant digits, left-padded with "0" to
// min(maxDigits, minWidth); answers the characters. With a null manager or
// output only counts.
uint32_t NumberToText(api::IMemoryManager* mm, uint64_t value, char* out, uint32_t maxDigits,
                      uint32_t minWidth, uint32_t base, bool upper);

// Length of the text form 8-4-4-4-12 of a GUID.
inline constexpr uint32_t GUID_TEXT_LENGTH = 36;

// Writes the first min(outSize, 36) characters of the text form; answers them.
uint32_t GuidToText(api::IMemoryManager* mm, const api::Guid* guid, char* out, uint32_t outSize, bool upper);

// Parses the text form (either case) into *guid (zeroed first); answers the
// characters used, 36 for a complete text. A null manager or GUID answers 0.
uint32_t StrToGuid(api::IMemoryManager* mm, const char* text, api::Guid* guid);

} // namespace core

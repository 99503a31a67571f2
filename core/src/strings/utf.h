// UTF-8 and UTF-16 coding used by the string manager.
#pragma once
#include <cstdint>
#include "api/status.h"

namespace core::utf {

// Decodes one well-formed UTF-8 sequence from at most avail bytes: its length,
// or -1 when malformed or cut short.
int DecodeUtf8(const uint8_t* s, uint64_t avail, uint32_t* cp);

// Bytes of the UTF-8 sequence of a code point (1 to 4).
int Utf8Length(uint32_t cp);
// Writes the sequence (Utf8Length(cp) bytes).
void EncodeUtf8(uint32_t cp, uint8_t* out);

// OK, or ERR_INVALIDARG for a malformed sequence or a NUL byte within n bytes.
api::status_t ValidateUtf8(const uint8_t* s, uint64_t n);
// OK, or ERR_INVALIDARG for an unpaired surrogate within n units.
api::status_t ValidateUtf16(const uint16_t* s, uint64_t n);

// Decodes n bytes into out (capacity in units, at least n + 1); a four-byte
// sequence gives a surrogate pair. ERR_INVALIDVALUE for a malformed sequence.
api::status_t Utf8ToUtf16(const uint8_t* s, uint64_t n, uint16_t* out, uint64_t capacity,
                          uint64_t* written);

// Code point of the character at s[i] of n units and the units it takes;
// false for an unpaired surrogate.
bool NextUtf16(const uint16_t* s, uint64_t n, uint64_t i, uint32_t* cp, int* units);

// UTF-8 bytes of n units; ERR_INVALIDARG for an unpaired surrogate.
api::status_t Utf16Utf8Length(const uint16_t* s, uint64_t n, uint64_t* length);
// Encodes n units into out; a character whose bytes no longer fit is skipped.
// ERR_INVALIDVALUE for an unpaired surrogate.
api::status_t Utf16ToUtf8(const uint16_t* s, uint64_t n, uint8_t* out, uint64_t capacity,
                          uint64_t* written);

} // namespace core::utf

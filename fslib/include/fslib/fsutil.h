// Small routines shared by several file systems: 8.3 short names and their
// numeric tails, Interix-style symbolic-link data, the pseudo-random
// generator and GUID maker of the formatters, GUID and number texts.
#pragma once
#include <cstdint>
#include "api/status.h"
#include "api/strings.h"
#include "api/time.h"

namespace VORN {

class CFileSystem;

// --- 8.3 short names (at most 8 base characters, ".", 3 extension characters) ---

// Makes the short form of a long name: leading and trailing dots and blanks
// dropped, the base cut to 8 and the extension (after the last dot) to 3
// characters, the characters "*+,/:;<=>?[\]" and the double quote written as
// "_"; with upperCase each character goes through the string manager's
// UpCaseChar (byte names: ASCII letters only). length all ones measures the
// name. outSize is in units and must be at least 13.
api::status_t MakeShortName(api::IStringManager* sm, uint8_t encoding, const void* name, uint64_t length,
                            void* out, uint64_t outSize, bool upperCase, uint64_t* outLength);
// Appends "~1" to the base (cut to 6 characters), the extension moving behind it.
api::status_t AddShortNameTail(uint8_t encoding, void* name, uint64_t* outLength);
// Adds 1 to the number after the last "~" (positions 1 to 6). ERR_INVALIDVALUE
// without one, for a non-digit or above 999999.
api::status_t IncrementShortNameTail(uint8_t encoding, void* name, uint64_t* outLength);
// The number after the "~" at position 6, 5, ... or 1.
api::status_t GetShortNameTail(uint8_t encoding, const void* name, uint32_t* number);

// --- symbolic links ---

// Data of an Interix symbolic link: "IntxLNK" and the byte 1, then the UTF-16LE
// target. target is UTF-8 with its NUL, length counts the NUL. The data comes
// from the volume's memory manager; the caller frees it there.
api::status_t MakeInterixLink(CFileSystem* volume, const char* target, uint64_t length, void** data,
                              uint64_t* size);

// --- random values and GUIDs ---

// Next value of the generator (pass the previous result as the seed; 0 seeds
// from the clock). Never 0.
uint32_t NextRandom32(uint32_t seed, api::ITime* time);
// A volume GUID from the clock and two addresses.
void MakeGuid(api::ITime* time, uint8_t out[16]);
// The 36-character text of a GUID with its NUL; 0 (nothing written) for a buffer under 37 bytes.
uint32_t GuidToText(const uint8_t guid[16], char* text, uint64_t size, bool upperCase);

// --- numbers as text ---

// Lower-case hexadecimal without leading zeros, NUL-terminated, into buffer
// (17 bytes) or, when null, into one static buffer shared by all callers.
char* U64ToHex(uint64_t value, char* buffer);
// The leading digits of value (at most capacity, no terminator); answers the
// digits written; 0 writes nothing.
uint32_t U32ToDecimal(uint32_t value, char* buffer, uint32_t capacity);
uint32_t U32ToDecimalW(uint32_t value, uint16_t* buffer, uint32_t capacity);
// The value of count decimal characters; a non-digit sets *error and is skipped.
uint64_t ParseDecimal(const char* text, int64_t count, bool* error);
uint64_t ParseDecimalW(const uint16_t* text, int64_t count, bool* error);
// Whole GiB of a byte count and the rounded hundredths (at most 99), printed "%u.%02u GB".
uint32_t SizeToGb(const uint64_t* bytes, uint32_t* hundredths);
// A do-nothing callback.
void Nop(void* a, void* b);
// The security descriptor hash NTFS and ReFS share: rotate left by 3 and
// add, over the little-endian 32-bit words (a tail of fewer than 4 bytes is
// ignored).
uint32_t NtfsSecurityHash(const uint8_t* descriptor, uint32_t length);

// A security identifier: revision 1, the low byte of its 48-bit authority
// and up to five sub-authorities.
struct SecuritySid {
    uint8_t authority;
    uint8_t count;
    uint32_t sub[5];
};
// An access-allowed ACE.
struct SecurityAce {
    uint32_t mask;
    const SecuritySid* sid;
    uint8_t flags;
};
// Well-known identifiers both the NTFS and ReFS default descriptors name.
inline constexpr SecuritySid kSidSystem{5, 1, {18}};                 // S-1-5-18
inline constexpr SecuritySid kSidAdministrators{5, 2, {32, 544}};   // S-1-5-32-544
inline constexpr SecuritySid kSidEveryone{1, 1, {0}};               // S-1-1-0
// A self-relative descriptor with control 0x8004 (self-relative, DACL
// present): the header, the DACL (revision 2) of the ACEs with `spare` zero
// bytes behind them, owner, group. Writes it when buffer is not null; its
// size either way.
uint32_t PutSelfRelativeDescriptor(uint8_t* buffer, const SecurityAce* aces, uint32_t count, uint32_t spare,
                                   const SecuritySid& owner, const SecuritySid& group);

} // namespace VORN

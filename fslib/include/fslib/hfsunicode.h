// HFS+ names: UTF-16 units stored canonically decomposed (Unicode 3.2) and
// ordered caselessly (the TN1150 folding) or, on case-sensitive HFSX,
// binary. Host-order units are native integers, disk-order units big-endian.
#pragma once
#include <cstdint>

namespace VORN {

// -1, 0 or 1. The second name is in disk order.
int CompareUnicodeCaseless(const uint16_t* name1, uint32_t length1, const uint16_t* diskName2, uint32_t length2);
// The difference of the first differing units, else of the lengths.
int CompareUnicodeBinary(const uint16_t* name1, uint32_t length1, const uint16_t* diskName2, uint32_t length2);
// The same on names read in place at any alignment (inside a node's bytes).
int CompareUnicodeCaselessAt(const void* name1, uint32_t length1, const void* diskName2, uint32_t length2);
int CompareUnicodeBinaryAt(const void* name1, uint32_t length1, const void* diskName2, uint32_t length2);
// CompareUnicodeCaselessAt with both names in disk order.
int CompareUnicodeCaselessDisk(const void* diskName1, uint32_t length1, const void* diskName2, uint32_t length2);

// Host name to its on-disk form (decomposed, ':' as '/', NUL as U+2400), in
// host order. *outCount gets the full length; false when it exceeds the
// capacity (only the units that fit are written). A terminating 0 follows
// when there is room.
bool HfsNameToDisk(const uint16_t* name, uint32_t length, uint16_t* out, uint32_t* outCount, uint32_t capacity);
// On-disk form (already host order) to the host name: composed, '/' as ':',
// U+2400 as NUL, combining runs in canonical order. Stops at a 0 unit.
bool HfsNameFromDisk(const uint16_t* name, uint32_t length, uint16_t* out, uint32_t* outCount, uint32_t capacity);

// Canonical decomposition of one character into out[4]; 0 without one.
uint32_t DecomposeChar(uint16_t ch, uint16_t* out);

// Canonical combining class of a unit.
uint8_t CombiningClass(uint16_t ch);

// Mac text-encoding hint of a name. cjkState carries the volume's CJK choice
// between calls; diacriticsPickDefault lets combining diacriticals choose
// the volume's default encoding.
uint32_t GuessTextEncoding(const uint16_t* name, uint32_t length, uint32_t defaultEncoding, uint32_t* cjkState,
                           uint8_t diacriticsPickDefault);

// Mac text encodings used here.
inline constexpr uint32_t MAC_ROMAN = 0;
inline constexpr uint32_t MAC_JAPANESE = 1;
inline constexpr uint32_t MAC_CHINESE_TRAD = 2;
inline constexpr uint32_t MAC_KOREAN = 3;
inline constexpr uint32_t MAC_ARABIC = 4;
inline constexpr uint32_t MAC_HEBREW = 5;
inline constexpr uint32_t MAC_GREEK = 6;
inline constexpr uint32_t MAC_CYRILLIC = 7;
inline constexpr uint32_t MAC_THAI = 21;
inline constexpr uint32_t MAC_CHINESE_SIMP = 25;
inline constexpr uint32_t MAC_UNICODE = 126;

} // namespace VORN

// Ordering of the fixed-width ReFS v3 key types: the comparison of a search
// key with a row key and the minimum-length check of a search key. Integers
// are little-endian and compared unsigned. (Names, entry keys, prefixed and
// item-list keys come with the search contexts.)
#pragma once
#include <cstdint>

namespace VORN {

inline constexpr uint32_t REFS_KEY_U64 = 1;
inline constexpr uint32_t REFS_KEY_U32 = 2;
inline constexpr uint32_t REFS_KEY_RANGE = 3;       // u64 start, u64 length; a search key is one u64
inline constexpr uint32_t REFS_KEY_ID16 = 4;        // u16 at 14, then u64 at 0
inline constexpr uint32_t REFS_KEY_PAIR = 6;        // u64 at 8, then u64 at 0
inline constexpr uint32_t REFS_KEY_QUAD = 8;        // u64 at 8, 0, 24, 16
inline constexpr uint32_t REFS_KEY_CONTAINER = 10;  // u32 at 12, then u64 at 0, then u32 at 8
inline constexpr uint32_t REFS_KEY_EXTENT = 11;     // as the range, a 12-byte row key has a u32 length
inline constexpr uint32_t REFS_KEY_PAIR_ALT = 0x1001;

// A little-endian field of `width` (at most 8) bytes at `at`; bytes past the
// key's length read as zero, so a short key from disk is never read past.
uint64_t RefsKeyField(const uint8_t* key, uint32_t length, uint32_t at, uint32_t width);

// True for the key types compared here.
bool RefsIsFixedKeyType(uint32_t keyType);
// Whether a search key of `length` bytes is long enough for its type.
bool RefsCheckKeyLength(uint32_t keyType, uint32_t length);
// -1 when the search key sorts before the row key, 1 after, 0 equal (or,
// for range types, contained). Bytes past either key's length read as zero,
// so a short key from disk is never read past.
int RefsCompareFixedKeys(uint32_t keyType, const uint8_t* search, uint32_t searchLength, const uint8_t* row,
                         uint32_t rowLength);

} // namespace VORN

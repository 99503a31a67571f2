// Comparison and length checks of the fixed-width key types.
#include "api/byteorder.h"
#include "fslib/refskeys.h"

namespace VORN {

namespace {

// Compares fixed-width keys and checks their lengths. RefsCompareFixedKeys picks a list of field
// positions by key type, and CompareFields walks it with the most significant field first, reading
// through RefsKeyField, which stays within the key's length. Range and extent keys instead test
// whether a value falls inside the row's interval.
struct Part {
    uint32_t at, width;
};

int CompareFields(const uint8_t* a, uint32_t al, const uint8_t* b, uint32_t bl, const Part* parts, int count) {
    for (int i = 0; i < count; ++i) {
        const uint64_t x = RefsKeyField(a, al, parts[i].at, parts[i].width);
        const uint64_t y = RefsKeyField(b, bl, parts[i].at, parts[i].width);
        if (x != y) return x < y ? -1 : 1;
    }
    return 0;
}

} // namespace

// Fields are little-endian and bytes past the key count as zero: in a 6-byte key, a 4-byte field
// at 4 gets its low two bytes from the key and zeros above them. The width must not exceed 8, the
// size of the result.
uint64_t RefsKeyField(const uint8_t* key, uint32_t length, uint32_t at, uint32_t width) {
    if (uint64_t{at} + width <= length) {
        if (width == 8) return api::GetLe64(key + at);
        if (width == 4) return api::GetLe32(key + at);
    }
    uint64_t v = 0;
    for (uint32_t i = 0; i < width; ++i)
        if (at + i < length) v |= uint64_t{key[at + i]} << (8 * i);
    return v;
}

bool RefsIsFixedKeyType(uint32_t t) {
    return (t >= 1 && t <= 4) || t == 6 || t == 8 || t == 10 || t == 11 || t == REFS_KEY_PAIR_ALT;
}

bool RefsCheckKeyLength(uint32_t t, uint32_t length) {
    switch (t) {
    case REFS_KEY_U64: return length >= 8;
    case REFS_KEY_U32: return length >= 4;
    case REFS_KEY_RANGE:
    case REFS_KEY_ID16:
    case REFS_KEY_PAIR:
    case REFS_KEY_CONTAINER:
    case REFS_KEY_PAIR_ALT: return length >= 16;
    case REFS_KEY_QUAD: return length >= 32;
    // Exactly these two lengths, because the comparison chooses the width of the row's count by
    // whether the row has 12 bytes.
    case REFS_KEY_EXTENT: return length == 12 || length == 16;
    default: return false;
    }
}

int RefsCompareFixedKeys(uint32_t t, const uint8_t* s, uint32_t sl, const uint8_t* r, uint32_t rl) {
    static constexpr Part kU64[] = {{0, 8}};
    static constexpr Part kU32[] = {{0, 4}};
    static constexpr Part kId16[] = {{14, 2}, {0, 8}};
    // Offset 8 outranks offset 0, so a key with 5 at 0 and 1 at 8 sorts before one with 1 at 0 and
    // 2 at 8.
    static constexpr Part kPair[] = {{8, 8}, {0, 8}};
    static constexpr Part kQuad[] = {{8, 8}, {0, 8}, {24, 8}, {16, 8}};
    static constexpr Part kContainer[] = {{12, 4}, {0, 8}, {8, 4}};
    switch (t) {
    case REFS_KEY_U64: return CompareFields(s, sl, r, rl, kU64, 1);
    case REFS_KEY_U32: return CompareFields(s, sl, r, rl, kU32, 1);
    case REFS_KEY_ID16: return CompareFields(s, sl, r, rl, kId16, 2);
    case REFS_KEY_PAIR:
    case REFS_KEY_PAIR_ALT: return CompareFields(s, sl, r, rl, kPair, 2);
    case REFS_KEY_QUAD: return CompareFields(s, sl, r, rl, kQuad, 4);
    case REFS_KEY_CONTAINER: return CompareFields(s, sl, r, rl, kContainer, 3);
    case REFS_KEY_RANGE:
    case REFS_KEY_EXTENT: {
        const uint64_t v = RefsKeyField(s, sl, 0, 8), start = RefsKeyField(r, rl, 0, 8);
        const uint64_t length = RefsKeyField(r, rl, 8, t == REFS_KEY_EXTENT && rl == 12 ? 4 : 8);
        // With start 100 and length 8, 99 gives -1, 107 gives 0 and 108 gives 1; a row of length 0
        // matches nothing. Testing this side first keeps v - start from going below zero.
        if (v < start) return -1;
        return v - start >= length ? 1 : 0; // no wrap of start + length
    }
    default: return 0;
    }
}

} // namespace VORN

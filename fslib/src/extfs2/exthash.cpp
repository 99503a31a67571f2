// Name hashes of the ext directory index: the legacy hash, half-MD4 and
// TEA, each reading name bytes as signed (versions 0-2) or unsigned
// (versions 3-5) characters, as the kernel computes them.
#include <cstring>
#include "fslib/extenum.h"

namespace VORN::ExtFS2 {

namespace {

// The shift count has to stay between 1 and 31, since shifting a 32-bit value by 32 is undefined;
// the callers here pass 3 to 19.
uint32_t Rol(uint32_t x, int s) { return x << s | x >> (32 - s); }

// Each byte is mixed with the two previous results, so the order of the characters matters and the
// loop cannot be split into parts.
uint32_t Legacy(const uint8_t* name, uint32_t length, bool isUnsigned) {
    uint32_t hash = 0, hash0 = 0x12A3FE2D, hash1 = 0x37ABE8F9;
    for (uint32_t i = 0; i < length; ++i) {
        // The byte 0xE9 counts as 233 unsigned but as -23 signed, so the two variants differ just
        // for names with bytes from 0x80 up.
        const int32_t c = isUnsigned ? int32_t(name[i]) : int32_t(int8_t(name[i]));
        // The largest product, 255 * 7152373 = 1823855115, still fits in a signed 32-bit integer.
        hash = hash1 + (hash0 ^ uint32_t(c * 7152373));
        // Folds a set top bit back into the low bits: 0x80000005 becomes 6.
        if (hash & 0x80000000u) hash -= 0x7FFFFFFFu;
        hash1 = hash0;
        hash0 = hash;
    }
    return hash0 << 1;
}

// Up to num words of the name, padded with its length in every byte.
void ToWords(const uint8_t* name, uint32_t length, uint32_t* out, int num, bool isUnsigned) {
    // A length of 5 gives 0x05050505. The length is what remains of the name from this chunk on,
    // not the chunk's own size.
    uint32_t pad = length | length << 8;
    pad |= pad << 16;
    uint32_t value = pad;
    const uint32_t n = length > uint32_t(num) * 4 ? uint32_t(num) * 4 : length;
    for (uint32_t i = 0; i < n; ++i) {
        const int32_t c = isUnsigned ? int32_t(name[i]) : int32_t(int8_t(name[i]));
        // Bytes enter from the low end and push the padding out: the one-byte name "a" gives
        // 0x01010161. A negative signed character also borrows from the bytes above it.
        value = uint32_t(c) + (value << 8);
        if (i % 4 == 3) {
            *out++ = value;
            value = pad;
            --num;
        }
    }
    // Stores the unfinished word, or a plain padding word when the name ended on a word boundary.
    // With all words already written num is 0 here, so neither this line nor the loop stores
    // anything.
    if (--num >= 0) *out++ = value;
    while (--num >= 0) *out++ = pad;
}

uint32_t F(uint32_t x, uint32_t y, uint32_t z) { return z ^ (x & (y ^ z)); }
uint32_t G(uint32_t x, uint32_t y, uint32_t z) { return (x & y) + ((x ^ y) & z); }
uint32_t H(uint32_t x, uint32_t y, uint32_t z) { return x ^ y ^ z; }

void HalfMd4(uint32_t buf[4], const uint32_t in[8]) {
    // The leading 0 makes these octal literals; without it they would be different numbers.
    constexpr uint32_t k2 = 013240474631u, k3 = 015666365641u;
    uint32_t a = buf[0], b = buf[1], c = buf[2], d = buf[3];
    // w is taken by reference, so each step changes a variable the next ones read, and the steps
    // cannot be reordered.
    auto round = [](uint32_t (*f)(uint32_t, uint32_t, uint32_t), uint32_t& w, uint32_t x, uint32_t y, uint32_t z,
                    uint32_t v, int s) { w = Rol(w + f(x, y, z) + v, s); };
    round(F, a, b, c, d, in[0], 3);
    round(F, d, a, b, c, in[1], 7);
    round(F, c, d, a, b, in[2], 11);
    round(F, b, c, d, a, in[3], 19);
    round(F, a, b, c, d, in[4], 3);
    round(F, d, a, b, c, in[5], 7);
    round(F, c, d, a, b, in[6], 11);
    round(F, b, c, d, a, in[7], 19);
    round(G, a, b, c, d, in[1] + k2, 3);
    round(G, d, a, b, c, in[3] + k2, 5);
    round(G, c, d, a, b, in[5] + k2, 9);
    round(G, b, c, d, a, in[7] + k2, 13);
    round(G, a, b, c, d, in[0] + k2, 3);
    round(G, d, a, b, c, in[2] + k2, 5);
    round(G, c, d, a, b, in[4] + k2, 9);
    round(G, b, c, d, a, in[6] + k2, 13);
    round(H, a, b, c, d, in[3] + k3, 3);
    round(H, d, a, b, c, in[7] + k3, 9);
    round(H, c, d, a, b, in[2] + k3, 11);
    round(H, b, c, d, a, in[6] + k3, 15);
    round(H, a, b, c, d, in[1] + k3, 3);
    round(H, d, a, b, c, in[5] + k3, 9);
    round(H, c, d, a, b, in[0] + k3, 11);
    round(H, b, c, d, a, in[4] + k3, 15);
    // Adding to the old state, not replacing it, chains the chunks of a long name.
    buf[0] += a;
    buf[1] += b;
    buf[2] += c;
    buf[3] += d;
}

// The four input words serve as the key and the first two state words as the data; buf[2] and
// buf[3] stay unchanged.
void Tea(uint32_t buf[4], const uint32_t in[4]) {
    uint32_t sum = 0, b0 = buf[0], b1 = buf[1];
    const uint32_t a = in[0], b = in[1], c = in[2], d = in[3];
    for (int n = 0; n < 16; ++n) {
        sum += 0x9E3779B9u;
        b0 += ((b1 << 4) + a) ^ (b1 + sum) ^ ((b1 >> 5) + b);
        b1 += ((b0 << 4) + c) ^ (b0 + sum) ^ ((b0 >> 5) + d);
    }
    buf[0] += b0;
    buf[1] += b1;
}

} // namespace

// An unknown version yields 0 for both hashes, and the legacy hash leaves the minor one at 0. Bit
// 0 of the major hash is cleared in each case.
void ExtNameHash(const uint8_t* name, uint32_t length, uint8_t version, const uint32_t seed[4], uint32_t* major,
                 uint32_t* minor) {
    uint32_t buf[4] = {0x67452301u, 0xEFCDAB89u, 0x98BADCFEu, 0x10325476u};
    if (seed && (seed[0] | seed[1] | seed[2] | seed[3])) std::memcpy(buf, seed, sizeof(buf));
    uint32_t hash = 0, minorHash = 0;
    const bool isUnsigned = version >= EXT_HASH_UNSIGNED_DELTA;
    uint32_t in[8];
    switch (version) {
    case EXT_HASH_LEGACY:
    case EXT_HASH_LEGACY + EXT_HASH_UNSIGNED_DELTA:
        hash = Legacy(name, length, isUnsigned);
        break;
    case EXT_HASH_HALF_MD4:
    case EXT_HASH_HALF_MD4 + EXT_HASH_UNSIGNED_DELTA:
        // A name of 40 bytes takes two passes, with 32 and 8 bytes, and buf carries over between
        // them. An empty name takes none, so its hash comes straight from the starting state.
        for (uint32_t at = 0; at < length; at += 32) {
            ToWords(name + at, length - at, in, 8, isUnsigned);
            HalfMd4(buf, in);
        }
        hash = buf[1];
        minorHash = buf[2];
        break;
    case EXT_HASH_TEA:
    case EXT_HASH_TEA + EXT_HASH_UNSIGNED_DELTA:
        for (uint32_t at = 0; at < length; at += 16) {
            ToWords(name + at, length - at, in, 4, isUnsigned);
            Tea(buf, in);
        }
        hash = buf[0];
        minorHash = buf[1];
        break;
    default:
        break;
    }
    *major = hash & ~1u;
    *minor = minorHash;
}

// Name bytes are signed here whatever the directory hash version is. The value is taken as
// little-endian words.
uint32_t ExtAttrHash(const uint8_t* name, uint32_t nameLength, const uint8_t* value, uint32_t valueSize) {
    uint32_t hash = 0;
    for (uint32_t i = 0; i < nameLength; ++i)
        hash = Rol(hash, 5) ^ uint32_t(int32_t(static_cast<signed char>(name[i])));
    for (uint32_t i = 0; i < valueSize; i += 4) {
        uint32_t word = 0;
        // The last word is filled up with zeros: a value of 5 bytes gives a second word holding
        // just byte 4.
        for (uint32_t k = 0; k < 4 && i + k < valueSize; ++k) word |= uint32_t(value[i + k]) << (8 * k);
        hash = Rol(hash, 16) ^ word;
    }
    return hash;
}

} // namespace VORN::ExtFS2

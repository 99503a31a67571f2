#include <array>
#include <cstring>
#include "api/byteorder.h"
#include "diraduru/imcrc.h"

namespace diraduru {

namespace {

// Table k: the CRC of a byte followed by k zero bytes.
using SliceTables = std::array<std::array<uint32_t, 256>, 16>;

constexpr SliceTables BuildSlices() {
    SliceTables t{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int k = 0; k < 8; ++k) c = (c >> 1) ^ ((c & 1) ? CRC32_POLY : 0);
        t[0][i] = c;
    }
    for (uint32_t i = 0; i < 256; ++i)
        for (int k = 1; k < 16; ++k) t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFF];
    return t;
}

constexpr SliceTables kSlices = BuildSlices();

inline uint32_t Bytewise(uint32_t c, const uint8_t* p, uint64_t n) {
    for (uint64_t i = 0; i < n; ++i) c = (c >> 8) ^ kSlices[0][(c ^ p[i]) & 0xFF];
    return c;
}

inline uint32_t Slice8(uint32_t c, const uint8_t* p) {
    const uint32_t a = api::GetLe32(p) ^ c, b = api::GetLe32(p + 4);
    return kSlices[7][a & 0xFF] ^ kSlices[6][(a >> 8) & 0xFF] ^ kSlices[5][(a >> 16) & 0xFF] ^
           kSlices[4][a >> 24] ^ kSlices[3][b & 0xFF] ^ kSlices[2][(b >> 8) & 0xFF] ^
           kSlices[1][(b >> 16) & 0xFF] ^ kSlices[0][b >> 24];
}

inline uint32_t Slice16(uint32_t c, const uint8_t* p) {
    const uint32_t a = api::GetLe32(p) ^ c, b = api::GetLe32(p + 4), d = api::GetLe32(p + 8), e = api::GetLe32(p + 12);
    return kSlices[15][a & 0xFF] ^ kSlices[14][(a >> 8) & 0xFF] ^ kSlices[13][(a >> 16) & 0xFF] ^
           kSlices[12][a >> 24] ^ kSlices[11][b & 0xFF] ^ kSlices[10][(b >> 8) & 0xFF] ^
           kSlices[9][(b >> 16) & 0xFF] ^ kSlices[8][b >> 24] ^ kSlices[7][d & 0xFF] ^
           kSlices[6][(d >> 8) & 0xFF] ^ kSlices[5][(d >> 16) & 0xFF] ^ kSlices[4][d >> 24] ^
           kSlices[3][e & 0xFF] ^ kSlices[2][(e >> 8) & 0xFF] ^ kSlices[1][(e >> 16) & 0xFF] ^
           kSlices[0][e >> 24];
}

} // namespace

void Crc32BuildTable(uint32_t polynomial, uint32_t* table) {
    if (!table) return;
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int k = 0; k < 8; ++k) c = (c >> 1) ^ ((c & 1) ? polynomial : 0);
        table[i] = c;
    }
}

uint32_t Crc32Update(const uint32_t* table, const void* data, uint64_t length, uint32_t crc) {
    if (!table || !data) return crc;
    const uint8_t* p = static_cast<const uint8_t*>(data);
    uint32_t c = ~crc;
    for (uint64_t i = 0; i < length; ++i) c = (c >> 8) ^ table[(c ^ p[i]) & 0xFF];
    return ~c;
}

uint32_t Crc32UpdateSkipping(const uint32_t* table, const void* data, uint64_t length, const void* windowStart,
                             uint64_t windowLength, uint32_t crc) {
    if (!table || !data) return crc;
    const uint8_t* p = static_cast<const uint8_t*>(data);
    const uintptr_t w0 = reinterpret_cast<uintptr_t>(windowStart);
    uint32_t c = ~crc;
    for (uint64_t i = 0; i < length; ++i) {
        const uintptr_t a = reinterpret_cast<uintptr_t>(p + i);
        const uint8_t byte = (windowStart && a >= w0 && a - w0 < windowLength) ? 0 : p[i];
        c = (c >> 8) ^ table[(c ^ byte) & 0xFF];
    }
    return ~c;
}

uint32_t Crc32Compute(const void* data, uint64_t length, uint32_t crc) {
    if (!data) return crc;
    const uint8_t* p = static_cast<const uint8_t*>(data);
    uint32_t c = ~crc;
    if (length < 256) {
        for (; length >= 8; length -= 8, p += 8) c = Slice8(c, p);
        return ~Bytewise(c, p, length);
    }
    // Align to 64 bytes, then whole 64-byte blocks while at least 256 bytes remain.
    const uint64_t head = (64 - (reinterpret_cast<uintptr_t>(p) & 63)) & 63;
    c = Bytewise(c, p, head);
    p += head;
    length -= head;
    while (length >= 256) {
        for (int k = 0; k < 4; ++k, p += 16) c = Slice16(c, p);
        length -= 64;
    }
    for (; length >= 16; length -= 16, p += 16) c = Slice16(c, p);
    return ~Bytewise(c, p, length);
}

} // namespace diraduru

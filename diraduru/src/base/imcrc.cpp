/*
 * Computes reflected 32-bit CRCs, either through a 256-entry table built for the caller's
 * polynomial or through zlib. The inversion at start and end happens inside each call, so a result
 * can be passed in as crc to continue over the next piece of data, and a new sum starts from 0.
 */
#include <zlib.h>
#include <cstddef>
#include "diraduru/imcrc.h"

namespace diraduru {

// The polynomial must be in bit-reversed form, since the shift goes to the right.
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

// Bytes inside the window count as zero but still advance the CRC, so the data itself need not be
// changed.
uint32_t Crc32UpdateSkipping(const uint32_t* table, const void* data, uint64_t length, const void* windowStart,
                             uint64_t windowLength, uint32_t crc) {
    if (!table || !data) return crc;
    const uint8_t* p = static_cast<const uint8_t*>(data);
    const uintptr_t w0 = reinterpret_cast<uintptr_t>(windowStart);
    uint32_t c = ~crc;
    for (uint64_t i = 0; i < length; ++i) {
        const uintptr_t a = reinterpret_cast<uintptr_t>(p + i);
        // Subtracting first avoids an overflow in w0 + windowLength.
        const uint8_t byte = (windowStart && a >= w0 && a - w0 < windowLength) ? 0 : p[i];
        c = (c >> 8) ^ table[(c ^ byte) & 0xFF];
    }
    return ~c;
}

uint32_t Crc32Compute(const void* data, uint64_t length, uint32_t crc) {
    if (!data) return crc;
    // zlib's crc32 is the same CRC and faster than any table loop of ours; it
    // takes lengths of size_t, so longer buffers go in pieces.
    const auto* p = static_cast<const Bytef*>(data);
    // Pieces of 1 GiB fit a 32-bit size_t too.
    constexpr uint64_t kPiece = uint64_t{1} << 30;
    uLong c = crc;
    while (length > 0) {
        const uint64_t n = length < kPiece ? length : kPiece;
        c = crc32_z(c, p, static_cast<z_size_t>(n));
        p += n;
        length -= n;
    }
    return static_cast<uint32_t>(c);
}

} // namespace diraduru

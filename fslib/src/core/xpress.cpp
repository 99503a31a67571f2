/*
 * Unpacks two LZ formats into a caller's buffer: one in blocks, each led by its own Huffman table,
 * and a plain one steered by 32-bit flag words. In the Huffman form a block's 256 table bytes
 * become a lookup table in the caller's workspace, the bit reader then feeds codes through it, and
 * literals and matches go straight to the output. Matches copy from output already written, so
 * both decoders test distance and length against the write position before copying. Zero means the
 * output was filled exactly; bad input ends with a negative code, and the output may then be
 * partly written.
 */
#include "api/byteorder.h"
#include "fslib/xpress.h"
#include <cstring>
#include "huffman.h"
#include "lzcopy.h"

namespace VORN {

namespace {

// Symbols 0 to 255 are literal bytes; 256 to 511 are matches that pack a distance bit count and a
// length header.
constexpr uint32_t kSyms = 512;
constexpr uint32_t kTableBits = 10;
constexpr uint32_t kBlock = 65536;
// Two 4-bit code lengths per byte cover the 512 symbols.
constexpr uint32_t kTableBytes = 256;
constexpr int32_t kMalformed = -3;

// Lives inside the caller's workspace and is rebuilt for each block, so no code lengths carry over
// from one block to the next.
struct XpressState {
    uint8_t lens[kSyms];
    uint16_t table[1u << kTableBits];
    uint16_t tree[2 * kSyms];
};
// The 7 spare bytes pay for rounding the workspace pointer up to a multiple of 8.
static_assert(sizeof(XpressState) + 7 <= XPRESS_HUFFMAN_WORKSPACE);

// The bit reader of the format: 32 bits loaded at the start of a block, one
// more word whenever fewer than 16 remain; length bytes are read at the input
// position behind the loaded words. Words past the end read as zeros and
// count as missing: consuming any of their bits is a truncation.
struct Bits {
    const uint8_t* in;
    uint64_t inLen;
    uint64_t ip;
    uint32_t buf;
    int32_t extra;    // valid bits = 16 + extra
    uint32_t missing; // zero bits at the tail that lie past the input

    // The position moves on by 2 even past the end, so ip can exceed inLen and later reads must
    // test for that before subtracting. A lone last byte is loaded, but its word counts as 16
    // missing bits.
    uint16_t Word() {
        uint16_t w = 0;
        if (ip + 2 <= inLen) {
            w = api::GetLe16(in + ip);
        } else {
            if (ip < inLen) w = in[ip];
            missing += 16;
        }
        ip += 2;
        return w;
    }
    void Start() {
        missing = 0;
        buf = uint32_t(Word()) << 16;
        buf |= Word();
        extra = 16;
    }
    // n is at most 16.
    bool Consume(uint32_t n) {
        buf <<= n;
        extra -= int32_t(n);
        // Tested before the refill, while missing covers just the words already in buf. With 16
        // missing bits, using the last real bit leaves 16 and passes; one bit more leaves 15 and
        // fails.
        if (missing && uint32_t(16 + extra) < missing) return false;
        if (extra < 0) {
            // The new word goes right below the remaining bits. With extra at 3, consuming 5 gives
            // -2: 14 bits remain on top, the word is shifted left by 2 to meet them, and extra
            // becomes 14, which is 30 valid bits.
            buf |= uint32_t(Word()) << (-extra);
            extra += 16;
        }
        return true;
    }
};

int32_t BuildTable(XpressState& st, const uint8_t* raw) {
    for (uint32_t k = 0; k < kTableBytes; ++k) {
        // The low nibble belongs to the even symbol: raw[1] = 0x52 gives symbol 2 a length of 2
        // and symbol 3 a length of 5.
        st.lens[2 * k] = raw[k] & 0xF;
        st.lens[2 * k + 1] = raw[k] >> 4;
    }
    const huffman::Build b = huffman::BuildTable(st.lens, kSyms, kTableBits, 15, st.table, st.tree, kSyms);
    if (b == huffman::Build::Ok) return 0;
    if (b == huffman::Build::Incomplete) {
        // A single symbol of length 1 decodes from either bit value.
        uint32_t used = 0, sym = 0;
        for (uint32_t i = 0; i < kSyms; ++i)
            if (st.lens[i]) {
                ++used;
                sym = i;
            }
        if (used == 1 && st.lens[sym] == 1) {
            // Entries hold the symbol above a 4-bit length, as the decoder expects: symbol 65
            // becomes 0x411. Other incomplete codes are refused.
            for (auto& e : st.table) e = uint16_t(sym << 4 | 1);
            return 0;
        }
    }
    return kMalformed;
}

using lzcopy::CopyMatch;

} // namespace

int32_t XpressGetWorkspaceSize(uint32_t format, uint32_t* compressWorkspace, uint32_t* decompressWorkspace) {
    if (format != XPRESS_FORMAT_HUFFMAN || !compressWorkspace || !decompressWorkspace) return -1;
    *compressWorkspace = XPRESS_HUFFMAN_COMPRESS_WORKSPACE;
    *decompressWorkspace = XPRESS_HUFFMAN_WORKSPACE;
    return 0;
}

// Both pointers are optional here, and the sizes are zero because XpressDecompress takes no
// workspace.
int32_t XpressPlainGetWorkspaceSize(uint32_t format, uint32_t* compressWorkspace, uint32_t* decompressWorkspace) {
    if (format != XPRESS_FORMAT_HUFFMAN) return -1;
    if (compressWorkspace) *compressWorkspace = 0;
    if (decompressWorkspace) *decompressWorkspace = 0;
    return 0;
}

int32_t XpressHuffmanDecompress(void*, uint8_t* output, uint32_t outputSize, const uint8_t* input,
                                uint32_t inputSize, uint32_t* outputLen, void* workspace) {
    if (!workspace) return -1;
    if ((!output && outputSize) || (!input && inputSize)) return -1;
    XpressState& st =
        *reinterpret_cast<XpressState*>((reinterpret_cast<uintptr_t>(workspace) + 7) & ~uintptr_t(7));
    Bits bits{input, inputSize, 0, 0, 0, 0};
    uint32_t op = 0;
    uint64_t blockStart = 0;
    for (;;) {
        // A block needs 256 table bytes and two 16-bit words, 260 bytes in all, so a shorter rest
        // ends the stream. The first test keeps the subtraction from wrapping when the bit reader
        // has stepped past the end.
        if (bits.ip >= inputSize || inputSize - bits.ip <= 259) {
            if (op != outputSize) return kMalformed;
            if (outputLen) *outputLen = outputSize;
            return 0;
        }
        if (BuildTable(st, input + bits.ip) != 0) return kMalformed;
        bits.ip += kTableBytes;
        bits.Start();
        const uint64_t blockEnd = blockStart + kBlock < outputSize ? blockStart + kBlock : outputSize;
        const uint16_t* const table = st.table;
        const uint16_t* const tree = st.tree;
        const uint32_t end = uint32_t(blockEnd);
        while (op < end) {
            // Codes of up to kTableBits bits come straight from the table.
            const uint16_t e = table[bits.buf >> (32 - kTableBits)];
            uint32_t len = e & 0xF;
            int32_t sym = e >> 4;
            // A zero length means the table alone cannot resolve the code; the tree walk finishes
            // it and supplies the length.
            if (!len) {
                sym = huffman::Decode(bits.buf, kTableBits, table, tree, &len);
                if (sym < 0) return kMalformed;
            }
            if (!bits.Consume(len)) return kMalformed;
            if (sym < 256) {
                output[op++] = uint8_t(sym);
                continue;
            }
            // Symbol 0x153 gives m = 0x53: 5 distance bits and header 3, so a match of 6 bytes.
            const uint32_t m = uint32_t(sym) - 256;
            uint32_t header = m & 15;
            const uint32_t offsetBits = m >> 4;
            // Longer lengths come from whole bytes at ip, not from buf. They must be read before
            // the distance bits are consumed, since that may load a word from the same position.
            // Header 15 with byte 10 gives 25, a match of 28.
            if (header == 15) {
                if (bits.ip >= inputSize) return kMalformed;
                const uint8_t b = input[bits.ip++];
                if (b < 255) {
                    header = 15 + b;
                } else {
                    if (inputSize - bits.ip < 2) return kMalformed;
                    uint32_t v = api::GetLe16(input + bits.ip);
                    bits.ip += 2;
                    if (v == 0) {
                        if (inputSize - bits.ip < 4) return kMalformed;
                        v = api::GetLe32(input + bits.ip);
                        bits.ip += 4;
                    }
                    // The wide forms hold the full header, not an excess over 15, so a smaller
                    // value contradicts the escape.
                    if (v < 15) return kMalformed;
                    header = v;
                }
            }
            if (header > UINT32_MAX - 3) return kMalformed;
            const uint32_t matchLen = header + 3;
            // The top bit of the distance is implied: 3 distance bits 101 give 8 + 5 = 13. Zero
            // bits give distance 1 and are split off because a 32-bit shift by 32 is undefined.
            const uint32_t dist =
                (1u << offsetBits) | (offsetBits ? bits.buf >> (32 - offsetBits) : 0);
            if (!bits.Consume(offsetBits)) return kMalformed;
            if (dist > op || matchLen > outputSize - op) return kMalformed;
            CopyMatch(output + op, dist, matchLen, outputSize - op);
            op += matchLen;
        }
        // A match from 65530 with length 10 ends at 65540, so the next block runs to 131076 rather
        // than 131072.
        blockStart = blockEnd;
        if (op > blockStart) blockStart = op; // a match that ran into the next block
    }
}

int32_t XpressDecompress(void*, uint8_t* output, uint32_t outputSize, const uint8_t* input, uint32_t inputSize,
                         uint32_t* outputLen) {
    if (!input || inputSize < 5 || (!output && outputSize)) return kMalformed;
    uint64_t ip = 0;
    uint32_t op = 0;
    uint32_t flags = 0;
    int flagCount = 0;
    uint64_t nibbleAt = 0;
    bool haveNibble = false;
    while (op < outputSize) {
        if (flagCount == 0) {
            if (inputSize - ip < 4) return kMalformed;
            flags = api::GetLe32(input + ip);
            ip += 4;
            flagCount = 32;
        }
        --flagCount;
        // Flags are used from the top bit down; a clear bit is a literal, a set bit a match.
        if (!(flags & (1u << flagCount))) {
            if (ip >= inputSize) return kMalformed;
            output[op++] = input[ip++];
            continue;
        }
        if (inputSize - ip < 2) return kMalformed;
        const uint32_t token = api::GetLe16(input + ip);
        ip += 2;
        // Kept in 64 bits so that a 32-bit length plus the constants below cannot wrap before the
        // bounds test.
        uint64_t len = token & 7;
        // Token 0x002B has length bits 3 and distance bits 5: 6 bytes from 6 back.
        const uint32_t dist = (token >> 3) + 1;
        if (len == 7) {
            // Two long matches share one byte: the first takes its low nibble and remembers the
            // place, the next takes the high nibble without moving ip.
            if (!haveNibble) {
                if (ip >= inputSize) return kMalformed;
                nibbleAt = ip++;
                len = input[nibbleAt] & 0xF;
                haveNibble = true;
            } else {
                len = input[nibbleAt] >> 4;
                haveNibble = false;
            }
            if (len == 15) {
                if (ip >= inputSize) return kMalformed;
                len = input[ip++];
                if (len == 255) {
                    if (inputSize - ip < 2) return kMalformed;
                    len = api::GetLe16(input + ip);
                    ip += 2;
                    if (len == 0) {
                        if (inputSize - ip < 4) return kMalformed;
                        len = api::GetLe32(input + ip);
                        ip += 4;
                    }
                    if (len < 22) return kMalformed;
                    // Wide lengths include the 15 and 7 added again below: a stored 300 becomes
                    // 278, then 293, 300 and finally 303 with the minimum of 3.
                    len -= 22;
                }
                len += 15;
            }
            len += 7;
        }
        len += 3;
        if (dist > op || len > outputSize - op) return kMalformed;
        CopyMatch(output + op, dist, uint32_t(len), outputSize - op);
        op += uint32_t(len);
    }
    if (outputLen) *outputLen = op;
    return 0;
}

} // namespace VORN

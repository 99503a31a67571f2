/*
 * Decodes LZX-compressed data in one call: blocks of Huffman-coded literals and matches, or of raw
 * bytes, become an output buffer of known size. LzxInit must first fill the workspace with the
 * position-slot tables for a window size; LzxDecompress then reads each block's header and code
 * lengths, builds the tables and leaves the symbols to DecodeBlock. The bit reader, the code
 * lengths and three recent match distances sit in the workspace and carry over from block to
 * block, but start fresh with each call. Once the whole output is there, UndoE8 may rewrite x86
 * call operands in it.
 */
#include "api/byteorder.h"
#include "fslib/lzx.h"
#include <cstddef>
#include <cstring>
#include "huffman.h"
#include "lzcopy.h"

namespace VORN {

namespace {

constexpr uint32_t kMaxSlots = 50;
constexpr uint32_t kMaxMainSyms = 256 + 8 * kMaxSlots;
constexpr uint32_t kLenSyms = 249;
constexpr uint32_t kAlignSyms = 8;
constexpr uint32_t kPreSyms = 20;
constexpr uint32_t kMainBits = 11, kLenBits = 9, kAlignBits = 7, kPreBits = 6;
constexpr int32_t kE8Size = 12000000;
constexpr int32_t kFail = -1;

// Bit reader: 16-bit little-endian words, bits taken from the top.
struct Bits {
    const uint8_t* in;
    uint64_t inLen;
    uint64_t pos;    // next word; may pass the end, which reads as zeros
    uint64_t bitbuf; // left-aligned
    uint32_t bitcount;
};

struct LzxState {
    uint32_t windowBits;
    uint32_t numSlots;
    uint32_t mainSyms;
    uint8_t mainLens[kMaxMainSyms];
    uint8_t lenLens[kLenSyms];
    uint8_t alignLens[kAlignSyms];
    uint8_t preLens[kPreSyms];
    uint8_t extraVerbatim[kMaxSlots];
    uint8_t extraAligned[kMaxSlots];
    int32_t base[kMaxSlots]; // position bases minus 2: base plus extra bits is the distance
    uint16_t mainTable[1u << kMainBits];
    uint16_t mainTree[2 * kMaxMainSyms];
    uint16_t lenTable[1u << kLenBits];
    uint16_t lenTree[2 * kLenSyms];
    uint16_t alignTable[1u << kAlignBits];
    uint16_t preTable[1u << kPreBits];
    uint16_t preTree[2 * kPreSyms];
    uint32_t r[3];
    Bits bits;
};
static_assert(sizeof(LzxState) + alignof(LzxState) - 1 <= LZX_WORKSPACE_SIZE);

// Rounds the pointer up to a multiple of 8, so a workspace of any alignment will do; the size
// check above reserves the 7 bytes this may skip. LzxInit and LzxDecompress must get the same
// address.
LzxState* StateOf(void* workspace) {
    return reinterpret_cast<LzxState*>((reinterpret_cast<uintptr_t>(workspace) + 7) & ~uintptr_t(7));
}

// Tops the buffer up to more than 48 bits, so that most symbols and extra
// bits are taken without a refill.
inline void Refill(Bits& s) {
    if (s.pos + 8 <= s.inLen && s.bitcount <= 48) {
        // Four words in one load, put in stream order (the first word on top).
        uint64_t raw;
        std::memcpy(&raw, s.in + s.pos, 8);
        const uint64_t x = (raw & 0xFFFF) << 48 | (raw >> 16 & 0xFFFF) << 32 | (raw >> 32 & 0xFFFF) << 16 | raw >> 48;
        // With 5 bits left, (64 - 5) / 16 gives 3 words: 48 bits are added for a count of 53, and
        // pos moves 6 bytes.
        const uint32_t words = (64 - s.bitcount) / 16;
        // Bits past the counted words are the stream's own next bits: a later
        // refill ORs the same values in again.
        s.bitbuf |= x >> s.bitcount;
        s.pos += 2 * words;
        s.bitcount += 16 * words;
        return;
    }
    while (s.bitcount <= 48) {
        uint32_t w = 0;
        if (s.pos < s.inLen) {
            w = s.in[s.pos];
            if (s.pos + 1 < s.inLen) w |= uint32_t(s.in[s.pos + 1]) << 8;
        }
        s.pos += 2;
        s.bitbuf |= uint64_t(w) << (48 - s.bitcount);
        s.bitcount += 16;
    }
}

// n is at most 17.
inline uint32_t ReadBits(Bits& s, uint32_t n) {
    if (!n) return 0;
    if (s.bitcount < n) Refill(s);
    const uint32_t v = uint32_t(s.bitbuf >> (64 - n));
    s.bitbuf <<= n;
    s.bitcount -= n;
    return v;
}

// Codes are at most 16 bits long.
inline int32_t DecodeSym(Bits& s, uint32_t bits, const uint16_t* table, const uint16_t* tree) {
    if (s.bitcount < 16) Refill(s);
    const uint32_t top = uint32_t(s.bitbuf >> 32);
    const uint16_t e = table[top >> (32 - bits)];
    uint32_t len = e & 0xF;
    int32_t sym = e >> 4;
    if (!len) {
        sym = huffman::Decode(top, bits, table, tree, &len);
        if (sym < 0) return sym;
    }
    s.bitbuf <<= len;
    s.bitcount -= len;
    return sym;
}

// An empty code is no error in itself: a block without long matches, for example, needs no length
// code. The main code is held to Ok alone.
bool BuildOk(huffman::Build b) {
    return b == huffman::Build::Ok || b == huffman::Build::Empty;
}

// Reads lens[first..last) with a fresh pretree; lengths are deltas (mod 17)
// against the values the table holds from the previous block.
bool ReadLengths(LzxState& s, uint8_t* lens, uint32_t first, uint32_t last) {
    Bits& b = s.bits;
    for (uint32_t i = 0; i < kPreSyms; ++i) s.preLens[i] = uint8_t(ReadBits(b, 4));
    if (!BuildOk(huffman::BuildTable(s.preLens, kPreSyms, kPreBits, 15, s.preTable, s.preTree, kPreSyms)))
        return false;
    uint32_t i = first;
    while (i < last) {
        const int32_t p = DecodeSym(b, kPreBits, s.preTable, s.preTree);
        if (p < 0) return false;
        // Codes 0 to 16 change one length: an old 5 with code 3 becomes (5 + 17 - 3) % 17 = 2, and
        // an old 3 with code 5 becomes 15.
        if (p <= 16) {
            lens[i] = uint8_t((lens[i] + 17 - p) % 17);
            ++i;
            continue;
        }
        uint32_t run;
        uint8_t value = 0;
        // The other codes are runs: 17 writes 4 to 19 zeros, 18 writes 20 to 51 zeros, and 19
        // writes one new length 4 or 5 times, coded as a delta against the first entry it
        // overwrites.
        if (p == 17) {
            run = 4 + ReadBits(b, 4);
        } else if (p == 18) {
            run = 20 + ReadBits(b, 5);
        } else {
            run = 4 + ReadBits(b, 1);
            const int32_t q = DecodeSym(b, kPreBits, s.preTable, s.preTree);
            if (q < 0 || q > 17) return false;
            value = uint8_t((lens[i] + 17 - q) % 17);
        }
        const uint32_t end = run < last - i ? i + run : last; // the excess past the table is ignored
        for (; i < end; ++i) lens[i] = value;
    }
    return true;
}

using lzcopy::CopyMatch;

// The bit reader, the position and the repeated distances live in locals
// here: output bytes written through a byte pointer could alias the state and
// would force it back to memory after every literal.
int32_t DecodeBlock(LzxState& s, uint8_t* out, uint32_t outSize, uint32_t& position, uint32_t end, bool aligned) {
    const uint8_t* extra = aligned ? s.extraAligned : s.extraVerbatim;
    const uint16_t* const mainTable = s.mainTable;
    const uint16_t* const mainTree = s.mainTree;
    Bits b = s.bits;
    uint32_t pos = position;
    uint32_t r0 = s.r[0], r1 = s.r[1], r2 = s.r[2];
    int32_t rc = 0;
    while (pos < end) {
        const int32_t sym = DecodeSym(b, kMainBits, mainTable, mainTree);
        if (sym < 0) {
            rc = kFail;
            break;
        }
        if (sym < 256) {
            out[pos++] = uint8_t(sym);
            continue;
        }
        const uint32_t m = uint32_t(sym) - 256;
        // Headers 0 to 6 give lengths 2 to 8 directly. Header 7 adds a symbol of the length code,
        // so the range goes on from 9 to 257.
        uint32_t header = m & 7;
        if (header == 7) {
            const int32_t l = DecodeSym(b, kLenBits, s.lenTable, s.lenTree);
            if (l < 0) {
                rc = kFail;
                break;
            }
            header += uint32_t(l);
        }
        const uint32_t len = header + 2;
        const uint32_t slot = m >> 3;
        uint32_t dist;
        if (slot == 0) {
            dist = r0;
        } else if (slot == 1) {
            dist = r1;
            r1 = r0;
            r0 = dist;
        } else if (slot == 2) {
            dist = r2;
            r2 = r0;
            r0 = dist;
        } else {
            uint32_t v = ReadBits(b, extra[slot]);
            // From slot 8 on, an aligned block takes the low 3 bits of the offset from a code of
            // their own; extraAligned is already 3 bits smaller there.
            if (aligned && slot >= 8) {
                const int32_t a = DecodeSym(b, kAlignBits, s.alignTable, nullptr);
                if (a < 0) {
                    rc = kFail;
                    break;
                }
                v = (v << 3) | uint32_t(a);
            }
            // Slot 4 has base 2 and one extra bit, which gives distances 2 and 3. The smallest
            // result is 1, from slot 3, so a new distance is never zero.
            dist = uint32_t(s.base[slot] + int32_t(v));
            r2 = r1;
            r1 = r0;
            r0 = dist;
        }
        if (dist > pos || len > end - pos) {
            rc = kFail;
            break;
        }
        CopyMatch(out + pos, dist, len, outSize - pos);
        pos += len;
    }
    s.bits = b;
    s.r[0] = r0;
    s.r[1] = r1;
    s.r[2] = r2;
    position = pos;
    return rc;
}

// Undoes the encoder's rewriting of E8 call targets to absolute positions.
void UndoE8(uint8_t* out, uint32_t size) {
    // The caller makes sure that size is at least 11; below 10 the subtraction would wrap around.
    const uint32_t limit = size - 10; // calls start before the last 10 bytes
    for (uint32_t i = 0; i < limit;) {
        const void* hit = std::memchr(out + i, 0xE8, limit - i);
        if (!hit) break;
        i = uint32_t(static_cast<const uint8_t*>(hit) - out);
        // With the opcode at i = 100, a stored 150 becomes 50 and a stored -40 becomes 11999960.
        // Values outside -i to kE8Size - 1 stay as they are.
        const int32_t a = int32_t(api::GetLe32(out + i + 1));
        int32_t rel;
        bool change = true;
        if (a < 0 && int64_t(a) >= -int64_t(i))
            rel = a + kE8Size;
        else if (a >= 0 && a < kE8Size)
            rel = int32_t(int64_t(a) - i);
        else
            change = false;
        if (change) {
            const uint32_t u = uint32_t(rel);
            out[i + 1] = uint8_t(u);
            out[i + 2] = uint8_t(u >> 8);
            out[i + 3] = uint8_t(u >> 16);
            out[i + 4] = uint8_t(u >> 24);
        }
        // The operand is stepped over, so an E8 byte inside it does not count as another call.
        i += 5;
    }
}

} // namespace

int32_t LzxGetWorkspaceSize(uint32_t* compressWorkspace, uint32_t* decompressWorkspace) {
    if (compressWorkspace) *compressWorkspace = 0;
    if (decompressWorkspace) *decompressWorkspace = LZX_WORKSPACE_SIZE;
    return 0;
}

// Derives the slot tables for one window size. LzxDecompress only reads them, so one setup serves
// many calls.
int32_t LzxInit(void*, void* workspace, uint32_t windowBits) {
    if (!workspace || windowBits < 15 || windowBits > 21) return kFail;
    LzxState& s = *StateOf(workspace);
    std::memset(&s, 0, sizeof(s));
    s.windowBits = windowBits;
    int64_t base = 0;
    s.numSlots = 0;
    for (uint32_t slot = 0; slot < kMaxSlots; ++slot) {
        // Slots 4 and 5 get 1 extra bit, 6 and 7 get 2, and so on up to 17, where the growth stops
        // at slot 36.
        uint32_t bits = slot < 4 ? 0 : slot / 2 - 1;
        if (bits > 17) bits = 17;
        s.extraVerbatim[slot] = uint8_t(bits);
        s.extraAligned[slot] = uint8_t(slot < 8 ? bits : bits - 3);
        s.base[slot] = int32_t(base - 2);
        // Only slots that start inside the window count: 30 of them for 15 bits, all 50 for 21.
        if (base < (int64_t(1) << windowBits)) s.numSlots = slot + 1;
        base += int64_t(1) << bits;
    }
    s.mainSyms = 256 + 8 * s.numSlots;
    return 0;
}

int32_t LzxDecompress(void*, uint8_t* output, uint32_t outputSize, const uint8_t* input, uint32_t inputSize,
                      uint32_t* outputLen, void* workspace) {
    if (!workspace || (!output && outputSize)) return kFail;
    if (outputSize == 0) {
        if (outputLen) *outputLen = 0;
        return 0;
    }
    if (!input) return kFail;
    LzxState& s = *StateOf(workspace);
    if (s.windowBits < 15 || s.windowBits > 21) return kFail; // not set up
    s.bits = Bits{input, inputSize, 0, 0, 0};
    Bits& b = s.bits;
    std::memset(s.mainLens, 0, sizeof(s.mainLens));
    std::memset(s.lenLens, 0, sizeof(s.lenLens));
    // Starting at 1 rather than 0 makes a repeated distance usable as soon as one byte has been
    // written.
    s.r[0] = s.r[1] = s.r[2] = 1;
    bool translate = false;

    uint32_t pos = 0;
    while (pos < outputSize) {
        const uint32_t type = ReadBits(b, 3);
        uint32_t size;
        if (ReadBits(b, 1)) {
            size = 32768;
        } else {
            size = ReadBits(b, 16);
            if (s.windowBits > 15) size = (size << 8) | ReadBits(b, 8);
        }
        if (size == 0 || size > outputSize - pos) return kFail;

        if (type == 3) {
            // Realign to a 16-bit boundary: drop the rest of the current word,
            // or a whole word when none of it is left.
            uint32_t words = b.bitcount / 16;
            if (b.bitcount % 16 == 0) {
                if (words)
                    --words;
                else
                    b.pos += 2;
            }
            // A 28-bit block header at the start of the input leaves 36 of 64 loaded bits: two
            // whole words are unread, so at = 8 - 2 * 2 = 4, just behind the header's second word.
            uint64_t at = b.pos - 2 * uint64_t(words);
            if (at > b.inLen || b.inLen - at < 12) return kFail;
            for (int k = 0; k < 3; ++k) {
                s.r[k] = api::GetLe32(input + at + 4 * k);
                if (!s.r[k]) return kFail;
            }
            at += 12;
            if (b.inLen - at < size) return kFail;
            std::memcpy(output + pos, input + at, size);
            pos += size;
            // An odd size is followed by a pad byte that keeps the reader on 16-bit words. At the
            // end of the input it may be absent, as positions past the end read as zeros.
            at += size + (size & 1);
            b.pos = at;
            b.bitbuf = 0;
            b.bitcount = 0;
            translate = true;
            continue;
        }
        const bool aligned = type == 2;
        if (aligned) {
            for (uint32_t i = 0; i < kAlignSyms; ++i) s.alignLens[i] = uint8_t(ReadBits(b, 3));
            if (!BuildOk(huffman::BuildTable(s.alignLens, kAlignSyms, kAlignBits, 7, s.alignTable, nullptr, 0)))
                return kFail;
        } else if (type != 1) {
            return kFail;
        }
        if (!ReadLengths(s, s.mainLens, 0, 256) || !ReadLengths(s, s.mainLens, 256, s.mainSyms)) return kFail;
        if (huffman::BuildTable(s.mainLens, s.mainSyms, kMainBits, 16, s.mainTable, s.mainTree, kMaxMainSyms) !=
            huffman::Build::Ok)
            return kFail;
        if (!ReadLengths(s, s.lenLens, 0, kLenSyms)) return kFail;
        if (!BuildOk(huffman::BuildTable(s.lenLens, kLenSyms, kLenBits, 16, s.lenTable, s.lenTree, kLenSyms)))
            return kFail;
        // A literal E8 can occur only if its code has a length; matches merely copy bytes that are
        // already in the output.
        if (s.mainLens[0xE8]) translate = true;
        if (DecodeBlock(s, output, outputSize, pos, pos + size, aligned) != 0) return kFail;
    }
    // Translation has to wait for the last block: matches refer to the bytes as they were coded,
    // not to the rewritten ones.
    if (translate && outputSize >= 11) UndoE8(output, outputSize);
    if (outputLen) *outputLen = outputSize;
    return 0;
}

} // namespace VORN

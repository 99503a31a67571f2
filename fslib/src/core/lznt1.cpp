/*
 * Packs and unpacks LZNT1 data in chunks of up to 4096 input bytes, each coded without reference
 * to the others. For packing, CompressChunk asks one of two match finders at each item; the finder
 * leaves the match position in the state at the head of the caller's workspace and returns the
 * length. A chunk that does not fit its limit when packed is stored raw instead. Both directions
 * derive the split of a 16-bit token into distance and length from the position inside the chunk,
 * so the two calculations must stay in step.
 */
#include "api/byteorder.h"
#include "fslib/lznt1.h"
#include <cstring>

namespace VORN {

namespace {

constexpr uint32_t kChunk = 4096;
// At 4098 bytes the header's size field holds 4095, the most its 12 bits can carry.
constexpr uint32_t kMaxChunkBytes = kChunk + 2; // header plus the largest chunk body
constexpr uint32_t kBuckets = 4096;

// Start of every workspace.
struct Lznt1State {
    const uint8_t* chunkStart;
    const uint8_t* chunkEnd;
    const uint8_t* match; // position of the match found last
    uint64_t maxLen;      // longest match allowed at the current position
};
static_assert(sizeof(Lznt1State) == 32);
// The hash table lies directly behind the state, two pointers per bucket, so a change to either
// must be matched in the public workspace size.
static_assert(sizeof(Lznt1State) + kBuckets * 2 * sizeof(const uint8_t*) == LZNT1_WORKSPACE_HASH);

// The two ranges may overlap, which is how a run of equal bytes matches at distance 1. maxLen is
// what keeps b inside the chunk.
uint32_t MatchLength(const uint8_t* a, const uint8_t* b, uint64_t maxLen) {
    uint32_t n = 0;
    while (n < maxLen && a[n] == b[n]) ++n;
    return n;
}

// Engine 1: two recent positions per hash bucket.
uint32_t FindHashMatch(Lznt1State* st, const uint8_t* cur) {
    auto** bucket = reinterpret_cast<const uint8_t**>(st + 1);
    const uint32_t h = ((((uint32_t(cur[0]) << 4) ^ cur[1]) << 4) ^ cur[2]) * 0x9E5Fu;
    // Bits 4 to 15 of the hash give a bucket from 0 to 4095.
    const uint8_t** slot = bucket + 2 * ((h & 0xFFF0) >> 4);
    uint32_t best = 0;
    for (int k = 0; k < 2; ++k) {
        const uint8_t* c = slot[k];
        // The table is cleared once per call and not per chunk, so slots may hold positions of
        // earlier chunks, which a token must not reach.
        if (!c || c < st->chunkStart || c >= cur) continue;
        if (c[0] != cur[0] || c[1] != cur[1] || c[2] != cur[2]) continue;
        // Needs maxLen of at least 3, or the subtraction would wrap; CompressChunk searches only
        // where three bytes remain.
        const uint32_t n = 3 + MatchLength(c + 3, cur + 3, st->maxLen - 3);
        if (n > best) { // equal lengths: the more recent one, seen first, stays
            best = n;
            st->match = c;
        }
    }
    // The position is recorded whether or not it matched. Bytes covered by a match are never
    // looked up, so they get no slot.
    slot[1] = slot[0];
    slot[0] = cur;
    return best >= 3 ? best : 0;
}

// Engine 2: every earlier position of the chunk; the closest of the longest wins.
uint32_t FindExhaustiveMatch(Lznt1State* st, const uint8_t* cur) {
    uint32_t best = 0;
    for (const uint8_t* c = st->chunkStart; c < cur; ++c) {
        if (*c != *cur) continue;
        const uint32_t n = MatchLength(c, cur, st->maxLen);
        // Accepting equal lengths lets later candidates win, which gives the smaller distance.
        if (n >= best) {
            best = n;
            st->match = c;
        }
    }
    return best >= 3 ? best : 0;
}

// Compresses one chunk at hdr below limit. Returns its size (header
// included), or 0 when an item does not fit.
uint32_t CompressChunk(Lznt1State* st, uint32_t engine, uint8_t* hdr, const uint8_t* limit, bool* allZero) {
    const uint8_t* start = st->chunkStart;
    const uint32_t n = uint32_t(st->chunkEnd - start);
    uint8_t* flagPos = hdr + 2;
    uint8_t* pos = hdr + 3;
    uint8_t flags = 0;
    uint32_t items = 0;
    uint32_t lengthBits = 12, threshold = 16, rowMax = 4098;
    bool zeros = true;
    for (uint32_t i = 0; i < n;) {
        // As the chunk fills, distances need more bits and lengths give them up. At i = 100 the
        // threshold has gone from 16 to 128, leaving 9 length bits, 7 distance bits and a longest
        // match of 514.
        while (i > threshold) {
            --lengthBits;
            threshold <<= 1;
            rowMax = (1u << lengthBits) + 2;
        }
        uint32_t len = 0;
        if (n - i >= 3) {
            st->maxLen = rowMax < n - i ? rowMax : n - i;
            len = engine == LZNT1_ENGINE_HASH ? FindHashMatch(st, start + i) : FindExhaustiveMatch(st, start + i);
        }
        if (len) {
            if (pos + 2 > limit) return 0;
            const uint32_t dist = uint32_t(start + i - st->match);
            // Distance is stored less 1 and length less 3: at i = 20 with 11 length bits, distance
            // 5 and length 6 give 4 << 11 | 3, or 0x2003.
            const uint16_t token = uint16_t(((dist - 1) << lengthBits) | (len - 3));
            pos[0] = uint8_t(token);
            pos[1] = uint8_t(token >> 8);
            pos += 2;
            flags |= uint8_t(1u << items);
            i += len;
        } else {
            // pos may already be one past limit when the reserved flag byte fell on it; this test
            // then rejects the chunk.
            if (pos + 1 > limit) return 0;
            // Checking literals is enough, since a match only repeats bytes of this chunk and the
            // first non-zero byte must come as a literal.
            if (start[i]) zeros = false;
            *pos++ = start[i++];
        }
        if (++items == 8) {
            *flagPos = flags;
            flagPos = pos++; // reserved at once; dropped at the end when it lies at the limit
            flags = 0;
            items = 0;
        }
    }
    uint8_t* end;
    // If the input ended just as a group filled, the reserved flag byte holds no items. It is
    // written as 0 below the limit and left out at it.
    if (flagPos < limit) {
        *flagPos = flags;
        end = pos;
    } else {
        end = flagPos;
    }
    const uint32_t size = uint32_t(end - hdr);
    const uint16_t header = uint16_t(0xB000 | (size - 3));
    hdr[0] = uint8_t(header);
    hdr[1] = uint8_t(header >> 8);
    if (!zeros) *allZero = false;
    return size;
}

} // namespace

int32_t Lznt1GetWorkspaceSize(uint32_t engine, uint32_t* size) {
    uint32_t n;
    if (engine == LZNT1_ENGINE_HASH)
        n = LZNT1_WORKSPACE_HASH;
    else if (engine == LZNT1_ENGINE_EXHAUSTIVE)
        n = LZNT1_WORKSPACE_EXHAUSTIVE;
    else
        return LZNT1_BAD_ARGUMENT;
    if (size) *size = n;
    return LZNT1_OK;
}

int32_t Lznt1Compress(void*, uint32_t engine, const uint8_t* input, uint32_t inputLen, uint8_t* output,
                      uint32_t outputCap, uint32_t* compressedLen, void* workspace) {
    if (engine != LZNT1_ENGINE_HASH && engine != LZNT1_ENGINE_EXHAUSTIVE) return LZNT1_BAD_ARGUMENT;
    auto* st = static_cast<Lznt1State*>(workspace);
    // Leftover pointers from an earlier use could fall inside the current chunk and pass for real
    // positions. The exhaustive engine keeps no table.
    if (engine == LZNT1_ENGINE_HASH) std::memset(st + 1, 0, LZNT1_WORKSPACE_HASH - sizeof(Lznt1State));

    const uint8_t* in = input;
    const uint8_t* inEnd = input + inputLen;
    uint8_t* o = output;
    uint8_t* const oEnd = output + outputCap;
    bool allZero = true;
    while (in < inEnd) {
        const uint32_t n = uint32_t(inEnd - in) < kChunk ? uint32_t(inEnd - in) : kChunk;
        const uint64_t room = uint64_t(oEnd - o);
        // Capping at 4098 bytes makes a full chunk fall back to storage once packing would exceed
        // its stored size, 4096 plus the header.
        const uint8_t* limit = room < kMaxChunkBytes ? oEnd : o + kMaxChunkBytes;
        st->chunkStart = in;
        st->chunkEnd = in + n;
        st->match = nullptr;
        uint32_t size = CompressChunk(st, engine, o, limit, &allZero);
        if (!size) {
            // Stored as it is: 4096 bytes under 0x3FFF, or a short last chunk
            // under its own size (never read past the input).
            size = n + 2;
            if (room < size) return LZNT1_OUTPUT_TOO_SMALL;
            const uint16_t header = uint16_t(0x3000 | (size - 3));
            o[0] = uint8_t(header);
            o[1] = uint8_t(header >> 8);
            std::memcpy(o + 2, in, n);
            allZero = false;
        }
        o += size;
        in += n;
    }
    // The zero header ends the stream but is not counted in the reported length. Without room for
    // it the stream is still complete, as the decoder also stops when fewer than 2 bytes remain.
    if (oEnd - o >= 2) {
        o[0] = 0;
        o[1] = 0;
    }
    if (compressedLen) *compressedLen = uint32_t(o - output);
    // Empty input reports all zero too.
    return allZero ? LZNT1_ALL_ZERO : LZNT1_OK;
}

// A full output buffer is not an error: decoding stops there and returns LZNT1_OK with the bytes
// written. The length is set on success only.
int32_t Lznt1Decompress(void*, uint8_t* output, uint32_t outputCap, const uint8_t* input, uint32_t inputLen,
                        uint32_t* uncompressedLen) {
    if (!output || !input) return LZNT1_NULL_BUFFER;
    if (inputLen < 2) return LZNT1_MALFORMED;
    uint64_t ip = 0, op = 0;
    uint16_t hdr = api::GetLe16(input);
    if (hdr != 0) {
        // The size counts the header as well: 0x3FFF gives 4095 + 3 = 4098, so 4096 stored bytes.
        uint64_t size = (hdr & 0xFFFu) + 3;
        if (size > inputLen) return LZNT1_MALFORMED;
        for (;;) {
            const uint64_t chunkOut = op;
            const uint64_t chunkEnd = ip + size;
            uint64_t q = ip + 2;
            if (!(hdr & 0x8000)) {
                // The size field tells the stored bytes (4096 under 0x3FFF).
                uint64_t n = size - 2;
                if (n > outputCap - op) n = outputCap - op;
                std::memcpy(output + op, input + q, n);
                op += n;
            } else {
                while (op < outputCap && q < chunkEnd) {
                    const uint8_t flags = input[q++];
                    for (int k = 0; k < 8 && op < outputCap && q < chunkEnd; ++k) {
                        if (!(flags & (1u << k))) {
                            output[op++] = input[q++];
                            continue;
                        }
                        // A token must lie wholly within its chunk.
                        if (q + 2 > chunkEnd) return LZNT1_MALFORMED;
                        const uint32_t token = api::GetLe16(input + q);
                        q += 2;
                        const uint64_t p = op - chunkOut;
                        uint32_t lengthBits = 12;
                        // Repeats the split of CompressChunk, based on the output position within
                        // the chunk: p = 100 gives 9 length bits again.
                        for (uint64_t threshold = 16; p > threshold && lengthBits > 4; threshold <<= 1) --lengthBits;
                        const uint64_t dist = (token >> lengthBits) + 1;
                        uint64_t len = (token & ((1u << lengthBits) - 1)) + 3;
                        if (dist > p) return LZNT1_MALFORMED;
                        if (len > outputCap - op) len = outputCap - op;
                        uint8_t* d = output + op;
                        const uint8_t* s = d - dist;
                        if (dist >= len) {
                            std::memcpy(d, s, len);
                        } else {
                            // The source runs into bytes being written here, so copying forward
                            // one at a time repeats the pattern.
                            for (uint64_t i = 0; i < len; ++i) d[i] = s[i];
                        }
                        op += len;
                    }
                }
            }
            ip = chunkEnd;
            // The subtraction cannot wrap, because each chunk was checked to end within the input.
            if (inputLen - ip < 2 || op >= outputCap) break;
            hdr = api::GetLe16(input + ip);
            if (hdr == 0) break;
            // Padding waits until another chunk is known to follow, so a short last chunk keeps
            // its true length.
            if (op - chunkOut < kChunk) {
                // A short chunk before another one: its rest of 4096 bytes is zeros.
                if (chunkOut + kChunk >= outputCap) break;
                std::memset(output + op, 0, chunkOut + kChunk - op);
                op = chunkOut + kChunk;
            }
            size = (hdr & 0xFFFu) + 3;
            if (ip + size > inputLen) return LZNT1_MALFORMED;
        }
    }
    if (uncompressedLen) *uncompressedLen = uint32_t(op);
    return LZNT1_OK;
}

} // namespace VORN

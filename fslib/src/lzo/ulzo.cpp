/*
 * Decompresses LZO1X data from one memory buffer into another, and wraps this in a compression
 * object that refuses to compress. Lzo1xDecompress hands the buffers to Decode, which reads one
 * instruction at a time, copies a match from the output already written or a run of literals from
 * the input, and stops at the end marker or the first error. What a small instruction byte means
 * depends on the literals before it, so the decoder carries that as state. Sizes are tested before
 * each copy.
 */
#include <cstring>
#include "api/trace.h"
#include "core/lzcopy.h"
#include "fslib/lzo.h"

namespace VORN {

namespace {

// The trace names the decoder's source as the library always has.
constexpr const char* kTraceSource = "src/lzo/ulzo";

using lzcopy::CopyMatch;

// The decoder keeps its positions in locals: writes through the byte pointer
// could alias members and would force them back to memory after every byte.
api::status_t Decode(const uint8_t* const in, const uint64_t inLen, uint8_t* const out, const uint64_t outCap,
                     uint64_t* produced) {
    // ip never passes inLen and op never passes outCap, so the differences tested below can't
    // wrap.
    uint64_t ip = 0, op = 0;
    uint32_t state = 0; // literals after the last instruction (0 to 3), 4 after a literal run
    api::status_t rc = api::OK;

    // 255 x z + b for a run of z zero bytes ended by b.
    auto extension = [&](uint64_t* value) -> bool {
        // The bytes 0, 0, 5 give 2 * 255 + 5 = 515.
        const uint64_t start = ip;
        while (ip < inLen && in[ip] == 0) ++ip;
        if (ip >= inLen) {
            rc = api::ERR_MOREDATA;
            return false;
        }
        const uint64_t zeros = ip - start;
        // The bound leaves room in 64 bits for the final byte and for the base of up to 33 that
        // callers add.
        if (zeros > 0x01010101010100FFull) {
            rc = api::ERR_INVALIDARG;
            return false;
        }
        *value = 255 * zeros + in[ip++];
        return true;
    };
    // t literal bytes (1 to 3) after a match or at the start.
    auto trailing = [&](uint32_t t) -> bool {
        // The three extra bytes are the end marker, which must still follow the literals. They
        // also make the four-byte read below stay inside the input.
        if (inLen - ip < uint64_t(t) + 3) {
            rc = api::ERR_MOREDATA;
            return false;
        }
        if (outCap - op < t) {
            rc = api::ERR_INVALIDARG;
            return false;
        }
        // Copies four bytes at once but advances by t only; later output overwrites the surplus.
        if (outCap - op >= 4) {
            std::memcpy(out + op, in + ip, 4); // the input holds t + 3 bytes, the output 4
        } else {
            for (uint32_t i = 0; i < t; ++i) out[op + i] = in[ip + i];
        }
        op += t;
        ip += t;
        state = t;
        return true;
    };
    auto literalRun = [&](uint64_t len) -> bool {
        // Here too the end marker must fit behind the run, but a shortage on either side is
        // reported as ERR_INVALIDARG, unlike in trailing.
        if (outCap - op < len || inLen - ip < len + 3) {
            rc = api::ERR_INVALIDARG;
            return false;
        }
        std::memcpy(out + op, in + ip, len);
        op += len;
        ip += len;
        state = 4;
        return true;
    };

    // Reports the bytes written so far on failure as well as on success.
    auto finish = [&](api::status_t st) {
        *produced = op;
        return st;
    };
    // The end marker alone takes three bytes.
    if (inLen < 3) {
        *produced = 0;
        return api::ERR_MOREDATA;
    }
    // A first byte above 17 starts the stream with literals: 20 gives three and state 3, 21 gives
    // four and state 4.
    if (in[0] > 17) {
        const uint32_t t = in[0] - 17;
        ip = 1;
        if (!(t < 4 ? trailing(t) : literalRun(t))) return finish(rc);
    }
    for (;;) {
        if (ip >= inLen) return finish(api::ERR_MOREDATA);
        const uint32_t t = in[ip++];
        uint64_t len, dist;
        uint32_t after;
        // Lengths 3 to 8 at distances up to 2048. The bytes 0x6D and 2 give length 4, distance 3 +
        // 16 + 1 = 20 and one literal after it.
        if (t >= 64) {
            if (ip >= inLen) return finish(api::ERR_MOREDATA);
            const uint32_t d = in[ip++];
            len = (t >> 5) + 1;
            dist = ((t >> 2) & 7) + (uint64_t(d) << 3) + 1;
            after = t & 3;
        } else if (t >= 32) {
            // The low five bits give lengths 3 to 33; zero there means that the length goes on in
            // extension bytes. Distances reach 16384.
            len = (t & 31) + 2;
            if ((t & 31) == 0) {
                uint64_t ext;
                if (!extension(&ext)) return finish(rc);
                len = 33 + ext;
            }
            if (inLen - ip < 2) return finish(api::ERR_MOREDATA);
            const uint32_t v = in[ip] | uint32_t(in[ip + 1]) << 8;
            ip += 2;
            dist = (v >> 2) + 1;
            after = v & 3;
        } else if (t >= 16) {
            len = (t & 7) + 2;
            if ((t & 7) == 0) {
                uint64_t ext;
                if (!extension(&ext)) return finish(rc);
                len = 9 + ext;
            }
            if (inLen - ip < 2) return finish(api::ERR_MOREDATA);
            const uint32_t v = in[ip] | uint32_t(in[ip + 1]) << 8;
            ip += 2;
            // Bit 3 of the instruction adds 16384, so off runs to 32767 and the distance to 49151.
            // Distance 16384 belongs to the branch above, which frees off 0 for the end marker.
            const uint64_t off = (uint64_t(t & 8) << 11) + (v >> 2);
            if (off == 0) // the end marker
                return finish(ip == inLen ? api::OK : api::ERR_INVALIDARG);
            dist = 16384 + off;
            after = v & 3;
        } else {
            // After a match without literals a small byte starts a literal run: 1 means four
            // bytes, 0 means 18 plus the extension.
            if (state == 0) {
                len = t + 3;
                if (t == 0) {
                    uint64_t ext;
                    if (!extension(&ext)) return finish(rc);
                    len = 18 + ext;
                }
                if (!literalRun(len)) return finish(rc);
                continue;
            }
            if (ip >= inLen) return finish(api::ERR_MOREDATA);
            const uint32_t d = in[ip++];
            // After a literal run the match has three bytes at distances 2049 to 3072; after one
            // to three literals it has two bytes at 1 to 1024.
            if (state == 4) {
                len = 3;
                dist = (t >> 2) + (uint64_t(d) << 2) + 2049;
            } else {
                len = 2;
                dist = (t >> 2) + (uint64_t(d) << 2) + 1;
            }
            after = t & 3;
        }
        // A distance beyond op would point before the start of the output.
        if (dist > op || outCap - op < len) return finish(api::ERR_INVALIDARG);
        // The distance may be smaller than the length; the match then repeats bytes it has itself
        // just written.
        CopyMatch(out + op, dist, len, outCap - op);
        op += len;
        if (after) {
            if (!trailing(after)) return finish(rc);
        } else {
            state = 0;
        }
    }
}

} // namespace

api::status_t Lzo1xDecompress(const uint8_t* src, uint64_t srcLen, uint8_t* dst, uint64_t dstCap,
                              uint64_t* produced) {
    uint64_t n = 0;
    const api::status_t rc = Decode(src, srcLen, dst, dstCap, &n);
    if (produced) *produced = n;
    return rc;
}

api::status_t CLzoCompression::SetLevel(int32_t) {
    return api::ERR_NOTSUPPORTED;
}

api::status_t CLzoCompression::Compress(const void*, uint64_t, void*, uint64_t, uint64_t*) {
    return api::ERR_NOTSUPPORTED;
}

api::status_t CLzoCompression::Decompress(const void* src, uint64_t srcLen, void* dst, uint64_t dstCap,
                                          uint64_t* produced) {
    if (!src || !dst) return api::TraceError(m_log, api::ERR_INVALIDARG, kTraceSource, __LINE__);
    uint64_t n = 0;
    const api::status_t rc =
        Lzo1xDecompress(static_cast<const uint8_t*>(src), srcLen, static_cast<uint8_t*>(dst), dstCap, &n);
    if (rc != api::OK) return api::TraceError(m_log, rc, kTraceSource, __LINE__);
    // The count is passed on only after success, whereas Lzo1xDecompress sets it on errors too.
    if (produced) *produced = n;
    return api::OK;
}

void CLzoCompression::Release() {
    // Both the manager and the address must be fetched before the destructor ends the object. The
    // cast yields the start of the complete object, which can differ from this when there are
    // several bases.
    api::IMemoryManager* mm = m_memMgr;
    void* self = dynamic_cast<void*>(this);
    this->~CLzoCompression();
    mm->Free(self);
}

} // namespace VORN

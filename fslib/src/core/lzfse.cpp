#include "api/byteorder.h"
#include "fslib/lzfse.h"
#include <cstring>
#include "api/trace.h"

namespace VORN {

namespace {

// One run of the LZVN decoder over a source and a destination range.
struct LzvnRun {
    const uint8_t* src;
    const uint8_t* srcEnd;
    uint8_t* dst;
    uint8_t* dstEnd;
    const uint8_t* dstBegin; // start of the whole destination: matches may reach into earlier blocks
    uint64_t distance;       // the previous match distance
    bool endOfStream;
};

// Copies n bytes forward; byte by byte near the ends so that overlapping
// matches repeat their pattern.
inline void CopyLiterals(uint8_t* dst, const uint8_t* src, size_t n, bool wide) {
    if (wide) {
        for (size_t i = 0; i < n; i += 8) std::memcpy(dst + i, src + i, 8);
    } else {
        for (size_t i = 0; i < n; ++i) dst[i] = src[i];
    }
}

void LzvnDecode(LzvnRun& r) {
    enum Kind { kLiteral, kNewDistance, kPrevDistance, kNop };
    for (;;) {
        const uint8_t* s = r.src;
        const size_t avail = size_t(r.srcEnd - s);
        if (avail == 0) return;
        const uint8_t op = s[0];
        size_t ilen = 1, lit = 0, len = 0;
        uint64_t dist = 0;
        Kind kind;
        if (op >= 0xF0) { // match with the previous distance
            kind = kPrevDistance;
            if (op == 0xF0) {
                if (avail < 3) return;
                ilen = 2;
                len = size_t(s[1]) + 16;
            } else {
                len = op & 0xF;
            }
        } else if (op >= 0xE0) { // literals only
            kind = kLiteral;
            if (op == 0xE0) {
                if (avail < 3) return;
                ilen = 2;
                lit = size_t(s[1]) + 16;
            } else {
                lit = op & 0xF;
            }
        } else if (op >= 0xD0 || (op >= 0x70 && op < 0x80)) {
            return; // invalid
        } else if (op >= 0xA0 && op < 0xC0) { // medium distance
            if (avail < 4) return;
            kind = kNewDistance;
            ilen = 3;
            const uint32_t v = uint32_t(s[1]) | uint32_t(s[2]) << 8;
            lit = (op >> 3) & 3;
            len = ((size_t(op & 7) << 2) | (v & 3)) + 3;
            dist = v >> 2;
        } else if ((op & 7) == 7) { // large distance
            if (avail < 4) return;
            kind = kNewDistance;
            ilen = 3;
            lit = op >> 6;
            len = ((op >> 3) & 7) + 3;
            dist = uint32_t(s[1]) | uint32_t(s[2]) << 8;
        } else if ((op & 7) == 6) {
            if (op == 0x06) { // end of stream: the opcode and 7 more bytes
                if (avail < 8) return;
                r.src = s + 8;
                r.endOfStream = true;
                return;
            }
            if (op == 0x0E || op == 0x16) {
                kind = kNop;
            } else if (op < 0x40) {
                return; // invalid
            } else {
                kind = kPrevDistance;
                lit = op >> 6;
                len = ((op >> 3) & 7) + 3;
            }
        } else { // small distance
            if (avail < 3) return;
            kind = kNewDistance;
            ilen = 2;
            lit = op >> 6;
            len = ((op >> 3) & 7) + 3;
            dist = (uint64_t(op & 7) << 8) | s[1];
        }
        // The whole instruction, its literals and at least one byte more.
        if (avail < ilen + lit + 1) return;
        r.src = s + ilen;
        if (kind == kNop) continue;

        if (lit) {
            const size_t room = size_t(r.dstEnd - r.dst);
            if (lit > room) {
                std::memcpy(r.dst, r.src, room);
                r.dst += room;
                r.src += lit;
                return;
            }
            const bool wide = room >= lit + 7 && size_t(r.srcEnd - r.src) >= lit + 7;
            CopyLiterals(r.dst, r.src, lit, wide);
            r.dst += lit;
            r.src += lit;
        }
        if (kind == kNewDistance) {
            if (dist == 0 || dist > uint64_t(r.dst - r.dstBegin)) return;
            r.distance = dist;
        } else if (kind == kPrevDistance) {
            dist = r.distance;
            // No distance yet in this block: copying from distance 0 would read unwritten output.
            if (len && dist == 0) return;
        }
        if (len) {
            const size_t room = size_t(r.dstEnd - r.dst);
            const size_t n = len < room ? len : room;
            const bool wide = dist >= 8 && room >= n + 7;
            CopyLiterals(r.dst, r.dst - dist, n, wide);
            r.dst += n;
            if (n < len) return;
        }
    }
}

// The decoder state of one call.
struct ContainerState {
    const uint8_t* src;
    const uint8_t* srcBegin;
    const uint8_t* srcEnd;
    uint8_t* dst;
    uint8_t* dstBegin;
    uint8_t* dstEnd;
    bool endOfStream;
    uint32_t magic;       // of the block being decoded; 0 between blocks
    uint32_t rawLeft;     // raw bytes still to copy or to produce
    uint32_t payloadLeft; // LZVN payload bytes still to read
    uint64_t distance;    // last LZVN match distance
    bool truncated;       // the source ended inside a block
};

api::status_t DecodeContainer(ContainerState& st) {
    for (;;) {
        const size_t avail = size_t(st.srcEnd - st.src);
        if (st.magic == 0) {
            if (avail < 4) return api::ERR_INVALIDARG;
            const uint32_t magic = api::GetLe32(st.src);
            if (magic == LZFSE_MAGIC_END) {
                st.src += 4;
                st.endOfStream = true;
                return api::OK;
            }
            if (magic == LZFSE_MAGIC_RAW) {
                if (avail < 8) return api::ERR_INVALIDARG;
                st.rawLeft = api::GetLe32(st.src + 4);
                st.src += 8;
            } else if (magic == LZFSE_MAGIC_LZVN) {
                if (avail < 12) return api::ERR_INVALIDARG;
                st.rawLeft = api::GetLe32(st.src + 4);
                st.payloadLeft = api::GetLe32(st.src + 8);
                st.distance = 0;
                st.src += 12;
            } else {
                return api::ERR_DECODE;
            }
            st.magic = magic;
        } else if (st.magic == LZFSE_MAGIC_RAW) {
            if (st.rawLeft == 0) {
                st.magic = 0;
                continue;
            }
            const size_t room = size_t(st.dstEnd - st.dst);
            // The source ending inside a block is damaged input, not a full
            // destination: the caller must not take the missing bytes as written.
            if (avail == 0) {
                st.truncated = true;
                return api::ERR_INVALIDARG;
            }
            if (room == 0) return api::ERR_MOREDATA;
            size_t n = st.rawLeft;
            if (n > avail) n = avail;
            if (n > room) n = room;
            std::memcpy(st.dst, st.src, n);
            st.src += n;
            st.dst += n;
            st.rawLeft -= uint32_t(n);
        } else {
            if (st.payloadLeft && avail == 0) {
                st.truncated = true;
                return api::ERR_INVALIDARG;
            }
            const size_t room = size_t(st.dstEnd - st.dst);
            LzvnRun run{st.src,
                        st.src + (st.payloadLeft < avail ? st.payloadLeft : avail),
                        st.dst,
                        st.dst + (st.rawLeft < room ? st.rawLeft : room),
                        st.dstBegin,
                        st.distance,
                        false};
            LzvnDecode(run);
            const uint64_t used = uint64_t(run.src - st.src);
            const uint64_t made = uint64_t(run.dst - st.dst);
            if (used > st.payloadLeft || made > st.rawLeft) return api::ERR_INVALIDARG;
            st.payloadLeft -= uint32_t(used);
            st.rawLeft -= uint32_t(made);
            st.src = run.src;
            st.dst = run.dst;
            st.distance = run.distance;
            if (st.payloadLeft && run.endOfStream && st.rawLeft == 0 &&
                uint64_t(st.srcEnd - st.src) >= st.payloadLeft) {
                // macOS pads some blocks after their end-of-stream instruction;
                // with every raw byte produced the padding is skipped.
                st.src += st.payloadLeft;
                st.payloadLeft = 0;
            }
            if (st.payloadLeft)
                return run.endOfStream || st.rawLeft == 0 ? api::ERR_INVALIDARG : api::ERR_BUFFERTOOSMALL;
            if (st.rawLeft || !run.endOfStream) return api::ERR_INVALIDARG;
            st.magic = 0;
        }
    }
}

} // namespace

api::status_t CLzfseCompression::SetLevel(int32_t) {
    return api::ERR_NOTSUPPORTED;
}

api::status_t CLzfseCompression::Compress(const void*, uint64_t, void*, uint64_t, uint64_t*) {
    return api::ERR_NOTSUPPORTED;
}

api::status_t CLzfseCompression::Decompress(const void* src, uint64_t srcLen, void* dst, uint64_t dstCap,
                                            uint64_t* produced) {
    if (!src || !dst) return API_ERR(m_log, api::ERR_INVALIDARG);
    auto* st = static_cast<ContainerState*>(m_memMgr->Alloc(sizeof(ContainerState), api::MEM_ZERO));
    if (!st) return API_ERR(m_log, api::ERR_NOMEMORY);
    st->srcBegin = st->src = static_cast<const uint8_t*>(src);
    st->srcEnd = st->src + srcLen;
    st->dstBegin = st->dst = static_cast<uint8_t*>(dst);
    st->dstEnd = st->dst + dstCap;
    const api::status_t rc = DecodeContainer(*st);
    const uint64_t written = uint64_t(st->dst - st->dstBegin);
    const bool truncated = st->truncated;
    m_memMgr->Free(st);
    // A truncated block reports what was really written; a full destination
    // is full, and other failures produce nothing usable.
    if (produced) *produced = rc == api::OK || rc == api::ERR_MOREDATA || truncated ? written : 0;
    return rc == api::OK ? rc : API_ERR(m_log, rc);
}

void CLzfseCompression::Release() {
    api::IMemoryManager* mm = m_memMgr;
    void* self = dynamic_cast<void*>(this);
    this->~CLzfseCompression();
    mm->Free(self);
}

} // namespace VORN

#include <cstring>
#include "api/trace.h"
#include "fslib/lzo.h"

namespace VORN {

namespace {

// The trace names the decoder's source as the library always has.
constexpr const char* kTraceSource = "src/lzo/ulzo";

class Decoder {
public:
    Decoder(const uint8_t* src, uint64_t srcLen, uint8_t* dst, uint64_t dstCap)
        : m_in(src), m_inLen(srcLen), m_out(dst), m_outCap(dstCap) {}

    api::status_t Run();
    uint64_t Produced() const { return m_op; }

private:
    uint64_t InLeft() const { return m_inLen - m_ip; }
    uint64_t OutLeft() const { return m_outCap - m_op; }

    // 255 x z + b for a run of z zero bytes ended by b.
    api::status_t Extension(uint64_t* value) {
        uint64_t zeros = 0;
        for (;;) {
            if (m_ip >= m_inLen) return api::ERR_MOREDATA;
            const uint8_t b = m_in[m_ip++];
            if (b) {
                *value = 255 * zeros + b;
                return api::OK;
            }
            if (++zeros > 0x01010101010100FFull) return api::ERR_INVALIDARG;
        }
    }

    // t literal bytes (0 to 3) after a match or at the start.
    api::status_t TrailingLiterals(uint32_t t) {
        if (InLeft() < uint64_t(t) + 3) return api::ERR_MOREDATA;
        if (OutLeft() < t) return api::ERR_INVALIDARG;
        for (uint32_t i = 0; i < t; ++i) m_out[m_op + i] = m_in[m_ip + i];
        m_op += t;
        m_ip += t;
        m_state = t;
        return api::OK;
    }

    api::status_t LiteralRun(uint64_t len) {
        if (OutLeft() < len || InLeft() < len + 3) return api::ERR_INVALIDARG;
        std::memcpy(m_out + m_op, m_in + m_ip, len);
        m_op += len;
        m_ip += len;
        m_state = 4;
        return api::OK;
    }

    api::status_t Match(uint64_t dist, uint64_t len) {
        if (dist > m_op || OutLeft() < len) return api::ERR_INVALIDARG;
        uint8_t* d = m_out + m_op;
        const uint8_t* s = d - dist;
        for (uint64_t i = 0; i < len; ++i) d[i] = s[i];
        m_op += len;
        return api::OK;
    }

    const uint8_t* m_in;
    uint64_t m_inLen;
    uint64_t m_ip = 0;
    uint8_t* m_out;
    uint64_t m_outCap;
    uint64_t m_op = 0;
    uint32_t m_state = 0; // literals after the last instruction (0 to 3), 4 after a literal run
};

#define LZO_TRY(expr)                              \
    do {                                           \
        const api::status_t lzo_rc_ = (expr);      \
        if (lzo_rc_ != api::OK) return lzo_rc_;    \
    } while (0)

api::status_t Decoder::Run() {
    if (m_inLen < 3) return api::ERR_MOREDATA;
    if (m_in[0] > 17) {
        const uint32_t t = m_in[0] - 17;
        m_ip = 1;
        if (t < 4)
            LZO_TRY(TrailingLiterals(t));
        else
            LZO_TRY(LiteralRun(t));
    }
    for (;;) {
        if (m_ip >= m_inLen) return api::ERR_MOREDATA;
        const uint32_t t = m_in[m_ip++];
        uint64_t len, dist;
        uint32_t trailing;
        if (t < 16) {
            if (m_state == 0) {
                len = t + 3;
                if (t == 0) {
                    uint64_t ext;
                    LZO_TRY(Extension(&ext));
                    len = 18 + ext;
                }
                LZO_TRY(LiteralRun(len));
                continue;
            }
            if (m_ip >= m_inLen) return api::ERR_MOREDATA;
            const uint32_t d = m_in[m_ip++];
            if (m_state == 4) {
                len = 3;
                dist = (t >> 2) + (uint64_t(d) << 2) + 2049;
            } else {
                len = 2;
                dist = (t >> 2) + (uint64_t(d) << 2) + 1;
            }
            trailing = t & 3;
        } else if (t < 32) {
            len = (t & 7) + 2;
            if ((t & 7) == 0) {
                uint64_t ext;
                LZO_TRY(Extension(&ext));
                len = 9 + ext;
            }
            if (InLeft() < 2) return api::ERR_MOREDATA;
            const uint32_t v = m_in[m_ip] | uint32_t(m_in[m_ip + 1]) << 8;
            m_ip += 2;
            const uint64_t off = (uint64_t(t & 8) << 11) + (v >> 2);
            if (off == 0) // the end marker
                return m_ip == m_inLen ? api::OK : api::ERR_INVALIDARG;
            dist = 16384 + off;
            trailing = v & 3;
        } else if (t < 64) {
            len = (t & 31) + 2;
            if ((t & 31) == 0) {
                uint64_t ext;
                LZO_TRY(Extension(&ext));
                len = 33 + ext;
            }
            if (InLeft() < 2) return api::ERR_MOREDATA;
            const uint32_t v = m_in[m_ip] | uint32_t(m_in[m_ip + 1]) << 8;
            m_ip += 2;
            dist = (v >> 2) + 1;
            trailing = v & 3;
        } else {
            if (m_ip >= m_inLen) return api::ERR_MOREDATA;
            const uint32_t d = m_in[m_ip++];
            len = (t >> 5) + 1;
            dist = ((t >> 2) & 7) + (uint64_t(d) << 3) + 1;
            trailing = t & 3;
        }
        LZO_TRY(Match(dist, len));
        if (trailing)
            LZO_TRY(TrailingLiterals(trailing));
        else
            m_state = 0;
    }
}

} // namespace

api::status_t Lzo1xDecompress(const uint8_t* src, uint64_t srcLen, uint8_t* dst, uint64_t dstCap,
                              uint64_t* produced) {
    Decoder d(src, srcLen, dst, dstCap);
    const api::status_t rc = d.Run();
    if (produced) *produced = d.Produced();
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
    if (produced) *produced = n;
    return api::OK;
}

void CLzoCompression::Release() {
    api::IMemoryManager* mm = m_memMgr;
    void* self = dynamic_cast<void*>(this);
    this->~CLzoCompression();
    mm->Free(self);
}

} // namespace VORN

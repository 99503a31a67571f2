/*
 * Converts byte buffers to and from five compressed forms and builds the objects that do it. A
 * caller gets a factory from CreateCompressFactory, asks it for a codec by type number, may set a
 * level, then calls Compress or Decompress as often as needed. Factory and codecs are constructed
 * in memory from the manager they are given, so they end through Release, not delete. The produced
 * length is written only on success.
 */
#include <lz4.h>
#include <lz4hc.h>
#include <zlib.h>
#include <climits>
#include <cstring>
#include <new>
#include "api/trace.h"
#include "arc/compress.h"

namespace arc {

namespace {

// LZ4 counts are 32-bit signed: a larger capacity is as good as the largest count.
int32_t ClampCapacity(uint64_t cap) {
    // Without the clamp a 4 GiB capacity would be cast to 0, leaving LZ4 no room at all.
    return cap > uint64_t(INT32_MAX) ? INT32_MAX : int32_t(cap);
}

} // namespace

api::status_t CCompress::SetLevel(int32_t level) {
    // Stored unchecked. Only the zlib and LZ4-HC codecs read it, at each Compress.
    m_level = level;
    return api::OK;
}

void CCompress::Release() {
    // The manager is copied out first because the member is gone once the destructor has run. The
    // destructor is virtual, so this body serves the derived codecs too.
    api::IMemoryManager* mm = m_memMgr;
    this->~CCompress();
    mm->Free(this);
}

// ---- copy ----

api::status_t CCompressNone::Compress(const void* src, uint64_t srcLen, void* dst, uint64_t dstCap,
                                      uint64_t* produced) {
    if (!src || !dst) return API_ERR(m_log, api::ERR_INVALIDARG);
    // Too small a destination cuts the copy short and still answers OK, so a caller that needs the
    // whole source must compare the produced length with srcLen.
    const uint64_t n = srcLen < dstCap ? srcLen : dstCap;
    std::memcpy(dst, src, n);
    if (produced) *produced = n;
    return api::OK;
}

api::status_t CCompressNone::Decompress(const void* src, uint64_t srcLen, void* dst, uint64_t dstCap,
                                        uint64_t* produced) {
    return Compress(src, srcLen, dst, dstCap, produced);
}

// ---- zlib ----

api::status_t CCompressZlib::Compress(const void* src, uint64_t srcLen, void* dst, uint64_t dstCap,
                                      uint64_t* produced) {
    if (!src || !dst) return API_ERR(m_log, api::ERR_INVALIDARG);
    // compress2 takes a 32-bit source length; a longer source would be cut short silently.
    if (srcLen > UINT32_MAX) return API_ERR(m_log, api::ERR_INVALIDARG);
    // zlib reads this variable as the capacity and overwrites it with the length it wrote.
    uLongf out = dstCap;
    const int rc = compress2(static_cast<Bytef*>(dst), &out, static_cast<const Bytef*>(src),
                             uLong(srcLen), m_level);
    // The caller gets one general codec error; zlib's own negative code goes to the log as an
    // unsigned number.
    if (rc != Z_OK) {
        (void)API_ERR(m_log, uint32_t(rc));
        return api::ERR_CODEC;
    }
    if (produced) *produced = out;
    return api::OK;
}

api::status_t CCompressZlib::Decompress(const void* src, uint64_t srcLen, void* dst, uint64_t dstCap,
                                        uint64_t* produced) {
    if (!src || !dst) return API_ERR(m_log, api::ERR_INVALIDARG);
    uLongf out = dstCap;
    const int rc = uncompress(static_cast<Bytef*>(dst), &out, static_cast<const Bytef*>(src), uLong(srcLen));
    if (rc != Z_OK) {
        (void)API_ERR(m_log, uint32_t(rc));
        return api::ERR_CODEC;
    }
    if (produced) *produced = out;
    return api::OK;
}

// ---- LZ4 and LZ4-HC ----

int32_t CCompressLz4::CompressBlock(const char* src, char* dst, int32_t srcLen, int32_t dstCap) {
    return LZ4_compress_default(src, dst, srcLen, dstCap);
}

int32_t CCompressLz4HC::CompressBlock(const char* src, char* dst, int32_t srcLen, int32_t dstCap) {
    // At level 0, where a new codec starts, the library picks its own default level.
    return LZ4_compress_HC(src, dst, srcLen, dstCap, m_level);
}

api::status_t CCompressLz4::Compress(const void* src, uint64_t srcLen, void* dst, uint64_t dstCap,
                                     uint64_t* produced) {
    if (!src || !dst) return API_ERR(m_log, api::ERR_INVALIDARG);
    // Stays 0 for a source above LZ4's limit, so that case takes the same error path as a failed
    // compression.
    int32_t n = 0;
    if (srcLen <= uint64_t(LZ4_MAX_INPUT_SIZE))
        n = CompressBlock(static_cast<const char*>(src), static_cast<char*>(dst), int32_t(srcLen),
                          ClampCapacity(dstCap));
    if (n <= 0) return API_ERR(m_log, api::ERR_CODEC);
    if (produced) *produced = uint64_t(n);
    return api::OK;
}

api::status_t CCompressLz4::Decompress(const void* src, uint64_t srcLen, void* dst, uint64_t dstCap,
                                       uint64_t* produced) {
    if (!src || !dst) return API_ERR(m_log, api::ERR_INVALIDARG);
    int n = 0;
    if (srcLen <= uint64_t(INT32_MAX))
        n = LZ4_decompress_safe(static_cast<const char*>(src), static_cast<char*>(dst), int(srcLen),
                                ClampCapacity(dstCap));
    // A negative result means a malformed block or too little room. Zero, a block that expands to
    // nothing, is refused as well.
    if (n <= 0) {
        if (m_log) m_log->Print(api::LOG_W, 0, "LZ4_decompress_safe error");
        return api::ERR_CODEC;
    }
    if (produced) *produced = uint64_t(n);
    return api::OK;
}

// ---- Rlep ----

api::status_t CCompressRlep::Compress(const void* src, uint64_t srcLen, void* dst, uint64_t dstCap,
                                      uint64_t* produced) {
    if (!src || !dst) return API_ERR(m_log, api::ERR_INVALIDARG);
    const auto* in = static_cast<const uint8_t*>(src);
    auto* out = static_cast<uint8_t*>(dst);
    uint64_t i = 0, j = 0;
    while (i < srcLen) {
        const uint8_t b = in[i];
        if (i + 1 < srcLen && in[i + 1] == b) {
            // Counting starts at 2 because the pair is already matched, and stops at 255 to fit
            // one byte. 600 equal bytes become three triples with counts 255, 255 and 90.
            uint64_t n = 2;
            while (n < 255 && i + n < srcLen && in[i + n] == b) ++n;
            // One byte of the destination must stay free, so a single triple needs a capacity of
            // 4. Output of earlier steps stays in the buffer on failure.
            if (j + 3 >= dstCap) return api::ERR_CODEC;
            out[j] = b;
            out[j + 1] = b;
            out[j + 2] = uint8_t(n);
            i += n;
            j += 3;
        } else {
            if (j + 1 >= dstCap) return api::ERR_CODEC;
            out[j] = b;
            ++i;
            ++j;
        }
    }
    if (produced) *produced = j;
    return api::OK;
}

api::status_t CCompressRlep::Decompress(const void* src, uint64_t srcLen, void* dst, uint64_t dstCap,
                                        uint64_t* produced) {
    if (!src || !dst) return API_ERR(m_log, api::ERR_INVALIDARG);
    const auto* in = static_cast<const uint8_t*>(src);
    auto* out = static_cast<uint8_t*>(dst);
    uint64_t k = 0, p = 0;
    while (k < srcLen) {
        const uint8_t b = in[k];
        // Compress never writes two equal neighbours as plain bytes, so an equal pair at this
        // position always announces a count.
        if (k + 1 < srcLen && in[k + 1] == b) {
            if (k + 2 >= srcLen) return api::ERR_CODEC; // a pair without its count
            const uint8_t n = in[k + 2];
            // Checked before the write; unlike in Compress, the output may fill the destination
            // exactly.
            if (p + n > dstCap) return api::ERR_CODEC;
            std::memset(out + p, b, n);
            p += n;
            k += 3;
        } else {
            if (p + 1 > dstCap) return api::ERR_CODEC;
            out[p++] = b;
            ++k;
        }
    }
    if (produced) *produced = p;
    return api::OK;
}

// ---- factory ----

namespace {

template <class T>
api::ICompress* NewCodec(api::IMemoryManager* mm, api::ILog* log) {
    // The codec is built in place in the manager's memory, which is what lets Release hand the
    // same pointer back to Free.
    void* p = mm->Alloc(sizeof(T), 0);
    return p ? ::new (p) T(mm, log) : nullptr;
}

} // namespace

void CCompressFactory::Release() {
    api::IMemoryManager* mm = m_memMgr;
    this->~CCompressFactory();
    mm->Free(this);
}

api::status_t CCompressFactory::CreateCompressor(uint32_t type, api::ICompress** out) {
    if (!out) return API_ERR(m_log, api::ERR_INVALIDARG);
    // The result is gathered here so that the caller's pointer stays untouched on failure. The
    // factory keeps no record of its codecs: each holds the log and manager itself and must be
    // released by its owner.
    api::ICompress* codec = nullptr;
    switch (type) {
    case api::COMPRESS_NONE: codec = NewCodec<CCompressNone>(m_memMgr, m_log); break;
    case api::COMPRESS_ZLIB: codec = NewCodec<CCompressZlib>(m_memMgr, m_log); break;
    case api::COMPRESS_LZ4: codec = NewCodec<CCompressLz4>(m_memMgr, m_log); break;
    case api::COMPRESS_RLEP: codec = NewCodec<CCompressRlep>(m_memMgr, m_log); break;
    case api::COMPRESS_LZ4HC: codec = NewCodec<CCompressLz4HC>(m_memMgr, m_log); break;
    default: return API_ERR(m_log, api::ERR_NOTSUPPORTED);
    }
    if (!codec) return API_ERR(m_log, api::ERR_NOMEMORY);
    *out = codec;
    return api::OK;
}

api::status_t CreateCompressFactory(api::ILog* log, api::IMemoryManager* mm, api::ICompressFactory** out) {
    if (!log || !mm || !out) return API_ERR(log, api::ERR_INVALIDARG);
    void* p = mm->Alloc(sizeof(CCompressFactory), 0);
    if (!p) return API_ERR(log, api::ERR_NOMEMORY);
    *out = ::new (p) CCompressFactory(mm, log);
    return api::OK;
}

} // namespace arc

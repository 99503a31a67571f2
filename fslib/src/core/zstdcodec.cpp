#define ZSTD_STATIC_LINKING_ONLY // ZSTD_customMem and the stream made with it
#include <algorithm>
#include <zstd.h>
#include <zstd_errors.h>
#include "api/trace.h"
#include "fslib/zlibcodec.h"

namespace VORN {

namespace {

// zstd's allocator record carries the codec's memory manager into every
// allocation, so codecs on different threads may use different managers.
void* ZstdMalloc(void* opaque, size_t size) {
    return static_cast<api::IMemoryManager*>(opaque)->Alloc(size, 0);
}

void ZstdFree(void* opaque, void* block) {
    if (block) static_cast<api::IMemoryManager*>(opaque)->Free(block);
}

} // namespace

api::status_t CZstdCompression::SetLevel(int32_t) {
    return api::ERR_NOTSUPPORTED;
}

api::status_t CZstdCompression::Compress(const void*, uint64_t, void*, uint64_t, uint64_t*) {
    return api::ERR_NOTSUPPORTED;
}

api::status_t CZstdCompression::Decompress(const void* src, uint64_t srcLen, void* dst, uint64_t dstCap,
                                           uint64_t* produced) {
    if (!src || !dst) return API_ERR(m_log, api::ERR_INVALIDARG);
    // The stream (its tables and input buffer) is made once and serves every
    // later call of this object; each call starts a new frame on it.
    if (!m_stream) {
        const ZSTD_customMem mem = {ZstdMalloc, ZstdFree, m_memMgr};
        ZSTD_DStream* made = ZSTD_createDStream_advanced(mem);
        if (!made) {
            if (produced) *produced = 0;
            return API_ERR(m_log, api::ERR_NOMEMORY);
        }
        const int windowLog =
            std::clamp(int(std::min<uint32_t>(m_windowLogMax, 31)), ZSTD_WINDOWLOG_MIN, ZSTD_WINDOWLOG_MAX);
        // Each call hands the whole destination at once: no window buffer
        // of the decoder's own is needed.
        if (ZSTD_isError(ZSTD_DCtx_setParameter(made, ZSTD_d_windowLogMax, windowLog)) ||
            ZSTD_isError(ZSTD_DCtx_setParameter(made, ZSTD_d_stableOutBuffer, 1))) {
            ZSTD_freeDStream(made);
            if (produced) *produced = 0;
            return API_ERR(m_log, api::ERR_DECODE);
        }
        m_stream = made;
    }
    ZSTD_DStream* ds = static_cast<ZSTD_DStream*>(m_stream);
    if (ZSTD_isError(ZSTD_initDStream(ds))) {
        if (produced) *produced = 0;
        return API_ERR(m_log, api::ERR_DECODE);
    }
    ZSTD_inBuffer in = {src, size_t(srcLen), 0};
    ZSTD_outBuffer out = {dst, size_t(dstCap), 0};
    size_t rc;
    api::status_t stalled = api::OK;
    for (;;) {
        const size_t inPos = in.pos, outPos = out.pos;
        rc = ZSTD_decompressStream(ds, &out, &in);
        if (rc == 0 || ZSTD_isError(rc)) break; // first frame complete, or a failure
        if (in.pos == inPos && out.pos == outPos) {
            // No progress: the frame goes on past the source or the destination.
            stalled = out.pos == out.size ? api::ERR_BUFFERTOOSMALL : api::ERR_MALFORMED;
            break;
        }
    }
    api::status_t st = stalled;
    if (ZSTD_isError(rc)) {
        switch (ZSTD_getErrorCode(rc)) {
        case ZSTD_error_memory_allocation: st = api::ERR_NOMEMORY; break;
        case ZSTD_error_dstSize_tooSmall: st = api::ERR_BUFFERTOOSMALL; break;
        default: st = api::ERR_MALFORMED; break;
        }
    }
    if (st != api::OK) {
        if (produced) *produced = 0;
        return API_ERR(m_log, st);
    }
    if (produced) *produced = out.pos;
    return api::OK;
}

CZstdCompression::~CZstdCompression() {
    if (m_stream) ZSTD_freeDStream(static_cast<ZSTD_DStream*>(m_stream));
}

void CZstdCompression::Release() {
    Delete(this);
}

} // namespace VORN

/*
 * Inflates zlib data from memory to memory, with zlib's own allocations served by the caller's
 * memory manager. The block entry point also accepts data stored raw behind a 0xFF byte, and turns
 * zlib's result codes into the library's status values. The compressor class is a thin wrapper
 * over that entry point and supports decompression alone.
 */
#include "fslib/zlibcodec.h"
#include <zlib.h>
#include <cstring>
#include "api/trace.h"

namespace VORN {

namespace {

voidpf ZlibAlloc(voidpf opaque, uInt items, uInt size) {
    uint64_t bytes = 0;
    // An overflowing product is refused, because a wrapped size would give zlib a block smaller
    // than it asked for.
    if (__builtin_mul_overflow(uint64_t(items), uint64_t(size), &bytes)) return Z_NULL;
    return static_cast<api::IMemoryManager*>(opaque)->Alloc(bytes, api::MEM_ZERO);
}

void ZlibFree(voidpf opaque, voidpf block) {
    if (block) static_cast<api::IMemoryManager*>(opaque)->Free(block);
}

} // namespace

// Both lengths work in two directions: they enter as sizes and leave as bytes produced and bytes
// consumed. If zlib cannot be initialised, *srcLen stays as it was and *destLen is 0.
int ZlibUncompressWithManager(api::IMemoryManager* mm, uint8_t* dest, uint64_t* destLen, const uint8_t* src,
                              uint64_t* srcLen) {
    constexpr uint64_t kMax = 0xFFFFFFFFu;
    uint8_t scratch[1]; // tells an empty stream from data when there is no room at all
    uint64_t inLeft = *srcLen;
    uint64_t outLeft;
    const bool useScratch = *destLen == 0;
    if (useScratch) {
        outLeft = 1;
        dest = scratch;
    } else {
        outLeft = *destLen;
        *destLen = 0;
    }

    z_stream s{};
    s.next_in = const_cast<Bytef*>(src);
    s.avail_in = 0;
    s.zalloc = ZlibAlloc;
    s.zfree = ZlibFree;
    s.opaque = mm;
    int err = inflateInit(&s);
    if (err != Z_OK) return err;
    s.next_out = dest;
    s.avail_out = 0;
    do {
        // zlib's counters are 32 bits wide, so larger buffers are handed over in pieces of up to 4
        // GiB less one byte. Once a side is used up its counter stays 0, and inflate ends the loop
        // with Z_BUF_ERROR when it can make no progress.
        if (s.avail_out == 0) {
            s.avail_out = uInt(outLeft > kMax ? kMax : outLeft);
            outLeft -= s.avail_out;
        }
        if (s.avail_in == 0) {
            s.avail_in = uInt(inLeft > kMax ? kMax : inLeft);
            inLeft -= s.avail_in;
        }
        err = inflate(&s, Z_NO_FLUSH);
    } while (err == Z_OK);

    *srcLen -= inLeft + s.avail_in;
    // Unused room tells the two causes of Z_BUF_ERROR apart: with room left the input ran out,
    // which is bad data; without it the destination is too small.
    const uint64_t room = outLeft + s.avail_out;
    const uint64_t produced = s.total_out;
    inflateEnd(&s);
    if (useScratch) {
        // Data that does not fit in no room at all is a short buffer, never success.
        return produced ? Z_BUF_ERROR : err == Z_STREAM_END ? Z_OK : err == Z_BUF_ERROR ? Z_DATA_ERROR : err;
    }
    *destLen = produced;
    if (err == Z_STREAM_END) return Z_OK;
    // No preset dictionary is ever supplied, so a stream that asks for one cannot be decoded.
    if (err == Z_NEED_DICT) return Z_DATA_ERROR;
    if (err == Z_BUF_ERROR && room) return Z_DATA_ERROR; // the input ended early
    return err;
}

int ZlibUncompress(api::IMemoryManager* mm, uint8_t* dest, uint64_t* destLen, const uint8_t* src,
                   uint64_t srcLen) {
    return ZlibUncompressWithManager(mm, dest, destLen, src, &srcLen);
}

api::status_t ZlibResultToStatus(int zlibResult) {
    switch (zlibResult) {
    case Z_OK: return api::OK;
    case Z_DATA_ERROR: return api::ERR_MALFORMED;
    case Z_MEM_ERROR: return api::ERR_NOMEMORY;
    case Z_BUF_ERROR: return api::ERR_BUFFERTOOSMALL;
    default: return api::ERR_DECODE; // system, stream and any other error
    }
}

api::status_t ZlibDecompressBlock(api::IMemoryManager* mm, void* dest, uint64_t destCap, const void* src,
                                  uint64_t srcLen, uint64_t* produced) {
    if (!mm || !dest || !src) return api::ERR_INVALIDARG;
    const auto* in = static_cast<const uint8_t*>(src);
    if (srcLen == 0) return api::ERR_MALFORMED;
    // A zlib stream cannot start with 0xFF, since the low nibble of its first byte is the method,
    // 8 for deflate. The marker therefore never hides a compressed block.
    if (in[0] == 0xFF) {
        if (destCap < srcLen - 1) return api::ERR_BUFFERTOOSMALL;
        std::memcpy(dest, in + 1, srcLen - 1);
        if (produced) *produced = srcLen - 1;
        return api::OK;
    }
    uint64_t out = destCap;
    const int rc = ZlibUncompress(mm, static_cast<uint8_t*>(dest), &out, in, srcLen);
    // Set on failure too, to the bytes written before the error.
    if (produced) *produced = out;
    return ZlibResultToStatus(rc);
}

api::status_t CZlibCompressor::SetLevel(int32_t) {
    return api::ERR_NOTSUPPORTED;
}

api::status_t CZlibCompressor::Compress(const void*, uint64_t, void*, uint64_t, uint64_t*) {
    return api::ERR_NOTSUPPORTED;
}

api::status_t CZlibCompressor::Decompress(const void* src, uint64_t srcLen, void* dst, uint64_t dstCap,
                                          uint64_t* produced) {
    return ZlibDecompressBlock(m_memMgr, dst, dstCap, src, srcLen, produced);
}

void CZlibCompressor::Release() {
    // The object is gone after this call.
    Delete(this);
}

} // namespace VORN

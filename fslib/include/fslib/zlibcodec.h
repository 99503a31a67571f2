// zlib and Zstandard decompressors of the file-system library. Every block of
// working memory comes from the library's memory manager.
#pragma once
#include <cstdint>
#include "api/compress.h"
#include "api/log.h"
#include "api/memory.h"

namespace VORN {

// zlib's one-shot uncompress with the stream's allocations served by mm.
// destLen: capacity in, bytes produced out; srcLen: length in, bytes consumed
// out. Answers zlib's result (Z_OK, Z_DATA_ERROR, Z_BUF_ERROR, ...).
int ZlibUncompressWithManager(api::IMemoryManager* mm, uint8_t* dest, uint64_t* destLen,
                              const uint8_t* src, uint64_t* srcLen);
int ZlibUncompress(api::IMemoryManager* mm, uint8_t* dest, uint64_t* destLen, const uint8_t* src,
                   uint64_t srcLen);

// zlib's result as a status code.
api::status_t ZlibResultToStatus(int zlibResult);

// One block: a first byte 0xFF means the bytes after it are stored as they
// are; anything else starts a zlib stream. An empty block is malformed.
api::status_t ZlibDecompressBlock(api::IMemoryManager* mm, void* dest, uint64_t destCap, const void* src,
                                  uint64_t srcLen, uint64_t* produced);

// Decompression only (zlib blocks as above).
class CZlibCompressor final : public api::CMemBased<CZlibCompressor>, public api::ICompress {
public:
    explicit CZlibCompressor(api::IMemoryManager* mm) : api::CMemBased<CZlibCompressor>(mm) {}
    api::status_t SetLevel(int32_t level) override;
    api::status_t Compress(const void* src, uint64_t srcLen, void* dst, uint64_t dstCap,
                           uint64_t* produced) override;
    api::status_t Decompress(const void* src, uint64_t srcLen, void* dst, uint64_t dstCap,
                             uint64_t* produced) override;
    void Release() override;
};

// The largest Zstandard window a btrfs extent needs (extents hold at most
// 128 KiB).
inline constexpr uint32_t ZSTD_BTRFS_WINDOW_LOG = 17;

// Decompression only: the first Zstandard frame of the source, decoded
// straight into the destination. The decoder context made by the first call
// is kept for the object's life, so one object serves one thread at a time.
// Frames whose window exceeds 2^windowLogMax bytes are refused as malformed
// (the bound keeps a crafted frame from making the kept context large).
class CZstdCompression : public api::ICompress, public api::CMemBased<CZstdCompression> {
public:
    CZstdCompression(api::IMemoryManager* mm, api::ILog* log, uint32_t windowLogMax = ZSTD_BTRFS_WINDOW_LOG)
        : api::CMemBased<CZstdCompression>(mm), m_log(log), m_windowLogMax(windowLogMax) {}
    api::status_t SetLevel(int32_t level) override;
    api::status_t Compress(const void* src, uint64_t srcLen, void* dst, uint64_t dstCap,
                           uint64_t* produced) override;
    api::status_t Decompress(const void* src, uint64_t srcLen, void* dst, uint64_t dstCap,
                             uint64_t* produced) override;
    void Release() override;
    virtual ~CZstdCompression();

private:
    api::ILog* m_log;
    uint32_t m_windowLogMax;
    void* m_stream = nullptr; // ZSTD_DStream, made at the first call
};

} // namespace VORN

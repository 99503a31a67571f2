// One-shot buffer codecs and the factory that makes them by type.
#pragma once
#include <cstdint>
#include "api/status.h"

namespace api {

// Codec types of ICompressFactory::CreateCompressor.
inline constexpr uint32_t COMPRESS_NONE = 0;   // copy
inline constexpr uint32_t COMPRESS_ZLIB = 1;
inline constexpr uint32_t COMPRESS_LZ4 = 2;
inline constexpr uint32_t COMPRESS_RLEP = 3;   // the SDK's own byte run-length format
inline constexpr uint32_t COMPRESS_LZ4HC = 4;

// A codec. The produced length is written only on success and only when the
// pointer is given.
class ICompress {
public:
    virtual status_t SetLevel(int32_t level) = 0;                                       // slot 0
    virtual status_t Compress(const void* src, uint64_t srcLen, void* dst, uint64_t dstCap,
                              uint64_t* produced) = 0;                                  // slot 1
    virtual status_t Decompress(const void* src, uint64_t srcLen, void* dst, uint64_t dstCap,
                                uint64_t* produced) = 0;                                // slot 2
    // Destroys the codec through its memory manager.
    virtual void Release() = 0;                                                         // slot 3
protected:
    ~ICompress() = default;
};

class ICompressFactory {
public:
    virtual void Release() = 0;                                                         // slot 0
    virtual status_t CreateCompressor(uint32_t type, ICompress** out) = 0;              // slot 1
protected:
    ~ICompressFactory() = default;
};

} // namespace api

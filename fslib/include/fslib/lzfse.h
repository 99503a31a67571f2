// Decompression of the LZFSE block container, of which only the raw blocks
// ("bvx-") and the LZVN blocks ("bvxn") are decoded; entropy-coded blocks are
// refused with ERR_DECODE.
#pragma once
#include <cstdint>
#include "api/compress.h"
#include "api/log.h"
#include "api/memory.h"

namespace VORN {

class CLzfseCompression : public api::ICompress, public api::CMemBased<CLzfseCompression> {
public:
    CLzfseCompression(api::IMemoryManager* mm, api::ILog* log)
        : api::CMemBased<CLzfseCompression>(mm), m_log(log) {}
    api::status_t SetLevel(int32_t level) override;
    api::status_t Compress(const void* src, uint64_t srcLen, void* dst, uint64_t dstCap,
                           uint64_t* produced) override;
    // The produced length is the bytes written on success, the capacity with
    // ERR_MOREDATA (the destination is full), the bytes really written with
    // ERR_INVALIDARG when the source ends inside a block, 0 otherwise.
    api::status_t Decompress(const void* src, uint64_t srcLen, void* dst, uint64_t dstCap,
                             uint64_t* produced) override;
    void Release() override;
    virtual ~CLzfseCompression() = default;

private:
    api::ILog* m_log;
};

// Block magics of the container.
inline constexpr uint32_t LZFSE_MAGIC_END = 0x24787662;  // "bvx$"
inline constexpr uint32_t LZFSE_MAGIC_RAW = 0x2D787662;  // "bvx-"
inline constexpr uint32_t LZFSE_MAGIC_LZVN = 0x6E787662; // "bvxn"

} // namespace VORN

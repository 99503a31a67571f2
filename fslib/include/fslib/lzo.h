// Bounds-checked LZO1X decompression.
#pragma once
#include <cstdint>
#include "api/compress.h"
#include "api/log.h"
#include "api/memory.h"

namespace VORN {

// Decodes one LZO1X stream. Answers 0 (the end marker ends the source
// exactly), ERR_MOREDATA when the source ends early, ERR_INVALIDARG for
// corrupt data (the destination would overflow, a match reaches before the
// output, a literal run overruns, bytes follow the end marker). produced is
// set to the bytes written so far in every case but a source under 3 bytes,
// where it is 0.
api::status_t Lzo1xDecompress(const uint8_t* src, uint64_t srcLen, uint8_t* dst, uint64_t dstCap,
                              uint64_t* produced);

// Decompression only. Made for the Btrfs layer, which derives its own codec.
class CLzoCompression : public api::ICompress, public api::CMemBased<CLzoCompression> {
public:
    CLzoCompression(api::IMemoryManager* mm, api::ILog* log)
        : api::CMemBased<CLzoCompression>(mm), m_log(log) {}
    api::status_t SetLevel(int32_t level) override;
    api::status_t Compress(const void* src, uint64_t srcLen, void* dst, uint64_t dstCap,
                           uint64_t* produced) override;
    api::status_t Decompress(const void* src, uint64_t srcLen, void* dst, uint64_t dstCap,
                             uint64_t* produced) override;
    void Release() override;
    virtual ~CLzoCompression() = default;

protected:
    api::ILog* m_log;
};

} // namespace VORN

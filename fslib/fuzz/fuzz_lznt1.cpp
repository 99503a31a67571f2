// LZNT1 chunks.
#include "codec_fuzz.h"
#include "fslib/lznt1.h"

// Hands the input to the decompressor through the shared codec driver; the produced count is
// checked against the capacity only on status 0.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    codecfuzz::Run(data, size, [](uint8_t* dst, uint32_t cap, const uint8_t* src, size_t len) {
        uint32_t produced = 0;
        if (VORN::Lznt1Decompress(nullptr, dst, cap, src, uint32_t(len), &produced) == 0)
            codecfuzz::CheckProduced(produced, cap);
    });
    return 0;
}

// LZO1X streams.
#include "codec_fuzz.h"
#include "fslib/lzo.h"

// Runs the decompressor through the shared codec driver and checks the produced count against the
// capacity even after a failure.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    codecfuzz::Run(data, size, [](uint8_t* dst, uint32_t cap, const uint8_t* src, size_t len) {
        uint64_t produced = 0;
        (void)VORN::Lzo1xDecompress(src, len, dst, cap, &produced);
        codecfuzz::CheckProduced(produced, cap);
    });
    return 0;
}

// LZX chunks: the first input byte chooses the window (2^15 to 2^21), the next
// two the chunk size less one (at most the window), the rest is the chunk.
#include <vector>
#include "codec_fuzz.h"
#include "fslib/lzx.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzsupport::Input in{data, size};
    const uint32_t bits = 15 + in.Take(1) % 7;
    uint32_t cap = in.Take(2) + 1;
    if (cap > (1u << bits)) cap = 1u << bits;
    std::vector<uint8_t> ws(VORN::LZX_WORKSPACE_SIZE);
    if (VORN::LzxInit(nullptr, ws.data(), bits) != 0) std::abort();
    std::vector<uint8_t> src(in.data, in.data + in.size);
    std::vector<uint8_t> dst(cap);
    // Two chunks in a row: the second starts from the state the first left.
    for (int chunk = 0; chunk < 2; ++chunk) {
        uint32_t produced = 0;
        if (VORN::LzxDecompress(nullptr, dst.data(), cap, src.data(), uint32_t(src.size()), &produced, ws.data()) == 0 &&
            produced != cap)
            std::abort();
    }
    return 0;
}

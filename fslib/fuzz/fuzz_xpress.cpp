// Xpress: the first input byte chooses LZ77+Huffman (even) or plain LZ77 (odd).
#include <vector>
#include "codec_fuzz.h"
#include "fslib/xpress.h"

// Takes one selector byte, then hands the rest of the input to codecfuzz::Run with a callback that
// decodes by the chosen method.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzsupport::Input in{data, size};
    const bool huffman = (in.Take(1) & 1) == 0;
    codecfuzz::Run(in.data, in.size, [huffman](uint8_t* dst, uint32_t cap, const uint8_t* src, size_t len) {
        uint32_t produced = 0;
        int32_t rc;
        if (huffman) {
            // Fresh and zeroed on each call, so no decode sees tables left by an earlier one.
            std::vector<uint8_t> ws(VORN::XPRESS_HUFFMAN_WORKSPACE);
            rc = VORN::XpressHuffmanDecompress(nullptr, dst, cap, src, uint32_t(len), &produced, ws.data());
        } else {
            rc = VORN::XpressDecompress(nullptr, dst, cap, src, uint32_t(len), &produced);
        }
        // A nonzero rc is an accepted outcome, so produced is checked only on success.
        if (rc == 0) codecfuzz::CheckProduced(produced, cap);
    });
    return 0;
}

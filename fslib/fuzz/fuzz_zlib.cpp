// zlib blocks of the file-system library (stored or zlib streams).
#include "codec_fuzz.h"
#include "core/memmgr.h"
#include "fslib/zlibcodec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static core::TMemMgr mm(nullptr, 0);
    codecfuzz::Run(data, size, [](uint8_t* dst, uint32_t cap, const uint8_t* src, size_t len) {
        VORN::CZlibCompressor* c = VORN::CZlibCompressor::New(&mm);
        uint64_t produced = 0;
        uint8_t none = 0;
        (void)c->Decompress(src ? src : &none, len, dst ? dst : &none, cap, &produced);
        codecfuzz::CheckProduced(produced, cap);
        c->Release();
    });
    return 0;
}

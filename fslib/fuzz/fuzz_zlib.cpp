// zlib blocks of the file-system library (stored or zlib streams).
#include "codec_fuzz.h"
#include "core/memmgr.h"
#include "fslib/zlibcodec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static core::TMemMgr mm(nullptr, 0);
    codecfuzz::RunCodec(data, size, [] { return VORN::CZlibCompressor::New(&mm); });
    return 0;
}

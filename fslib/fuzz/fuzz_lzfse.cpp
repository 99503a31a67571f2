// LZFSE container with raw and LZVN blocks.
#include "codec_fuzz.h"
#include "core/memmgr.h"
#include "fslib/lzfse.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static core::TMemMgr mm(nullptr, 0);
    codecfuzz::RunCodec(data, size, [] { return VORN::CLzfseCompression::New(&mm, nullptr); });
    return 0;
}

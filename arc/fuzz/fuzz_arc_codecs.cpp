// Fuzz target: the input is decompressed by every codec of the compression
// factory (copy, zlib, LZ4, run-length, LZ4-HC) into a buffer whose size the
// first byte picks, and compressed and decompressed again, which must give
// a non-empty input back. Corrupt input must answer a status, never crash or write
// past the buffer.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>
#include "api/compress.h"
#include "arc/compress.h"
#include "core/log.h"
#include "core/memmgr.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    core::TMemMgr mm{nullptr, 0};
    core::TLog log("fuzz", 0);
    api::ICompressFactory* factory = nullptr;
    if (arc::CreateCompressFactory(&log, &mm, &factory) != api::OK) return 0;
    const uint64_t capacity = uint64_t(data[0]) * 1024 + 1;
    const uint8_t* input = data + 1;
    const uint64_t length = size - 1;
    std::vector<uint8_t> out(capacity), packed(2 * length + 64), back(length + 1);
    const uint32_t types[] = {api::COMPRESS_NONE, api::COMPRESS_ZLIB, api::COMPRESS_LZ4, api::COMPRESS_RLEP,
                              api::COMPRESS_LZ4HC};
    for (uint32_t type : types) {
        api::ICompress* codec = nullptr;
        if (factory->CreateCompressor(type, &codec) != api::OK || !codec) continue;
        uint64_t produced = 0;
        if (codec->Decompress(input, length, out.data(), out.size(), &produced) == api::OK && produced > out.size())
            __builtin_trap();
        (void)codec->SetLevel(data[0] % 10);
        uint64_t packedLength = 0;
        // An empty input is left out: LZ4 answers an error for an empty result.
        if (length && codec->Compress(input, length, packed.data(), packed.size(), &packedLength) == api::OK) {
            if (packedLength > packed.size()) __builtin_trap();
            uint64_t backLength = 0;
            if (codec->Decompress(packed.data(), packedLength, back.data(), back.size(), &backLength) != api::OK ||
                backLength != length || std::memcmp(back.data(), input, length) != 0)
                __builtin_trap(); // what a codec wrote it must read back
        }
        codec->Release();
    }
    factory->Release();
    return 0;
}

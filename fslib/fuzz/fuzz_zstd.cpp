// Zstandard frames through the file-system library's wrapper. Each input is
// decoded twice by one codec object, which keeps its decoder context between
// calls: the second call must answer exactly as the first, whatever state a
// damaged frame left behind.
#include <cstdlib>
#include <cstring>
#include <vector>
#include "codec_fuzz.h"
#include "core/memmgr.h"
#include "fslib/zlibcodec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static core::TMemMgr mm(nullptr, 0);
    codecfuzz::Run(data, size, [](uint8_t* dst, uint32_t cap, const uint8_t* src, size_t len) {
        VORN::CZstdCompression* z = VORN::CZstdCompression::New(&mm, nullptr);
        if (!z) std::abort();
        uint8_t none = 0;
        uint64_t produced[2] = {};
        api::status_t st[2] = {};
        std::vector<uint8_t> first;
        for (int round = 0; round < 2; ++round) {
            st[round] = z->Decompress(src ? src : &none, len, dst ? dst : &none, cap, &produced[round]);
            codecfuzz::CheckProduced(produced[round], cap);
            if (round == 0) first.assign(dst, dst + (st[0] == api::OK ? produced[0] : 0));
        }
        if (st[0] != st[1] || produced[0] != produced[1]) std::abort();
        if (st[1] == api::OK && produced[1] && std::memcmp(first.data(), dst, produced[1]) != 0) std::abort();
        z->Release();
    });
    return 0;
}

// The decompressor targets share this: the first two input bytes choose the
// destination capacity (up to 256 KiB), the rest is the compressed data. The
// destination is allocated to the exact capacity, so a write past it is seen.
#pragma once
#include <cstdint>
#include <cstdlib>
#include <vector>
#include "api/compress.h"
#include "fuzzinput.h"

namespace codecfuzz {

// Small capacities byte by byte, larger ones in steps of 4 up to 256 KiB.
inline uint32_t Capacity(fuzzsupport::Input& in) {
    const uint32_t v = in.Take(2);
    return v < 4096 ? v : (v - 4096) * 4;
}

// Checks what any decoder must keep: the produced count never passes the capacity.
inline void CheckProduced(uint64_t produced, uint64_t cap) {
    if (produced > cap) std::abort();
}

// Runs fn(dst, cap, src, srcLen) on a destination of exactly cap bytes.
template <class Fn>
void Run(const uint8_t* data, size_t size, Fn fn) {
    fuzzsupport::Input in{data, size};
    const uint32_t cap = Capacity(in);
    std::vector<uint8_t> src(in.data, in.data + in.size); // exact size: reads past it are seen
    std::vector<uint8_t> dst(cap);
    fn(cap ? dst.data() : nullptr, cap, src.empty() ? nullptr : src.data(), src.size());
}

// An api::ICompress decompressor, made by make() for each input and released.
template <class Make>
void RunCodec(const uint8_t* data, size_t size, Make make) {
    Run(data, size, [&](uint8_t* dst, uint32_t cap, const uint8_t* src, size_t len) {
        api::ICompress* c = make();
        if (!c) std::abort();
        uint64_t produced = 0;
        uint8_t none = 0;
        (void)c->Decompress(src ? src : &none, len, dst ? dst : &none, cap, &produced);
        CheckProduced(produced, cap);
        c->Release();
    });
}

} // namespace codecfuzz

// Sample data shared by the codec tests and the benchmarks.
#pragma once
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

namespace testsupport {

// File data with x86 call opcodes (0xE8) among text, noise and runs.
inline std::vector<uint8_t> ExecutableLike(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    static const char* words[] = {"volume ", "cluster ", "extent ", "record\n"};
    std::vector<uint8_t> b;
    b.reserve(n + 512);
    while (b.size() < n) {
        const uint32_t k = rng() % 10;
        if (k == 0) {
            b.push_back(0xE8);
            const uint32_t target = rng() % 3 ? uint32_t(rng() % 40000) : uint32_t(rng());
            for (int i = 0; i < 4; ++i) b.push_back(uint8_t(target >> (8 * i)));
        } else if (k < 3) {
            for (uint32_t i = 1 + rng() % 40; i; --i) b.push_back(uint8_t(rng()));
        } else if (k == 3) {
            b.insert(b.end(), 1 + rng() % 200, uint8_t(rng()));
        } else {
            const char* w = words[rng() % 4];
            b.insert(b.end(), w, w + std::strlen(w));
        }
    }
    b.resize(n);
    return b;
}

} // namespace testsupport

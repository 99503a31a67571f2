// Shared pieces of the benchmark programs: test data and paired timing.
#pragma once
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <vector>

namespace bench {

using Bytes = std::vector<uint8_t>;

// File-like data: words, numbers, short noise and runs.
inline Bytes FileLike(size_t n) {
    std::mt19937 rng(12345);
    static const char* words[] = {"volume ", "cluster ", "extent ", "record\n", "inode ", "0x1F2E ", "the "};
    Bytes b;
    b.reserve(n + 512);
    while (b.size() < n) {
        const uint32_t k = rng() % 12;
        if (k == 0) {
            b.insert(b.end(), 4 + rng() % 200, uint8_t(rng()));
        } else if (k == 1) {
            for (int i = 0; i < 8; ++i) b.push_back(uint8_t(rng()));
        } else {
            const char* w = words[rng() % 7];
            b.insert(b.end(), w, w + std::strlen(w));
        }
    }
    b.resize(n);
    return b;
}

// Best of several runs of each, taken in turns so that both see the same
// machine state; in seconds.
struct Pair {
    double ours, ref;
};
// Wall time of one run of fn.
inline double Seconds(const std::function<void()>& fn) {
    const auto t0 = std::chrono::steady_clock::now();
    fn();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

inline Pair Time2(const std::function<void()>& ours, const std::function<void()>& ref, int reps = 7) {
    Pair best{1e30, 1e30};
    auto once = [](const std::function<void()>& fn) { return Seconds(fn); };
    for (int i = 0; i < reps; ++i) {
        best.ours = std::min(best.ours, once(ours));
        best.ref = std::min(best.ref, once(ref));
    }
    return best;
}

// One line: throughput of both and the ratio ours / reference.
inline void Report(const char* name, size_t bytes, Pair t) {
    std::printf("%-32s ours %8.1f MB/s  reference %8.1f MB/s  ratio %.2f\n", name, bytes / t.ours / 1e6,
                bytes / t.ref / 1e6, t.ref / t.ours);
}

inline bool Check(const char* program, bool ok, const char* what) {
    if (!ok) std::fprintf(stderr, "%s: %s failed\n", program, what);
    return ok;
}

// Megabytes from the environment variable, else fallback; in bytes.
inline uint64_t EnvMiB(const char* name, uint64_t fallback) {
    const char* v = std::getenv(name);
    return (v && std::atoll(v) > 0 ? uint64_t(std::atoll(v)) : fallback) << 20;
}

} // namespace bench

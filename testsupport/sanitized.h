// Long sweeps (a cut or a failure at every write) and seeded random hunts run
// whole in the plain test run. The sanitizer pass, many times slower, sets
// BC_SAMPLE_SWEEPS=1 and runs a deterministic sample of each: enough to take
// every path under the memory checks without stretching the test run.
#pragma once
#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace testsupport {

// Whether this run samples its sweeps (BC_SAMPLE_SWEEPS set and not "0").
inline bool SampleSweeps() {
    static const bool on = [] {
        const char* v = std::getenv("BC_SAMPLE_SWEEPS");
        return v && *v && std::strcmp(v, "0") != 0;
    }();
    return on;
}

// How many entries of a table of n a test runs: all of them, or the first
// `sampled` ones when the run samples its sweeps.
inline size_t Entries(size_t n, size_t sampled) { return SampleSweeps() && sampled < n ? sampled : n; }

// Whether step i of n steps runs: every one in the plain run; when the run
// samples its sweeps, the first, the last and `between` evenly spread ones.
inline bool Picked(size_t i, size_t n, size_t between) {
    if (!SampleSweeps() || n <= between + 2 || i == 0 || i + 1 >= n) return true;
    for (size_t j = 1; j <= between; ++j)
        if (i == j * (n - 1) / (between + 1)) return true;
    return false;
}

} // namespace testsupport

// Test helpers for file trees.
#pragma once
#include <cstdint>
#include <utility>
#include <vector>
#include "ite/filetree.h"

namespace itetest {

// The tree's bitmap as runs of set bits, walked with GetNextRun.
inline std::vector<std::pair<uint64_t, uint64_t>> RunsOf(ite::UFileTree* t) {
    std::vector<std::pair<uint64_t, uint64_t>> r;
    uint64_t start = 0;
    for (uint64_t at = 0;;) {
        const uint64_t n = t->GetNextRun(at, &start);
        if (!n) break;
        r.emplace_back(start, n);
        at = start + n;
    }
    return r;
}

} // namespace itetest

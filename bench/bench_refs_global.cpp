// The ReFS global allocator against a plain bit vector: 1,000,000 runs of 1
// to 256 clusters allocated and as many freed (each free a random live run)
// on a 16 GiB volume of 4 KiB clusters whose region rows (one bitmap row
// per 16384-cluster group) live in an in-memory table; transactions commit
// and the cache is flushed every 4096 operations. The reference is a
// std::vector<bool> searched first fit from where the last run ended, up to
// four runs per request as ours, in the same run; both hand out the same
// number of clusters in the end or the figures are refused.
#include <algorithm>
#include <array>
#include <cstdint>
#include <random>
#include <vector>
#include "bench_util.h"
#include "core/memmgr.h"
#include "fslib/refsavltable.h"
#include "fslib/refsglobal.h"
#include "fslib/refsnodeio.h"
#include "fslib/refstrctx.h"

namespace {

using namespace VORN;

constexpr uint64_t kClusters = uint64_t{1} << 22;
constexpr uint32_t kGroup = 16384;

struct Op {
    uint64_t count;   // clusters to allocate, 0 for a free
    uint64_t pick;    // which live run a free takes
};

struct Run {
    uint64_t start, length;
};
// The runs of one allocation (unused ones empty): a free gives them all back.
using Runs = std::array<Run, 4>;

bool RunOurs(const std::vector<Op>& ops, double* best, uint64_t* handed) {
    core::TMemMgr mm(nullptr, 0);
    CmsVolumeIo io;
    CmsNodeCache nodes{&io};
    CmsTrCtx tr{&mm, &io, &nodes};
    RefsAllocVolume volume;
    volume.clusters = kClusters;
    auto* table = CmsTable::New<CmsAvlTable>(&mm, nullptr);
    table->flags = REFS_TABLE_IN_MEMORY;
    auto* g = CmsReferenced::New<CmsGlobalAllocator>(&mm, &volume, kGroup, 1u);
    bool ok = g->Open(&tr, table, 33, true) == api::OK;
    g->SetCacheInUse(false);
    for (uint64_t s = 0; ok && s < kClusters; s += kGroup)
        ok = g->CreateRegion(&tr, {s, kGroup}, REFS_REGION_BITMAP, 0, nullptr) == api::OK;
    g->SetCacheInUse(true);
    ok = ok && tr.Commit() == api::OK;
    std::vector<Runs> live;
    uint64_t total = 0;
    const double t = bench::Seconds([&] {
        for (size_t i = 0; ok && i < ops.size(); ++i) {
            const Op& op = ops[i];
            if (op.count) {
                RefsRange got[REFS_ALLOC_EXTENTS];
                ok = g->Allocate(&tr, got, {0, op.count}, 0, 0, 0) == api::OK;
                Runs runs{};
                for (int k = 0; k < 4; ++k) {
                    runs[k] = {got[k].start, got[k].length};
                    total += got[k].length;
                }
                live.push_back(runs);
            } else if (!live.empty()) {
                const size_t k = op.pick % live.size();
                for (const Run& r : live[k]) {
                    uint64_t marked = 0;
                    ok = ok && (!r.length || g->MarkRange(&tr, {r.start, r.length}, false, true, &marked) == api::OK);
                }
                live[k] = live.back();
                live.pop_back();
            }
            if ((i & 4095) == 4095) ok = ok && g->Flush(&tr) == api::OK && tr.Commit() == api::OK;
        }
        ok = ok && g->Flush(&tr) == api::OK && tr.Commit() == api::OK;
    });
    *best = std::min(*best, t);
    *handed = total;
    (void)tr.End();
    g->Release();
    table->Release();
    return ok;
}

void RunBits(const std::vector<Op>& ops, double* best, uint64_t* handed) {
    std::vector<bool> used(kClusters, false);
    std::vector<Runs> live;
    uint64_t total = 0, hint = 0;
    const double t = bench::Seconds([&] {
        for (const Op& op : ops) {
            if (!op.count) {
                if (live.empty()) continue;
                const size_t k = op.pick % live.size();
                for (const Run& r : live[k])
                    for (uint64_t c = r.start; c < r.start + r.length; ++c) used[c] = false;
                live[k] = live.back();
                live.pop_back();
                continue;
            }
            uint64_t left = op.count;
            // First fit from the last end, once around the volume.
            uint64_t c = hint, seen = 0;
            Runs got{};
            for (int runs = 0; runs < 4 && left && seen < kClusters;) {
                if (c >= kClusters) c = 0;
                if (used[c]) {
                    ++c;
                    ++seen;
                    continue;
                }
                const uint64_t s = c;
                while (c < kClusters && !used[c] && c - s < left) used[c++] = true;
                got[runs] = {s, c - s};
                total += c - s;
                seen += c - s;
                left -= c - s;
                hint = c;
                ++runs;
            }
            live.push_back(got);
        }
    });
    *best = std::min(*best, t);
    *handed = total;
}

} // namespace

int main() {
    const size_t n = bench::EnvCount("BC_BENCH_REFS_GLOBAL_RUNS", 1000000);
    std::mt19937_64 rng(114);
    // Allocations and frees interleaved, as many of each.
    std::vector<Op> ops;
    ops.reserve(2 * n);
    size_t allocs = 0, frees = 0;
    while (allocs < n || frees < n) {
        const bool alloc = frees >= n || (allocs < n && (allocs <= frees || rng() % 2));
        if (alloc) {
            ops.push_back({1 + rng() % 256, 0});
            ++allocs;
        } else {
            ops.push_back({0, rng()});
            ++frees;
        }
    }
    double ours = 1e30, bits = 1e30;
    uint64_t handedOurs = 0, handedBits = 0;
    for (int rep = 0; rep < 2; ++rep) {
        if (!bench::Check("bench_refs_global", RunOurs(ops, &ours, &handedOurs), "the global allocator run")) return 1;
        RunBits(ops, &bits, &handedBits);
    }
    if (!bench::Check("bench_refs_global", handedOurs == handedBits, "clusters handed out agreeing")) return 1;
    bench::Row("refs global allocate/free", bench::Figure(double(n) / ours / 1e3, "K allocs/s", 1),
               bench::Figure(double(n) / bits / 1e3, "K allocs/s", 1) + " first-fit std::vector<bool>", bits / ours,
               0.05);
    return 0;
}

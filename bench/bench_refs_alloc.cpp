// ReFS allocator region rows against a plain bit vector: random cluster
// ranges marked used, marked free and tested over the region rows of a
// 1 TiB volume of 4 KiB clusters (one bitmap row per 16384-cluster group) in
// an in-memory table, and the same operations on a std::vector<bool>, in
// operations per second. Transactions commit every 4096 operations.
// A second row marks ranges used that are mostly used already (the format
// time reservation of fixed areas), over a smaller part of the volume that
// fills up as the run goes on.
#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>
#include "bench_util.h"
#include "core/memmgr.h"
#include "fslib/refsavltable.h"
#include "fslib/refsnodeio.h"
#include "fslib/refsregiontable.h"
#include "fslib/refstrctx.h"

namespace {

using namespace VORN;

constexpr uint64_t kClusters = uint64_t{1} << 28;  // 1 TiB at 4 KiB
constexpr uint64_t kGroup = 16384;

struct Op {
    uint64_t start, length;
    uint32_t kind;  // 0 mark used, 1 mark free, 2 test
};

// One bitmap region row per group over the first `clusters` clusters, each
// operation (`op`) in a transaction committed every 4096 operations; the
// time of the operations goes to *best. False when anything failed.
template <class Body, class After>
bool OverRegionRows(uint64_t clusters, size_t count, double* best, Body op, After after) {
    core::TMemMgr mm(nullptr, 0);
    CmsVolumeIo volume;
    CmsNodeCache nodes{&volume};
    CmsTrCtx tr{&mm, &volume, &nodes};
    CmsAvlTable table{&mm, nullptr};
    bool ok = true;
    {
        CmsRegionRows rows(&mm, &table, false, true);
        for (uint64_t s = 0; ok && s < clusters; s += kGroup)
            ok = rows.CreateRegion(&tr, {s, kGroup}, REFS_REGION_BITMAP, 0, nullptr, 1, true) == api::OK;
        ok = ok && tr.Commit() == api::OK;
        const double t = bench::Seconds([&] {
            for (size_t i = 0; ok && i < count; ++i) {
                ok = op(rows, tr, i);
                if ((i & 4095) == 4095) ok = ok && tr.Commit() == api::OK;
            }
            ok = ok && tr.Commit() == api::OK;
        });
        *best = std::min(*best, t);
        after(rows);
        (void)tr.End();
    }
    return ok;
}

bool RunOurs(const std::vector<Op>& ops, double* best, uint64_t* usedSeen) {
    uint64_t used = 0;
    const bool ok = OverRegionRows(
        kClusters, ops.size(), best,
        [&](CmsRegionRows& rows, CmsTrCtx& tr, size_t i) {
            const Op& op = ops[i];
            if (op.kind == 2) {
                bool u = false;
                const bool done = rows.IsAllocated(&tr, {op.start, op.length}, &u) == api::OK;
                used += u;
                return done;
            }
            uint64_t marked = 0;
            return rows.MarkRange(&tr, {op.start, op.length}, op.kind == 0, true, 2, &marked) == api::OK;
        },
        [](CmsRegionRows&) {});
    *usedSeen = used;
    return ok;
}

void RunBits(const std::vector<Op>& ops, double* best, uint64_t* usedSeen) {
    std::vector<bool> bits(kClusters, false);
    uint64_t used = 0;
    const double t = bench::Seconds([&] {
        for (const Op& op : ops) {
            const uint64_t e = op.start + op.length;
            if (op.kind == 2) {
                bool u = false;
                for (uint64_t c = op.start; c < e && !u; ++c) u = bits[c];
                used += u;
            } else {
                for (uint64_t c = op.start; c < e; ++c) bits[c] = op.kind == 0;
            }
        }
    });
    *best = std::min(*best, t);
    *usedSeen = used;
}

constexpr uint64_t kFillClusters = uint64_t{1} << 20;

bool RunOursUsed(const std::vector<Op>& ops, double* best, uint64_t* freeLeft) {
    return OverRegionRows(
        kFillClusters, ops.size(), best,
        [&](CmsRegionRows& rows, CmsTrCtx& tr, size_t i) {
            return rows.MarkRangeUsed(&tr, {ops[i].start, ops[i].length}, 2) == api::OK;
        },
        [&](CmsRegionRows& rows) { *freeLeft = rows.Header().Free(); });
}

void RunBitsUsed(const std::vector<Op>& ops, double* best, uint64_t* freeLeft) {
    std::vector<bool> bits(kFillClusters, false);
    uint64_t marked = 0;
    const double t = bench::Seconds([&] {
        for (const Op& op : ops)
            for (uint64_t c = op.start; c < op.start + op.length; ++c)
                if (!bits[c]) {
                    bits[c] = true;
                    ++marked;
                }
    });
    *best = std::min(*best, t);
    *freeLeft = kFillClusters - marked;
}

} // namespace

int main() {
    const size_t n = bench::EnvCount("BC_BENCH_REFS_ALLOC_OPS", 300000);
    std::mt19937_64 rng(113);
    std::vector<Op> ops(n);
    for (Op& op : ops) {
        op.length = 1 + rng() % 256;
        op.start = rng() % (kClusters - op.length);
        op.kind = uint32_t(rng() % 3);
    }
    double ours = 1e30, bits = 1e30;
    uint64_t usedOurs = 0, usedBits = 0;
    for (int rep = 0; rep < 3; ++rep) {
        if (!bench::Check("bench_refs_alloc", RunOurs(ops, &ours, &usedOurs), "the region rows run")) return 1;
        RunBits(ops, &bits, &usedBits);
    }
    if (!bench::Check("bench_refs_alloc", usedOurs == usedBits, "tests agreeing with the bit vector")) return 1;
    bench::Row("refs region rows mark/test", bench::Figure(double(n) / ours / 1e6, "M ops/s", 2),
               bench::Figure(double(n) / bits / 1e6, "M ops/s", 2) + " std::vector<bool>", bits / ours, 0.05);

    std::vector<Op> fills(n / 30);
    for (Op& op : fills) {
        op.length = 1 + rng() % 4096;
        op.start = rng() % (kFillClusters - op.length);
        op.kind = 0;
    }
    double oursUsed = 1e30, bitsUsed = 1e30;
    uint64_t leftOurs = 0, leftBits = 0;
    for (int rep = 0; rep < 3; ++rep) {
        if (!bench::Check("bench_refs_alloc", RunOursUsed(fills, &oursUsed, &leftOurs), "the mark-used run")) return 1;
        RunBitsUsed(fills, &bitsUsed, &leftBits);
    }
    if (!bench::Check("bench_refs_alloc", leftOurs == leftBits, "free counts agreeing with the bit vector")) return 1;
    bench::Row("refs region rows mark used", bench::Figure(double(fills.size()) / oursUsed / 1e3, "K ops/s", 2),
               bench::Figure(double(fills.size()) / bitsUsed / 1e3, "K ops/s", 2) + " std::vector<bool>",
               bitsUsed / oursUsed, 0.05);
    return 0;
}

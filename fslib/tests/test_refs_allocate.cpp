// Handing out clusters from the child and physical allocators: the reserve
// list filled ahead of later calls and served from, growth from the
// parent, the eight allocation records, disk full leaving everything as it
// was, rollbacks, and random allocations, returns and frees against a
// per-cluster owner model.
#include <algorithm>
#include <random>
#include <vector>
#include <gtest/gtest.h>
#include "api/byteorder.h"
#include "core/memmgr.h"
#include "fslib/refsallocator.h"
#include "fslib/refscontainer.h"
#include "fslib/refsdamage.h"
#include "fslib/refsglobal.h"
#include "refs_damaged_table.h"
#include "refs_test_tables.h"
#include "sanitized.h"

namespace {

using namespace VORN;

struct Rig {
    Rig() { volume.clusters = 50000; }
    ~Rig() {
        (void)tr.End();
        for (CmsAllocatorBase* a : allocators) a->Release();
        for (refstest::DamagedTable* t : tables) t->Release();
    }
    CmsAllocatorBase* Add(CmsAllocatorBase* parent, bool physical, uint32_t granularity = 1) {
        auto* t = CmsTable::New<refstest::DamagedTable>(&mm, nullptr);
        t->flags = REFS_TABLE_IN_MEMORY;
        tables.push_back(t);
        auto* a = CmsReferenced::New<CmsAllocatorBase>(&mm, &volume, parent, physical, false, 1024u, granularity);
        EXPECT_EQ(a->Open(&tr, t, physical ? 34 : 32, true), api::OK);
        allocators.push_back(a);
        return a;
    }
    // Bitmap rows of at most 1000 clusters over [first, first + n), all free.
    static void Rows(CmsTrCtx& tr, CmsAllocatorBase* a, uint64_t first, uint64_t n) {
        for (uint64_t at = first; at < first + n; at += 1000)
            ASSERT_EQ(a->CreateRegion(&tr, {at, std::min<uint64_t>(1000, first + n - at)}, REFS_REGION_BITMAP, 0, nullptr),
                      api::OK);
    }
    static uint64_t Sum(const RefsRange* r) {
        uint64_t s = 0;
        for (int i = 0; i < 4; ++i) s += r[i].length;
        return s;
    }
    bool Used(CmsAllocatorBase* a, uint64_t c) {
        bool used = false;
        EXPECT_EQ(a->IsAllocated(&tr, {c, 1}, &used), api::OK);
        return used;
    }

    core::TMemMgr mm{nullptr, 0};
    refstest::Ctx ctx{&mm};
    CmsTrCtx& tr = ctx.tr;
    RefsAllocVolume volume;
    std::vector<refstest::DamagedTable*> tables;
    std::vector<CmsAllocatorBase*> allocators;
};

// 1000 free clusters in a few long runs: a request of 3 finds 255, lists
// them and hands out 3; the next request of 3 is served from the list
// without reading a row.
TEST(RefsAllocate, PreallocatesAndServesFromTheList) {
    Rig r;
    CmsAllocatorBase* a = r.Add(nullptr, true);
    Rig::Rows(r.tr, a, 0, 1000);
    uint64_t marked = 0;
    for (uint64_t at : {100, 300, 500})
        ASSERT_EQ(a->MarkRange(&r.tr, {at, 10}, true, false, &marked), api::OK);
    RefsRange got[4];
    ASSERT_EQ(a->Allocate(&r.tr, got, {0, 3}, 7, 0, 0), api::OK);
    EXPECT_EQ(got[0].start, 0u);
    EXPECT_EQ(got[0].length, 3u);
    EXPECT_EQ(got[1].length, 0u);
    EXPECT_EQ(a->ReserveTotal(), 255u);
    EXPECT_LE(a->ReserveCount(), 16u);
    EXPECT_EQ(a->ReserveCount(), 2u);   // [0,100) and [110,265): the used run splits them
    EXPECT_EQ(a->ReserveConsumed(), 3u);
    EXPECT_FALSE(a->CacheInUse());
    EXPECT_EQ(a->Header().Free(), 970u - 255u);
    const int reads = r.tables[0]->calls["FindAt"] + r.tables[0]->calls["GetNextFrom"] + r.tables[0]->calls["Find"];
    ASSERT_EQ(a->Allocate(&r.tr, got, {0, 3}, 7, 0, 0), api::OK);
    EXPECT_EQ(got[0].start, 3u);
    EXPECT_EQ(got[0].length, 3u);
    EXPECT_EQ(r.tables[0]->calls["FindAt"] + r.tables[0]->calls["GetNextFrom"] + r.tables[0]->calls["Find"], reads);
    // Served across entries: [6,100) then [110,...).
    ASSERT_EQ(a->Allocate(&r.tr, got, {0, 100}, 7, 0, 0), api::OK);
    EXPECT_EQ(got[0].start, 6u);
    EXPECT_EQ(got[0].length, 94u);
    EXPECT_EQ(got[1].start, 110u);
    EXPECT_EQ(got[1].length, 6u);
    // Giving the rest back frees exactly what was not handed out.
    ASSERT_EQ(a->ReturnReserve(&r.tr), api::OK);
    EXPECT_EQ(a->ReserveCount(), 0u);
    EXPECT_EQ(a->Header().Free(), 970u - 106u);
    EXPECT_TRUE(r.Used(a, 115));
    EXPECT_FALSE(r.Used(a, 116));
}

// Edge cases of the search, table-driven: disk full without growth leaves
// rows, header and list alone; nesting past the eight records; a rollback
// brings back rows, header and list.
TEST(RefsAllocate, FailuresLeaveEverythingAsItWas) {
    struct Case {
        const char* what;
        uint64_t count;
        uint32_t recordsTaken;
        bool full;
        api::status_t expect;
    } cases[] = {
        {"fits", 5, 0, false, api::OK},
        {"nothing free", 5, 0, true, REFS_DISK_FULL},
        {"all eight records taken", 5, 8, false, api::ERR_NOMEMORY},
        {"seven taken", 5, 7, false, api::OK},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Rig r;
        CmsAllocatorBase* a = r.Add(nullptr, true);
        Rig::Rows(r.tr, a, 0, 500);
        r.volume.clusters = 500;
        uint64_t marked = 0;
        if (c.full) {
            ASSERT_EQ(a->MarkRange(&r.tr, {0, 500}, true, true, &marked), api::OK);
        }
        std::vector<CmsTrCtx::AllocationRecord*> taken;
        for (uint32_t i = 0; i < c.recordsTaken; ++i) taken.push_back(r.tr.TakeAllocationRecord());
        // The request fills the list with 255 (or fails).
        RefsRange got[4];
        const uint64_t freeBefore = a->Header().Free();
        EXPECT_EQ(a->Allocate(&r.tr, got, {0, c.count}, 0, 0, 0), c.expect);
        for (auto* t : taken) r.tr.FreeAllocationRecord(t);
        EXPECT_EQ(r.tr.allocationBits, 0u);
        if (c.expect) {
            EXPECT_EQ(Rig::Sum(got), 0u);
            EXPECT_EQ(a->Header().Free(), freeBefore);
            EXPECT_EQ(a->ReserveCount(), 0u);
            for (uint64_t x : {0, 250, 499}) EXPECT_EQ(r.Used(a, x), c.full);
            continue;
        }
        EXPECT_EQ(Rig::Sum(got), c.count);
        // Rolled back: the rows, the header and the list as before.
        CmsSavepoint* sp = r.tr.CreateSavepoint(false);
        ASSERT_EQ(a->Allocate(&r.tr, got, {0, 300}, 0, 0, 0), api::OK);   // past the list: a new search
        EXPECT_EQ(Rig::Sum(got), 300u);
        ASSERT_EQ(r.tr.RollbackToSavepoint(sp), api::OK);
        EXPECT_EQ(a->ReserveTotal(), 255u);
        EXPECT_EQ(a->ReserveConsumed(), c.count);
        EXPECT_EQ(a->Header().Free(), 500u - 255u);
        EXPECT_TRUE(r.Used(a, 254));
        EXPECT_FALSE(r.Used(a, 255));
    }
}

// A request is handed out whole or not at all. Fewer free clusters than
// asked answer disk full with nothing taken (a short success left callers
// that need every cluster, such as a node's, writing past what they got);
// a list holding enough, but in more pieces than four extents carry, gets
// one fresh search that finds whole runs further on.
TEST(RefsAllocate, ShortRequestsAreDiskFullAfterOneFreshSearch) {
    struct Case {
        const char* what;
        std::vector<RefsRange> free;   // all else used
        uint64_t first, second;        // the second request is the one checked
        api::status_t expect;
    } cases[] = {
        {"six free, ten asked", {{200, 6}}, 0, 10, REFS_DISK_FULL},
        {"six free, six asked", {{200, 6}}, 0, 6, api::OK},
        {"listed singles, then a long run", {}, 3, 8, api::OK},
        {"listed singles only", {}, 3, 30, REFS_DISK_FULL},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.free.empty()) {
            // Every other cluster: the first request lists sixteen of them.
            // With the run [100, 400) after them the fresh search finds it;
            // with thirty singles alone it lists singles again.
            const uint64_t singles = c.expect == api::OK ? 16 : 30;
            for (uint64_t at = 0; at < 2 * singles; at += 2) c.free.push_back({at, 1});
            if (c.expect == api::OK) c.free.push_back({100, 300});
        }
        Rig r;
        r.volume.clusters = 500;
        CmsAllocatorBase* a = r.Add(nullptr, true);
        Rig::Rows(r.tr, a, 0, 500);
        uint64_t marked = 0;
        ASSERT_EQ(a->MarkRange(&r.tr, {0, 500}, true, true, &marked), api::OK);
        for (const RefsRange& f : c.free) ASSERT_EQ(a->MarkRange(&r.tr, f, false, true, &marked), api::OK);
        std::vector<int> handedOut(500, 0);
        RefsRange got[4];
        if (c.first) {
            ASSERT_EQ(a->Allocate(&r.tr, got, {0, c.first}, 0, 0, 0), api::OK);
            ASSERT_EQ(Rig::Sum(got), c.first);
            for (const RefsRange& e : got)
                for (uint64_t k = e.start; k < e.start + e.length; ++k) handedOut[k]++;
        }
        const uint64_t freeBefore = a->Header().Free();
        const uint64_t listedBefore = a->ReserveTotal() - a->ReserveConsumed();
        ASSERT_EQ(a->Allocate(&r.tr, got, {0, c.second}, 0, 0, 0), c.expect);
        if (c.expect) {
            EXPECT_EQ(Rig::Sum(got), 0u);
            EXPECT_EQ(a->Header().Free(), freeBefore);
            EXPECT_EQ(a->ReserveTotal() - a->ReserveConsumed(), listedBefore);
            // The list given back, every cluster not handed out is free.
            ASSERT_EQ(a->ReturnReserve(&r.tr), api::OK);
            for (const RefsRange& f : c.free) {
                if (!handedOut[f.start]) {
                    EXPECT_FALSE(r.Used(a, f.start)) << f.start;
                }
            }
            continue;
        }
        EXPECT_EQ(Rig::Sum(got), c.second);
        for (const RefsRange& e : got)
            for (uint64_t k = e.start; k < e.start + e.length; ++k) {
                EXPECT_EQ(++handedOut[k], 1) << "cluster " << k;
                EXPECT_TRUE(r.Used(a, k)) << "cluster " << k;
            }
        ASSERT_EQ(a->ReturnReserve(&r.tr), api::OK);
        uint64_t free = 0;
        for (const RefsRange& f : c.free)
            for (uint64_t k = f.start; k < f.start + f.length; ++k) free += !handedOut[k];
        EXPECT_EQ(a->Header().Free(), free);
    }
}

// Listed clusters not handed out are used in the rows but promised to
// later requests: releasing one is refused, and allocating everything
// afterwards hands out no cluster twice.
TEST(RefsAllocate, ReleaseOfListedClustersIsRefused) {
    Rig r;
    r.volume.clusters = 1000;
    CmsAllocatorBase* a = r.Add(nullptr, true);
    Rig::Rows(r.tr, a, 0, 1000);
    RefsRange got[4];
    ASSERT_EQ(a->Allocate(&r.tr, got, {0, 3}, 0, 0, 0), api::OK);
    ASSERT_EQ(a->ReserveTotal(), 255u);
    ASSERT_EQ(a->ReserveConsumed(), 3u);
    const uint64_t freeBefore = a->Header().Free();
    uint64_t freed = 9;
    EXPECT_EQ(a->Free(&r.tr, {10, 1}, &freed), REFS_INVALID_PARAMETER);
    EXPECT_EQ(a->Free(&r.tr, {2, 2}, &freed), REFS_INVALID_PARAMETER);   // one handed out, one listed
    EXPECT_EQ(freed, 0u);
    EXPECT_EQ(a->Header().Free(), freeBefore);
    EXPECT_TRUE(r.Used(a, 10));
    std::vector<int> handedOut(1000, 0);
    for (uint64_t k = 0; k < 3; ++k) handedOut[got[0].start + k]++;
    api::status_t st = api::OK;
    while ((st = a->Allocate(&r.tr, got, {0, 40}, 0, 0, 0)) == api::OK)
        for (const RefsRange& e : got)
            for (uint64_t k = e.start; k < e.start + e.length; ++k) handedOut[k]++;
    EXPECT_EQ(st, REFS_DISK_FULL);
    for (uint64_t k = 0; k < 1000; ++k) EXPECT_LE(handedOut[k], 1) << "cluster " << k;
}

// With containers a child's rows live in container addresses, past the
// disk's clusters: its search reaches them.
TEST(RefsAllocate, ChildSearchReachesContainerAddresses) {
    Rig r;
    r.volume.clusters = 256;
    RefsContainerVolume cvolume;
    cvolume.clusters = 256;
    CmsContainerTable* ct = CmsReferenced::New<CmsContainerTable>(&r.mm, &cvolume, 64u, 0u);
    ASSERT_NE(ct, nullptr);
    r.volume.containers = ct;
    CmsAllocatorBase* parent = r.Add(nullptr, true);
    Rig::Rows(r.tr, parent, 0, 256);
    CmsAllocatorBase* child = r.Add(parent, false);
    Rig::Rows(r.tr, child, 512, 64);
    RefsRange got[4];
    ASSERT_EQ(child->Allocate(&r.tr, got, {0, 3}, 0, 0, 0), api::OK);
    EXPECT_EQ(Rig::Sum(got), 3u);
    EXPECT_GE(got[0].start, 512u);
    EXPECT_TRUE(r.Used(child, got[0].start));
    ASSERT_EQ(child->ReturnReserve(&r.tr), api::OK);
    (void)r.tr.End();
    r.volume.containers = nullptr;
    ct->Release();
}

// A child without free rows grows from its parent by a hundredth of its
// total (in whole units) when the context allows, and hands out from the
// new rows; without leave it answers disk full.
TEST(RefsAllocate, ChildGrowsFromItsParent) {
    for (bool allowed : {false, true}) {
        SCOPED_TRACE(allowed);
        Rig r;
        CmsAllocatorBase* parent = r.Add(nullptr, true);
        Rig::Rows(r.tr, parent, 0, 50000);
        CmsAllocatorBase* child = r.Add(parent, false, 4);
        // 30000 clusters, all used.
        for (uint64_t at = 0; at < 30000; at += 1000)
            ASSERT_EQ(child->CreateRegion(&r.tr, {100000 + at, 1000}, REFS_REGION_BITMAP, REFS_REGION_CREATE_USED,
                                          nullptr),
                      api::OK);
        r.volume.clusters = 200000;
        if (allowed) r.tr.state |= REFS_TR_INTERNAL;
        RefsRange got[4];
        const api::status_t st = child->Allocate(&r.tr, got, {0, 3}, 0, 0, 0);
        if (!allowed) {
            EXPECT_EQ(st, REFS_DISK_FULL);
            EXPECT_EQ(parent->Header().Free(), 50000u);
            continue;
        }
        ASSERT_EQ(st, api::OK);
        EXPECT_EQ(Rig::Sum(got), 3u);
        // 300 clusters (30000 / 100, a multiple of 4) left the parent.
        EXPECT_EQ(parent->Header().Free() + parent->ReserveTotal() - parent->ReserveConsumed(), 50000u - 300u);
        EXPECT_EQ(child->Header().Total(), 30300u);
        EXPECT_LT(got[0].start, 50000u);
        EXPECT_TRUE(r.Used(parent, got[0].start));
        EXPECT_TRUE(r.Used(child, got[0].start));
    }
}

// The list's bounds and the growth's: the amount listed ahead is 255 in
// whole allocation units; free space in many short runs lists 16 runs at
// most; a child whose exhausted request names a tier on a volume of two
// tiers ends with disk full without growing (the tier's fallback is the
// caller's), and grows when the request forbids the fallback.
TEST(RefsAllocate, ListBoundsAndTieredExhaustion) {
    struct Case {
        const char* what;
        uint32_t granularity;
        uint64_t usedEvery;   // every such many clusters, the last half used (0: none)
        bool child;           // a child whose rows are all used, growth allowed
        uint32_t tier, tiers, flags;
        api::status_t expect;
        uint64_t listed, entries;
    } cases[] = {
        {"granularity 4", 4, 0, false, 0, 1, 0, api::OK, 252, 1},
        {"short runs", 1, 10, false, 0, 1, 0, api::OK, 80, 16},
        {"named tier, two tiers", 1, 0, true, 1, 2, 0, REFS_DISK_FULL, 0, 0},
        {"named tier without fallback", 1, 0, true, 1, 2, REFS_ALLOC_NO_TIER_FALLBACK, api::OK, 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Rig r;
        r.volume.tiers = c.tiers;
        CmsAllocatorBase* a = r.Add(nullptr, true, c.granularity);
        Rig::Rows(r.tr, a, 0, 1000);
        uint64_t marked = 0;
        for (uint64_t at = c.usedEvery / 2; c.usedEvery && at < 1000; at += c.usedEvery)
            ASSERT_EQ(a->MarkRange(&r.tr, {at, c.usedEvery / 2}, true, false, &marked), api::OK);
        CmsAllocatorBase* from = a;
        if (c.child) {
            from = r.Add(a, false);
            ASSERT_EQ(from->CreateRegion(&r.tr, {5000, 1000}, REFS_REGION_BITMAP, REFS_REGION_CREATE_USED, nullptr),
                      api::OK);
            r.volume.clusters = 10000;
            r.tr.state |= REFS_TR_INTERNAL;
        }
        const uint64_t parentFree = a->Header().Free();
        const uint64_t used = from->Header().Total() - from->Header().Free();
        RefsRange got[4];
        ASSERT_EQ(from->Allocate(&r.tr, got, {0, c.granularity}, 0, c.flags, c.tier), c.expect);
        EXPECT_EQ(from->ReserveTotal(), c.listed);
        EXPECT_EQ(from->ReserveCount(), c.entries);
        if (c.expect) {
            EXPECT_EQ(Rig::Sum(got), 0u);
            EXPECT_EQ(a->Header().Free(), parentFree) << "grew";
            continue;
        }
        EXPECT_EQ(Rig::Sum(got), c.granularity);
        // Everything listed is marked used; given back, all but what was
        // handed out is free again.
        EXPECT_EQ(from->Header().Free(), from->Header().Total() - used - c.listed);
        ASSERT_EQ(from->ReturnReserve(&r.tr), api::OK);
        EXPECT_EQ(from->Header().Free(), from->Header().Total() - used - c.granularity);
    }
}

// Random allocations (with and without hints), returns of the list and
// frees, in blocks kept or rolled back, against a per-cluster owner model:
// no cluster is handed out twice, none is lost, and the header agrees.
TEST(RefsAllocate, RandomAgainstOwnerModel) {
    Rig r;
    const uint64_t n = 6000;
    r.volume.clusters = n;
    CmsAllocatorBase* a = r.Add(nullptr, true);
    Rig::Rows(r.tr, a, 0, n);
    std::mt19937_64 rng(11411);
    std::vector<int> owner(n, 0);   // 0 free, else the operation that took it
    std::vector<RefsRange> live;
    int op = 0;
    auto compare = [&](const char* when) {
        ASSERT_EQ(a->ReturnReserve(&r.tr), api::OK);
        uint64_t freeCount = 0;
        for (uint64_t c = 0; c < n; ++c) {
            ASSERT_EQ(r.Used(a, c), owner[c] != 0) << when << " cluster " << c;
            freeCount += !owner[c];
        }
        ASSERT_EQ(a->Header().Free(), freeCount) << when;
        ASSERT_EQ(a->Recount(&r.tr), api::OK);
        ASSERT_EQ(a->Header().Free(), freeCount) << when;
        ASSERT_EQ(a->Header().Total(), n) << when;
    };
    const size_t blocks = testsupport::Entries(2000, 150);
    size_t ops = 0;
    for (size_t b = 0; b < blocks; ++b) {
        const std::vector<int> savedOwner = owner;
        const std::vector<RefsRange> savedLive = live;
        CmsSavepoint* sp = r.tr.CreateSavepoint(false);
        ASSERT_NE(sp, nullptr);
        for (int k = 0; k < 50; ++k, ++ops) {
            const uint32_t kind = rng() % 10;
            if (kind < 6) {
                RefsRange got[4];
                const uint64_t count = 1 + rng() % (rng() % 4 ? 8 : 400);
                const uint64_t hint = rng() % 3 ? 0 : rng() % n;
                const api::status_t st = a->Allocate(&r.tr, got, {hint, count}, 0, 0, 0);
                ASSERT_TRUE(st == api::OK || st == REFS_DISK_FULL) << st;
                ++op;
                uint64_t sum = 0;
                for (const RefsRange& e : got) {
                    for (uint64_t c = e.start; c < e.start + e.length; ++c) {
                        ASSERT_LT(c, n);
                        ASSERT_EQ(owner[c], 0) << "cluster " << c << " handed out twice";
                        owner[c] = op;
                    }
                    if (e.length) live.push_back(e);
                    sum += e.length;
                }
                ASSERT_EQ(sum, st == api::OK ? count : 0u);
            } else if (kind < 9 && !live.empty()) {
                const size_t i = rng() % live.size();
                const RefsRange e = live[i];
                live.erase(live.begin() + long(i));
                uint64_t marked = 0;
                ASSERT_EQ(a->MarkRange(&r.tr, e, false, true, &marked), api::OK);
                for (uint64_t c = e.start; c < e.start + e.length; ++c) owner[c] = 0;
            } else {
                ASSERT_EQ(a->ReturnReserve(&r.tr), api::OK);
            }
        }
        if (rng() % 4 == 0) {
            ASSERT_EQ(r.tr.RollbackToSavepoint(sp), api::OK);
            owner = savedOwner;
            live = savedLive;
        } else {
            r.tr.ReleaseSavepoint(sp);
        }
        if (b % 100 == 99) {
            compare("after a block");
            (void)r.tr.Commit();
        }
    }
    compare("at the end");
    EXPECT_GE(ops, testsupport::SampleSweeps() ? 7500u : 100000u);
}

} // namespace

namespace {

// Exact ranges: taken whole or not at all.
TEST(RefsAllocate, ExactRanges) {
    struct Case {
        const char* what;
        RefsRange range;
        uint32_t state;
        api::status_t expect;
    } cases[] = {
        {"free, across two rows", {900, 200}, 0, api::OK},
        {"holds a used cluster", {1490, 20}, 0, REFS_RANGE_IN_USE},
        {"used, the check skipped: the rows still refuse", {1490, 20}, REFS_TR_NO_EXCLUDE, REFS_RANGE_IN_USE},
        {"pending release", {2000, 10}, 0, REFS_LOG_FULL},
        {"excluded: used to the look-up", {2995, 10}, 0, REFS_RANGE_IN_USE},
        {"excluded, the check skipped", {2995, 10}, REFS_TR_NO_EXCLUDE, api::OK},
        {"past the rows", {4990, 20}, 0, REFS_RANGE_IN_USE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Rig r;
        r.volume.clusters = 5000;
        CmsAllocatorBase* a = r.Add(nullptr, true);
        Rig::Rows(r.tr, a, 0, 5000);
        uint64_t marked = 0;
        ASSERT_EQ(a->MarkRange(&r.tr, {1500, 1}, true, false, &marked), api::OK);
        CmsExtentSet pending(&r.mm);
        ASSERT_EQ(pending.Init(14, 64), api::OK);
        ASSERT_EQ(pending.AddExtent(&r.tr, {2005, 3}, 0, 0, false, false, false, nullptr), api::OK);
        for (auto& pair : r.volume.pending) pair[0] = pair[1] = &pending;
        CmsRangeTable excluded(&r.mm, CmsRangeTable::kLinear);
        ASSERT_EQ(excluded.AddRun(&r.tr, {3000, 10}), api::OK);
        r.volume.excluded = &excluded;
        // The rows end at 5000: clusters past them are used.
        if (c.range.start + c.range.length > 5000) r.volume.clusters = 6000;
        r.volume.generation = 1;
        r.tr.state |= c.state;
        const uint64_t freeBefore = a->Header().Free();
        RefsRange mapped{};
        EXPECT_EQ(a->AllocateRun(&r.tr, c.range, &mapped, 0, 5), c.expect);
        r.tr.state &= ~c.state;
        // Without the look-up, the rows refuse excluded clusters themselves.
        if (c.range.start == 2995 && !c.state) {
            EXPECT_EQ(a->ClaimExactRange(&r.tr, c.range, true), REFS_LOG_FULL);
        }
        for (auto& pair : r.volume.pending) pair[0] = pair[1] = nullptr;
        r.volume.excluded = nullptr;
        if (c.expect) {
            EXPECT_EQ(a->Header().Free(), freeBefore);
            EXPECT_EQ(mapped.length, 0u);
            EXPECT_FALSE(r.Used(a, c.range.start + c.range.length - 1) && c.range.start + c.range.length <= 5000);
            continue;
        }
        EXPECT_EQ(mapped.start, c.range.start);
        EXPECT_EQ(mapped.length, c.range.length);
        EXPECT_EQ(a->Header().Free(), freeBefore - c.range.length);
        for (uint64_t x = c.range.start; x < c.range.start + c.range.length; ++x) EXPECT_TRUE(r.Used(a, x));
        EXPECT_FALSE(r.Used(a, c.range.start + c.range.length));
        // Rolled back with its savepoint, the range is free again.
        CmsSavepoint* sp = r.tr.CreateSavepoint(false);
        r.tables[0]->stateSeen = 0;
        ASSERT_EQ(a->AllocateRun(&r.tr, {4000, 5}, nullptr, 0, 5), api::OK);
        // Global allocations nested in the claim take no grant of their own.
        EXPECT_TRUE(r.tables[0]->stateSeen & REFS_TR_GLOBAL_ALLOCATING);
        EXPECT_FALSE(r.tr.state & REFS_TR_GLOBAL_ALLOCATING);
        ASSERT_EQ(r.tr.RollbackToSavepoint(sp), api::OK);
        EXPECT_FALSE(r.Used(a, 4000));
    }
    // A node that stays unreadable: no good copy.
    Rig r;
    r.volume.clusters = 2000;
    CmsAllocatorBase* a = r.Add(nullptr, true);
    Rig::Rows(r.tr, a, 0, 2000);
    r.tables[0]->plan["FindAt"] = {REFS_NODE_UNREADABLE, REFS_NODE_UNREADABLE, REFS_NODE_UNREADABLE,
                                   REFS_NODE_UNREADABLE, REFS_NODE_UNREADABLE, REFS_NODE_UNREADABLE};
    r.tr.state |= REFS_TR_NO_EXCLUDE;
    r.tr.NoteDamage(RefsNewDamageRecord(0, 10, nullptr, 0, false));
    EXPECT_EQ(a->AllocateRun(&r.tr, {10, 5}, nullptr, 0, 0), REFS_NO_GOOD_COPY);
    EXPECT_EQ(r.tr.Damage(), nullptr);   // dropped with the answer
}

} // namespace

namespace {

// The allocation bitmap over rows of each kind, gaps and the range's edges.
TEST(RefsAllocate, GlobalAllocationBitmap) {
    core::TMemMgr mm{nullptr, 0};
    refstest::Ctx ctx{&mm};
    RefsAllocVolume volume;
    volume.clusters = 1000;
    auto* table = CmsTable::New<refstest::DamagedTable>(&mm, nullptr);
    table->flags = REFS_TABLE_IN_MEMORY;
    auto* g = CmsReferenced::New<CmsGlobalAllocator>(&mm, &volume, 64u, 1u);
    ASSERT_EQ(g->Open(&ctx.tr, table, 33, true), api::OK);
    g->SetCacheInUse(false);
    ASSERT_EQ(g->CreateRegion(&ctx.tr, {0, 16}, REFS_REGION_NO_BITMAP, 0, nullptr), api::OK);
    ASSERT_EQ(g->CreateRegion(&ctx.tr, {32, 16}, REFS_REGION_NO_BITMAP, REFS_REGION_CREATE_USED, nullptr), api::OK);
    ASSERT_EQ(g->CreateRegion(&ctx.tr, {64, 64}, REFS_REGION_BITMAP, 0, nullptr), api::OK);
    ASSERT_EQ(g->CreateRegion(&ctx.tr, {128, 16}, REFS_REGION_NO_BITMAP | REFS_REGION_EXCLUDED, 0, nullptr), api::OK);
    uint64_t marked = 0;
    ASSERT_EQ(g->MarkRange(&ctx.tr, {70, 3}, true, false, &marked), api::OK);
    struct Case {
        RefsRange range;
        std::vector<uint64_t> used;   // clusters of the range expected set
    } cases[] = {
        {{8, 32}, {16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36, 37, 38, 39}},
        {{66, 10}, {70, 71, 72}},
        {{125, 10}, {128, 129, 130, 131, 132, 133, 134}},
        {{990, 10}, {990, 991, 992, 993, 994, 995, 996, 997, 998, 999}},   // after the last row
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.range.start);
        std::vector<uint8_t> bits(16, 0xA5);
        ASSERT_EQ(g->GetAllocationBitmap(&ctx.tr, bits.data(), c.range), api::OK);
        const uint64_t base = c.range.start & ~uint64_t{7};
        for (uint64_t x = c.range.start; x < c.range.start + c.range.length; ++x) {
            const bool set = bits[(x - base) / 8] >> ((x - base) % 8) & 1;
            EXPECT_EQ(set, std::find(c.used.begin(), c.used.end(), x) != c.used.end()) << x;
        }
        // Bits before the range in its first byte are left alone.
        for (uint64_t x = base; x < c.range.start; ++x)
            EXPECT_EQ(bits[0] >> (x - base) & 1, 0xA5 >> (x - base) & 1) << x;
    }
    (void)ctx.tr.End();
    g->Release();
    table->Release();
}

} // namespace

namespace {

// Carving rows without bitmap, in the table or through the cache: the rows
// made, the merge candidates, the header, and the rollback.
TEST(RefsAllocate, GlobalCarving) {
    struct Piece {
        uint64_t first, clusters;
        bool bitmap;
        uint64_t used;
    };
    struct Case {
        const char* what;
        RefsRange carve;
        bool allocate;
        std::vector<Piece> rows;
        std::vector<RefsRange> candidates;
    };
    const std::vector<Case> cases = {
        {"[100,200) used out of a free row",
         {100, 100},
         true,
         {{0, 64, false, 0}, {64, 64, true, 28}, {128, 64, false, 64}, {192, 64, true, 8}, {256, 744, false, 0}},
         {{0, 64}, {128, 64}, {256, 744}}},
        {"[100,200) freed out of a used row",
         {100, 100},
         false,
         {{0, 64, false, 64}, {64, 64, true, 36}, {128, 64, false, 0}, {192, 64, true, 56}, {256, 744, false, 744}},
         {{0, 64}, {128, 64}, {256, 744}}},
        {"inside one group", {10, 10}, true, {{0, 64, true, 10}, {64, 936, false, 0}}, {{64, 936}}},
        {"group-aligned", {64, 128}, true, {{0, 64, false, 0}, {64, 128, false, 128}, {192, 808, false, 0}},
         {{0, 1000}}},   // touching candidates join
        {"past the row's end", {990, 50}, true, {{0, 960, false, 0}, {960, 40, true, 10}}, {{0, 960}}},
    };
    for (bool cache : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (cache ? ", through the cache" : ""));
            core::TMemMgr mm{nullptr, 0};
            refstest::Ctx ctx{&mm};
            RefsAllocVolume volume;
            volume.clusters = 1000;
            CmsRangeTable candidates(&mm, CmsRangeTable::kLinear);
            volume.mergeCandidates = &candidates;
            auto* table = CmsTable::New<refstest::DamagedTable>(&mm, nullptr);
            table->flags = REFS_TABLE_IN_MEMORY;
            auto* g = CmsReferenced::New<CmsGlobalAllocator>(&mm, &volume, 64u, 1u);
            ASSERT_EQ(g->Open(&ctx.tr, table, 33, true), api::OK);
            g->SetCacheInUse(false);
            const bool oldUsed = !c.allocate;
            ASSERT_EQ(g->CreateRegion(&ctx.tr, {0, 1000}, REFS_REGION_NO_BITMAP,
                                      oldUsed ? REFS_REGION_CREATE_USED : 0, nullptr),
                      api::OK);
            (void)ctx.tr.Commit();
            g->SetCacheInUse(cache);
            const uint64_t freeBefore = g->Header().Free();
            CmsSavepoint* sp = ctx.tr.CreateSavepoint(false);
            ASSERT_EQ(g->Carve(&ctx.tr, c.carve, c.allocate), api::OK);
            CmsTable* rows = cache ? static_cast<CmsTable*>(&g->Cache()) : table;
            uint64_t changed = 0;
            for (const Piece& p : c.rows) {
                SCOPED_TRACE(p.first);
                uint8_t key[16] = {};
                api::PutLe64(key, p.first);
                CmsRow found{};
                CmsNodeRef ref{};
                ASSERT_EQ(rows->FindAt(&ctx.tr, {16, key, 0, nullptr}, 0, &found, &ref, nullptr), api::OK);
                std::vector<uint8_t> v(found.value, found.value + found.valueLength);
                RefsRegionView view;
                ASSERT_EQ(RefsParseRegionRow(v.data(), uint32_t(v.size()), &view), api::OK);
                EXPECT_EQ(view.first, p.first);
                EXPECT_EQ(view.clusters, p.clusters);
                EXPECT_EQ(view.bitmap != nullptr, p.bitmap);
                EXPECT_EQ(view.clusters - RefsRegionFreeClusters(view), p.used);
            }
            for (const Piece& p : c.rows) changed += c.allocate ? p.used : p.clusters - p.used;
            EXPECT_EQ(g->Header().Free(), c.allocate ? freeBefore - changed : freeBefore + changed);
            EXPECT_EQ(candidates.Count(), c.candidates.size());
            for (const RefsRange& k : c.candidates) {
                RefsRangeRow row{};
                EXPECT_EQ(candidates.FindRow(&ctx.tr, k.start, nullptr, &row), api::OK) << k.start;
                EXPECT_EQ(row.start, k.start);
                EXPECT_EQ(row.length, k.length);
            }
            // Rolled back: the one row as it was, the header too.
            ASSERT_EQ(ctx.tr.RollbackToSavepoint(sp), api::OK);
            EXPECT_EQ(g->Header().Free(), freeBefore);
            for (CmsTable* t : {static_cast<CmsTable*>(table), static_cast<CmsTable*>(&g->Cache())}) {
                uint8_t key[16] = {};
                CmsRow found{};
                CmsNodeRef ref{};
                if (t->FindAt(&ctx.tr, {16, key, 0, nullptr}, 0, &found, &ref, nullptr) != api::OK) continue;
                EXPECT_EQ(api::GetLe64(found.value + 8), 1000u);
            }
            EXPECT_EQ(table->inner->Rows().Count(), 1u);
            (void)ctx.tr.End();
            g->Release();
            table->Release();
        }
    }
}

} // namespace

namespace {

// An exact claim reaching a cluster no row covers: used for the global
// allocator (its rows cover the volume), the parent's for a child; either
// way nothing is marked and no row is added.
TEST(RefsAllocate, ExactClaimPastTheRows) {
    struct Case {
        const char* what;
        bool global, cache;
        RefsRange range;
        uint64_t volume;
        api::status_t expect;
    } cases[] = {
        {"global, through the cache", true, true, {60, 10}, 1000, REFS_RANGE_IN_USE},
        {"global, on the table", true, false, {60, 10}, 1000, REFS_RANGE_IN_USE},
        {"global, no row at the start", true, false, {100, 10}, 1000, REFS_RANGE_IN_USE},
        {"global, past the volume", true, true, {60, 10}, 64, REFS_RANGE_IN_USE},
        {"child: the parent's clusters", false, false, {60, 10}, 1000, REFS_NOT_FOUND},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Rig r;
        r.volume.clusters = c.volume;
        CmsAllocatorBase* a = nullptr;
        if (c.global) {
            auto* t = CmsTable::New<refstest::DamagedTable>(&r.mm, nullptr);
            t->flags = REFS_TABLE_IN_MEMORY;
            r.tables.push_back(t);
            a = CmsReferenced::New<CmsGlobalAllocator>(&r.mm, &r.volume, 64u, 1u);
            ASSERT_EQ(a->Open(&r.tr, t, 33, true), api::OK);
            r.allocators.push_back(a);
        } else {
            a = r.Add(r.Add(nullptr, true), false);
        }
        a->SetCacheInUse(false);
        ASSERT_EQ(a->CreateRegion(&r.tr, {0, 64}, REFS_REGION_BITMAP, 0, nullptr), api::OK);
        a->SetCacheInUse(c.cache);
        const uint64_t freeBefore = a->Header().Free();
        const uint32_t rowsBefore = r.tables.back()->inner->Rows().Count();
        EXPECT_EQ(a->ClaimExactRange(&r.tr, c.range, true), c.expect);
        EXPECT_EQ(a->Header().Free(), freeBefore);
        EXPECT_FALSE(r.Used(a, 60));
        EXPECT_LE(a->Cache().Rows().Count(), 1u);   // at most the one row, no gap rows
        ASSERT_EQ(a->Flush(&r.tr), api::OK);
        EXPECT_EQ(r.tables.back()->inner->Rows().Count(), rowsBefore);
    }
}

} // namespace

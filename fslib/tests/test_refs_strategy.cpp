// The allocation search strategies: each class's answers, the metadata and
// data bands laid out over a single-tier volume (with the band record in
// the global allocator's header), and the global allocator searching only
// the band of a request's class.
#include <algorithm>
#include <utility>
#include <vector>
#include <gtest/gtest.h>
#include "api/byteorder.h"
#include "fslib/refsstrategy.h"
#include "fslib/refsstatus.h"
#include "refs_global_rig.h"

namespace {

using namespace VORN;
using refstest::GlobalRig;

template <class S, class... A>
S* Make(api::IMemoryManager* mm, A... args) {
    S* s = CmsSearchStrategy::New<S>(mm, args...);
    EXPECT_NE(s, nullptr);
    EXPECT_EQ(s->Init(), api::OK);
    return s;
}

std::vector<RefsRangeRow> Rows(CmsRangeTable* t) {
    std::vector<RefsRangeRow> v;
    RefsRangeRow r{};
    CmsTablePosition pos{};
    for (bool more = t->FirstRow(&r, &pos); more; more = t->NextRow(&r, &pos)) v.push_back(r);
    return v;
}

RefsRange Band(GlobalRig& r, uint32_t i) {
    const uint8_t* rec = r.g->Header().raw + REFS_BAND_RECORDS_AT + 16 * i;
    return {api::GetLe64(rec), api::GetLe64(rec + 8)};
}

TEST(RefsStrategy, SetupExamples) {
    struct Case {
        uint64_t clusters;
        uint32_t granularity, perNode;
        api::status_t expect;
        uint64_t band;
    };
    const Case cases[] = {
        {2621440, 16384, 4, api::OK, 196608},
        {16384, 16384, 4, api::OK, 8192},      // 7 % rounds up to the whole volume: half of it
        {3, 16384, 4, REFS_DISK_FULL, 0},       // half is less than a node
        {100, 1, 1, api::OK, 7},
    };
    for (const Case& c : cases) {
        GlobalRig r(c.clusters, c.granularity);
        auto* m = Make<CmsMetadataSearchStrategy>(&r.mm, c.clusters, c.perNode, r.g);
        const uint64_t start = 0, length = c.clusters;
        ASSERT_EQ(m->Setup(&r.tr, &start, &length), c.expect) << c.clusters;
        if (c.expect == api::OK) {
            const std::vector<RefsRangeRow> rows = Rows(m->Bands());
            ASSERT_EQ(rows.size(), 2u) << c.clusters;
            EXPECT_EQ(rows[0].start, 0u);
            EXPECT_EQ(rows[0].length, c.band) << c.clusters;
            EXPECT_EQ(rows[0].value, REFS_CLASS_METADATA);
            EXPECT_EQ(rows[1].start, c.band);
            EXPECT_EQ(rows[1].length, c.clusters - c.band);
            EXPECT_EQ(rows[1].value, REFS_CLASS_DATA);
            EXPECT_EQ(Band(r, 0).start, 0u);
            EXPECT_EQ(Band(r, 0).length, c.band);
        } else {
            EXPECT_EQ(m->Bands()->Count(), 0u);
            EXPECT_EQ(Band(r, 0).length, 0u);
        }
        CmsSearchStrategy::Free(m);
    }
}

// A second Setup of the same start rewrites the same record and rows; one
// of another start takes the next empty record.
TEST(RefsStrategy, SetupTwiceReusesRecord) {
    GlobalRig r(2000);
    auto* m = Make<CmsMetadataSearchStrategy>(&r.mm, 2000, 1, r.g);
    uint64_t start = 0, length = 2000;
    ASSERT_EQ(m->Setup(&r.tr, &start, &length), api::OK);
    ASSERT_EQ(m->Setup(&r.tr, &start, &length), api::OK);
    EXPECT_EQ(Band(r, 0).length, 140u);
    EXPECT_EQ(Band(r, 1).length, 0u);
    EXPECT_EQ(Rows(m->Bands()).size(), 2u);
    start = 1000;
    length = 1000;
    ASSERT_EQ(m->Setup(&r.tr, &start, &length), api::OK);
    EXPECT_EQ(Band(r, 0).length, 140u);
    EXPECT_EQ(Band(r, 1).start, 1000u);
    EXPECT_EQ(Band(r, 1).length, 70u);
    CmsSearchStrategy::Free(m);
}

TEST(RefsStrategy, MetadataAdvance) {
    const uint64_t n = 1000;
    GlobalRig r(n);
    auto* m = Make<CmsMetadataSearchStrategy>(&r.mm, n, 1, r.g);
    const uint64_t start = 0;
    ASSERT_EQ(m->Setup(&r.tr, &start, &n), api::OK);   // metadata [0, 70), data [70, 1000)
    struct Case {
        uint32_t cls;
        uint64_t position, restart;
        RefsRange range;
        uint64_t positionAfter;
    };
    const Case cases[] = {
        {REFS_CLASS_ANY, 500, 0, {0, n}, 500},
        {REFS_CLASS_METADATA, 10, 0, {0, 70}, 10},
        {REFS_CLASS_DATA, 500, 0, {70, 930}, 500},    // the row begins before the position: whole
        {REFS_CLASS_DATA, 5, 0, {70, 930}, 5},        // past the metadata row
        {REFS_CLASS_METADATA, n, 0, {0, 70}, 0},      // at N: from the restart
        {REFS_CLASS_DATA, n, 30, {70, 930}, 30},
        {REFS_CLASS_METADATA, 500, 0, {0, 70}, 0},    // beyond its band: restarts
    };
    for (const Case& c : cases) {
        m->ResetRange();
        uint64_t position = c.position;
        RefsRange range{};
        m->Advance(&r.tr, &position, &range, {c.cls, 0}, c.restart);
        EXPECT_EQ(range.start, c.range.start) << c.cls << " " << c.position;
        EXPECT_EQ(range.length, c.range.length) << c.cls << " " << c.position;
        EXPECT_EQ(position, c.positionAfter) << c.cls << " " << c.position;
    }
    // Inside the cached range no band is looked up: an emptied band table
    // still answers it.
    uint64_t position = 20;
    RefsRange range{};
    m->Advance(&r.tr, &position, &range, {REFS_CLASS_METADATA, 0}, 0);
    m->Bands()->Clear();
    position = 69;
    m->Advance(&r.tr, &position, &range, {REFS_CLASS_METADATA, 0}, 0);
    EXPECT_EQ(range.start, 0u);
    EXPECT_EQ(range.length, 70u);
    // No band of the class at all: one pass, then the whole volume.
    position = 300;
    m->Advance(&r.tr, &position, &range, {REFS_CLASS_DATA, 0}, 0);
    EXPECT_EQ(range.start, 0u);
    EXPECT_EQ(range.length, n);
    CmsSearchStrategy::Free(m);
}

TEST(RefsStrategy, HintsOfEachClass) {
    GlobalRig r(1000);
    auto* unbounded = Make<CmsUnboundedSearchStrategy>(&r.mm);
    auto* meta = Make<CmsMetadataSearchStrategy>(&r.mm, uint64_t{1000}, 1u, r.g);
    auto* tiering = Make<CmsTieringSearchStrategy>(&r.mm);
    auto* composed = Make<CmsComposedSearchStrategy>(&r.mm);
    composed->SetInner(meta, tiering);

    for (uint32_t cls : {0u, 1u, 2u}) {
        uint64_t position = 77;
        RefsRange range{};
        unbounded->Advance(&r.tr, &position, &range, {cls, 2}, 0);
        EXPECT_EQ(range.start, 0u);
        EXPECT_EQ(range.length, UINT64_MAX);
        EXPECT_EQ(position, 77u);
    }
    unbounded->SetHint(40, {1, 0});
    EXPECT_EQ(unbounded->GetHint({2, 1}), 40u);
    unbounded->Reset();
    EXPECT_EQ(unbounded->GetHint({2, 1}), 0u);

    composed->SetHint(123, {REFS_CLASS_DATA, 1});
    EXPECT_EQ(meta->GetHint({REFS_CLASS_DATA, 0}), 123u);
    EXPECT_EQ(meta->GetHint({REFS_CLASS_METADATA, 1}), 0u);
    EXPECT_EQ(tiering->GetHint({0, 1}), 123u);
    EXPECT_EQ(tiering->GetHint({REFS_CLASS_DATA, 2}), 0u);
    EXPECT_EQ(composed->GetHint({REFS_CLASS_DATA, 2}), 123u);   // the metadata strategy's class hint
    EXPECT_EQ(composed->GetHint({REFS_CLASS_METADATA, 1}), 0u);
    uint64_t band = 9;
    ASSERT_EQ(CmsSearchStrategy::ResetHint(composed, &r.tr, &band), api::OK);
    EXPECT_EQ(band, 0u);
    EXPECT_EQ(meta->GetHint({REFS_CLASS_DATA, 0}), 0u);
    EXPECT_EQ(tiering->GetHint({0, 1}), 0u);
    for (CmsSearchStrategy* s : std::vector<CmsSearchStrategy*>{composed, tiering, meta, unbounded})
        CmsSearchStrategy::Free(s);
}

// The extents an allocation handed out, in order, as {first, count}.
using Extents = std::vector<std::pair<uint64_t, uint64_t>>;
Extents Given(const RefsRange (&got)[REFS_ALLOC_EXTENTS]) {
    Extents v;
    for (const RefsRange& e : got)
        if (e.length) v.emplace_back(e.start, e.length);
    return v;
}

// The global allocator with the metadata strategy: metadata requests stay
// in the first 7 %, data requests in the rest, each class with its hint.
// Once the metadata band is full the rest of a request goes on past it
// (class 0, from the class's hint), over none of the clusters handed out
// before.
TEST(RefsStrategy, GlobalAllocatorKeepsBands) {
    const uint64_t n = 1000;
    GlobalRig r(n);
    r.Row(0, n, false);
    auto* m = Make<CmsMetadataSearchStrategy>(&r.mm, n, 1, r.g);
    const uint64_t start = 0;
    ASSERT_EQ(m->Setup(&r.tr, &start, &n), api::OK);
    r.g->SetStrategy(m);
    struct Case {
        const char* what;
        uint32_t flags;
        uint64_t count;
        Extents given;
    };
    const Case cases[] = {
        {"metadata", REFS_ALLOC_CLASS1, 10, {{0, 10}}},
        {"data", 0, 10, {{70, 10}}},
        {"metadata after the class's last run", REFS_ALLOC_CLASS1, 10, {{10, 10}}},
        {"data after the class's last run", 0, 5, {{80, 5}}},
        // 50 left in the band (carved into a bitmap row up to 64): then past
        // the data taken so far.
        {"metadata filling the band", REFS_ALLOC_CLASS1, 60, {{20, 44}, {64, 6}, {85, 10}}},
        {"metadata with the band full", REFS_ALLOC_CLASS1, 50, {{95, 33}, {128, 17}}},
        {"data past the metadata that went out of its band", 0, 10, {{145, 10}}},
    };
    std::vector<bool> taken(n, false);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RefsRange got[REFS_ALLOC_EXTENTS];
        ASSERT_EQ(r.g->Allocate(&r.tr, got, {0, c.count}, 0, c.flags, 0), api::OK);
        EXPECT_EQ(Given(got), c.given);
        for (const auto& [first, count] : Given(got))
            for (uint64_t x = first; x < first + count; ++x) {
                EXPECT_FALSE(taken[x]) << x << " handed out twice";
                taken[x] = true;
                EXPECT_TRUE(r.Used(x)) << x;
            }
    }
    EXPECT_EQ(m->GetHint({REFS_CLASS_METADATA, 0}), 70u);
    EXPECT_EQ(m->GetHint({REFS_CLASS_DATA, 0}), 155u);
    r.g->SetStrategy(nullptr);
    CmsSearchStrategy::Free(m);
}

// A class with two bands: a full band sends the search on to the next one,
// past the volume's end back to the first; with both full the search goes
// on over the whole volume from the hint; and with that full too, disk full
// with nothing taken, also when runs were found in a band and past it
// before the volume ran out.
TEST(RefsStrategy, GlobalAllocatorStepsThroughBands) {
    const uint64_t n = 1000;
    struct Case {
        const char* what;
        std::vector<RefsRange> used;
        uint64_t hint;
        api::status_t expect;
        RefsRange first;
        uint32_t flags = REFS_ALLOC_CONTIGUOUS;
    };
    const Case cases[] = {
        {"first band full: the second", {{100, 100}}, 0, api::OK, {500, 10}},
        {"second band full: back to the first", {{500, 100}}, 550, api::OK, {100, 10}},
        {"both full: on from the hint", {{100, 100}, {500, 100}}, 150, api::OK, {200, 10}},
        {"both full: on from the hint, past the volume's end", {{100, 100}, {500, 500}}, 550, api::OK, {0, 10}},
        {"the volume full but for 9 clusters", {{0, 300}, {309, 691}}, 550, REFS_DISK_FULL, {0, 0}},
        {"4 free in the band, 1 past it: both runs given back",
         {{0, 99}, {100, 96}, {200, 800}},
         150,
         REFS_DISK_FULL,
         {0, 0},
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        GlobalRig r(n);
        r.Row(0, n, false);
        for (const RefsRange& u : c.used) r.Mark(u, true);
        auto* m = Make<CmsMetadataSearchStrategy>(&r.mm, n, 1, r.g);
        ASSERT_EQ(m->Bands()->AddRange(&r.tr, {0, 100, REFS_CLASS_METADATA}), api::OK);
        ASSERT_EQ(m->Bands()->AddRange(&r.tr, {100, 100, REFS_CLASS_DATA}), api::OK);
        ASSERT_EQ(m->Bands()->AddRange(&r.tr, {500, 100, REFS_CLASS_DATA}), api::OK);
        r.g->SetStrategy(m);
        m->SetHint(c.hint, {REFS_CLASS_DATA, 0});
        const uint64_t freeBefore = r.g->Header().Free();
        RefsRange got[REFS_ALLOC_EXTENTS];
        EXPECT_EQ(r.g->Allocate(&r.tr, got, {0, 10}, 0, c.flags, 0), c.expect);
        EXPECT_EQ(freeBefore - r.g->Header().Free(), c.expect == api::OK ? 10u : 0u);
        const Extents one = {{c.first.start, c.first.length}};
        EXPECT_EQ(Given(got), c.expect == api::OK ? one : Extents{});
        // Nothing taken but the run handed out.
        for (uint64_t x = 0; x < n; ++x) {
            const bool before = std::any_of(c.used.begin(), c.used.end(), [x](const RefsRange& u) {
                return x >= u.start && x - u.start < u.length;
            });
            const bool mine = x >= got[0].start && x - got[0].start < got[0].length;
            ASSERT_EQ(r.Used(x), before || mine) << x;
        }
        r.g->SetStrategy(nullptr);
        CmsSearchStrategy::Free(m);
    }
}

} // namespace

#include <gtest/gtest.h>
#include <map>
#include <random>
#include <string>
#include <tuple>
#include <vector>
#include "capture_log.h"
#include "core/memmgr.h"
#include "fslib/ntfsruns.h"
#include "fslib/runlist.h"
#include "unix_test_doubles.h"

namespace {

using VORN::CRunList;
using Runs = std::vector<std::tuple<uint32_t, uint32_t, uint32_t>>;
constexpr uint32_t S = CRunList::SPARSE_LCN;

Runs RunsOf(const CRunList& l) {
    Runs r;
    for (uint64_t i = 0; i < l.GetCount(); ++i) {
        uint32_t v, c, n;
        EXPECT_TRUE(l.GetRun(i, &v, &c, &n));
        r.emplace_back(v, c, n);
    }
    return r;
}

// count runs that never merge: VCN 10 i, LCN 1000 + 20 i, 5 clusters.
void AddSpaced(CRunList& l, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) ASSERT_TRUE(l.Add(10 * i, 1000 + 20 * i, 5));
}

TEST(FsRunList, AddMergesAndEnds) {
    core::TMemMgr mm(nullptr, 0);
    CRunList l(&mm, CRunList::NO_LIMIT);
    EXPECT_EQ(l.GetEndVcn(), 0u);
    ASSERT_TRUE(l.Add(0, 100, 8));
    ASSERT_TRUE(l.Add(8, 108, 8));
    EXPECT_EQ(RunsOf(l), (Runs{{0, 100, 16}}));
    ASSERT_TRUE(l.Add(16, S, 4));
    EXPECT_EQ(RunsOf(l), (Runs{{0, 100, 16}, {16, S, 4}}));
    EXPECT_EQ(l.GetEndVcn(), 20u);
    // Overriding the middle adds the remainder last.
    ASSERT_TRUE(l.Add(4, 500, 2));
    EXPECT_EQ(RunsOf(l), (Runs{{0, 100, 4}, {4, 500, 2}, {6, 106, 10}, {16, S, 4}}));

    uint32_t vcn = 0, lcn = 0, len = 0;
    ASSERT_TRUE(l.LookupEx(7, 7, &vcn, &lcn, &len));
    EXPECT_EQ(std::make_tuple(vcn, lcn, len), std::make_tuple(7u, 107u, 9u));
    EXPECT_FALSE(l.LookupEx(30, 40, &vcn, &lcn, &len));
    ASSERT_TRUE(l.Lookup(17, &lcn, &len, nullptr, nullptr));
    EXPECT_EQ(lcn, S);
    EXPECT_EQ(len, 3u);
}

TEST(FsRunList, DumpLines) {
    core::TMemMgr mm(nullptr, 0);
    testsupport::FixedClock clock;
    testsupport::CapturedLog cap("abcdefghij");
    CRunList l(&mm, CRunList::NO_LIMIT);
    ASSERT_TRUE(l.Add(0, 100, 16));
    ASSERT_TRUE(l.Add(16, S, 4));
    l.Dump(&cap.log);
    l.Dump(nullptr);
    ASSERT_EQ(cap.stream.lines.size(), 3u);
    const char* want[] = {"#        VCN        LCN      LEN", "0000 0x00000000 0x00000064 0x00000010",
                          "0001 0x00000010 0xffffffff 0x00000004"};
    for (int i = 0; i < 3; ++i) {
        const std::string& line = cap.stream.lines[i];
        EXPECT_NE(line.find(",T,"), std::string::npos) << line; // trace level
        const std::string end = std::string(",abcdefghij,      ") + want[i] + "\n";
        EXPECT_EQ(line.substr(line.size() - end.size()), end);
    }
}

TEST(FsRunList, AddingNeverDropsRuns) {
    core::TMemMgr mm(nullptr, 0);
    CRunList l(&mm, 720); // sixty runs
    AddSpaced(l, 61);
    EXPECT_EQ(l.GetCount(), 61u);
    EXPECT_GT(l.GetCapacityBytes(), 720u);
    for (uint32_t i = 0; i < 61; ++i) {
        uint32_t lcn = 0;
        ASSERT_TRUE(l.Lookup(10 * i + 2, &lcn, nullptr, nullptr, nullptr));
        EXPECT_EQ(lcn, 1002 + 20 * i);
    }
    // A limit below what the runs need does not cap the array below them.
    CRunList odd(&mm, 100);
    ASSERT_TRUE(odd.Reserve(8));
    AddSpaced(odd, 9);
    EXPECT_GE(odd.GetCapacityBytes(), 9 * 12u);
    EXPECT_EQ(odd.GetEndVcn(), 85u);
}

TEST(FsRunList, KeepTailKeepsTheNewestRuns) {
    core::TMemMgr mm(nullptr, 0);
    struct Case {
        uint64_t limit;
        uint32_t runs, remain;
    };
    const Case cases[] = {
        {720, 40, 21},                  // half is 360, lowered to 256
        {720, 30, 21},                  // exactly half: trimmed too
        {720, 20, 20},                  // 240 bytes, below half
        {1024, 100, 42},                // half is 512
        {CRunList::NO_LIMIT, 100, 100}, // no limit
    };
    for (const Case& c : cases) {
        CRunList l(&mm, c.limit);
        AddSpaced(l, c.runs);
        l.KeepTail();
        ASSERT_EQ(l.GetCount(), c.remain) << c.limit << " " << c.runs;
        uint32_t vcn = 0;
        ASSERT_TRUE(l.GetRun(0, &vcn, nullptr, nullptr));
        EXPECT_EQ(vcn, 10 * (c.runs - c.remain));
        EXPECT_EQ(l.GetEndVcn(), 10 * (c.runs - 1) + 5);
    }
    CRunList empty(&mm, 720);
    empty.KeepTail();
    EXPECT_EQ(empty.GetCount(), 0u);
}

TEST(FsRunList, AssignSwapAndCompare) {
    core::TMemMgr mm(nullptr, 0);
    CRunList a(&mm, 720), b(&mm, CRunList::NO_LIMIT), empty(&mm, 1024);
    AddSpaced(a, 7);
    ASSERT_TRUE(b.Reserve(40));
    AddSpaced(b, 7);
    EXPECT_TRUE(a.IsEqual(b)); // capacities differ
    ASSERT_TRUE(b.Add(3, 77, 1));
    EXPECT_FALSE(a.IsEqual(b));

    CRunList c(&mm, CRunList::NO_LIMIT);
    ASSERT_TRUE(c.Assign(b));
    EXPECT_TRUE(c.IsEqual(b));
    EXPECT_EQ(c.GetCapacityBytes(), b.GetCapacityBytes());
    ASSERT_TRUE(c.Assign(a)); // a new array of a's capacity
    EXPECT_TRUE(c.IsEqual(a));
    EXPECT_EQ(c.GetCapacityBytes(), a.GetCapacityBytes());
    ASSERT_TRUE(c.Assign(empty));
    EXPECT_EQ(c.GetCount(), 0u);
    EXPECT_EQ(c.GetCapacityBytes(), 0u);

    const Runs ra = RunsOf(a), rb = RunsOf(b);
    a.Swap(b);
    EXPECT_EQ(RunsOf(a), rb);
    EXPECT_EQ(RunsOf(b), ra);
    a.KeepTail(); // a now has b's limit (none): nothing is trimmed
    EXPECT_EQ(RunsOf(a), rb);

    api::ILimitedMManager* lim = nullptr;
    ASSERT_EQ(mm.CreateLimited(0, 0, &lim), api::OK);
    {
        CRunList d(lim, CRunList::NO_LIMIT);
        EXPECT_FALSE(d.Assign(a));
        EXPECT_EQ(d.GetCount(), 0u);
        EXPECT_FALSE(d.Add(1, 2, 3));
    }
    lim->Release();
}

// Random adds and truncations against a map of every position; adding never
// forgets, whatever the limit.
TEST(FsRunList, MatchesAPositionMap) {
    core::TMemMgr mm(nullptr, 0);
    std::mt19937_64 rng(136);
    for (int round = 0; round < 20; ++round) {
        CRunList l(&mm, round % 2 ? 720 : CRunList::NO_LIMIT);
        std::map<uint32_t, uint32_t> model;
        for (int op = 0; op < 300; ++op) {
            const uint32_t s = uint32_t(rng() % 2000);
            if (rng() % 25 == 0) {
                l.Truncate(s);
                model.erase(model.lower_bound(s), model.end());
                continue;
            }
            const uint32_t n = uint32_t(1 + rng() % (rng() % 4 ? 6 : 60));
            const uint32_t t = rng() % 5 == 0 ? S : uint32_t(100000 * (1 + rng() % 2) + s + rng() % 2);
            ASSERT_TRUE(l.Add(s, t, n));
            for (uint32_t i = 0; i < n; ++i) model[s + i] = t == S ? S : t + i;
        }
        for (uint32_t p = 0; p < 2100; ++p) {
            uint32_t lcn = 0;
            const bool in = l.Lookup(p, &lcn, nullptr, nullptr, nullptr);
            auto it = model.find(p);
            ASSERT_EQ(in, it != model.end()) << "round " << round << " vcn " << p;
            if (in) {
                ASSERT_EQ(lcn, it->second);
            }
        }
        EXPECT_EQ(l.GetEndVcn(), model.empty() ? 0u : model.rbegin()->first + 1);
    }
}

// The decoders' in-order adds, from an empty list and after emptying it,
// keep what Add keeps, whatever the byte limit.
TEST(FsRunList, InOrderAddsMatchAdd) {
    core::TMemMgr mm(nullptr, 0);
    std::mt19937_64 rng(137);
    for (const uint64_t limit : {CRunList::NO_LIMIT, uint64_t{0}, uint64_t{12}, uint64_t{40}, uint64_t{100}}) {
        SCOPED_TRACE(limit);
        CRunList inOrder(&mm, limit), added(&mm, limit);
        for (int round = 0; round < 200; ++round) {
            const uint32_t cut = round % 3 == 0 ? 0 : uint32_t(rng() % 300);
            inOrder.Truncate(cut);
            added.Truncate(cut);
            uint32_t vcn = inOrder.GetEndVcn();
            for (uint32_t k = 0, n = uint32_t(rng() % 6); k < n; ++k) {
                vcn += uint32_t(rng() % 3);
                const uint32_t len = uint32_t(1 + rng() % 20);
                const uint32_t lcn = rng() % 4 == 0 ? S : uint32_t(1000 + vcn + rng() % 2 * 50);
                ASSERT_TRUE(inOrder.AddInOrder(vcn, lcn, len));
                ASSERT_TRUE(added.Add(vcn, lcn, len));
                vcn += len;
            }
            ASSERT_EQ(RunsOf(inOrder), RunsOf(added)) << "round " << round;
        }
    }
}

// Lists that start in their inline array (in-order adds) against lists that
// never do, through every change that can move their runs; the memory
// manager sees every block given back once and nothing else.
TEST(FsRunList, InlineRunsSurviveEveryChange) {
    unixtest::FailingMemory mm;
    auto inOrder = [&](CRunList& l, uint32_t count) {
        for (uint32_t i = 0; i < count; ++i) ASSERT_TRUE(l.AddInOrder(10 * i, 1000 + 20 * i, 5));
    };
    {
        CRunList a(&mm, CRunList::NO_LIMIT), model(&mm, CRunList::NO_LIMIT);
        inOrder(a, 2);
        AddSpaced(model, 2);
        EXPECT_EQ(mm.live, 1); // the model's array only
        // A run split in two inside the inline array: two runs more, still inline.
        ASSERT_TRUE(a.Add(11, 7, 2));
        ASSERT_TRUE(model.Add(11, 7, 2));
        EXPECT_EQ(RunsOf(a), RunsOf(model));
        EXPECT_EQ(RunsOf(a).size(), 4u);
        EXPECT_EQ(mm.live, 1);
        // Another split needs more than the inline array holds.
        ASSERT_TRUE(a.Add(1, 9, 1));
        ASSERT_TRUE(model.Add(1, 9, 1));
        EXPECT_EQ(RunsOf(a), RunsOf(model));
        EXPECT_EQ(mm.live, 2);
        a.Truncate(0);
        model.Truncate(0);
        EXPECT_EQ(mm.live, 0);

        inOrder(a, 2);
        a.Truncate(12); // inside the second run
        EXPECT_EQ(RunsOf(a), (Runs{{0, 1000, 5}, {10, 1020, 2}}));
        ASSERT_TRUE(a.Reserve(4)); // fits inline
        EXPECT_EQ(mm.live, 0);
        ASSERT_TRUE(a.Reserve(40));
        EXPECT_EQ(mm.live, 1);
        EXPECT_EQ(a.GetCapacityBytes(), 40 * 12u);
        EXPECT_EQ(RunsOf(a), (Runs{{0, 1000, 5}, {10, 1020, 2}}));
    }
    EXPECT_EQ(mm.live, 0);

    // Assign and Swap between inline and allocated arrays, both ways.
    {
        CRunList small(&mm, CRunList::NO_LIMIT), big(&mm, CRunList::NO_LIMIT), c(&mm, CRunList::NO_LIMIT);
        inOrder(small, 2);
        AddSpaced(big, 9);
        const Runs rs = RunsOf(small), rb = RunsOf(big);
        ASSERT_TRUE(c.Assign(big));
        ASSERT_TRUE(c.Assign(small));
        EXPECT_EQ(RunsOf(c), rs);
        ASSERT_TRUE(c.Assign(big));
        EXPECT_EQ(RunsOf(c), rb);
        small.Swap(big);
        EXPECT_EQ(RunsOf(small), rb);
        EXPECT_EQ(RunsOf(big), rs);
        big.Swap(small);
        EXPECT_EQ(RunsOf(small), rs);
        EXPECT_EQ(RunsOf(big), rb);
        CRunList other(&mm, CRunList::NO_LIMIT);
        ASSERT_TRUE(other.AddInOrder(500, S, 7));
        small.Swap(other);
        EXPECT_EQ(RunsOf(small), (Runs{{500, S, 7}}));
        EXPECT_EQ(RunsOf(other), rs);
        small.Init(&mm, 40); // drops the inline runs
        EXPECT_EQ(small.GetCount(), 0u);
        inOrder(small, 3);
        small.KeepTail(); // 36 bytes of a 40-byte limit: the newest run stays
        EXPECT_EQ(RunsOf(small), (Runs{{20, 1040, 5}}));
        inOrder(small, 6);
        EXPECT_EQ(RunsOf(small).size(), 6u);
    }
    EXPECT_EQ(mm.live, 0);
}

// A short list decoded into an empty run list takes no memory; a list
// longer than the inline array takes it when it grows, and without memory
// keeps the runs decoded so far.
TEST(FsRunList, ShortDecodedListsTakeNoMemory) {
    unixtest::FailingMemory mm;
    const uint8_t one[] = {0x11, 0x08, 0x40, 0x00};
    // Four runs, then a fifth; each one cluster apart so none merge.
    const uint8_t five[] = {0x11, 0x02, 0x10, 0x11, 0x02, 0x04, 0x01, 0x03, 0x11, 0x02, 0x04,
                            0x11, 0x02, 0x04, 0x00};
    mm.failFrom = 1;
    {
        CRunList l(&mm, CRunList::NO_LIMIT);
        ASSERT_EQ(VORN::UnPackRuns(&l, 0, 0, 7, one, sizeof one, nullptr, nullptr, nullptr, nullptr), api::OK);
        EXPECT_EQ(RunsOf(l), (Runs{{0, 0x40, 8}}));
        l.Truncate(0);
        EXPECT_EQ(VORN::UnPackRuns(&l, 0, 0, 10, five, sizeof five, nullptr, nullptr, nullptr, nullptr),
                  api::ERR_NOMEMORY);
        EXPECT_EQ(RunsOf(l), (Runs{{0, 0x10, 2}, {2, 0x14, 2}, {4, S, 3}, {7, 0x18, 2}}));
    }
    EXPECT_EQ(mm.allocations, 1u); // the refused growth only
    mm.failFrom = 0;
    CRunList l(&mm, CRunList::NO_LIMIT);
    ASSERT_EQ(VORN::UnPackRuns(&l, 0, 0, 10, five, sizeof five, nullptr, nullptr, nullptr, nullptr), api::OK);
    EXPECT_EQ(RunsOf(l), (Runs{{0, 0x10, 2}, {2, 0x14, 2}, {4, S, 3}, {7, 0x18, 2}, {9, 0x1C, 2}}));
    EXPECT_EQ(mm.live, 1);
}

} // namespace

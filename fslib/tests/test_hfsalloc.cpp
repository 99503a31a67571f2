/*
 * Checks the HFS+ block allocator against a bitmap and a volume header held in memory, without a
 * mounted volume. The fixture wires the three together: the allocator works on the bitmap and the
 * header, and the bitmap reports count changes back to it through a callback. A test shapes the
 * free space by marking blocks used or free, asks for runs, and compares the answer with the bits,
 * the header's counters and the log. Extents that do not fit a fork's eight slots are also taken
 * through a B-tree.
 */
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <string>
#include "capture_log.h"
#include "core/memmgr.h"
#include "fslib/hfsalloc.h"
#include "fslib/hfstree.h"
#include "fslib/wndbitmap.h"
#include "hfs_test_util.h"

namespace {

using namespace VORN;

class HfsAlloc : public ::testing::Test {
protected:
    void SetUp() override { Make(10000); }
    void TearDown() override {
        // The bitmap goes while the allocator it calls back is still alive, since members are
        // destroyed only after TearDown.
        if (bm) bm->Destroy();
        bm = nullptr;
    }
    // Can be called again in the middle of a test: the old bitmap goes first and emplace replaces
    // the allocator, so held blocks and a journal hook do not pass to the next case. The callback
    // is set before Init, so a count reported during Init would arrive too. The dirty marks are
    // not cleared.
    void Make(uint32_t blocks) {
        if (bm) bm->Destroy();
        bm = api::CMemBased<CWndBitmap>::New(&mm);
        bm->SetMsbFirst(true);
        vh = {};
        vh.blockSize = 4096;
        vh.totalBlocks = blocks;
        vh.freeBlocks = blocks;
        alloc.emplace(bm, &vh, &dirty, &log.log);
        bm->SetChangeCallback(&CHfsAllocator::OnBitmapCountChange, &*alloc);
        ASSERT_EQ(bm->Init(blocks, 4096, nullptr, nullptr), api::OK);
    }
    bool Logged(const std::string& text) { return hfstest::Logged(log, text); }

    testsupport::CapturedLog log{"hfs", 0xFF};
    core::TMemMgr mm{nullptr, 0};
    CWndBitmap* bm = nullptr;
    HfsVolumeHeader vh{};
    uint32_t dirty = 0;
    // Has no bitmap until Make puts the working allocator in its place. Declared after the header
    // and the dirty word it points to, so it is destroyed before them.
    std::optional<CHfsAllocator> alloc{std::in_place, nullptr, &vh, &dirty, nullptr};
};

TEST_F(HfsAlloc, RunsFreeCountAndNextAllocation) {
    // With a start of 0 the search begins at nextAllocation: the run is blocks 50 to 59, which
    // leaves 10000 - 10 = 9990 free.
    vh.nextAllocation = 50;
    uint32_t s, l;
    ASSERT_EQ(alloc->AllocateRun(0, 10, &s, &l, 0), api::OK);
    EXPECT_EQ(s, 50u);
    EXPECT_EQ(l, 10u);
    EXPECT_EQ(vh.freeBlocks, 9990u);
    EXPECT_EQ(vh.nextAllocation, 50u); // inside the run: its first block
    EXPECT_TRUE(dirty & HFS_DIRTY_FREE_BLOCKS);
    EXPECT_TRUE(dirty & HFS_DIRTY_NEXT_ALLOCATION);
    // Alignment: 3 blocks with mask 1 are refused contiguous, cut to 2 else.
    EXPECT_EQ(alloc->AllocateRun(0, 3, &s, &l, HFS_ALLOC_CONTIGUOUS | 1), api::ERR_INVALIDARG);
    ASSERT_EQ(alloc->AllocateRun(0, 3, &s, &l, 1), api::OK);
    EXPECT_EQ(l, 2u);
    EXPECT_EQ(s % 2, 0u);
    // Cutting 1 down to a multiple of 2 leaves 0 blocks, so the argument is refused, not the
    // space.
    EXPECT_EQ(alloc->AllocateRun(0, 1, &s, &l, 1), api::ERR_INVALIDARG);
    // More than there is.
    EXPECT_EQ(alloc->AllocateRun(0, 20000, &s, &l, HFS_ALLOC_CONTIGUOUS), api::ERR_FS_NOCLUSTERS);
    // The log prints hex: 20000 is 4e20, and 40000000 is the contiguous flag.
    EXPECT_TRUE(Logged("Can not allocate 4e20 cluster(s), flags 40000000."));
}

TEST_F(HfsAlloc, ZoneGivesWayUnderPressure) {
    // A zone of 1000 gives up 600 and keeps 400; one of 150 gives up 50 for a request of 40 and
    // keeps 100; one of 100 gives up nothing, and the request fails.
    struct Case {
        uint32_t zone, request, left;
    } cases[] = {{1000, 600, 400}, {150, 40, 100}, {100, 90, 100}};
    for (const auto& c : cases) {
        Make(10000);
        // Everything used but the zone and 100 scattered blocks.
        bm->MarkUsed(0, 10000);
        // Single blocks 50 apart: they add to the free count but cannot serve a contiguous
        // request, so the run has to come out of the zone.
        for (uint32_t i = 0; i < 100; i++) bm->MarkFree(2000 + i * 50, 1);
        bm->MarkFree(5000, c.zone);
        bm->SetZone(5000, c.zone);
        uint32_t s = 0, l = 0;
        const api::status_t st = alloc->AllocateRun(0, c.request, &s, &l, HFS_ALLOC_CONTIGUOUS);
        EXPECT_EQ(bm->GetZoneStart(), 5000u) << c.zone;
        EXPECT_EQ(bm->GetZoneLength(), c.left) << c.zone;
        if (c.zone > 100) {
            ASSERT_EQ(st, api::OK) << c.zone;
            // The run lies behind what is left of the zone, for example at block 5400 or later in
            // the first case.
            EXPECT_GE(s, 5000u + c.left);
            EXPECT_EQ(l, c.request);
        } else {
            EXPECT_EQ(st, api::ERR_FS_NOCLUSTERS);
        }
    }
    // Not contiguous: a shorter run is accepted.
    Make(1000);
    bm->MarkUsed(0, 1000);
    bm->MarkFree(100, 30);
    bm->MarkFree(300, 50);
    uint32_t s, l;
    ASSERT_EQ(alloc->AllocateRun(0, 80, &s, &l, 0), api::OK);
    EXPECT_EQ(l, 50u);
}

// Blocks given up inside a journaled transaction stay taken until it ends;
// then they are free (count and bits), and the first allocation after makes
// the journal durable before handing them out. A failed flush refuses.
TEST_F(HfsAlloc, BlocksGivenUpUnderTheJournalWaitForItsFlush) {
    struct Case {
        bool journal;
        api::status_t flushResult;
    } cases[] = {{false, api::OK}, {true, api::OK}, {true, api::ERR_WRITE}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.journal) + " " + std::to_string(c.flushResult));
        Make(1000);
        bm->MarkUsed(0, 1000);
        const uint32_t used = vh.freeBlocks;
        struct Flushes {
            int count = 0;
            api::status_t result = api::OK;
        } flushes{0, c.flushResult};
        // The hook counts its calls, and the status it returns is the one AllocateRun must pass
        // on.
        alloc->SetJournalFlush(&mm, [](void* p) {
            auto* f = static_cast<Flushes*>(p);
            f->count++;
            return f->result;
        }, &flushes);
        alloc->HoldFrees(c.journal);
        CRunList runs(&mm, CRunList::NO_LIMIT);
        // File blocks 0 to 7 lie at 100 and 8 to 11 at 300. Releasing from file block 2 gives up
        // 102 to 107 and 300 to 303, ten blocks in all.
        ASSERT_TRUE(runs.Add(0, 100, 8) && runs.Add(8, 300, 4));
        alloc->ReleaseRunsFrom(&runs, 2);
        EXPECT_EQ(runs.GetEndVcn(), 2u);
        uint32_t s = 0, l = 0;
        if (c.journal) {
            // Held: not free, not taken within the transaction.
            EXPECT_EQ(vh.freeBlocks, used);
            EXPECT_TRUE(alloc->HasHeld());
            EXPECT_EQ(alloc->AllocateRun(0, 1, &s, &l, 0), api::ERR_FS_NOCLUSTERS);
            EXPECT_EQ(flushes.count, 0);
            // Holding is switched off before the held blocks are released, which is how the end of
            // the transaction is played here.
            alloc->HoldFrees(false);
            alloc->ReleaseHeld();
            EXPECT_FALSE(alloc->HasHeld());
        }
        EXPECT_EQ(vh.freeBlocks, used + 10);
        EXPECT_TRUE(bm->IsFree(102, 6) && bm->IsFree(300, 4));
        EXPECT_TRUE(bm->IsUsed(100, 2));
        const api::status_t st = alloc->AllocateRun(300, 4, &s, &l, 0);
        EXPECT_EQ(st, c.flushResult);
        EXPECT_EQ(flushes.count, c.journal ? 1 : 0);
        if (st) continue;
        EXPECT_EQ(s, 300u);
        // Flushed once: the next allocation goes straight on.
        EXPECT_EQ(alloc->AllocateRun(0, 6, &s, &l, 0), api::OK);
        EXPECT_EQ(flushes.count, c.journal ? 1 : 0);
    }
}

TEST_F(HfsAlloc, SetupZoneAndTheExtentsFileGrowsFromIt) {
    vh.extentsFile.extents[0] = {10, 20};
    bm->MarkUsed(0, 30);
    ASSERT_EQ(alloc->SetupZone(), api::OK);
    // The zone starts right behind the extents file's blocks, 10 + 20 = 30.
    EXPECT_EQ(bm->GetZoneStart(), 30u);
    EXPECT_EQ(bm->GetZoneLength(), 1250u); // an eighth of 10000
    CRunList runs(&mm, CRunList::NO_LIMIT);
    ASSERT_EQ(runs.Add(0, 10, 20), true);
    uint32_t extra = 0;
    ASSERT_EQ(alloc->AllocateForFork(HFS_ID_EXTENTS, &runs, 20, 0, 64, 0, &extra), api::OK);
    uint32_t lcn, left, start;
    uint64_t idx;
    ASSERT_TRUE(runs.Lookup(20, &lcn, &left, &idx, &start));
    EXPECT_EQ(lcn, 30u);
    // The 64 blocks were taken from the front of the zone: it now starts at 30 + 64 = 94 and keeps
    // 1250 - 64 = 1186.
    EXPECT_EQ(bm->GetZoneStart(), 94u);
    // Ordinary allocations step over the zone.
    uint32_t s, l;
    ASSERT_EQ(alloc->AllocateRun(35, 10, &s, &l, 0), api::OK);
    EXPECT_GE(s, 94u + 1186u);
}

// A file of nine fragments: eight extents in the fork, the ninth in an
// overflow record keyed by the block where it starts.
TEST_F(HfsAlloc, NineFragmentsNeedAnOverflowRecord) {
    // Leaves nine islands of ten blocks, at 100, 200 and so on up to 900, so a request for 90 has
    // to take them all.
    bm->MarkUsed(0, 10000);
    for (uint32_t i = 0; i < 9; i++) bm->MarkFree(100 + i * 100, 10);
    vh.freeBlocks = 90;
    CRunList runs(&mm, CRunList::NO_LIMIT);
    uint32_t extra = 0;
    ASSERT_EQ(alloc->AllocateForFork(16, &runs, 0, 0, 90, 0, &extra), api::OK);
    EXPECT_EQ(runs.GetCount(), 9u);
    HfsExtentDescriptor inl[8], over[8];
    // Returns the blocks covered by the record: eight runs of ten make 80, and the second record,
    // begun at file block 80, holds the last ten.
    EXPECT_EQ(CHfsAllocator::BuildExtentRecord(&runs, 0, inl), 80u);
    EXPECT_EQ(CHfsAllocator::BuildExtentRecord(&runs, 80, over), 10u);
    EXPECT_EQ(over[0].startBlock, 900u);
    EXPECT_EQ(over[1].blockCount, 0u);

    hfstest::RamTreeHost host;
    CTreeHfs tree(&mm, &host, HFS_ID_EXTENTS);
    ASSERT_EQ(tree.Create(12, 0, 0), api::OK);
    HfsExtentKey key{10, HFS_FORK_DATA, 0, 16, 80};
    ASSERT_EQ(tree.InsertRecord(&key, 16, over, sizeof(over)), api::OK);
    HfsExtentKey probe{10, HFS_FORK_DATA, 0, 16, 80};
    HfsExtentDescriptor back[8];
    uint32_t len = 0;
    ASSERT_EQ(tree.SearchRecord(&probe, 16, back, sizeof(back), &len, nullptr), api::OK);
    EXPECT_EQ(back[0].startBlock, 900u);

    // Freeing from block 40 gives back the tail and keeps the head.
    alloc->FreeRunsFrom(&runs, 40);
    // File blocks 40 to 89 came back, which are the islands from 500 on; those from 100 to 400
    // stay with the file.
    EXPECT_EQ(vh.freeBlocks, 50u);
    EXPECT_TRUE(bm->IsUsed(100, 10));
    EXPECT_TRUE(bm->IsFree(500, 10));
    // A request beyond the free count fails before touching anything.
    EXPECT_EQ(alloc->AllocateForFork(16, &runs, 40, 0, 51, 0, &extra), api::ERR_FS_NOCLUSTERS);
    // Hex again: 51 blocks were asked for and 50 are free.
    EXPECT_TRUE(Logged("Failed to allocate 33, free 32"));
}

} // namespace

// The v1 volume's three allocators kept on the disk: made fresh over new
// root pages, written back through the page cache and named by a
// checkpoint, then opened again from that checkpoint's references.
#include <cstring>
#include <gtest/gtest.h>
#include "fslib/maintenance.h"
#include "fslib/refs1checkpoint.h"
#include "fslib/refs1pagecache.h"
#include "fslib/refs1superblock.h"
#include "fslib/refs1volalloc.h"
#include "fslib/refs1writeback.h"
#include "refs1_test_util.h"
#include "refs1allocstack.h"
#include "zerodevice.h"

namespace {

using namespace VORN;
using refs1test::Bytes;

constexpr uint64_t kBytes = 1ull << 30;
constexpr uint64_t kBlocks = kBytes / REFS1_PAGE_BYTES;
constexpr uint64_t kRoots[REFS1_VOLUME_ALLOCATORS] = {32, 33, 34};

struct Disk {
    Disk() : image(&w.mm, &zero), ckpt(&w.mm, &image, &space) {
        host.pages = kBlocks;
        EXPECT_EQ(ckpt.Init(), api::OK);
        EXPECT_EQ(RefsFormatSlots1(kBlocks, slots), api::OK);
        ckpt.Slot(0).block = slots[0];
        ckpt.Slot(1).block = slots[1];
    }
    CmsTrCtx1* ctx() { return w.ctx.get(); }
    refs1test::World w;
    testsupport::ZeroDevice zero{kBytes};
    CRWBlockMemFsDump image;
    refs1store::AllocatorHost host;
    CmsSpace1 space;
    CmsCheckpoints1 ckpt;
    uint64_t slots[2]{};
};

// What an allocator shows without changing: its counts and its last region row.
struct Seen {
    uint64_t total, free, rows;
    Bytes lastRow;
    bool operator==(const Seen&) const = default;
};
Seen Look(CmsTrCtx1* ctx, CmsAllocator* a) {
    CmsRowBuffer last(ctx->memMgr);
    EXPECT_EQ(a->table->GetLastRow(ctx, &last), api::OK);
    return {a->totalPages, a->freePages, a->table->rowCount, refs1test::ValueOf(last.View())};
}

struct Open {
    Open(Disk& d, CmsCheckpoints1* ckpt, const uint8_t* const* refs) : disk(d), cache(&d.w.mm, &d.image, ckpt) {
        status = RefsOpenVolumeAllocators1(d.ctx(), &d.host, &cache, refs, refs ? nullptr : kRoots, 0, &a);
    }
    ~Open() {
        // As after any failed step: the tables a failed open enlisted go back.
        if (status) disk.ctx()->Abort();
        disk.ctx()->Reset();
        disk.ctx()->ReleaseTables();
        RefsCloseVolumeAllocators1(&a, &cache);
    }
    Disk& disk;
    CmsVolumePageCache1 cache;
    CmsVolumeAllocators1 a{};
    api::status_t status;
};

// Writes the allocators back and names them by a new checkpoint.
void Checkpoint(Disk& d, CmsCheckpoints1* ckpt, Open& s, Seen seen[3]) {
    CmsTrCtx1* ctx = d.ctx();
    CmsAllocator** a = s.a.allocators;
    for (uint32_t i = 0; i < 3; ++i) {
        ASSERT_EQ(a[i]->Flush(ctx), api::OK) << i;
        ASSERT_EQ(ctx->Commit(false), api::OK);
    }
    const CmsWriteBack1 wb{&s.cache, &d.image, ckpt, 1, {}};
    uint8_t refs[3][REFS1_ROOT_REF_BYTES];
    for (uint32_t i = 0; i < 3; ++i) {
        uint32_t written = 0;
        ASSERT_EQ(RefsWriteBackTable1(ctx, a[i]->table, s.a.containers[i], wb, &written), api::OK) << i;
        seen[i] = Look(ctx, a[i]);
        std::memcpy(refs[i], s.a.containers[i]->Reference(), REFS1_ROOT_REF_BYTES);
    }
    static const uint8_t none[REFS1_ROOT_REF_BYTES] = {};
    CmsCheckpointContent1 content{};
    for (uint32_t i = 0; i < REFS1_CKPT_ROOTS; ++i) content.roots[i] = i >= 1 && i <= 3 ? refs[i - 1] : none;
    ASSERT_EQ(ckpt->Write(ctx, REFS1_CKPT_WRITE_PAGE, content), api::OK);
}

// Formats the allocators: the first holds the volume, the second and third
// hand out a few runs; everything written back and named by a checkpoint.
void Format(Disk& d, Seen seen[3], CmsPageRange1 got[3]) {
    CmsTrCtx1* ctx = d.ctx();
    Open s(d, &d.ckpt, nullptr);
    ASSERT_EQ(s.status, api::OK);
    CmsAllocator** a = s.a.allocators;
    ASSERT_EQ(a[0]->CreateRegion(ctx, {0, kBlocks}, 1, 0), api::OK);
    ASSERT_EQ(ctx->Commit(false), api::OK);
    ASSERT_EQ(a[1]->Allocate(ctx, &got[1], {0, 8}, 0x500, false, nullptr), api::OK);
    ASSERT_EQ(ctx->Commit(false), api::OK);
    ASSERT_EQ(a[2]->Allocate(ctx, &got[2], {0, 3}, 0x520, false, nullptr), api::OK);
    ASSERT_EQ(ctx->Commit(false), api::OK);
    ASSERT_NO_FATAL_FAILURE(Checkpoint(d, &d.ckpt, s, seen));
}

// The checkpoint last written, read from the disk by a checkpoint set of
// its own.
struct Reread {
    explicit Reread(Disk& d) : ckpt(&d.w.mm, &d.image, &space) {
        EXPECT_EQ(ckpt.Init(), api::OK);
        EXPECT_EQ(RefsChooseCheckpoint1(&ckpt, &d.image, d.slots, 0, &view), api::OK);
        for (uint32_t i = 0; i < 3; ++i) refs[i] = view.roots[1 + i];
    }
    CmsSpace1 space;
    CmsCheckpoints1 ckpt;
    CmsCheckpointView1 view{};
    const uint8_t* refs[3]{};
};

TEST(Refs1VolumeAllocators, ReadBackFromTheirCheckpoint) {
    Disk d;
    Seen seen[3]{};
    CmsPageRange1 got[3]{};
    ASSERT_NO_FATAL_FAILURE(Format(d, seen, got));
    EXPECT_EQ(seen[0].total, kBlocks);
    EXPECT_EQ(seen[1].total % 4096, 0u) << "the second grows by units of the first";
    EXPECT_EQ(got[1].count, 8u);
    EXPECT_EQ(got[2].count, 3u);

    Reread again(d);
    uint64_t oldRoots[3]{};
    CmsPageRange1 more[3]{};
    {
        Open r(d, &again.ckpt, again.refs);
        ASSERT_EQ(r.status, api::OK);
        for (uint32_t i = 0; i < 3; ++i) {
            EXPECT_EQ(Look(d.ctx(), r.a.allocators[i]), seen[i]) << i;
            oldRoots[i] = r.a.containers[i]->RootPage();
        }
        // Changes now copy the written roots, the third allocator's own
        // through itself.
        ASSERT_EQ(r.a.allocators[1]->Allocate(d.ctx(), &more[1], {0, 16}, 0x501, false, nullptr), api::OK);
        ASSERT_EQ(d.ctx()->Commit(false), api::OK);
        ASSERT_EQ(r.a.allocators[2]->Allocate(d.ctx(), &more[2], {0, 5}, 0x521, false, nullptr), api::OK);
        ASSERT_EQ(d.ctx()->Commit(false), api::OK);
        for (uint32_t i = 1; i < 3; ++i) {
            EXPECT_NE(r.a.containers[i]->RootPage(), oldRoots[i]) << i;
            bool pending = false;
            EXPECT_EQ(again.ckpt.PendingRun(d.ctx(), oldRoots[i], 1, &pending), 1u) << i;
            EXPECT_TRUE(pending) << i << ": the old root waits for the next checkpoint";
            bool used = false;
            ASSERT_EQ(r.a.allocators[i]->IsRangeUsed(d.ctx(), more[i], false, &used), api::OK) << i;
            EXPECT_TRUE(used) << i;
            EXPECT_TRUE(more[i].first + more[i].count <= got[i].first || more[i].first >= got[i].first + got[i].count)
                << i;
        }
        // At most what was asked: the third allocator answers a free run.
        EXPECT_EQ(more[1].count, 16u);
        EXPECT_GE(more[2].count, 1u);
        EXPECT_LE(more[2].count, 5u);
        ASSERT_NO_FATAL_FAILURE(Checkpoint(d, &again.ckpt, r, seen));
    }
    Reread last(d);
    EXPECT_GT(last.view.sequence, again.view.sequence);
    Open r(d, &last.ckpt, last.refs);
    ASSERT_EQ(r.status, api::OK);
    for (uint32_t i = 0; i < 3; ++i) EXPECT_EQ(Look(d.ctx(), r.a.allocators[i]), seen[i]) << i;
    for (uint32_t i = 1; i < 3; ++i) {
        bool used = false;
        ASSERT_EQ(r.a.allocators[i]->IsRangeUsed(d.ctx(), more[i], false, &used), api::OK) << i;
        EXPECT_TRUE(used) << i;
    }
}

// An allocation rolled back after it copied the roots: the copies stay
// (their pages for good), the roots the checkpoint names stay whole on the
// disk and out of reach until the next checkpoint, and what is written
// afterwards reads back.
TEST(Refs1VolumeAllocators, ARolledBackAllocationLeavesTheOldRootsWhole) {
    Disk d;
    Seen seen[3]{};
    CmsPageRange1 got[3]{};
    ASSERT_NO_FATAL_FAILURE(Format(d, seen, got));
    Reread again(d);
    {
        Open r(d, &again.ckpt, again.refs);
        ASSERT_EQ(r.status, api::OK);
        uint64_t oldRoots[3]{};
        for (uint32_t i = 0; i < 3; ++i) oldRoots[i] = r.a.containers[i]->RootPage();
        for (uint32_t i = 1; i < 3; ++i) {
            CmsPageRange1 lost{};
            ASSERT_EQ(r.a.allocators[i]->Allocate(d.ctx(), &lost, {0, 4}, 0x600, false, nullptr), api::OK) << i;
            d.ctx()->Abort();
            d.ctx()->Reset();
            bool used = true;
            ASSERT_EQ(r.a.allocators[i]->IsRangeUsed(d.ctx(), lost, false, &used), api::OK) << i;
            EXPECT_FALSE(used) << i << ": the allocation went back";
            // The copy's page stays taken: nothing hands it out again.
            const uint64_t copy = r.a.containers[i]->RootPage();
            ASSERT_EQ(r.a.allocators[2]->IsRangeUsed(d.ctx(), {copy, 1}, false, &used), api::OK) << i;
            EXPECT_TRUE(used) << i;
        }
        // The third allocator's root was copied with the second's.
        for (uint32_t i = 1; i < 3; ++i) {
            EXPECT_NE(r.a.containers[i]->RootPage(), oldRoots[i]) << i;
            bool pending = false;
            EXPECT_EQ(again.ckpt.PendingRun(d.ctx(), oldRoots[i], 1, &pending), 1u) << i;
            EXPECT_TRUE(pending) << i;
        }
        // The disk still holds what the checkpoint names.
        Reread disk(d);
        EXPECT_EQ(disk.view.sequence, again.view.sequence);
        Open o(d, &disk.ckpt, disk.refs);
        ASSERT_EQ(o.status, api::OK);
        for (uint32_t i = 0; i < 3; ++i) EXPECT_EQ(Look(d.ctx(), o.a.allocators[i]), seen[i]) << i;
    }
    {
        Open r(d, &again.ckpt, again.refs);
        ASSERT_EQ(r.status, api::OK);
        CmsPageRange1 kept{};
        ASSERT_EQ(r.a.allocators[2]->Allocate(d.ctx(), &kept, {0, 2}, 0x601, false, nullptr), api::OK);
        d.ctx()->Abort();
        d.ctx()->Reset();
        ASSERT_EQ(r.a.allocators[2]->Allocate(d.ctx(), &kept, {0, 2}, 0x601, false, nullptr), api::OK);
        ASSERT_EQ(d.ctx()->Commit(false), api::OK);
        ASSERT_NO_FATAL_FAILURE(Checkpoint(d, &again.ckpt, r, seen));
    }
    Reread last(d);
    Open r(d, &last.ckpt, last.refs);
    ASSERT_EQ(r.status, api::OK);
    for (uint32_t i = 0; i < 3; ++i) EXPECT_EQ(Look(d.ctx(), r.a.allocators[i]), seen[i]) << i;
}

TEST(Refs1VolumeAllocators, ADamagedRootOrReferenceIsRefusedWithNothingHeld) {
    Disk d;
    Seen seen[3]{};
    CmsPageRange1 got[3]{};
    ASSERT_NO_FATAL_FAILURE(Format(d, seen, got));
    CmsSpace1 space;
    CmsCheckpoints1 again(&d.w.mm, &d.image, &space);
    ASSERT_EQ(again.Init(), api::OK);
    CmsCheckpointView1 view{};
    ASSERT_EQ(RefsChooseCheckpoint1(&again, &d.image, d.slots, 0, &view), api::OK);
    for (uint32_t damaged = 0; damaged < 3; ++damaged) {
        uint8_t refs[3][REFS1_ROOT_REF_BYTES];
        for (uint32_t i = 0; i < 3; ++i) std::memcpy(refs[i], view.roots[1 + i], REFS1_ROOT_REF_BYTES);
        // The stored checksum no longer matches the root page.
        refs[damaged][16] ^= 0x40;
        const uint8_t* const named[3] = {refs[0], refs[1], refs[2]};
        Open r(d, &again, named);
        EXPECT_EQ(r.status, api::ERR_INCONSISTENT) << damaged << ": a bad checksum read from the disk";
        for (uint32_t i = 0; i < 3; ++i) {
            EXPECT_EQ(r.a.allocators[i], nullptr) << damaged;
            EXPECT_EQ(r.a.containers[i], nullptr) << damaged;
        }
    }
    // Neither references nor fresh roots.
    CmsVolumePageCache1 cache(&d.w.mm, &d.image, &again);
    CmsVolumeAllocators1 none{};
    EXPECT_EQ(RefsOpenVolumeAllocators1(d.ctx(), &d.host, &cache, nullptr, nullptr, 0, &none), api::ERR_INVALIDARG);
    EXPECT_EQ(none.allocators[0], nullptr);
}

} // namespace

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
    for (uint32_t i = 0; i < 3; ++i) {
        ASSERT_EQ(a[i]->Flush(ctx), api::OK) << i;
        ASSERT_EQ(ctx->Commit(false), api::OK);
    }
    const CmsWriteBack1 wb{&s.cache, &d.image, &d.ckpt, 1, {}};
    static uint8_t refs[3][REFS1_ROOT_REF_BYTES];
    for (uint32_t i = 0; i < 3; ++i) {
        uint32_t written = 0;
        ASSERT_EQ(RefsWriteBackTable1(ctx, a[i]->table, s.a.containers[i], wb, &written), api::OK) << i;
        EXPECT_GT(written, 0u) << i;
        seen[i] = Look(ctx, a[i]);
        std::memcpy(refs[i], s.a.containers[i]->Reference(), REFS1_ROOT_REF_BYTES);
    }
    static const uint8_t none[REFS1_ROOT_REF_BYTES] = {};
    CmsCheckpointContent1 content{};
    for (uint32_t i = 0; i < REFS1_CKPT_ROOTS; ++i) content.roots[i] = i >= 1 && i <= 3 ? refs[i - 1] : none;
    ASSERT_EQ(d.ckpt.Write(ctx, REFS1_CKPT_WRITE_PAGE, content), api::OK);
}

TEST(Refs1VolumeAllocators, ReadBackFromTheirCheckpoint) {
    Disk d;
    Seen seen[3]{};
    CmsPageRange1 got[3]{};
    ASSERT_NO_FATAL_FAILURE(Format(d, seen, got));
    EXPECT_EQ(seen[0].total, kBlocks);
    EXPECT_EQ(seen[1].total % 4096, 0u) << "the second grows by units of the first";
    EXPECT_EQ(got[1].count, 8u);
    EXPECT_EQ(got[2].count, 3u);

    CmsSpace1 space;
    CmsCheckpoints1 again(&d.w.mm, &d.image, &space);
    ASSERT_EQ(again.Init(), api::OK);
    CmsCheckpointView1 view{};
    ASSERT_EQ(RefsChooseCheckpoint1(&again, &d.image, d.slots, 0, &view), api::OK);
    const uint8_t* const refs[3] = {view.roots[1], view.roots[2], view.roots[3]};
    Open r(d, &again, refs);
    ASSERT_EQ(r.status, api::OK);
    for (uint32_t i = 0; i < 3; ++i) EXPECT_EQ(Look(d.ctx(), r.a.allocators[i]), seen[i]) << i;
    // A change now copies a written root, with a page of the third allocator,
    // whose own written root would need copying through itself first: not
    // built yet, so refused with a status and nothing changed, never a loop.
    for (uint32_t i = 1; i < 3; ++i) {
        bool used = false;
        EXPECT_EQ(r.a.allocators[i]->IsRangeUsed(d.ctx(), got[i], false, &used), REFS_NOT_SUPPORTED) << i;
        d.ctx()->Abort();
        d.ctx()->Reset();
        EXPECT_EQ(Look(d.ctx(), r.a.allocators[i]), seen[i]) << i;
    }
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

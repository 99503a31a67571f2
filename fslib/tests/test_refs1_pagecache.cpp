// The ReFS v1 volume's page cache over a recording device: verified reads,
// cached pages, copy-on-write to a new page with the old one kept from
// reuse until the next checkpoint, and dropped nodes.
#include <cstring>
#include <vector>
#include <gtest/gtest.h>
#include "api/byteorder.h"
#include "fslib/refs1btable.h"
#include "fslib/refs1checkpoint.h"
#include "fslib/refs1pagecache.h"
#include "fslib/refsstatus.h"
#include "imagedevice.h"
#include "refs1_test_util.h"
#include "refs1pagestore.h"

namespace {

using namespace VORN;
using refs1test::Bytes;
using refs1test::World;

using refs1store::CountingAllocator;

// A page cache over a 64-page memory device, with a checkpoint object and a table whose pages come
// from a counting allocator. Members are built in the order declared, so world, device and space
// exist before ckpt and cache are handed their addresses.
struct Cache {
    Cache()
        : device(Bytes(64 * REFS1_PAGE_BYTES, 0)), ckpt(&w.mm, &device, &space), cache(&w.mm, &device, &ckpt) {
        EXPECT_EQ(ckpt.Init(), api::OK);
        allocator = UMemBased<CmsReferenced>::New<CountingAllocator>(&w.mm);
        table = refs1test::NewTable<CmsBPlusTable1>(&w.mm, refs1test::U64Schema(), nullptr, nullptr, uint64_t{0},
                                                    false);
        table->allocator = allocator;
    }
    ~Cache() {
        // Cached nodes are dropped while the table and its allocator still exist. The table's
        // pointer to the allocator is then cleared before the table is released, and the allocator
        // goes last.
        cache.DropPages(nullptr, true);
        table->allocator = nullptr;
        table->Release();
        allocator->Release();
    }
    // A page on the disk naming itself, and the descriptor of its checksum.
    void Store(uint64_t page, uint8_t fill, uint8_t* descriptor) {
        uint8_t* p = device.Memory().data() + page * REFS1_PAGE_BYTES;
        std::memset(p, fill, REFS1_PAGE_BYTES);
        // The page number must be in place before Compute runs, because the checksum covers the
        // whole page. A byte changed after Store therefore no longer matches the descriptor.
        api::PutLe64(p, page);
        const CmsChecksumMethod1* m = RefsChecksumMethod1(REFS1_CHECKSUM_CRC64);
        m->Describe(REFS1_PAGE_BYTES, descriptor);
        m->Compute(p, REFS1_PAGE_BYTES, 0, descriptor);
    }
    World w;
    testsupport::ImageDevice device;
    CmsSpace1 space;
    CmsCheckpoints1 ckpt;
    CmsVolumePageCache1 cache;
    CountingAllocator* allocator;
    CmsBPlusTable1* table;
};

TEST(Refs1PageCache, ReadsAreVerifiedOnceThenServedFromTheCache) {
    Cache c;
    uint8_t good[REFS1_PAGE_DESCRIPTOR_BYTES], bad[REFS1_PAGE_DESCRIPTOR_BYTES], moved[REFS1_PAGE_DESCRIPTOR_BYTES];
    c.Store(10, 0x11, good);
    c.Store(11, 0x22, bad);
    // One bit flipped after the checksum was taken, so the stored page no longer fits its
    // descriptor.
    c.device.Memory()[11 * REFS1_PAGE_BYTES + 900] ^= 1;
    c.Store(12, 0x33, moved);
    api::PutLe64(c.device.Memory().data() + 12 * REFS1_PAGE_BYTES, 99); // names another page
    CmsTrCtx1* ctx = c.w.ctx.get();
    CmsNode1* n = nullptr;
    // Nothing is cached yet, and this flag forbids going to the device, so the answer is
    // REFS_MOVED and not a read error. The count of one read below confirms that the device was
    // left alone.
    EXPECT_EQ(c.cache.GetPage(ctx, c.table, 10, REFS1_READ_CACHED_ONLY, good, &n), REFS_MOVED);
    ASSERT_EQ(c.cache.GetPage(ctx, c.table, 10, 0, good, &n), api::OK);
    EXPECT_EQ(n->data[100], 0x11);
    CmsNode1* again = nullptr;
    ASSERT_EQ(c.cache.GetPage(ctx, c.table, 10, 0, good, &again), api::OK);
    EXPECT_EQ(again, n);
    // Both calls returned the same node and each added a pin, so two releases are due.
    EXPECT_EQ(n->pins, 2u);
    EXPECT_EQ(c.device.reads.size(), 1u);
    c.cache.ReleaseNode(ctx, n, false);
    c.cache.ReleaseNode(ctx, n, false);

    EXPECT_EQ(c.cache.GetPage(ctx, c.table, 11, 0, bad, &n), api::ERR_INCONSISTENT);
    EXPECT_EQ(c.cache.GetPage(ctx, c.table, 12, 0, moved, &n), api::ERR_INCONSISTENT);
    EXPECT_EQ(c.cache.GetPage(ctx, c.table, 1000, 0, nullptr, &n), api::ERR_READ); // past the device
    // The three failed reads left no node behind; page 10 alone is cached, and it stays so after
    // its pins are gone.
    EXPECT_EQ(c.cache.CachedCount(), 1u);
}

TEST(Refs1PageCache, TheFirstChangeAfterAWriteBackMovesTheNode) {
    Cache c;
    uint8_t d[REFS1_PAGE_DESCRIPTOR_BYTES];
    c.Store(10, 0x11, d);
    CmsTrCtx1* ctx = c.w.ctx.get();
    CmsNode1* n = nullptr;
    ASSERT_EQ(c.cache.GetPage(ctx, c.table, 10, 0, d, &n), api::OK);
    c.cache.ReleaseNode(ctx, n, false);

    // The page number is passed in and out: the caller gives the old location and finds the new
    // one there afterwards, which its tree must then record.
    uint64_t page = 10;
    CmsNode1 *w1 = nullptr, *older = nullptr;
    ASSERT_EQ(c.cache.GetPageForWrite(ctx, c.table, &page, REFS1_READ_UPDATE, &w1, &older), api::OK);
    // The counting allocator hands out 50 first and 51 next.
    EXPECT_EQ(page, 50u);
    ASSERT_NE(older, nullptr);
    EXPECT_EQ(older->page, 10u);
    // The copy's header names its new page, while the rest of the content, such as byte 100, comes
    // over from page 10.
    EXPECT_EQ(api::GetLe64(w1->data), 50u);
    EXPECT_EQ(w1->data[100], 0x11);
    EXPECT_TRUE(w1->dirty);
    // The old page is kept from reuse until the next checkpoint, and goes
    // back to the allocator once the caller lets go of it (its tree names
    // the copy by then).
    bool pending = false;
    EXPECT_EQ(c.ckpt.PendingRun(ctx, 10, 1, &pending), 1u);
    EXPECT_TRUE(pending);
    // The caller still pins the old node, so page 10 is not yet given back; the release below does
    // that.
    EXPECT_TRUE(c.allocator->freed.empty());
    c.cache.ReleaseNode(ctx, older, false);
    EXPECT_EQ(c.allocator->freed, std::vector<uint64_t>{10});
    CmsNode1* gone = nullptr;
    EXPECT_EQ(c.cache.GetPage(ctx, c.table, 10, REFS1_READ_CACHED_ONLY, nullptr, &gone), REFS_MOVED);

    // Changed again before a write-back: the same node.
    uint64_t same = 50;
    CmsNode1 *w2 = nullptr, *older2 = nullptr;
    ASSERT_EQ(c.cache.GetPageForWrite(ctx, c.table, &same, REFS1_READ_UPDATE, &w2, &older2), api::OK);
    EXPECT_EQ(same, 50u);
    // The node is still dirty, so it has not been written at page 50 and can be changed in place.
    // No older node is returned, and w1 now has a second pin.
    EXPECT_EQ(w2, w1);
    EXPECT_EQ(older2, nullptr);
    c.cache.ReleaseNode(ctx, w2, false);

    // After a write-back it moves again; a page given up before any
    // checkpoint named it goes back at once.
    c.cache.MarkWritten(w1);
    c.cache.ReleaseNode(ctx, w1, false);
    uint64_t third = 50;
    CmsNode1 *w3 = nullptr, *older3 = nullptr;
    ASSERT_EQ(c.cache.GetPageForWrite(ctx, c.table, &third, REFS1_READ_UPDATE, &w3, &older3), api::OK);
    EXPECT_EQ(third, 51u);
    EXPECT_EQ(c.ckpt.PendingRun(ctx, 50, 1, &pending), 1u);
    EXPECT_TRUE(pending);
    c.cache.ReleaseNode(ctx, older3, false);
    c.cache.ReleaseNode(ctx, w3, false);
    // One copy from 10 to 50 and one from 50 to 51; the change in place made none.
    EXPECT_EQ(c.cache.copies, 2u);
}

TEST(Refs1PageCache, NoSpaceForTheCopyLeavesTheNodeWhereItWas) {
    Cache c;
    uint8_t d[REFS1_PAGE_DESCRIPTOR_BYTES];
    c.Store(10, 0x11, d);
    CmsTrCtx1* ctx = c.w.ctx.get();
    CmsNode1* n = nullptr;
    ASSERT_EQ(c.cache.GetPage(ctx, c.table, 10, 0, d, &n), api::OK);
    // From here on the allocator has no page to give, so the copy cannot be made.
    c.allocator->full = true;
    uint64_t page = 10;
    CmsNode1 *w = nullptr, *older = nullptr;
    EXPECT_EQ(c.cache.GetPageForWrite(ctx, c.table, &page, REFS1_READ_UPDATE, &w, &older), REFS_DISK_FULL);
    EXPECT_EQ(page, 10u);
    EXPECT_TRUE(c.allocator->freed.empty());
    // The failed call left no pin of its own; the one counted is from GetPage. The page number is
    // unchanged too, so the caller's tree still names a valid location.
    EXPECT_EQ(n->pins, 1u);
    CmsNode1* again = nullptr;
    ASSERT_EQ(c.cache.GetPage(ctx, c.table, 10, REFS1_READ_CACHED_ONLY, nullptr, &again), api::OK);
    EXPECT_EQ(again, n);
    c.cache.ReleaseNode(ctx, n, false);
    c.cache.ReleaseNode(ctx, n, false);
    // A pinned location is never copied.
    c.allocator->full = false;
    ASSERT_EQ(c.cache.GetPage(ctx, c.table, 10, 0, d, &n), api::OK);
    // The node is clean, so a change would normally move it. Pin holds it at page 10, and the
    // write gets the same node.
    c.cache.Pin(n);
    ASSERT_EQ(c.cache.GetPageForWrite(ctx, c.table, &page, REFS1_READ_UPDATE, &w, &older), api::OK);
    EXPECT_EQ(page, 10u);
    EXPECT_EQ(w, n);
    // These two releases answer GetPageForWrite and GetPage.
    c.cache.ReleaseNode(ctx, w, false);
    c.cache.ReleaseNode(ctx, n, false);
}

TEST(Refs1PageCache, DroppedNodesGoBackWhenTheLastHolderLetsGo) {
    Cache c;
    CmsTrCtx1* ctx = c.w.ctx.get();
    CmsNode1* fresh = nullptr;
    ASSERT_EQ(c.cache.NewNode(ctx, c.table, &fresh), api::OK);
    EXPECT_EQ(fresh->page, 50u);
    EXPECT_EQ(api::GetLe64(fresh->data), 50u);
    EXPECT_EQ(api::GetLe64(fresh->data + 32), 1u);
    uint8_t d[REFS1_PAGE_DESCRIPTOR_BYTES];
    c.Store(10, 0x11, d);
    CmsNode1* old = nullptr;
    ASSERT_EQ(c.cache.GetPage(ctx, c.table, 10, 0, d, &old), api::OK);
    // CachedNode takes a pin as well, so the node now has two holders and needs two releases.
    CmsNode1* second = c.cache.CachedNode(c.table, 10);
    ASSERT_EQ(second, old);
    c.cache.MarkNodeDropped(ctx, old);
    // A dropped node can no longer be looked up, even while holders remain. Its page goes back to
    // the allocator with the second release, not the first.
    EXPECT_EQ(c.cache.CachedNode(c.table, 10), nullptr);
    c.cache.ReleaseNode(ctx, old, false);
    EXPECT_TRUE(c.allocator->freed.empty());
    c.cache.ReleaseNode(ctx, second, false);
    EXPECT_EQ(c.allocator->freed, std::vector<uint64_t>{10});
    bool pending = false;
    c.ckpt.PendingRun(ctx, 10, 1, &pending);
    EXPECT_TRUE(pending);
    // A page that never reached the disk is not held for a checkpoint.
    c.cache.MarkNodeDropped(ctx, fresh);
    c.cache.ReleaseNode(ctx, fresh, false);
    EXPECT_EQ(c.allocator->freed, (std::vector<uint64_t>{10, 50}));
    c.ckpt.PendingRun(ctx, 50, 1, &pending);
    // Page 50 was made by NewNode and never marked written, so nothing on the disk needs it. Page
    // 10 had been read from the disk and is held.
    EXPECT_FALSE(pending);
    EXPECT_EQ(c.cache.CachedCount(), 0u);
}

} // namespace

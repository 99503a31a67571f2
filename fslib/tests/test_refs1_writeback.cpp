// Write-back of a v1 table through the volume's page cache onto a recording
// device: every change reaches new pages up to the root, the tree reads
// back verified from another cache, the pages left behind wait for the next
// checkpoint, and a failed write leaves the previous tree readable and stops
// checkpoints.
#include <cstring>
#include <set>
#include <vector>
#include <gtest/gtest.h>
#include "api/byteorder.h"
#include "fslib/refs1btable.h"
#include "fslib/refs1checkpoint.h"
#include "fslib/refs1groupcommit.h"
#include "fslib/refs1pagecache.h"
#include "fslib/refs1writeback.h"
#include "fslib/refsstatus.h"
#include "imagedevice.h"
#include "sanitized.h"
#include "refs1_test_util.h"
#include "refs1_walker.h"
#include "refs1cowtree.h"

namespace {

using namespace VORN;
using refs1test::Bytes;
using refs1test::World;

constexpr uint32_t kValue = 2000;
constexpr uint64_t kRootPage = 10;

Bytes Value(uint64_t key, uint8_t version) {
    Bytes v(kValue);
    for (uint32_t i = 0; i < kValue; ++i) v[i] = uint8_t(key * 31 + i + version);
    return v;
}

// A table over a copy-on-write root container and a page cache, with
// the row checks of these tests.
struct Tree : refs1store::CowTree {
    Tree(World& w, api::IDeviceRWBlock* device, CmsCheckpoints1* ckpt, const uint8_t* reference)
        // A reopened tree takes pages above everything written before.
        : CowTree(&w.mm, w.ctx.get(), refs1test::U64Schema(), device, ckpt, reference, kRootPage,
                  reference ? 2900 : 200),
          world(w) {}
    api::status_t Put(uint64_t key, uint8_t version, bool update) {
        uint8_t k[8];
        api::PutLe64(k, key);
        const Bytes v = Value(key, version);
        const CmsRow row{8, k, kValue, v.data()};
        return update ? table->Update(ctx, row) : table->Insert(ctx, row, 50, 0, nullptr, nullptr);
    }
    // Every key below count holds its value of version (or of changed for
    // the keys in changedKeys).
    void ExpectRows(uint64_t count, uint8_t version, const std::set<uint64_t>& changedKeys, uint8_t changed) {
        CmsRowBuffer out(&world.mm);
        for (uint64_t key = 0; key < count; ++key) {
            uint8_t k[8];
            api::PutLe64(k, key);
            ASSERT_EQ(table->Find(ctx, {8, k}, &out, 0, nullptr), api::OK) << key;
            const Bytes want = Value(key, changedKeys.count(key) ? changed : version);
            ASSERT_EQ(out.View().valueLength, kValue);
            ASSERT_EQ(std::memcmp(out.View().value, want.data(), kValue), 0) << key;
        }
    }
    World& world;
};

struct Volume {
    // Splits take pages the test allocator never hands out again.
    explicit Volume(uint64_t pages = 3072) : device(Bytes(pages * REFS1_PAGE_BYTES, 0)), ckpt(&w.mm, &device, &space) {
        EXPECT_EQ(ckpt.Init(), api::OK);
        ckpt.Slot(0).block = 1;
        ckpt.Slot(1).block = 2;
    }
    CmsWriteBack1 Params(CmsVolumePageCache1* cache) { return {cache, &device, &ckpt, 5, {0x11, 0x22}}; }
    World w;
    testsupport::ImageDevice device;
    CmsSpace1 space;
    CmsCheckpoints1 ckpt;
};

constexpr uint64_t kRows = 2400;

// The walker's verdict on the tree a reference names; its pages.
std::set<uint64_t> ExpectWalkerClean(testsupport::ImageDevice& device, const Bytes& reference, uint64_t rows) {
    static const uint8_t identity[16] = {0x11, 0x22};
    refs1walk::Walk walk{device.Memory(), identity, {}, 0, 0, {}};
    EXPECT_TRUE(walk.Root(reference.data())) << walk.error;
    EXPECT_EQ(walk.rows, rows);
    return walk.pages;
}

TEST(Refs1WriteBack, ATreeOfHeightTwoReadsBackAndALeafChangeReachesTheRoot) {
    Volume v;
    CmsTrCtx1* ctx = v.w.ctx.get();
    Bytes first;
    {
        Tree t(v.w, &v.device, &v.ckpt, nullptr);
        ASSERT_EQ(t.opened, api::OK);
        for (uint64_t key = 0; key < kRows; ++key) ASSERT_EQ(t.Put(key, 0, false), api::OK) << key;
        ASSERT_EQ(ctx->Commit(false), api::OK);
        ASSERT_EQ(t.table->height, 2u);
        uint32_t written = 0;
        const CmsWriteBack1 wb = v.Params(&t.cache);
        const api::status_t st = RefsWriteBackTable1(ctx, t.table, t.container, wb, &written);
        ASSERT_EQ(st, api::OK);
        ASSERT_EQ(ctx->Commit(false), api::OK);
        EXPECT_EQ(written, t.table->nodeCount + 1); // and the root page
        EXPECT_EQ(v.device.writes.size(), written);
        // Nothing changed since: nothing to write.
        ASSERT_EQ(RefsWriteBackTable1(ctx, t.table, t.container, wb, &written), api::OK);
        EXPECT_EQ(written, 0u);
        first = t.Reference();
        const std::set<uint64_t> pages = ExpectWalkerClean(v.device, first, kRows);
        EXPECT_EQ(pages.size(), t.table->nodeCount + 1);
    }
    bool pending = false;
    {
        // Another cache reads every page from the disk, verified.
        Tree t(v.w, &v.device, &v.ckpt, first.data());
        ASSERT_EQ(t.opened, api::OK);
        t.ExpectRows(kRows, 0, {}, 0);
        EXPECT_EQ(t.cache.reads, t.table->nodeCount + 1);
        const uint64_t oldRoot = t.container->RootPage();

        // One leaf changes: the leaf, its parent and the root move. Dropping
        // the clean pages meanwhile keeps the path to the changed leaf.
        const size_t writesBefore = v.device.writes.size();
        ASSERT_EQ(t.Put(1234, 9, true), api::OK);
        ASSERT_EQ(ctx->Commit(false), api::OK);
        const uint32_t cached = t.cache.CachedCount();
        t.cache.DropPages(t.table, false);
        EXPECT_EQ(t.cache.CachedCount(), cached);
        uint32_t written = 0;
        ASSERT_EQ(RefsWriteBackTable1(ctx, t.table, t.container, v.Params(&t.cache), &written), api::OK);
        ASSERT_EQ(ctx->Commit(false), api::OK);
        EXPECT_EQ(written, 3u);
        EXPECT_EQ(v.device.writes.size() - writesBefore, 3u);
        EXPECT_NE(t.container->RootPage(), oldRoot);
        // The three old pages are given back but kept from reuse.
        ASSERT_EQ(t.allocator->freed.size(), 3u);
        for (uint64_t page : t.allocator->freed) {
            EXPECT_EQ(v.ckpt.PendingRun(ctx, page, 1, &pending), 1u);
            EXPECT_TRUE(pending) << page;
        }
        EXPECT_EQ(std::count(t.allocator->freed.begin(), t.allocator->freed.end(), oldRoot), 1);
        const Bytes second = t.Reference();
        // No page of the new tree is one given back.
        for (uint64_t page : ExpectWalkerClean(v.device, second, kRows)) {
            EXPECT_EQ(std::count(t.allocator->freed.begin(), t.allocator->freed.end(), page), 0) << page;
            v.ckpt.PendingRun(ctx, page, 1, &pending);
            EXPECT_FALSE(pending) << page;
        }
        Tree again(v.w, &v.device, nullptr, second.data());
        ASSERT_EQ(again.opened, api::OK);
        again.ExpectRows(kRows, 0, {1234}, 9);
    }
    // The first tree is untouched on the disk.
    ExpectWalkerClean(v.device, first, kRows);
    Tree old(v.w, &v.device, nullptr, first.data());
    ASSERT_EQ(old.opened, api::OK);
    old.ExpectRows(kRows, 0, {}, 0);
}

// A move during the write-back changes a node moved before it (the page
// comes from an allocator whose rows live in the same table): the node
// goes out with the checksum of its last contents, and the tree reads back
// verified with the change.
TEST(Refs1WriteBack, ANodeChangedByALaterMoveIsSealedAfterTheChange) {
    Volume v;
    CmsTrCtx1* ctx = v.w.ctx.get();
    Tree t(v.w, &v.device, &v.ckpt, nullptr);
    ASSERT_EQ(t.opened, api::OK);
    for (uint64_t key = 0; key < kRows; ++key) ASSERT_EQ(t.Put(key, 0, false), api::OK) << key;
    ASSERT_EQ(ctx->Commit(false), api::OK);
    ASSERT_EQ(RefsWriteBackTable1(ctx, t.table, t.container, v.Params(&t.cache), nullptr), api::OK);
    ASSERT_EQ(ctx->Commit(false), api::OK);
    // The leaves of key 0 and of the first key past it, written and clean.
    auto leafOf = [&](uint64_t key) {
        uint8_t k[8];
        api::PutLe64(k, key);
        CmsRow row{};
        CmsNodeRef1 ref{};
        EXPECT_EQ(t.table->FindAt(ctx, {8, k}, 0, &row, &ref, nullptr), api::OK) << key;
        auto* node = static_cast<CmsNode1*>(ref.node);
        t.table->ReleaseNodeRef(ctx, &ref, false);
        return node;
    };
    CmsNode1* first = leafOf(0);
    uint64_t second = 1;
    while (second < kRows && leafOf(second) == first) ++second;
    ASSERT_LT(second, kRows);
    CmsNode1* next = leafOf(second);
    ctx->Reset();
    // Both changed in place; the second's move changes the first again.
    first->dirty = next->dirty = true;
    const uint64_t firstPage = first->page, nextPage = next->page;
    bool changed = false;
    t.allocator->beforeAllocate = [&] {
        if (changed || first->page == firstPage || next->page != nextPage) return;
        changed = true;
        ASSERT_EQ(t.Put(0, 7, true), api::OK);
    };
    uint32_t written = 0;
    ASSERT_EQ(RefsWriteBackTable1(ctx, t.table, t.container, v.Params(&t.cache), &written), api::OK);
    t.allocator->beforeAllocate = nullptr;
    ASSERT_EQ(ctx->Commit(false), api::OK);
    ASSERT_TRUE(changed);
    const Bytes reference = t.Reference();
    ExpectWalkerClean(v.device, reference, kRows);
    Tree again(v.w, &v.device, nullptr, reference.data());
    ASSERT_EQ(again.opened, api::OK);
    again.ExpectRows(kRows, 0, {0}, 7);
}

TEST(Refs1WriteBack, AFailedPageWriteKeepsThePreviousTreeAndStopsCheckpointsUntilWrittenAgain) {
    Volume v;
    CmsTrCtx1* ctx = v.w.ctx.get();
    Bytes first;
    {
        Tree t(v.w, &v.device, &v.ckpt, nullptr);
        ASSERT_EQ(t.opened, api::OK);
        for (uint64_t key = 0; key < 300; ++key) ASSERT_EQ(t.Put(key, 0, false), api::OK);
        ASSERT_EQ(ctx->Commit(false), api::OK);
        ASSERT_EQ(RefsWriteBackTable1(ctx, t.table, t.container, v.Params(&t.cache), nullptr), api::OK);
        ASSERT_EQ(ctx->Commit(false), api::OK);
        first = t.Reference();
        for (uint64_t key = 0; key < 300; key += 7) ASSERT_EQ(t.Put(key, 4, true), api::OK);
        ASSERT_EQ(ctx->Commit(false), api::OK);
        v.device.failFromWrite = int(v.device.writes.size()) + 1; // the second page of this pass fails
        EXPECT_EQ(RefsWriteBackTable1(ctx, t.table, t.container, v.Params(&t.cache), nullptr), api::ERR_WRITE);
        ctx->Abort();
        const size_t writes = v.device.writes.size();
        CmsCheckpointContent1 content{};
        uint8_t roots[REFS1_CKPT_ROOTS][REFS1_ROOT_REF_BYTES]{};
        for (uint32_t i = 0; i < REFS1_CKPT_ROOTS; ++i) content.roots[i] = roots[i];
        EXPECT_EQ(v.ckpt.Write(ctx, REFS1_CKPT_WRITE_PAGE, content), api::ERR_WRITE);
        EXPECT_EQ(v.device.writes.size(), writes);

        // The previous tree is whole meanwhile.
        v.device.failFromWrite = -1;
        ExpectWalkerClean(v.device, first, 300);
        {
            Tree old(v.w, &v.device, nullptr, first.data());
            ASSERT_EQ(old.opened, api::OK);
            old.ExpectRows(300, 0, {}, 0);
        }

        // The next pass writes what the failed one left, and checkpoints go on.
        uint32_t written = 0;
        ASSERT_EQ(RefsWriteBackTable1(ctx, t.table, t.container, v.Params(&t.cache), &written), api::OK);
        ASSERT_EQ(ctx->Commit(false), api::OK);
        EXPECT_GT(written, 1u);
        const Bytes second = t.Reference();
        content.roots[0] = second.data();
        EXPECT_EQ(v.ckpt.Write(ctx, REFS1_CKPT_WRITE_PAGE, content), api::OK);
        std::set<uint64_t> changed;
        for (uint64_t key = 0; key < 300; key += 7) changed.insert(key);
        ExpectWalkerClean(v.device, second, 300);
        Tree now(v.w, &v.device, nullptr, second.data());
        ASSERT_EQ(now.opened, api::OK);
        now.ExpectRows(300, 0, changed, 4);
    }
}

} // namespace

namespace {

// The walker itself: a damaged child page or a wrong count is reported.
TEST(Refs1WriteBack, TheWalkerReportsDamage) {
    Volume v;
    CmsTrCtx1* ctx = v.w.ctx.get();
    Bytes ref;
    std::set<uint64_t> pages;
    {
        Tree t(v.w, &v.device, &v.ckpt, nullptr);
        ASSERT_EQ(t.opened, api::OK);
        for (uint64_t key = 0; key < 100; ++key) ASSERT_EQ(t.Put(key, 0, false), api::OK);
        ASSERT_EQ(ctx->Commit(false), api::OK);
        ASSERT_EQ(RefsWriteBackTable1(ctx, t.table, t.container, v.Params(&t.cache), nullptr), api::OK);
        ASSERT_EQ(ctx->Commit(false), api::OK);
        ref = t.Reference();
        pages = ExpectWalkerClean(v.device, ref, 100);
    }
    ASSERT_GT(pages.size(), 2u);
    static const uint8_t identity[16] = {0x11, 0x22};
    const uint64_t child = *pages.rbegin() == api::GetLe64(ref.data()) ? *pages.begin() : *pages.rbegin();
    Bytes& disk = v.device.Memory();
    disk[child * REFS1_PAGE_BYTES + 9000] ^= 1;
    refs1walk::Walk damaged{disk, identity, {}, 0, 0, {}};
    EXPECT_FALSE(damaged.Root(ref.data()));
    EXPECT_NE(damaged.error.find("checksum differs"), std::string::npos) << damaged.error;
    disk[child * REFS1_PAGE_BYTES + 9000] ^= 1;
    const uint8_t other[16] = {0x11, 0x23};
    refs1walk::Walk foreign{disk, other, {}, 0, 0, {}};
    EXPECT_FALSE(foreign.Root(ref.data()));
    EXPECT_NE(foreign.error.find("identity differs"), std::string::npos) << foreign.error;
}

} // namespace

namespace {

constexpr uint64_t kSweepRows = 120;

// Rounds of: every row rewritten with the round's version, write-back,
// checkpoint naming the tree. The references of the checkpoints that
// succeeded, with their versions; stops at the first failure.
std::vector<std::pair<Bytes, uint8_t>> Rounds(Volume& v) {
    std::vector<std::pair<Bytes, uint8_t>> done;
    CmsTrCtx1* ctx = v.w.ctx.get();
    Tree t(v.w, &v.device, &v.ckpt, nullptr);
    EXPECT_EQ(t.opened, api::OK);
    for (uint8_t round = 0; round < 4; ++round) {
        for (uint64_t key = 0; key < kSweepRows; ++key)
            if (t.Put(key, round, round > 0) != api::OK) return done;
        if (ctx->Commit(false)) return done;
        if (RefsWriteBackTable1(ctx, t.table, t.container, v.Params(&t.cache), nullptr)) return done;
        if (ctx->Commit(false)) return done;
        const Bytes ref = t.Reference();
        uint8_t others[REFS1_CKPT_ROOTS][REFS1_ROOT_REF_BYTES]{};
        CmsCheckpointContent1 content{};
        content.roots[0] = ref.data();
        for (uint32_t i = 1; i < REFS1_CKPT_ROOTS; ++i) content.roots[i] = others[i];
        if (v.ckpt.Write(ctx, REFS1_CKPT_WRITE_PAGE, content)) return done;
        done.push_back({ref, round});
    }
    return done;
}

// The slot of the newest checkpoint on the disk that reads (-1: none); the
// views point into the pages read.
int NewestCheckpoint(Volume& v, CmsCheckpointView1 views[2], Bytes pages[2]) {
    int newest = -1;
    for (uint32_t slot = 0; slot < 2; ++slot) {
        const uint64_t block = v.ckpt.Slot(slot).block;
        pages[slot].assign(v.device.Memory().begin() + block * REFS1_PAGE_BYTES,
                           v.device.Memory().begin() + (block + 1) * REFS1_PAGE_BYTES);
        if (RefsReadCheckpoint1(pages[slot].data(), REFS1_PAGE_BYTES, &views[slot]) == api::OK &&
            (newest < 0 || views[slot].sequence > views[newest].sequence))
            newest = int(slot);
    }
    return newest;
}

// A device failing from every write on in turn: the newest checkpoint on
// the disk is the last one that succeeded, and its tree is whole.
TEST(Refs1WriteBack, AFailingWriteLeavesTheLastCheckpointWhole) {
    size_t total = 0;
    {
        Volume v(512);
        ASSERT_EQ(Rounds(v).size(), 4u);
        total = v.device.writes.size();
    }
    for (size_t k = 0; k < total; ++k) {
        if (!testsupport::Picked(k, total, 8)) continue;
        SCOPED_TRACE(k);
        Volume v(512);
        v.device.failFromWrite = int(k);
        const auto done = Rounds(v);
        v.device.failFromWrite = -1;
        CmsCheckpointView1 views[2]{};
        Bytes pages[2];
        const int newest = NewestCheckpoint(v, views, pages);
        if (done.empty()) {
            EXPECT_EQ(newest, -1);
            continue;
        }
        ASSERT_GE(newest, 0);
        const Bytes ref(views[newest].roots[0], views[newest].roots[0] + REFS1_ROOT_REF_BYTES);
        ASSERT_EQ(ref, done.back().first);
        ExpectWalkerClean(v.device, ref, kSweepRows);
        Tree back(v.w, &v.device, nullptr, ref.data());
        ASSERT_EQ(back.opened, api::OK);
        back.ExpectRows(kSweepRows, done.back().second, {}, 0);
    }
}

} // namespace

namespace {

// A second table in the first one's cache, allocator and transaction, so
// that both fall into one group.
struct Sibling {
    Sibling(Tree& t, uint64_t rootPage) : tree(t) {
        api::IMemoryManager* mm = &t.world.mm;
        container = UMemBased<CmsReferenced>::New<CmsCowRootContainer>(mm, &t.cache, nullptr, 0u, rootPage,
                                                                      uint8_t{2}, nullptr);
        table = UMemBased<CmsReferenced>::New<CmsBPlusTable1>(mm, refs1test::U64Schema(), container, nullptr,
                                                              uint64_t{0}, false);
        opened = t.cache.NewPage(table, rootPage);
        if (!opened) opened = table->Open(t.ctx, t.allocator, 0, false, 0, nullptr, false);
    }
    ~Sibling() {
        tree.ctx->Reset();
        tree.ctx->ReleaseTables();
        table->ForgetGroup();
        table->Release();
        container->Release();
    }
    api::status_t Put(uint64_t key, uint8_t version, bool update = false) {
        uint8_t k[8];
        api::PutLe64(k, key);
        const Bytes v = Value(key, version);
        const CmsRow row{8, k, kValue, v.data()};
        return update ? table->Update(tree.ctx, row) : table->Insert(tree.ctx, row, 50, 0, nullptr, nullptr);
    }
    Bytes Reference() const { return Bytes(container->Reference(), container->Reference() + 24); }
    Tree& tree;
    CmsCowRootContainer* container;
    CmsBPlusTable1* table;
    api::status_t opened;
};

// The same 300 keys in both tables (versions 0 and 1), committed.
void FillBoth(CmsTrCtx1* ctx, Tree& t, Sibling& s) {
    for (uint64_t key = 0; key < 300; ++key) {
        ASSERT_EQ(t.Put(key, 0, false), api::OK);
        ASSERT_EQ(s.Put(key, 1), api::OK);
    }
    ASSERT_EQ(ctx->Commit(false), api::OK);
}

// A child link of one table naming a cached page of another open table of
// the same cache is refused by reads and by the write-back: that node is not
// this tree's to read, move or seal.
TEST(Refs1WriteBack, AChildLinkIntoAnotherTablesPageIsRefused) {
    Volume v;
    CmsTrCtx1* ctx = v.w.ctx.get();
    Tree t(v.w, &v.device, &v.ckpt, nullptr);
    ASSERT_EQ(t.opened, api::OK);
    Sibling s(t, kRootPage + 1);
    ASSERT_EQ(s.opened, api::OK);
    ASSERT_NO_FATAL_FAILURE(FillBoth(ctx, t, s));
    ASSERT_GT(t.table->height, 0u);
    auto leafOf = [&](CmsBPlusTable1* table) {
        uint8_t k[8]{};
        CmsRow row{};
        CmsNodeRef1 ref{};
        EXPECT_EQ(table->FindAt(ctx, {8, k}, 0, &row, &ref, nullptr), api::OK);
        auto* node = static_cast<CmsNode1*>(ref.node);
        table->ReleaseNodeRef(ctx, &ref, false);
        return node;
    };
    const uint64_t own = leafOf(t.table)->page, foreign = leafOf(s.table)->page;
    ctx->Reset();
    ASSERT_NE(own, foreign);
    // The root's link to its first leaf names the other table's leaf.
    CmsNode1* root = t.cache.Lookup(t.container->RootPage());
    ASSERT_NE(root, nullptr);
    bool relinked = false;
    for (uint32_t at = 8; at + 8 <= REFS1_PAGE_BYTES && !relinked; at += 8)
        if (api::GetLe64(root->data + at) == own) {
            api::PutLe64(root->data + at, foreign);
            relinked = true;
        }
    ASSERT_TRUE(relinked);
    // A read through the link is refused too, not served the other table's row.
    uint8_t k[8]{};
    CmsRowBuffer out(&v.w.mm);
    EXPECT_EQ(t.table->Find(ctx, {8, k}, &out, 0, nullptr), REFS_DISK_CORRUPT);
    ctx->Reset();
    EXPECT_EQ(RefsWriteBackTable1(ctx, t.table, t.container, v.Params(&t.cache), nullptr), REFS_DISK_CORRUPT);
    ctx->Abort();
    ctx->Reset();
}

// A table let go while its changed nodes stay cached: the next table of the
// same tree reads and changes them as its own (no node names the gone table).
TEST(Refs1WriteBack, ANodeOfAReleasedTableServesTheNextTableOfItsTree) {
    Volume v;
    CmsTrCtx1* ctx = v.w.ctx.get();
    Tree t(v.w, &v.device, &v.ckpt, nullptr);
    ASSERT_EQ(t.opened, api::OK);
    constexpr uint64_t kKeys = 300;
    {
        Sibling s(t, kRootPage + 1);
        ASSERT_EQ(s.opened, api::OK);
        for (uint64_t key = 0; key < kKeys; ++key) ASSERT_EQ(s.Put(key, 1), api::OK);
        ASSERT_EQ(ctx->Commit(false), api::OK);
        ASSERT_GT(s.table->height, 0u);
    }
    // The gone table's memory is taken, so that the next table lies elsewhere.
    void* taken = v.w.mm.Alloc(sizeof(CmsBPlusTable1), 0);
    ASSERT_NE(taken, nullptr);
    api::IMemoryManager* mm = &v.w.mm;
    auto* container = UMemBased<CmsReferenced>::New<CmsCowRootContainer>(mm, &t.cache, nullptr, 0u, kRootPage + 1,
                                                                         uint8_t{2}, nullptr);
    ASSERT_NE(container, nullptr);
    auto* table = UMemBased<CmsReferenced>::New<CmsBPlusTable1>(mm, refs1test::U64Schema(), container, nullptr,
                                                                  uint64_t{0}, false);
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(table->Open(ctx, t.allocator, 0, true, 0, nullptr, false), api::OK);
    CmsRowBuffer out(mm);
    for (uint64_t key = 0; key < kKeys; ++key) {
        uint8_t k[8];
        api::PutLe64(k, key);
        ASSERT_EQ(table->Find(ctx, {8, k}, &out, 0, nullptr), api::OK) << key;
        const Bytes want = Value(key, 1);
        ASSERT_EQ(out.View().valueLength, kValue);
        EXPECT_EQ(std::memcmp(out.View().value, want.data(), kValue), 0) << key;
    }
    ctx->Reset();
    ctx->ReleaseTables();
    table->ForgetGroup();
    table->Release();
    container->Release();
    mm->Free(taken);
}

api::status_t Checkpoint(Volume& v, const Bytes& a, const Bytes& b) {
    CmsCheckpointContent1 content{};
    uint8_t roots[REFS1_CKPT_ROOTS][REFS1_ROOT_REF_BYTES]{};
    for (uint32_t i = 0; i < REFS1_CKPT_ROOTS; ++i) content.roots[i] = roots[i];
    content.roots[0] = a.data();
    content.roots[1] = b.data();
    return v.ckpt.Write(v.w.ctx.get(), REFS1_CKPT_WRITE_PAGE, content);
}

TEST(Refs1GroupCommit, WritesEveryTableOfTheGroupAndDissolvesIt) {
    Volume v;
    CmsTrCtx1* ctx = v.w.ctx.get();
    Tree t(v.w, &v.device, &v.ckpt, nullptr);
    ASSERT_EQ(t.opened, api::OK);
    Sibling s(t, kRootPage + 1);
    ASSERT_EQ(s.opened, api::OK);
    ASSERT_NO_FATAL_FAILURE(FillBoth(ctx, t, s));
    ASSERT_EQ(t.table->GroupMaster()->state->group, s.table->GroupMaster()->state->group);
    ASSERT_TRUE(t.table->registered && s.table->registered);

    uint32_t written = 0;
    ASSERT_EQ(RefsCommitGroup1(ctx, t.table, 0, v.Params(&t.cache), &written), api::OK);
    EXPECT_EQ(written, t.table->nodeCount + s.table->nodeCount + 2);
    EXPECT_EQ(v.device.writes.size(), written);
    EXPECT_FALSE(t.table->registered || s.table->registered);
    const Bytes a = t.Reference(), b = s.Reference();
    const std::set<uint64_t> pagesA = ExpectWalkerClean(v.device, a, 300);
    for (uint64_t page : ExpectWalkerClean(v.device, b, 300)) EXPECT_EQ(pagesA.count(page), 0u) << page;
    ASSERT_EQ(Checkpoint(v, a, b), api::OK);

    // Nothing changed since: the next commit writes nothing.
    const size_t writes = v.device.writes.size();
    ASSERT_EQ(RefsCommitGroup1(ctx, t.table, 0, v.Params(&t.cache), &written), api::OK);
    EXPECT_EQ(written, 0u);
    EXPECT_EQ(v.device.writes.size(), writes);
}

// Flags 2 without 1: the other tables are written and the group dissolved;
// the committing table's changed nodes stay unwritten for its own
// write-back, after which both trees walk clean on their own pages.
TEST(Refs1GroupCommit, DissolvingWithoutWritingTheCommittingTable) {
    Volume v;
    CmsTrCtx1* ctx = v.w.ctx.get();
    Tree t(v.w, &v.device, &v.ckpt, nullptr);
    ASSERT_EQ(t.opened, api::OK);
    Sibling s(t, kRootPage + 1);
    ASSERT_EQ(s.opened, api::OK);
    ASSERT_NO_FATAL_FAILURE(FillBoth(ctx, t, s));
    uint32_t written = 0;
    ASSERT_EQ(RefsCommitGroup1(ctx, t.table, REFS1_COMMIT_DISSOLVE, v.Params(&t.cache), &written), api::OK);
    EXPECT_EQ(written, s.table->nodeCount + 1);
    EXPECT_EQ(v.device.writes.size(), written);
    EXPECT_FALSE(t.table->registered || s.table->registered);
    const std::set<uint64_t> pagesB = ExpectWalkerClean(v.device, s.Reference(), 300);
    ASSERT_EQ(RefsWriteBackTable1(ctx, t.table, t.container, v.Params(&t.cache), &written), api::OK);
    EXPECT_EQ(written, t.table->nodeCount + 1);
    ASSERT_EQ(ctx->Commit(false), api::OK);
    for (uint64_t page : ExpectWalkerClean(v.device, t.Reference(), 300)) EXPECT_EQ(pagesB.count(page), 0u) << page;
}

// A failed page write: the commit answers it and keeps the group,
// checkpoints are refused until a later commit writes the tables whole, and
// the previous trees stay readable meanwhile.
TEST(Refs1GroupCommit, AFailedWriteIsAnsweredAndTheNextCommitMendsIt) {
    Volume v;
    CmsTrCtx1* ctx = v.w.ctx.get();
    Tree t(v.w, &v.device, &v.ckpt, nullptr);
    ASSERT_EQ(t.opened, api::OK);
    Sibling s(t, kRootPage + 1);
    ASSERT_EQ(s.opened, api::OK);
    ASSERT_NO_FATAL_FAILURE(FillBoth(ctx, t, s));
    ASSERT_EQ(RefsCommitGroup1(ctx, t.table, 0, v.Params(&t.cache), nullptr), api::OK);
    const Bytes a = t.Reference(), b = s.Reference();
    ASSERT_EQ(Checkpoint(v, a, b), api::OK);

    for (uint64_t key = 0; key < 300; key += 5) {
        ASSERT_EQ(t.Put(key, 2, true), api::OK);
        ASSERT_EQ(s.Put(key + 1000, 3), api::OK);
    }
    ASSERT_EQ(ctx->Commit(false), api::OK);
    v.device.failFromWrite = int(v.device.writes.size());
    EXPECT_EQ(RefsCommitGroup1(ctx, t.table, 0, v.Params(&t.cache), nullptr), api::ERR_WRITE);
    ctx->Abort();
    v.device.failFromWrite = -1;
    EXPECT_TRUE(t.table->registered && s.table->registered);
    const size_t writes = v.device.writes.size();
    EXPECT_EQ(Checkpoint(v, t.Reference(), s.Reference()), api::ERR_WRITE);
    EXPECT_EQ(v.device.writes.size(), writes);
    ExpectWalkerClean(v.device, a, 300);
    ExpectWalkerClean(v.device, b, 300);

    ASSERT_EQ(RefsCommitGroup1(ctx, t.table, 0, v.Params(&t.cache), nullptr), api::OK);
    const Bytes a2 = t.Reference(), b2 = s.Reference();
    ExpectWalkerClean(v.device, a2, 300);
    ExpectWalkerClean(v.device, b2, 360);
    EXPECT_EQ(Checkpoint(v, a2, b2), api::OK);
    std::set<uint64_t> changed;
    for (uint64_t key = 0; key < 300; key += 5) changed.insert(key);
    Tree back(v.w, &v.device, nullptr, a2.data());
    ASSERT_EQ(back.opened, api::OK);
    back.ExpectRows(300, 0, changed, 2);
}

// A registered table the write-back cannot place (its root row in another
// table is missing) fails the preparation: nothing is written, the group
// stays.
TEST(Refs1GroupCommit, AFailedPreparationWritesNothing) {
    Volume v;
    CmsTrCtx1* ctx = v.w.ctx.get();
    Tree t(v.w, &v.device, &v.ckpt, nullptr);
    ASSERT_EQ(t.opened, api::OK);
    for (uint64_t key = 0; key < 50; ++key) ASSERT_EQ(t.Put(key, 0, false), api::OK);
    api::IMemoryManager* mm = &v.w.mm;
    auto* inner = UMemBased<CmsReferenced>::New<CmsEmbeddedContainer>(mm, t.table, 512u, uint16_t{1});
    uint8_t key[8]{};
    api::PutLe64(key, 999999);
    ASSERT_EQ(inner->Init(key, 8), api::OK);
    auto* embedded = UMemBased<CmsReferenced>::New<CmsBPlusTable1>(mm, refs1test::U64Schema(), inner, t.table,
                                                                   uint64_t{0}, false);
    ASSERT_EQ(embedded->MarkDirty(ctx, 1), api::OK);
    ASSERT_TRUE(embedded->registered);
    ASSERT_EQ(ctx->Commit(false), api::OK);
    EXPECT_EQ(RefsCommitGroup1(ctx, t.table, 0, v.Params(&t.cache), nullptr), REFS_NOT_FOUND);
    EXPECT_TRUE(v.device.writes.empty());
    EXPECT_TRUE(t.table->registered && embedded->registered);
    ctx->Reset();
    ctx->ReleaseTables();
    t.table->ForgetGroup();
    embedded->Release();
    inner->Release();
}

// A table kept in a row of another table of the group is written first:
// the parent, written after it, carries the row with the child's new root,
// so both read back from the device alone.
TEST(Refs1GroupCommit, ATableInARowIsWrittenBeforeItsParent) {
    Volume v;
    CmsTrCtx1* ctx = v.w.ctx.get();
    api::IMemoryManager* mm = &v.w.mm;
    Tree t(v.w, &v.device, &v.ckpt, nullptr);
    ASSERT_EQ(t.opened, api::OK);
    for (uint64_t key = 0; key < 50; ++key) ASSERT_EQ(t.Put(key, 0, false), api::OK);
    CmsSchemaDesc1 childSchema = refs1test::U64Schema();
    childSchema.rootArea = 512;
    uint8_t rowKey[8];
    api::PutLe64(rowKey, 999999);
    auto child = [&](CmsBPlusTable1* parent, CmsEmbeddedContainer** inner) {
        *inner = UMemBased<CmsReferenced>::New<CmsEmbeddedContainer>(mm, parent, 512u, uint16_t{1});
        EXPECT_EQ((*inner)->Init(rowKey, 8), api::OK);
        return UMemBased<CmsReferenced>::New<CmsBPlusTable1>(mm, childSchema, *inner, parent, uint64_t{0}, false);
    };
    CmsEmbeddedContainer* inner = nullptr;
    CmsBPlusTable1* c = child(t.table, &inner);
    // Its pages come from the parent's allocator.
    ASSERT_EQ(c->OpenOrCreate(ctx, false, t.allocator), api::OK);
    for (uint64_t i = 0; i < 300; ++i) {
        uint8_t k[8], value[24]{};
        api::PutLe64(k, i);
        value[0] = uint8_t(i + 1);
        ASSERT_EQ(c->Insert(ctx, {8, k, sizeof(value), value}, 50, 0, nullptr, nullptr), api::OK) << i;
    }
    ASSERT_EQ(ctx->Commit(false), api::OK);
    ASSERT_GT(c->height, 0u) << "the child has pages of its own";
    ASSERT_TRUE(c->registered && t.table->registered);
    uint32_t written = 0;
    ASSERT_EQ(RefsCommitGroup1(ctx, t.table, 0, v.Params(&t.cache), &written), api::OK);
    EXPECT_GT(written, t.table->nodeCount);
    const Bytes a = t.Reference();
    ctx->Reset();
    ctx->ReleaseTables();
    c->ForgetGroup();
    c->Release();
    inner->Release();

    // From the device alone: the parent's rows and, in its row, the child.
    Tree back(v.w, &v.device, nullptr, a.data());
    ASSERT_EQ(back.opened, api::OK);
    back.ExpectRows(50, 0, {}, 0);
    CmsBPlusTable1* again = child(back.table, &inner);
    ASSERT_EQ(again->OpenOrCreate(ctx, true, back.allocator), api::OK);
    for (uint64_t i = 0; i < 300; ++i) {
        uint8_t k[8];
        api::PutLe64(k, i);
        CmsRowBuffer row(mm);
        ASSERT_EQ(again->Find(ctx, {8, k}, &row, 0, nullptr), api::OK) << i;
        ASSERT_GE(row.View().valueLength, 1u);
        EXPECT_EQ(row.View().value[0], uint8_t(i + 1)) << i;
    }
    ctx->Reset();
    ctx->ReleaseTables();
    again->ForgetGroup();
    again->Release();
    inner->Release();
}

// Rounds of both tables rewritten, one group commit and a checkpoint naming
// both; the reference pairs of the checkpoints that succeeded, with their
// versions; stops at the first failure.
struct GroupRound {
    Bytes a, b;
    uint8_t version;
};

std::vector<GroupRound> GroupRounds(Volume& v) {
    std::vector<GroupRound> done;
    CmsTrCtx1* ctx = v.w.ctx.get();
    Tree t(v.w, &v.device, &v.ckpt, nullptr);
    Sibling s(t, kRootPage + 1);
    EXPECT_EQ(t.opened, api::OK);
    EXPECT_EQ(s.opened, api::OK);
    for (uint8_t round = 0; round < 3; ++round) {
        for (uint64_t key = 0; key < kSweepRows; ++key)
            if (t.Put(key, round, round > 0) || s.Put(key, round, round > 0)) return done;
        if (ctx->Commit(false)) return done;
        if (RefsCommitGroup1(ctx, t.table, 0, v.Params(&t.cache), nullptr)) return done;
        const Bytes a = t.Reference(), b = s.Reference();
        if (Checkpoint(v, a, b)) return done;
        done.push_back({a, b, round});
    }
    return done;
}

// A device failing from every write on in turn: the newest checkpoint on
// the disk names the pair of trees of the last whole round, both whole.
TEST(Refs1GroupCommit, AFailingWriteLeavesTheLastCheckpointWhole) {
    size_t total = 0;
    {
        Volume v(512);
        ASSERT_EQ(GroupRounds(v).size(), 3u);
        total = v.device.writes.size();
    }
    for (size_t k = 0; k < total; ++k) {
        if (!testsupport::Picked(k, total, 8)) continue;
        SCOPED_TRACE(k);
        Volume v(512);
        v.device.failFromWrite = int(k);
        const auto done = GroupRounds(v);
        v.device.failFromWrite = -1;
        CmsCheckpointView1 views[2]{};
        Bytes pages[2];
        const int newest = NewestCheckpoint(v, views, pages);
        if (done.empty()) {
            EXPECT_EQ(newest, -1);
            continue;
        }
        ASSERT_GE(newest, 0);
        for (uint32_t i = 0; i < 2; ++i) {
            const Bytes ref(views[newest].roots[i], views[newest].roots[i] + REFS1_ROOT_REF_BYTES);
            ASSERT_EQ(ref, i ? done.back().b : done.back().a);
            ExpectWalkerClean(v.device, ref, kSweepRows);
            Tree back(v.w, &v.device, nullptr, ref.data());
            ASSERT_EQ(back.opened, api::OK);
            back.ExpectRows(kSweepRows, done.back().version, {}, 0);
        }
    }
}

} // namespace

// ReFS node buffers: acquisition through the node hash over a memory device
// holding a real page, references, pins, copies and release.
#include <cstring>
#include <string>
#include <vector>
#include <gtest/gtest.h>
#include "api/byteorder.h"
#include "core/memmgr.h"
#include "fslib/crc.h"
#include "fslib/refsnodecache.h"
#include "fslib/refsnoderead.h"
#include "fslib/refsstatus.h"
#include "refs_page_fixture.h"
#include "wholefile.h"

namespace {

using Bytes = std::vector<uint8_t>;
using namespace VORN;

class RefsNodeCacheTest : public RefsPageFixture {
protected:
    void SetUp() override {
        RefsPageFixture::SetUp();
        if (!Ready()) return;
        cache = std::make_unique<CmsNodeCache>(&volume);
        ASSERT_EQ(cache->Init(), api::OK);
        request.identity[1] = 0x600;
        request.generation = 5;
        request.level = 0xF9;
    }
    void TearDown() override { cache.reset(); }

    std::unique_ptr<CmsNodeCache> cache;
    RefsNodeRequest request{};
    uint32_t pins = 0;
};

TEST_F(RefsNodeCacheTest, AcquireVerifiesOnceAndReleaseFrees) {
    CmsNode* a = nullptr;
    ASSERT_EQ(cache->Acquire(request, where, 0, &ref, &pins, &a), api::OK);
    EXPECT_EQ(a->refs, 1u);
    EXPECT_EQ(pins, 1u);
    EXPECT_EQ(a->flags & (REFS_NODE_DATA | REFS_NODE_VERIFIED), REFS_NODE_DATA | REFS_NODE_VERIFIED);
    EXPECT_EQ(std::memcmp(a->data, page.data(), page.size()), 0);
    // Its four adjacent clusters in one read.
    EXPECT_EQ(dev->reads, (std::vector<std::pair<uint64_t, uint64_t>>{{4 * 4096, 4 * 4096}}));
    CmsNode* b = nullptr;
    ASSERT_EQ(cache->Acquire(request, where, 0, &ref, &pins, &b), api::OK);
    EXPECT_EQ(b, a);
    EXPECT_EQ(a->refs, 2u);
    EXPECT_EQ(dev->reads.size(), 1u); // cached and verified: not read again
    cache->Release(a, &pins, REFS_RELEASE_PIN | REFS_RELEASE_REF);
    EXPECT_EQ(cache->Count(), 1u);
    cache->Release(a, &pins, REFS_RELEASE_PIN | REFS_RELEASE_REF);
    EXPECT_EQ(pins, 0u);
    EXPECT_EQ(cache->Count(), 0u);
}

TEST_F(RefsNodeCacheTest, RefusalsLeaveNoReference) {
    CmsNode* n = nullptr;
    EXPECT_EQ(cache->Acquire(request, where, REFS_ACQUIRE_CACHED, &ref, &pins, &n), REFS_STALE);
    EXPECT_EQ(cache->Acquire(request, where, REFS_ACQUIRE_CACHED_MOVED, &ref, &pins, &n), REFS_MOVED);
    EXPECT_EQ(cache->Count(), 0u);
    // A damaged page: nothing stays behind.
    dev->Memory()[5 * 4096 + 9] ^= 1;
    EXPECT_EQ(cache->Acquire(request, where, 0, &ref, &pins, &n), api::ERR_INCONSISTENT);
    EXPECT_EQ(n, nullptr);
    EXPECT_EQ(cache->Count(), 0u);
    EXPECT_EQ(pins, 0u);
    dev->Memory()[5 * 4096 + 9] ^= 1;
    volume.metadataOff = true;
    EXPECT_EQ(cache->Acquire(request, where, 0, &ref, &pins, &n), REFS_VOLUME_FAILED);
    volume.metadataOff = false;

    CmsNode* held = nullptr;
    ASSERT_EQ(cache->Acquire(request, where, 0, &ref, &pins, &held), api::OK);
    struct Case {
        const char* what;
        void (*spoil)(CmsNode*, RefsNodeRequest*);
        api::status_t expect;
    };
    const Case cases[] = {
        {"stale", [](CmsNode* x, RefsNodeRequest*) { x->flags |= REFS_NODE_STALE; }, REFS_STALE},
        {"moved in this generation", [](CmsNode* x, RefsNodeRequest*) { x->movedAway = 5; }, REFS_STALE},
        {"other identity", [](CmsNode*, RefsNodeRequest* r) { r->identity[1] = 0x601; }, REFS_STALE},
        {"left the hash", [](CmsNode* x, RefsNodeRequest*) { x->flags |= REFS_NODE_UNHASHED; }, REFS_COPY_NOT_NEWER},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CmsNode saved = *held;
        RefsNodeRequest r = request;
        c.spoil(held, &r);
        EXPECT_EQ(cache->Acquire(r, where, 0, &ref, &pins, &n), c.expect);
        EXPECT_EQ(held->refs, 1u);
        EXPECT_EQ(pins, 1u);
        held->flags = saved.flags;
        held->movedAway = saved.movedAway;
    }
    cache->Release(held, &pins, REFS_RELEASE_PIN | REFS_RELEASE_REF);
    EXPECT_EQ(cache->Count(), 0u);
}

TEST_F(RefsNodeCacheTest, NewerCopiesAndNewNodes) {
    CmsNode* old = nullptr;
    request.generation = 1;
    ASSERT_EQ(cache->Acquire(request, where, 0, &ref, &pins, &old), api::OK);
    // A newer copy for generation 3, outside the hash.
    auto* copy = static_cast<CmsNode*>(mm.Alloc(sizeof(CmsNode), api::MEM_ZERO));
    *copy = *old;
    copy->data = nullptr;
    copy->refs = 1;
    copy->generation = 3;
    copy->flags = REFS_NODE_VERIFIED | REFS_NODE_UNHASHED;
    copy->older = old;
    old->newer = copy;
    CmsNode* n = nullptr;
    request.generation = 2; // the copy is too new for it
    ASSERT_EQ(cache->Acquire(request, where, REFS_ACQUIRE_NEWEST, &ref, &pins, &n), api::OK);
    EXPECT_EQ(n, old);
    cache->Release(n, &pins, REFS_RELEASE_PIN | REFS_RELEASE_REF);
    request.generation = 5;
    EXPECT_EQ(cache->Acquire(request, where, 0, &ref, &pins, &n), REFS_COPY_NOT_NEWER);
    EXPECT_EQ(old->refs, 1u);
    ASSERT_EQ(cache->Acquire(request, where, REFS_ACQUIRE_NEWEST, &ref, &pins, &n), REFS_COPY_NOT_NEWER);
    // (the copy has left the hash; following it is refused too)
    EXPECT_EQ(copy->refs, 1u);
    EXPECT_EQ(old->refs, 1u);
    // With its link, the old buffer stays cached without references.
    cache->Release(old, &pins, REFS_RELEASE_PIN | REFS_RELEASE_REF);
    EXPECT_EQ(cache->Count(), 1u);
    EXPECT_EQ(old->dead, 0);
    old->newer = nullptr;
    copy->older = nullptr;
    cache->Release(copy, &pins, REFS_RELEASE_REF); // outside the hash: freed at once

    // A new node is not read: its header is filled.
    RefsNodeLocation fresh = where;
    for (uint64_t i = 0; i < 4; ++i) fresh.addresses[i] = 0x9000 + i;
    const size_t reads = dev->reads.size();
    ASSERT_EQ(cache->Acquire(request, fresh, REFS_ACQUIRE_NEW, nullptr, &pins, &n), api::OK);
    EXPECT_EQ(dev->reads.size(), reads);
    EXPECT_EQ(n->flags & 0x2000180u, 0x2000180u);
    RefsBlockHeader h;
    ASSERT_TRUE(RefsReadBlockHeader(n->data, 80, &h));
    EXPECT_EQ(h.addresses[0], 0x9000u);
    EXPECT_EQ(h.identity[1], 0x600u);
    // A static node only loses references.
    n->flags |= REFS_NODE_STATIC;
    cache->Release(n, &pins, REFS_RELEASE_PIN | REFS_RELEASE_REF);
    EXPECT_EQ(cache->Find(0x9000), n);
    EXPECT_EQ(n->refs, 0u);
}

// A new place handed out on clusters a cached buffer still lies on is
// refused: the cache would give the new node the old one's buffer (or two
// nodes would write over each other on disk), also where the buffer is
// fragmented and starts far from the new place. Next to it, or once the old
// buffer is gone, a new place is taken.
TEST_F(RefsNodeCacheTest, NewPlaceOnALiveBufferIsRefused) {
    CmsNode* old = nullptr;
    ASSERT_EQ(cache->Acquire(request, where, 0, &ref, &pins, &old), api::OK);
    auto at = [&](uint64_t first) {
        RefsNodeLocation l = where;
        for (uint64_t i = 0; i < 4; ++i) l.addresses[i] = l.physical[i] = first + i;
        return l;
    };
    // A fragmented buffer: two clusters at 0x30000, two at 0x40000.
    RefsNodeLocation apart = at(0x30000);
    apart.addresses[2] = apart.physical[2] = 0x40000;
    apart.addresses[3] = apart.physical[3] = 0x40001;
    CmsNode* far = nullptr;
    ASSERT_EQ(cache->Acquire(request, apart, REFS_ACQUIRE_NEW, nullptr, &pins, &far), api::OK);
    struct Case {
        const char* what;
        RefsNodeLocation place;
        api::status_t expected;
    };
    RefsNodeLocation split = at(0x20000);
    split.addresses[2] = where.addresses[3];   // a fragmented place meeting its last cluster
    const Case cases[] = {
        {"the same place", where, REFS_DISK_CORRUPT},
        {"overlapping its end", at(0x13A03), REFS_DISK_CORRUPT},
        {"overlapping its start", at(0x139FD), REFS_DISK_CORRUPT},
        {"one cluster of a fragmented place", split, REFS_DISK_CORRUPT},
        {"the far half of a fragmented buffer", at(0x40000), REFS_DISK_CORRUPT},
        {"right behind the fragmented buffer", at(0x40002), api::OK},
        {"right behind it", at(0x13A04), api::OK},
        {"right before it", at(0x139FC), api::OK},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CmsNode* n = nullptr;
        const uint32_t before = pins;
        ASSERT_EQ(cache->Acquire(request, c.place, REFS_ACQUIRE_NEW, nullptr, &pins, &n), c.expected);
        if (c.expected != api::OK) {
            EXPECT_EQ(n, nullptr);
            EXPECT_EQ(pins, before);
            EXPECT_EQ(old->refs, 1u);
            EXPECT_EQ(cache->Find(where.addresses[0]), old);
            continue;
        }
        ASSERT_NE(n, nullptr);
        EXPECT_NE(n, old);
        cache->Release(n, &pins, REFS_RELEASE_PIN | REFS_RELEASE_REF);
    }
    cache->Release(old, &pins, REFS_RELEASE_PIN | REFS_RELEASE_REF);
    cache->Release(far, &pins, REFS_RELEASE_PIN | REFS_RELEASE_REF);
    ASSERT_EQ(cache->Count(), 0u);
    CmsNode* n = nullptr;
    ASSERT_EQ(cache->Acquire(request, where, REFS_ACQUIRE_NEW, nullptr, &pins, &n), api::OK);
    cache->Release(n, &pins, REFS_RELEASE_PIN | REFS_RELEASE_REF);
    EXPECT_EQ(pins, 0u);
}

// Fragmented buffers are kept on a list of their own while they live: each
// one's far half stays refused whichever others go, and is taken once its
// own buffer is gone or has left the hash.
TEST_F(RefsNodeCacheTest, FragmentedBuffersGuardTheirClustersUntilTheyGo) {
    auto apart = [&](uint64_t first, uint64_t far) {
        RefsNodeLocation l = where;
        for (uint64_t i = 0; i < 4; ++i) l.addresses[i] = l.physical[i] = (i < 2 ? first : far - 2) + i;
        return l;
    };
    auto at = [&](uint64_t first) { return apart(first, first + 2); };
    CmsNode* held[3] = {};
    for (uint64_t k = 0; k < 3; ++k)
        ASSERT_EQ(cache->Acquire(request, apart(0x30000 + 0x100 * k, 0x40000 + 0x100 * k), REFS_ACQUIRE_NEW, nullptr,
                                 &pins, &held[k]),
                  api::OK);
    auto take = [&](uint64_t k) {
        CmsNode* n = nullptr;
        const api::status_t st = cache->Acquire(request, at(0x40000 + 0x100 * k), REFS_ACQUIRE_NEW, nullptr, &pins, &n);
        if (n) cache->Release(n, &pins, REFS_RELEASE_PIN | REFS_RELEASE_REF);
        return st;
    };
    // The middle of the list goes, then its head; the last is marked stale.
    cache->Release(held[1], &pins, REFS_RELEASE_PIN | REFS_RELEASE_REF);
    EXPECT_EQ(take(0), REFS_DISK_CORRUPT);
    EXPECT_EQ(take(1), api::OK);
    EXPECT_EQ(take(2), REFS_DISK_CORRUPT);
    cache->Release(held[2], &pins, REFS_RELEASE_PIN | REFS_RELEASE_REF);
    EXPECT_EQ(take(0), REFS_DISK_CORRUPT);
    EXPECT_EQ(take(2), api::OK);
    cache->MarkStale(held[0]);
    EXPECT_EQ(take(0), api::OK);
    cache->Release(held[0], &pins, REFS_RELEASE_PIN | REFS_RELEASE_REF);
    EXPECT_EQ(cache->Count(), 0u);
    EXPECT_EQ(pins, 0u);
}

TEST_F(RefsNodeCacheTest, StaleMarksAndChangeNotes) {
    CmsNode* a = nullptr;
    ASSERT_EQ(cache->Acquire(request, where, 0, &ref, &pins, &a), api::OK);
    a->flags |= REFS_NODE_DATA_CHECKSUMS;
    a->writePin = 5;
    cache->MarkStale(a);
    EXPECT_EQ(cache->Find(0x13A00), nullptr);
    EXPECT_EQ(a->flags & 0x2412000u, 0x2412000u);
    EXPECT_EQ(a->writePin, 0u);
    EXPECT_EQ(a->changes[0], 1u);
    CmsNode* n = nullptr;
    // Gone from the hash: a cached-only request finds nothing.
    EXPECT_EQ(cache->Acquire(request, where, REFS_ACQUIRE_CACHED, &ref, &pins, &n), REFS_STALE);
    // Outside the hash the last release frees it.
    cache->Release(a, &pins, REFS_RELEASE_PIN | REFS_RELEASE_REF);
    EXPECT_EQ(pins, 0u);

    CmsNode x{}, y{};
    x.older = &y;
    y.newer = &x;
    x.flags = REFS_NODE_UNHASHED | REFS_NODE_COW_PENDING;
    cache->UnlinkOlderCopy(&x);
    EXPECT_EQ(x.older, nullptr);
    EXPECT_EQ(y.newer, nullptr);
    EXPECT_EQ(x.flags & REFS_NODE_COW_PENDING, 0u);
    EXPECT_EQ(y.changes[1], 1u);
    EXPECT_EQ(x.changes[1], 2u); // the unlink and the stale mark
    x.newer = &y;
    y.older = &x;
    CmsNodeCache::NoteChange(&x, &y, 1);
    EXPECT_EQ(x.newer, &y);
    EXPECT_EQ(y.changes[0], 1u);
    CmsNodeCache::NoteChange(&x, &y, 4);
    EXPECT_EQ(x.newer, nullptr);
    EXPECT_EQ(y.older, nullptr);
    EXPECT_EQ(y.changes[0], 1u);
    EXPECT_EQ(y.changes[1], 3u);
}

} // namespace

namespace {

TEST(RefsNodeMatch, GenerationsTranslateBetweenTablesOfOneChain) {
    struct Case {
        const char* what;
        uint64_t movedAway, writePin, requestGeneration, requestTable, nodeTable;
        bool reference, write;
    };
    const Case cases[] = {
        {"same table, same generation", 7, 7, 7, 9, 9, true, true},
        {"same table, other generation", 7, 7, 6, 9, 9, false, false},
        {"0 is the node table's own", 9, 9, 0, 5, 9, true, true},
        {"node table ahead by 3", 10, 10, 7, 20, 23, true, true},
        {"node table behind by 3", 4, 4, 7, 23, 20, true, true},
        {"untranslated generation misses", 7, 7, 7, 20, 23, false, false},
        {"never moved, pin below 2", 0, 1, 1, 9, 9, false, false},
        // Past 32 bits nothing is cut short on the way.
        {"past 32 bits, same table", 1ull << 32 | 7, 1ull << 32 | 7, 1ull << 32 | 7, 9, 9, true, true},
        {"node table ahead past 32 bits", 1ull << 32 | 10, 1ull << 32 | 10, 7, 20, 1ull << 32 | 23, true, true},
        {"low 32 bits alone miss", 7, 7, 1ull << 32 | 7, 9, 9, false, false},
        {"never moved matches no request", 0, 0, 0, 0, 0, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CmsNode node{};
        node.movedAway = c.movedAway;
        node.writePin = c.writePin;
        RefsNodeRequest request{};
        request.generation = c.requestGeneration;
        EXPECT_EQ(CmsNodeCache::MatchesReference(&node, request, c.requestTable, c.nodeTable), c.reference);
        EXPECT_EQ(CmsNodeCache::MatchesWriteGeneration(&node, request, c.requestTable, c.nodeTable), c.write);
    }
    CmsNode node{};
    node.writePin = 5;
    EXPECT_TRUE(CmsNodeCache::MatchesWriteGenerationOf(&node, 5, 9));
    EXPECT_TRUE(CmsNodeCache::MatchesWriteGenerationOf(&node, 0, 5));
    EXPECT_FALSE(CmsNodeCache::MatchesWriteGenerationOf(&node, 0, 6));
    node.writePin = 1;
    EXPECT_FALSE(CmsNodeCache::MatchesWriteGenerationOf(&node, 1, 1));
}

} // namespace

namespace {

TEST_F(RefsNodeCacheTest, DataChecksumsOncePerWrite) {
    CmsNode* n = nullptr;
    ASSERT_EQ(cache->Acquire(request, where, 0, &ref, &pins, &n), api::OK);
    EXPECT_EQ(cache->ComputeDataChecksums(n, 3), REFS_INVALID_PARAMETER);
    EXPECT_EQ(n->flags & REFS_NODE_DATA_CHECKSUMS, 0u);
    // CRC-64 per 16 KiB: the one value is the checksum the owning volume
    // stored in the page's reference.
    ASSERT_EQ(cache->ComputeDataChecksums(n, 2), api::OK);
    EXPECT_EQ(api::GetLe64(n->dataChecksums), 0x3F1C7F8CACD27211ull);
    EXPECT_EQ(api::GetLe64(n->dataChecksums), api::GetLe64(ref.values));
    // Computed once: a later change of the block leaves the values alone.
    n->data[100] ^= 1;
    ASSERT_EQ(cache->ComputeDataChecksums(n, 2), api::OK);
    EXPECT_EQ(api::GetLe64(n->dataChecksums), 0x3F1C7F8CACD27211ull);
    n->data[100] ^= 1;
    // CRC-32C per 4 KiB: four values.
    n->flags &= ~REFS_NODE_DATA_CHECKSUMS;
    ASSERT_EQ(cache->ComputeDataChecksums(n, 1), api::OK);
    for (uint32_t i = 0; i < 4; ++i)
        EXPECT_EQ(api::GetLe32(n->dataChecksums + 4 * i), uint32_t(Crc32cSliced(page.data() + 4096 * i, 4096))) << i;
    // A block with more values than the node keeps.
    n->flags &= ~REFS_NODE_DATA_CHECKSUMS;
    volume.clusterShift = 16;
    EXPECT_EQ(cache->ComputeDataChecksums(n, 1), REFS_NOT_SUPPORTED);
    volume.clusterShift = 12;
    cache->Release(n, &pins, REFS_RELEASE_PIN | REFS_RELEASE_REF);
}

// The owning table, its allocator and the container table as the node read
// sees them: runs handed out in order, physical addresses equal to the
// virtual ones below 0x1000 and 0x1000 lower above.
struct Host : CmsNodeHost {
    api::status_t MarkDirty(CmsTrCtx*, void*) override {
        ++dirty;
        return dirtyAnswer;
    }
    api::status_t AllocateRuns(CmsTrCtx*, void*, RefsNodeRun runs[3], uint32_t* count) override {
        ++allocations;
        if (allocateAnswer) return allocateAnswer;
        *count = static_cast<uint32_t>(give.size());
        for (size_t i = 0; i < give.size(); ++i) runs[i] = give[i];
        return api::OK;
    }
    api::status_t Translate(CmsTrCtx*, void*, RefsNodeLocation* w) override {
        for (int i = 0; i < 4; ++i) w->physical[i] = w->addresses[i] >= 0x1000 ? w->addresses[i] - 0x1000 : 0;
        return api::OK;
    }
    void AccountPendingRuns(CmsNode*) override { ++pending; }
    uint8_t DataChecksumKind(void*) const override { return checksumKind; }
    std::vector<RefsNodeRun> give{{0x1008, 2}, {0x100A, 2}};
    uint8_t checksumKind = 0;
    api::status_t dirtyAnswer = api::OK, allocateAnswer = api::OK;
    int dirty = 0, allocations = 0, pending = 0;
};

TEST_F(RefsNodeCacheTest, ReadNodePlacesANewNodeAndRollbackForgetsIt) {
    Host host;
    CmsTrCtx tr(&mm, &volume, cache.get());
    RefsNodeLocation none{};
    none.clusters = 4;
    none.identity[1] = 0x600;
    uint8_t* data = nullptr;
    CmsNode* node = nullptr;
    ASSERT_EQ(RefsReadNode(&tr, cache.get(), &host, request, 0, none, REFS_READ_NODE_CHANGE, nullptr, &data, &node),
              api::OK);
    EXPECT_EQ(host.dirty, 1);
    const uint64_t placed[4] = {0x1008, 0x1009, 0x100A, 0x100B};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(node->where.addresses[i], placed[i]);
        EXPECT_EQ(node->where.physical[i], placed[i] - 0x1000);
        EXPECT_EQ(api::GetLe64(data + 32 + 8 * i), placed[i]);
    }
    EXPECT_EQ(api::GetLe32(data), 0x2B42534Du);
    EXPECT_EQ(node->writePin, request.generation);
    EXPECT_TRUE(node->flags & REFS_NODE_NEW);
    cache->Release(node, &tr.pins, REFS_RELEASE_PIN | REFS_RELEASE_REF);
    EXPECT_EQ(tr.End(), api::OK);                      // rollback: the node is stale and gone
    EXPECT_EQ(cache->Find(0x1008), nullptr);

    // A node short of clusters is refused before anything is made.
    host.give = {{0x1008, 2}};
    EXPECT_EQ(RefsReadNode(&tr, cache.get(), &host, request, 1, none, 0, nullptr, &data, &node), REFS_DISK_FULL);
    EXPECT_EQ(host.dirty, 1);                          // a request flag byte keeps the table as it is
    EXPECT_EQ(node, nullptr);
}

TEST_F(RefsNodeCacheTest, ReadNodeCopiesOnFirstUpdateOnly) {
    Host host;
    host.give = {{0x1500, 4}};
    CmsTrCtx tr(&mm, &volume, cache.get());
    const uint32_t update = REFS_ACQUIRE_FOR_UPDATE | REFS_READ_NODE_UPDATE;
    uint8_t* data = nullptr;
    CmsNode* node = nullptr;
    ASSERT_EQ(RefsReadNode(&tr, cache.get(), &host, request, 0, where, update, &ref, &data, &node), api::OK);
    CmsNode* copy = node->newer;
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->older, node);
    EXPECT_EQ(data, copy->data);
    EXPECT_EQ(std::memcmp(data + 80, page.data() + 80, page.size() - 80), 0);
    EXPECT_EQ(api::GetLe64(data + 32), 0x1500u);        // its own header
    EXPECT_EQ(api::GetLe64(data + 64 + 8), 0x600u);
    EXPECT_EQ(copy->writePin, request.generation);
    EXPECT_EQ(node->flags & (REFS_NODE_COW_PENDING | REFS_NODE_UPDATE_PIN), 0u);   // toggled off by the copy
    EXPECT_TRUE(node->flags & REFS_NODE_PENDING_RUNS);
    EXPECT_EQ(host.pending, 1);
    EXPECT_EQ(std::memcmp(node->data, page.data(), page.size()), 0);   // the old buffer stays as read

    // The same generation reads the copy again without moving it twice.
    uint8_t* again = nullptr;
    CmsNode* second = nullptr;
    ASSERT_EQ(RefsReadNode(&tr, cache.get(), &host, request, 0, where, update, &ref, &again, &second), api::OK);
    EXPECT_EQ(again, copy->data);
    EXPECT_EQ(host.allocations, 1);
    cache->Release(second, &tr.pins, REFS_RELEASE_PIN | REFS_RELEASE_REF);
    cache->Release(node, &tr.pins, REFS_RELEASE_PIN | REFS_RELEASE_REF);

    // The copy was made under a savepoint released at once: its record is
    // the transaction's, and the commit keeps it.
    EXPECT_NE(tr.UndoHead(), nullptr);
    ASSERT_EQ(tr.Commit(), api::OK);
    EXPECT_EQ(tr.End(), api::OK);
    ASSERT_NE(cache->Find(0x13A00), nullptr);
    EXPECT_EQ(cache->Find(0x13A00)->newer, copy);
    EXPECT_EQ(cache->Find(0x1500), copy);
}

// The first copy of a node at a container place takes the checksums of
// what the old place holds; tables at disk clusters take none.
TEST_F(RefsNodeCacheTest, ReadNodeCopyTakesTheOldPlacesChecksums) {
    for (const uint8_t kind : {0, 1, 2}) {
        SCOPED_TRACE(int(kind));
        cache = std::make_unique<CmsNodeCache>(&volume);
        ASSERT_EQ(cache->Init(), api::OK);
        Host host;
        host.give = {{0x1500, 4}};
        host.checksumKind = kind;
        CmsTrCtx tr(&mm, &volume, cache.get());
        uint8_t* data = nullptr;
        CmsNode* node = nullptr;
        ASSERT_EQ(RefsReadNode(&tr, cache.get(), &host, request, 0, where,
                               REFS_ACQUIRE_FOR_UPDATE | REFS_READ_NODE_UPDATE, &ref, &data, &node),
                  api::OK);
        ASSERT_NE(node->newer, nullptr);
        // The copy is changed; the old buffer's values still describe the old place.
        data[200] ^= 0xFF;
        if (kind == 0) {
            EXPECT_EQ(node->flags & REFS_NODE_DATA_CHECKSUMS, 0u);
        } else if (kind == 2) {
            // CRC-64 per 16 KiB: the value the volume's writer stored in the page's reference.
            ASSERT_TRUE(node->flags & REFS_NODE_DATA_CHECKSUMS);
            EXPECT_EQ(api::GetLe64(node->dataChecksums), api::GetLe64(ref.values));
        } else {
            ASSERT_TRUE(node->flags & REFS_NODE_DATA_CHECKSUMS);
            for (uint32_t i = 0; i < 4; ++i)
                EXPECT_EQ(api::GetLe32(node->dataChecksums + 4 * i), uint32_t(Crc32cSliced(page.data() + 4096 * i, 4096)))
                    << i;
        }
        EXPECT_EQ(node->newer->flags & REFS_NODE_DATA_CHECKSUMS, 0u);   // the copy's are taken when it is copied
        cache->Release(node, &tr.pins, REFS_RELEASE_PIN | REFS_RELEASE_REF);
        EXPECT_EQ(tr.End(), api::OK);
    }
}

TEST_F(RefsNodeCacheTest, ReadNodeCopyWithoutSavepointRollsBack) {
    Host host;
    host.give = {{0x1500, 4}};
    CmsTrCtx tr(&mm, &volume, cache.get());
    for (int i = 0; i < 8; ++i) ASSERT_NE(tr.CreateSavepoint(false), nullptr);   // none left for the read
    uint8_t* data = nullptr;
    CmsNode* node = nullptr;
    ASSERT_EQ(RefsReadNode(&tr, cache.get(), &host, request, 0, where, REFS_ACQUIRE_FOR_UPDATE, &ref, &data, &node),
              api::OK);
    ASSERT_NE(node->newer, nullptr);
    cache->Release(node, &tr.pins, REFS_RELEASE_PIN | REFS_RELEASE_REF);
    // End drops the copy; the node read from disk is current again.
    EXPECT_EQ(tr.End(), api::OK);
    EXPECT_EQ(cache->Find(0x1500), nullptr);
    EXPECT_EQ(tr.pins, 0u);
    CmsNode* back = nullptr;
    ASSERT_EQ(cache->Acquire(request, where, 0, &ref, &pins, &back), api::OK);
    EXPECT_EQ(back->newer, nullptr);
    EXPECT_EQ(back->flags & (REFS_NODE_STALE | REFS_NODE_COW_PENDING | REFS_NODE_UPDATE_PIN), 0u);
    EXPECT_EQ(std::memcmp(back->data, page.data(), page.size()), 0);
    cache->Release(back, &pins, REFS_RELEASE_PIN | REFS_RELEASE_REF);
}

TEST_F(RefsNodeCacheTest, ReadNodeFailuresKeepNothing) {
    struct Case {
        const char* name;
        api::status_t dirty, allocate, expect;
    } cases[] = {
        {"table cannot be marked dirty", REFS_LOG_FULL, api::OK, REFS_LOG_FULL},
        {"no clusters for the copy", api::OK, REFS_DISK_FULL, REFS_DISK_FULL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Host host;
        host.dirtyAnswer = c.dirty;
        host.allocateAnswer = c.allocate;
        CmsTrCtx tr(&mm, &volume, cache.get());
        uint8_t* data = nullptr;
        CmsNode* node = nullptr;
        EXPECT_EQ(RefsReadNode(&tr, cache.get(), &host, request, 0, where,
                               REFS_ACQUIRE_FOR_UPDATE | REFS_READ_NODE_UPDATE, &ref, &data, &node),
                  c.expect);
        EXPECT_EQ(node, nullptr);
        EXPECT_EQ(tr.pins, 0u);
        EXPECT_EQ(cache->Find(0x13A00), nullptr);       // no reference left: released and freed
        EXPECT_EQ(tr.End(), api::OK);
    }
}

} // namespace

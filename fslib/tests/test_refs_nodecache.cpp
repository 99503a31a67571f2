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
#include "fslib/refsstatus.h"
#include "imagedevice.h"
#include "wholefile.h"

namespace {

using Bytes = std::vector<uint8_t>;
using namespace VORN;

class RefsNodeCacheTest : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string dir = std::string(BC_FIXTURES_DIR) + "/refs/";
        page = testsupport::ReadWhole<Bytes>(dir + "refsfor-refs_v314_dir_0x600_root.bin");
        const Bytes objects = testsupport::ReadWhole<Bytes>(dir + "refsfor-refs_v314_object_table_0x600.bin");
        if (page.size() != 16384 || objects.size() != 16384) GTEST_SKIP() << "the ReFS page fixtures are missing";
        RefsIndexEntry e;
        ASSERT_EQ(RefsIndexEntryAt(objects.data(), objects.size(), 11, &e), api::OK);
        refBytes.assign(objects.begin() + e.valueAt + 32, objects.begin() + e.valueAt + e.valueLength);
        ASSERT_EQ(RefsParsePageReference(refBytes.data(), refBytes.size(), &ref), api::OK);
        Bytes disk(12 * 4096, 0);
        std::copy(page.begin(), page.end(), disk.begin() + 4 * 4096);
        dev = std::make_unique<testsupport::ImageDevice>(disk);
        volume.memMgr = &mm;
        volume.device = dev.get();
        volume.volumeSignature = 0x936E6F4C;
        cache = std::make_unique<CmsNodeCache>(&volume);
        ASSERT_EQ(cache->Init(), api::OK);
        const uint64_t virt[4] = {0x13A00, 0x13A01, 0x13A02, 0x13A03}, phys[4] = {4, 5, 6, 7};
        for (int i = 0; i < 4; ++i) {
            where.addresses[i] = virt[i];
            where.physical[i] = phys[i];
        }
        where.clusters = 4;
        where.identity[1] = 0x600;
        request.identity[1] = 0x600;
        request.generation = 5;
        request.level = 0xF9;
    }
    void TearDown() override { cache.reset(); }

    core::TMemMgr mm{nullptr, 0};
    Bytes page, refBytes;
    RefsPageReference ref{};
    std::unique_ptr<testsupport::ImageDevice> dev;
    CmsVolumeIo volume;
    std::unique_ptr<CmsNodeCache> cache;
    RefsNodeLocation where{};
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
    EXPECT_EQ(dev->reads.size(), 4u);
    CmsNode* b = nullptr;
    ASSERT_EQ(cache->Acquire(request, where, 0, &ref, &pins, &b), api::OK);
    EXPECT_EQ(b, a);
    EXPECT_EQ(a->refs, 2u);
    EXPECT_EQ(dev->reads.size(), 4u); // cached and verified: not read again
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
    fresh.addresses[0] = 0x9000;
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
        uint32_t movedAway, writePin, requestGeneration, requestTable, nodeTable;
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

} // namespace

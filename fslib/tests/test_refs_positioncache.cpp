// The per-transaction position cache: eviction from the back, stale entries
// after a node change, the inline slot and the sequence counter.
#include <vector>
#include <gtest/gtest.h>
#include "core/memmgr.h"
#include "fslib/refspositioncache.h"

namespace {

using namespace VORN;

struct RefsPositionCache : ::testing::Test {
    RefsPositionCache() : nodes(40) {
        volume.memMgr = &mm;
        for (CmsNode& n : nodes) n = CmsNode{}, n.flags = REFS_NODE_STATIC;
    }
    uint32_t Add(CmsPositionCache& c, uint32_t i, const void* table = nullptr, uint32_t limit = 32) {
        return c.Add({table ? table : &tableA, &nodes[i], nullptr, 0, 0, nullptr, 0, false}, limit, 0);
    }
    core::TMemMgr mm{nullptr, 0};
    CmsVolumeIo volume;
    CmsNodeCache hash{&volume};
    std::vector<CmsNode> nodes;
    int tableA = 0, tableB = 0;
};

TEST_F(RefsPositionCache, EvictionStalenessAndInlineSlot) {
    CmsPositionCache c(&mm, &hash, true);
    ASSERT_NE(Add(c, 0), 0u);
    EXPECT_FALSE(c.InlineFree());                                 // the first entry needs no allocation
    EXPECT_EQ(c.Front()->flags, REFS_POSITION_INLINE | REFS_POSITION_HOLDS_NODE);
    EXPECT_EQ(nodes[0].refs, 1u);
    for (uint32_t i = 1; i < 32; ++i) ASSERT_NE(Add(c, i), 0u);
    EXPECT_EQ(c.Count(), 32u);
    ASSERT_NE(Add(c, 32), 0u);                                    // the 33rd: the back goes first
    EXPECT_EQ(c.Count(), 32u);
    EXPECT_EQ(nodes[0].refs, 0u);
    EXPECT_EQ(nodes[0].cachedPosition, nullptr);
    // The evicted inline slot was marked free, not released: the new entry takes it.
    EXPECT_EQ(c.Front()->node, &nodes[32]);
    EXPECT_TRUE(c.Front()->flags & REFS_POSITION_INLINE);

    const uint32_t seq = c.FindForNode(nullptr, &nodes[31])->sequence;
    EXPECT_EQ(Add(c, 31), seq);                                   // known node: to the front, same entry
    EXPECT_EQ(c.Front()->node, &nodes[31]);

    ++nodes[32].changes[1];                                       // a change makes its entry stale
    CmsCachedPosition* stale = nullptr;
    EXPECT_EQ(c.FindForNode(&stale, &nodes[32]), nullptr);
    ASSERT_NE(stale, nullptr);
    EXPECT_EQ(stale->node, &nodes[32]);
    EXPECT_EQ(c.Count(), 31u);
    c.FreeList(stale);
    EXPECT_EQ(nodes[32].refs, 0u);
    // Only the first 13 entries are walked.
    EXPECT_EQ(c.FindForNode(nullptr, &nodes[1]), nullptr);
    EXPECT_NE(c.FindForNode(nullptr, &nodes[30]), nullptr);
    c.Trim();
    EXPECT_EQ(c.Count(), 0u);
    EXPECT_TRUE(c.InlineFree());
    for (const CmsNode& n : nodes) EXPECT_EQ(n.refs, 0u);
}

TEST_F(RefsPositionCache, SequencesTablesAndPurge) {
    CmsPositionCache::SetSequenceForTest(0xFFFFFFFE);
    EXPECT_EQ(CmsPositionCache::NextSequence(), 0xFFFFFFFFu);
    EXPECT_EQ(CmsPositionCache::NextSequence(), 1u);              // never 0
    CmsPositionCache c(&mm, &hash, false);
    const uint32_t a = Add(c, 1, &tableA), b = Add(c, 2, &tableB), a2 = Add(c, 3, &tableA);
    EXPECT_EQ(c.FindBySequence(nullptr, &tableA, a)->node, &nodes[1]);
    EXPECT_EQ(c.FindBySequence(nullptr, &tableB, a), nullptr);
    EXPECT_EQ(c.FindBySequence(nullptr, nullptr, 0)->node, &nodes[3]);   // no table: the first valid
    CmsCachedPosition* out = nullptr;
    c.Purge(&tableA, &out, a);                                    // spares tableB and newer valid entries
    EXPECT_EQ(c.Count(), 2u);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(out->node, &nodes[1]);
    EXPECT_EQ(out->next, nullptr);
    c.FreeList(out);
    EXPECT_NE(c.FindBySequence(nullptr, &tableA, a2), nullptr);
    EXPECT_NE(c.FindBySequence(nullptr, &tableB, b), nullptr);
}

} // namespace

// The volume's cluster map: chunk shifts by volume size, compressed
// addresses, lookups across chunk ends and growth that keeps the old array
// when memory runs out.
#include <gtest/gtest.h>
#include "core/memmgr.h"
#include "fslib/refsclustermap.h"

namespace {

using VORN::CmsClusterMap;
using VORN::CmsClusterSpan;

// Fails every allocation once `left` reaches zero.
class CountdownMemMgr final : public core::TMemMgr {
public:
    CountdownMemMgr() : TMemMgr(nullptr, 0) {}
    void* Alloc(uint64_t size, uint32_t flags) override {
        if (left == 0) return nullptr;
        if (left > 0) --left;
        return TMemMgr::Alloc(size, flags);
    }
    int64_t left = -1;
};

constexpr uint64_t kGiB = uint64_t{1} << 30;

TEST(RefsClusterMap, ChunkShiftByVolumeSize) {
    struct Case {
        uint64_t bytes;
        bool small;
        uint32_t shift;
    } cases[] = {
        {1 * kGiB, false, 18},
        {500 * kGiB, false, 18},
        {500 * kGiB + 4096, false, 21},   // one cluster more
        {1024 * kGiB, false, 21},
        {1024 * kGiB + 4096, false, 23},
        {10240 * kGiB, false, 23},
        {10240 * kGiB + 4096, false, 28},
        {10240 * kGiB + 4096, true, 18},
    };
    for (const Case& c : cases) EXPECT_EQ(CmsClusterMap::ChunkShiftFor(c.bytes, c.small), c.shift) << c.bytes;
    CountdownMemMgr mm;
    CmsClusterMap map(&mm);
    ASSERT_EQ(map.Init(500 * kGiB + 4096, 12, false), api::OK);
    EXPECT_EQ(map.ChunkShift(), 21u);
    EXPECT_EQ(map.ChunkBytes(), uint64_t{1} << 33);
    // 125 x 2^20 clusters + 1 in chunks of 2^21: 62.5 chunks and one cluster.
    EXPECT_EQ(map.ChunkCount(), 63u);
}

TEST(RefsClusterMap, LookupsAndCompressedAddresses) {
    CountdownMemMgr mm;
    CmsClusterMap map(&mm);
    ASSERT_EQ(map.Init(4 * kGiB, 12, false), api::OK);   // 2^20 clusters: 4 chunks of 2^18
    ASSERT_EQ(map.ChunkCount(), 4u);
    map.Chunk(1)->buffers[0] = mm.Alloc(8, 0);
    CmsClusterSpan span{};
    uint64_t clusters = 0;
    ASSERT_EQ(map.Lookup((1u << 18) + 5, 10, &span, &clusters), api::OK);
    EXPECT_EQ(span.offset, 5u);
    EXPECT_EQ(span.data, map.Chunk(1)->buffers[0]);
    EXPECT_EQ(clusters, 10u);
    // Capped at the chunk's end.
    ASSERT_EQ(map.Lookup((2u << 18) - 3, 10, &span, &clusters), api::OK);
    EXPECT_EQ(clusters, 3u);
    // Beyond the array: it grows.
    ASSERT_EQ(map.Lookup(uint64_t{9} << 18, 1, &span, &clusters), api::OK);
    EXPECT_EQ(map.ChunkCount(), 10u);
    EXPECT_EQ(span.data, nullptr);
    // Containers of 0x1000 clusters: the bits above the container offset halve.
    map.CompressAddresses(0x1000);
    const uint64_t m = 0xFFF;
    for (uint64_t c : {uint64_t{0x12345}, uint64_t{0x2000}, uint64_t{0xFFF}, uint64_t{0x7FFFF123}})
        EXPECT_EQ(map.Compress(c), ((c >> 1) & ~m) | (c & m)) << c;
    EXPECT_EQ(map.Compress(0x3123), 0x1123u);
    ASSERT_EQ(map.Lookup(0x80000 + 0x10, 4, &span, &clusters), api::OK);
    EXPECT_EQ(span.offset, 0x40010u - (1u << 18));
}

TEST(RefsClusterMap, GrowthFailureKeepsTheOldArray) {
    CountdownMemMgr mm;
    CmsClusterMap map(&mm);
    ASSERT_EQ(map.Init(2 * kGiB, 12, false), api::OK);
    ASSERT_EQ(map.ChunkCount(), 2u);
    auto* before = map.Chunk(0);
    // The array and two of three new records, then no memory.
    mm.left = 3;
    EXPECT_EQ(map.Grow((uint64_t{5} << 18)), api::ERR_NOMEMORY);
    EXPECT_EQ(map.ChunkCount(), 2u);
    EXPECT_EQ(map.Chunk(0), before);
    mm.left = 0;
    CmsClusterSpan span{};
    uint64_t clusters = 0;
    EXPECT_EQ(map.Lookup(uint64_t{7} << 18, 1, &span, &clusters), api::ERR_NOMEMORY);
    mm.left = -1;
    ASSERT_EQ(map.Grow(uint64_t{5} << 18), api::OK);
    EXPECT_EQ(map.ChunkCount(), 6u);
    EXPECT_EQ(map.Chunk(0), before);
    map.Release();
    EXPECT_EQ(map.ChunkCount(), 0u);
}

} // namespace

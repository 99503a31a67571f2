#include <gtest/gtest.h>
#include <memory>
#include <random>
#include <set>
#include <vector>
#include "cache_env.h"
#include "rig.h"

namespace {

using namespace cachetest;

TEST(CacheManager, BlockSizeIsAPowerOfTwoUpTo32MiB) {
    const struct {
        uint32_t size;
        bool ok;
    } cases[] = {{0x2000000, true}, {0x200, true}, {0x4000000, false}, {0, false}, {0x3000, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        CacheEnv env(c.size, 4);
        if (c.ok) {
            ASSERT_EQ(env.status, api::OK);
            EXPECT_EQ(env.cache->GetBlockSize(), c.size);
            EXPECT_EQ(1u << env.cache->GetBlockShift(), c.size);
            EXPECT_EQ(env.cache->GetDataListSize(), 4u);
        } else {
            EXPECT_EQ(env.status, api::ERR_INVALIDARG);
            EXPECT_EQ(env.cache, nullptr);
            EXPECT_TRUE(env.capture.Has("Size of cache block must be power of 2 and no more than 32 mb"));
        }
    }
}

TEST(CacheManager, CreationNeedsMemoryAndThreads) {
    cachemgm::ICacheManager* cache = nullptr;
    core::TMemMgr mm(nullptr, 0);
    api::UInterface* reg = api::CreateUInterface(&mm);
    EXPECT_EQ(cachemgm::CreateCacheManager(nullptr, 512, 4, 0, &cache), api::ERR_INVALIDARG);
    EXPECT_EQ(cachemgm::CreateCacheManager(reg, 512, 4, 0, nullptr), api::ERR_INVALIDARG);
    EXPECT_EQ(cachemgm::CreateCacheManager(reg, 512, 4, 0, &cache), api::ERR_NOSERVICE);
    (void)reg->SetInterface(api::IID_MEMORY_MANAGER, static_cast<api::IMemoryManager*>(&mm));
    EXPECT_EQ(cachemgm::CreateCacheManager(reg, 512, 4, 0, &cache), api::ERR_INVALIDARG); // no thread factory
    EXPECT_EQ(cache, nullptr);
    reg->Destroy();
    api::MemoryStats s{};
    ASSERT_EQ(mm.GetStats(&s), api::OK);
    EXPECT_EQ(s.currentBytes, 0u);
}

TEST(CacheManager, DeviceIdsRunTo254AndFreedIdsAreTakenAgain) {
    CacheEnv env(512, 8);
    ASSERT_EQ(env.status, api::OK);
    std::vector<std::unique_ptr<StubDevice>> devs;
    for (unsigned i = 0; i < 255; ++i) {
        devs.push_back(std::make_unique<StubDevice>(&env.mm));
        ASSERT_EQ(devs.back()->Init(env.cache), api::OK);
        ASSERT_EQ(devs.back()->GetId(), i);
    }
    EXPECT_EQ(env.cache->GetDeviceCount(), 255);
    StubDevice extra(&env.mm);
    EXPECT_EQ(extra.Init(env.cache), api::ERR_CACHE_TOOMANYDEVICES);
    EXPECT_EQ(extra.GetId(), cachemgm::NO_DEVICE_ID);
    EXPECT_EQ(env.cache->RegisterDevice(devs[3].get()), api::ERR_CACHE_ALREADYREGISTERED);

    ASSERT_EQ(devs[7]->Close(), api::OK);
    EXPECT_EQ(devs[7]->GetId(), cachemgm::NO_DEVICE_ID);
    StubDevice again(&env.mm);
    ASSERT_EQ(again.Init(env.cache), api::OK);
    EXPECT_EQ(again.GetId(), 7);
    EXPECT_EQ(again.Close(), api::OK);
    for (auto& d : devs) EXPECT_EQ(d->Close(), api::OK);
    EXPECT_EQ(env.cache->GetDeviceCount(), 0);
}

TEST(CacheManager, ValidRangeStaysOneRange) {
    const struct {
        uint32_t v, s, w, l;
        cachemgm::ValidExtent want; // valid offset, valid size, read offset, read length
    } cases[] = {
        {0, 0, 0x1000, 0x100, {0x1000, 0x100, 0, 0}},                // nothing valid yet
        {0x100, 0x100, 0x80, 0x200, {0x80, 0x200, 0, 0}},            // write covers the valid range
        {0x1000, 0x100, 0, 0x10, {0, 0x1100, 0, 0x1000}},            // gap before the valid range
        {0x1000, 0x100, 0x2000, 0x10, {0x1000, 0xF000, 0x1100, 0xEF00}}, // gap after it
        {0x1000, 0x100, 0xF00, 0x100, {0xF00, 0x200, 0, 0}},         // touches its start
        {0x1000, 0x100, 0x1080, 0x100, {0x1000, 0x180, 0, 0}},       // overlaps its end
        {0x1000, 0x100, 0x1100, 0x10, {0x1000, 0x110, 0, 0}},        // touches its end
        {0x1000, 0x100, 0x1010, 0x10, {0x1000, 0x100, 0, 0}},        // inside
    };
    for (const auto& c : cases) {
        const cachemgm::ValidExtent x = cachemgm::ExtendValidRange(c.v, c.s, c.w, c.l, 0x10000);
        SCOPED_TRACE(testing::Message() << std::hex << c.v << "+" << c.s << " write " << c.w << "+" << c.l);
        EXPECT_EQ(x.validOff, c.want.validOff);
        EXPECT_EQ(x.validSize, c.want.validSize);
        EXPECT_EQ(x.readOff, c.want.readOff);
        EXPECT_EQ(x.readLen, c.want.readLen);
    }
}

TEST(CacheManager, SteadyStreamOfReadsKeepsLimitMinusOneBlocks) {
    Rig r(512, 4096, 8192 * 512);
    ASSERT_TRUE(r.Ok());
    std::vector<uint8_t> buf(512);
    // Every block once, never two neighbours in a row: a sequential stream
    // would be read ahead on the prefetch thread, and two threads filling the
    // list at once may leave it at the limit itself.
    for (uint64_t b = 0; b < 8192; ++b) {
        const uint64_t block = (b % 2) * 4096 + b / 2;
        ASSERT_EQ(ReadAt(r.dev, block * 512, buf.data(), 512), api::OK);
    }
    const auto counts = r.Manager()->GetListCounts(false);
    EXPECT_EQ(counts.ranked, 4095u);
    EXPECT_EQ(counts.inUse, 0u);
}

// The small lists of these tests are metadata lists: the flush thread writes
// back only data blocks, so it cannot reorder them.
constexpr uint32_t kMeta = api::RW_FLAG_METADATA;

TEST(CacheManager, BlocksTouchedOnlyByWriteBackGoFirstAndReadBlocksLast) {
    TempDir dir;
    FileDevice fa(dir.File("a"), 64 * 512), fb(dir.File("b"), 64 * 512);
    CacheEnv env(512, 4096, 4); // the metadata list keeps three blocks
    ASSERT_EQ(env.status, api::OK);
    auto* a = env.Open(&fa);
    auto* b = env.Open(&fb);
    ASSERT_TRUE(a && b);
    std::vector<uint8_t> buf(512), data = Pattern(512, 1);
    ASSERT_EQ(ReadAt(b, 0, buf.data(), 512, kMeta), api::OK);
    ASSERT_EQ(WriteAt(a, 0, data.data(), 512, kMeta), api::OK);
    ASSERT_EQ(WriteAt(a, 512, data.data(), 512, kMeta), api::OK);
    ASSERT_EQ(a->Flush(), api::OK);
    ASSERT_EQ(ReadAt(b, 512, buf.data(), 512, kMeta), api::OK);
    ASSERT_EQ(ReadAt(b, 1024, buf.data(), 512, kMeta), api::OK);
    fa.ClearRecords();
    fb.ClearRecords();
    ASSERT_EQ(ReadAt(b, 0, buf.data(), 512, kMeta), api::OK);
    EXPECT_TRUE(fb.Reads().empty()); // still cached
    ASSERT_EQ(ReadAt(a, 0, buf.data(), 512, kMeta), api::OK);
    EXPECT_EQ(fa.Reads().size(), 1u); // displaced
    EXPECT_EQ(buf, data);
}

TEST(CacheManager, DisplacedDirtyBlocksAreWrittenBeforeReuse) {
    Rig r(512, 4096, 64 * 512, 4);
    ASSERT_TRUE(r.Ok());
    const auto data = Pattern(100, 2);
    for (uint64_t b = 0; b < 3; ++b) ASSERT_EQ(WriteAt(r.dev, b * 512 + 10, data.data(), 100, kMeta), api::OK);
    std::vector<uint8_t> buf(512);
    for (uint64_t b = 10; b < 13; ++b) ASSERT_EQ(ReadAt(r.dev, b * 512, buf.data(), 512, kMeta), api::OK);
    for (uint64_t b = 0; b < 3; ++b) EXPECT_EQ(r.file->FileBytes(b * 512 + 10, 100), data) << b;
    EXPECT_EQ(r.Dirty(), 0u);
}

// Steps over one device: a write of whole or partial blocks, or a read of a
// block far from them that makes the list evict its oldest block.
struct Step {
    bool write;
    uint64_t offset; // in bytes
    uint64_t length;
};

struct EvictionCase {
    const char* name;
    uint64_t listBlocks; // the metadata list's limit: it holds one block less
    std::vector<Step> steps;
    std::vector<std::pair<uint64_t, uint64_t>> writes; // what reaches the medium, in order
};

// An evicted dirty block takes the idle dirty blocks that follow it along in
// one write, as the write-back does; they come back clean and are the next
// victims. Metadata lists, so the flush thread writes nothing in between.
TEST(CacheManager, EvictingADirtyBlockWritesItsDirtyNeighboursInOneRun) {
    constexpr uint64_t bs = 4096;
    auto copy = [](uint64_t blocks, uint64_t per) {
        std::vector<Step> v;
        for (uint64_t b = 0; b < blocks; b += per) v.push_back({true, b * bs, per * bs});
        return v;
    };
    auto reads = [](std::vector<Step> v, uint64_t count) {
        for (uint64_t i = 0; i < count; ++i) v.push_back({false, (200 + i) * bs, bs});
        return v;
    };
    const std::vector<EvictionCase> cases = {
        // A copy of 40 blocks two at a time through a list that holds 15: every
        // 15th new block evicts a dirty one, and the 14 behind it go along.
        {"copy outruns the list", 16, copy(40, 2), {{0, 15 * bs}, {15 * bs, 15 * bs}}},
        // A block dirty only in its first half ends the run; the next dirty
        // block, now alone, goes out alone.
        {"partial block ends the run",
         8,
         reads({{true, 0, 5 * bs}, {true, 5 * bs, bs / 2}, {true, 6 * bs, bs}}, 7),
         {{0, 5 * bs + bs / 2}, {6 * bs, bs}}},
        // A block dirty from its middle is not joined to the one before it.
        {"block dirty from its middle starts a run of its own",
         8,
         reads({{true, 0, 2 * bs}, {true, 2 * bs + 100, bs - 100}, {true, 3 * bs, 4 * bs}}, 4),
         {{0, 2 * bs}, {2 * bs + 100, 5 * bs - 100}}},
    };
    for (const EvictionCase& c : cases) {
        SCOPED_TRACE(c.name);
        Rig r(uint32_t(bs), 4096, 256 * bs, c.listBlocks);
        ASSERT_TRUE(r.Ok());
        std::vector<uint8_t> shadow = r.file->FileBytes(0, 256 * bs), buf;
        uint32_t seed = 40;
        for (const Step& st : c.steps) {
            if (st.write) {
                const auto d = Pattern(st.length, seed++);
                ASSERT_EQ(WriteAt(r.dev, st.offset, d.data(), st.length, kMeta), api::OK);
                std::copy(d.begin(), d.end(), shadow.begin() + long(st.offset));
            } else {
                buf.resize(st.length);
                ASSERT_EQ(ReadAt(r.dev, st.offset, buf.data(), st.length, kMeta), api::OK);
            }
        }
        std::vector<std::pair<uint64_t, uint64_t>> got;
        for (const IoRecord& w : r.file->Writes()) got.emplace_back(w.offset, w.length);
        EXPECT_EQ(got, c.writes);
        // Every byte on the medium after a flush, nothing left dirty.
        ASSERT_EQ(r.dev->Flush(), api::OK);
        EXPECT_EQ(r.Dirty(), 0u);
        EXPECT_EQ(r.file->FileBytes(0, 256 * bs), shadow);
    }
}

// A gathered eviction whose write fails leaves every block of the run cached
// and dirty; once the medium takes writes again they all reach it.
TEST(CacheManager, AFailedGatheredEvictionKeepsEveryBlockDirty) {
    constexpr uint64_t bs = 4096;
    Rig r(uint32_t(bs), 4096, 64 * bs, 8);
    ASSERT_TRUE(r.Ok());
    const auto d = Pattern(7 * bs, 41);
    ASSERT_EQ(WriteAt(r.dev, 0, d.data(), 7 * bs, kMeta), api::OK);
    r.file->failWrites = true;
    std::vector<uint8_t> buf(7 * bs);
    EXPECT_EQ(ReadAt(r.dev, 40 * bs, buf.data(), bs, kMeta), api::ERR_WRITE);
    EXPECT_EQ(r.Dirty(), 7u);
    r.file->ClearRecords();
    ASSERT_EQ(ReadAt(r.dev, 0, buf.data(), 7 * bs, kMeta), api::OK);
    EXPECT_EQ(buf, d);
    EXPECT_TRUE(r.file->Reads().empty()); // still cached
    r.file->failWrites = false;
    ASSERT_EQ(r.dev->Flush(), api::OK);
    EXPECT_EQ(r.Dirty(), 0u);
    EXPECT_EQ(r.file->FileBytes(0, 7 * bs), d);
}

// A bad spot under a neighbour fails the gathered write, not the eviction:
// the victim goes out alone and the request that evicted it succeeds; the
// neighbours stay cached and dirty until the medium takes them.
TEST(CacheManager, ABadSpotUnderANeighbourDoesNotFailTheEviction) {
    constexpr uint64_t bs = 4096;
    Rig r(uint32_t(bs), 4096, 64 * bs, 8);
    ASSERT_TRUE(r.Ok());
    const auto d = Pattern(7 * bs, 42);
    ASSERT_EQ(WriteAt(r.dev, 0, d.data(), 7 * bs, kMeta), api::OK);
    r.file->failFrom = 3 * bs;
    r.file->failEnd = 4 * bs;
    std::vector<uint8_t> buf(7 * bs);
    EXPECT_EQ(ReadAt(r.dev, 40 * bs, buf.data(), bs, kMeta), api::OK);
    EXPECT_EQ(r.Dirty(), 6u);
    EXPECT_EQ(r.file->FileBytes(0, bs), std::vector<uint8_t>(d.begin(), d.begin() + long(bs)));
    r.file->ClearRecords();
    ASSERT_EQ(ReadAt(r.dev, bs, buf.data(), 6 * bs, kMeta), api::OK);
    EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + long(6 * bs), d.begin() + long(bs)));
    EXPECT_TRUE(r.file->Reads().empty()); // still cached
    r.file->failEnd = 0;
    ASSERT_EQ(r.dev->Flush(), api::OK);
    EXPECT_EQ(r.Dirty(), 0u);
    EXPECT_EQ(r.file->FileBytes(0, 7 * bs), d);
}

// An eviction that cannot gather (its block dirty only part-way, or the only
// dirty one) takes no write-back buffer; one that can does.
TEST(CacheManager, OnlyAnEvictionThatCanGatherTakesAWriteBackBuffer) {
    constexpr uint64_t bs = 4096;
    struct Case {
        const char* name;
        uint64_t firstLength; // bytes written at block 0
        bool neighboursDirty;
        bool buffer;
    };
    const Case cases[] = {
        {"the only dirty block", bs, false, false},
        {"dirty part-way", 100, true, false},
        {"dirty to its end, neighbours dirty", bs, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig r(uint32_t(bs), 4096, 64 * bs, 8);
        ASSERT_TRUE(r.Ok());
        const auto d = Pattern(7 * bs, 43);
        std::vector<uint8_t> buf(7 * bs);
        ASSERT_EQ(WriteAt(r.dev, 0, d.data(), c.firstLength, kMeta), api::OK);
        // Blocks 1-6 fill the list, written or only read.
        ASSERT_EQ(c.neighboursDirty ? WriteAt(r.dev, bs, d.data() + bs, 6 * bs, kMeta)
                                    : ReadAt(r.dev, bs, buf.data(), 6 * bs, kMeta),
                  api::OK);
        api::MemoryStats before{}, after{};
        ASSERT_EQ(r.env->mm.GetStats(&before), api::OK);
        // Block 0 is the victim.
        ASSERT_EQ(ReadAt(r.dev, 40 * bs, buf.data(), bs, kMeta), api::OK);
        ASSERT_EQ(r.env->mm.GetStats(&after), api::OK);
        // The list of 8 blocks gathers into a buffer of its own 8 blocks.
        EXPECT_EQ(after.peakBytes >= before.currentBytes + 8 * bs, c.buffer);
        ASSERT_EQ(r.dev->Flush(), api::OK);
        EXPECT_EQ(r.file->FileBytes(0, c.firstLength), std::vector<uint8_t>(d.begin(), d.begin() + long(c.firstLength)));
    }
}

// The write-back buffer an eviction keeps for the next one counts against its
// list's limit: blocks and buffer together stay within the list's bytes. A list
// for which the buffer would be too large a share keeps none.
TEST(CacheManager, TheKeptWriteBackBufferCountsAgainstTheListsLimit) {
    constexpr uint64_t bs = 4096;
    constexpr uint64_t cost = cachemgm::FLUSH_SCRATCH_SIZE / bs;
    struct Case {
        const char* name;
        uint64_t limit;
        bool kept;
    };
    const Case cases[] = {
        {"a list that affords it", 4 * cost, true},
        {"a small list", 4 * cost - 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const uint64_t blocks = (c.limit / 64 + 2) * 64;
        Rig r(uint32_t(bs), 64, blocks * bs, c.limit);
        ASSERT_TRUE(r.Ok());
        api::MemoryStats base{};
        ASSERT_EQ(r.env->mm.GetStats(&base), api::OK);
        // Dirty blocks past the limit: each eviction gathers its neighbours.
        const auto d = Pattern(64 * bs, 47);
        for (uint64_t b = 0; b < blocks; b += 64) ASSERT_EQ(WriteAt(r.dev, b * bs, d.data(), 64 * bs, kMeta), api::OK);
        EXPECT_GT(r.Manager()->GetEvictionCounts().blocks, r.Manager()->GetEvictionCounts().writes);
        const auto counts = r.Manager()->GetListCounts(true);
        EXPECT_EQ(counts.reserved, c.kept ? cost : 0u);
        EXPECT_LE(counts.ranked + counts.inUse + counts.reserved, c.limit);
        api::MemoryStats now{};
        ASSERT_EQ(r.env->mm.GetStats(&now), api::OK);
        // Each block's own record and index entry come on top of its bytes.
        EXPECT_LE(now.currentBytes - base.currentBytes, c.limit * (bs + 512));
        // A smaller limit lets the buffer go.
        ASSERT_EQ(r.env->cache->Resize(64, cost), api::OK);
        EXPECT_EQ(r.Manager()->GetListCounts(true).reserved, 0u);
        ASSERT_EQ(r.dev->Flush(), api::OK);
        EXPECT_EQ(r.file->FileBytes((blocks - 64) * bs, 64 * bs), d);
    }
}

// An eviction of a list too small to keep the write-back buffer gathers into
// one no larger than the list's blocks, not the whole buffer each time.
TEST(CacheManager, ASmallListGathersIntoABufferOfItsOwnSize) {
    constexpr uint64_t bs = 4096;
    constexpr uint64_t limit = 16;
    const uint64_t blocks = 256;
    Rig r(uint32_t(bs), 64, blocks * bs, limit);
    ASSERT_TRUE(r.Ok());
    api::MemoryStats base{};
    ASSERT_EQ(r.env->mm.GetStats(&base), api::OK);
    const auto d = Pattern(blocks * bs, 48);
    for (uint64_t b = 0; b < blocks; b += 8)
        ASSERT_EQ(WriteAt(r.dev, b * bs, d.data() + b * bs, 8 * bs, kMeta), api::OK);
    const auto counts = r.Manager()->GetEvictionCounts();
    EXPECT_GT(counts.blocks, counts.writes) << "the evictions did not gather";
    api::MemoryStats now{};
    ASSERT_EQ(r.env->mm.GetStats(&now), api::OK);
    // The list's blocks, their records and one buffer of their size.
    EXPECT_LT(now.peakBytes - base.currentBytes, 2 * limit * (bs + 512));
    ASSERT_EQ(r.dev->Flush(), api::OK);
    EXPECT_EQ(r.file->FileBytes(0, blocks * bs), d);
}

// The index against an ordered set: exact lookups, successors and the
// leftmost key through inserts, duplicates and removals, while its lookup
// table grows.
TEST(CacheManager, IndexAgreesWithAnOrderedSet) {
    core::TMemMgr mm(nullptr, 0);
    {
        cachemgm::CAvlTree tree(&mm);
        std::vector<cachemgm::CDiskBlock> blocks(3000);
        std::set<uint64_t> keys;
        std::mt19937_64 rng(11);
        for (size_t i = 0; i < blocks.size(); ++i) {
            blocks[i].key = cachemgm::MakeKey(uint8_t(rng() % 3), rng() % 5000);
            bool inserted = false;
            ASSERT_EQ(tree.Insert(&blocks[i], &inserted), api::OK);
            EXPECT_EQ(inserted, keys.insert(blocks[i].key).second);
            if (rng() % 3 == 0) {
                const uint64_t k = blocks[rng() % (i + 1)].key;
                cachemgm::CDiskBlock* gone = tree.Remove(k);
                EXPECT_EQ(gone != nullptr, keys.erase(k) == 1);
                if (gone) {
                    EXPECT_EQ(gone->key, k);
                }
            }
        }
        for (const auto& b : blocks) {
            cachemgm::CDiskBlock* f = tree.Find(b.key);
            ASSERT_EQ(f != nullptr, keys.count(b.key) == 1);
            if (f) {
                EXPECT_EQ(f->key, b.key);
            }
            const auto next = keys.upper_bound(b.key);
            cachemgm::CDiskBlock* s = tree.Successor(b.key);
            ASSERT_EQ(s != nullptr, next != keys.end());
            if (s) {
                EXPECT_EQ(s->key, *next);
            }
        }
        ASSERT_NE(tree.Leftmost(), nullptr);
        EXPECT_EQ(tree.Leftmost()->key, *keys.begin());
    }
    api::MemoryStats s{};
    ASSERT_EQ(mm.GetStats(&s), api::OK);
    EXPECT_EQ(s.currentBytes, 0u);
}

} // namespace

// The unix-family block and inode caches: the sorted cache array, the block
// cache with its LRU list and run write-back, the inode cache protocol and
// their behaviour on failing devices and memory.
#include <gtest/gtest.h>
#include <algorithm>
#include <cstring>
#include <numeric>
#include <random>
#include <set>
#include "capture_log.h"
#include "fslib/unixcache.h"
#include "unix_test_fs.h"

namespace {

using namespace unixtest;
using VORN::CUnixBlock;
using VORN::CUnixCacheArray;
using VORN::ICacheable;

// A cache entry that is nothing but its key. The tests own the keys and the array gets bare
// pointers, so Destroy has nothing to free.
struct Key final : ICacheable {
    explicit Key(uint64_t k) : key(k) {}
    uint64_t GetCacheKey() override { return key; }
    void Destroy() override {}
    uint64_t key;
};

class CacheArray : public ::testing::Test {
protected:
    void SetUp() override { array = CUnixCacheArray::Create(&mm); }
    void TearDown() override {
        array->Destroy();
        EXPECT_EQ(mm.live, 0);
    }
    // Puts a key where Find says it belongs. Find answers the first entry not below the key, or -1
    // if there is none, so -1 means append. With 10 and 20 present, 15 goes in at index 1 and 25
    // is appended. Callers must not pass a key that is already in the array.
    void InsertSorted(Key* k) {
        ICacheable* e = nullptr;
        const int64_t i = array->Find(k->key, &e);
        ASSERT_EQ(i < 0 ? array->Append(k) : array->InsertAt(k, i), api::OK);
    }
    FailingMemory mm;
    CUnixCacheArray* array = nullptr;
};

// The fixed seed makes the shuffled order the same on each run. The first 256 keys fill the
// initial capacity and the 257th forces the growth, after which index i must still hold key i * 3.
TEST_F(CacheArray, GrowsFrom256To512InOrder) {
    std::vector<std::unique_ptr<Key>> keys;
    for (uint64_t k = 0; k < 257; ++k) keys.push_back(std::make_unique<Key>(k * 3));
    std::vector<Key*> order;
    for (auto& k : keys) order.push_back(k.get());
    std::shuffle(order.begin(), order.end(), std::mt19937(7));
    for (size_t i = 0; i < 256; ++i) InsertSorted(order[i]);
    EXPECT_EQ(array->Capacity(), 256u);
    InsertSorted(order[256]);
    EXPECT_EQ(array->Capacity(), 512u);
    ASSERT_EQ(array->Count(), 257u);
    for (uint64_t i = 0; i < 257; ++i) EXPECT_EQ(array->At(i)->GetCacheKey(), i * 3);
}

// Covers a search on an empty array, exact hits, a gap and both ends. For 15 the answer is index
// 1, the entry 20. For 31 nothing is high enough, so the index is -1 and the entry null.
TEST_F(CacheArray, FindAnswersHitOrFirstHigherKey) {
    ICacheable* e = nullptr;
    EXPECT_EQ(array->Find(5, &e), -1);
    EXPECT_EQ(e, nullptr);
    Key a(10), b(20), c(30);
    for (Key* k : {&a, &b, &c}) ASSERT_EQ(array->Append(k), api::OK);
    // The probes jump up and down on purpose: a search that starts from the last hit must still
    // find keys below it.
    struct Case {
        uint64_t key;
        int64_t index;
        ICacheable* entry;
    } cases[] = {{10, 0, &a}, {30, 2, &c}, {20, 1, &b}, {15, 1, &b}, {1, 0, &a}, {31, -1, nullptr}};
    for (const Case& t : cases) {
        EXPECT_EQ(array->Find(t.key, &e), t.index) << t.key;
        EXPECT_EQ(e, t.entry) << t.key;
    }
}

// The array remembers the entry found last together with its index, and this index must follow
// changes below it. Key 50 starts at 1, moves to 2 when 5 goes in at the front, stays there when
// 60 goes in behind it, and returns to 1 when 10 is removed.
TEST_F(CacheArray, LastHitStaysValidAcrossInsertsAndRemoves) {
    Key a(10), b(50), c(70), low(5), mid(60);
    for (Key* k : {&a, &b, &c}) ASSERT_EQ(array->Append(k), api::OK);
    ICacheable* e = nullptr;
    ASSERT_EQ(array->Find(50, &e), 1);
    ASSERT_EQ(array->InsertAt(&low, 0), api::OK); // below the last hit
    EXPECT_EQ(array->LastHitIndex(), 2);
    EXPECT_EQ(array->Find(50, &e), 2);
    EXPECT_EQ(e, &b);
    ASSERT_EQ(array->InsertAt(&mid, 3), api::OK); // above: unchanged
    EXPECT_EQ(array->Find(50, &e), 2);
    array->Remove(&a); // below: moves down
    EXPECT_EQ(array->LastHitIndex(), 1);
    EXPECT_EQ(array->Find(50, &e), 1);
    EXPECT_EQ(e, &b);
    array->Remove(&b); // the last hit itself: cleared
    EXPECT_EQ(array->LastHit(), nullptr);
    EXPECT_EQ(array->LastHitIndex(), -1);
    // With 50 gone the array holds 5, 60 and 70, so the search must answer 60 at index 1 and not
    // the forgotten hit.
    EXPECT_EQ(array->Find(50, &e), 1);
    EXPECT_EQ(e, &mid);
}

// Each call would leave the keys out of order, leave a hole or store a null. All are refused by
// status, and the count shows that nothing was stored.
TEST_F(CacheArray, RefusesWhatBreaksTheOrder) {
    Key a(10), b(20), dup(10), low(5);
    ASSERT_EQ(array->Append(&b), api::OK);
    EXPECT_EQ(array->Append(&a), api::ERR_INVALIDARG);
    EXPECT_EQ(array->InsertAt(&dup, 2), api::ERR_INVALIDARG); // past the count
    EXPECT_EQ(array->InsertAt(&low, 1), api::ERR_INVALIDARG); // above 20 is wrong for 5
    EXPECT_EQ(array->InsertAt(nullptr, 0), api::ERR_INVALIDARG);
    EXPECT_EQ(array->Count(), 1u);
}

TEST_F(CacheArray, FailedGrowthKeepsTheEntries) {
    std::vector<std::unique_ptr<Key>> keys;
    for (uint64_t k = 0; k < 257; ++k) keys.push_back(std::make_unique<Key>(k));
    for (size_t i = 0; i < 256; ++i) ASSERT_EQ(array->Append(keys[i].get()), api::OK);
    // The limit is one past the allocations made so far, so the growth needed by the 257th key is
    // the first to fail. The array must stay as it was, not half moved.
    mm.failFrom = mm.allocations + 1;
    EXPECT_EQ(array->Append(keys[256].get()), api::ERR_NOMEMORY);
    EXPECT_EQ(array->Count(), 256u);
    EXPECT_EQ(array->Capacity(), 256u);
    for (uint64_t i = 0; i < 256; ++i) EXPECT_EQ(array->At(i)->GetCacheKey(), i);
}

TEST_F(CacheArray, ThousandsOfInsertsAndRemovesKeepTheOrderAcrossChunks) {
    // Enough keys for many chunks, inserted and removed at random so that
    // chunks split, empty and join; every index and search is checked against
    // an ordered set.
    std::vector<std::unique_ptr<Key>> keys;
    // The keys are the odd numbers 1 to 5999. This leaves a gap at each even number, and 0 is free
    // to mean no entry in the check below.
    for (uint64_t k = 0; k < 3000; ++k) keys.push_back(std::make_unique<Key>(k * 2 + 1));
    std::mt19937 rng(11);
    std::set<uint64_t> model;
    // Compares the array with the model by index and by search. The model's lower_bound gives the
    // same answer as Find: the first key not below the probe, with the end mapped to -1.
    auto check = [&] {
        ASSERT_EQ(array->Count(), model.size());
        uint64_t i = 0;
        for (uint64_t k : model) ASSERT_EQ(array->At(i++)->GetCacheKey(), k) << i;
        ICacheable* e = nullptr;
        // The step is odd, so probes alternate between even numbers, which fall in gaps, and odd
        // numbers, which can be hits.
        for (uint64_t probe = 0; probe < 6002; probe += 97) {
            const auto it = model.lower_bound(probe);
            const int64_t want = it == model.end() ? -1 : int64_t(std::distance(model.begin(), it));
            ASSERT_EQ(array->Find(probe, &e), want) << probe;
            ASSERT_EQ(e ? e->GetCacheKey() : 0, it == model.end() ? 0 : *it) << probe;
        }
    };
    for (int round = 0; round < 3; ++round) {
        std::shuffle(keys.begin(), keys.end(), rng);
        for (auto& k : keys) {
            // From the second round on, part of the keys is still in the array, and inserting
            // those again would make duplicates.
            if (model.count(k->key)) continue;
            InsertSorted(k.get());
            model.insert(k->key);
        }
        check();
        EXPECT_GE(array->Capacity(), array->Count());
        std::shuffle(keys.begin(), keys.end(), rng);
        // The share removed grows with the round: 750, 1500, then 2250 of the 3000 keys.
        for (size_t i = 0; i < keys.size() * (round + 1) / 4; ++i) {
            array->Remove(keys[i].get());
            model.erase(keys[i]->key);
        }
        check();
    }
    // After the last round 750 keys are left, so most of these calls name a key that is already
    // gone. Remove must take that without harm.
    for (auto& k : keys) array->Remove(k.get());
    EXPECT_EQ(array->Count(), 0u);
    EXPECT_EQ(array->Capacity(), 256u); // one chunk is kept
}

// --- block cache -----------------------------------------------------------------------------------

constexpr uint32_t kBs = 512;
// At 512 bytes a block this makes an 8 MiB device, large enough for the LRU test, which reaches
// block 9191.
constexpr uint64_t kBlocks = 16384;

// Mounts a superblock on a formatted memory device for each test. Tests work through sb and
// compare what the caches hold with the transfers the device logged.
class BlockCache : public ::testing::Test {
protected:
    void SetUp() override {
        Format(dev, kBs, kBlocks, 8);
        sb = VORN::CUnixSuperBlock::New<TSuperBlock>(&mm, &cap.log);
        ASSERT_NE(sb, nullptr);
        ASSERT_EQ(sb->Init(&dev, nullptr, nullptr, 0), api::OK);
        // Drops the transfers made by Init, so that a test counts just its own.
        dev.ClearLog();
    }
    void TearDown() override {
        // A test that destroys the superblock itself must set sb to null, or it would be destroyed
        // twice here.
        if (sb) sb->Destroy();
        EXPECT_EQ(mm.live, 0);
    }
    // Answers a block with a reference that the caller must release. The block stays off the LRU
    // list until then.
    CUnixBlock* Get(uint64_t n, bool isNew = false) {
        CUnixBlock* b = nullptr;
        EXPECT_EQ(sb->GetBlock(n, &b, isNew), api::OK) << n;
        return b;
    }
    // Find also answers the next higher key, so a non-null entry proves nothing alone. Once 1000
    // is evicted, a search for it yields 1001, and the key comparison tells them apart.
    bool Cached(uint64_t n) {
        ICacheable* e = nullptr;
        sb->GetBlockCache()->Find(n, &e);
        return e && e->GetCacheKey() == n;
    }
    // Looks at a cached block without taking a reference, so the LRU list and the unreferenced
    // count stay as they are.
    CUnixBlock* Peek(uint64_t n) {
        ICacheable* e = nullptr;
        sb->GetBlockCache()->Find(n, &e);
        return e && e->GetCacheKey() == n ? static_cast<CUnixBlock*>(e) : nullptr;
    }
    FailingMemory mm;
    testsupport::CapturedLog cap{"unix", 0xFF};
    RamDevice dev{kBlocks * kBs};
    TSuperBlock* sb = nullptr;
};

// The limit is reached, not exceeded: 8191 unreferenced blocks may stay, and the release that
// makes 8192 evicts one at once. Release order sets the age, so block 1000 goes first.
TEST_F(BlockCache, The8192ndReleaseEvictsTheOldest) {
    std::vector<CUnixBlock*> held;
    for (uint64_t n = 0; n < VORN::UNIX_LRU_LIMIT; ++n) held.push_back(Get(1000 + n));
    // Leaves the last block held, to stop one short of the limit.
    for (uint64_t n = 0; n + 1 < held.size(); ++n) ASSERT_EQ(held[n]->Release(), api::OK);
    EXPECT_EQ(sb->GetUnreferencedCount(), 8191u);
    EXPECT_TRUE(Cached(1000));
    ASSERT_EQ(held.back()->Release(), api::OK);
    EXPECT_EQ(sb->GetUnreferencedCount(), 8191u);
    EXPECT_FALSE(Cached(1000));
    EXPECT_TRUE(Cached(1001));
    EXPECT_EQ(sb->GetBlockCache()->Count(), 8191u);
    EXPECT_TRUE(dev.writes.empty()); // clean blocks go without a write
    // Taking a block back takes it off the list.
    CUnixBlock* again = Get(1001);
    EXPECT_EQ(sb->GetUnreferencedCount(), 8190u);
    EXPECT_EQ(again->Release(), api::OK);
}

TEST_F(BlockCache, EvictionWritesTheDirtyNeighboursInOneWrite) {
    // Five releases stay below this limit, so the eviction happens at the sixth, under the test's
    // control.
    sb->m_lruLimit = 6;
    CUnixBlock* b[5];
    const uint64_t numbers[] = {100, 97, 98, 99, 101}; // released in this order: 100 is the oldest
    for (int i = 0; i < 5; ++i) b[i] = Get(numbers[i]);
    // All five buffers change, but 97 is not marked dirty below. Its device byte must stay 0,
    // which shows that the flag decides what is written, not the content.
    for (int i = 0; i < 5; ++i) b[i]->Data()[0] = uint8_t(numbers[i]);
    for (CUnixBlock* x : {b[2], b[3], b[4]}) x->SetDirty(true); // 98, 99, 101
    b[0]->SetDirty(true);                                       // 100
    for (CUnixBlock* x : b) ASSERT_EQ(x->Release(), api::OK);
    dev.ClearLog();
    ASSERT_EQ(Get(500)->Release(), api::OK); // the sixth release evicts block 100
    ASSERT_EQ(dev.writes.size(), 1u);
    // From block 100 the run grows through dirty cached neighbours: down to 98, where clean 97
    // stops it, and up to 101, as 102 is not cached. That is four blocks from 98 in one transfer.
    EXPECT_EQ(dev.writes[0], (Transfer{98 * kBs, 4 * kBs}));
    EXPECT_FALSE(Cached(100));
    // The neighbours were written along with 100 but stay cached. They must be clean now, or a
    // later eviction would write them again.
    for (uint64_t n : {98, 99, 101}) EXPECT_FALSE(Peek(n)->IsDirty()) << n;
    for (uint64_t n : {98, 99, 100, 101}) EXPECT_EQ(dev.data[n * kBs], uint8_t(n)) << n;
    EXPECT_EQ(dev.data[97 * kBs], 0); // clean 97 stays out of the run
}

// WriteBackRun includes the block it is given without asking for its dirty flag, then adds dirty
// neighbours. Clean 20 and dirty 21 go out as one write of two blocks.
TEST_F(BlockCache, TheStartingBlockJoinsTheRunWhenClean) {
    CUnixBlock* a = Get(20);
    CUnixBlock* b = Get(21);
    b->SetDirty(true);
    ASSERT_EQ(sb->WriteBackRun(a), api::OK);
    ASSERT_EQ(dev.writes.size(), 1u);
    EXPECT_EQ(dev.writes[0], (Transfer{20 * kBs, 2 * kBs}));
    EXPECT_EQ(a->Release(), api::OK);
    EXPECT_EQ(b->Release(), api::OK);
}

// A miss after an eviction reads into the evicted block's buffer; what it
// holds is the new block's data, and a new block still comes zeroed.
TEST_F(BlockCache, AnEvictedBufferServesTheNextRead) {
    // With a limit of 2, each release that leaves two unreferenced blocks evicts the older one.
    sb->SetLruLimit(2);
    // Each block is filled with its own number, so a byte left over from another block shows up in
    // the counts below.
    for (uint64_t n : {40, 41, 42}) std::memset(dev.data.data() + n * kBs, int(n), kBs);
    CUnixBlock* a = Get(40);
    // Kept for comparing addresses. The block it came from is evicted before the comparison, so it
    // must not be read through.
    const uint8_t* old = a->Data();
    ASSERT_EQ(a->Release(), api::OK);
    ASSERT_EQ(Get(41)->Release(), api::OK); // evicts 40
    EXPECT_FALSE(Cached(40));
    CUnixBlock* b = Get(42);
    EXPECT_EQ(b->Data(), old);
    EXPECT_EQ(std::count(b->Data(), b->Data() + kBs, uint8_t(42)), ptrdiff_t(kBs));
    ASSERT_EQ(b->Release(), api::OK); // evicts 41
    // The block evicted just before was full of 41s. A new block is not read from the device, so
    // clearing the buffer is what keeps them out.
    CUnixBlock* fresh = Get(43, true);
    EXPECT_EQ(std::count(fresh->Data(), fresh->Data() + kBs, uint8_t(0)), ptrdiff_t(kBs));
    ASSERT_EQ(fresh->Release(), api::OK);
    // Block 40 lost its buffer to 42, so it has to be read from the device again, with its own
    // content.
    CUnixBlock* again = Get(40);
    EXPECT_EQ(std::count(again->Data(), again->Data() + kBs, uint8_t(40)), ptrdiff_t(kBs));
    ASSERT_EQ(again->Release(), api::OK);
}

// A failed read into an evicted block's buffer caches nothing and frees it;
// a read of part of a block never takes it, so the tail stays zeroed.
TEST_F(BlockCache, AReadIntoAnEvictedBufferFailsCleanlyOrKeepsItsTailZeroed) {
    sb->SetLruLimit(1); // a release evicts the block at once
    std::memset(dev.data.data() + 50 * kBs, 0x50, kBs);
    ASSERT_EQ(Get(50)->Release(), api::OK);
    EXPECT_FALSE(Cached(50));
    dev.failReads = true;
    CUnixBlock* b = nullptr;
    EXPECT_EQ(sb->GetBlock(51, &b), api::ERR_READ);
    EXPECT_EQ(b, nullptr);
    EXPECT_FALSE(Cached(51));
    dev.failReads = false;
    // Reads and evicts 50 once more, so that a buffer full of 0x50 is at hand for the partial read
    // that follows.
    ASSERT_EQ(Get(50)->Release(), api::OK);
    // Asks for the first 100 bytes alone. The other 412 must be zero, not remains of block 50.
    ASSERT_EQ(sb->GetBlock(52, &b, false, 100), api::OK);
    EXPECT_EQ(std::count(b->Data() + 100, b->Data() + kBs, uint8_t(0)), ptrdiff_t(kBs - 100));
    ASSERT_EQ(b->Release(), api::OK);
}

// The new flag works the same on a cached and an uncached block: zeroed, dirty and without a
// device read. On a hit the same object comes back, so the stale 0x5A bytes must be cleared in
// place.
TEST_F(BlockCache, NewFlagZeroesAndDirtiesWithoutReading) {
    CUnixBlock* b = Get(30);
    std::memset(b->Data(), 0x5A, kBs);
    ASSERT_EQ(b->Release(), api::OK);
    dev.ClearLog();
    CUnixBlock* again = nullptr;
    ASSERT_EQ(sb->GetBlock(30, &again, true, 0), api::OK);
    EXPECT_EQ(again, b);
    EXPECT_TRUE(again->IsDirty());
    EXPECT_TRUE(std::all_of(again->Data(), again->Data() + kBs, [](uint8_t c) { return c == 0; }));
    CUnixBlock* fresh = Get(31, true);
    EXPECT_TRUE(fresh->IsDirty());
    EXPECT_TRUE(dev.reads.empty());
    EXPECT_EQ(again->Release(), api::OK);
    EXPECT_EQ(fresh->Release(), api::OK);
}

// A direct write goes past the cache, so cached copies in its range must be updated. Blocks 40 to
// 42 are filled with 1, 2 and 3, and the held copy of 41 must turn to 2, at its first byte and its
// last.
TEST_F(BlockCache, WriteBlocksRefreshesCachedCopies) {
    CUnixBlock* b = Get(41);
    std::vector<uint8_t> data(3 * kBs);
    for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i / kBs + 1);
    ASSERT_EQ(sb->WriteBlocks(40, data.data(), 3), api::OK);
    EXPECT_EQ(b->Data()[0], 2);
    EXPECT_EQ(b->Data()[kBs - 1], 2);
    ASSERT_EQ(b->Release(), api::OK);
    dev.ClearLog();
    CUnixBlock* again = Get(41);
    EXPECT_EQ(again->Data()[7], 2);
    // An empty read log proves that the 2 came from the cached copy and not from the device.
    EXPECT_TRUE(dev.reads.empty());
    EXPECT_EQ(again->Release(), api::OK);
}

// Discarding drops a block together with its unwritten changes, which is why the write log stays
// empty. While somebody holds a reference the call is refused, since the holder's pointer would
// dangle. A block that is not cached counts as success.
TEST_F(BlockCache, DiscardRefusesAReferencedBlock) {
    CUnixBlock* b = Get(50);
    b->SetDirty(true);
    EXPECT_EQ(sb->DiscardBlock(50), api::ERR_INVALIDARG);
    EXPECT_TRUE(Cached(50));
    ASSERT_EQ(b->Release(), api::OK);
    EXPECT_EQ(sb->DiscardBlock(50), api::OK);
    EXPECT_FALSE(Cached(50));
    EXPECT_EQ(sb->GetUnreferencedCount(), 0u);
    EXPECT_TRUE(dev.writes.empty());
    EXPECT_EQ(sb->DiscardBlock(51), api::OK); // not cached
}

// The handle owns one reference. While it is empty, SetDirty and Flush answer a status, and
// reading another block gives back the one held before. Here 60 becomes unreferenced when 61 is
// read.
TEST_F(BlockCache, HandleReleasesAndRereads) {
    VORN::CUnixBlockPtr p;
    EXPECT_EQ(p.Read(nullptr, 1), api::ERR_INVALIDARG);
    EXPECT_EQ(p.SetDirty(true), api::ERR_NOMEMORY);
    EXPECT_EQ(p.Flush(), api::ERR_NOMEMORY);
    ASSERT_EQ(p.Read(sb, 60), api::OK);
    p.Data()[0] = 9;
    ASSERT_EQ(p.SetDirty(true), api::OK);
    ASSERT_EQ(p.Flush(), api::OK);
    EXPECT_EQ(dev.writes, (std::vector<Transfer>{{60 * kBs, kBs}}));
    ASSERT_EQ(p.Read(sb, 61), api::OK);
    EXPECT_EQ(Peek(60)->References(), 0u);
    EXPECT_EQ(sb->GetUnreferencedCount(), 1u);
}

// The failed block must not stay in the cache, or the next call would hit a buffer that was never
// filled. Once the device works again, the same number can be read.
TEST_F(BlockCache, AFailedReadCachesNothing) {
    dev.failReads = true;
    CUnixBlock* b = nullptr;
    EXPECT_EQ(sb->GetBlock(70, &b), api::ERR_READ);
    EXPECT_EQ(b, nullptr);
    EXPECT_FALSE(Cached(70));
    dev.failReads = false;
    b = Get(70);
    EXPECT_EQ(b->Release(), api::OK);
}

// Dirty data whose write-back fails are kept: the block stays cached and
// dirty, and a later flush on a healed device writes it.
TEST_F(BlockCache, AFailedEvictionKeepsTheDirtyBlock) {
    sb->m_lruLimit = 2;
    CUnixBlock* b = Get(80);
    b->Data()[0] = 0x77;
    b->SetDirty(true);
    ASSERT_EQ(b->Release(), api::OK);
    dev.failWrites = true;
    // Releasing 90 reaches the limit and tries to evict 80. The caller learns of the failed write
    // through the status of this release, although the block it released was another one.
    EXPECT_EQ(Get(90)->Release(), api::ERR_WRITE);
    ASSERT_TRUE(Cached(80));
    EXPECT_TRUE(Peek(80)->IsDirty());
    EXPECT_EQ(Peek(80)->Data()[0], 0x77);
    EXPECT_EQ(sb->Flush(), api::ERR_WRITE); // answered, not hidden
    EXPECT_TRUE(Peek(80)->IsDirty());
    dev.failWrites = false;
    EXPECT_EQ(sb->Flush(), api::OK);
    EXPECT_EQ(dev.data[80 * kBs], 0x77);
    EXPECT_FALSE(Peek(80)->IsDirty());
}

// The dirty flags may be cleared only after the whole write has succeeded. Clearing them earlier
// would lose the changes of both blocks.
TEST_F(BlockCache, AFailedRunWriteLeavesTheRunDirty) {
    CUnixBlock* a = Get(110);
    CUnixBlock* b = Get(111);
    a->SetDirty(true);
    b->SetDirty(true);
    dev.failWrites = true;
    EXPECT_EQ(sb->WriteBackRun(a), api::ERR_WRITE);
    EXPECT_TRUE(a->IsDirty());
    EXPECT_TRUE(b->IsDirty());
    dev.failWrites = false;
    EXPECT_EQ(a->Release(), api::OK);
    EXPECT_EQ(b->Release(), api::OK);
}

TEST_F(BlockCache, ReadOnlyRefusesWrites) {
    sb->Destroy();
    sb = nullptr;
    Format(dev, kBs, kBlocks, 8, true);
    sb = VORN::CUnixSuperBlock::New<TSuperBlock>(&mm, &cap.log);
    ASSERT_EQ(sb->Init(&dev, nullptr, nullptr, 0), api::OK);
    std::vector<uint8_t> data(kBs);
    EXPECT_EQ(sb->WriteBlocks(5, data.data(), 1), api::ERR_WRITEPROTECTED);
}

// These numbers fit in 64 bits but their byte offsets do not: about 2^63 and 2^62 blocks times
// 512. Without the check the product would wrap to a wrong offset.
TEST_F(BlockCache, BlockNumbersBeyondTheByteRangeAreRefused) {
    std::vector<uint8_t> data(kBs);
    EXPECT_EQ(sb->ReadBlocks(~0ull / 2, data.data(), 1), api::ERR_INVALIDARG);
    CUnixBlock* b = nullptr;
    EXPECT_EQ(sb->GetBlock(~0ull / 4, &b), api::ERR_INVALIDARG);
}

// --- inode cache ---------------------------------------------------------------------------------

TEST_F(BlockCache, InodeCacheSharesAndDropsInodes) {
    VORN::CUnixInode* a = nullptr;
    VORN::CUnixInode* b = nullptr;
    ASSERT_EQ(sb->GetInode(1, false, &a), api::OK);
    // A second request shares the cached object and adds a reference. Two copies of one inode
    // could drift apart.
    ASSERT_EQ(sb->GetInode(1, true, &b), api::OK); // the create flag is ignored on a hit
    EXPECT_EQ(a, b);
    EXPECT_EQ(a->References(), 2);
    EXPECT_NE(std::find_if(cap.stream.lines.begin(), cap.stream.lines.end(),
                           [](const std::string& l) {
                               return l.find("fCreate flag ignored because inode already existing in cache") !=
                                      std::string::npos;
                           }),
              cap.stream.lines.end());
    b->Release();
    // Unlike blocks, inodes are not kept for reuse: the last release takes the inode out of the
    // cache.
    EXPECT_EQ(sb->GetInodeCache()->Count(), 1u);
    a->Release();
    EXPECT_EQ(sb->GetInodeCache()->Count(), 0u);
    VORN::CUnixInode* c = nullptr;
    ASSERT_EQ(sb->GetInode(1, false, &c), api::OK);
    EXPECT_EQ(c->References(), 1);
    // Destroying the superblock destroys an inode still referenced.
}

// Neighbouring numbers are joined into runs of start and length, and zeros are skipped as holes:
// 7, 8, 9 become {7, 3}, 12 becomes {12, 1} and 14, 15 become {14, 2}. The list is zeroed after
// all runs are freed.
TEST_F(BlockCache, FreeBlockListFreesRunsThenZeroes) {
    uint32_t list[] = {0, 7, 8, 9, 0, 12, 14, 15};
    VORN::CUnixInode* inode = nullptr;
    ASSERT_EQ(sb->GetInode(1, false, &inode), api::OK);
    ASSERT_EQ(inode->FreeBlockList(list, 8, false), api::OK);
    EXPECT_EQ(sb->freed, (std::vector<std::pair<uint64_t, uint64_t>>{{7, 3}, {12, 1}, {14, 2}}));
    EXPECT_TRUE(std::all_of(std::begin(list), std::end(list), [](uint32_t v) { return v == 0; }));

    uint32_t again[] = {0, 7, 8, 9, 0, 12, 14, 15};
    sb->freed.clear();
    // Makes the second run fail. The list must come back unchanged, even the entries of the first
    // run.
    sb->failFreeCall = 2;
    EXPECT_EQ(inode->FreeBlockList(again, 8, false), api::ERR_WRITE);
    EXPECT_EQ(std::vector<uint32_t>(std::begin(again), std::end(again)),
              (std::vector<uint32_t>{0, 7, 8, 9, 0, 12, 14, 15}));
    inode->Release();
}

// A block the derived superblock holds through a handle member outlives the
// cache teardown and is released by the handle's own destructor.
TEST_F(BlockCache, HeldBlocksStayValidThroughDropsAndTeardown) {
    ASSERT_EQ(sb->pinned.Read(sb, 2), api::OK);
    CUnixBlock* loose = Get(3);
    ASSERT_EQ(loose->Release(), api::OK);
    sb->pinned.Data()[0] = 0x42;
    ASSERT_EQ(sb->pinned.SetDirty(true), api::OK);
    // Drops unreferenced blocks and leaves the held one with its unsaved change.
    sb->DropBlocks();
    EXPECT_TRUE(Cached(2));
    EXPECT_FALSE(Cached(3));
    EXPECT_EQ(sb->GetUnreferencedCount(), 0u);
    EXPECT_EQ(sb->pinned.Data()[0], 0x42);
    sb->Destroy(); // the dirty held block is written when it finally goes
    sb = nullptr;
    EXPECT_EQ(dev.data[2 * kBs], 0x42);
}

// Init must fail when any of the cache arrays cannot be made. The object must still answer
// GetBlock with an error and be destroyed without a leak.
TEST(UnixSuperBlock, MissingCacheArraysRefuseInit) {
    // Allocation 1 is the object, 2 and 3 the block cache, 4 and 5 the inode cache.
    for (uint64_t failAt : {2, 3, 4, 5}) {
        FailingMemory mm;
        RamDevice dev(64 * 512);
        Format(dev, 512, 64, 4);
        mm.failAt = failAt;
        auto* sb = VORN::CUnixSuperBlock::New<TSuperBlock>(&mm, nullptr);
        ASSERT_NE(sb, nullptr);
        EXPECT_EQ(sb->Init(&dev, nullptr, nullptr, 0), api::ERR_NOMEMORY) << failAt;
        CUnixBlock* b = nullptr;
        EXPECT_NE(sb->GetBlock(1, &b), api::OK);
        sb->Destroy();
        EXPECT_EQ(mm.live, 0) << failAt;
    }
}

// Every allocation of a run of cache work fails once in turn: each step
// answers a status, the caches stay usable and nothing leaks.
TEST(UnixSuperBlock, EveryAllocationFailureIsAnsweredWithoutLeak) {
    for (uint64_t failAt = 1; failAt < 60; ++failAt) {
        FailingMemory mm;
        RamDevice dev(1024 * 512);
        Format(dev, 512, 1024, 8);
        auto* sb = VORN::CUnixSuperBlock::New<TSuperBlock>(&mm, nullptr);
        mm.failAt = failAt;
        if (!sb) continue;
        if (sb->Init(&dev, nullptr, nullptr, 0) == api::OK) {
            // A small limit makes ten blocks cause evictions, so that write-back runs under
            // failing memory too.
            sb->m_lruLimit = 4;
            // Even numbers are new blocks and odd ones are read, which covers both ways into the
            // cache.
            for (uint64_t n = 100; n < 110; ++n) {
                CUnixBlock* b = nullptr;
                // A step that fails is skipped and the loop goes on, so later steps run on a cache
                // that has just seen a failure.
                if (sb->GetBlock(n, &b, n % 2 == 0) != api::OK) continue;
                b->SetDirty(true);
                (void)b->Release();
            }
            VORN::CUnixInode* inode = nullptr;
            if (sb->GetInode(1, false, &inode) == api::OK) inode->Release();
            (void)sb->Flush();
        }
        // Destroy is due even when Init failed, as parts made before the failure are still
        // allocated.
        sb->Destroy();
        EXPECT_EQ(mm.live, 0) << failAt;
    }
}

} // namespace

#include <gtest/gtest.h>
#include <chrono>
#include <thread>
#include <vector>
#include "cache_env.h"
#include "rig.h"

namespace {

using namespace cachetest;

constexpr uint32_t kZero = api::RW_FLAG_ZERO;
constexpr uint32_t kThrough = api::RW_FLAG_WRITE_THROUGH;
constexpr uint32_t kPrefetch = api::RW_FLAG_PREFETCH;
// Tests that need a small list use the metadata list: the flush thread writes
// back only data blocks, so it stays out of their way.
constexpr uint32_t kMeta = api::RW_FLAG_METADATA;

// Long enough for a wrong extra write-back to show; no duration is asserted.
void Pause() { std::this_thread::sleep_for(std::chrono::milliseconds(100)); }

TEST(CachedDevice, IsNeverCachedTwice) {
    Rig r(512, 8, 64 * 512);
    ASSERT_TRUE(r.Ok());
    api::IDeviceRWBlock* again = nullptr;
    EXPECT_EQ(r.env->cache->CreateCachedDeviceRWBlock(r.dev, &again), api::ERR_CACHE_WRONGKIND);
    api::IFileIo* files = nullptr;
    EXPECT_EQ(r.env->cache->CreateCachedFileIo(reinterpret_cast<api::IFileIo*>(&files), &files),
              api::ERR_CACHE_WRONGKIND); // serves block devices now

    uint8_t answer = 0;
    EXPECT_EQ(r.dev->IoControl(api::RWIOCTL_IS_CACHED, nullptr, 0, &answer, 1, nullptr), api::OK);
    EXPECT_EQ(answer, 1);
    EXPECT_EQ(r.dev->IoControl(api::RWIOCTL_IS_CACHED, nullptr, 0, nullptr, 1, nullptr), api::ERR_INVALIDARG);
    EXPECT_EQ(r.dev->IoControl(api::RWIOCTL_IS_CACHED, nullptr, 0, &answer, 0, nullptr), api::ERR_INVALIDARG);
    EXPECT_EQ(r.dev->IoControl(api::RWIOCTL_GET_DISK_ID, nullptr, 0, &answer, 1, nullptr), api::ERR_NOTSUPPORTED);
    EXPECT_EQ(r.dev->GetSectorSize(), 512u);
}

// A medium that vouches for parallel transfers takes a write-back while a
// miss is still being read; the disk mutex would hold the write-back until
// the read is done.
TEST(CachedDevice, AParallelMediumWritesBackWhileAMissIsRead) {
    const uint32_t bs = 0x1000;
    Rig r(bs, 64, 64 * bs, 0, 0x0F, false, Transfers::Parallel);
    ASSERT_TRUE(r.Ok());
    const auto medium = Pattern(64 * bs, 5);
    r.file->FillFile(0, medium);
    const auto data = Pattern(bs, 6);
    ASSERT_EQ(WriteAt(r.dev, 5 * bs, data.data(), bs), api::OK);

    r.file->SetGate(true);
    std::vector<uint8_t> got(bs);
    api::status_t readStatus = api::ERR_READ;
    std::thread reader([&] { readStatus = ReadAt(r.dev, 20 * bs, got.data(), bs); });
    ASSERT_TRUE(r.file->WaitGateHeld());
    api::status_t flushStatus = api::ERR_WRITE;
    std::thread flusher([&] { flushStatus = r.dev->Flush(); });
    const bool overlapped = r.file->WaitFor([&](const std::vector<IoRecord>&, const std::vector<IoRecord>& w) {
        return std::any_of(w.begin(), w.end(), [&](const IoRecord& x) { return x.offset == 5 * bs; });
    });
    r.file->SetGate(false);
    reader.join();
    flusher.join();
    EXPECT_TRUE(overlapped) << "the write-back waited for the read";
    EXPECT_GE(r.file->MostInFlight(), 2);
    EXPECT_EQ(readStatus, api::OK);
    EXPECT_EQ(flushStatus, api::OK);
    EXPECT_TRUE(std::equal(got.begin(), got.end(), medium.begin() + 20 * bs));
    EXPECT_EQ(r.file->FileBytes(5 * bs, bs), data);
}

// A block's gap read that a write past the cache overlapped on the medium may
// hold older or torn bytes: it is read again once that write has ended.
TEST(CachedDevice, AGapReadAWritePastTheCacheOverlappedIsReadAgain) {
    const uint32_t bs = 0x1000;
    Rig r(bs, 4, 16 * bs, 0, 0x0F, false, Transfers::Parallel);
    ASSERT_TRUE(r.Ok());
    r.file->FillFile(0, Pattern(16 * bs, 7));
    const auto fresh = Pattern(12 * bs, 8);

    // The write past the cache has looked at the cached blocks (none) and is
    // held before its medium transfer.
    r.file->SetWriteGate(true);
    api::status_t writeStatus = api::ERR_WRITE;
    std::thread writer([&] { writeStatus = WriteAt(r.dev, 0, fresh.data(), fresh.size()); });
    ASSERT_TRUE(r.file->WaitGateHeld(1));
    // A read of part of block 3 fills it; the fill has read the older bytes
    // and is held before it returns.
    r.file->gateAfterRead = true;
    r.file->SetGate(true);
    std::vector<uint8_t> got(200);
    api::status_t readStatus = api::ERR_READ;
    std::thread reader([&] { readStatus = ReadAt(r.dev, 3 * bs + 100, got.data(), got.size()); });
    ASSERT_TRUE(r.file->WaitGateHeld(2));
    // The medium takes the new data while the fill is held.
    r.file->SetWriteGate(false);
    ASSERT_TRUE(r.file->WaitFor([&](const auto&, const auto& w) { return !w.empty(); }));
    r.file->SetGate(false);
    reader.join();
    writer.join();
    EXPECT_EQ(readStatus, api::OK);
    EXPECT_EQ(writeStatus, api::OK);
    EXPECT_TRUE(std::equal(got.begin(), got.end(), fresh.begin() + 3 * bs + 100));
    EXPECT_EQ(r.file->Reads().size(), 2u);
    std::vector<uint8_t> block(bs);
    ASSERT_EQ(ReadAt(r.dev, 3 * bs, block.data(), bs), api::OK);
    EXPECT_TRUE(std::equal(block.begin(), block.end(), fresh.begin() + 3 * bs));
}

TEST(CachedDevice, UncachedRunsAreReadWithOneMediumRead) {
    const uint32_t bs = 0x1000;
    const uint64_t size = 16 * bs + 0x800; // the last block is short
    Rig r(bs, 64, size);
    ASSERT_TRUE(r.Ok());
    const auto medium = Pattern(size, 3);
    r.file->FillFile(0, medium);

    std::vector<uint8_t> buf(3 * bs);
    ASSERT_EQ(ReadAt(r.dev, 2 * bs, buf.data(), 3 * bs), api::OK);
    auto reads = r.file->Reads();
    ASSERT_EQ(reads.size(), 1u);
    EXPECT_EQ(reads[0].offset, 2 * bs);
    EXPECT_EQ(reads[0].length, 3 * bs);
    EXPECT_EQ(reads[0].buffer, buf.data()); // straight into the caller's buffer
    EXPECT_TRUE(std::equal(buf.begin(), buf.end(), medium.begin() + 2 * bs));

    // Part of an uncached block reads the whole block.
    r.file->ClearRecords();
    std::vector<uint8_t> small(0x100);
    ASSERT_EQ(ReadAt(r.dev, 8 * bs + 0x80, small.data(), 0x100), api::OK);
    reads = r.file->Reads();
    ASSERT_EQ(reads.size(), 1u);
    EXPECT_EQ(reads[0].offset, 8 * bs);
    EXPECT_EQ(reads[0].length, bs);
    EXPECT_TRUE(std::equal(small.begin(), small.end(), medium.begin() + 8 * bs + 0x80));

    // The short last block holds only its own bytes.
    r.file->ClearRecords();
    ASSERT_EQ(ReadAt(r.dev, 16 * bs, small.data(), 0x100), api::OK);
    reads = r.file->Reads();
    ASSERT_EQ(reads.size(), 1u);
    EXPECT_EQ(reads[0].length, 0x800u);

    // Past the end: a read fails, the same prefetch is dropped.
    r.file->ClearRecords();
    EXPECT_EQ(ReadAt(r.dev, 16 * bs, buf.data(), 0x801), api::ERR_INVALIDARG);
    const uint64_t off = 16 * bs;
    EXPECT_EQ(r.env->cache->Read(r.dev, &off, 0x801, false, true, buf.data()), api::OK);
    EXPECT_EQ(ReadAt(r.dev, 0, nullptr, 16), api::ERR_INVALIDARG);
    // Cached blocks need no medium.
    ASSERT_EQ(ReadAt(r.dev, 2 * bs + 5, buf.data(), 2 * bs), api::OK);
    EXPECT_TRUE(r.file->Reads().empty());
}

TEST(CachedDevice, PartialWritesReadOnlyTheGapsThatKeepOneValidRange) {
    const uint32_t bs = 0x10000;
    Rig r(bs, 16, 4 * bs);
    ASSERT_TRUE(r.Ok());
    const auto medium = Pattern(4 * bs, 4);
    r.file->FillFile(0, medium);
    const auto a = Pattern(0x100, 5), b = Pattern(0x10, 6);

    ASSERT_EQ(WriteAt(r.dev, 0x1000, a.data(), a.size()), api::OK);
    EXPECT_TRUE(r.file->Reads().empty());
    ASSERT_EQ(WriteAt(r.dev, 0, b.data(), b.size()), api::OK);
    auto reads = r.file->Reads();
    ASSERT_EQ(reads.size(), 1u);
    EXPECT_EQ(reads[0].offset, 0u);
    EXPECT_EQ(reads[0].length, 0x1000u);

    r.file->ClearRecords();
    std::vector<uint8_t> buf(0x1000);
    ASSERT_EQ(ReadAt(r.dev, 0x2000, buf.data(), buf.size()), api::OK);
    reads = r.file->Reads();
    ASSERT_EQ(reads.size(), 1u);
    EXPECT_EQ(reads[0].offset, 0x1100u);
    EXPECT_EQ(reads[0].length, bs - 0x1100u);
    EXPECT_TRUE(std::equal(buf.begin(), buf.end(), medium.begin() + 0x2000));

    // The dirty range is [0, 0x1100): one write.
    ASSERT_EQ(r.dev->Flush(), api::OK);
    const auto writes = r.file->Writes();
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].offset, 0u);
    EXPECT_EQ(writes[0].length, 0x1100u);
    auto want = std::vector<uint8_t>(medium.begin(), medium.begin() + 0x1100);
    std::copy(b.begin(), b.end(), want.begin());
    std::copy(a.begin(), a.end(), want.begin() + 0x1000);
    EXPECT_EQ(r.file->FileBytes(0, 0x1100), want);
}

TEST(CachedDevice, WriteThroughAndZeroRules) {
    Rig r(512, 4096, 64 * 512, 8);
    ASSERT_TRUE(r.Ok());
    const auto a = Pattern(512, 7), b = Pattern(512, 8);
    ASSERT_EQ(WriteAt(r.dev, 512, a.data(), 512, kMeta), api::OK);
    EXPECT_EQ(r.Dirty(), 1u);
    ASSERT_EQ(WriteAt(r.dev, 512, b.data(), 512, kMeta | kThrough), api::OK);
    auto writes = r.file->Writes();
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].offset, 512u);
    EXPECT_EQ(r.Dirty(), 0u); // the whole dirty block was written through
    EXPECT_EQ(r.file->FileBytes(512, 512), b);

    EXPECT_EQ(WriteAt(r.dev, 0, nullptr, 512, kMeta | kZero | kThrough), api::ERR_NOTSUPPORTED);
    EXPECT_EQ(WriteAt(r.dev, 0, nullptr, 512, kMeta), api::ERR_INVALIDARG); // no buffer and no zero flag

    // Zeros larger than the list still go through the blocks.
    const auto big = Pattern(32 * 512, 9);
    ASSERT_EQ(WriteAt(r.dev, 0, big.data(), big.size(), kMeta), api::OK);
    r.file->ClearRecords();
    ASSERT_EQ(WriteAt(r.dev, 0, nullptr, 32 * 512, kMeta | kZero), api::OK);
    // Each eviction writes its block and the idle dirty blocks that follow it,
    // the list's seven, in one run; the last four stay dirty for the flush.
    std::vector<std::pair<uint64_t, uint64_t>> got; // in blocks
    for (const auto& w : r.file->Writes()) got.emplace_back(w.offset / 512, w.length / 512);
    EXPECT_EQ(got, (std::vector<std::pair<uint64_t, uint64_t>>{{0, 7}, {7, 7}, {14, 7}, {21, 7}}));
    EXPECT_EQ(r.Dirty(), 4u);
    ASSERT_EQ(r.dev->Flush(), api::OK);
    EXPECT_EQ(r.file->FileBytes(0, 32 * 512), std::vector<uint8_t>(32 * 512, 0));
}

TEST(CachedDevice, RequestsLargerThanTheListMeetCachedBlocks) {
    Rig r(512, 4096, 64 * 512, 8);
    ASSERT_TRUE(r.Ok());
    const auto medium = Pattern(64 * 512, 10);
    r.file->FillFile(0, medium);
    const auto d = Pattern(50, 11);
    ASSERT_EQ(WriteAt(r.dev, 3 * 512 + 100, d.data(), d.size(), kMeta), api::OK);

    // A large read returns the dirty block's data over the medium's.
    std::vector<uint8_t> buf(20 * 512);
    ASSERT_EQ(ReadAt(r.dev, 0, buf.data(), buf.size(), kMeta), api::OK);
    auto reads = r.file->Reads();
    ASSERT_EQ(reads.size(), 1u);
    EXPECT_EQ(reads[0].length, 20 * 512u);
    auto want = std::vector<uint8_t>(medium.begin(), medium.begin() + 20 * 512);
    std::copy(d.begin(), d.end(), want.begin() + 3 * 512 + 100);
    EXPECT_EQ(buf, want);

    // A large write reaches the medium at once and updates cached blocks;
    // a dirty block it covers whole is clean afterwards.
    std::vector<uint8_t> one(512);
    ASSERT_EQ(ReadAt(r.dev, 5 * 512, one.data(), 512, kMeta), api::OK);
    ASSERT_EQ(WriteAt(r.dev, 6 * 512, d.data(), 50, kMeta), api::OK);
    ASSERT_EQ(ReadAt(r.dev, 6 * 512, one.data(), 512, kMeta), api::OK); // now valid whole and dirty
    const auto big = Pattern(20 * 512, 12);
    r.file->ClearRecords();
    ASSERT_EQ(WriteAt(r.dev, 0, big.data(), big.size(), kMeta), api::OK);
    auto writes = r.file->Writes();
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].length, 20 * 512u);
    r.file->ClearRecords();
    ASSERT_EQ(ReadAt(r.dev, 5 * 512, one.data(), 512, kMeta), api::OK);
    EXPECT_TRUE(r.file->Reads().empty());
    EXPECT_TRUE(std::equal(one.begin(), one.end(), big.begin() + 5 * 512));
    // Block 3 was valid only in part: it keeps its dirty bytes, now the new data.
    ASSERT_EQ(r.dev->Flush(), api::OK);
    EXPECT_EQ(r.file->FileBytes(0, 20 * 512), big);
    for (const auto& w : r.file->Writes()) EXPECT_NE(w.offset, 6 * 512u);
}

TEST(CachedDevice, FlushAndCloseBlocks) {
    Rig r(512, 16, 64 * 512, 0, 0x1F);
    ASSERT_TRUE(r.Ok());
    const auto medium = Pattern(64 * 512, 13);
    r.file->FillFile(0, medium);
    std::vector<uint8_t> buf(512);

    // Nothing dirty: nothing to do, nothing said.
    r.env->capture.Clear();
    EXPECT_EQ(r.dev->Flush(), api::OK);
    EXPECT_FALSE(r.env->capture.Has("Flush deviceId"));

    // Closing flush drops every block of the device, clean ones too.
    ASSERT_EQ(ReadAt(r.dev, 0, buf.data(), 512), api::OK);
    EXPECT_EQ(r.env->cache->Flush(r.dev, true), api::OK);
    r.file->ClearRecords();
    ASSERT_EQ(ReadAt(r.dev, 0, buf.data(), 512), api::OK);
    EXPECT_EQ(r.file->Reads().size(), 1u);

    // Dirty data of closed blocks is dropped unwritten.
    const auto d = Pattern(512, 14);
    ASSERT_EQ(WriteAt(r.dev, 512, d.data(), 512), api::OK);
    uint64_t first = 1, count = 1;
    ASSERT_EQ(r.env->cache->CloseBlocks(r.dev, &first, &count), api::OK);
    EXPECT_EQ(r.Dirty(), 0u);
    ASSERT_EQ(ReadAt(r.dev, 512, buf.data(), 512), api::OK);
    EXPECT_TRUE(std::equal(buf.begin(), buf.end(), medium.begin() + 512));
    EXPECT_TRUE(r.file->Writes().empty());

    // A block another holder uses is waited for (here it is given back at the
    // cache's first wait) and then dropped too: kept, it would hold old bytes.
    ASSERT_EQ(ReadAt(r.dev, 2 * 512, buf.data(), 512), api::OK);
    cachemgm::CDiskBlock* held = nullptr;
    bool added = true;
    ASSERT_EQ(r.Manager()->GetCacheBlock(r.dev, 2, false, &held, &added), api::OK);
    EXPECT_FALSE(added);
    api::status_t returned = api::ERR_READ;
    r.env->threads.onSleep = [&] {
        if (held) returned = r.Manager()->ReturnBlock(held, true);
        held = nullptr;
    };
    first = 2;
    ASSERT_EQ(r.env->cache->CloseBlocks(r.dev, &first, &count), api::OK);
    EXPECT_TRUE(r.env->capture.Has("Can't delete block 2 from cache because it is used"));
    EXPECT_EQ(returned, api::OK);
    r.file->ClearRecords();
    ASSERT_EQ(ReadAt(r.dev, 2 * 512, buf.data(), 512), api::OK);
    EXPECT_EQ(r.file->Reads().size(), 1u);
}

// The block of a test's cache at the given number (it stays cached while the
// test runs; the test holds no use of it).
cachemgm::CDiskBlock* CachedBlock(Rig& r, uint64_t block) {
    cachemgm::CDiskBlock* b = nullptr;
    bool added = true;
    if (r.Manager()->GetCacheBlock(r.dev, block, true, &b, &added) != api::OK) return nullptr;
    EXPECT_FALSE(added);
    EXPECT_EQ(r.Manager()->ReturnBlock(b, true), api::OK);
    return b;
}

// Waits (at most a generous while, so a broken cache fails instead of
// hanging) until another thread waits for the block's latch or done holds.
bool WaitLatchWaiter(cachemgm::CDiskBlock* b, const std::atomic<bool>& done) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (b->latch.load() != 2 && !done.load()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::yield();
    }
    return b->latch.load() == 2;
}

// A discard while a write-back gathering a block of its range is under way
// waits for that block: the write lands before the medium's discard, and the
// block leaves the cache, so neither the medium nor a later read shows the
// bytes from before it.
TEST(CachedDevice, DiscardDuringAGatheredWriteBackLeavesNoOldBytes) {
    constexpr uint64_t bs = 4096;
    Rig r(uint32_t(bs), 4096, 64 * bs, 8);
    ASSERT_TRUE(r.Ok());
    const auto d = Pattern(7 * bs, 24);
    ASSERT_EQ(WriteAt(r.dev, 0, d.data(), 7 * bs, kMeta), api::OK);
    cachemgm::CDiskBlock* three = CachedBlock(r, 3);
    ASSERT_NE(three, nullptr);
    // Reading block 40 evicts block 0, which takes blocks 1-6 along; that
    // write is held at the gate.
    r.file->SetWriteGate(true);
    api::status_t evicting = api::ERR_READ;
    std::thread reader([&] {
        std::vector<uint8_t> b(bs);
        evicting = ReadAt(r.dev, 40 * bs, b.data(), bs, kMeta);
    });
    EXPECT_TRUE(r.file->WaitGateHeld());
    std::atomic<bool> discarded{false};
    api::status_t discard = api::ERR_WRITE;
    std::thread discarder([&] {
        const uint64_t off = 3 * bs, len = bs;
        discard = r.dev->Discard(&off, &len, 0);
        discarded = true;
    });
    EXPECT_TRUE(WaitLatchWaiter(three, discarded)) << "the discard did not wait for the block's write-back";
    r.file->SetWriteGate(false);
    reader.join();
    discarder.join();
    EXPECT_EQ(evicting, api::OK);
    EXPECT_EQ(discard, api::OK);
    const std::vector<uint8_t> zeros(bs, 0);
    EXPECT_EQ(r.file->FileBytes(3 * bs, bs), zeros);
    std::vector<uint8_t> buf(bs);
    ASSERT_EQ(ReadAt(r.dev, 3 * bs, buf.data(), bs, kMeta), api::OK);
    EXPECT_EQ(buf, zeros);
    ASSERT_EQ(r.dev->Flush(), api::OK);
    EXPECT_EQ(r.file->FileBytes(4 * bs, 3 * bs), std::vector<uint8_t>(d.begin() + long(4 * bs), d.end()));
}

// A write-back of another range held at the medium does not hold a discard
// up: the discard waits only for blocks of its own range.
TEST(CachedDevice, DiscardDoesNotWaitForAnotherRangesWriteBack) {
    constexpr uint64_t bs = 4096;
    Rig r(uint32_t(bs), 64, 32 * bs, 16, 0x0F, false, Transfers::Parallel);
    ASSERT_TRUE(r.Ok());
    std::vector<uint8_t> buf(bs);
    ASSERT_EQ(ReadAt(r.dev, 3 * bs, buf.data(), bs, kMeta), api::OK);
    const auto d = Pattern(bs, 25);
    ASSERT_EQ(WriteAt(r.dev, 10 * bs, d.data(), bs, kMeta), api::OK);
    r.file->SetWriteGate(true);
    // Were the discard to wait for the device, its first wait would let the
    // write-back through (so a broken cache fails instead of hanging).
    std::atomic<bool> waited{false};
    r.env->threads.onSleep = [&] {
        waited = true;
        r.file->SetWriteGate(false);
    };
    api::status_t flushed = api::ERR_WRITE;
    std::thread writer([&] { flushed = r.dev->Flush(); });
    ASSERT_TRUE(r.file->WaitGateHeld());
    const uint64_t off = 3 * bs, len = bs;
    EXPECT_EQ(r.dev->Discard(&off, &len, 0), api::OK);
    EXPECT_FALSE(waited.load());
    EXPECT_TRUE(r.file->Writes().empty()) << "the discard returned after the other write-back";
    r.file->SetWriteGate(false);
    writer.join();
    r.env->threads.onSleep = nullptr;
    EXPECT_EQ(flushed, api::OK);
    EXPECT_EQ(r.file->FileBytes(10 * bs, bs), d);
    EXPECT_EQ(r.file->FileBytes(3 * bs, bs), std::vector<uint8_t>(bs, 0));
}

// A medium that did not vouch for parallel transfers never sees a discard
// while a write-back of another range is inside it.
TEST(CachedDevice, DiscardNeverOverlapsAnotherTransferOnAMediumNotParallel) {
    constexpr uint64_t bs = 4096;
    Rig r(uint32_t(bs), 64, 32 * bs, 16);
    ASSERT_TRUE(r.Ok());
    std::vector<uint8_t> buf(bs);
    ASSERT_EQ(ReadAt(r.dev, 3 * bs, buf.data(), bs, kMeta), api::OK);
    const auto d = Pattern(bs, 27);
    ASSERT_EQ(WriteAt(r.dev, 10 * bs, d.data(), bs, kMeta), api::OK);
    r.file->SetWriteGate(true);
    api::status_t flushed = api::ERR_WRITE;
    std::thread writer([&] { flushed = r.dev->Flush(); });
    ASSERT_TRUE(r.file->WaitGateHeld());
    api::status_t discarded = api::ERR_WRITE;
    std::thread discarder([&] {
        r.env->threads.watched = std::this_thread::get_id();
        const uint64_t off = 3 * bs, len = bs;
        discarded = r.dev->Discard(&off, &len, 0);
    });
    // Either the discard reaches the medium beside the held write, or it
    // waits for the medium; the write then goes on.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    bool decided = false;
    while (!(decided = r.file->Discards() != 0 || r.env->threads.watchedWaits.load() != 0) &&
           std::chrono::steady_clock::now() < until)
        std::this_thread::yield();
    r.file->SetWriteGate(false);
    writer.join();
    discarder.join();
    r.env->threads.watched = std::thread::id();
    EXPECT_TRUE(decided);
    EXPECT_EQ(r.file->MostInFlight(), 1) << "the discard ran beside a write-back";
    EXPECT_EQ(flushed, api::OK);
    EXPECT_EQ(discarded, api::OK);
    EXPECT_EQ(r.file->Discards(), 1);
    EXPECT_EQ(r.file->FileBytes(10 * bs, bs), d);
    EXPECT_EQ(r.file->FileBytes(3 * bs, bs), std::vector<uint8_t>(bs, 0));
}

// A cached block only partly inside a discarded range keeps its bytes outside
// the range and none inside it: neither a later write-back nor a read brings
// back what the range held before.
TEST(CachedDevice, DiscardCutsTheBlocksAtTheRangesEdges) {
    constexpr uint64_t bs = 4096;
    struct Case {
        const char* name;
        bool dirty; // blocks 2-4 written, else only read into the cache
        uint64_t off, len;
    };
    const Case cases[] = {
        {"head edge dirty", true, 2 * bs + bs / 2, bs + bs / 2},
        {"tail edge dirty", true, 3 * bs, bs + bs / 2},
        {"both edges dirty", true, 2 * bs + 100, 2 * bs},
        {"inside one dirty block", true, 2 * bs + bs / 4, bs / 2},
        {"head edge clean", false, 2 * bs + bs / 2, bs + bs / 2},
        {"inside one clean block", false, 4 * bs + bs / 4, bs / 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig r(uint32_t(bs), 64, 8 * bs, 16);
        ASSERT_TRUE(r.Ok());
        const auto before = Pattern(8 * bs, 28);
        r.file->FillFile(0, before);
        auto want = before;
        std::vector<uint8_t> buf(3 * bs);
        if (c.dirty) {
            const auto d = Pattern(3 * bs, 29);
            ASSERT_EQ(WriteAt(r.dev, 2 * bs, d.data(), 3 * bs, kMeta), api::OK);
            std::copy(d.begin(), d.end(), want.begin() + long(2 * bs));
        } else {
            ASSERT_EQ(ReadAt(r.dev, 2 * bs, buf.data(), 3 * bs, kMeta), api::OK);
        }
        std::fill(want.begin() + long(c.off), want.begin() + long(c.off + c.len), uint8_t(0));
        ASSERT_EQ(r.dev->Discard(&c.off, &c.len, 0), api::OK);
        ASSERT_EQ(ReadAt(r.dev, 2 * bs, buf.data(), 3 * bs, kMeta), api::OK);
        EXPECT_TRUE(std::equal(buf.begin(), buf.end(), want.begin() + long(2 * bs))) << "read through the cache";
        ASSERT_EQ(r.dev->Flush(), api::OK);
        EXPECT_EQ(r.file->FileBytes(0, 8 * bs), want) << "on the medium";
        EXPECT_EQ(r.Dirty(), 0u);
    }
}

// A dirty block of the range whose write-back another thread starts while the
// medium is discarding never lands after the discard: it is latched from
// before the medium's discard and clean after it.
TEST(CachedDevice, ABlockOfTheRangeIsNeverWrittenBackOverTheDiscard) {
    constexpr uint64_t bs = 4096;
    // A parallel medium: on another the write-back of block 2 would wait for
    // the discard's medium transfer before it reached block 3.
    Rig r(uint32_t(bs), 64, 32 * bs, 16, 0x0F, false, Transfers::Parallel);
    ASSERT_TRUE(r.Ok());
    const auto d = Pattern(3 * bs, 26);
    ASSERT_EQ(WriteAt(r.dev, 2 * bs, d.data(), 3 * bs, kMeta), api::OK);
    cachemgm::CDiskBlock* three = CachedBlock(r, 3);
    ASSERT_NE(three, nullptr);
    std::atomic<bool> flushDone{false};
    api::status_t flushed = api::ERR_WRITE;
    std::thread writer;
    bool held = false;
    r.file->afterDiscard = [&] {
        writer = std::thread([&] {
            flushed = r.dev->Flush();
            flushDone = true;
        });
        held = WaitLatchWaiter(three, flushDone);
    };
    const uint64_t off = 3 * bs, len = bs;
    EXPECT_EQ(r.dev->Discard(&off, &len, 0), api::OK);
    r.file->afterDiscard = nullptr;
    ASSERT_TRUE(writer.joinable());
    writer.join();
    EXPECT_TRUE(held) << "the write-back did not wait for the discard";
    EXPECT_EQ(flushed, api::OK);
    EXPECT_EQ(r.Dirty(), 0u);
    EXPECT_EQ(r.file->FileBytes(3 * bs, bs), std::vector<uint8_t>(bs, 0));
    for (const IoRecord& w : r.file->Writes())
        EXPECT_TRUE(w.offset + w.length <= 3 * bs || w.offset >= 4 * bs) << "write at " << w.offset;
    EXPECT_EQ(r.file->FileBytes(2 * bs, bs), std::vector<uint8_t>(d.begin(), d.begin() + long(bs)));
    EXPECT_EQ(r.file->FileBytes(4 * bs, bs), std::vector<uint8_t>(d.begin() + long(2 * bs), d.end()));
}

// A block at the range's edge that another thread reads into the cache while
// the medium discards never keeps the range's old bytes, whether nobody had
// cached it before the discard or a run read took it from the medium first.
TEST(CachedDevice, AnEdgeBlockReadInDuringTheDiscardHoldsNoOldBytes) {
    constexpr uint64_t bs = 4096;
    const uint64_t off = 2 * bs + bs / 2, len = bs / 2;
    for (const bool runFirst : {false, true}) {
        SCOPED_TRACE(runFirst ? "run read before the discard" : "read in during the discard");
        // A parallel medium: the other thread's read runs beside the discard.
        Rig r(uint32_t(bs), 64, 8 * bs, 16, 0x0F, false, Transfers::Parallel);
        ASSERT_TRUE(r.Ok());
        const auto before = Pattern(8 * bs, 30);
        r.file->FillFile(0, before);
        auto want = before;
        std::fill(want.begin() + long(off), want.begin() + long(off + len), uint8_t(0));
        std::vector<uint8_t> got(2 * bs);
        api::status_t read = api::ERR_READ;
        std::atomic<bool> readDone{false};
        std::thread reader;
        // On every way out, failed assertions included: no hook left behind,
        // the gate open and the reader joined.
        struct Cleanup {
            Rig& r;
            std::thread& reader;
            ~Cleanup() {
                r.file->beforeDiscard = nullptr;
                r.file->SetGate(false);
                if (reader.joinable()) reader.join();
            }
        } cleanup{r, reader};
        if (runFirst) {
            // Blocks 2-3 are taken and read from the medium; their bytes wait
            // at the gate to be copied in until the discard has returned.
            r.file->gateAfterRead = true;
            r.file->SetGate(true);
            reader = std::thread([&] { read = ReadAt(r.dev, 2 * bs, got.data(), 2 * bs, kMeta); });
            ASSERT_TRUE(r.file->WaitGateHeld());
        } else {
            // The hook runs on the discarding thread with block 2 latched: it
            // finds the block without taking a use or its latch.
            r.file->beforeDiscard = [&] {
                reader = std::thread([&] {
                    read = ReadAt(r.dev, 2 * bs, got.data(), bs, kMeta);
                    readDone = true;
                });
                cachemgm::CDiskBlock* two = r.Manager()->PeekBlock(r.dev, 2);
                ASSERT_NE(two, nullptr) << "the discard holds no block 2";
                EXPECT_TRUE(WaitLatchWaiter(two, readDone))
                    << "the read took block 2 from the medium before the discard";
            };
        }
        EXPECT_EQ(r.dev->Discard(&off, &len, 0), api::OK);
        r.file->beforeDiscard = nullptr;
        r.file->SetGate(false);
        ASSERT_TRUE(reader.joinable());
        reader.join();
        EXPECT_EQ(read, api::OK);
        const uint64_t gotLen = runFirst ? 2 * bs : bs;
        EXPECT_TRUE(std::equal(got.begin(), got.begin() + long(gotLen), want.begin() + long(2 * bs)))
            << "the read beside the discard";
        std::vector<uint8_t> buf(8 * bs);
        ASSERT_EQ(ReadAt(r.dev, 0, buf.data(), 8 * bs, kMeta), api::OK);
        EXPECT_EQ(buf, want) << "read through the cache";
        ASSERT_EQ(r.dev->Flush(), api::OK);
        EXPECT_EQ(r.file->FileBytes(0, 8 * bs), want) << "on the medium";
    }
}

// A discard far from a run read that it overlaps in time leaves the run's
// medium read trusted: the run's blocks are not read again one by one.
TEST(CachedDevice, ARunReadBesideAFarDiscardIsReadOnce) {
    constexpr uint64_t bs = 4096;
    Rig r(uint32_t(bs), 64, 16 * bs, 16, 0x0F, false, Transfers::Parallel);
    ASSERT_TRUE(r.Ok());
    const auto before = Pattern(16 * bs, 32);
    r.file->FillFile(0, before);
    // Cuts into block 0 and drops blocks 1-2.
    const uint64_t off = bs / 2, len = 3 * bs - bs / 2;
    std::vector<uint8_t> got(8 * bs);
    api::status_t read = api::ERR_READ;
    std::thread reader;
    struct Cleanup {
        Rig& r;
        std::thread& reader;
        ~Cleanup() {
            r.file->SetGate(false);
            if (reader.joinable()) reader.join();
        }
    } cleanup{r, reader};
    r.file->ClearRecords();
    // Blocks 8-15 are read from the medium in one read, whose bytes wait at
    // the gate until the discard has returned.
    r.file->gateAfterRead = true;
    r.file->SetGate(true);
    reader = std::thread([&] { read = ReadAt(r.dev, 8 * bs, got.data(), 8 * bs, kMeta); });
    ASSERT_TRUE(r.file->WaitGateHeld());
    EXPECT_EQ(r.dev->Discard(&off, &len, 0), api::OK);
    r.file->SetGate(false);
    reader.join();
    EXPECT_EQ(read, api::OK);
    EXPECT_TRUE(std::equal(got.begin(), got.end(), before.begin() + long(8 * bs)));
    const auto reads = r.file->Reads();
    const auto inRun = std::count_if(reads.begin(), reads.end(), [&](const IoRecord& x) {
        return x.offset < 16 * bs && x.offset + x.length > 8 * bs;
    });
    EXPECT_EQ(inRun, 1) << "medium reads of the run's blocks";
}

// A discard that cuts into a block nobody has cached succeeds whatever lists
// the cache may fill: the edge is held in the one that may hold blocks, or
// not at all when none may.
TEST(CachedDevice, ADiscardOfPartOfAnUncachedBlockSucceedsWithNoDataList) {
    constexpr uint64_t bs = 4096;
    const uint64_t off = bs + bs / 4, len = bs / 2;
    for (const uint64_t meta : {uint64_t(16), uint64_t(0)}) {
        SCOPED_TRACE(meta ? "metadata list only" : "no list");
        Rig r(uint32_t(bs), 64, 4 * bs, 16);
        ASSERT_TRUE(r.Ok());
        const auto before = Pattern(4 * bs, 31);
        r.file->FillFile(0, before);
        ASSERT_EQ(r.Manager()->Resize(0, meta), api::OK);
        EXPECT_EQ(r.dev->Discard(&off, &len, 0), api::OK);
        auto want = before;
        std::fill(want.begin() + long(off), want.begin() + long(off + len), uint8_t(0));
        EXPECT_EQ(r.file->FileBytes(0, 4 * bs), want) << "on the medium";
        std::vector<uint8_t> buf(4 * bs);
        ASSERT_EQ(ReadAt(r.dev, 0, buf.data(), 4 * bs, kMeta), api::OK);
        EXPECT_EQ(buf, want) << "read through the cache";
    }
}

TEST(CachedDevice, FourDirtyNeighboursGoOutInOneWrite) {
    const uint32_t bs = 0x10000;
    Rig r(bs, 64, 8 * bs);
    ASSERT_TRUE(r.Ok());
    const auto d = Pattern(4 * bs, 15);
    for (uint64_t b = 0; b < 4; ++b) ASSERT_EQ(WriteAt(r.dev, b * bs, d.data() + b * bs, bs), api::OK);
    ASSERT_EQ(r.dev->Flush(), api::OK);
    const auto writes = r.file->Writes();
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].offset, 0u);
    EXPECT_EQ(writes[0].length, 0x40000u);
    EXPECT_EQ(r.file->FileBytes(0, 4 * bs), d);
    EXPECT_EQ(r.Dirty(), 0u);
}

TEST(CachedDevice, DiscardDropsWholeBlocksOnceTheMediumTakesIt) {
    const uint32_t bs = 0x10000;
    const uint64_t size = 3 * bs + 0x8000;
    Rig r(bs, 16, size);
    ASSERT_TRUE(r.Ok());
    r.file->FillFile(0, Pattern(size, 16));
    std::vector<uint8_t> buf(size);
    ASSERT_EQ(ReadAt(r.dev, 0, buf.data(), size), api::OK);

    uint64_t off = 0x8000, len = 0x20000;
    ASSERT_EQ(r.dev->Discard(&off, &len, 0), api::OK);
    r.file->ClearRecords();
    for (uint64_t b = 0; b < 3; ++b) ASSERT_EQ(ReadAt(r.dev, b * bs, buf.data(), bs), api::OK);
    // Only block 1 left the cache; the edge blocks 0 and 2 read again just
    // their bytes inside the range.
    auto reads = r.file->Reads();
    ASSERT_EQ(reads.size(), 3u);
    EXPECT_EQ(reads[0].offset, 0x8000u);
    EXPECT_EQ(reads[0].length, 0x8000u);
    EXPECT_EQ(reads[1].offset, uint64_t(bs));
    EXPECT_EQ(reads[1].length, uint64_t(bs));
    EXPECT_EQ(reads[2].offset, 2 * uint64_t(bs));
    EXPECT_EQ(reads[2].length, 0x8000u);

    // A range up to and past the end takes the short last block too.
    off = 0x2C000;
    len = ~0ull - off;
    ASSERT_EQ(r.dev->Discard(&off, &len, 0), api::OK);
    r.file->ClearRecords();
    ASSERT_EQ(ReadAt(r.dev, 3 * bs, buf.data(), 0x8000), api::OK);
    EXPECT_EQ(r.file->Reads().size(), 1u);

    // A discard the medium refuses loses no dirty data.
    const auto d = Pattern(bs, 17);
    ASSERT_EQ(WriteAt(r.dev, 0, d.data(), bs), api::OK);
    r.file->discardResult = api::ERR_NOTSUPPORTED;
    off = 0;
    len = bs;
    EXPECT_EQ(r.dev->Discard(&off, &len, 0), api::ERR_NOTSUPPORTED);
    EXPECT_EQ(r.Dirty(), 1u);
    ASSERT_EQ(r.dev->Flush(), api::OK);
    EXPECT_EQ(r.file->FileBytes(0, bs), d);
}

TEST(CachedDevice, GrowableDeviceReadsZerosPastTheMediumsEnd) {
    Rig r(512, 16, 4096, 0, 0x0F, true);
    ASSERT_TRUE(r.Ok());
    EXPECT_TRUE(r.dev->IsGrowable());
    const auto d = Pattern(512, 18);
    ASSERT_EQ(WriteAt(r.dev, 8192, d.data(), 512), api::OK);
    EXPECT_EQ(r.dev->GetSize(), 8704u);
    std::vector<uint8_t> buf(4096, 0xAA);
    ASSERT_EQ(ReadAt(r.dev, 4096, buf.data(), buf.size()), api::OK);
    EXPECT_EQ(buf, std::vector<uint8_t>(4096, 0));
    EXPECT_TRUE(r.file->Reads().empty());

    Rig fixed(512, 16, 4096);
    ASSERT_TRUE(fixed.Ok());
    EXPECT_EQ(WriteAt(fixed.dev, 4000, d.data(), 512), api::ERR_INVALIDARG);
    EXPECT_EQ(fixed.dev->GetSize(), 4096u);
    EXPECT_EQ(fixed.Dirty(), 0u);
    EXPECT_EQ(fixed.Manager()->GetListCounts(false).ranked, 0u);

    // Medium reads stop at the size.
    const uint64_t end = 4096, near = 4088;
    EXPECT_EQ(fixed.dev->ReadBytesFromDisk(&end, buf.data(), 16), api::OK);
    EXPECT_TRUE(fixed.file->Reads().empty());
    EXPECT_EQ(fixed.dev->ReadBytesFromDisk(&near, buf.data(), 16), api::OK);
    ASSERT_EQ(fixed.file->Reads().size(), 1u);
    EXPECT_EQ(fixed.file->Reads()[0].length, 8u);
}

TEST(CachedDevice, CloseWritesBackOnceAndReportsOnce) {
    Rig r(512, 16, 64 * 512);
    ASSERT_TRUE(r.Ok());
    const auto d = Pattern(512, 19);
    ASSERT_EQ(WriteAt(r.dev, 0, d.data(), 512), api::OK);
    ASSERT_EQ(r.dev->Close(), api::OK);
    EXPECT_EQ(r.file->FileBytes(0, 512), d);
    EXPECT_EQ(r.dev->Close(), api::OK);
    EXPECT_EQ(r.env->capture.Count("Stats for DeviceId = 0x0"), 1);
    EXPECT_TRUE(r.env->capture.Has("Disk operations: 0x0 bytes read (0 reads), 0x200 bytes written (1 writes)"));
    EXPECT_EQ(r.env->cache->GetDeviceCount(), 0);
}

// ---- failures never pass for lost writes ----

TEST(CachedDevice, FailedWriteBackKeepsTheDataDirty) {
    Rig r(512, 64, 64 * 512);
    ASSERT_TRUE(r.Ok());
    const auto d = Pattern(512, 20);
    ASSERT_EQ(WriteAt(r.dev, 0, d.data(), 512), api::OK);
    ASSERT_EQ(WriteAt(r.dev, 512, d.data(), 512), api::OK);
    r.file->failWrites = true;
    EXPECT_EQ(r.dev->Flush(), api::ERR_WRITE);
    EXPECT_EQ(r.Dirty(), 2u);
    r.file->failWrites = false;
    ASSERT_EQ(r.dev->Flush(), api::OK);
    EXPECT_EQ(r.file->FileBytes(0, 512), d);
    EXPECT_EQ(r.file->FileBytes(512, 512), d);
}

// Over a list of four metadata blocks, block 0 is written with d, then blocks
// 1 and 2 are read: block 0 is the next victim, and the only dirty block.
bool DirtyBlockZeroIsNextVictim(Rig& r, const std::vector<uint8_t>& d) {
    std::vector<uint8_t> buf(512);
    return r.Ok() && WriteAt(r.dev, 0, d.data(), 512, kMeta) == api::OK &&
           ReadAt(r.dev, 512, buf.data(), 512, kMeta) == api::OK &&
           ReadAt(r.dev, 1024, buf.data(), 512, kMeta) == api::OK;
}

TEST(CachedDevice, DirtyVictimWhoseWriteFailsStaysCached) {
    Rig r(512, 4096, 64 * 512, 4);
    const auto d = Pattern(512, 21);
    std::vector<uint8_t> buf(512);
    ASSERT_TRUE(DirtyBlockZeroIsNextVictim(r, d));
    r.file->failWrites = true;
    // Block 0 is the next victim; its write fails and the read says so.
    EXPECT_EQ(ReadAt(r.dev, 1536, buf.data(), 512, kMeta), api::ERR_WRITE);
    EXPECT_EQ(r.Dirty(), 1u);
    ASSERT_EQ(ReadAt(r.dev, 0, buf.data(), 512, kMeta), api::OK);
    EXPECT_EQ(buf, d);
    r.file->failWrites = false;
    ASSERT_EQ(ReadAt(r.dev, 1536, buf.data(), 512, kMeta), api::OK);
    ASSERT_EQ(r.dev->Flush(), api::OK);
    EXPECT_EQ(r.file->FileBytes(0, 512), d);
}

// A write-back under way has taken its block's dirty state, so the device
// counts nothing dirty; its data is on the medium only once the write is done,
// and Flush returns no earlier.
TEST(CachedDevice, FlushWaitsForAWriteBackUnderWay) {
    Rig r(512, 4096, 64 * 512, 4);
    const auto d = Pattern(512, 22);
    ASSERT_TRUE(DirtyBlockZeroIsNextVictim(r, d));
    // Reading block 3 writes block 0 back; that write is held at the gate. The
    // cache waits for writes in short sleeps: the first one lets it through.
    r.file->SetWriteGate(true);
    r.env->threads.onSleep = [&] { r.file->SetWriteGate(false); };
    api::status_t victimRead = api::ERR_READ;
    std::thread reader([&] {
        std::vector<uint8_t> b(512);
        victimRead = ReadAt(r.dev, 1536, b.data(), 512, kMeta);
    });
    EXPECT_TRUE(r.file->WaitGateHeld());
    EXPECT_EQ(r.Dirty(), 0u);
    EXPECT_EQ(r.dev->Flush(), api::OK);
    EXPECT_EQ(r.file->FileBytes(0, 512), d);
    r.file->SetWriteGate(false);
    reader.join();
    EXPECT_EQ(victimRead, api::OK);
}

TEST(CachedDevice, CloseThatCannotWriteFailsAndLeavesNoBlockBehind) {
    TempDir dir;
    FileDevice f1(dir.File("one"), 64 * 512), f2(dir.File("two"), 64 * 512);
    CacheEnv env(512, 16);
    ASSERT_EQ(env.status, api::OK);
    auto* d1 = env.Open(&f1);
    ASSERT_NE(d1, nullptr);
    const auto d = Pattern(512, 22), other = Pattern(512, 23);
    ASSERT_EQ(WriteAt(d1, 0, d.data(), 512), api::OK);
    f1.failWrites = true;
    EXPECT_EQ(d1->Close(), api::ERR_WRITE);
    EXPECT_TRUE(env.capture.Has("Can't flush block 0x0 for device 0x0"));

    // The next device takes id 0 and sees its own medium, not the old block.
    f2.FillFile(0, other);
    auto* d2 = env.Open(&f2);
    ASSERT_NE(d2, nullptr);
    EXPECT_EQ(d2->GetId(), 0);
    std::vector<uint8_t> buf(512);
    ASSERT_EQ(ReadAt(d2, 0, buf.data(), 512), api::OK);
    EXPECT_EQ(buf, other);
    EXPECT_EQ(f2.Reads().size(), 1u);
}

// ---- background threads ----

TEST(CachedDevice, The410thDirtyBlockWakesTheFlushThread) {
    Rig r(512, 4096, 8192 * 512);
    ASSERT_TRUE(r.Ok());
    ASSERT_EQ(r.Manager()->DirtyThreshold(), 409u);
    const auto d = Pattern(100, 24);
    // Every other block, so that no write-back takes a neighbour along.
    for (uint64_t i = 0; i < 409; ++i) ASSERT_EQ(WriteAt(r.dev, 2 * i * 512, d.data(), 100), api::OK);
    Pause();
    EXPECT_TRUE(r.file->Writes().empty());
    ASSERT_EQ(WriteAt(r.dev, 2 * 409 * 512, d.data(), 100), api::OK);
    ASSERT_TRUE(r.file->WaitFor([](const auto&, const auto& w) { return !w.empty(); }));
    Pause();
    const auto writes = r.file->Writes();
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].offset, 0u); // the oldest
    EXPECT_EQ(writes[0].length, 100u);
    EXPECT_EQ(r.Dirty(), 409u);
}

TEST(CachedDevice, A64MiBPrefetchIsReadIn32Pieces) {
    const uint32_t bs = 0x10000;
    const uint64_t size = 64ull << 20;
    Rig r(bs, 4096, size);
    ASSERT_TRUE(r.Ok());
    ASSERT_EQ(ReadAt(r.dev, 0, nullptr, size, kPrefetch), api::OK);
    ASSERT_TRUE(r.file->WaitFor([](const auto& rd, const auto&) { return rd.size() >= 32; }));
    const auto reads = r.file->Reads();
    ASSERT_EQ(reads.size(), 32u);
    for (size_t i = 0; i < reads.size(); ++i) {
        EXPECT_EQ(reads[i].offset, i * 0x200000u);
        EXPECT_EQ(reads[i].length, 0x200000u);
    }
    r.file->ClearRecords();
    std::vector<uint8_t> buf(bs);
    ASSERT_EQ(ReadAt(r.dev, size - bs, buf.data(), bs), api::OK);
    EXPECT_TRUE(r.file->Reads().empty());
}

TEST(CachedDevice, SequentialReadsAreReadAheadInPieces) {
    const uint32_t bs = 4096;
    Rig r(bs, 512, 1 << 20); // the read-ahead piece: an eighth of the list, 0x40000 bytes
    ASSERT_TRUE(r.Ok());
    const auto d = Pattern(1 << 20, 31);
    r.file->FillFile(0, d);
    std::vector<uint8_t> buf(bs);
    ASSERT_EQ(ReadAt(r.dev, 0, buf.data(), bs), api::OK);
    ASSERT_EQ(ReadAt(r.dev, bs, buf.data(), bs), api::OK);
    ASSERT_TRUE(r.file->WaitFor([&](const auto& rd, const auto&) {
        return std::any_of(rd.begin(), rd.end(), [&](const IoRecord& x) { return x.offset == 2 * bs; });
    }));
    const auto ahead = r.file->Reads().back();
    EXPECT_EQ(ahead.offset, 2u * bs);
    EXPECT_EQ(ahead.length, 0x40000u);

    // The stream finds those blocks cached; only the next piece is read.
    r.file->ClearRecords();
    for (uint64_t off = 2 * bs; off < 2 * bs + 0x40000; off += bs) {
        ASSERT_EQ(ReadAt(r.dev, off, buf.data(), bs), api::OK);
        ASSERT_TRUE(std::equal(buf.begin(), buf.end(), d.begin() + off));
    }
    for (const auto& x : r.file->Reads()) EXPECT_GE(x.offset, 2u * bs + 0x40000);
}

TEST(CachedDevice, PrefetchRequestsMergeAndAreBounded) {
    Rig r(512, 1024, 1 << 20, 0, 0xFF);
    ASSERT_TRUE(r.Ok());
    // Hold the prefetch thread inside its first piece while requests queue up.
    r.file->SetGate(true);
    ASSERT_EQ(ReadAt(r.dev, 0x80000, nullptr, 512, kPrefetch), api::OK);
    ASSERT_TRUE(r.file->WaitGateHeld());
    for (uint64_t off : {0, 1024, 512}) ASSERT_EQ(ReadAt(r.dev, off, nullptr, 512, kPrefetch), api::OK);
    ASSERT_EQ(ReadAt(r.dev, 0, nullptr, 0x200000, kPrefetch), api::OK);
    r.file->SetGate(false);
    ASSERT_TRUE(r.file->WaitFor([](const auto& rd, const auto&) { return rd.size() >= 2; }));
    EXPECT_TRUE(r.env->capture.Has("Offset=0x0, Size=0x600, m=0"));
    EXPECT_TRUE(r.env->capture.Has("Prefetch size (0x200000) is more than cache size (0x80000) for data. "
                                   "Request ignored: DeviceId=0x0, Offset=0x0, Size=0x200000"));
}

// A read-ahead hint reaches the medium from the cache's prefetch thread: the
// caller never waits for the cache's own reads, and the medium hears of the
// whole range, also of one too large for the cache to take.
TEST(CachedDevice, HintsReachTheMediumWithoutWaitingForTheCachesReads) {
    Rig r(512, 1024, 4 << 20);
    ASSERT_TRUE(r.Ok());
    r.file->SetGate(true);
    ASSERT_EQ(ReadAt(r.dev, 0x80000, nullptr, 512, kPrefetch), api::OK);
    ASSERT_TRUE(r.file->WaitGateHeld());
    // The prefetch thread is held inside the medium: a hint still returns.
    ASSERT_EQ(ReadAt(r.dev, 0x100000, nullptr, 0x300000, kPrefetch), api::OK);
    r.file->SetGate(false);
    EXPECT_TRUE(r.file->WaitForHint(0x80000, 512));
    EXPECT_TRUE(r.file->WaitForHint(0x100000, 0x300000));
    // Hints are no reads: the records hold only what the cache read.
    for (const IoRecord& rd : r.file->Reads()) EXPECT_NE(rd.buffer, nullptr);
}

TEST(CachedDevice, PrefetchQueueHoldsAtMost513Requests) {
    Rig r(512, 1024, 1 << 20, 0, 0x3F);
    ASSERT_TRUE(r.Ok());
    r.file->SetGate(true);
    ASSERT_EQ(ReadAt(r.dev, 0xF0000, nullptr, 512, kPrefetch), api::OK);
    ASSERT_TRUE(r.file->WaitGateHeld());
    for (uint64_t i = 0; i < 514; ++i) ASSERT_EQ(ReadAt(r.dev, 4096 + i * 1024, nullptr, 512, kPrefetch), api::OK);
    r.file->SetGate(false);
    ASSERT_TRUE(r.file->WaitFor([](const auto& rd, const auto&) { return rd.size() >= 2; }));
    EXPECT_EQ(r.env->capture.Count("Current prefetch count 513 is more than prefetch count limit 512. "
                                   "Request ignored: DeviceId=0x0, Offset=0x81400, Size=0x200"),
              1);
}

} // namespace

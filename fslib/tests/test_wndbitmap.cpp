#include <gtest/gtest.h>
#include <algorithm>
#include <random>
#include <vector>
#include "bitmap_test_util.h"
#include "capture_log.h"
#include "core/memmgr.h"
#include "fslib/wndbitmap.h"
#include "sanitized.h"
#include "unix_test_doubles.h"

namespace {

using bmtest::Model;
using bmtest::Store;
using Runs = std::vector<std::pair<uint64_t, uint64_t>>;

uint64_t BytesInUse(api::IMemoryManager& mm) {
    api::MemoryStats s{};
    EXPECT_EQ(mm.GetStats(&s), api::OK);
    return s.currentBytes;
}

struct Bitmap {
    explicit Bitmap(api::IMemoryManager* mm, bool msb = false, bool tail = false, bool noCache = false)
        : bm(api::CMemBased<VORN::CWndBitmap>::New(mm)) {
        bm->SetMsbFirst(msb);
        bm->SetTailBitsUsed(tail);
        bm->SetNoCache(noCache);
    }
    ~Bitmap() { bm->Destroy(); }
    VORN::CWndBitmap* operator->() { return bm; }
    VORN::CWndBitmap* bm;
};

Runs CachedRuns(VORN::CWndBitmap* bm) {
    Runs runs;
    bm->ForEachCachedRun([](uint64_t s, uint64_t n, void* a) { static_cast<Runs*>(a)->emplace_back(s, n); }, &runs);
    return runs;
}

// The first bits of a store image as a model.
bool StoreBit(const Store& s, uint64_t i, bool msb) { return s.bytes[i >> 3] & bmtest::BitMask(i, msb); }

// Random operations in both bit orders, cache and no-cache mode, with and
// without a zone, against the bit model; the free-run cache must equal the
// model's free runs outside the zone after every step.
TEST(WndBitmap, RandomOperationsMatchTheModel) {
    const struct {
        bool msb, tail, zone, noCache;
        uint32_t winBytes;
    } cases[] = {
        {false, false, false, false, 64}, {true, false, true, false, 128}, {false, true, true, false, 4096},
        {true, true, false, true, 256},   {false, false, true, true, 8},   {false, true, false, false, 16},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "msb " << c.msb << " tail " << c.tail << " zone " << c.zone << " nocache "
                                        << c.noCache << " win " << c.winBytes);
        core::TMemMgr mm(nullptr, 0);
        std::mt19937_64 rng(c.winBytes * 7 + c.noCache);
        {
            Model m;
            Store store;
            const uint64_t n = 1 + rng() % (rng() % 2 ? 3000 : 70000);
            bmtest::RandomImage(rng, n, c.msb, c.tail, &m, &store);
            Bitmap bm(&mm, c.msb, c.tail, c.noCache);
            ASSERT_EQ(bm->Init(n, c.winBytes, &Store::kIo, &store), api::OK);
            for (size_t step = 0; step < testsupport::Entries(1500, 300); ++step) {
                const uint64_t size = m.Size();
                const int op = int(rng() % 12);
                uint64_t first = 0, count = 0;
                if (op <= 1) {
                    if (!m.PickRun(rng, op == 1, 1 + rng() % 3000, &first, &count)) continue;
                    if (op == 1) bm->MarkFree(first, count);
                    else bm->MarkUsed(first, count);
                    m.Set(first, count, op == 0);
                } else if (op <= 3) {
                    const uint64_t w = 1 + rng() % (rng() % 2 ? 64 : 6000);
                    const uint64_t h = rng() % (size + 20);
                    uint64_t lim = rng() % (size + 10);
                    const bool useLimit = rng() % 3 == 0;
                    const uint32_t aligns[] = {0, 1, 2, 8, 64};
                    const uint32_t align = aligns[rng() % 5];
                    const uint32_t flags = uint32_t(rng() % 4);
                    const uint64_t L = useLimit && lim < size ? lim : size;
                    uint64_t got = ~0ull;
                    const uint64_t len =
                        bm->FindFree(w, h, useLimit ? &lim : nullptr, align ? &align : nullptr, flags, &got);
                    SCOPED_TRACE(testing::Message() << "w " << w << " h " << h << " L " << L << " align " << align
                                                    << " flags " << flags);
                    uint64_t best = 0;
                    for (const auto& r : m.FreeRuns())
                        if (r.first < L) best = std::max(best, std::min(r.second, L - r.first));
                    if (len) {
                        ASSERT_LE(len, w);
                        ASSERT_LE(got + len, L);
                        ASSERT_TRUE(m.All(got, len, false));
                        for (uint64_t i = got; i < got + len; ++i) ASSERT_FALSE(m.InZone(i));
                        if (flags & 2) {
                            ASSERT_EQ(len, w);
                        }
                        if (flags & 1) m.Set(got, len, true);
                    } else {
                        ASSERT_EQ(got, ~0ull);
                        if (!(flags & 2)) {
                            ASSERT_EQ(best, 0u);
                        } else if (!c.zone) {
                            ASSERT_LT(best, w + (align > 1 ? align - 1 : 0));
                        }
                    }
                } else if (op == 4) {
                    first = rng() % (size + 5);
                    count = rng() % 5000;
                    const uint64_t cut = first < size ? std::min(count, size - first) : 0;
                    ASSERT_EQ(bm->IsFree(first, count), first < size && m.All(first, cut, false));
                    ASSERT_EQ(bm->IsUsed(first, count), first < size && m.All(first, cut, true));
                } else if (op == 5) {
                    const uint64_t off = rng() % ((size + 7) / 8), len = 1 + rng() % 2000;
                    std::vector<uint8_t> buf(len);
                    ASSERT_EQ(bm->GetBits(buf.data(), off, len), api::OK);
                    for (uint64_t i = off * 8; i < std::min(size, (off + len) * 8); ++i)
                        ASSERT_EQ(bool(buf[(i >> 3) - off] & bmtest::BitMask(i, c.msb)), bool(m.bits[i])) << i;
                } else if (op == 6) {
                    ASSERT_EQ(bm->Flush(&Store::kIo, &store), api::OK);
                    EXPECT_FALSE(bm->IsDirty());
                    for (uint64_t i = 0; i < size; ++i) ASSERT_EQ(StoreBit(store, i, c.msb), bool(m.bits[i])) << i;
                } else if (op == 7 && rng() % 4 == 0) {
                    const uint64_t nn = rng() % 2 ? size + rng() % 40000 : rng() % (size + 1);
                    ASSERT_EQ(bm->Resize(nn), api::OK);
                    m.bits.resize(nn, false);
                } else if (op == 8 && c.zone) {
                    const uint64_t zs = rng() % (size + 1), zl = rng() % 3000;
                    bm->SetZone(zs, zl);
                    m.zoneStart = zs;
                    m.zoneEnd = zs + zl;
                } else if (op == 9) {
                    uint64_t ff = 0, outside = 0;
                    while (ff < size && m.bits[ff]) ++ff;
                    while (outside < size && (m.bits[outside] || m.InZone(outside))) ++outside;
                    ASSERT_EQ(bm->FindFirstFree(), !c.noCache && outside < size ? outside : ff);
                } else if (op == 10) {
                    first = rng() % (size + 5);
                    uint64_t used = 0, got = 99;
                    for (uint64_t i = first; i < size; ++i) used += m.bits[i];
                    ASSERT_EQ(bm->GetUsedCountFrom(first, &got), api::OK);
                    ASSERT_EQ(got, used);
                }
                ASSERT_EQ(bm->GetFreeCount(), m.FreeCount()) << "step " << step << " op " << op;
                if (!c.noCache) {
                    ASSERT_EQ(bm->GetCacheState(), VORN::WND_CACHE_COMPLETE);
                    const Runs want = m.FreeRuns(), got = CachedRuns(bm.bm);
                    ASSERT_EQ(got, want) << "step " << step << " op " << op;
                    uint64_t longest = 0;
                    for (const auto& r : got) longest = std::max(longest, r.second);
                    ASSERT_GE(bm->GetLongestRunBound(), longest);
                } else {
                    ASSERT_EQ(bm->GetCachedRunCount(), 0u);
                }
            }
        }
        EXPECT_EQ(BytesInUse(mm), 0u);
    }
}

struct Fixture {
    core::TMemMgr mm{nullptr, 0};
    Store store;
    // An image of n bits with the given used ranges.
    void Image(uint64_t n, std::initializer_list<std::pair<uint64_t, uint64_t>> used) {
        Model m;
        m.bits.assign(n, false);
        for (const auto& u : used) m.Set(u.first, u.second, true);
        store.bytes = m.Image(false, false);
    }
};

TEST(WndBitmap, CountsInlineBelowSevenWindows) {
    Fixture f;
    f.Image(5 * 512, {});
    Bitmap bm(&f.mm);
    ASSERT_EQ(bm->Init(5 * 512, 64, &Store::kIo, &f.store), api::OK);
    EXPECT_EQ(bm->GetWindowCount(), 5u);
    EXPECT_TRUE(bm->CountsInline());
    bm->MarkUsed(0, 700);
    ASSERT_EQ(bm->Resize(7 * 512), api::OK);
    EXPECT_FALSE(bm->CountsInline());
    EXPECT_EQ(bm->GetFreeCount(), 7u * 512 - 700);
    EXPECT_TRUE(bm->IsUsed(0, 700));
    EXPECT_EQ(CachedRuns(bm.bm), (Runs{{700, 7 * 512 - 700}}));
}

TEST(WndBitmap, CacheMergesAndSplitsRuns) {
    Fixture f;
    f.Image(10000, {{0, 100}, {200, 100}, {5000, 5000}});
    Bitmap bm(&f.mm);
    ASSERT_EQ(bm->Init(10000, 64, &Store::kIo, &f.store), api::OK);
    EXPECT_EQ(CachedRuns(bm.bm), (Runs{{100, 100}, {300, 4700}}));
    EXPECT_EQ(bm->GetLongestRunBound(), 4700u);
    bm->MarkFree(200, 100); // touches a cached run on each side
    EXPECT_EQ(CachedRuns(bm.bm), (Runs{{100, 4900}}));
    bm->MarkUsed(1000, 10); // the middle of a run
    EXPECT_EQ(CachedRuns(bm.bm), (Runs{{100, 900}, {1010, 3990}}));
    EXPECT_TRUE(bm->IsFree(1010, 3990));
    EXPECT_FALSE(bm->IsUsed(990, 30));
    EXPECT_EQ(bm->GetLongestRunBound(), 3990u);
}

TEST(WndBitmap, FindFreeFromHintLongestRunAndAlignment) {
    Fixture f;
    f.Image(10000, {{0, 13}, {500, 1000}, {2000, 100}, {3000, 7000}});
    Bitmap bm(&f.mm);
    ASSERT_EQ(bm->Init(10000, 64, &Store::kIo, &f.store), api::OK);
    // Free: [13, 500), [1500, 2000), [2100, 3000).
    uint64_t first = 0;
    EXPECT_EQ(bm->FindFree(50, 1600, nullptr, nullptr, 0, &first), 50u); // hint inside a cached run
    EXPECT_EQ(first, 1600u);
    EXPECT_EQ(bm->FindFree(600, 600, nullptr, nullptr, 0, &first), 600u); // hint at a used bit: the longest run
    EXPECT_EQ(first, 2100u);
    EXPECT_EQ(bm->FindFree(1000, 600, nullptr, nullptr, 0, &first), 900u);
    EXPECT_EQ(first, 2100u);
    EXPECT_EQ(bm->FindFree(900, 0, nullptr, nullptr, VORN::BITMAP_FIND_WHOLE, &first), 900u);
    EXPECT_EQ(first, 2100u);
    EXPECT_EQ(bm->FindFree(901, 0, nullptr, nullptr, VORN::BITMAP_FIND_WHOLE | VORN::BITMAP_FIND_MARK, &first), 0u);
    EXPECT_EQ(bm->FindFree(10, 0, nullptr, nullptr, VORN::BITMAP_FIND_MARK, &first), 10u);
    EXPECT_TRUE(bm->IsUsed(first, 10));

    // Alignment moves the start up when the run still holds the wanted bits.
    Fixture a;
    a.Image(200, {{0, 13}, {40, 160}});
    Bitmap aligned(&a.mm);
    ASSERT_EQ(aligned->Init(200, 64, &Store::kIo, &a.store), api::OK);
    const uint32_t align = 8;
    EXPECT_EQ(aligned->FindFree(20, 0, nullptr, &align, 0, &first), 20u); // the run starts at 13
    EXPECT_EQ(first, 16u);
    EXPECT_EQ(aligned->FindFree(25, 0, nullptr, &align, 0, &first), 25u); // no room to move
    EXPECT_EQ(first, 13u);

    // A completely free bitmap still allocates.
    Fixture g;
    g.Image(4096, {});
    Bitmap free(&g.mm);
    ASSERT_EQ(free->Init(4096, 64, &Store::kIo, &g.store), api::OK);
    EXPECT_EQ(free->FindFree(10000, 5, nullptr, nullptr, 0, &first), 4091u);
    EXPECT_EQ(first, 5u);
    EXPECT_EQ(free->FindFree(100, 0, nullptr, nullptr, VORN::BITMAP_FIND_WHOLE, &first), 100u);
}

TEST(WndBitmap, RunLimitEvictsTheShortestRun) {
    // 32769 single free bits between used ones, then a used tail.
    const uint64_t n = 2 * 32769 + 200;
    Fixture f;
    Model m;
    m.bits.assign(n, true);
    for (uint64_t i = 0; i < 32769; ++i) m.bits[2 * i] = false;
    f.store.bytes = m.Image(false, false);
    Bitmap bm(&f.mm);
    ASSERT_EQ(bm->Init(n, 4096, &Store::kIo, &f.store), api::OK);
    EXPECT_EQ(bm->GetCachedRunCount(), 32768u);
    EXPECT_EQ(bm->GetCacheState(), VORN::WND_CACHE_INCOMPLETE);
    EXPECT_EQ(bm->GetFreeCount(), 32769u);
    bm->MarkFree(n - 100, 1); // no longer than the shortest: not cached
    EXPECT_EQ(CachedRuns(bm.bm).back().first, 2u * 32767);
    bm->MarkFree(n - 50, 5); // longer: replaces a shortest run
    EXPECT_EQ(bm->GetCachedRunCount(), 32768u);
    EXPECT_EQ(CachedRuns(bm.bm).back(), (std::pair<uint64_t, uint64_t>(n - 50, 5)));
    // The incomplete cache still finds uncached free bits at the hint.
    uint64_t first = 0;
    EXPECT_EQ(bm->FindFree(1, n - 100, nullptr, nullptr, 0, &first), 1u);
    EXPECT_EQ(first, n - 100);
}

TEST(WndBitmap, ChangesShowBeforeFlushAndResizeWritesAtOnce) {
    Fixture f;
    f.Image(1000, {});
    Bitmap bm(&f.mm, false, true);
    ASSERT_EQ(bm->Init(1000, 64, &Store::kIo, &f.store), api::OK);
    bm->MarkUsed(520, 4);
    EXPECT_TRUE(bm->IsDirty());
    uint8_t b = 0;
    ASSERT_EQ(bm->GetBits(&b, 65, 1), api::OK);
    EXPECT_EQ(b, 0x0F);
    EXPECT_EQ(f.store.bytes[65], 0); // not written yet
    f.store.writes.clear();
    ASSERT_EQ(bm->Resize(3000), api::OK);
    // The changed window first, then the old last window and the new ones, each written at once.
    ASSERT_GE(f.store.writes.size(), 4u);
    EXPECT_EQ(bm->GetFreeCount(), 3000u - 4);
    EXPECT_EQ(f.store.bytes[65], 0x0F);
    EXPECT_EQ(f.store.bytes[125], 0x00); // bits 1000.. are free now
    EXPECT_EQ(f.store.bytes.size(), 376u);
    EXPECT_EQ(f.store.bytes[375], 0xFF); // tail bits 3000..3007 as used
    EXPECT_EQ(CachedRuns(bm.bm), (Runs{{0, 520}, {524, 2476}}));

    // Shrinking away every cached run leaves the bound at 0.
    bm->MarkUsed(0, 520);
    bm->MarkUsed(524, 2000);
    ASSERT_EQ(bm->Resize(2400), api::OK);
    EXPECT_EQ(bm->GetCachedRunCount(), 0u);
    EXPECT_EQ(bm->GetLongestRunBound(), 0u);
    EXPECT_EQ(bm->GetFreeCount(), 0u);
}

TEST(WndBitmap, MovingTheZoneNeverCachesUsedBits) {
    Fixture f;
    f.Image(5000, {{1000, 50}});
    Bitmap bm(&f.mm);
    ASSERT_EQ(bm->Init(5000, 64, &Store::kIo, &f.store), api::OK);
    bm->SetZone(900, 300); // holds the used bits
    EXPECT_EQ(CachedRuns(bm.bm), (Runs{{0, 900}, {1200, 3800}}));
    bm->SetZone(3000, 100);
    EXPECT_EQ(CachedRuns(bm.bm), (Runs{{0, 1000}, {1050, 1950}, {3100, 1900}}));
    uint64_t first = 0;
    EXPECT_EQ(bm->FindFree(100, 950, nullptr, nullptr, 0, &first), 50u); // the cached run under the hint
    EXPECT_EQ(first, 950u);
    EXPECT_EQ(bm->FindFree(100, 1000, nullptr, nullptr, 0, &first), 100u); // hint at a used bit
    EXPECT_EQ(first, 1050u);
    bm->MarkFree(3050, 0);
    bm->MarkUsed(3010, 10); // inside the zone: not in the cache either way
    bm->MarkFree(3010, 10);
    EXPECT_EQ(CachedRuns(bm.bm).back(), (std::pair<uint64_t, uint64_t>(3100, 1900)));
}

TEST(WndBitmap, NoCacheModeReadsWindowsOnDemand) {
    Fixture f;
    f.Image(4096, {{0, 512}, {1024, 10}});
    Bitmap bm(&f.mm, false, false, true);
    ASSERT_EQ(bm->Init(4096, 64, &Store::kIo, &f.store), api::OK);
    EXPECT_EQ(f.store.reads, 0);
    // Window 0 is all used and window 2 mixed: both are read, not assumed.
    EXPECT_TRUE(bm->IsUsed(0, 512));
    EXPECT_FALSE(bm->IsFree(1020, 8));
    EXPECT_EQ(bm->GetFreeCount(), 4096u - 522);
    uint64_t first = 0;
    EXPECT_EQ(bm->FindFree(20, 1010, nullptr, nullptr, 0, &first), 20u); // 14 free bits at the hint
    EXPECT_EQ(first, 1034u);
}

TEST(WndBitmap, IoErrorsAreTracedAndCountsStayConsistent) {
    testsupport::CapturedLog cap;
    Fixture f;
    f.Image(4096, {{0, 4096}});
    Bitmap bm(&f.mm);
    bm->SetLog(&cap.log);
    // A first build that cannot read answers the read error: the windows
    // not read count as used, which no owner may take for the disk's count.
    f.store.failReadAfter = 0;
    ASSERT_EQ(bm->Init(4096, 64, &Store::kIo, &f.store), api::ERR_READ);
    EXPECT_EQ(bm->GetCacheState(), VORN::WND_CACHE_INCOMPLETE);
    EXPECT_FALSE(cap.stream.lines.empty());
    ASSERT_EQ(bm->Init(4096, 64, &Store::kIo, &f.store), api::OK);
    EXPECT_EQ(bm->GetFreeCount(), 0u);

    // A write error while marking: the window stays in the buffer with its change,
    // and only the applied part counts.
    bm->MarkFree(100, 10); // all-used window: not read, now in the buffer and changed
    f.store.failWriteAfter = 0;
    bm->MarkFree(1000, 10); // needs another window: the write fails, nothing applied yet
    EXPECT_EQ(bm->GetFreeCount(), 10u);
    EXPECT_TRUE(bm->IsDirty());
    EXPECT_EQ(CachedRuns(bm.bm), (Runs{{100, 10}}));
    // The free is held, not dropped: a Flush whose writes fail again reports
    // it, after writing the window it still holds, and keeps it.
    f.store.failWriteAfter = 0;
    EXPECT_EQ(bm->Flush(nullptr, &f.store), api::ERR_WRITE);
    EXPECT_EQ(f.store.bytes[12], 0x0F); // bits 100..103 free
    EXPECT_EQ(bm->GetFreeCount(), 10u);
    EXPECT_TRUE(bm->IsDirty());
    // The next one applies and writes it.
    EXPECT_EQ(bm->Flush(nullptr, &f.store), api::OK);
    EXPECT_EQ(f.store.bytes[125], 0x00); // bits 1000..1007 free
    EXPECT_EQ(f.store.bytes[126], 0xFC); // and 1008, 1009
    EXPECT_EQ(bm->GetFreeCount(), 20u);
    EXPECT_EQ(CachedRuns(bm.bm), (Runs{{100, 10}, {1000, 10}}));
    EXPECT_FALSE(bm->IsDirty());
    EXPECT_EQ(bm->Flush(nullptr, &f.store), api::OK);
    // A free held, then marked used again, is not applied.
    bm->MarkUsed(1000, 2);
    bm->MarkFree(1000, 2); // window 1 changed in the buffer
    f.store.failWriteAfter = 0;
    bm->MarkFree(2000, 8); // window 3: window 1 cannot be written
    EXPECT_TRUE(bm->IsDirty());
    bm->MarkUsed(2000, 8);
    EXPECT_EQ(bm->Flush(nullptr, &f.store), api::OK);
    EXPECT_TRUE(bm->IsUsed(2000, 8));
    EXPECT_EQ(bm->GetFreeCount(), 20u);

    // A read error answers false and changes nothing.
    bm->MarkFree(1600, 4); // window 3; window 0 is written and leaves the buffer
    f.store.failReadAfter = 0;
    const size_t traced = cap.stream.lines.size();
    EXPECT_FALSE(bm->IsUsed(96, 4)); // window 0 must be read: the read fails
    EXPECT_GT(cap.stream.lines.size(), traced);
    EXPECT_TRUE(bm->IsUsed(96, 4));
    EXPECT_EQ(bm->GetFreeCount(), 24u);

    bm->SetLocked(true);
    EXPECT_EQ(bm->Init(4096, 64, &Store::kIo, &f.store), api::ERR_INVALIDARG);
    EXPECT_EQ(bm->Init(4096, 48, &Store::kIo, &f.store), api::ERR_INVALIDARG);
}

// A first build failing part way answers the read error; a rebuild (the zone
// moved) failing part way keeps the counts of the windows it could not read.
TEST(WndBitmap, BuildReadErrorIsAnsweredAndRebuildKeepsTheCounts) {
    Fixture f;
    f.Image(4096, {{0, 100}, {1000, 10}, {2000, 10}, {3000, 10}});
    Bitmap bm(&f.mm);
    f.store.failReadAfter = 1;
    EXPECT_EQ(bm->Init(4096, 64, &Store::kIo, &f.store), api::ERR_READ);
    ASSERT_EQ(bm->Init(4096, 64, &Store::kIo, &f.store), api::OK);
    EXPECT_EQ(bm->GetFreeCount(), 4096u - 130u);
    bm->SetZone(0, 64);
    f.store.failReadAfter = 1; // window 0 is read again, window 1 fails
    bm->SetZone(64, 64);
    EXPECT_EQ(bm->GetCacheState(), VORN::WND_CACHE_INCOMPLETE);
    EXPECT_EQ(bm->GetFreeCount(), 4096u - 130u);
}

// CountFree answers what keeps the free count from being known: the failed
// first build (its unread windows count as used), or in on-demand mode the
// window read that fails (GetFreeCount answers 0 there); it counts once the
// device answers.
TEST(WndBitmap, CountFreeAnswersTheReadThatFailed) {
    for (const bool noCache : {false, true}) {
        SCOPED_TRACE(noCache ? "on demand" : "cache");
        Fixture f;
        f.Image(4096, {{0, 100}, {3000, 10}});
        Bitmap bm(&f.mm, false, false, noCache);
        f.store.failReadAfter = 1;
        const api::status_t init = bm->Init(4096, 64, &Store::kIo, &f.store);
        uint64_t count = 7;
        if (!noCache) {
            ASSERT_EQ(init, api::ERR_READ);
            EXPECT_EQ(bm->BuildStatus(), api::ERR_READ);
            EXPECT_EQ(bm->CountFree(&count), api::ERR_READ);
            EXPECT_EQ(count, 0u);
            ASSERT_EQ(bm->Init(4096, 64, &Store::kIo, &f.store), api::OK);
        } else {
            ASSERT_EQ(init, api::OK); // nothing read yet
            EXPECT_EQ(bm->CountFree(&count), api::ERR_READ);
            EXPECT_EQ(count, 0u);
            f.store.failReadAfter = 0;
            EXPECT_EQ(bm->GetFreeCount(), 0u);
        }
        EXPECT_EQ(bm->BuildStatus(), api::OK);
        EXPECT_EQ(bm->CountFree(&count), api::OK);
        EXPECT_EQ(count, 4096u - 110u);
        EXPECT_EQ(bm->CountFree(nullptr), api::ERR_INVALIDARG);
    }
}

// An allocation whose window cannot be read, or whose buffered window cannot
// be written out first, must still keep its bits from the next allocation and
// reach the disk once the device answers again.
TEST(WndBitmap, MarkUsedThatCannotBeAppliedIsNotLost) {
    const struct {
        const char* name;
        bool failRead;
    } cases[] = {{"read of its window fails", true}, {"write of the buffered window fails", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        f.Image(4096, {{0, 100}, {600, 10}}); // window 1 mixed: marking in it must read it
        Bitmap bm(&f.mm);
        ASSERT_EQ(bm->Init(4096, 64, &Store::kIo, &f.store), api::OK);
        const uint64_t freeBefore = bm->GetFreeCount();
        bm->MarkUsed(2000, 4); // window 3 in the buffer, changed
        if (c.failRead) {
            ASSERT_EQ(bm->Flush(nullptr, &f.store), api::OK);
            f.store.failReadAfter = 0;
        } else {
            f.store.failWriteAfter = 0;
        }
        uint64_t a = 0, b = 0;
        ASSERT_EQ(bm->FindFree(8, 1000, nullptr, nullptr, VORN::BITMAP_FIND_MARK, &a), 8u);
        ASSERT_EQ(a, 1000u);
        // The first allocation's blocks are not handed out again.
        EXPECT_FALSE(bm->IsFree(a, 8));
        ASSERT_EQ(bm->FindFree(8, 1000, nullptr, nullptr, VORN::BITMAP_FIND_MARK, &b), 8u);
        EXPECT_TRUE(b >= a + 8 || b + 8 <= a) << "allocated twice from " << b;
        EXPECT_EQ(bm->GetFreeCount(), freeBefore - 20);
        // The device answers again: the mark is written, not forgotten.
        EXPECT_EQ(bm->Flush(nullptr, &f.store), api::OK);
        EXPECT_FALSE(bm->IsDirty());
        for (uint64_t i = a; i < a + 8; i++) EXPECT_TRUE(StoreBit(f.store, i, false)) << "bit " << i;
        EXPECT_EQ(bm->GetFreeCount(), freeBefore - 20);
    }
}

// Marks while the device fails and no memory is left: the room to hold
// them is made beforehand, and a mark that finds none answers at once and
// changes nothing; a search that would mark then hands nothing out. No
// block is ever both allocated and free.
TEST(WndBitmap, MarksHeldWithoutMemoryAreKeptOrRefused) {
    Fixture f;
    // Every window mixed: a mark in one the buffer does not hold reads it.
    f.Image(4096, {{500, 1}, {1012, 1}, {1524, 1}, {2036, 1}, {2548, 1}, {3060, 1}, {3572, 1}, {4084, 1}});
    unixtest::FailingMemory mm;
    {
        Bitmap bm(&mm);
        ASSERT_EQ(bm->Init(4096, 64, &Store::kIo, &f.store), api::OK);
        const uint64_t freeAtStart = bm->GetFreeCount();
        mm.failFrom = mm.allocations + 1;
        // An allocation whose window cannot be read is held, not dropped.
        f.store.failReadAfter = 0;
        uint64_t a = 0;
        ASSERT_EQ(bm->FindFree(8, 3700, nullptr, nullptr, VORN::BITMAP_FIND_MARK, &a), 8u);
        ASSERT_EQ(a, 3700u);
        EXPECT_FALSE(bm->IsFree(3700, 8)) << "handed out and still free";
        EXPECT_EQ(bm->GetFreeCount(), freeAtStart - 8);
        // More held allocations, one per window, fill that room.
        for (uint64_t k = 0; k < 7; k++) {
            f.store.failReadAfter = 0;
            bm->MarkUsed(k * 512 + 100, 4);
            ASSERT_TRUE(bm->IsUsed(k * 512 + 100, 4)) << k;
        }
        const uint64_t freeBefore = bm->GetFreeCount();
        const Runs runsBefore = CachedRuns(bm.bm);
        const struct {
            const char* name;
            uint64_t first;
            bool used;
        } cases[] = {{"an allocation", 3800, true}, {"a free splitting a held allocation", 101, false}};
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            f.store.failReadAfter = 0;
            EXPECT_EQ(bm->Mark(c.first, 1, c.used), api::ERR_NOMEMORY);
            f.store.failReadAfter = -1;
            EXPECT_EQ(bm->GetFreeCount(), freeBefore);
            EXPECT_EQ(CachedRuns(bm.bm), runsBefore);
        }
        EXPECT_TRUE(bm->IsUsed(100, 4));
        EXPECT_TRUE(bm->IsFree(3800, 8));
        f.store.failReadAfter = 0;
        EXPECT_EQ(bm->FindFree(8, 3800, nullptr, nullptr, VORN::BITMAP_FIND_MARK, &a), 0u);
        f.store.failReadAfter = -1;
        EXPECT_TRUE(bm->IsFree(3800, 8));
        EXPECT_EQ(bm->GetFreeCount(), freeBefore);
        // With memory and the device back, every held mark reaches the disk.
        mm.failFrom = 0;
        EXPECT_EQ(bm->Flush(nullptr, &f.store), api::OK);
        EXPECT_FALSE(bm->IsDirty());
        for (uint64_t i = 3700; i < 3708; i++) EXPECT_TRUE(StoreBit(f.store, i, false)) << "bit " << i;
        for (uint64_t k = 0; k < 7; k++) EXPECT_TRUE(StoreBit(f.store, k * 512 + 103, false)) << k;
        EXPECT_EQ(bm->GetFreeCount(), freeBefore);
    }
    EXPECT_EQ(mm.live, 0);
}

// A free inside a held allocation, with the device failing and no memory to
// split the hold: the rest of the allocation stays held and reaches the disk;
// the freed block leaks and the next Flush reports it.
TEST(WndBitmap, FreeSplittingAHeldAllocationWithoutMemoryKeepsTheRest) {
    Fixture f;
    // Every window mixed: a mark in one the buffer does not hold reads it.
    f.Image(4096, {{500, 1}, {1012, 1}, {1524, 1}, {2036, 1}, {2548, 1}, {3060, 1}, {3572, 1}, {4084, 1}});
    unixtest::FailingMemory mm;
    {
        Bitmap bm(&mm);
        ASSERT_EQ(bm->Init(4096, 64, &Store::kIo, &f.store), api::OK);
        mm.failFrom = mm.allocations + 1;
        // Eight held allocations, one per window, fill the room made at Init.
        for (uint64_t k = 0; k < 8; k++) {
            f.store.failReadAfter = 0;
            bm->MarkUsed(k * 512 + 100, 4);
            ASSERT_TRUE(bm->IsUsed(k * 512 + 100, 4)) << k;
        }
        f.store.failReadAfter = 0;
        bm->MarkFree(101, 1);
        f.store.failReadAfter = -1;
        EXPECT_TRUE(bm->IsUsed(100, 4)) << "the held allocation lost its tail";
        mm.failFrom = 0;
        EXPECT_EQ(bm->Flush(nullptr, &f.store), api::ERR_NOMEMORY);
        for (uint64_t k = 0; k < 8; k++)
            for (uint64_t i = k * 512 + 100; i < k * 512 + 104; i++) EXPECT_TRUE(StoreBit(f.store, i, false)) << i;
    }
    EXPECT_EQ(mm.live, 0);
}

} // namespace

#include <gtest/gtest.h>
#include <random>
#include <string>
#include <vector>
#include "api/wndbitmap.h"
#include "bitmap_model.h"
#include "capture_log.h"
#include "core/memmgr.h"

namespace {

using bmtest::Model;
using bmtest::Store;

struct Wb {
    explicit Wb(core::TMemMgr& mm, api::ILog* log = nullptr) : b(api::CWndBitmap::New(&mm, log)) {}
    ~Wb() {
        if (b) b->Destroy();
    }
    api::CWndBitmap* operator->() { return b; }
    api::CWndBitmap* b;
};

bool EndsWith(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// A store whose bits are all used except the given runs (LSB-first).
Store UsedExcept(uint64_t bits, std::vector<std::pair<uint64_t, uint64_t>> clear) {
    Store s(((bits + 63) / 64) * 8);
    std::fill(s.bytes.begin(), s.bytes.end(), 0xFF);
    for (auto [f, n] : clear)
        for (uint64_t i = f; i < f + n; ++i) s.SetBit(i, false, false);
    return s;
}

TEST(WndBitmap, InitLogsItsGeometry) {
    core::TMemMgr mm(nullptr, 0);
    testsupport::CapturedLog cap("abcdefghij");
    Store store(40000 / 8 + 8);
    Wb bm(mm, &cap.log);
    ASSERT_EQ(bm->Init(40000, 4096, &Store::kIo, &store), api::OK);
    EXPECT_EQ(bm->GetFrameCount(), 2u);
    EXPECT_EQ(bm->GetFreeCount(), 40000u);
    ASSERT_EQ(cap.stream.lines.size(), 1u);
    EXPECT_TRUE(EndsWith(cap.stream.lines[0], ",abcdefghij,      Bitmap: Bits 9c40, frames 2 x 1000, free 9c40\n"))
        << cap.stream.lines[0];

    // The first Init of more than 128 frames reads 128 frames per call.
    Store big(129 * 8);
    big.bytes[128 * 8] = 0x0F;
    Wb large(mm, &cap.log);
    ASSERT_EQ(large->Init(129 * 64, 8, &Store::kIo, &big), api::OK);
    EXPECT_EQ(large->GetUsedCount(), 4u);
    ASSERT_EQ(cap.stream.lines.size(), 3u);
    EXPECT_TRUE(EndsWith(cap.stream.lines[1], "      Optimizing large bitmap reading\n")) << cap.stream.lines[1];
    ASSERT_EQ(large->Init(129 * 64, 8, &Store::kIo, &big), api::OK);
    EXPECT_EQ(cap.stream.lines.size(), 4u); // only the geometry line again

    large->SetLocked(true);
    EXPECT_EQ(large->Init(64, 8, nullptr, nullptr), api::ERR_INVALIDARG);
    large->SetLocked(false);
    // Larger frames than the first Init's get a larger window.
    ASSERT_EQ(large->Init(129 * 64, 64, &Store::kIo, &big), api::OK);
    EXPECT_EQ(large->GetUsedCount(), 4u);
    EXPECT_TRUE(large->IsRangeUsed(128 * 64, 4));
}

TEST(WndBitmap, LongestRunBoundSavesHopelessSearches) {
    core::TMemMgr mm(nullptr, 0);
    Store store = UsedExcept(1024, {{100, 40}, {300, 20}, {600, 40}, {800, 30}});
    Wb bm(mm);
    ASSERT_EQ(bm->Init(1024, 8, &Store::kIo, &store), api::OK);
    uint64_t first = 0;
    EXPECT_EQ(bm->FindFree(100, 0, nullptr, api::BITMAP_FIND_WHOLE, &first), 0u);
    EXPECT_EQ(bm->GetLongestRunBound(), 40u);
    store.sawRead = false;
    EXPECT_EQ(bm->FindFree(50, 0, nullptr, api::BITMAP_FIND_WHOLE, &first), 0u);
    EXPECT_FALSE(store.sawRead); // refused without scanning
    // Without the whole-run flag the search asks for at most the bound.
    EXPECT_EQ(bm->FindFree(100, 0, nullptr, 0, &first), 40u);
    EXPECT_EQ(first, 100u);
    // Freeing 60 bits raises the bound: the search runs again.
    bm->ClearRange(500, 60);
    EXPECT_EQ(bm->FindFree(50, 0, nullptr, api::BITMAP_FIND_WHOLE | api::BITMAP_FIND_MARK, &first), 50u);
    EXPECT_EQ(first, 500u);
    EXPECT_TRUE(bm->IsRangeUsed(500, 50));
    // Freed bits that join two runs make a run longer than either.
    bm->ClearRange(640, 10); // 600..639 + 640..649 + 650..699 after the next clear
    bm->ClearRange(650, 50);
    EXPECT_EQ(bm->FindFree(100, 0, nullptr, api::BITMAP_FIND_WHOLE, &first), 100u);
    EXPECT_EQ(first, 600u);
    // A search under a limit does not learn the longest run.
    bm->SetZone(0, 0);
    const uint64_t limit = 200;
    EXPECT_EQ(bm->FindFree(300, 0, &limit, api::BITMAP_FIND_WHOLE, &first), 0u);
    EXPECT_EQ(bm->GetLongestRunBound(), ~0ull);
    EXPECT_EQ(bm->FindFree(20, 0, nullptr, api::BITMAP_FIND_WHOLE, &first), 20u);
}

TEST(WndBitmap, ZoneWithUsedBitsHidesNoFreeBits) {
    core::TMemMgr mm(nullptr, 0);
    // Frame 1 (bits 64..127): the zone 64..73 holds 5 used and 5 free bits,
    // and 5 more bits are free outside it: as many free bits as zone bits.
    Store store = UsedExcept(256, {{64, 5}, {100, 5}});
    Wb bm(mm);
    ASSERT_EQ(bm->Init(256, 8, &Store::kIo, &store), api::OK);
    bm->SetZone(64, 10);
    uint64_t first = 0;
    EXPECT_EQ(bm->FindFree(5, 0, nullptr, api::BITMAP_FIND_WHOLE, &first), 5u);
    EXPECT_EQ(first, 100u);
}

TEST(WndBitmap, UniformFramesNeedNoReading) {
    core::TMemMgr mm(nullptr, 0);
    Store store = UsedExcept(1024, {{512, 64}});
    Wb bm(mm);
    ASSERT_EQ(bm->Init(1024, 8, &Store::kIo, &store), api::OK);
    store.sawRead = false;
    bm->ClearRange(70, 5);  // an all-used frame
    bm->SetRange(512, 3);   // an all-free frame
    EXPECT_FALSE(store.sawRead);
    EXPECT_TRUE(bm->IsRangeFree(70, 5));
    EXPECT_TRUE(bm->IsRangeFree(2000, 5)); // past the last frame
    EXPECT_TRUE(bm->IsRangeFree(515, 61));
    EXPECT_EQ(bm->GetFreeCount(), 66u);
}

TEST(WndBitmap, WindowIsWrittenWhenItMoves) {
    core::TMemMgr mm(nullptr, 0);
    Store store(128);
    {
        Wb bm(mm);
        ASSERT_EQ(bm->Init(1024, 8, &Store::kIo, &store), api::OK);
        bm->SetRange(3, 2);
        EXPECT_TRUE(bm->IsDirty());
        EXPECT_TRUE(store.writeOffsets.empty());
        bm->SetRange(200, 1); // frame 3: frame 0 is written first
        EXPECT_EQ(store.writeOffsets, std::vector<uint64_t>{0});
        EXPECT_EQ(store.bytes[0], 0x18);
        ASSERT_EQ(bm->Flush(&Store::kIo, &store), api::OK);
        EXPECT_EQ(store.writeOffsets, (std::vector<uint64_t>{0, 24}));
        EXPECT_FALSE(bm->IsDirty());
        bm->SetRange(700, 1); // dirty when destroyed: never written
    }
    EXPECT_EQ(store.writeOffsets, (std::vector<uint64_t>{0, 24}));
    EXPECT_EQ(store.bytes[700 / 8], 0x00);
}

TEST(WndBitmap, ReadAndWriteFailures) {
    core::TMemMgr mm(nullptr, 0);
    testsupport::CapturedLog cap;
    // A read error at Init is traced; the frames not read count as used.
    Store shortStore(64);
    Wb bm(mm, &cap.log);
    ASSERT_EQ(bm->Init(1024, 64, &Store::kIo, &shortStore), api::OK);
    ASSERT_GE(cap.stream.lines.size(), 2u);
    EXPECT_NE(cap.stream.lines[0].find("Error=0xa000100c"), std::string::npos) << cap.stream.lines[0];
    EXPECT_NE(cap.stream.lines[0].find("api/src/bbitmap/"), std::string::npos);
    EXPECT_EQ(bm->GetFreeCount(), 512u);
    EXPECT_TRUE(bm->IsRangeUsed(512, 512));

    // A failed write keeps the window's changes for the next try.
    Store store(128);
    Wb w(mm, &cap.log);
    ASSERT_EQ(w->Init(1024, 8, &Store::kIo, &store), api::OK);
    w->SetRange(3, 2);
    store.failWrite = true;
    w->SetRange(200, 1); // cannot move the window: nothing changes there
    EXPECT_EQ(w->Flush(&Store::kIo, &store), api::ERR_WRITE);
    EXPECT_TRUE(w->IsDirty());
    EXPECT_EQ(w->GetUsedCount(), 2u);
    store.failWrite = false;
    ASSERT_EQ(w->Flush(&Store::kIo, &store), api::OK);
    EXPECT_EQ(store.bytes[0], 0x18);
    EXPECT_FALSE(w->IsDirty());
}

TEST(WndBitmap, ShrinkDropsAWindowPastTheEndAndClearsTheTail) {
    core::TMemMgr mm(nullptr, 0);
    Store store(128);
    Wb bm(mm);
    ASSERT_EQ(bm->Init(1024, 8, &Store::kIo, &store), api::OK);
    bm->SetRange(1000, 4); // the window holds the last frame
    ASSERT_EQ(bm->Resize(64), api::OK);
    EXPECT_EQ(bm->GetFrameCount(), 1u);
    bm->SetRange(10, 1); // works: the window past the end was dropped
    EXPECT_TRUE(bm->IsRangeUsed(10, 1));
    ASSERT_EQ(bm->Flush(&Store::kIo, &store), api::OK);
    EXPECT_EQ(store.bytes[1], 0x04);

    ASSERT_EQ(bm->Resize(1024), api::OK);
    EXPECT_EQ(bm->GetFreeCount(), 1023u);
    bm->SetRange(110, 5);
    bm->SetRange(1000, 4); // frame 1 goes to the store
    EXPECT_EQ(store.bytes[13], 0xC0);
    ASSERT_EQ(bm->Resize(100), api::OK);
    EXPECT_EQ(bm->GetFreeCount(), 99u);
    // Bits 110..114 now lie past the end: the store holds them clear.
    EXPECT_EQ(store.bytes[13], 0x00);
    EXPECT_EQ(store.bytes[14], 0x00);
    ASSERT_EQ(bm->Resize(300), api::OK);
    EXPECT_EQ(bm->GetFreeCount(), 299u);
    EXPECT_TRUE(bm->IsRangeFree(100, 200));
}

// Random changes, searches, reads, flushes, reloads and resizes against the model.
TEST(WndBitmap, MatchesTheModel) {
    core::TMemMgr mm(nullptr, 0);
    std::mt19937_64 rng(123);
    for (int round = 0; round < 50; ++round) {
        const bool msb = round & 1, tail = round & 2;
        const uint32_t frameBytes = 8u << (rng() % 3);
        uint64_t n = 1 + rng() % 2000;
        Model m;
        m.used.assign(n, false);
        for (uint64_t i = 0; i < n; ++i) m.used[i] = (i / 37) % 3 == 0;
        Store store(4096);
        const std::vector<uint8_t> img0 = m.Image(msb, tail);
        std::copy(img0.begin(), img0.end(), store.bytes.begin());
        Wb bm(mm);
        bm->SetMsbFirst(msb);
        bm->SetTailSet(tail);
        ASSERT_EQ(bm->Init(n, frameBytes, &Store::kIo, &store), api::OK);
        for (int op = 0; op < 150; ++op) {
            const uint64_t f = rng() % n;
            const uint64_t len = 1 + (rng() % 3 ? rng() % 40 : rng() % 1000);
            const uint64_t end = f + len < n ? f + len : n;
            switch (rng() % 9) {
            case 0:
            case 1:
            case 2: {
                const bool set = rng() & 1;
                for (uint64_t i = f; i < end;) {
                    if (m.used[i] == set) {
                        ++i;
                        continue;
                    }
                    uint64_t j = i;
                    while (j < end && m.used[j] != set) m.used[j++] = set;
                    if (set) bm->SetRange(i, j - i);
                    else bm->ClearRange(i, j - i);
                    i = j;
                }
                break;
            }
            case 3: {
                const uint32_t flags = uint32_t(rng() % 4);
                const uint64_t hint = rng() % (n + 10), limit = rng() % (n + 10);
                const uint64_t* lim = rng() % 3 ? nullptr : &limit;
                const uint64_t wanted = 1 + rng() % 150;
                const bmtest::Found want = m.Find(wanted, hint, lim, flags);
                uint64_t first = ~0ull;
                const uint64_t got = bm->FindFree(wanted, hint, lim, flags, &first);
                if (want.len == wanted || (flags & api::BITMAP_FIND_WHOLE)) {
                    ASSERT_EQ(got, want.len) << "wanted " << wanted << " hint " << hint << " flags " << flags;
                    if (got) {
                        ASSERT_EQ(first, want.first);
                    }
                } else {
                    // The bound may shorten the search; any run found is free.
                    ASSERT_EQ(got != 0, want.len != 0);
                    for (uint64_t i = first; got && i < first + got; ++i) ASSERT_TRUE(!m.used[i] && !m.InZone(i));
                }
                if (got && (flags & api::BITMAP_FIND_MARK))
                    for (uint64_t i = first; i < first + got; ++i) m.used[i] = true;
                break;
            }
            case 4:
                if (rng() % 2) m.zoneStart = rng() % n, m.zoneEnd = m.zoneStart + rng() % 300;
                else m.zoneStart = m.zoneEnd = 0;
                bm->SetZone(m.zoneStart, m.zoneEnd - m.zoneStart);
                break;
            case 5:
                ASSERT_EQ(bm->IsRangeFree(f, len), m.AllAre(f, len, false));
                ASSERT_EQ(bm->IsRangeUsed(f, len), m.AllAre(f, len, true));
                break;
            case 6: { // the image through ReadBits, then from the store alone
                const std::vector<uint8_t> img = m.Image(msb, tail);
                std::vector<uint8_t> got(img.size());
                ASSERT_EQ(bm->ReadBits(got.data(), 0, got.size()), api::OK);
                ASSERT_EQ(got, img) << "round " << round << " op " << op;
                ASSERT_EQ(bm->Flush(&Store::kIo, &store), api::OK);
                ASSERT_TRUE(std::equal(img.begin(), img.end(), store.bytes.begin()));
                Wb copy(mm);
                copy->SetMsbFirst(msb);
                ASSERT_EQ(copy->Init(n, frameBytes, &Store::kIo, &store), api::OK);
                ASSERT_EQ(copy->GetFreeCount(), m.Free());
                break;
            }
            case 7: {
                const uint64_t newN = 1 + rng() % 2000;
                ASSERT_EQ(bm->Resize(newN), api::OK);
                m.used.resize(newN, false);
                n = newN;
                break;
            }
            default:
                break;
            }
            ASSERT_EQ(bm->GetFreeCount(), m.Free()) << "round " << round << " op " << op;
        }
    }
}

} // namespace

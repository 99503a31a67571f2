/*
 * Tests the paged bitmap CSpBitmap, where a set bit means used and a clear bit means free. The
 * first tests fix single rules with hand-worked numbers, from page geometry and searching to
 * flushing, resizing and refused memory. The last one applies random operations to the bitmap and
 * to a plain Model side by side and compares their free counts after each step. A Store plays the
 * disk: Init can load pages from it and Flush writes changed ones back. The memory manager's
 * counters show how much storage the pages hold, so it has to outlive the bitmaps.
 */
#include <gtest/gtest.h>
#include <random>
#include <string>
#include <tuple>
#include <vector>
#include "api/bitmap.h"
#include "bitmap_model.h"
#include "capture_log.h"
#include "core/memmgr.h"

namespace {

using bmtest::Model;
using bmtest::Store;

uint64_t BytesInUse(core::TMemMgr& mm) {
    api::MemoryStats s{};
    EXPECT_EQ(mm.GetStats(&s), api::OK);
    return s.currentBytes;
}

struct Change {
    uint64_t first, count;
    uint32_t state;
    bool operator==(const Change&) const = default;
};
// ctx is the vector given to SetChangeCallback, which keeps the calls in the order they were made.
// state is 1 for a set and 0 for a clear.
void RecordChange(uint64_t first, uint64_t count, uint32_t state, void* ctx) {
    static_cast<std::vector<Change>*>(ctx)->push_back({first, count, state});
}

// A bitmap made through the memory manager and destroyed at the end.
struct Bm {
    // Declare it after the memory manager and the log it uses: locals are destroyed in reverse
    // order, so Destroy then runs while both still exist.
    explicit Bm(core::TMemMgr& mm, api::ILog* log = nullptr) : b(api::CSpBitmap::New(&mm, log)) {}
    ~Bm() { b->Destroy(); }
    api::CSpBitmap* operator->() { return b; }
    api::CSpBitmap* b;
};

TEST(SpBitmap, GeometryOfPages) {
    core::TMemMgr mm(nullptr, 0);
    struct Case {
        uint64_t bits;
        uint32_t pageBytes;
        uint64_t pages, lastBits;
    };
    const Case cases[] = {
        {10000, 512, 3, 1808},       // pages of 4096 bits
        {100000, 65536, 4, 1696},    // clipped to 4096-byte pages
        {64, 8, 1, 64},
        {65, 8, 2, 1},
    };
    // In the first case 512 bytes are 4096 bits, so 10000 bits take 3 pages and the last holds
    // 10000 - 8192 = 1808. In the second, clipped pages have 32768 bits, and 100000 - 3 * 32768 =
    // 1696 remain.
    for (const Case& c : cases) {
        Bm bm(mm);
        ASSERT_EQ(bm->Init(c.bits, c.pageBytes, nullptr, nullptr), api::OK);
        EXPECT_EQ(bm->GetPageCount(), c.pages) << c.bits;
        EXPECT_EQ(bm->GetFreeCount(), c.bits);
        EXPECT_EQ(bm->GetUsedCount(), 0u);
        EXPECT_FALSE(bm->IsDirty());
        EXPECT_EQ(bm->GetPagesWithStorage(), 0u);
        // The last page is exactly lastBits long: setting it whole needs no storage.
        bm->SetRange(c.bits - c.lastBits, c.lastBits);
        EXPECT_EQ(bm->GetPagesWithStorage(), 0u) << c.bits;
        EXPECT_EQ(bm->GetUsedCount(), c.lastBits);
    }
    Bm bad(mm);
    EXPECT_EQ(bad->Init(100, 12, nullptr, nullptr), api::ERR_INVALIDARG);
    EXPECT_EQ(bad->Init(100, 4, nullptr, nullptr), api::ERR_INVALIDARG);
}

TEST(SpBitmap, UniformPagesHoldNoMemory) {
    core::TMemMgr mm(nullptr, 0);
    {
        Bm bm(mm);
        std::vector<Change> changes;
        bm->SetChangeCallback(&RecordChange, &changes);
        ASSERT_EQ(bm->Init(3 * 4096, 512, nullptr, nullptr), api::OK);
        // Taken after Init, so the page tables are already counted and a rise from here on is page
        // storage.
        const uint64_t base = BytesInUse(mm);

        bm->SetRange(4096, 4096); // a whole page
        EXPECT_EQ(bm->GetPagesWithStorage(), 0u);
        EXPECT_EQ(BytesInUse(mm), base);
        EXPECT_TRUE(bm->IsDirty());

        bm->SetRange(5, 1); // one bit of an all-clear page
        EXPECT_EQ(bm->GetPagesWithStorage(), 1u);
        EXPECT_EQ(bm->GetFreeCount(), 3 * 4096u - 4097);
        EXPECT_TRUE(bm->IsRangeUsed(5, 1));
        EXPECT_FALSE(bm->IsRangeFree(0, 10));
        // A run ends at the first bit of the other kind or at the given length. From 0 the free
        // run stops at bit 5; from 4096 the used run stops at 8192, short of the 10000 allowed;
        // from 6 the free run reaches 4096, and the huge length must not wrap when added to the
        // start.
        EXPECT_EQ(bm->GetFreeRunLength(0, 100), 5u);
        EXPECT_EQ(bm->GetUsedRunLength(4096, 10000), 4096u);
        EXPECT_EQ(bm->GetFreeRunLength(6, ~0ull), 4090u);

        bm->ClearRange(5, 1); // the page is uniform again and gives its memory back
        EXPECT_EQ(bm->GetPagesWithStorage(), 0u);
        EXPECT_EQ(BytesInUse(mm), base);

        // Clearing an all-clear page changes no count but marks it changed.
        Store store(1536);
        ASSERT_EQ(bm->Flush(&Store::kIo, &store), api::OK);
        EXPECT_FALSE(bm->IsDirty());
        bm->ClearRange(8192, 4096);
        EXPECT_EQ(bm->GetFreeCount(), 2 * 4096u);
        EXPECT_TRUE(bm->IsDirty());

        // The flush adds no entry, and the clear that changed no bit is listed like the others.
        const std::vector<Change> want = {{4096, 4096, 1}, {5, 1, 1}, {5, 1, 0}, {8192, 4096, 0}};
        EXPECT_EQ(changes, want);
        // Past the end nothing changes, but the owner is still told.
        bm->SetRange(3 * 4096, 10);
        EXPECT_EQ(changes.back(), (Change{3 * 4096, 10, 1}));
        // A range that begins at the end is not free, although it holds no used bit.
        EXPECT_FALSE(bm->IsRangeFree(3 * 4096, 1));
    }
    EXPECT_EQ(BytesInUse(mm), 0u);
}

TEST(SpBitmap, FindFreeCases) {
    core::TMemMgr mm(nullptr, 0);
    struct Case {
        const char* name;
        std::vector<std::pair<uint64_t, uint64_t>> clear; // clear runs of an all-used bitmap
        uint64_t zoneStart, zoneLen;
        uint64_t wanted, hint;
        uint32_t flags;
        uint64_t wantLen, wantFirst;
    };
    // A zone length of 0 means no zone. When no run is long enough the longest is returned, unless
    // BITMAP_FIND_WHOLE is set. Zone bits are skipped even if clear: with bits 90..119 clear and
    // the zone at 100..104, runs of 10 and 15 remain, so 11 bits are found at 105. A hint of 120
    // inside the zone 100..149 gives 150, the first bit after it.
    const Case cases[] = {
        {"only clear bit below the hint", {{100, 1}}, 0, 0, 1, 900, 0, 1, 100},
        {"whole run refused by the free count", {{10, 2}, {50, 2}}, 0, 0, 5, 0, api::BITMAP_FIND_WHOLE, 0, 0},
        {"longest run instead", {{10, 2}, {50, 3}, {70, 3}}, 0, 0, 5, 0, 0, 3, 50},
        {"equal runs: the first met wins", {{10, 3}, {50, 3}}, 0, 0, 5, 40, 0, 3, 50},
        {"longest run refused", {{10, 2}, {50, 3}}, 0, 0, 5, 0, api::BITMAP_FIND_WHOLE, 0, 0},
        {"run across pages", {{60, 200}}, 0, 0, 150, 0, 0, 150, 60},
        {"hint in the zone", {{0, 1000}}, 100, 50, 10, 120, 0, 10, 150},
        {"zone cuts a run", {{90, 30}}, 100, 5, 11, 0, 0, 11, 105},
        {"no run at all", {}, 0, 0, 1, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        Bm bm(mm);
        ASSERT_EQ(bm->Init(1000, 8, nullptr, nullptr), api::OK);
        bm->SetRange(0, 1000);
        for (auto [f, n] : c.clear) bm->ClearRange(f, n);
        bm->SetZone(c.zoneStart, c.zoneLen);
        uint64_t first = 7777;
        EXPECT_EQ(bm->FindFree(c.wanted, c.hint, nullptr, c.flags, &first), c.wantLen) << c.name;
        EXPECT_EQ(first, c.wantLen ? c.wantFirst : 7777u) << c.name;
        // Marking takes the run found.
        if (c.wantLen) {
            // The search above did not mark, so the same call with BITMAP_FIND_MARK must meet the
            // same run.
            const uint64_t before = bm->GetFreeCount();
            EXPECT_EQ(bm->FindFree(c.wanted, c.hint, nullptr, c.flags | api::BITMAP_FIND_MARK, &first), c.wantLen);
            EXPECT_EQ(bm->GetFreeCount(), before - c.wantLen) << c.name;
            EXPECT_TRUE(bm->IsRangeUsed(c.wantFirst, c.wantLen)) << c.name;
        }
    }
}

TEST(SpBitmap, ReadBitsSetsOrClearsTheTail) {
    core::TMemMgr mm(nullptr, 0);
    for (bool tail : {false, true}) {
        Bm bm(mm);
        bm->SetTailSet(tail);
        ASSERT_EQ(bm->Init(100, 8, nullptr, nullptr), api::OK); // two pages, the last of 36 bits
        bm->SetRange(64, 3);
        uint8_t img[24];
        std::memset(img, 0xAA, sizeof(img));
        ASSERT_EQ(bm->ReadBits(img, 0, sizeof(img)), api::OK);
        EXPECT_EQ(img[8], 0x07);
        // Page 1 covers bits 64..127 but the bitmap ends at 100, so byte 12 holds four real clear
        // bits, 96..99, in its low half and four tail bits in its high half.
        EXPECT_EQ(img[12], tail ? 0xF0 : 0x00); // bits 100..103
        EXPECT_EQ(img[15], tail ? 0xFF : 0x00);
        EXPECT_EQ(img[16], 0xAA); // past the last page: untouched
        // A read that starts inside the tail.
        uint8_t chunk[2] = {0x55, 0x55};
        ASSERT_EQ(bm->ReadBits(chunk, 13, 2), api::OK);
        EXPECT_EQ(chunk[0], tail ? 0xFF : 0x00);
        EXPECT_EQ(bm->ReadBits(chunk, 16, 2), api::OK); // past the last page: nothing
        EXPECT_EQ(chunk[0], tail ? 0xFF : 0x00);
    }
}

TEST(SpBitmap, FlushWritesDirtyPagesWithOneSpareBuffer) {
    core::TMemMgr mm(nullptr, 0);
    Bm bm(mm);
    ASSERT_EQ(bm->Init(16 * 4096, 512, nullptr, nullptr), api::OK);
    // Odd pages were clear already; clearing them again still marks them, so the flush has to
    // write all 16.
    for (uint64_t p = 0; p < 16; ++p) { // uniform pages only, every one changed
        if (p % 2) bm->ClearRange(p * 4096, 4096);
        else bm->SetRange(p * 4096, 4096);
    }
    bm->SetRange(4096 + 7, 1);                                         // one mixed page
    Store store;
    api::MemoryStats before{}, after{};
    ASSERT_EQ(mm.GetStats(&before), api::OK);
    ASSERT_EQ(bm->Flush(&Store::kIo, &store), api::OK);
    ASSERT_EQ(mm.GetStats(&after), api::OK);
    // The 15 uniform pages have no storage, so the flush must build their images. A buffer kept
    // for each would raise the peak by 15 * 512 bytes instead of one page plus 64 bytes of slack.
    EXPECT_LE(after.peakBytes - before.currentBytes, 512u + 64u); // one page buffer at a time
    EXPECT_EQ(after.currentBytes, before.currentBytes);
    EXPECT_FALSE(bm->IsDirty());
    ASSERT_EQ(store.bytes.size(), 16 * 512u);
    EXPECT_EQ(store.bytes[0], 0xFF);
    EXPECT_EQ(store.bytes[512], 0x80);
    EXPECT_EQ(store.bytes[1024], 0xFF);
    // A page that became all clear is written as zeros and holds no memory.
    bm->ClearRange(4096 + 7, 1);
    EXPECT_EQ(bm->GetPagesWithStorage(), 0u);
    ASSERT_EQ(bm->Flush(&Store::kIo, &store), api::OK);
    EXPECT_EQ(store.bytes[512], 0x00);
    EXPECT_EQ(bm->GetPagesWithStorage(), 0u);
    EXPECT_EQ(bm->Flush(nullptr, nullptr), api::ERR_INVALIDARG);
}

TEST(SpBitmap, FailedWriteKeepsThePageForTheNextFlush) {
    core::TMemMgr mm(nullptr, 0);
    testsupport::CapturedLog cap;
    Bm bm(mm, &cap.log);
    ASSERT_EQ(bm->Init(1024, 64, nullptr, nullptr), api::OK);
    bm->SetRange(600, 3);
    Store store;
    store.failWrite = true;
    EXPECT_EQ(bm->Flush(&Store::kIo, &store), api::ERR_WRITE);
    EXPECT_TRUE(bm->IsDirty());
    ASSERT_FALSE(cap.stream.lines.empty());
    EXPECT_NE(cap.stream.lines[0].find("api/src/bbitmap/"), std::string::npos) << cap.stream.lines[0];
    store.failWrite = false;
    ASSERT_EQ(bm->Flush(&Store::kIo, &store), api::OK);
    // Bit 600 lies in page 1, at store offset 64, since a page has 512 bits. Page 0 was never
    // changed and is not written, and the failed try left no entry in writeOffsets. The byte is
    // 600 / 8 = 75, where bits 0..2 give 0x07.
    ASSERT_EQ(store.writeOffsets, std::vector<uint64_t>{64});
    EXPECT_EQ(store.bytes[75], 0x07);
}

TEST(SpBitmap, InitLoadsPagesAndTracesAFailedRead) {
    core::TMemMgr mm(nullptr, 0);
    for (bool msb : {false, true}) {
        Store store(3 * 64);
        std::memset(store.bytes.data(), 0xFF, 64); // page 0 all used
        store.SetBit(512 + 5, true, msb);           // page 1 mixed
        Bm bm(mm);
        bm->SetMsbFirst(msb);
        ASSERT_EQ(bm->Init(3 * 512 - 20, 64, &Store::kIo, &store), api::OK);
        EXPECT_EQ(bm->GetUsedCount(), 513u);
        EXPECT_EQ(bm->GetPagesWithStorage(), 1u);
        EXPECT_TRUE(bm->IsRangeUsed(0, 512));
        EXPECT_TRUE(bm->IsRangeUsed(512 + 5, 1));
        // The range runs to bit 1517 while the last bit is 1515; the two bits beyond the end do
        // not make it fail.
        EXPECT_TRUE(bm->IsRangeFree(512 + 6, 1000));
        EXPECT_FALSE(bm->IsDirty());
    }
    testsupport::CapturedLog cap;
    Store broken(64); // too short for the second page
    Bm bm(mm, &cap.log);
    EXPECT_EQ(bm->Init(1024, 64, &Store::kIo, &broken), api::ERR_READ);
    ASSERT_EQ(cap.stream.lines.size(), 1u);
    EXPECT_NE(cap.stream.lines[0].find("Error=0xa000100c"), std::string::npos) << cap.stream.lines[0];
    EXPECT_NE(cap.stream.lines[0].find("api/src/bbitmap/"), std::string::npos);
}

TEST(SpBitmap, ResizeKeepsBitsAndClearsNewOnes) {
    core::TMemMgr mm(nullptr, 0);
    Bm bm(mm);
    std::vector<Change> changes;
    bm->SetChangeCallback(&RecordChange, &changes);
    ASSERT_EQ(bm->Init(100, 8, nullptr, nullptr), api::OK);
    bm->SetRange(0, 100);
    changes.clear();
    // Grows from 2 to 5 pages. Bits 100..127 lie in the old last page and become free without a
    // report; the new pages start at bit 128, and 300 - 128 = 172.
    ASSERT_EQ(bm->Resize(300), api::OK);
    EXPECT_EQ(bm->GetFreeCount(), 200u);
    EXPECT_TRUE(bm->IsRangeUsed(0, 100));
    EXPECT_TRUE(bm->IsRangeFree(100, 200));
    // Only the bits of new pages go through the change callback.
    EXPECT_EQ(changes, (std::vector<Change>{{128, 172, 0}}));
    ASSERT_EQ(bm->Resize(70), api::OK);
    // The 230 bits cut off held 200 free ones, which must leave the count; bits 0..69 are all
    // used.
    EXPECT_EQ(bm->GetFreeCount(), 0u);
    EXPECT_EQ(bm->GetPageCount(), 2u);
    EXPECT_TRUE(bm->IsDirty());
    ASSERT_EQ(bm->Resize(0), api::OK);
    EXPECT_EQ(bm->GetPageCount(), 0u);
    Bm fresh(mm);
    EXPECT_EQ(fresh->Resize(10), api::ERR_INVALIDARG);
}

TEST(SpBitmap, RefusedMemory) {
    core::TMemMgr root(nullptr, 0);
    api::ILimitedMManager* lim = nullptr;
    ASSERT_EQ(root.CreateLimited(0, 4096, &lim), api::OK);
    {
        // Built directly on the limited manager, in a scope of its own so that the bitmap is gone
        // before lim is released.
        api::CSpBitmap bm(lim);
        // 2^24 bits in pages of 64 bits make 262144 pages, whose tables cannot fit in 4096 bytes.
        // The failed Init leaves the object usable for the next one.
        EXPECT_EQ(bm.Init(1u << 24, 8, nullptr, nullptr), api::ERR_NOMEMORY); // tables too large
        ASSERT_EQ(bm.Init(8192, 512, nullptr, nullptr), api::OK);
        lim->SetLimit(0);
        // One bit would make a clear page mixed, which needs storage; when that is refused the
        // change is dropped and the free count stays.
        bm.SetRange(3, 1); // no page storage: nothing changes
        EXPECT_EQ(bm.GetFreeCount(), 8192u);
        EXPECT_EQ(bm.Resize(100000), api::ERR_NOMEMORY);
        EXPECT_EQ(bm.GetBitCount(), 8192u);
        lim->SetLimit(4096);
    }
    lim->Release();
}

// Random changes, searches, reads, flushes, reloads and resizes against the model.
TEST(SpBitmap, MatchesTheModel) {
    core::TMemMgr mm(nullptr, 0);
    std::mt19937_64 rng(122);
    for (int round = 0; round < 60; ++round) {
        // Four rounds in a row cover each mix of bit order and tail value. The fixed seed makes a
        // failing round and op repeatable.
        const bool msb = round & 1, tail = round & 2;
        const uint32_t pageBytes = 8u << (rng() % 4);
        uint64_t n = 1 + rng() % 3000;
        Model m;
        m.used.assign(n, false);
        Bm bm(mm);
        bm->SetMsbFirst(msb);
        bm->SetTailSet(tail);
        ASSERT_EQ(bm->Init(n, pageBytes, nullptr, nullptr), api::OK);
        // The store starts as the image of the fresh bitmap.
        Store store(4096);
        // Flush writes changed pages only, so the store must already match the clean ones; with
        // the tail set, even a fresh bitmap has ones after its last bit.
        const std::vector<uint8_t> fresh = m.Image(msb, tail);
        std::copy(fresh.begin(), fresh.end(), store.bytes.begin());
        for (int op = 0; op < 150; ++op) {
            const uint64_t f = rng() % n;
            // Two in three lengths are 1 to 40 and touch at most two pages; the others go up to
            // 1500 and can span many.
            const uint64_t len = 1 + (rng() % 3 ? rng() % 40 : rng() % 1500);
            const uint64_t end = f + len < n ? f + len : n;
            switch (rng() % 10) {
            case 0:
            case 1:
            case 2: { // set or clear every run of the other kind in [f, end)
                const bool set = rng() & 1;
                // Finds the next bit that differs, changes the whole run in the model, then makes
                // one bitmap call for it. With bits 0,1,1,0 and set true, the bitmap gets two
                // calls of one bit each.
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
                const uint64_t wanted = 1 + rng() % 200;
                const bmtest::Found want = m.Find(wanted, hint, lim, flags);
                uint64_t first = ~0ull;
                ASSERT_EQ(bm->FindFree(wanted, hint, lim, flags, &first), want.len)
                    << "wanted " << wanted << " hint " << hint << " flags " << flags;
                if (want.len) {
                    ASSERT_EQ(first, want.first);
                    if (flags & api::BITMAP_FIND_MARK)
                        for (uint64_t i = 0; i < want.len; ++i) m.used[want.first + i] = true;
                }
                break;
            }
            case 4:
                if (rng() % 2) m.zoneStart = rng() % n, m.zoneEnd = m.zoneStart + rng() % 300;
                else m.zoneStart = m.zoneEnd = 0;
                bm->SetZone(m.zoneStart, m.zoneEnd - m.zoneStart);
                break;
            case 5: {
                // Here f + len may pass the end of the bitmap, unlike in the set and clear case,
                // which stops at end.
                ASSERT_EQ(bm->IsRangeFree(f, len), m.AllAre(f, len, false));
                ASSERT_EQ(bm->IsRangeUsed(f, len), m.AllAre(f, len, true));
                ASSERT_EQ(bm->GetFreeRunLength(f, len), m.RunOf(f, len, false));
                ASSERT_EQ(bm->GetUsedRunLength(f, len), m.RunOf(f, len, true));
                break;
            }
            case 6: { // flush to the store, then load a second bitmap from it
                ASSERT_EQ(bm->Flush(&Store::kIo, &store), api::OK);
                ASSERT_FALSE(bm->IsDirty());
                const std::vector<uint8_t> img = m.Image(msb, tail);
                ASSERT_GE(store.bytes.size(), img.size());
                for (size_t i = 0; i < img.size(); ++i)
                    ASSERT_EQ(store.bytes[i], img[i]) << "byte " << i << " of " << img.size() << " round " << round
                                                      << " page " << pageBytes << " tail " << tail;
                Bm copy(mm);
                // Bit order and tail are not part of the stored image, so the second bitmap must
                // be given both again.
                copy->SetMsbFirst(msb);
                copy->SetTailSet(tail);
                ASSERT_EQ(copy->Init(n, pageBytes, &Store::kIo, &store), api::OK);
                ASSERT_EQ(copy->GetFreeCount(), m.Free());
                ASSERT_EQ(api::CompareBitmaps(bm.b, copy.b), 0);
                if (n > 1) {
                    // Any change shows in the comparison.
                    const uint64_t bit = rng() % n;
                    if (m.used[bit]) copy->ClearRange(bit, 1);
                    else copy->SetRange(bit, 1);
                    ASSERT_EQ(api::CompareBitmaps(bm.b, copy.b), 1);
                }
                break;
            }
            case 7: {
                const uint64_t newN = 1 + rng() % 3000;
                ASSERT_EQ(bm->Resize(newN), api::OK);
                m.used.resize(newN, false);
                n = newN;
                break;
            }
            case 8: { // copy and swap (copies are clean: flush first)
                ASSERT_EQ(bm->Flush(&Store::kIo, &store), api::OK);
                Bm other(mm);
                ASSERT_TRUE(other->CopyFrom(*bm.b));
                ASSERT_EQ(other->GetFreeCount(), m.Free());
                ASSERT_EQ(api::CompareBitmaps(bm.b, other.b), 0);
                // bm goes on with the copied contents, and other destroys the old ones at the end
                // of the case. Bit order and tail were not set on other, so they must come along
                // for later images to match.
                other->Swap(*bm.b);
                break;
            }
            default:
                break;
            }
            // Runs after every operation, so a wrong count is reported at the op that caused it.
            // The default case changes nothing and leads straight here.
            ASSERT_EQ(bm->GetFreeCount(), m.Free()) << "round " << round << " op " << op;
        }
        const std::vector<uint8_t> img = m.Image(msb, tail);
        std::vector<uint8_t> got(img.size());
        // Reads the bitmap itself, so changes made since the last flush are covered too.
        ASSERT_EQ(bm->ReadBits(got.data(), 0, got.size()), api::OK);
        ASSERT_EQ(got, img) << "round " << round;
    }
    EXPECT_EQ(BytesInUse(mm), 0u);
}

} // namespace

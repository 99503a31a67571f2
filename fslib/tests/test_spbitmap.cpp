#include <gtest/gtest.h>
#include <random>
#include <vector>
#include "bitmap_test_util.h"
#include "core/memmgr.h"
#include "fslib/spbitmap.h"
#include "sanitized.h"
#include "unix_test_doubles.h"

namespace {

using bmtest::Model;
using bmtest::Store;

uint64_t BytesInUse(api::IMemoryManager& mm) {
    api::MemoryStats s{};
    EXPECT_EQ(mm.GetStats(&s), api::OK);
    return s.currentBytes;
}

struct Bitmap {
    explicit Bitmap(api::IMemoryManager* mm, bool msb = false, bool tail = false)
        : bm(api::CMemBased<VORN::CSpBitmap>::New(mm)) {
        bm->SetMsbFirst(msb);
        bm->SetTailBitsUsed(tail);
    }
    ~Bitmap() { bm->Destroy(); }
    VORN::CSpBitmap* operator->() { return bm; }
    VORN::CSpBitmap* bm;
};

struct Change {
    uint64_t first, count;
    uint32_t kind;
};
void RecordChange(uint64_t first, uint64_t count, uint32_t kind, void* ctx) {
    static_cast<std::vector<Change>*>(ctx)->push_back({first, count, kind});
}

// Random operations in both bit orders, with and without a zone, loaded from
// and flushed to an in-memory image, compared with the bit model after every step.
TEST(SpBitmap, RandomOperationsMatchTheModel) {
    const struct {
        bool msb, tail, zone, load;
        uint32_t fragBytes;
    } cases[] = {
        {false, false, false, true, 64}, {true, false, true, true, 128}, {false, true, true, false, 4096},
        {true, true, false, true, 512},  {false, false, true, true, 8},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "msb " << c.msb << " tail " << c.tail << " zone " << c.zone
                                        << " frag " << c.fragBytes);
        core::TMemMgr mm(nullptr, 0);
        std::mt19937_64 rng(c.fragBytes * 31 + c.msb);
        {
            Model m;
            Store store;
            const uint64_t n = 1 + rng() % (rng() % 2 ? 3000 : 60000);
            if (c.load) {
                bmtest::RandomImage(rng, n, c.msb, c.tail, &m, &store);
            } else {
                m.bits.assign(n, false);
                store.bytes = m.Image(c.msb, c.tail);
            }
            Bitmap bm(&mm, c.msb, c.tail);
            std::vector<Change> changes;
            bm->SetChangeCallback(&RecordChange, &changes);
            ASSERT_EQ(bm->Init(n, c.fragBytes, c.load ? &Store::kIo : nullptr, &store), api::OK);
            for (size_t step = 0; step < testsupport::Entries(1500, 300); ++step) {
                const uint64_t size = m.Size();
                const int op = int(rng() % 12);
                uint64_t first = 0, count = 0;
                if (op <= 1) {
                    const bool used = op == 1; // free a used run, or use a free one
                    if (!m.PickRun(rng, used, 1 + rng() % 3000, &first, &count)) continue;
                    changes.clear();
                    if (used) bm->MarkFree(first, count);
                    else bm->MarkUsed(first, count);
                    m.Set(first, count, !used);
                    ASSERT_EQ(changes.size(), 1u);
                    EXPECT_EQ(changes[0].kind, used ? 0u : 1u);
                    EXPECT_TRUE(bm->IsDirty());
                } else if (op <= 3) {
                    const uint64_t w = 1 + rng() % (rng() % 2 ? 64 : 8000);
                    const uint64_t h = rng() % (size + 20);
                    uint64_t lim = rng() % (size + 10);
                    const bool useLimit = rng() % 3 == 0;
                    const uint32_t flags = uint32_t(rng() % 4);
                    uint64_t got = ~0ull;
                    const uint64_t len = bm->FindFree(w, h, useLimit ? &lim : nullptr, nullptr, flags, &got);
                    const auto want = m.FindFree(w, h, useLimit && lim < size ? lim : size, flags & 2);
                    ASSERT_EQ(len, want.first) << "w " << w << " h " << h << " flags " << flags;
                    if (len) {
                        ASSERT_EQ(got, want.second);
                        if (flags & 1) m.Set(got, len, true);
                    } else {
                        ASSERT_EQ(got, ~0ull);
                    }
                } else if (op == 4) {
                    first = rng() % (size + 5);
                    count = rng() % 5000;
                    const uint64_t cut = first < size ? std::min(count, size - first) : 0;
                    ASSERT_EQ(bm->IsFree(first, count), first < size && m.All(first, cut, false));
                    ASSERT_EQ(bm->IsUsed(first, count), first < size && m.All(first, cut, true));
                } else if (op == 5) {
                    const auto img = m.Image(c.msb, c.tail);
                    const uint64_t off = rng() % (img.size() + 1), len = rng() % 3000;
                    std::vector<uint8_t> buf(len, 0xA5);
                    ASSERT_EQ(bm->GetBits(buf.data(), off, len), api::OK);
                    for (uint64_t i = 0; i < len; ++i)
                        ASSERT_EQ(buf[i], off + i < img.size() ? img[off + i] : 0xA5) << off + i;
                } else if (op == 6) {
                    store.writes.clear();
                    ASSERT_EQ(bm->Flush(&Store::kIo, &store), api::OK);
                    EXPECT_FALSE(bm->IsDirty());
                    const auto img = m.Image(c.msb, c.tail);
                    ASSERT_TRUE(std::equal(img.begin(), img.end(), store.bytes.begin()));
                    for (const auto& w : store.writes) {
                        EXPECT_EQ(w.second % 8, 0u);
                        EXPECT_EQ(w.first % c.fragBytes, 0u);
                    }
                } else if (op == 7 && rng() % 4 == 0) {
                    const uint64_t nn = rng() % 2 ? size + rng() % 40000 : rng() % (size + 1);
                    ASSERT_EQ(bm->Resize(nn), api::OK);
                    m.bits.resize(nn, false);
                } else if (op == 8 && c.zone) {
                    const uint64_t zs = rng() % (size + 1), zl = rng() % 3000;
                    bm->SetZone(zs, zl);
                    m.zoneStart = zs;
                    m.zoneEnd = zs + zl;
                    EXPECT_EQ(bm->GetZoneStart(), zs);
                    EXPECT_EQ(bm->GetZoneLength(), zl);
                } else if (op == 9) {
                    uint64_t ff = 0;
                    while (ff < size && m.bits[ff]) ++ff;
                    ASSERT_EQ(bm->FindFirstFree(), ff);
                } else if (op == 10) {
                    first = rng() % (size + 5);
                    uint64_t used = 0, got = 99;
                    for (uint64_t i = first; i < size; ++i) used += m.bits[i];
                    ASSERT_EQ(bm->GetUsedCountFrom(first, &got), api::OK);
                    ASSERT_EQ(got, used);
                } else if (op == 11) {
                    VORN::FreeRunStats s;
                    bm->GetFreeRunStats(&s);
                    uint64_t runs = 0, used = 0, last = ~0ull, best = 0, bestStart = 0, run = 0, runStart = 0;
                    for (uint64_t i = 0; i <= size; ++i) {
                        if (i < size && !m.bits[i]) {
                            if (!run++) {
                                runStart = i;
                                ++runs;
                            }
                            if (run > best) {
                                best = run;
                                bestStart = runStart;
                            }
                        } else {
                            run = 0;
                            if (i < size) {
                                ++used;
                                last = i;
                            }
                        }
                    }
                    ASSERT_EQ(s.runCount, runs);
                    ASSERT_EQ(s.usedCount, used);
                    ASSERT_EQ(s.lastUsed, last);
                    ASSERT_EQ(s.longestLength, best);
                    ASSERT_EQ(s.longestStart, best ? bestStart : 0);
                }
                ASSERT_EQ(bm->GetFreeCount(), m.FreeCount()) << "step " << step << " op " << op;
                ASSERT_EQ(bm->GetUsedCount(), m.Size() - m.FreeCount());
                // Memory is held exactly by the mixed fragments.
                const uint64_t fragBits = uint64_t(std::max<uint32_t>(c.fragBytes, 8)) * 8;
                uint64_t mixed = 0;
                for (uint64_t f = 0; f * fragBits < m.Size(); ++f) {
                    const uint64_t a = f * fragBits, len = std::min(fragBits, m.Size() - a);
                    mixed += !m.All(a, len, false) && !m.All(a, len, true);
                }
                ASSERT_EQ(bm->GetFragmentsInMemory(), mixed);
            }
        }
        EXPECT_EQ(BytesInUse(mm), 0u);
    }
}

TEST(SpBitmap, UniformFragmentsHoldNoMemory) {
    core::TMemMgr mm(nullptr, 0);
    {
        Bitmap bm(&mm);
        ASSERT_EQ(bm->Init(10000, 4096, nullptr, nullptr), api::OK);
        EXPECT_EQ(bm->GetFragmentCount(), 1u);
        EXPECT_EQ(bm->GetFreeCount(), 10000u);
        bm->MarkUsed(77, 1);
        EXPECT_EQ(bm->GetFragmentsInMemory(), 1u);
        bm->MarkFree(77, 1);
        EXPECT_EQ(bm->GetFragmentsInMemory(), 0u);
        EXPECT_TRUE(bm->IsFree(0, 10000));
        // Boundaries of the range tests.
        EXPECT_FALSE(bm->IsFree(10000, 1));
        EXPECT_FALSE(bm->IsUsed(10000, 0));
        EXPECT_TRUE(bm->IsFree(9999, 0));
        EXPECT_TRUE(bm->IsUsed(9999, 0));
        uint64_t used = 5;
        EXPECT_EQ(bm->GetUsedCountFrom(10000, &used), api::OK);
        EXPECT_EQ(used, 0u);

        // Loaded from an all-used image: one fragment without memory, free count 0.
        Store store;
        store.bytes.assign(2048, 0xFF);
        ASSERT_EQ(bm->Init(10000, 4096, &Store::kIo, &store), api::OK);
        EXPECT_EQ(bm->GetFreeCount(), 0u);
        EXPECT_EQ(bm->GetFragmentsInMemory(), 0u);
        EXPECT_TRUE(bm->IsUsed(0, 10000));
    }
    {
        // 2^32 bits, mostly uniform: memory only for the mixed fragments.
        Bitmap bm(&mm);
        ASSERT_EQ(bm->Init(1ull << 32, 4096, nullptr, nullptr), api::OK);
        EXPECT_EQ(bm->GetFragmentCount(), 131072u);
        bm->MarkUsed(0, 1ull << 31); // whole fragments: no memory
        bm->MarkUsed(3000000000ull, 5);
        bm->MarkUsed(4000000000ull, 32768 * 3 + 1); // spills one bit into a fourth fragment
        EXPECT_EQ(bm->GetFragmentsInMemory(), 3u);
        EXPECT_EQ(bm->GetFreeCount(), (1ull << 31) - 5 - (32768 * 3 + 1));
        uint64_t first = 0;
        EXPECT_EQ(bm->FindFree(100, 0, nullptr, nullptr, 0, &first), 100u);
        EXPECT_EQ(first, 1ull << 31);
        EXPECT_LT(BytesInUse(mm), 2u << 20); // tables of 1.25 MiB plus three fragments
        // 0xFFFFFFF9 bits or more: the image is 0x20000000 bytes; past 2^32 bits nothing more is held.
        ASSERT_EQ(bm->Init(0xFFFFFFF9ull, 4096, nullptr, nullptr), api::OK);
        EXPECT_EQ(bm->GetFragmentCount(), 131072u);
        EXPECT_EQ(VORN::BitmapImageBytes(0xFFFFFFF9ull), 0x20000000u);
        ASSERT_EQ(bm->Init(5ull << 32, 4096, nullptr, nullptr), api::OK);
        EXPECT_EQ(bm->GetBitCount(), 1ull << 32);
        EXPECT_EQ(bm->GetFreeCount(), 1ull << 32);
    }
    EXPECT_EQ(BytesInUse(mm), 0u);
}

// A mark that finds no memory for a fragment cannot be applied. A lost
// allocation must not let the next search hand the same bits out again (two
// files sharing blocks); any lost mark makes Flush fail, and keep failing,
// instead of answering success.
TEST(SpBitmap, MarkThatFindsNoMemoryIsNotLostSilently) {
    // Three fragments of 512 bits, loaded all free (allocations) or all used
    // but the last (frees).
    const struct {
        const char* name;
        bool used;
        uint64_t first, count;
        uint64_t failing;            // the allocation of the mark that fails, from 1
        uint64_t lostFirst, lostEnd; // the bits left as they were
    } cases[] = {
        {"an allocation inside one fragment", true, 100, 10, 1, 100, 110},
        {"an allocation failing at its first piece", true, 500, 600, 1, 500, 1100},
        {"an allocation failing at its last piece", true, 500, 600, 2, 1024, 1100},
        {"a free", false, 100, 10, 1, 100, 110},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        unixtest::FailingMemory mem;
        {
            Store store;
            store.bytes.assign(192, 0);
            if (!c.used) std::fill(store.bytes.begin(), store.bytes.begin() + 128, 0xFF);
            Bitmap bm(&mem);
            ASSERT_EQ(bm->Init(1536, 64, &Store::kIo, &store), api::OK);
            const uint64_t freeBefore = bm->GetFreeCount();
            mem.failAt = mem.allocations + c.failing;
            if (c.used) bm->MarkUsed(c.first, c.count);
            else bm->MarkFree(c.first, c.count);
            mem.failAt = 0;
            EXPECT_TRUE(bm->MarkLost());
            // Counts and free-run statistics take a lost allocation as used.
            const uint64_t applied = c.count - (c.lostEnd - c.lostFirst);
            EXPECT_EQ(bm->GetFreeCount(), c.used ? freeBefore - c.count : freeBefore + applied);
            EXPECT_EQ(bm->GetUsedCount() + bm->GetFreeCount(), bm->GetBitCount());
            VORN::FreeRunStats stats{};
            bm->GetFreeRunStats(&stats);
            EXPECT_EQ(stats.usedCount, bm->GetUsedCount());
            if (c.used) {
                EXPECT_LE(stats.longestLength, 1536 - c.first - c.count > c.first ? 1536 - c.first - c.count : c.first);
            }
            uint64_t first = ~0ull;
            if (c.used) {
                // Nothing a file may own reads free, and nothing is handed out.
                EXPECT_FALSE(bm->IsFree(c.lostFirst, 1));
                EXPECT_FALSE(bm->IsFree(c.lostEnd - 1, 1));
                EXPECT_TRUE(bm->IsFree(c.lostEnd, 1));
                EXPECT_EQ(bm->FindFree(c.count, c.first, nullptr, nullptr, VORN::BITMAP_FIND_MARK, &first), 0u);
                EXPECT_EQ(bm->FindFree(1, 0, nullptr, nullptr, 0, &first), 0u);
                EXPECT_EQ(bm->FindFirstFree(), bm->GetBitCount());
                // A shrink counting what it must move sees the lost allocation.
                uint64_t usedFrom = 0;
                ASSERT_EQ(bm->GetUsedCountFrom(c.first, &usedFrom), api::OK);
                EXPECT_EQ(usedFrom, c.count);
                EXPECT_EQ(bm->GetFreeRunLength(c.lostFirst, 100), 0u);
                EXPECT_EQ(bm->GetFreeRunLength(c.first - 50, 2000), 50u);
                uint8_t image[192];
                ASSERT_EQ(bm->GetBits(image, 0, sizeof image), api::OK);
                for (uint64_t b = c.first; b < c.first + c.count; ++b)
                    ASSERT_TRUE(image[b / 8] & (1u << (b % 8))) << "bit " << b;
                EXPECT_FALSE(image[(c.lostEnd + 1) / 8] & (1u << ((c.lostEnd + 1) % 8)));
            } else {
                // The bits not freed stay used (they leak); searches go on.
                EXPECT_TRUE(bm->IsUsed(c.lostFirst, c.lostEnd - c.lostFirst));
                EXPECT_EQ(bm->FindFree(4, 0, nullptr, nullptr, VORN::BITMAP_FIND_MARK, &first), 4u);
                EXPECT_EQ(first, 1024u);
            }
            // What was applied is written; the loss is reported at every flush.
            EXPECT_TRUE(bm->IsDirty());
            EXPECT_EQ(bm->Flush(&Store::kIo, &store), api::ERR_NOMEMORY);
            const bool firstOnDisk = store.bytes[c.first / 8] & (1u << (c.first % 8));
            EXPECT_EQ(firstOnDisk, !c.used || c.lostFirst > c.first);
            EXPECT_TRUE(bm->IsDirty());
            EXPECT_EQ(bm->Flush(&Store::kIo, &store), api::ERR_NOMEMORY);
            // Init starts afresh.
            ASSERT_EQ(bm->Init(1536, 64, &Store::kIo, &store), api::OK);
            EXPECT_FALSE(bm->MarkLost());
            EXPECT_FALSE(bm->IsDirty());
        }
        EXPECT_EQ(mem.live, 0);
    }
    // A marking search whose run cannot be marked hands nothing out.
    unixtest::FailingMemory mem;
    {
        Bitmap bm(&mem);
        ASSERT_EQ(bm->Init(1536, 64, nullptr, nullptr), api::OK);
        uint64_t first = ~0ull;
        mem.failAt = mem.allocations + 1;
        EXPECT_EQ(bm->FindFree(10, 100, nullptr, nullptr, VORN::BITMAP_FIND_MARK, &first), 0u);
        EXPECT_TRUE(bm->MarkLost());
        EXPECT_FALSE(bm->IsFree(100, 10));
    }
    EXPECT_EQ(mem.live, 0);
}

// The owner of a lost allocation may free it later (a delete, a rollback):
// its bits read free already, so the free must not count them again, or the
// fragment soon reads all free over another file's bits and a flush writes
// them free.
TEST(SpBitmap, FreeingALostAllocationKeepsOtherFilesBitsUsed) {
    unixtest::FailingMemory mem;
    {
        Store store;
        store.bytes.assign(192, 0);
        Bitmap bm(&mem);
        ASSERT_EQ(bm->Init(1536, 64, &Store::kIo, &store), api::OK);
        mem.failAt = mem.allocations + 1;
        bm->MarkUsed(100, 10); // lost
        mem.failAt = 0;
        ASSERT_TRUE(bm->MarkLost());
        bm->MarkUsed(0, 60);   // file A
        bm->MarkUsed(200, 10); // file B
        bm->MarkFree(100, 10); // the lost allocation's owner goes
        bm->MarkFree(0, 60);   // file A goes
        EXPECT_TRUE(bm->IsUsed(200, 10));
        // The lost span reads used until Init (IsFree, GetBits), and the count agrees.
        EXPECT_FALSE(bm->IsFree(100, 10));
        EXPECT_EQ(bm->GetFreeCount(), 1536u - 20);
        EXPECT_EQ(bm->Flush(&Store::kIo, &store), api::ERR_NOMEMORY);
        for (uint64_t b = 200; b < 210; ++b) ASSERT_TRUE(store.bytes[b / 8] & (1u << (b % 8))) << "bit " << b;
    }
    EXPECT_EQ(mem.live, 0);
}

TEST(SpBitmap, InitRejectsBadFragmentSizesAndReportsReadErrors) {
    core::TMemMgr mm(nullptr, 0);
    Bitmap bm(&mm);
    EXPECT_EQ(bm->Init(1000, 0, nullptr, nullptr), api::ERR_INVALIDARG);
    EXPECT_EQ(bm->Init(1000, 3000, nullptr, nullptr), api::ERR_INVALIDARG);
    EXPECT_EQ(bm->Init(1000, 65536, nullptr, nullptr), api::OK); // taken as 4096
    EXPECT_EQ(bm->GetFragmentCount(), 1u);
    Store store;
    store.bytes.assign(1000, 0x0F);
    store.failReadAfter = 2;
    EXPECT_EQ(bm->Init(8000, 64, &Store::kIo, &store), api::ERR_READ);
    ASSERT_EQ(bm->Init(8000, 64, &Store::kIo, &store), api::OK);
    EXPECT_EQ(bm->GetFreeCount(), 4000u);
    EXPECT_EQ(bm->GetFragmentsInMemory(), 16u);
    EXPECT_EQ(bm->GetPeakFragmentsInMemory(), 16u);
}

TEST(SpBitmap, FindFreeHintZoneAndFlags) {
    core::TMemMgr mm(nullptr, 0);
    Bitmap bm(&mm);
    ASSERT_EQ(bm->Init(1000, 64, nullptr, nullptr), api::OK);
    // Only free runs: 5 bits at 100 (before the hint) and 3 bits at 600 (after it).
    bm->MarkUsed(0, 1000);
    bm->MarkFree(100, 5);
    bm->MarkFree(600, 3);
    uint64_t first = 0;
    EXPECT_EQ(bm->FindFree(8, 500, nullptr, nullptr, 0, &first), 5u);
    EXPECT_EQ(first, 100u);
    EXPECT_EQ(bm->FindFree(8, 500, nullptr, nullptr, VORN::BITMAP_FIND_WHOLE, &first), 0u);

    // A longer run after the hint: exactly the wanted bits at its start; flag 1 marks them.
    bm->MarkFree(700, 200);
    EXPECT_EQ(bm->FindFree(50, 650, nullptr, nullptr, VORN::BITMAP_FIND_MARK, &first), 50u);
    EXPECT_EQ(first, 700u);
    EXPECT_EQ(bm->GetFreeCount(), 5u + 3 + 150);
    EXPECT_TRUE(bm->IsUsed(700, 50));

    // A hint inside the zone starts at the zone's end; at or past the limit, at 0.
    bm->SetZone(750, 100);
    EXPECT_EQ(bm->FindFree(10, 760, nullptr, nullptr, 0, &first), 10u);
    EXPECT_EQ(first, 850u);
    const uint64_t limit = 700;
    EXPECT_EQ(bm->FindFree(3, 800, &limit, nullptr, 0, &first), 3u);
    EXPECT_EQ(first, 100u);
    // The zone is never handed out.
    EXPECT_EQ(bm->FindFree(100, 760, nullptr, nullptr, 0, &first), 50u);
    EXPECT_EQ(first, 850u);
}

TEST(SpBitmap, FlushWritesOnlyChangedFragmentsWithTailBits) {
    core::TMemMgr mm(nullptr, 0);
    Bitmap bm(&mm, false, true); // tail bits used
    Store store;
    store.bytes.assign(1256, 0);
    ASSERT_EQ(bm->Init(10000, 256, &Store::kIo, &store), api::OK); // 5 fragments, the last of 1808 bits
    bm->MarkUsed(2100, 3);
    bm->MarkUsed(9990, 2);
    EXPECT_TRUE(bm->IsDirty());
    ASSERT_EQ(bm->Flush(&Store::kIo, &store), api::OK);
    ASSERT_EQ(store.writes.size(), 2u);
    EXPECT_EQ(store.writes[0], (std::pair<uint64_t, uint32_t>(256, 256)));
    EXPECT_EQ(store.writes[1], (std::pair<uint64_t, uint32_t>(1024, 232))); // 226 bytes rounded to 232
    EXPECT_EQ(store.bytes[1248], 0xC0); // bits 9990 and 9991
    EXPECT_EQ(store.bytes[1249], 0x00); // bits 9992..9999 free
    EXPECT_EQ(store.bytes[1250], 0xFF); // tail bits 10000..10047 as used
    EXPECT_EQ(store.bytes[1255], 0xFF);
    EXPECT_FALSE(bm->IsDirty());
    // GetBits shows the tail as used up to the next multiple of 64 bits.
    uint8_t tail[8];
    ASSERT_EQ(bm->GetBits(tail, 1248, 8), api::OK);
    EXPECT_EQ(tail[0], 0xC0); // bits 9984..9991: 9990 and 9991 used
    EXPECT_EQ(tail[2], 0xFF);

    // A failed write keeps the fragment for the next flush.
    bm->MarkUsed(10, 1);
    store.writes.clear();
    store.failWriteAfter = 0;
    EXPECT_EQ(bm->Flush(&Store::kIo, &store), api::ERR_WRITE);
    EXPECT_TRUE(bm->IsDirty());
    ASSERT_EQ(bm->Flush(&Store::kIo, &store), api::OK);
    ASSERT_EQ(store.writes.size(), 1u);
    EXPECT_EQ(store.writes[0].first, 0u);
}

TEST(SpBitmap, ResizeCallbacksAndCounts) {
    core::TMemMgr mm(nullptr, 0);
    Bitmap bm(&mm);
    std::vector<Change> changes;
    ASSERT_EQ(bm->Init(1000, 64, nullptr, nullptr), api::OK); // 2 fragments of 512 bits
    bm->MarkUsed(0, 1000);
    bm->SetChangeCallback(&RecordChange, &changes);
    ASSERT_EQ(bm->Resize(3000), api::OK);
    EXPECT_EQ(bm->GetFreeCount(), 2000u);
    EXPECT_TRUE(bm->IsFree(1000, 2000));
    EXPECT_TRUE(bm->IsUsed(0, 1000));
    // Only whole new fragments go through MarkFree.
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0].first, 1024u);
    EXPECT_EQ(changes[0].count, 1976u);
    ASSERT_EQ(bm->Resize(700), api::OK);
    EXPECT_EQ(bm->GetFragmentCount(), 2u);
    EXPECT_EQ(bm->GetFreeCount(), 0u);
    ASSERT_EQ(bm->Resize(0), api::OK);
    EXPECT_EQ(bm->GetFreeCount(), 0u);
    EXPECT_EQ(bm->GetFragmentCount(), 0u);
}

TEST(SpBitmap, CompareCopySwapAndDrop) {
    core::TMemMgr mm(nullptr, 0);
    Bitmap a(&mm), b(&mm), c(&mm);
    ASSERT_EQ(a->Init(64, 8, nullptr, nullptr), api::OK);
    ASSERT_EQ(b->Init(63, 8, nullptr, nullptr), api::OK);
    ASSERT_EQ(c->Init(65, 8, nullptr, nullptr), api::OK);
    EXPECT_EQ(VORN::CompareBitmaps(a.bm, b.bm), 0); // both 8-byte images
    EXPECT_EQ(VORN::CompareBitmaps(a.bm, c.bm), 1);
    a->MarkUsed(3, 1);
    EXPECT_EQ(VORN::CompareBitmaps(a.bm, b.bm), 1);

    Bitmap x(&mm), y(&mm);
    ASSERT_EQ(x->Init(100000, 512, nullptr, nullptr), api::OK);
    ASSERT_EQ(y->Init(100000, 512, nullptr, nullptr), api::OK);
    for (uint64_t i = 0; i < 100000; i += 4096 + 17) x->MarkUsed(i, 9);
    ASSERT_TRUE(y->CopyFrom(x.bm));
    EXPECT_EQ(VORN::CompareBitmaps(x.bm, y.bm), 0);
    EXPECT_EQ(y->GetFreeCount(), x->GetFreeCount());
    y->MarkFree(0, 9);
    x->Swap(y.bm);
    EXPECT_TRUE(x->IsFree(0, 9));
    EXPECT_TRUE(y->IsUsed(0, 9));

    // Keep two mixed fragments; later ones become all used.
    const uint64_t mixed = y->GetFragmentsInMemory();
    ASSERT_GT(mixed, 3u);
    const uint64_t before = y->GetFreeCount();
    const uint64_t cut = y->DropFragments(2 * 512);
    EXPECT_EQ(y->GetFragmentsInMemory(), 2u);
    EXPECT_LT(y->GetFreeCount(), before);
    EXPECT_EQ(cut % 4096, 0u);
    EXPECT_TRUE(y->IsUsed(cut, 4096));
    EXPECT_EQ(y->DropFragments(1 << 20), 0u);

    // Run lengths across fragments.
    EXPECT_EQ(x->GetFreeRunLength(9, 100000), 4096u + 17 - 9);
    EXPECT_EQ(x->GetUsedRunLength(4113, 100), 9u);
    EXPECT_EQ(x->GetFreeRunLength(100000, 5), 0u);
}

} // namespace

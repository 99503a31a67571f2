#include <gtest/gtest.h>
#include <random>
#include "bitmap_test_util.h"
#include "core/memmgr.h"
#include "fslib/fragbitmap.h"
#include "sanitized.h"
#include "unix_test_doubles.h"

namespace {

using bmtest::Model;

uint64_t BytesInUse(api::IMemoryManager& mm) {
    api::MemoryStats s{};
    EXPECT_EQ(mm.GetStats(&s), api::OK);
    return s.currentBytes;
}

TEST(FragBitmap, RandomOperationsMatchTheModel) {
    core::TMemMgr mm(nullptr, 0);
    std::mt19937_64 rng(21);
    for (uint32_t fragBytes : {8u, 64u, 1024u}) {
        VORN::CFragBitmap fb(&mm);
        Model m;
        const uint64_t n = 1 + rng() % 40000;
        m.bits.assign(n, false);
        ASSERT_EQ(fb.Init(n, fragBytes), api::OK);
        for (size_t step = 0; step < testsupport::Entries(2000, 500); ++step) {
            const uint64_t size = m.Size();
            const int op = int(rng() % 6);
            uint64_t first, count;
            if (op <= 1) {
                if (!m.PickRun(rng, op == 1, 1 + rng() % 3000, &first, &count)) continue;
                if (op == 1) fb.MarkFree(first, count);
                else fb.MarkUsed(first, count);
                m.Set(first, count, op == 0);
            } else if (op == 2) {
                const uint64_t w = 1 + rng() % (rng() % 2 ? 64 : 6000);
                const uint64_t h = rng() % (size + 20);
                uint64_t lim = rng() % (size + 10);
                const bool useLimit = rng() % 3 == 0;
                const uint32_t flags = uint32_t(rng() % 4);
                uint64_t got = ~0ull;
                const uint64_t len = fb.FindFree(w, h, useLimit ? &lim : nullptr, nullptr, flags, &got);
                const auto want = m.FindFree(w, h, useLimit && lim < size ? lim : size, flags & 2);
                ASSERT_EQ(len, want.first);
                if (len) {
                    ASSERT_EQ(got, want.second);
                    if (flags & 1) m.Set(got, len, true);
                } else {
                    ASSERT_EQ(got, ~0ull); // untouched
                }
            } else if (op == 3) {
                first = rng() % (size + 5);
                count = rng() % 4000;
                // IsFree is false for a range past the end; IsUsed looks only at the part inside.
                const uint64_t cut = first < size ? std::min(count, size - first) : 0;
                ASSERT_EQ(fb.IsFree(first, count), first < size && first + count <= size && m.All(first, count, false));
                ASSERT_EQ(fb.IsUsed(first, count), first < size && m.All(first, cut, true));
            } else if (op == 4 && rng() % 4 == 0) {
                const uint64_t nn = rng() % 2 ? size + rng() % 30000 : rng() % (size + 1);
                ASSERT_EQ(fb.Resize(nn), api::OK);
                m.bits.resize(nn, false);
            }
            // Memory only for mixed fragments.
            const uint64_t fragBits = uint64_t(fragBytes) * 8;
            uint64_t mixed = 0;
            for (uint64_t a = 0; a < m.Size(); a += fragBits) {
                const uint64_t len = std::min(fragBits, m.Size() - a);
                mixed += !m.All(a, len, false) && !m.All(a, len, true);
            }
            ASSERT_EQ(fb.GetFragmentsInMemory(), mixed) << "step " << step << " op " << op;
        }
        // The whole content, through the range tests.
        for (uint64_t i = 0; i < m.Size(); ++i) ASSERT_EQ(fb.IsUsed(i, 1), bool(m.bits[i]));
    }
    EXPECT_EQ(BytesInUse(mm), 0u);
}

TEST(FragBitmap, EdgeCases) {
    core::TMemMgr mm(nullptr, 0);
    VORN::CFragBitmap fb(&mm);
    ASSERT_EQ(fb.Init(10000, 4096), api::OK);
    fb.MarkUsed(5, 1);
    EXPECT_EQ(fb.GetFragmentsInMemory(), 1u);
    fb.MarkFree(5, 1);
    EXPECT_EQ(fb.GetFragmentsInMemory(), 0u);
    EXPECT_FALSE(fb.IsFree(9990, 20)); // runs past the last bit
    fb.MarkUsed(0, 10000);
    EXPECT_TRUE(fb.IsUsed(9990, 20));
    uint64_t first = 1234;
    EXPECT_EQ(fb.FindFree(1, 0, nullptr, nullptr, 2, &first), 0u);
    EXPECT_EQ(first, 1234u);

    // Shrinking keeps the remaining fragments' contents and counts.
    ASSERT_EQ(fb.Init(100000, 512), api::OK); // fragments of 4096 bits
    fb.MarkUsed(4100, 10);
    fb.MarkUsed(20000, 4096);
    ASSERT_EQ(fb.Resize(8200), api::OK);
    EXPECT_EQ(fb.GetFragmentCount(), 3u);
    EXPECT_TRUE(fb.IsUsed(4100, 10));
    EXPECT_TRUE(fb.IsFree(4110, 4090));
    EXPECT_EQ(fb.FindFree(8, 8195, nullptr, nullptr, 0, &first), 8u); // 5 bits left after the hint
    EXPECT_EQ(first, 0u);
    EXPECT_EQ(fb.Init(10, 100), api::ERR_INVALIDARG);

    api::ILimitedMManager* lim = nullptr;
    ASSERT_EQ(mm.CreateLimited(0, 64, &lim), api::OK);
    {
        VORN::CFragBitmap small(lim);
        EXPECT_EQ(small.Init(1 << 20, 8), api::ERR_NOMEMORY);
    }
    lim->Release();
}

} // namespace

// A mark that finds no memory for a fragment cannot be applied: after a lost
// allocation the search must not hand the same slots out again (two
// directory entries in one place); a lost free leaves its bits used.
TEST(FragBitmap, MarkThatFindsNoMemoryIsNotLostSilently) {
    unixtest::FailingMemory mem;
    {
        VORN::CFragBitmap bm(&mem);
        ASSERT_EQ(bm.Init(256, 8), api::OK);
        uint64_t first = ~0ull;
        // An allocation failing at its last piece: [64, 70) stays free.
        mem.failAt = mem.allocations + 2;
        bm.MarkUsed(60, 10);
        mem.failAt = 0;
        EXPECT_TRUE(bm.MarkLost());
        EXPECT_TRUE(bm.IsUsed(60, 4));
        EXPECT_FALSE(bm.IsFree(64, 1));
        EXPECT_FALSE(bm.IsFree(0, 100));
        EXPECT_TRUE(bm.IsFree(70, 1));
        EXPECT_EQ(bm.FindFree(6, 64, nullptr, nullptr, VORN::BITMAP_FIND_WHOLE, &first), 0u);
        EXPECT_EQ(bm.FindFree(1, 0, nullptr, nullptr, 0, &first), 0u);

        // A free: the bits not freed stay used, searches go on.
        ASSERT_EQ(bm.Init(256, 8), api::OK);
        EXPECT_FALSE(bm.MarkLost());
        bm.MarkUsed(0, 64);
        mem.failAt = mem.allocations + 1;
        bm.MarkFree(10, 4);
        mem.failAt = 0;
        EXPECT_TRUE(bm.MarkLost());
        EXPECT_TRUE(bm.IsUsed(0, 64));
        EXPECT_EQ(bm.FindFree(4, 0, nullptr, nullptr, VORN::BITMAP_FIND_WHOLE, &first), 4u);
        EXPECT_EQ(first, 64u);

        // A marking search whose run cannot be marked hands nothing out.
        ASSERT_EQ(bm.Init(256, 8), api::OK);
        mem.failAt = mem.allocations + 1;
        EXPECT_EQ(bm.FindFree(10, 100, nullptr, nullptr, VORN::BITMAP_FIND_MARK, &first), 0u);
        EXPECT_TRUE(bm.MarkLost());
        EXPECT_FALSE(bm.IsFree(100, 10));

        // Freeing a lost allocation (its bits read free) must not count its
        // bits again: the fragment would read all free over other used slots.
        ASSERT_EQ(bm.Init(256, 8), api::OK);
        mem.failAt = mem.allocations + 1;
        bm.MarkUsed(20, 4); // lost
        mem.failAt = 0;
        bm.MarkUsed(0, 8);
        bm.MarkUsed(40, 4);
        bm.MarkFree(20, 4);
        bm.MarkFree(0, 8);
        EXPECT_TRUE(bm.IsUsed(40, 4));
    }
    EXPECT_EQ(mem.live, 0);
}

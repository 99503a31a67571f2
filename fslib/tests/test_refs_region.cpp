// Region rows: sizes, checks of rows read from disk, create shapes, marks
// against a per-cluster model, the stamp rule, the header, recount and the
// range helpers.
#include <random>
#include <vector>
#include <gtest/gtest.h>
#include "api/byteorder.h"
#include "fslib/refsregion.h"
#include "fslib/refsstatus.h"
#include "sanitized.h"

namespace {

using namespace VORN;

// Builds region rows as raw bytes and compares what the library reads, marks and counts in them
// with hand-computed numbers or a bool-per-cluster model. The first group of tests works on bare
// byte vectors: MakeRow sizes and fills a row, RefsParseRegionRow turns it into a view, and marks
// write back to the bytes. Later tests put such rows in an in-memory table through CmsRegionRows,
// whose header carries running totals. Every change there is made under a transaction, so the
// tests also roll back to savepoints and compare rows and counts. The transaction has to end
// before the row owners it refers to are destroyed.
std::vector<uint8_t> MakeRow(const RefsRange& r, uint16_t flags, uint32_t createFlags = 0,
                             const RefsRange* marked = nullptr, uint16_t stamp = 7) {
    uint32_t bytes = 0;
    // EXPECT rather than ASSERT, because the fatal gtest macros can only be used in functions
    // returning void. On failure the caller still receives a vector, possibly an empty one.
    EXPECT_EQ(RefsRegionValueBytes(r.length, flags, &bytes), api::OK);
    std::vector<uint8_t> v(bytes);
    EXPECT_EQ(RefsFillRegionRow(v.data(), bytes, r, flags, createFlags, marked, stamp), api::OK);
    return v;
}

// A row is a fixed part of 24 bytes, plus, with a bitmap, one bit per cluster rounded up to whole
// 8-byte words. So 9 and 64 clusters both need 24 + 8 = 32 bytes, and 65 need 24 + 16 = 40. Counts
// stop at 0xFFFFFFFF without a bitmap and at 0xFFFF with one; a count of zero is refused.
TEST(RefsRegion, ValueSizes) {
    struct Case {
        uint64_t clusters;
        uint16_t flags;
        api::status_t st;
        uint32_t bytes;
    } cases[] = {
        {0, REFS_REGION_NO_BITMAP, REFS_INVALID_PARAMETER, 0},
        {0xFFFFFFFFull, REFS_REGION_NO_BITMAP, api::OK, 24},
        {0x100000000ull, REFS_REGION_NO_BITMAP, REFS_INVALID_PARAMETER, 0},
        {9, REFS_REGION_BITMAP, api::OK, 32},
        {65, REFS_REGION_BITMAP, api::OK, 40},
        {64, REFS_REGION_BITMAP, api::OK, 32},
        {0xFFFF, REFS_REGION_BITMAP, api::OK, 24 + 8192},
        {0x10000, REFS_REGION_BITMAP, REFS_INVALID_PARAMETER, 0},
    };
    for (const Case& c : cases) {
        uint32_t bytes = 0;
        EXPECT_EQ(RefsRegionValueBytes(c.clusters, c.flags, &bytes), c.st) << c.clusters;
        if (c.st == api::OK) {
            EXPECT_EQ(bytes, c.bytes) << c.clusters;
        }
    }
    // The bitmap size must not be computed in 32 bits: 0xFFFFFFF8 + 7 still fits, while 0xFFFFFFF9
    // + 7 wraps to zero. Both counts round up to the same 0x20000000 bytes.
    EXPECT_EQ(RefsRegionBitmapBytes(0xFFFFFFF8ull), 0x20000000u);
    EXPECT_EQ(RefsRegionBitmapBytes(0xFFFFFFF9ull), 0x20000000u);
    EXPECT_EQ(RefsRegionBitmapBytes(1), 8u);
    // 16384 << 12 and 1024 << 16 are both 2^26, so the result halves each time the argument grows
    // by one.
    EXPECT_EQ(RefsGroupClusters(12), 16384u);
    EXPECT_EQ(RefsGroupClusters(16), 1024u);
}

TEST(RefsRegion, RowWithoutBitmapSaturatesFree) {
    // 100000 clusters do not fit the 16-bit free field, so it is held at 0xFFFF.
    // RefsRegionFreeClusters still answers 100000, which means callers must use it rather than
    // read the field of such a row directly.
    std::vector<uint8_t> v = MakeRow({500, 100000}, REFS_REGION_NO_BITMAP);
    RefsRegionView row;
    ASSERT_EQ(RefsParseRegionRow(v.data(), uint32_t(v.size()), &row), api::OK);
    EXPECT_EQ(row.free, 0xFFFF);
    EXPECT_EQ(RefsRegionFreeClusters(row), 100000u);
    EXPECT_FALSE(RefsRegionAnyUsed(row, {600, 10}));
    std::vector<uint8_t> used = MakeRow({500, 100000}, REFS_REGION_NO_BITMAP, REFS_REGION_CREATE_USED);
    ASSERT_EQ(RefsParseRegionRow(used.data(), uint32_t(used.size()), &row), api::OK);
    EXPECT_EQ(RefsRegionFreeClusters(row), 0u);
    EXPECT_TRUE(RefsRegionAnyUsed(row, {600, 10}));
    // Clusters 100..109 lie before the row, which starts at 500. A range that misses the row
    // answers false even when the whole row is used.
    EXPECT_FALSE(RefsRegionAnyUsed(row, {100, 10}));
}

TEST(RefsRegion, CreateShapes) {
    // The marked range inverts the fill. On a free row clusters 104..106 become used, leaving 10 -
    // 3 = 7 free; with REFS_REGION_CREATE_FREE_MARK they are the only free ones, leaving 3.
    const RefsRange sub{104, 3};
    struct Case {
        uint32_t createFlags;
        const RefsRange* marked;
        uint16_t free;
        std::vector<bool> used;  // clusters 100..109
    } cases[] = {
        {0, nullptr, 10, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {REFS_REGION_CREATE_USED, nullptr, 0, {1, 1, 1, 1, 1, 1, 1, 1, 1, 1}},
        {0, &sub, 7, {0, 0, 0, 0, 1, 1, 1, 0, 0, 0}},
        {REFS_REGION_CREATE_FREE_MARK, &sub, 3, {1, 1, 1, 1, 0, 0, 0, 1, 1, 1}},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> v = MakeRow({100, 10}, REFS_REGION_BITMAP, c.createFlags, c.marked);
        RefsRegionView row;
        ASSERT_EQ(RefsParseRegionRow(v.data(), uint32_t(v.size()), &row), api::OK);
        EXPECT_EQ(row.free, c.free);
        // Byte 20 holds the offset of the bitmap, which starts right behind the 24-byte fixed
        // part. Byte 21 must be 1, and the parser refuses a row where it is not.
        EXPECT_EQ(v[20], 24);
        EXPECT_EQ(v[21], 1);
        // Asking for one cluster at a time shows that each bit belongs to the right cluster; the
        // free count alone would not notice a shifted bitmap.
        for (uint64_t i = 0; i < 10; ++i) EXPECT_EQ(RefsRegionAnyUsed(row, {100 + i, 1}), c.used[i]) << i;
    }
    // Ten clusters need 32 bytes, so this buffer is large enough and the first refusal can only
    // come from the range: 95..104 begins before the row's first cluster, 100. The second call
    // passes 24 bytes as the size, which leaves no room for the bitmap.
    uint8_t buf[40];
    const RefsRange outside{95, 10};
    EXPECT_EQ(RefsFillRegionRow(buf, sizeof buf, {100, 10}, REFS_REGION_BITMAP, 0, &outside, 1), REFS_INVALID_PARAMETER);
    EXPECT_EQ(RefsFillRegionRow(buf, 24, {100, 10}, REFS_REGION_BITMAP, 0, nullptr, 1), REFS_INVALID_PARAMETER);
}

TEST(RefsRegion, DamagedRowsRefused) {
    // The 70 clusters need two bitmap words, so the intact row has 24 + 16 = 40 bytes. Each edit
    // below starts from a fresh copy of it.
    const std::vector<uint8_t> good = MakeRow({64, 70}, REFS_REGION_BITMAP);
    struct Case {
        const char* what;
        void (*edit)(std::vector<uint8_t>&);
    } cases[] = {
        {"count 0", [](std::vector<uint8_t>& v) { api::PutLe64(v.data() + 8, 0); }},
        {"count past the limit", [](std::vector<uint8_t>& v) { api::PutLe64(v.data() + 8, 0x100000000ull); }},
        {"bitmap offset 7", [](std::vector<uint8_t>& v) { v[20] = 7; }},
        {"no bitmap offset on a bitmap row", [](std::vector<uint8_t>& v) { v[20] = 0; }},
        {"bitmap shorter than the count", [](std::vector<uint8_t>& v) { v.resize(24 + 8); }},
        {"bitmap row past 65535 clusters",
         [](std::vector<uint8_t>& v) {
             // The value also grows to the 8192 bytes that 0x10000 bits need, so the row is
             // refused for its count and not for a short bitmap.
             api::PutLe64(v.data() + 8, 0x10000);
             v.resize(24 + 8192, 0);
         }},
        {"free above the count", [](std::vector<uint8_t>& v) { api::PutLe16(v.data() + 16, 71); }},
        {"byte 21", [](std::vector<uint8_t>& v) { v[21] = 0; }},
        {"both bitmap flags", [](std::vector<uint8_t>& v) { api::PutLe16(v.data() + 18, 3); }},
        {"no bitmap flag", [](std::vector<uint8_t>& v) { api::PutLe16(v.data() + 18, 4); }},
        {"first plus count wraps", [](std::vector<uint8_t>& v) { api::PutLe64(v.data(), UINT64_MAX - 3); }},
        {"shorter than the fixed part", [](std::vector<uint8_t>& v) { v.resize(23); }},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> v = good;
        c.edit(v);
        RefsRegionView row;
        EXPECT_EQ(RefsParseRegionRow(v.data(), uint32_t(v.size()), &row), REFS_REGION_DAMAGED) << c.what;
    }
    std::vector<uint8_t> v = good;
    // A row's key is the same 16 bytes its value starts with, the first cluster and the count.
    // When a key is passed to the parser it must match those bytes and have the full length, so
    // one flipped bit or a length of 8 makes the row damaged.
    std::vector<uint8_t> key(v.begin(), v.begin() + 16);
    RefsRegionView row;
    EXPECT_EQ(RefsParseRegionRow(v.data(), uint32_t(v.size()), &row, key.data(), 16), api::OK);
    key[0] ^= 1;
    EXPECT_EQ(RefsParseRegionRow(v.data(), uint32_t(v.size()), &row, key.data(), 16), REFS_REGION_DAMAGED);
    EXPECT_EQ(RefsParseRegionRow(v.data(), uint32_t(v.size()), &row, key.data(), 8), REFS_REGION_DAMAGED);
}

// Marks and tests on a few bitmap rows against a per-cluster model; the
// free fields must always equal the model's clear clusters.
TEST(RefsRegion, MarksAgreeWithModel) {
    // A fixed seed makes a failing sequence repeat on the next run.
    std::mt19937_64 rng(113);
    // The lengths sit around the word size of the bitmap: under one word, exactly one, one bit
    // into a second, and the largest count a bitmap row may have.
    const uint64_t lengths[] = {1, 9, 64, 65, 1000, 0xFFFF};
    for (uint64_t length : lengths) {
        const uint64_t base = 4096;
        std::vector<uint8_t> v = MakeRow({base, length}, REFS_REGION_BITMAP);
        std::vector<bool> model(length, false);
        uint64_t clear = length;
        RefsRegionView row;
        ASSERT_EQ(RefsParseRegionRow(v.data(), uint32_t(v.size()), &row), api::OK);
        for (uint32_t op = 0; op < testsupport::Entries(2000, 300); ++op) {
            // Starts run from three clusters before the row to two past its end, so marks also
            // hang over either edge or miss the row completely.
            const uint64_t s = base - 3 + rng() % (length + 6);
            const uint64_t n = 1 + rng() % std::min<uint64_t>(length + 3, 300);
            const bool allocate = rng() & 1;
            uint64_t overlap = 0, changed = 0;
            // Two counts come back: overlap is the part of the range inside the row, changed the
            // clusters that really switched state. Marking an already used cluster used again
            // raises overlap only.
            const api::status_t st = RefsMarkRegionRow(v.data(), row, {s, n}, allocate, 99, &overlap, &changed);
            uint64_t expectOverlap = 0, expectChanged = 0;
            for (uint64_t c = s; c < s + n; ++c) {
                if (c < base || c >= base + length) continue;
                ++expectOverlap;
                if (model[c - base] != allocate) ++expectChanged;
                model[c - base] = allocate;
            }
            // A range that misses the row returns REFS_NOTHING_MARKED with both counts at zero. A
            // range that hits it is OK even if no cluster changed state.
            ASSERT_EQ(st, expectOverlap ? api::OK : REFS_NOTHING_MARKED);
            ASSERT_EQ(overlap, expectOverlap);
            ASSERT_EQ(changed, expectChanged);
            // Parsing again takes the free field from the bytes just written and runs the parser's
            // checks on the marked row.
            ASSERT_EQ(RefsParseRegionRow(v.data(), uint32_t(v.size()), &row), api::OK);
            clear = allocate ? clear - expectChanged : clear + expectChanged;
            ASSERT_EQ(RefsRegionFreeClusters(row), clear);
            const uint64_t ts = base + rng() % length, tn = 1 + rng() % 40;
            bool any = false;
            // The test range may run past the row's end; clusters there count for nothing, so the
            // model stops at the end too.
            for (uint64_t c = ts; c < std::min(ts + tn, base + length); ++c) any = any || model[c - base];
            ASSERT_EQ(RefsRegionAnyUsed(row, {ts, tn}), any);
            if (!allocate && expectOverlap) {
                // Freeing puts the passed stamp into the row, also when the clusters it overlaps
                // were free already. Nothing is asserted about the stamp after an allocation.
                ASSERT_EQ(row.stamp, 99);
            }
        }
    }
}

// A stamp is recent when it is one ahead of the counter, equal to it or one behind, compared on
// the counter's low 16 bits. Counter 0x1FFFF has the low bits 0xFFFF, so stamp 0 is one ahead and
// 0xFFFE one behind.
TEST(RefsRegion, StampRule) {
    struct Case {
        uint64_t counter;
        uint16_t stamp;
        bool recent;
    } cases[] = {
        {100, 101, true}, {100, 100, true}, {100, 99, true}, {100, 98, false},
        {0x1FFFF, 0, true}, {0x1FFFF, 0xFFFE, true}, {0x1FFFF, 0xFFFC, false},
    };
    for (const Case& c : cases) EXPECT_EQ(RefsStampIsRecent(c.counter, c.stamp), c.recent) << c.counter << " " << c.stamp;
    EXPECT_EQ(RefsParentStamp(100), 98);
    EXPECT_EQ(RefsParentStamp(0), 0xFFFD);
    // Rows made from the parent's space never take the pending step.
    for (uint64_t counter = 0; counter < 0x30000; counter += 1) {
        // 0x30000 counters are three full turns of the 16-bit stamp, so the wrap from 0xFFFF to 0
        // is crossed as well.
        ASSERT_FALSE(RefsStampIsRecent(counter, RefsParentStamp(counter))) << counter;
    }
}

TEST(RefsRegion, Header) {
    std::vector<uint8_t> root(200);
    // Multiplying by the odd number 7 gives all 200 bytes different values, so a byte copied from
    // the wrong position would show.
    for (size_t i = 0; i < root.size(); ++i) root[i] = uint8_t(i * 7 + 1);
    RefsAllocHeader h;
    // 183 bytes is too little for the header, and the load has to say so before anything is read
    // from it.
    EXPECT_EQ(RefsLoadAllocHeader(root.data(), 183, &h), REFS_TOO_SHORT);
    ASSERT_EQ(RefsLoadAllocHeader(root.data(), uint32_t(root.size()), &h), api::OK);
    h.SetTotal(1000);
    h.SetFree(600);
    h.SetCountOnly(5);
    h.SetFlag4(6);
    EXPECT_EQ(h.Total(), 1000u);
    EXPECT_EQ(h.Free(), 600u);
    EXPECT_EQ(h.CountOnly(), 5u);
    EXPECT_EQ(h.Flag4(), 6u);
    for (uint32_t i = 0; i < REFS_ALLOC_HEADER_BYTES; ++i) {
        // Bytes 8..39 hold the four 8-byte values set above. Everything else in the header must
        // pass through the setters untouched.
        if (i >= 8 && i < 40) continue;
        EXPECT_EQ(h.raw[i], root[i]) << i;  // carried unchanged
    }
}

TEST(RefsRegion, Recount) {
    std::vector<uint8_t> a = MakeRow({10, 10}, REFS_REGION_NO_BITMAP);
    const RefsRange used{30, 4};
    // Row b has clusters 30..33 used, leaving 6 free. Together with the 10 free clusters of row a
    // that makes the 16 expected below.
    std::vector<uint8_t> b = MakeRow({30, 10}, REFS_REGION_BITMAP, 0, &used);
    RefsRegionView ra, rb;
    ASSERT_EQ(RefsParseRegionRow(a.data(), uint32_t(a.size()), &ra), api::OK);
    ASSERT_EQ(RefsParseRegionRow(b.data(), uint32_t(b.size()), &rb), api::OK);
    RefsRecount global;
    // In global mode the total is the size of the volume, including the clusters between rows,
    // while the free count still comes from the rows alone. Otherwise the total is the sum of the
    // row counts, 10 + 10.
    global.global = true;
    global.volumeClusters = 100;
    ASSERT_EQ(global.Add(ra), api::OK);
    ASSERT_EQ(global.Add(rb), api::OK);
    EXPECT_EQ(global.Total(), 100u);
    EXPECT_EQ(global.free, 16u);
    RefsRecount plain;
    ASSERT_EQ(plain.Add(ra), api::OK);
    ASSERT_EQ(plain.Add(rb), api::OK);
    EXPECT_EQ(plain.Total(), 20u);
    // Overlapping or out-of-order rows are damage, not counted twice.
    EXPECT_EQ(plain.Add(ra), REFS_REGION_DAMAGED);
}

TEST(RefsRegion, RangeHelpers) {
    // Ranges are half open: {10, 10} covers 10..19, so a range at 19 overlaps it and one at 20
    // only touches it. An empty range overlaps nothing, even at the same start.
    EXPECT_TRUE(RefsRangesOverlap({10, 10}, {19, 5}));
    EXPECT_FALSE(RefsRangesOverlap({10, 10}, {20, 5}));
    EXPECT_FALSE(RefsRangesOverlap({10, 0}, {10, 5}));
    struct Trim {
        RefsRange r, other, out;
    } trims[] = {
        {{10, 10}, {5, 10}, {15, 5}},
        {{10, 10}, {5, 20}, {25, 0}},
        {{10, 10}, {0, 5}, {10, 10}},
    };
    for (const Trim& t : trims) {
        const RefsRange out = RefsRangeTrimFront(t.r, t.other);
        EXPECT_EQ(out.start, t.out.start);
        EXPECT_EQ(out.length, t.out.length);
    }
    RefsRange r{10, 10};
    // Skipping changes the range in place and returns the end of the part skipped: 14 after {10,
    // 4}, with 6 clusters left. The second skip ends at 24, past the range's end at 20, so the
    // length stops at zero instead of wrapping.
    EXPECT_EQ(RefsRangeSkip(&r, {10, 4}), 14u);
    EXPECT_EQ(r.start, 14u);
    EXPECT_EQ(r.length, 6u);
    EXPECT_EQ(RefsRangeSkip(&r, {14, 10}), 24u);
    EXPECT_EQ(r.length, 0u);
}

} // namespace

// Region rows in an in-memory table.
#include "core/memmgr.h"
#include "fslib/refsavltable.h"
#include "fslib/refsnodeio.h"
#include "fslib/refsregiontable.h"
#include "fslib/refstrctx.h"
#include "unix_test_doubles.h"

namespace {

using namespace VORN;

// A complete environment for one test: memory, volume, node cache, transaction and one table. The
// members are declared in the order they depend on each other, since the later ones are built with
// pointers to the earlier ones.
struct Store {
    core::TMemMgr mm{nullptr, 0};
    CmsVolumeIo volume;
    CmsNodeCache nodes{&volume};
    CmsTrCtx tr{&mm, &volume, &nodes};
    CmsAvlTable table{&mm, nullptr};
    // Members are destroyed in reverse order, table before tr. Ending the transaction in the
    // destructor body makes sure the table still exists when pending changes are undone.
    ~Store() { (void)tr.End(); }
};

// Ends the transaction while the row owners its undo names still live.
struct EndFirst {
    CmsTrCtx& tr;
    // Declare the guard after the CmsRegionRows object: locals are destroyed in reverse order, so
    // the guard goes first. As a destructor it also runs when a failed ASSERT leaves the test
    // early.
    ~EndFirst() { (void)tr.End(); }
};

TEST(RefsRegionRows, CreateChecks) {
    Store s;
    CmsRegionRows rows(&s.mm, &s.table, false, true);
    EndFirst endRows{s.tr};
    EXPECT_EQ(rows.CreateRegion(&s.tr, {0, 0}, REFS_REGION_NO_BITMAP, 0, nullptr, 1, true), REFS_INVALID_PARAMETER);
    EXPECT_EQ(rows.CreateRegion(&s.tr, {0, 0x100000000ull}, REFS_REGION_NO_BITMAP, 0, nullptr, 1, true),
              REFS_INVALID_PARAMETER);
    // 0xFFFFFFFF is the largest count a row can have; the call before asks for one cluster more
    // and is refused. The header takes up the new clusters at once.
    ASSERT_EQ(rows.CreateRegion(&s.tr, {0, 0xFFFFFFFFull}, REFS_REGION_NO_BITMAP, 0, nullptr, 1, true), api::OK);
    EXPECT_EQ(rows.Header().Total(), 0xFFFFFFFFull);
    EXPECT_EQ(rows.Header().Free(), 0xFFFFFFFFull);
    // The new row has another length, but a row already starts at cluster 0, and that is enough
    // for a collision. The row count stays at one.
    EXPECT_EQ(rows.CreateRegion(&s.tr, {0, 10}, REFS_REGION_NO_BITMAP, 0, nullptr, 1, true), REFS_NAME_COLLISION);
    EXPECT_EQ(s.table.Rows().Count(), 1u);
    // A creation rolled back takes its row and counts with it.
    CmsSavepoint* sp = s.tr.CreateSavepoint(false);
    ASSERT_NE(sp, nullptr);
    ASSERT_EQ(rows.CreateRegion(&s.tr, {0x100000000ull, 64}, REFS_REGION_BITMAP, 0, nullptr, 1, true), api::OK);
    EXPECT_EQ(s.table.Rows().Count(), 2u);
    ASSERT_EQ(s.tr.RollbackToSavepoint(sp), api::OK);
    EXPECT_EQ(s.table.Rows().Count(), 1u);
    EXPECT_EQ(rows.Header().Total(), 0xFFFFFFFFull);
    EXPECT_EQ(rows.Header().Free(), 0xFFFFFFFFull);
    // A row without bitmap is carved before it is marked.
    uint64_t marked = 0;
    // No bitmap means there is no place to record single clusters, so the caller has to split the
    // row first, as SplitRegion does.
    EXPECT_EQ(rows.MarkRange(&s.tr, {5, 3}, true, false, 2, &marked), REFS_NOT_SUPPORTED);
    // No row at all: nothing marked.
    EXPECT_EQ(rows.MarkRange(&s.tr, {0x100000000ull, 3}, true, false, 2, &marked), REFS_NOTHING_MARKED);
}

TEST(RefsRegionRows, RecountGlobalCountsGaps) {
    Store s;
    CmsRegionRows rows(&s.mm, &s.table, false, true);
    EndFirst endRows{s.tr};
    ASSERT_EQ(rows.CreateRegion(&s.tr, {10, 10}, REFS_REGION_NO_BITMAP, 0, nullptr, 1, false), api::OK);
    ASSERT_EQ(rows.CreateRegion(&s.tr, {30, 10}, REFS_REGION_BITMAP, REFS_REGION_CREATE_USED, nullptr, 1, false),
              api::OK);
    // Total becomes the given volume size of 100, gaps included. Free is 10, all from the first
    // row: the second is used, and clusters without a row are not counted as free.
    ASSERT_EQ(rows.Recount(&s.tr, 100), api::OK);
    EXPECT_EQ(rows.Header().Total(), 100u);
    EXPECT_EQ(rows.Header().Free(), 10u);
    // The child reads the same table but is not global, so its total is just the two rows, 10 +
    // 10, and the volume size passed in has no effect.
    CmsRegionRows child(&s.mm, &s.table, true, false);
    EndFirst endChild{s.tr};
    ASSERT_EQ(child.Recount(&s.tr, 100), api::OK);
    EXPECT_EQ(child.Header().Total(), 20u);
}

// A damaged row in the table is answered, never marked or read past.
TEST(RefsRegionRows, DamagedRowAnswered) {
    Store s;
    CmsRegionRows rows(&s.mm, &s.table, false, false);
    EndFirst endRows{s.tr};
    std::vector<uint8_t> v = MakeRow({100, 70}, REFS_REGION_BITMAP);
    v.resize(24 + 8);  // the bitmap is cut short
    // The row goes straight into the table, because CreateRegion would only build a sound one. The
    // value's first 16 bytes serve as the key.
    ASSERT_EQ(s.table.Insert(&s.tr, {16, v.data(), uint32_t(v.size()), v.data()}, REFS_INSERT_REWRITE, 0, nullptr,
                              nullptr),
              api::OK);
    uint64_t marked = 0;
    bool used = false;
    // The remaining 8 bitmap bytes cover clusters 100..163, so the range 160..164 would need a bit
    // that lies beyond the value.
    EXPECT_EQ(rows.MarkRange(&s.tr, {160, 5}, true, true, 2, &marked), REFS_REGION_DAMAGED);
    EXPECT_EQ(rows.IsAllocated(&s.tr, {160, 5}, &used), REFS_REGION_DAMAGED);
    EXPECT_EQ(rows.Recount(&s.tr, 0), REFS_REGION_DAMAGED);
}

// Random marks and tests over several rows with a gap against a
// per-cluster model; clusters no row covers count as used without a
// parent and are skipped with one.
TEST(RefsRegionRows, MarksAndTestsAgreeWithModel) {
    for (bool hasParent : {false, true}) {
        Store s;
        CmsRegionRows rows(&s.mm, &s.table, hasParent, false);
        EndFirst endRows{s.tr};
        // The first two rows touch at 700, clusters 1024..1099 belong to no row, and the last row
        // is a single cluster. Ranges can therefore cross a row border, run into a gap or pass the
        // end of the volume.
        const RefsRange regions[] = {{0, 700}, {700, 324}, {1100, 2900}, {4000, 1}};
        const uint64_t volume = 4001;
        std::vector<bool> covered(volume, false), model(volume, false);
        for (const RefsRange& r : regions) {
            ASSERT_EQ(rows.CreateRegion(&s.tr, r, REFS_REGION_BITMAP, 0, nullptr, 1, true), api::OK);
            for (uint64_t c = r.start; c < r.start + r.length; ++c) covered[c] = true;
        }
        ASSERT_EQ(s.tr.Commit(), api::OK);
        std::mt19937_64 rng(hasParent ? 7 : 8);
        // Blocks of operations under a savepoint, every other one rolled
        // back: rows and header counts must come back with the model.
        CmsSavepoint* sp = nullptr;
        std::vector<bool> saved;
        uint64_t savedFree = 0;
        for (uint32_t op = 0; op < testsupport::Entries(100000, 3000); ++op) {
            // Each block's savepoint is either rolled back or released before a commit may follow,
            // and a new one is taken afterwards. The model and the free count saved with it are
            // what a rollback must restore.
            if (op % 40 == 0) {
                if (sp && (rng() & 1)) {
                    ASSERT_EQ(s.tr.RollbackToSavepoint(sp), api::OK);
                    model = saved;
                    ASSERT_EQ(rows.Header().Free(), savedFree) << op;
                } else if (sp) {
                    s.tr.ReleaseSavepoint(sp);
                }
                if (rng() % 4 == 0) {
                    ASSERT_EQ(s.tr.Commit(), api::OK);
                }
                sp = s.tr.CreateSavepoint(false);
                ASSERT_NE(sp, nullptr);
                saved = model;
                savedFree = rows.Header().Free();
            }
            const uint64_t st = rng() % volume, n = 1 + rng() % 400;
            const uint64_t end = std::min(st + n, volume);
            if (rng() % 3) {
                const bool allocate = rng() & 1, whole = rng() & 1;
                uint64_t marked = 0;
                const api::status_t r = rows.MarkRange(&s.tr, {st, n}, allocate, whole, 5, &marked);
                uint64_t expect = 0;
                // A mark ends at the first cluster without a row. With whole set, {1000, 200}
                // marks 1000..1023, which is 24 clusters, and a start inside the gap marks none.
                for (uint64_t c = st; c < end && covered[c]; ++c) {
                    // Without whole-range the mark ends with the first row.
                    if (!whole && c > st) {
                        // Looks for one row that holds both the start and this cluster. Without
                        // whole, {690, 20} marks only 690..699, because the next row begins at
                        // 700.
                        bool sameRow = false;
                        for (const RefsRange& g : regions)
                            sameRow = sameRow || (st >= g.start && c < g.start + g.length && st < g.start + g.length);
                        if (!sameRow) break;
                    }
                    model[c] = allocate;
                    // Every covered cluster in reach is counted, including those already in the
                    // wanted state, unlike the changed count of RefsMarkRegionRow.
                    ++expect;
                }
                ASSERT_EQ(r, expect ? api::OK : REFS_NOTHING_MARKED) << op;
                ASSERT_EQ(marked, expect) << op;
            } else {
                bool used = false;
                ASSERT_EQ(rows.IsAllocated(&s.tr, {st, n}, &used), api::OK);
                bool expect = false;
                for (uint64_t c = st; c < end; ++c)
                    expect = expect || (covered[c] ? bool(model[c]) : !hasParent);
                // Past the volume no row exists either.
                if (st + n > volume) expect = expect || !hasParent;
                ASSERT_EQ(used, expect) << op;
            }
        }
        // The savepoint of the last block is still open and is released so that its changes are
        // part of the commit.
        s.tr.ReleaseSavepoint(sp);
        ASSERT_EQ(s.tr.Commit(), api::OK);
        uint64_t freeClusters = 0;
        for (uint64_t c = 0; c < volume; ++c) freeClusters += covered[c] && !model[c];
        EXPECT_EQ(rows.Header().Free(), freeClusters);
        const uint64_t before = rows.Header().Total();
        // The header was kept up to date mark by mark. Counting from the rows themselves must give
        // the same free count and total, which shows that the running figures did not drift.
        ASSERT_EQ(rows.Recount(&s.tr, volume), api::OK);
        EXPECT_EQ(rows.Header().Free(), freeClusters);
        EXPECT_EQ(rows.Header().Total(), before);
    }
}

} // namespace

namespace {

using namespace VORN;

// Splits keep every cluster's state and the header's counts; a rolled-back
// split brings the old row back.
TEST(RefsRegionRows, SplitKeepsState) {
    Store s;
    CmsRegionRows rows(&s.mm, &s.table, false, false);
    EndFirst endRows{s.tr};
    ASSERT_EQ(rows.CreateRegion(&s.tr, {0, 1000}, REFS_REGION_NO_BITMAP, 0, nullptr, 4, true), api::OK);
    // Cutting 100..199 out of 0..999 leaves three rows: 0..99, 100..199 and 200..999.
    ASSERT_EQ(rows.SplitRegion(&s.tr, {100, 100}, true), api::OK);
    EXPECT_EQ(s.table.Rows().Count(), 3u);
    uint64_t marked = 0;
    // The piece ending at the old end is a bitmap row; the others are not.
    EXPECT_EQ(rows.MarkRange(&s.tr, {150, 2}, true, false, 5, &marked), REFS_NOT_SUPPORTED);
    ASSERT_EQ(rows.MarkRange(&s.tr, {300, 2}, true, false, 5, &marked), api::OK);
    EXPECT_EQ(rows.Header().Free(), 998u);
    ASSERT_EQ(rows.Recount(&s.tr, 0), api::OK);
    EXPECT_EQ(rows.Header().Total(), 1000u);
    EXPECT_EQ(rows.Header().Free(), 998u);

    ASSERT_EQ(rows.CreateRegion(&s.tr, {2000, 64}, REFS_REGION_BITMAP, 0, nullptr, 4, true), api::OK);
    // The marks lie on both sides of the later cut at 2030..2039, so both outer pieces must take
    // over their share. Cluster 2050 moves from offset 50 in the old row to offset 10 in the piece
    // starting at 2040.
    ASSERT_EQ(rows.MarkRange(&s.tr, {2010, 10}, true, false, 5, &marked), api::OK);
    ASSERT_EQ(rows.MarkRange(&s.tr, {2050, 5}, true, false, 5, &marked), api::OK);
    ASSERT_EQ(s.tr.Commit(), api::OK);
    const uint64_t freeBefore = rows.Header().Free();
    CmsSavepoint* sp = s.tr.CreateSavepoint(false);
    ASSERT_NE(sp, nullptr);
    ASSERT_EQ(rows.SplitRegion(&s.tr, {2030, 10}, false), api::OK);
    // Two rows more than before: three pieces from the first split and three from this one.
    EXPECT_EQ(s.table.Rows().Count(), 6u);
    EXPECT_EQ(rows.Header().Free(), freeBefore);
    for (uint64_t c = 2000; c < 2064; ++c) {
        bool used = false;
        ASSERT_EQ(rows.IsAllocated(&s.tr, {c, 1}, &used), api::OK);
        EXPECT_EQ(used, (c >= 2010 && c < 2020) || (c >= 2050 && c < 2055)) << c;
    }
    ASSERT_EQ(s.tr.RollbackToSavepoint(sp), api::OK);
    EXPECT_EQ(s.table.Rows().Count(), 4u);
    EXPECT_EQ(rows.Header().Free(), freeBefore);
    bool used = false;
    // Clusters 2020..2049 lie exactly between the two marks and are free. Starting one cluster
    // earlier includes 2019, the last one of the first mark.
    ASSERT_EQ(rows.IsAllocated(&s.tr, {2020, 30}, &used), api::OK);
    EXPECT_FALSE(used);
    ASSERT_EQ(rows.IsAllocated(&s.tr, {2019, 30}, &used), api::OK);
    EXPECT_TRUE(used);
    // The range would end at 2070, but the row ends at 2064. A split has to lie inside one row.
    EXPECT_EQ(rows.SplitRegion(&s.tr, {2060, 10}, false), REFS_INVALID_PARAMETER);
}

TEST(RefsRegionRows, FindFreeRegionRestartsOnce) {
    Store s;
    CmsRegionRows rows(&s.mm, &s.table, false, false);
    EndFirst endRows{s.tr};
    ASSERT_EQ(rows.CreateRegion(&s.tr, {0, 10}, REFS_REGION_NO_BITMAP, REFS_REGION_CREATE_USED, nullptr, 1, true),
              api::OK);
    ASSERT_EQ(rows.CreateRegion(&s.tr, {20, 10}, REFS_REGION_BITMAP, 0, nullptr, 1, true), api::OK);
    ASSERT_EQ(rows.CreateRegion(&s.tr, {40, 10}, REFS_REGION_BITMAP, REFS_REGION_CREATE_USED, nullptr, 1, true),
              api::OK);
    uint64_t first = 0;
    // From 35 the search meets only the full row at 40, then starts over at the beginning and
    // finds the row at 20. From 5 it gets there without starting over.
    ASSERT_EQ(rows.FindFreeRegion(&s.tr, 35, &first), api::OK);
    EXPECT_EQ(first, 20u);
    ASSERT_EQ(rows.FindFreeRegion(&s.tr, 5, &first), api::OK);
    EXPECT_EQ(first, 20u);
    uint64_t marked = 0;
    ASSERT_EQ(rows.MarkRange(&s.tr, {20, 10}, true, false, 1, &marked), api::OK);
    // Now no row has a free cluster. The search starts over only once, so it ends with
    // REFS_DISK_FULL instead of going round forever.
    EXPECT_EQ(rows.FindFreeRegion(&s.tr, 35, &first), REFS_DISK_FULL);
}


// A rolled-back mark across rows brings every row back byte for byte:
// bitmap, free field and stamp.
TEST(RefsRegionRows, MarkRollbackRestoresRows) {
    Store s;
    CmsRegionRows rows(&s.mm, &s.table, false, false);
    EndFirst endRows{s.tr};
    ASSERT_EQ(rows.CreateRegion(&s.tr, {0, 3000}, REFS_REGION_BITMAP, 0, nullptr, 4, true), api::OK);
    ASSERT_EQ(rows.CreateRegion(&s.tr, {3000, 70}, REFS_REGION_BITMAP, REFS_REGION_CREATE_USED, nullptr, 4, true),
              api::OK);
    uint64_t marked = 0;
    ASSERT_EQ(rows.MarkRange(&s.tr, {5, 900}, true, false, 4, &marked), api::OK);
    ASSERT_EQ(s.tr.Commit(), api::OK);
    // Collects the full values of both rows, so the comparison covers every stored byte and not
    // just what the parser shows.
    const auto image = [&] {
        std::vector<uint8_t> out;
        for (uint64_t first : {uint64_t{0}, uint64_t{3000}}) {
            uint8_t key[16] = {};
            api::PutLe64(key, first);
            CmsRow found{};
            CmsNodeRef ref{};
            EXPECT_EQ(s.table.FindAt(&s.tr, {16, key, 0, nullptr}, 0, &found, &ref, nullptr), api::OK);
            out.insert(out.end(), found.value, found.value + found.valueLength);
        }
        return out;
    };
    const std::vector<uint8_t> before = image();
    const uint64_t freeBefore = rows.Header().Free();
    CmsSavepoint* sp = s.tr.CreateSavepoint(false);
    ASSERT_NE(sp, nullptr);
    // Frees 100..3049, which crosses from the first row into the second, and the next call marks
    // 2990..3009 across the same border. Both rows are changed twice under one savepoint, so the
    // undo has to go back through both steps.
    ASSERT_EQ(rows.MarkRange(&s.tr, {100, 2950}, false, true, 9, &marked), api::OK);
    ASSERT_EQ(rows.MarkRange(&s.tr, {2990, 20}, true, true, 9, &marked), api::OK);
    // Makes sure the marks did change the bytes; otherwise the comparison after the rollback would
    // prove nothing.
    EXPECT_NE(image(), before);
    ASSERT_EQ(s.tr.RollbackToSavepoint(sp), api::OK);
    EXPECT_EQ(image(), before);
    EXPECT_EQ(rows.Header().Free(), freeBefore);
}


// Marking a range used leaves used clusters alone, crosses rows and skips
// clusters no row covers; the header's free count falls by the clusters taken.
TEST(RefsRegionRows, MarkRangeUsedTakesOnlyFreeClusters) {
    Store s;
    CmsRegionRows rows(&s.mm, &s.table, false, false);
    EndFirst endRows{s.tr};
    ASSERT_EQ(rows.CreateRegion(&s.tr, {0, 100}, REFS_REGION_BITMAP, 0, nullptr, 1, true), api::OK);
    ASSERT_EQ(rows.CreateRegion(&s.tr, {120, 50}, REFS_REGION_BITMAP, 0, nullptr, 1, true), api::OK);
    uint64_t marked = 0;
    ASSERT_EQ(rows.MarkRange(&s.tr, {10, 5}, true, false, 1, &marked), api::OK);
    ASSERT_EQ(rows.MarkRangeUsed(&s.tr, {5, 140}, 2), api::OK);
    // The range 5..144 leaves 95 clusters used in the first row, counting the five marked before,
    // and 25 in the second: 150 - 95 - 25 = 30 free.
    EXPECT_EQ(rows.Header().Free(), 150u - 95 - 25);
    for (uint64_t c = 0; c < 170; ++c) {
        bool used = false;
        ASSERT_EQ(rows.IsAllocated(&s.tr, {c, 1}, &used), api::OK);
        // Clusters 100..119 have no row and read as used because there is no parent. The header's
        // count is not touched by them.
        EXPECT_EQ(used, (c >= 5 && c < 145) || (c >= 100 && c < 120)) << c;
    }
    EXPECT_EQ(rows.MarkRangeUsed(&s.tr, {0, 0}, 2), REFS_INVALID_PARAMETER);
    // A used row without bitmap is stepped over; a free one must be carved first.
    ASSERT_EQ(rows.CreateRegion(&s.tr, {200, 5000}, REFS_REGION_NO_BITMAP, REFS_REGION_CREATE_USED, nullptr, 1, true),
              api::OK);
    ASSERT_EQ(rows.CreateRegion(&s.tr, {5200, 64}, REFS_REGION_BITMAP, 0, nullptr, 1, true), api::OK);
    ASSERT_EQ(rows.MarkRange(&s.tr, {5200, 3}, true, false, 1, &marked), api::OK);
    // The range 150..5209 takes the last 20 clusters of the second row, steps over the used row
    // and leaves 10 clusters used at 5200, three of which were used before. Free goes from 30 to
    // 30 - 20 + 64 - 10 = 64.
    ASSERT_EQ(rows.MarkRangeUsed(&s.tr, {150, 5060}, 2), api::OK);
    EXPECT_EQ(rows.Header().Free(), 150u - 95 - 25 - 20 + 64 - 10);
    ASSERT_EQ(rows.CreateRegion(&s.tr, {6000, 10}, REFS_REGION_NO_BITMAP, 0, nullptr, 1, true), api::OK);
    EXPECT_EQ(rows.MarkRangeUsed(&s.tr, {5990, 20}, 2), REFS_NOT_SUPPORTED);
    // With a parent, clusters no row covers are the parent's to mark.
    CmsAvlTable childTable{&s.mm, nullptr};
    CmsRegionRows child(&s.mm, &childTable, true, false);
    ASSERT_EQ(child.CreateRegion(&s.tr, {0, 10}, REFS_REGION_BITMAP, 0, nullptr, 1, true), api::OK);
    // The status reports the uncovered clusters 10..14, yet 5..9 have been taken, as the free
    // count of 5 shows. REFS_NOTHING_MARKED here does not mean the child is unchanged.
    EXPECT_EQ(child.MarkRangeUsed(&s.tr, {5, 10}, 2), REFS_NOTHING_MARKED);
    EXPECT_EQ(child.Header().Free(), 5u);
    (void)s.tr.End();
}

// The whole value of the row starting at first, empty when there is none.
std::vector<uint8_t> RowBytes(CmsTable& table, CmsTrCtx* tr, uint64_t first) {
    // Only the first cluster is filled in and the count half of the key stays zero, so the row is
    // looked up by its start alone.
    uint8_t key[16] = {};
    api::PutLe64(key, first);
    CmsRow found{};
    CmsNodeRef ref{};
    if (table.FindAt(tr, {16, key, 0, nullptr}, 0, &found, &ref, nullptr) != api::OK) return {};
    // The bytes are copied while the node reference is still held, because found.value points at
    // the table's data and not at a copy.
    std::vector<uint8_t> out(found.value, found.value + found.valueLength);
    tr->ReleaseNodeRef(&ref);
    return out;
}

// A row that takes or loses its bitmap changes size: PutRow replaces it
// (erase, insert) instead of updating it in place. The new value reads
// back; a rollback brings the old bytes back exactly, also when any of the
// call's allocations (among them the insert's undo record) fails half-way.
TEST(RefsRegionRows, PutRowOfAnotherSizeReplacesAndRollsBack) {
    struct Case {
        const char* name;
        uint16_t from, to;
    };
    for (const Case& c : {Case{"gaining a bitmap", REFS_REGION_NO_BITMAP, REFS_REGION_BITMAP},
                          Case{"losing its bitmap", REFS_REGION_BITMAP, REFS_REGION_NO_BITMAP}}) {
        SCOPED_TRACE(c.name);
        const RefsRange marked{67, 5};
        // The two rows have 24 and 32 bytes, with the bitmap of 64 clusters taking one word. They
        // also differ in their stamp, so old and new bytes cannot be confused.
        const std::vector<uint8_t> oldRow = MakeRow({64, 64}, c.from, 0, nullptr, 3);
        const std::vector<uint8_t> newRow = MakeRow({64, 64}, c.to, 0, &marked, 4);
        ASSERT_NE(oldRow.size(), newRow.size());
        uint64_t calls = 0;   // allocations of a PutRow that succeeds
        // The first pass lets every allocation succeed and counts them, which raises the loop's
        // limit. Each later pass then makes the next one fail, until every allocation of the call
        // has failed once.
        for (uint64_t failAt = 0; failAt <= calls; ++failAt) {
            SCOPED_TRACE(testing::Message() << "allocation failing: " << failAt);
            // Everything is built anew for each pass, so a failed attempt leaves nothing behind
            // for the next one.
            unixtest::FailingMemory mm;
            CmsVolumeIo volume;
            CmsNodeCache nodes{&volume};
            CmsTrCtx tr{&mm, &volume, &nodes};
            CmsAvlTable table{&mm, nullptr};
            CmsRegionRows rows(&mm, &table, false, false);
            EndFirst endRows{tr};
            // A second row that PutRow is not asked to change; its bytes are compared at the end
            // to show that the replacement touched only its own row.
            ASSERT_EQ(rows.CreateRegion(&tr, {0, 64}, REFS_REGION_BITMAP, 0, nullptr, 1, true), api::OK);
            ASSERT_EQ(rows.PutRow(&tr, oldRow.data(), uint32_t(oldRow.size())), api::OK);
            ASSERT_EQ(tr.Commit(), api::OK);
            ASSERT_EQ(RowBytes(table, &tr, 64), oldRow);
            const std::vector<uint8_t> neighbour = RowBytes(table, &tr, 0);
            CmsSavepoint* sp = tr.CreateSavepoint(false);
            ASSERT_NE(sp, nullptr);
            const uint64_t before = mm.allocations;
            // failAt counts from the creation of mm, so the allocations already made are added.
            // Zero turns failing off.
            mm.failAt = failAt ? before + failAt : 0;
            const api::status_t st = rows.PutRow(&tr, newRow.data(), uint32_t(newRow.size()));
            // Switched off before the rollback and the reads below, so the failure is confined to
            // PutRow itself.
            mm.failAt = 0;
            if (failAt == 0) {
                ASSERT_EQ(st, api::OK);
                calls = mm.allocations - before;
                EXPECT_EQ(RowBytes(table, &tr, 64), newRow);
            } else {
                EXPECT_EQ(st, api::ERR_NOMEMORY);
            }
            // Also after a failed PutRow the caller rolls back, since the old row may already be
            // erased when the insert runs out of memory.
            ASSERT_EQ(tr.RollbackToSavepoint(sp), api::OK);
            EXPECT_EQ(RowBytes(table, &tr, 64), oldRow);
            EXPECT_EQ(RowBytes(table, &tr, 0), neighbour);
            EXPECT_EQ(table.Rows().Count(), 2u);
        }
        EXPECT_GE(calls, 2u) << "the erase's and the insert's undo records";
    }
}

// PutRow reads the row it replaces into the buffer Buffer() shows: a
// value in that buffer is refused instead of being overwritten mid-call.
TEST(RefsRegionRows, PutRowRefusesItsOwnBuffer) {
    Store s;
    CmsRegionRows rows(&s.mm, &s.table, false, false);
    EndFirst endRows{s.tr};
    ASSERT_EQ(rows.CreateRegion(&s.tr, {0, 64}, REFS_REGION_BITMAP, 0, nullptr, 1, true), api::OK);
    RefsRegionView row;
    uint32_t bytes = 0;
    uint64_t next = 0;
    // Reading the row fills the buffer that Buffer() returns and gives its length in bytes, so the
    // call below passes a well-formed row that is refused only for where it lies.
    ASSERT_EQ(rows.Row(&s.tr, 0, &row, &bytes, &next), api::OK);
    const std::vector<uint8_t> before = RowBytes(s.table, &s.tr, 0);
    EXPECT_EQ(rows.PutRow(&s.tr, rows.Buffer(), bytes), REFS_INVALID_PARAMETER);
    EXPECT_EQ(RowBytes(s.table, &s.tr, 0), before);
}

} // namespace

// The key map: bit changes that report whether anything moved, random
// writes and trims with rollbacks and flushes against a per-cluster model,
// writes through the container table (marked containers record nothing),
// and the flush that empties a cache past its limit.
#include <random>
#include <vector>
#include <gtest/gtest.h>
#include "fslib/crc.h"
#include "api/byteorder.h"
#include "fslib/bitfuncs.h"
#include "fslib/refscontainer.h"
#include "fslib/refskeymap.h"
#include "refs_alloc_rig.h"
#include "sanitized.h"

namespace {

using namespace VORN;
using Bytes = std::vector<uint8_t>;

// A bitmap row of 64 clusters at 1000 with `set` set.
Bytes BitmapRow(const std::vector<RefsRange>& set) {
    Bytes v(REFS_REGION_VALUE_BYTES + 8, 0);
    const RefsRange whole{1000, 64};
    EXPECT_EQ(RefsFillRegionRow(v.data(), uint32_t(v.size()), whole, REFS_REGION_BITMAP, 0, nullptr, 1), api::OK);
    for (const RefsRange& r : set) SetBits(v.data() + REFS_REGION_VALUE_BYTES, r.start - 1000, r.length);
    api::PutLe16(v.data() + 16, uint16_t(64 - CountSetBits(v.data() + REFS_REGION_VALUE_BYTES, 0, 64)));
    return v;
}

TEST(RefsKeyMap, SetBitsReportsWhetherAnythingChanged) {
    struct Case {
        const char* what;
        std::vector<RefsRange> before;
        RefsRange range;
        bool set;
        api::status_t expect;
        bool changed;
        uint16_t clear;   // count of clear bits after
    } cases[] = {
        {"setting bits all set already", {{1010, 10}}, {1012, 5}, true, api::OK, false, 54},
        {"clearing bits all clear already", {{1010, 10}}, {1030, 5}, false, api::OK, false, 54},
        {"setting clear bits", {{1010, 10}}, {1030, 5}, true, api::OK, true, 49},
        {"setting partly set bits", {{1010, 10}}, {1015, 10}, true, api::OK, true, 49},
        {"clearing set bits", {{1010, 10}}, {1010, 10}, false, api::OK, true, 64},
        {"clearing partly set bits", {{1010, 10}}, {1005, 10}, false, api::OK, true, 59},
        {"the whole row", {}, {1000, 64}, true, api::OK, true, 0},
        {"a range past the row", {}, {1060, 5}, true, REFS_REGION_DAMAGED, false, 64},
        {"a range before the row", {}, {999, 2}, true, REFS_REGION_DAMAGED, false, 64},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes v = BitmapRow(c.before);
        bool changed = !c.changed;
        EXPECT_EQ(RefsKeyMapSetBits(v.data(), uint32_t(v.size()), c.range, c.set, &changed), c.expect);
        EXPECT_EQ(changed, c.changed);
        EXPECT_EQ(api::GetLe16(v.data() + 16), c.clear);
        EXPECT_EQ((api::GetLe16(v.data() + 18) & REFS_REGION_DIRTY) != 0, c.expect == api::OK);
        const uint64_t inRange =
            c.expect == api::OK
                ? CountSetBits(v.data() + REFS_REGION_VALUE_BYTES, c.range.start - 1000, c.range.length)
                : 0;
        EXPECT_EQ(inRange, c.expect == api::OK && c.set ? c.range.length : 0u);
    }
    // A row without bitmap takes no bits.
    Bytes plain(REFS_REGION_VALUE_BYTES, 0);
    ASSERT_EQ(RefsFillRegionRow(plain.data(), uint32_t(plain.size()), {0, 64}, REFS_REGION_NO_BITMAP, 0, nullptr, 1),
              api::OK);
    bool changed = false;
    EXPECT_EQ(RefsKeyMapSetBits(plain.data(), uint32_t(plain.size()), {0, 1}, true, &changed), REFS_REGION_DAMAGED);
}

struct KeyRig : refstest::AllocRig<CmsAvlKeyMap> {
    explicit KeyRig(uint64_t clusters) {
        volume.clusters = clusters;
        alloc = CmsReferenced::New<CmsAvlKeyMap>(&mm, &volume, 64u);
        EXPECT_EQ(alloc->Open(&tr, table, true), api::OK);
    }
    bool Bit(uint64_t c) {
        bool all = false, none = false;
        EXPECT_EQ(alloc->TestBits(&tr, {c, 1}, &all, &none), api::OK);
        EXPECT_NE(all, none) << c;
        return all;
    }
};

// Random writes and trims, some rolled back, flushed now and then, agree
// with a bit per cluster; so do the rows the table holds after the cache
// is emptied, and a row with no bit or every bit set is listed as uniform.
TEST(RefsKeyMap, RandomChangesAgreeWithAModel) {
    const uint64_t n = 5000;
    KeyRig r(n);
    // Rows on the table as a mount would find them: a uniform row of
    // written clusters, a uniform row of unwritten ones, a gap between.
    r.alloc->SetCacheInUse(false);
    ASSERT_EQ(r.alloc->CreateRegion(&r.tr, {0, 1000}, REFS_REGION_NO_BITMAP, REFS_REGION_CREATE_USED, nullptr), api::OK);
    ASSERT_EQ(r.alloc->CreateRegion(&r.tr, {3000, 2000}, REFS_REGION_NO_BITMAP, 0, nullptr), api::OK);
    r.alloc->SetCacheInUse(true);
    ASSERT_EQ(r.tr.Commit(), api::OK);
    std::vector<bool> model(n, false);
    std::fill(model.begin(), model.begin() + 1000, true);
    std::mt19937_64 rng(1250);
    const size_t blocks = testsupport::Entries(300, 40);
    for (size_t b = 0; b < blocks; ++b) {
        const std::vector<bool> saved = model;
        CmsSavepoint* sp = r.tr.CreateSavepoint(false);
        ASSERT_NE(sp, nullptr);
        for (int k = 0; k < 10; ++k) {
            const uint64_t s = rng() % n, len = 1 + rng() % std::min<uint64_t>(300, n - s);
            const bool set = rng() % 2;
            bool expectChange = false;
            for (uint64_t c = s; c < s + len; ++c) expectChange = expectChange || model[c] != set;
            bool changed = !expectChange;
            ASSERT_EQ(r.alloc->ChangeBits(&r.tr, {s, len}, set, &changed), api::OK);
            ASSERT_EQ(changed, expectChange) << s << "+" << len;
            for (uint64_t c = s; c < s + len; ++c) model[c] = set;
            ASSERT_EQ(rng() % 8 == 0 ? r.alloc->Flush(&r.tr) : api::OK, api::OK);
        }
        if (rng() % 4 == 0) {
            ASSERT_EQ(r.tr.RollbackToSavepoint(sp), api::OK);
            model = saved;
        } else {
            r.tr.ReleaseSavepoint(sp);
        }
        if (b % 25 == 24) {
            for (uint64_t c = 0; c < n; c += 37) ASSERT_EQ(r.Bit(c), bool(model[c])) << c;
        }
    }
    ASSERT_EQ(r.alloc->Flush(&r.tr), api::OK);
    ASSERT_EQ(r.tr.Commit(), api::OK);
    r.alloc->ClearRows(&r.tr);
    ASSERT_EQ(r.alloc->CachedRows(), 0u);
    for (uint64_t c = 0; c < n; ++c) ASSERT_EQ(r.Bit(c), bool(model[c])) << c << " read from the table";
    RefsRangeRow row{};
    CmsTablePosition pos{};
    for (bool more = r.alloc->UniformRanges().FirstRow(&row, &pos); more;
         more = r.alloc->UniformRanges().NextRow(&row, &pos))
        EXPECT_GT(row.length, 0u);
}

// A flush finding more cached rows than the limit writes them and empties
// the cache; the bits read back from the table.
TEST(RefsKeyMap, FlushPastTheLimitEmptiesTheCache) {
    const uint64_t rows = REFS_KEYMAP_CACHE_LIMIT + 1;
    KeyRig r(2 * rows);
    // Made from the end: each write's gap row stops at the row after it.
    for (uint64_t k = rows; k-- > 0;) {
        bool changed = false;
        ASSERT_EQ(r.alloc->ChangeBits(&r.tr, {2 * k, 1}, true, &changed), api::OK);
    }
    ASSERT_EQ(r.alloc->CachedRows(), rows);
    ASSERT_EQ(r.alloc->Flush(&r.tr), api::OK);
    EXPECT_EQ(r.alloc->CachedRows(), 0u);
    EXPECT_EQ(r.TableRows(), rows);
    for (uint64_t c = 0; c < 2 * rows; c += 97) EXPECT_EQ(r.Bit(c), c % 2 == 0) << c;
}

// Writes and trims of container ranges land on the disk clusters the
// containers name; a marked container, or one without backing, records
// nothing and reports no change.
TEST(RefsKeyMap, RecordWriteThroughContainers) {
    constexpr uint64_t S = 1024;
    KeyRig r(4 * S);
    r.volume.clusters = 4 * S;
    Bytes schema = refstest::U64KeySchema();
    api::PutLe32(schema.data() + 28, 10);
    auto* ctable = CmsTable::New<refstest::DamagedTable>(&r.mm, schema.data());
    ctable->flags = REFS_TABLE_IN_MEMORY;
    ctable->hasRoot = true;
    ctable->root = Bytes(32, 0);
    api::PutLe64(ctable->root.data(), 1);
    RefsContainerVolume cvolume;
    cvolume.clusters = 4 * S;
    cvolume.clusterBytes = 65536;
    auto* ct = CmsReferenced::New<CmsContainerTable>(&r.mm, &cvolume, S, 0u);
    ASSERT_EQ(ct->Open(&r.tr, ctable, true, 1), api::OK);
    r.volume.containers = ct;
    RefsRange plain{}, marked{};
    ASSERT_EQ(ct->MapRange(&r.tr, {2 * S, S}, &plain, true, 0), api::OK);
    ASSERT_EQ(ct->MapRange(&r.tr, {0, S}, &marked, true, 0), api::OK);
    ASSERT_EQ(ct->MarkContainer(&r.tr, marked.start >> 11), api::OK);
    struct Case {
        const char* what;
        RefsRange range;
        bool set;
        bool changed;
        RefsRange disk;   // the only clusters whose bits are set afterwards
    } cases[] = {
        {"a write", {plain.start + 10, 20}, true, true, {2 * S + 10, 20}},
        {"the same write again", {plain.start + 10, 20}, true, false, {2 * S + 10, 20}},
        {"a trim of part of it", {plain.start + 10, 5}, false, true, {2 * S + 15, 15}},
        {"a marked container", {marked.start + 10, 20}, true, false, {2 * S + 15, 15}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        bool changed = !c.changed;
        ASSERT_EQ(r.alloc->RecordWrite(&r.tr, c.range, c.set, &changed), api::OK);
        EXPECT_EQ(changed, c.changed);
        for (uint64_t d = 0; d < 4 * S; d += 5)
            EXPECT_EQ(r.Bit(d), d >= c.disk.start && d < c.disk.start + c.disk.length) << d;
    }
    // A failure rolls the write back whole.
    CmsSavepoint* sp = r.tr.CreateSavepoint(false);
    bool changed = false;
    EXPECT_NE(r.alloc->RecordWrite(&r.tr, {uint64_t{9} << 11, 1}, true, &changed), api::OK) << "no such container";
    EXPECT_FALSE(changed);
    ASSERT_EQ(r.tr.RollbackToSavepoint(sp), api::OK);
    EXPECT_TRUE(r.Bit(2 * S + 20));
    ct->ReleaseTransactionRecords(&r.tr);
    r.End();
    ct->Release();
    ctable->Release();
}

// A write with data keeps the data's checksums in its container's record:
// CRC-32C per 4 KiB on 4 KiB-cluster volumes, CRC-64 per 16 KiB on 64 KiB
// ones. Each value sits where its chunk of the container lies, so a write
// at any cluster lines up with whole chunks; the 64-byte area holds the
// values of the container's first clusters only, a write past them stores
// nothing, a marked container keeps its area, and a rollback puts it back.
TEST(RefsKeyMap, RecordWriteKeepsTheDataChecksums) {
    struct Case {
        uint32_t clusterBytes;
        uint64_t size;         // clusters per container
        uint32_t chunkBytes;   // data per value
        uint32_t sumBytes;     // bytes per value
    } cases[] = {
        {4096, 0x4000, 4096, 4},
        {65536, 1024, 16384, 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.clusterBytes);
        const uint64_t S = c.size;
        KeyRig r(4 * S);
        Bytes schema = refstest::U64KeySchema();
        api::PutLe32(schema.data() + 28, 10);
        auto* ctable = CmsTable::New<refstest::DamagedTable>(&r.mm, schema.data());
        ctable->flags = REFS_TABLE_IN_MEMORY;
        ctable->hasRoot = true;
        ctable->root = Bytes(32, 0);
        api::PutLe64(ctable->root.data(), 1);
        RefsContainerVolume cvolume;
        cvolume.clusters = 4 * S;
        cvolume.clusterBytes = c.clusterBytes;
        auto* ct = CmsReferenced::New<CmsContainerTable>(&r.mm, &cvolume, S, 0u);
        ASSERT_EQ(ct->Open(&r.tr, ctable, true, 1), api::OK);
        r.volume.containers = ct;
        const uint32_t idShift = ct->Shift() + 1;
        RefsRange plain{}, marked{};
        ASSERT_EQ(ct->MapRange(&r.tr, {2 * S, S}, &plain, true, 0), api::OK);
        ASSERT_EQ(ct->MapRange(&r.tr, {0, S}, &marked, true, 0), api::OK);
        ASSERT_EQ(ct->MarkContainer(&r.tr, marked.start >> idShift), api::OK);
        ASSERT_EQ(ct->AreaBytes(), 64u);
        auto area = [&](uint64_t id) {
            CmsContainerRecord* rec = nullptr;
            EXPECT_EQ(ct->LoadRecord(&r.tr, id, &rec), api::OK);
            if (!rec) return Bytes();
            Bytes a(rec->Value() + REFS_CONTAINER_FIXED_BYTES, rec->Value() + REFS_CONTAINER_FIXED_BYTES + 64);
            ct->Unpin(rec);
            return a;
        };
        Bytes data(3 * size_t{c.clusterBytes});
        for (size_t k = 0; k < data.size(); ++k) data[k] = uint8_t(k * 131 + (k >> 12));
        // The values of a write of 3 clusters at cluster `first` of the container.
        auto expected = [&](uint64_t first) {
            Bytes sums(64, 0);
            const uint64_t perCluster = c.clusterBytes / c.chunkBytes;
            for (uint64_t k = 0; k < 3 * perCluster; ++k) {
                const uint64_t at = (first * perCluster + k) * c.sumBytes;
                if (at >= 64) break;
                const uint8_t* chunk = data.data() + k * c.chunkBytes;
                if (c.sumBytes == 4) api::PutLe32(sums.data() + at, uint32_t(Crc32cSliced(chunk, c.chunkBytes)));
                else api::PutLe64(sums.data() + at, Crc64(chunk, c.chunkBytes));
            }
            return sums;
        };
        const Bytes marked0 = area(marked.start >> idShift);
        CmsSavepoint* sp = r.tr.CreateSavepoint(false);
        bool written = false;
        ASSERT_EQ(r.alloc->RecordWrite(&r.tr, {plain.start + 1, 3}, true, &written, data.data()), api::OK);
        EXPECT_TRUE(written);
        const Bytes sums = expected(1);
        EXPECT_EQ(area(plain.start >> idShift), sums);
        EXPECT_NE(sums, Bytes(64, 0));
        const uint64_t past = 64 / c.sumBytes * c.chunkBytes / c.clusterBytes;
        ASSERT_EQ(r.alloc->RecordWrite(&r.tr, {plain.start + past, 3}, true, &written, data.data()), api::OK);
        EXPECT_TRUE(written);
        EXPECT_EQ(area(plain.start >> idShift), sums) << "past the area";
        ASSERT_EQ(r.alloc->RecordWrite(&r.tr, {marked.start, 2}, true, &written, data.data()), api::OK);
        EXPECT_EQ(area(marked.start >> idShift), marked0) << "a marked container";
        ASSERT_EQ(r.tr.RollbackToSavepoint(sp), api::OK);
        EXPECT_EQ(area(plain.start >> idShift), Bytes(64, 0));
        EXPECT_FALSE(r.Bit(2 * S + 1));
        // Written at cluster 0 the same data lands at the area's start.
        ASSERT_EQ(r.alloc->RecordWrite(&r.tr, {plain.start, 3}, true, &written, data.data()), api::OK);
        EXPECT_EQ(area(plain.start >> idShift), expected(0));
        ct->ReleaseTransactionRecords(&r.tr);
        r.End();
        ct->Release();
        ctable->Release();
    }
}

} // namespace

// Row records, the in-memory table against a std::map model, values stored
// in chunks behind the key header, and the shared cursor read.
#include <algorithm>
#include <array>
#include <map>
#include <new>
#include <random>
#include <string>
#include <vector>
#include <gtest/gtest.h>
#include "api/byteorder.h"
#include "core/memmgr.h"
#include "fslib/refsavltable.h"
#include "fslib/refsrowrecord.h"
#include "fslib/refsschema.h"
#include "fslib/refsstatus.h"
#include "sanitized.h"

namespace {

using namespace VORN;
using Bytes = std::vector<uint8_t>;

// Keys are eight little-endian bytes, so numeric order and plain byte order differ once a key
// passes 255: 256 is stored as 00 01 and 1 as 01 00. Walks that must come out in numeric order
// rely on this difference.
Bytes U64(uint64_t v) {
    Bytes b(8);
    api::PutLe64(b.data(), v);
    return b;
}

// Byte i is seed + 7i modulo 256, so Pattern(5, 1) is 1, 8, 15, 22, 29. Because 7 is odd, the
// sequence repeats only after 256 bytes, which makes a chunk joined at the wrong offset visible in
// a comparison.
Bytes Pattern(uint32_t n, uint8_t seed) {
    Bytes b(n);
    for (uint32_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 7);
    return b;
}

// The row only borrows the two buffers. Temporaries such as Row(U64(k), U64(2)) live until the end
// of the full expression, which is enough for a call argument but not for a row kept in a
// variable.
CmsRow Row(const Bytes& k, const Bytes& v) { return {uint32_t(k.size()), k.data(), uint32_t(v.size()), v.data()}; }
Bytes KeyOf(const CmsRow& r) { return Bytes(r.key, r.key + r.keyLength); }
Bytes ValueOf(const CmsRow& r) { return Bytes(r.value, r.value + r.valueLength); }

// A schema record: key type, row limit, flags.
Bytes Schema(uint32_t keyType, uint32_t limit, uint32_t flags) {
    // The 80 bytes start as zeros, so fields not written below read as zero. The number 56 at
    // offset 24 and the 24 bytes before it add up to the 80 stored at offset 0.
    Bytes r(80, 0);
    api::PutLe32(r.data(), 80);
    api::PutLe32(r.data() + 4, 24);
    api::PutLe32(r.data() + 24, 56);
    api::PutLe32(r.data() + 28, keyType);
    api::PutLe32(r.data() + 64, limit);
    api::PutLe32(r.data() + 68, flags);
    api::PutLe32(r.data() + 72, 1);
    api::PutLe16(r.data() + 76, 75);
    return r;
}

TEST(RefsRowRecord, LayoutsAndViews) {
    const Bytes key = Pattern(5, 1), value = Pattern(13, 50);
    Bytes joined = Pattern(40, 9);
    Bytes compactValue = Pattern(32, 3);
    api::PutLe16(compactValue.data() + 8, 0x0830);   // an extent group bit already there
    const Bytes key12 = Pattern(12, 77);
    // A plain record is a 16-byte header, the key rounded up to 8 and the value rounded up to 8: 5
    // and 13 bytes give 16 + 8 + 16 = 40. A key lying wholly inside the value costs nothing extra
    // and is found at 16 + 6 = 22. A 12-byte key whose last 4 bytes are the value's first stores 8
    // bytes of its own and continues into the value at 24. A compact record without a value is 12
    // + 12 = 24 bytes.
    struct Case {
        const char* name;
        CmsRow row;
        bool compact;
        uint32_t zeroTail;
        uint32_t size, keyAt, valueAt;
    } cases[] = {
        {"separate", Row(key, value), false, 0, 16 + 8 + 16, 16, 24},
        {"key inside the value", {4, joined.data() + 6, 20, joined.data()}, false, 0, 16 + 24, 22, 16},
        {"key running into the value", {12, joined.data(), 30, joined.data() + 8}, false, 0, 16 + 8 + 32, 16, 24},
        {"zero tail", Row(key, value), false, 5, 40, 16, 24},
        {"compact value", Row(key12, compactValue), true, 0, 32, 12, 0},
        {"compact key only", {12, key12.data(), 0, nullptr}, true, 0, 24, 12, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(RefsRowRecordSize(c.row, c.compact), c.size);
        // The buffer is prefilled with 0xEE, so any zero found in the padding later must have been
        // written by the builder.
        Bytes rec(c.size + 8, 0xEE);
        RefsBuildRowRecord(c.row, c.compact, c.zeroTail, REFS_ROW_IN_MEMORY, rec.data());
        // A compact value owns its first bytes (an extent row's volume cluster).
        if (c.compact && c.row.valueLength)
            EXPECT_EQ(api::GetLe64(rec.data()), api::GetLe64(c.row.value));
        else
            EXPECT_EQ(api::GetLe32(rec.data()), c.size);
        CmsRow view{};
        // The view is read back from the record bytes alone. Its pointers must lie inside the
        // record, which is why the next checks compare offsets from its start.
        ASSERT_EQ(RefsRowRecordView(rec.data(), c.size, &view), api::OK);
        EXPECT_EQ(view.key - rec.data(), c.keyAt);
        EXPECT_EQ(view.value - rec.data(), c.valueAt);
        EXPECT_TRUE(api::GetLe16(rec.data() + 8) & REFS_ROW_IN_MEMORY);
        if (c.compact) {
            EXPECT_TRUE(api::GetLe16(rec.data() + 8) & REFS_ROW_COMPACT);
            if (c.row.valueLength) {
                // The mask covers the preset bits 0x0830 and also 0x0380. Equality therefore asks
                // for two things: the bits already in the value survive the building, and none of
                // the others in the mask gets set.
                EXPECT_EQ(api::GetLe16(rec.data() + 8) & 0x0BB0, 0x0830);
            }
            // With a compact value the value itself becomes the record, and the key is read from
            // its bytes 12 to 23. The key passed in the row is then not what comes back; it is
            // stored only when there is no value.
            EXPECT_EQ(KeyOf(view), c.row.valueLength ? Bytes(compactValue.begin() + 12, compactValue.begin() + 24)
                                                     : key12);
            continue;
        }
        EXPECT_EQ(KeyOf(view), Bytes(c.row.key, c.row.key + c.row.keyLength));
        Bytes want(c.row.value, c.row.value + c.row.valueLength);
        // The zero tail counts back from the end of the value, not of the padded record: 13 bytes
        // with a tail of 5 keep bytes 0 to 7 and clear bytes 8 to 12.
        for (uint32_t i = 0; i < c.zeroTail; ++i) want[want.size() - 1 - i] = 0;
        EXPECT_EQ(ValueOf(view), want);
        // The conditions pick the layouts with a 5-byte key stored apart from its value. There the
        // key ends at 21, so bytes 21 to 23 are padding and must be zero.
        for (uint32_t i = 16 + c.row.keyLength; c.valueAt == 24 && c.keyAt == 16 && c.size == 40 && i < 24; ++i)
            EXPECT_EQ(rec[i], 0) << "key padding " << i;
        // A value length that is a multiple of 8 leaves no padding, so the last byte is then real
        // data and may be anything. The lengths here, 13, 20 and 30, do leave padding.
        EXPECT_EQ(rec[c.size - 1] == 0 || c.row.valueLength % 8 == 0, true) << "value padding";
    }
}

TEST(RefsRowRecord, HostileRecordsAreRefused) {
    Bytes rec(48, 0);
    api::PutLe32(rec.data(), 48);
    // Each case breaks one bound of the 48-byte record: 16 + 40 = 56, 24 + 25 = 49, or a key at 4
    // inside the 16-byte header. The length 0xFFFFFFFF added to 24 would wrap to 23 in 32 bits and
    // look like a fit, so the bound has to hold without wrapping.
    struct Case {
        uint16_t keyAt, keyLength, flags, valueAt;
        uint32_t valueLength;
    } cases[] = {
        {16, 40, 0, 24, 0},       // key past the record
        {16, 8, 0, 24, 25},       // value past the record
        {4, 8, 0, 24, 8},         // key inside the header
        {16, 8, 0, 24, 0xFFFFFFFF},
        {0, 0, REFS_ROW_COMPACT, 60, 0},   // compact length past the record
    };
    for (const Case& c : cases) {
        api::PutLe16(rec.data() + 4, c.keyAt);
        api::PutLe16(rec.data() + 6, c.keyLength);
        api::PutLe16(rec.data() + 8, c.flags);
        api::PutLe16(rec.data() + 10, c.valueAt);
        api::PutLe32(rec.data() + 12, c.valueLength);
        CmsRow view{};
        EXPECT_EQ(RefsRowRecordView(rec.data(), rec.size(), &view), REFS_DISK_CORRUPT) << c.keyAt << " " << c.valueAt;
    }
    // Fifteen bytes cannot hold the 16-byte header. The refusal must come without using the view,
    // which is null here.
    EXPECT_EQ(RefsRowRecordView(rec.data(), 15, nullptr), REFS_DISK_CORRUPT);
}

struct RefsMemTable : ::testing::Test {
    // The members are built in declaration order before this body runs, so the cache and the
    // context receive the address of a volume whose memory manager is set only here. Destruction
    // runs backwards: the context goes first and the memory manager last.
    RefsMemTable() { volume.memMgr = &mm; }
    core::TMemMgr mm{nullptr, 0};
    CmsVolumeIo volume;
    CmsNodeCache nodes{&volume};
    CmsTrCtx tr{&mm, &volume, &nodes};
};

TEST_F(RefsMemTable, AgreesWithAMapModel) {
    const Bytes schema = Schema(1, 0xFFFFFFFF, 0);
    // New hands back an object holding one reference, which the caller owns and gives up with
    // Release at the end.
    auto* t = CmsTable::New<CmsAvlTable>(&mm, schema.data());
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->flags & REFS_TABLE_IN_MEMORY, REFS_TABLE_IN_MEMORY);
    EXPECT_EQ(t->RefCount(), 1u);
    std::map<uint64_t, Bytes> model;
    std::mt19937 rng(7);
    CmsRowBuffer out(&mm);
    const size_t steps = testsupport::Entries(6000, 600);
    for (size_t i = 0; i < steps; ++i) {
        // Drawing from only 300 keys makes both hits and misses frequent, so the success and the
        // failure status of each operation are exercised. The fixed seed gives the generator the
        // same sequence on every run.
        const uint64_t k = rng() % 300;
        const Bytes key = U64(k);
        const Bytes value = Pattern(rng() % 40, static_cast<uint8_t>(i));
        switch (rng() % 4) {
        case 0: {
            const api::status_t st = t->Insert(&tr, Row(key, value), 0, 0, nullptr, nullptr);
            EXPECT_EQ(st, model.count(k) ? REFS_KEY_EXISTS : api::OK);
            // emplace leaves an existing entry alone, just as a refused insert must leave the
            // stored row, so the model needs no check of the status.
            model.emplace(k, value);
            break;
        }
        case 1:
            // erase returns how many entries it removed, 0 or 1, which doubles as the expected
            // outcome of the delete.
            EXPECT_EQ(t->Delete(&tr, Row(key, {}), 0), model.erase(k) ? api::OK : REFS_NOT_FOUND);
            break;
        case 2: {
            const api::status_t st = t->Update(&tr, Row(key, value));
            // An update never creates a row. The model is changed only on success, because
            // assigning through model[k] would otherwise add the key.
            EXPECT_EQ(st, model.count(k) ? api::OK : REFS_NOT_FOUND);
            if (!st) model[k] = value;
            break;
        }
        default: {
            const api::status_t st = t->Find(&tr, Row(key, {}), &out, 0, nullptr);
            ASSERT_EQ(st, model.count(k) ? api::OK : REFS_NOT_FOUND);
            if (!st) {
                EXPECT_EQ(ValueOf(out.View()), model[k]);
            }
        }
        }
        // Comparing the counts after each step catches a wrong insert or delete at the operation
        // that caused it, not only in the final walk.
        ASSERT_EQ(static_cast<CmsAvlTable*>(t)->Rows().Count(), model.size());
    }
    // Stepping from the first row visits the model's order.
    CmsTablePosition pos{};
    CmsRow row{};
    std::vector<uint64_t> seen;
    // The position filled by FindAt carries the place from one step to the next, so the steps pass
    // an empty row as key. Any nonzero status ends the loop, and the comparison below then shows
    // whether it ended too early.
    for (api::status_t st = t->FindAt(&tr, {}, REFS_FIND_FIRST, &row, nullptr, &pos); !st;
         st = t->GetNextFrom(&tr, {}, REFS_STEP_FORWARD, &row, nullptr, &pos))
        seen.push_back(api::GetLe64(row.key));
    std::vector<uint64_t> want;
    for (auto& [k, v] : model) want.push_back(k);
    EXPECT_EQ(seen, want);
    ASSERT_EQ(t->GetLastRow(&tr, &out), api::OK);
    EXPECT_EQ(api::GetLe64(out.View().key), model.rbegin()->first);
    EXPECT_EQ(t->EnsureEmpty(&tr), REFS_NOT_EMPTY);
    t->Release();   // frees its rows
}

TEST_F(RefsMemTable, EdgeCases) {
    const Bytes schema = Schema(1, 0xFFFFFFFF, 0);
    CmsAvlTable t(&mm, schema.data());
    CmsRowBuffer out(&mm);
    // An empty table has no last row, which is reported as not found, while being empty is exactly
    // what EnsureEmpty accepts.
    EXPECT_EQ(t.GetLastRow(&tr, &out), REFS_NOT_FOUND);
    EXPECT_EQ(t.EnsureEmpty(&tr), api::OK);
    EXPECT_EQ(t.WriteRootData(&tr, nullptr, 0, 0), REFS_NOT_SUPPORTED);
    EXPECT_EQ(t.Flush(&tr, 0, nullptr), api::ERR_NOTSUPPORTED);
    EXPECT_EQ(t.QueryState(&tr), api::ERR_NOTSUPPORTED);
    EXPECT_TRUE(t.IsSameTable(&t));
    // The values are twice their keys, which is what later identifies the record of key 20 by its
    // value 40.
    for (uint64_t k : {10, 20, 30}) ASSERT_EQ(t.Insert(&tr, Row(U64(k), U64(k * 2)), 0, 0, nullptr, nullptr), api::OK);
    EXPECT_EQ(t.Insert(&tr, Row(U64(20), U64(1)), 0, 0, nullptr, nullptr), REFS_KEY_EXISTS);
    EXPECT_EQ(t.Rows().Count(), 3u);
    EXPECT_EQ(t.Insert(&tr, Row(Bytes(4), U64(1)), 0, 0, nullptr, nullptr), REFS_INVALID_PARAMETER);  // short key
    EXPECT_EQ(t.Rows().Count(), 3u);

    // A failed lookup whose key sorts before the remembered node steps onto it.
    struct Step {
        // Flags of 0 step backward. From 15, which is not stored, the step lands on 20 going
        // forward and on 10 going back. From 20, which is stored, the row itself is skipped and 10
        // comes next. Stepping past either end gives not found.
        uint64_t key;
        uint32_t flags;
        api::status_t status;
        uint64_t lands;
    } steps[] = {{15, REFS_STEP_FORWARD, api::OK, 20}, {15, 0, api::OK, 10}, {25, REFS_STEP_FORWARD, api::OK, 30},
                 {20, 0, api::OK, 10},  {30, REFS_STEP_FORWARD, REFS_NOT_FOUND, 0}, {5, 0, REFS_NOT_FOUND, 0},
                 {35, 0, api::OK, 30}};
    for (const Step& s : steps) {
        CmsTablePosition pos{};
        CmsRow row{};
        const Bytes key = U64(s.key);
        const api::status_t found = t.FindAt(&tr, Row(key, {}), 0, &row, nullptr, &pos);
        // Only multiples of 10 that are stored are probed besides the gaps, so this remainder
        // tells a hit from a miss. The step below runs in both cases, since a failed lookup still
        // leaves a usable position.
        EXPECT_EQ(found == api::OK, s.key % 10 == 0);
        ASSERT_EQ(t.GetNextFrom(&tr, Row(key, {}), s.flags, &row, nullptr, &pos), s.status) << s.key;
        if (!s.status) EXPECT_EQ(api::GetLe64(row.key), s.lands) << s.key;
        else EXPECT_EQ(pos.node, nullptr);
    }
    EXPECT_EQ(t.Rows().Step(REFS_STEP_FORWARD, nullptr, nullptr, nullptr), REFS_INVALID_PARAMETER);

    // Delete flag 1 unlinks without freeing: the record stays readable.
    uint8_t* kept = nullptr;
    const Bytes k20 = U64(20);
    // The caller now owns the unlinked node. The lookup below no longer finds the key, yet the
    // record's value can still be read through the returned pointer.
    ASSERT_EQ(t.Rows().Delete(&tr, t.schema, Row(k20, {}), REFS_DELETE_KEEP_NODE, &kept), api::OK);
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(api::GetLe64(RefsRowRecordRow(kept).value), 40u);
    EXPECT_EQ(t.Find(&tr, Row(k20, {}), &out, 0, nullptr), REFS_NOT_FOUND);
    // The record sits directly behind its AvlNode, so stepping back by one node gives the address
    // to free. Clear cannot do this, because the node is no longer linked into the tree.
    t.Rows().FreeNode(reinterpret_cast<AvlNode*>(kept) - 1);
    t.Rows().Clear();
    EXPECT_EQ(t.Rows().Count(), 0u);
}

TEST_F(RefsMemTable, BuiltInSchemaFindsRangesByAddress) {
    CmsAvlTable t(&mm, nullptr);
    uint8_t range[24];
    // The range starts at 100 and is 50 long, so it covers 100 up to but not including 150. The 7
    // at offset 16 identifies the row when it is found.
    api::PutLe64(range, 100);
    api::PutLe64(range + 8, 50);
    api::PutLe64(range + 16, 7);
    CmsRow r{};
    CmsRow::InitRange(&r, range, nullptr);
    ASSERT_EQ(t.Insert(&tr, r, 0, 0, nullptr, nullptr), api::OK);
    CmsRowBuffer out(&mm);
    // A search key is 16 bytes, the address followed by a length of 1, so a probe asks which range
    // holds that single address.
    auto probe = [](uint64_t a) {
        Bytes k = U64(a);
        const Bytes one = U64(1);
        k.insert(k.end(), one.begin(), one.end());
        return k;
    };
    // These are the first and last addresses of the range, and 99 and 150 below lie just outside.
    // Together they pin down both ends.
    for (uint64_t a : {100, 149}) {
        ASSERT_EQ(t.Find(&tr, Row(probe(a), {}), &out, 0, nullptr), api::OK) << a;
        EXPECT_EQ(api::GetLe64(out.View().value + 16), 7u);
    }
    for (uint64_t a : {99, 150}) EXPECT_EQ(t.Find(&tr, Row(probe(a), {}), &out, 0, nullptr), REFS_NOT_FOUND) << a;
    EXPECT_EQ(t.Find(&tr, Row(U64(120), {}), &out, 0, nullptr), REFS_INVALID_PARAMETER);   // too short to search
}

// Values in chunks behind the key header.
struct RefsChunks : RefsMemTable {
    static constexpr uint32_t kLimit = 128;
    // The schema bytes must be declared before the table, whose initializer takes their address.
    Bytes schema = Schema(1, kLimit, REFS_SCHEMA_KEY_HEADER);
    CmsAvlTable t{&mm, schema.data()};
    CmsRowBuffer out{&mm};
    // Chunk offsets and lengths in key order.
    std::vector<std::pair<uint32_t, uint32_t>> Chunks() {
        std::vector<std::pair<uint32_t, uint32_t>> p;
        CmsTablePosition pos{};
        CmsRow row{};
        // The stored key of a chunk begins with the total at 0 and the chunk's offset at 4, and
        // the caller's key follows at 8. Reading offset 4 and the value length is therefore enough
        // to describe how a value was cut.
        for (api::status_t st = t.FindAt(&tr, {}, REFS_FIND_FIRST, &row, nullptr, &pos); !st;
             st = t.GetNextFrom(&tr, {}, REFS_STEP_FORWARD, &row, nullptr, &pos))
            p.push_back({api::GetLe32(row.key + 4), row.valueLength});
        return p;
    }
};

TEST_F(RefsChunks, ChunkBoundaryFindAndFindAt) {
    const Bytes key = U64(5);
    // An 8-byte key behind the 8-byte header takes 16 of the 128 bytes, which leaves 112 for the
    // value in each chunk.
    const uint32_t one = kLimit - 16;   // limit - round8(key + 8)
    ASSERT_EQ(t.InsertRow(&tr, Row(key, Pattern(one, 1)), 0, 0, nullptr), api::OK);
    EXPECT_EQ(Chunks(), (std::vector<std::pair<uint32_t, uint32_t>>{{0, one}}));
    ASSERT_EQ(t.DeleteRow(&tr, Row(key, {}), 0), api::OK);
    EXPECT_EQ(t.Rows().Count(), 0u);

    // One byte over the room, 113 in place of 112, must give a second chunk holding only that byte
    // at offset 112.
    const Bytes big = Pattern(one + 1, 2);
    ASSERT_EQ(t.InsertRow(&tr, Row(key, big), 0, 0, nullptr), api::OK);
    EXPECT_EQ(Chunks(), (std::vector<std::pair<uint32_t, uint32_t>>{{0, one}, {one, 1}}));
    ASSERT_EQ(t.FindRow(&tr, Row(key, {}), &out, 0), api::OK);
    EXPECT_EQ(KeyOf(out.View()), key);
    EXPECT_EQ(ValueOf(out.View()), big);
    CmsRow row{};
    // FindRowAt points into the stored record, and a value spread over two chunks has no single
    // place to point to. FindRow can serve it because it joins the chunks in the caller's buffer.
    EXPECT_EQ(t.FindRowAt(&tr, Row(key, {}), 0, &row, nullptr, nullptr), REFS_NOT_SUPPORTED);
    // Stepping forward from 4 lands on the split value of key 5 and is refused for the same
    // reason. From 6 the next row is key 9, whose 20 bytes fit in one chunk.
    EXPECT_EQ(t.GetNextFromRow(&tr, Row(U64(4), {}), REFS_STEP_FORWARD, &row, nullptr), REFS_NOT_SUPPORTED);

    const Bytes other = U64(9), small = Pattern(20, 3);
    ASSERT_EQ(t.InsertRow(&tr, Row(other, small), 0, 0, nullptr), api::OK);
    ASSERT_EQ(t.FindRowAt(&tr, Row(other, {}), 0, &row, nullptr, nullptr), api::OK);
    EXPECT_EQ(KeyOf(row), other);
    EXPECT_EQ(ValueOf(row), small);
    ASSERT_EQ(t.GetNextFromRow(&tr, Row(U64(6), {}), REFS_STEP_FORWARD, &row, nullptr), api::OK);
    EXPECT_EQ(KeyOf(row), other);
}

TEST_F(RefsChunks, InsertDeleteUpdateRules) {
    // No room for the key: refused before the table is touched.
    const Bytes longKey = Pattern(kLimit - 8, 4);
    EXPECT_EQ(t.InsertRow(&tr, Row(longKey, Pattern(3, 1)), 0, 0, nullptr), REFS_NOT_SUPPORTED);
    // A key whose padded header fills the limit would never finish a value.
    const Bytes paddedKey = Pattern(kLimit - 10, 4);
    EXPECT_EQ(t.InsertRow(&tr, Row(paddedKey, Pattern(3, 1)), 0, 0, nullptr), REFS_NOT_SUPPORTED);
    EXPECT_EQ(t.Rows().Count(), 0u);

    // Three chunks and more: every chunk goes.
    const Bytes key = U64(1), huge = Pattern(400, 5);
    ASSERT_EQ(t.InsertRow(&tr, Row(key, huge), 0, 0, nullptr), api::OK);
    // 400 bytes at 112 per chunk are three full chunks, 336 bytes, and a fourth with the remaining
    // 64.
    EXPECT_EQ(t.Rows().Count(), 4u);
    ASSERT_EQ(t.FindRow(&tr, Row(key, {}), &out, 0), api::OK);
    EXPECT_EQ(ValueOf(out.View()), huge);
    ASSERT_EQ(t.DeleteRow(&tr, Row(key, {}), 0), api::OK);
    EXPECT_EQ(t.Rows().Count(), 0u);
    EXPECT_EQ(t.DeleteRow(&tr, Row(key, {}), 0), REFS_NOT_FOUND);

    // Same length: in place; another length: all chunks replaced.
    const uint8_t* first = nullptr;
    ASSERT_EQ(t.InsertRow(&tr, Row(key, Pattern(40, 6)), 0, 0, &first), api::OK);
    ASSERT_EQ(t.UpdateRow(&tr, Row(key, Pattern(40, 7))), api::OK);
    CmsRow row{};
    CmsNodeRef ref{};
    ASSERT_EQ(t.FindRowAt(&tr, Row(key, {}), 0, &row, &ref, nullptr), api::OK);
    // The address returned by the insert is still the address of the row after the update, so the
    // 40 bytes were overwritten where they lay.
    EXPECT_EQ(ref.row, first);
    EXPECT_EQ(ValueOf(row), Pattern(40, 7));
    ASSERT_EQ(t.UpdateRow(&tr, Row(key, Pattern(300, 8))), api::OK);
    // 300 bytes are cut into 112, 112 and 76. The count of three also shows that the old single
    // chunk is gone; the shrink to 8 bytes below must likewise leave one row.
    EXPECT_EQ(t.Rows().Count(), 3u);
    ASSERT_EQ(t.FindRow(&tr, Row(key, {}), &out, 0), api::OK);
    EXPECT_EQ(ValueOf(out.View()), Pattern(300, 8));
    ASSERT_EQ(t.UpdateRow(&tr, Row(key, Pattern(8, 9))), api::OK);
    EXPECT_EQ(t.Rows().Count(), 1u);

    // A key at the start of its value: the first chunk runs the key into it.
    Bytes joined = Pattern(200, 10);
    // The key is written over the first eight bytes of the value, so key and value share the same
    // memory when the row is inserted. The 200 bytes need two chunks, and only the first can hold
    // the shared bytes.
    api::PutLe64(joined.data(), 77);
    ASSERT_EQ(t.InsertRow(&tr, {8, joined.data(), 200, joined.data()}, 0, 0, nullptr), api::OK);
    ASSERT_EQ(t.FindRow(&tr, Row(U64(77), {}), &out, 0), api::OK);
    EXPECT_EQ(ValueOf(out.View()), joined);

    // An empty value is one row, and the zeroed tail ends the last chunk only.
    const Bytes empty = U64(50);
    // A value of length 0 still has to leave a row behind, or the key could not be found
    // afterwards.
    ASSERT_EQ(t.InsertRow(&tr, Row(empty, {}), 0, 0, nullptr), api::OK);
    ASSERT_EQ(t.FindRow(&tr, Row(empty, {}), &out, 0), api::OK);
    EXPECT_EQ(out.View().valueLength, 0u);
    Bytes tailed = Pattern(150, 11);
    // The 150 bytes are cut into 112 and 38, and the 20 zeros cover bytes 130 to 149 in the second
    // chunk. Applied to the first chunk as well, they would wrongly clear bytes 92 to 111.
    ASSERT_EQ(t.InsertRow(&tr, Row(U64(60), tailed), 0, 20, nullptr), api::OK);
    std::fill(tailed.end() - 20, tailed.end(), 0);
    ASSERT_EQ(t.FindRow(&tr, Row(U64(60), {}), &out, 0), api::OK);
    EXPECT_EQ(ValueOf(out.View()), tailed);
}

// Chunks stored as another writer left them: reading refuses a chunk that
// ends past the total or misses one (making no room for a total the chunks
// do not fill), and deleting follows the stored sizes.
TEST_F(RefsChunks, StoredChunksAreReadAndDeletedAsTheyLie) {
    struct Chunk {
        uint32_t total, offset, length;
    };
    // The lengths decide the outcome: 8 + 24 + 8 = 40 fills its total, 16 + 8 = 24 runs past 20,
    // and 16 falls short of 30. The last total is 1 GiB with only 24 bytes present.
    struct Case {
        const char* what;
        std::vector<Chunk> chunks;
        api::status_t read;
    } cases[] = {
        {"uneven chunks", {{40, 0, 8}, {40, 8, 24}, {40, 32, 8}}, api::OK},
        {"past the total", {{20, 0, 16}, {20, 16, 8}}, REFS_DISK_CORRUPT},
        {"a chunk missing", {{30, 0, 16}}, REFS_NOT_FOUND},
        // A damaged total: nothing is made room for before pieces fill it.
        {"a total no chunks fill", {{0x40000000, 0, 16}, {0x40000000, 16, 8}}, REFS_NOT_FOUND},
    };
    const Bytes key = U64(3);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (const Chunk& ch : c.chunks) {
            Bytes k(16);
            api::PutLe32(k.data(), ch.total);
            api::PutLe32(k.data() + 4, ch.offset);
            std::copy(key.begin(), key.end(), k.begin() + 8);
            const Bytes v = Pattern(ch.length, static_cast<uint8_t>(ch.offset));
            // Insert stores the row as given, with the hand-made header in its key. InsertRow
            // would cut the value by its own rule and could not produce these layouts.
            ASSERT_EQ(t.Insert(&tr, Row(k, v), 0, 0, nullptr, nullptr), api::OK);
        }
        EXPECT_EQ(t.FindRow(&tr, Row(key, {}), &out, 0), c.read);
        // The one buffer serves all cases, so its capacity stays small only if none of them, the 1
        // GiB total included, made it grow to the claimed size.
        EXPECT_LT(out.Capacity(), 4096u);
        if (c.read == api::OK) {
            Bytes whole;
            for (const Chunk& ch : c.chunks) {
                const Bytes v = Pattern(ch.length, static_cast<uint8_t>(ch.offset));
                whole.insert(whole.end(), v.begin(), v.end());
            }
            EXPECT_EQ(ValueOf(out.View()), whole);
            ASSERT_EQ(t.DeleteRow(&tr, Row(key, {}), 0), api::OK);
        }
        // The cases share key 3, so chunks left over from a refused read would mix with those of
        // the next case.
        t.Rows().Clear();
    }
    // Three uneven chunks: every one goes, none other.
    ASSERT_EQ(t.InsertRow(&tr, Row(U64(9), Pattern(10, 1)), 0, 0, nullptr), api::OK);
    for (const Chunk& ch : cases[0].chunks) {
        Bytes k(16);
        api::PutLe32(k.data(), ch.total);
        api::PutLe32(k.data() + 4, ch.offset);
        std::copy(key.begin(), key.end(), k.begin() + 8);
        ASSERT_EQ(t.Insert(&tr, Row(k, Pattern(ch.length, 0)), 0, 0, nullptr, nullptr), api::OK);
    }
    ASSERT_EQ(t.DeleteRow(&tr, Row(key, {}), 0), api::OK);
    EXPECT_EQ(Chunks(), (std::vector<std::pair<uint32_t, uint32_t>>{{0, 10}}));
}

TEST_F(RefsChunks, ReadNextDeliversWholeValuesOnly) {
    std::map<uint64_t, Bytes> model;
    for (uint64_t k = 1; k <= 6; ++k) {
        // The values are 60 to 360 bytes long, so key 10 fits in one chunk while the others need
        // two to four, and the walk has to join them before returning a row.
        model[k * 10] = Pattern(static_cast<uint32_t>(k * 60), static_cast<uint8_t>(k));
        ASSERT_EQ(t.InsertRow(&tr, Row(U64(k * 10), model[k * 10]), 0, 0, nullptr), api::OK);
    }
    CmsMatchAllCursor cursor(&mm);
    const Bytes start = U64(0);
    // The cursor borrows the start key, so the bytes must stay alive as long as the cursor is
    // used. Zero sorts before all stored keys.
    cursor.start = {8, start.data()};
    // Flags of 0 name no direction and are refused; the walk below starts normally on the same
    // cursor.
    EXPECT_EQ(t.ReadNext(&tr, &cursor, 0, &out, false), REFS_INVALID_PARAMETER);
    std::map<uint64_t, Bytes> seen;
    api::status_t st;
    // The loop ends on any status other than OK, so the check after it must see the end-of-walk
    // status to tell a finished walk from a failed one.
    while ((st = t.ReadNext(&tr, &cursor, REFS_READ_FORWARD | REFS_READ_CONTINUE, &out, false)) == api::OK) {
        ASSERT_EQ(out.View().keyLength, 8u);
        seen[api::GetLe64(out.View().key)] = ValueOf(out.View());
    }
    EXPECT_EQ(st, REFS_END_OF_WALK);
    EXPECT_EQ(seen, model);

    // Backward from the top, and with the header kept.
    CmsMatchAllCursor back(&mm);
    const Bytes top = U64(1000);
    back.start = {8, top.data()};
    std::vector<uint64_t> order;
    while (t.ReadNext(&tr, &back, REFS_READ_BACKWARD | REFS_READ_CONTINUE, &out, true) == api::OK)
        order.push_back(api::GetLe64(out.View().key));
    // Keys 20 to 60 own several chunks each, and a backward walk meets the last chunk first. Each
    // key must still appear once.
    EXPECT_EQ(order, (std::vector<uint64_t>{60, 50, 40, 30, 20, 10}));
}

TEST_F(RefsMemTable, CursorRecordInlineUpTo80Bytes) {
    const Bytes schema = Schema(5, 0xFFFFFFFF, 0);   // names: any key length
    CmsAvlTable t(&mm, schema.data());
    CmsRowBuffer out(&mm);
    struct Case {
        uint32_t keyBytes;
        // A name has no fixed length, so the record size can be steered exactly: 16 + 64 = 80
        // still fits the cursor's own area, and 16 + 72 = 88 is the next size that needs a
        // separate buffer.
        bool inlineArea;
    } cases[] = {{64, true}, {72, false}};   // records of 80 and 88 bytes
    for (const Case& c : cases) {
        const Bytes name = Pattern(c.keyBytes, 1);
        ASSERT_EQ(t.Insert(&tr, Row(name, {}), 0, 0, nullptr, nullptr), api::OK);
        CmsMatchAllCursor cursor(&mm);
        // The start key is the stored name itself, so the first read includes the row equal to the
        // start.
        cursor.start = {c.keyBytes, name.data()};
        ASSERT_EQ(t.ReadNext(&tr, &cursor, REFS_READ_FORWARD, &out, false), api::OK);
        EXPECT_EQ(KeyOf(out.View()), name);
        EXPECT_EQ(cursor.rowCopy == cursor.rowInline, c.inlineArea) << c.keyBytes;
        EXPECT_EQ(cursor.recordBytes, 16 + c.keyBytes);
    }
}

} // namespace

namespace {

TEST_F(RefsMemTable, OpenCursorsRowCopiesAndAuxRows) {
    CmsAvlTable a(&mm, nullptr), b(&mm, nullptr);
    CmsMatchAllCursor c1(&mm), c2(&mm), c3(&mm);
    c1.table = &a;
    c2.table = &a;
    c3.table = &b;
    for (CmsTableCursor* c : {&c1, &c2, &c3}) tr.TrackCursor(c);
    EXPECT_EQ(tr.OpenCursorCount(), 3u);
    // The second argument is the cursor to spare: c2 is closed, c1 stays open although it is on
    // the same table, and c3 belongs to another table. That leaves two.
    tr.CloseCursorsOnTable(&a, &c1);
    EXPECT_EQ(tr.OpenCursorCount(), 2u);
    // A link pointing to itself means the cursor is in no list.
    EXPECT_EQ(c2.link.next, &c2.link);
    {
        CmsMatchAllCursor gone(&mm);
        tr.TrackCursor(&gone);
        EXPECT_EQ(tr.OpenCursorCount(), 3u);
    }
    EXPECT_EQ(tr.OpenCursorCount(), 2u);   // a destroyed cursor left the list
    tr.ResetOperation();
    EXPECT_EQ(tr.OpenCursorCount(), 0u);

    // The whole record, flags kept, in a buffer of its own past 80 bytes.
    const Bytes key = U64(3), value = Pattern(150, 4);
    // The record takes 16 + 8 + 152 = 176 bytes, well past the 80 that fit inside the cursor.
    Bytes rec(RefsRowRecordSize(Row(key, value), false));
    RefsBuildRowRecord(Row(key, value), false, 0, 0x0200, rec.data());
    c1.current = rec.data();
    ASSERT_EQ(tr.CopyCursorRow(&c1, &a, 0), api::OK);
    EXPECT_NE(c1.rowCopy, c1.rowInline);
    // Comparing raw bytes covers the header too, so the 0x0200 flag must arrive unchanged.
    EXPECT_EQ(Bytes(c1.rowCopy, c1.rowCopy + rec.size()), rec);
    EXPECT_EQ(ValueOf(c1.view), value);
    EXPECT_EQ(KeyOf(c1.view), key);

    // The auxiliary row set lives for the operation.
    ASSERT_EQ(tr.CreateAuxRowSet(), api::OK);
    ASSERT_NE(tr.AuxRowSet(), nullptr);
    uint8_t range[24] = {};
    CmsRow r{};
    CmsRow::InitRange(&r, range, nullptr);
    ASSERT_EQ(tr.AuxRowSet()->Insert(&tr, RefsInMemorySchema(), r, 0, nullptr, nullptr), api::OK);
    EXPECT_EQ(tr.AuxRowSet()->Count(), 1u);
    tr.ResetOperation();
    EXPECT_EQ(tr.AuxRowSet(), nullptr);
}

} // namespace

namespace {

// A walk that deletes every row it is handed resumes from its own copy of
// the row and still meets every row once, in order, both ways.
TEST_F(RefsMemTable, CursorWalkSurvivesDeletions) {
    const Bytes schema = Schema(1, 0xFFFFFFFF, 0);
    for (uint32_t direction : {REFS_READ_FORWARD, REFS_READ_BACKWARD}) {
        // The table is built anew for each direction, because the walk below empties it.
        CmsAvlTable t(&mm, schema.data());
        std::vector<uint64_t> want;
        for (uint64_t k = 1; k <= 40; ++k) {
            ASSERT_EQ(t.Insert(&tr, Row(U64(k * 3), U64(k)), 0, 0, nullptr, nullptr), api::OK);
            want.push_back(k * 3);
        }
        if (direction == REFS_READ_BACKWARD) std::reverse(want.begin(), want.end());
        CmsMatchAllCursor cursor(&mm);
        const Bytes start = U64(direction == REFS_READ_FORWARD ? 0 : 1000);
        cursor.start = {8, start.data()};
        CmsRowBuffer out(&mm);
        std::vector<uint64_t> seen;
        while (t.ReadNext(&tr, &cursor, direction | REFS_READ_CONTINUE, &out, false) == api::OK) {
            // The key is copied out before the delete, so neither the delete nor the record of
            // what was seen depends on memory the table may give back.
            const Bytes key = KeyOf(out.View());
            seen.push_back(api::GetLe64(key.data()));
            // The row the cursor has just returned disappears here, so the next read cannot step
            // from its node and has to find its place again by key.
            ASSERT_EQ(t.Delete(&tr, Row(key, {}), 0), api::OK);
        }
        EXPECT_EQ(seen, want);
        EXPECT_EQ(t.Rows().Count(), 0u);
    }
}

} // namespace

namespace {

TEST_F(RefsMemTable, HolderDropsRowSets) {
    // Only the addresses of these integers matter, as the identities under which the holder looks
    // up its row sets.
    int objects[2];
    CmsRowSetHolder holder{};
    for (int i = 0; i < 2; ++i) {
        // The row set is built in memory from the manager because the drop below, told to free,
        // returns it to that same manager. A local object could not be handed over this way.
        void* p = mm.Alloc(sizeof(CmsAvlRows), api::MEM_ZERO);
        ASSERT_NE(p, nullptr);
        auto* rows = ::new (p) CmsAvlRows(&mm);
        uint8_t range[24] = {};
        api::PutLe64(range, 10 * i + 1);
        CmsRow r{};
        CmsRow::InitRange(&r, range, nullptr);
        ASSERT_EQ(rows->Insert(&tr, RefsInMemorySchema(), r, 0, nullptr, nullptr), api::OK);
        holder.pairs[i] = {&objects[i], rows};
    }
    holder.count = 2;
    // The pointer is saved because dropping the first pair moves this one to slot 0, where it must
    // be found unchanged.
    CmsAvlRows* second = holder.pairs[1].rows;
    RefsDropCachedRowSet(&holder, &objects[1], false, &mm);   // cleared, kept
    EXPECT_EQ(holder.count, 2u);
    EXPECT_EQ(second->Count(), 0u);
    RefsDropCachedRowSet(&holder, &objects[0], true, &mm);    // freed; the later pair moves up
    EXPECT_EQ(holder.count, 1u);
    EXPECT_EQ(holder.pairs[0].object, &objects[1]);
    EXPECT_EQ(holder.pairs[0].rows, second);
    // This was the last pair, so nothing moves up and the vacated slot must be null.
    RefsDropCachedRowSet(&holder, &objects[1], true, &mm);
    EXPECT_EQ(holder.count, 0u);
    EXPECT_EQ(holder.pairs[0].rows, nullptr);
}

TEST_F(RefsMemTable, MatchAllOverAnEmptyTableEndsTheWalk) {
    const Bytes schema = Schema(1, 0xFFFFFFFF, 0);
    CmsAvlTable t(&mm, schema.data());
    CmsRowBuffer out(&mm);
    for (uint32_t direction : {REFS_READ_FORWARD, REFS_READ_BACKWARD}) {
        CmsMatchAllCursor cursor(&mm);
        const Bytes start = U64(0);
        cursor.start = {8, start.data()};
        // An empty table ends the walk at the first read, with the end-of-walk status and not the
        // not-found status that GetLastRow gives for the same table.
        EXPECT_EQ(t.ReadNext(&tr, &cursor, direction, &out, false), REFS_END_OF_WALK) << direction;
    }
}

// Row changes of an in-memory table recorded as undo records (4 insert, 2
// delete, 7 update; data: the key, then the old value); rollback puts the
// rows back through the table's own row operations.
class UndoneTable final : public CmsUndoOwner {
public:
    UndoneTable(api::IMemoryManager* mm, CmsTable* table) : CmsUndoOwner(mm), m_table(table) {}
    // The change is already in the table when its record is made, so a commit has nothing left to
    // do.
    api::status_t CommitUndo(CmsTrCtx*, CmsUndoRecord*) override { return api::OK; }
    api::status_t RollbackUndo(CmsTrCtx* tr, CmsUndoRecord* r) override {
        // The first eight bytes are the key and the rest is the old value. The record of an insert
        // is exactly eight bytes long, so its old value is empty and goes unused.
        const Bytes key(r->data, r->data + 8), old(r->data + 8, r->data + r->length);
        switch (r->type) {
        // The reversals call the table directly and not Change, which would push new undo records
        // while old ones are being rolled back.
        case 4: return m_table->Delete(tr, Row(key, {}), 0);
        case 2: return m_table->Insert(tr, Row(key, old), 0, 0, nullptr, nullptr);
        case 7: return m_table->Update(tr, Row(key, old));
        default: return api::ERR_INVALIDARG;
        }
    }
    api::status_t Change(CmsTrCtx* tr, uint32_t type, uint64_t k, const Bytes& value) {
        const Bytes key = U64(k);
        CmsRowBuffer old(GetMemoryManager());
        Bytes data = key;
        // The old value must be read before the change destroys it. If the key is missing, only
        // the key is collected, but then the delete or update fails too and no record is made.
        if (type != 4 && m_table->Find(tr, Row(key, {}), &old, 0, nullptr) == api::OK)
            data.insert(data.end(), old.View().value, old.View().value + old.View().valueLength);
        api::status_t st;
        switch (type) {
        case 4: st = m_table->Insert(tr, Row(key, value), 0, 0, nullptr, nullptr); break;
        case 2: st = m_table->Delete(tr, Row(key, {}), 0); break;
        default: st = m_table->Update(tr, Row(key, value)); break;
        }
        // A refused change leaves no undo record and does not touch the counter. Otherwise
        // rollback would, for example, delete a row that an earlier insert had put there.
        if (st) return st;
        CmsUndoRecord* r = tr->NewUndoRecord(this, type, uint32_t(data.size()), 0);
        if (!r) return api::ERR_NOMEMORY;
        tr->PushUndoRecord(r, nullptr, data.data());
        // The counter grows by one per recorded change, which gives the rollbacks a number to
        // restore besides the rows.
        tr->reservation += 1;
        return api::OK;
    }

private:
    CmsTable* m_table;
};

std::map<uint64_t, Bytes> Contents(CmsTrCtx* tr, CmsTable* t) {
    std::map<uint64_t, Bytes> rows;
    CmsTablePosition pos{};
    CmsRow row{};
    for (api::status_t st = t->FindAt(tr, {}, REFS_FIND_FIRST, &row, nullptr, &pos); !st;
         st = t->GetNextFrom(tr, {}, REFS_STEP_FORWARD, &row, nullptr, &pos))
        rows[api::GetLe64(row.key)] = ValueOf(row);
    return rows;
}

// Random inserts, deletes and updates inside nested savepoints: a rollback
// gives back the rows, the row count and the reservation counter exactly; a
// release keeps the work in the enclosing scope, whose rollback (or the
// transaction's End) still takes it back, and only Commit makes it stay.
TEST_F(RefsMemTable, SavepointsRollBackRowsExactly) {
    const Bytes schema = Schema(1, 0xFFFFFFFF, 0);
    CmsAvlTable table(&mm, schema.data());
    UndoneTable owner(&mm, &table);
    std::mt19937 rng(11);
    auto work = [&](int ops) {
        for (int i = 0; i < ops; ++i) {
            const uint32_t type = std::array<uint32_t, 3>{4, 2, 7}[rng() % 3];
            // With 48 keys, the same row is often changed several times in one scope, so the undo
            // records must be applied newest first to arrive at the right value. Refused changes
            // are expected and pass the check below.
            const api::status_t st = owner.Change(&tr, type, rng() % 48, Pattern(rng() % 40, uint8_t(rng())));
            ASSERT_TRUE(st == api::OK || st == REFS_KEY_EXISTS || st == REFS_NOT_FOUND) << std::hex << st;
        }
    };
    const size_t rounds = testsupport::Entries(200, 20);
    for (size_t round = 0; round < rounds; ++round) {
        const auto before = Contents(&tr, &table);
        // The counter is read afresh in each round, because what earlier rounds left in it is not
        // part of this comparison.
        const uint64_t reservation = tr.reservation;
        CmsSavepoint* outer = tr.CreateSavepoint(round % 2 == 0);
        ASSERT_TRUE(outer);
        work(10);
        const auto middle = Contents(&tr, &table);
        const uint64_t middleReservation = tr.reservation;
        CmsSavepoint* inner = tr.CreateSavepoint(false);
        ASSERT_TRUE(inner);
        work(10);
        const bool innerUndone = rng() % 2;
        if (innerUndone) {
            // Only the second batch of work is taken back. The first ten operations belong to the
            // outer savepoint and must still be in the table.
            ASSERT_EQ(tr.RollbackToSavepoint(inner), api::OK);
            ASSERT_EQ(Contents(&tr, &table), middle) << round;
            ASSERT_EQ(tr.reservation, middleReservation);
        } else {
            tr.ReleaseSavepoint(inner);
        }
        // These operations run in the outer scope after the inner one has closed, so undo records
        // lie on top of whatever the inner savepoint left.
        work(5);
        const auto after = Contents(&tr, &table);
        // A released inner savepoint's work belongs to the outer one: its
        // rollback goes back to its start either way.
        switch (rng() % 3) {
        case 0:
            // The transaction stays open after this, but with no work left in it, so an End in a
            // later round still returns to that round's own starting rows.
            ASSERT_EQ(tr.RollbackToSavepoint(outer), api::OK);
            ASSERT_EQ(Contents(&tr, &table), before) << round;
            ASSERT_EQ(table.Rows().Count(), before.size());
            ASSERT_EQ(tr.reservation, reservation);
            break;
        case 1: {
            // The growth of the counter in the scope is folded into the volume's.
            const uint64_t grown = tr.reservation - reservation, volume = tr.volumeReservation;
            // If twelve changes were recorded since the outer savepoint, the volume's counter
            // rises by 12 and the transaction's drops back to its value at the start of the scope.
            tr.ReleaseSavepoint(outer);
            ASSERT_EQ(tr.volumeReservation, volume + grown);
            ASSERT_EQ(tr.reservation, reservation);
            // Commit has to come before End, since End takes back whatever still has undo records.
            // The empty undo list shows that nothing is left for it.
            ASSERT_EQ(tr.Commit(), api::OK);
            ASSERT_EQ(tr.UndoHead(), nullptr);
            ASSERT_EQ(tr.End(), api::OK);
            ASSERT_EQ(Contents(&tr, &table), after) << round;
            break;
        }
        default: {
            // Released, then more work: End takes back the whole transaction.
            tr.ReleaseSavepoint(outer);
            // These changes belong to no savepoint. End must undo them first and then the released
            // work beneath them to reach the rows the round began with.
            work(8);
            ASSERT_EQ(tr.End(), api::OK);
            ASSERT_EQ(Contents(&tr, &table), before) << round;
            ASSERT_EQ(table.Rows().Count(), before.size());
        }
        }
    }
    ASSERT_EQ(tr.End(), api::OK);
}

} // namespace

// The schema list: built-in descriptions after loading, the merge with rows
// from disk, the writing of rows, and refused records.
#include <cstring>
#include <vector>
#include <gtest/gtest.h>
#include "api/byteorder.h"
#include "core/memmgr.h"
#include "fslib/refsschema.h"
#include "fslib/refsstatus.h"

namespace {

using Bytes = std::vector<uint8_t>;
using namespace VORN;

// The on-disk schema table: rows recorded, an answer to give.
struct Store : CmsSchemaRowStore {
    // The row is recorded before the answer is given, so a refused insert still adds to rows.
    // Tests can therefore count attempts as well as successes.
    api::status_t Insert(CmsTransactionCore*, uint32_t id, const uint8_t* record, uint32_t length,
                         uint32_t flags) override {
        rows.push_back({id, flags, Bytes(record, record + length)});
        return answer;
    }
    struct Row {
        uint32_t id, flags;
        Bytes value;
    };
    std::vector<Row> rows;
    api::status_t answer = api::OK;
};

// Member order matters here: tr and list take the addresses of mm and volume, so those two are
// declared first and destroyed last. volume.memMgr is filled in only by SetUp, after all the
// constructors have run.
struct RefsSchema : ::testing::Test {
    void SetUp() override {
        volume.memMgr = &mm;
        list.SetStore(&store);
    }
    // Builds an 80-byte record: total size at 0, descriptor offset 24 at 4, then a descriptor of
    // 56 bytes, which ends exactly at 24 + 56 = 80. The arguments land at descriptor offsets 4
    // (keyType), 24 (fixedRoot), 36 (nodeSize) and 44 (flags).
    static Bytes Record(uint32_t keyType, uint32_t nodeSize, uint32_t flags, uint32_t fixedRoot = 0) {
        Bytes r(80, 0);
        api::PutLe32(r.data(), 80);
        api::PutLe32(r.data() + 4, 24);
        api::PutLe32(r.data() + 24, 56);
        api::PutLe32(r.data() + 28, keyType);
        api::PutLe32(r.data() + 48, fixedRoot);
        api::PutLe32(r.data() + 60, nodeSize);
        api::PutLe32(r.data() + 64, 8);
        api::PutLe32(r.data() + 68, flags);
        return r;
    }
    // Offsets count from the descriptor, not from the record: Word(id, 4) reads record byte 28.
    // Use it for ids already in the list, as Find returns nullptr for others.
    uint32_t Word(uint32_t id, uint32_t at) { return RefsSchemaWord(list.Find(id), at); }
    core::TMemMgr mm{nullptr, 0};
    CmsVolumeIo volume;
    CmsTransactionCore tr{&mm, &volume};
    Store store;
    CmsSchemaTable list{&mm, &volume};
};

TEST_F(RefsSchema, LoadFilesTheSystemSchemas) {
    ASSERT_EQ(list.Load(&tr), api::OK);
    EXPECT_TRUE(list.flags & CmsSchemaTable::kUnsaved);
    EXPECT_TRUE(store.rows.empty());
    ASSERT_EQ(list.Count(), 17u);
    // Strictly rising ids prove both the order and the absence of duplicates. Writing i + 1 <
    // Count() keeps the unsigned bound from wrapping on an empty list.
    for (uint32_t i = 0; i + 1 < list.Count(); ++i) EXPECT_LT(list.At(i).id, list.At(i + 1).id);
    for (uint32_t i = 0; i < list.Count(); ++i) {
        const uint8_t* r = list.At(i).record;
        EXPECT_EQ(api::GetLe32(r), 80u);
        EXPECT_EQ(api::GetLe32(r + 4), 24u);
        EXPECT_EQ(RefsSchemaWord(r, 12), list.At(i).id);
        EXPECT_EQ(RefsSchemaWord(r, 16), list.At(i).id);
        EXPECT_EQ(RefsSchemaWord(r, 36), 16384u);
        EXPECT_EQ(RefsSchemaWord(r, 48), 1u);
        EXPECT_EQ(api::GetLe16(r + 24 + 52), 75u);
    }
    EXPECT_EQ(Word(0xE060, 24), 3480u);          // 85 % of a 4 KiB cluster, down to 8
    EXPECT_EQ(Word(0xE060, 40), 4096u);          // a quarter node
    EXPECT_EQ(Word(4, 40), 0xFFFFFFFFu);         // no limit
    EXPECT_EQ(Word(0xE050, 4), 11u);             // flag 4: key type 11, flag 2, D+20 0
    EXPECT_EQ(Word(0xE050, 44), 6u);
    EXPECT_EQ(Word(0xE0F0, 44), 0xEu);
    EXPECT_EQ(Word(6, 20), 0xFFFFFFFFu);
    EXPECT_EQ(api::GetLe16(list.Find(0xE010) + 24 + 8), 0xE010u);
    EXPECT_EQ(Word(0xE0C0, 44), 0x500u);
    EXPECT_EQ(Word(0xE090, 32), 256u);

    // 64 KiB clusters: the node size and the root of the schema table follow.
    CmsVolumeIo big;
    big.memMgr = &mm;
    big.clusterShift = 16;
    big.nodeBytes = 65536;
    CmsSchemaTable other(&mm, &big);
    ASSERT_EQ(other.Load(&tr), api::OK);
    // 85 % of 65536 is 55705.6, and rounding down to a multiple of 8 gives 55704. tr was built on
    // the other volume, so the figures come from the volume handed to the table.
    EXPECT_EQ(RefsSchemaWord(other.Find(0xE060), 24), 55704u);
    EXPECT_EQ(RefsSchemaWord(other.Find(0xE0D0), 36), 65536u);
    EXPECT_EQ(RefsSchemaWord(other.Find(0xE0D0), 40), 16384u);
}

TEST_F(RefsSchema, BuiltinsDiskRowsAndGrowth) {
    ASSERT_EQ(list.Load(&tr), api::OK);
    list.AddBuiltins(&tr);
    ASSERT_EQ(list.Count(), 24u);
    EXPECT_EQ(Word(0x120, 4), 11u);
    EXPECT_EQ(Word(0x170, 44), 9u);
    EXPECT_EQ(Word(0x150, 32), 512u);
    std::vector<Bytes> before;
    // The bytes are copied rather than the pointers kept, so a second AddBuiltins that rewrote a
    // record in place would be noticed.
    for (uint32_t i = 0; i < list.Count(); ++i) before.emplace_back(list.At(i).record, list.At(i).record + 80);
    list.AddBuiltins(&tr);
    ASSERT_EQ(list.Count(), 24u);
    for (uint32_t i = 0; i < list.Count(); ++i)
        EXPECT_EQ(Bytes(list.At(i).record, list.At(i).record + 80), before[i]) << i;

    // A disk row for a built-in id keeps the built-in; an unknown id is added.
    uint8_t key[4];
    api::PutLe32(key, 0xE0C0);
    // Key type 3 differs from the built-in's 10 at 0xE0C0, so reading that word back tells which
    // of the two records was kept.
    const Bytes other = Record(3, 2, 0x10);
    EXPECT_EQ(list.AddDiskRow(&tr, key, 4, other.data(), other.size()), api::OK);
    EXPECT_EQ(Word(0xE0C0, 4), 10u);
    api::PutLe32(key, 0x9000);
    EXPECT_EQ(list.AddDiskRow(&tr, key, 4, other.data(), other.size()), api::OK);
    EXPECT_EQ(Word(0x9000, 4), 3u);
    EXPECT_EQ(list.AddDiskRow(&tr, key, 3, other.data(), other.size()), REFS_DISK_CORRUPT);
    EXPECT_TRUE(store.rows.empty());

    // Three entries in room for four: the array grows to eight first.
    CmsSchemaTable fresh(&mm, &volume);
    // This table gets no store; with kUnsaved set, its records are filed without a row being
    // inserted.
    fresh.flags = CmsSchemaTable::kUnsaved;
    // The ids arrive out of order, so 20 has to go between 10 and 30. The later 5 goes to the
    // front, giving 5, 10, 20, 30.
    for (uint32_t id : {10u, 30u, 20u}) ASSERT_EQ(fresh.AddSchema(&tr, id, other.data(), 80), api::OK);
    EXPECT_EQ(fresh.Capacity(), 4u);
    ASSERT_EQ(fresh.AddSchema(&tr, 5, other.data(), 80), api::OK);
    EXPECT_EQ(fresh.Capacity(), 8u);
    EXPECT_EQ(fresh.At(0).id, 5u);
    EXPECT_EQ(fresh.At(3).id, 30u);
    // Adding a duplicate directly is an error, whereas AddDiskRow reports OK for an id that is
    // already filed.
    EXPECT_EQ(fresh.AddSchema(&tr, 20, other.data(), 80), REFS_NAME_COLLISION);
}

TEST_F(RefsSchema, RowsAreWrittenOnceSaved) {
    const Bytes r = Record(1, 2, 0);
    // Load was not called and kUnsaved is not set, so each accepted record goes to the store at
    // once.
    ASSERT_EQ(list.AddSchema(&tr, 0x300, r.data(), r.size()), api::OK);
    ASSERT_EQ(store.rows.size(), 1u);
    EXPECT_EQ(store.rows[0].id, 0x300u);
    EXPECT_EQ(store.rows[0].flags, 0x62u);
    EXPECT_EQ(store.rows[0].value.size(), 80u);
    EXPECT_EQ(api::GetLe32(store.rows[0].value.data() + 24 + 36), 16384u);   // as loaded
    store.answer = REFS_KEY_EXISTS;   // the row is there already: success
    EXPECT_EQ(list.AddSchema(&tr, 0x310, r.data(), r.size()), api::OK);
    store.answer = REFS_DISK_FULL;    // a failed insert leaves the list as it was
    EXPECT_EQ(list.AddSchema(&tr, 0x320, r.data(), r.size()), REFS_DISK_FULL);
    EXPECT_EQ(list.Count(), 2u);
    EXPECT_EQ(list.Find(0x320), nullptr);
    volume.readOnly = true;           // read-only: filed, never written
    EXPECT_EQ(list.AddSchema(&tr, 0x330, r.data(), r.size()), api::OK);
    // The three are 0x300, 0x310 and the refused 0x320; 0x330 never reached the store.
    EXPECT_EQ(store.rows.size(), 3u);
    // A record size that is no multiple of 8 is filed rounded up.
    Bytes odd = r;
    odd.resize(83, 0xEE);
    api::PutLe32(odd.data(), 83);
    ASSERT_EQ(list.AddSchema(&tr, 0x340, odd.data(), odd.size()), api::OK);
    EXPECT_EQ(api::GetLe32(list.Find(0x340)), 88u);
    // The input ended at byte 82, so byte 84 lies in the padding up to 88 and must be zero, not
    // 0xEE.
    EXPECT_EQ(list.Find(0x340)[84], 0u);
}

TEST_F(RefsSchema, RefusedRecords) {
    list.flags = CmsSchemaTable::kUnsaved;
    struct Case {
        const char* what;
        Bytes record;
        // The row length passed to AddSchema, kept apart from record.size() so that a case can
        // claim a shorter row than its buffer holds.
        uint32_t length;
    };
    Bytes bigSize = Record(1, 2, 0), farDescriptor = Record(1, 2, 0), nearDescriptor = Record(1, 2, 0);
    api::PutLe32(bigSize.data(), 81);
    // One byte too far: 25 + 56 = 81, past the 80-byte record.
    api::PutLe32(farDescriptor.data() + 4, 25);
    api::PutLe32(nearDescriptor.data() + 4, 4);
    const Case cases[] = {
        {"fixed root not a multiple of 8", Record(1, 2, 0, 12), 80},
        {"node size 0", Record(1, 0, 0), 80},
        {"node size of a cluster", Record(1, 4096, 0), 80},
        {"record larger than its row", bigSize, 80},
        {"descriptor past the record", farDescriptor, 80},
        {"descriptor over the header", nearDescriptor, 80},
        {"row shorter than a header", Record(1, 2, 0), 7},
    };
    for (const Case& c : cases)
        EXPECT_EQ(list.AddSchema(&tr, 0x400, c.record.data(), c.length), REFS_INVALID_PARAMETER) << c.what;
    EXPECT_EQ(list.Count(), 0u);
    // The id refused in every case above is now accepted, so the refusals left nothing behind. The
    // temporary record lives until the call has returned.
    EXPECT_EQ(list.AddSchema(&tr, 0x400, Record(1, 16384, 0).data(), 80), api::OK);
}

} // namespace

// ReFS v1 schema records: the built-in values, the record layout, the list
// fix-up, and the refusal of schemas whose tables could not be searched.
#include <gtest/gtest.h>
#include "refs1_test_util.h"

namespace {

using namespace refs1test;

TEST(Refs1Schema, BuiltInRecordsAsStored) {
    // Only the fields that differ between schemas; the lambda below supplies the others.
    struct Row {
        uint32_t id, keyType, recordType, field20, rootArea, rootData, extra, nodeSize, maxRow, flags;
    };
    // Compared by position with kRefs1StoreSchemas, so both lists must keep the same order. The
    // same holds for the file schemas.
    const Row store[] = {
        {0xE060, 2, 0, 0, 13920, 200, 0, 2, 8, 0},          {4, 1, 0, 0xFFFFFFFF, 0, 0, 0, 2, 0xFFFFFFFF, 0},
        {0xE010, 3, 0xE010, 0xFFFFFFFF, 0, 16, 0, 2, 8, 0x30}, {6, 3, 0xE020, 0xFFFFFFFF, 0, 16, 0, 2, 8, 0x30},
        {0xE030, 6, 0, 0xFFFFFFFF, 13920, 200, 0, 2, 8, 0}, {0xE040, 8, 0, 0, 13920, 200, 0, 2, 8, 0},
        {0xE050, 3, 0, 0, 256, 72, 256, 2, 8, 4},           {0xE070, 3, 0, 0, 0, 0, 0, 2, 0xFFFFFFFF, 0},
    };
    const Row files[] = {
        {0x130, 9, 1, 0, 13928, 192, 0, 16384, 4096, 0},   {0x110, 9, 1, 0, 800, 128, 240, 16384, 4096, 1},
        {0x120, 3, 1, 0, 352, 96, 0, 16384, 4096, 0xC},    {0x140, 1, 1, 0, 13928, 192, 0, 16384, 4096, 1},
        {0x150, 1, 1, 0, 13928, 192, 512, 16384, 4096, 0},
    };
    // Writes a descriptor as a record, compares each field at its offset, then reads it back. The
    // record is 80 bytes: a 24-byte head, whose bytes 8 to 23 are zero, and the 56-byte
    // descriptor.
    auto check = [](const CmsSchemaDesc1& d, const Row& r) {
        SCOPED_TRACE(r.id);
        uint8_t rec[80];
        RefsWriteSchemaRecord1(d, rec);
        EXPECT_EQ(api::GetLe32(rec), 80u);
        EXPECT_EQ(api::GetLe32(rec + 4), 24u);
        for (int i = 8; i < 24; ++i) EXPECT_EQ(rec[i], 0);
        const uint8_t* s = rec + 24;
        // Fourteen words of 4 bytes make up the 56 bytes named in the first. The id is stored
        // twice, and the last two words are the same in all the schemas tested.
        const uint32_t words[] = {56, r.keyType, r.recordType, r.id, r.id, r.field20, r.rootArea, r.rootData,
                                  r.extra, r.nodeSize, r.maxRow, r.flags, 1, 75};
        const uint32_t at[] = {0, 4, 8, 12, 16, 20, 24, 28, 32, 36, 40, 44, 48, 52};
        for (int i = 0; i < 14; ++i) EXPECT_EQ(api::GetLe32(s + at[i]), words[i]) << "offset " << at[i];
        CmsSchemaDesc1 back{};
        ASSERT_EQ(RefsReadSchemaRecord1(rec, 80, &back), api::OK);
        // The round trip must restore the whole struct byte for byte, not just the fields listed
        // above.
        EXPECT_EQ(std::memcmp(&back, &d, sizeof d), 0);
    };
    for (uint32_t i = 0; i < REFS1_STORE_SCHEMAS; ++i) check(kRefs1StoreSchemas[i], store[i]);
    for (uint32_t i = 0; i < REFS1_FILE_SCHEMAS; ++i) check(kRefs1FileSchemas[i], files[i]);
    check(kRefs1RangeMapSchema, {0, 3, 0, 0xFFFFFFFF, 0, 0, 0, 2, 0xFFFFFFFF, 0});
    check(kRefs1NodeCacheSchema, {0, 1, 0, 0xFFFFFFFF, 0, 0, 0, 2, 0xFFFFFFFF, 0});
}

TEST(Refs1Schema, FixUp) {
    CmsSchemaDesc1 d = kRefs1StoreSchemas[6]; // 0xE050: range-keyed
    // Key type and field20 are set wrong on purpose; the fix-up must bring them back to 3 and 0.
    d.keyType = 1;
    d.field20 = 0xFFFFFFFF;
    RefsFixUpSchema1(&d, 0x777);
    // The stored node size 2 and row limit 8 become 16384 and 4096 bytes, and the flags go from 4
    // to 6.
    EXPECT_EQ(d.nodeSize, 16384u);
    EXPECT_EQ(d.maxRow, 4096u);
    EXPECT_EQ(d.id, 0x777u);
    EXPECT_EQ(d.id2, 0x777u);
    EXPECT_EQ(d.keyType, 3u);
    EXPECT_EQ(d.flags, 6u);
    EXPECT_EQ(d.field20, 0u);
    CmsSchemaDesc1 e = kRefs1StoreSchemas[1];
    RefsFixUpSchema1(&e, 4);
    // A row limit of all ones is kept as it is and not scaled like the 8 above. Key type and
    // field20 also stay unchanged for this schema.
    EXPECT_EQ(e.maxRow, 0xFFFFFFFFu);
    EXPECT_EQ(e.field20, 0xFFFFFFFFu);
    EXPECT_EQ(e.keyType, 1u);
}

TEST(Refs1Schema, RecordsOutOfBoundsOrUnsearchableAreRefused) {
    uint8_t rec[80];
    RefsWriteSchemaRecord1(kRefs1FileSchemas[0], rec);
    CmsSchemaDesc1 d{};
    EXPECT_EQ(RefsReadSchemaRecord1(rec, 79, &d), REFS_INVALID_PARAMETER); // record longer than the row
    // Seven bytes cannot hold even the two leading words, the record length and the descriptor
    // offset.
    EXPECT_EQ(RefsReadSchemaRecord1(rec, 7, &d), REFS_INVALID_PARAMETER);
    // 25 + 56 = 81, one byte past the record.
    api::PutLe32(rec + 4, 25);
    EXPECT_EQ(RefsReadSchemaRecord1(rec, 80, &d), REFS_INVALID_PARAMETER); // descriptor past the record
    // Added to 56 in 32 bits, this offset wraps round to 40 and would seem to fit, so the bounds
    // check must not overflow.
    api::PutLe32(rec + 4, 0xFFFFFFF0);
    EXPECT_EQ(RefsReadSchemaRecord1(rec, 80, &d), REFS_INVALID_PARAMETER);
    // The offset is made valid again, so the descriptor length of 55 is the one thing wrong.
    api::PutLe32(rec + 4, 24);
    api::PutLe32(rec + 24, 55);
    EXPECT_EQ(RefsReadSchemaRecord1(rec, 80, &d), REFS_INVALID_PARAMETER);

    World w;
    struct Case {
        uint32_t keyType, nodeSize, flags;
        bool ok;
    };
    // Key types 0, 10 to 12 and all ones are refused, as are node sizes 4096 and 65536. Node size
    // 2, the form before the fix-up, is accepted. Key type 7 passes with flags 0 but not with 1,
    // while type 5 passes with 1.
    for (const Case c : {Case{0, 16384, 0, false}, Case{10, 16384, 0, false}, Case{11, 16384, 0, false},
                         Case{12, 16384, 0, false}, Case{0xFFFFFFFF, 16384, 0, false}, Case{1, 4096, 0, false},
                         Case{1, 65536, 0, false}, Case{7, 16384, 1, false}, Case{9, 2, 0, true}, Case{7, 16384, 0, true},
                         Case{5, 16384, 1, true}}) {
        // Starts from a valid schema, so the three fields set below decide the outcome.
        CmsSchemaDesc1 s = kRefs1FileSchemas[0];
        s.keyType = c.keyType;
        s.nodeSize = c.nodeSize;
        s.flags = c.flags;
        EXPECT_EQ(RefsCheckSchema1(s), c.ok ? api::OK : REFS_INVALID_PARAMETER) << c.keyType << " " << c.nodeSize;
        CmsAvlTable1* t = nullptr;
        // Create must give the same verdict as the check and leave the pointer null when it
        // refuses.
        EXPECT_EQ(CmsAvlTable1::Create(&w.mm, s, &t), c.ok ? api::OK : REFS_INVALID_PARAMETER);
        EXPECT_EQ(t != nullptr, c.ok);
        if (t) t->Release();
    }
    CmsSchemaDesc1 s = kRefs1FileSchemas[0];
    // A descriptor shorter than 56 bytes is refused here too, not just when a record is read.
    s.length = 48;
    EXPECT_EQ(RefsCheckSchema1(s), REFS_INVALID_PARAMETER);
    // The refusals must not reach the built-in schemas: each one, given its own id through Fixed,
    // has to pass.
    for (const auto& b : kRefs1StoreSchemas) EXPECT_EQ(RefsCheckSchema1(Fixed(b, b.id)), api::OK) << b.id;
    for (const auto& b : kRefs1FileSchemas) EXPECT_EQ(RefsCheckSchema1(Fixed(b, b.id)), api::OK) << b.id;
}

} // namespace

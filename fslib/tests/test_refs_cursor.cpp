// Row filters of the table cursors.
#include <vector>
#include <gtest/gtest.h>
#include "api/byteorder.h"
#include "core/memmgr.h"
#include "fslib/refscursor.h"
#include "fslib/refskeyroutines.h"
#include "fslib/refsstatus.h"

namespace {

using Bytes = std::vector<uint8_t>;
using namespace VORN;

// The members are built in the order they are declared, so mm and volume exist before tr takes
// their addresses. The constructor then gives the volume its memory manager, before a test calls a
// cursor.
struct RefsCursor : ::testing::Test {
    RefsCursor() { volume.memMgr = &mm; }
    // Each pair writes its value at its offset as eight little-endian bytes, cut at the key's end,
    // so a later pair overwrites the tail of an earlier one. With {{0, 99}, {4, 5}} and length 8,
    // the 99 first fills bytes 0 to 7 and the 5 then replaces bytes 4 to 7. Offsets must therefore
    // be given in rising order.
    static Bytes Key(std::initializer_list<std::pair<uint32_t, uint64_t>> fields, uint32_t length) {
        Bytes k(length);
        for (auto [at, v] : fields)
            for (int i = 0; i < 8 && at + i < length; ++i) k[at + i] = uint8_t(v >> (8 * i));
        return k;
    }
    api::status_t Run(CmsTableCursor& c, const Bytes& key) {
        return c.Match(&tr, CmsRow{uint32_t(key.size()), key.data(), 0, nullptr});
    }
    core::TMemMgr mm{nullptr, 0};
    CmsVolumeIo volume;
    CmsTransactionCore tr{&mm, &volume};
};

TEST_F(RefsCursor, LongCursorDirections) {
    CmsMatchLongCursor c(&mm);
    const Bytes five = Key({{4, 5}}, 8);
    c.start = {8, five.data()};
    struct Case {
        uint32_t direction;
        uint64_t row;
        api::status_t expect;
    };
    // The start key holds 5 at byte 4 and 0 before it, while the rows carry 99 in their first four
    // bytes, so a match shows that those bytes take no part. A row of 7 ends the walk in direction
    // 1 and is merely skipped in 2 and 3.
    for (const Case k : {Case{1, 5, api::OK}, Case{1, 5, api::OK}, Case{1, 7, REFS_END_OF_WALK},
                         Case{2, 5, api::OK}, Case{2, 7, REFS_SKIP_ROW}, Case{2, 3, REFS_SKIP_ROW},
                         Case{3, 7, REFS_SKIP_ROW}}) {
        c.flags = REFS_CURSOR_INITIAL | k.direction;
        EXPECT_EQ(Run(c, Key({{0, 99}, {4, k.row}}, 8)), k.expect) << k.direction << "/" << k.row;
    }
    c.flags = REFS_CURSOR_INITIAL | REFS_CURSOR_UP;
    EXPECT_EQ(Run(c, Bytes{1, 2}), REFS_END_OF_WALK);   // a short row key reads zeros
}

TEST_F(RefsCursor, ContainerCursorRules) {
    CmsContainerCursor c(&mm);
    ASSERT_EQ(c.Init(), api::OK);
    EXPECT_EQ(c.flags, REFS_CURSOR_INITIAL | REFS_CURSOR_OPTION_A);
    EXPECT_EQ(api::GetLe32(c.start.data + 12), 1u);
    struct Case {
        uint64_t b;
        uint32_t index;
        uint32_t direction;
        uint64_t c;
        uint32_t rowIndex;
        api::status_t expect;
    };
    // The two directions mirror each other. For a key of 5, direction 1 skips a row of 3 as not
    // yet reached and ends at 6, while direction 2 ends at 3 and skips 6. An index of 0 leaves the
    // row's index out, so row index 9 still matches.
    const Case cases[] = {
        {0, 0, 1, 77, 0, api::OK},                 // rule 1: every row
        {5, 0, 1, 3, 0, REFS_SKIP_ROW},            // rule 2
        {5, 0, 2, 3, 0, REFS_END_OF_WALK},
        {5, 0, 1, 6, 0, REFS_END_OF_WALK},         // rule 3
        {5, 0, 2, 6, 0, REFS_SKIP_ROW},
        {5, 2, 1, 5, 3, REFS_END_OF_WALK},         // rule 4: the row is greater
        {5, 2, 2, 5, 3, REFS_SKIP_ROW},
        {5, 2, 1, 5, 1, REFS_SKIP_ROW},            // the row is smaller
        {5, 2, 2, 5, 1, REFS_END_OF_WALK},
        {5, 2, 1, 5, 2, api::OK},
        {5, 0, 2, 5, 9, api::OK},                  // rule 5
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& k = cases[i];
        // These two writes cover bytes 0 to 11 of keyBlock and leave what follows as Init made it.
        // The row key carries a 1 at byte 12 to go with that.
        api::PutLe64(c.keyBlock, k.b);
        api::PutLe32(c.keyBlock + 8, k.index);
        c.flags = REFS_CURSOR_INITIAL | REFS_CURSOR_OPTION_A | k.direction;
        EXPECT_EQ(Run(c, Key({{0, k.c}, {8, k.rowIndex}, {12, 1}}, 16)), k.expect) << i;
    }
}

TEST_F(RefsCursor, MetaKeyPairAndMatchAll) {
    Bytes schema(80);
    api::PutLe32(schema.data(), 80);
    api::PutLe32(schema.data() + 4, 24);
    api::PutLe32(schema.data() + 28, 1);
    CmsMetaCursor meta(&mm);
    const Bytes from = Key({{0, 1}, {8, 7}}, 16);
    meta.start = {16, from.data()};
    meta.schema = schema.data();
    meta.keyType = 1;
    EXPECT_EQ(Run(meta, Key({{0, 0xFF}, {8, 7}}, 16)), api::OK);   // the header takes no part
    EXPECT_EQ(Run(meta, Key({{0, 1}, {8, 8}}, 16)), REFS_END_OF_WALK);
    EXPECT_EQ(tr.SearchDepth(), 0u);

    const Bytes low = {3, 0, 0, 0, 'a', 0}, high = {3, 0, 0, 0, 'z', 0};
    int table = 0;
    CmsMatchKeyPairCursor both(&mm, &table, schema.data(), {6, low.data()}, {6, high.data()}, true, true);
    EXPECT_EQ(both.flags, 0x38u);
    EXPECT_EQ(both.keyType, 9u);
    EXPECT_EQ(both.schema, schema.data());
    EXPECT_EQ(both.row.value, high.data());
    EXPECT_EQ(both.link.next, &both.link);
    // Built without a table, the cursor reports a null schema although one was passed. Its flags
    // also lack the 0x30 that the pair above has, 0x38 against 0x8.
    CmsMatchKeyPairCursor none(&mm, nullptr, schema.data(), {6, low.data()}, {6, high.data()}, false, false);
    EXPECT_EQ(none.flags, 0x8u);
    EXPECT_EQ(none.schema, nullptr);
    none.flags |= REFS_CURSOR_UP;
    EXPECT_EQ(Run(none, low), api::OK);
    EXPECT_EQ(Run(none, Bytes{4, 0, 0, 0, 'a', 0}), REFS_END_OF_WALK);

    CmsMatchAllCursor all(&mm);
    EXPECT_EQ(Run(all, Bytes{}), api::OK);
}

} // namespace

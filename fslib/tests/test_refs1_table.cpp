// ReFS v1 tables through their interface: the row format, the in-memory
// table, chunked values in chunks, cursor reads and the match filters.
#include <map>
#include <random>
#include "refs1_test_util.h"
#include "sanitized.h"

namespace {

using namespace refs1test;

// Owns one table for the length of a test. The constructor and destructor use the EXPECT form
// because the fatal ASSERT form contains a return that neither may hold.
struct Fixture : World {
    explicit Fixture(const CmsSchemaDesc1& s) { EXPECT_EQ(CmsAvlTable1::Create(&mm, s, &table), api::OK); }
    ~Fixture() {
        // The context is reset before the table is emptied and released, so nothing a test left
        // open in it reaches into the teardown.
        ctx->Reset();
        CmsRowBuffer b(&mm);
        // Rows go from the highest key down, one per turn, until GetLastRow returns something
        // other than OK. The table must be empty before it is released.
        while (table->GetLastRow(ctx.get(), &b) == api::OK)
            EXPECT_EQ(table->Delete(ctx.get(), {b.View().keyLength, b.View().key}, 0), api::OK);
        table->Release();
    }
    api::status_t Put(const Bytes& k, const Bytes& v) {
        return table->Insert(ctx.get(), Row(k, v), 50, 0, nullptr, nullptr);
    }
    // Every row in key order through a cursor read.
    // A scan without a cursor of its own starts at `from`.
    std::vector<std::pair<Bytes, Bytes>> Scan(uint32_t flags, CmsTableCursor1* cursor = nullptr, const Bytes& from = {}) {
        // Declared outside the if, because the cursor pointer may refer to it until the function
        // returns.
        CmsMatchAllCursor1 all(&mm);
        if (!cursor) {
            cursor = &all;
            // The default empty key places a forward scan at the first row, while a backward scan
            // from it yields nothing.
            cursor->Retarget(ctx.get(), table, Key(from), nullptr);
        }
        std::vector<std::pair<Bytes, Bytes>> rows;
        CmsRowBuffer out(&mm);
        api::status_t st;
        // The cursor carries the position from one call to the next. The same buffer is refilled
        // each time, so key and value are copied out before the next read.
        while ((st = table->ReadNext(ctx.get(), cursor, flags, &out, 0)) == api::OK)
            rows.emplace_back(KeyOf(out.View()), ValueOf(out.View()));
        // Any failure ends the loop too. This check tells a completed walk from one that broke
        // off.
        EXPECT_EQ(st, REFS_END_OF_WALK);
        // Detaches the cursor before the local one goes out of scope. A caller's cursor is
        // detached as well, so it needs a new Retarget before another scan.
        cursor->Retarget(ctx.get(), nullptr, {}, nullptr);
        return rows;
    }
    CmsAvlTable1* table = nullptr;
};

TEST(Refs1Rows, BuildRowLayouts) {
    // Key outside the value: padded to 8, the value after it.
    const Bytes k = {1, 2, 3}, v = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 0xAA};
    // The 0xEE fill makes any byte the builder skips, or writes beyond the row, visible.
    std::vector<uint8_t> out(64, 0xEE);
    // 16 bytes of header, the 3-byte key rounded up to 8 and the 11-byte value rounded up to 16
    // give 40.
    ASSERT_EQ(RefsRowSize1(Row(k, v)), 16u + 8 + 16);
    // The final 3 is the number of bytes at the value's end that are written as zeros instead of
    // being copied.
    RefsBuildRow1(out.data(), Row(k, v), REFS1_ROW_IN_MEMORY, 3);
    EXPECT_EQ(api::GetLe32(out.data()), 40u);
    EXPECT_EQ(api::GetLe16(out.data() + 4), 16);
    EXPECT_EQ(api::GetLe16(out.data() + 6), 3);
    EXPECT_EQ(api::GetLe16(out.data() + 8), REFS1_ROW_IN_MEMORY);
    // The value offset counts from the row start: 16 for the header plus 8 for the padded key. The
    // length after it stays at 11, without the padding.
    EXPECT_EQ(api::GetLe16(out.data() + 10), 24);
    EXPECT_EQ(api::GetLe32(out.data() + 12), 11u);
    EXPECT_EQ(Bytes(out.begin() + 16, out.begin() + 24), (Bytes{1, 2, 3, 0, 0, 0, 0, 0}));
    // The last three value bytes are zero-filled, the padding too.
    EXPECT_EQ(Bytes(out.begin() + 24, out.begin() + 40), (Bytes{9, 8, 7, 6, 5, 4, 3, 2, 0, 0, 0, 0, 0, 0, 0, 0}));
    // The row ends at byte 40, so this byte must keep its fill.
    EXPECT_EQ(out[40], 0xEE);
    // Key inside the value: stored once, at its place in the value.
    Bytes rec(24);
    for (int i = 0; i < 24; ++i) rec[i] = uint8_t(i + 1);
    // The key is bytes 4 to 11 of a 20-byte value. The row needs no room for the key, only 20
    // rounded up to 24.
    const CmsRow inside{8, rec.data() + 4, 20, rec.data()};
    ASSERT_EQ(RefsRowSize1(inside), 16u + 24);
    RefsBuildRow1(out.data(), inside, 0, 0);
    // The value starts right behind the header at 16 and the key lies 4 bytes into it, so the key
    // offset is 20.
    EXPECT_EQ(api::GetLe16(out.data() + 4), 20);
    EXPECT_EQ(api::GetLe16(out.data() + 10), 16);
    CmsRow parsed{};
    ASSERT_TRUE(RefsParseRow1(out.data(), 40, &parsed));
    EXPECT_EQ(KeyOf(parsed), Bytes(rec.begin() + 4, rec.begin() + 12));
    EXPECT_EQ(ValueOf(parsed), Bytes(rec.begin(), rec.begin() + 20));
    // One byte less than the 40 the row claims is enough for the parser to refuse it.
    EXPECT_FALSE(RefsParseRow1(out.data(), 39, &parsed));
    // Offset 16 plus length 25 is 41, one byte more than the row has.
    api::PutLe32(out.data() + 12, 25); // value past the row
    EXPECT_FALSE(RefsParseRow1(out.data(), 40, &parsed));
}

TEST(Refs1AvlTable, LookupsAndEdges) {
    Fixture f(U64Schema());
    CmsTrCtx1* ctx = f.ctx.get();
    EXPECT_EQ(f.table->EnsureEmpty(ctx), api::OK);
    CmsRowBuffer b(&f.mm);
    EXPECT_EQ(f.table->GetLastRow(ctx, &b), REFS_NOT_FOUND);
    // Inserted out of order, so the lookups below depend on the table's sorting and not on
    // arrival.
    for (uint64_t k : {40, 10, 30, 20}) ASSERT_EQ(f.Put(U64(k), U64(k + 1)), api::OK);
    // A duplicate key is refused and must not add a row, hence the count of four below.
    EXPECT_EQ(f.Put(U64(30), U64(0)), REFS_KEY_EXISTS);
    EXPECT_EQ(f.table->RowCount(), 4u);
    EXPECT_EQ(f.table->EnsureEmpty(ctx), api::status_t(0xC0000101));
    ASSERT_EQ(f.table->GetLastRow(ctx, &b), api::OK);
    EXPECT_EQ(api::GetLe64(b.View().key), 40u);
    ASSERT_EQ(f.table->Find(ctx, Key(U64(20)), &b, 0, nullptr), api::OK);
    EXPECT_EQ(api::GetLe64(b.View().value), 21u);
    EXPECT_EQ(f.table->Find(ctx, Key(U64(25)), &b, 0, nullptr), REFS_NOT_FOUND);
    // After a miss the position steps to the neighbours of the key.
    for (uint32_t dir : {1u, 2u}) {
        // The position is fresh for each direction. The failed search for 25 leaves it in the gap,
        // from where direction 1 reaches 30 and direction 2 reaches 20.
        CmsNodeRef1 pos{};
        CmsRow r{};
        EXPECT_EQ(f.table->FindAt(ctx, Key(U64(25)), 0, &r, &pos, nullptr), REFS_NOT_FOUND);
        ASSERT_EQ(f.table->GetNextFrom(ctx, {}, dir, 0, &r, nullptr, &pos), api::OK);
        EXPECT_EQ(api::GetLe64(r.key), dir == 1 ? 30u : 20u);
    }
    CmsRow r{};
    // With an empty key and no position there is nothing to step from, which is a caller error and
    // not a miss.
    EXPECT_EQ(f.table->GetNextFrom(ctx, {}, 1, 0, &r, nullptr, nullptr), REFS_INVALID_PARAMETER);
    CmsNodeRef1 pos{};
    ASSERT_EQ(f.table->FindAt(ctx, Key(U64(40)), 0, &r, &pos, nullptr), api::OK);
    // 40 is the highest key, so a forward step finds nothing and also clears the node in the
    // position.
    EXPECT_EQ(f.table->GetNextFrom(ctx, {}, 1, 0, &r, nullptr, &pos), REFS_NOT_FOUND);
    EXPECT_EQ(pos.node, nullptr);
    EXPECT_EQ(f.table->ReadRootData(ctx, false, nullptr, nullptr, nullptr, 0), REFS_NOT_SUPPORTED);
    // Update in place for an equal length, else the row is replaced.
    const uint8_t* before = nullptr;
    ASSERT_EQ(f.table->FindAt(ctx, Key(U64(10)), 0, &r, nullptr, nullptr), api::OK);
    // FindAt gives a pointer into the table itself, so comparing it after the update shows whether
    // the row stayed where it was.
    before = r.value;
    ASSERT_EQ(f.table->Update(ctx, Row(U64(10), U64(99))), api::OK);
    ASSERT_EQ(f.table->FindAt(ctx, Key(U64(10)), 0, &r, nullptr, nullptr), api::OK);
    EXPECT_EQ(r.value, before);
    EXPECT_EQ(api::GetLe64(r.value), 99u);
    // 20 bytes do not match the stored 8, so the row is replaced. Pointers taken from the old row
    // must not be used after this.
    ASSERT_EQ(f.table->Update(ctx, Row(U64(10), Bytes(20, 7))), api::OK);
    ASSERT_EQ(f.table->Find(ctx, Key(U64(10)), &b, 0, nullptr), api::OK);
    EXPECT_EQ(ValueOf(b.View()), Bytes(20, 7));
    EXPECT_EQ(f.table->Update(ctx, Row(U64(11), U64(0))), REFS_NOT_FOUND);
    EXPECT_EQ(f.table->Delete(ctx, Key(U64(11)), 0), REFS_NOT_FOUND);
    // The calls above, failed ones included, must leave the context's depth back at zero.
    EXPECT_EQ(f.ctx->depth, 0);
}

TEST(Refs1AvlTable, RandomOperationsMatchAMap) {
    World names;
    Fixture f(EntrySchema());
    // The fixed seed repeats the same operations on every run, so a failure can be reproduced.
    std::mt19937 rng(11);
    std::map<std::string, Bytes> model; // keyed by the upcased name: entry order with kind 1
    auto upper = [&](const std::string& s) {
        std::string u = s;
        // The cast matters because char may be signed, and a negative index would read outside the
        // table.
        for (auto& c : u) c = char(names.upcase[uint8_t(c)]);
        return u;
    };
    const size_t steps = testsupport::Entries(5000, 500);
    for (size_t i = 0; i < steps; ++i) {
        std::string name;
        // One to three letters out of four allow at most 4 + 16 + 64 = 84 names, so duplicates,
        // hits and misses all come up often.
        for (size_t n = 1 + rng() % 3; n; --n) name.push_back("aBcD"[rng() % 4]);
        name = upper(name); // one case per name: the model's order is byte order
        // Lengths run from 0 to 39, so empty values are covered too. The fill is the low byte of
        // the step number.
        const Bytes key = Entry(1, name), value(rng() % 40, uint8_t(i));
        switch (rng() % 3) {
        // The expected status is taken before the model changes. emplace leaves an existing entry
        // alone, just as the table refuses the duplicate.
        case 0: ASSERT_EQ(f.Put(key, value), model.count(name) ? REFS_KEY_EXISTS : api::OK); model.emplace(name, value); break;
        // erase returns how many entries it removed, so it updates the model and supplies the
        // expected status in one go.
        case 1: ASSERT_EQ(f.table->Delete(f.ctx.get(), Key(key), 0), model.erase(name) ? api::OK : REFS_NOT_FOUND); break;
        default:
            ASSERT_EQ(f.table->Update(f.ctx.get(), Row(key, value)), model.count(name) ? api::OK : REFS_NOT_FOUND);
            // Without the guard, operator[] would add a name to the model that the table has just
            // refused to update.
            if (model.count(name)) model[name] = value;
        }
    }
    const auto rows = f.Scan(1);
    ASSERT_EQ(rows.size(), model.size());
    size_t i = 0;
    for (const auto& [name, value] : model) {
        EXPECT_EQ(rows[i].first, Entry(1, name));
        EXPECT_EQ(rows[i].second, value);
        ++i;
    }
    // Backward from a key above every name; from the lowest key nothing.
    auto back = f.Scan(2, nullptr, Entry(2, ""));
    std::reverse(back.begin(), back.end());
    EXPECT_EQ(back, rows);
    EXPECT_TRUE(f.Scan(2).empty());
}

TEST(Refs1Table, ReadNextNeedsADirectionAndCopiesLargeRows) {
    Fixture f(U64Schema());
    for (uint64_t k = 1; k <= 3; ++k) ASSERT_EQ(f.Put(U64(k), Bytes(k * 100, uint8_t(k))), api::OK);
    CmsMatchAllCursor1 c(&f.mm);
    c.Retarget(f.ctx.get(), f.table, {}, nullptr);
    CmsRowBuffer out(&f.mm);
    // A read without a direction is refused before the cursor is touched: it gets no buffer and
    // stays unpositioned, so the next read still begins at the first row.
    EXPECT_EQ(f.table->ReadNext(f.ctx.get(), &c, 0, &out, 0), REFS_INVALID_PARAMETER);
    EXPECT_FALSE(c.HasBuffer());
    EXPECT_EQ(c.flags, REFS1_CURSOR_UNPOSITIONED);
    // With the value the cursor's copy outgrows its 80 inline bytes.
    ASSERT_EQ(f.table->ReadNext(f.ctx.get(), &c, REFS1_CURSOR_FORWARD | REFS1_CURSOR_WITH_VALUE, &out, 0), api::OK);
    EXPECT_EQ(ValueOf(out.View()), Bytes(100, 1));
    // The first row takes 16 + 8 + 104 = 128 bytes, its 100-byte value being rounded up to 104.
    EXPECT_EQ(api::GetLe32(c.Buffer()), 128u); // the copy's size field holds its capacity
    ASSERT_EQ(f.table->ReadNext(f.ctx.get(), &c, REFS1_CURSOR_FORWARD | REFS1_CURSOR_IN_PLACE, &out, 0), api::OK);
    EXPECT_EQ(ValueOf(out.View()), Bytes(200, 2));
    CmsRow inTable{};
    ASSERT_EQ(f.table->FindAt(f.ctx.get(), Key(U64(2)), 0, &inTable, nullptr, nullptr), api::OK);
    // Equal pointers prove that the in-place read handed out the table's own row and not a copy.
    EXPECT_EQ(out.View().value, inTable.value);
    // Closing the table's cursors unlinks this one.
    f.ctx->CloseTableCursors(f.table, nullptr);
    EXPECT_EQ(c.openOn, nullptr);
    EXPECT_EQ(c.linkedInto, nullptr);
    // Retarget must also work on a cursor that has already been unlinked.
    c.Retarget(f.ctx.get(), nullptr, {}, nullptr);
}

TEST(Refs1Table, MatchFilters) {
    Fixture f(U64Schema());
    // Keys {u32 low, u32 group}: the match-long cursor follows the group word.
    auto key = [](uint32_t low, uint32_t group) {
        Bytes b(8);
        api::PutLe32(b.data(), low);
        api::PutLe32(b.data() + 4, group);
        return b;
    };
    for (uint32_t g = 1; g <= 3; ++g)
        for (uint32_t l = 0; l < 3; ++l) ASSERT_EQ(f.Put(key(l, g), U64(g * 10 + l)), api::OK);
    const Bytes start = key(0, 2);
    CmsMatchLongCursor1 forward(&f.mm);
    forward.Retarget(f.ctx.get(), f.table, Key(start), nullptr);
    const auto fw = f.Scan(REFS1_CURSOR_FORWARD, &forward);
    ASSERT_EQ(fw.size(), 3u); // ends at group 3
    EXPECT_EQ(fw[0].first, key(0, 2));
    EXPECT_EQ(fw[2].first, key(2, 2));
    // Backward, rows of other groups are passed over: group 2's row at the
    // start only, since everything below is group 1.
    const Bytes end = key(2, 3);
    CmsMatchLongCursor1 backward(&f.mm);
    backward.Retarget(f.ctx.get(), f.table, Key(end), nullptr);
    const auto bw = f.Scan(REFS1_CURSOR_BACKWARD, &backward);
    // From key(2, 3) the walk returns lows 2, 1 and 0 of group 3. Rows of the lower groups are
    // skipped and do not end it.
    ASSERT_EQ(bw.size(), 3u);
    EXPECT_EQ(bw[0].first, key(2, 3));
    EXPECT_EQ(bw[2].first, key(0, 3));
    EXPECT_EQ(backward.Match(f.ctx.get(), Key(key(0, 1))), REFS_SKIP_ROW);
    // Scan left the cursor with no table and an empty key, so direction and search key are set by
    // hand before Match is called directly.
    forward.flags = REFS1_CURSOR_FORWARD;
    forward.searchKey = Key(start);
    // Forward, a different group ends the walk, even the lower group 1 against a search for group
    // 2.
    EXPECT_EQ(forward.Match(f.ctx.get(), Key(key(0, 1))), REFS_END_OF_WALK);
    CmsMatchAllCursor1 all(&f.mm);
    EXPECT_EQ(all.Match(f.ctx.get(), Key(start)), api::OK);

    // Key pairs compare as directory entries; a meta cursor compares behind
    // the 8-byte heads.
    Fixture e(EntrySchema());
    for (const char* n : {"a", "b", "c"}) ASSERT_EQ(e.Put(Entry(1, n), U64(1)), api::OK);
    const Bytes b = Entry(1, "b");
    // The constructor takes the table and the key, so this cursor goes to Scan without a Retarget.
    // The last argument sets the ignore-case flag checked below.
    CmsMatchKeyPairCursor1 pair(e.table, Row(b, {}), &e.mm, true);
    EXPECT_EQ(pair.keyType, 9u);
    EXPECT_EQ(pair.flags, REFS1_CURSOR_UNPOSITIONED | REFS1_CURSOR_IGNORE_CASE);
    EXPECT_EQ(pair.Match(e.ctx.get(), Key(Entry(1, "b"))), api::OK);
    EXPECT_EQ(pair.Match(e.ctx.get(), Key(Entry(1, "B"))), REFS_SKIP_ROW); // the match itself keeps case
    EXPECT_EQ(pair.Match(e.ctx.get(), Key(Entry(1, "c"))), REFS_SKIP_ROW);
    const auto one = e.Scan(REFS1_CURSOR_FORWARD, &pair);
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0].first, Entry(1, "b"));
    CmsMetaCursor1 meta(&f.mm);
    const Bytes metaKey{1, 2, 3, 4, 0, 0, 0, 0, 5, 0, 0, 0, 0, 0, 0, 0};
    meta.Retarget(f.ctx.get(), f.table, Key(metaKey), nullptr);
    meta.keyType = 1;
    // The heads differ but the 8 bytes behind them are both 5, so the row matches. In the next
    // check the heads agree and 6 against 5 ends the walk.
    EXPECT_EQ(meta.Match(f.ctx.get(), Key(Bytes{9, 9, 9, 9, 8, 0, 0, 0, 5, 0, 0, 0, 0, 0, 0, 0})), api::OK);
    EXPECT_EQ(meta.Match(f.ctx.get(), Key(Bytes{1, 2, 3, 4, 0, 0, 0, 0, 6, 0, 0, 0, 0, 0, 0, 0})), REFS_END_OF_WALK);
    meta.Retarget(f.ctx.get(), nullptr, {}, nullptr);
}

struct Chunked : Fixture {
    explicit Chunked(uint32_t maxRow = 128) : Fixture(ChunkedSchema(maxRow)) {}
    Bytes Value(size_t n, uint8_t seed) {
        Bytes v(n);
        // Steps of 7 modulo 256 repeat only after 256 bytes, so chunks that are swapped, lost or
        // shifted by a few bytes change the result.
        for (size_t i = 0; i < n; ++i) v[i] = uint8_t(seed + i * 7);
        return v;
    }
};

TEST(Refs1Chunked, ChunkBoundaryAndAssembly) {
    Chunked c; // M = 128, K = 8: one chunk holds up to 128 - 16 = 112 bytes
    const Bytes k1 = U64(1), k2 = U64(2);
    ASSERT_EQ(c.table->InsertChunked(c.ctx.get(), Row(k1, c.Value(112, 1)), 50, 0, nullptr, nullptr), api::OK);
    EXPECT_EQ(c.table->RowCount(), 1u);
    ASSERT_EQ(c.table->InsertChunked(c.ctx.get(), Row(k2, c.Value(113, 2)), 50, 0, nullptr, nullptr), api::OK);
    // 113 bytes are one too many for a single chunk. RowCount counts stored chunks, so it is 1 for
    // the first value plus 2 for this one.
    EXPECT_EQ(c.table->RowCount(), 3u);
    CmsRowBuffer out(&c.mm);
    for (auto [k, n, seed] : {std::tuple{k1, 112, 1}, std::tuple{k2, 113, 2}}) {
        ASSERT_EQ(c.table->FindRow(c.ctx.get(), Key(k), &out, 0), api::OK);
        EXPECT_EQ(KeyOf(out.View()), k);
        EXPECT_EQ(ValueOf(out.View()), c.Value(n, uint8_t(seed)));
    }
    // In place only single chunks are handed out.
    CmsRow r{};
    ASSERT_EQ(c.table->FindRowAt(c.ctx.get(), Key(k1), 0, &r, nullptr, nullptr), api::OK);
    EXPECT_EQ(KeyOf(r), k1);
    // This value lies in two separate rows, so no single pointer into the table could cover it.
    EXPECT_EQ(c.table->FindRowAt(c.ctx.get(), Key(k2), 0, &r, nullptr, nullptr), REFS_NOT_SUPPORTED);
    // A key too long for the maximum row is refused.
    EXPECT_EQ(c.table->InsertChunked(c.ctx.get(), Row(Bytes(120, 1), c.Value(4, 0)), 50, 0, nullptr, nullptr),
              REFS_NOT_SUPPORTED);
    // A cursor read sees every value once, whole.
    const auto rows = c.Scan(REFS1_CURSOR_FORWARD);
    // The table holds three chunk rows, yet the cursor returns one row for each value.
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[1].first, k2);
    EXPECT_EQ(rows[1].second, c.Value(113, 2));
}

TEST(Refs1Chunked, DeleteAndUpdateEveryChunk) {
    Chunked c;
    const Bytes k = U64(7);
    ASSERT_EQ(c.table->InsertChunked(c.ctx.get(), Row(k, c.Value(300, 3)), 50, 0, nullptr, nullptr), api::OK);
    // 300 bytes split into 112 + 112 + 76.
    EXPECT_EQ(c.table->RowCount(), 3u);
    CmsRowBuffer out(&c.mm);
    ASSERT_EQ(c.table->FindRow(c.ctx.get(), Key(k), &out, 0), api::OK);
    EXPECT_EQ(ValueOf(out.View()), c.Value(300, 3));
    // A different length rewrites the chunks.
    ASSERT_EQ(c.table->UpdateRow(c.ctx.get(), Row(k, c.Value(50, 4))), api::OK);
    EXPECT_EQ(c.table->RowCount(), 1u);
    // The flag marks an update in progress and must be cleared again once UpdateRow returns.
    EXPECT_EQ(c.ctx->flags & REFS1_CTX_UPDATING_ROW, 0u);
    // The same length of a one-chunk value changes it in place.
    CmsRow before{};
    ASSERT_EQ(c.table->FindRowAt(c.ctx.get(), Key(k), 0, &before, nullptr, nullptr), api::OK);
    ASSERT_EQ(c.table->UpdateChunked(c.ctx.get(), Row(k, c.Value(50, 5))), api::OK);
    CmsRow after{};
    ASSERT_EQ(c.table->FindRowAt(c.ctx.get(), Key(k), 0, &after, nullptr, nullptr), api::OK);
    EXPECT_EQ(after.value, before.value);
    EXPECT_EQ(ValueOf(after), c.Value(50, 5));
    ASSERT_EQ(c.table->UpdateChunked(c.ctx.get(), Row(k, c.Value(400, 6))), api::OK);
    // 400 bytes need three full chunks of 112, which is 336, and a fourth for the remaining 64.
    EXPECT_EQ(c.table->RowCount(), 4u);
    // One call with the plain key removes all four chunks.
    ASSERT_EQ(c.table->DeleteChunked(c.ctx.get(), Key(k), 0), api::OK);
    EXPECT_EQ(c.table->RowCount(), 0u);
    EXPECT_EQ(c.table->FindRow(c.ctx.get(), Key(k), &out, 0), REFS_NOT_FOUND);
    EXPECT_EQ(c.table->DeleteChunked(c.ctx.get(), Key(k), 0), REFS_NOT_FOUND);
    EXPECT_EQ(c.table->UpdateChunked(c.ctx.get(), Row(k, c.Value(4, 0))), REFS_NOT_FOUND);
    // An empty value is stored as one empty chunk.
    ASSERT_EQ(c.table->InsertChunked(c.ctx.get(), Row(k, {}), 50, 0, nullptr, nullptr), api::OK);
    // A stored empty value is found with length 0, which keeps it distinct from a missing key.
    ASSERT_EQ(c.table->FindRow(c.ctx.get(), Key(k), &out, 0), api::OK);
    EXPECT_EQ(out.View().valueLength, 0u);
}

TEST(Refs1Chunked, KeyAtTheValueStartAndZeroTail) {
    Chunked c;
    // The key is the value's first 8 bytes: the first chunk starts at the key.
    Bytes v = c.Value(200, 9);
    const CmsRow row{8, v.data(), 200, v.data()};
    // The 16 is the zero tail: bytes 184 to 199 of the value are stored as zeros, whatever the
    // source buffer holds there.
    ASSERT_EQ(c.table->InsertChunked(c.ctx.get(), row, 50, 16, nullptr, nullptr), api::OK);
    CmsRowBuffer out(&c.mm);
    ASSERT_EQ(c.table->FindRow(c.ctx.get(), {8, v.data()}, &out, 0), api::OK);
    Bytes expect = v;
    std::fill(expect.end() - 16, expect.end(), 0);
    EXPECT_EQ(ValueOf(out.View()), expect);
    ASSERT_EQ(c.table->DeleteChunked(c.ctx.get(), {8, v.data()}, 0), api::OK);
    EXPECT_EQ(c.table->RowCount(), 0u);
}

// A value given as zeros only (no buffer, the whole length zero-filled),
// as an embedded table's first root is made: every chunk is zeros.
TEST(Refs1Chunked, AValueOfZerosOnlyNeedsNoBuffer) {
    Chunked c;
    // The lengths cover a partly filled chunk, one filled exactly and a value spread over three.
    for (const uint32_t n : {40u, 112u, 300u}) {
        SCOPED_TRACE(n);
        const Bytes k = U64(n);
        const CmsRow row{8, k.data(), n, nullptr};
        // The zero tail equals the whole length, so no byte is needed from the null value pointer.
        // A shorter tail would need a real buffer.
        ASSERT_EQ(c.table->InsertChunked(c.ctx.get(), row, 50, n, nullptr, nullptr), api::OK);
        CmsRowBuffer out(&c.mm);
        ASSERT_EQ(c.table->FindRow(c.ctx.get(), Key(k), &out, 0), api::OK);
        EXPECT_EQ(ValueOf(out.View()), Bytes(n, 0));
    }
}

TEST(Refs1Chunked, RandomValuesMatchAMap) {
    // By the same sum a chunk holds 96 - 16 = 80 bytes here, so the longest value of 399 bytes
    // takes five.
    Chunked c(96);
    std::mt19937 rng(3);
    std::map<uint64_t, Bytes> model;
    const size_t steps = testsupport::Entries(1500, 200);
    for (size_t i = 0; i < steps; ++i) {
        const uint64_t k = rng() % 24;
        // The order in which the two arguments draw from the generator is up to the compiler.
        // Table and model share the resulting value, so the checks hold either way.
        const Bytes v = c.Value(rng() % 400, uint8_t(rng()));
        switch (rng() % 3) {
        case 0:
            // Only absent keys are inserted, so a duplicate chunked insert is not exercised here.
            if (!model.count(k)) {
                ASSERT_EQ(c.table->InsertChunked(c.ctx.get(), Row(U64(k), v), 50, 0, nullptr, nullptr), api::OK);
                model[k] = v;
            }
            break;
        case 1: ASSERT_EQ(c.table->DeleteChunked(c.ctx.get(), Key(U64(k)), 0), model.erase(k) ? api::OK : REFS_NOT_FOUND); break;
        default:
            // Old and new lengths are unrelated, so updates grow, shrink or keep the number of
            // chunks.
            ASSERT_EQ(c.table->UpdateRow(c.ctx.get(), Row(U64(k), v)), model.count(k) ? api::OK : REFS_NOT_FOUND);
            if (model.count(k)) model[k] = v;
        }
    }
    const auto rows = c.Scan(REFS1_CURSOR_FORWARD);
    // Compared with the model's size and not with RowCount, which would count the chunks.
    ASSERT_EQ(rows.size(), model.size());
    size_t i = 0;
    for (const auto& [k, v] : model) {
        EXPECT_EQ(rows[i].first, U64(k));
        EXPECT_EQ(rows[i].second, v);
        ++i;
    }
}

} // namespace

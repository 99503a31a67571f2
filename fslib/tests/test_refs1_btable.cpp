// ReFS v1 B+ tables on the test page store: root records, root data, seeks
// and cursors across leaves, insertion with compaction, splits and root
// push-down, deletion with merges and root collapse, roll-back, damaged pages,
// and seeded random sequences checked against a std::map model. After each
// sequence the pages are written out and re-read by a page checker written
// from the page format alone and by the tree walker.
#include <algorithm>
#include <functional>
#include <map>
#include <random>
#include "fslib/refs1btable.h"
#include "refs1_test_util.h"
#include "refs1_walker.h"
#include "refs1pagestore.h"
#include "sanitized.h"

namespace {

using namespace refs1test;
using namespace refs1store;

CmsSchemaDesc1 FileSchema(uint32_t index, uint32_t id) { return Fixed(kRefs1FileSchemas[index], id); }
CmsSchemaDesc1 U64Table() { return FileSchema(4, 0x150); }
CmsSchemaDesc1 NameTable() { return FileSchema(0, 0x130); }
// Stand-alone: without an owner whose allocator it would share.
CmsSchemaDesc1 RangeTable() {
    CmsSchemaDesc1 d = FileSchema(2, 0x120);
    d.flags &= ~REFS1_SCHEMA_ZERO_EXTRA;
    return d;
}
CmsSchemaDesc1 ChunkTable() { return FileSchema(3, 0x140); }

using Less = std::function<bool(const Bytes&, const Bytes&)>;

bool U64Less(const Bytes& a, const Bytes& b) { return api::GetLe64(a.data()) < api::GetLe64(b.data()); }
// Entry keys of one kind with lower-case ASCII names: name order is byte order.
bool EntryLess(const Bytes& a, const Bytes& b) {
    if (api::GetLe16(a.data()) != api::GetLe16(b.data())) return api::GetLe16(a.data()) < api::GetLe16(b.data());
    return Bytes(a.begin() + 4, a.end()) < Bytes(b.begin() + 4, b.end());
}

struct Tree {
    explicit Tree(const CmsSchemaDesc1& s, bool create = true) : upcase(kUpcaseFlatSize) {
        BuildUpcaseTable(upcase.data());
        store = NewStore(&mm);
        volume = std::make_unique<StoreVolume>(&mm, upcase.data(), store);
        ctx = std::make_unique<CmsTrCtx1>(volume.get());
        table = NewTable(&mm, s, store);
        if (create) Create();
    }
    void Create() {
        EXPECT_EQ(table->OpenOrCreate(ctx.get(), false), api::OK);
        EXPECT_EQ(ctx->Commit(false), api::OK);
    }
    ~Tree() {
        Done();
        Drop(table);
        ctx.reset();
        store->Release();
    }
    void Done() {
        ctx->Reset();
        ctx->ReleaseTables();
    }
    void Drop(CmsBPlusTable1*& t) {
        if (!t) return;
        t->ForgetGroup();
        t->Release();
        t = nullptr;
    }
    api::status_t Put(const Bytes& k, const Bytes& v, uint32_t split = 50) {
        return table->Insert(ctx.get(), Row(k, v), split, 0, nullptr, nullptr);
    }
    api::status_t Get(const Bytes& k, Bytes* v) {
        CmsRowBuffer b(&mm);
        const api::status_t st = table->Find(ctx.get(), Key(k), &b, 0, nullptr);
        if (!st) *v = ValueOf(b.View());
        return st;
    }
    // Every row through a cursor from `from`, forward (1) or backward (2).
    std::vector<std::pair<Bytes, Bytes>> Scan(uint32_t flags, const Bytes& from, api::status_t* end = nullptr) {
        CmsMatchAllCursor1 c(&mm);
        c.Retarget(ctx.get(), table, Key(from), nullptr);
        std::vector<std::pair<Bytes, Bytes>> rows;
        CmsRowBuffer out(&mm);
        api::status_t st;
        while ((st = table->ReadNext(ctx.get(), &c, flags, &out, 0)) == api::OK && rows.size() < 1000000)
            rows.emplace_back(KeyOf(out.View()), ValueOf(out.View()));
        if (end) *end = st;
        else EXPECT_EQ(st, REFS_END_OF_WALK);
        c.Retarget(ctx.get(), nullptr, {}, nullptr);
        return rows;
    }

    core::TMemMgr mm{nullptr, 0};
    std::vector<uint16_t> upcase;
    PageStore* store;
    std::unique_ptr<StoreVolume> volume;
    std::unique_ptr<CmsTrCtx1> ctx;
    CmsBPlusTable1* table;
};

// Page checker from the page format: every page named by the tree is read
// from the store's disk; header, index header, key index and rows are
// bounded and consistent, inner rows hold 24-byte references to pages one
// level down whose keys lie at or below the entry's key, leaves' keys rise.
struct PageChecker {
    const PageStore& store;
    Less less;
    uint64_t nodes = 0;
    std::vector<std::pair<Bytes, Bytes>> rows;

    static uint32_t U32(const uint8_t* p) { return api::GetLe32(p); }

    // Checks the node at h (room bytes to its area's end); the keys of its
    // subtree are returned through first/last.
    void Node(const uint8_t* h, uint32_t room, int level, bool root) {
        ASSERT_GE(room, 32u);
        const uint32_t rowEnd = U32(h + 4), free = U32(h + 8), keyIndex = U32(h + 16), count = U32(h + 20),
                       end = U32(h + 24);
        ASSERT_EQ(U32(h), 32u);
        ASSERT_LE(end, room);
        ASSERT_LE(rowEnd, keyIndex);
        ASSERT_EQ(end - keyIndex, 4 * count);
        if (level >= 0) {
            ASSERT_EQ(h[12], level);
        }
        if (!root) {
            ASSERT_EQ(end, 16384u - 56);
        }
        ASSERT_EQ(bool(h[13] & 2), root);
        uint64_t live = 0;
        for (uint32_t i = 0; i < count; ++i) {
            const uint8_t* r = h + api::GetLe16(h + keyIndex + 4 * i);
            const uint32_t size = U32(r), keyAt = api::GetLe16(r + 4), keyLength = api::GetLe16(r + 6);
            const uint32_t flags = api::GetLe16(r + 8), valueAt = api::GetLe16(r + 10), valueLength = U32(r + 12);
            ASSERT_LE(r + size, h + rowEnd);
            ASSERT_LE(keyAt + keyLength, size);
            ASSERT_LE(valueAt + valueLength, size);
            ASSERT_EQ(flags & 4, 0u);
            live += size + 4;
            const Bytes key(r + keyAt, r + keyAt + keyLength), value(r + valueAt, r + valueAt + valueLength);
            if (h[13] & 1) {
                ASSERT_EQ(bool(flags & 2), i + 1 == count) << "only the last inner entry is keyless";
                ASSERT_EQ(valueLength, 24u);
                ASSERT_EQ(value[10], 2);
                ASSERT_EQ(value[11], 8);
                ASSERT_EQ(U32(value.data() + 12), 8u);
                const uint64_t page = api::GetLe64(value.data());
                ASSERT_LT(page, store.PageCount());
                const uint8_t* p = store.disk.data() + page * 16384;
                ASSERT_EQ(api::GetLe64(p), page);
                ASSERT_EQ(api::GetLe64(p + 32), 1u);
                ASSERT_EQ(api::GetLe64(p + 40), 0u);
                ASSERT_EQ(U32(p + 48), 8u);
                const size_t before = rows.size();
                ++nodes;
                Node(p + 56, 16384 - 56, h[12] - 1, false);
                if (::testing::Test::HasFatalFailure()) return;
                if (!(flags & 2) && rows.size() > before) {
                    ASSERT_FALSE(less(key, rows.back().first));
                }
            } else {
                if (!rows.empty()) {
                    ASSERT_TRUE(less(rows.back().first, key)) << "leaf keys rise";
                }
                rows.emplace_back(key, value);
            }
        }
        // The free bytes are the gap plus the dead rows.
        ASSERT_EQ(live + free, end - 32);
    }

    void Table(uint16_t recordType) {
        const uint8_t* area = store.disk.data() + 48;
        const int64_t at = RefsFindRootRecord1(area, 16384 - 48, recordType);
        ASSERT_GE(at, 0);
        const uint32_t size = U32(area + at);
        Node(area + at + size, uint32_t(16384 - 48 - at - size), -1, true);
    }
};

// Walks the flushed tree from its root reference: every page reached once,
// naming itself, checksummed as its parent says, one level below it, and the
// root record's counts equal to the walk's.
void WalkFlushedTree(Tree& t) {
    uint8_t ref[8 + REFS1_PAGE_DESCRIPTOR_BYTES];
    api::PutLe64(ref, t.store->rootPage);
    std::memcpy(ref + 8, t.store->rootDescriptor, REFS1_PAGE_DESCRIPTOR_BYTES);
    refs1walk::Walk walk{t.store->disk, t.store->identity, {}, 0, 0, {}};
    EXPECT_TRUE(walk.Root(ref)) << walk.error;
    EXPECT_EQ(walk.nodes, t.table->nodeCount);
    EXPECT_EQ(walk.rows, t.table->rowCount);
}

// Flushes the tree, checks every page and compares the rows with the model.
void CheckPages(Tree& t, const std::map<Bytes, Bytes, Less>& model) {
    ASSERT_EQ(t.table->StoreCounts(t.ctx.get()), api::OK);
    t.store->Flush();
    WalkFlushedTree(t);
    PageChecker check{*t.store, model.key_comp(), 0, {}};
    check.Table(t.table->schema.recordType);
    if (::testing::Test::HasFatalFailure()) return;
    EXPECT_EQ(check.nodes, t.table->nodeCount);
    EXPECT_EQ(check.rows.size(), model.size());
    EXPECT_EQ(t.table->rowCount, model.size());
    size_t i = 0;
    for (const auto& [k, v] : model) {
        if (i >= check.rows.size()) break;
        EXPECT_EQ(check.rows[i].first, k);
        EXPECT_EQ(check.rows[i].second, v);
        ++i;
    }
}

struct Kind {
    const char* name;
    CmsSchemaDesc1 (*schema)();
    Less less;
    std::function<Bytes(uint32_t)> key;
    Bytes low, high; // cursor starts below and above every key
};

Bytes RangeKey(uint32_t k) {
    Bytes b(16);
    api::PutLe64(b.data(), uint64_t{k} * 16);
    api::PutLe64(b.data() + 8, 1 + k % 8);
    return b;
}

Bytes NameKey(uint32_t k) {
    std::string s = "n";
    for (uint32_t v = k * 2654435761u % 100000;; v /= 26) {
        s.push_back(char('a' + v % 26));
        if (v < 26) break;
    }
    return Entry(1, s + std::to_string(k % 7));
}

const std::vector<Kind>& Kinds() {
    static const std::vector<Kind> kinds = {
        {"u64", U64Table, U64Less, [](uint32_t k) { return U64(k); }, U64(0), U64(~uint64_t{0})},
        {"names", NameTable, EntryLess, NameKey, Entry(1, ""), Entry(2, "")},
        {"ranges", RangeTable, U64Less, RangeKey, RangeKey(0), RangeKey(~0u)},
    };
    return kinds;
}

class Refs1BTableRandom : public ::testing::TestWithParam<size_t> {};

// Inserts, deletes and updates in transactions that commit or abort, with
// savepoints rolled back or released inside them and deferred merges run
// before some commits, against a map; full scans both ways and lookups agree
// with the map throughout and the pages check out at the end.
TEST_P(Refs1BTableRandom, SequencesMatchAMap) {
    const Kind& kind = Kinds()[GetParam()];
    const size_t seeds = testsupport::Entries(4, 1), ops = testsupport::SampleSweeps() ? 1500 : 6000;
    uint32_t tallest = 0;
    for (size_t seed = 0; seed < seeds; ++seed) {
        SCOPED_TRACE(seed);
        // Even seeds keep a small root, so that the trees grow taller.
        CmsSchemaDesc1 schema = kind.schema();
        if (seed % 2 == 0) schema.rootArea = std::min(schema.rootArea, 512u);
        Tree t(schema);
        std::mt19937 rng(uint32_t(seed * 7919 + GetParam()));
        std::map<Bytes, Bytes, Less> model(kind.less), committed(kind.less);
        const uint32_t keySpace = 400 + uint32_t(seed) * 300;
        auto value = [&]() {
            const uint32_t n = rng() % 10 == 0 ? 500 + rng() % 2500 : rng() % 200;
            Bytes v(n);
            for (auto& b : v) b = uint8_t(rng());
            return v;
        };
        for (size_t op = 0; op < ops; ++op) {
            const Bytes k = kind.key(rng() % keySpace);
            const uint32_t what = rng() % 100;
            if (what < 55) {
                const Bytes v = value();
                const api::status_t st = t.Put(k, v, (rng() % 4) ? 50 : 100);
                ASSERT_EQ(st, model.count(k) ? REFS_KEY_EXISTS : api::OK) << op;
                model.emplace(k, v);
            } else if (what < 85) {
                ASSERT_EQ(t.table->Delete(t.ctx.get(), Key(k), 0), model.count(k) ? api::OK : REFS_NOT_FOUND) << op;
                model.erase(k);
            } else {
                Bytes v = value();
                if (model.count(k) && rng() % 2) v.resize(model[k].size());
                ASSERT_EQ(t.table->Update(t.ctx.get(), Row(k, v)), model.count(k) ? api::OK : REFS_NOT_FOUND) << op;
                if (model.count(k)) model[k] = v;
            }
            tallest = std::max(tallest, t.table->height);
            if (op % 97 == 50) {
                // A savepoint over a few operations, rolled back or kept.
                const CmsSavepoint1 sp = t.ctx->CreateSavepoint(false);
                auto saved = model;
                for (int i = 0; i < 12; ++i) {
                    const Bytes k2 = kind.key(rng() % keySpace);
                    if (rng() % 2) {
                        const Bytes v = value();
                        if (t.Put(k2, v) == api::OK) model.emplace(k2, v);
                    } else if (t.table->Delete(t.ctx.get(), Key(k2), 0) == api::OK) {
                        model.erase(k2);
                    }
                }
                if (rng() % 2) {
                    ASSERT_EQ(t.ctx->RollbackToSavepoint(sp), api::OK);
                    model = saved;
                } else {
                    // Released records are beyond an abort: commit them.
                    ASSERT_EQ(t.ctx->ReleaseSavepoint(sp), api::OK);
                    ASSERT_EQ(t.ctx->Commit(false), api::OK);
                    committed = model;
                }
            }
            if (op % 50 == 49) {
                if (rng() % 5 == 0) {
                    t.ctx->Abort();
                    model = committed;
                } else {
                    if (rng() % 2) {
                        ASSERT_EQ(t.table->RebalancePass(t.ctx.get()), api::OK);
                    }
                    ASSERT_EQ(t.ctx->Commit(false), api::OK);
                    committed = model;
                }
            }
            if (op % 1000 == 999) {
                std::vector<std::pair<Bytes, Bytes>> want(model.begin(), model.end());
                ASSERT_EQ(t.Scan(1, kind.low), want) << op;
                std::reverse(want.begin(), want.end());
                ASSERT_EQ(t.Scan(2, kind.high), want) << op;
                for (const auto& [mk, mv] : model) {
                    Bytes got;
                    ASSERT_EQ(t.Get(mk, &got), api::OK);
                    ASSERT_EQ(got, mv);
                    break;
                }
            }
        }
        ASSERT_EQ(t.table->RebalancePass(t.ctx.get()), api::OK);
        ASSERT_EQ(t.ctx->Commit(false), api::OK);
        CheckPages(t, model);
        // Read back from the disk, every page verified on the way.
        t.store->Evict();
        std::vector<std::pair<Bytes, Bytes>> want(model.begin(), model.end());
        ASSERT_EQ(t.Scan(1, kind.low), want);
        EXPECT_GT(t.store->reads, 0u);
    }
    EXPECT_GE(tallest, 2u);
}

INSTANTIATE_TEST_SUITE_P(Kinds, Refs1BTableRandom, ::testing::Range(size_t{0}, size_t{3}),
                         [](const auto& info) { return std::string(Kinds()[info.param].name); });

Bytes Filler(size_t n, uint8_t seed) {
    Bytes v(n);
    for (size_t i = 0; i < n; ++i) v[i] = uint8_t(seed + i);
    return v;
}

TEST(Refs1BTable, RootRecordsInOneRootPage) {
    Tree t(U64Table());
    // A second table of another record type appends its record right behind
    // the first one's root node; the first loses its last-record bit.
    CmsSchemaDesc1 second = U64Table();
    second.recordType = 7;
    second.rootArea = 0;
    CmsBPlusTable1* other = NewTable(&t.mm, second, t.store);
    ASSERT_EQ(other->OpenOrCreate(t.ctx.get(), false), api::OK);
    const uint8_t* area = t.store->cache[0]->bytes.data() + 48;
    const uint32_t firstEnd = api::GetLe32(area) + api::GetLe32(area + api::GetLe32(area) + 24);
    EXPECT_EQ(RefsFindRootRecord1(area, 16384 - 48, 7), int64_t((firstEnd + 7) & ~7u));
    EXPECT_EQ(api::GetLe16(area + 8) & REFS1_ROOT_LAST, 0);
    ASSERT_EQ(other->Insert(t.ctx.get(), Row(U64(5), U64(6)), 50, 0, nullptr, nullptr), api::OK);
    ASSERT_EQ(t.Put(U64(5), U64(7)), api::OK);
    Bytes v;
    ASSERT_EQ(t.Get(U64(5), &v), api::OK);
    EXPECT_EQ(v, U64(7));
    // Creating a table of a type already in the chain reuses its record.
    CmsBPlusTable1* again = NewTable(&t.mm, second, t.store);
    ASSERT_EQ(again->OpenOrCreate(t.ctx.get(), false), api::OK);
    EXPECT_EQ(RefsFindRootRecord1(area, 16384 - 48, 7), int64_t((firstEnd + 7) & ~7u));
    // No room for another 72-byte record: the second table took the rest.
    CmsSchemaDesc1 third = second;
    third.recordType = 9;
    CmsBPlusTable1* full = NewTable(&t.mm, third, t.store);
    EXPECT_EQ(full->OpenOrCreate(t.ctx.get(), false), REFS1_ROOT_SHORT);
    // Loading a record whose schema words name another schema is refused.
    CmsSchemaDesc1 wrong = second;
    wrong.id = wrong.id2 = 0x151;
    CmsBPlusTable1* mismatch = NewTable(&t.mm, wrong, t.store);
    EXPECT_EQ(mismatch->OpenOrCreate(t.ctx.get(), true), REFS_INVALID_PARAMETER);
    t.Done();
    for (CmsBPlusTable1** p : {&other, &again, &full, &mismatch}) t.Drop(*p);
}

TEST(Refs1BTable, RootDataChecksumMethodAndEmptiness) {
    Tree t(U64Table());
    const uint32_t size = t.table->schema.rootData;
    const Bytes data = Filler(8, 1);
    EXPECT_EQ(t.table->WriteRootData(t.ctx.get(), data.data(), 8, size - 8), REFS_INVALID_PARAMETER);
    ASSERT_EQ(t.table->WriteRootData(t.ctx.get(), data.data(), 8, size - 9), api::OK);
    uint8_t* stored = nullptr;
    uint32_t length = 0;
    CmsNodeRef1 ref{};
    ASSERT_EQ(t.table->ReadRootData(t.ctx.get(), false, &stored, &length, &ref, 0), api::OK);
    EXPECT_EQ(length, size);
    EXPECT_EQ(Bytes(stored + size - 9, stored + size - 1), data);
    t.table->ReleaseNodeRef(t.ctx.get(), &ref, false);
    // A roll-back puts the old bytes back.
    t.ctx->Abort();
    ASSERT_EQ(t.table->ReadRootData(t.ctx.get(), false, &stored, &length, &ref, 0), api::OK);
    EXPECT_EQ(Bytes(stored + size - 9, stored + size - 1), Bytes(8, 0));
    t.table->ReleaseNodeRef(t.ctx.get(), &ref, false);

    EXPECT_EQ(t.table->SetChecksumMethod(t.ctx.get(), 1, 0), REFS_INVALID_PARAMETER);
    ASSERT_EQ(t.table->SetChecksumMethod(t.ctx.get(), 2, 0), api::OK);
    EXPECT_EQ(t.table->dataMethod, 2);
    ASSERT_EQ(t.table->SetChecksumMethod(t.ctx.get(), 0xFFFF, 1), api::OK);
    EXPECT_EQ(t.table->dataMethod, 2);
    EXPECT_TRUE(t.table->integrity);

    EXPECT_EQ(t.table->EnsureEmpty(t.ctx.get()), api::OK);
    // Grow the tree to height 1 and delete every row without merging: the
    // root still holds one inner entry and is not empty.
    for (uint32_t i = 0; i < 60; ++i) ASSERT_EQ(t.Put(U64(i), Filler(400, uint8_t(i))), api::OK);
    ASSERT_EQ(t.table->height, 1u);
    for (uint32_t i = 0; i < 60; ++i) ASSERT_EQ(t.table->Delete(t.ctx.get(), Key(U64(i)), 0), api::OK);
    EXPECT_EQ(t.table->EnsureEmpty(t.ctx.get()), REFS_NOT_EMPTY);
    CmsRowBuffer b(&t.mm);
    EXPECT_EQ(t.table->GetLastRow(t.ctx.get(), &b), REFS_NOT_FOUND);
    // The pass before write-back merges the empty leaves away and collapses
    // the root.
    ASSERT_EQ(t.table->RebalancePass(t.ctx.get()), api::OK);
    EXPECT_EQ(t.table->height, 0u);
    EXPECT_EQ(t.table->EnsureEmpty(t.ctx.get()), api::OK);
}

// Row counts per node after inserting equal rows in rising order.
std::vector<uint32_t> LeafCounts(Tree& t) {
    t.store->Flush();
    std::vector<uint32_t> counts;
    const uint8_t* area = t.store->disk.data() + 48;
    const int64_t at = RefsFindRootRecord1(area, 16384 - 48, t.table->schema.recordType);
    const uint8_t* h = area + at + api::GetLe32(area + at);
    const uint32_t n = api::GetLe32(h + 20), ki = api::GetLe32(h + 16);
    for (uint32_t i = 0; i < n && (h[13] & 1); ++i) {
        const uint8_t* r = h + api::GetLe16(h + ki + 4 * i);
        const uint64_t page = api::GetLe64(r + api::GetLe16(r + 10));
        counts.push_back(api::GetLe32(t.store->disk.data() + page * 16384 + 56 + 20));
    }
    return counts;
}

TEST(Refs1BTable, SplitsAndPushDown) {
    struct Case {
        uint32_t percent, rows;
        std::vector<uint32_t> leaves;
    };
    // 1000-byte values: rows of 1024 bytes, 15 to a leaf, 13 to the root.
    for (const Case& c : {Case{50, 16, {7, 9}}, Case{100, 16, {15, 1}}}) {
        SCOPED_TRACE(c.percent);
        Tree t(U64Table());
        for (uint32_t i = 0; i < c.rows; ++i) {
            ASSERT_EQ(t.Put(U64(i), Filler(1000, uint8_t(i)), i < 15 ? 50 : c.percent), api::OK);
            if (i == 12) {
                EXPECT_EQ(t.table->height, 0u);
            }
            if (i == 13) {
                // The full root went into a child first: one keyless entry.
                EXPECT_EQ(t.table->height, 1u);
                EXPECT_EQ(LeafCounts(t), std::vector<uint32_t>{14});
            }
        }
        EXPECT_EQ(LeafCounts(t), c.leaves);
        std::map<Bytes, Bytes, Less> model(U64Less);
        for (uint32_t i = 0; i < c.rows; ++i) model[U64(i)] = Filler(1000, uint8_t(i));
        CheckPages(t, model);
    }
}

TEST(Refs1BTable, SeparatorRaisedOverANewRange) {
    Tree t(RangeTable());
    for (uint32_t k = 0; k < 16; ++k) ASSERT_EQ(t.Put(RangeKey(k), Filler(1000, uint8_t(k))), api::OK);
    ASSERT_EQ(t.table->height, 1u);
    // The left leaf ends with {96, 7}: its separator is {102, 1}. Without that
    // row a range from 96 to 111 goes after the leaf's last row and the
    // separator must rise to 111 for the range's units above 102 to be found.
    ASSERT_EQ(t.table->Delete(t.ctx.get(), Key(RangeKey(6)), 0), api::OK);
    Bytes wide(16);
    api::PutLe64(wide.data(), 96);
    api::PutLe64(wide.data() + 8, 16);
    ASSERT_EQ(t.Put(wide, Filler(100, 9)), api::OK);
    CmsNodeRef1 pos{};
    bool found = false;
    ASSERT_EQ(t.table->Seek(t.ctx.get(), Key(wide), &pos, REFS1_SEEK_KEY, 1, &found), api::OK);
    const CmsRow entry = {api::GetLe16(pos.row + 6), pos.row + api::GetLe16(pos.row + 4), 0, nullptr};
    EXPECT_EQ(api::GetLe64(entry.key), 111u);
    t.table->ReleaseNodeRef(t.ctx.get(), &pos, false);
    for (uint64_t unit : {96u, 102u, 106u, 111u}) {
        Bytes k(16), v;
        api::PutLe64(k.data(), unit);
        api::PutLe64(k.data() + 8, 1);
        ASSERT_EQ(t.Get(k, &v), api::OK) << unit;
        EXPECT_EQ(v, Filler(100, 9));
    }
}

TEST(Refs1BTable, CompactionKeepsEntriesValid) {
    Tree t(U64Table());
    std::map<Bytes, Bytes, Less> model(U64Less);
    // A leaf full of rows, every other one deleted: the dead bytes count as
    // free and the next insertions need the node compacted.
    for (uint32_t i = 0; i < 26; ++i) ASSERT_EQ(t.Put(U64(i), Filler(480, uint8_t(i))), api::OK);
    ASSERT_EQ(t.table->height, 0u);
    for (uint32_t i = 0; i < 26; i += 2) ASSERT_EQ(t.table->Delete(t.ctx.get(), Key(U64(i)), 0), api::OK);
    for (uint32_t i = 1; i < 26; i += 2) model[U64(i)] = Filler(480, uint8_t(i));
    for (uint32_t i = 100; i < 112; ++i) {
        ASSERT_EQ(t.Put(U64(i), Filler(480, uint8_t(i))), api::OK);
        model[U64(i)] = Filler(480, uint8_t(i));
    }
    EXPECT_EQ(t.table->height, 0u);
    CheckPages(t, model);
}

TEST(Refs1BTable, CursorsAcrossLeavesAndEdges) {
    Tree t(U64Table());
    for (uint32_t i = 10; i < 100; i += 2) ASSERT_EQ(t.Put(U64(i), Filler(900, uint8_t(i))), api::OK);
    ASSERT_GE(t.table->height, 1u);
    // A backward cursor below every row answers the first row, then ends.
    auto back = t.Scan(2, U64(3));
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back[0].first, U64(10));
    // Absent start keys: forward answers the next greater row, backward the
    // next smaller one, across leaf boundaries too.
    for (uint32_t from = 11; from < 99; from += 2) {
        auto fwd = t.Scan(1, U64(from));
        ASSERT_FALSE(fwd.empty());
        EXPECT_EQ(fwd.front().first, U64(from + 1));
        EXPECT_EQ(fwd.size(), (99 - from) / 2 + 0u);
        auto bwd = t.Scan(2, U64(from));
        ASSERT_FALSE(bwd.empty());
        EXPECT_EQ(bwd.front().first, U64(from - 1));
        EXPECT_EQ(bwd.size(), (from - 9) / 2 + 0u);
    }
    // An update seek closes the open cursors of the table; the next read
    // seeks the cursor's row again and goes on after it.
    const Bytes zero = U64(0);
    CmsMatchAllCursor1 c(&t.mm);
    c.Retarget(t.ctx.get(), t.table, Key(zero), nullptr);
    CmsRowBuffer out(&t.mm);
    ASSERT_EQ(t.table->ReadNext(t.ctx.get(), &c, 1, &out, 0), api::OK);
    EXPECT_EQ(KeyOf(out.View()), U64(10));
    EXPECT_NE(c.position.node, nullptr);
    ASSERT_EQ(t.Put(U64(11), U64(0)), api::OK);
    EXPECT_EQ(c.position.node, nullptr);
    ASSERT_EQ(t.table->ReadNext(t.ctx.get(), &c, 1, &out, 0), api::OK);
    EXPECT_EQ(KeyOf(out.View()), U64(11));
    ASSERT_EQ(t.table->ReadNext(t.ctx.get(), &c, 1, &out, 0), api::OK);
    EXPECT_EQ(KeyOf(out.View()), U64(12));
    c.Retarget(t.ctx.get(), nullptr, {}, nullptr);
    // GetLastRow answers the greatest key; ReadNext without a direction is refused.
    CmsRowBuffer last(&t.mm);
    ASSERT_EQ(t.table->GetLastRow(t.ctx.get(), &last), api::OK);
    EXPECT_EQ(KeyOf(last.View()), U64(98));
    CmsMatchAllCursor1 none(&t.mm);
    none.Retarget(t.ctx.get(), t.table, Key(zero), nullptr);
    EXPECT_EQ(t.table->ReadNext(t.ctx.get(), &none, 0, &out, 0), REFS_INVALID_PARAMETER);
    none.Retarget(t.ctx.get(), nullptr, {}, nullptr);
}

TEST(Refs1BTable, DeletesAndMerges) {
    // An auxiliary table merges at once; an ordinary one in the pass before
    // write-back. Either way the tree ends where it started.
    for (bool auxiliary : {true, false}) {
        SCOPED_TRACE(auxiliary);
        Tree t(U64Table(), false);
        if (auxiliary) t.table->tableFlags |= REFS1_TABLE_AUXILIARY;
        t.Create();
        for (uint32_t i = 0; i < 200; ++i) ASSERT_EQ(t.Put(U64(i), Filler(300, uint8_t(i))), api::OK);
        const uint64_t nodes = t.table->nodeCount;
        ASSERT_GT(nodes, 3u);
        for (uint32_t i = 0; i < 200; ++i)
            if (i % 50) {
                ASSERT_EQ(t.table->Delete(t.ctx.get(), Key(U64(i)), 0), api::OK);
            }
        if (auxiliary) EXPECT_LT(t.table->nodeCount, nodes);
        else EXPECT_EQ(t.table->nodeCount, nodes);
        ASSERT_EQ(t.table->RebalancePass(t.ctx.get()), api::OK);
        EXPECT_EQ(t.table->height, 0u);
        EXPECT_EQ(t.table->nodeCount, 0u);
        std::map<Bytes, Bytes, Less> model(U64Less);
        for (uint32_t i = 0; i < 200; i += 50) model[U64(i)] = Filler(300, uint8_t(i));
        CheckPages(t, model);
    }
}

TEST(Refs1BTable, KeylessLastEntryDelete) {
    Tree t(U64Table());
    for (uint32_t i = 0; i < 20; ++i) ASSERT_EQ(t.Put(U64(i), Filler(1000, uint8_t(i))), api::OK);
    ASSERT_EQ(t.table->height, 1u);
    ASSERT_EQ(LeafCounts(t).size(), 2u);
    // Removing the root's keyless last entry leaves one keyless entry that
    // leads to the former first child.
    CmsNodeRef1 pos{};
    bool found = false;
    ASSERT_EQ(t.table->Seek(t.ctx.get(), Key(U64(19)), &pos, REFS1_SEEK_UPDATE | REFS1_SEEK_KEY, 1, &found), api::OK);
    const CmsIndexHeader1 h{pos.header};
    ASSERT_EQ(pos.index, 1u);
    const uint64_t first = api::GetLe64(h.Row(0) + api::GetLe16(h.Row(0) + 10));
    ASSERT_EQ(t.table->DeleteAt(t.ctx.get(), &pos, true), api::OK);
    ASSERT_EQ(h.Count(), 1u);
    EXPECT_TRUE(api::GetLe16(h.Row(0) + 8) & REFS1_ROW_KEYLESS);
    EXPECT_EQ(api::GetLe64(h.Row(0) + api::GetLe16(h.Row(0) + 10)), first);
    t.table->ReleaseNodeRef(t.ctx.get(), &pos, false);
}

TEST(Refs1BTable, RollbackOfSplitInsertsAndDeletes) {
    Tree t(U64Table());
    std::map<Bytes, Bytes, Less> model(U64Less);
    for (uint32_t i = 0; i < 40; ++i) {
        ASSERT_EQ(t.Put(U64(i * 2), Filler(700, uint8_t(i))), api::OK);
        model[U64(i * 2)] = Filler(700, uint8_t(i));
    }
    ASSERT_EQ(t.ctx->Commit(false), api::OK);
    const uint64_t nodes = t.table->nodeCount;
    // Inserts that split leaves, deletes and an update, then an abort.
    for (uint32_t i = 0; i < 40; ++i) ASSERT_EQ(t.Put(U64(i * 2 + 1), Filler(700, uint8_t(i))), api::OK);
    EXPECT_GT(t.table->nodeCount, nodes);
    for (uint32_t i = 0; i < 10; ++i) ASSERT_EQ(t.table->Delete(t.ctx.get(), Key(U64(i * 4)), 0), api::OK);
    ASSERT_EQ(t.table->Update(t.ctx.get(), Row(U64(78), U64(1))), api::OK);
    t.ctx->Abort();
    EXPECT_FALSE(t.volume->refusesWrites);
    std::vector<std::pair<Bytes, Bytes>> want(model.begin(), model.end());
    EXPECT_EQ(t.Scan(1, U64(0)), want);
    CheckPages(t, model);
}

TEST(Refs1BTable, RefusedRowsAndLimits) {
    Tree t(U64Table());
    int prebuilt = 0;
    EXPECT_EQ(t.table->Insert(t.ctx.get(), Row(U64(1), U64(1)), 50, 0, nullptr, &prebuilt), REFS_INVALID_PARAMETER);
    // Maximum row 4096: a row of 4096 + 16 bytes goes in, one more 8 does not.
    EXPECT_EQ(t.Put(U64(1), Bytes(4096 + 16 - 24)), api::OK);
    EXPECT_EQ(t.Put(U64(2), Bytes(4096 + 16 - 16)), REFS1_ROW_TOO_LARGE);
    EXPECT_EQ(t.Put(U64(1), U64(0)), REFS_KEY_EXISTS);
    EXPECT_EQ(t.table->Delete(t.ctx.get(), Key(U64(3)), 0), REFS_NOT_FOUND);
    EXPECT_EQ(t.table->Update(t.ctx.get(), Row(U64(3), U64(0))), REFS_NOT_FOUND);
    // No limit: the check does not wrap, rows up to what a node holds go in.
    Tree u([] {
        CmsSchemaDesc1 s = U64Table();
        s.maxRow = REFS1_NO_LIMIT;
        return s;
    }());
    EXPECT_EQ(u.Put(U64(1), Bytes(8000)), api::OK);
    EXPECT_EQ(u.Put(U64(2), Bytes(16300)), REFS1_ROW_TOO_LARGE);
    // A schema without key routines is refused at open.
    CmsSchemaDesc1 bad = U64Table();
    bad.keyType = 10;
    Tree v(bad, false);
    EXPECT_EQ(v.table->OpenOrCreate(v.ctx.get(), false), REFS_INVALID_PARAMETER);
    // A full store fails the insertion that needs pages and leaves the rows.
    t.store->pageLimit = t.store->nextPage;
    api::status_t st = api::OK;
    uint32_t i = 10;
    for (; i < 100 && st == api::OK; ++i) st = t.Put(U64(i), Filler(1000, 1));
    EXPECT_EQ(st, REFS_DISK_FULL);
    EXPECT_EQ(t.Scan(1, U64(0)).size(), i - 10);
}

TEST(Refs1BTable, ChunkedValuesOnPages) {
    Tree t(ChunkTable());
    std::map<uint64_t, Bytes> model;
    std::mt19937 rng(5);
    for (uint32_t i = 0; i < 120; ++i) {
        const Bytes v = Filler(rng() % 9000, uint8_t(i));
        ASSERT_EQ(t.table->InsertChunked(t.ctx.get(), Row(U64(i), v), 50, 0, nullptr, nullptr), api::OK);
        model[i] = v;
    }
    for (uint32_t i = 0; i < 120; i += 3) {
        ASSERT_EQ(t.table->DeleteChunked(t.ctx.get(), Key(U64(i)), 0), api::OK);
        model.erase(i);
    }
    for (uint32_t i = 1; i < 120; i += 3) {
        const Bytes v = Filler(rng() % 9000, uint8_t(i + 1));
        ASSERT_EQ(t.table->UpdateRow(t.ctx.get(), Row(U64(i), v)), api::OK);
        model[i] = v;
    }
    for (const auto& [k, v] : model) {
        CmsRowBuffer b(&t.mm);
        ASSERT_EQ(t.table->FindRow(t.ctx.get(), Key(U64(k)), &b, 0), api::OK) << k;
        EXPECT_EQ(ValueOf(b.View()), v) << k;
    }
    CmsRowBuffer b(&t.mm);
    EXPECT_EQ(t.table->FindRow(t.ctx.get(), Key(U64(0)), &b, 0), REFS_NOT_FOUND);
}

// Chunked values inserted, deleted and updated in transactions that commit
// or abort, with savepoints rolled back inside them, against a map; after
// commits the flushed pages are walked and every value read back.
TEST(Refs1BTable, RandomChunkedValuesMatchAMapAndWalkClean) {
    Tree t(ChunkTable());
    std::mt19937 rng(11);
    std::map<uint64_t, Bytes> model, committed;
    const size_t ops = testsupport::SampleSweeps() ? 400 : 1600;
    auto value = [&]() {
        const size_t n = rng() % 4 == 0 ? 4000 + rng() % 9000 : rng() % 1200;
        return Filler(n, uint8_t(rng()));
    };
    auto verify = [&](const char* when, size_t op) {
        SCOPED_TRACE(std::string(when) + " " + std::to_string(op));
        ASSERT_EQ(t.table->StoreCounts(t.ctx.get()), api::OK);
        ASSERT_EQ(t.ctx->Commit(false), api::OK);
        t.store->Flush();
        WalkFlushedTree(t);
        t.store->Evict();
        for (const auto& [k, v] : model) {
            CmsRowBuffer b(&t.mm);
            ASSERT_EQ(t.table->FindRow(t.ctx.get(), Key(U64(k)), &b, 0), api::OK) << k;
            ASSERT_EQ(ValueOf(b.View()), v) << k;
        }
    };
    auto step = [&]() -> api::status_t {
        const uint64_t k = rng() % 60;
        const Bytes v = value();
        switch (rng() % 3) {
        case 0:
            if (model.count(k)) return api::OK;
            if (api::status_t st = t.table->InsertChunked(t.ctx.get(), Row(U64(k), v), 50, 0, nullptr, nullptr))
                return st;
            model[k] = v;
            return api::OK;
        case 1: {
            const api::status_t st = t.table->DeleteChunked(t.ctx.get(), Key(U64(k)), 0);
            if (st != (model.erase(k) ? api::OK : REFS_NOT_FOUND)) return st ? st : api::status_t(REFS_INVALID_PARAMETER);
            return api::OK;
        }
        default: {
            const api::status_t st = t.table->UpdateRow(t.ctx.get(), Row(U64(k), v));
            if (st != (model.count(k) ? api::OK : REFS_NOT_FOUND)) return st ? st : api::status_t(REFS_INVALID_PARAMETER);
            if (model.count(k)) model[k] = v;
            return api::OK;
        }
        }
    };
    for (size_t op = 0; op < ops; ++op) {
        ASSERT_EQ(step(), api::OK) << op;
        if (op % 41 == 20) {
            const CmsSavepoint1 sp = t.ctx->CreateSavepoint(false);
            const auto saved = model;
            for (int i = 0; i < 6; ++i) ASSERT_EQ(step(), api::OK) << op;
            ASSERT_EQ(t.ctx->RollbackToSavepoint(sp), api::OK);
            model = saved;
        }
        if (op % 25 == 24) {
            if (rng() % 4 == 0) {
                t.ctx->Abort();
                model = committed;
            } else {
                ASSERT_EQ(t.ctx->Commit(false), api::OK);
                committed = model;
            }
        }
        if (op % 200 == 199) {
            verify("after", op);
            if (HasFatalFailure()) return;
            committed = model;
        }
    }
    verify("at the end", ops);
    EXPECT_GE(t.table->height, 1u);
}

// The page of the root's first child, once the tree is on the disk.
uint64_t FirstLeaf(Tree& t) {
    t.store->Flush();
    const uint8_t* area = t.store->disk.data() + 48;
    const int64_t at = RefsFindRootRecord1(area, 16384 - 48, t.table->schema.recordType);
    const uint8_t* h = area + at + api::GetLe32(area + at);
    const uint8_t* r = h + api::GetLe16(h + api::GetLe32(h + 16));
    return api::GetLe64(r + api::GetLe16(r + 10));
}

TEST(Refs1BTable, EnlistingAGroupThatCannotJoinFailsTheChange) {
    Tree t(U64Table());
    // A second table in the same root page, with its own group.
    CmsSchemaDesc1 second = U64Table();
    second.recordType = 7;
    second.rootArea = 0;
    CmsBPlusTable1* other = NewTable(&t.mm, second, t.store);
    ASSERT_EQ(other->OpenOrCreate(t.ctx.get(), false), api::OK);
    ASSERT_EQ(t.ctx->Commit(false), api::OK);
    ASSERT_EQ(t.Put(U64(1), U64(10)), api::OK);
    ASSERT_NE(other->state, nullptr);
    ASSERT_NE(other->state->group, t.table->state->group);
    // A guarded group does not join an unguarded one: the insert is refused
    // with the join's answer and leaves the table as it was.
    other->state->group->joinGuard = 1;
    EXPECT_EQ(other->Insert(t.ctx.get(), Row(U64(100), U64(7)), 50, 0, nullptr, nullptr), REFS1_JOIN_REFUSED);
    t.ctx->Abort();
    other->state->group->joinGuard = 0;
    CmsRowBuffer b(&t.mm);
    EXPECT_EQ(other->Find(t.ctx.get(), Key(U64(100)), &b, 0, nullptr), REFS_NOT_FOUND);
    // Unguarded, the same insert joins the groups and lands.
    ASSERT_EQ(t.Put(U64(2), U64(20)), api::OK);
    ASSERT_EQ(other->Insert(t.ctx.get(), Row(U64(100), U64(7)), 50, 0, nullptr, nullptr), api::OK);
    EXPECT_EQ(other->state->group, t.table->state->group);
    ASSERT_EQ(t.ctx->Commit(false), api::OK);
    ASSERT_EQ(other->Find(t.ctx.get(), Key(U64(100)), &b, 0, nullptr), api::OK);
    EXPECT_EQ(ValueOf(b.View()), U64(7));
    t.Done();
    t.Drop(other);
}

TEST(Refs1BTable, ASeekRestartsAfterAStaleRootABoundedNumberOfTimes) {
    Tree t(U64Table());
    for (uint32_t i = 0; i < 40; ++i) ASSERT_EQ(t.Put(U64(i), Filler(1000, uint8_t(i))), api::OK);
    ASSERT_EQ(t.ctx->Commit(false), api::OK);
    Bytes v;
    // A root that goes stale a few times is read again until it holds.
    t.store->staleRootReads = 3;
    uint32_t before = t.store->rootReads;
    ASSERT_EQ(t.Get(U64(17), &v), api::OK);
    EXPECT_EQ(v, Filler(1000, 17));
    EXPECT_EQ(t.store->staleRootReads, 0u);
    EXPECT_EQ(t.store->rootReads - before, 4u);
    // A root that stays stale ends the seek with that answer, not a loop.
    t.store->staleRootReads = 1000;
    before = t.store->rootReads;
    EXPECT_EQ(t.Get(U64(17), &v), REFS_STALE);
    EXPECT_GT(t.store->staleRootReads, 0u);
    EXPECT_LE(t.store->rootReads - before, 16u);
    t.store->staleRootReads = 0;
    ASSERT_EQ(t.Get(U64(18), &v), api::OK);
    EXPECT_EQ(v, Filler(1000, 18));
}

TEST(Refs1BTable, DamagedPagesAnswerStatuses) {
    struct Case {
        const char* what;
        uint32_t offset; // in the first leaf page
        uint8_t value;
        api::status_t status;
    };
    for (const Case& c : {Case{"page number", 0, 0x55, REFS_CHECKSUM_MISMATCH},
                          Case{"checksum", 2000, 0x55, REFS_CHECKSUM_MISMATCH}}) {
        SCOPED_TRACE(c.what);
        Tree t(U64Table());
        for (uint32_t i = 0; i < 40; ++i) ASSERT_EQ(t.Put(U64(i), Filler(1000, uint8_t(i))), api::OK);
        ASSERT_EQ(t.ctx->Commit(false), api::OK);
        const uint64_t leaf = FirstLeaf(t);
        t.store->Evict();
        t.store->disk[leaf * 16384 + c.offset] ^= c.value;
        api::status_t end = api::OK;
        t.Scan(1, U64(0), &end);
        EXPECT_EQ(end, c.status);
    }
    // Without checksums (verification off) the bounds of the node catch a
    // key index entry past the row area.
    Tree t(U64Table());
    for (uint32_t i = 0; i < 40; ++i) ASSERT_EQ(t.Put(U64(i), Filler(1000, uint8_t(i))), api::OK);
    ASSERT_EQ(t.ctx->Commit(false), api::OK);
    const uint64_t leaf = FirstLeaf(t);
    t.store->Evict();
    t.store->verify = false;
    uint8_t* h = t.store->disk.data() + leaf * 16384 + 56;
    api::PutLe16(h + api::GetLe32(h + 16), 0x3FF8);
    api::status_t end = api::OK;
    t.Scan(1, U64(0), &end);
    EXPECT_EQ(end, REFS1_ROOT_SHORT);
}

} // namespace

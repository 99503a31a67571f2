// Composites: embedded roots in rows of in-memory parent tables (made on
// the first update, never by a read; too short; damaged chains; moves),
// moves between B+ parents kept or rolled back against a model (and one
// nested below other composites), the stamp
// of the top-most composite, the once-per-write reservation of a
// copy-on-write root, and the root body's defaults.
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>
#include <gtest/gtest.h>
#include "api/byteorder.h"
#include "core/memmgr.h"
#include "fslib/refsbplus.h"
#include "fslib/refscomposite.h"
#include "fslib/refsfailover.h"
#include "fslib/refsobjecttable.h"
#include "fslib/refsplainrows.h"
#include "fslib/refsschema.h"
#include "fslib/refssearch.h"
#include "imagedevice.h"
#include "refs_damaged_table.h"
#include "refs_test_tables.h"
#include "refs_volume_fixture.h"

namespace {

using namespace VORN;
using refstest::DamagedTable;
using refstest::U64;
using Bytes = std::vector<uint8_t>;

constexpr uint32_t kRoot = 64;   // the embedded root's size

// u64 keys stored behind the 8-byte length header.
Bytes HeadedSchema() {
    Bytes s = refstest::U64KeySchema();
    api::PutLe32(s.data() + 68, REFS_SCHEMA_KEY_HEADER);
    return s;
}

struct RefsComposite : ::testing::Test {
    RefsComposite() { volume.memMgr = &mm; }
    ~RefsComposite() override {
        for (CmsReferenced* o : owned) o->Release();
        (void)tr.End();
    }
    DamagedTable* Parent(const Bytes* rowSchema = nullptr) {
        auto* t = CmsTable::New<DamagedTable>(&mm, (rowSchema ? *rowSchema : schema).data());
        owned.push_back(t);
        return t;
    }
    CmsEmbeddedComposite* Embedded(CmsTable* parent, uint64_t key, uint32_t minLength = kRoot,
                                   CmsEmbeddedComposite* up = nullptr) {
        const Bytes k = U64(key);
        auto* c = CmsEmbeddedComposite::Create(&mm, parent, {8, k.data(), 0, nullptr}, minLength, 0x130, up);
        owned.push_back(c);
        return c;
    }
    void Put(DamagedTable* t, uint64_t key, uint32_t length, uint8_t fill) {
        const Bytes k = U64(key), v(length, fill);
        ASSERT_EQ(t->inner->Insert(&tr, {8, k.data(), length, v.data()}, 0, 0, nullptr, nullptr), api::OK);
    }

    core::TMemMgr mm{nullptr, 0};
    CmsVolumeIo volume;
    CmsNodeCache nodes{&volume};
    CmsTrCtx tr{&mm, &volume, &nodes};
    Bytes schema = refstest::U64KeySchema();
    std::vector<CmsReferenced*> owned;
};

TEST_F(RefsComposite, EmbeddedRowMadeOnFirstUpdate) {
    DamagedTable* parent = Parent();
    CmsEmbeddedComposite* c = Embedded(parent, 5);
    EXPECT_EQ(c->flags, 0x12u);
    EXPECT_EQ(c->NodeBytes(), kRoot);
    CmsNodeRef ref{};
    CmsRow row{};
    // A read does not make the row.
    EXPECT_EQ(c->ReadRoot(&tr, false, &ref, &row), REFS_NOT_FOUND);
    EXPECT_EQ(parent->calls["Insert"], 0);
    // The first update does: a zero value of the root's size, whose
    // checksum kind becomes 2.
    ASSERT_EQ(c->UpdateRoot(&tr, &ref, &row), api::OK);
    EXPECT_EQ(parent->calls["Insert"], 1);
    EXPECT_EQ(parent->lastInsertFlags, 90u);
    ASSERT_EQ(row.valueLength, kRoot);
    EXPECT_EQ(api::GetLe16(row.value + 20), 2);
    EXPECT_EQ(c->NodeEnd(row.value), row.value + kRoot);
    const uint32_t expect = REFS_COMPOSITE_ROW_FOUND | REFS_COMPOSITE_FOR_UPDATE | REFS_COMPOSITE_PARENT_DIRTY;
    EXPECT_EQ(c->flags & expect, expect);
    // Later updates find it.
    ASSERT_EQ(c->UpdateRoot(&tr, &ref, &row), api::OK);
    EXPECT_EQ(parent->calls["Insert"], 1);
    // A plain read sees what the update left.
    CmsRow again{};
    ASSERT_EQ(c->ReadRoot(&tr, false, &ref, &again), api::OK);
    EXPECT_EQ(again.value, row.value);
    EXPECT_EQ(c->ReserveRootUpdate(&tr), REFS_NOT_SUPPORTED);
}

// A parent that keeps no undo of its rows (an in-memory table): the row the
// first update makes, a rewrite of the row and a move between two such
// parents (plain keys, or keys behind a length header) are undone by a
// rollback, and stay when kept.
TEST_F(RefsComposite, InMemoryParentRowChangesRollBack) {
    enum class Change { FirstRow, Rewrite, Move, MoveHeaded };
    const Bytes headed = HeadedSchema();
    for (const Change change : {Change::FirstRow, Change::Rewrite, Change::Move, Change::MoveHeaded}) {
        for (const bool rollBack : {true, false}) {
            SCOPED_TRACE(testing::Message() << int(change) << (rollBack ? " rolled back" : " kept"));
            const bool move = change == Change::Move || change == Change::MoveHeaded;
            const Bytes* rowSchema = change == Change::MoveHeaded ? &headed : nullptr;
            DamagedTable* from = Parent(rowSchema);
            DamagedTable* to = Parent(rowSchema);
            from->flags |= REFS_TABLE_IN_MEMORY;
            to->flags |= REFS_TABLE_IN_MEMORY;
            CmsEmbeddedComposite* c = Embedded(from, 5);
            if (change != Change::FirstRow) {
                const Bytes k = U64(5), v(kRoot, 0x11);
                ASSERT_EQ(RefsInsertPlain(from, &tr, {8, k.data(), kRoot, v.data()}, 0), api::OK);
            }
            ASSERT_EQ(tr.Commit(), api::OK);
            CmsSavepoint* sp = tr.CreateSavepoint(false);
            ASSERT_TRUE(sp);
            CmsNodeRef ref{};
            CmsRow row{};
            const Bytes fresh(kRoot, 0x22), old(kRoot, 0x11), moved = U64(9);
            switch (change) {
            case Change::FirstRow: ASSERT_EQ(c->UpdateRoot(&tr, &ref, &row), api::OK); break;
            case Change::Rewrite: ASSERT_EQ(c->RewriteRow(&tr, fresh.data(), old.data(), kRoot), api::OK); break;
            case Change::Move:
            case Change::MoveHeaded:
                ASSERT_EQ(c->MoveToParent(&tr, to, nullptr, {8, moved.data(), 0, nullptr}), api::OK);
                break;
            }
            if (rollBack) {
                ASSERT_EQ(tr.RollbackToSavepoint(sp), api::OK);
            } else {
                tr.ReleaseSavepoint(sp);
            }
            ASSERT_EQ(tr.Commit(), api::OK);
            const bool inFrom = change == Change::FirstRow ? !rollBack : !move || rollBack;
            EXPECT_EQ(from->inner->Rows().Count(), inFrom ? 1u : 0u);
            EXPECT_EQ(to->inner->Rows().Count(), inFrom || !move ? 0u : 1u);
            EXPECT_EQ(c->Parent(), inFrom || !move ? from : to);
            const api::status_t read = c->ReadRoot(&tr, false, &ref, &row);
            if (change == Change::FirstRow && rollBack) {
                // Gone with the rollback: the next update makes it again.
                EXPECT_EQ(read, REFS_NOT_FOUND);
                ASSERT_EQ(c->UpdateRoot(&tr, &ref, &row), api::OK);
                EXPECT_EQ(from->calls["Insert"], 2);
                EXPECT_EQ(from->inner->Rows().Count(), 1u);
                continue;
            }
            ASSERT_EQ(read, api::OK);
            const uint8_t fill = change == Change::FirstRow ? 0 : change == Change::Rewrite && !rollBack ? 0x22 : 0x11;
            EXPECT_EQ(row.value[0], fill);
            EXPECT_EQ(row.value[kRoot - 1], fill);
        }
    }
}

// A move between two in-memory parents that fails part way keeps the row
// where it was, once: whichever parent refuses, and even when putting a
// row back would fail too.
TEST_F(RefsComposite, FailedMoveBetweenInMemoryParentsKeepsTheRow) {
    struct Case {
        const char* name;
        const char* refusedBy;   // "to" or "from"
        const char* operation;
    } cases[] = {
        {"the new parent refuses the row", "to", "Insert"},
        {"the old parent cannot let go of it", "from", "Delete"},
    };
    for (const Case& f : cases) {
        SCOPED_TRACE(f.name);
        DamagedTable* from = Parent();
        DamagedTable* to = Parent();
        from->flags |= REFS_TABLE_IN_MEMORY;
        to->flags |= REFS_TABLE_IN_MEMORY;
        ASSERT_NO_FATAL_FAILURE(Put(from, 5, kRoot, 0x11));
        CmsEmbeddedComposite* c = Embedded(from, 5);
        (std::string(f.refusedBy) == "to" ? to : from)->plan[f.operation] = {api::ERR_NOMEMORY};
        // A row put back into the old parent would fail as well.
        from->plan["Insert"] = {api::ERR_NOMEMORY};
        const Bytes moved = U64(9);
        EXPECT_EQ(c->MoveToParent(&tr, to, nullptr, {8, moved.data(), 0, nullptr}), api::ERR_NOMEMORY);
        ASSERT_EQ(tr.Commit(), api::OK);
        EXPECT_EQ(from->inner->Rows().Count(), 1u);
        EXPECT_EQ(to->inner->Rows().Count(), 0u);
        EXPECT_EQ(c->Parent(), from);
        CmsNodeRef ref{};
        CmsRow row{};
        ASSERT_EQ(c->ReadRoot(&tr, false, &ref, &row), api::OK);
        EXPECT_EQ(row.value[0], 0x11);
    }
}

TEST_F(RefsComposite, EmbeddedRowsThatExistOrFall) {
    struct Case {
        const char* name;
        uint32_t stored;          // value length already in the parent (0: none)
        uint8_t fill;
        uint32_t damagedAt;       // 1 the owner, 2 the parent, 3 the grandparent
        api::status_t answer;
        uint16_t checksumKind;    // u16 at 20 after the update
    } cases[] = {
        {"row made elsewhere meanwhile: the insert's key-exists counts", kRoot, 0x11, 0, api::OK, 0x1111},
        {"row shorter than the root", kRoot - 8, 0, 0, REFS_TOO_SHORT, 0},
        {"owner flagged damaged", 0, 0, 1, REFS_NODE_UNREADABLE, 0},
        {"parent flagged damaged", 0, 0, 2, REFS_NODE_UNREADABLE, 0},
        {"a parent further up flagged damaged", 0, 0, 3, REFS_NODE_UNREADABLE, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DamagedTable* grand = Parent();
        DamagedTable* parent = Parent();
        DamagedTable* owner = Parent();
        CmsEmbeddedComposite* up = Embedded(grand, 1);
        CmsEmbeddedComposite* e = Embedded(parent, 7, kRoot, up);
        e->SetOwner(owner);
        EXPECT_EQ(e->Depth(), 1);
        if (c.stored) Put(parent, 7, c.stored, c.fill);
        if (c.damagedAt) (c.damagedAt == 1 ? owner : c.damagedAt == 2 ? parent : grand)->flags |= REFS_TABLE_DAMAGED;
        CmsNodeRef ref{};
        CmsRow row{};
        EXPECT_EQ(e->UpdateRoot(&tr, &ref, &row), c.answer);
        if (!c.answer) {
            EXPECT_EQ(api::GetLe16(row.value + 20), c.checksumKind);
        }
        EXPECT_EQ(parent->calls["Insert"], c.damagedAt ? 0 : 1);
    }
}

TEST_F(RefsComposite, EmbeddedKeysAndMoves) {
    DamagedTable* grand = Parent();
    DamagedTable* parent = Parent();
    CmsEmbeddedComposite* up = Embedded(grand, 1);
    CmsEmbeddedComposite* e = Embedded(parent, 7, kRoot, up);
    CmsRow key{};
    uint32_t schemaId = 0;
    e->ParentKey(1, &key, &schemaId);
    EXPECT_EQ(api::GetLe64(key.key), 7u);
    EXPECT_EQ(schemaId, 0x130u);
    e->ParentKey(0, &key, &schemaId);
    EXPECT_EQ(api::GetLe64(key.key), 1u);
    e->ParentKey(5, &key, &schemaId);
    EXPECT_EQ(key.keyLength, 0u);
    EXPECT_EQ(schemaId, REFS_OBJECT_TABLE_SCHEMA);

    Put(parent, 7, kRoot, 0x42);
    DamagedTable* other = Parent();
    const Bytes k = U64(9);
    ASSERT_EQ(e->MoveRow(&tr, other, {8, k.data(), 0, nullptr}), api::OK);
    EXPECT_EQ(e->Parent(), other);
    EXPECT_EQ(parent->inner->Rows().Count(), 0u);
    EXPECT_EQ(other->calls["Insert"], 1);
    EXPECT_EQ(other->lastInsertFlags, 50u);
    EXPECT_EQ(tr.operationFlags & 1, 0u);
    CmsNodeRef ref{};
    CmsRow row{};
    ASSERT_EQ(e->ReadRoot(&tr, false, &ref, &row), api::OK);
    EXPECT_EQ(row.value[0], 0x42);
    e->ParentKey(1, &key, &schemaId);
    EXPECT_EQ(api::GetLe64(key.key), 9u);
    // Back under another key; then a move whose row is gone changes nothing.
    const Bytes k2 = U64(11);
    ASSERT_EQ(e->MoveRow(&tr, parent, {8, k2.data(), 0, nullptr}), api::OK);
    EXPECT_EQ(e->Parent(), parent);
    ASSERT_EQ(parent->inner->Delete(&tr, {8, k2.data(), 0, nullptr}, 0), api::OK);
    EXPECT_EQ(e->MoveRow(&tr, other, {8, k.data(), 0, nullptr}), REFS_NOT_FOUND);
    EXPECT_EQ(e->Parent(), parent);
    EXPECT_EQ(tr.operationFlags & 1, 0u);
}

// The stamp a node keeps names the top-most composite: a copy-on-write
// root's own fields, the same through embedded composites below a B+ or
// failover parent, and an embedded composite's own where its chain ends at
// an in-memory table.
TEST_F(RefsComposite, StampOfTheTopMostComposite) {
    volume.state = 0x77;
    auto* cow = CmsCompositeBase::New<CmsCowRootComposite>(&mm, &volume, &nodes, nullptr, nullptr, 0u, 4u);
    auto* bplus = CmsTable::New<CmsBPlusTable>(&mm, schema.data(), cow, false);
    cow->Release();
    owned.push_back(bplus);
    // The failover table takes over a reference on each copy.
    bplus->AddRef();
    DamagedTable* second = Parent();
    second->AddRef();
    auto* failover = CmsTable::New<CmsFailoverBPlusTable>(&mm, bplus, second, 2, 3, nullptr, 0u);
    owned.push_back(failover);
    CmsCompositeStamp own{};
    cow->StampNode(&own);
    EXPECT_EQ(own.memMgr, &mm);
    EXPECT_EQ(own.depth, 0);
    EXPECT_EQ(own.flags, REFS_COMPOSITE_COW_ROOT);
    EXPECT_EQ(own.volume, &volume);

    CmsEmbeddedComposite* underBPlus = Embedded(bplus, 1);
    CmsEmbeddedComposite* nested = Embedded(Parent(), 2, kRoot, underBPlus);
    CmsEmbeddedComposite* underFailover = Embedded(failover, 3);
    for (CmsEmbeddedComposite* c : {underBPlus, nested, underFailover}) {
        CmsCompositeStamp got{};
        c->StampNode(&got);
        EXPECT_EQ(got.memMgr, own.memMgr);
        EXPECT_EQ(got.refs, own.refs);
        EXPECT_EQ(got.depth, own.depth);
        EXPECT_EQ(got.flags, own.flags);
        EXPECT_EQ(got.volume, own.volume);
    }
    CmsEmbeddedComposite* inMemory = Embedded(Parent(), 4);
    CmsEmbeddedComposite* belowIt = Embedded(Parent(), 5, kRoot, inMemory);
    inMemory->flags = 0x18;
    for (CmsEmbeddedComposite* c : {inMemory, belowIt}) {
        CmsCompositeStamp got{};
        c->StampNode(&got);
        EXPECT_EQ(got.memMgr, &mm);
        EXPECT_EQ(got.refs, inMemory->RefCount());
        EXPECT_EQ(got.depth, 0);
        EXPECT_EQ(got.flags, 0x18u);
        EXPECT_EQ(got.volume, nullptr);
    }
}

// Embedded roots whose parents are B+ tables over the test device: their
// row changes are undone with the transaction, and so is the composite's
// place.
struct RefsCompositeMove : refstest::VolumeFixture {
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(SetUpVolume(64));
        host.next = 1000;
        for (uint64_t i = 0; i < 3; ++i) {
            Bytes ref(40, 0);
            for (int c = 0; c < 4; ++c) api::PutLe64(ref.data() + 8 * c, 8 + 4 * i + c);
            ref[32 + 3] = 8;
            auto* composite = CmsCompositeBase::New<CmsCowRootComposite>(&mm, &volume, cache.get(), &host,
                                                                         ref.data(), uint32_t(ref.size()), 4u);
            parents[i] = CmsTable::New<CmsBPlusTable>(&mm, schemas.Find(0x150), composite, false);
            composite->Release();
            const uint64_t identity[2] = {0, 0x700 + i};
            ASSERT_EQ(parents[i]->OpenTable(tr.get(), {false, identity, 0, nullptr, false}), api::OK);
        }
        ASSERT_EQ(tr->Commit(), api::OK);
    }
    void TearDown() override {
        for (CmsEmbeddedComposite* c : composites) c->Release();
        if (tr) (void)tr->End();
        for (CmsBPlusTable* t : parents) {
            if (!t) continue;
            t->ReleaseCachedNodes(tr.get());
            t->UnlistAll();
            t->Release();
        }
        TearDownVolume();
    }
    static Bytes ValueOf(size_t composite) { return Bytes(kRoot, uint8_t(0x10 + composite)); }
    // The root row's value as the composite finds it; empty when it cannot.
    Bytes Root(CmsEmbeddedComposite* c) {
        CmsNodeRef* ref = tr->AllocNodeRef();
        CmsRow row{};
        Bytes out;
        if (c->ReadRoot(tr.get(), false, ref, &row) == api::OK) out.assign(row.value, row.value + row.valueLength);
        tr->ReleaseNodeRef(ref);
        tr->FreeNodeRef(ref);
        return out;
    }
    uint64_t KeyOf(CmsEmbeddedComposite* c) { return KeyAt(c, c->Depth()); }
    uint64_t KeyAt(CmsEmbeddedComposite* c, uint16_t depth) {
        CmsRow key{};
        uint32_t schemaId = 0;
        c->ParentKey(depth, &key, &schemaId);
        return key.keyLength == 8 ? api::GetLe64(key.key) : ~uint64_t{0};
    }

    refstest::MapHost host;
    CmsBPlusTable* parents[3] = {};
    std::vector<CmsEmbeddedComposite*> composites;
};

// Seeded moves between three parents, a third of them rolled back through
// a savepoint: after each, every composite reads its own root where the
// model puts it, and every parent holds exactly the model's rows.
TEST_F(RefsCompositeMove, MovesKeptOrRolledBackAgreeWithAModel) {
    struct Place {
        size_t parent;
        uint64_t key;
    };
    std::map<size_t, Place> model;
    for (size_t i = 0; i < 5; ++i) {
        const Bytes k = U64(100 + i), v = ValueOf(i);
        ASSERT_EQ(parents[i % 3]->Insert(tr.get(), {8, k.data(), kRoot, v.data()}, 0, 0, nullptr, nullptr),
                  api::OK);
        composites.push_back(CmsEmbeddedComposite::Create(&mm, parents[i % 3], {8, k.data(), 0, nullptr}, kRoot,
                                                          0x130, nullptr));
        model[i] = {i % 3, 100 + i};
    }
    ASSERT_EQ(tr->Commit(), api::OK);
    std::mt19937_64 rng(112);
    uint64_t nextKey = 200;
    for (int step = 0; step < 60; ++step) {
        SCOPED_TRACE(step);
        const size_t which = rng() % composites.size();
        const size_t to = rng() % 3;
        const uint64_t key = nextKey++;
        const bool rollBack = rng() % 3 == 0;
        CmsSavepoint* sp = tr->CreateSavepoint(false);
        ASSERT_TRUE(sp);
        const Bytes k = U64(key);
        ASSERT_EQ(composites[which]->MoveToParent(tr.get(), parents[to], nullptr, {8, k.data(), 0, nullptr}),
                  api::OK);
        EXPECT_EQ(composites[which]->Parent(), parents[to]);
        if (rollBack) {
            ASSERT_EQ(tr->RollbackToSavepoint(sp), api::OK);
        } else {
            tr->ReleaseSavepoint(sp);
            model[which] = {to, key};
        }
        // Now and then the moves so far are committed.
        ASSERT_EQ(step % 7 == 6 ? tr->Commit() : api::OK, api::OK);
        uint64_t rows[3] = {};
        for (const auto& [i, place] : model) {
            ++rows[place.parent];
            EXPECT_EQ(composites[i]->Parent(), parents[place.parent]) << i;
            EXPECT_EQ(KeyOf(composites[i]), place.key) << i;
            EXPECT_EQ(Root(composites[i]), ValueOf(i)) << i;
        }
        for (size_t p = 0; p < 3; ++p) EXPECT_EQ(parents[p]->RowCount(), rows[p]) << p;
    }
    // The whole transaction rolled back after moves: the last committed places.
    const Bytes k = U64(nextKey);
    ASSERT_EQ(composites[0]->MoveToParent(tr.get(), parents[(model[0].parent + 1) % 3], nullptr,
                                          {8, k.data(), 0, nullptr}),
              api::OK);
    (void)tr->End();
    EXPECT_EQ(composites[0]->Parent(), parents[model[0].parent]);
    EXPECT_EQ(KeyOf(composites[0]), model[0].key);
}

// A composite two levels down moved between parents that sit under other
// composites, then rolled back: the keys at every depth follow the move and
// come back with the rollback.
TEST_F(RefsCompositeMove, NestedMoveRolledBack) {
    auto embedded = [&](CmsTable* parent, uint64_t key, CmsEmbeddedComposite* up) {
        const Bytes k = U64(key);
        auto* c = CmsEmbeddedComposite::Create(&mm, parent, {8, k.data(), 0, nullptr}, kRoot, 0x130, up);
        composites.push_back(c);
        return c;
    };
    CmsEmbeddedComposite* from = embedded(parents[0], 2, embedded(parents[0], 1, nullptr));
    CmsEmbeddedComposite* to = embedded(parents[0], 4, embedded(parents[0], 3, nullptr));
    const Bytes k = U64(100), v = ValueOf(0), nk = U64(300);
    ASSERT_EQ(parents[1]->Insert(tr.get(), {8, k.data(), kRoot, v.data()}, 0, 0, nullptr, nullptr), api::OK);
    CmsEmbeddedComposite* moved = embedded(parents[1], 100, from);
    ASSERT_EQ(moved->Depth(), 2);
    ASSERT_EQ(tr->Commit(), api::OK);
    struct Want {
        CmsTable* parent;
        uint64_t keys[3];
    };
    auto check = [&](const Want& w) {
        EXPECT_EQ(moved->Parent(), w.parent);
        for (uint16_t depth = 0; depth < 3; ++depth) EXPECT_EQ(KeyAt(moved, depth), w.keys[depth]) << depth;
        EXPECT_EQ(Root(moved), v);
        EXPECT_EQ(parents[1]->RowCount() + parents[2]->RowCount(), 1u);
    };
    CmsSavepoint* sp = tr->CreateSavepoint(false);
    ASSERT_TRUE(sp);
    ASSERT_EQ(moved->MoveToParent(tr.get(), parents[2], to, {8, nk.data(), 0, nullptr}), api::OK);
    {
        SCOPED_TRACE("moved");
        check({parents[2], {3, 4, 300}});
    }
    ASSERT_EQ(tr->RollbackToSavepoint(sp), api::OK);
    {
        SCOPED_TRACE("rolled back");
        check({parents[1], {1, 2, 100}});
        EXPECT_EQ(parents[1]->RowCount(), 1u);
    }
}

// Moves between an in-memory parent (keys behind a length header) and an
// on-disk one, rolled back: the row is back in the old parent under its old
// key, once, and gone from the new one.
TEST_F(RefsCompositeMove, MovesBetweenInMemoryAndOnDiskParentsRollBack) {
    const Bytes headed = HeadedSchema();
    for (const bool toDisk : {true, false}) {
        SCOPED_TRACE(toDisk ? "in-memory to on-disk" : "on-disk to in-memory");
        auto* memory = CmsTable::New<DamagedTable>(&mm, headed.data());
        memory->flags |= REFS_TABLE_IN_MEMORY;
        CmsTable* from = toDisk ? static_cast<CmsTable*>(memory) : parents[0];
        CmsTable* to = toDisk ? static_cast<CmsTable*>(parents[0]) : memory;
        const Bytes k = U64(toDisk ? 1 : 2), nk = U64(toDisk ? 3 : 4), v = ValueOf(0);
        ASSERT_EQ(RefsInsertPlain(from, tr.get(), {8, k.data(), kRoot, v.data()}, 0), api::OK);
        auto* c = CmsEmbeddedComposite::Create(&mm, from, {8, k.data(), 0, nullptr}, kRoot, 0x130, nullptr);
        composites.push_back(c);
        ASSERT_EQ(tr->Commit(), api::OK);
        CmsSavepoint* sp = tr->CreateSavepoint(false);
        ASSERT_TRUE(sp);
        ASSERT_EQ(c->MoveToParent(tr.get(), to, nullptr, {8, nk.data(), 0, nullptr}), api::OK);
        EXPECT_EQ(c->Parent(), to);
        EXPECT_EQ(Root(c), v);
        ASSERT_EQ(tr->RollbackToSavepoint(sp), api::OK);
        ASSERT_EQ(tr->Commit(), api::OK);
        EXPECT_EQ(c->Parent(), from);
        EXPECT_EQ(KeyOf(c), toDisk ? 1u : 2u);
        EXPECT_EQ(Root(c), v);
        EXPECT_EQ(memory->inner->Rows().Count(), toDisk ? 1u : 0u);
        EXPECT_EQ(parents[0]->RowCount(), toDisk ? 0u : 1u);
        memory->Release();
    }
}

// The row the first update makes under an on-disk parent goes with a
// rollback (the parent's own undo), and the next update makes it again.
TEST_F(RefsCompositeMove, FirstRowRolledBackIsMadeAgain) {
    const Bytes k = U64(50);
    auto* c = CmsEmbeddedComposite::Create(&mm, parents[0], {8, k.data(), 0, nullptr}, kRoot, 0x130, nullptr);
    composites.push_back(c);
    CmsNodeRef* ref = tr->AllocNodeRef();
    ASSERT_TRUE(ref);
    CmsRow row{};
    CmsSavepoint* sp = tr->CreateSavepoint(false);
    ASSERT_TRUE(sp);
    ASSERT_EQ(c->UpdateRoot(tr.get(), ref, &row), api::OK);
    tr->ReleaseNodeRef(ref);
    EXPECT_EQ(parents[0]->RowCount(), 1u);
    ASSERT_EQ(tr->RollbackToSavepoint(sp), api::OK);
    EXPECT_EQ(parents[0]->RowCount(), 0u);
    EXPECT_EQ(c->flags & REFS_COMPOSITE_ROW_FOUND, 0u);
    EXPECT_EQ(c->UpdateRoot(tr.get(), ref, &row), api::OK);
    tr->ReleaseNodeRef(ref);
    tr->FreeNodeRef(ref);
    ASSERT_EQ(tr->Commit(), api::OK);
    EXPECT_EQ(parents[0]->RowCount(), 1u);
    EXPECT_EQ(Root(c).size(), kRoot);
}

// Moves refused before anything changes, and a move whose row is gone.
TEST_F(RefsCompositeMove, RefusedMovesChangeNothing) {
    const Bytes k = U64(7), v = ValueOf(0), k2 = U64(8);
    ASSERT_EQ(parents[0]->Insert(tr.get(), {8, k.data(), kRoot, v.data()}, 0, 0, nullptr, nullptr), api::OK);
    auto* top = CmsEmbeddedComposite::Create(&mm, parents[2], {8, k2.data(), 0, nullptr}, kRoot, 0x130, nullptr);
    auto* e = CmsEmbeddedComposite::Create(&mm, parents[0], {8, k.data(), 0, nullptr}, kRoot, 0x130, nullptr);
    composites = {top, e};
    e->SetOwner(parents[1]);
    auto* absent = CmsEmbeddedComposite::Create(&mm, parents[0], {8, k2.data(), 0, nullptr}, kRoot, 0x130, nullptr);
    composites.push_back(absent);
    struct Case {
        const char* name;
        CmsEmbeddedComposite* composite;
        size_t to;
        CmsEmbeddedComposite* newParentComposite;
        api::status_t answer;
    } cases[] = {
        {"into the table itself", e, 1, nullptr, REFS_NOT_SUPPORTED},
        {"to a parent nested one level deeper", e, 2, top, REFS_NOT_SUPPORTED},
        {"a row that does not exist", absent, 2, nullptr, REFS_NOT_FOUND},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CmsTable* before = c.composite->Parent();
        const uint64_t key = KeyOf(c.composite);
        const Bytes nk = U64(9);
        EXPECT_EQ(c.composite->MoveToParent(tr.get(), parents[c.to], c.newParentComposite, {8, nk.data(), 0, nullptr}),
                  c.answer);
        EXPECT_EQ(c.composite->Parent(), before);
        EXPECT_EQ(KeyOf(c.composite), key);
        EXPECT_EQ(parents[0]->RowCount(), 1u);
        EXPECT_EQ(parents[1]->RowCount(), 0u);
        EXPECT_EQ(parents[2]->RowCount(), 0u);
        EXPECT_EQ(Root(e), v);
    }
    EXPECT_EQ(tr->liveSavepoints, 0u);
}

TEST_F(RefsComposite, RootRewriteReservedOncePerWrite) {
    CmsSpaceReserve space;
    CmsObjectTable objects(&mm, &space, &volume.checksum, 4);
    CmsCopyPolicy policy;
    auto* f = CmsTable::New<CmsFailoverBPlusTable>(&mm, Parent(), Parent(), 2, 3, &policy, 64u);
    owned[0]->AddRef();
    owned[1]->AddRef();
    ASSERT_EQ(objects.Attach(&tr, f, nullptr, true), api::OK);
    uint32_t flags = REFS_COMPOSITE_COW_ROOT;
    CmsRootReservation r(&flags, &objects);
    ASSERT_EQ(r.ReserveRoot(&tr), api::OK);
    ASSERT_EQ(r.ReserveRoot(&tr), api::OK);
    EXPECT_EQ(objects.ReservedRows(), 1u);
    EXPECT_TRUE(flags & REFS_COMPOSITE_ROW_RESERVED);
    ASSERT_EQ(r.ReserveSecondary(&tr), api::OK);   // no secondary table: nothing to reserve
    EXPECT_TRUE(flags & REFS_COMPOSITE_SECONDARY_RESERVED);
    r.Written();
    EXPECT_EQ(flags, REFS_COMPOSITE_COW_ROOT);
    ASSERT_EQ(r.ReserveRoot(&tr), api::OK);
    EXPECT_EQ(objects.ReservedRows(), 2u);
    EXPECT_EQ(space.reservations, 2u);
    // A rolled-back reservation is wholly undone, bit included, so the
    // holder's next change reserves again; nested marks undo only their own.
    r.Written();
    const CmsSpaceReserve before = space;
    CmsUndoRecord* outer = tr.UndoHead();
    ASSERT_EQ(r.ReserveRoot(&tr), api::OK);
    CmsUndoRecord* inner = tr.UndoHead();
    uint32_t other = REFS_COMPOSITE_COW_ROOT;
    CmsRootReservation second(&other, &objects);
    ASSERT_EQ(second.ReserveRoot(&tr), api::OK);
    ASSERT_EQ(tr.Rollback(inner), api::OK);
    EXPECT_EQ(other, REFS_COMPOSITE_COW_ROOT);
    EXPECT_TRUE(flags & REFS_COMPOSITE_ROW_RESERVED);
    EXPECT_EQ(objects.ReservedRows(), 3u);
    ASSERT_EQ(tr.Rollback(outer), api::OK);
    EXPECT_EQ(flags, REFS_COMPOSITE_COW_ROOT);
    EXPECT_EQ(objects.ReservedRows(), 2u);
    EXPECT_EQ(space.reservations, before.reservations);
    EXPECT_EQ(space.rowUpdates, before.rowUpdates);
    EXPECT_EQ(space.freeClusters, before.freeClusters);
    EXPECT_EQ(space.reservedClusters, before.reservedClusters);
    ASSERT_EQ(r.ReserveRoot(&tr), api::OK);
    EXPECT_TRUE(flags & REFS_COMPOSITE_ROW_RESERVED);
    EXPECT_EQ(objects.ReservedRows(), 3u);
    uint32_t none = 0;
    CmsRootReservation without(&none, nullptr);
    EXPECT_EQ(without.ReserveRoot(&tr), REFS_NOT_SUPPORTED);
    EXPECT_EQ(without.ReserveSecondary(&tr), REFS_NOT_SUPPORTED);

    // With a secondary table: a secondary reservation whose holder's table
    // was written before the rollback still goes back (the count does not
    // creep up).
    CmsObjectTable paired(&mm, &space, &volume.checksum, 4);
    DamagedTable* secondary = Parent();
    secondary->AddRef();
    auto* g = CmsTable::New<CmsFailoverBPlusTable>(&mm, Parent(), Parent(), 2, 3, &policy, 64u);
    owned[owned.size() - 2]->AddRef();
    owned[owned.size() - 1]->AddRef();
    ASSERT_EQ(paired.Attach(&tr, g, secondary, true), api::OK);
    uint32_t pairedFlags = REFS_COMPOSITE_COW_ROOT;
    CmsRootReservation p(&pairedFlags, &paired);
    const CmsSpaceReserve pairedBefore = space;
    CmsUndoRecord* mark = tr.UndoHead();
    ASSERT_EQ(p.ReserveSecondary(&tr), api::OK);
    EXPECT_EQ(paired.ReservedSecondary(), 1u);
    p.Written();
    ASSERT_EQ(tr.Rollback(mark), api::OK);
    EXPECT_EQ(paired.ReservedSecondary(), 0u);
    EXPECT_EQ(space.reservations, pairedBefore.reservations);
    EXPECT_EQ(space.secondaryUpdates, pairedBefore.secondaryUpdates);
}

// Reading an embedded root ahead of a change marks the parent dirty, unless
// the volume's state asks for plain root reads.
TEST_F(RefsComposite, EmbeddedRootReadForUpdateFollowsTheVolumeState) {
    for (const uint32_t state : {0u, REFS_VOLUME_PLAIN_ROOT_READS}) {
        SCOPED_TRACE(state);
        volume.state = state;
        DamagedTable* parent = Parent();
        Put(parent, 5, kRoot, 0x33);
        CmsEmbeddedComposite* c = Embedded(parent, 5);
        CmsNodeRef ref{};
        CmsRow row{};
        ASSERT_EQ(c->ReadRootForUpdate(&tr, &ref, &row), api::OK);
        ASSERT_EQ(row.valueLength, kRoot);
        EXPECT_EQ(row.value[0], 0x33);
        EXPECT_EQ((c->flags & REFS_COMPOSITE_PARENT_DIRTY) != 0, state == 0);
        EXPECT_NE(c->flags & REFS_COMPOSITE_ROW_FOUND, 0u);
        tr.ReleaseNodeRef(&ref);
    }
    volume.state = 0;
}

TEST(RefsCompositeRoot, ReadFlagsAndChecksumDefault) {
    EXPECT_EQ(RefsRootUpdateReadFlags(0), 0x8Cu);
    EXPECT_EQ(RefsRootUpdateReadFlags(REFS_VOLUME_PLAIN_ROOT_READS), 0x88u);
    uint8_t body[24] = {};
    body[22] = 0x77;
    RefsDefaultRootChecksum(body, 24);
    EXPECT_EQ(api::GetLe16(body + 20), 2);
    EXPECT_EQ(api::GetLe16(body + 22), 0);
    api::PutLe16(body + 20, 1);
    body[22] = 5;
    RefsDefaultRootChecksum(body, 24);
    EXPECT_EQ(api::GetLe16(body + 20), 1);
    EXPECT_EQ(body[22], 5);
    uint8_t shortBody[20] = {};
    RefsDefaultRootChecksum(shortBody, 20);
    EXPECT_EQ(shortBody[0], 0);
}

} // namespace

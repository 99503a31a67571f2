// ReFS v1 transaction context: the search-context stack, the pools, the
// enlist lists, reset, savepoints and the two undo walks, with an in-memory
// table that records undo as the B+ table does, checked against a model.
#include <map>
#include <random>
#include "refs1_test_util.h"
#include "sanitized.h"

namespace {

using namespace refs1test;

struct TableWorld : World {
    TableWorld() { table = NewTable<UndoTable>(&mm, U64Schema()); }
    ~TableWorld() {
        ctx->Reset();
        table->Clear(ctx.get());
        table->Release();
    }
    api::status_t Put(uint64_t k, uint64_t v) { return table->Insert(ctx.get(), Row(U64(k), U64(v)), 50, 0, nullptr, nullptr); }
    std::map<uint64_t, uint64_t> Rows() {
        std::map<uint64_t, uint64_t> m;
        CmsRow r{};
        CmsNodeRef1 pos{};
        for (api::status_t st = table->FindAt(ctx.get(), {}, 2, &r, &pos, nullptr); st == api::OK;
             st = table->GetNextFrom(ctx.get(), {}, 1, 0, &r, nullptr, &pos))
            m[api::GetLe64(r.key)] = api::GetLe64(r.value);
        return m;
    }
    UndoTable* table;
};

TEST(Refs1TrCtx, SearchContextDepths) {
    World w;
    CmsTransactionCore1 core(w.volume.get());
    const CmsSchemaDesc1 s = U64Schema();
    for (int i = 0; i < 2; ++i) ASSERT_NE(core.PushSearchContext(nullptr, {}, &s, 0), nullptr);
    EXPECT_EQ(core.PushSearchContext(nullptr, {}, &s, 0), nullptr);
    for (int i = 0; i < 9; ++i) ASSERT_NE(w.ctx->PushSearchContext(nullptr, {}, &s, 0), nullptr) << i;
    EXPECT_EQ(w.ctx->PushSearchContext(nullptr, {}, &s, 0), nullptr);
    EXPECT_EQ(w.ctx->depth, 9);
    w.ctx->depth = 0;
    // Caller flags become search flags; a chunked schema searches with type 7.
    const CmsSchemaDesc1 c = ChunkedSchema();
    CmsSearchContext1* sc = w.ctx->PushSearchContext(nullptr, {}, &c, 0x10000 | 0x8000 | 0x80000 | 0x4);
    EXPECT_EQ(sc->flags, REFS1_SEARCH_IGNORE_CASE | REFS1_SEARCH_FLAG_8 | REFS1_SEARCH_BARE_NAME);
    EXPECT_EQ(sc->routines, RefsKeyRoutines1(7));
    EXPECT_EQ(w.ctx->TopSearchContext(), sc);
}

TEST(Refs1TrCtx, PoolsAndLists) {
    World w;
    CmsTrCtx1& ctx = *w.ctx;
    std::vector<CmsRowBuffer*> buffers;
    for (int i = 0; i < 16; ++i) buffers.push_back(ctx.AllocRowBuffer());
    for (auto* b : buffers) ASSERT_NE(b, nullptr);
    EXPECT_EQ(ctx.AllocRowBuffer(), nullptr);
    ctx.FreeRowBuffer(buffers[5]);
    EXPECT_EQ(ctx.AllocRowBuffer(), buffers[5]);
    std::vector<CmsMatchAllCursor1*> cursors;
    for (int i = 0; i < 16; ++i) cursors.push_back(ctx.AllocCursor());
    for (auto* c : cursors) ASSERT_NE(c, nullptr);
    EXPECT_EQ(ctx.AllocCursor(), nullptr);
    ctx.FreeCursor(cursors[3]);
    EXPECT_EQ(ctx.AllocCursor(), cursors[3]);
    std::vector<CmsNodeRef1*> refs;
    for (int i = 0; i < 16; ++i) refs.push_back(ctx.AllocNodeRef());
    for (auto* r : refs) ASSERT_NE(r, nullptr);
    EXPECT_EQ(ctx.AllocNodeRef(), nullptr);
    refs[7]->index = 9;
    ctx.FreeNodeRef(refs[7]);
    CmsNodeRef1* again = ctx.AllocNodeRef();
    EXPECT_EQ(again, refs[7]);
    EXPECT_EQ(again->index, 0u);
    // The scratch page reference describes one page with the volume's method;
    // swapping two child references through it leaves its page number zero.
    EXPECT_EQ(Bytes(ctx.PageReference() + 8, ctx.PageReference() + 16), Bytes({0, 0, 2, 8, 8, 0, 0, 0}));
    Bytes a = U64(1), b = U64(2);
    a.resize(24, 0xAA);
    b.resize(24, 0xBB);
    const Bytes a0 = a, b0 = b;
    ASSERT_TRUE(ctx.SwapChildReferences(Row({}, a), Row({}, b)));
    EXPECT_EQ(a, b0);
    EXPECT_EQ(b, a0);
    EXPECT_EQ(api::GetLe64(ctx.PageReference()), 0u);
    EXPECT_FALSE(ctx.SwapChildReferences(Row({}, a), Row({}, U64(3))));

    std::vector<CmsAvlTable1*> tables(13);
    for (auto*& t : tables) ASSERT_EQ(CmsAvlTable1::Create(&w.mm, U64Schema(), &t), api::OK);
    for (int i = 0; i < 12; ++i) {
        EXPECT_EQ(ctx.AddTable(tables[i]), api::OK);
        EXPECT_EQ(ctx.AddMaster(tables[i]), api::OK);
    }
    EXPECT_EQ(ctx.AddTable(tables[0]), api::OK); // already listed
    EXPECT_EQ(tables[0]->RefCount(), 3u);
    // A thirteenth table is refused rather than left out.
    EXPECT_EQ(ctx.AddTable(tables[12]), api::ERR_NOMEMORY);
    EXPECT_EQ(ctx.AddMaster(tables[12]), api::ERR_NOMEMORY);
    EXPECT_EQ(tables[12]->RefCount(), 1u);
    ctx.currentMaster = tables[4];
    ctx.ReleaseMasters();
    EXPECT_EQ(ctx.currentMaster, nullptr);
    EXPECT_EQ(tables[0]->RefCount(), 2u);
    ctx.ReleaseTables();
    for (auto* t : tables) {
        EXPECT_EQ(t->RefCount(), 1u);
        t->Release();
    }
}

TEST(Refs1TrCtx, ResetKeepsItsFlags) {
    World w;
    w.ctx->flags = 0xFFFFFFFF;
    w.ctx->Reset();
    EXPECT_EQ(w.ctx->flags, 0x1C0u | 0x400u | 0xE000u | 0x20000u | 0x1F80000u);
    w.ctx->Release();
    EXPECT_EQ(w.ctx->flags, 0x80u);
}

TEST(Refs1TrCtx, SavepointRollsBackExactlyItsInserts) {
    TableWorld w;
    ASSERT_EQ(w.Put(1, 10), api::OK);
    ASSERT_EQ(w.Put(5, 50), api::OK);
    const CmsSavepoint1 sp = w.ctx->CreateSavepoint(false);
    EXPECT_EQ(w.ctx->Nesting(), 1u);
    for (uint64_t k : {2, 7, 3}) ASSERT_EQ(w.Put(k, k * 10), api::OK);
    EXPECT_EQ(w.Rows().size(), 5u);
    EXPECT_EQ(w.ctx->RollbackToSavepoint(sp), api::OK);
    EXPECT_EQ(w.Rows(), (std::map<uint64_t, uint64_t>{{1, 10}, {5, 50}}));
    EXPECT_EQ(w.table->undone, 3u);
    EXPECT_EQ(w.ctx->Nesting(), 0u);
    // The records before the savepoint are still there for an abort.
    w.ctx->Abort();
    EXPECT_TRUE(w.Rows().empty());
    EXPECT_FALSE(w.volume->refusesWrites);
}

TEST(Refs1TrCtx, ReleasedSavepointIsBeyondAnAbort) {
    TableWorld w;
    ASSERT_EQ(w.Put(1, 10), api::OK);
    const CmsSavepoint1 sp = w.ctx->CreateSavepoint(false);
    ASSERT_EQ(w.Put(2, 20), api::OK);
    ASSERT_EQ(w.table->Update(w.ctx.get(), Row(U64(1), U64(11))), api::OK);
    EXPECT_EQ(w.ctx->ReleaseSavepoint(sp), api::OK);
    w.ctx->Abort();
    // Only the insert before the savepoint is undone.
    EXPECT_EQ(w.Rows(), (std::map<uint64_t, uint64_t>{{2, 20}}));
}

TEST(Refs1TrCtx, EmptySavepointInsideAnAllocatorOperation) {
    TableWorld w;
    ASSERT_EQ(w.Put(1, 10), api::OK);
    w.ctx->flags |= REFS1_CTX_IN_ALLOCATOR;
    const CmsSavepoint1 sp = w.ctx->CreateSavepoint(false);
    EXPECT_EQ(sp.undoHead, nullptr);
    EXPECT_EQ(w.ctx->Nesting(), 0u);
    ASSERT_EQ(w.Put(2, 20), api::OK);
    // Rolling the empty savepoint back undoes the whole operation.
    EXPECT_EQ(w.ctx->RollbackToSavepoint(sp), api::OK);
    EXPECT_TRUE(w.Rows().empty());
    // Forced, it is a real one.
    ASSERT_EQ(w.Put(3, 30), api::OK);
    const CmsSavepoint1 forced = w.ctx->CreateSavepoint(true);
    EXPECT_NE(forced.undoHead, nullptr);
    ASSERT_EQ(w.Put(4, 40), api::OK);
    EXPECT_EQ(w.ctx->RollbackToSavepoint(forced), api::OK);
    EXPECT_EQ(w.Rows(), (std::map<uint64_t, uint64_t>{{3, 30}}));
}

TEST(Refs1TrCtx, SavepointMarksProtectEnclosingTables) {
    World w;
    std::vector<CmsAvlTable1*> t(3);
    for (auto*& x : t) ASSERT_EQ(CmsAvlTable1::Create(&w.mm, U64Schema(), &x), api::OK);
    ASSERT_EQ(w.ctx->AddOwner(t[0]), api::OK);
    ASSERT_EQ(w.ctx->AddMaster(t[0]), api::OK);
    const CmsSavepoint1 sp = w.ctx->CreateSavepoint(false);
    EXPECT_EQ(w.ctx->OwnersMark(), 1u);
    ASSERT_EQ(w.ctx->AddOwner(t[1]), api::OK);
    ASSERT_EQ(w.ctx->AddMaster(t[2]), api::OK);
    EXPECT_EQ(w.ctx->RollbackToSavepoint(sp), api::OK);
    EXPECT_EQ(w.ctx->Owners()[0], t[0]);
    EXPECT_EQ(w.ctx->Owners()[1], nullptr);
    EXPECT_EQ(w.ctx->Masters()[1], nullptr);
    EXPECT_EQ(t[1]->RefCount(), 1u);
    EXPECT_EQ(t[0]->RefCount(), 3u);
    w.ctx->Reset();
    for (auto* x : t) {
        EXPECT_EQ(x->RefCount(), 1u);
        x->Release();
    }
}

TEST(Refs1TrCtx, GenericUndoTypes) {
    TableWorld w;
    CmsTrCtx1& ctx = *w.ctx;
    // 19: a dropped table comes back; a dirty one is counted out again.
    w.table->tableFlags |= REFS1_TABLE_DROPPED | REFS1_TABLE_DROPPED_DIRTY;
    w.volume->droppedDirtyTables = 1;
    ctx.PushUndoRecord(ctx.NewUndoRecord(w.table, nullptr, REFS1_UNDO_TABLE_DROPPED, 0));
    // 18: a created cached table is dropped from the volume's cache.
    w.table->tableFlags |= REFS1_TABLE_ON_REQUEST;
    ctx.PushUndoRecord(ctx.NewUndoRecord(w.table, nullptr, REFS1_UNDO_TABLE_CREATED, 0));
    EXPECT_EQ(w.table->RefCount(), 3u);
    ctx.Abort();
    EXPECT_EQ(w.table->tableFlags & (REFS1_TABLE_DROPPED | REFS1_TABLE_DROPPED_DIRTY), 0u);
    EXPECT_EQ(w.volume->droppedDirtyTables, 0u);
    EXPECT_EQ(w.table->createdUndone, 1u);
    EXPECT_EQ(w.volume->dropped, std::vector<CmsTable1*>{w.table});
    EXPECT_EQ(w.table->RefCount(), 1u);
    // 16 and 17 keep a deferred effect when kept; 12 on a table without root
    // data fails and is reported.
    ctx.PushUndoRecord(ctx.NewUndoRecord(w.table, nullptr, REFS1_UNDO_RANGE_FREED, 0));
    ctx.PushUndoRecord(ctx.NewUndoRecord(w.table, nullptr, REFS1_UNDO_TABLE_MOVED, 0));
    ctx.PushUndoRecord(ctx.NewUndoRecord(w.table, nullptr, REFS1_UNDO_VALUE + 100, 0));
    EXPECT_EQ(ctx.Commit(false), api::OK);
    EXPECT_EQ(w.table->dropped, (std::vector<uint32_t>{REFS1_UNDO_TABLE_MOVED, REFS1_UNDO_RANGE_FREED}));
    EXPECT_EQ(ctx.UndoHead(), nullptr);
    ctx.PushUndoRecord(ctx.NewUndoRecord(w.table, nullptr, REFS1_UNDO_ROOT_DATA, 8));
    EXPECT_EQ(ctx.UndoRecords(nullptr), REFS_NOT_SUPPORTED);
    EXPECT_TRUE(w.volume->refusesWrites);
    // With undo recording off no record is made.
    ctx.flags |= REFS1_CTX_NO_UNDO;
    EXPECT_EQ(ctx.NewUndoRecord(w.table, nullptr, REFS1_UNDO_VALUE, 0), nullptr);
}

TEST(Refs1TrCtx, FirstFailingUndoStepIsReported) {
    TableWorld w;
    for (uint64_t k = 1; k <= 4; ++k) ASSERT_EQ(w.Put(k, k), api::OK);
    w.table->failUndo = 2; // the second newest record (key 3)
    EXPECT_EQ(w.ctx->UndoRecords(nullptr), api::status_t(0xC0000032));
    EXPECT_EQ(w.table->undone, 4u); // the walk still goes on
    EXPECT_EQ(w.Rows(), (std::map<uint64_t, uint64_t>{{3, 3}}));
    EXPECT_TRUE(w.volume->refusesWrites);
}

TEST(Refs1TrCtx, DurableCommitWritesTheRootMostGroup) {
    TableWorld w;
    CmsAvlTable1* parent = nullptr;
    ASSERT_EQ(CmsAvlTable1::Create(&w.mm, U64Schema(), &parent), api::OK);
    w.table->owner = parent;
    ASSERT_EQ(w.Put(1, 1), api::OK);
    w.volume->groupStatus = api::status_t(0xC000007F);
    EXPECT_EQ(w.ctx->Commit(true), api::status_t(0xC000007F));
    EXPECT_EQ(w.volume->committed, std::vector<CmsTable1*>{parent});
    EXPECT_EQ(parent->RefCount(), 1u);
    EXPECT_EQ(w.ctx->UndoHead(), nullptr);
    EXPECT_EQ(w.ctx->Commit(true), api::OK); // nothing recorded: no group
    EXPECT_EQ(w.volume->committed.size(), 1u);
    w.table->owner = nullptr;
    parent->Release();
}

// Random inserts, updates and deletes in nested savepoints that are rolled
// back (or, outermost, released) at random, against a model that keeps a
// copy per level.
TEST(Refs1TrCtx, RandomSavepointsMatchAModel) {
    TableWorld w;
    std::mt19937 rng(5);
    std::map<uint64_t, uint64_t> model;
    std::vector<std::pair<CmsSavepoint1, std::map<uint64_t, uint64_t>>> levels;
    const size_t steps = testsupport::Entries(6000, 600);
    for (size_t i = 0; i < steps; ++i) {
        const uint32_t op = rng() % 10;
        const uint64_t k = rng() % 64, v = rng();
        if (op < 4) {
            const api::status_t st = w.Put(k, v);
            ASSERT_EQ(st, model.count(k) ? REFS_KEY_EXISTS : api::OK);
            model.emplace(k, v);
        } else if (op < 6) {
            const api::status_t st = w.table->Delete(w.ctx.get(), Key(U64(k)), 0);
            ASSERT_EQ(st, model.erase(k) ? api::OK : REFS_NOT_FOUND);
        } else if (op < 7) {
            const api::status_t st = w.table->Update(w.ctx.get(), Row(U64(k), U64(v)));
            ASSERT_EQ(st, model.count(k) ? api::OK : REFS_NOT_FOUND);
            if (model.count(k)) model[k] = v;
        } else if (op < 8 && levels.size() < 6) {
            levels.emplace_back(w.ctx->CreateSavepoint(false), model);
        } else if (op < 9 && !levels.empty()) {
            ASSERT_EQ(w.ctx->RollbackToSavepoint(levels.back().first), api::OK);
            model = levels.back().second;
            levels.pop_back();
        } else if (levels.size() == 1) {
            // A released savepoint's changes can no longer be undone, so only
            // the outermost one is released: no enclosing level could roll
            // them back.
            ASSERT_EQ(w.ctx->ReleaseSavepoint(levels.back().first), api::OK);
            levels.pop_back();
        }
        ASSERT_EQ(w.Rows(), model) << i;
    }
    // Records older than a released savepoint may no longer fit the rows (a
    // released delete of a row inserted before it): the abort walks them all.
    w.ctx->Abort();
    EXPECT_EQ(w.ctx->UndoHead(), nullptr);
}

} // namespace

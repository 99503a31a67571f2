// The transaction context: pools, held tables, savepoints and undo records,
// checked against a model table that restores its rows from the records.
#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <vector>
#include <gtest/gtest.h>
#include "api/byteorder.h"
#include "core/memmgr.h"
#include "fslib/refsnodecache.h"
#include "fslib/refsstatus.h"
#include "fslib/refstrctx.h"
#include "sanitized.h"

namespace {

using namespace VORN;

// A table double: rows in a map; row inserts, deletes and updates record
// undo types 4, 2 and 7 with the key (and the old value).
class ModelTable final : public CmsUndoOwner {
public:
    using CmsUndoOwner::CmsUndoOwner;
    api::status_t CommitUndo(CmsTrCtx*, CmsUndoRecord* r) override {
        ++commits[r->type];
        if (r->type == 10) ++nodes;
        return api::OK;
    }
    api::status_t RollbackUndo(CmsTrCtx*, CmsUndoRecord* r) override {
        ++rollbacks[r->type];
        const uint64_t key = r->data ? api::GetLe64(r->data) : 0;
        switch (r->type) {
        case 4: rows.erase(key); --count; break;
        case 2: rows[key] = api::GetLe64(r->data + 8); ++count; break;
        case 7: rows[key] = api::GetLe64(r->data + 8); break;
        case 10: --nodes; break;
        default: break;
        }
        return api::OK;
    }
    void Record(CmsTrCtx& tr, uint32_t type, uint64_t key, uint64_t old) {
        uint8_t src[16];
        api::PutLe64(src, key);
        api::PutLe64(src + 8, old);
        CmsUndoRecord* r = tr.NewUndoRecord(this, type, type == 4 ? 8 : 16, 0);
        ASSERT_NE(r, nullptr);
        tr.PushUndoRecord(r, nullptr, src);
    }
    void Insert(CmsTrCtx& tr, uint64_t k, uint64_t v) {
        if (rows.count(k)) return Update(tr, k, v);
        rows[k] = v;
        ++count;
        Record(tr, 4, k, 0);
    }
    void Delete(CmsTrCtx& tr, uint64_t k) {
        auto it = rows.find(k);
        if (it == rows.end()) return;
        Record(tr, 2, k, it->second);
        rows.erase(it);
        --count;
    }
    void Update(CmsTrCtx& tr, uint64_t k, uint64_t v) {
        Record(tr, 7, k, rows[k]);
        rows[k] = v;
    }
    std::map<uint64_t, uint64_t> rows;
    int64_t count = 0, nodes = 0;
    std::map<uint32_t, int> commits, rollbacks;
};

struct RefsTrCtx : ::testing::Test {
    RefsTrCtx() { volume.memMgr = &mm; }
    core::TMemMgr mm{nullptr, 0};
    CmsVolumeIo volume;
    CmsNodeCache nodes{&volume};
    ModelTable table{&mm};   // outlives the context, which lets go of what it holds
    CmsTrCtx tr{&mm, &volume, &nodes};
};

TEST_F(RefsTrCtx, PoolsStackAndFlags) {
    EXPECT_EQ(tr.state, 0x80u);
    for (uint32_t i = 0; i < 9; ++i) ASSERT_NE(tr.PushSearchContext({}, nullptr, nullptr, 0), nullptr) << i;
    EXPECT_EQ(tr.PushSearchContext({}, nullptr, nullptr, 0), nullptr);
    for (uint32_t i = 0; i < 9; ++i) tr.PopSearchContext();

    std::vector<CmsRowBuffer*> buffers;
    std::vector<void*> cursors;
    std::vector<CmsNodeRef*> refs;
    for (uint32_t i = 0; i < 16; ++i) {
        buffers.push_back(tr.AllocRowBuffer());
        cursors.push_back(tr.AllocCursor());
        refs.push_back(tr.AllocNodeRef());
        ASSERT_TRUE(buffers.back() && cursors.back() && refs.back());
    }
    EXPECT_EQ(tr.AllocRowBuffer(), nullptr);
    EXPECT_EQ(tr.AllocCursor(), nullptr);
    EXPECT_EQ(tr.AllocNodeRef(), nullptr);
    ASSERT_EQ(buffers[3]->Allocate(100, 8, 0, 0), api::OK);   // grows past the inline area
    tr.FreeRowBuffer(buffers[9]);
    tr.FreeRowBuffer(buffers[3]);
    EXPECT_EQ(tr.AllocRowBuffer(), buffers[3]);                 // the lowest free slot
    EXPECT_EQ(buffers[3]->View().keyLength, 0u);                // emptied view, storage kept
    EXPECT_GE(buffers[3]->Capacity(), 104u);
    refs[5]->node = reinterpret_cast<CmsNode*>(8);
    tr.FreeNodeRef(refs[5]);
    EXPECT_EQ(tr.AllocNodeRef(), refs[5]);
    EXPECT_EQ(refs[5]->node, nullptr);                          // zeroed when taken
    tr.FreeCursor(cursors[0]);
    EXPECT_EQ(tr.AllocCursor(), cursors[0]);

    tr.state = 0xFFFFFFFF;
    tr.operationFlags = 0xFFFFFFFF;
    tr.ResetOperation();
    EXPECT_EQ(tr.state, 0xC6FAE5C0u);
    EXPECT_EQ(tr.operationFlags, 0x07D98009u);
    tr.Release();
    EXPECT_EQ(tr.state, 0x80u);
    EXPECT_EQ(tr.operationFlags, 0u);
}

TEST_F(RefsTrCtx, EnlistedTablesAndHeldObjects) {
    EXPECT_TRUE(tr.EnlistTable(&table, false));
    EXPECT_FALSE(tr.EnlistTable(&table, false));
    EXPECT_EQ(table.RefCount(), 2u);
    EXPECT_TRUE(tr.HoldObject(&table));
    EXPECT_TRUE(tr.HoldObject(&table));
    EXPECT_EQ(table.RefCount(), 3u);
    tr.ResetOperation();
    EXPECT_EQ(table.RefCount(), 1u);
    EXPECT_EQ(tr.EnlistedCount(), 0u);
}

TEST_F(RefsTrCtx, RememberedComposites) {
    uint8_t ref[32] = {};
    int composites[4] = {};
    EXPECT_EQ(tr.RememberComposite(&composites[0], ref), nullptr);   // third word 0
    for (int i = 0; i < 3; ++i) {
        ref[8] = uint8_t(i + 1);
        ASSERT_NE(tr.RememberComposite(&composites[i], ref), nullptr) << i;
    }
    ref[8] = 9;
    EXPECT_EQ(tr.RememberComposite(&composites[3], ref), nullptr);   // all three hold others
    ASSERT_NE(tr.RememberComposite(&composites[1], ref), nullptr);   // its own slot is rewritten
    EXPECT_EQ(tr.RememberedComposite(&composites[1])[8], 9);
    EXPECT_EQ(tr.RememberedComposite(&composites[0])[8], 1);
    tr.ResetOperation();                                              // forgotten with the operation
    EXPECT_EQ(tr.RememberedComposite(&composites[0]), nullptr);
}

TEST_F(RefsTrCtx, SavepointRules) {
    std::vector<CmsSavepoint*> s;
    for (int i = 0; i < 8; ++i) s.push_back(tr.CreateSavepoint(false));
    EXPECT_EQ(tr.CreateSavepoint(false), nullptr);
    EXPECT_EQ(tr.liveSavepoints, 8u);
    EXPECT_EQ(s[2]->mark, 0xABBAu);
    CmsNode node{};
    node.flags = REFS_NODE_STATIC;
    ASSERT_NE(tr.Positions().Add({&table, &node, nullptr, 0, 0, nullptr, 0, false}, 32, 0), 0u);
    EXPECT_EQ(tr.RollbackToSavepoint(s[7]), api::OK);
    EXPECT_EQ(tr.Positions().Count(), 0u);   // cached positions are dropped with the rollback
    EXPECT_EQ(node.refs, 0u);
    EXPECT_EQ(tr.RollbackToSavepoint(s[7]), REFS_SAVEPOINT_DEAD);
    for (int i = 6; i >= 0; --i) tr.ReleaseSavepoint(s[i]);
    EXPECT_EQ(tr.liveSavepoints, 0u);

    // Keep option: operation flag 4 saved and cleared; 0x4000 cleared in the scope.
    tr.operationFlags = REFS_OP_KEEP | REFS_OP_SCOPED;
    tr.state |= REFS_TR_SAVED_STATE;
    CmsSavepoint* k = tr.CreateSavepoint(true);
    ASSERT_TRUE(k);
    EXPECT_EQ(k->savedKeep, 1);
    EXPECT_EQ(k->savedState, 1);
    EXPECT_EQ(tr.operationFlags, 0u);
    EXPECT_EQ(tr.RollbackToSavepoint(k), api::OK);
    EXPECT_EQ(tr.operationFlags, REFS_OP_KEEP | REFS_OP_SCOPED);

    // A table enlisted inside the savepoint is let go when it rolls back.
    tr.reservation = 7;
    CmsSavepoint* p = tr.CreateSavepoint(false);
    EXPECT_TRUE(tr.EnlistTable(&table, false));
    tr.reservation = 10;
    // Its cached positions go with it; another table's stay.
    CmsNode other{};
    other.flags = REFS_NODE_STATIC;
    int outside = 0;
    ASSERT_NE(tr.Positions().Add({&table, &node, nullptr, 0, 0, nullptr, 0, false}, 32, 0), 0u);
    ASSERT_NE(tr.Positions().Add({&outside, &other, nullptr, 0, 0, nullptr, 0, false}, 32, 0), 0u);
    tr.ReleaseSavepoint(p);
    EXPECT_EQ(tr.volumeReservation, 3u);    // the growth since the savepoint is folded in
    EXPECT_EQ(tr.reservation, 7u);
    EXPECT_EQ(table.RefCount(), 1u);
    EXPECT_EQ(node.refs, 0u);
    EXPECT_EQ(other.refs, 1u);
    tr.Positions().Trim();
}

// A table that notes how many references it still has when one of its
// records is committed or rolled back.
class ScopedTable final : public CmsUndoOwner {
public:
    using CmsUndoOwner::CmsUndoOwner;
    api::status_t CommitUndo(CmsTrCtx*, CmsUndoRecord*) override { return api::OK; }
    api::status_t RollbackUndo(CmsTrCtx*, CmsUndoRecord*) override {
        refsAtRollback = RefCount();
        return api::OK;
    }
    void Touch(CmsTrCtx& tr) {
        CmsUndoRecord* r = tr.NewUndoRecord(this, 20, 0, 0);
        ASSERT_NE(r, nullptr);
        tr.PushUndoRecord(r, nullptr, nullptr);
    }
    uint32_t refsAtRollback = 0;
};

// Ending a savepoint lets go only of what was enlisted or held after it was
// taken: a table touched before the first savepoint stays referenced until
// the transaction's own end has undone its record. A released savepoint's
// records fold into the enclosing scope, and so do the tables and objects
// they may name: the enclosing rollback, or the end, still undoes them.
TEST_F(RefsTrCtx, SavepointEndKeepsWhatCameBefore) {
    struct Case {
        bool rollInner, rollOuter, commit;
    };
    for (const Case c : {Case{false, false, false}, Case{true, true, false}, Case{false, true, false},
                         Case{true, false, true}, Case{false, false, true}}) {
        SCOPED_TRACE(testing::Message() << "inner " << c.rollInner << " outer " << c.rollOuter << " commit "
                                        << c.commit);
        ScopedTable a{&mm}, b{&mm}, d{&mm}, e{&mm};
        {
            CmsTrCtx t{&mm, &volume, &nodes};
            EXPECT_TRUE(t.EnlistTable(&a, false));
            EXPECT_TRUE(t.HoldObject(&a));
            a.Touch(t);
            CmsSavepoint* outer = t.CreateSavepoint(false);
            ASSERT_TRUE(outer);
            EXPECT_TRUE(t.EnlistTable(&b, false));
            EXPECT_TRUE(t.HoldObject(&b));
            b.Touch(t);
            CmsSavepoint* inner = t.CreateSavepoint(false);
            ASSERT_TRUE(inner);
            EXPECT_TRUE(t.EnlistTable(&d, false));
            EXPECT_FALSE(t.EnlistTable(&a, false));   // already in the outer scope
            d.Touch(t);

            if (c.rollInner) {
                EXPECT_EQ(t.RollbackToSavepoint(inner), api::OK);
            } else {
                t.ReleaseSavepoint(inner);
            }
            EXPECT_EQ(d.refsAtRollback, c.rollInner ? 2u : 0u);
            EXPECT_EQ(d.RefCount(), c.rollInner ? 1u : 2u);   // kept for its folded record
            EXPECT_EQ(b.RefCount(), 3u);
            EXPECT_EQ(a.RefCount(), 3u);

            if (c.rollOuter) {
                EXPECT_EQ(t.RollbackToSavepoint(outer), api::OK);
            } else {
                t.ReleaseSavepoint(outer);
            }
            // The outer rollback undoes a released inner savepoint's work too.
            EXPECT_EQ(d.refsAtRollback, c.rollInner || c.rollOuter ? 2u : 0u);
            EXPECT_EQ(b.refsAtRollback, c.rollOuter ? 3u : 0u);
            EXPECT_EQ(b.RefCount(), c.rollOuter ? 1u : 3u);
            EXPECT_EQ(d.RefCount(), c.rollInner || c.rollOuter ? 1u : 2u);
            EXPECT_EQ(a.RefCount(), 3u);
            EXPECT_EQ(t.EnlistedCount(), c.rollOuter ? 1u : c.rollInner ? 2u : 3u);
            EXPECT_EQ(t.Enlisted(0), &a);

            // A new savepoint after the first one ended scopes afresh; one
            // released without records lets go of what it enlisted.
            CmsSavepoint* again = t.CreateSavepoint(false);
            ASSERT_TRUE(again);
            EXPECT_TRUE(t.EnlistTable(&e, false));
            t.ReleaseSavepoint(again);
            EXPECT_EQ(e.RefCount(), 1u);
            EXPECT_EQ(a.RefCount(), 3u);

            if (c.commit) {
                EXPECT_EQ(t.Commit(nullptr), api::OK);
            }
            EXPECT_EQ(t.End(), api::OK);
            EXPECT_EQ(a.refsAtRollback, c.commit ? 0u : 3u);   // undone while still held
            EXPECT_EQ(b.refsAtRollback, c.rollOuter || !c.commit ? 3u : 0u);
            EXPECT_EQ(a.RefCount(), 1u);
            t.Release();
        }
        EXPECT_EQ(a.RefCount(), 1u);
        EXPECT_EQ(b.RefCount(), 1u);
        EXPECT_EQ(d.RefCount(), 1u);
        EXPECT_EQ(e.RefCount(), 1u);
    }
}

// A savepoint still live when its operation ends dies with it: its slot is
// free again, and rolling it back or releasing it later answers or changes
// nothing, so the next operation's work and counters stay.
TEST_F(RefsTrCtx, SavepointLeftLiveDiesWithTheOperation) {
    for (const bool commit : {false, true}) {
        SCOPED_TRACE(commit ? "commit, end" : "end");
        ModelTable t{&mm};
        {
            CmsTrCtx c{&mm, &volume, &nodes};
            c.reservation = 9;
            CmsSavepoint* left = c.CreateSavepoint(false);
            ASSERT_TRUE(left);
            t.Insert(c, 1, 100);
            if (commit) {
                EXPECT_EQ(c.Commit(nullptr), api::OK);
            }
            EXPECT_EQ(c.End(), api::OK);
            EXPECT_EQ(t.rows.size(), commit ? 1u : 0u);
            EXPECT_EQ(c.liveSavepoints, 0u);
            EXPECT_NE(left->mark, CmsTrCtx::kLiveMark);

            // The next operation.
            c.reservation = 5;
            t.Insert(c, 2, 200);
            const uint64_t folded = c.volumeReservation;
            EXPECT_EQ(c.RollbackToSavepoint(left), REFS_SAVEPOINT_DEAD);
            c.ReleaseSavepoint(left);
            EXPECT_EQ(t.rows.count(2), 1u);
            EXPECT_EQ(t.rollbacks[4], commit ? 0 : 1);
            EXPECT_EQ(c.reservation, 5u);
            EXPECT_EQ(c.volumeReservation, folded);
            ASSERT_NE(c.UndoHead(), nullptr);

            // All eight slots are free for it.
            std::vector<CmsSavepoint*> all;
            for (uint32_t i = 0; i < CmsTrCtx::kSavepoints; ++i) all.push_back(c.CreateSavepoint(false));
            EXPECT_EQ(std::count(all.begin(), all.end(), nullptr), 0);
            for (auto it = all.rbegin(); it != all.rend(); ++it)
                if (*it) c.ReleaseSavepoint(*it);

            EXPECT_EQ(c.End(), api::OK);
            EXPECT_EQ(t.rows.count(2), 0u);
            c.Release();
        }
    }
}

// Ending a savepoint ends the ones taken after it that are still live: their
// records were just undone or committed, so rolling one back later must not
// reach into the work before it or after.
TEST_F(RefsTrCtx, SavepointEndingEndsTheOnesInsideIt) {
    for (const bool rollBack : {true, false}) {
        SCOPED_TRACE(rollBack ? "rolled back" : "released");
        ModelTable t{&mm};
        CmsTrCtx c{&mm, &volume, &nodes};
        t.Insert(c, 1, 10);
        CmsSavepoint* outer = c.CreateSavepoint(false);
        ASSERT_TRUE(outer);
        t.Insert(c, 2, 20);
        CmsSavepoint* inner = c.CreateSavepoint(false);
        ASSERT_TRUE(inner);
        t.Insert(c, 3, 30);
        if (rollBack) {
            EXPECT_EQ(c.RollbackToSavepoint(outer), api::OK);
        } else {
            c.ReleaseSavepoint(outer);
        }
        EXPECT_EQ(c.liveSavepoints, 0u);
        EXPECT_NE(inner->mark, CmsTrCtx::kLiveMark);
        t.Insert(c, 4, 40);
        EXPECT_EQ(c.RollbackToSavepoint(inner), REFS_SAVEPOINT_DEAD);
        std::vector<uint64_t> keys;
        for (const auto& row : t.rows) keys.push_back(row.first);
        EXPECT_EQ(keys, rollBack ? (std::vector<uint64_t>{1, 4}) : (std::vector<uint64_t>{1, 2, 3, 4}));
        std::vector<CmsSavepoint*> all;
        for (uint32_t i = 0; i < CmsTrCtx::kSavepoints; ++i) all.push_back(c.CreateSavepoint(false));
        EXPECT_EQ(std::count(all.begin(), all.end(), nullptr), 0);
        // A released savepoint's work is the transaction's: End undoes it.
        EXPECT_EQ(c.End(), api::OK);
        EXPECT_EQ(t.rows.size(), 0u);
        c.Release();
    }
}

TEST_F(RefsTrCtx, DummyRecordsAndCommitEffects) {
    tr.state |= REFS_TR_NO_UNDO;
    CmsUndoRecord* d = tr.NewUndoRecord(&table, 4, 8, 0);
    EXPECT_EQ(d, REFS_UNDO_DUMMY);
    tr.PushUndoRecord(d, nullptr, nullptr);
    EXPECT_EQ(tr.UndoHead(), nullptr);
    tr.CommitUndoRecords(nullptr);
    EXPECT_EQ(tr.Rollback(nullptr), api::OK);
    tr.state &= ~REFS_TR_NO_UNDO;

    EXPECT_EQ(tr.Rollback(nullptr), api::OK);   // empty list
    for (uint32_t type : {10u, 25u, 11u, 16u, 18u, 19u, 22u, 30u, 3u}) {
        CmsUndoRecord* r = tr.NewUndoRecord(&table, type, 0, 0);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->data, nullptr);
        if (type == 22 || type == 30) {
            table.AddRef();
            r->object = &table;
        }
        if (type == 18) table.AddRef();   // the owner reference 18 gives up, as 19 does
        tr.PushUndoRecord(r, nullptr, nullptr);
    }
    EXPECT_EQ(table.RefCount(), 5u);   // 19 took one, 18, 22, 30 hold one each
    CmsUndoOwner* owner = nullptr;
    tr.operationFlags = REFS_OP_DURABLE_WITH_UNDO;
    EXPECT_EQ(tr.Commit(&owner), api::OK);
    EXPECT_EQ(owner, &table);          // durable: undo records existed
    owner->Release();
    EXPECT_EQ(table.RefCount(), 1u);
    EXPECT_EQ(table.nodes, 1);
    for (uint32_t type : {10u, 25u, 11u, 16u, 18u}) EXPECT_EQ(table.commits[type], 1) << type;
    EXPECT_EQ(table.commits.count(3), 0u);
    EXPECT_EQ(tr.UndoHead(), nullptr);

    // 0x10000 is durable only with undo records, 0x20000 always.
    struct Durable {
        uint32_t flags;
        bool record, durable;
    };
    for (const Durable d : {Durable{REFS_OP_DURABLE_WITH_UNDO, false, false}, Durable{REFS_OP_DURABLE, false, true},
                            Durable{REFS_OP_DURABLE, true, true}, Durable{0, true, false}}) {
        SCOPED_TRACE(testing::Message() << std::hex << d.flags << " record " << d.record);
        tr.operationFlags = d.flags;
        if (d.record) table.Record(tr, 4, 1, 0);
        bool durable = !d.durable;
        EXPECT_EQ(tr.Commit(&owner, &durable), api::OK);
        EXPECT_EQ(durable, d.durable);
        EXPECT_EQ(owner, d.durable && d.record ? &table : nullptr);
        if (owner) owner->Release();
    }
}

// An owner whose state is one u64 cell: a change records the old value, a
// rollback handed to it writes the old value back. It counts every call.
class CellOwner final : public CmsUndoOwner {
public:
    using CmsUndoOwner::CmsUndoOwner;
    api::status_t CommitUndo(CmsTrCtx*, CmsUndoRecord*) override {
        ++commits;
        return api::OK;
    }
    api::status_t RollbackUndo(CmsTrCtx*, CmsUndoRecord* r) override {
        ++rollbacks;
        if (r->data) cell = api::GetLe64(r->data);
        return api::OK;
    }
    api::status_t RelookupUndo(CmsTrCtx*, CmsUndoRecord*) override {
        ++relookups;
        return relookupAnswer;
    }
    uint64_t cell = 1;
    int commits = 0, rollbacks = 0, relookups = 0;
    api::status_t relookupAnswer = api::OK;
};

// Every undo type through commit and through rollback: what the context does
// itself (references, node links and marks) and what it hands to the owner.
// The owners' own restorations are tested with them (row-level with the
// in-memory and B+ tables, nodes with the node cache).
TEST_F(RefsTrCtx, EveryUndoTypeCommitsAndRollsBack) {
    const std::set<uint32_t> committedByOwner = {10, 25, 11, 16, 18};
    const std::set<uint32_t> contextOnly = {1, 14, 30, 31};   // rollback never reaches the owner
    for (uint32_t type = 1; type <= 36; ++type) {
        for (const bool rollback : {false, true}) {
            SCOPED_TRACE(testing::Message() << "type " << type << (rollback ? " rollback" : " commit"));
            CellOwner owner(&mm);
            CellOwner object(&mm);   // what 18, 22 and 30 hold
            CmsNode older{}, node{};
            older.flags = node.flags = REFS_NODE_STATIC;
            older.refs = 1;          // the copy's hold on the node it was made from
            node.older = &older;
            older.newer = &node;
            node.writePin = 5;
            CmsNodeRef ref{};
            ref.node = &node;

            CmsUndoRecord* r = tr.NewUndoRecord(&owner, type, 8, 0);
            ASSERT_TRUE(r);
            if (type == 18 || type == 22 || type == 30) {
                object.AddRef();
                r->object = &object;
            }
            if (type == 18) owner.AddRef();   // the caller's reference, given up either way
            uint8_t old[8];
            api::PutLe64(old, owner.cell);
            tr.PushUndoRecord(r, (type == 1 || type == 14) ? &ref : nullptr, old);
            owner.cell = 2;                     // the change
            EXPECT_EQ(node.refs, (type == 1 || type == 14) ? 1u : 0u);

            if (rollback) {
                EXPECT_EQ(tr.Rollback(nullptr), api::OK);
                const bool handed = !contextOnly.count(type);
                EXPECT_EQ(owner.rollbacks, handed ? 1 : 0);
                EXPECT_EQ(owner.cell, handed ? 1u : 2u);
                EXPECT_EQ(owner.commits, 0);
                // 18 hands the object back to its owner, 22 lets it go, 30 does nothing.
                EXPECT_EQ(object.RefCount(), type == 18 || type == 30 ? 2u : 1u);
            } else {
                tr.CommitUndoRecords(nullptr);
                EXPECT_EQ(owner.commits, committedByOwner.count(type) ? 1 : 0);
                EXPECT_EQ(owner.rollbacks, 0);
                EXPECT_EQ(owner.cell, 2u);   // the change stays
                EXPECT_EQ(object.RefCount(), 1u);
            }
            EXPECT_EQ(tr.UndoHead(), nullptr);
            EXPECT_EQ(owner.RefCount(), 1u);   // 18 and 19 give their owner reference up
            EXPECT_EQ(node.refs, 0u);          // the record let go of its node
            // Nodes: a rolled-back copy (1) leaves its older node current,
            // a rolled-back read for update (14) takes the node out of the hash.
            const bool unlinked = rollback && type == 1;
            EXPECT_EQ(node.older, unlinked ? nullptr : &older);
            EXPECT_EQ(older.newer, unlinked ? nullptr : &node);
            EXPECT_EQ(older.refs, unlinked ? 0u : 1u);
            EXPECT_EQ((node.flags & REFS_NODE_UNHASHED) != 0, rollback && (type == 1 || type == 14));
            EXPECT_EQ(node.writePin, rollback && (type == 1 || type == 14) ? 0u : 5u);
            if (object.RefCount() == 2) object.Release();
        }
    }
}

// Row records flagged for a new lookup find their row again first; a failed
// lookup skips that record, the rollback goes on and answers the failure.
TEST_F(RefsTrCtx, RollbackLooksRowsUpAgain) {
    const std::set<uint32_t> looked = {2, 4, 7, 28, 33, 34};
    for (uint32_t type = 2; type <= 36; ++type) {
        SCOPED_TRACE(testing::Message() << "type " << type);
        if (type == 14 || type == 18 || type == 19 || type == 22 || type == 30 || type == 31) continue;
        CellOwner owner(&mm);
        uint8_t old[8];
        api::PutLe64(old, 1);
        for (const uint8_t flags : {uint8_t{0}, REFS_UNDO_RELOOKUP}) {
            CmsUndoRecord* r = tr.NewUndoRecord(&owner, type, 8, 0);
            ASSERT_TRUE(r);
            r->flags = flags;
            tr.PushUndoRecord(r, nullptr, old);
        }
        owner.cell = 2;
        owner.relookupAnswer = REFS_NOT_FOUND;
        const bool looks = looked.count(type) != 0;
        EXPECT_EQ(tr.Rollback(nullptr), looks ? REFS_NOT_FOUND : api::OK);
        EXPECT_EQ(owner.relookups, looks ? 1 : 0);
        EXPECT_EQ(owner.rollbacks, looks ? 1 : 2);   // the older, unflagged record is still undone
        EXPECT_EQ(owner.cell, 1u);
        EXPECT_EQ(tr.UndoHead(), nullptr);
    }
}

// Random row changes inside savepoints: a rollback gives back the rows and
// counters exactly; a release followed by Commit keeps them, and End then has
// nothing left to undo.
TEST_F(RefsTrCtx, RollbackRestoresTheTable) {
    std::mt19937_64 rng(7);
    const size_t rounds = testsupport::Entries(300, 30);
    for (size_t round = 0; round < rounds; ++round) {
        const auto rowsBefore = table.rows;
        const int64_t countBefore = table.count;
        CmsSavepoint* s = tr.CreateSavepoint(round % 3 == 0);
        ASSERT_TRUE(s);
        for (int op = 0; op < 20; ++op) {
            const uint64_t k = rng() % 64, v = rng();
            switch (rng() % 3) {
            case 0: table.Insert(tr, k, v); break;
            case 1: table.Delete(tr, k); break;
            default: if (table.rows.count(k)) table.Update(tr, k, v);
            }
        }
        if (rng() % 2) {
            ASSERT_EQ(tr.RollbackToSavepoint(s), api::OK);
            ASSERT_EQ(table.rows, rowsBefore) << round;
            ASSERT_EQ(table.count, countBefore) << round;
        } else {
            const auto rowsAfter = table.rows;
            tr.ReleaseSavepoint(s);
            ASSERT_EQ(tr.Commit(), api::OK);
            ASSERT_EQ(tr.UndoHead(), nullptr);
            ASSERT_EQ(tr.End(), api::OK);   // nothing left to undo
            ASSERT_EQ(table.rows, rowsAfter) << round;
        }
    }
    // End undoes what was never committed.
    const auto kept = table.rows;
    table.Insert(tr, 1000, 1);
    table.Delete(tr, kept.empty() ? 1000 : kept.begin()->first);
    ASSERT_EQ(tr.End(), api::OK);
    EXPECT_EQ(table.rows, kept);
    EXPECT_EQ(table.count, int64_t(kept.size()));
}

} // namespace

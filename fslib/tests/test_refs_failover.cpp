// Failover tables over two in-memory copies, one of which answers damage on
// chosen calls: reads from the first copy, writes to both, drop or bounded
// retry by the volume's state, and the opening of the copies.
#include <cstring>
#include <string>
#include <vector>
#include <gtest/gtest.h>
#include "api/byteorder.h"
#include "core/memmgr.h"
#include "fslib/refsfailover.h"
#include "refs_damaged_table.h"
#include "refs_test_tables.h"

namespace {

using namespace VORN;
using refstest::DamagedTable;
using refstest::U64;
using Bytes = std::vector<uint8_t>;

// Runs a failover table over two DamagedTable wrappers and checks its answer, which copies it
// marks as dropped, its generation and how often each copy was called. A wrapper first gives out
// the statuses queued in its plan under the name of a call, then lets later calls through to its
// inner table. The fixture builds the pair and the table, and the tests queue damage, make one
// call and look at the traces it left. All cases of a test share one transaction context, so each
// must end with no live savepoints.
constexpr api::status_t kDamaged = REFS_NODE_UNREADABLE;
using Plan = std::map<std::string, std::deque<api::status_t>>;

struct RefsFailover : ::testing::Test {
    RefsFailover() { volume.memMgr = &mm; }
    ~RefsFailover() override {
        // A failed ASSERT leaves a test with table still set, so it is released here, before the
        // transaction ends. Only the failover table is released, not the copies that were handed
        // to it.
        if (table) table->Release();
        (void)tr.End();
    }
    // Two copies holding key 1 (values 100 and 200, so that an answer
    // tells which copy gave it).
    void Make(uint32_t state, bool global) {
        // The table gets the address of policy, not a value, so this member has to outlive it. A
        // later Make overwrites the same member, after the earlier table has been released.
        policy = {state, global};
        first = CmsTable::New<DamagedTable>(&mm, schema.data());
        second = CmsTable::New<DamagedTable>(&mm, schema.data());
        // Going through inner keeps this insert out of calls and insertHints, so the counts
        // checked later cover only what the failover table did.
        for (auto [t, v] : {std::pair{first, 100u}, std::pair{second, 200u}}) {
            const Bytes k = U64(1), val = U64(v);
            ASSERT_EQ(t->inner->Insert(&tr, {8, k.data(), 8, val.data()}, 0, 0, nullptr, nullptr), api::OK);
        }
        // 1 and 6 come back as element 1 of CopyId(false) and CopyId(true), and 64 as Word().
        table = CmsTable::New<CmsFailoverBPlusTable>(&mm, first, second, 1, 6, &policy, 64u);
    }
    // The value of key k through the failover table, 0 when not found.
    api::status_t Read(uint64_t k, uint64_t* value) {
        const Bytes key = U64(k);
        CmsRowBuffer* out = tr.AllocRowBuffer();
        // Any failing status gives 0, not only a missing key. The value is taken out before the
        // buffer goes back.
        const api::status_t st = table->Find(&tr, {8, key.data(), 0, nullptr}, out, 0, nullptr);
        *value = st ? 0 : api::GetLe64(out->View().value);
        tr.FreeRowBuffer(out);
        return st;
    }
    // Asks the inner table, so it also works on a dropped copy, uses up no planned status and
    // leaves the FindAt count alone.
    bool Has(DamagedTable* t, uint64_t k) {
        const Bytes key = U64(k);
        CmsRow out{};
        CmsNodeRef ref{};
        return t->inner->FindAt(&tr, {8, key.data(), 0, nullptr}, 0, &out, &ref, nullptr) == api::OK;
    }

    // Members are destroyed in reverse order, so tr goes before the node cache, volume and memory
    // manager it points to. Keep this order of declaration.
    core::TMemMgr mm{nullptr, 0};
    CmsVolumeIo volume;
    CmsNodeCache nodes{&volume};
    CmsTrCtx tr{&mm, &volume, &nodes};
    Bytes schema = refstest::U64KeySchema();
    CmsCopyPolicy policy;
    DamagedTable* first = nullptr;
    DamagedTable* second = nullptr;
    CmsFailoverBPlusTable* table = nullptr;
};

// When dropping is allowed, the damaged copy is marked, the other one carries on and the
// generation stays at 1. Otherwise the call runs again on the same copies and the generation rises
// by one for each damaged answer: a single failure ends at 2, and the bounded row, with four
// failures queued, gives up after three calls at 4. When a read finds both copies damaged, only
// the first is marked.
TEST_F(RefsFailover, DropOrRetryByVolumeState) {
    // kOpenRead opens the copies and then reads. Opening drops an unreadable copy even in state 0,
    // as the row with both copies unreadable shows.
    enum Op { kRead, kInsert, kOpenRead, kFindForUpdate };
    struct Case {
        const char* name;
        // REFS_VOLUME_MAY_DROP_GLOBAL takes effect only together with global; without it the read
        // is retried. Alone it marks the first copy but does not let the second answer, hence no
        // second call; with 4 added the second copy answers 200.
        uint32_t state;
        bool global;
        Op op;
        Plan firstPlan, secondPlan;
        api::status_t answer;
        uint64_t value;          // read: the value answered
        bool firstDropped, secondDropped;
        uint32_t generation;
        int firstCalls, secondCalls;   // of the operation (Open for kOpenRead: of Find)
        // A row written before the other copy failed is not taken back. Without dropping, the
        // first pass puts key 2 into the first copy and fails on the second; the retry meets
        // REFS_KEY_EXISTS on the first, still inserts into the second and returns that status, so
        // both hold the row after two calls each.
        bool firstHasRow = false, secondHasRow = false;  // insert: key 2 afterwards
    } cases[] = {
        {"read, drop allowed: the second copy answers", REFS_VOLUME_MAY_DROP, false, kRead,
         {{"Find", {kDamaged}}}, {}, api::OK, 200, true, false, 1, 1, 1},
        {"read, no drop: retried on the first copy", 0, false, kRead,
         {{"Find", {kDamaged}}}, {}, api::OK, 100, false, false, 2, 2, 0},
        {"read, no drop, keeps failing: bounded", 0, false, kRead,
         {{"Find", {kDamaged, kDamaged, kDamaged, kDamaged}}}, {}, REFS_NO_GOOD_COPY, 0, false, false, 4, 3, 0},
        {"read, state 0x40000000 and 4 with the global allocator: dropped", REFS_VOLUME_MAY_DROP_GLOBAL | 4, true,
         kRead, {{"Find", {kDamaged}}}, {}, api::OK, 200, true, false, 1, 1, 1},
        {"read, state 0x40000000 alone drops but may not carry on alone", REFS_VOLUME_MAY_DROP_GLOBAL, true, kRead,
         {{"Find", {kDamaged}}}, {}, REFS_NO_GOOD_COPY, 0, true, false, 1, 1, 0},
        {"read, state 0x40000000 without the global allocator retries", REFS_VOLUME_MAY_DROP_GLOBAL, false, kRead,
         {{"Find", {kDamaged}}}, {}, api::OK, 100, false, false, 2, 2, 0},
        {"read, both copies damaged", REFS_VOLUME_MAY_DROP, false, kRead,
         {{"Find", {kDamaged}}}, {{"Find", {kDamaged}}}, REFS_NO_GOOD_COPY, 0, true, false, 1, 1, 1},
        {"insert, second copy damaged: first keeps the row, re-run alone", REFS_VOLUME_MAY_DROP, false, kInsert,
         {}, {{"Insert", {kDamaged}}}, REFS_KEY_EXISTS, 0, false, true, 1, 2, 1, true, false},
        {"insert, first copy damaged: the second carries on", REFS_VOLUME_MAY_DROP, false, kInsert,
         {{"Insert", {kDamaged}}}, {}, api::OK, 0, true, false, 1, 1, 1, false, true},
        {"insert, no drop: both copies get the row on the retry", 0, false, kInsert,
         {}, {{"Insert", {kDamaged}}}, REFS_KEY_EXISTS, 0, false, false, 2, 2, 2, true, true},
        {"lookup for update, second copy damaged, no drop: both again", 0, false, kFindForUpdate,
         {}, {{"FindAt", {kDamaged}}}, api::OK, 100, false, false, 2, 2, 2},
        {"lookup for update, first copy damaged, dropped: the second alone", REFS_VOLUME_MAY_DROP, false,
         kFindForUpdate, {{"FindAt", {kDamaged}}}, {}, api::OK, 200, true, false, 1, 1, 1},
        {"open: first root unreadable, reads go to the second", REFS_VOLUME_MAY_DROP, false, kOpenRead,
         {{"Open", {REFS_CHECKSUM_ERROR_DATA}}}, {}, api::OK, 200, true, false, 1, 0, 1},
        {"open: a header mismatch drops the copy too", REFS_VOLUME_MAY_DROP, false, kOpenRead,
         {}, {{"Open", {REFS_CHECKSUM_MISMATCH}}}, api::OK, 100, false, true, 1, 1, 0},
        {"open: another status fails the open", 0, false, kOpenRead,
         {{"Open", {REFS_NOT_FOUND}}}, {}, REFS_NOT_FOUND, 0, true, false, 1, 0, 0},
        {"open: both copies unreadable, every read answers no good copy", 0, false, kOpenRead,
         {{"Open", {REFS_DEVICE_DATA_ERROR}}}, {{"Open", {kDamaged}}}, REFS_NO_GOOD_COPY, 0, true, true, 1, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Make(c.state, c.global);
        // Plans are set after Make, because it replaces both wrappers.
        first->plan = c.firstPlan;
        second->plan = c.secondPlan;
        uint64_t value = 0;
        api::status_t st = api::OK;
        // For kOpenRead this counts the read after the open, so a failed open leaves both counts
        // at 0.
        const char* counted = "Find";
        if (c.op == kRead) {
            st = Read(1, &value);
        } else if (c.op == kInsert) {
            const Bytes k = U64(2), v = U64(7);
            // Key 2 is in neither copy beforehand, so REFS_KEY_EXISTS can only come from an
            // earlier pass of this same call.
            st = table->Insert(&tr, {8, k.data(), 8, v.data()}, 98, 0, nullptr, nullptr);
            counted = "Insert";
            EXPECT_EQ(Has(first, 2), c.firstHasRow);
            EXPECT_EQ(Has(second, 2), c.secondHasRow);
        } else if (c.op == kFindForUpdate) {
            const Bytes key = U64(1);
            CmsNodeRef* ref = tr.AllocNodeRef();
            CmsRow out{};
            st = table->FindAt(&tr, {8, key.data(), 0, nullptr}, 1, &out, ref, nullptr);
            // The row is read while the node reference is still held. Release and free follow in
            // that order, whether or not the lookup worked.
            value = st ? 0 : api::GetLe64(out.value);
            tr.ReleaseNodeRef(ref);
            tr.FreeNodeRef(ref);
            counted = "FindAt";
        } else {
            st = table->OpenCopies(&tr, 1);
            if (!st) st = Read(1, &value);
        }
        EXPECT_EQ(st, c.answer);
        if (c.op != kInsert) {
            EXPECT_EQ(value, c.value);
        }
        EXPECT_EQ(bool(first->flags & REFS_TABLE_DROPPED), c.firstDropped);
        EXPECT_EQ(bool(second->flags & REFS_TABLE_DROPPED), c.secondDropped);
        EXPECT_EQ(table->Generation(), c.generation);
        EXPECT_EQ(first->calls[counted], c.firstCalls);
        EXPECT_EQ(second->calls[counted], c.secondCalls);
        // With exactly one copy dropped, Current must be the other. The open that fails with
        // REFS_NOT_FOUND also leaves the first copy marked, but Current is not checked there.
        if (c.firstDropped != c.secondDropped && c.answer != REFS_NOT_FOUND) {
            EXPECT_EQ(table->Current(), c.firstDropped ? static_cast<CmsTable*>(second) : first);
        }
        table->Release();
        // Cleared before the ASSERT below, which leaves the test when it fails; the destructor
        // would otherwise release the table a second time.
        table = nullptr;
        ASSERT_EQ(tr.liveSavepoints, 0u);
    }
}

TEST_F(RefsFailover, SlotsReachTheRightCopies) {
    Make(REFS_VOLUME_MAY_DROP, false);
    // The failover table refuses Open itself; its copies are opened through OpenCopies.
    EXPECT_EQ(table->Open(&tr, nullptr, nullptr, 1), api::ERR_NOTSUPPORTED);
    EXPECT_TRUE(table->IsSameTable(table));
    EXPECT_TRUE(table->IsSameTable(first));
    EXPECT_FALSE(table->IsSameTable(second));
    EXPECT_EQ(table->CopyId(false)[1], 1u);
    EXPECT_EQ(table->CopyId(true)[1], 6u);
    EXPECT_EQ(table->Word(), 64u);
    // Update and delete run on both copies.
    const Bytes k = U64(1), v = U64(9);
    ASSERT_EQ(table->Update(&tr, {8, k.data(), 8, v.data()}), api::OK);
    EXPECT_EQ(first->calls["Update"], 1);
    EXPECT_EQ(second->calls["Update"], 1);
    uint64_t value = 0;
    // Read asks only the first copy, so the 9 proves the update there; for the second copy the
    // call count has to do.
    ASSERT_EQ(Read(1, &value), api::OK);
    EXPECT_EQ(value, 9u);
    // A lookup for update visits both; its row view comes from the first.
    CmsNodeRef* ref = tr.AllocNodeRef();
    CmsRow out{};
    ASSERT_EQ(table->FindAt(&tr, {8, k.data(), 0, nullptr}, 1, &out, ref, nullptr), api::OK);
    EXPECT_EQ(first->calls["FindAt"], 1);
    EXPECT_EQ(second->calls["FindAt"], 1);
    EXPECT_EQ(api::GetLe64(out.value), 9u);
    tr.ReleaseNodeRef(ref);
    tr.FreeNodeRef(ref);
    // A plain lookup visits the first only.
    CmsNodeRef local{};
    ASSERT_EQ(table->FindAt(&tr, {8, k.data(), 0, nullptr}, 0, &out, &local, nullptr), api::OK);
    // Still 1 from the lookup for update, so the plain lookup did not reach the second copy.
    EXPECT_EQ(second->calls["FindAt"], 1);
    // A delete the first copy cannot make drops it; the second carries on.
    first->plan["Delete"] = {kDamaged};
    ASSERT_EQ(table->Delete(&tr, {8, k.data(), 0, nullptr}, 0), api::OK);
    EXPECT_TRUE(first->flags & REFS_TABLE_DROPPED);
    EXPECT_FALSE(Has(second, 1));
    CmsRowBuffer* last = tr.AllocRowBuffer();
    // Key 1 was the only row, so the remaining copy is now empty. The count of 0 below shows that
    // a dropped copy is not asked.
    EXPECT_EQ(table->GetLastRow(&tr, last), REFS_NOT_FOUND);
    EXPECT_EQ(first->calls["GetLastRow"], 0);
    tr.FreeRowBuffer(last);
    EXPECT_EQ(tr.liveSavepoints, 0u);
}

// Hinted inserts: the caller's hint goes to the first copy, and the second
// copy is given one of its own, the same on every insert, so each copy goes
// on from the place its last insert left. Without a hint neither gets one;
// once the first copy is dropped the caller's hint serves the second.
TEST_F(RefsFailover, EachCopyKeepsItsOwnHint) {
    Make(REFS_VOLUME_MAY_DROP, false);
    CmsPositionHint hint{};
    CmsTablePosition at{};
    // Every hinted call below passes this same position, so the recorded pointers can be compared
    // with the address of hint.
    at.hint = &hint;
    const Bytes v = U64(7);
    // Keys 2 to 4 ascend past the existing key 1, so each row belongs right after the one before.
    for (uint64_t key = 2; key <= 4; ++key) {
        const Bytes k = U64(key);
        ASSERT_EQ(table->Insert(&tr, {8, k.data(), 8, v.data()}, REFS_INSERT_HINT_AFTER, 0, nullptr, nullptr, &at),
                  api::OK);
    }
    const Bytes k5 = U64(5);
    ASSERT_EQ(table->Insert(&tr, {8, k5.data(), 8, v.data()}, 0, 0, nullptr, nullptr), api::OK);
    // Three hinted inserts and one without, which is recorded as a null entry. These are ASSERTs
    // because the entries are indexed next.
    ASSERT_EQ(first->insertHints.size(), 4u);
    ASSERT_EQ(second->insertHints.size(), 4u);
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(first->insertHints[i], &hint);
        EXPECT_EQ(second->insertHints[i], table->SecondHint());
    }
    EXPECT_EQ(first->insertHints[3], nullptr);
    EXPECT_EQ(second->insertHints[3], nullptr);
    // The first copy goes: the caller's hint now serves the second.
    first->plan["Insert"] = {kDamaged};
    const Bytes k6 = U64(6);
    ASSERT_EQ(table->Insert(&tr, {8, k6.data(), 8, v.data()}, REFS_INSERT_HINT_AFTER, 0, nullptr, nullptr, &at),
              api::OK);
    EXPECT_TRUE(first->flags & REFS_TABLE_DROPPED);
    // The last entry is the insert that ran once the first copy was dropped; it carries the
    // caller's hint in place of SecondHint().
    EXPECT_EQ(second->insertHints.back(), &hint);
    EXPECT_TRUE(Has(second, 6));
    EXPECT_EQ(tr.liveSavepoints, 0u);
}

} // namespace

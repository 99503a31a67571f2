// The auxiliary key table: the keys listed at a writable mount, none read
// on a read-only one, a damaged table rebuilt empty (never on a read-only
// volume), a new table made, and the list kept or let go at close.
#include <memory>
#include <vector>
#include <gtest/gtest.h>
#include "api/byteorder.h"
#include "core/memmgr.h"
#include "fslib/refsauxkeys.h"
#include "fslib/refsstatus.h"
#include "refs_damaged_table.h"
#include "refs_test_tables.h"

namespace {

using namespace VORN;
using Bytes = std::vector<uint8_t>;

Bytes Key(uint64_t a, uint64_t b) {
    Bytes k(16);
    api::PutLe64(k.data(), a);
    api::PutLe64(k.data() + 8, b);
    return k;
}

struct AuxRig {
    AuxRig() {
        api::PutLe32(schema.data() + 28, 6);
        stored = NewTable();
        for (const Bytes& k : keys)
            EXPECT_EQ(stored->inner->Insert(&ctx.tr, {16, k.data(), 16, k.data()}, 0, 0, nullptr, nullptr), api::OK);
    }
    ~AuxRig() {
        aux.reset();
        (void)ctx.tr.End();
        stored->Release();
        if (made) made->Release();
    }
    refstest::DamagedTable* NewTable() {
        auto* t = CmsTable::New<refstest::DamagedTable>(&mm, schema.data());
        t->flags = REFS_TABLE_IN_MEMORY;
        return t;
    }
    static api::status_t Make(void* context, CmsTrCtx*, bool create, CmsTable** out) {
        auto* r = static_cast<AuxRig*>(context);
        ++(create ? r->creates : r->opens);
        refstest::DamagedTable* t = r->stored;
        if (create) {
            if (r->made) r->made->Release();
            t = r->made = r->NewTable();
        }
        t->AddRef();
        *out = t;
        return api::OK;
    }

    core::TMemMgr mm{nullptr, 0};
    refstest::Ctx ctx{&mm};
    Bytes schema = refstest::U64KeySchema();
    // In the table's order: key type 6 orders by the second u64 first.
    std::vector<Bytes> keys = {Key(2, 0), Key(2, 5), Key(1, 9)};
    refstest::DamagedTable* stored = nullptr;
    refstest::DamagedTable* made = nullptr;
    uint32_t creates = 0, opens = 0;
    std::unique_ptr<CmsAuxKeyTable> aux = std::make_unique<CmsAuxKeyTable>(&mm, &AuxRig::Make, this);
};

TEST(RefsAuxKeys, OpenListsRebuildsOrLeavesAlone) {
    struct Case {
        const char* what;
        bool mounting, readOnly, damaged;
        uint64_t keys;
        bool scanned, rebuilt;
        uint32_t creates;
    } cases[] = {
        {"a writable mount lists every key", true, false, false, 3, true, false, 0},
        {"a read-only mount reads no key", true, true, false, 0, false, false, 0},
        {"a damaged table is rebuilt empty", true, false, true, 0, false, true, 1},
        {"a read-only volume never rebuilds", true, true, true, 0, false, false, 0},
        {"a new volume makes the table", false, false, false, 0, false, false, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        AuxRig r;
        if (c.damaged) r.stored->plan["CursorNext"] = {api::OK, REFS_NODE_UNREADABLE};
        ASSERT_EQ(r.aux->Open(&r.ctx.tr, c.mounting, c.readOnly), api::OK);
        EXPECT_TRUE(r.aux->Loaded());
        EXPECT_EQ(r.aux->KeyCount(), c.keys);
        EXPECT_EQ(r.aux->ScanComplete(), c.scanned);
        EXPECT_EQ(r.aux->Rebuilt(), c.rebuilt);
        EXPECT_EQ(r.aux->Damaged(), c.rebuilt);
        EXPECT_EQ(r.creates, c.creates);
        EXPECT_TRUE(r.aux->Table()->flags & REFS_AUX_TABLE_FLAG);
        EXPECT_EQ(r.aux->Table() == r.made, c.creates == 1);
        EXPECT_EQ((r.stored->flags & REFS_TABLE_DAMAGED) != 0, c.rebuilt);
        for (uint64_t i = 0; i < c.keys; ++i)
            EXPECT_EQ(Bytes(r.aux->KeyAt(i), r.aux->KeyAt(i) + 16), r.keys[i]) << i;
        EXPECT_EQ(r.aux->KeyAt(c.keys), nullptr);
        EXPECT_TRUE(!c.readOnly || r.stored->calls["CursorNext"] == 0);
    }
}

// A walk that fails for another cause than damage keeps nothing half-read:
// the open answers its status and a later one starts afresh.
TEST(RefsAuxKeys, FailedOpenKeepsNothing) {
    AuxRig r;
    r.stored->plan["CursorNext"] = {api::OK, api::ERR_NOMEMORY};
    EXPECT_EQ(r.aux->Open(&r.ctx.tr, true, false), api::ERR_NOMEMORY);
    EXPECT_FALSE(r.aux->Loaded());
    EXPECT_EQ(r.aux->Table(), nullptr);
    EXPECT_EQ(r.aux->KeyCount(), 0u);
    EXPECT_FALSE(r.aux->Rebuilt());
    ASSERT_EQ(r.aux->Open(&r.ctx.tr, true, false), api::OK);
    EXPECT_EQ(r.aux->KeyCount(), 3u);
    EXPECT_TRUE(r.aux->ScanComplete());
}

TEST(RefsAuxKeys, CloseKeepsTheListOnlyWhenAsked) {
    for (bool keep : {false, true}) {
        SCOPED_TRACE(keep);
        AuxRig r;
        ASSERT_EQ(r.aux->Open(&r.ctx.tr, true, false), api::OK);
        r.aux->keepList = keep;
        r.aux->Close(&r.ctx.tr);
        EXPECT_FALSE(r.aux->Loaded());
        EXPECT_EQ(r.aux->Table(), nullptr);
        EXPECT_EQ(r.aux->KeyCount(), keep ? 3u : 0u);
    }
    // A second open of the same object is refused while the table is held.
    AuxRig r;
    ASSERT_EQ(r.aux->Open(&r.ctx.tr, true, false), api::OK);
    EXPECT_EQ(r.aux->Open(&r.ctx.tr, true, false), REFS_INVALID_PARAMETER);
}

} // namespace

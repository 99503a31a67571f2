// The schema list of a ReFS v1 volume over the memory page store: format
// and mount through the schema table, the checks a record must pass, and a
// read-only save.
#include <vector>
#include <gtest/gtest.h>
#include "fslib/refs1schemalist.h"
#include "refs1_test_util.h"
#include "refs1pagestore.h"

namespace {

using namespace VORN;
using refs1store::PageAllocator;
using refs1store::PageStore;

// Runs one schema list over a page store kept in memory and checks the list in memory and the rows
// in its table separately. A test first calls Load with false, which leaves the list waiting to be
// saved, then Save, which turns the store schemas into rows, and may then add the file system
// schemas. RowIds walks the table itself, so it shows what is stored and not what the list holds.
// After Remount a new list has nothing loaded, and Load with true must rebuild it from the rows.
struct Volume {
    Volume() : store(refs1store::NewStore(&w.mm)) {
        pages = UMemBased<CmsReferenced>::New<PageAllocator>(&w.mm, store);
    }
    ~Volume() {
        // The list goes first, while the context, allocator and store it was loaded with still
        // exist. Left to the member destructors, it would go only after pages and store had been
        // released.
        list.reset();
        w.ctx->Reset();
        w.ctx->ReleaseTables();
        pages->Release();
        store->Release();
    }
    CmsTrCtx1* ctx() { return w.ctx.get(); }
    // Writes the store out and starts a fresh list, as a remount would.
    void Remount() {
        ASSERT_EQ(ctx()->Commit(false), api::OK);
        store->Flush();
        list.reset();
        w.ctx->Reset();
        w.ctx->ReleaseTables();
        store->Evict();
        list = std::make_unique<CmsSchemaTable1>(&w.mm);
    }
    std::vector<uint32_t> RowIds() {
        std::vector<uint32_t> ids;
        CmsMatchAllCursor1 c(&w.mm);
        const uint8_t zero[4]{};
        // The walk starts at key 0 and the ids are compared in the order read, so the expected
        // lists must be ascending. Any status but OK ends the walk.
        c.Retarget(ctx(), list->table, {4, zero}, nullptr);
        CmsRowBuffer out(&w.mm);
        while (list->table->ReadNext(ctx(), &c, 1, &out, 0) == api::OK) ids.push_back(api::GetLe32(out.View().key));
        c.Retarget(ctx(), nullptr, {}, nullptr);
        return ids;
    }
    std::vector<uint8_t> Record(const CmsSchemaDesc1& d) {
        std::vector<uint8_t> r(REFS1_SCHEMA_RECORD_BYTES);
        RefsWriteSchemaRecord1(d, r.data());
        return r;
    }

    refs1test::World w;
    PageStore* store;
    PageAllocator* pages;
    std::unique_ptr<CmsSchemaTable1> list = std::make_unique<CmsSchemaTable1>(&w.mm);
};

const std::vector<uint32_t> kStoreIds = {4, 6, 0xE010, 0xE030, 0xE040, 0xE050, 0xE060, 0xE070};
// The eight store ids plus the five from 0x110 to 0x150 give the thirteen rows of a formatted
// volume.
const std::vector<uint32_t> kAllIds = {4, 6, 0x110, 0x120, 0x130, 0x140, 0x150, 0xE010,
                                       0xE030, 0xE040, 0xE050, 0xE060, 0xE070};

TEST(Refs1SchemaList, FormatWritesThirteenRowsAndAMountReadsThem) {
    Volume v;
    ASSERT_EQ(v.list->Load(v.ctx(), false, v.store, v.pages), api::OK);
    EXPECT_EQ(v.list->flags, REFS1_SCHEMAS_SAVE_PENDING | REFS1_SCHEMAS_CREATE);
    ASSERT_EQ(v.list->Save(v.ctx(), false), api::OK);
    EXPECT_EQ(v.list->flags, 0u);
    EXPECT_EQ(v.RowIds(), kStoreIds);
    ASSERT_EQ(v.list->AddFileSystemSchemas(v.ctx()), api::OK);
    EXPECT_EQ(v.RowIds(), kAllIds);
    // The fix-up is stored: 16 KiB nodes, and a range table of key type 3.
    ASSERT_NE(v.list->Find(0x120), nullptr);
    EXPECT_EQ(v.list->Find(0x120)->nodeSize, 16384u);
    EXPECT_EQ(v.list->Find(0x120)->keyType, REFS1_KEY_RANGE);

    // A changed row of a built-in id is skipped at mount; a new id is added.
    CmsSchemaDesc1 other = kRefs1StoreSchemas[4];
    // 800 is a multiple of 8, so this record passes the checks and the mount succeeds; the row is
    // passed over for its id, not refused for its contents.
    other.rootArea = 800;
    std::vector<uint8_t> changed = v.Record(other), extra = v.Record(kRefs1FileSchemas[2]);
    uint8_t key[4];
    api::PutLe32(key, 0xE030);
    ASSERT_EQ(v.list->table->Delete(v.ctx(), {4, key}, 0), api::OK);
    ASSERT_EQ(v.list->WriteRecord(v.ctx(), 0xE030, changed.data(), uint32_t(changed.size())), api::OK);
    ASSERT_EQ(v.list->WriteRecord(v.ctx(), 0x200, extra.data(), uint32_t(extra.size())), api::OK);
    v.Remount();
    ASSERT_EQ(v.list->Load(v.ctx(), true, v.store, v.pages), api::OK);
    // Thirteen built-in ids plus 0x200; the rewritten 0xE030 row adds nothing to the count.
    EXPECT_EQ(v.list->Count(), 14u);
    ASSERT_NE(v.list->Find(0xE030), nullptr);
    EXPECT_EQ(v.list->Find(0xE030)->rootArea, kRefs1StoreSchemas[4].rootArea);
    ASSERT_NE(v.list->Find(0x200), nullptr);
    EXPECT_EQ(v.list->Find(0x200)->id, 0x200u);
}

TEST(Refs1SchemaList, RecordsFailingTheChecksAreRefused) {
    Volume v;
    ASSERT_EQ(v.list->Load(v.ctx(), false, v.store, v.pages), api::OK);
    ASSERT_EQ(v.list->Save(v.ctx(), false), api::OK);
    ASSERT_EQ(v.list->AddFileSystemSchemas(v.ctx()), api::OK);
    EXPECT_EQ(v.list->AddFileSystemSchemas(v.ctx()), api::OK) << "ids present count as added";
    std::vector<uint8_t> again = v.Record(kRefs1FileSchemas[0]);
    // Adding a single id that is present is a collision, while the bulk call above takes the same
    // situation as success.
    EXPECT_EQ(v.list->AddSchema(v.ctx(), 0x130, again.data(), uint32_t(again.size())), REFS_NAME_COLLISION);
    struct Case {
        const char* what;
        void (*change)(CmsSchemaDesc1*);
    } cases[] = {
        {"node size 8192", [](CmsSchemaDesc1* d) { d->nodeSize = 8192; }},
        {"root area not a multiple of 8", [](CmsSchemaDesc1* d) { d->rootArea = 804; }},
        {"ranges without extra root or flag 8", [](CmsSchemaDesc1* d) { d->flags = REFS1_SCHEMA_RANGES; }},
    };
    for (const Case& c : cases) {
        // Each case spoils one property of a good descriptor, and 0x300 is unused, so a refusal
        // can't come from a collision.
        CmsSchemaDesc1 d = kRefs1FileSchemas[0];
        c.change(&d);
        std::vector<uint8_t> r = v.Record(d);
        EXPECT_EQ(v.list->AddSchema(v.ctx(), 0x300, r.data(), uint32_t(r.size())), REFS_INVALID_PARAMETER) << c.what;
        EXPECT_EQ(v.list->Count(), 13u) << c.what;
    }
    // A schema row that fails them fails the mount.
    CmsSchemaDesc1 bad = kRefs1FileSchemas[0];
    bad.nodeSize = 8192;
    std::vector<uint8_t> r = v.Record(bad);
    // WriteRecord stores the record that AddSchema would refuse, which is how a bad row gets into
    // the table for the mount to find.
    ASSERT_EQ(v.list->WriteRecord(v.ctx(), 0x300, r.data(), uint32_t(r.size())), api::OK);
    v.Remount();
    EXPECT_EQ(v.list->Load(v.ctx(), true, v.store, v.pages), REFS_INVALID_PARAMETER);
}

TEST(Refs1SchemaList, ReadOnlySaveStopsAtTheFirstMissingRow) {
    Volume v;
    ASSERT_EQ(v.list->Load(v.ctx(), false, v.store, v.pages), api::OK);
    ASSERT_EQ(v.list->Open(v.ctx(), false), api::OK);
    // With the create flag taken off after Open, only the pending save is left, and Save meets a
    // table without rows.
    v.list->flags &= ~REFS1_SCHEMAS_CREATE;
    ASSERT_EQ(v.list->Save(v.ctx(), true), api::OK);
    // The read-only save answers OK but keeps the pending flag, so the writable save below still
    // writes all eight rows.
    EXPECT_EQ(v.list->flags, REFS1_SCHEMAS_SAVE_PENDING);
    EXPECT_TRUE(v.RowIds().empty());
    ASSERT_EQ(v.list->Save(v.ctx(), false), api::OK);
    EXPECT_EQ(v.RowIds(), kStoreIds);
}

} // namespace

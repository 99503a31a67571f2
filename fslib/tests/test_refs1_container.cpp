// Copy-on-write root containers of ReFS v1 tables over a memory page cache
// that copies a node on its first change after a write-back: the fresh
// reference, a table living in the container, the root moving to a new page
// and the object-table update reserved once per container.
#include <map>
#include <memory>
#include <vector>
#include <gtest/gtest.h>
#include "fslib/refs1container.h"
#include "fslib/refs1objtable.h"
#include "refs1_test_util.h"
#include "refs1allocstack.h"
#include "refs1storetable.h"

namespace {

using namespace VORN;

// A bare memory manager is enough where no transaction context is needed; the other tests use
// World.
struct Memory {
    core::TMemMgr memory{nullptr, 0};
};

TEST(Refs1CowContainer, AFreshReferenceDescribesOneCrc64Page) {
    Memory m;
    refs1store::CowPageCache cache;
    // A null reference of 0 bytes makes the container build its own from the page number and the
    // checksum method.
    auto* c = UMemBased<CmsReferenced>::New<CmsCowRootContainer>(&m.memory, &cache, nullptr, 0, uint64_t{77},
                                                                 uint8_t{2}, nullptr);
    ASSERT_EQ(c->ReferenceBytes(), 24u);
    const uint8_t* r = c->Reference();
    EXPECT_EQ(api::GetLe64(r), 77u);
    EXPECT_EQ(api::GetLe16(r + 8), 0u);
    EXPECT_EQ(r[10], 2);
    EXPECT_EQ(r[11], 8);
    EXPECT_EQ(api::GetLe32(r + 12), 8u);
    // The checksum at 16 to 23 is still zero, and so are the 8 bytes behind the 24 in use.
    for (uint32_t i = 16; i < 32; ++i) EXPECT_EQ(r[i], 0) << i;
    EXPECT_EQ(c->flags, REFS1_CONTAINER_COW);
    // A copied reference keeps the checksums; one whose descriptor does not
    // fit answers a status on the first read.
    auto* copy = UMemBased<CmsReferenced>::New<CmsCowRootContainer>(&m.memory, &cache, r, 24u, uint64_t{0},
                                                                    uint8_t{2}, nullptr);
    // Page 0 was passed, but a given reference takes precedence and its page 77 is used.
    EXPECT_EQ(copy->RootPage(), 77u);
    EXPECT_EQ(copy->ReferenceBytes(), 24u);
    auto* bad = UMemBased<CmsReferenced>::New<CmsCowRootContainer>(&m.memory, &cache, r, 20u, uint64_t{0},
                                                                   uint8_t{2}, nullptr);
    CmsNode1* node = nullptr;
    uint8_t* area = nullptr;
    uint32_t bytes = 0;
    // Of the 20 bytes, 12 are left for a descriptor that needs 16. The constructor cannot answer a
    // status, so ReadRoot() does, and it does so before it needs the context, which is null here.
    EXPECT_EQ(bad->ReadRoot(nullptr, nullptr, 0, &node, &area, &bytes), REFS1_CHECKSUM_MISMATCH);
    bad->Release();
    copy->Release();
    c->Release();
}

TEST(Refs1CowContainer, DroppingTheRootDropsItsNodeOnlyForACopyOnWriteRoot) {
    refs1test::World w;
    refs1store::CowPageCache cache;
    auto* c = UMemBased<CmsReferenced>::New<CmsCowRootContainer>(&w.mm, &cache, nullptr, 0, uint64_t{10},
                                                                 uint8_t{2}, nullptr);
    CmsNode1* node = nullptr;
    uint8_t* area = nullptr;
    uint32_t bytes = 0;
    ASSERT_EQ(c->ReadRoot(w.ctx.get(), nullptr, 0, &node, &area, &bytes), api::OK);
    ASSERT_EQ(node->pins, 1u);
    // DropRootNode() clears the caller's pointer. The cache still holds the node, so this second
    // pointer can be used to check its pins afterwards.
    CmsNode1* held = node;
    ASSERT_EQ(c->DropRootNode(w.ctx.get(), &node), api::OK);
    EXPECT_EQ(node, nullptr);
    EXPECT_EQ(held->pins, 0u) << "released";
    EXPECT_TRUE(cache.cache.at(10)->dropped);
    // The context also records that a node was dropped, besides the mark on the node itself.
    EXPECT_TRUE(w.ctx->flags & REFS1_CTX_NODE_DROPPED);
    c->Release();
}

TEST(Refs1CowContainer, TheRootMovesOnChangeAndTheUpdateIsReservedOnce) {
    refs1test::World w;
    refs1store::CowPageCache cache;
    refs1store::AllocatorHost host;
    CmsObjectTable1 objects(&w.mm, &host, nullptr);
    auto* c = UMemBased<CmsReferenced>::New<CmsCowRootContainer>(&w.mm, &cache, nullptr, 0, uint64_t{10},
                                                                 uint8_t{2}, &objects);
    // The cache hands out the node pages; the table only keeps an allocator.
    auto* pages = UMemBased<CmsReferenced>::New<refs1store::PageAllocator>(&w.mm, nullptr);
    CmsBPlusTable1* t =
        UMemBased<CmsReferenced>::New<CmsBPlusTable1>(&w.mm, refs1test::U64Schema(), c, nullptr, uint64_t{0}, false);
    t->tableFlags |= REFS1_TABLE_OBJECT_TABLE;
    CmsTrCtx1* ctx = w.ctx.get();
    ASSERT_EQ(t->Open(ctx, pages, 0, false, 0, nullptr, false), api::OK);
    // 300 rows with keys 0, 7, up to 2093 are enough to split the root, so the tree gets a second
    // level.
    for (uint64_t i = 0; i < 300; ++i) {
        uint8_t k[8], v[40]{};
        api::PutLe64(k, i * 7);
        ASSERT_EQ(t->Insert(ctx, {8, k, sizeof(v), v}, 50, 0, nullptr, nullptr), api::OK) << i;
    }
    ASSERT_EQ(ctx->Commit(false), api::OK);
    EXPECT_GT(t->height, 0u);
    EXPECT_EQ(objects.pending, 1) << "one reservation however many root changes";
    // After a write-back the next change of a node copies it to a new page. Without this call the
    // insert below would change the root in place.
    cache.WriteBack();
    const uint64_t before = c->RootPage();
    // Key 5 is no multiple of 7, so the insert adds a row and does not meet an existing key.
    uint8_t k[8], v[40]{};
    api::PutLe64(k, 5);
    ASSERT_EQ(t->Insert(ctx, {8, k, sizeof(v), v}, 50, 0, nullptr, nullptr), api::OK);
    ASSERT_EQ(ctx->Commit(false), api::OK);
    EXPECT_NE(c->RootPage(), before) << "copied on write";
    // A node carrying the page number from before the move must still be recognised as the root.
    const CmsNode1 old{before, nullptr, nullptr, 0, false, false, 0, 0};
    EXPECT_TRUE(c->IsRootNode(&old));
    EXPECT_EQ(objects.pending, 1);
    CmsRowBuffer out(&w.mm);
    api::PutLe64(k, 7 * 299);
    EXPECT_EQ(t->Find(ctx, {8, k}, &out, 0, nullptr), api::OK);
    // The context lets go of its tables first, then the table is released, and last the allocator
    // and container it was opened with.
    ctx->Reset();
    ctx->ReleaseTables();
    t->ForgetGroup();
    t->Release();
    pages->Release();
    c->Release();
}

} // namespace

namespace {

using namespace VORN;

// A child table whose root lives in a row of a parent table on the page store.
struct Nested {
    // The parent uses the memory manager and upcase table of w, so w has to stay declared before
    // it.
    Nested() : parent(&w.mm, refs1test::U64Schema(), w.upcase.data()) {
        EXPECT_EQ(parent.Open(false), api::OK);
        childSchema = refs1test::U64Schema();
        // This must equal the 512 bytes that Container() passes on, since the parent row holds
        // exactly the root area.
        childSchema.rootArea = 512;
    }
    // The caller owns the container and must release it. The key is built on this stack frame, so
    // Init() has to keep its own copy; a later test reads Key() after the return.
    CmsEmbeddedContainer* Container(uint64_t key) {
        auto* c = UMemBased<CmsReferenced>::New<CmsEmbeddedContainer>(&w.mm, parent.table, 512u, uint16_t{1});
        uint8_t k[8];
        api::PutLe64(k, key);
        EXPECT_EQ(c->Init(k, 8), api::OK);
        return c;
    }
    // Child and parent tables work in the parent's context, so a change to the child and to the
    // row holding its root belong to one transaction.
    CmsTrCtx1* ctx() { return parent.ctx.get(); }
    refs1test::World w;
    refs1store::StoreTable parent;
    CmsSchemaDesc1 childSchema;
};

TEST(Refs1EmbeddedContainer, TheFirstChangeMakesTheParentRowAndTheTableLivesInIt) {
    Nested n;
    CmsEmbeddedContainer* c = n.Container(42);
    CmsBPlusTable1* child = UMemBased<CmsReferenced>::New<CmsBPlusTable1>(&n.w.mm, n.childSchema, c, n.parent.table,
                                                                          uint64_t{0}, false);
    ASSERT_EQ(child->OpenOrCreate(n.ctx(), false), api::OK);
    EXPECT_TRUE(c->flags & REFS1_CONTAINER_ROW_KNOWN);
    CmsRowBuffer row(&n.w.mm);
    uint8_t key[8];
    api::PutLe64(key, 42);
    ASSERT_EQ(n.parent.table->Find(n.ctx(), {8, key}, &row, 0, nullptr), api::OK);
    EXPECT_EQ(row.View().valueLength, 512u) << "exactly the root area";
    // Keys and values alone take 400 x 32 = 12800 bytes, far more than the 512 in the row, so the
    // tree must grow further levels while its root stays there.
    for (uint64_t i = 0; i < 400; ++i) {
        uint8_t k[8], v[24]{};
        api::PutLe64(k, i);
        ASSERT_EQ(child->Insert(n.ctx(), {8, k, sizeof(v), v}, 50, 0, nullptr, nullptr), api::OK) << i;
    }
    ASSERT_EQ(n.ctx()->Commit(false), api::OK);
    EXPECT_GT(child->height, 0u);
    api::PutLe64(key, 399);
    EXPECT_EQ(child->Find(n.ctx(), {8, key}, &row, 0, nullptr), api::OK);
    // The root lives in a parent row, so there is no update to reserve in the object table.
    EXPECT_EQ(c->ReserveRootUpdate(n.ctx(), child), REFS_NOT_SUPPORTED);

    // A second container on the same row finds it there.
    CmsEmbeddedContainer* again = n.Container(42);
    // An existing row is answered as a key collision, yet the container now knows that the row is
    // there, just as if it had made it.
    EXPECT_EQ(again->CreateParentRow(n.ctx(), nullptr, 0), REFS_KEY_EXISTS);
    EXPECT_TRUE(again->flags & REFS1_CONTAINER_ROW_KNOWN);
    uint8_t shortValue[16]{};
    // The length is checked before the key: 16 bytes are too few for the root area, so this does
    // not answer that the key exists.
    EXPECT_EQ(again->CreateParentRow(n.ctx(), shortValue, sizeof(shortValue)), REFS_INVALID_PARAMETER);
    again->Release();
    n.ctx()->Reset();
    n.ctx()->ReleaseTables();
    child->ForgetGroup();
    child->Release();
    c->Release();
}

TEST(Refs1EmbeddedContainer, TheParentRowMovesToANewKeyAndTheTableFollows) {
    Nested n;
    CmsEmbeddedContainer* c = n.Container(42);
    CmsBPlusTable1* child = UMemBased<CmsReferenced>::New<CmsBPlusTable1>(&n.w.mm, n.childSchema, c, n.parent.table,
                                                                          uint64_t{0}, false);
    ASSERT_EQ(child->OpenOrCreate(n.ctx(), false), api::OK);
    for (uint64_t i = 0; i < 5; ++i) {
        uint8_t k[8], v[24]{};
        api::PutLe64(k, i);
        // Each row carries its own non-zero mark, which is read back after the move to show that
        // the contents came along.
        v[0] = uint8_t(i + 1);
        ASSERT_EQ(child->Insert(n.ctx(), {8, k, sizeof(v), v}, 50, 0, nullptr, nullptr), api::OK) << i;
    }
    ASSERT_EQ(n.ctx()->Commit(false), api::OK);
    CmsNode1* none = nullptr;
    EXPECT_EQ(c->DropRootNode(n.ctx(), &none), REFS_UNSUCCESSFUL) << "the root lives in a row";

    // An occupied key refuses the move and leaves everything in place.
    uint8_t key[8], value[512]{};
    api::PutLe64(key, 44);
    ASSERT_EQ(n.parent.table->Insert(n.ctx(), {8, key, sizeof(value), value}, 50, 0, nullptr, nullptr), api::OK);
    CmsParentMove1 undo;
    EXPECT_EQ(c->MoveParentRow(n.ctx(), child, &undo, n.parent.table, key, 8), REFS_NAME_COLLISION);
    // A refused move leaves the undo record empty, so there is nothing to take back.
    EXPECT_EQ(undo.oldParent, nullptr);
    EXPECT_EQ(api::GetLe64(c->Key()), 42u);
    CmsRowBuffer row(&n.w.mm);
    api::PutLe64(key, 42);
    EXPECT_EQ(n.parent.table->Find(n.ctx(), {8, key}, &row, 0, nullptr), api::OK) << "the row was put back";

    api::PutLe64(key, 43);
    ASSERT_EQ(c->MoveParentRow(n.ctx(), child, &undo, n.parent.table, key, 8), api::OK);
    ASSERT_EQ(n.ctx()->Commit(false), api::OK);
    // The undo record keeps the old parent, the old key, the container and the table. They are
    // checked before ForgetMove() clears the record.
    EXPECT_EQ(undo.oldParent, n.parent.table);
    ASSERT_EQ(undo.oldKeyLength, 8u);
    EXPECT_EQ(api::GetLe64(undo.oldKey), 42u);
    EXPECT_EQ(undo.container, c);
    EXPECT_EQ(undo.table, child);
    undo.ForgetMove(&n.w.mm);
    // Both containers of the move are the same parent table here; only the key changes, from 42 to
    // 43.
    EXPECT_EQ(c->ParentTable(), n.parent.table);
    EXPECT_EQ(child->OwnerTable(), n.parent.table);
    EXPECT_EQ(n.parent.table->Find(n.ctx(), {8, key}, &row, 0, nullptr), api::OK);
    EXPECT_EQ(row.View().valueLength, 512u);
    api::PutLe64(key, 42);
    EXPECT_EQ(n.parent.table->Find(n.ctx(), {8, key}, &row, 0, nullptr), REFS_NOT_FOUND);
    for (uint64_t i = 0; i < 5; ++i) {
        api::PutLe64(key, i);
        ASSERT_EQ(child->Find(n.ctx(), {8, key}, &row, 0, nullptr), api::OK) << i;
        EXPECT_EQ(row.View().value[0], i + 1);
    }
    n.ctx()->Reset();
    n.ctx()->ReleaseTables();
    child->ForgetGroup();
    child->Release();
    c->Release();
}

TEST(Refs1EmbeddedContainer, ShortAndMissingParentRows) {
    Nested n;
    // The value is one byte shorter than the root area of 512, the closest length that must be
    // refused.
    uint8_t key[8], value[511]{};
    api::PutLe64(key, 7);
    ASSERT_EQ(n.parent.table->Insert(n.ctx(), {8, key, sizeof(value), value}, 50, 0, nullptr, nullptr), api::OK);
    CmsEmbeddedContainer* c = n.Container(7);
    CmsNode1* node = nullptr;
    uint8_t* area = nullptr;
    uint32_t bytes = 0;
    EXPECT_EQ(c->ReadRoot(n.ctx(), nullptr, 0, &node, &area, &bytes), REFS1_ROOT_SHORT);
    CmsEmbeddedContainer* missing = n.Container(8);
    EXPECT_EQ(missing->ReadRoot(n.ctx(), nullptr, 0, &node, &area, &bytes), REFS_NOT_FOUND);
    // With no row to blame, the container names the parent page where the search ended.
    EXPECT_EQ(missing->failedPage, n.parent.store->rootPage) << "the parent node searched";
    missing->Release();
    c->Release();
}

} // namespace

// The object table of a ReFS v1 volume: the last id kept at mount, the
// reservation for updates, touching and inserting rows, and values whose
// head claims more than the row holds.
#include <gtest/gtest.h>
#include "core/memmgr.h"
#include "fslib/refs1objtable.h"
#include "refs1allocstack.h"

namespace {

using namespace VORN;

// A base of its own, because bases are built in the order they are listed: the memory manager must
// exist before AllocatorStack takes its address, and it is destroyed after everything that
// allocated from it.
struct Memory {
    core::TMemMgr memory{nullptr, 0};
};

// Holds an object table over a page store. The constructor creates a new table through
// Open(false), which fills in root; Remount later reopens it by mounting.
struct Objects : Memory, refs1store::AllocatorStack {
    Objects() : AllocatorStack(&memory) {
        EXPECT_EQ(Init(), api::OK);
        EXPECT_EQ(schemas.Load(ctx.get(), false, nullptr, nullptr), api::OK);
        store = refs1store::NewStore(&memory);
        pages = UMemBased<CmsReferenced>::New<refs1store::PageAllocator>(&memory, store);
        Open(false);
    }
    ~Objects() {
        // The table goes first, then the context's state and tables, and last the page allocator
        // and the store beneath them.
        holder.reset();
        ctx->Reset();
        ctx->ReleaseTables();
        pages->Release();
        store->Release();
    }
    void Open(bool mount) {
        holder = std::make_unique<CmsObjectTable1>(&memory, &host, second);
        // A new table reports its root page through the last argument. A mount passes null there,
        // so root keeps the value from creation.
        ASSERT_EQ(holder->OpenObjectTable(ctx.get(), mount, schemas, store, pages, mount ? nullptr : &root),
                  api::OK);
    }
    void Remount() {
        // Commit and Flush must come before the teardown, since the table opened at the end has to
        // find the rows in the store. Evict comes once the table and the context's tables are
        // gone.
        ASSERT_EQ(ctx->Commit(false), api::OK);
        store->Flush();
        holder.reset();
        ctx->Reset();
        ctx->ReleaseTables();
        store->Evict();
        Open(true);
    }
    // Stores a row whose id is hi then lo, both little-endian. The value starts with 1000 + lo,
    // which GetObjectRoot returns, and has the claimed tail length at offset 12. The row really
    // holds REFS1_OBJECT_HEAD + tail bytes, so claimed and tail can disagree. The 64-byte buffer
    // limits tail to 48.
    api::status_t Put(uint64_t hi, uint64_t lo, uint32_t tail = 8, uint32_t claimed = 8) {
        uint8_t id[16], value[64]{};
        api::PutLe64(id, hi);
        api::PutLe64(id + 8, lo);
        api::PutLe64(value, 1000 + lo);
        api::PutLe32(value + 12, claimed);
        return holder->InsertObject(ctx.get(), id, value, REFS1_OBJECT_HEAD + tail);
    }

    CmsSchemaTable1 schemas{&memory};
    refs1store::PageStore* store;
    refs1store::PageAllocator* pages;
    std::unique_ptr<CmsObjectTable1> holder;
    uint64_t root = 0;
};

TEST(Refs1ObjectTable, LastIdIsKeptOnlyPastTheVolumesOwnObjects) {
    Objects o;
    EXPECT_EQ(o.root % 4, 0u) << "a unit of the second allocator";
    EXPECT_EQ(o.holder->lastId[1], 1280u);
    ASSERT_EQ(o.Put(0, 1000), api::OK);
    o.Remount();
    EXPECT_EQ(o.holder->lastId[0], 0u);
    // The new table started at 1280. Row 1000 lies below that, so the mount leaves the last id at
    // zero, while row 5000 is kept below.
    EXPECT_EQ(o.holder->lastId[1], 0u);
    ASSERT_EQ(o.Put(0, 5000), api::OK);
    o.Remount();
    EXPECT_EQ(o.holder->lastId[1], 5000u);
    uint64_t rootPage = 0;
    uint8_t id[16]{};
    api::PutLe64(id + 8, 1000);
    ASSERT_EQ(o.holder->GetObjectRoot(o.ctx.get(), id, &rootPage), api::OK);
    EXPECT_EQ(rootPage, 2000u);
    uint8_t buffer[64];
    uint32_t length = sizeof(buffer);
    ASSERT_EQ(o.holder->ReadObject(o.ctx.get(), 5000, buffer, &length), api::OK);
    // A head of 16 bytes and the tail of 8.
    EXPECT_EQ(length, 24u);
}

TEST(Refs1ObjectTable, ReservationFollowsPendingUpdates) {
    Objects o;
    CmsTrCtx1* ctx = o.ctx.get();
    const uint64_t per = o.holder->PagesPerUpdate();
    EXPECT_EQ(per % 4, 0u);
    // Taken before the first reservation, so the difference below counts just the two updates.
    const uint64_t before = o.host.reservedPages; // the root page's unit
    ASSERT_EQ(o.holder->ReserveUpdate(ctx), api::OK);
    ASSERT_EQ(o.holder->ReserveUpdate(ctx), api::OK);
    EXPECT_EQ(o.holder->pending, 2);
    EXPECT_EQ(o.holder->reserved, 2 * per);
    EXPECT_EQ(o.host.reservedPages - before, 2 * per);
    o.host.reserveRefused = true;
    EXPECT_EQ(o.holder->ReserveUpdate(ctx), REFS_DISK_FULL);
    EXPECT_EQ(o.holder->pending, 2) << "a failure changes nothing";
    EXPECT_EQ(o.holder->reserved, 2 * per);
    // An insert and a touch each use one up; a touch of an absent row does not.
    ASSERT_EQ(o.Put(0, 2000), api::OK);
    uint8_t id[16]{}, absent[16]{};
    api::PutLe64(id + 8, 2000);
    api::PutLe64(absent + 8, 3000);
    EXPECT_EQ(o.holder->TouchObject(ctx, absent), REFS_NOT_FOUND);
    EXPECT_EQ(o.holder->pending, 1);
    ASSERT_EQ(o.holder->TouchObject(ctx, id), api::OK);
    EXPECT_EQ(o.holder->pending, 0);
    uint64_t counter = 0;
    o.holder->SettleReservation(&counter);
    // Used updates lower pending, but their pages stay counted until the settlement, which hands
    // over both shares and zeroes reserved.
    EXPECT_EQ(counter, 2 * per);
    EXPECT_EQ(o.holder->reserved, 0u);
}

TEST(Refs1ObjectTable, ValuesLongerThanTheirRowAreDamage) {
    Objects o;
    // The head claims 9 bytes where the row has a tail of 8, one too many.
    ASSERT_EQ(o.Put(0, 2000, 8, 9), api::OK);
    uint8_t id[16]{};
    api::PutLe64(id + 8, 2000);
    uint64_t rootPage = 0;
    EXPECT_EQ(o.holder->GetObjectRoot(o.ctx.get(), id, &rootPage), REFS_DISK_CORRUPT);
    uint8_t buffer[64];
    uint32_t length = sizeof(buffer);
    EXPECT_EQ(o.holder->ReadObject(o.ctx.get(), 2000, buffer, &length), REFS_DISK_CORRUPT);
    ASSERT_EQ(o.Put(0, 2001, 0, 0), api::OK);
    // Row 2001 is a bare head with a claim of 0, which is valid. The buffer of 8 is too short for
    // its 16 bytes, so the read fails and length returns the size needed.
    length = 8;
    EXPECT_EQ(o.holder->ReadObject(o.ctx.get(), 2001, buffer, &length), REFS_INVALID_PARAMETER);
    EXPECT_EQ(length, 16u);
}

} // namespace

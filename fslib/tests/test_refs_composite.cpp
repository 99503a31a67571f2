// Composites: embedded roots in rows of in-memory parent tables (made on
// the first update, never by a read; too short; damaged chains; moves),
// the once-per-write reservation of a copy-on-write root, and the root
// body's defaults.
#include <cstring>
#include <memory>
#include <vector>
#include <gtest/gtest.h>
#include "api/byteorder.h"
#include "core/memmgr.h"
#include "fslib/refscomposite.h"
#include "fslib/refsfailover.h"
#include "fslib/refsobjecttable.h"
#include "refs_damaged_table.h"
#include "refs_test_tables.h"

namespace {

using namespace VORN;
using refstest::DamagedTable;
using refstest::U64;
using Bytes = std::vector<uint8_t>;

constexpr uint32_t kRoot = 64;   // the embedded root's size

struct RefsComposite : ::testing::Test {
    RefsComposite() { volume.memMgr = &mm; }
    ~RefsComposite() override {
        for (CmsReferenced* o : owned) o->Release();
        (void)tr.End();
    }
    DamagedTable* Parent() {
        auto* t = CmsTable::New<DamagedTable>(&mm, schema.data());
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
    uint32_t none = 0;
    CmsRootReservation without(&none, nullptr);
    EXPECT_EQ(without.ReserveRoot(&tr), REFS_NOT_SUPPORTED);
    EXPECT_EQ(without.ReserveSecondary(&tr), REFS_NOT_SUPPORTED);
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

// Region rows touched ahead of a node write-back: over a region table on the
// disk the touch copies the nodes holding the rows once, and marking those
// rows afterwards copies none; node addresses reach the global allocator's
// rows through the container table; row lookups give their nodes back.
#include <algorithm>
#include <memory>
#include <set>
#include <vector>
#include <gtest/gtest.h>
#include "api/byteorder.h"
#include "fslib/refsbplus.h"
#include "fslib/refscontainer.h"
#include "fslib/refsglobal.h"
#include "fslib/refsrefcount.h"
#include "fslib/refsregiontable.h"
#include "fslib/refsstatus.h"
#include "imagedevice.h"
#include "refs_alloc_rig.h"
#include "refs_container_rig.h"
#include "refs_test_tables.h"
#include "refs_volume_fixture.h"

namespace {

using namespace VORN;
using Bytes = std::vector<uint8_t>;

// A global allocator over a region table of 512 bitmap rows of 64
// clusters, written to the device and opened again from it, so that every
// node of the table is clean in the node cache's eyes.
class RefsRegionTouch : public refstest::VolumeFixture {
protected:
    static constexpr uint64_t kClusters = 32768;
    static constexpr uint64_t kRoot = 60;
    static constexpr uint64_t kPlaces = 2000;   // where node copies go

    void SetUp() override { ASSERT_NO_FATAL_FAILURE(SetUpVolume(16)); }
    void TearDown() override {
        Drop();
        TearDownVolume();
    }
    void Drop() {
        if (g) g->Release();
        g = nullptr;
        if (t) {
            t->ReleaseCachedNodes(tr.get());
            t->UnlistAll();
            t->Release();
        }
        t = nullptr;
    }
    CmsBPlusTable* Table(const Bytes& reference) {
        auto* composite = CmsCompositeBase::New<CmsCowRootComposite>(&mm, &volume, cache.get(), &host,
                                                                     reference.data(), uint32_t(reference.size()), 4u);
        auto* table = CmsTable::New<CmsBPlusTable>(&mm, schemas.Find(0xE010), composite, false);
        composite->Release();
        return table;
    }
    // A new device, node cache and transaction each time.
    void Fresh() {
        Drop();
        (void)tr->End();
        tr.reset();
        cache = std::make_unique<CmsNodeCache>(&volume);
        ASSERT_EQ(cache->Init(), api::OK);
        tr = std::make_unique<CmsTrCtx>(&mm, &volume, cache.get());
    }
    void Build() {
        ASSERT_NO_FATAL_FAILURE(Fresh());
        dev = std::make_unique<testsupport::ImageDevice>(testsupport::ImageDevice::Zeroed{}, 4096 * 4096);
        ASSERT_TRUE(dev->Ok());
        volume.device = dev.get();
        Bytes ref(40, 0);
        for (int i = 0; i < 4; ++i) api::PutLe64(ref.data() + 8 * i, kRoot + i);
        ref[32 + 3] = 8;
        t = Table(ref);
        ASSERT_EQ(t->OpenTable(tr.get(), {false, identity, 0, nullptr, false}), api::OK);
        host.next = 100;
        av.clusters = kClusters;
        av.mergeCandidates = &candidates;
        g = CmsReferenced::New<CmsGlobalAllocator>(&mm, &av, 64u, 1u);
        ASSERT_EQ(g->Open(tr.get(), t, 33, true), api::OK);
        g->SetCacheInUse(false);
        for (uint64_t at = 0; at < kClusters; at += 64)
            ASSERT_EQ(g->CreateRegion(tr.get(), {at, 64}, REFS_REGION_BITMAP, 0, nullptr), api::OK);
        g->SetCacheInUse(true);
        ASSERT_EQ(g->SaveHeader(tr.get()), api::OK);
        ASSERT_EQ(tr->Commit(), api::OK);
        Bytes written(168, 0);
        uint32_t length = 0, nodes = 0;
        ASSERT_EQ(t->WriteDirtyNodes(tr.get(), written.data(), &length, &nodes), api::OK);
        ASSERT_GE(nodes, 3u) << "the rows take more than one leaf";
        written.resize(length);
        ASSERT_NO_FATAL_FAILURE(Fresh());
        t = Table(written);
        ASSERT_EQ(t->OpenTable(tr.get(), {true, identity, 0, nullptr, false}), api::OK);
        g = CmsReferenced::New<CmsGlobalAllocator>(&mm, &av, 64u, 1u);
        ASSERT_EQ(g->Open(tr.get(), t, 33, false), api::OK);
        ASSERT_EQ(g->LoadHeader(tr.get(), true), api::OK);
        host.next = kPlaces;
    }
    // Node places taken since the build.
    uint64_t Copied() const { return host.next ? (host.next - kPlaces) / 4 : 0; }
    bool Used(uint64_t c) {
        bool u = false;
        EXPECT_EQ(g->IsAllocated(tr.get(), {c, 1}, &u), api::OK);
        return u;
    }

    uint64_t identity[2] = {0, 0x700};
    refstest::MapHost host;
    RefsAllocVolume av;
    CmsRangeTable candidates{&mm, CmsRangeTable::kLinear};
    CmsBPlusTable* t = nullptr;
    CmsGlobalAllocator* g = nullptr;
};

TEST_F(RefsRegionTouch, TouchedRowsAreMarkedWithoutCopies) {
    struct Case {
        const char* what;
        std::vector<RefsRange> touch;   // none: no touch before the mark
        RefsRange mark;
        bool copiesAtTouch;             // the touch needed new places
    } cases[] = {
        {"without a touch the mark copies", {}, {100, 10}, false},
        {"one row", {{100, 10}}, {100, 10}, true},
        {"ranges over the whole table", {{0, kClusters / 2}, {kClusters / 2, kClusters / 2}}, {kClusters - 70, 20},
         true},
        {"rows met again are copied once", {{100, 10}, {90, 40}, {100, 1}}, {110, 10}, true},
        {"clusters past the rows are passed over", {{kClusters, 500}, {100, 10}}, {100, 10}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_NO_FATAL_FAILURE(Build());
        if (!c.touch.empty()) {
            ASSERT_EQ(g->TouchRegions(tr.get(), c.touch.data(), uint32_t(c.touch.size())), api::OK);
            EXPECT_EQ(Copied() > 0, c.copiesAtTouch);
            // The table is as it was.
            for (uint64_t x = 0; x < kClusters; x += 997) EXPECT_FALSE(Used(x)) << x;
        }
        const uint64_t before = Copied();
        uint64_t marked = 0;
        ASSERT_EQ(g->MarkRange(tr.get(), c.mark, true, true, &marked), api::OK);
        ASSERT_EQ(g->Flush(tr.get()), api::OK);
        if (c.touch.empty())
            EXPECT_GT(Copied(), before);
        else
            EXPECT_EQ(Copied(), before) << "a touched row's node was copied again";
        for (uint64_t x = c.mark.start; x < c.mark.start + c.mark.length; ++x) EXPECT_TRUE(Used(x)) << x;
        // A second touch of the same rows finds them writable already.
        const uint64_t after = Copied();
        if (!c.touch.empty()) {
            ASSERT_EQ(g->TouchRegions(tr.get(), c.touch.data(), uint32_t(c.touch.size())), api::OK);
            EXPECT_EQ(Copied(), after);
        }
        ASSERT_EQ(tr->Commit(), api::OK);
    }
}

// No place for a copy: the status comes back and the rows are as they were.
TEST_F(RefsRegionTouch, NoPlaceForACopy) {
    ASSERT_NO_FATAL_FAILURE(Build());
    host.next = 0;
    const RefsRange r{100, 10};
    EXPECT_EQ(g->TouchRegions(tr.get(), &r, 1), REFS_DISK_FULL);
    EXPECT_EQ(tr->UndoHead(), nullptr);
    for (uint64_t x = 90; x < 130; ++x) EXPECT_FALSE(Used(x)) << x;
    EXPECT_EQ(g->Header().Free(), kClusters);
    const RefsRange bad{UINT64_MAX - 5, 10};
    EXPECT_EQ(g->TouchRegions(tr.get(), &bad, 1), REFS_INVALID_PARAMETER);
}

// Looking rows up in the table gives their nodes back: the transaction's
// pins are where they were after any number of lookups, found or not.
TEST_F(RefsRegionTouch, RowLookupsGiveTheirNodesBack) {
    ASSERT_NO_FATAL_FAILURE(Build());
    g->DropCache(tr.get());
    g->SetCacheInUse(false);
    const uint32_t pins = tr->pins;
    for (uint64_t c = 0; c < kClusters + 200; c += 61) {
        bool u = true;
        ASSERT_EQ(g->IsAllocated(tr.get(), {c, 1}, &u), api::OK);
        EXPECT_EQ(u, c >= kClusters) << c;
    }
    EXPECT_EQ(tr->pins, pins);
    const RefsRange r{0, kClusters};
    ASSERT_EQ(g->TouchRegions(tr.get(), &r, 1), api::OK);
    // The nodes made writable stay with their undo records until the
    // transaction commits.
    ASSERT_EQ(tr->Commit(), api::OK);
    EXPECT_EQ(tr->pins, pins);
}

// Reference counts kept in a table on the disk: lookups of array and run
// rows give their nodes back, and the counts read agree with a count array
// after changes that write and rewrite both kinds of row.
TEST_F(RefsRegionTouch, CountRowLookupsGiveTheirNodesBack) {
    ASSERT_NO_FATAL_FAILURE(Fresh());
    Bytes ref(40, 0);
    for (int i = 0; i < 4; ++i) api::PutLe64(ref.data() + 8 * i, kRoot + i);
    ref[32 + 3] = 8;
    auto* composite = CmsCompositeBase::New<CmsCowRootComposite>(&mm, &volume, cache.get(), &host, ref.data(),
                                                                 uint32_t(ref.size()), 4u);
    t = CmsTable::New<CmsBPlusTable>(&mm, schemas.Find(REFS_REFCOUNT_SCHEMA), composite, false);
    composite->Release();
    ASSERT_EQ(t->OpenTable(tr.get(), {false, identity, 0, nullptr, false}), api::OK);
    host.next = 100;
    auto* rc = CmsReferenced::New<CmsRefCountTable>(&mm, static_cast<CmsTable*>(t));
    std::vector<uint16_t> model(40000, 0);
    const struct {
        RefsRange range;
        bool increment;
    } changes[] = {
        {{1000, 100}, true}, {{1024, 10}, true}, {{4096, 8192}, true}, {{5000, 3}, false},
        {{30000, 5000}, true}, {{1050, 2000}, true}, {{31000, 100}, false},
    };
    for (const auto& c : changes) {
        ASSERT_EQ(rc->ChangeCounts(tr.get(), c.range, c.increment, 1), api::OK);
        for (uint64_t x = c.range.start; x < c.range.start + c.range.length; ++x)
            model[x] = c.increment ? uint16_t(model[x] + 1) : uint16_t(model[x] ? model[x] - 1 : 0);
    }
    ASSERT_EQ(tr->Commit(), api::OK);
    const uint32_t pins = tr->pins;
    for (uint64_t x = 0; x < model.size(); x += 7) {
        RefsCountRun run{};
        bool found = false;
        ASSERT_EQ(rc->GetCount(tr.get(), {x, 1}, &run, &found), api::OK);
        ASSERT_EQ(run.count, model[x]) << x;
    }
    EXPECT_EQ(tr->pins, pins);
    rc->Release();
}

} // namespace

namespace {

// Node addresses reach the global allocator's rows through the container
// table; the rows written to the table and the cache dropped, so each touch
// looks its rows up there.
struct ContainerRig : refstest::ContainerAllocRig {
    ContainerRig() {
        EXPECT_EQ(alloc->Flush(&tr), api::OK);
        alloc->DropCache(&tr);
    }
};

TEST(RefsRegionTouchContainers, AddressesAreTranslated) {
    ContainerRig r;
    // Disk containers 2 and 0 named, in that order.
    RefsRange named2{}, named0{};
    ASSERT_EQ(r.ct->MapRange(&r.tr, {2 * ContainerRig::S, ContainerRig::S}, &named2, true, 0), api::OK);
    ASSERT_EQ(r.ct->MapRange(&r.tr, {0, ContainerRig::S}, &named0, true, 0), api::OK);
    ASSERT_NE(named2.start >> 11, named0.start >> 11);
    struct Case {
        const char* what;
        std::vector<RefsRange> touch;
        api::status_t expect;
        std::set<uint64_t> rows;   // first clusters of the rows looked up
    } cases[] = {
        // Disk [2048 + 10, +20) lies in the row at 1500.
        {"one container", {{named2.start + 10, 20}}, api::OK, {1500}},
        // Disk [2048 + 900, 3072): across two rows up to the container's end.
        {"to a container's end", {{named2.start + 900, 124}}, api::OK, {1500, 3000}},
        {"two containers", {{named0.start + 1000, 10}, {named2.start + 1023, 1}}, api::OK, {0, 3000}},
        {"a container never named", {{uint64_t{7} << 11, 1}}, REFS_NOT_FOUND, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        r.table->lookups.clear();
        EXPECT_EQ(r.alloc->TouchRegions(&r.tr, c.touch.data(), uint32_t(c.touch.size())), c.expect);
        std::set<uint64_t> rows;
        for (const auto& lookup : r.table->lookups) rows.insert(lookup.first);
        std::set<uint64_t> holding;
        for (uint64_t k : rows) holding.insert(k / ContainerRig::kRow * ContainerRig::kRow);
        EXPECT_EQ(holding, c.rows);
    }
}

} // namespace

namespace {

// The value of the row starting at first in the table, empty when none.
Bytes TableRow(CmsTable* table, CmsTrCtx* tr, uint64_t first) {
    uint8_t key[16] = {};
    api::PutLe64(key, first);
    CmsRow found{};
    CmsNodeRef ref{};
    if (table->FindAt(tr, {16, key, 0, nullptr}, 0, &found, &ref, nullptr) != api::OK) return {};
    Bytes out(found.value, found.value + found.valueLength);
    tr->ReleaseNodeRef(&ref);
    return out;
}

// Over the table on the disk a row that loses its bitmap and takes it again
// changes size, which the table's in-place update refuses: PutRow replaces
// it. Each value reads back, its neighbours stay, and a rollback brings
// the first bytes back.
TEST_F(RefsRegionTouch, PutRowOfAnotherSizeReplacesAndRollsBack) {
    ASSERT_NO_FATAL_FAILURE(Build());
    CmsRegionRows table(&mm, t, false, true);
    CmsRegionRows* rows = &table;
    const Bytes first = TableRow(t, tr.get(), 640);
    const Bytes left = TableRow(t, tr.get(), 576), right = TableRow(t, tr.get(), 704);
    ASSERT_FALSE(first.empty());
    uint32_t bytes = 0;
    ASSERT_EQ(RefsRegionValueBytes(64, REFS_REGION_NO_BITMAP, &bytes), api::OK);
    Bytes bare(bytes);
    ASSERT_EQ(RefsFillRegionRow(bare.data(), bytes, {640, 64}, REFS_REGION_NO_BITMAP, 0, nullptr, 5), api::OK);
    ASSERT_EQ(RefsRegionValueBytes(64, REFS_REGION_BITMAP, &bytes), api::OK);
    Bytes mapped(bytes);
    const RefsRange marked{650, 9};
    ASSERT_EQ(RefsFillRegionRow(mapped.data(), bytes, {640, 64}, REFS_REGION_BITMAP, 0, &marked, 6), api::OK);
    ASSERT_NE(bare.size(), first.size());

    CmsSavepoint* sp = tr->CreateSavepoint(false);
    ASSERT_NE(sp, nullptr);
    for (const Bytes* value : {&bare, &mapped}) {
        ASSERT_EQ(rows->PutRow(tr.get(), value->data(), uint32_t(value->size())), api::OK);
        EXPECT_EQ(TableRow(t, tr.get(), 640), *value);
        EXPECT_EQ(TableRow(t, tr.get(), 576), left);
        EXPECT_EQ(TableRow(t, tr.get(), 704), right);
    }
    ASSERT_EQ(tr->RollbackToSavepoint(sp), api::OK);
    EXPECT_EQ(TableRow(t, tr.get(), 640), first);
    EXPECT_EQ(TableRow(t, tr.get(), 576), left);
}

} // namespace

// The container table: geometry, the real container rows of a 4 KiB-cluster
// volume and the translation of other pages' addresses through them, rows
// made on demand, the record slots, use counts, marks, flush, deletion, the
// error paths, and random translations and counts with rollbacks against a
// model.
#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>
#include <gtest/gtest.h>
#include "api/byteorder.h"
#include "core/memmgr.h"
#include "fslib/crc.h"
#include "fslib/refsbnode.h"
#include "fslib/refscontainer.h"
#include "fslib/refsnode.h"
#include "fslib/refsrebalancer.h"
#include "refs_damaged_table.h"
#include "refs_test_tables.h"
#include "sanitized.h"
#include "wholefile.h"

namespace {

using namespace VORN;
using Bytes = std::vector<uint8_t>;

constexpr uint64_t S = 0x4000;
constexpr uint32_t kArea = 64;

Bytes Fixture(const char* name) {
    return testsupport::ReadWhole<Bytes>(std::string(BC_FIXTURES_DIR) + "/refs/" + name);
}

// Key type 10 (u32 at 12, u64 at 0, u32 at 8), no key header.
Bytes ContainerSchema() {
    Bytes s = refstest::U64KeySchema();
    api::PutLe32(s.data() + 28, 10);
    return s;
}

Bytes Row(uint64_t id, uint32_t flags, uint64_t length, std::vector<RefsRange> ranges, uint64_t used = 0) {
    Bytes v(80 + kArea + 16 * ranges.size(), 0);
    api::PutLe64(v.data(), id);
    api::PutLe32(v.data() + 12, 1);
    v[16] = 1;
    api::PutLe32(v.data() + 20, flags);
    api::PutLe64(v.data() + 24, length);
    api::PutLe64(v.data() + 32, used);
    api::PutLe32(v.data() + 76, uint32_t(ranges.size()));
    for (size_t i = 0; i < ranges.size(); ++i) {
        api::PutLe64(v.data() + 80 + kArea + 16 * i, ranges[i].start);
        api::PutLe64(v.data() + 80 + kArea + 16 * i + 8, ranges[i].length);
    }
    return v;
}

struct Rig {
    explicit Rig(uint64_t clusters, uint32_t clusterBytes = 4096) {
        volume.clusters = clusters;
        volume.clusterBytes = clusterBytes;
        table->flags = REFS_TABLE_IN_MEMORY;
        table->hasRoot = true;
        table->root = Bytes(32, 0);
        api::PutLe64(table->root.data(), 1);
        NewTable();
    }
    ~Rig() {
        ct->ReleaseTransactionRecords(&tr);
        (void)tr.End();
        ct->Release();
        table->Release();
    }
    void NewTable() {
        ct = CmsReferenced::New<CmsContainerTable>(&mm, &volume, volume.clusterBytes == 4096 ? S : 1024u, 0u);
    }
    // Closes the container table and opens a new one over the same rows.
    api::status_t Reopen() {
        ct->ReleaseTransactionRecords(&tr);
        (void)tr.Commit();
        ct->Release();
        NewTable();
        return ct->Open(&tr, table, false, 1);
    }
    void Put(const Bytes& v) {
        ASSERT_EQ(table->inner->Insert(&tr, {16, v.data(), uint32_t(v.size()), v.data()}, 0, 0, nullptr, nullptr),
                  api::OK);
    }
    // The stored row of a container.
    Bytes Stored(uint64_t id) {
        uint8_t key[16] = {};
        api::PutLe64(key, id);
        api::PutLe32(key + 12, 1);
        CmsRow found{};
        CmsNodeRef ref{};
        if (table->inner->FindAt(&tr, {16, key, 0, nullptr}, 0, &found, &ref, nullptr)) return {};
        return Bytes(found.value, found.value + found.valueLength);
    }
    // The list of cached records and their hash hold the same records.
    void ExpectListInStep(const char* when) {
        EXPECT_EQ(ct->ListedRecords(), ct->CachedRecords()) << when;
    }
    RefsRange Disk(uint64_t address, uint64_t length = 1) {
        RefsRange d{};
        EXPECT_EQ(ct->GetRangeRecord(&tr, {address, length}, &d), api::OK) << std::hex << address;
        return d;
    }

    core::TMemMgr mm{nullptr, 0};
    refstest::Ctx ctx{&mm};
    CmsTrCtx& tr = ctx.tr;
    Bytes schema = ContainerSchema();
    refstest::DamagedTable* table = CmsTable::New<refstest::DamagedTable>(&mm, schema.data());
    RefsContainerVolume volume;
    CmsContainerTable* ct = nullptr;
};

TEST(RefsContainer, Geometry) {
    struct Case {
        uint32_t clusterBytes;
        uint64_t size;
        uint32_t shift;
        uint8_t kind;
        uint64_t idLimit;
    } cases[] = {
        {4096, 0x4000, 14, 1, (uint64_t{1} << 47) - 256},
        {65536, 1024, 10, 2, (uint64_t{1} << 51) - 256},
    };
    for (const Case& c : cases) {
        Rig r(10 * c.size + 5, c.clusterBytes);
        EXPECT_EQ(r.ct->ContainerClusters(), c.size);
        EXPECT_EQ(r.ct->Shift(), c.shift);
        EXPECT_EQ(r.ct->ChecksumKind(), c.kind);
        EXPECT_EQ(r.ct->AreaBytes(), kArea);
        ASSERT_EQ(r.ct->Open(&r.tr, r.table, true, 1), api::OK);
        EXPECT_EQ(r.ct->ReserveTarget(), 2u);
        EXPECT_EQ(r.ct->ArrayLength(), 11u);
        EXPECT_EQ(api::GetLe64(r.table->root.data()), 1u);
        EXPECT_EQ(api::GetLe64(r.table->root.data() + 8), c.idLimit);
        EXPECT_EQ(r.ct->IdLimit(), c.idLimit);
    }
    Rig six(100);
    ASSERT_EQ(six.ct->Open(&six.tr, six.table, true, 2), api::OK);
    EXPECT_EQ(six.ct->ReserveTarget(), 6u);
    // Root data shorter than its four words.
    Rig shortRoot(100);
    shortRoot.table->root.resize(31);
    EXPECT_EQ(shortRoot.ct->Open(&shortRoot.tr, shortRoot.table, false, 1), REFS_TOO_SHORT);
}

// The 88 container rows of a real 4 KiB-cluster volume: layout, key order,
// and the translation of the object-table and directory pages' addresses.
TEST(RefsContainer, RealContainerRowsTranslateOtherPages) {
    const Bytes page = Fixture("refsfor-refs_v314_container_tree_page.bin");
    if (page.size() != 16384) GTEST_SKIP() << "the ReFS page fixtures are missing";
    CmsNodeView n;
    ASSERT_EQ(RefsParseNode(page.data(), page.size(), &n), api::OK);
    ASSERT_EQ(n.count, 88u);
    std::vector<Bytes> rows;
    uint64_t end = 0;
    for (uint32_t i = 0; i < n.count; ++i) {
        CmsNodeRow row;
        ASSERT_EQ(RefsNodeRowAt(n, i, false, &row), api::OK);
        ASSERT_EQ(row.view.keyLength, 16u);
        ASSERT_TRUE(std::equal(row.view.key, row.view.key + 16, row.view.value));
        rows.emplace_back(row.view.value, row.view.value + row.view.valueLength);
        RefsContainerRowView v;
        ASSERT_EQ(RefsParseContainerRow(rows.back().data(), uint32_t(rows.back().size()), kArea, &v), api::OK) << i;
        EXPECT_EQ(v.id, i + 2u);
        EXPECT_EQ(v.length, S);
        EXPECT_EQ(v.rangeCount, 1u);
        EXPECT_EQ(v.bytes, rows.back().size());
        EXPECT_EQ(api::GetLe64(v.ranges + 8), S);
        end = std::max(end, api::GetLe64(v.ranges) + S);
    }
    Rig r(end);
    for (const Bytes& v : rows) r.Put(v);
    api::PutLe64(r.table->root.data(), 0x59);
    ASSERT_EQ(r.ct->Open(&r.tr, r.table, false, 1), api::OK);
    EXPECT_EQ(r.ct->NextId(), 0x59u);
    struct Case {
        uint64_t address, id, disk;
    } cases[] = {
        {0x13A00, 2, 0x3A00},   // the directory page
        {0x10804, 2, 0x804},    // the object-table page
        {uint64_t{3} << 15, 3, 0x24000},
        {(uint64_t{4} << 15) | 0x3FFF, 4, 0x1CFFFF},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        const RefsRange d = r.Disk(c.address, 4);
        EXPECT_EQ(d.start, c.disk);
        uint64_t id = 0;
        ASSERT_EQ(r.ct->Translate(c.disk, &id), api::OK);
        EXPECT_EQ(id, c.id);
        RefsRange back{};
        ASSERT_EQ(r.ct->MapRange(&r.tr, {c.disk, 4}, &back, false, 0), api::OK);
        EXPECT_EQ(back.start, c.address);
        EXPECT_EQ(back.length, std::min<uint64_t>(4, S - (c.disk & (S - 1))));
    }
    // A node's four addresses in one run and their disk clusters.
    const uint64_t node[4] = {0x10804, 0x10805, 0x10806, 0x10807};
    uint64_t disk[4];
    ASSERT_EQ(r.ct->LoadNodeContainers(&r.tr, node), api::OK);
    ASSERT_EQ(r.ct->TranslateNodeAddresses(&r.tr, node, disk), api::OK);
    EXPECT_EQ(disk[0], 0x804u);
    EXPECT_EQ(disk[3], 0x807u);
    // Every row maps back at its first cluster, and writing back an
    // unchanged cache leaves every row as it was.
    for (const Bytes& v : rows) {
        const uint64_t id = api::GetLe64(v.data()), first = api::GetLe64(v.data() + 80 + kArea);
        RefsRange back{};
        ASSERT_EQ(r.ct->MapRange(&r.tr, {first, S}, &back, false, 0), api::OK);
        EXPECT_EQ(back.start, id << 15);
        EXPECT_EQ(back.length, S);
    }
    ASSERT_EQ(r.ct->Flush(&r.tr), api::OK);
    for (const Bytes& v : rows) EXPECT_EQ(r.Stored(api::GetLe64(v.data())), v);
}

// Rows made on demand: ids from 2 up, the last partial container, the cut
// at the container's end, explicit ids, refused inserts and rollbacks.
TEST(RefsContainer, MapRangeCreates) {
    Rig r(3 * S + 100);
    ASSERT_EQ(r.ct->Open(&r.tr, r.table, true, 1), api::OK);
    RefsRange out{};
    EXPECT_EQ(r.ct->MapRange(&r.tr, {S + 5, 10}, &out, false, 0), REFS_NO_MAPPING);
    EXPECT_EQ(out.start, S + 5);
    EXPECT_EQ(out.length, 10u);
    ASSERT_EQ(r.ct->MapRange(&r.tr, {S - 10, 100}, &out, true, 0), api::OK);
    EXPECT_EQ(out.start, (uint64_t{2} << 15) | (S - 10));
    EXPECT_EQ(out.length, 10u);   // cut at the container's end
    EXPECT_EQ(r.ct->NextId(), 2u);
    // The last, partial container maps like the others.
    ASSERT_EQ(r.ct->MapRange(&r.tr, {3 * S + 50, 1000}, &out, true, 0), api::OK);
    EXPECT_EQ(out.start, (uint64_t{3} << 15) | 50);
    EXPECT_EQ(out.length, 1000u);
    EXPECT_EQ(r.Stored(3), Row(3, 0, S, {{3 * S, S}}));
    EXPECT_EQ(r.Disk(out.start).start, 3 * S + 50);
    // An explicit id: the row's single range is the disk range itself.
    // It starts at a container boundary and stays inside the container.
    EXPECT_EQ(r.ct->MapRange(&r.tr, {S + 7, 20}, &out, true, 9), REFS_INVALID_PARAMETER);
    EXPECT_EQ(r.ct->MapRange(&r.tr, {S, S + 1}, &out, true, 9), REFS_INVALID_PARAMETER);
    ASSERT_EQ(r.ct->MapRange(&r.tr, {S, 20}, &out, true, 9), api::OK);
    EXPECT_EQ(out.start, uint64_t{9} << 15);
    EXPECT_EQ(out.length, 20u);
    EXPECT_EQ(r.ct->NextId(), 10u);
    EXPECT_EQ(r.Stored(9), Row(9, 0, 20, {{S, 20}}));
    EXPECT_EQ(r.Disk((uint64_t{9} << 15) | 5).start, S + 5);
    // A refused insert changes neither the array nor the next id.
    r.table->plan["Insert"] = {REFS_DISK_FULL};
    EXPECT_EQ(r.ct->MapRange(&r.tr, {2 * S, 1}, &out, true, 0), REFS_DISK_FULL);
    uint64_t id = 0;
    EXPECT_EQ(r.ct->Translate(2 * S, &id), REFS_NO_MAPPING);
    EXPECT_EQ(r.ct->NextId(), 10u);
    // A row made inside a savepoint rolled back is gone with its mapping.
    CmsSavepoint* sp = r.tr.CreateSavepoint(false);
    ASSERT_NE(sp, nullptr);
    ASSERT_EQ(r.ct->MapRange(&r.tr, {2 * S, 1}, &out, true, 0), api::OK);
    EXPECT_EQ(out.start, uint64_t{11} << 15);
    ASSERT_EQ(r.tr.RollbackToSavepoint(sp), api::OK);
    EXPECT_EQ(r.ct->Translate(2 * S, &id), REFS_NO_MAPPING);
    EXPECT_EQ(r.ct->NextId(), 10u);
    EXPECT_TRUE(r.Stored(11).empty());
    // Out of the volume: refused, never indexed.
    EXPECT_EQ(r.ct->MapRange(&r.tr, {4 * S, 1}, &out, true, 0), REFS_INVALID_PARAMETER);
    EXPECT_EQ(r.ct->Translate(100 * S, &id), REFS_INVALID_PARAMETER);
    // Every container of the volume, the root data written, and a second
    // table reading the same mapping back.
    ASSERT_EQ(r.ct->ForEachContainer(&r.tr), api::OK);
    ASSERT_EQ(r.ct->Flush(&r.tr), api::OK);
    EXPECT_EQ(api::GetLe64(r.table->root.data()), 11u);
    ASSERT_EQ(r.Reopen(), api::OK);
    for (uint64_t c : {uint64_t{0}, S + 7, 2 * S, 3 * S + 99}) {
        SCOPED_TRACE(c);
        ASSERT_EQ(r.ct->Translate(c, &id), api::OK);
        ASSERT_EQ(r.ct->MapRange(&r.tr, {c, 1}, &out, false, 0), api::OK);
        EXPECT_EQ(r.Disk(out.start).start, c);
    }
    ASSERT_EQ(r.ct->Translate(S, &id), api::OK);
    EXPECT_EQ(id, 9u);   // the explicit row sits at its first cluster
}

// Rows that cannot be trusted: short values, ranges past the value, rows
// naming a container past the volume, offsets no range covers.
TEST(RefsContainer, BadRows) {
    struct Case {
        const char* what;
        Bytes value;
        api::status_t parse;
    };
    Bytes shortOne = Row(1, 0, S, {{0, S}});
    shortOne.resize(40);
    Bytes shortOther = Row(5, 0, S, {{0, S}});
    shortOther.resize(87);
    Bytes tooMany = Row(5, 0, S, {{0, S}});
    api::PutLe32(tooMany.data() + 76, 2);
    Bytes huge = Row(5, 0, S, {{0, S}});
    api::PutLe32(huge.data() + 76, 0xFFFFFFFF);
    Bytes kind = Row(5, 0, S, {{0, S}});
    api::PutLe32(kind.data() + 12, 3);
    const Case cases[] = {
        {"whole", Row(5, 0, S, {{0, S}}), api::OK},
        {"short container 1", shortOne, api::OK},
        {"short other", shortOther, REFS_NOT_SUPPORTED},
        {"range past the value", tooMany, REFS_REGION_DAMAGED},
        {"huge range count", huge, REFS_REGION_DAMAGED},
        {"row kind", kind, REFS_REGION_DAMAGED},
        {"id 0", Row(0, 0, S, {{0, S}}), REFS_REGION_DAMAGED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RefsContainerRowView v;
        EXPECT_EQ(RefsParseContainerRow(c.value.data(), uint32_t(c.value.size()), kArea, &v), c.parse);
        if (c.parse == REFS_REGION_DAMAGED && c.value[12] != 1) continue;
        Rig r(4 * S);
        ASSERT_EQ(r.ct->Open(&r.tr, r.table, true, 1), api::OK);
        r.Put(c.value);
        CmsContainerRecord* rec = nullptr;
        EXPECT_EQ(r.ct->LoadRecord(&r.tr, api::GetLe64(c.value.data()), &rec), c.parse);
        if (rec) r.ct->Unpin(rec);
    }
    // A row backed past the volume's last container is refused at open.
    Rig past(4 * S);
    past.Put(Row(2, 0, S, {{0, S}}));
    past.Put(Row(3, 0, S, {{5 * S, S}}));
    EXPECT_EQ(past.ct->Open(&past.tr, past.table, false, 1), REFS_REGION_DAMAGED);
    // So is a row whose id would not fit a container address.
    Rig wide(4 * S);
    wide.Put(Row(uint64_t{1} << 50, 0, S, {{0, S}}));
    EXPECT_EQ(wide.ct->Open(&wide.tr, wide.table, false, 1), REFS_REGION_DAMAGED);
    // An offset behind the ranges, a container without backing, a moving one.
    Rig r(4 * S);
    r.Put(Row(2, 0, S, {{0, 100}, {S, 50}}));
    r.Put(Row(3, REFS_CONTAINER_NO_BACKING, 300, {}));
    r.Put(Row(4, REFS_CONTAINER_MOVING, S, {{uint64_t{2} << 15, S}}));
    ASSERT_EQ(r.ct->Open(&r.tr, r.table, false, 1), api::OK);
    EXPECT_EQ(r.Disk((uint64_t{2} << 15) | 120, 100).start, S + 20);
    EXPECT_EQ(r.Disk((uint64_t{2} << 15) | 120, 100).length, 30u);
    RefsRange d{};
    EXPECT_EQ(r.ct->GetRangeRecord(&r.tr, {(uint64_t{2} << 15) | 150, 1}, &d), REFS_REGION_DAMAGED);
    const RefsRange none = r.Disk((uint64_t{3} << 15) | 10, 1000);
    EXPECT_EQ(none.start, ((uint64_t{3} << 15) | 10) | (uint64_t{1} << 63));
    EXPECT_EQ(none.length, 290u);
    EXPECT_EQ(r.ct->GetRangeRecord(&r.tr, {(uint64_t{3} << 15) | 300, 1}, &d), REFS_REGION_DAMAGED);
    EXPECT_EQ(r.ct->GetRangeRecord(&r.tr, {uint64_t{4} << 15, 1}, &d), REFS_NOT_SUPPORTED);
    EXPECT_EQ(r.ct->GetRangeRecord(&r.tr, {uint64_t{7} << 15, 1}, &d), REFS_NOT_FOUND);
    EXPECT_EQ(r.ct->MarkContainer(&r.tr, 4), REFS_NOT_SUPPORTED);
    // Failures leave no slot taken and no pin.
    for (const auto& s : r.tr.containerSlots) EXPECT_EQ(s.record, nullptr);
}

// Data checksums go only where a record has room: a row with its area
// takes every value the area has a place for; container 1's short value
// keeps the whole values its own bytes hold, none when it ends at the
// fixed fields, and the write answers OK either way.
TEST(RefsContainer, ChecksumsOnlyWhereTheRecordHasRoom) {
    auto one = [](size_t bytes) {
        Bytes v = Row(1, 0, S, {});
        v.resize(bytes);
        return v;
    };
    struct Case {
        const char* what;
        Bytes row;
        uint32_t values;   // CRC-32C values kept from the record's area on
    } cases[] = {
        {"a row with its area", Row(2, 0, S, {{0, S}}), kArea / 4},
        {"container 1 ending at its fixed fields", one(80), 0},
        {"container 1 with half a value", one(82), 0},
        {"container 1 with one and a half values", one(86), 1},
    };
    Bytes data(20 * 4096);
    for (size_t k = 0; k < data.size(); ++k) data[k] = uint8_t(k * 7 + (k >> 12));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Rig r(4 * S);
        r.Put(c.row);
        ASSERT_EQ(r.ct->Open(&r.tr, r.table, false, 1), api::OK);
        const uint64_t id = api::GetLe64(c.row.data());
        ASSERT_EQ(r.ct->StoreChecksums(&r.tr, id, 0, 20, data.data()), api::OK);
        CmsContainerRecord* rec = nullptr;
        ASSERT_EQ(r.ct->LoadRecord(&r.tr, id, &rec), api::OK);
        EXPECT_EQ(rec->valueBytes, c.row.size());
        Bytes value(rec->Value(), rec->Value() + rec->valueBytes);
        r.ct->Unpin(rec);
        Bytes want = c.row;
        for (uint32_t k = 0; k < c.values; ++k)
            api::PutLe32(want.data() + 80 + 4 * k, uint32_t(Crc32cSliced(data.data() + 4096 * k, 4096)));
        EXPECT_EQ(value, want);
    }
}

// Four slots per transaction, then the holder, then the overflow list;
// releasing in any order empties them all and drops every pin.
TEST(RefsContainer, RecentRecordSlots) {
    Rig r(8 * S);
    ASSERT_EQ(r.ct->Open(&r.tr, r.table, true, 1), api::OK);
    ASSERT_EQ(r.ct->ForEachContainer(&r.tr), api::OK);   // ids 2..9
    CmsContainerHolder holder;
    std::vector<CmsContainerRecord*> got;
    for (uint64_t id = 2; id <= 8; ++id) {
        CmsContainerRecord* rec = nullptr;
        ASSERT_EQ(r.ct->GetRecord(&r.tr, id, &rec, &holder), api::OK);
        EXPECT_EQ(rec->Id(), id);
        EXPECT_EQ(rec->pins, 1u);
        got.push_back(rec);
    }
    EXPECT_EQ(holder.record, got[4]);
    ASSERT_NE(r.tr.containerOverflow, nullptr);
    // Taken again: the count rises, the pin does not.
    CmsContainerRecord* again = nullptr;
    for (uint64_t id : {3, 6, 8}) {
        ASSERT_EQ(r.ct->GetRecord(&r.tr, id, &again, &holder), api::OK);
        EXPECT_EQ(again->pins, 1u);
    }
    std::vector<uint64_t> order = {8, 2, 6, 3, 5, 7, 4, 3, 6, 8};
    for (uint64_t id : order) r.ct->ReleaseRecord(&r.tr, id, &holder);
    for (const auto& s : r.tr.containerSlots) EXPECT_EQ(s.record, nullptr);
    EXPECT_EQ(holder.record, nullptr);
    for (auto* n = r.tr.containerOverflow; n; n = n->next) EXPECT_EQ(n->record, nullptr);
    for (CmsContainerRecord* rec : got) EXPECT_EQ(rec->pins, 0u);
    // An empty overflow node is used again.
    auto* first = r.tr.containerOverflow;
    for (uint64_t id = 2; id <= 7; ++id) {
        CmsContainerRecord* rec = nullptr;
        ASSERT_EQ(r.ct->GetRecord(&r.tr, id, &rec, nullptr), api::OK);
    }
    EXPECT_EQ(r.tr.containerOverflow, first);
    EXPECT_NE(first->record, nullptr);
    r.ct->ReleaseTransactionRecords(&r.tr);
    for (CmsContainerRecord* rec : got) EXPECT_EQ(rec->pins, 0u);
    EXPECT_EQ(r.tr.containerOverflow, nullptr);
}

// A run kept until the operation's end in a container the same work made:
// undoing the making (the operation ended, or a savepoint rolled back) takes
// the record away too, so the id given out again maps its own clusters.
TEST(RefsContainer, UndoneContainerLeavesNoRecordBehindAHeldRun) {
    for (bool savepoint : {false, true}) {
        SCOPED_TRACE(savepoint ? "savepoint rolled back" : "operation ended");
        Rig r(3 * S);
        ASSERT_EQ(r.ct->Open(&r.tr, r.table, true, 1), api::OK);
        ASSERT_EQ(r.tr.Commit(), api::OK);
        CmsSavepoint* sp = savepoint ? r.tr.CreateSavepoint(false) : nullptr;
        RefsRange out{}, disk{};
        ASSERT_EQ(r.ct->MapRange(&r.tr, {S + 5, 1}, &out, true, 0), api::OK);
        ASSERT_EQ(r.ct->HoldRun(&r.tr, out, &disk, true), api::OK);
        EXPECT_EQ(disk.start, S + 5);
        if (savepoint)
            ASSERT_EQ(r.tr.RollbackToSavepoint(sp), api::OK);
        else
            ASSERT_EQ(r.tr.End(), api::OK);
        uint64_t id = 0;
        EXPECT_EQ(r.ct->Translate(S, &id), REFS_NO_MAPPING);
        RefsRange again{};
        ASSERT_EQ(r.ct->MapRange(&r.tr, {2 * S + 5, 1}, &again, true, 0), api::OK);
        EXPECT_EQ(again.start >> 15, out.start >> 15) << "the id is given out again";
        EXPECT_EQ(r.Disk(again.start).start, 2 * S + 5);
        ASSERT_EQ(r.tr.Commit(), api::OK);
        EXPECT_EQ(r.Disk(again.start).start, 2 * S + 5);
    }
}

// Runs held in more containers than the transaction has slots need
// overflow nodes: without memory for one the hold answers a status and
// pins nothing, and the operation's end lets go of the runs held before.
TEST(RefsContainer, HoldBeyondTheSlotsWithoutMemoryPinsNothing) {
    Rig r(6 * S);
    ASSERT_EQ(r.ct->Open(&r.tr, r.table, true, 1), api::OK);
    ASSERT_EQ(r.ct->ForEachContainer(&r.tr), api::OK);   // ids 2..7
    ASSERT_EQ(r.tr.Commit(), api::OK);
    std::vector<CmsContainerRecord*> records;
    for (uint64_t id = 2; id <= 7; ++id) {
        CmsContainerRecord* rec = nullptr;
        ASSERT_EQ(r.ct->LoadRecord(&r.tr, id, &rec), api::OK);   // cached: no memory needed later
        r.ct->Unpin(rec);
        records.push_back(rec);
    }
    core::TMemMgrLimit none(&r.mm, 0);
    none.SetLimit(0);
    refstest::Ctx other(&none);
    RefsRange disk{};
    for (uint64_t id = 2; id <= 5; ++id)
        ASSERT_EQ(r.ct->HoldRun(&other.tr, {id << 15, 1}, &disk, true), api::OK) << id;
    EXPECT_EQ(r.ct->HoldRun(&other.tr, {uint64_t{6} << 15, 1}, &disk, true), api::ERR_NOMEMORY);
    EXPECT_EQ(records[4]->pins, 0u);
    EXPECT_EQ(records[4]->uses, 0u);
    EXPECT_EQ(records[0]->pins, 1u);
    EXPECT_EQ(records[0]->uses, 1u);
    ASSERT_EQ(other.tr.End(), api::OK);
    for (CmsContainerRecord* rec : records) {
        EXPECT_EQ(rec->pins, 0u) << rec->Id();
        EXPECT_EQ(rec->uses, 0u) << rec->Id();
    }
}

// Use counts and marks: kept in the records, written by Flush, rolled back
// with savepoints, never counted below zero; deletion and its pin rule.
TEST(RefsContainer, CountsMarksFlushAndDelete) {
    Rig r(4 * S);
    ASSERT_EQ(r.ct->Open(&r.tr, r.table, true, 1), api::OK);
    ASSERT_EQ(r.ct->AccountRange(&r.tr, {S - 100, 300}, true, true), api::OK);   // creates ids 2 and 3
    ASSERT_EQ(r.ct->AccountRange(&r.tr, {S + 10, 5}, true, false), api::OK);
    CmsSavepoint* sp = r.tr.CreateSavepoint(false);
    ASSERT_EQ(r.ct->AccountRange(&r.tr, {S, 200}, false, true), api::OK);
    ASSERT_EQ(r.ct->MarkContainer(&r.tr, 2), api::OK);
    ASSERT_EQ(r.tr.RollbackToSavepoint(sp), api::OK);
    EXPECT_EQ(r.ct->AccountRange(&r.tr, {0, 101}, false, false), REFS_REGION_DAMAGED);
    EXPECT_EQ(r.ct->TranslateRange(&r.tr, {2 * S, 1}), REFS_NO_MAPPING);
    ASSERT_EQ(r.ct->TranslateRange(&r.tr, {S - 1, 2}), api::OK);
    ASSERT_EQ(r.ct->MarkContainerAlt(&r.tr, 3), api::OK);
    r.ExpectListInStep("after the rollback");
    ASSERT_EQ(r.ct->Flush(&r.tr), api::OK);
    r.ExpectListInStep("after the flush");
    struct Expect {
        uint64_t id, used, runs;
        uint32_t flags;
    } expect[] = {{2, 100, 1, 1}, {3, 205, 1, 1 | 0x200}};
    for (const Expect& e : expect) {
        const Bytes v = r.Stored(e.id);
        ASSERT_EQ(v.size(), 80 + kArea + 16u);
        EXPECT_EQ(api::GetLe64(v.data() + 32), e.used) << e.id;
        EXPECT_EQ(api::GetLe64(v.data() + 40), e.runs) << e.id;
        EXPECT_EQ(api::GetLe32(v.data() + 20), e.flags) << e.id;
    }
    // A refused update keeps the record dirty for the next flush.
    ASSERT_EQ(r.ct->AccountRange(&r.tr, {0, 1}, true, false), api::OK);
    r.table->plan["Update"] = {REFS_DISK_FULL};
    EXPECT_EQ(r.ct->Flush(&r.tr), REFS_DISK_FULL);
    ASSERT_EQ(r.ct->Flush(&r.tr), api::OK);
    EXPECT_EQ(api::GetLe64(r.Stored(2).data() + 32), 101u);
    // Counting without leave to create rows: an unmapped container refuses.
    r.volume.allowCreate = false;
    EXPECT_EQ(r.ct->AccountRange(&r.tr, {3 * S, 1}, true, false), REFS_NO_MAPPING);

    // A pinned container is not deleted; an unpinned one goes with its
    // row and mapping; a rollback brings both back.
    CmsContainerRecord* rec = nullptr;
    ASSERT_EQ(r.ct->GetRecord(&r.tr, 3, &rec, nullptr), api::OK);
    EXPECT_EQ(r.ct->DeleteContainer(&r.tr, 3), REFS_CONTAINER_PINNED);
    EXPECT_FALSE(r.Stored(3).empty());
    r.ct->ReleaseRecord(&r.tr, 3, nullptr);
    sp = r.tr.CreateSavepoint(false);
    ASSERT_EQ(r.ct->DeleteContainer(&r.tr, 3), api::OK);
    r.ExpectListInStep("after the delete");
    EXPECT_TRUE(r.Stored(3).empty());
    uint64_t id = 0;
    EXPECT_EQ(r.ct->Translate(S, &id), REFS_NO_MAPPING);
    ASSERT_EQ(r.tr.RollbackToSavepoint(sp), api::OK);
    r.ExpectListInStep("after the delete's rollback");
    ASSERT_EQ(r.ct->Translate(S, &id), api::OK);
    EXPECT_EQ(id, 3u);
    EXPECT_EQ(api::GetLe64(r.Stored(3).data() + 32), 205u);

    // A moved container left with nothing in use goes at the next flush.
    r.Put(Row(20, REFS_CONTAINER_MOVING, S, {{uint64_t{2} << 15, S}}));
    ASSERT_EQ(r.ct->TouchRecord(&r.tr, uint64_t{20} << 15), api::OK);
    const uint32_t cached = r.ct->CachedRecords();
    ASSERT_EQ(r.ct->Flush(&r.tr), api::OK);
    EXPECT_TRUE(r.Stored(20).empty());
    EXPECT_EQ(r.ct->CachedRecords(), cached - 1);
    r.ExpectListInStep("after the moved container went");
}

// A flush whose row write counts clusters in a container not cached yet
// (a table node placed there) writes that record's row in the same flush:
// nothing is left dirty and the row holds the count.
TEST(RefsContainer, FlushWritesRecordsCachedDuringItsWalk) {
    Rig r(4 * S);
    ASSERT_EQ(r.ct->Open(&r.tr, r.table, true, 1), api::OK);
    ASSERT_EQ(r.ct->AccountRange(&r.tr, {S - 100, 300}, true, false), api::OK); // ids 2 and 3
    ASSERT_EQ(r.ct->Flush(&r.tr), api::OK);
    ASSERT_EQ(r.Reopen(), api::OK);
    ASSERT_EQ(r.ct->CachedRecords(), 0u);
    ASSERT_EQ(r.ct->AccountRange(&r.tr, {0, 1}, true, false), api::OK); // id 2 only
    ASSERT_EQ(r.ct->CachedRecords(), 1u);
    int nested = 0;
    r.table->beforeUpdate = [&](CmsTrCtx* tr) {
        if (nested++) return;
        EXPECT_EQ(r.ct->AccountRange(tr, {S + 10, 4}, true, false), api::OK); // loads id 3
    };
    ASSERT_EQ(r.ct->Flush(&r.tr), api::OK);
    r.table->beforeUpdate = nullptr;
    ASSERT_GE(nested, 1);
    EXPECT_EQ(r.ct->CachedRecords(), 2u);
    r.ExpectListInStep("after the flush");
    EXPECT_FALSE(r.ct->HasDirtyRecords());
    EXPECT_EQ(api::GetLe64(r.Stored(2).data() + 32), 101u);
    EXPECT_EQ(api::GetLe64(r.Stored(3).data() + 32), 204u);
}

// Random disk ranges translated both ways, counted in and out in blocks
// kept or rolled back, against a model of each container's count; after a
// flush and a reopen the stored rows agree with the model.
TEST(RefsContainer, RandomCountsAgainstModel) {
    const uint64_t containers = 40, clusters = containers * 1024 - 300;
    Rig r(clusters, 65536);
    ASSERT_EQ(r.ct->Open(&r.tr, r.table, true, 1), api::OK);
    std::mt19937_64 rng(114);
    std::map<uint64_t, uint64_t> used;   // disk container index -> clusters in use
    std::map<uint64_t, uint64_t> idOf;
    auto check = [&](const char* when) {
        for (const auto& [index, count] : used) {
            uint64_t id = 0;
            ASSERT_EQ(r.ct->Translate(index * 1024, &id), api::OK) << when;
            ASSERT_EQ(idOf.at(index), id) << when;
            CmsContainerRecord* rec = nullptr;
            ASSERT_EQ(r.ct->LoadRecord(&r.tr, id, &rec), api::OK);
            EXPECT_EQ(rec->Used(), count) << when << " container " << index;
            r.ct->Unpin(rec);
        }
    };
    const size_t blocks = testsupport::Entries(400, 40);
    for (size_t b = 0; b < blocks; ++b) {
        std::map<uint64_t, uint64_t> savedUsed = used, savedIds = idOf;
        CmsSavepoint* sp = r.tr.CreateSavepoint(false);
        ASSERT_NE(sp, nullptr);
        for (int op = 0; op < 25; ++op) {
            const uint64_t c = rng() % clusters;
            const uint64_t n = 1 + rng() % std::min<uint64_t>(3000, clusters - c);
            // Count in or, when every container of the range can give it, out.
            bool canFree = true;
            for (uint64_t x = c; x < c + n;) {
                const uint64_t i = x / 1024, piece = std::min(c + n, (i + 1) * 1024) - x;
                if (!used.count(i) || used[i] < piece) canFree = false;
                x += piece;
            }
            const bool allocate = !canFree || rng() % 2;
            ASSERT_EQ(r.ct->AccountRange(&r.tr, {c, n}, allocate, false), api::OK);
            for (uint64_t x = c; x < c + n;) {
                const uint64_t i = x / 1024, piece = std::min(c + n, (i + 1) * 1024) - x;
                if (!idOf.count(i)) {
                    uint64_t id = 0;
                    ASSERT_EQ(r.ct->Translate(x, &id), api::OK);
                    for (const auto& kv : idOf) ASSERT_NE(kv.second, id);
                    idOf[i] = id;
                }
                used[i] = allocate ? used[i] + piece : used[i] - piece;
                x += piece;
            }
            // Round trip of a random cluster through its container address.
            const uint64_t t = rng() % clusters;
            RefsRange a{};
            // The model says whether its container has a row: mapped, or refused.
            const api::status_t mapped = r.ct->MapRange(&r.tr, {t, 1}, &a, false, 0);
            if (idOf.count(t / 1024)) {
                ASSERT_EQ(mapped, api::OK);
                EXPECT_EQ(a.start >> 11, idOf.at(t / 1024));
                EXPECT_EQ(r.Disk(a.start).start, t);
            } else {
                EXPECT_NE(mapped, api::OK);
            }
        }
        if (rng() % 4 == 0) {
            ASSERT_EQ(r.tr.RollbackToSavepoint(sp), api::OK);
            used = savedUsed;
            idOf = savedIds;
        } else {
            r.tr.ReleaseSavepoint(sp);
        }
        r.ExpectListInStep("after a block");
        if (b % 50 == 0) check("in the cache");
        if (b % 60 == 59) {
            ASSERT_EQ(r.ct->Flush(&r.tr), api::OK);
            r.ExpectListInStep("after a flush");
            ASSERT_EQ(r.Reopen(), api::OK);
            check("after a reopen");
        }
    }
    ASSERT_EQ(r.ct->Flush(&r.tr), api::OK);
    ASSERT_EQ(r.Reopen(), api::OK);
    check("at the end");
}

// Fill classes: the bounds for both container sizes, and rows classifying
// the whole containers they cover.
TEST(RefsContainer, RebalancerClasses) {
    core::TMemMgr mm{nullptr, 0};
    CmsContainerRebalancer big(&mm);
    ASSERT_EQ(big.Init(0x4000, 3), api::OK);
    const uint32_t bigBounds[] = {0, 1638, 3822, 6006, 8190, 10374, 12558, 14746, 16383, 16384};
    for (uint32_t k = 0; k < 10; ++k) EXPECT_EQ(big.Bound(k), bigBounds[k]) << k;
    EXPECT_EQ(big.State(), REFS_REBALANCE_FULL_PASS);
    big.Request(3);
    EXPECT_EQ(big.State(), REFS_REBALANCE_FULL_PASS | 2u | 12u);

    CmsContainerRebalancer r(&mm);
    ASSERT_EQ(r.Init(1024, 10), api::OK);
    EXPECT_EQ(r.Bound(1), 102u);
    EXPECT_EQ(r.Bound(2), 238u);
    EXPECT_EQ(r.Bound(6), 782u);
    EXPECT_EQ(r.Bound(7), 922u);
    struct Case {
        const char* what;
        RefsRegionView row;
        bool checkFirst;
        uint64_t container;
        int cls;   // -1: not classified
    } cases[] = {
        {"empty container", {0, 1024, 1024, REFS_REGION_BITMAP}, false, 0, 0},
        {"102 used", {1024, 1024, 922, REFS_REGION_BITMAP}, false, 1, 1},
        {"103 used", {2048, 1024, 921, REFS_REGION_BITMAP}, false, 2, 2},
        {"full", {3072, 1024, 0, REFS_REGION_BITMAP}, false, 3, 9},
        {"less than a container", {4096, 1000, 0, REFS_REGION_BITMAP}, false, 4, -1},
        {"classified already, checked first", {0, 1024, 0, REFS_REGION_BITMAP}, true, 0, 0},
        {"classified again", {0, 1024, 0, REFS_REGION_BITMAP}, false, 0, 9},
        {"free without bitmap over three", {5 * 1024, 3 * 1024, 1, REFS_REGION_NO_BITMAP}, false, 7, 0},
        {"used without bitmap", {5 * 1024, 1024, 0, REFS_REGION_NO_BITMAP}, false, 5, 9},
        {"past the volume", {9 * 1024, 4 * 1024, 0, REFS_REGION_NO_BITMAP}, false, 9, 9},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        r.Classify(c.row, c.checkFirst);
        for (uint32_t k = 0; k < 10; ++k) EXPECT_EQ(r.InClass(k, c.container), int(k) == c.cls) << k;
    }
    EXPECT_FALSE(r.InClass(9, 10));
}

// Move pins over a node's address runs, through moved containers to the
// containers they name, taken back off when a run fails.
TEST(RefsContainer, MovePinsOverNodeRuns) {
    Rig r(8 * S);
    r.Put(Row(2, 0, S, {{0, S}}));
    r.Put(Row(3, 0, S, {{S, S}}));
    r.Put(Row(4, REFS_CONTAINER_MOVING, S, {{(uint64_t{3} << 15) | 100, 50}}));
    ASSERT_EQ(r.ct->Open(&r.tr, r.table, false, 1), api::OK);
    auto record = [&](uint64_t id) {
        CmsContainerRecord* rec = nullptr;
        EXPECT_EQ(r.ct->LoadRecord(&r.tr, id, &rec), api::OK);
        r.ct->Unpin(rec);
        return rec;
    };
    const uint64_t a2 = uint64_t{2} << 15, a4 = uint64_t{4} << 15;
    const uint64_t node[4] = {a2 + 10, a2 + 11, a4 + 7, 0};
    ASSERT_EQ(r.ct->MarkNodeContainers(&r.tr, node, true), api::OK);
    EXPECT_EQ(record(2)->movePins, 1u);
    EXPECT_EQ(record(2)->uses, 1u);
    EXPECT_EQ(record(4)->movePins, 1u);
    EXPECT_EQ(record(3)->movePins, 1u);   // named by the moving container
    bool fresh = true;
    RefsRange d{};
    record(2)->memFlags |= REFS_RECORD_FRESH;
    ASSERT_EQ(r.ct->AcquireRecord(&r.tr, {a2 + 10, 1}, &d, nullptr, false, &fresh), api::OK);
    EXPECT_FALSE(fresh);   // pinned for a move
    r.ct->ReleaseRecord(&r.tr, 2, nullptr);
    ASSERT_EQ(r.ct->MarkNodeContainers(&r.tr, node, false), api::OK);
    for (uint64_t id : {2, 3, 4}) EXPECT_EQ(record(id)->movePins, 0u) << id;
    ASSERT_EQ(r.ct->AcquireRecord(&r.tr, {a2 + 10, 1}, &d, nullptr, false, &fresh), api::OK);
    EXPECT_TRUE(fresh);
    r.ct->ReleaseRecord(&r.tr, 2, nullptr);
    // A run in a container that does not exist: the runs before it lose
    // their pins again.
    const uint64_t bad[4] = {a2 + 1, (uint64_t{9} << 15) | 3, 0, 0};
    EXPECT_EQ(r.ct->MarkNodeContainers(&r.tr, bad, true), REFS_NOT_FOUND);
    EXPECT_EQ(record(2)->movePins, 0u);
    for (const auto& s : r.tr.containerSlots) EXPECT_TRUE(!s.record || static_cast<CmsContainerRecord*>(s.record)->pins);
    for (uint64_t id : {2, 3, 4}) EXPECT_EQ(record(id)->pins, 0u) << id;
}

} // namespace

namespace {

// A companion row of `kind`: its key, the bitmap's start at byte 40, then
// `bits` bits with `set` set.
Bytes CompanionRow(uint64_t id, uint32_t index, uint32_t kind, uint32_t bits,
                   const std::vector<RefsRange>& set) {
    Bytes v(48 + bits / 8, 0);
    api::PutLe64(v.data(), id);
    api::PutLe32(v.data() + 8, index);
    api::PutLe32(v.data() + 12, kind);
    v[40] = 48;
    for (const RefsRange& r : set)
        for (uint64_t b = r.start; b < r.start + r.length; ++b) v[48 + b / 8] |= uint8_t(1u << (b % 8));
    return v;
}

struct CompanionRig : Rig {
    CompanionRig() : Rig(4 * S) {
        companion->flags = REFS_TABLE_IN_MEMORY;
        EXPECT_EQ(ct->Open(&tr, table, true, 1), api::OK);
        RefsRange named{};
        EXPECT_EQ(ct->MapRange(&tr, {0, S}, &named, true, 0), api::OK);   // id 2
        EXPECT_EQ(ct->MapRange(&tr, {S, S}, &named, true, 0), api::OK);   // id 3
        // Container 20 is being moved: its carried offsets went to
        // container 2 from 100 on and to container 3 from 0 on.
        Put(Row(20, REFS_CONTAINER_MOVING, S, {{(uint64_t{2} << 15) + 100, 50}, {uint64_t{3} << 15, 2000}}, 100));
        Put(Row(21, REFS_CONTAINER_NO_BACKING, S, {}));
        Put(Row(22, REFS_CONTAINER_MOVING, S, {{uint64_t{21} << 15, 50}}));
        Put(Row(23, REFS_CONTAINER_MOVING, S, {{uint64_t{20} << 15, 50}}));
        AddCompanion(CompanionRow(20, 0, 0, 1024, {{10, 50}, {1000, 24}}));
        AddCompanion(CompanionRow(20, 1, 0, 1024, {{0, 976}}));
        AddCompanion(CompanionRow(20, 0, 5, uint32_t(S), {{0, S}}));
        AddCompanion(CompanionRow(20, 0, 3, 8, {}));
        AddCompanion(CompanionRow(22, 0, 0, 1024, {{0, 50}}));
        AddCompanion(CompanionRow(23, 0, 0, 1024, {{0, 50}}));
        AddCompanion(CompanionRow(2, 0, 0, 1024, {}));
    }
    ~CompanionRig() { companion->Release(); }
    void AddCompanion(const Bytes& v) {
        ASSERT_EQ(companion->inner->Insert(&tr, {16, v.data(), uint32_t(v.size()), v.data()}, 0, 0, nullptr, nullptr),
                  api::OK);
    }
    Bytes StoredCompanion(uint64_t id, uint32_t index, uint32_t kind) {
        uint8_t key[16] = {};
        api::PutLe64(key, id);
        api::PutLe32(key + 8, index);
        api::PutLe32(key + 12, kind);
        CmsRow found{};
        CmsNodeRef ref{};
        if (companion->inner->FindAt(&tr, {16, key, 0, nullptr}, 0, &found, &ref, nullptr)) return {};
        return Bytes(found.value, found.value + found.valueLength);
    }

    refstest::DamagedTable* companion = CmsTable::New<refstest::DamagedTable>(&mm, schema.data());
};

// A container being moved translates through the offsets its companion
// bitmap carries (one row for the whole container, or rows of 1024 clusters
// counted in order) into the containers its ranges name; anything the rows
// do not hold is refused.
TEST(RefsContainer, MovedContainersTranslateThroughTheCompanionBitmap) {
    CompanionRig r;
    const uint64_t moved = uint64_t{20} << 15;
    RefsRange d{};
    EXPECT_EQ(r.ct->GetRangeRecord(&r.tr, {moved + 10, 1}, &d), REFS_NOT_SUPPORTED) << "no companion table yet";
    ASSERT_EQ(r.ct->OpenCompanionTable(&r.tr, r.companion), api::OK);
    // Container 24 keeps its carried offsets in one row of S bits.
    r.Put(Row(24, REFS_CONTAINER_MOVING, S, {{(uint64_t{3} << 15) + 100, 100}}));
    r.AddCompanion(CompanionRow(24, 0, 0, uint32_t(S), {{10, 50}, {5000, 10}}));
    struct Case {
        const char* what;
        uint64_t address, length;
        api::status_t expect;
        RefsRange disk;
    } cases[] = {
        {"first carried offset", moved + 10, 100, api::OK, {100, 50}},
        {"inside the first run", moved + 30, 5, api::OK, {120, 5}},
        {"second run, cut at its row's end", moved + 1000, 100, api::OK, {S, 24}},
        {"next row counts the rows before", moved + 1030, 10, api::OK, {S + 30, 10}},
        {"an offset not carried", moved + 5, 1, REFS_REGION_DAMAGED, {}},
        {"a row missing before the offset", moved + 5000, 1, REFS_REGION_DAMAGED, {}},
        {"carried past the ranges", (uint64_t{22} << 15) + 60, 1, REFS_REGION_DAMAGED, {}},
        {"a range naming a container without backing", uint64_t{22} << 15, 1, REFS_REGION_DAMAGED, {}},
        {"a range naming a container being moved", uint64_t{23} << 15, 1, REFS_REGION_DAMAGED, {}},
        {"an ordinary container", (uint64_t{3} << 15) + 7, 3, api::OK, {S + 7, 3}},
        {"one row for the whole container", (uint64_t{24} << 15) + 5000, 20, api::OK, {S + 150, 10}},
        {"one row: an offset not carried", (uint64_t{24} << 15) + 5010, 1, REFS_REGION_DAMAGED, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        d = {};
        EXPECT_EQ(r.ct->GetRangeRecord(&r.tr, {c.address, c.length}, &d), c.expect);
        if (c.expect == api::OK) {
            EXPECT_EQ(d.start, c.disk.start);
            EXPECT_EQ(d.length, c.disk.length);
        }
    }
    // A counted use lands on the container the clusters went to.
    CmsContainerRecord* target = nullptr;
    ASSERT_EQ(r.ct->LoadRecord(&r.tr, 3, &target), api::OK);
    const uint64_t uses = target->uses;
    ASSERT_EQ(r.ct->AcquireRecord(&r.tr, {moved + 1000, 1}, &d, nullptr, true, nullptr), api::OK);
    r.ct->ReleaseRecord(&r.tr, 20, nullptr);
    EXPECT_EQ(target->uses, uses + 1);
    r.ct->Unpin(target);
}

// Clusters a moved container gives up leave its count and its in-use
// bitmap together, rolled back together; a bitmap that cannot change is
// flagged. Deleting the container takes its companion rows with it.
TEST(RefsContainer, MovedRangesAndCompanionRowsGoWithTheirContainer) {
    CompanionRig r;
    ASSERT_EQ(r.ct->OpenCompanionTable(&r.tr, r.companion), api::OK);
    const uint64_t moved = uint64_t{20} << 15;
    ASSERT_EQ(r.ct->TouchRecord(&r.tr, moved), api::OK);
    ASSERT_EQ(r.tr.Commit(), api::OK);
    auto used = [&] {
        CmsContainerRecord* rec = nullptr;
        EXPECT_EQ(r.ct->LoadRecord(&r.tr, 20, &rec), api::OK);
        const uint64_t u = rec ? rec->Used() : 0;
        r.ct->Unpin(rec);
        return u;
    };
    auto bit = [&](uint64_t o) {
        const Bytes v = r.StoredCompanion(20, 0, 5);
        return v.size() > 48 + o / 8 && (v[48 + o / 8] >> (o % 8)) & 1;
    };
    CmsSavepoint* sp = r.tr.CreateSavepoint(false);
    ASSERT_EQ(r.ct->ClearMovedRange(&r.tr, {moved + 10, 30}), api::OK);
    EXPECT_EQ(used(), 70u);
    EXPECT_TRUE(bit(9));
    EXPECT_FALSE(bit(10));
    EXPECT_FALSE(bit(39));
    EXPECT_TRUE(bit(40));
    ASSERT_EQ(r.tr.RollbackToSavepoint(sp), api::OK);
    EXPECT_EQ(used(), 100u);
    EXPECT_TRUE(bit(10));
    EXPECT_EQ(r.ct->ClearMovedRange(&r.tr, {moved + 10, 200}), REFS_REGION_DAMAGED) << "more than in use";
    EXPECT_EQ(r.ct->ClearMovedRange(&r.tr, {(uint64_t{3} << 15) + 1, 5}), api::OK) << "not being moved";

    r.companion->plan["Update"] = {REFS_DISK_FULL};
    ASSERT_EQ(r.ct->ClearMovedRange(&r.tr, {moved + 50, 10}), api::OK);
    EXPECT_EQ(used(), 90u);
    EXPECT_TRUE(bit(50));
    CmsContainerRecord* rec = nullptr;
    ASSERT_EQ(r.ct->LoadRecord(&r.tr, 20, &rec), api::OK);
    EXPECT_TRUE(rec->Flags() & REFS_CONTAINER_BITMAP_FAILED);
    r.ct->Unpin(rec);

    ASSERT_EQ(r.ct->ClearMovedRange(&r.tr, {moved, 90}), api::OK);
    sp = r.tr.CreateSavepoint(false);
    r.ct->ReleaseTransactionRecords(&r.tr);
    ASSERT_EQ(r.ct->Flush(&r.tr), api::OK);   // nothing in use: it goes
    EXPECT_TRUE(r.Stored(20).empty());
    for (const auto& [index, kind] : std::vector<std::pair<uint32_t, uint32_t>>{{0, 0}, {1, 0}, {0, 3}, {0, 5}})
        EXPECT_TRUE(r.StoredCompanion(20, index, kind).empty()) << index << " " << kind;
    EXPECT_FALSE(r.StoredCompanion(22, 0, 0).empty());
    EXPECT_FALSE(r.StoredCompanion(2, 0, 0).empty());
    ASSERT_EQ(r.tr.RollbackToSavepoint(sp), api::OK);
    for (const auto& [index, kind] : std::vector<std::pair<uint32_t, uint32_t>>{{0, 0}, {1, 0}, {0, 3}, {0, 5}})
        EXPECT_FALSE(r.StoredCompanion(20, index, kind).empty()) << index << " " << kind;
    EXPECT_FALSE(r.Stored(20).empty());
}

} // namespace

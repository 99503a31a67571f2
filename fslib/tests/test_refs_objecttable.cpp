// The object table: values of both forms and both long layouts, the real
// object-table page read through a B+ table (alone and as both copies of a
// failover table), rows written and read back over in-memory copies, the
// secondary table, reservations and the redo log's sequence pairs.
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>
#include <gtest/gtest.h>
#include "api/byteorder.h"
#include "core/memmgr.h"
#include "fslib/refsallocator.h"
#include "fslib/refsbplus.h"
#include "fslib/refscomposite.h"
#include "fslib/refsfailover.h"
#include "fslib/refsobjecttable.h"
#include "fslib/refsschema.h"
#include "fslib/refsstatus.h"
#include "imagedevice.h"
#include "refs_alloc_rig.h"
#include "refs_volume_fixture.h"
#include "wholefile.h"

namespace {

using namespace VORN;
using refstest::DamagedTable;
using Bytes = std::vector<uint8_t>;

// One node is four clusters of 4096 bytes, which is why pages, references and reservations in
// these tests come in fours.
constexpr uint32_t kNode = 16384;
using refstest::kVolumeSignature;
constexpr const char* kPage = "refsfor-refs_v314_object_table_0x600.bin";

// Callers compare the size of the result with kNode and skip their test when it differs, so a
// missing fixture does not count as a failure.
Bytes Fixture(const char* name) {
    return testsupport::ReadWhole<Bytes>(std::string(BC_FIXTURES_DIR) + "/refs/" + name);
}

// A page reference at cluster `at` with one CRC-64 value.
Bytes Reference(uint64_t at, uint64_t crc) {
    // The four cluster addresses fill bytes 0 to 31. The checksum part starts at 32: its type at
    // 34, at 35 the distance to the values, so 32 + 8 = 40, and their length in bytes at 36. With
    // one 8-byte value the reference is 48 bytes long.
    Bytes r(48, 0);
    for (int i = 0; i < 4; ++i) api::PutLe64(r.data() + 8 * i, at + i);
    r[32 + 2] = REFS_CHECKSUM_CRC64;
    r[32 + 3] = 8;
    api::PutLe32(r.data() + 36, 8);
    api::PutLe64(r.data() + 40, crc);
    return r;
}

const RefsChecksumVolume kChecksum{12, 14, 2};

TEST(RefsObjectValue, FormsRoundTripAndSizes) {
    // The size is 240 + n rounded up to a multiple of 8: 1 gives 241 and so 248, 8 still gives
    // 248, 9 gives 256.
    for (auto [n, size] : {std::pair{0u, 240u}, {1u, 248u}, {8u, 248u}, {9u, 256u}, {512u, 752u}})
        EXPECT_EQ(RefsObjectValueSize(n), size) << n;
    const Bytes ref = Reference(0x13A00, 0x3F1C7F8CACD27211);
    const Bytes data = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    struct Case {
        const char* name;
        Bytes value;
        bool longForm;
        uint64_t kept;
        Bytes data;
    } cases[] = {
        {"short: a bare reference", ref, false, 0, {}},
        {"long without data", {}, true, 0x100000007, {}},
        {"long with data", {}, true, 42, data},
    };
    // Taken by reference because the long-form values are built into the case itself. The short
    // form needs no building, its value being the reference as it stands.
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.longForm) {
            // The 0xEE fill makes bytes the builder leaves unwritten visible. The check of the
            // last 8 bytes relies on it: they must have been cleared, not merely left alone.
            c.value.assign(RefsObjectValueSize(uint32_t(c.data.size())), 0xEE);
            ASSERT_EQ(RefsBuildObjectValue(ref.data(), uint32_t(ref.size()), c.kept, c.data.data(),
                                           uint32_t(c.data.size()), c.value.data()),
                      api::OK);
            EXPECT_EQ(c.value[0], 2);
            EXPECT_EQ(api::GetLe32(c.value.data() + 8), 24u);
            EXPECT_EQ(api::GetLe32(c.value.data() + 12), 48u);
            // Data starts at 200 whatever the reference's length: 32 bytes in front plus the 168 a
            // root reference may take. A reference can thus grow later without moving the data.
            // The real page packs it tighter, at 80.
            EXPECT_EQ(api::GetLe32(c.value.data() + 16), 200u);
            EXPECT_EQ(api::GetLe64(c.value.data() + c.value.size() - 8), 0u);
        }
        RefsObjectValue v;
        // Parsing copies nothing: reference and data point into the value, so the value has to
        // outlive v.
        ASSERT_EQ(RefsParseObjectValue(&kChecksum, c.value.data(), uint32_t(c.value.size()), &v), api::OK);
        EXPECT_EQ(v.longForm, c.longForm);
        EXPECT_EQ(Bytes(v.reference, v.reference + v.referenceLength), ref);
        EXPECT_EQ(v.kept, c.kept);
        EXPECT_EQ(Bytes(v.data, v.data + v.dataLength), c.data);
    }
    // The buffer is larger than the length passed, so the refusal is about the length alone: 169
    // is one more than the 168 bytes reserved for a reference.
    Bytes tooLong(200, 0);
    Bytes out(RefsObjectValueSize(0));
    EXPECT_EQ(RefsBuildObjectValue(tooLong.data(), 169, 0, nullptr, 0, out.data()), api::ERR_INVALIDARG);
}

TEST(RefsObjectValue, HostileValuesAreRefused) {
    // The real layout: {2, 24, 48, 80, n, kept, 48-byte reference, data}.
    Bytes base(88, 0);
    base[0] = 2;
    api::PutLe32(base.data() + 8, 24);
    api::PutLe32(base.data() + 12, 48);
    api::PutLe32(base.data() + 16, 80);
    api::PutLe32(base.data() + 20, 8);
    const Bytes ref = Reference(0x100, 7);
    std::copy(ref.begin(), ref.end(), base.begin() + 32);
    RefsObjectValue v;
    // The unchanged row must parse first. Otherwise the cases below could be refused for some
    // reason other than the field they patch.
    ASSERT_EQ(RefsParseObjectValue(&kChecksum, base.data(), 88, &v), api::OK);
    EXPECT_EQ(v.data - base.data(), 80);
    // Each case writes value at byte at of the sound row. A kept value at 81 ends at 89, past the
    // 88 bytes, and so do 9 bytes of data from 80. An offset of 0xFFFFFFF8 plus 8 becomes 0 in
    // 32-bit arithmetic, so a bound check must not add in that width. Offsets from 32 on fall in
    // the reference: 66 is its checksum type and 68 the length of its values. Data at 64 leaves
    // the reference 32 bytes.
    struct Case {
        const char* name;
        uint32_t at, value;
        bool wide;
    } cases[] = {
        {"kept value past the row", 8, 81, false},
        {"kept offset huge", 8, 0xFFFFFFF8, false},
        {"data past the row", 20, 9, false},
        {"data offset wraps", 16, 0xFFFFFFF0, false},
        {"checksum values past the reference", 68, 16, false},
        {"checksum values beyond four clusters' worth", 68, 0, true},
        {"no clusters", 32, 0, false},
        {"checksum type 3", 66, 0x0803, false},
        {"reference cut by the data", 16, 64, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes b = base;
        if (c.wide) {
            // A reference with 16 value bytes: more than four clusters need.
            b.resize(96 + 8);
            // Moving the data to 96 gives the reference 64 bytes, of which 40 + 16 = 56 are used.
            // All bounds hold, so the refusal can come just from the number of checksum bytes.
            api::PutLe32(b.data() + 16, 96);
            api::PutLe32(b.data() + 68, 16);
        } else if (c.at == 66) {
            // Written as 16 bits because a 32-bit write at 66 would also clear the low half of the
            // length at 68, and the case would no longer test the type alone.
            api::PutLe16(b.data() + 66, uint16_t(c.value));
        } else {
            api::PutLe32(b.data() + c.at, c.value);
        }
        EXPECT_EQ(RefsParseObjectValue(&kChecksum, b.data(), uint32_t(b.size()), &v), api::ERR_INCONSISTENT);
    }
    // A short value must be a whole reference.
    EXPECT_EQ(RefsParseObjectValue(&kChecksum, ref.data(), 39, &v), api::ERR_INCONSISTENT);
    // Its values fit the 42 bytes, but the reference's padded size (48) does
    // not: a reader would copy past the value (a fuzzer's find).
    Bytes shortRef(42, 0);
    // The values end at 40 + 2 = 42, exactly the size of the row, while rounding up to 8 gives 48.
    // The same bytes in a row of 48 are accepted below, so it is the missing padding that is
    // refused.
    api::PutLe64(shortRef.data(), 0x2B420125);
    shortRef[34] = 1;
    shortRef[35] = 8;
    api::PutLe32(shortRef.data() + 36, 2);
    EXPECT_EQ(RefsParseObjectValue(&kChecksum, shortRef.data(), 42, &v), api::ERR_INCONSISTENT);
    shortRef.resize(48);
    EXPECT_EQ(RefsParseObjectValue(&kChecksum, shortRef.data(), 48, &v), api::OK);
    EXPECT_EQ(v.referenceLength, 48u);
}

TEST(RefsObjectValue, BlankRootReference) {
    const uint64_t addresses[4] = {0x40, 0x41, 0x42, 0x43};
    // Filled with 0xEE so that the 128 zero bytes checked below are known to have been written.
    // The whole buffer is 40 + 128 = 168 bytes.
    Bytes out(REFS_ROOT_REFERENCE_MAX, 0xEE);
    ASSERT_EQ(RefsBlankRootReference(&kChecksum, REFS_CHECKSUM_CRC64, addresses, 4, out.data()), api::OK);
    EXPECT_EQ(api::GetLe64(out.data() + 24), 0x43u);
    EXPECT_EQ(out[34], REFS_CHECKSUM_CRC64);
    EXPECT_EQ(out[35], 8);
    EXPECT_EQ(api::GetLe32(out.data() + 36), 8u);   // one CRC-64 per 16 KiB node
    EXPECT_EQ(Bytes(out.begin() + 40, out.end()), Bytes(128, 0));
    // The buffer is reused, so the length must be rewritten: four clusters with 4 bytes each make
    // 16, where the CRC-64 of the whole node took 8.
    EXPECT_EQ(RefsBlankRootReference(&kChecksum, REFS_CHECKSUM_CRC32C, addresses, 4, out.data()), api::OK);
    EXPECT_EQ(api::GetLe32(out.data() + 36), 16u);  // one CRC-32C per cluster
    // A root reference needs a checksum type and at least one cluster. Without either, the call is
    // refused as a wrong argument.
    EXPECT_EQ(RefsBlankRootReference(&kChecksum, 0, addresses, 4, out.data()), api::ERR_INVALIDARG);
    EXPECT_EQ(RefsBlankRootReference(&kChecksum, 2, addresses, 0, out.data()), api::ERR_INVALIDARG);
}

// Pairs are ordered by the first word, and the second counts just when the first is equal. So {4,
// 100} is behind {5, 9} despite its larger second word, and {6, 0} is ahead of it.
TEST(RefsObjectValue, SequencePairsOnlyAdvance) {
    struct Case {
        uint64_t next[2];
        api::status_t answer;
    } cases[] = {
        {{5, 9}, REFS_INVALID_PARAMETER},   // equal
        {{5, 8}, REFS_INVALID_PARAMETER},
        {{4, 100}, REFS_INVALID_PARAMETER},
        {{5, 10}, api::OK},
        {{6, 0}, api::OK},
    };
    for (const Case& c : cases) {
        uint64_t current[2] = {5, 9};
        EXPECT_EQ(RefsAdvanceLsn(current, c.next), c.answer) << c.next[0] << "," << c.next[1];
        // A refused pair must leave both words as they were, so that a caller never sees a mix of
        // the old pair and the new one.
        const bool taken = c.answer == api::OK;
        EXPECT_EQ(current[0], taken ? c.next[0] : 5u);
        EXPECT_EQ(current[1], taken ? c.next[1] : 9u);
    }
}

struct RefsObjectTable : refstest::VolumeFixture {
    void SetUp() override {
        // Copies start at cluster 40 of the 64, clear of the page at 8 to 11, the zeroed clusters
        // at 20 to 23 and the range that RootClusters hands out.
        host.next = 40;
        ASSERT_NO_FATAL_FAILURE(SetUpVolume(64));
    }
    void TearDown() override {
        // The object table still uses the fixture's memory manager, cache and volume, so it has to
        // go before the volume is torn down.
        objects.reset();
        TearDownVolume();
    }
    // The real page at clusters 8-11 (virtual addresses of its header); a
    // B+ table over a composite that holds a reference to it (a reference
    // to zeroed clusters 20-23 with the same checksum when `damaged`).
    CmsBPlusTable* PageTable(const Bytes& page, bool damaged, CmsCowRootComposite** made = nullptr) {
        // The page knows its own virtual addresses. Mapping them to clusters 8 to 11 lets a
        // reference name the real addresses while the device holds the bytes elsewhere.
        RefsBlockHeader h;
        EXPECT_TRUE(RefsReadBlockHeader(page.data(), kNode, &h));
        RefsNodeLocation where{};
        for (int i = 0; i < 4; ++i) {
            where.addresses[i] = h.addresses[i];
            host.map[h.addresses[i]] = 8 + i;
        }
        where.clusters = 4;
        std::copy(page.begin(), page.end(), dev->Memory().begin() + 8 * 4096);
        // The buffer is made large enough first and then cut to the length RefsMakePageReference
        // returns.
        Bytes ref(104, 0);
        ref.resize(RefsMakePageReference(&volume, where, page.data(), REFS_CHECKSUM_CRC64, ref.data()));
        if (damaged)
            for (int i = 0; i < 4; ++i) api::PutLe64(ref.data() + 8 * i, 20 + i);
        // For a damaged table the addresses were changed after the checksum had been computed. The
        // reference therefore still carries the real page's checksum while pointing at zeros,
        // which makes the read fail.
        auto* composite = CmsCompositeBase::New<CmsCowRootComposite>(&mm, &volume, cache.get(), &host, ref.data(),
                                                                     uint32_t(ref.size()), 4u);
        auto* t = CmsTable::New<CmsBPlusTable>(&mm, schemas.Find(REFS_OBJECT_TABLE_SCHEMA), composite, false);
        // The pointer is lent, not given: the reference held here is dropped next, and the table's
        // own keeps the composite alive. It must not be used once the table is released.
        if (made) *made = composite;
        composite->Release();
        return t;
    }
    // The table works on the fixture's space member, so tests can set the free pool and read the
    // counters from outside.
    std::unique_ptr<CmsObjectTable> NewObjects() {
        return std::make_unique<CmsObjectTable>(&mm, &space, &volume.checksum, 4u);
    }
    // The store whose new roots come from allocator.
    CmsStoreTables Store(CmsAllocatorBase* allocator, uint8_t checksum = REFS_CHECKSUM_CRC64) {
        // A store with a null allocator can still open tables from references. Making tables
        // afresh needs one and is refused without it.
        return {&mm, &volume, cache.get(), &host, &schemas, &policy, allocator, checksum};
    }
    // A new object table made afresh (both copies) through store.
    api::status_t OpenAfresh(const CmsStoreTables& store) {
        // Mode 0 asks for new roots, so there are no references to pass. Mode 1, used elsewhere,
        // opens from them.
        const uint8_t* none[2] = {nullptr, nullptr};
        const uint32_t noLengths[2] = {0, 0};
        // The member is set before Open runs, so after a failure a test can still look at what the
        // object holds.
        objects = NewObjects();
        return objects->Open(tr.get(), store, 0, none, noLengths, kIds);
    }
    static constexpr uint64_t kIds[2] = {2, 2};

    refstest::MapHost host; // copies on write from cluster 40
    CmsSpaceReserve space;
    CmsCopyPolicy policy{REFS_VOLUME_MAY_DROP, false};
    std::unique_ptr<CmsObjectTable> objects;
};

TEST_F(RefsObjectTable, RealPageAnswersLookups) {
    const Bytes page = Fixture(kPage);
    if (page.size() != kNode) GTEST_SKIP() << "the ReFS page fixtures are missing";
    // Alone, and as both copies of a failover table whose second copy's
    // root cannot be read (dropped at open).
    for (bool failover : {false, true}) {
        SCOPED_TRACE(failover ? "failover" : "alone");
        // The table is handed to Attach below, which takes it over. That is why the loop resets
        // objects and releases no table itself.
        CmsTable* table = PageTable(page, false);
        if (failover) {
            auto* f = CmsTable::New<CmsFailoverBPlusTable>(&mm, table, PageTable(page, true), 2, 2, &policy,
                                                          uint32_t(REFS_TABLE_DAMAGED));
            ASSERT_EQ(f->OpenCopies(tr.get(), 1), api::OK);
            // The unreadable copy does not fail the open. It is flagged as dropped, and lookups
            // are served by the first copy.
            EXPECT_TRUE(f->Second()->flags & REFS_TABLE_DROPPED);
            EXPECT_EQ(f->Current(), f->First());
            table = f;
        } else {
            uint8_t identity[16] = {};
            identity[8] = 2;
            ASSERT_EQ(table->Open(tr.get(), nullptr, identity, 1), api::OK);
        }
        objects = NewObjects();
        ASSERT_EQ(objects->Attach(tr.get(), table, nullptr, false), api::OK);
        // The first row is (0, 7): not one of the table's own ids.
        EXPECT_EQ(objects->Id()[0], 0u);
        EXPECT_EQ(objects->Id()[1], 0u);

        const uint64_t dir[2] = {0, 0x600};
        // The buffer must hold the largest root reference, since Lookup is not told its size. The
        // real length comes back in refLength, 48 here.
        uint8_t ref[REFS_ROOT_REFERENCE_MAX];
        uint32_t refLength = 0, dataLength = 0;
        uint64_t kept = 0;
        uint8_t* data = nullptr;
        // Data is allocated for the caller from the table's memory manager, so the test frees it
        // through mm.
        ASSERT_EQ(objects->Lookup(tr.get(), dir, ref, &refLength, &kept, &data, &dataLength), api::OK);
        EXPECT_EQ(refLength, 48u);
        for (uint64_t i = 0; i < 4; ++i) EXPECT_EQ(api::GetLe64(ref + 8 * i), 0x13A00 + i);
        EXPECT_EQ(ref[34], 2);
        EXPECT_EQ(api::GetLe32(ref + 36), 8u);
        EXPECT_EQ(api::GetLe64(ref + 40), 0x3F1C7F8CACD27211u);
        EXPECT_EQ(kept, 0x100000007u);
        ASSERT_EQ(dataLength, 8u);
        ASSERT_NE(data, nullptr);
        EXPECT_EQ(api::GetLe64(data), 1u);
        mm.Free(data);

        // These are the ids of the page's twelve rows, the same number the cursor has to count
        // below.
        for (uint64_t id : {7, 8, 9, 0xA, 0xD, 0x500, 0x501, 0x520, 0x530, 0x540, 0x541, 0x600}) {
            const uint64_t key[2] = {0, id};
            bool found = false;
            ASSERT_EQ(objects->Contains(tr.get(), key, &kept, &found), api::OK);
            EXPECT_TRUE(found) << id;
            uint64_t word = 0;
            // The first word of the value is 2, the mark of the long form, as the builder writes
            // it too.
            ASSERT_EQ(CmsObjectTable::ReadValueWord(table, tr.get(), key, &word), api::OK);
            EXPECT_EQ(word, 2u);
            // Every row is of the long form; only 0x520 and 0x600 keep table data.
            uint32_t n = 99, refBytes = 0;
            uint8_t* d = nullptr;
            // Outputs that are not wanted may be null: the reference bytes are skipped here, yet
            // their length is still delivered. The count starts at 99 so that a 0 has to come from
            // the lookup.
            ASSERT_EQ(objects->Lookup(tr.get(), key, nullptr, &refBytes, nullptr, &d, &n), api::OK);
            EXPECT_EQ(n, id == 0x520 || id == 0x600 ? 8u : 0u) << id;
            EXPECT_EQ(refBytes, 48u);
            if (d) mm.Free(d);
        }
        // A cursor over the table delivers every row in order.
        {
            auto* cur = CmsTableCursor::New<CmsMatchAllCursor>(&mm);
            // Sixteen zero bytes sort before the first row, (0, 7), so the walk begins at the
            // front. The cursor keeps a pointer to them, so they must live as long as the walk.
            const Bytes low(16, 0);
            cur->table = table;
            cur->schema = table->schema;
            cur->start = {16, low.data()};
            CmsRowBuffer* out = tr->AllocRowBuffer();
            uint32_t seen = 0;
            uint64_t last = 0;
            // The first read takes its position from the cursor's start key. The later ones add
            // REFS_READ_CONTINUE, without which they would not move on from the row before.
            constexpr uint32_t kNext = REFS_READ_FORWARD | REFS_READ_CONTINUE;
            api::status_t st = table->ReadNext(tr.get(), cur, REFS_READ_FORWARD, out, false);
            for (; st == api::OK; st = table->ReadNext(tr.get(), cur, kNext, out, false)) {
                const uint64_t id = api::GetLe64(out->View().key + 8);
                // Strictly greater, so a row delivered twice fails as well as one out of order.
                // The id is the second word of the key, as the first is 0 in these rows.
                EXPECT_GT(id, last);
                last = id;
                ++seen;
            }
            EXPECT_EQ(st, REFS_END_OF_WALK);
            EXPECT_EQ(seen, 12u);
            EXPECT_EQ(last, 0x600u);
            tr->FreeRowBuffer(out);
            // The cursor is closed while it still exists, then destroyed by hand and its memory
            // returned, because it was built in memory taken from mm.
            table->CloseCursor(tr.get(), cur);
            cur->~CmsMatchAllCursor();
            mm.Free(cur);
        }
        const uint64_t absent[2] = {0, 0x601};
        // Starts as true, so Contains has to write the answer for an absent row too and not just
        // leave the flag alone.
        bool found = true;
        ASSERT_EQ(objects->Contains(tr.get(), absent, &kept, &found), api::OK);
        EXPECT_FALSE(found);
        EXPECT_EQ(objects->Lookup(tr.get(), absent, nullptr, nullptr, nullptr, nullptr, nullptr), REFS_NOT_FOUND);

        // Reservations: one node of 4 clusters per copy in service or not,
        // root level 0; each makes room for one more rewrite than the last.
        space = {};
        space.freeClusters = 100;
        // A dropped copy still counts, so the failover table needs 2 x 4 = 8 clusters for one
        // rewrite. Two reservations then take 16 of the 100 and leave 84.
        const uint64_t perRewrite = failover ? 8 : 4;
        ASSERT_EQ(objects->ReserveRowUpdate(tr.get()), api::OK);
        EXPECT_EQ(space.rowUpdates, perRewrite);
        ASSERT_EQ(objects->ReserveRowUpdate(tr.get()), api::OK);
        EXPECT_EQ(space.rowUpdates, 2 * perRewrite);
        EXPECT_EQ(space.freeClusters, 100 - 2 * perRewrite);
        EXPECT_EQ(space.reservedClusters, 2 * perRewrite);
        EXPECT_EQ(space.reservations, 2u);
        EXPECT_EQ(objects->ReservedRows(), 2u);
        objects.reset();
        (void)tr->End();
    }
}

TEST_F(RefsObjectTable, CowRootReadForUpdate) {
    Bytes page = Fixture(kPage);
    if (page.size() != kNode) GTEST_SKIP() << "the ReFS page fixtures are missing";
    // A root whose child checksum kind is still 0.
    api::PutLe16(page.data() + REFS_HEADER_SIZE + 20, 0);
    CmsCowRootComposite* composite = nullptr;
    // The kind was cleared before this call, so the reference's checksum is computed over the
    // changed page and the root still reads without error.
    CmsBPlusTable* table = PageTable(page, false, &composite);
    objects = NewObjects();
    const uint8_t* schema = schemas.Find(REFS_OBJECT_TABLE_SCHEMA);
    // The object table is built on two empty in-memory tables, as all it has to do here is count
    // reservations for the composite.
    auto* copies = CmsTable::New<CmsFailoverBPlusTable>(&mm, CmsTable::New<DamagedTable>(&mm, schema),
                                                        CmsTable::New<DamagedTable>(&mm, schema), 2, 3, &policy, 64u);
    ASSERT_EQ(objects->Attach(tr.get(), copies, nullptr, true), api::OK);
    // From here on a root taken for update reserves its row rewrite in this object table.
    composite->SetObjectTable(objects.get());
    EXPECT_EQ(composite->flags, REFS_COMPOSITE_COW_ROOT);
    EXPECT_EQ(composite->RootAddress(), 0x10804u);
    const RefsNodeRequest request{table, {0, 2}, 3, 0xF9, 0};
    // Reads the root and reports its child checksum kind. The kind is stored on success alone, and
    // the node reference is released either way, so a failed read leaves no node held.
    auto read = [&](bool forUpdate, uint16_t* kind) {
        CmsNodeRef r{};
        uint8_t* data = nullptr;
        const api::status_t st = composite->ReadRoot(tr.get(), request, forUpdate, &r.node, &data);
        if (!st) *kind = api::GetLe16(data + REFS_HEADER_SIZE + 20);
        tr->ReleaseNodeRef(&r);
        return st;
    };
    uint16_t kind = 9;
    EXPECT_FALSE(composite->RootRead());
    ASSERT_EQ(read(false, &kind), api::OK);
    EXPECT_TRUE(composite->RootRead());
    EXPECT_EQ(kind, 0);
    // A plain read changes no page, so nothing is reserved for it.
    EXPECT_EQ(objects->ReservedRows(), 0u);
    // Taken for update: the rewrite is reserved once, the kind becomes 2.
    ASSERT_EQ(read(true, &kind), api::OK);
    EXPECT_EQ(kind, 2);
    // The composite remembers through REFS_COMPOSITE_ROW_RESERVED that its rewrite is already paid
    // for. A second read for update therefore leaves the count at 1.
    ASSERT_EQ(read(true, &kind), api::OK);
    EXPECT_EQ(objects->ReservedRows(), 1u);
    EXPECT_TRUE(composite->flags & REFS_COMPOSITE_ROW_RESERVED);
    // Writing the table spends the reservation, so the mark is dropped and the next read for
    // update has to reserve again, which takes the count to 2.
    composite->TableWritten();
    ASSERT_EQ(read(true, &kind), api::OK);
    EXPECT_EQ(objects->ReservedRows(), 2u);
    // A damaged table is read, never taken for update.
    table->flags |= 0x200000;
    EXPECT_EQ(read(true, &kind), REFS_NODE_UNREADABLE);
    EXPECT_EQ(read(false, &kind), api::OK);
    // The table's nodes are given back to the cache through the transaction before the table
    // itself goes.
    table->ReleaseCachedNodes(tr.get());
    table->Release();

    // A root not yet written: its reference has room for 128 checksum bytes.
    const uint64_t addresses[4] = {50, 51, 52, 53};
    uint8_t blank[REFS_ROOT_REFERENCE_MAX];
    ASSERT_EQ(RefsBlankRootReference(&volume.checksum, REFS_CHECKSUM_CRC64, addresses, 4, blank), api::OK);
    auto* fresh = CmsCompositeBase::New<CmsCowRootComposite>(&mm, &volume, cache.get(), &host, blank,
                                                             uint32_t(sizeof(blank)), 4u);
    // An unwritten root reports the full 168 bytes, not the 48 that its one CRC-64 would take, so
    // the room behind the value is kept.
    EXPECT_EQ(fresh->ReferenceLength(), REFS_ROOT_REFERENCE_MAX);
    EXPECT_EQ(Bytes(fresh->Reference(), fresh->Reference() + REFS_ROOT_REFERENCE_MAX),
              Bytes(blank, blank + REFS_ROOT_REFERENCE_MAX));
    EXPECT_EQ(fresh->RootAddress(), 50u);
    fresh->Release();
}

TEST_F(RefsObjectTable, OpenedFromTheCheckpointReferences) {
    const Bytes page = Fixture(kPage);
    if (page.size() != kNode) GTEST_SKIP() << "the ReFS page fixtures are missing";
    // The references the two table builders would read from the checkpoint:
    // taken from composites over the real page (the second over zeroed clusters).
    CmsCowRootComposite* good = nullptr;
    CmsCowRootComposite* bad = nullptr;
    CmsBPlusTable* a = PageTable(page, false, &good);
    CmsBPlusTable* b = PageTable(page, true, &bad);
    // The references are copied out because they belong to the composites, which end with the two
    // tables released below.
    const Bytes goodRef(good->Reference(), good->Reference() + good->ReferenceLength());
    const Bytes badRef(bad->Reference(), bad->Reference() + bad->ReferenceLength());
    a->Release();
    b->Release();
    // No allocator, so the case that asks for new roots has to be refused even though sound
    // references are at hand.
    const CmsStoreTables store = Store(nullptr);
    // Mode 1 opens from the two references, mode 0 makes new roots. The lookup status applies to
    // the cases whose open succeeds.
    struct Case {
        const char* name;
        const Bytes* first;
        const Bytes* second;
        uint32_t mode;
        api::status_t open, lookup;
    } cases[] = {
        {"both copies sound", &goodRef, &goodRef, 1, api::OK, api::OK},
        {"first copy unreadable", &badRef, &goodRef, 1, api::OK, api::OK},
        {"both unreadable: the first row cannot be read", &badRef, &badRef, 1, REFS_NO_GOOD_COPY, api::OK},
        {"made afresh needs the global allocator", &goodRef, &goodRef, 0, api::ERR_NOTSUPPORTED, api::OK},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        objects = NewObjects();
        const uint8_t* refs[2] = {c.first->data(), c.second->data()};
        const uint32_t lengths[2] = {uint32_t(c.first->size()), uint32_t(c.second->size())};
        ASSERT_EQ(objects->Open(tr.get(), store, c.mode, refs, lengths, kIds), c.open);
        // Holds after success and failure alike: an open, even a refused one, may leave no undo
        // record in the transaction.
        EXPECT_EQ(tr->UndoHead(), nullptr);
        if (c.open) {
            // A failed open must not leave a half-built table behind.
            EXPECT_EQ(objects->Table(), nullptr);
            continue;
        }
        const uint64_t dir[2] = {0, 0x600};
        uint64_t kept = 0;
        // The row has to be found even when the first copy is the unreadable one, which shows that
        // the second then serves the read.
        EXPECT_EQ(objects->Lookup(tr.get(), dir, nullptr, nullptr, &kept, nullptr, nullptr), c.lookup);
        if (!c.lookup) {
            EXPECT_EQ(kept, 0x100000007u);
        }
        auto* f = static_cast<CmsFailoverBPlusTable*>(objects->Table());
        EXPECT_EQ(f->First()->flags & REFS_TABLE_SYSTEM_COPY, REFS_TABLE_SYSTEM_COPY);
        EXPECT_EQ(f->Word(), REFS_TABLE_DAMAGED);
        // Marking the failover table dirty must list both copies. They are taken off the list
        // again by hand, since nothing is written here and a copy must not be released while it is
        // still listed.
        ASSERT_EQ(f->MarkDirty(tr.get()), api::OK);
        for (CmsTable* copy : {f->First(), f->Second()}) {
            auto* bplus = static_cast<CmsBPlusTable*>(copy);
            EXPECT_TRUE(bplus->Listed());
            bplus->UnlistAll();
        }
        // Nodes are released while the transaction that holds them is still in use, and the
        // transaction ends after that.
        f->ReleaseCachedNodes(tr.get());
        (void)tr->End();
    }
    objects = NewObjects();
    EXPECT_EQ(objects->OpenSecondary(tr.get(), store, 0, goodRef.data(), uint32_t(goodRef.size()), 3),
              api::ERR_NOTSUPPORTED);
    EXPECT_EQ(objects->Secondary(), nullptr);
}

// A physical allocator over an in-memory region table whose free clusters
// are [first, first + count) of the test device.
struct RootClusters {
    // The region is created within the caller's transaction. Tests commit right after this, or the
    // next rollback would take the region away again.
    RootClusters(api::IMemoryManager* mm, CmsTrCtx* tr, uint64_t first, uint64_t count) {
        volume.clusters = 64;
        rows = refstest::NewRegionTable(mm);
        allocator = CmsReferenced::New<CmsAllocatorBase>(mm, &volume, nullptr, true, false, 64u, 1u);
        EXPECT_EQ(allocator->Open(tr, rows, 34, true), api::OK);
        EXPECT_EQ(allocator->CreateRegion(tr, {first, count}, REFS_REGION_BITMAP, 0, nullptr), api::OK);
    }
    ~RootClusters() {
        // The allocator goes first because it was opened over rows. Both are released here, while
        // volume, whose address the allocator was given, still exists.
        allocator->Release();
        rows->Release();
    }
    // Asks about a single cluster at a time, so a test can tell exactly which of a root's four
    // clusters are taken.
    bool Used(CmsTrCtx* tr, uint64_t cluster) {
        bool used = false;
        EXPECT_EQ(allocator->IsAllocated(tr, {cluster, 1}, &used), api::OK);
        return used;
    }
    RefsAllocVolume volume;
    DamagedTable* rows;
    CmsAllocatorBase* allocator;
};

// A table made afresh: each copy and the secondary table get a root of
// their own at clusters of the allocator, empty, id 1280. Rows inserted
// over both copies are written back and read again from the device alone,
// through a table opened from the written references.
TEST_F(RefsObjectTable, MadeAfreshWrittenAndOpenedAgain) {
    // Clusters 20 to 39 give room for five roots of four clusters, and three are needed.
    RootClusters clusters(&mm, tr.get(), 20, 20);
    ASSERT_EQ(tr->Commit(), api::OK);
    const CmsStoreTables store = Store(clusters.allocator);
    ASSERT_EQ(OpenAfresh(store), api::OK);
    // The secondary table is opened on its own call, with mode 0 and no reference, so it gets a
    // new root in the same way as the copies.
    ASSERT_EQ(objects->OpenSecondary(tr.get(), store, 0, nullptr, 0, 3), api::OK);
    // A new table takes the fixed id because it has no first row to take one from. Compare the
    // reopened table below, whose id is that of its first row.
    EXPECT_EQ(objects->Id()[0], REFS_OBJECT_TABLE_ID);
    auto* f = static_cast<CmsFailoverBPlusTable*>(objects->Table());
    CmsBPlusTable* copies[3] = {static_cast<CmsBPlusTable*>(f->First()), static_cast<CmsBPlusTable*>(f->Second()),
                                static_cast<CmsBPlusTable*>(objects->Secondary())};
    uint64_t roots[3] = {};
    for (int i = 0; i < 3; ++i) {
        auto* composite = static_cast<CmsCowRootComposite*>(copies[i]->GetComposite());
        roots[i] = composite->RootAddress();
        // The roots are not yet written, so their references still have the full 168 bytes.
        EXPECT_EQ(composite->ReferenceLength(), REFS_ROOT_REFERENCE_MAX);
        EXPECT_EQ(copies[i]->RowCount(), 0u);
        // All four clusters of a root must be taken, not just the first, which is the one
        // RootAddress answers.
        for (uint64_t c = roots[i]; c < roots[i] + 4; ++c) EXPECT_TRUE(clusters.Used(tr.get(), c)) << c;
    }
    EXPECT_EQ(copies[0]->flags & REFS_TABLE_SYSTEM_COPY, REFS_TABLE_SYSTEM_COPY);
    EXPECT_NE(roots[0], roots[1]);
    EXPECT_NE(roots[1], roots[2]);
    EXPECT_NE(roots[0], roots[2]);
    const uint64_t absent[2] = {0, 0x600};
    EXPECT_EQ(objects->Lookup(tr.get(), absent, nullptr, nullptr, nullptr, nullptr, nullptr), REFS_NOT_FOUND);

    // Rows of a model, long form, some with table data.
    struct Stored {
        Bytes reference, data;
        uint64_t kept;
    };
    std::map<uint64_t, Stored> model;
    for (uint64_t n = 0; n < 12; ++n) {
        // The ids go up in steps of 3, from 0x600 to 0x621, which leaves gaps such as 0x601 for
        // the absent lookup later.
        const uint64_t id[2] = {0, 0x600 + n * 3};
        // Data grows by 7 bytes a row, from none to 77, so the rows cover empty data as well as
        // lengths that need padding to 8.
        Stored s{Reference(0x1000 + n * 4, 0xC0DE0000 + n), Bytes(n * 7, uint8_t(n)), n * 11};
        ASSERT_EQ(objects->InsertRow(tr.get(), id, s.reference.data(), uint32_t(s.reference.size()), &s.kept,
                                     s.data.data(), uint32_t(s.data.size()), nullptr),
                  api::OK);
        model[id[1]] = s;
    }
    // The rows are committed before the nodes are written, so the end of the transaction below
    // does not undo them.
    ASSERT_EQ(tr->Commit(), api::OK);
    Bytes written[3];
    uint32_t lengths[3] = {};
    for (int i = 0; i < 3; ++i) {
        written[i].assign(REFS_ROOT_REFERENCE_MAX, 0);
        uint32_t nodes = 0;
        // Writing yields a new reference with checksum and length, and that is all the second
        // table is opened from. One node a table is expected: the rows fit in the root, and the
        // empty secondary table has a root to write too.
        ASSERT_EQ(copies[i]->WriteDirtyNodes(tr.get(), written[i].data(), &lengths[i], &nodes), api::OK);
        EXPECT_EQ(nodes, 1u);
        // Cut from the 168-byte buffer to the length reported, as the references are passed on
        // together with these lengths.
        written[i].resize(lengths[i]);
    }
    f->ReleaseCachedNodes(tr.get());
    copies[2]->ReleaseCachedNodes(tr.get());
    (void)tr->End();
    // Done before clusters goes out of scope at the end of the test, and before the reopening, so
    // that no state of the first table can serve the reads below.
    objects.reset();

    // From the device alone: a fresh node cache.
    auto cache2 = std::make_unique<CmsNodeCache>(&volume);
    ASSERT_EQ(cache2->Init(), api::OK);
    auto tr2 = std::make_unique<CmsTrCtx>(&mm, &volume, cache2.get());
    const CmsStoreTables again{&mm, &volume, cache2.get(), &host, &schemas, &policy, nullptr, REFS_CHECKSUM_CRC64};
    const uint8_t* refs[2] = {written[0].data(), written[1].data()};
    auto reopened = NewObjects();
    ASSERT_EQ(reopened->Open(tr2.get(), again, 1, refs, lengths, kIds), api::OK);
    ASSERT_EQ(reopened->OpenSecondary(tr2.get(), again, 1, written[2].data(), lengths[2], 3), api::OK);
    // The id is now taken from the first row, since 0x600 is not below the table's own id of 1280.
    // It was 1280 itself while the table was new and empty.
    EXPECT_EQ(reopened->Id()[1], 0x600u);
    for (const auto& [second, s] : model) {
        SCOPED_TRACE(second);
        const uint64_t id[2] = {0, second};
        uint8_t ref[REFS_ROOT_REFERENCE_MAX];
        uint32_t refLength = 0, dataLength = 0;
        uint64_t kept = 0;
        uint8_t* data = nullptr;
        ASSERT_EQ(reopened->Lookup(tr2.get(), id, ref, &refLength, &kept, &data, &dataLength), api::OK);
        EXPECT_EQ(Bytes(ref, ref + refLength), s.reference);
        EXPECT_EQ(kept, s.kept);
        // The first row has no data, so the pointer may be null and the length 0, which builds an
        // empty vector.
        EXPECT_EQ(Bytes(data, data + dataLength), s.data);
        if (data) mm.Free(data);
    }
    const uint64_t between[2] = {0, 0x601};
    uint64_t kept = 9;
    // Both results start with values the lookup should not answer. 0x601 lies between the first
    // two rows, 0x600 and 0x603.
    bool found = true;
    ASSERT_EQ(reopened->Contains(tr2.get(), between, &kept, &found), api::OK);
    EXPECT_FALSE(found);
    // The second transaction and cache are closed down in the same order as the first: nodes
    // released, transaction ended, tables dropped, and then the transaction itself. The cache goes
    // last, as a local declared before it.
    reopened->Table()->ReleaseCachedNodes(tr2.get());
    reopened->Secondary()->ReleaseCachedNodes(tr2.get());
    (void)tr2->End();
    reopened.reset();
    tr2.reset();
}

// Making a table afresh that the allocator cannot serve whole (room for
// one copy's root only) fails and gives the first copy's clusters back.
TEST_F(RefsObjectTable, MadeAfreshWithoutRoomLeavesNothing) {
    // Four clusters serve the root of the first copy, and the second finds none left. The failure
    // thus comes after clusters have been taken, which is the case that needs undoing.
    RootClusters clusters(&mm, tr.get(), 20, 4);
    ASSERT_EQ(tr->Commit(), api::OK);
    EXPECT_EQ(OpenAfresh(Store(clusters.allocator)), REFS_DISK_FULL);
    EXPECT_EQ(objects->Table(), nullptr);
    // With no undo record left, giving the clusters back has been finished within Open and does
    // not wait for the transaction to end.
    EXPECT_EQ(tr->UndoHead(), nullptr);
    for (uint64_t c = 20; c < 24; ++c) EXPECT_FALSE(clusters.Used(tr.get(), c)) << c;
    // A store without a metadata checksum type the roots can carry.
    EXPECT_EQ(objects->OpenSecondary(tr.get(), Store(clusters.allocator, 0), 0, nullptr, 0, 3), api::ERR_INVALIDARG);
    // The four free clusters would have been enough for this one root, so the refusal comes from
    // checksum type 0, which RefsBlankRootReference rejects as well.
    EXPECT_EQ(objects->Secondary(), nullptr);
    for (uint64_t c = 20; c < 24; ++c) EXPECT_FALSE(clusters.Used(tr.get(), c)) << c;
}

// A rewrite reserved and spent in one transaction that then rolls back,
// whether the spend is the holder's root rewrite or a new row: the count
// comes back exactly (another holder's reservation and bit stay), and the
// clusters the reservation raised come back once.
// A refused reservation frees its undo record through the transaction's
// memory, where it came from, not the table's.
TEST_F(RefsObjectTable, SpentReservationRolledBackOnce) {
    RootClusters clusters(&mm, tr.get(), 20, 20);
    ASSERT_EQ(tr->Commit(), api::OK);
    core::TMemMgr own{nullptr, 0};
    // The table gets a memory manager other than the transaction's, so the statistics of the two
    // show whose memory a record came from and where it went back.
    objects = std::make_unique<CmsObjectTable>(&own, &space, &volume.checksum, 4u);
    const uint8_t* none[2] = {nullptr, nullptr};
    const uint32_t noLengths[2] = {0, 0};
    ASSERT_EQ(objects->Open(tr.get(), Store(clusters.allocator), 0, none, noLengths, kIds), api::OK);
    // The flag words of two holders. A reservation sets its bit in the holder's word, and a
    // rollback may clear just the one it set.
    uint32_t other = 0, mine = 0;
    // Refused (no pool, no check): the record goes back to the
    // transaction's memory manager; the table's own memory is untouched.
    api::MemoryStats ownBefore{}, ownAfter{};
    ASSERT_EQ(own.GetStats(&ownBefore), api::OK);
    api::MemoryStats trBefore{}, trAfter{};
    ASSERT_EQ(mm.GetStats(&trBefore), api::OK);
    // At this point the pool is empty and no check function is set, so there is nowhere to take
    // clusters from.
    EXPECT_EQ(objects->ReserveRowUpdate(tr.get(), {&mine, REFS_COMPOSITE_ROW_RESERVED, nullptr}), REFS_DISK_FULL);
    ASSERT_EQ(own.GetStats(&ownAfter), api::OK);
    ASSERT_EQ(mm.GetStats(&trAfter), api::OK);
    // A record freed through the wrong manager would raise this count. The byte count compared
    // next shows that the transaction's manager got its memory back.
    EXPECT_EQ(ownAfter.freeCount, ownBefore.freeCount);
    EXPECT_EQ(trAfter.currentBytes, trBefore.currentBytes);
    EXPECT_EQ(mine, 0u);
    EXPECT_EQ(objects->ReservedRows(), 0u);

    space.freeClusters = 100;
    // Reserved and then committed, so this one has to survive the rollbacks below. It is the 1 the
    // count returns to.
    ASSERT_EQ(objects->ReserveRowUpdate(tr.get(), {&other, REFS_COMPOSITE_ROW_RESERVED, nullptr}), api::OK);
    ASSERT_EQ(tr->Commit(), api::OK);
    // Spends that lower the count whoever holds the reservation: a root
    // row rewritten (no row: the table will not ask again) and a new row.
    const Bytes ref = Reference(0x200, 0x1234);
    const Bytes rootData(24, 0x5A);
    const uint64_t kept = 7;
    // The two spends are wrapped as functions of the row id, so that the loop can run the same
    // steps on both and repeat each one.
    struct Spend {
        const char* name;
        std::function<api::status_t(const uint64_t*)> run;
        api::status_t expected;
    };
    const Spend spends[] = {
        {"root row rewritten",
         [&](const uint64_t* id) { return objects->RecordRoot(tr.get(), id, ref.data(), uint32_t(ref.size())); },
         REFS_NOT_FOUND},
        {"row inserted",
         [&](const uint64_t* id) {
             return objects->InsertRow(tr.get(), id, ref.data(), uint32_t(ref.size()), &kept, rootData.data(),
                                       uint32_t(rootData.size()), nullptr);
         },
         api::OK},
    };
    uint64_t next = 0x650;
    for (const Spend& spend : spends) {
        SCOPED_TRACE(spend.name);
        // A copy of all counters. The rollback must bring back these values exactly, not just
        // lower the ones the reservation raised.
        const CmsSpaceReserve before = space;
        ASSERT_EQ(objects->ReserveRowUpdate(tr.get(), {&mine, REFS_COMPOSITE_ROW_RESERVED, nullptr}), api::OK);
        // Two now: the committed one of the other holder and the one just made.
        EXPECT_EQ(objects->ReservedRows(), 2u);
        EXPECT_GT(space.rowUpdates, before.rowUpdates);
        EXPECT_LT(space.freeClusters, before.freeClusters);
        const uint64_t id[2] = {0, next++};
        EXPECT_EQ(spend.run(id), spend.expected);
        EXPECT_EQ(objects->ReservedRows(), 1u);
        ASSERT_EQ(tr->End(), api::OK);
        // The rollback undoes both steps: the spend adds one and the reservation takes one away,
        // so 1 + 1 - 1 = 1. Undoing just one of them would give 2 or 0.
        EXPECT_EQ(objects->ReservedRows(), 1u);
        EXPECT_EQ(other, REFS_COMPOSITE_ROW_RESERVED);
        EXPECT_EQ(mine, 0u);
        EXPECT_EQ(space.rowUpdates, before.rowUpdates);
        // Returning the clusters for the spend as well as for the reservation would put the pool
        // above its earlier value.
        EXPECT_EQ(space.freeClusters, before.freeClusters);
        EXPECT_EQ(space.reservedClusters, before.reservedClusters);
        EXPECT_EQ(space.reservations, before.reservations);
        // A spend of a committed reservation rolled back holds it again.
        EXPECT_EQ(spend.run(id), spend.expected);
        // This spend used up the other holder's committed reservation. The same id could be
        // inserted again because the first insert was rolled back with its transaction.
        EXPECT_EQ(objects->ReservedRows(), 0u);
        ASSERT_EQ(tr->End(), api::OK);
        EXPECT_EQ(objects->ReservedRows(), 1u);
    }

    objects->Table()->ReleaseCachedNodes(tr.get());
    (void)tr->End();
    // The table's memory manager is a local of this test and ends with it, while objects is a
    // member that would live until TearDown. It has to be dropped here.
    objects.reset();
}

TEST_F(RefsObjectTable, ReservationsThroughTheVolumeCheck) {
    struct Check {
        // Takes the place of the volume behind the check: it gives a fixed answer and remembers
        // how many clusters it was asked for. A 0 in asked means that the check was not called.
        api::status_t answer;
        uint64_t asked = 0;
    };
    // The request is rounded up to nodes of 4, so 5 needed clusters become 8 and the pool drops
    // from 100 to 92. A counter that already covers the need takes nothing more. With reservations
    // outstanding, or 2 free where 4 are needed, the check decides, and then the pool is left as
    // it was.
    struct Case {
        const char* name;
        uint64_t free, outstanding, counter, needed;
        api::status_t check;
        api::status_t answer;
        uint64_t asked, counterAfter, freeAfter;
    } cases[] = {
        {"from the free pool, rounded to whole nodes", 100, 0, 0, 5, api::OK, api::OK, 0, 8, 92},
        {"already covered", 100, 0, 8, 8, api::OK, api::OK, 0, 8, 100},
        {"outstanding reservations go through the check", 100, 3, 0, 4, api::OK, api::OK, 4, 4, 100},
        {"a short pool goes through the check", 2, 0, 0, 4, api::OK, api::OK, 4, 4, 2},
        {"the check refuses", 2, 0, 0, 4, REFS_LOG_FULL, REFS_LOG_FULL, 4, 0, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Check check{c.check};
        CmsSpaceReserve s;
        s.freeClusters = c.free;
        s.outstanding = c.outstanding;
        s.context = &check;
        // The function captures nothing and gets its state through the context pointer, so check
        // must stay alive for the call.
        s.check = [](void* ctx, CmsTrCtx*, uint64_t clusters) {
            auto* k = static_cast<Check*>(ctx);
            k->asked = clusters;
            return k->answer;
        };
        uint64_t counter = c.counter;
        uint32_t holder = 0;
        EXPECT_EQ(RefsReserveClusters(&holder, tr.get(), c.needed, &counter, 4, &s), c.answer);
        EXPECT_EQ(check.asked, c.asked);
        EXPECT_EQ(counter, c.counterAfter);
        EXPECT_EQ(s.freeClusters, c.freeAfter);
        // The holder's count goes up with each granted request, even one that took no clusters
        // because the counter covered it. A refused request leaves it at 0.
        EXPECT_EQ(holder, c.answer ? 0u : 1u);
    }
}

TEST_F(RefsObjectTable, RowsWrittenReadBack) {
    const uint8_t* schema = schemas.Find(REFS_OBJECT_TABLE_SCHEMA);
    // These tables keep their rows in memory in inner, count the calls made to them and can be
    // told to fail one. The object table's writes can thus be watched copy by copy.
    auto* first = CmsTable::New<DamagedTable>(&mm, schema);
    auto* second = CmsTable::New<DamagedTable>(&mm, schema);
    auto* f = CmsTable::New<CmsFailoverBPlusTable>(&mm, first, second, 2, 3, &policy, uint32_t(REFS_TABLE_DAMAGED));
    auto* secondary = CmsTable::New<DamagedTable>(&mm, schemas.Find(REFS_OBJECT_SECONDARY_SCHEMA));
    objects = NewObjects();
    // The last argument marks the tables as new, so the id is the fixed one. With false it would
    // be looked for in the first row.
    ASSERT_EQ(objects->Attach(tr.get(), f, secondary, true), api::OK);
    EXPECT_EQ(objects->Id()[0], REFS_OBJECT_TABLE_ID);

    const Bytes ref = Reference(0x200, 0x1234);
    const Bytes rootData(24, 0x5A);
    const uint64_t id[2] = {0, 0x700};
    const uint64_t kept = 77;
    ASSERT_EQ(objects->ReserveRowUpdate(tr.get()), api::OK);
    EXPECT_EQ(objects->ReservedRows(), 1u);
    ASSERT_EQ(objects->InsertRow(tr.get(), id, ref.data(), uint32_t(ref.size()), &kept, rootData.data(),
                                 uint32_t(rootData.size()), nullptr),
              api::OK);
    EXPECT_EQ(objects->ReservedRows(), 0u);
    // One insert into the object table must reach both copies, or the second would be out of date
    // when it is needed.
    EXPECT_EQ(first->calls["Insert"], 1);
    EXPECT_EQ(second->calls["Insert"], 1);
    EXPECT_EQ(second->lastInsertFlags, REFS_INSERT_OBJECT_ROW);
    // The insert sets this state bit for its own duration at most. If it stayed set, later work in
    // the transaction would be taken for part of an object row insert.
    EXPECT_EQ(tr->state & REFS_TR_OBJECT_INSERT, 0u);

    // Reads a row through the object table and checks that the reference is still the original
    // one, which holds for all the rewrites below as they change just the data and the kept value.
    auto readBack = [&](const uint64_t* key, Bytes* data, uint64_t* k) {
        uint8_t out[REFS_ROOT_REFERENCE_MAX];
        uint32_t outLength = 0, dataLength = 0;
        uint8_t* d = nullptr;
        EXPECT_EQ(objects->Lookup(tr.get(), key, out, &outLength, k, &d, &dataLength), api::OK);
        EXPECT_EQ(Bytes(out, out + outLength), ref);
        data->assign(d, d + dataLength);
        if (d) mm.Free(d);
    };
    Bytes data;
    uint64_t k = 0;
    readBack(id, &data, &k);
    EXPECT_EQ(data, rootData);
    EXPECT_EQ(k, kept);
    // The stored value is ours: data at 200, n + 240 rounded up to 8.
    CmsRowBuffer* row = tr->AllocRowBuffer();
    uint8_t key[16] = {};
    api::PutLe64(key + 8, 0x700);
    // Looks in the first copy's rows directly, past the object table, to see the stored bytes and
    // not their decoded form.
    ASSERT_EQ(first->inner->Find(tr.get(), {16, key, 0, nullptr}, row, 0, nullptr), api::OK);
    EXPECT_EQ(row->View().valueLength, 264u);
    EXPECT_EQ(api::GetLe32(row->View().value + 16), 200u);
    tr->FreeRowBuffer(row);

    // A room check for longer data rewrites the row with the same
    // reference and kept value; one for shorter data leaves it.
    const Bytes longer(100, 0x33);
    // The row was made for 24 bytes of data, a value of 264. For 100 bytes it must grow to 340,
    // rounded up to 344, so it is rewritten.
    ASSERT_EQ(objects->EnsureRowRoom(tr.get(), id, longer.data(), uint32_t(longer.size()), nullptr), api::OK);
    readBack(id, &data, &k);
    EXPECT_EQ(data, longer);
    EXPECT_EQ(k, kept);
    EXPECT_EQ(first->calls["Update"], 1);
    ASSERT_EQ(objects->EnsureRowRoom(tr.get(), id, rootData.data(), uint32_t(rootData.size()), nullptr), api::OK);
    // Still one update: 24 bytes fit in the row as it is now, so there is nothing to rewrite.
    EXPECT_EQ(first->calls["Update"], 1);
    const uint64_t missing[2] = {0, 0x701};
    EXPECT_EQ(objects->EnsureRowRoom(tr.get(), missing, nullptr, 0, nullptr), REFS_NOT_FOUND);
    // A rewrite without table data.
    ASSERT_EQ(objects->UpdateRow(tr.get(), id, ref.data(), uint32_t(ref.size()), nullptr, nullptr, 0, nullptr),
              api::OK);
    readBack(id, &data, &k);
    EXPECT_TRUE(data.empty());
    // A null kept value is stored as 0. UpdateRow replaces the whole row and does not carry the
    // old 77 over, as EnsureRowRoom did.
    EXPECT_EQ(k, 0u);

    // The secondary table: a pair made, moved only when the old pair
    // exists, removed; damage marks the table changed and succeeds.
    const uint64_t a[2] = {0, 0x700}, b[2] = {0, 0x800}, c[2] = {0, 0x900};
    ASSERT_EQ(objects->ReserveSecondaryUpdate(tr.get()), api::OK);
    EXPECT_EQ(objects->ReservedSecondary(), 1u);
    // With no old pair given, the new one, (a, b), is inserted without a condition. This spends
    // the reservation made just before.
    ASSERT_EQ(objects->LinkSecondary(tr.get(), nullptr, b, a), api::OK);
    EXPECT_EQ(objects->ReservedSecondary(), 0u);
    EXPECT_EQ(secondary->inner->Rows().Count(), 1u);
    EXPECT_EQ(secondary->lastInsertFlags, REFS_INSERT_OBJECT_ROW);
    ASSERT_EQ(objects->LinkSecondary(tr.get(), c, b, a), api::OK);   // (c, b) absent: nothing
    EXPECT_EQ(secondary->calls["Insert"], 1);
    ASSERT_EQ(objects->LinkSecondary(tr.get(), a, b, c), api::OK);
    // The count goes from 1 to 2: linking adds (c, b) and leaves (a, b) in place until
    // UnlinkSecondary removes it.
    EXPECT_EQ(secondary->inner->Rows().Count(), 2u);
    ASSERT_EQ(objects->UnlinkSecondary(tr.get(), a, b), api::OK);
    EXPECT_EQ(secondary->inner->Rows().Count(), 1u);
    // Makes the next delete fail as if a node could not be read. The caller still gets OK, and the
    // damage is seen just in the changed mark and the table's flag.
    secondary->plan["Delete"] = {REFS_NODE_UNREADABLE};
    EXPECT_EQ(objects->UnlinkSecondary(tr.get(), c, b), api::OK);
    EXPECT_TRUE(objects->Changed());
    EXPECT_EQ(secondary->flags & 0x20, 0x20u);
    // A secondary table flagged damaged is left alone.
    secondary->flags |= REFS_TABLE_DAMAGED;
    const int inserts = secondary->calls["Insert"];
    EXPECT_EQ(objects->LinkSecondary(tr.get(), nullptr, a, b), api::OK);
    // The call answers OK without touching the table, so an unchanged insert count is the one sign
    // that it was skipped.
    EXPECT_EQ(secondary->calls["Insert"], inserts);
    // Savepoints opened by the calls above must all be closed again, including on the path where
    // the delete failed.
    EXPECT_EQ(tr->liveSavepoints, 0u);
}

// The second word of the first row's key decides: from 1280 up the row's pair becomes the table's
// id. 1279 is one below and leaves the id at (0, 0), as does a table without rows.
TEST_F(RefsObjectTable, OpenedTableKeepsItsFirstId) {
    const uint8_t* schema = schemas.Find(REFS_OBJECT_TABLE_SCHEMA);
    struct Case {
        uint64_t first[2];
        bool rows;
        uint64_t id[2];
    } cases[] = {
        {{0, 0x700}, true, {0, 0x700}},
        {{3, 1280}, true, {3, 1280}},
        {{0, 1279}, true, {0, 0}},
        {{0, 0}, false, {0, 0}},
    };
    for (const Case& c : cases) {
        auto* t = CmsTable::New<CmsAvlTable>(&mm, schema);
        if (c.rows) {
            uint8_t key[16];
            api::PutLe64(key, c.first[0]);
            api::PutLe64(key + 8, c.first[1]);
            // The value is a bare reference, the short form, which the lookup at the end of the
            // loop reads back.
            const Bytes value = Reference(0x300, 1);
            ASSERT_EQ(t->Insert(tr.get(), {16, key, uint32_t(value.size()), value.data()}, 98, 0, nullptr, nullptr),
                      api::OK);
        }
        // Replacing objects also drops the table of the round before, which Attach had taken over.
        objects = NewObjects();
        ASSERT_EQ(objects->Attach(tr.get(), t, nullptr, false), api::OK);
        EXPECT_EQ(objects->Id()[0], c.id[0]);
        EXPECT_EQ(objects->Id()[1], c.id[1]);
        // A short value reads as a reference without table data.
        if (c.rows) {
            // The outputs start at 9 so that the zeros must be written by the lookup. A short
            // value has neither a kept value nor data, and no memory is handed out for it.
            uint64_t kept = 9;
            uint32_t dataLength = 9;
            uint8_t* data = nullptr;
            ASSERT_EQ(objects->Lookup(tr.get(), c.first, nullptr, nullptr, &kept, &data, &dataLength), api::OK);
            EXPECT_EQ(kept, 0u);
            EXPECT_EQ(dataLength, 0u);
            EXPECT_EQ(data, nullptr);
        }
    }
}

} // namespace

// ReFS B+ tables, read side: node bodies of real pages and of nodes we lay
// out, tables opened and created over a memory device, seeks, lookups and
// cursors across a two-level tree written with our checksums, the node
// header check, the dirty-table list and the write generation.
#include <algorithm>
#include <functional>
#include <set>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>
#include <gtest/gtest.h>
#include "api/byteorder.h"
#include "core/memmgr.h"
#include "fslib/refsavltable.h"
#include "fslib/refsbplus.h"
#include "fslib/refsfailover.h"
#include "fslib/refsextentset.h"
#include "fslib/refsglobal.h"
#include "fslib/refskeyrange.h"
#include "fslib/refskeyroutines.h"
#include "fslib/refsmeta.h"
#include "fslib/refsobjecttable.h"
#include "fslib/refspositioncache.h"
#include "fslib/refsrowrecord.h"
#include "fslib/refsrowroot.h"
#include "fslib/refsschema.h"
#include "fslib/refsstatus.h"
#include "imagedevice.h"
#include "refs_damaged_table.h"
#include "refs_test_tables.h"
#include "refs_volume_fixture.h"
#include "refs_walker.h"
#include "sanitized.h"
#include "wholefile.h"

namespace {

using Bytes = std::vector<uint8_t>;
using namespace VORN;

constexpr uint32_t kNode = 16384;
using refstest::kVolumeSignature;

Bytes Fixture(const char* name) {
    return testsupport::ReadWhole<Bytes>(std::string(BC_FIXTURES_DIR) + "/refs/" + name);
}

// Appends a record behind the row area and its key index entry at `index`.
void PutRow(uint8_t* block, uint32_t index, const CmsRow& row, uint16_t flags, uint16_t delta = REFS_NO_DELTA) {
    CmsNodeView n;
    ASSERT_EQ(RefsParseNode(block, kNode, &n), api::OK);
    uint8_t* h = block + n.header;
    const uint32_t size = static_cast<uint32_t>(RefsRowRecordSize(row, false));
    const uint32_t at = n.dataEnd;
    RefsBuildRowRecord(row, false, 0, flags, h + at);
    api::PutLe32(h + 4, at + size);
    api::PutLe32(h + 8, n.freeBytes - size - 4);
    std::memmove(h + n.keyIndex - 4, h + n.keyIndex, 4 * index);
    api::PutLe32(h + 16, n.keyIndex - 4);
    api::PutLe32(h + 20, n.count + 1);
    api::PutLe16(h + n.keyIndex - 4 + 4 * index, static_cast<uint16_t>(at));
    api::PutLe16(h + n.keyIndex - 2 + 4 * index, delta);
}

class RefsBPlus : public refstest::VolumeFixture {
protected:
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(SetUpVolume(256)); }
    // The real object-table page at clusters 104-107, its four addresses
    // mapped there; answers its reference, with a CRC-64.
    Bytes PlaceObjectPage(const Bytes& objects, const RefsBlockHeader& h) {
        for (uint64_t i = 0; i < 4; ++i) host.map[h.addresses[i]] = 104 + i;
        std::copy(objects.begin(), objects.end(), dev->Memory().begin() + 104 * 4096);
        RefsNodeLocation where{};
        for (int i = 0; i < 4; ++i) where.addresses[i] = h.addresses[i];
        where.clusters = 4;
        Bytes reference(104, 0);
        reference.resize(RefsMakePageReference(&volume, where, objects.data(), REFS_CHECKSUM_CRC64, reference.data()));
        return reference;
    }
    void TearDown() override {
        for (CmsBPlusTable* t : tables) {
            t->ReleaseCachedNodes(tr.get());
            t->UnlistAll();
            t->Release();
        }
        tables.clear();
        TearDownVolume();
    }

    // A node block at first cluster `at` with our header.
    Bytes NewBlock(uint64_t at) {
        Bytes b(kNode, 0);
        const uint64_t addresses[4] = {at, at + 1, at + 2, at + 3};
        RefsWriteBlockHeader(b.data(), REFS_NODE_SIGNATURE, 0, kVolumeSignature, nullptr, addresses, identity);
        return b;
    }
    // Writes a node and answers its page reference (CRC-64 unless told).
    Bytes Store(const Bytes& block, uint8_t type = REFS_CHECKSUM_CRC64) {
        RefsNodeLocation where{};
        for (int i = 0; i < 4; ++i) where.addresses[i] = where.physical[i] = api::GetLe64(block.data(), 32 + 8 * i);
        where.clusters = 4;
        EXPECT_EQ(RefsWriteNodeClusters(&volume, where, block.data()), api::OK);
        Bytes ref(104, 0);
        ref.resize(RefsMakePageReference(&volume, where, block.data(), type, ref.data()));
        return ref;
    }
    // `record`: a schema record of the test's own instead of the built-in one.
    CmsBPlusTable* Table(uint32_t schemaId, const Bytes& reference, bool rootInRow = false,
                         const uint8_t* record = nullptr) {
        auto* composite = CmsCompositeBase::New<CmsCowRootComposite>(&mm, &volume, cache.get(), &host,
                                                                     reference.data(), uint32_t(reference.size()), 4u);
        auto* t = CmsTable::New<CmsBPlusTable>(&mm, record ? record : schemas.Find(schemaId), composite, rootInRow);
        composite->Release();
        tables.push_back(t);
        return t;
    }
    // A table whose root is the first `size` bytes of the value of the row
    // `key` in `parent`; its other nodes are read through `children`.
    CmsBPlusTable* RowRootTable(CmsTable* parent, const Bytes& key, uint32_t size, uint32_t schemaId,
                                CmsCompositeBase* children) {
        CmsEmbeddedComposite* row = CmsEmbeddedComposite::Create(
            &mm, parent, {uint32_t(key.size()), key.data(), 0, nullptr}, size, schemaId, nullptr);
        EXPECT_NE(row, nullptr);
        auto* composite = CmsCompositeBase::New<CmsRowRootComposite>(&mm, row, children);
        row->Release();
        auto* t = CmsTable::New<CmsBPlusTable>(&mm, schemas.Find(schemaId), composite, true);
        composite->Release();
        tables.push_back(t);
        return t;
    }
    // Drops a cached node (one kept for its write pin too) and a copy made
    // of it, which holds it.
    void Forget(std::initializer_list<uint64_t> addresses) {
        for (uint64_t a : addresses)
            if (CmsNode* n = cache->Find(a); n && n->newer) {
                CmsNode* copy = n->newer;
                cache->AddRef(copy, nullptr, 1);
                cache->UnlinkOlderCopy(copy);
                cache->Release(n, nullptr, REFS_RELEASE_REF);
                cache->Release(copy, nullptr, REFS_RELEASE_REF);
            }
        for (uint64_t a : addresses)
            if (CmsNode* n = cache->Find(a)) {
                cache->AddRef(n, nullptr, 1);
                cache->MarkStale(n);
                cache->Release(n, nullptr, REFS_RELEASE_REF);
            }
    }
    // Every key a cursor delivers, in its direction, from a start key.
    std::vector<uint64_t> Walk(CmsBPlusTable* t, uint32_t direction, uint64_t from, api::status_t* end,
                               size_t most = 100) {
        std::vector<uint64_t> keys;
        auto* c = CmsTableCursor::New<CmsMatchAllCursor>(&mm);
        const Bytes start = refstest::U64(from);
        c->table = t;
        c->schema = t->schema;
        c->start = {8, start.data()};
        CmsRowBuffer* out = tr->AllocRowBuffer();
        api::status_t st = t->ReadNext(tr.get(), c, direction, out, false);
        while (st == api::OK && keys.size() < most) {
            keys.push_back(api::GetLe64(out->View().key));
            st = t->ReadNext(tr.get(), c, direction | REFS_READ_CONTINUE, out, false);
        }
        *end = st;
        tr->FreeRowBuffer(out);
        t->CloseCursor(tr.get(), c);
        c->~CmsMatchAllCursor();
        mm.Free(c);
        return keys;
    }

    // Leaves of u64 keys (schema 0x150: key type 1, no key header) under a
    // level-1 root at cluster 8; leaf i at 16 + 4i. An empty list is an
    // empty leaf; the root's last row is keyless, the others carry the
    // leaf's greatest key (or, for an empty leaf, the key given in gaps).
    Bytes BuildTree(const std::vector<std::vector<uint64_t>>& leaves, uint8_t type = REFS_CHECKSUM_CRC64) {
        std::vector<Bytes> refs;
        for (size_t i = 0; i < leaves.size(); ++i) {
            Bytes leaf = NewBlock(16 + 4 * i);
            RefsInitNodeBody(leaf.data(), kNode, 0, 0);
            for (uint32_t j = 0; j < leaves[i].size(); ++j) {
                const Bytes k = refstest::U64(leaves[i][j]);
                const Bytes v = refstest::U64(leaves[i][j] * 100);
                PutRow(leaf.data(), j, {8, k.data(), 8, v.data()}, 0);
            }
            refs.push_back(Store(leaf, type));
        }
        Bytes root = NewBlock(8);
        const uint8_t* schema = schemas.Find(0x150);
        const uint32_t rootData = RefsSchemaWord(schema, 28);
        api::PutLe32(root.data() + REFS_BODY, REFS_ROOT_HEADER_SIZE + rootData);
        api::PutLe16(root.data() + REFS_BODY + 4, REFS_ROOT_HEADER_SIZE);
        api::PutLe16(root.data() + REFS_BODY + 8, REFS_ROOT_IN_USE);
        api::PutLe32(root.data() + REFS_BODY + 12, 0x150);
        api::PutLe32(root.data() + REFS_BODY + 16, 0x150);
        api::PutLe16(root.data() + REFS_BODY + 20, 2);
        uint64_t rows = 0;
        for (const auto& l : leaves) rows += l.size();
        api::PutLe64(root.data() + REFS_BODY + 32, rows);
        CmsNewRoot layout{kNode - REFS_BODY, REFS_ROOT_HEADER_SIZE + rootData, 1, false, nullptr, 0, kNode,
                          &volume.checksum};
        EXPECT_EQ(RefsInitRootIndex(root.data(), kNode, layout), api::OK);
        root[REFS_BODY + REFS_ROOT_HEADER_SIZE + rootData + 13] |= REFS_NODE_INNER;
        for (size_t i = 0; i < leaves.size(); ++i) {
            const bool last = i + 1 == leaves.size();
            const uint64_t sep = leaves[i].empty() ? gaps.at(i) : leaves[i].back();
            const Bytes k = refstest::U64(sep);
            PutRow(root.data(), uint32_t(i), {last ? 0u : 8u, k.data(), uint32_t(refs[i].size()), refs[i].data()},
                   last ? REFS_ROW_END : 0);
        }
        return Store(root, type);
    }

    std::vector<CmsBPlusTable*> tables;
    uint64_t identity[2] = {0, 0x700};
    refstest::MapHost host;
    std::map<size_t, uint64_t> gaps;
};

TEST(RefsBNode, RealPagesParseWhole) {
    struct Case {
        const char* name;
        uint32_t bodyOffset, count, schemaId, rootArea;
        uint8_t flags;
    } cases[] = {
        {"refsfor-refs_v314_container_tree_page.bin", 8, 88, 0, 0, 0},
        {"refsfor-refs_v314_object_table_0x600.bin", 552, 12, 0xE030, 552, REFS_NODE_ROOT},
        {"refsfor-refs_v314_dir_0x600_root.bin", 104, 1, 0x130, 104, REFS_NODE_ROOT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes page = Fixture(c.name);
        if (page.size() != kNode) GTEST_SKIP() << "the ReFS page fixtures are missing";
        CmsNodeView n;
        ASSERT_EQ(RefsParseNode(page.data(), page.size(), &n), api::OK);
        EXPECT_EQ(n.bodyOffset, c.bodyOffset);
        EXPECT_EQ(n.count, c.count);
        EXPECT_EQ(n.level, 0);
        EXPECT_EQ(n.flags, c.flags);
        // The usable area ends with the node.
        EXPECT_EQ(REFS_BODY + n.bodyOffset + n.keyIndexEnd, kNode);
        for (uint32_t i = 0; i < n.count; ++i) {
            CmsNodeRow row;
            ASSERT_EQ(RefsNodeRowAt(n, i, false, &row), api::OK) << i;
            EXPECT_GT(row.view.keyLength, 0u);
        }
        CmsRootHeader root;
        if (!c.rootArea) {
            EXPECT_EQ(RefsReadRootHeader(n, &root), REFS_DISK_CORRUPT);
            continue;
        }
        ASSERT_EQ(RefsReadRootHeader(n, &root), api::OK);
        EXPECT_EQ(root.areaSize, c.rootArea);
        EXPECT_EQ(root.dataOffset, 40);
        EXPECT_EQ(root.schemaId[0], c.schemaId);
        EXPECT_EQ(root.schemaId[1], c.schemaId);
        EXPECT_EQ(root.childChecksum, 2);
        EXPECT_EQ(root.rowCount, c.count);
    }
}

TEST(RefsBNode, HostileBodiesAnswerStatuses) {
    const Bytes page = Fixture("refsfor-refs_v314_container_tree_page.bin");
    if (page.size() != kNode) GTEST_SKIP() << "the ReFS page fixtures are missing";
    const uint32_t h = REFS_BODY + 8;
    struct Case {
        uint32_t at;
        uint32_t value;
        uint8_t width;
        api::status_t parse, row0;
    } cases[] = {
        {REFS_BODY, 0x7FFFFFF0, 4, REFS_DISK_CORRUPT, api::OK},           // index header outside
        {h + 32, kNode, 4, REFS_DISK_CORRUPT, api::OK},                   // key index end outside
        {h + 20, 0x40000000, 4, REFS_DISK_CORRUPT, api::OK},              // count x 4 past the end
        {h + 16, 8, 4, REFS_DISK_CORRUPT, api::OK},                       // key index over the header
        {h + 15944, 8, 2, api::OK, REFS_CHECKSUM_MISMATCH},         // row inside the index header
        {h + 15944, 16290, 2, api::OK, REFS_CHECKSUM_MISMATCH},     // row past the key index
        {h + 40, 0x10000, 4, api::OK, REFS_CHECKSUM_MISMATCH},      // row size past the node
        {h + 40 + 4, 0xFFF0, 2, api::OK, REFS_CHECKSUM_MISMATCH},   // key offset past the row
        {h + 40 + 8, REFS_ROW_END, 2, api::OK, REFS_CHECKSUM_MISMATCH}, // keyless row in a leaf
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.at);
        Bytes b = page;
        if (c.width == 4) api::PutLe32(b.data() + c.at, c.value);
        else api::PutLe16(b.data() + c.at, static_cast<uint16_t>(c.value));
        CmsNodeView n;
        ASSERT_EQ(RefsParseNode(b.data(), b.size(), &n), c.parse);
        if (c.parse) continue;
        CmsNodeRow row;
        EXPECT_EQ(RefsNodeRowAt(n, 0, false, &row), c.row0);
    }
    // A leaf of a compact-row table holds only compact rows; an index past the count.
    CmsNodeView n;
    ASSERT_EQ(RefsParseNode(page.data(), page.size(), &n), api::OK);
    CmsNodeRow row;
    EXPECT_EQ(RefsNodeRowAt(n, 0, true, &row), REFS_CHECKSUM_MISMATCH);
    EXPECT_EQ(RefsNodeRowAt(n, 88, false, &row), REFS_INVALID_PARAMETER);
    // A child reference longer than its row value.
    uint8_t value[48] = {};
    api::PutLe32(value + 36, 9);
    uint32_t length = 0;
    EXPECT_EQ(RefsChildReferenceLength({0, nullptr, 48, value}, &length), REFS_DISK_CORRUPT);
    api::PutLe32(value + 36, 8);
    EXPECT_EQ(RefsChildReferenceLength({0, nullptr, 48, value}, &length), api::OK);
    EXPECT_EQ(length, 48u);
}

TEST(RefsBNode, LayoutsAndDeltas) {
    Bytes b(kNode, 0);
    RefsInitNodeBody(b.data(), kNode, 0, REFS_NODE_NUMERIC | REFS_NODE_DELTAS);
    CmsNodeView n;
    ASSERT_EQ(RefsParseNode(b.data(), kNode, &n), api::OK);
    EXPECT_EQ(n.header, 0x58u);
    EXPECT_EQ(n.freeBytes, kNode - 128);
    EXPECT_EQ(n.keyIndex, kNode - 88);
    EXPECT_EQ(n.keyIndexEnd, kNode - 88);
    // An empty node takes the base; a first row moves it down to key - 1
    // while the largest keyed row stays below base + 0xFFFE.
    EXPECT_TRUE(RefsLowerDeltaBase(b.data(), kNode, 1000));
    ASSERT_EQ(RefsParseNode(b.data(), kNode, &n), api::OK);
    EXPECT_EQ(n.deltaBase, 999u);
    const uint64_t far = 999 + 0xFFF0;
    for (uint64_t k : {uint64_t{1000}, uint64_t{1100}, far}) {
        const Bytes key = refstest::U64(k);
        PutRow(b.data(), n.count, {8, key.data(), 0, nullptr}, 0, RefsKeyDelta(999, k));
        ASSERT_EQ(RefsParseNode(b.data(), kNode, &n), api::OK);
    }
    // 0xFFFE above a base of 499 is out of the largest row's reach: nothing moves.
    EXPECT_FALSE(RefsLowerDeltaBase(b.data(), kNode, 500));
    EXPECT_FALSE(RefsLowerDeltaBase(b.data(), kNode, 2000));   // not a move down
    EXPECT_TRUE(RefsLowerDeltaBase(b.data(), kNode, 990));
    ASSERT_EQ(RefsParseNode(b.data(), kNode, &n), api::OK);
    EXPECT_EQ(n.deltaBase, 989u);
    CmsNodeRow row;
    for (uint32_t i = 0; i < 3; ++i) {
        ASSERT_EQ(RefsNodeRowAt(n, i, false, &row), api::OK);
        EXPECT_EQ(row.delta, api::GetLe64(row.view.key) - 989) << i;
    }
    struct Delta {
        uint64_t base, number;
        uint16_t delta;
    } deltas[] = {{10, 10, 0}, {10, 9, REFS_NO_DELTA}, {10, 10 + 0xFFFD, 0xFFFD}, {10, 10 + 0xFFFE, REFS_NO_DELTA}};
    for (const Delta& d : deltas) EXPECT_EQ(RefsKeyDelta(d.base, d.number), d.delta) << d.number;
}

TEST(RefsBNode, RootAreas) {
    struct Case {
        uint32_t firstSize;
        uint16_t firstTag, firstFlags;
        uint64_t end;
        api::status_t status;
        uint32_t area;
    } cases[] = {
        {0, 0, 0, kNode - REFS_BODY, api::OK, 0},                          // empty: taken
        {104, 5, REFS_ROOT_IN_USE, kNode - REFS_BODY, api::OK, 0},         // the wanted tag
        {104, 1, REFS_ROOT_IN_USE, kNode - REFS_BODY, api::OK, 104},       // in use: the next area
        {104, 1, 0, kNode - REFS_BODY, api::OK, 104},                      // free but tagged: walks on
        {104, 1, 0, 104 + 72, REFS_ROOT_TOO_SHORT, 0},                     // next too near the end
        {104, 1, REFS_ROOT_IN_USE, 104 + 72, REFS_ROOT_TOO_SHORT, 0},
        {104, 1, REFS_ROOT_IN_USE, 0, REFS_ROOT_TOO_SHORT, 0},             // no node end known
    };
    for (const Case& c : cases) {
        Bytes b(kNode, 0);
        api::PutLe32(b.data() + REFS_BODY, c.firstSize);
        api::PutLe16(b.data() + REFS_BODY + 6, c.firstTag);
        api::PutLe16(b.data() + REFS_BODY + 8, c.firstFlags);
        if (c.firstSize) api::PutLe32(b.data() + REFS_BODY + 12, 0x130);
        uint32_t area = 99;
        ASSERT_EQ(RefsFindRootArea(b.data(), c.end, 5, &area), c.status) << c.firstSize << " " << c.end;
        if (c.status) continue;
        EXPECT_EQ(area, c.area);
        EXPECT_EQ(api::GetLe16(b.data(), REFS_BODY + area + 6), 5);
        EXPECT_TRUE(api::GetLe16(b.data(), REFS_BODY + area + 8) & REFS_ROOT_IN_USE);
    }
}

TEST_F(RefsBPlus, RealRootsOpenAndWalk) {
    const Bytes objects = Fixture("refsfor-refs_v314_object_table_0x600.bin");
    const Bytes dir = Fixture("refsfor-refs_v314_dir_0x600_root.bin");
    const Bytes containers = Fixture("refsfor-refs_v314_container_tree_page.bin");
    if (objects.size() != kNode || dir.size() != kNode || containers.size() != kNode)
        GTEST_SKIP() << "the ReFS page fixtures are missing";
    // The directory page behind the real reference the object table holds;
    // the object table page behind one of ours.
    RefsIndexEntry e;
    ASSERT_EQ(RefsIndexEntryAt(objects.data(), objects.size(), 11, &e), api::OK);
    const Bytes dirRef(objects.begin() + e.valueAt + 32, objects.begin() + e.valueAt + e.valueLength);
    RefsBlockHeader h;
    ASSERT_TRUE(RefsReadBlockHeader(objects.data(), kNode, &h));
    for (uint64_t i = 0; i < 4; ++i) host.map[0x13A00 + i] = 100 + i;
    for (uint64_t i = 0; i < 4; ++i) host.map[0x4000 + i] = 108 + i;
    std::copy(containers.begin(), containers.end(), dev->Memory().begin() + 108 * 4096);
    std::copy(dir.begin(), dir.end(), dev->Memory().begin() + 100 * 4096);
    const Bytes objRef = PlaceObjectPage(objects, h);

    struct Case {
        const Bytes* page;
        const Bytes* reference;
        uint32_t schema, rows, rootData;
    } cases[] = {{&objects, &objRef, 0xE030, 12, 512}, {&dir, &dirRef, 0x130, 1, 64}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.schema);
        RefsBlockHeader ph;
        ASSERT_TRUE(RefsReadBlockHeader(c.page->data(), kNode, &ph));
        CmsBPlusTable* t = Table(c.schema, *c.reference);
        ASSERT_EQ(t->OpenTable(tr.get(), {true, ph.identity, 0, nullptr, false}), api::OK);
        EXPECT_EQ(t->RowCount(), c.rows);
        EXPECT_EQ(t->Height(), 0);
        EXPECT_EQ(t->UsableBytes(), kNode - REFS_BODY);
        uint8_t* data = nullptr;
        uint32_t length = 0;
        ASSERT_EQ(t->ReadRootData(tr.get(), false, &data, &length), api::OK);
        EXPECT_EQ(length, c.rootData);
        EXPECT_EQ(t->EnsureEmpty(tr.get()), REFS_NOT_EMPTY);
        // A cursor delivers the stored rows in order, both ways.
        CmsNodeView n;
        ASSERT_EQ(RefsParseNode(c.page->data(), kNode, &n), api::OK);
        for (uint32_t dirFlag : {REFS_READ_FORWARD, REFS_READ_BACKWARD}) {
            auto* cur = CmsTableCursor::New<CmsMatchAllCursor>(&mm);
            const Bytes low(c.schema == 0x130 ? 4 : 16, dirFlag == REFS_READ_FORWARD ? 0 : 0xFF);
            cur->table = t;
            cur->schema = t->schema;
            cur->start = {uint32_t(low.size()), low.data()};
            CmsRowBuffer* out = tr->AllocRowBuffer();
            uint32_t seen = 0;
            api::status_t st = t->ReadNext(tr.get(), cur, dirFlag, out, false);
            for (; st == api::OK; st = t->ReadNext(tr.get(), cur, dirFlag | REFS_READ_CONTINUE, out, false)) {
                const uint32_t i = dirFlag == REFS_READ_FORWARD ? seen : c.rows - 1 - seen;
                CmsNodeRow row;
                ASSERT_EQ(RefsNodeRowAt(n, i, false, &row), api::OK);
                ASSERT_EQ(out->View().keyLength, row.view.keyLength);
                EXPECT_EQ(std::memcmp(out->View().key, row.view.key, row.view.keyLength), 0) << i;
                EXPECT_EQ(out->View().valueLength, row.view.valueLength);
                ++seen;
            }
            EXPECT_EQ(st, REFS_END_OF_WALK);
            EXPECT_EQ(seen, c.rows);
            tr->FreeRowBuffer(out);
            t->CloseCursor(tr.get(), cur);
            cur->~CmsMatchAllCursor();
            mm.Free(cur);
        }
    }
    // The container page, a leaf, passes the header check with its own
    // addresses and identity as a child node.
    CmsBPlusTable* t = tables[0];
    uint8_t childRef[40] = {};
    for (int i = 0; i < 4; ++i) api::PutLe64(childRef + 8 * i, 0x4000 + i);
    childRef[32 + 3] = 8;
    CmsNodeRef r{};
    uint8_t* data = nullptr;
    const RefsNodeRequest request{t, {0, 11}, 2, 0xF9, 0};
    ASSERT_EQ(static_cast<CmsCompositeBase*>(t->GetComposite())
                  ->ReadChild(tr.get(), request, childRef, 40, false, &r.node, &data),
              api::OK);
    EXPECT_EQ(t->CheckNodeHeader(tr.get(), r.node, data), api::OK);
    tr->ReleaseNodeRef(&r);
    // The object table finds the directory's row by id (0, 0x600) and it
    // is the greatest key.
    uint8_t id[16] = {};
    api::PutLe64(id + 8, 0x600);
    CmsRowBuffer* out = tr->AllocRowBuffer();
    ASSERT_EQ(t->Find(tr.get(), {16, id, 0, nullptr}, out, 0, nullptr), api::OK);
    ASSERT_GE(out->View().valueLength, 32u + 48u);
    EXPECT_EQ(api::GetLe64(out->View().value + 32), 0x13A00u);
    ASSERT_EQ(t->GetLastRow(tr.get(), out), api::OK);
    EXPECT_EQ(std::memcmp(out->View().key, id, 16), 0);
    // A missing key in a leaf root reads no other node.
    api::PutLe64(id + 8, 0x601);
    const size_t reads = dev->reads.size();
    EXPECT_EQ(t->Find(tr.get(), {16, id, 0, nullptr}, out, 0, nullptr), REFS_NOT_FOUND);
    EXPECT_EQ(dev->reads.size(), reads);
    // Touched, the real root (a leaf) is copied once and its rows are read
    // through the copy.
    host.next = 300;
    ASSERT_EQ(t->Touch(tr.get()), api::OK);
    ASSERT_EQ(t->Touch(tr.get()), api::OK);
    EXPECT_EQ(host.next, 304u);
    api::PutLe64(id + 8, 0x600);
    ASSERT_EQ(t->Find(tr.get(), {16, id, 0, nullptr}, out, 0, nullptr), api::OK);
    EXPECT_EQ(api::GetLe64(out->View().value + 32), 0x13A00u);
    host.next = 0;
    tr->FreeRowBuffer(out);
}

// The directory page's one row holds the root of the directory's own
// table (a leaf of two rows in a 456-byte value): it opens, reads, walks
// and looks up through the row.
TEST_F(RefsBPlus, RealRootInAParentRow) {
    const Bytes objects = Fixture("refsfor-refs_v314_object_table_0x600.bin");
    const Bytes dir = Fixture("refsfor-refs_v314_dir_0x600_root.bin");
    if (objects.size() != kNode || dir.size() != kNode) GTEST_SKIP() << "the ReFS page fixtures are missing";
    RefsIndexEntry e;
    ASSERT_EQ(RefsIndexEntryAt(objects.data(), objects.size(), 11, &e), api::OK);
    const Bytes dirRef(objects.begin() + e.valueAt + 32, objects.begin() + e.valueAt + e.valueLength);
    for (uint64_t i = 0; i < 4; ++i) host.map[0x13A00 + i] = 100 + i;
    std::copy(dir.begin(), dir.end(), dev->Memory().begin() + 100 * 4096);
    RefsBlockHeader ph;
    ASSERT_TRUE(RefsReadBlockHeader(dir.data(), kNode, &ph));
    CmsBPlusTable* parent = Table(0x130, dirRef);
    ASSERT_EQ(parent->OpenTable(tr.get(), {true, ph.identity, 0, nullptr, false}), api::OK);
    // The stored row and the rows inside its value, read by hand.
    RefsIndexEntry dirRow;
    ASSERT_EQ(RefsIndexEntryAt(dir.data(), kNode, 0, &dirRow), api::OK);
    const Bytes key(dir.begin() + dirRow.keyAt, dir.begin() + dirRow.keyAt + dirRow.keyLength);
    const uint32_t size = dirRow.valueLength;
    ASSERT_EQ(size, 456u);
    Bytes block(REFS_BODY, 0);
    block.insert(block.end(), dir.begin() + dirRow.valueAt, dir.begin() + dirRow.valueAt + size);
    CmsNodeView inner;
    ASSERT_EQ(RefsParseNode(block.data(), block.size(), &inner), api::OK);
    ASSERT_EQ(inner.count, 2u);
    // Its root carries the schema id 0x1F0, which no built-in schema has;
    // 0x130 orders the rows as they are stored (entry keys without a header).
    volume.schemaChecks = false;
    CmsBPlusTable* t = RowRootTable(parent, key, size, 0x130, static_cast<CmsCompositeBase*>(parent->GetComposite()));
    ASSERT_EQ(t->OpenTable(tr.get(), {true, nullptr, 0, nullptr, false}), api::OK);
    EXPECT_EQ(t->RowCount(), 2u);
    EXPECT_EQ(t->Height(), 0);
    EXPECT_EQ(t->UsableBytes(), size);
    uint8_t* data = nullptr;
    uint32_t length = 0;
    ASSERT_EQ(t->ReadRootData(tr.get(), false, &data, &length), api::OK);
    ASSERT_EQ(length, 128u);
    EXPECT_EQ(std::memcmp(data, block.data() + REFS_BODY + REFS_ROOT_HEADER_SIZE, length), 0);
    EXPECT_EQ(t->EnsureEmpty(tr.get()), REFS_NOT_EMPTY);
    CmsRowBuffer* out = tr->AllocRowBuffer();
    for (uint32_t i = 0; i < inner.count; ++i) {
        CmsNodeRow row;
        ASSERT_EQ(RefsNodeRowAt(inner, i, false, &row), api::OK);
        ASSERT_EQ(t->Find(tr.get(), row.view, out, 0, nullptr), api::OK) << i;
        EXPECT_EQ(Bytes(out->View().value, out->View().value + out->View().valueLength),
                  Bytes(row.view.value, row.view.value + row.view.valueLength));
    }
    // Both ways a cursor gives the two rows in order.
    for (uint32_t dirFlag : {REFS_READ_FORWARD, REFS_READ_BACKWARD}) {
        auto* cur = CmsTableCursor::New<CmsMatchAllCursor>(&mm);
        const Bytes low(4, dirFlag == REFS_READ_FORWARD ? 0 : 0xFF);
        cur->table = t;
        cur->schema = t->schema;
        cur->start = {uint32_t(low.size()), low.data()};
        uint32_t seen = 0;
        api::status_t st = t->ReadNext(tr.get(), cur, dirFlag, out, false);
        for (; st == api::OK; st = t->ReadNext(tr.get(), cur, dirFlag | REFS_READ_CONTINUE, out, false)) {
            CmsNodeRow row;
            ASSERT_EQ(RefsNodeRowAt(inner, dirFlag == REFS_READ_FORWARD ? seen : 1 - seen, false, &row), api::OK);
            EXPECT_EQ(Bytes(out->View().key, out->View().key + out->View().keyLength),
                      Bytes(row.view.key, row.view.key + row.view.keyLength));
            ++seen;
        }
        EXPECT_EQ(st, REFS_END_OF_WALK);
        EXPECT_EQ(seen, 2u);
        t->CloseCursor(tr.get(), cur);
        cur->~CmsMatchAllCursor();
        mm.Free(cur);
    }
    const Bytes k(24, 0x30);
    ASSERT_EQ(t->Find(tr.get(), {24, k.data(), 0, nullptr}, out, 0, nullptr), REFS_NOT_FOUND);
    tr->FreeRowBuffer(out);
    // A value shorter than the root and a missing row answer their statuses.
    CmsBPlusTable* longer = RowRootTable(parent, key, size + 8, 0x130, static_cast<CmsCompositeBase*>(parent->GetComposite()));
    EXPECT_EQ(longer->OpenTable(tr.get(), {true, nullptr, 0, nullptr, false}), REFS_TOO_SHORT);
    const Bytes absent(4, 0x7F);
    CmsBPlusTable* missing = RowRootTable(parent, absent, size, 0x130, static_cast<CmsCompositeBase*>(parent->GetComposite()));
    EXPECT_EQ(missing->OpenTable(tr.get(), {true, nullptr, 0, nullptr, false}), REFS_NOT_FOUND);
}

TEST_F(RefsBPlus, NodeHeaderCheck) {
    const Bytes leaf = [&] {
        Bytes b = NewBlock(40);
        RefsInitNodeBody(b.data(), kNode, 0, 0);
        return b;
    }();
    const Bytes ref = Store(leaf);
    CmsBPlusTable* t = Table(0x150, ref);
    CmsNodeRef r{};
    uint8_t* data = nullptr;
    RefsNodeRequest request{t, {identity[0], identity[1]}, 2, 0xF9, 0};
    auto* composite = static_cast<CmsCompositeBase*>(t->GetComposite());
    ASSERT_EQ(composite->ReadRoot(tr.get(), request, false, &r.node, &data), api::OK);
    EXPECT_EQ(t->CheckNodeHeader(tr.get(), r.node, data), api::OK);
    struct Case {
        uint32_t at;
        uint8_t byte;
    } cases[] = {{0, 'X'}, {4, 1}, {12, 0x4D}, {32, 41}, {40, 1}, {48, 7}, {56, 9}};
    for (const Case& c : cases) {
        Bytes copy(data, data + kNode);
        copy[c.at] = c.byte;
        EXPECT_EQ(t->CheckNodeHeader(tr.get(), r.node, copy.data()), REFS_CHECKSUM_MISMATCH) << c.at;
    }
    // A body offset below 8 asks for the composite's identity too.
    Bytes copy(data, data + kNode);
    api::PutLe32(copy.data() + REFS_BODY, 4);
    EXPECT_EQ(t->CheckNodeHeader(tr.get(), r.node, copy.data()), api::OK);
    Bytes moved = ref;
    api::PutLe64(moved.data(), 41);
    auto* otherComposite = CmsCompositeBase::New<CmsCowRootComposite>(&mm, &volume, cache.get(), nullptr,
                                                                      moved.data(), uint32_t(moved.size()), 4u);
    auto* t2 = CmsTable::New<CmsBPlusTable>(&mm, schemas.Find(0x150), otherComposite, false);
    otherComposite->Release();
    tables.push_back(t2);
    EXPECT_EQ(t2->CheckNodeHeader(tr.get(), r.node, copy.data()), REFS_CHECKSUM_MISMATCH);
    tr->ReleaseNodeRef(&r);
    // Flipping a byte of the stored node makes the open answer the reader's mismatch.
    dev->Memory()[40 * 4096 + 5000] ^= 1;
    CmsBPlusTable* t3 = Table(0x150, ref);
    const CmsUndoRecord* head = tr->UndoHead();
    EXPECT_EQ(t3->OpenOrCreate(tr.get(), {true, identity, 0, nullptr, false}), api::ERR_INCONSISTENT);
    EXPECT_EQ(tr->UndoHead(), head);
}

TEST_F(RefsBPlus, CreatedRootLayoutAndRootData) {
    Bytes ref(40, 0);
    for (int i = 0; i < 4; ++i) api::PutLe64(ref.data() + 8 * i, 60 + i);
    ref[32 + 3] = 8;
    struct Case {
        uint32_t schema;
        uint8_t flags;
    } cases[] = {{0x150, REFS_NODE_ROOT}, {0xE110, REFS_NODE_ROOT}, {0xE010, REFS_NODE_ROOT | REFS_NODE_NUMERIC}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.schema);
        CmsBPlusTable* t = Table(c.schema, ref);
        ASSERT_EQ(t->OpenTable(tr.get(), {false, identity, 0, nullptr, false}), api::OK);
        const uint8_t* schema = t->schema;
        const uint32_t rootData = RefsSchemaWord(schema, 28);
        const uint32_t fixed = RefsSchemaWord(schema, 24);
        const uint32_t usable = fixed ? fixed : kNode - REFS_BODY, area = 40 + rootData;
        EXPECT_EQ(t->UsableBytes(), usable);
        uint8_t* data = nullptr;
        uint32_t length = 0;
        ASSERT_EQ(t->ReadRootData(tr.get(), false, &data, &length), api::OK);
        EXPECT_EQ(length, rootData);
        const uint8_t* block = data - 40 - REFS_BODY;
        const uint8_t* h = block + REFS_BODY + area;
        const uint32_t expect[] = {40, 40, usable - area - 40};
        for (int i = 0; i < 3; ++i) EXPECT_EQ(api::GetLe32(h, 4 * i), expect[i]);
        EXPECT_EQ(h[12], 0);
        EXPECT_EQ(h[13], c.flags);
        EXPECT_EQ(api::GetLe32(h, 16), usable - area);
        EXPECT_EQ(api::GetLe32(h, 20), 0u);
        EXPECT_EQ(api::GetLe64(h, 24), 0u);
        EXPECT_EQ(api::GetLe32(h, 32), usable - area);
        EXPECT_EQ(t->EnsureEmpty(tr.get()), api::OK);
        // A write must end below the root data size.
        const Bytes bytes(8, 0xA5);
        if (rootData >= 8) {
            EXPECT_EQ(t->WriteRootData(tr.get(), bytes.data(), 8, rootData - 8), REFS_INVALID_PARAMETER);
            EXPECT_EQ(t->WriteRootData(tr.get(), bytes.data(), 7, rootData - 8), api::OK);
            ASSERT_EQ(t->ReadRootData(tr.get(), false, &data, &length), api::OK);
            EXPECT_EQ(data[rootData - 8], 0xA5);
            EXPECT_EQ(data[rootData - 1], 0);
            // A rolled-back write leaves the old bytes.
            CmsSavepoint* sp = tr->CreateSavepoint(false);
            ASSERT_EQ(t->WriteRootData(tr.get(), bytes.data(), 4, 0), api::OK);
            EXPECT_EQ(data[0], 0xA5);
            ASSERT_EQ(tr->RollbackToSavepoint(sp), api::OK);
            EXPECT_EQ(data[0], 0);
        }
        // A second open of an opened table reads nothing.
        const size_t reads = dev->reads.size();
        EXPECT_EQ(t->OpenTable(tr.get(), {true, identity, 0, nullptr, false}), api::OK);
        EXPECT_EQ(dev->reads.size(), reads);
        t->ReleaseCachedNodes(tr.get());
        (void)tr->Commit();
        Forget({60});
    }
}

TEST_F(RefsBPlus, InnerRootWithAFirstRow) {
    Bytes ref(40, 0);
    for (int i = 0; i < 4; ++i) api::PutLe64(ref.data() + 8 * i, 80 + i);
    ref[32 + 3] = 8;
    CmsBPlusTable* t = Table(0x150, ref);
    uint8_t child[40] = {};
    api::PutLe64(child, 200);
    const CmsRow first{0, child, 40, child};
    ASSERT_EQ(t->OpenTable(tr.get(), {false, identity, 1, &first, false}), api::OK);
    EXPECT_EQ(t->Height(), 1);
    uint8_t* data = nullptr;
    uint32_t length = 0;
    ASSERT_EQ(t->ReadRootData(tr.get(), false, &data, &length), api::OK);
    CmsNodeView n;
    ASSERT_EQ(RefsParseNode(data - 40 - REFS_BODY, kNode, &n), api::OK);
    EXPECT_EQ(n.count, 1u);
    EXPECT_EQ(n.flags, REFS_NODE_ROOT | REFS_NODE_INNER);
    CmsNodeRow row;
    ASSERT_EQ(RefsNodeRowAt(n, 0, false, &row), api::OK);
    EXPECT_EQ(row.record - (n.block + n.header), 40);
    EXPECT_EQ(row.delta, REFS_NO_DELTA);
    EXPECT_TRUE(row.flags & REFS_ROW_END);
    // The child reference carries a CRC-64 header for one node: 8 value bytes.
    EXPECT_EQ(row.view.value[32 + 2], REFS_CHECKSUM_CRC64);
    EXPECT_EQ(row.view.value[32 + 3], 8);
    EXPECT_EQ(api::GetLe32(row.view.value, 36), 8u);
    uint32_t refLength = 0;
    ASSERT_EQ(RefsChildReferenceLength(row.view, &refLength), api::OK);
    EXPECT_EQ(refLength, 48u);
    EXPECT_EQ(n.freeBytes, n.keyIndexEnd - 40 - (16 + row.view.valueLength) - 4);
    // The data checksum kind and the mirrored flag, in the root and the table.
    const uint8_t* root = data - 40;
    EXPECT_EQ(t->SetChecksumKind(tr.get(), 3, false), REFS_INVALID_PARAMETER);
    ASSERT_EQ(t->SetChecksumKind(tr.get(), 1, true), api::OK);
    EXPECT_EQ(t->DataChecksum(), 1);
    EXPECT_EQ(api::GetLe16(root, 22), 1);
    EXPECT_TRUE(api::GetLe16(root, 8) & REFS_ROOT_MIRRORED);
    EXPECT_TRUE(t->flags & REFS_BTABLE_MIRRORED);
    ASSERT_EQ(t->SetChecksumKind(tr.get(), 0xFFFF, false), api::OK);
    EXPECT_EQ(t->DataChecksum(), 1);
    EXPECT_FALSE(api::GetLe16(root, 8) & REFS_ROOT_MIRRORED);
    EXPECT_FALSE(t->flags & REFS_BTABLE_MIRRORED);
}

TEST_F(RefsBPlus, TwoLevelSeeksLookupsAndCursors) {
    gaps[2] = 55;
    const Bytes root = BuildTree({{10, 20, 30}, {40, 50}, {}, {60, 70}});
    CmsBPlusTable* t = Table(0x150, root);
    ASSERT_EQ(t->OpenTable(tr.get(), {true, identity, 0, nullptr, false}), api::OK);
    EXPECT_EQ(t->Height(), 1);
    EXPECT_EQ(t->RowCount(), 7u);
    api::status_t end = api::OK;
    EXPECT_EQ(Walk(t, REFS_READ_FORWARD, 0, &end), (std::vector<uint64_t>{10, 20, 30, 40, 50, 60, 70}));
    EXPECT_EQ(end, REFS_END_OF_WALK);
    EXPECT_EQ(Walk(t, REFS_READ_BACKWARD, 1000, &end), (std::vector<uint64_t>{70, 60, 50, 40, 30, 20, 10}));
    EXPECT_EQ(Walk(t, REFS_READ_FORWARD, 35, &end), (std::vector<uint64_t>{40, 50, 60, 70}));
    EXPECT_EQ(Walk(t, REFS_READ_BACKWARD, 35, &end), (std::vector<uint64_t>{30, 20, 10}));
    EXPECT_EQ(Walk(t, REFS_READ_BACKWARD, 5, &end), (std::vector<uint64_t>{}));
    EXPECT_EQ(end, REFS_END_OF_WALK);
    EXPECT_EQ(tr->OpenCursorCount(), 0u);

    struct Lookup {
        uint64_t key;
        api::status_t find;
        uint64_t next, previous;   // 0: none
    } lookups[] = {
        {10, api::OK, 20, 0}, {30, api::OK, 40, 20}, {45, REFS_NOT_FOUND, 50, 40}, {50, api::OK, 60, 40},
        {56, REFS_NOT_FOUND, 60, 50}, {99, REFS_NOT_FOUND, 0, 70}, {5, REFS_NOT_FOUND, 10, 0},
        {52, REFS_NOT_FOUND, 60, 50},   // lands in the empty leaf
    };
    CmsRowBuffer* out = tr->AllocRowBuffer();
    CmsNodeRef* ref = tr->AllocNodeRef();
    for (const Lookup& l : lookups) {
        SCOPED_TRACE(l.key);
        const Bytes k = refstest::U64(l.key);
        ASSERT_EQ(t->Find(tr.get(), {8, k.data(), 0, nullptr}, out, 0, nullptr), l.find);
        if (l.find == api::OK) {
            EXPECT_EQ(api::GetLe64(out->View().value), l.key * 100);
        }
        CmsRow row{};
        EXPECT_EQ(t->FindAt(tr.get(), {8, k.data(), 0, nullptr}, 0, &row, ref, nullptr), l.find);
        EXPECT_EQ(ref->node != nullptr, l.find == api::OK);
        if (l.find == api::OK) {
            EXPECT_EQ(api::GetLe64(row.key), l.key);
        }
        for (uint32_t forward : {1u, 0u}) {
            const uint64_t want = forward ? l.next : l.previous;
            const api::status_t st = t->GetNextFrom(tr.get(), {8, k.data(), 0, nullptr}, forward, &row, ref, nullptr);
            ASSERT_EQ(st, want ? api::OK : REFS_NOT_FOUND) << forward;
            if (want) {
                EXPECT_EQ(api::GetLe64(row.key), want);
            }
        }
        tr->ReleaseNodeRef(ref);
    }
    ASSERT_EQ(t->GetLastRow(tr.get(), out), api::OK);
    EXPECT_EQ(api::GetLe64(out->View().key), 70u);
    tr->FreeRowBuffer(out);

    // Seeks: past the root's level, and at the root's level.
    bool found = false;
    const Bytes k = refstest::U64(50);
    const CmsRow key{8, k.data(), 0, nullptr};
    EXPECT_EQ(t->Seek(tr.get(), &key, ref, 0, 2, &found), REFS_LEVEL_TOO_HIGH);
    EXPECT_EQ(ref->node, nullptr);
    ASSERT_EQ(t->Seek(tr.get(), &key, ref, 0, 1, &found), api::OK);
    EXPECT_TRUE(found);
    EXPECT_EQ(RefsPositionOf(ref)->index, 1u);
    ASSERT_EQ(t->Seek(tr.get(), nullptr, ref, REFS_SEEK_LEFTMOST, 0, &found), api::OK);
    EXPECT_EQ(RefsPositionOf(ref)->childAddresses[0], 16u);
    EXPECT_EQ(api::GetLe64(RefsRowRecordRow(ref->row).key), 10u);
    // A failed volume reads nothing.
    volume.failed = true;
    EXPECT_EQ(t->Seek(tr.get(), &key, ref, 0, 0, &found), REFS_VOLUME_FAILED);
    volume.failed = false;
    tr->ReleaseNodeRef(ref);
    tr->FreeNodeRef(ref);
}

TEST_F(RefsBPlus, UpdateInPlaceAndRollback) {
    const Bytes root = BuildTree({{10, 20, 30}, {40, 50}});
    CmsBPlusTable* t = Table(0x150, root);
    ASSERT_EQ(t->OpenTable(tr.get(), {true, identity, 0, nullptr, false}), api::OK);
    host.next = 200;
    CmsSavepoint* sp = tr->CreateSavepoint(false);
    ASSERT_TRUE(sp);
    const Bytes k40 = refstest::U64(40), k45 = refstest::U64(45), v = refstest::U64(4242), longer(16, 1);
    ASSERT_EQ(t->Update(tr.get(), {8, k40.data(), 8, v.data()}), api::OK);
    EXPECT_EQ(t->Update(tr.get(), {8, k40.data(), 16, longer.data()}), REFS_NOT_SUPPORTED);
    EXPECT_EQ(t->Update(tr.get(), {8, k45.data(), 8, v.data()}), REFS_NOT_FOUND);
    EXPECT_EQ(host.next, 208u);   // the root and the leaf were copied once
    CmsRowBuffer* out = tr->AllocRowBuffer();
    ASSERT_EQ(t->Find(tr.get(), {8, k40.data(), 0, nullptr}, out, 0, nullptr), api::OK);
    EXPECT_EQ(api::GetLe64(out->View().value), 4242u);
    ASSERT_EQ(tr->RollbackToSavepoint(sp), api::OK);
    ASSERT_EQ(t->Find(tr.get(), {8, k40.data(), 0, nullptr}, out, 0, nullptr), api::OK);
    EXPECT_EQ(api::GetLe64(out->View().value), 4000u);
    tr->FreeRowBuffer(out);
    host.next = 0;
}

TEST_F(RefsBPlus, DamagedChildrenAnswerStatuses) {
    gaps[2] = 55;
    struct Case {
        const char* what;
        uint32_t at;      // byte of the second leaf changed on disk (cluster 20)
        uint8_t value;
        api::status_t walk;
    } cases[] = {
        {"checksum", 5000, 0x5A, REFS_NODE_UNREADABLE},
        {"level", REFS_BODY + 8 + 12, 1, REFS_DISK_CORRUPT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Bytes root = BuildTree({{10, 20}, {40, 50}, {60, 70}}, c.at == 5000 ? REFS_CHECKSUM_CRC64
                                                                                  : REFS_CHECKSUM_NONE);
        dev->Memory()[20 * 4096 + c.at] = c.value;
        CmsBPlusTable* t = Table(0x150, root);
        ASSERT_EQ(t->OpenTable(tr.get(), {true, identity, 0, nullptr, false}), api::OK);
        api::status_t end = api::OK;
        EXPECT_EQ(Walk(t, REFS_READ_FORWARD, 0, &end), (std::vector<uint64_t>{10, 20}));
        EXPECT_EQ(end, c.walk);
        CmsRowBuffer* out = tr->AllocRowBuffer();
        const Bytes k = refstest::U64(40);
        EXPECT_EQ(t->Find(tr.get(), {8, k.data(), 0, nullptr}, out, 0, nullptr), c.walk);
        // An unreadable node leaves a record of where it hangs.
        EXPECT_EQ(tr->Damage() != nullptr, c.walk == REFS_NODE_UNREADABLE);
        if (tr->Damage()) {
            EXPECT_EQ(tr->Damage()->level, 0);
            EXPECT_EQ(tr->Damage()->address, 20u);
            EXPECT_EQ(api::GetLe64(tr->Damage()->key.data()), 50u);
        }
        RefsFreeDamageRecord(tr->TakeDamage());
        tr->FreeRowBuffer(out);
        t->ReleaseCachedNodes(tr.get());
        Forget({8, 16, 20, 24});
    }
}

// A cursor whose current row vanished while its node was let go goes on
// with the next row beyond it in its direction.
TEST_F(RefsBPlus, CursorWhoseRowVanished) {
    struct Case {
        uint32_t direction;
        uint64_t start;
        uint64_t current;                 // after two reads
        std::vector<uint64_t> rest;
    } cases[] = {
        {REFS_READ_BACKWARD, 1000, 40, {30, 10}},
        {REFS_READ_FORWARD, 0, 20, {30, 50}},
    };
    for (const Case& cs : cases) {
        SCOPED_TRACE(cs.direction);
        gaps[1] = 0;
        const Bytes root = BuildTree({{10, 20, 30}, {40, 50}}, REFS_CHECKSUM_NONE);
        CmsBPlusTable* t = Table(0x150, root);
        ASSERT_EQ(t->OpenTable(tr.get(), {true, identity, 0, nullptr, false}), api::OK);
        auto* c = CmsTableCursor::New<CmsMatchAllCursor>(&mm);
        const Bytes start = refstest::U64(cs.start);
        c->table = t;
        c->schema = t->schema;
        c->start = {8, start.data()};
        CmsRowBuffer* out = tr->AllocRowBuffer();
        ASSERT_EQ(t->ReadNext(tr.get(), c, cs.direction, out, false), api::OK);
        ASSERT_EQ(t->ReadNext(tr.get(), c, cs.direction | REFS_READ_CONTINUE, out, false), api::OK);
        EXPECT_EQ(api::GetLe64(out->View().key), cs.current);
        // The cursor lets its node go; rows 20 and 40 vanish.
        t->CloseCursor(tr.get(), c);
        t->ReleaseCachedNodes(tr.get());
        Forget({8, 16, 20});
        (void)BuildTree({{10, 30}, {50}}, REFS_CHECKSUM_NONE);
        std::vector<uint64_t> keys;
        api::status_t st = api::OK;
        while ((st = t->ReadNext(tr.get(), c, cs.direction | REFS_READ_CONTINUE, out, false)) == api::OK)
            keys.push_back(api::GetLe64(out->View().key));
        EXPECT_EQ(st, REFS_END_OF_WALK);
        EXPECT_EQ(keys, cs.rest);
        tr->FreeRowBuffer(out);
        c->~CmsMatchAllCursor();
        mm.Free(c);
        t->ReleaseCachedNodes(tr.get());
        Forget({8, 16, 20});
    }
}

TEST_F(RefsBPlus, DirtyListAndGeneration) {
    Bytes ref(40, 0);
    api::PutLe64(ref.data(), 300);
    ref[32 + 3] = 8;
    CmsBPlusTable* master = Table(0x150, ref);
    std::vector<CmsBPlusTable*> members;
    for (int i = 0; i < 8; ++i) {
        members.push_back(Table(0x150, ref));
        members.back()->JoinGroup(master);
    }
    // Marked twice, listed once; the master first, then its members: the
    // ninth opens a second block of eight.
    for (CmsBPlusTable* m : members) {
        ASSERT_EQ(m->MarkDirty(tr.get(), 0), api::OK);
        ASSERT_EQ(m->MarkDirty(tr.get(), REFS_DIRTY_FOR_WRITE), api::OK);
        EXPECT_TRUE(m->DirtyForWrite());
    }
    EXPECT_EQ(master->DirtyCount(), 9u);
    EXPECT_TRUE(master->Listed());
    EXPECT_FALSE(master->DirtyForWrite());
    const CmsDirtyTableBlock* b = master->DirtyBlocks();
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->entries[0].table, master);
    EXPECT_EQ(b->entries[7].table, members[6]);
    ASSERT_NE(b->next, nullptr);
    EXPECT_EQ(b->next->entries[0].table, members[7]);
    EXPECT_EQ(b->next->entries[1].table, nullptr);
    EXPECT_EQ(members[0]->RefCount(), 2u);
    master->UnlistAll();
    EXPECT_EQ(master->DirtyCount(), 0u);
    EXPECT_EQ(members[0]->RefCount(), 1u);
    EXPECT_FALSE(members[0]->Listed());

    // Generations are never shared or handed out twice, not even past 32
    // bits: each table has its own, and an advance gives one above every
    // generation so far, never 0 or 1.
    std::set<uint64_t> seen{master->Generation()};
    for (CmsBPlusTable* m : members) EXPECT_TRUE(seen.insert(m->Generation()).second);
    for (const uint64_t skip : {uint64_t{0}, uint64_t{1} << 32}) {
        CmsBPlusTable::SkipGenerations(skip);
        const uint64_t highest = *seen.rbegin();
        const uint64_t next = master->AdvanceGeneration();
        EXPECT_GT(next, highest + skip);
        EXPECT_EQ(master->Generation(), next);
        EXPECT_TRUE(seen.insert(next).second);
        EXPECT_TRUE(seen.insert(members[0]->AdvanceGeneration()).second);
    }
    EXPECT_GT(master->Generation(), uint64_t{0xFFFFFFFF});
    EXPECT_GE(*seen.begin(), 2u);
}

// Made dirty for write, a table is counted once by the volume (as a user
// table from object id 0x500 on) and by its group master; touched while
// dirty for write, once more.
TEST_F(RefsBPlus, ReleaseRunsCommitAndRollBack) {
    Bytes ref(40, 0);
    api::PutLe64(ref.data(), 500);
    ref[32 + 3] = 8;
    CmsBPlusTable* master = Table(0x150, ref);
    CmsBPlusTable* member = Table(0x150, ref);
    member->JoinGroup(master);
    CmsExtentSet runs(&mm);
    ASSERT_EQ(runs.Init(10, 31), api::OK);
    auto live = [&](uint64_t start, uint64_t length) {
        RefsRange window{start, length}, part{};
        CmsExtentCursor cursor{};
        uint64_t n = 0;
        while (runs.NextOverlap(&window, &part, &cursor)) n += part.length;
        return n;
    };
    // Committed: the run stays, over a chunk boundary.
    ASSERT_EQ(member->RecordReleaseRun(tr.get(), &runs, 1020, 8, true), api::OK);
    ASSERT_EQ(tr->Commit(), api::OK);
    EXPECT_EQ(live(0, 4096), 8u);
    EXPECT_EQ(master->ReleaseRunClusters(), 8u);
    EXPECT_EQ(tr->releaseClusters, 8u);
    // Rolled back: the run leaves the set and the counts.
    CmsSavepoint* sp = tr->CreateSavepoint(false);
    ASSERT_NE(sp, nullptr);
    ASSERT_EQ(member->RecordReleaseRun(tr.get(), &runs, 2000, 100, true), api::OK);
    ASSERT_EQ(member->RecordReleaseRun(tr.get(), &runs, 3000, 4, false), api::OK);
    EXPECT_EQ(live(0, 4096), 112u);
    EXPECT_EQ(master->ReleaseRunClusters(), 108u);
    EXPECT_EQ(tr->releaseClusters, 112u);
    ASSERT_EQ(tr->RollbackToSavepoint(sp), api::OK);
    EXPECT_EQ(live(0, 4096), 8u);
    EXPECT_EQ(master->ReleaseRunClusters(), 8u);
    EXPECT_EQ(tr->releaseClusters, 8u);
    EXPECT_EQ(member->RecordReleaseRun(tr.get(), &runs, 5, 0, true), REFS_INVALID_PARAMETER);
    // A run never counted in its container's use is marked so in the set,
    // the counted one beside it is not.
    ASSERT_EQ(member->RecordReleaseRun(tr.get(), &runs, 4000, 6, true, false), api::OK);
    ASSERT_EQ(member->RecordReleaseRun(tr.get(), &runs, 4010, 6, true), api::OK);
    ASSERT_EQ(tr->Commit(), api::OK);
    std::map<uint64_t, uint16_t> flags;   // first cluster -> node flags
    ASSERT_EQ(runs.ForEachBucket(
                  [](CmsExtentSet* set, CmsExtentBucket* b, void* user) {
                      auto* out = static_cast<std::map<uint64_t, uint16_t>*>(user);
                      for (CmsExtentNode* n = b->head; n; n = n->next)
                          if (!(n->flags & REFS_EXTENT_DEAD))
                              (*out)[(b->Chunk() << set->ChunkShift()) + n->offset] = n->flags;
                      return api::status_t(api::OK);
                  },
                  &flags),
              api::OK);
    ASSERT_EQ(flags.count(4000), 1u);
    ASSERT_EQ(flags.count(4010), 1u);
    EXPECT_NE(flags[4000] & REFS_EXTENT_UNCOUNTED, 0);
    EXPECT_EQ(flags[4010] & REFS_EXTENT_UNCOUNTED, 0);
    EXPECT_EQ(flags[1020] & REFS_EXTENT_UNCOUNTED, 0);
}

TEST_F(RefsBPlus, DirtyAndTouchedTablesAreCounted) {
    struct Case {
        uint64_t objectId;
        bool user;
    } cases[] = {{0x4FF, false}, {0x500, true}, {0x700, true}, {11, false}};
    uint64_t at = 300;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.objectId);
        Bytes ref(40, 0);
        api::PutLe64(ref.data(), at += 4);
        ref[32 + 3] = 8;
        volume.dirtyTables = volume.dirtyUserTables = volume.touchedTables = 0;
        CmsBPlusTable* master = Table(0x150, ref);
        CmsBPlusTable* member = Table(0x150, ref);
        const uint64_t id[2] = {0, c.objectId};
        ASSERT_EQ(master->OpenTable(tr.get(), {false, id, 0, nullptr, false}), api::OK);
        member->JoinGroup(master);
        ASSERT_EQ(member->MarkDirty(tr.get(), 0), api::OK);
        EXPECT_EQ(volume.dirtyTables, 0u);
        for (int twice = 0; twice < 2; ++twice) {
            ASSERT_EQ(member->MarkDirty(tr.get(), REFS_DIRTY_FOR_WRITE), api::OK);
            ASSERT_EQ(master->MarkDirty(tr.get(), REFS_DIRTY_FOR_WRITE), api::OK);
        }
        EXPECT_EQ(volume.dirtyTables, 2u);
        EXPECT_EQ(volume.dirtyUserTables, c.user ? 2u : 0u);
        EXPECT_EQ((member->flags & REFS_BTABLE_DIRTY_USER) != 0, c.user);
        EXPECT_EQ(master->DirtyMembers(), 2u);
        tr->mode = REFS_MODE_NO_PRELOAD;
        ASSERT_EQ(member->Touch(tr.get()), api::OK);
        ASSERT_EQ(member->Touch(tr.get()), api::OK);
        tr->mode = REFS_MODE_NO_PRELOAD | REFS_MODE_NO_TOUCH_COUNT;
        ASSERT_EQ(master->Touch(tr.get()), api::OK);
        tr->mode = 0;
        EXPECT_EQ(volume.touchedTables, 1u);
        EXPECT_TRUE(member->flags & REFS_BTABLE_COUNTED_TOUCHED);
        EXPECT_TRUE(master->flags & REFS_BTABLE_TOUCHED);
        // The write-back's reset: the per-transaction marks go.
        master->UnlistAll();
        EXPECT_EQ(master->DirtyMembers(), 0u);
        EXPECT_FALSE(member->flags & (REFS_BTABLE_TOUCHED | REFS_BTABLE_COUNTED_TOUCHED | REFS_BTABLE_DIRTY_USER));
        master->ReleaseCachedNodes(tr.get());
        ASSERT_EQ(tr->Commit(), api::OK);
    }
}

// Touch reads every node of the tree for update (one copy each, once),
// unless the transaction says not to; a node that cannot be read is left
// for the change to meet, other failures are returned; a rollback undoes
// the touch and the change (the copies stay, as those of any savepoint
// released inside it do).
TEST_F(RefsBPlus, TouchCopiesEveryNodeOnce) {
    gaps[2] = 55;
    struct Case {
        const char* what;
        uint32_t mode;
        uint64_t space;         // first cluster the host hands out, 0: none
        uint32_t damageAt;      // byte of the leaf at cluster 20 changed on disk, 0: none
        uint32_t tableFlags;
        api::status_t touch;
        uint64_t copied;        // nodes copied
    } cases[] = {
        {"whole tree", 0, 400, 0, 0, api::OK, 5},
        {"no preload", REFS_MODE_NO_PRELOAD, 400, 0, 0, api::OK, 0},
        {"damaged leaf", 0, 400, 5000, 0, api::OK, 0},
        {"no space", 0, 0, 0, 0, REFS_DISK_FULL, 0},
        // No object-table row records these roots: nothing to reserve.
        {"root in a row", 0, 400, 0, REFS_BTABLE_ROOT_IN_ROW, api::OK, 0},
        {"root attributes", 0, 400, 0, REFS_BTABLE_ATTRIBUTES, REFS_NOT_SUPPORTED, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Bytes root = BuildTree({{10, 20}, {40, 50}, {}, {60, 70}});
        if (c.damageAt) dev->Memory()[20 * 4096 + c.damageAt] ^= 0x5A;
        CmsBPlusTable* t = Table(0x150, root);
        ASSERT_EQ(t->OpenTable(tr.get(), {true, identity, 0, nullptr, false}), api::OK);
        t->flags |= c.tableFlags;
        CmsSavepoint* sp = tr->CreateSavepoint(false);
        ASSERT_TRUE(sp);
        host.next = c.space;
        tr->mode = c.mode;
        ASSERT_EQ(t->Touch(tr.get()), c.touch);
        tr->mode = 0;
        EXPECT_EQ(t->DirtyForWrite(), false);
        EXPECT_EQ((t->flags & REFS_BTABLE_TOUCHED) != 0, c.touch == api::OK);
        if (c.touch == api::OK && !c.damageAt) {
            EXPECT_EQ(host.next, c.space + 4 * c.copied);
            // Nothing more to copy: a second touch and a change take no space.
            const uint64_t after = host.next;
            tr->mode = c.mode;
            ASSERT_EQ(t->Touch(tr.get()), api::OK);
            tr->mode = 0;
            const Bytes k = refstest::U64(60), v = refstest::U64(6060);
            ASSERT_EQ(t->Update(tr.get(), {8, k.data(), 8, v.data()}), api::OK);
            EXPECT_EQ(host.next, after + (c.copied ? 0 : 8));
            api::status_t end = api::OK;
            EXPECT_EQ(Walk(t, REFS_READ_FORWARD, 0, &end), (std::vector<uint64_t>{10, 20, 40, 50, 60, 70}));
        }
        ASSERT_EQ(tr->RollbackToSavepoint(sp), api::OK);
        EXPECT_FALSE(t->flags & REFS_BTABLE_TOUCHED);
        if (!c.damageAt) {
            CmsRowBuffer* out = tr->AllocRowBuffer();
            const Bytes k = refstest::U64(60);
            ASSERT_EQ(t->Find(tr.get(), {8, k.data(), 0, nullptr}, out, 0, nullptr), api::OK);
            EXPECT_EQ(api::GetLe64(out->View().value), 6000u);
            tr->FreeRowBuffer(out);
        }
        host.next = 0;
        t->ReleaseCachedNodes(tr.get());
        Forget({8, 16, 20, 24, 28});
    }
}

// Discarding a table's nodes throws away what it read and what it changed
// and has not written: every buffer of the table and the copies made of them
// leave the node hash and are freed once nobody holds them, the pins taken on
// the way balance, and the next read comes from the disk. Another table's
// buffer stays. A stored root that fails to open leaves nothing behind.
TEST_F(RefsBPlus, DiscardNodesThrowsAwayReadAndChangedNodes) {
    struct Case {
        const char* what;
        bool change;      // touched (every node copied) and a row changed in memory
        bool rollBack;    // the savepoint around it rolled back afterwards, else released
    } cases[] = {
        {"read", false, false},
        {"changed, rolled back", true, true},
        {"changed, kept", true, false},
    };
    const std::vector<uint64_t> addresses = {8, 16, 20, 24};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Bytes root = BuildTree({{10, 20}, {40, 50}, {60, 70}});
        CmsBPlusTable* t = Table(0x150, root);
        ASSERT_EQ(t->OpenTable(tr.get(), {true, identity, 0, nullptr, false}), api::OK);
        CmsSavepoint* sp = tr->CreateSavepoint(false);
        ASSERT_TRUE(sp);
        const Bytes k60 = refstest::U64(60), v = refstest::U64(6060);
        if (c.change) {
            host.next = 400;
            ASSERT_EQ(t->Touch(tr.get()), api::OK);
            ASSERT_EQ(t->Update(tr.get(), {8, k60.data(), 8, v.data()}), api::OK);
            EXPECT_NE(cache->Find(400), nullptr);   // a copy
        }
        api::status_t end = api::OK;
        EXPECT_EQ(Walk(t, REFS_READ_FORWARD, 0, &end), (std::vector<uint64_t>{10, 20, 40, 50, 60, 70}));
        EXPECT_NE(cache->Find(8), nullptr);

        int otherTable = 0;
        RefsNodeRequest other{};
        other.table = &otherTable;
        RefsNodeLocation at{};
        at.addresses[0] = at.physical[0] = 900;
        at.clusters = 4;
        CmsNode* kept = cache->Create(other, at);
        ASSERT_NE(kept, nullptr);
        // A leaf held through a node reference outlives the discard, dead.
        CmsNodeRef* held = tr->AllocNodeRef();
        ASSERT_NE(held, nullptr);
        CmsRow row{};
        const Bytes k40 = refstest::U64(40);
        ASSERT_EQ(t->FindAt(tr.get(), {8, k40.data(), 0, nullptr}, 0, &row, held, nullptr), api::OK);
        ASSERT_NE(held->node, nullptr);
        // The buffer of the leaf read from the disk, held here too: a copy's
        // hold on it goes with the copy link, the node reference's with the
        // reference.
        CmsNode* original = cache->Find(20);
        ASSERT_NE(original, nullptr);
        EXPECT_EQ(original == held->node, !c.change);
        cache->AddRef(original, nullptr, 1);
        const uint32_t originalRefs = original->refs;
        const uint32_t pins = tr->pins;

        // The read root went with the table's hold on it; changed nodes and
        // their copies stay cached until they are thrown away.
        EXPECT_EQ(t->DiscardNodes(tr.get()), c.change ? 8u : 1u);
        EXPECT_EQ(held->node->dead, 1);
        // Read: the same buffer as the one held here; changed: the copy's
        // record, pending in the savepoint, holds it too.
        EXPECT_EQ(held->node->refs, 2u);
        EXPECT_EQ(held->node->newer, nullptr);
        EXPECT_EQ(held->node->older, nullptr);
        tr->ReleaseNodeRef(held);
        tr->FreeNodeRef(held);
        EXPECT_EQ(original->dead, 1);
        EXPECT_EQ(original->refs, originalRefs - 1);
        cache->Release(original, nullptr, REFS_RELEASE_REF);
        EXPECT_EQ(cache->Count(), 1u);
        EXPECT_EQ(cache->Find(900), kept);
        EXPECT_EQ(kept->refs, 1u);
        for (uint64_t a : addresses) EXPECT_EQ(cache->Find(a), nullptr) << a;
        EXPECT_EQ(cache->Find(400), nullptr);
        EXPECT_EQ(tr->pins, pins - 1);
        EXPECT_EQ(t->DiscardNodes(tr.get()), 0u);

        // The records of the savepoint still hold thrown-away buffers.
        if (c.rollBack) {
            EXPECT_EQ(tr->RollbackToSavepoint(sp), api::OK);
        } else {
            tr->ReleaseSavepoint(sp);
        }
        CmsRowBuffer* out = tr->AllocRowBuffer();
        ASSERT_EQ(t->Find(tr.get(), {8, k60.data(), 0, nullptr}, out, 0, nullptr), api::OK);
        EXPECT_EQ(api::GetLe64(out->View().value), 6000u);   // as on the disk
        tr->FreeRowBuffer(out);
        EXPECT_EQ(tr->End(), api::OK);
        cache->Release(kept, nullptr, REFS_RELEASE_REF);
        host.next = 0;
        t->ReleaseCachedNodes(tr.get());
        Forget({8, 16, 20, 24});
        EXPECT_EQ(cache->Count(), 0u);
    }

    // A stored root that does not open (another schema's table).
    const Bytes root = BuildTree({{10, 20}, {40, 50}});
    CmsBPlusTable* u = Table(0x130, root);
    ASSERT_NE(u->schema, nullptr);
    EXPECT_EQ(u->OpenOrCreate(tr.get(), {true, identity, 0, nullptr, false}), REFS_INVALID_PARAMETER);
    EXPECT_EQ(cache->Count(), 0u);
    EXPECT_EQ(tr->pins, 0u);
}

// Cached buffers outlive the table object that read them; a later table
// given the same address must not take them as its own when it discards.
TEST_F(RefsBPlus, ABufferOutlivingItsTableIsNotTakenByATableAtTheSameAddress) {
    // Hands the watched block, once freed, to the next allocation of its size.
    class Recycling : public core::TMemMgr {
    public:
        Recycling() : core::TMemMgr(nullptr, 0) {}
        void* Alloc(uint64_t size, uint32_t flags) override {
            if (parked && size == parkedSize) return std::exchange(parked, nullptr);
            void* p = core::TMemMgr::Alloc(size, flags);
            sizes[p] = size;
            return p;
        }
        void Free(void* block) override {
            if (block && block == watch) {
                parked = block;
                parkedSize = sizes[block];
                watch = nullptr;
                return;
            }
            core::TMemMgr::Free(block);
        }
        void* watch = nullptr;
        void* parked = nullptr;
        uint64_t parkedSize = 0;
        std::map<void*, uint64_t> sizes;
    } recycling;
    const Bytes root = BuildTree({{10, 20}, {40, 50}, {60, 70}});
    auto open = [&] {
        auto* composite = CmsCompositeBase::New<CmsCowRootComposite>(&mm, &volume, cache.get(), &host, root.data(),
                                                                     uint32_t(root.size()), 4u);
        auto* t = CmsTable::New<CmsBPlusTable>(&recycling, schemas.Find(0x150), composite, false);
        composite->Release();
        EXPECT_EQ(t->OpenTable(tr.get(), {true, identity, 0, nullptr, false}), api::OK);
        return t;
    };
    auto close = [&](CmsBPlusTable* t) {
        t->ReleaseCachedNodes(tr.get());
        t->UnlistAll();
        t->Release();
    };
    CmsBPlusTable* first = open();
    api::status_t end = api::OK;
    EXPECT_EQ(Walk(first, REFS_READ_FORWARD, 0, &end), (std::vector<uint64_t>{10, 20, 40, 50, 60, 70}));
    // A leaf held through a node reference stays cached past its table.
    CmsNodeRef* held = tr->AllocNodeRef();
    ASSERT_NE(held, nullptr);
    CmsRow row{};
    const Bytes k40 = refstest::U64(40);
    ASSERT_EQ(first->FindAt(tr.get(), {8, k40.data(), 0, nullptr}, 0, &row, held, nullptr), api::OK);
    CmsNode* leaf = held->node;
    ASSERT_NE(leaf, nullptr);
    ASSERT_EQ(cache->Find(20), leaf);
    const void* firstAddress = first;
    EXPECT_EQ(tr->End(), api::OK);   // lets go of the tables it enlisted
    recycling.watch = first;
    close(first);
    ASSERT_NE(recycling.parked, nullptr);

    CmsBPlusTable* second = open();
    ASSERT_EQ(static_cast<const void*>(second), firstAddress);
    EXPECT_EQ(second->DiscardNodes(tr.get()), 0u);
    EXPECT_EQ(leaf->dead, 0);
    EXPECT_EQ(cache->Find(20), leaf);
    tr->ReleaseNodeRef(held);
    tr->FreeNodeRef(held);
    close(second);
    EXPECT_EQ(tr->End(), api::OK);
    Forget({8, 16, 20, 24});
    EXPECT_EQ(cache->Count(), 0u);
}

// The clusters between the range keys of neighbouring index rows: after
// {0, 1} below the first row, to the end of the cluster space above the
// keyless last; 12-byte keys carry a u32 count; damaged neighbours answer a
// status, never a wrapped span.
TEST_F(RefsBPlus, NodeKeyRangeClusterSpans) {
    Bytes block = NewBlock(8);
    RefsInitNodeBody(block.data(), kNode, 1, 0);
    auto key = [](uint64_t first, uint64_t count, uint32_t bytes) {
        Bytes k(bytes, 0);
        api::PutLe64(k.data(), first);
        if (bytes == 16) api::PutLe64(k.data() + 8, count);
        if (bytes == 12) api::PutLe32(k.data() + 8, static_cast<uint32_t>(count));
        return k;
    };
    const uint64_t kTop = 0xFFFFFFFFFFFFFFF0;
    const std::vector<Bytes> keys = {key(100, 10, 16), key(200, 20, 16), key(210, 5, 16),
                                     key(kTop, 0x20, 12), key(5, 0, 8), Bytes{}};
    const Bytes value = refstest::U64(1);
    for (uint32_t i = 0; i < keys.size(); ++i)
        PutRow(block.data(), i, {uint32_t(keys[i].size()), keys[i].data(), 8, value.data()},
               keys[i].empty() ? REFS_ROW_END : 0);
    CmsNodeView n;
    ASSERT_EQ(RefsParseNode(block.data(), kNode, &n), api::OK);
    struct Case {
        api::status_t status;
        uint64_t start, length;
    } cases[] = {
        {api::OK, 1, 99},
        {api::OK, 110, 90},
        {REFS_DISK_CORRUPT, 0, 0},              // the high key lies below the low range's end
        {api::OK, 215, kTop - 215},             // a 12-byte high key
        {REFS_DISK_CORRUPT, 0, 0},              // the 12-byte low range wraps
        {REFS_DISK_CORRUPT, 0, 0},              // an 8-byte low key has no count
    };
    for (uint32_t i = 0; i < keys.size(); ++i) {
        SCOPED_TRACE(i);
        CmsNodeKeyRange range(&mm);
        range.Record(n, i, false);
        uint64_t start = 7, length = 7;
        EXPECT_EQ(range.ClusterSpan(&start, &length), cases[i].status);
        EXPECT_EQ(start, cases[i].start);
        EXPECT_EQ(length, cases[i].length);
    }
    // Open above after a whole low range; unusable ranges have no span.
    const Bytes last = key(1000, 24, 16);
    Bytes tail = NewBlock(12);
    RefsInitNodeBody(tail.data(), kNode, 1, 0);
    PutRow(tail.data(), 0, {16, last.data(), 8, value.data()}, 0);
    PutRow(tail.data(), 1, {0, nullptr, 8, value.data()}, REFS_ROW_END);
    ASSERT_EQ(RefsParseNode(tail.data(), kNode, &n), api::OK);
    CmsNodeKeyRange range(&mm);
    uint64_t start = 0, length = 0;
    EXPECT_EQ(range.ClusterSpan(&start, &length), REFS_INVALID_PARAMETER);
    range.Record(n, 1, false);
    ASSERT_EQ(range.ClusterSpan(&start, &length), api::OK);
    EXPECT_EQ(start, 1024u);
    EXPECT_EQ(length, 0 - uint64_t{1024});
}

// Cached positions found by key through their node's range, handed to the
// volume's shared cache when their tables leave the scope (kept in level
// order, copies and stale ones refused), and the shared cache's key index.
TEST_F(RefsBPlus, CachedPositionsByKeyAndInTheSharedCache) {
    (void)BuildTree({{10, 20}, {40, 50}, {60, 70}});
    CmsNodeView view;
    ASSERT_EQ(RefsParseNode(dev->Memory().data() + 8 * 4096, kNode, &view), api::OK);
    const uint8_t* schema = schemas.Find(0x150);
    std::vector<CmsNode> nodes(24);
    for (CmsNode& n : nodes) n = CmsNode{}, n.flags = REFS_NODE_STATIC;
    std::vector<std::unique_ptr<CmsNodeKeyRange>> ranges;
    for (uint32_t i = 0; i < 3; ++i) {
        ranges.push_back(std::make_unique<CmsNodeKeyRange>(&mm));
        ranges.back()->Record(view, i, false);
    }
    int tableA = 0, tableB = 0;
    auto place = [&](uint32_t node, uint32_t range, const void* table, uint8_t level, const uint8_t* summary = nullptr) {
        return CmsPositionCache::Place{table, &nodes[node], ranges[range].get(), 0, 0, summary, level, summary != nullptr};
    };
    auto key = [](uint64_t k) { return refstest::U64(k); };
    auto find = [&](CmsPositionCache& c, uint64_t k, const void* table, uint8_t level, CmsCachedPosition** stale,
                    uint32_t walk = 13, uint32_t length = 8) -> CmsCachedPosition* {
        Bytes kb = key(k);
        kb.resize(16, 0);
        kb[8] = 1;
        return c.FindByKey(tr.get(), schema, {length, kb.data()}, stale, table, level, walk);
    };

    CmsPositionCache own(&mm, cache.get(), true), shared(&mm, cache.get(), false);
    for (uint32_t i = 0; i < 3; ++i) ASSERT_NE(own.Add(place(i, i, &tableA, 0), 32, 0), 0u);
    struct Lookup {
        uint64_t key;
        const void* table;
        uint8_t level;
        int node;                               // -1: none
    } lookups[] = {{5, &tableA, 0, 0}, {20, &tableA, 0, 0}, {21, &tableA, 0, 1}, {45, &tableA, 0, 1},
                   {1000, &tableA, 0, 2}, {45, &tableB, 0, -1}, {45, &tableA, 1, -1}};
    for (const Lookup& l : lookups) {
        SCOPED_TRACE(l.key);
        CmsCachedPosition* e = find(own, l.key, l.table, l.level, nullptr);
        EXPECT_EQ(e ? e->node : nullptr, l.node < 0 ? nullptr : &nodes[l.node]);
    }
    // A change to the node: its entry is stale and goes out on the next walk.
    ++nodes[1].changes[1];
    CmsCachedPosition* stale = nullptr;
    EXPECT_EQ(find(own, 45, &tableA, 0, &stale), nullptr);
    ASSERT_NE(stale, nullptr);
    EXPECT_EQ(stale->node, &nodes[1]);
    own.FreeList(stale);
    EXPECT_EQ(nodes[1].refs, 0u);

    // A copy is never kept; the transaction's inline slot is handed over as
    // a fresh entry; tables outside the list stay.
    ASSERT_NE(own.Add(place(3, 1, &tableB, 0), 32, 0), 0u);
    CmsCachedPosition* copy = own.Clone(own.FindForNode(nullptr, &nodes[0]));
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(own.Front(), copy);
    EXPECT_TRUE(copy->flags & REFS_POSITION_COPIED);
    EXPECT_EQ(nodes[0].refs, 2u);
    EXPECT_FALSE(own.InlineFree());
    const void* held[] = {&tableA};
    own.ReleaseUnpinned(held, 1, &shared);
    EXPECT_EQ(own.Count(), 1u);                                   // tableB's
    EXPECT_TRUE(own.InlineFree());
    EXPECT_EQ(shared.Count(), 2u);                                // nodes 0 and 2; the copy was freed
    EXPECT_EQ(nodes[0].refs, 1u);
    EXPECT_EQ(nodes[2].refs, 1u);
    EXPECT_EQ(static_cast<CmsCachedPosition*>(nodes[0].cachedPosition)->cache, &shared);
    EXPECT_EQ(find(shared, 5, &tableA, 0, nullptr)->node, &nodes[0]);

    // A node that has an entry in the shared cache: a second one is not
    // kept unless the node changed while cached and the old one is stale.
    CmsPositionCache other(&mm, cache.get(), false);
    ASSERT_NE(other.Add(place(2, 2, &tableA, 0), 32, 0), 0u);
    EXPECT_EQ(static_cast<CmsCachedPosition*>(nodes[2].cachedPosition)->cache, &shared);
    other.ReleaseUnpinned(held, 1, &shared);                      // the existing one is valid: not kept
    EXPECT_EQ(shared.Count(), 2u);
    EXPECT_EQ(nodes[2].refs, 1u);
    ++nodes[2].changes[1];                                        // now the shared one is stale
    ASSERT_NE(other.Add(place(2, 2, &tableA, 0), 32, 0), 0u);
    CmsCachedPosition* fresh = other.Front();
    other.ReleaseUnpinned(held, 1, &shared);                      // without the changed flag: not kept
    EXPECT_EQ(shared.FindForNode(nullptr, &nodes[2]), nullptr);
    nodes[2].flags |= REFS_NODE_CHANGED;
    ASSERT_NE(other.Add(place(2, 2, &tableA, 0), 32, 0), 0u);
    fresh = other.Front();
    other.ReleaseUnpinned(held, 1, &shared);                      // the stale one goes, the new one stays
    EXPECT_EQ(shared.Count(), 2u);
    EXPECT_EQ(shared.FindForNode(nullptr, &nodes[2]), fresh);
    EXPECT_EQ(nodes[2].cachedPosition, fresh);
    EXPECT_EQ(nodes[2].refs, 1u);

    // Kept entries follow those of their level or above.
    shared.Trim();
    const uint8_t levels[] = {2, 1, 0, 2};
    for (uint32_t i = 0; i < 4; ++i) {
        CmsPositionCache t(&mm, cache.get(), true);
        ASSERT_NE(t.Add(place(4 + i, 0, &tableA, levels[i]), 32, 0), 0u);
        t.ReleaseUnpinned(held, 1, &shared);
    }
    std::vector<uint8_t> order;
    for (CmsCachedPosition* e = shared.Front(); e; e = e->next) order.push_back(e->level);
    EXPECT_EQ(order, (std::vector<uint8_t>{2, 2, 1, 0}));
    shared.DropNode(&nodes[4]);
    EXPECT_EQ(nodes[4].refs, 0u);
    EXPECT_EQ(shared.Count(), 3u);

    // From 15 entries on, tables of range keys are found through the index,
    // whatever the walk limit; a later entry over the same low key replaces
    // the earlier one.
    shared.Trim();
    std::vector<Bytes> summaries;
    for (uint32_t i = 0; i < 17; ++i) {
        Bytes sum = key(i * 100);
        const Bytes len = key(100);
        sum.insert(sum.end(), len.begin(), len.end());
        summaries.push_back(sum);
    }
    for (uint32_t i = 0; i < 17; ++i) {
        CmsPositionCache t(&mm, cache.get(), false);
        ASSERT_NE(t.Add(place(4 + i, 0, &tableA, 0, summaries[i].data()), 32, 0), 0u);   // node 3 stays in `own`
        t.ReleaseUnpinned(held, 1, &shared);
        EXPECT_EQ(shared.Indexed(), i + 1 >= CmsPositionCache::kIndexFrom) << i;
    }
    CmsCachedPosition* hit = find(shared, 1550, &tableA, 0, nullptr, 0, 16);
    ASSERT_NE(hit, nullptr);
    EXPECT_EQ(hit->node, &nodes[19]);
    EXPECT_EQ(find(shared, 1550, &tableA, 0, nullptr, 0, 8), nullptr);   // an 8-byte key walks
    EXPECT_EQ(find(shared, 1550, &tableB, 0, nullptr, 0, 16), nullptr);
    {
        CmsPositionCache t(&mm, cache.get(), false);
        ASSERT_NE(t.Add(place(22, 0, &tableA, 0, summaries[15].data()), 32, 0), 0u);
        t.ReleaseUnpinned(held, 1, &shared);
    }
    EXPECT_EQ(nodes[19].refs, 0u);
    EXPECT_EQ(find(shared, 1510, &tableA, 0, nullptr, 0, 12)->node, &nodes[22]);
    ++nodes[22].changes[1];
    stale = nullptr;
    EXPECT_EQ(find(shared, 1510, &tableA, 0, &stale, 0, 12), nullptr);
    ASSERT_NE(stale, nullptr);
    shared.FreeList(stale);
    shared.Trim();
    own.Trim();
    for (const CmsNode& n : nodes) EXPECT_EQ(n.refs, 0u);
}

// The root taken ahead of a change: neither moved nor read; its table joins
// the dirty tables unless the volume's state asks for plain root reads.
TEST_F(RefsBPlus, RootReadForUpdateFollowsTheVolumeState) {
    const Bytes root = BuildTree({{10, 20}, {40, 50}});
    int table = 0;
    for (const uint32_t state : {0u, REFS_VOLUME_PLAIN_ROOT_READS}) {
        SCOPED_TRACE(state);
        volume.state = state;
        host.dirtied = 0;
        host.next = 400;
        auto* composite = CmsCompositeBase::New<CmsCowRootComposite>(&mm, &volume, cache.get(), &host, root.data(),
                                                                     uint32_t(root.size()), 4u);
        RefsNodeRequest request{};
        request.table = &table;
        request.identity[0] = identity[0];
        request.identity[1] = identity[1];
        request.generation = 2;
        request.level = 0xF9;
        CmsNode* node = nullptr;
        ASSERT_EQ(composite->ReadRootForUpdate(tr.get(), request, &node), api::OK);
        ASSERT_NE(node, nullptr);
        EXPECT_EQ(host.dirtied, state ? 0u : 1u);
        EXPECT_EQ(host.next, 400u);
        EXPECT_EQ(node->where.addresses[0], 8u);
        EXPECT_EQ(node->data, nullptr);
        EXPECT_EQ(node->newer, nullptr);
        cache->Release(node, &tr->pins, REFS_RELEASE_PIN | REFS_RELEASE_REF);
        composite->Release();
        EXPECT_EQ(cache->Count(), 0u);
    }
    volume.state = 0;
    host.next = 0;
}

// The key range a child covers, recorded from its parent's row: open below
// at the first row, open above at the keyless last; copies agree; long keys
// leave the inline room; the real object-table page's rows each fall in
// their own range.
TEST_F(RefsBPlus, NodeKeyRanges) {
    (void)BuildTree({{10, 20}, {40, 50}, {60, 70}});
    CmsNodeView n;
    ASSERT_EQ(RefsParseNode(dev->Memory().data() + 8 * 4096, kNode, &n), api::OK);
    const uint8_t* schema = schemas.Find(0x150);
    struct Case {
        uint32_t index;
        uint32_t flags;
        std::vector<uint64_t> in, out;
    } cases[] = {
        {0, REFS_RANGE_OPEN_BELOW, {0, 5, 20}, {21, 50}},
        {1, 0, {21, 50}, {20, 51, 5}},
        {2, REFS_RANGE_OPEN_ABOVE, {51, 1000}, {50, 5}},
    };
    CmsNodeKeyRange range(&mm), copy(&mm);
    const Bytes five = refstest::U64(5);
    EXPECT_FALSE(range.Contains(tr.get(), schema, {8, five.data()}));   // nothing recorded yet
    for (const Case& c : cases) {
        SCOPED_TRACE(c.index);
        range.Record(n, c.index, false);
        copy.CopyFrom(range);
        EXPECT_EQ(range.Flags(), c.flags);
        EXPECT_EQ(copy.Flags(), c.flags);
        for (const CmsNodeKeyRange* r : {&range, &copy}) {
            for (uint64_t k : c.in) EXPECT_TRUE(r->Contains(tr.get(), schema, {8, refstest::U64(k).data()})) << k;
            for (uint64_t k : c.out) EXPECT_FALSE(r->Contains(tr.get(), schema, {8, refstest::U64(k).data()})) << k;
        }
    }
    // Past the last row: unusable, found by no key.
    range.Record(n, 3, false);
    EXPECT_TRUE(range.Flags() & REFS_RANGE_UNUSABLE);
    EXPECT_FALSE(range.Contains(tr.get(), schema, {8, refstest::U64(60).data()}));

    Bytes leaf = NewBlock(40);
    RefsInitNodeBody(leaf.data(), kNode, 0, 0);
    Bytes low(100, 'a'), high(100, 'b');
    high[99] = 'z';
    const Bytes v = refstest::U64(1);
    PutRow(leaf.data(), 0, {100, low.data(), 8, v.data()}, 0);
    PutRow(leaf.data(), 1, {100, high.data(), 8, v.data()}, 0);
    ASSERT_EQ(RefsParseNode(leaf.data(), kNode, &n), api::OK);
    range.Record(n, 1, false);
    copy.CopyFrom(range);
    for (const CmsNodeKeyRange* r : {&range, &copy}) {
        EXPECT_EQ(r->Flags(), 0u);
        EXPECT_EQ(Bytes(r->Low().data, r->Low().data + r->Low().length), low);
        EXPECT_EQ(Bytes(r->High().data, r->High().data + r->High().length), high);
    }

    // On the real object-table page every row's range holds its own key
    // and not the one before.
    const Bytes objects = Fixture("refsfor-refs_v314_object_table_0x600.bin");
    if (objects.size() != kNode) GTEST_SKIP() << "the ReFS page fixtures are missing";
    ASSERT_EQ(RefsParseNode(objects.data(), kNode, &n), api::OK);
    ASSERT_EQ(n.count, 12u);
    const uint8_t* objectSchema = schemas.Find(0xE030);
    for (uint32_t i = 0; i < n.count; ++i) {
        SCOPED_TRACE(i);
        CmsNodeRow row;
        ASSERT_EQ(RefsNodeRowAt(n, i, false, &row), api::OK);
        range.Record(n, i, false);
        EXPECT_EQ(range.Flags(), i ? 0u : REFS_RANGE_OPEN_BELOW);
        EXPECT_TRUE(range.Contains(tr.get(), objectSchema, {row.view.keyLength, row.view.key}));
        if (i) {
            CmsNodeRow before;
            ASSERT_EQ(RefsNodeRowAt(n, i - 1, false, &before), api::OK);
            EXPECT_FALSE(range.Contains(tr.get(), objectSchema, {before.view.keyLength, before.view.key}));
        }
    }
}

// Pending cluster marks against a model of one flag per cluster: each chunk
// row holds its key, the chunk's bits at 64 and zeros elsewhere.
TEST_F(RefsBPlus, PendingClusterMarksAgreeWithAModel) {
    Bytes ref(40, 0);
    api::PutLe64(ref.data(), 400);
    ref[32 + 3] = 8;
    CmsBPlusTable* t = Table(0x150, ref);
    EXPECT_EQ(t->MarkPendingRange(tr.get(), ~uint64_t{0} - 5, 10, true), REFS_INVALID_PARAMETER);
    constexpr uint64_t kClusters = 4096;
    std::vector<bool> model(kClusters + 1024, false);
    std::vector<bool> touched((kClusters + 1024) / 512, false);
    uint64_t low = ~uint64_t{0}, high = 0;
    std::mt19937 rng(11);
    const size_t steps = testsupport::Entries(400, 80);
    for (size_t i = 0; i < steps; ++i) {
        const uint64_t start = rng() % kClusters, count = rng() % 700;
        const bool mark = rng() % 3 != 0;
        ASSERT_EQ(t->MarkPendingRange(tr.get(), start, count, mark), api::OK);
        for (uint64_t c = start; c < start + count; ++c) {
            model[c] = mark;
            touched[c / 512] = true;
        }
        if (mark && count) {
            low = std::min(low, start);
            high = std::max(high, start + count);
        }
    }
    // Across a chunk boundary: two rows.
    ASSERT_EQ(t->MarkPendingRange(tr.get(), kClusters + 510, 4, true), api::OK);
    for (uint64_t c = kClusters + 510; c < kClusters + 514; ++c) model[c] = true;
    touched[(kClusters + 510) / 512] = touched[(kClusters + 514) / 512] = true;
    high = std::max(high, kClusters + 514);
    EXPECT_TRUE(t->Listed());
    EXPECT_EQ(tr->Marked().table, t);
    EXPECT_EQ(tr->Marked().start, low);
    EXPECT_EQ(tr->Marked().end, high);

    CmsAvlTable* pending = t->PendingMarks();
    ASSERT_NE(pending, nullptr);
    EXPECT_EQ(pending->schema, schemas.Find(REFS_PENDING_SCHEMA));
    std::vector<bool> seen(touched.size(), false);
    CmsTablePosition pos{};
    CmsRow row{};
    for (api::status_t st = pending->FindAt(tr.get(), {}, REFS_FIND_FIRST, &row, nullptr, &pos); !st;
         st = pending->GetNextFrom(tr.get(), {}, REFS_STEP_FORWARD, &row, nullptr, &pos)) {
        ASSERT_EQ(row.keyLength, 16u);
        ASSERT_EQ(row.valueLength, REFS_PENDING_VALUE);
        const uint64_t chunk = api::GetLe64(row.key);
        ASSERT_EQ(chunk % 512, 0u);
        ASSERT_LT(chunk / 512, seen.size());
        seen[chunk / 512] = true;
        EXPECT_EQ(api::GetLe64(row.value), chunk);
        EXPECT_EQ(api::GetLe64(row.value + 8), 512u);
        for (uint32_t b = 16; b < REFS_PENDING_VALUE; ++b)
            if (b < REFS_PENDING_BITS_AT || b >= REFS_PENDING_BITS_AT + 64) {
                EXPECT_EQ(row.value[b], 0) << b;
            }
        for (uint32_t bit = 0; bit < 512; ++bit) {
            const bool set = row.value[REFS_PENDING_BITS_AT + bit / 8] >> (bit % 8) & 1;
            ASSERT_EQ(set, bool(model[chunk + bit])) << chunk + bit;
        }
    }
    EXPECT_EQ(seen, touched);
    ASSERT_EQ(t->DeletePending(tr.get()), api::OK);
    EXPECT_EQ(pending->Rows().Count(), 0u);
    tr->ResetOperation();
    EXPECT_EQ(tr->Marked().table, nullptr);
    // Rows left at the table's end are freed with it.
    ASSERT_EQ(t->MarkPendingRange(tr.get(), 7, 1, true), api::OK);
    EXPECT_EQ(pending->Rows().Count(), 1u);
}

// External root data and root attributes: what they hold after each step,
// and savepoints giving the earlier states back.
TEST_F(RefsBPlus, ExternalRootDataAndRootAttributes) {
    Bytes ref(40, 0);
    api::PutLe64(ref.data(), 500);
    ref[32 + 3] = 8;
    CmsBPlusTable* inRow = Table(0x150, ref, true);
    CmsBPlusTable* plain = Table(0x150, ref);
    auto external = [](CmsBPlusTable* t) {
        uint32_t length = 0;
        const uint8_t* p = t->ExternalRootData(&length);
        return Bytes(p, p + length);
    };
    const Bytes twelve = refstest::U64(0x1122334455667788);
    Bytes data = twelve;
    data.insert(data.end(), {1, 2, 3, 4});
    CmsSavepoint* outer = tr->CreateSavepoint(false);
    ASSERT_EQ(inRow->SetRootData(tr.get(), data.data(), 12), api::OK);
    EXPECT_EQ(external(inRow), data);
    EXPECT_TRUE(inRow->flags & REFS_BTABLE_EXTERNAL_DATA);
    EXPECT_TRUE(inRow->DirtyForWrite());
    CmsSavepoint* inner = tr->CreateSavepoint(false);
    const uint64_t eight = 0xABCDEF;
    ASSERT_EQ(inRow->SetRootData8(tr.get(), &eight), api::OK);
    EXPECT_EQ(external(inRow), refstest::U64(0xABCDEF));
    ASSERT_EQ(inRow->SetRootData8(tr.get(), nullptr), api::OK);   // cleared
    EXPECT_EQ(external(inRow), Bytes{});
    ASSERT_EQ(tr->RollbackToSavepoint(inner), api::OK);
    EXPECT_EQ(external(inRow), data);
    // A table whose root is not in a row records the change and keeps nothing.
    const CmsUndoRecord* head = tr->UndoHead();
    ASSERT_EQ(plain->SetRootData8(tr.get(), &eight), api::OK);
    EXPECT_NE(tr->UndoHead(), head);
    EXPECT_EQ(external(plain), Bytes{});
    EXPECT_FALSE(plain->flags & REFS_BTABLE_EXTERNAL_DATA);

    // Root attributes: a first change keeps the previous value; a restore
    // (mode 1) keeps no undo; a write-time set marks the table.
    uint8_t a[16], b[16], zero[16] = {};
    for (int i = 0; i < 16; ++i) a[i] = uint8_t(i + 1), b[i] = uint8_t(0xF0 + i);
    CmsSavepoint* attrs = tr->CreateSavepoint(false);
    ASSERT_EQ(plain->SetRootAttributes(tr.get(), a, 0), api::OK);
    EXPECT_EQ(std::memcmp(plain->RootAttributes(), a, 16), 0);
    EXPECT_EQ(std::memcmp(plain->SavedRootAttributes(), zero, 16), 0);
    EXPECT_EQ(plain->flags & (REFS_BTABLE_ATTRIBUTES | REFS_BTABLE_ATTRIBUTES_SAVED),
              REFS_BTABLE_ATTRIBUTES | REFS_BTABLE_ATTRIBUTES_SAVED);
    ASSERT_EQ(plain->SetRootAttributes(tr.get(), b, 0), api::OK);
    EXPECT_EQ(std::memcmp(plain->SavedRootAttributes(), zero, 16), 0);   // saved once
    head = tr->UndoHead();
    ASSERT_EQ(plain->SetRootAttributes(tr.get(), b, 0), api::OK);         // unchanged: no undo
    EXPECT_EQ(tr->UndoHead(), head);
    ASSERT_EQ(plain->SetRootAttributes(tr.get(), a, 1), api::OK);         // restore: no undo
    EXPECT_EQ(tr->UndoHead(), head);
    EXPECT_TRUE(plain->flags & REFS_BTABLE_ATTRIBUTES_AT_WRITE);
    ASSERT_EQ(tr->RollbackToSavepoint(attrs), api::OK);
    EXPECT_EQ(std::memcmp(plain->RootAttributes(), zero, 16), 0);
    EXPECT_FALSE(plain->flags & (REFS_BTABLE_ATTRIBUTES | REFS_BTABLE_ATTRIBUTES_SAVED));
    ASSERT_EQ(tr->RollbackToSavepoint(outer), api::OK);
    EXPECT_EQ(external(inRow), Bytes{});
}

// A duplicated table's external root data goes to both copies, and a
// savepoint gives both their earlier bytes back.
TEST_F(RefsBPlus, ExternalRootDataOfBothCopies) {
    Bytes ref(40, 0);
    api::PutLe64(ref.data(), 500);
    ref[32 + 3] = 8;
    CmsBPlusTable* copies[2] = {Table(0x150, ref, true), Table(0x150, ref, true)};
    for (CmsBPlusTable* c : copies) c->AddRef();   // the pair takes one over
    const CmsCopyPolicy policy{REFS_VOLUME_MAY_DROP, false};
    auto* pair = CmsTable::New<CmsFailoverBPlusTable>(&mm, copies[0], copies[1], 1, 6, &policy, 64u);
    auto external = [](CmsBPlusTable* t) {
        uint32_t length = 0;
        const uint8_t* p = t->ExternalRootData(&length);
        return Bytes(p, p + length);
    };
    const Bytes first = refstest::U64(0x1122334455667788), second = {9, 8, 7};
    CmsSavepoint* outer = tr->CreateSavepoint(false);
    ASSERT_EQ(pair->SetRootData(tr.get(), first.data(), uint32_t(first.size())), api::OK);
    CmsSavepoint* inner = tr->CreateSavepoint(false);
    ASSERT_EQ(pair->SetRootData(tr.get(), second.data(), uint32_t(second.size())), api::OK);
    for (CmsBPlusTable* c : copies) EXPECT_EQ(external(c), second);
    ASSERT_EQ(tr->RollbackToSavepoint(inner), api::OK);
    for (CmsBPlusTable* c : copies) EXPECT_EQ(external(c), first);
    ASSERT_EQ(tr->RollbackToSavepoint(outer), api::OK);
    for (CmsBPlusTable* c : copies) EXPECT_EQ(external(c), Bytes{});
    pair->Release();
}

// A copy that cannot take the bytes fails the pair's replacement, and the
// copy that already took them gets its earlier bytes back.
TEST_F(RefsBPlus, ExternalRootDataRefusedBySecondCopy) {
    Bytes ref(40, 0);
    api::PutLe64(ref.data(), 500);
    ref[32 + 3] = 8;
    CmsBPlusTable* first = Table(0x150, ref, true);
    first->AddRef();
    const Bytes schema = refstest::U64KeySchema();
    auto* second = CmsTable::New<CmsAvlTable>(&mm, schema.data());   // holds no external root data
    const CmsCopyPolicy policy{REFS_VOLUME_MAY_DROP, false};
    auto* pair = CmsTable::New<CmsFailoverBPlusTable>(&mm, first, second, 1, 6, &policy, 64u);
    const Bytes kept = {1, 2, 3, 4}, refused = refstest::U64(0x1122334455667788);
    CmsSavepoint* outer = tr->CreateSavepoint(false);
    ASSERT_EQ(first->SetRootData(tr.get(), kept.data(), uint32_t(kept.size())), api::OK);
    EXPECT_NE(pair->SetRootData(tr.get(), refused.data(), uint32_t(refused.size())), api::OK);
    uint32_t length = 0;
    const uint8_t* p = first->ExternalRootData(&length);
    EXPECT_EQ(Bytes(p, p + length), kept);
    // What the first copy's undo still records is all there is left.
    ASSERT_EQ(tr->RollbackToSavepoint(outer), api::OK);
    (void)first->ExternalRootData(&length);
    EXPECT_EQ(length, 0u);
    pair->Release();
}

// Tables leaving a list of several blocks, a spliced one among them: each
// entry goes without a search, a block left empty (the first one, or one in
// the middle) leaves the chain, which stays linked both ways, and the last
// block keeps taking new entries.
TEST_F(RefsBPlus, UnlistedTablesLeaveTheirBlocks) {
    Bytes ref(40, 0);
    api::PutLe64(ref.data(), 700);
    ref[32 + 3] = 8;
    CmsBPlusTable* a = Table(0x150, ref);
    CmsBPlusTable* b = Table(0x150, ref);
    const auto members = [&](CmsBPlusTable* master, int count) {
        std::vector<CmsBPlusTable*> out;
        for (int i = 0; i < count; ++i) {
            out.push_back(Table(0x150, ref));
            out.back()->JoinGroup(master);
            EXPECT_EQ(out.back()->MarkDirty(tr.get(), 0), api::OK);
        }
        return out;
    };
    ASSERT_EQ(a->Enlist(tr.get()), api::OK);
    const std::vector<CmsBPlusTable*> ours = members(a, 15);     // a and these: two blocks
    const std::vector<CmsBPlusTable*> theirs = members(b, 7);    // b and these: one
    ASSERT_EQ(b->Enlist(tr.get()), api::OK);                     // spliced behind a's
    ASSERT_EQ(b->Master(), a);
    const std::vector<CmsBPlusTable*> late = members(a, 1);      // a fourth block
    const auto chain = [&] {
        std::vector<const CmsDirtyTableBlock*> blocks;
        const CmsDirtyTableBlock* prev = nullptr;
        for (const CmsDirtyTableBlock* blk = a->DirtyBlocks(); blk; prev = blk, blk = blk->next) {
            EXPECT_EQ(blk->prev, prev);
            blocks.push_back(blk);
        }
        return blocks;
    };
    const auto listed = [&] {
        std::set<CmsBPlusTable*> out;
        for (const CmsDirtyTableBlock* blk : chain())
            for (const CmsDirtyTableEntry& e : blk->entries)
                if (e.table) {
                    EXPECT_TRUE(out.insert(e.table).second);
                }
        return out;
    };
    ASSERT_EQ(chain().size(), 4u);
    EXPECT_EQ(a->DirtyCount(), 25u);
    // The first block emptied, then the spliced one in the middle.
    a->Unlist(a);
    for (int i = 0; i < 7; ++i) a->Unlist(ours[size_t(i)]);
    EXPECT_EQ(chain().size(), 3u);
    a->Unlist(b);
    for (CmsBPlusTable* t : theirs) a->Unlist(t);
    EXPECT_EQ(chain().size(), 2u);
    for (CmsBPlusTable* t : theirs) EXPECT_FALSE(t->Listed());
    // A list that does not hold the table leaves it listed.
    b->Unlist(ours[7]);
    EXPECT_TRUE(ours[7]->Listed());
    std::set<CmsBPlusTable*> want(ours.begin() + 7, ours.end());
    want.insert(late[0]);
    EXPECT_EQ(listed(), want);
    EXPECT_EQ(a->DirtyCount(), want.size());
    // The last block takes the next entries; each entry is still its table's record.
    ASSERT_EQ(theirs[0]->MarkDirty(tr.get(), 0), api::OK);
    EXPECT_TRUE(theirs[0]->Listed() && a->Listed());
    EXPECT_EQ(chain().size(), 2u);
    for (const CmsDirtyTableBlock* blk : chain())
        for (const CmsDirtyTableEntry& e : blk->entries)
            if (e.table) {
                EXPECT_EQ(e.table->WriteRecord(), &e);
            }
    a->UnlistAll();
    EXPECT_EQ(a->DirtyCount(), 0u);
    tr->ResetOperation();
    for (CmsBPlusTable* t : ours) EXPECT_EQ(t->RefCount(), 1u);
}

// The transaction's first group becomes current; a table of another group
// joins its group to it, and later members of either land in one list; the
// moved entries (and their dirty-for-write count) go with the list.
TEST_F(RefsBPlus, GroupsJoinInATransaction) {
    Bytes ref(40, 0);
    api::PutLe64(ref.data(), 600);
    ref[32 + 3] = 8;
    CmsBPlusTable* a = Table(0x150, ref);
    CmsBPlusTable* a1 = Table(0x150, ref);
    CmsBPlusTable* b = Table(0x150, ref);
    CmsBPlusTable* b1 = Table(0x150, ref);
    CmsBPlusTable* b2 = Table(0x150, ref);
    a1->JoinGroup(a);
    b1->JoinGroup(b);
    b2->JoinGroup(b);
    // An empty current group is replaced, not joined.
    ASSERT_EQ(b->Enlist(tr.get()), api::OK);
    EXPECT_EQ(tr->group, b);
    ASSERT_EQ(a1->Enlist(tr.get()), api::OK);
    EXPECT_EQ(tr->group, a);
    ASSERT_EQ(a1->MarkDirty(tr.get(), REFS_DIRTY_FOR_WRITE), api::OK);
    EXPECT_EQ(a->DirtyCount(), 2u);
    ASSERT_EQ(b1->MarkDirty(tr.get(), REFS_DIRTY_FOR_WRITE), api::OK);
    EXPECT_EQ(b->DirtyCount(), 2u);
    ASSERT_EQ(b1->Enlist(tr.get()), api::OK);
    EXPECT_EQ(b->Master(), a);
    EXPECT_EQ(b2->Master(), a);
    EXPECT_EQ(a->DirtyCount(), 4u);
    EXPECT_EQ(b->DirtyCount(), 0u);
    EXPECT_EQ(b->DirtyBlocks(), nullptr);
    // The moved entries name the list they are in now: a write-back that
    // unlists one (as the row-kept tables' does) takes it off for good.
    EXPECT_EQ(a->DirtyMembers(), 2u);   // a1 and b1, made dirty for write
    EXPECT_EQ(b->DirtyMembers(), 0u);
    EXPECT_EQ(b->ListedIn(), a);
    ASSERT_EQ(b1->ListedIn(), a);
    b1->ListedIn()->Unlist(b1);
    EXPECT_FALSE(b1->Listed());
    EXPECT_EQ(b1->WriteRecord(), nullptr);
    EXPECT_EQ(a->DirtyCount(), 3u);
    ASSERT_EQ(b1->MarkDirty(tr.get(), 0), api::OK);
    EXPECT_EQ(b1->ListedIn(), a);
    EXPECT_EQ(a->DirtyCount(), 4u);
    ASSERT_EQ(b2->MarkDirty(tr.get(), 0), api::OK);
    ASSERT_EQ(b1->MarkDirty(tr.get(), REFS_DIRTY_FOR_WRITE), api::OK);   // listed already
    EXPECT_EQ(a->DirtyCount(), 5u);
    std::vector<CmsBPlusTable*> listed;
    for (const CmsDirtyTableBlock* blk = a->DirtyBlocks(); blk; blk = blk->next)
        for (const CmsDirtyTableEntry& e : blk->entries)
            if (e.table) listed.push_back(e.table);
    EXPECT_EQ(listed, (std::vector<CmsBPlusTable*>{a, a1, b, b1, b2}));
    // Each finds its own entry (its write record) wherever the joins put it.
    for (const CmsDirtyTableBlock* blk = a->DirtyBlocks(); blk; blk = blk->next)
        for (const CmsDirtyTableEntry& e : blk->entries)
            if (e.table) {
                EXPECT_EQ(e.table->WriteRecord(), &e);
            }
    EXPECT_EQ(a->DirtyMembers(), 2u);   // b1 dirty for write again
    a->UnlistAll();
    EXPECT_EQ(a->DirtyCount(), 0u);
    EXPECT_FALSE(b1->Listed());
    EXPECT_EQ(b1->WriteRecord(), nullptr);
    tr->ResetOperation();
    EXPECT_EQ(tr->group, nullptr);
    EXPECT_EQ(b1->RefCount(), 1u);   // neither listed nor enlisted
}

} // namespace

// Row changes: inserts and deletes with splits, root growth, merges and
// collapse, checked by a walk of our own over the node bytes.
class RefsBPlusEdit : public RefsBPlus {
protected:
    using Compare = refstest::KeyBefore;
    using Walked = refstest::Walked;
    // The key of the row a hinted lookup of `key` in t answers, 0 when none.
    uint64_t FindHinted(CmsBPlusTable* t, CmsRowBuffer* out, uint64_t key, uint32_t mode, CmsPositionHint* hint) {
        const Bytes k = refstest::U64(key);
        if (t->FindHinted(tr.get(), {8, k.data(), 0, nullptr}, out, mode, hint)) return 0;
        EXPECT_EQ(out->View().keyLength, 8u);
        return api::GetLe64(out->View().key);
    }
    // From hint, a lookup of `key` in mode answers the true neighbour or,
    // where the hint is refused, the key's own row; the hint that walk
    // leaves then gives the neighbour.
    void ExpectHintedNeighbour(CmsBPlusTable* t, CmsRowBuffer* out, uint64_t key, uint32_t mode, CmsPositionHint hint,
                               uint64_t neighbour) {
        const uint64_t first = FindHinted(t, out, key, mode, &hint);
        EXPECT_TRUE(first == neighbour || first == key) << mode << ": " << first;
        EXPECT_EQ(FindHinted(t, out, key, mode, &hint), neighbour) << mode;
    }
    // The newest bytes of the node at a first cluster: the node cache's copy
    // of this generation, or the device's.
    const uint8_t* NodeAt(uint64_t address, uint64_t generation) {
        if (CmsNode* n = cache->Find(address)) {
            CmsNode* newer = CmsNodeCache::NewerCopyFor(n, generation);
            return newer ? newer->data : n->data;
        }
        auto it = host.map.find(address);
        const uint64_t at = (it == host.map.end() ? address : it->second) * 4096;
        return at + kNode <= dev->Memory().size() ? dev->Memory().data() + at : nullptr;
    }
    Walked WalkTree(CmsBPlusTable* t, uint64_t rootAddress, const Compare& before) {
        const uint64_t generation = t->Generation();
        return refstest::WalkTree([&](uint64_t a) { return NodeAt(a, generation); }, rootAddress, before);
    }
    static bool U64Before(const Bytes& a, const Bytes& b) { return api::GetLe64(a.data()) < api::GetLe64(b.data()); }
    static Bytes ValueFor(uint64_t key, uint32_t length) {
        Bytes v(length);
        for (uint32_t i = 0; i < length; ++i) v[i] = static_cast<uint8_t>(key * 7 + i);
        return v;
    }
    api::status_t Put(CmsBPlusTable* t, uint64_t key, uint32_t length) {
        const Bytes k = refstest::U64(key), v = ValueFor(key, length);
        return t->Insert(tr.get(), {8, k.data(), length, v.data()}, 0, 0, nullptr, nullptr);
    }
    api::status_t Remove(CmsBPlusTable* t, uint64_t key) {
        const Bytes k = refstest::U64(key);
        return t->Delete(tr.get(), {8, k.data(), 0, nullptr}, 0);
    }
    // Deletes from t and from rows the first row at or after key, or the
    // first row when none is; rows must not be empty.
    api::status_t RemoveAtOrAfter(CmsBPlusTable* t, std::map<uint64_t, uint32_t>* rows, uint64_t key) {
        auto it = rows->lower_bound(key);
        if (it == rows->end()) it = rows->begin();
        const api::status_t st = Remove(t, it->first);
        if (st == api::OK) rows->erase(it);
        return st;
    }
    // Ends a block of random changes made under sp: rolled back, or kept as
    // the new model.
    void EndBlock(CmsSavepoint* sp, bool rollback, std::map<uint64_t, uint32_t>* model,
                  std::map<uint64_t, uint32_t>* next) {
        if (rollback) {
            ASSERT_EQ(tr->RollbackToSavepoint(sp), api::OK);
        } else {
            tr->ReleaseSavepoint(sp);
            *model = std::move(*next);
        }
    }
    // The walk against the model: keys, row and node counts; a sample of
    // lookups returns the model's values.
    void Check(CmsBPlusTable* t, const std::map<uint64_t, uint32_t>& model, std::mt19937_64& rng) {
        const Walked w = WalkTree(t, kRoot, U64Before);
        ASSERT_EQ(w.fault, "");
        ASSERT_EQ(w.keys.size(), model.size());
        size_t i = 0;
        for (const auto& [k, len] : model) ASSERT_EQ(api::GetLe64(w.keys[i++].data()), k);
        EXPECT_EQ(t->RowCount(), model.size());
        EXPECT_EQ(t->NodeCount(), w.nodes);
        EXPECT_EQ(t->Height(), w.height);
        CmsRowBuffer* out = tr->AllocRowBuffer();
        for (int n = 0; n < 8 && !model.empty(); ++n) {
            auto it = model.lower_bound(rng() % kKeys);
            if (it == model.end()) it = model.begin();
            const Bytes k = refstest::U64(it->first);
            ASSERT_EQ(t->Find(tr.get(), {8, k.data(), 0, nullptr}, out, 0, nullptr), api::OK);
            ASSERT_EQ(Bytes(out->View().value, out->View().value + out->View().valueLength),
                      ValueFor(it->first, it->second));
        }
        tr->FreeRowBuffer(out);
    }
    CmsBPlusTable* EmptyTable() {
        Bytes ref(40, 0);
        for (int i = 0; i < 4; ++i) api::PutLe64(ref.data() + 8 * i, kRoot + i);
        ref[32 + 3] = 8;
        CmsBPlusTable* t = Table(0x150, ref);
        EXPECT_EQ(t->OpenTable(tr.get(), {false, identity, 0, nullptr, false}), api::OK);
        host.next = 1000;
        return t;
    }
    static constexpr uint64_t kRoot = 60;
    static constexpr uint64_t kKeys = 6000;
};

// Random inserts and deletes in blocks, a quarter of them rolled back,
// against a std::map: the tree grows to three levels and shrinks back to an
// empty leaf root. A delegated table merges underfull leaves at once; any
// other queues them, and they merge after each block.
class RefsBPlusModel : public RefsBPlusEdit, public ::testing::WithParamInterface<bool> {};

TEST_P(RefsBPlusModel, RandomChangesAgreeWithAModel) {
    const bool queued = GetParam();
    CmsBPlusTable* t = EmptyTable();
    if (!queued) t->flags |= REFS_BTABLE_DELEGATED;
    std::mt19937_64 rng(115);
    std::map<uint64_t, uint32_t> model;
    const size_t blocks = testsupport::Entries(260, 130);
    uint32_t highest = 0;
    size_t mostQueued = 0;
    for (size_t b = 0; b < blocks; ++b) {
        SCOPED_TRACE(b);
        // Grow first, then shrink to nothing.
        const bool growing = b < blocks * 2 / 3;
        std::map<uint64_t, uint32_t> next = model;
        CmsSavepoint* sp = tr->CreateSavepoint(false);
        ASSERT_TRUE(sp);
        for (int op = 0; op < 60; ++op) {
            const uint64_t key = rng() % kKeys;
            const bool insert = next.empty() || (rng() % 100) < (growing ? 75u : 20u);
            if (insert) {
                // Some rows smaller than the separators their splits send up.
                const uint32_t length = rng() % 4 ? 100 + uint32_t(rng() % 3800) : 8;
                ASSERT_EQ(Put(t, key, length), api::OK);
                next.emplace(key, length);   // an existing key keeps its row
            } else {
                ASSERT_EQ(RemoveAtOrAfter(t, &next, key), api::OK);
                EXPECT_EQ(Remove(t, kKeys + 1), REFS_NOT_FOUND);
            }
        }
        mostQueued = std::max(mostQueued, t->QueuedLeaves());
        if (b % 4 == 3) {
            ASSERT_EQ(tr->RollbackToSavepoint(sp), api::OK);
        } else {
            tr->ReleaseSavepoint(sp);
            ASSERT_EQ(tr->Commit(), api::OK);
            model = std::move(next);
        }
        ASSERT_EQ(t->RebalanceQueued(tr.get()), api::OK);
        EXPECT_EQ(t->QueuedLeaves(), 0u);
        ASSERT_EQ(tr->Commit(), api::OK);
        ASSERT_NO_FATAL_FAILURE(Check(t, model, rng));
        highest = std::max<uint32_t>(highest, t->Height());
    }
    EXPECT_GE(highest, 2u);
    if (queued) EXPECT_GT(mostQueued, 1u);
    else EXPECT_EQ(mostQueued, 0u);
    // Whatever is left goes; the root ends an empty leaf.
    for (auto it = model.begin(); it != model.end();) {
        ASSERT_EQ(Remove(t, it->first), api::OK);
        it = model.erase(it);
    }
    ASSERT_EQ(t->RebalanceQueued(tr.get()), api::OK);
    ASSERT_EQ(tr->Commit(), api::OK);
    ASSERT_NO_FATAL_FAILURE(Check(t, model, rng));
    EXPECT_EQ(t->Height(), 0);
    EXPECT_EQ(t->NodeCount(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Merges, RefsBPlusModel, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? "Queued" : "AtOnce"; });

TEST_F(RefsBPlusEdit, InsertRefusalsAndAnExistingKey) {
    CmsBPlusTable* t = EmptyTable();
    ASSERT_EQ(Put(t, 7, 8), api::OK);
    const Bytes k = refstest::U64(7), other(8, 0xEE), big(9000, 1);
    int extra = 0;
    EXPECT_EQ(t->Insert(tr.get(), {8, k.data(), 8, other.data()}, 0, 0, nullptr, &extra), REFS_INVALID_PARAMETER);
    EXPECT_EQ(t->Insert(tr.get(), {8, k.data(), uint32_t(big.size()), big.data()}, 0, 0, nullptr, nullptr),
              REFS_ROW_TOO_LARGE);
    // The key is there already: nothing changes.
    EXPECT_EQ(t->Insert(tr.get(), {8, k.data(), 8, other.data()}, 0, 0, nullptr, nullptr), api::OK);
    EXPECT_EQ(t->RowCount(), 1u);
    CmsRowBuffer* out = tr->AllocRowBuffer();
    ASSERT_EQ(t->Find(tr.get(), {8, k.data(), 0, nullptr}, out, 0, nullptr), api::OK);
    EXPECT_EQ(Bytes(out->View().value, out->View().value + 8), ValueFor(7, 8));
    tr->FreeRowBuffer(out);
    // A root that must grow while the transaction forbids it.
    tr->mode |= 0x40000;
    api::status_t st = api::OK;
    for (uint64_t key = 100; key < 200 && st == api::OK; ++key) st = Put(t, key, 1000);
    EXPECT_EQ(st, REFS_NO_ROOT_GROWTH);
    tr->mode &= ~0x40000u;
    EXPECT_EQ(t->Height(), 0);
    std::mt19937_64 rng(1);
    std::map<uint64_t, uint32_t> model{{7, 8}};
    for (uint64_t key = 100; key < 200; ++key)
        if (t->RowCount() > model.size()) model.emplace(key, 1000);
    ASSERT_NO_FATAL_FAILURE(Check(t, model, rng));
}

// Position hints: an insert leaves its row's place in the hint; a lookup
// with it answers from the transaction's cached leaf (the next or previous
// row in those modes, the hinted row itself only for its own key, no row
// counted found for the place mode). Whatever changed in between, each
// answer is the true neighbour (per a model of the rows) or, where the hint
// is refused, the key's own row from the walk, which records the hint
// afresh.
TEST_F(RefsBPlusEdit, PositionHints) {
    CmsBPlusTable* t = EmptyTable();
    for (uint64_t key = 10; key <= 600; key += 10) ASSERT_EQ(Put(t, key, 400), api::OK);
    ASSERT_GE(t->Height(), 1);
    CmsRowBuffer* out = tr->AllocRowBuffer();
    // The key of the row a hinted lookup of `key` answers, 0 when none.
    auto find = [&](uint64_t key, uint32_t mode, CmsPositionHint* hint) { return FindHinted(t, out, key, mode, hint); };
    CmsPositionHint hint{};
    const Bytes k155 = refstest::U64(155), v155 = ValueFor(155, 400);
    ASSERT_EQ(t->InsertHinted(tr.get(), {8, k155.data(), 400, v155.data()}, 50, 0, REFS_INSERT_HINT_AFTER, &hint),
              api::OK);
    ASSERT_NE(hint.sequence, 0u);
    EXPECT_EQ(api::GetLe64(RefsRowRecordRow(hint.row).key), 155u);
    EXPECT_EQ(t->RowCount(), 61u);
    struct Case {
        const char* what;
        uint64_t key;
        uint32_t mode;
        uint64_t answer;
    } cases[] = {
        {"the hinted row by its key", 155, 0, 155},
        {"the row after it", 155, REFS_SEEK_HINT_NEXT, 160},
        {"the row before it", 155, REFS_SEEK_HINT_PREVIOUS, 150},
        {"the place, found by no one", 155, REFS_SEEK_HINT_PLACE, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CmsPositionHint h = hint;
        EXPECT_EQ(find(c.key, c.mode, &h), c.answer);
        EXPECT_EQ(h.sequence, hint.sequence);   // used, so kept
    }
    // An edge seek answers the first row, hint or not.
    {
        CmsPositionHint h = hint;
        EXPECT_EQ(find(155, REFS_SEEK_LEFTMOST, &h), 10u);
    }
    // Another key: the hinted row is not its answer; the walk finds it and
    // the hint follows it.
    {
        CmsPositionHint h = hint;
        EXPECT_EQ(find(300, 0, &h), 300u);
        ASSERT_NE(h.sequence, 0u);
        EXPECT_EQ(find(300, REFS_SEEK_HINT_NEXT, &h), 310u);
    }
    // Changes in between, in another leaf and in the hinted one before and
    // after the hinted row.
    std::map<uint64_t, uint32_t> model{{155, 400}};
    for (uint64_t key = 10; key <= 600; key += 10) model.emplace(key, 400);
    auto put = [&](uint64_t key) {
        ASSERT_EQ(Put(t, key, 400), api::OK);
        model.emplace(key, 400);
    };
    auto remove = [&](uint64_t key) {
        ASSERT_EQ(Remove(t, key), api::OK);
        model.erase(key);
    };
    struct Change {
        const char* what;
        std::function<void()> run;
    } changes[] = {
        {"an insert in another leaf", [&] { put(605); }},
        {"a rolled-back insert",
         [&] {
             CmsUndoRecord* mark = tr->UndoHead();
             ASSERT_EQ(Put(t, 615, 400), api::OK);
             ASSERT_EQ(tr->Rollback(mark), api::OK);
         }},
        {"a delete in another leaf", [&] { remove(605); }},
        {"an insert before the hinted row", [&] { put(152); }},
        {"a delete before the hinted row", [&] { remove(150); }},
        {"an insert after the hinted row", [&] { put(157); }},
        {"a delete after the hinted row", [&] { remove(157); }},
        {"a delete of the row before", [&] { remove(152); }},
    };
    for (const Change& c : changes) {
        SCOPED_TRACE(c.what);
        CmsPositionHint h{};
        ASSERT_EQ(find(155, 0, &h), 155u);
        ASSERT_NE(h.sequence, 0u);
        ASSERT_NO_FATAL_FAILURE(c.run());
        for (const uint32_t mode : {REFS_SEEK_HINT_NEXT, REFS_SEEK_HINT_PREVIOUS}) {
            const uint64_t neighbour = mode == REFS_SEEK_HINT_NEXT ? model.upper_bound(155)->first
                                                                   : std::prev(model.lower_bound(155))->first;
            ExpectHintedNeighbour(t, out, 155, mode, h, neighbour);
        }
    }
    // The last row of a leaf has no next row there: the walk answers.
    {
        CmsPositionHint h{};
        ASSERT_EQ(find(600, 0, &h), 600u);
        EXPECT_EQ(find(600, REFS_SEEK_HINT_NEXT, &h), 600u);
    }
    tr->FreeRowBuffer(out);
    std::mt19937_64 rng(3);
    ASSERT_NO_FATAL_FAILURE(Check(t, model, rng));
}

// The same hints through the table interface's position argument: an
// insert leaves its row's place, a lookup (Find or FindAt) takes and
// records one. A walk that steps along each leaf from the hint, walking
// from the root only where the hint is refused, reads the same rows as the
// plain walk; a hint whose leaf changed since is refused (the key's own row
// answers), never trusted for a neighbour that moved.
TEST_F(RefsBPlusEdit, HintsThroughThePositionArgument) {
    CmsBPlusTable* bplus = EmptyTable();
    CmsTable* t = bplus;
    CmsPositionHint hint{};
    CmsTablePosition at{};
    at.hint = &hint;
    for (uint64_t key = 10; key <= 600; key += 10) {
        const Bytes k = refstest::U64(key), v = ValueFor(key, 400);
        ASSERT_EQ(t->Insert(tr.get(), {8, k.data(), 400, v.data()}, REFS_INSERT_HINT_AFTER, 0, nullptr, nullptr, &at),
                  api::OK);
        ASSERT_NE(hint.sequence, 0u) << key;
        EXPECT_EQ(api::GetLe64(RefsRowRecordRow(hint.row).key), key);
    }
    ASSERT_GE(bplus->Height(), 1);
    auto keyOf = [](const CmsRow& r) { return r.keyLength == 8 ? api::GetLe64(r.key) : 0; };
    // The plain walk.
    std::vector<uint64_t> plain;
    for (uint64_t key = 0;;) {
        const Bytes k = refstest::U64(key);
        CmsRow row{};
        CmsNodeRef ref{};
        const api::status_t st = t->GetNextFrom(tr.get(), {8, k.data(), 0, nullptr}, REFS_STEP_FORWARD, &row, &ref,
                                                nullptr);
        tr->ReleaseNodeRef(&ref);
        if (st) break;
        plain.push_back(key = keyOf(row));
    }
    ASSERT_EQ(plain.size(), 60u);
    // The hinted walk.
    std::vector<uint64_t> hinted = {plain.front()};
    uint32_t fromHint = 0;
    hint = {};
    {
        const Bytes k = refstest::U64(plain.front());
        CmsRowBuffer* out = tr->AllocRowBuffer();
        EXPECT_EQ(t->Find(tr.get(), {8, k.data(), 0, nullptr}, out, 0, &at), api::OK);
        tr->FreeRowBuffer(out);
        ASSERT_NE(hint.sequence, 0u);
    }
    for (;;) {
        const Bytes k = refstest::U64(hinted.back());
        CmsRow row{};
        CmsNodeRef ref{};
        api::status_t st = t->FindAt(tr.get(), {8, k.data(), 0, nullptr}, REFS_SEEK_HINT_NEXT, &row, &ref, &at);
        const bool stepped = !st && keyOf(row) != hinted.back();
        tr->ReleaseNodeRef(&ref);
        if (stepped) {
            ++fromHint;
            ++hint.index;
            hinted.push_back(keyOf(row));
            continue;
        }
        st = t->GetNextFrom(tr.get(), {8, k.data(), 0, nullptr}, REFS_STEP_FORWARD, &row, &ref, nullptr);
        tr->ReleaseNodeRef(&ref);
        if (st) break;
        hinted.push_back(keyOf(row));
        const Bytes next = refstest::U64(hinted.back());
        ASSERT_EQ(t->FindAt(tr.get(), {8, next.data(), 0, nullptr}, 0, &row, &ref, &at), api::OK);
        tr->ReleaseNodeRef(&ref);
    }
    EXPECT_EQ(hinted, plain);
    EXPECT_GT(fromHint, 30u) << "the hint served most steps";

    // Stale: the row before the hinted one goes, so the hinted index now
    // names the row after; the hint is refused and the key answers itself.
    const Bytes k300 = refstest::U64(300);
    CmsRow row{};
    CmsNodeRef ref{};
    ASSERT_EQ(t->FindAt(tr.get(), {8, k300.data(), 0, nullptr}, 0, &row, &ref, &at), api::OK);
    tr->ReleaseNodeRef(&ref);
    ASSERT_NE(hint.sequence, 0u);
    ASSERT_EQ(Remove(bplus, 290), api::OK);
    ASSERT_EQ(t->FindAt(tr.get(), {8, k300.data(), 0, nullptr}, REFS_SEEK_HINT_NEXT, &row, &ref, &at), api::OK);
    tr->ReleaseNodeRef(&ref);
    EXPECT_EQ(keyOf(row), 300u);
    // The walk recorded the hint afresh: now the neighbour comes from it.
    ASSERT_EQ(t->FindAt(tr.get(), {8, k300.data(), 0, nullptr}, REFS_SEEK_HINT_NEXT, &row, &ref, &at), api::OK);
    tr->ReleaseNodeRef(&ref);
    EXPECT_EQ(keyOf(row), 310u);
    // Stale after inserts before the hinted row (the index then names
    // another row of the same leaf) and after a split of its leaf: the step
    // answers the true neighbour or, refused, the key's own row.
    const std::vector<std::vector<uint64_t>> edits = {{293, 296}, {301, 302, 303, 304, 305, 306, 307, 308, 309}};
    for (const auto& added : edits) {
        SCOPED_TRACE(added.size());
        ASSERT_EQ(t->FindAt(tr.get(), {8, k300.data(), 0, nullptr}, 0, &row, &ref, &at), api::OK);
        tr->ReleaseNodeRef(&ref);
        ASSERT_NE(hint.sequence, 0u);
        const uint64_t heightBefore = bplus->Height(), nodesBefore = bplus->NodeCount();
        for (const uint64_t key : added) ASSERT_EQ(Put(bplus, key, added.size() > 2 ? 1500 : 400), api::OK);
        if (added.size() > 2) {
            EXPECT_GT(bplus->NodeCount() + bplus->Height(), nodesBefore + heightBefore);
        }
        ASSERT_EQ(t->FindAt(tr.get(), {8, k300.data(), 0, nullptr}, REFS_SEEK_HINT_NEXT, &row, &ref, &at), api::OK);
        tr->ReleaseNodeRef(&ref);
        const uint64_t next = added.back() > 300 ? added.front() : 310;
        EXPECT_TRUE(keyOf(row) == 300u || keyOf(row) == next) << keyOf(row);
    }
    ASSERT_EQ(tr->Commit(), api::OK);
}

// A hint taken while the caller holds a leaf from a seek for update, then
// an edit through that reference that takes two rows out before the hinted
// one: the neighbours the hint answers are the leaf's rows after the edit.
// A lookup in a compare mode of its own never takes the hint.
TEST_F(RefsBPlusEdit, PositionHintAfterAnEditThroughAHeldLeaf) {
    CmsBPlusTable* t = EmptyTable();
    for (uint64_t key = 10; key <= 600; key += 10) ASSERT_EQ(Put(t, key, 400), api::OK);
    ASSERT_EQ(Put(t, 155, 400), api::OK);
    CmsRowBuffer* out = tr->AllocRowBuffer();
    auto find = [&](uint64_t key, uint32_t mode, CmsPositionHint* hint) { return FindHinted(t, out, key, mode, hint); };
    const Bytes k140 = refstest::U64(140), k145 = refstest::U64(145), v145 = ValueFor(145, 400);
    const CmsRow row140{8, k140.data(), 0, nullptr};
    CmsNodeRef* ref = tr->AllocNodeRef();
    ASSERT_NE(ref, nullptr);
    bool found = false;
    ASSERT_EQ(t->Seek(tr.get(), &row140, ref, REFS_SEEK_UPDATE, 0, &found), api::OK);
    ASSERT_TRUE(found);
    CmsPositionHint hint{};
    ASSERT_EQ(find(155, 0, &hint), 155u);
    ASSERT_NE(hint.sequence, 0u);
    // 140 and 150 (the rows before 155 in its leaf) become 145.
    ASSERT_EQ(t->ReplaceRowPair(tr.get(), ref, RefsPositionOf(ref)->index, {8, k145.data(), 400, v145.data()}, 0),
              api::OK);
    tr->ReleaseNodeRef(ref);
    tr->FreeNodeRef(ref);
    // Each answer is the true neighbour, or the key's own row where the
    // hint is refused; the hint that walk leaves gives the neighbour.
    for (const auto& [mode, neighbour] : {std::pair{REFS_SEEK_HINT_NEXT, uint64_t{160}},
                                          std::pair{REFS_SEEK_HINT_PREVIOUS, uint64_t{145}}}) {
        ExpectHintedNeighbour(t, out, 155, mode, hint, neighbour);
    }
    // A lookup in a compare mode of its own finds its key the walk's way
    // (u64 keys compare alike in every mode): the hint is not taken.
    {
        CmsPositionHint h{};
        ASSERT_EQ(find(160, 0, &h), 160u);
        ASSERT_NE(h.sequence, 0u);
        EXPECT_EQ(find(160, REFS_SEEK_HINT_NEXT | 0x10000, &h), 160u);
    }
    tr->FreeRowBuffer(out);
    std::mt19937_64 rng(4);
    std::map<uint64_t, uint32_t> model{{145, 400}, {155, 400}};
    for (uint64_t key = 10; key <= 600; key += 10)
        if (key != 140 && key != 150) model.emplace(key, 400);
    ASSERT_NO_FATAL_FAILURE(Check(t, model, rng));
}

// Hinted inserts: flag 2 puts the row just after the hinted row, 4 just
// before it (taking its index), 8 at the hinted index. A place the leaf
// vouches for (its rows around the place bracket the key; past its first or
// last row, the table's edge) is taken without the walk: the root's
// reference to the leaf is made unusable meanwhile, so only a hinted insert
// gets through. Any other place costs the walk, which puts the row where it
// belongs; an existing key changes nothing.
TEST_F(RefsBPlusEdit, HintedInsertsTakeTheirPlace) {
    CmsBPlusTable* t = EmptyTable();
    std::map<uint64_t, uint32_t> model;
    for (uint64_t key = 10; key <= 600; key += 10) {
        ASSERT_EQ(Put(t, key, 400), api::OK);
        model.emplace(key, 400);
    }
    ASSERT_EQ(t->Height(), 1);
    // The root's row leading to a key's leaf, and the separators around.
    CmsNodeView root;
    ASSERT_EQ(RefsParseNode(NodeAt(kRoot, t->Generation()), kNode, &root), api::OK);
    ASSERT_GE(root.count, 2u);
    auto leafRow = [&](uint64_t key) {
        CmsNodeRow r{};
        for (uint32_t i = 0; i < root.count; ++i) {
            EXPECT_EQ(RefsNodeRowAt(root, i, false, &r), api::OK);
            if (!r.view.keyLength || api::GetLe64(r.view.key) >= key) break;
        }
        return const_cast<uint8_t*>(r.view.value);
    };
    CmsNodeRow first{};
    ASSERT_EQ(RefsNodeRowAt(root, 0, false, &first), api::OK);
    const uint64_t leafEnd = api::GetLe64(first.view.key);   // the first leaf's last key
    const uint64_t nextStart = leafEnd + 10;                  // the second leaf's first
    CmsRowBuffer* out = tr->AllocRowBuffer();
    struct Case {
        const char* what;
        uint64_t hinted;
        uint32_t mode;
        uint64_t key;
        bool fromHint;
    } cases[] = {
        {"after the hinted row", 150, REFS_INSERT_HINT_AFTER, 155, true},
        {"before the hinted row, at its index", 150, REFS_INSERT_HINT_BEFORE, 145, true},
        {"at the hinted index", 150, REFS_INSERT_HINT_AT, 147, true},
        {"past the table's last row", 600, REFS_INSERT_HINT_AFTER, 700, true},
        {"before the table's first row", 10, REFS_INSERT_HINT_BEFORE, 5, true},
        {"after, a key sorting further on", 150, REFS_INSERT_HINT_AFTER, 165, false},
        {"before, a key sorting further back", 150, REFS_INSERT_HINT_BEFORE, 141, false},
        {"the hinted row's own key", 150, REFS_INSERT_HINT_AFTER, 150, false},
        {"past a leaf's last row inside the table", leafEnd, REFS_INSERT_HINT_AFTER, leafEnd + 1, false},
        {"before a leaf's first row inside the table", nextStart, REFS_INSERT_HINT_BEFORE, nextStart - 1, false},
        {"no mode", 150, 0, 152, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CmsPositionHint hint{};
        ASSERT_EQ(FindHinted(t, out, c.hinted, 0, &hint), c.hinted);
        ASSERT_NE(hint.sequence, 0u);
        const uint32_t index = hint.index;
        uint8_t* reference = c.fromHint ? leafRow(c.key) : nullptr;
        const uint64_t address = reference ? api::GetLe64(reference) : 0;
        if (reference) api::PutLe64(reference, 0);
        const bool exists = model.count(c.key) != 0;
        const Bytes k = refstest::U64(c.key), v = ValueFor(c.key, exists ? 8 : 400);
        const api::status_t st = t->InsertHinted(tr.get(), {8, k.data(), uint32_t(v.size()), v.data()}, 50, 0,
                                                 c.mode, &hint);
        if (reference) api::PutLe64(reference, address);
        ASSERT_EQ(st, api::OK);
        model.emplace(c.key, 400);
        ASSERT_NE(hint.sequence, 0u);
        EXPECT_EQ(api::GetLe64(RefsRowRecordRow(hint.row).key), c.key);
        if (c.fromHint) {
            EXPECT_EQ(hint.index, index + (c.mode == REFS_INSERT_HINT_AFTER ? 1 : 0));
        }
        EXPECT_EQ(t->RowCount(), model.size());
    }
    tr->FreeRowBuffer(out);
    std::mt19937_64 rng(6);
    ASSERT_NO_FATAL_FAILURE(Check(t, model, rng));
}

// Rows inserted in key order, each after the last one's hint, and in
// reverse order, each before it: leaves split and the root grows on the
// way (those inserts walk), and every other row goes in from its hint.
class RefsBPlusHintOrder : public RefsBPlusEdit, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(RefsBPlusHintOrder, HintedInsertsInKeyOrder) {
    const uint32_t mode = GetParam();
    CmsBPlusTable* t = EmptyTable();
    std::map<uint64_t, uint32_t> model;
    CmsPositionHint hint{};
    for (uint64_t i = 1; i <= 2500; ++i) {
        const uint64_t key = mode == REFS_INSERT_HINT_AFTER ? i : 5000 - i;
        const Bytes k = refstest::U64(key), v = ValueFor(key, 1500);
        ASSERT_EQ(t->InsertHinted(tr.get(), {8, k.data(), 1500, v.data()}, 90, 0, mode, &hint), api::OK) << key;
        ASSERT_NE(hint.sequence, 0u);
        model.emplace(key, 1500);
    }
    EXPECT_GE(t->Height(), 2);
    std::mt19937_64 rng(7);
    ASSERT_NO_FATAL_FAILURE(Check(t, model, rng));
    ASSERT_EQ(tr->Commit(), api::OK);
}

INSTANTIATE_TEST_SUITE_P(Directions, RefsBPlusHintOrder,
                         ::testing::Values(REFS_INSERT_HINT_AFTER, REFS_INSERT_HINT_BEFORE));

// Hinted inserts in every mode, from one of a few hints kept across splits,
// merges, deletes, rollbacks and commits (so some went stale under other
// changes) and now and then taken from a lookup, keys near the last one's
// and anywhere: the table must end with the model's rows in the model's
// order, as the same sequence unhinted would.
TEST_P(RefsBPlusModel, HintedInsertsAgreeWithAModel) {
    const bool queued = GetParam();
    CmsBPlusTable* t = EmptyTable();
    if (!queued) t->flags |= REFS_BTABLE_DELEGATED;
    std::mt19937_64 rng(1150);
    std::map<uint64_t, uint32_t> model;
    const uint32_t modes[] = {REFS_INSERT_HINT_AFTER, REFS_INSERT_HINT_BEFORE, REFS_INSERT_HINT_AT};
    CmsPositionHint hints[4] = {};
    CmsRowBuffer* out = tr->AllocRowBuffer();
    uint64_t last = 0;
    const size_t blocks = testsupport::Entries(160, 80);
    for (size_t b = 0; b < blocks; ++b) {
        SCOPED_TRACE(b);
        const bool growing = b < blocks * 2 / 3;
        std::map<uint64_t, uint32_t> next = model;
        CmsSavepoint* sp = tr->CreateSavepoint(false);
        ASSERT_TRUE(sp);
        for (int op = 0; op < 60; ++op) {
            const uint32_t pick = uint32_t(rng() % 100);
            CmsPositionHint& hint = hints[rng() % 4];
            if (pick < 10 && !next.empty()) {
                auto it = next.lower_bound(rng() % kKeys);
                if (it == next.end()) it = next.begin();
                ASSERT_EQ(FindHinted(t, out, it->first, 0, &hint), it->first);
                last = it->first;
                continue;
            }
            const bool insert = next.empty() || pick < (growing ? 80u : 30u);
            if (insert) {
                const uint64_t step = 1 + rng() % 12;
                const uint64_t key = rng() % 3 ? (rng() % 2 ? last + step : (last > step ? last - step : 0))
                                               : rng() % kKeys;
                const uint32_t length = rng() % 4 ? 100 + uint32_t(rng() % 1500) : 8;
                const Bytes k = refstest::U64(key), v = ValueFor(key, length);
                ASSERT_EQ(t->InsertHinted(tr.get(), {8, k.data(), length, v.data()}, 50, 0, modes[rng() % 3],
                                          &hint),
                          api::OK)
                    << key;
                next.emplace(key, length);
                last = key;
            } else {
                ASSERT_EQ(RemoveAtOrAfter(t, &next, rng() % kKeys), api::OK);
            }
        }
        ASSERT_NO_FATAL_FAILURE(EndBlock(sp, b % 4 == 3, &model, &next));
        if (b % 3 == 2) {
            ASSERT_EQ(t->RebalanceQueued(tr.get()), api::OK);
            ASSERT_EQ(tr->Commit(), api::OK);
        }
        ASSERT_NO_FATAL_FAILURE(Check(t, model, rng));
    }
    tr->FreeRowBuffer(out);
    ASSERT_EQ(tr->Commit(), api::OK);
}

// A leaf whose rows are out of order: a hinted step to a row that does not
// sort beyond the hinted one ends with a status, as a cursor's step does,
// rather than answering it (a caller stepping on from the rows it gets
// would come round to them again without end).
TEST_F(RefsBPlusEdit, HintedStepOverADamagedLeaf) {
    struct Case {
        std::vector<uint64_t> leaf;
        uint64_t hinted;
        uint32_t mode;
    } cases[] = {
        {{20, 40, 30, 45}, 40, REFS_SEEK_HINT_NEXT},
        {{10, 50, 40, 45, 55}, 40, REFS_SEEK_HINT_PREVIOUS},
    };
    CmsRowBuffer* out = tr->AllocRowBuffer();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        Forget({8, 16, 20});
        const Bytes root = BuildTree({c.leaf, {100, 110}});
        CmsBPlusTable* t = Table(0x150, root);
        ASSERT_EQ(t->OpenTable(tr.get(), {true, identity, 0, nullptr, false}), api::OK);
        CmsPositionHint hint{};
        ASSERT_EQ(FindHinted(t, out, c.hinted, 0, &hint), c.hinted);
        ASSERT_NE(hint.sequence, 0u);
        const Bytes k = refstest::U64(c.hinted);
        EXPECT_EQ(t->FindHinted(tr.get(), {8, k.data(), 0, nullptr}, out, c.mode, &hint), REFS_DISK_CORRUPT);
        EXPECT_EQ(hint.sequence, 0u);
    }
    tr->FreeRowBuffer(out);
}

// A hinted step whose key compare cannot run (no room left on the
// transaction's search stack, a schema whose key type has no compare
// routine) gives up the hint and walks, answering what the walk answers; it
// does not call a healthy leaf damaged. With the compare back the same step
// answers the neighbour.
TEST_F(RefsBPlusEdit, HintedStepThatCannotCompareWalks) {
    // The table's schema with a key type that has no routines.
    const uint8_t* builtin = schemas.Find(0x150);
    Bytes noCompare(builtin, builtin + REFS_SCHEMA_RECORD_BYTES);
    api::PutLe32(noCompare.data() + api::GetLe32(noCompare.data() + 4) + 4, 0x7777);
    ASSERT_EQ(RefsKeyRoutinesForSchema(noCompare.data()), nullptr);
    struct Case {
        const char* what;
        bool fillStack;   // else the schema without compare
        uint32_t mode;
        uint64_t neighbour;
        api::status_t walk;
    } cases[] = {
        {"stack full, next", true, REFS_SEEK_HINT_NEXT, 40, api::ERR_NOMEMORY},
        {"stack full, previous", true, REFS_SEEK_HINT_PREVIOUS, 20, api::ERR_NOMEMORY},
        {"no compare routine, next", false, REFS_SEEK_HINT_NEXT, 40, REFS_INVALID_PARAMETER},
        {"no compare routine, previous", false, REFS_SEEK_HINT_PREVIOUS, 20, REFS_INVALID_PARAMETER},
    };
    CmsRowBuffer* out = tr->AllocRowBuffer();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Forget({8, 16, 20});
        const Bytes root = BuildTree({{10, 20, 30, 40, 50}, {100, 110}});
        CmsBPlusTable* t = Table(0x150, root);
        ASSERT_EQ(t->OpenTable(tr.get(), {true, identity, 0, nullptr, false}), api::OK);
        CmsPositionHint hint{};
        ASSERT_EQ(FindHinted(t, out, 30, 0, &hint), 30u);
        ASSERT_NE(hint.sequence, 0u);
        const CmsPositionHint kept = hint;
        const Bytes k = refstest::U64(30);
        uint32_t pushed = 0;
        const uint8_t* schema = t->schema;
        if (c.fillStack) {
            while (tr->PushSearchContext({}, nullptr, nullptr, 0)) ++pushed;
            ASSERT_GT(pushed, 0u);
        } else {
            t->schema = noCompare.data();
        }
        const api::status_t st = t->FindHinted(tr.get(), {8, k.data(), 0, nullptr}, out, c.mode, &hint);
        for (; pushed; --pushed) tr->PopSearchContext();
        t->schema = schema;
        EXPECT_EQ(st, c.walk);   // the walk's own answer
        EXPECT_EQ(hint.sequence, 0u);
        hint = kept;
        EXPECT_EQ(FindHinted(t, out, 30, c.mode, &hint), c.neighbour);
    }
    tr->FreeRowBuffer(out);
}

// An inner node of three rows that a split below fills: it splits with one
// old row on each side of the new one, so both parts hold two rows, and the
// left part ends with a keyless row (its last child takes what lies up to
// the separator sent to the root). The inner rows carry long values (bytes
// past their child references) so that three of them fill the node.
TEST_F(RefsBPlusEdit, InnerNodeOfThreeRowsSplits) {
    const uint64_t leafKeys[3][3] = {{10, 15, 20}, {30, 40, 45}, {50, 60, 65}};
    std::vector<Bytes> leafRefs;
    for (int i = 0; i < 3; ++i) {
        Bytes leaf = NewBlock(16 + 4 * i);
        RefsInitNodeBody(leaf.data(), kNode, 0, 0);
        for (uint32_t j = 0; j < 3; ++j) {
            const Bytes k = refstest::U64(leafKeys[i][j]), v = ValueFor(leafKeys[i][j], 5000);
            PutRow(leaf.data(), j, {8, k.data(), 5000, v.data()}, 0);
        }
        leafRefs.push_back(Store(leaf));
    }
    // 16 + 8 + 5376 + 4 twice and 16 + 5376 + 4 of 16,256 bytes: 52 left,
    // less than the 76 a separator row takes.
    Bytes inner = NewBlock(40);
    RefsInitNodeBody(inner.data(), kNode, 1, REFS_NODE_INNER);
    for (uint32_t i = 0; i < 3; ++i) {
        Bytes value(5376, 0);
        std::copy(leafRefs[i].begin(), leafRefs[i].end(), value.begin());
        const Bytes k = refstest::U64(leafKeys[i][2]);
        PutRow(inner.data(), i, {i < 2 ? 8u : 0u, k.data(), uint32_t(value.size()), value.data()},
               i < 2 ? 0 : REFS_ROW_END);
    }
    CmsNodeView iv;
    ASSERT_EQ(RefsParseNode(inner.data(), kNode, &iv), api::OK);
    ASSERT_EQ(iv.freeBytes, 52u);
    const Bytes innerRef = Store(inner);
    Bytes root = NewBlock(8);
    const uint32_t rootData = RefsSchemaWord(schemas.Find(0x150), 28);
    api::PutLe32(root.data() + REFS_BODY, REFS_ROOT_HEADER_SIZE + rootData);
    api::PutLe16(root.data() + REFS_BODY + 4, REFS_ROOT_HEADER_SIZE);
    api::PutLe16(root.data() + REFS_BODY + 8, REFS_ROOT_IN_USE);
    api::PutLe32(root.data() + REFS_BODY + 12, 0x150);
    api::PutLe32(root.data() + REFS_BODY + 16, 0x150);
    api::PutLe16(root.data() + REFS_BODY + 20, 2);
    api::PutLe64(root.data() + REFS_BODY + 32, 9);
    CmsNewRoot layout{kNode - REFS_BODY, REFS_ROOT_HEADER_SIZE + rootData, 2, false, nullptr, 0, kNode,
                      &volume.checksum};
    ASSERT_EQ(RefsInitRootIndex(root.data(), kNode, layout), api::OK);
    root[REFS_BODY + REFS_ROOT_HEADER_SIZE + rootData + 13] |= REFS_NODE_INNER;
    PutRow(root.data(), 0, {0, nullptr, uint32_t(innerRef.size()), innerRef.data()}, REFS_ROW_END);
    CmsBPlusTable* t = Table(0x150, Store(root));
    ASSERT_EQ(t->OpenTable(tr.get(), {true, identity, 0, nullptr, false}), api::OK);
    ASSERT_EQ(t->Height(), 2);
    host.next = 1000;
    // The middle leaf is full for this row: it splits, and its separator
    // goes to the inner node, which has no room for it.
    ASSERT_EQ(Put(t, 35, 2000), api::OK);
    EXPECT_EQ(t->Height(), 2);
    CmsNodeView r;
    ASSERT_EQ(RefsParseNode(NodeAt(8, t->Generation()), kNode, &r), api::OK);
    ASSERT_EQ(r.count, 2u);
    for (uint32_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        CmsNodeRow row;
        ASSERT_EQ(RefsNodeRowAt(r, i, false, &row), api::OK);
        const uint8_t* part = NodeAt(api::GetLe64(row.view.value), t->Generation());
        ASSERT_NE(part, nullptr);
        CmsNodeView p;
        ASSERT_EQ(RefsParseNode(part, kNode, &p), api::OK);
        EXPECT_EQ(p.level, 1u);
        EXPECT_EQ(p.count, 2u);
        CmsNodeRow last;
        ASSERT_EQ(RefsNodeRowAt(p, p.count - 1, false, &last), api::OK);
        EXPECT_EQ(last.view.keyLength, 0u) << "the part ends with a keyless row";
    }
    // Every row is found, and a cursor reads them in order.
    CmsRowBuffer* out = tr->AllocRowBuffer();
    for (const uint64_t key : {10, 15, 20, 30, 35, 40, 45, 50, 60, 65}) {
        const Bytes k = refstest::U64(key);
        EXPECT_EQ(t->Find(tr.get(), {8, k.data(), 0, nullptr}, out, 0, nullptr), api::OK) << key;
    }
    tr->FreeRowBuffer(out);
    api::status_t end = api::OK;
    EXPECT_EQ(Walk(t, REFS_READ_FORWARD, 0, &end), (std::vector<uint64_t>{10, 15, 20, 30, 35, 40, 45, 50, 60, 65}));
    EXPECT_EQ(end, REFS_END_OF_WALK);
    EXPECT_EQ(t->RowCount(), 10u);
}

// Two leaves under a root: a delete merges the leaf it leaves underfull
// (free bytes at least 60 % of the capacity) with its neighbour only when
// their free bytes together reach 120 % of a node's capacity.
TEST_F(RefsBPlusEdit, MergeRulesAtTheirEdges) {
    // Rows of an 8-byte key and value take 32 bytes and a 4-byte entry:
    // 181 rows leave 59.9 % of 16,256 bytes free, 180 leave 60.1 %.
    struct Case {
        uint32_t left, right, deletes;
        uint64_t leaves;
    } cases[] = {{182, 20, 1, 2}, {182, 20, 2, 1}, {181, 181, 1, 1}, {181, 182, 1, 2}};
    // At once (a delegated table) or queued until RebalanceQueued: the same
    // edges either way.
    for (const bool queued : {false, true})
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.left << "/" << c.right << " -" << c.deletes << (queued ? " queued" : ""));
        std::vector<uint64_t> a, b;
        for (uint32_t i = 0; i < c.left; ++i) a.push_back(1 + i);
        for (uint32_t i = 0; i < c.right; ++i) b.push_back(1001 + i);
        Forget({8, 16, 20});
        const Bytes root = BuildTree({a, b});
        CmsBPlusTable* t = Table(0x150, root);
        ASSERT_EQ(t->OpenTable(tr.get(), {true, identity, 0, nullptr, false}), api::OK);
        host.next = 1000;
        if (!queued) t->flags |= REFS_BTABLE_DELEGATED;
        for (uint32_t i = 0; i < c.deletes; ++i) {
            const Bytes k = refstest::U64(1 + i);
            ASSERT_EQ(t->Delete(tr.get(), {8, k.data(), 0, nullptr}, 0), api::OK);
        }
        if (queued) {
            // Nothing merged yet; only a leaf 60 % free waits.
            EXPECT_EQ(WalkTree(t, 8, U64Before).nodes, 2u);
            EXPECT_EQ(t->QueuedLeaves(), c.left - c.deletes <= 180 ? 1u : 0u);
            EXPECT_EQ(t->RebalanceQueued(tr.get()), api::OK);
        }
        EXPECT_EQ(t->QueuedLeaves(), 0u);
        const Walked w = WalkTree(t, 8, U64Before);
        EXPECT_EQ(w.fault, "");
        EXPECT_EQ(w.nodes, c.leaves);
        EXPECT_EQ(w.keys.size(), a.size() + b.size() - c.deletes);
        EXPECT_EQ(w.height, 1u);
        ASSERT_EQ(tr->End(), api::OK);
        Forget({8, 16, 20});
    }
}

// Which deletes queue an underfull leaf: every table but a delegated one,
// which queues only when the call, its own flag or the transaction asks.
TEST_F(RefsBPlusEdit, WhichDeletesQueueTheirLeaf) {
    struct Case {
        const char* what;
        uint32_t tableFlags, deleteFlags, mode;
        bool queued;
    } cases[] = {
        {"plain table", 0, 0, 0, true},
        {"delegated", REFS_BTABLE_DELEGATED, 0, 0, false},
        {"delegated, call asks", REFS_BTABLE_DELEGATED, REFS_DELETE_QUEUE, 0, true},
        {"delegated, table asks", REFS_BTABLE_DELEGATED | REFS_BTABLE_QUEUE_MERGES, 0, 0, true},
        {"delegated, transaction 0x20000", REFS_BTABLE_DELEGATED, 0, 0x20000, true},
        {"delegated, transaction 0x80000000", REFS_BTABLE_DELEGATED, 0, 0x80000000, true},
    };
    std::vector<uint64_t> a, b;
    for (uint32_t i = 0; i < 20; ++i) a.push_back(1 + i);
    for (uint32_t i = 0; i < 20; ++i) b.push_back(1001 + i);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Forget({8, 16, 20});
        const Bytes root = BuildTree({a, b});
        CmsBPlusTable* t = Table(0x150, root);
        ASSERT_EQ(t->OpenTable(tr.get(), {true, identity, 0, nullptr, false}), api::OK);
        host.next = 1000;
        t->flags |= c.tableFlags;
        tr->mode |= c.mode;
        const Bytes k = refstest::U64(5);
        ASSERT_EQ(t->DeleteAtLevel(tr.get(), nullptr, c.deleteFlags | REFS_DELETE_KEY, 0), REFS_INVALID_PARAMETER);
        const CmsRow key{8, k.data(), 0, nullptr};
        ASSERT_EQ(t->DeleteAtLevel(tr.get(), &key, c.deleteFlags | REFS_DELETE_KEY, 0), api::OK);
        tr->mode &= ~c.mode;
        EXPECT_EQ(t->QueuedLeaves(), c.queued ? 1u : 0u);
        EXPECT_EQ(WalkTree(t, 8, U64Before).nodes, c.queued ? 2u : 1u);
        EXPECT_EQ(t->RebalanceQueued(tr.get()), api::OK);
        const Walked w = WalkTree(t, 8, U64Before);
        EXPECT_EQ(w.fault, "");
        EXPECT_EQ(w.nodes, 1u);
        EXPECT_EQ(w.keys.size(), 39u);
        ASSERT_EQ(tr->End(), api::OK);
        Forget({8, 16, 20});
    }
}

// A leaf emptied by deletes stays in the tree until the queue is worked
// off (a merge rolled back leaves it queued): lookups and cursors in both
// directions pass over it, an insert fills it again, and the merge
// afterwards leaves a clean tree.
TEST_F(RefsBPlusEdit, EmptyQueuedLeafIsPassedOver) {
    const Bytes root = BuildTree({{10, 20}, {30, 40}, {50, 60}});
    CmsBPlusTable* t = Table(0x150, root);
    ASSERT_EQ(t->OpenTable(tr.get(), {true, identity, 0, nullptr, false}), api::OK);
    host.next = 1000;
    ASSERT_EQ(Remove(t, 30), api::OK);
    ASSERT_EQ(Remove(t, 40), api::OK);
    EXPECT_EQ(t->QueuedLeaves(), 1u);
    EXPECT_EQ(WalkTree(t, 8, U64Before).fault, "an empty node below the root");
    // The merge rolled back by an enclosing savepoint queues the leaf again.
    CmsSavepoint* sp = tr->CreateSavepoint(false);
    ASSERT_TRUE(sp);
    ASSERT_EQ(t->RebalanceQueued(tr.get()), api::OK);
    EXPECT_EQ(t->QueuedLeaves(), 0u);
    EXPECT_EQ(WalkTree(t, 8, U64Before).fault, "");
    ASSERT_EQ(tr->RollbackToSavepoint(sp), api::OK);
    EXPECT_EQ(t->QueuedLeaves(), 1u);
    EXPECT_EQ(WalkTree(t, 8, U64Before).fault, "an empty node below the root");
    api::status_t end = api::OK;
    EXPECT_EQ(Walk(t, REFS_READ_FORWARD, 0, &end), (std::vector<uint64_t>{10, 20, 50, 60}));
    EXPECT_EQ(end, REFS_END_OF_WALK);
    EXPECT_EQ(Walk(t, REFS_READ_BACKWARD, 100, &end), (std::vector<uint64_t>{60, 50, 20, 10}));
    EXPECT_EQ(end, REFS_END_OF_WALK);
    EXPECT_EQ(Remove(t, 40), REFS_NOT_FOUND);
    ASSERT_EQ(Put(t, 35, 8), api::OK);
    EXPECT_EQ(Walk(t, REFS_READ_FORWARD, 0, &end), (std::vector<uint64_t>{10, 20, 35, 50, 60}));
    ASSERT_EQ(t->RebalanceQueued(tr.get()), api::OK);
    const Walked w = WalkTree(t, 8, U64Before);
    EXPECT_EQ(w.fault, "");
    // The refilled leaf merged with its left neighbour; the right one saw
    // no delete and stays.
    EXPECT_EQ(w.nodes, 2u);
    EXPECT_EQ(w.keys.size(), 5u);
}

// Two neighbouring leaf rows replaced by one: refused without a pair, room
// or a key in place; else the row count drops and a leaf left underfull is
// queued.
TEST_F(RefsBPlusEdit, ReplaceRowPair) {
    std::vector<uint64_t> a, b;
    for (uint32_t i = 0; i < 20; ++i) a.push_back(10 * (i + 1));
    for (uint32_t i = 0; i < 200; ++i) b.push_back(1001 + i);
    const Bytes root = BuildTree({a, b});
    CmsBPlusTable* t = Table(0x150, root);
    ASSERT_EQ(t->OpenTable(tr.get(), {true, identity, 0, nullptr, false}), api::OK);
    host.next = 1000;
    struct Case {
        const char* what;
        uint32_t index;
        uint64_t key;
        uint32_t valueLength;
        api::status_t expected;
    } cases[] = {
        {"no second row", 19, 200, 8, REFS_INVALID_PARAMETER},
        {"more than the pair's room", 2, 30, 48, REFS_INVALID_PARAMETER},
        {"key at the row before", 2, 20, 8, REFS_INVALID_PARAMETER},
        {"key at the row after", 2, 50, 8, REFS_INVALID_PARAMETER},
        {"joined", 2, 35, 16, api::OK},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Bytes k = refstest::U64(c.key), v = ValueFor(c.key, c.valueLength);
        CmsNodeRef ref{};
        bool found = false;
        const Bytes first = refstest::U64(10);
        const CmsRow seek{8, first.data(), 0, nullptr};
        ASSERT_EQ(t->Seek(tr.get(), &seek, &ref, REFS_SEEK_UPDATE, 0, &found), api::OK);
        EXPECT_EQ(t->ReplaceRowPair(tr.get(), &ref, c.index, {8, k.data(), c.valueLength, v.data()}, 0), c.expected);
        tr->ReleaseNodeRef(&ref);
    }
    EXPECT_EQ(t->RowCount(), 219u);
    EXPECT_EQ(t->QueuedLeaves(), 1u);
    Walked w = WalkTree(t, 8, U64Before);
    EXPECT_EQ(w.fault, "");
    ASSERT_EQ(w.keys.size(), 219u);
    EXPECT_EQ(api::GetLe64(w.keys[1].data()), 20u);
    EXPECT_EQ(api::GetLe64(w.keys[2].data()), 35u);
    EXPECT_EQ(api::GetLe64(w.keys[3].data()), 50u);
    CmsRowBuffer* out = tr->AllocRowBuffer();
    const Bytes joined = refstest::U64(35), gone = refstest::U64(30);
    ASSERT_EQ(t->Find(tr.get(), {8, joined.data(), 0, nullptr}, out, 0, nullptr), api::OK);
    EXPECT_EQ(Bytes(out->View().value, out->View().value + out->View().valueLength), ValueFor(35, 16));
    EXPECT_EQ(t->Find(tr.get(), {8, gone.data(), 0, nullptr}, out, 0, nullptr), REFS_NOT_FOUND);
    tr->FreeRowBuffer(out);
    ASSERT_EQ(t->RebalanceQueued(tr.get()), api::OK);
    w = WalkTree(t, 8, U64Before);
    EXPECT_EQ(w.fault, "");
    EXPECT_EQ(w.nodes, 1u);
    EXPECT_EQ(w.keys.size(), 219u);
}

// A table whose merges happen at once does not queue the leaf its caller
// still holds: the leaf stays underfull and the tree stays sound.
TEST_F(RefsBPlusEdit, ReplaceRowPairLeavesTheLeafOfATableMergingAtOnce) {
    std::vector<uint64_t> a, b;
    for (uint32_t i = 0; i < 20; ++i) a.push_back(10 * (i + 1));
    for (uint32_t i = 0; i < 200; ++i) b.push_back(1001 + i);
    CmsBPlusTable* t = Table(0x150, BuildTree({a, b}));
    ASSERT_EQ(t->OpenTable(tr.get(), {true, identity, 0, nullptr, false}), api::OK);
    t->flags |= REFS_BTABLE_DELEGATED;
    host.next = 1000;
    CmsNodeRef ref{};
    bool found = false;
    const Bytes first = refstest::U64(10), k = refstest::U64(35), v = ValueFor(35, 16);
    const CmsRow seek{8, first.data(), 0, nullptr};
    ASSERT_EQ(t->Seek(tr.get(), &seek, &ref, REFS_SEEK_UPDATE, 0, &found), api::OK);
    EXPECT_EQ(t->ReplaceRowPair(tr.get(), &ref, 2, {8, k.data(), 16, v.data()}, 0), api::OK);
    tr->ReleaseNodeRef(&ref);
    EXPECT_EQ(t->RowCount(), 219u);
    EXPECT_EQ(t->QueuedLeaves(), 0u);
    const Walked w = WalkTree(t, 8, U64Before);
    EXPECT_EQ(w.fault, "");
    EXPECT_EQ(w.keys.size(), 219u);
}

TEST_F(RefsBPlusEdit, KeylessLastRowAndEmptyRoot) {
    host.next = 1000;
    // The keyless last row of a two-row inner node goes: one keyless row
    // leads to the first child.
    Bytes root = BuildTree({{10, 20}, {30, 40}});
    CmsBPlusTable* t = Table(0x150, root);
    ASSERT_EQ(t->OpenTable(tr.get(), {true, identity, 0, nullptr, false}), api::OK);
    ASSERT_EQ(t->DeleteAtLevel(tr.get(), nullptr, REFS_DELETE_LAST, 1), api::OK);
    Walked w = WalkTree(t, 8, U64Before);
    EXPECT_EQ(w.fault, "");
    ASSERT_EQ(w.keys.size(), 2u);
    EXPECT_EQ(api::GetLe64(w.keys[0].data()), 10u);
    EXPECT_EQ(api::GetLe64(w.keys[1].data()), 20u);
    ASSERT_EQ(tr->End(), api::OK);
    Forget({8, 16, 20});
    // The only row of a one-leaf tree goes: the root is an empty leaf.
    root = BuildTree({{10}});
    t = Table(0x150, root);
    ASSERT_EQ(t->OpenTable(tr.get(), {true, identity, 0, nullptr, false}), api::OK);
    const Bytes k = refstest::U64(10);
    ASSERT_EQ(t->Delete(tr.get(), {8, k.data(), 0, nullptr}, 0), api::OK);
    EXPECT_EQ(t->Delete(tr.get(), {8, k.data(), 0, nullptr}, 0), REFS_NOT_FOUND);
    // The empty leaf waits in the queue, found again by the deleted key.
    EXPECT_EQ(t->Height(), 1);
    EXPECT_EQ(t->QueuedLeaves(), 1u);
    ASSERT_EQ(t->RebalanceQueued(tr.get()), api::OK);
    w = WalkTree(t, 8, U64Before);
    EXPECT_EQ(w.fault, "");
    EXPECT_EQ(w.height, 0u);
    EXPECT_EQ(t->Height(), 0);
    EXPECT_TRUE(w.keys.empty());
    ASSERT_EQ(Put(t, 5, 8), api::OK);
    w = WalkTree(t, 8, U64Before);
    EXPECT_EQ(w.fault, "");
    EXPECT_EQ(w.keys.size(), 1u);
}

// The real object-table page: rows added behind its own grow the root into
// a two-level tree; each reads back; deleting them leaves the twelve stored
// rows as they were.
TEST_F(RefsBPlusEdit, RealObjectTableGrowsAndShrinks) {
    const Bytes objects = Fixture("refsfor-refs_v314_object_table_0x600.bin");
    if (objects.size() != kNode) GTEST_SKIP() << "the ReFS page fixtures are missing";
    RefsBlockHeader h;
    ASSERT_TRUE(RefsReadBlockHeader(objects.data(), kNode, &h));
    const Bytes objRef = PlaceObjectPage(objects, h);
    CmsBPlusTable* t = Table(0xE030, objRef);
    ASSERT_EQ(t->OpenTable(tr.get(), {true, h.identity, 0, nullptr, false}), api::OK);
    host.next = 1000;
    CmsNodeView n;
    ASSERT_EQ(RefsParseNode(objects.data(), kNode, &n), api::OK);
    std::vector<Bytes> keys, values;
    for (uint32_t i = 0; i < n.count; ++i) {
        CmsNodeRow row;
        ASSERT_EQ(RefsNodeRowAt(n, i, false, &row), api::OK);
        keys.emplace_back(row.view.key, row.view.key + row.view.keyLength);
        values.emplace_back(row.view.value, row.view.value + row.view.valueLength);
    }
    ASSERT_EQ(keys.back().size(), 16u);
    const size_t stored = keys.size();
    constexpr uint32_t kAdded = 400;
    for (uint32_t i = 0; i < kAdded; ++i) {
        Bytes k = keys[stored - 1];
        api::PutLe64(k.data() + 8, api::GetLe64(k.data() + 8) + 1 + i);
        keys.push_back(k);
        values.push_back(values[stored - 1]);
        values.back()[0] ^= static_cast<uint8_t>(i);
        ASSERT_EQ(t->Insert(tr.get(), {16, keys.back().data(), uint32_t(values.back().size()), values.back().data()},
                            0, 0, nullptr, nullptr),
                  api::OK);
    }
    std::map<Bytes, size_t> rank;
    for (size_t i = 0; i < keys.size(); ++i) rank[keys[i]] = i;
    const Compare before = [&](const Bytes& a, const Bytes& b) { return rank.at(a) < rank.at(b); };
    auto expectRows = [&](size_t count) {
        const Walked w = WalkTree(t, h.addresses[0], before);
        EXPECT_EQ(w.fault, "");
        EXPECT_EQ(w.keys, std::vector<Bytes>(keys.begin(), keys.begin() + count));
        EXPECT_EQ(t->RowCount(), count);
        CmsRowBuffer* out = tr->AllocRowBuffer();
        for (size_t i = 0; i < count; ++i) {
            const api::status_t st = t->Find(tr.get(), {16, keys[i].data(), 0, nullptr}, out, 0, nullptr);
            EXPECT_EQ(st, api::OK);
            EXPECT_EQ(st ? Bytes{} : Bytes(out->View().value, out->View().value + out->View().valueLength),
                      values[i]);
        }
        tr->FreeRowBuffer(out);
        return w;
    };
    EXPECT_GE(expectRows(keys.size()).height, 1u);
    ASSERT_EQ(tr->Commit(), api::OK);
    for (size_t i = stored; i < keys.size(); ++i)
        ASSERT_EQ(t->Delete(tr.get(), {16, keys[i].data(), 0, nullptr}, 0), api::OK);
    ASSERT_EQ(t->RebalanceQueued(tr.get()), api::OK);
    expectRows(stored);
}

// Copy-on-write write-back under power cuts: rounds of random changes, each
// written back and then recorded as the newest checkpoint (the root's
// reference and the model of that moment). A device failing from write k
// on, for every k of the undisturbed run, stops the rounds; read from disk
// alone, the last recorded checkpoint always opens its own rows, walker-clean.
class RefsBPlusWriteBack : public RefsBPlusEdit {
protected:
    static constexpr size_t kClusters = 4096;
    struct Checkpoint {
        Bytes reference;
        std::map<uint64_t, uint32_t> model;
    };
    // 200 rows written to the device, then a row changed in every leaf (not
    // yet committed): every node moves at the next write-back.
    void WrittenThenChangedInEveryLeaf(CmsBPlusTable* t, std::map<uint64_t, uint32_t>* model) {
        for (uint64_t k = 0; k < 200; ++k) {
            ASSERT_EQ(Put(t, k, 1400), api::OK);
            model->emplace(k, 1400);
        }
        ASSERT_EQ(tr->Commit(), api::OK);
        uint32_t length = 0, written = 0;
        ASSERT_EQ(t->WriteDirtyNodes(tr.get(), nullptr, &length, &written), api::OK);
        ASSERT_EQ(tr->Commit(), api::OK);
        for (uint64_t k = 0; k < 200; k += 3) {
            ASSERT_EQ(Remove(t, k), api::OK);
            ASSERT_EQ(Put(t, k, 1300), api::OK);
            (*model)[k] = 1300;
        }
    }
    // New node cache and transaction; a new device unless one is kept.
    void Fresh(bool newDevice) {
        TearDown();
        if (newDevice) dev = std::make_unique<testsupport::ImageDevice>(Bytes(kClusters * 4096, 0));
        volume.device = dev.get();
        volume.failed = false;
        cache = std::make_unique<CmsNodeCache>(&volume);
        ASSERT_EQ(cache->Init(), api::OK);
        tr = std::make_unique<CmsTrCtx>(&mm, &volume, cache.get());
        host.map.clear();
        host.next = 0;
    }
    // The clusters of every node reachable on the device from a node
    // (`bytes` of `block`), through the root body of the table kept in row
    // 42 of a u64-keyed parent when `parent`.
    void Reach(const uint8_t* block, uint32_t bytes, bool parent, std::set<uint64_t>* live) {
        CmsNodeView n;
        ASSERT_EQ(RefsParseNode(block, bytes, &n), api::OK);
        for (uint32_t i = 0; i < n.count; ++i) {
            CmsNodeRow row;
            ASSERT_EQ(RefsNodeRowAt(n, i, false, &row), api::OK);
            if (n.level > 0) {
                for (int c = 0; c < 4; ++c) EXPECT_TRUE(live->insert(api::GetLe64(row.view.value + 8 * c)).second);
                ASSERT_NO_FATAL_FAILURE(
                    Reach(dev->Memory().data() + api::GetLe64(row.view.value) * 4096, kNode, parent, live));
            } else if (parent && row.view.keyLength == 8 && api::GetLe64(row.view.key) == 42) {
                Bytes body(REFS_BODY, 0);
                body.insert(body.end(), row.view.value, row.view.value + row.view.valueLength);
                ASSERT_NO_FATAL_FAILURE(Reach(body.data(), uint32_t(body.size()), false, live));
            }
        }
    }
    // The u64-keyed table whose 640-byte root lives in row 42 of `parent`;
    // its own composite only reads and places the nodes below the root.
    CmsBPlusTable* RowRootTableIn42(CmsTable* parent) {
        Bytes childRef(40, 0);
        for (int i = 0; i < 4; ++i) api::PutLe64(childRef.data() + 8 * i, kRoot + i);
        childRef[32 + 3] = 8;
        auto* children = CmsCompositeBase::New<CmsCowRootComposite>(&mm, &volume, cache.get(), &host, childRef.data(),
                                                                    uint32_t(childRef.size()), 4u);
        CmsBPlusTable* t = RowRootTable(parent, refstest::U64(42), 640, 0x150, children);
        children->Release();
        return t;
    }
    Checkpoint Workload(int failFrom, size_t* writes, api::status_t* failure) {
        Fresh(true);
        CmsBPlusTable* t = EmptyTable();
        host.next = 100;
        // The empty table is the first checkpoint; the count starts after it.
        Checkpoint last{Bytes(168, 0), {}};
        uint32_t length = 0, written = 0;
        *failure = t->WriteDirtyNodes(tr.get(), last.reference.data(), &length, &written);
        EXPECT_EQ(*failure, api::OK);
        last.reference.resize(length);
        const size_t before = dev->writes.size();
        if (failFrom >= 0) dev->failFromWrite = int(before) + failFrom;
        std::mt19937_64 rng(1150);
        std::map<uint64_t, uint32_t> model;
        for (int round = 0; round < 6 && !*failure; ++round) {
            for (int op = 0; op < 70; ++op) {
                const uint64_t key = rng() % 1000;
                if (model.empty() || rng() % 100 < (round < 4 ? 80u : 30u)) {
                    const uint32_t length = 200 + uint32_t(rng() % 1200);
                    EXPECT_EQ(Put(t, key, length), api::OK);
                    model.emplace(key, length);
                } else {
                    auto it = model.lower_bound(key);
                    if (it == model.end()) it = model.begin();
                    EXPECT_EQ(Remove(t, it->first), api::OK);
                    model.erase(it);
                }
            }
            EXPECT_EQ(tr->Commit(), api::OK);
            Bytes reference(168, 0);
            *failure = t->WriteDirtyNodes(tr.get(), reference.data(), &length, &written);
            if (*failure) break;
            reference.resize(length);
            last = {reference, model};
        }
        *writes = dev->writes.size() - before;
        return last;
    }
    // A table of its own that is never read (one a write-back is asked for).
    CmsBPlusTable* Unopened() {
        Bytes ref(40, 0);
        for (int i = 0; i < 4; ++i) api::PutLe64(ref.data() + 8 * i, 3000 + i);
        ref[32 + 3] = 8;
        return Table(0x150, ref);
    }
    // Reads the checkpoint from the device alone: every row of its model,
    // the counts, and the walk.
    void Verify(const Checkpoint& c) {
        Fresh(false);
        dev->failFromWrite = -1;
        CmsBPlusTable* t = Table(0x150, c.reference);
        ASSERT_EQ(t->OpenTable(tr.get(), {true, identity, 0, nullptr, false}), api::OK);
        std::mt19937_64 rng(3);
        CmsRowBuffer* out = tr->AllocRowBuffer();
        for (const auto& [k, len] : c.model) {
            const Bytes key = refstest::U64(k);
            ASSERT_EQ(t->Find(tr.get(), {8, key.data(), 0, nullptr}, out, 0, nullptr), api::OK);
            ASSERT_EQ(Bytes(out->View().value, out->View().value + out->View().valueLength), ValueFor(k, len));
        }
        tr->FreeRowBuffer(out);
        const Walked w = WalkTree(t, api::GetLe64(c.reference.data()), U64Before);
        EXPECT_EQ(w.fault, "");
        EXPECT_EQ(w.keys.size(), c.model.size());
        EXPECT_EQ(t->RowCount(), c.model.size());
        EXPECT_EQ(t->NodeCount(), w.nodes);
    }
};

TEST_F(RefsBPlusWriteBack, PowerCutAtEveryWriteKeepsTheLastCheckpoint) {
    size_t writes = 0;
    api::status_t failure = api::OK;
    const Checkpoint whole = Workload(-1, &writes, &failure);
    ASSERT_EQ(failure, api::OK);
    ASSERT_FALSE(whole.reference.empty());
    ASSERT_NO_FATAL_FAILURE(Verify(whole));
    ASSERT_GT(writes, 20u);
    const size_t runs = testsupport::Entries(writes, 24);
    for (size_t i = 0; i < runs; ++i) {
        const size_t k = i * writes / runs;
        SCOPED_TRACE(k);
        size_t seen = 0;
        const Checkpoint last = Workload(int(k), &seen, &failure);
        // A failed write is answered and leaves the volume refusing writes.
        EXPECT_NE(failure, api::OK);
        EXPECT_TRUE(volume.failed);
        ASSERT_NO_FATAL_FAILURE(Verify(last));
    }
}

// Each write-back moves what changed: the root goes to new clusters, the old
// ones stay as they were, the generation steps once; with nothing changed
// nothing is written and the generation stays.
// A tree of three levels, written, then its root body put in a row of an
// in-memory parent (behind a longer value): the table over that row agrees
// with a model in lookups of present and absent keys and cursor walks
// both ways from random starts, its children read as ordinary nodes.
TEST_F(RefsBPlusWriteBack, RootInAParentRowAgreesWithAModel) {
    Fresh(true);
    CmsBPlusTable* t = EmptyTable();
    host.next = 100;
    std::mt19937_64 rng(1120);
    std::map<uint64_t, uint32_t> model;
    while (t->Height() < 2) {
        const uint64_t key = rng() % kKeys;
        const uint32_t length = 100 + uint32_t(rng() % 1500);
        ASSERT_EQ(Put(t, key, length), api::OK);
        model.emplace(key, length);
    }
    ASSERT_EQ(tr->Commit(), api::OK);
    Bytes reference(168, 0);
    uint32_t length = 0, written = 0;
    ASSERT_EQ(t->WriteDirtyNodes(tr.get(), reference.data(), &length, &written), api::OK);
    reference.resize(length);
    const uint64_t rootAt = api::GetLe64(reference.data());
    const auto map = host.map;
    Fresh(false);
    host.map = map;
    const uint8_t* root = NodeAt(rootAt, 2);
    ASSERT_NE(root, nullptr);
    const uint32_t size = kNode - REFS_BODY;
    Bytes value(root + REFS_BODY, root + kNode);
    value.resize(size + 24, 0xEE);
    const Bytes schema = refstest::U64KeySchema();
    auto* parent = CmsTable::New<CmsAvlTable>(&mm, schema.data());
    const Bytes rowKey = refstest::U64(42);
    ASSERT_EQ(parent->Insert(tr.get(), {8, rowKey.data(), uint32_t(value.size()), value.data()}, 0, 0, nullptr, nullptr),
              api::OK);
    auto* children = CmsCompositeBase::New<CmsCowRootComposite>(&mm, &volume, cache.get(), &host, reference.data(),
                                                                uint32_t(reference.size()), 4u);
    CmsBPlusTable* e = RowRootTable(parent, rowKey, size, 0x150, children);
    children->Release();
    parent->Release();
    // Pins held elsewhere in the transaction stay as they are.
    tr->pins += 8;
    const uint32_t pins = tr->pins;
    ASSERT_EQ(e->OpenTable(tr.get(), {true, identity, 0, nullptr, false}), api::OK);
    EXPECT_EQ(e->Height(), 2);
    EXPECT_EQ(e->RowCount(), model.size());
    CmsRowBuffer* out = tr->AllocRowBuffer();
    for (int n = 0; n < 200; ++n) {
        const uint64_t k = rng() % (kKeys + 10);
        const Bytes key = refstest::U64(k);
        const auto it = model.find(k);
        const api::status_t st = e->Find(tr.get(), {8, key.data(), 0, nullptr}, out, 0, nullptr);
        if (it == model.end()) {
            EXPECT_EQ(st, REFS_NOT_FOUND) << k;
            continue;
        }
        ASSERT_EQ(st, api::OK) << k;
        EXPECT_EQ(Bytes(out->View().value, out->View().value + out->View().valueLength), ValueFor(k, it->second));
    }
    tr->FreeRowBuffer(out);
    for (int n = 0; n < 12; ++n) {
        const uint64_t from = rng() % kKeys;
        const bool forward = n % 2 == 0;
        api::status_t end = api::OK;
        const std::vector<uint64_t> keys =
            Walk(e, forward ? REFS_READ_FORWARD : REFS_READ_BACKWARD, from, &end, model.size() + 1);
        std::vector<uint64_t> want;
        if (forward) {
            for (auto it = model.lower_bound(from); it != model.end(); ++it) want.push_back(it->first);
        } else {
            for (auto it = std::make_reverse_iterator(model.upper_bound(from)); it != model.rend(); ++it)
                want.push_back(it->first);
        }
        EXPECT_EQ(keys, want) << from;
        EXPECT_EQ(end, REFS_END_OF_WALK);
    }
    // Every read let go of what it pinned, the root read from the row too.
    EXPECT_EQ(tr->pins, pins);
    tr->pins -= 8;
}

// A table whose root lives in a row of an in-memory parent, changed
// against a model with a third of the blocks rolled back through
// savepoints: creating the table makes the row, every change rewrites it
// (the root's level and a leaf root's row count are read from the row
// itself), a rollback restores it, and the root grows out of the row into
// nodes and shrinks back. Each round is written back and the table opened
// again from the row with a new node cache, so every node is read from the
// device.
TEST_F(RefsBPlusWriteBack, RootInAParentRowChangesAgreeWithAModel) {
    Fresh(true);
    host.next = 100;
    const Bytes schema = refstest::U64KeySchema();
    auto* parent = CmsTable::New<CmsAvlTable>(&mm, schema.data());
    const Bytes rowKey = refstest::U64(42);
    constexpr uint32_t kSize = 640;
    auto open = [&](bool existing) {
        CmsBPlusTable* e = RowRootTableIn42(parent);
        EXPECT_EQ(e->OpenTable(tr.get(), {existing, identity, 0, nullptr, false}), api::OK);
        return e;
    };
    CmsRowBuffer* out = tr->AllocRowBuffer();
    EXPECT_EQ(parent->Find(tr.get(), {8, rowKey.data(), 0, nullptr}, out, 0, nullptr), REFS_NOT_FOUND);
    tr->FreeRowBuffer(out);
    CmsBPlusTable* e = open(false);
    std::map<uint64_t, Bytes> model;
    std::mt19937_64 rng(1123);
    // The row as the parent holds it, and the lookups of the model.
    auto check = [&](const char* when) {
        SCOPED_TRACE(when);
        CmsRowBuffer* row = tr->AllocRowBuffer();
        ASSERT_EQ(parent->Find(tr.get(), {8, rowKey.data(), 0, nullptr}, row, 0, nullptr), api::OK);
        ASSERT_EQ(row->View().valueLength, kSize);
        Bytes block(REFS_BODY, 0);
        block.insert(block.end(), row->View().value, row->View().value + kSize);
        tr->FreeRowBuffer(row);
        CmsNodeView n;
        ASSERT_EQ(RefsParseNode(block.data(), block.size(), &n), api::OK);
        EXPECT_EQ(n.level, e->Height());
        if (n.level == 0) {
            EXPECT_EQ(n.count, model.size());
        }
        EXPECT_EQ(e->RowCount(), model.size());
        CmsRowBuffer* found = tr->AllocRowBuffer();
        for (const auto& [k, v] : model) {
            const Bytes key = refstest::U64(k);
            ASSERT_EQ(e->Find(tr.get(), {8, key.data(), 0, nullptr}, found, 0, nullptr), api::OK) << k;
            ASSERT_EQ(Bytes(found->View().value, found->View().value + found->View().valueLength), v) << k;
        }
        for (int i = 0; i < 4; ++i) {
            const uint64_t k = 2000 + rng() % 100;
            const Bytes key = refstest::U64(k);
            EXPECT_EQ(e->Find(tr.get(), {8, key.data(), 0, nullptr}, found, 0, nullptr), REFS_NOT_FOUND);
        }
        tr->FreeRowBuffer(found);
    };
    ASSERT_NO_FATAL_FAILURE(check("created"));
    uint32_t tallest = 0, rolledBack = 0;
    size_t queuedAtWrite = 0;
    // Every round, sampled or not: fewer never grow the tree to height 2.
    const size_t rounds = 6;
    for (size_t round = 0; round < rounds; ++round) {
        for (int b = 0; b < 12; ++b) {
            CmsSavepoint* sp = tr->CreateSavepoint(false);
            ASSERT_TRUE(sp);
            const auto saved = model;
            // Early rounds fill, later ones empty the table.
            const uint32_t inserts = round < rounds / 2 ? 70 : 10;
            for (int op = 0; op < 8; ++op) {
                const uint64_t k = rng() % 2000;
                const Bytes key = refstest::U64(k);
                const uint32_t pick = uint32_t(rng() % 100);
                if (model.empty() || pick < inserts) {
                    Bytes v(40 + rng() % 1500);
                    for (auto& c : v) c = uint8_t(rng());
                    ASSERT_EQ(e->Insert(tr.get(), {8, key.data(), uint32_t(v.size()), v.data()}, 0, 0, nullptr, nullptr),
                              api::OK);
                    model.emplace(k, v);   // a key present stays as it was
                    continue;
                }
                auto it = model.lower_bound(k);
                if (it == model.end()) it = model.begin();
                const Bytes at = refstest::U64(it->first);
                if (pick < 90) {
                    // Odd keys leave their leaf queued for the write-back to merge.
                    const uint32_t queue = it->first & 1 ? REFS_DELETE_QUEUE : 0;
                    ASSERT_EQ(e->Delete(tr.get(), {8, at.data(), 0, nullptr}, queue), api::OK);
                    model.erase(it);
                } else {
                    for (auto& c : it->second) c = uint8_t(rng());
                    ASSERT_EQ(e->Update(tr.get(), {8, at.data(), uint32_t(it->second.size()), it->second.data()}),
                              api::OK);
                }
            }
            tallest = std::max<uint32_t>(tallest, e->Height());
            if (rng() % 3 == 0) {
                ASSERT_EQ(tr->RollbackToSavepoint(sp), api::OK);
                model = saved;
                ++rolledBack;
            } else {
                tr->ReleaseSavepoint(sp);
            }
            ASSERT_NO_FATAL_FAILURE(check("after a block"));
        }
        ASSERT_EQ(tr->Commit(), api::OK);
        Bytes reference(168, 0);
        uint32_t length = 1, written = 0;
        queuedAtWrite += e->QueuedLeaves();
        ASSERT_EQ(e->WriteDirtyNodes(tr.get(), reference.data(), &length, &written), api::OK);
        EXPECT_EQ(length, 0u);   // the row holds the root: no reference of its own
        EXPECT_EQ(e->QueuedLeaves(), 0u);
        // A change after the write-back rolled back with all that is not
        // committed: what the write-back did (queued merges, the parent row
        // taking the children's new places) stays.
        const Bytes late = refstest::U64(5000);
        ASSERT_EQ(e->Insert(tr.get(), {8, late.data(), 8, late.data()}, 0, 0, nullptr, nullptr), api::OK);
        ASSERT_EQ(tr->Rollback(nullptr), api::OK);
        ASSERT_NO_FATAL_FAILURE(check("rolled back after the write-back"));
        ASSERT_EQ(tr->Commit(), api::OK);
        // Opened again from the row alone: a new cache reads every node from the device.
        const auto map = host.map;
        const uint64_t next = host.next;
        parent->AddRef();
        Fresh(false);
        host.map = map;
        host.next = next;
        e = open(true);
        parent->Release();
        ASSERT_NO_FATAL_FAILURE(check("opened again"));
        api::status_t end = api::OK;
        std::vector<uint64_t> want;
        for (const auto& kv : model) want.push_back(kv.first);
        EXPECT_EQ(Walk(e, REFS_READ_FORWARD, 0, &end, model.size() + 1), want);
    }
    EXPECT_GE(tallest, 2u);
    EXPECT_GT(rolledBack, 0u);
    EXPECT_GT(queuedAtWrite, 0u);
    // The last rounds empty it: the root is a leaf in the row again.
    EXPECT_EQ(model.size(), 0u);
    EXPECT_EQ(e->Height(), 0);
    parent->Release();
}

// A change of a table whose root lives in a parent row reads the row once
// (the root read) and rewrites it once; a change that leaves the root as
// it was does not rewrite it.
TEST_F(RefsBPlusWriteBack, RootInAParentRowIsLookedUpOncePerChange) {
    Fresh(true);
    host.next = 100;
    const Bytes schema = refstest::U64KeySchema();
    auto* parent = CmsTable::New<refstest::DamagedTable>(&mm, schema.data());
    CmsBPlusTable* e = RowRootTableIn42(parent);
    ASSERT_EQ(e->OpenTable(tr.get(), {false, identity, 0, nullptr, false}), api::OK);
    const Bytes v(100, 0x5C), w(100, 0x77), k1 = refstest::U64(1), k2 = refstest::U64(2);
    struct Case {
        const char* name;
        std::function<api::status_t()> change;
        int rewrites;
    } cases[] = {
        {"insert", [&] { return e->Insert(tr.get(), {8, k1.data(), 100, v.data()}, 0, 0, nullptr, nullptr); }, 1},
        {"second insert", [&] { return e->Insert(tr.get(), {8, k2.data(), 100, v.data()}, 0, 0, nullptr, nullptr); }, 1},
        {"insert of a key present", [&] { return e->Insert(tr.get(), {8, k2.data(), 100, v.data()}, 0, 0, nullptr, nullptr); }, 0},
        {"update", [&] { return e->Update(tr.get(), {8, k1.data(), 100, w.data()}); }, 1},
        {"delete", [&] { return e->Delete(tr.get(), {8, k2.data(), 0, nullptr}, 0); }, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        parent->calls.clear();
        ASSERT_EQ(c.change(), api::OK);
        EXPECT_EQ(parent->calls["FindAt"] + parent->calls["Find"], 1);
        EXPECT_EQ(parent->calls["Update"], c.rewrites);
        ASSERT_EQ(tr->Commit(), api::OK);
    }
    EXPECT_EQ(e->RowCount(), 1u);
    parent->Release();
}

// A hinted lookup in a table whose only leaf is its root kept in a parent
// row, then the operation's commit and the table let go of before the
// transaction ends: nothing the transaction still holds names the root,
// which went with the table.
TEST_F(RefsBPlusWriteBack, PositionHintDoesNotOutliveItsTable) {
    Fresh(true);
    host.next = 100;
    const Bytes schema = refstest::U64KeySchema();
    auto* parent = CmsTable::New<refstest::DamagedTable>(&mm, schema.data());
    CmsBPlusTable* e = RowRootTableIn42(parent);
    ASSERT_EQ(e->OpenTable(tr.get(), {false, identity, 0, nullptr, false}), api::OK);
    for (uint64_t k = 1; k <= 3; ++k) ASSERT_EQ(Put(e, k, 40), api::OK);
    ASSERT_EQ(e->Height(), 0);
    ASSERT_EQ(tr->Commit(), api::OK);
    CmsRowBuffer* out = tr->AllocRowBuffer();
    const Bytes k2 = refstest::U64(2);
    CmsPositionHint hint{};
    ASSERT_EQ(e->FindHinted(tr.get(), {8, k2.data(), 0, nullptr}, out, 0, &hint), api::OK);
    EXPECT_EQ(api::GetLe64(out->View().key), 2u);
    tr->FreeRowBuffer(out);
    ASSERT_EQ(tr->Commit(), api::OK);
    tables.erase(std::find(tables.begin(), tables.end(), e));
    e->ReleaseCachedNodes(tr.get());
    e->UnlistAll();
    e->Release();
    EXPECT_EQ(tr->End(), api::OK);
    parent->Release();
}

// A write-back of a table whose root lives in a parent row, failing when
// the parent takes the row: the leaves it wrote meanwhile leave no notes of
// moved places behind, so the retry that succeeds notes each leaf's older
// place once.
TEST_F(RefsBPlusWriteBack, RootInAParentRowFailedWriteBackNotesNoPlaces) {
    Fresh(true);
    host.next = 100;
    const Bytes schema = refstest::U64KeySchema();
    auto* parent = CmsTable::New<refstest::DamagedTable>(&mm, schema.data());
    CmsBPlusTable* e = RowRootTableIn42(parent);
    ASSERT_EQ(e->OpenTable(tr.get(), {false, identity, 0, nullptr, false}), api::OK);
    constexpr uint64_t kKeys = 120;
    for (uint64_t k = 0; k < kKeys; ++k) ASSERT_EQ(Put(e, k, 300), api::OK) << k;
    ASSERT_EQ(e->Height(), 1);
    ASSERT_EQ(tr->Commit(), api::OK);
    uint32_t length = 0, written = 0;
    ASSERT_EQ(e->WriteDirtyNodes(tr.get(), nullptr, &length, &written), api::OK);
    ASSERT_EQ(tr->Commit(), api::OK);
    const size_t before = e->MovedPlaces();
    // The first and the last leaf are copied.
    for (const uint64_t k : {uint64_t{0}, kKeys - 1}) {
        ASSERT_EQ(Remove(e, k), api::OK);
        ASSERT_EQ(Put(e, k, 200), api::OK);
    }
    ASSERT_EQ(tr->Commit(), api::OK);
    CmsSavepoint* sp = tr->CreateSavepoint(false);
    ASSERT_TRUE(sp);
    parent->plan["Update"] = {api::ERR_NOMEMORY};
    EXPECT_EQ(e->WriteDirtyNodes(tr.get(), nullptr, &length, &written), api::ERR_NOMEMORY);
    ASSERT_EQ(tr->RollbackToSavepoint(sp), api::OK);
    EXPECT_EQ(e->MovedPlaces(), before);
    ASSERT_EQ(e->WriteDirtyNodes(tr.get(), nullptr, &length, &written), api::OK);
    ASSERT_EQ(tr->Commit(), api::OK);
    EXPECT_EQ(written, 2u);
    EXPECT_EQ(e->MovedPlaces(), before + written);
    parent->Release();
}

// Tables kept in rows of tables kept in rows (their row composites made
// without their parents', as the volume makes them): every change is
// written up to the on-disk parent in one pass, deepest first, and no table
// is left listed for a later one.
TEST_F(RefsBPlusWriteBack, NestedRowTablesAreWrittenInOnePass) {
    Fresh(true);
    CmsBPlusTable* p = EmptyTable();
    // Listed with the on-disk parent's group, as the volume joins them.
    CmsBPlusTable* middle = RowRootTableIn42(p);
    middle->JoinGroup(p->Master());
    ASSERT_EQ(middle->OpenTable(tr.get(), {false, identity, 0, nullptr, false}), api::OK);
    for (const uint64_t k : {10, 20, 30, 50}) ASSERT_EQ(Put(middle, k, 100), api::OK);
    CmsBPlusTable* deep = RowRootTableIn42(middle);
    deep->JoinGroup(middle->Master());
    ASSERT_EQ(deep->OpenTable(tr.get(), {false, identity, 0, nullptr, false}), api::OK);
    constexpr uint64_t kKeys = 120;
    for (uint64_t k = 0; k < kKeys; ++k) ASSERT_EQ(Put(deep, k, 300), api::OK) << k;
    ASSERT_EQ(deep->Height(), 1);
    ASSERT_EQ(tr->Commit(), api::OK);
    auto writeBack = [&] {
        uint32_t written = 0, length = 0;
        ASSERT_EQ(p->WriteRowKeptTables(tr.get(), &written), api::OK);
        for (CmsBPlusTable* t : {deep, middle}) EXPECT_FALSE(t->Listed()) << (t == deep ? "deep" : "middle");
        Bytes made(168, 0);
        ASSERT_EQ(p->WriteDirtyNodes(tr.get(), made.data(), &length, &written), api::OK);
        ASSERT_EQ(tr->Commit(), api::OK);
    };
    ASSERT_NO_FATAL_FAILURE(writeBack());
    // A leaf of the deepest table changes.
    ASSERT_EQ(Remove(deep, 3), api::OK);
    ASSERT_EQ(tr->Commit(), api::OK);
    ASSERT_NO_FATAL_FAILURE(writeBack());
}

// Two tables kept in rows of one on-disk table, changed in turns so that
// their new nodes' places interleave: the group's write-back writes the
// nodes of both as one list in cluster order, each node once, before the
// parent writes its own; read back from the device alone, both hold every row.
TEST_F(RefsBPlusWriteBack, GroupTablesAreWrittenAsOneListInClusterOrder) {
    Fresh(true);
    Bytes parentRef(40, 0);
    for (int i = 0; i < 4; ++i) api::PutLe64(parentRef.data() + 8 * i, kRoot + i);
    parentRef[32 + 3] = 8;
    CmsBPlusTable* p = Table(0x150, parentRef);
    ASSERT_EQ(p->OpenTable(tr.get(), {false, identity, 0, nullptr, false}), api::OK);
    host.next = 100;
    auto composite = [](CmsBPlusTable* t) { return static_cast<CmsCompositeBase*>(t->GetComposite()); };
    const Bytes keys[2] = {refstest::U64(42), refstest::U64(43)};
    CmsBPlusTable* kept[2];
    for (int i = 0; i < 2; ++i) {
        kept[i] = RowRootTable(p, keys[i], 640, 0x150, composite(p));
        kept[i]->JoinGroup(p->Master());
        ASSERT_EQ(kept[i]->OpenTable(tr.get(), {false, identity, 0, nullptr, false}), api::OK);
    }
    constexpr uint64_t kRows = 120;
    for (uint64_t k = 0; k < kRows; ++k)
        for (CmsBPlusTable* t : kept) ASSERT_EQ(Put(t, k, 300), api::OK) << k;
    for (CmsBPlusTable* t : kept) ASSERT_EQ(t->Height(), 1);
    ASSERT_EQ(tr->Commit(), api::OK);
    const size_t before = dev->writes.size();
    uint32_t written = 0;
    ASSERT_EQ(p->WriteRowKeptTables(tr.get(), &written), api::OK);
    std::vector<uint64_t> clusters;
    for (size_t i = before; i < dev->writes.size(); ++i) clusters.push_back(dev->writes[i].first / 4096);
    ASSERT_EQ(clusters.size(), written);
    ASSERT_LE(written, CmsBPlusTable::kSortedWrites);
    // Both tables written and settled, their nodes in one ascending run.
    for (CmsBPlusTable* t : kept) {
        std::vector<RefsNodeLocation> pending;
        ASSERT_EQ(t->PendingMovedPlaces(tr.get(), &pending), api::OK);
        EXPECT_TRUE(pending.empty());
        EXPECT_FALSE(t->Listed());
    }
    EXPECT_TRUE(std::is_sorted(clusters.begin(), clusters.end()));
    EXPECT_EQ(std::set<uint64_t>(clusters.begin(), clusters.end()).size(), clusters.size());
    EXPECT_GT(written, 4u);
    Bytes made(168, 0);
    uint32_t length = 0, nodes = 0;
    ASSERT_EQ(p->WriteDirtyNodes(tr.get(), made.data(), &length, &nodes), api::OK);
    ASSERT_EQ(tr->Commit(), api::OK);
    made.resize(length);
    const auto map = host.map;
    Fresh(false);
    host.map = map;
    p = Table(0x150, made);
    ASSERT_EQ(p->OpenTable(tr.get(), {true, identity, 0, nullptr, false}), api::OK);
    CmsRowBuffer* out = tr->AllocRowBuffer();
    for (const Bytes& key : keys) {
        CmsBPlusTable* t = RowRootTable(p, key, 640, 0x150, composite(p));
        ASSERT_EQ(t->OpenTable(tr.get(), {true, identity, 0, nullptr, false}), api::OK);
        EXPECT_EQ(t->RowCount(), kRows);
        for (uint64_t k = 0; k < kRows; ++k) {
            const Bytes rowKey = refstest::U64(k);
            ASSERT_EQ(t->Find(tr.get(), {8, rowKey.data(), 0, nullptr}, out, 0, nullptr), api::OK) << k;
            ASSERT_EQ(Bytes(out->View().value, out->View().value + out->View().valueLength), ValueFor(k, 300));
        }
    }
    tr->FreeRowBuffer(out);
}

// A write failing part way through the list of two tables kept in rows
// fails the volume and hands no old place on; the places the next
// write-back leaves are still those the disk holds (the rows, which took
// the new places before the list, cannot be rewritten on the failed
// volume). Once writes work again, one write-back writes both and hands
// every old place to the parent once.
TEST_F(RefsBPlusWriteBack, GroupWriteFailingPartWayPutsEveryReferenceBack) {
    Fresh(true);
    CmsBPlusTable* p = EmptyTable();
    host.next = 100;
    auto composite = [](CmsBPlusTable* t) { return static_cast<CmsCompositeBase*>(t->GetComposite()); };
    CmsBPlusTable* kept[2];
    for (int i = 0; i < 2; ++i) {
        kept[i] = RowRootTable(p, refstest::U64(42 + uint64_t(i)), 640, 0x150, composite(p));
        kept[i]->JoinGroup(p->Master());
        ASSERT_EQ(kept[i]->OpenTable(tr.get(), {false, identity, 0, nullptr, false}), api::OK);
    }
    const auto writeKept = [&] {
        uint32_t written = 0;
        return p->WriteRowKeptTables(tr.get(), &written);
    };
    const auto writeAll = [&] {
        ASSERT_EQ(writeKept(), api::OK);
        uint32_t written = 0, length = 0;
        Bytes made(168, 0);
        ASSERT_EQ(p->WriteDirtyNodes(tr.get(), made.data(), &length, &written), api::OK);
        ASSERT_EQ(tr->Commit(), api::OK);
    };
    for (uint64_t k = 0; k < 120; ++k)
        for (CmsBPlusTable* t : kept) ASSERT_EQ(Put(t, k, 300), api::OK) << k;
    ASSERT_EQ(tr->Commit(), api::OK);
    ASSERT_NO_FATAL_FAILURE(writeAll());
    for (uint64_t k = 0; k < 120; k += 7)
        for (CmsBPlusTable* t : kept) {
            ASSERT_EQ(Remove(t, k), api::OK);
            ASSERT_EQ(Put(t, k, 200), api::OK);
        }
    ASSERT_EQ(tr->Commit(), api::OK);
    const auto pending = [&](CmsBPlusTable* t) {
        std::vector<RefsNodeLocation> places;
        EXPECT_EQ(t->PendingMovedPlaces(tr.get(), &places), api::OK);
        std::set<uint64_t> at;
        for (const RefsNodeLocation& l : places) at.insert(l.addresses[0]);
        return at;
    };
    const std::set<uint64_t> before[2] = {pending(kept[0]), pending(kept[1])};
    const size_t count = before[0].size() + before[1].size();
    ASSERT_GT(before[0].size(), 2u);
    ASSERT_GT(before[1].size(), 2u);
    const size_t handed = p->RowPlaces();
    dev->failFromWrite = int(dev->writes.size() + count / 2);
    EXPECT_NE(writeKept(), api::OK);
    EXPECT_TRUE(volume.failed);
    EXPECT_EQ(p->RowPlaces(), handed);
    volume.failed = false;
    dev->failFromWrite = -1;
    for (int i = 0; i < 2; ++i) EXPECT_EQ(pending(kept[i]), before[i]) << i;
    ASSERT_EQ(writeKept(), api::OK);
    EXPECT_EQ(p->RowPlaces(), handed + count);
    for (CmsBPlusTable* t : kept) EXPECT_TRUE(pending(t).empty());
}

// Two tables kept in rows of one parent, both changed: the second one's
// preparation fails (a changed node of it reads as corrupt). The first is
// still written and settled, its row naming what is on disk; the second
// keeps its old references and notes, and the next write-back writes it.
// Read back from the device alone, both hold every row.
TEST_F(RefsBPlusWriteBack, GroupPreparationFailingLaterWritesWhatWasPrepared) {
    Fresh(true);
    CmsBPlusTable* p = EmptyTable();
    auto composite = [](CmsBPlusTable* t) { return static_cast<CmsCompositeBase*>(t->GetComposite()); };
    for (uint64_t k = 0; k < 400; k += 2) ASSERT_EQ(Put(p, k, 300), api::OK) << k;
    const uint64_t rowKeys[2] = {3, 391};   // the first leaf and the last
    CmsBPlusTable* kept[2];
    for (int i = 0; i < 2; ++i) {
        kept[i] = RowRootTable(p, refstest::U64(rowKeys[i]), 640, 0x150, composite(p));
        kept[i]->JoinGroup(p->Master());
        ASSERT_EQ(kept[i]->OpenTable(tr.get(), {false, identity, 0, nullptr, false}), api::OK);
    }
    Bytes made(168, 0);
    uint32_t length = 0;
    const auto writeAll = [&] {
        uint32_t written = 0;
        ASSERT_EQ(p->WriteRowKeptTables(tr.get(), &written), api::OK);
        ASSERT_EQ(p->WriteDirtyNodes(tr.get(), made.data(), &length, &written), api::OK);
        ASSERT_EQ(tr->Commit(), api::OK);
    };
    for (uint64_t k = 0; k < 120; ++k)
        for (CmsBPlusTable* t : kept) ASSERT_EQ(Put(t, k, 300), api::OK) << k;
    ASSERT_EQ(tr->Commit(), api::OK);
    ASSERT_NO_FATAL_FAILURE(writeAll());
    ASSERT_GE(p->Height(), 1);
    for (CmsBPlusTable* t : kept) ASSERT_GE(t->Height(), 1);
    // The first table listed first.
    for (CmsBPlusTable* t : kept)
        for (uint64_t k = 0; k < 120; k += 7) {
            ASSERT_EQ(Remove(t, k), api::OK);
            ASSERT_EQ(Put(t, k, 200), api::OK);
        }
    ASSERT_EQ(tr->Commit(), api::OK);
    const auto pending = [&](CmsBPlusTable* t) {
        std::vector<RefsNodeLocation> places;
        EXPECT_EQ(t->PendingMovedPlaces(tr.get(), &places), api::OK);
        std::set<uint64_t> at;
        for (const RefsNodeLocation& l : places) at.insert(l.addresses[0]);
        return at;
    };
    const std::set<uint64_t> before[2] = {pending(kept[0]), pending(kept[1])};
    ASSERT_FALSE(before[0].empty());
    ASSERT_FALSE(before[1].empty());
    const size_t handed = p->RowPlaces();
    CmsNode* const older = cache->Find(*before[1].begin());
    ASSERT_TRUE(older);
    CmsNode* const copy = CmsNodeCache::NewerCopyFor(older, kept[1]->Generation());
    ASSERT_TRUE(copy && copy != older && copy->data);
    const Bytes saved(copy->data, copy->data + kNode);
    std::fill(copy->data, copy->data + kNode, uint8_t(0xFF));
    uint32_t written = 0;
    EXPECT_EQ(p->WriteRowKeptTables(tr.get(), &written), REFS_DISK_CORRUPT);
    std::copy(saved.begin(), saved.end(), copy->data);
    EXPECT_FALSE(volume.failed);
    EXPECT_GT(written, 0u);
    EXPECT_FALSE(kept[0]->Listed());
    EXPECT_TRUE(pending(kept[0]).empty());
    EXPECT_EQ(p->RowPlaces(), handed + before[0].size());
    EXPECT_TRUE(kept[1]->Listed());
    EXPECT_EQ(pending(kept[1]), before[1]);
    ASSERT_NO_FATAL_FAILURE(writeAll());
    for (CmsBPlusTable* t : kept) EXPECT_TRUE(pending(t).empty());
    made.resize(length);
    const auto map = host.map;
    Fresh(false);
    host.map = map;
    p = Table(0x150, made);
    ASSERT_EQ(p->OpenTable(tr.get(), {true, identity, 0, nullptr, false}), api::OK);
    CmsRowBuffer* out = tr->AllocRowBuffer();
    for (const uint64_t rowKey : rowKeys) {
        CmsBPlusTable* t = RowRootTable(p, refstest::U64(rowKey), 640, 0x150, composite(p));
        ASSERT_EQ(t->OpenTable(tr.get(), {true, identity, 0, nullptr, false}), api::OK);
        EXPECT_EQ(t->RowCount(), 120u);
        for (uint64_t k = 0; k < 120; ++k) {
            const Bytes key = refstest::U64(k);
            ASSERT_EQ(t->Find(tr.get(), {8, key.data(), 0, nullptr}, out, 0, nullptr), api::OK) << k;
            EXPECT_EQ(Bytes(out->View().value, out->View().value + out->View().valueLength),
                      ValueFor(k, k % 7 ? 300 : 200))
                << rowKey << " " << k;
        }
    }
    tr->FreeRowBuffer(out);
}

// A table whose root lives in a row of an on-disk table: each of its
// write-backs hands the old places to the parent, the parent's next
// write-back (the one that puts the row on disk) takes them as moved, the
// checkpoint after it holds them and the one after that gives them back.
// Cluster by cluster, every place handed out is in one of the trees on
// disk, noted, or given back once; settled, nothing is noted any more.
TEST_F(RefsBPlusWriteBack, RootInAParentRowPlacesComeBackThroughTheParent) {
    Fresh(true);
    CmsBPlusTable* p = EmptyTable();
    const uint64_t firstPlaced = host.next;
    CmsBPlusTable* e = RowRootTableIn42(p);
    ASSERT_EQ(e->OpenTable(tr.get(), {false, identity, 0, nullptr, false}), api::OK);
    for (const uint64_t k : {10, 20, 30, 50}) ASSERT_EQ(Put(p, k, 100), api::OK);
    constexpr uint64_t kKeys = 120;
    for (uint64_t k = 0; k < kKeys; ++k) ASSERT_EQ(Put(e, k, 300), api::OK) << k;
    ASSERT_EQ(e->Height(), 1);
    ASSERT_EQ(tr->Commit(), api::OK);
    uint64_t rootPlace = kRoot;
    // The writer's order: write-backs (children first), commit, the held
    // places given back, commit, the block, the moved places held.
    auto checkpoint = [&] {
        uint32_t length = 0, written = 0;
        ASSERT_EQ(e->WriteDirtyNodes(tr.get(), nullptr, &length, &written), api::OK);
        EXPECT_EQ(e->MovedPlaces(), 0u);   // all handed to the parent
        Bytes made(168, 0);
        ASSERT_EQ(p->WriteDirtyNodes(tr.get(), made.data(), &length, &written), api::OK);
        EXPECT_EQ(p->RowPlaces(), 0u);
        if (length) rootPlace = api::GetLe64(made.data());
        ASSERT_EQ(tr->Commit(), api::OK);
        p->ReleaseHeldPlaces(tr.get());
        ASSERT_EQ(tr->Commit(), api::OK);
        p->HoldMovedPlaces();
    };
    // The live clusters of the checkpoint before the newest: the other slot
    // still names them, so none may be given back yet.
    std::set<uint64_t> previous;
    auto check = [&](const char* when, bool settled) {
        SCOPED_TRACE(when);
        std::set<uint64_t> handed, live, freed;
        for (uint64_t c = 0; c < 4; ++c) handed.insert(kRoot + c);
        for (uint64_t c = firstPlaced; c < host.next; ++c) handed.insert(c);
        for (uint64_t c = 0; c < 4; ++c) live.insert(rootPlace + c);
        ASSERT_NO_FATAL_FAILURE(Reach(dev->Memory().data() + rootPlace * 4096, kNode, true, &live));
        for (const uint64_t start : host.freed)
            for (uint64_t c = 0; c < 4; ++c) EXPECT_TRUE(freed.insert(start + c).second);
        EXPECT_EQ(host.faults, 0u);
        for (const uint64_t c : live) {
            EXPECT_EQ(freed.count(c), 0u) << "a live cluster was given back: " << c;
            EXPECT_EQ(handed.count(c), 1u) << c;
        }
        for (const uint64_t c : previous)
            EXPECT_EQ(freed.count(c), 0u) << "a cluster of the previous checkpoint was given back: " << c;
        previous = live;
        const size_t noted = p->MovedPlaces() + p->HeldPlaces() + p->RowPlaces() + e->MovedPlaces();
        EXPECT_EQ(live.size() + freed.size() + 4 * noted, handed.size());
        if (settled) {
            EXPECT_EQ(noted, 0u);
            std::set<uint64_t> both = live;
            both.insert(freed.begin(), freed.end());
            EXPECT_EQ(both, handed);
        }
    };
    ASSERT_NO_FATAL_FAILURE(checkpoint());
    ASSERT_NO_FATAL_FAILURE(check("written", false));
    // Rounds of copied leaves; leaves emptied and merged away; refilled.
    for (int round = 0; round < 6; ++round) {
        for (const uint64_t k : {uint64_t{0}, kKeys - 1}) {
            ASSERT_EQ(Remove(e, k), api::OK);
            ASSERT_EQ(Put(e, k, 300), api::OK);
        }
        for (uint64_t k = 30; k < 90 && (round == 2 || round == 4); ++k)
            ASSERT_EQ(round == 2 ? Remove(e, k) : Put(e, k, 300), api::OK);
        ASSERT_EQ(Put(p, 100 + round, 100), api::OK);
        ASSERT_EQ(tr->Commit(), api::OK);
        if (round == 3) {
            // The child written back alone: its old places wait with the
            // parent, whose row on disk still leads to them.
            uint32_t length = 0, written = 0;
            const size_t freedBefore = host.freed.size(), held = p->HeldPlaces();
            ASSERT_EQ(e->WriteDirtyNodes(tr.get(), nullptr, &length, &written), api::OK);
            ASSERT_EQ(tr->Commit(), api::OK);
            EXPECT_EQ(e->MovedPlaces(), 0u);
            EXPECT_GT(p->RowPlaces(), 0u);
            EXPECT_EQ(p->HeldPlaces(), held);
            EXPECT_EQ(host.freed.size(), freedBefore);
        }
        ASSERT_NO_FATAL_FAILURE(checkpoint());
        ASSERT_NO_FATAL_FAILURE(check("after a round", false));
    }
    // Two checkpoints with nothing changed give back what is still held.
    for (int n = 0; n < 2; ++n) ASSERT_NO_FATAL_FAILURE(checkpoint());
    ASSERT_NO_FATAL_FAILURE(check("settled", true));
    EXPECT_GT(host.freed.size(), 12u);
    EXPECT_EQ(e->RowCount(), kKeys);
}

// A table whose root reference a row of the object table records: each
// write-back rewrites that row (the kept word and table data stay), and the
// places its nodes leave come back through the object table's checkpoint
// hold, never while a checkpoint on disk may still name them.
TEST_F(RefsBPlusWriteBack, RootRecordedInAnObjectRowIsRewrittenAndItsPlacesComeBack) {
    Fresh(true);
    Bytes objectRef(40, 0);
    for (int i = 0; i < 4; ++i) api::PutLe64(objectRef.data() + 8 * i, kRoot + i);
    objectRef[32 + 3] = 8;
    CmsBPlusTable* p = Table(REFS_OBJECT_TABLE_SCHEMA, objectRef);
    const uint64_t objectTableId[2] = {0, REFS_OBJECT_TABLE_ID};
    ASSERT_EQ(p->OpenTable(tr.get(), {false, objectTableId, 0, nullptr, false}), api::OK);
    CmsSpaceReserve space;
    space.freeClusters = 1 << 20;
    auto held = std::make_unique<CmsObjectTable>(&mm, &space, &volume.checksum, 4u);
    CmsObjectTable& objects = *held;
    p->AddRef();
    ASSERT_EQ(objects.Attach(tr.get(), p, nullptr, true), api::OK);

    constexpr uint64_t kTableRoot = 200;
    Bytes tableRef(40, 0);
    for (int i = 0; i < 4; ++i) api::PutLe64(tableRef.data() + 8 * i, kTableRoot + i);
    tableRef[32 + 3] = 8;
    auto* composite = CmsCompositeBase::New<CmsCowRootComposite>(&mm, &volume, cache.get(), &host, tableRef.data(),
                                                                 uint32_t(tableRef.size()), 4u);
    composite->SetObjectTable(held.get());
    auto* e = CmsTable::New<CmsBPlusTable>(&mm, schemas.Find(0x150), composite, false);
    tables.push_back(e);
    const uint64_t id[2] = {0, 0x700};
    ASSERT_EQ(e->OpenTable(tr.get(), {false, id, 0, nullptr, false}), api::OK);
    const uint64_t kept = 0x1234;
    Bytes tableData(24);
    for (size_t i = 0; i < tableData.size(); ++i) tableData[i] = uint8_t(0x40 + i);
    ASSERT_EQ(objects.InsertRow(tr.get(), id, tableRef.data(), uint32_t(tableRef.size()), &kept, tableData.data(),
                                uint32_t(tableData.size()), nullptr),
              api::OK);
    host.next = 1000;
    constexpr uint64_t kKeys = 120;
    for (uint64_t k = 0; k < kKeys; ++k) ASSERT_EQ(Put(e, k, 300), api::OK) << k;
    ASSERT_EQ(e->Height(), 1);
    ASSERT_EQ(tr->Commit(), api::OK);

    uint64_t objectRoot = kRoot, tableRoot = kTableRoot;
    // The writer's order: the tables recorded in rows, the object table,
    // commit, the held places given back, commit, the block, moved places held.
    auto checkpoint = [&] {
        uint32_t length = 0, written = 0;
        ASSERT_EQ(p->WriteRowKeptTables(tr.get(), &written), api::OK);
        EXPECT_EQ(e->MovedPlaces(), 0u);   // all handed to the object table
        Bytes made(168, 0);
        ASSERT_EQ(p->WriteDirtyNodes(tr.get(), made.data(), &length, &written), api::OK);
        EXPECT_EQ(p->RowPlaces(), 0u);
        if (length) objectRoot = api::GetLe64(made.data());
        ASSERT_EQ(tr->Commit(), api::OK);
        p->ReleaseHeldPlaces(tr.get());
        ASSERT_EQ(tr->Commit(), api::OK);
        p->HoldMovedPlaces();
        // The row names the table's root as its composite holds it; kept
        // word and table data as they were.
        uint8_t reference[REFS_ROOT_REFERENCE_MAX];
        uint32_t referenceLength = 0;
        uint64_t keptNow = 0;
        uint8_t* data = nullptr;
        uint32_t dataLength = 0;
        ASSERT_EQ(objects.Lookup(tr.get(), id, reference, &referenceLength, &keptNow, &data, &dataLength), api::OK);
        const Bytes dataNow(data, data + dataLength);
        mm.Free(data);
        EXPECT_EQ(keptNow, kept);
        EXPECT_EQ(dataNow, tableData);
        ASSERT_GE(referenceLength, 40u);
        EXPECT_EQ(Bytes(reference, reference + referenceLength),
                  Bytes(composite->Reference(), composite->Reference() + referenceLength));
        tableRoot = api::GetLe64(reference);
    };
    std::set<uint64_t> previous;
    auto check = [&](const char* when, bool settled) {
        SCOPED_TRACE(when);
        std::set<uint64_t> handed, live, freed;
        for (uint64_t c = 0; c < 4; ++c) handed.insert({kRoot + c, kTableRoot + c});
        for (uint64_t c = 1000; c < host.next; ++c) handed.insert(c);
        for (uint64_t c = 0; c < 4; ++c) live.insert({objectRoot + c, tableRoot + c});
        ASSERT_NO_FATAL_FAILURE(Reach(dev->Memory().data() + objectRoot * 4096, kNode, false, &live));
        ASSERT_NO_FATAL_FAILURE(Reach(dev->Memory().data() + tableRoot * 4096, kNode, false, &live));
        for (const uint64_t start : host.freed)
            for (uint64_t c = 0; c < 4; ++c) EXPECT_TRUE(freed.insert(start + c).second);
        EXPECT_EQ(host.faults, 0u);
        for (const uint64_t c : live) {
            EXPECT_EQ(freed.count(c), 0u) << "a live cluster was given back: " << c;
            EXPECT_EQ(handed.count(c), 1u) << c;
        }
        for (const uint64_t c : previous)
            EXPECT_EQ(freed.count(c), 0u) << "a cluster of the previous checkpoint was given back: " << c;
        previous = live;
        if (settled) {
            EXPECT_EQ(p->MovedPlaces() + p->HeldPlaces() + p->RowPlaces() + e->MovedPlaces(), 0u);
            std::set<uint64_t> both = live;
            both.insert(freed.begin(), freed.end());
            EXPECT_EQ(both, handed);
        }
    };
    ASSERT_NO_FATAL_FAILURE(checkpoint());
    EXPECT_FALSE(e->Listed());
    ASSERT_NO_FATAL_FAILURE(check("written", false));
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        const uint64_t before = tableRoot;
        // Touched first, the table is listed before its root changes; the
        // write-back must still find it with the object table.
        if (round == 0) {
            ASSERT_EQ(e->Touch(tr.get()), api::OK);
        }
        for (const uint64_t k : {uint64_t{0}, kKeys - 1}) {
            ASSERT_EQ(Remove(e, k), api::OK);
            ASSERT_EQ(Put(e, k, 300), api::OK);
        }
        for (uint64_t k = 30; k < 90 && (round == 1 || round == 3); ++k)
            ASSERT_EQ(round == 1 ? Remove(e, k) : Put(e, k, 300), api::OK);
        ASSERT_EQ(tr->Commit(), api::OK);
        ASSERT_NO_FATAL_FAILURE(checkpoint());
        // Written with the object table: the row names the root's new place.
        EXPECT_NE(tableRoot, before);
        EXPECT_FALSE(e->Listed());
        ASSERT_NO_FATAL_FAILURE(check("after a round", false));
    }
    for (int n = 0; n < 2; ++n) ASSERT_NO_FATAL_FAILURE(checkpoint());
    ASSERT_NO_FATAL_FAILURE(check("settled", true));
    EXPECT_GT(host.freed.size(), 10u);

    // The device alone: the table opened from the row's reference.
    uint8_t reference[REFS_ROOT_REFERENCE_MAX];
    uint32_t referenceLength = 0;
    ASSERT_EQ(objects.Lookup(tr.get(), id, reference, &referenceLength, nullptr, nullptr, nullptr), api::OK);
    // An object deleted with its row: the table's write-back does not bring
    // the row back, and the table leaves the list.
    ASSERT_EQ(Put(e, kKeys + 5, 300), api::OK);
    EXPECT_TRUE(e->Listed());
    Bytes rowKey(16);
    api::PutLe64(rowKey.data(), id[0]);
    api::PutLe64(rowKey.data() + 8, id[1]);
    ASSERT_EQ(p->Delete(tr.get(), {16, rowKey.data(), 0, nullptr}, 0), api::OK);
    ASSERT_EQ(tr->Commit(), api::OK);
    uint32_t written = 0;
    EXPECT_EQ(p->WriteRowKeptTables(tr.get(), &written), api::OK);
    EXPECT_FALSE(e->Listed());
    EXPECT_EQ(objects.Lookup(tr.get(), id, nullptr, nullptr, nullptr, nullptr, nullptr), REFS_NOT_FOUND);
    composite->Release();
    held.reset();
    Fresh(false);
    CmsBPlusTable* reread = Table(0x150, Bytes(reference, reference + referenceLength));
    ASSERT_EQ(reread->OpenTable(tr.get(), {true, id, 0, nullptr, false}), api::OK);
    EXPECT_EQ(reread->RowCount(), kKeys);
    CmsRowBuffer* out = tr->AllocRowBuffer();
    for (uint64_t k = 0; k < kKeys; ++k) {
        const Bytes key = refstest::U64(k);
        ASSERT_EQ(reread->Find(tr.get(), {8, key.data(), 0, nullptr}, out, 0, nullptr), api::OK) << k;
        EXPECT_EQ(Bytes(out->View().value, out->View().value + out->View().valueLength), ValueFor(k, 300));
    }
    tr->FreeRowBuffer(out);
}

// Under a failover parent (the row in both copies) the places go to the
// copy reads go to, and that copy's next write-back takes them as moved.
TEST_F(RefsBPlusWriteBack, RootInAFailoverParentRowHandsPlacesToTheCopyInService) {
    Fresh(true);
    host.next = 100;
    CmsBPlusTable* copies[2];
    for (int c = 0; c < 2; ++c) {
        Bytes reference(40, 0);
        for (int i = 0; i < 4; ++i) api::PutLe64(reference.data() + 8 * i, (c ? 80 : kRoot) + i);
        reference[32 + 3] = 8;
        copies[c] = Table(0x150, reference);
        ASSERT_EQ(copies[c]->OpenTable(tr.get(), {false, identity, 0, nullptr, false}), api::OK);
        copies[c]->AddRef();   // the failover table takes one over
    }
    CmsCopyPolicy policy;
    auto* parent = CmsTable::New<CmsFailoverBPlusTable>(&mm, copies[0], copies[1], 1, 6, &policy, 64u);
    CmsBPlusTable* e = RowRootTableIn42(parent);
    parent->Release();   // e holds it from here on
    ASSERT_EQ(e->OpenTable(tr.get(), {false, identity, 0, nullptr, false}), api::OK);
    for (uint64_t k = 0; k < 120; ++k) ASSERT_EQ(Put(e, k, 300), api::OK) << k;
    ASSERT_EQ(tr->Commit(), api::OK);
    uint32_t length = 0, written = 0;
    uint64_t roots[2] = {kRoot, 80};   // where each copy's root stands on the device
    auto writeCopy = [&](int c) {
        Bytes made(168, 0);
        ASSERT_EQ(copies[c]->WriteDirtyNodes(tr.get(), made.data(), &length, &written), api::OK);
        if (length) roots[c] = api::GetLe64(made.data());
    };
    for (int round = 0; round < 2; ++round) {
        ASSERT_EQ(e->WriteDirtyNodes(tr.get(), nullptr, &length, &written), api::OK);
        for (int c = 0; c < 2; ++c) ASSERT_NO_FATAL_FAILURE(writeCopy(c));
        ASSERT_EQ(tr->Commit(), api::OK);
        ASSERT_EQ(Remove(e, 0), api::OK);
        ASSERT_EQ(Put(e, 0, 200), api::OK);
        ASSERT_EQ(tr->Commit(), api::OK);
    }
    EXPECT_EQ(parent->Current() ? parent->Current() : parent->First(), copies[0]);   // in service
    const size_t before = copies[0]->MovedPlaces();
    ASSERT_EQ(e->WriteDirtyNodes(tr.get(), nullptr, &length, &written), api::OK);
    EXPECT_EQ(e->MovedPlaces(), 0u);
    const size_t handed = copies[0]->RowPlaces();
    EXPECT_GT(handed, 0u);
    EXPECT_EQ(copies[1]->RowPlaces(), 0u);
    ASSERT_NO_FATAL_FAILURE(writeCopy(0));
    EXPECT_EQ(copies[0]->RowPlaces(), 0u);
    EXPECT_GE(copies[0]->MovedPlaces(), before + handed);
    // Two checkpoints in the writer's order: none of the places either
    // copy's tree on the device leads to (the child's through row 42) was
    // given back, and the copy in service gave back some.
    for (int n = 0; n < 2; ++n) {
        ASSERT_EQ(e->WriteDirtyNodes(tr.get(), nullptr, &length, &written), api::OK);
        for (int c = 0; c < 2; ++c) ASSERT_NO_FATAL_FAILURE(writeCopy(c));
        ASSERT_EQ(tr->Commit(), api::OK);
        for (CmsBPlusTable* c : copies) c->ReleaseHeldPlaces(tr.get());
        ASSERT_EQ(tr->Commit(), api::OK);
        for (CmsBPlusTable* c : copies) c->HoldMovedPlaces();
    }
    std::set<uint64_t> live;
    for (const uint64_t root : roots) {
        std::set<uint64_t> own;   // the child's tree is reached through both
        for (uint64_t c = 0; c < 4; ++c) own.insert(root + c);
        ASSERT_NO_FATAL_FAILURE(Reach(dev->Memory().data() + root * 4096, kNode, true, &own));
        live.insert(own.begin(), own.end());
    }
    EXPECT_FALSE(host.freed.empty());
    EXPECT_EQ(host.faults, 0u);
    for (const uint64_t start : host.freed)
        for (uint64_t c = 0; c < 4; ++c) EXPECT_EQ(live.count(start + c), 0u) << "given back, still live: " << start + c;
    EXPECT_EQ(copies[1]->HeldPlaces() + copies[1]->MovedPlaces() + copies[1]->RowPlaces(), 0u);
}

// A range row going last in a leaf but ending past the number the parent
// row names for that leaf: asked for the next free number, the insert
// answers REFS_OVERLAP with the number past the bound and changes nothing;
// otherwise the rows on the way are raised, so that every number inside the
// row finds it, also read again from the device. In a taller tree the leaf
// is the last child of its parent (a keyless row): the bound is the row
// above. Extent keys of 12 bytes are raised alike.
TEST_F(RefsBPlusWriteBack, RangeRowPastItsLeafBoundRaisesTheParentKey) {
    struct Case {
        const char* what;
        uint64_t ranges;   // {10 i, 5}
        uint32_t value;
        uint8_t height;
        uint32_t keyBytes;   // 12: extent keys (a 4-byte length)
    } cases[] = {
        {"below a keyed parent row", 300, 200, 1, 16},
        {"below a keyless parent row", 900, 3000, 2, 16},
        {"extent keys below a keyed parent row", 300, 200, 1, 12},
        {"extent keys below a keyless parent row", 900, 3000, 2, 12},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Fresh(true);
        // The range schema, or for extent keys the same with key type 11.
        const uint8_t* builtin = schemas.Find(0xE010);
        Bytes record(builtin, builtin + REFS_SCHEMA_RECORD_BYTES);
        if (c.keyBytes == 12) api::PutLe32(record.data() + api::GetLe32(record.data() + 4) + 4, 11);
        Bytes reference(40, 0);
        for (int i = 0; i < 4; ++i) api::PutLe64(reference.data() + 8 * i, kRoot + i);
        reference[32 + 3] = 8;
        CmsBPlusTable* t = Table(0xE010, reference, false, record.data());
        ASSERT_EQ(t->OpenTable(tr.get(), {false, identity, 0, nullptr, false}), api::OK);
        host.next = 100;
        const uint32_t w = c.keyBytes;
        const auto range = [w](uint64_t start, uint64_t length) {
            Bytes k(w);
            api::PutLe64(k.data(), start);
            if (w == 12) api::PutLe32(k.data() + 8, static_cast<uint32_t>(length));
            else api::PutLe64(k.data() + 8, length);
            return k;
        };
        const Bytes value(c.value, 0x3C);
        for (uint64_t i = 0; i < c.ranges; ++i) {
            const Bytes key = range(10 * i, 5);
            ASSERT_EQ(t->InsertSplit(tr.get(), {w, key.data(), c.value, value.data()}, 50, 0), api::OK) << i;
        }
        ASSERT_EQ(t->Height(), c.height);
        ASSERT_EQ(tr->Commit(), api::OK);
        Bytes written(168, 0);
        uint32_t length = 0, nodes = 0;
        ASSERT_EQ(t->WriteDirtyNodes(tr.get(), written.data(), &length, &nodes), api::OK);
        // The root's first row bounds the first subtree's last leaf, whose
        // last row is {a, 5}: numbers up to a + 4.
        CmsNodeView root;
        ASSERT_EQ(RefsParseNode(dev->Memory().data() + api::GetLe64(written.data()) * 4096, kNode, &root), api::OK);
        ASSERT_GE(root.count, 2u);
        CmsNodeRow first;
        ASSERT_EQ(RefsNodeRowAt(root, 0, false, &first), api::OK);
        ASSERT_GE(first.view.keyLength, 12u);
        const uint64_t firstLength = first.view.keyLength < 16 ? api::GetLe32(first.view.key + 8)
                                                               : api::GetLe64(first.view.key + 8);
        const uint64_t bound = api::GetLe64(first.view.key) + std::max<uint64_t>(firstLength, 1) - 1;
        ASSERT_EQ(bound % 10, 4u);
        const uint64_t a = bound - 4;
        CmsRowBuffer* out = tr->AllocRowBuffer();
        const auto find = [&](uint64_t number) {
            const Bytes k = range(number, 1);
            return t->Find(tr.get(), {w, k.data(), 0, nullptr}, out, 0, nullptr);
        };
        const Bytes old = range(a, 5), longer = range(a, 8);   // the longer one ends at a + 7, before a + 10
        ASSERT_EQ(t->Delete(tr.get(), {w, old.data(), 0, nullptr}, 0), api::OK);
        // Reaching the next leaf's first row (a + 10) is refused: no key is
        // raised past it, and it is still found.
        for (const uint64_t reach : {11u, 12u, 20u}) {
            const Bytes over = range(a, reach);
            EXPECT_EQ(t->Insert(tr.get(), {w, over.data(), c.value, value.data()}, 0, 0, nullptr, nullptr),
                      REFS_OVERLAP) << reach;
            EXPECT_EQ(find(a + 10), api::OK) << reach;
            EXPECT_EQ(find(a - 6), api::OK) << reach;
            EXPECT_EQ(t->RowCount(), c.ranges - 1) << reach;
        }
        uint64_t next = 0;
        EXPECT_EQ(t->InsertSplit(tr.get(), {w, longer.data(), c.value, value.data()}, 50, 0, &next), REFS_OVERLAP);
        EXPECT_EQ(next, bound + 1);
        EXPECT_EQ(find(a), REFS_NOT_FOUND);
        EXPECT_EQ(t->RowCount(), c.ranges - 1);
        {
            // Rolled back: each raised row keeps a record of its own (the
            // row, not its node), and the bound is where it was.
            CmsUndoRecord* const mark = tr->UndoHead();
            ASSERT_EQ(t->Insert(tr.get(), {w, longer.data(), c.value, value.data()}, 0, 0, nullptr, nullptr),
                      api::OK);
            ASSERT_EQ(find(a + 7), api::OK);
            uint32_t raised = 0;
            for (const CmsUndoRecord* r = tr->UndoHead(); r && r != mark; r = r->next)
                if (r->type == 8) {
                    ++raised;
                    EXPECT_LT(r->length, 200u);
                }
            EXPECT_GE(raised, 1u);
            EXPECT_LE(raised, uint32_t{c.height});
            ASSERT_EQ(tr->Rollback(mark), api::OK);
            EXPECT_EQ(find(a), REFS_NOT_FOUND);
            EXPECT_EQ(find(a + 10), api::OK);
            EXPECT_EQ(find(a - 6), api::OK);
            EXPECT_EQ(t->RowCount(), c.ranges - 1);
            next = 0;
            EXPECT_EQ(t->InsertSplit(tr.get(), {w, longer.data(), c.value, value.data()}, 50, 0, &next),
                      REFS_OVERLAP);
            EXPECT_EQ(next, bound + 1);
        }
        // Hints taken before the raise (in the leaves on both sides of the
        // raised bound) answer rightly after it: the key's own row, and as
        // the next row the one after it in key order (or, refused, the
        // key's own row again).
        const auto keyOut = [&] { return Bytes(out->View().key, out->View().key + out->View().keyLength); };
        const uint64_t numbers[2] = {a - 6, a + 10};
        const Bytes after[2] = {longer, range(a + 20, 5)};
        CmsPositionHint hints[2] = {};
        Bytes own[2];
        for (int i = 0; i < 2; ++i) {
            const Bytes k = range(numbers[i], 5);
            ASSERT_EQ(t->FindHinted(tr.get(), {w, k.data(), 0, nullptr}, out, 0, &hints[i]), api::OK) << i;
            EXPECT_NE(hints[i].sequence, 0u);
            own[i] = keyOut();
        }
        ASSERT_EQ(t->Insert(tr.get(), {w, longer.data(), c.value, value.data()}, 0, 0, nullptr, nullptr), api::OK);
        for (int i = 0; i < 2; ++i) {
            SCOPED_TRACE(numbers[i]);
            const Bytes k = range(numbers[i], 5);
            CmsPositionHint h = hints[i];
            ASSERT_EQ(t->FindHinted(tr.get(), {w, k.data(), 0, nullptr}, out, 0, &h), api::OK);
            EXPECT_EQ(keyOut(), own[i]);
            h = hints[i];
            ASSERT_EQ(t->FindHinted(tr.get(), {w, k.data(), 0, nullptr}, out, REFS_SEEK_HINT_NEXT, &h), api::OK);
            EXPECT_TRUE(keyOut() == after[i] || keyOut() == own[i]);
        }
        EXPECT_EQ(t->RowCount(), c.ranges);
        const auto inside = [&](const char* when) {
            SCOPED_TRACE(when);
            for (uint64_t n = a; n <= a + 7; ++n) {
                ASSERT_EQ(find(n), api::OK) << n;
                EXPECT_EQ(Bytes(out->View().key, out->View().key + out->View().keyLength), longer) << n;
            }
            EXPECT_EQ(find(a + 8), REFS_NOT_FOUND);
            EXPECT_EQ(find(a + 10), api::OK);
            EXPECT_EQ(find(a - 6), api::OK);
        };
        ASSERT_NO_FATAL_FAILURE(inside("raised"));
        tr->FreeRowBuffer(out);
        ASSERT_EQ(tr->Commit(), api::OK);
        ASSERT_EQ(t->WriteDirtyNodes(tr.get(), written.data(), &length, &nodes), api::OK);
        written.resize(length);
        ASSERT_NO_FATAL_FAILURE(Fresh(false));
        t = Table(0xE010, written, false, record.data());
        ASSERT_EQ(t->OpenTable(tr.get(), {true, identity, 0, nullptr, false}), api::OK);
        EXPECT_EQ(t->RowCount(), c.ranges);
        out = tr->AllocRowBuffer();
        ASSERT_NO_FATAL_FAILURE(inside("read again"));
        tr->FreeRowBuffer(out);
    }
}

// A raise refused half way (the parent node's free count claims room its
// data area does not hold, and the dead bytes there do not parse as rows)
// leaves the node as it was: the insert fails, every row is still found and
// a retry on the same transaction fails alike, losing nothing.
TEST_F(RefsBPlusWriteBack, RaiseRefusedByADamagedParentLosesNoRow) {
    Fresh(true);
    const uint8_t* record = schemas.Find(0xE010);
    Bytes reference(40, 0);
    for (int i = 0; i < 4; ++i) api::PutLe64(reference.data() + 8 * i, kRoot + i);
    reference[32 + 3] = 8;
    CmsBPlusTable* t = Table(0xE010, reference, false, record);
    ASSERT_EQ(t->OpenTable(tr.get(), {false, identity, 0, nullptr, false}), api::OK);
    host.next = 100;
    const auto range = [](uint64_t start, uint64_t length) {
        Bytes k(16);
        api::PutLe64(k.data(), start);
        api::PutLe64(k.data() + 8, length);
        return k;
    };
    constexpr uint64_t kRanges = 300;
    const Bytes value(200, 0x3C);
    for (uint64_t i = 0; i < kRanges; ++i) {
        const Bytes key = range(10 * i, 5);
        ASSERT_EQ(t->InsertSplit(tr.get(), {16, key.data(), 200, value.data()}, 50, 0), api::OK) << i;
    }
    ASSERT_EQ(t->Height(), 1);
    ASSERT_EQ(tr->Commit(), api::OK);
    Bytes written(168, 0);
    uint32_t length = 0, nodes = 0;
    ASSERT_EQ(t->WriteDirtyNodes(tr.get(), written.data(), &length, &nodes), api::OK);
    written.resize(length);
    uint8_t* rootNode = dev->Memory().data() + api::GetLe64(written.data()) * 4096;
    CmsNodeView root;
    ASSERT_EQ(RefsParseNode(rootNode, kNode, &root), api::OK);
    ASSERT_GE(root.count, 2u);
    CmsNodeRow first;
    ASSERT_EQ(RefsNodeRowAt(root, 0, false, &first), api::OK);
    const uint64_t bound = api::GetLe64(first.view.key) + api::GetLe64(first.view.key + 8) - 1;
    const uint64_t a = bound - 4;
    // The data area runs on to 8 bytes short of the index, over zeroed
    // bytes; the free count is left as it was.
    uint8_t* h = rootNode + root.header;
    std::memset(h + root.dataEnd, 0, root.keyIndex - root.dataEnd);
    api::PutLe32(h + 4, root.keyIndex - 8);
    {
        RefsNodeLocation where{};
        const uint64_t address = api::GetLe64(written.data());
        for (uint64_t i = 0; i < 4; ++i) where.addresses[i] = where.physical[i] = address + i;
        where.clusters = 4;
        Bytes made(168, 0);
        made.resize(RefsMakePageReference(&volume, where, rootNode, REFS_CHECKSUM_CRC64, made.data()));
        ASSERT_GT(made.size(), 0u);
        written = made;
    }
    ASSERT_NO_FATAL_FAILURE(Fresh(false));
    t = Table(0xE010, written, false, record);
    ASSERT_EQ(t->OpenTable(tr.get(), {true, identity, 0, nullptr, false}), api::OK);
    host.next = 1000;
    CmsRowBuffer* out = tr->AllocRowBuffer();
    const auto all = [&](const char* when, uint64_t skip) {
        SCOPED_TRACE(when);
        for (uint64_t i = 0; i < kRanges; ++i) {
            if (10 * i == skip) continue;
            const Bytes k = range(10 * i + 2, 1);
            ASSERT_EQ(t->Find(tr.get(), {16, k.data(), 0, nullptr}, out, 0, nullptr), api::OK) << i;
            EXPECT_EQ(api::GetLe64(out->View().key), 10 * i) << i;
        }
    };
    ASSERT_NO_FATAL_FAILURE(all("damaged", UINT64_MAX));
    const Bytes old = range(a, 5), longer = range(a, 8);
    ASSERT_EQ(t->Delete(tr.get(), {16, old.data(), 0, nullptr}, 0), api::OK);
    for (int attempt = 0; attempt < 2; ++attempt) {
        SCOPED_TRACE(attempt);
        EXPECT_EQ(t->Insert(tr.get(), {16, longer.data(), 200, value.data()}, 0, 0, nullptr, nullptr),
                  REFS_DISK_CORRUPT);
        EXPECT_EQ(t->RowCount(), kRanges - 1);
        ASSERT_NO_FATAL_FAILURE(all("refused", a));
    }
    ASSERT_EQ(tr->Rollback(nullptr), api::OK);
    ASSERT_NO_FATAL_FAILURE(all("rolled back", UINT64_MAX));
    tr->FreeRowBuffer(out);
}

// Rows whose value is a count n cover [key, key + n); two rows adjoin when
// the first ends where the second starts. Joining makes one row of them
// (after `failAfter` joins in one leaf, that leaf's joining fails half-way).
class CountJoiner final : public CmsRowJoiner {
public:
    bool Adjoin(const CmsRow& a, const CmsRow& b) const override {
        return a.keyLength == 8 && b.keyLength == 8 && a.valueLength == 8 && b.valueLength == 8 &&
               api::GetLe64(a.key) + api::GetLe64(a.value) == api::GetLe64(b.key);
    }
    api::status_t JoinLeaf(CmsTrCtx* tr, CmsBPlusTable* table, CmsNodeRef* leaf) override {
        for (int here = 0;; ++here) {
            CmsNodeView n;
            if (RefsParseNode(NodeData(leaf), leafBytes, &n)) return REFS_DISK_CORRUPT;
            uint32_t i = 0;
            CmsNodeRow a, b;
            for (; i + 1 < n.count; ++i)
                if (!RefsNodeRowAt(n, i, false, &a) && !RefsNodeRowAt(n, i + 1, false, &b) && Adjoin(a.view, b.view))
                    break;
            if (i + 1 >= n.count) return api::OK;
            if (here == failAfter) return api::ERR_NOMEMORY;
            Bytes key(a.view.key, a.view.key + 8), value(8);
            api::PutLe64(value.data(), api::GetLe64(a.view.value) + api::GetLe64(b.view.value));
            if (api::status_t st = table->ReplaceRowPair(tr, leaf, i, {8, key.data(), 8, value.data()}, 0)) return st;
            ++joins;
        }
    }
    static uint8_t* NodeData(CmsNodeRef* ref) {
        CmsNode* node = ref->node;
        while (node->newer) node = node->newer;
        return node->data;
    }
    uint32_t leafBytes = kNode;
    int joins = 0, failAfter = -1;
};

// A table that joins adjoining rows: an insert continuing its neighbour
// queues its leaf once, the write-back joins the rows there (each leaf
// undone alone when joining fails), a row that adjoins nothing queues
// nothing, and a table without the flag queues nothing.
TEST_F(RefsBPlusWriteBack, AdjoiningRowsJoinAtTheWriteBack) {
    struct Case {
        const char* what;
        bool joins;      // the table's flag
        int failAfter;   // joins before the joiner fails (-1: never)
    } cases[] = {
        {"joined", true, -1},
        {"joining fails after two joins in a leaf", true, 2},
        {"not a joining table", false, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Fresh(true);
        CmsBPlusTable* t = EmptyTable();
        CountJoiner joiner;
        joiner.failAfter = c.failAfter;
        if (c.joins) t->flags |= REFS_BTABLE_JOIN_ROWS;
        t->SetRowJoiner(&joiner);
        std::map<uint64_t, uint64_t> model;   // start -> count
        auto put = [&](uint64_t start, uint64_t count) {
            const Bytes key = refstest::U64(start), value = refstest::U64(count);
            ASSERT_EQ(t->Insert(tr.get(), {8, key.data(), 8, value.data()}, 0, 0, nullptr, nullptr), api::OK);
            model[start] = count;
        };
        for (uint64_t i = 0; i < 1500; ++i) ASSERT_NO_FATAL_FAILURE(put(100 * i, 10));
        ASSERT_GE(t->Height(), 1);
        ASSERT_EQ(tr->Commit(), api::OK);
        uint32_t length = 0, written = 0;
        ASSERT_EQ(t->WriteDirtyNodes(tr.get(), nullptr, &length, &written), api::OK);
        EXPECT_EQ(t->JoinQueued(), 0u);   // rows 10 apart adjoin nothing
        // Continuations of three rows in one leaf and one in another; a row
        // adjoining nothing.
        for (const uint64_t i : {3, 4, 5, 1400}) ASSERT_NO_FATAL_FAILURE(put(100 * i + 10, 10));
        ASSERT_NO_FATAL_FAILURE(put(100 * 7 + 50, 10));
        EXPECT_EQ(t->JoinQueued(), c.joins ? 2u : 0u);
        ASSERT_EQ(tr->Commit(), api::OK);
        Bytes reference(168, 0);
        ASSERT_EQ(t->WriteDirtyNodes(tr.get(), reference.data(), &length, &written), api::OK);
        EXPECT_EQ(t->JoinQueued(), 0u);
        // Every node as written, its joined leaves too, carries "MSB+" and
        // the place it was written to.
        {
            std::string header;
            auto onDevice = [&](uint64_t a) -> const uint8_t* {
                auto it = host.map.find(a);
                const uint64_t at = (it == host.map.end() ? a : it->second) * 4096;
                if (at + kNode > dev->Memory().size()) return nullptr;
                const uint8_t* b = dev->Memory().data() + at;
                if ((api::GetLe32(b) != 0x2B42534D || api::GetLe64(b, 32) != a) && header.empty())
                    header = "node " + std::to_string(a);
                return b;
            };
            const Walked w = refstest::WalkTree(onDevice, api::GetLe64(reference.data()), U64Before);
            EXPECT_EQ(w.fault, "");
            EXPECT_EQ(header, "");
            EXPECT_EQ(w.keys.size(), t->RowCount());
        }
        // What the joining left: the first leaf undone whole when it failed.
        std::map<uint64_t, uint64_t> want = model;
        if (c.joins) {
            const std::vector<uint64_t> joined =
                c.failAfter < 0 ? std::vector<uint64_t>{3, 4, 5, 1400} : std::vector<uint64_t>{1400};
            for (const uint64_t i : joined) {
                want[100 * i] = 20;
                want.erase(100 * i + 10);
            }
        }
        EXPECT_EQ(t->RowCount(), want.size());
        std::map<uint64_t, uint64_t> got;
        CmsRowBuffer* out = tr->AllocRowBuffer();
        for (const auto& [start, count] : model) {
            const Bytes key = refstest::U64(start);
            const api::status_t st = t->Find(tr.get(), {8, key.data(), 0, nullptr}, out, 0, nullptr);
            ASSERT_EQ(st, want.count(start) ? api::OK : REFS_NOT_FOUND) << start;
            if (!st) got[start] = api::GetLe64(out->View().value);
        }
        tr->FreeRowBuffer(out);
        EXPECT_EQ(got, want);
    }
}

// No checkpoint takes over the places a table whose root lives in a parent
// row moved: round after round of changed leaves written back, its notes
// stop at their bound.
TEST_F(RefsBPlusWriteBack, RootInAParentRowPlaceNotesStayBounded) {
    Fresh(true);
    host.next = 100;
    const Bytes schema = refstest::U64KeySchema();
    auto* parent = CmsTable::New<CmsAvlTable>(&mm, schema.data());
    CmsBPlusTable* e = RowRootTableIn42(parent);
    parent->Release();
    ASSERT_EQ(e->OpenTable(tr.get(), {false, identity, 0, nullptr, false}), api::OK);
    constexpr uint64_t kKeys = 120;
    for (uint64_t k = 0; k < kKeys; ++k) ASSERT_EQ(Put(e, k, 300), api::OK) << k;
    ASSERT_EQ(e->Height(), 1);
    uint32_t length = 0, written = 0;
    size_t rounds = 0;
    for (; e->MovedPlaces() < CmsBPlusTable::kRowRootPlaceNotes && rounds < 4 * CmsBPlusTable::kRowRootPlaceNotes;
         ++rounds) {
        // The first and the last leaf are copied each round.
        for (const uint64_t k : {uint64_t{0}, kKeys - 1}) {
            ASSERT_EQ(Remove(e, k), api::OK);
            ASSERT_EQ(Put(e, k, 300), api::OK);
        }
        ASSERT_EQ(tr->Commit(), api::OK);
        ASSERT_EQ(e->WriteDirtyNodes(tr.get(), nullptr, &length, &written), api::OK);
        ASSERT_EQ(tr->Commit(), api::OK);
        ASSERT_LE(e->MovedPlaces(), CmsBPlusTable::kRowRootPlaceNotes);
    }
    EXPECT_EQ(e->MovedPlaces(), CmsBPlusTable::kRowRootPlaceNotes);
    // Further rounds note no more, and the rows stay whole.
    for (int n = 0; n < 3; ++n) {
        ASSERT_EQ(Remove(e, 0), api::OK);
        ASSERT_EQ(Put(e, 0, 300), api::OK);
        ASSERT_EQ(tr->Commit(), api::OK);
        ASSERT_EQ(e->WriteDirtyNodes(tr.get(), nullptr, &length, &written), api::OK);
        ASSERT_EQ(tr->Commit(), api::OK);
    }
    EXPECT_EQ(e->MovedPlaces(), CmsBPlusTable::kRowRootPlaceNotes);
    EXPECT_EQ(e->RowCount(), kKeys);
    CmsRowBuffer* out = tr->AllocRowBuffer();
    for (uint64_t k = 0; k < kKeys; k += 17) {
        const Bytes key = refstest::U64(k);
        ASSERT_EQ(e->Find(tr.get(), {8, key.data(), 0, nullptr}, out, 0, nullptr), api::OK) << k;
        EXPECT_EQ(Bytes(out->View().value, out->View().value + out->View().valueLength), ValueFor(k, 300));
    }
    tr->FreeRowBuffer(out);
}

// The real directory page's row root changed: rows added until the root
// grows out of the 456-byte row into a node, a stored row deleted, a
// savepoint rolled back; the embedded table and then the directory page
// written back, and both read again from the device alone with the rows
// the changes left, the other stored row byte for byte.
TEST_F(RefsBPlusWriteBack, RealRootInAParentRowChangedWrittenAndReadBack) {
    const Bytes objects = Fixture("refsfor-refs_v314_object_table_0x600.bin");
    const Bytes dir = Fixture("refsfor-refs_v314_dir_0x600_root.bin");
    if (objects.size() != kNode || dir.size() != kNode) GTEST_SKIP() << "the ReFS page fixtures are missing";
    Fresh(true);
    RefsIndexEntry e;
    ASSERT_EQ(RefsIndexEntryAt(objects.data(), objects.size(), 11, &e), api::OK);
    const Bytes dirRef(objects.begin() + e.valueAt + 32, objects.begin() + e.valueAt + e.valueLength);
    for (uint64_t i = 0; i < 4; ++i) host.map[0x13A00 + i] = 100 + i;
    std::copy(dir.begin(), dir.end(), dev->Memory().begin() + 100 * 4096);
    host.next = 200;
    RefsBlockHeader ph;
    ASSERT_TRUE(RefsReadBlockHeader(dir.data(), kNode, &ph));
    RefsIndexEntry dirRow;
    ASSERT_EQ(RefsIndexEntryAt(dir.data(), kNode, 0, &dirRow), api::OK);
    const Bytes rowKey(dir.begin() + dirRow.keyAt, dir.begin() + dirRow.keyAt + dirRow.keyLength);
    const uint32_t size = dirRow.valueLength;
    Bytes block(REFS_BODY, 0);
    block.insert(block.end(), dir.begin() + dirRow.valueAt, dir.begin() + dirRow.valueAt + size);
    CmsNodeView inner;
    ASSERT_EQ(RefsParseNode(block.data(), block.size(), &inner), api::OK);
    ASSERT_EQ(inner.count, 2u);
    std::map<Bytes, Bytes> stored;
    for (uint32_t i = 0; i < inner.count; ++i) {
        CmsNodeRow row;
        ASSERT_EQ(RefsNodeRowAt(inner, i, false, &row), api::OK);
        stored[Bytes(row.view.key, row.view.key + row.view.keyLength)] =
            Bytes(row.view.value, row.view.value + row.view.valueLength);
    }
    // The root's schema id 0x1F0 has no built-in schema; 0x130 orders its rows.
    volume.schemaChecks = false;
    auto open = [&](const Bytes& reference, CmsBPlusTable** parentOut) {
        CmsBPlusTable* parent = Table(0x130, reference);
        EXPECT_EQ(parent->OpenTable(tr.get(), {true, ph.identity, 0, nullptr, false}), api::OK);
        CmsBPlusTable* t =
            RowRootTable(parent, rowKey, size, 0x130, static_cast<CmsCompositeBase*>(parent->GetComposite()));
        EXPECT_EQ(t->OpenTable(tr.get(), {true, nullptr, 0, nullptr, false}), api::OK);
        *parentOut = parent;
        return t;
    };
    CmsBPlusTable* parent = nullptr;
    CmsBPlusTable* t = open(dirRef, &parent);
    // Name rows {0x30, kind 1, UTF-16 name}.
    auto nameKey = [](int i) {
        Bytes k = {0x30, 0, 1, 0};
        for (char c : "added" + std::to_string(1000 + i)) k.insert(k.end(), {uint8_t(c), 0});
        return k;
    };
    std::map<Bytes, Bytes> model = stored;
    for (int i = 0; i < 30; ++i) {
        const Bytes k = nameKey(i);
        Bytes v(48 + i, 0);
        for (size_t j = 0; j < v.size(); ++j) v[j] = uint8_t(i * 13 + j);
        ASSERT_EQ(t->Insert(tr.get(), {uint32_t(k.size()), k.data(), uint32_t(v.size()), v.data()}, 0, 0, nullptr,
                            nullptr),
                  api::OK)
            << i;
        model[k] = v;
    }
    EXPECT_EQ(t->Height(), 1);   // grew out of the row
    const Bytes gone = model.begin()->first;
    ASSERT_EQ(t->Delete(tr.get(), {uint32_t(gone.size()), gone.data(), 0, nullptr}, 0), api::OK);
    model.erase(gone);
    CmsSavepoint* sp = tr->CreateSavepoint(false);
    ASSERT_TRUE(sp);
    const Bytes extra = nameKey(99), extraValue(16, 0x5A);
    ASSERT_EQ(t->Insert(tr.get(), {uint32_t(extra.size()), extra.data(), 16, extraValue.data()}, 0, 0, nullptr, nullptr),
              api::OK);
    ASSERT_EQ(tr->RollbackToSavepoint(sp), api::OK);
    ASSERT_EQ(tr->Commit(), api::OK);
    Bytes reference(168, 0);
    uint32_t length = 1, written = 0;
    ASSERT_EQ(t->WriteDirtyNodes(tr.get(), reference.data(), &length, &written), api::OK);
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(written, 1u);   // the leaf below the root
    ASSERT_EQ(parent->WriteDirtyNodes(tr.get(), reference.data(), &length, &written), api::OK);
    ASSERT_GT(length, 0u);   // the directory page moved
    reference.resize(length);
    EXPECT_NE(api::GetLe64(reference.data()), 0x13A00u);
    ASSERT_EQ(tr->Commit(), api::OK);

    const auto map = host.map;
    Fresh(false);
    host.map = map;
    t = open(reference, &parent);
    EXPECT_EQ(t->RowCount(), model.size());
    EXPECT_EQ(t->Height(), 1);
    CmsRowBuffer* out = tr->AllocRowBuffer();
    for (const auto& [k, v] : model) {
        ASSERT_EQ(t->Find(tr.get(), {uint32_t(k.size()), k.data(), 0, nullptr}, out, 0, nullptr), api::OK);
        EXPECT_EQ(Bytes(out->View().value, out->View().value + out->View().valueLength), v);
    }
    for (const Bytes& k : {gone, extra})
        EXPECT_EQ(t->Find(tr.get(), {uint32_t(k.size()), k.data(), 0, nullptr}, out, 0, nullptr), REFS_NOT_FOUND);
    tr->FreeRowBuffer(out);
    // The page holds the rows the changes left, no more and no fewer.
    auto* cur = CmsTableCursor::New<CmsMatchAllCursor>(&mm);
    const Bytes low(4, 0);
    cur->table = t;
    cur->schema = t->schema;
    cur->start = {uint32_t(low.size()), low.data()};
    CmsRowBuffer* row = tr->AllocRowBuffer();
    size_t seen = 0;
    for (api::status_t st = t->ReadNext(tr.get(), cur, REFS_READ_FORWARD, row, false); st == api::OK;
         st = t->ReadNext(tr.get(), cur, REFS_READ_FORWARD | REFS_READ_CONTINUE, row, false))
        ++seen;
    EXPECT_EQ(seen, model.size());
    t->CloseCursor(tr.get(), cur);
    cur->~CmsMatchAllCursor();
    mm.Free(cur);
    tr->FreeRowBuffer(row);
}

// A table whose root lives in a row moves between two on-disk parents: a
// move rolled back through a savepoint puts the row, the key and the rows
// changed after it back; a kept move leaves the row only in the new parent
// under the new key. Moves into the table itself, or of a table whose
// root is a node of its own, are refused. Written back (the table, then
// both parents) and opened again from the new parent's row alone.
TEST_F(RefsBPlusWriteBack, RootInAParentRowMovesToAnotherParent) {
    Fresh(true);
    auto makeParent = [&](uint64_t at, Bytes* ref) {
        ref->assign(40, 0);
        for (int i = 0; i < 4; ++i) api::PutLe64(ref->data() + 8 * i, at + i);
        (*ref)[32 + 3] = 8;
        CmsBPlusTable* t = Table(0x150, *ref);
        EXPECT_EQ(t->OpenTable(tr.get(), {false, identity, 0, nullptr, false}), api::OK);
        return t;
    };
    Bytes ref1, ref2;
    CmsBPlusTable* p1 = makeParent(60, &ref1);
    CmsBPlusTable* p2 = makeParent(70, &ref2);
    host.next = 100;
    constexpr uint32_t kSize = 640;
    const Bytes key1 = refstest::U64(7), key2 = refstest::U64(9);
    const CmsRow newKey{8, key2.data(), 0, nullptr};
    auto composite = [](CmsBPlusTable* t) { return static_cast<CmsCompositeBase*>(t->GetComposite()); };
    CmsBPlusTable* e = RowRootTable(p1, key1, kSize, 0x150, composite(p1));
    ASSERT_EQ(e->OpenTable(tr.get(), {false, identity, 0, nullptr, false}), api::OK);
    std::map<uint64_t, uint32_t> model;
    for (uint64_t k = 0; k < 40; ++k) {
        ASSERT_EQ(Put(e, k * 3, 300), api::OK);
        model.emplace(k * 3, 300);
    }
    ASSERT_GE(e->Height(), 1);
    CmsRowBuffer* out = tr->AllocRowBuffer();
    auto has = [&](CmsTable* t, const Bytes& k) {
        return t->Find(tr.get(), {uint32_t(k.size()), k.data(), 0, nullptr}, out, 0, nullptr);
    };
    auto rowsAgree = [&](CmsBPlusTable* t) {
        EXPECT_EQ(t->RowCount(), model.size());
        for (const auto& [k, len] : model) {
            ASSERT_EQ(has(t, refstest::U64(k)), api::OK) << k;
            ASSERT_EQ(Bytes(out->View().value, out->View().value + out->View().valueLength), ValueFor(k, len));
        }
    };
    // Refused with nothing changed.
    EXPECT_EQ(e->MoveToParent(tr.get(), e, nullptr, newKey), REFS_NOT_SUPPORTED);
    EXPECT_EQ(p1->MoveToParent(tr.get(), p2, nullptr, newKey), REFS_NOT_SUPPORTED);
    EXPECT_EQ(has(p1, key1), api::OK);

    CmsSavepoint* sp = tr->CreateSavepoint(false);
    ASSERT_TRUE(sp);
    ASSERT_EQ(e->MoveToParent(tr.get(), p2, nullptr, newKey), api::OK);
    EXPECT_EQ(has(p1, key1), REFS_NOT_FOUND);
    EXPECT_EQ(has(p2, key2), api::OK);
    ASSERT_EQ(Put(e, 1000, 40), api::OK);
    ASSERT_EQ(Remove(e, 0), api::OK);
    ASSERT_EQ(tr->RollbackToSavepoint(sp), api::OK);
    EXPECT_EQ(has(p1, key1), api::OK);
    EXPECT_EQ(has(p2, key2), REFS_NOT_FOUND);
    ASSERT_NO_FATAL_FAILURE(rowsAgree(e));

    ASSERT_EQ(e->MoveToParent(tr.get(), p2, nullptr, newKey), api::OK);
    ASSERT_EQ(Put(e, 1000, 40), api::OK);
    model.emplace(1000, 40);
    ASSERT_EQ(Remove(e, 0), api::OK);
    model.erase(0);
    EXPECT_EQ(has(p1, key1), REFS_NOT_FOUND);
    ASSERT_NO_FATAL_FAILURE(rowsAgree(e));
    tr->FreeRowBuffer(out);
    ASSERT_EQ(tr->Commit(), api::OK);

    uint32_t length = 1, written = 0;
    Bytes reference(168, 0);
    ASSERT_EQ(e->WriteDirtyNodes(tr.get(), reference.data(), &length, &written), api::OK);
    EXPECT_EQ(length, 0u);
    for (auto [t, ref] : {std::pair{p1, &ref1}, std::pair{p2, &ref2}}) {
        ref->assign(168, 0);
        ASSERT_EQ(t->WriteDirtyNodes(tr.get(), ref->data(), &length, &written), api::OK);
        ASSERT_GT(length, 0u);
        ref->resize(length);
    }
    ASSERT_EQ(tr->Commit(), api::OK);
    const auto map = host.map;
    Fresh(false);
    host.map = map;
    p1 = Table(0x150, ref1);
    p2 = Table(0x150, ref2);
    for (CmsBPlusTable* t : {p1, p2}) ASSERT_EQ(t->OpenTable(tr.get(), {true, identity, 0, nullptr, false}), api::OK);
    out = tr->AllocRowBuffer();
    EXPECT_EQ(has(p1, key1), REFS_NOT_FOUND);
    e = RowRootTable(p2, key2, kSize, 0x150, composite(p2));
    ASSERT_EQ(e->OpenTable(tr.get(), {true, identity, 0, nullptr, false}), api::OK);
    ASSERT_NO_FATAL_FAILURE(rowsAgree(e));
    tr->FreeRowBuffer(out);
}

TEST_F(RefsBPlusWriteBack, ChangedNodesMoveAndTheGenerationSteps) {
    Fresh(true);
    CmsBPlusTable* t = EmptyTable();
    host.next = 100;
    Bytes first(168, 0), second(168, 0);
    uint32_t length = 0, written = 0;
    // Each write-back takes a generation no table had before.
    const uint64_t generation = t->Generation();
    ASSERT_EQ(t->WriteDirtyNodes(tr.get(), first.data(), &length, &written), api::OK);
    EXPECT_EQ(written, 1u);
    const uint64_t stepped = t->Generation();
    EXPECT_GT(stepped, generation);
    ASSERT_EQ(t->WriteDirtyNodes(tr.get(), second.data(), &length, &written), api::OK);
    EXPECT_EQ(written, 0u);
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(t->Generation(), stepped);
    const Bytes before(dev->Memory().begin() + kRoot * 4096, dev->Memory().begin() + (kRoot + 4) * 4096);
    ASSERT_EQ(Put(t, 5, 8), api::OK);
    ASSERT_EQ(tr->Commit(), api::OK);
    ASSERT_EQ(t->WriteDirtyNodes(tr.get(), second.data(), &length, &written), api::OK);
    EXPECT_EQ(written, 1u);
    EXPECT_GT(t->Generation(), stepped);
    EXPECT_EQ(api::GetLe64(first.data()), kRoot);
    EXPECT_NE(api::GetLe64(second.data()), kRoot);
    EXPECT_EQ(Bytes(dev->Memory().begin() + kRoot * 4096, dev->Memory().begin() + (kRoot + 4) * 4096), before);
}

// An update rolled back inside a savepoint restores the row and leaves its
// node as changed as before the savepoint: a node a split made in this
// generation stays the one the tree leads to, and a leaf copied by an
// earlier insert still goes out at the write-back. Both are then read from
// the device alone.
TEST_F(RefsBPlusWriteBack, RolledBackUpdateKeepsItsNodeChanged) {
    Fresh(true);
    CmsBPlusTable* t = EmptyTable();
    host.next = 100;
    uint32_t length = 0, written = 0;
    Bytes reference(168, 0);
    ASSERT_EQ(t->WriteDirtyNodes(tr.get(), reference.data(), &length, &written), api::OK);
    constexpr uint32_t kLength = 1000;
    std::map<uint64_t, uint32_t> model;
    uint64_t rootAddress = kRoot;
    auto updateRolledBack = [&](uint64_t updated) {
        const Bytes k = refstest::U64(updated), other(kLength, 0xA5);
        CmsSavepoint* sp = tr->CreateSavepoint(false);
        ASSERT_TRUE(sp);
        ASSERT_EQ(t->Update(tr.get(), {8, k.data(), kLength, other.data()}), api::OK);
        ASSERT_EQ(tr->RollbackToSavepoint(sp), api::OK);
        CmsRowBuffer* out = tr->AllocRowBuffer();
        for (const auto& [at, len] : model) {
            const Bytes atKey = refstest::U64(at);
            ASSERT_EQ(t->Find(tr.get(), {8, atKey.data(), 0, nullptr}, out, 0, nullptr), api::OK) << at;
            ASSERT_EQ(Bytes(out->View().value, out->View().value + out->View().valueLength), ValueFor(at, len));
        }
        tr->FreeRowBuffer(out);
        const Walked w = WalkTree(t, rootAddress, U64Before);
        ASSERT_EQ(w.fault, "");
        ASSERT_EQ(w.keys.size(), model.size());
    };
    auto writeBackAndVerify = [&]() {
        reference.assign(168, 0);
        ASSERT_EQ(t->WriteDirtyNodes(tr.get(), reference.data(), &length, &written), api::OK);
        reference.resize(length);
        ASSERT_NO_FATAL_FAILURE(Verify({reference, model}));
        // The check starts afresh; the table goes on from what it read.
        t = Table(0x150, reference);
        rootAddress = api::GetLe64(reference.data());
        ASSERT_EQ(t->OpenTable(tr.get(), {true, identity, 0, nullptr, false}), api::OK);
        host.next = 2000;
    };
    // New nodes: the root splits, and a row of its new right leaf is updated.
    uint64_t key = 0;
    for (; t->Height() == 0; key += 2) {
        ASSERT_EQ(Put(t, key, kLength), api::OK);
        model.emplace(key, kLength);
    }
    ASSERT_EQ(tr->Commit(), api::OK);
    ASSERT_NO_FATAL_FAILURE(updateRolledBack(key - 2));
    ASSERT_NO_FATAL_FAILURE(writeBackAndVerify());
    // A copied leaf: after the write-back an insert copies the leaf, then a
    // row beside it is updated and rolled back.
    ASSERT_EQ(Put(t, 1, kLength), api::OK);
    model.emplace(1, kLength);
    ASSERT_EQ(tr->Commit(), api::OK);
    ASSERT_NO_FATAL_FAILURE(updateRolledBack(0));
    ASSERT_NO_FATAL_FAILURE(writeBackAndVerify());
}

// A change of the root's own bytes rolled back inside a savepoint leaves the
// root as changed as before it: an insert made earlier in the generation
// still goes out at the write-back and is read from the device alone.
TEST_F(RefsBPlusWriteBack, RolledBackRootChangeKeepsTheRootChanged) {
    const uint8_t bytes[4] = {1, 2, 3, 4};
    const std::function<api::status_t(CmsBPlusTable*)> changes[] = {
        [&](CmsBPlusTable* t) { return t->SetChecksumKind(tr.get(), 1, false); },
        [&](CmsBPlusTable* t) { return t->WriteRootData(tr.get(), bytes, sizeof bytes, 0); },
    };
    for (size_t i = 0; i < std::size(changes); ++i) {
        SCOPED_TRACE(i);
        Fresh(true);
        CmsBPlusTable* t = EmptyTable();
        host.next = 100;
        uint32_t length = 0, written = 0;
        Bytes reference(168, 0);
        ASSERT_EQ(t->WriteDirtyNodes(tr.get(), reference.data(), &length, &written), api::OK);
        ASSERT_EQ(Put(t, 5, 100), api::OK);
        ASSERT_EQ(tr->Commit(), api::OK);
        CmsSavepoint* sp = tr->CreateSavepoint(false);
        ASSERT_TRUE(sp);
        ASSERT_EQ(changes[i](t), api::OK);
        ASSERT_EQ(tr->RollbackToSavepoint(sp), api::OK);
        reference.assign(168, 0);
        ASSERT_EQ(t->WriteDirtyNodes(tr.get(), reference.data(), &length, &written), api::OK);
        EXPECT_EQ(written, 1u);
        reference.resize(length);
        ASSERT_NO_FATAL_FAILURE(Verify({reference, {{5, 100}}}));
    }
}

// Inserts and deletes rolled back after the table let go of its nodes: the
// records keep the buffers they restore allocated (dead, out of the cache),
// so the rollback writes into them, not into freed memory, and the table
// then reads what the device holds.
TEST_F(RefsBPlusWriteBack, RollbackAfterDiscardingTheNodes) {
    Fresh(true);
    CmsBPlusTable* t = EmptyTable();
    host.next = 100;
    constexpr uint32_t kLength = 1000;
    std::map<uint64_t, uint32_t> stored;
    for (uint64_t key = 0; key < 80; key += 2) {
        ASSERT_EQ(Put(t, key, kLength), api::OK);
        stored.emplace(key, kLength);
    }
    ASSERT_EQ(tr->Commit(), api::OK);
    uint32_t length = 0, written = 0;
    Bytes reference(168, 0);
    ASSERT_EQ(t->WriteDirtyNodes(tr.get(), reference.data(), &length, &written), api::OK);
    ASSERT_GE(t->Height(), 1);
    // Changed in this generation and kept: the nodes are copies now, and
    // the next changes record no copy of their own.
    for (uint64_t key = 1; key < 80; key += 8) ASSERT_EQ(Put(t, key, kLength), api::OK);
    ASSERT_EQ(tr->Commit(), api::OK);
    CmsSavepoint* sp = tr->CreateSavepoint(false);
    ASSERT_TRUE(sp);
    for (uint64_t key = 3; key < 80; key += 4) ASSERT_EQ(Put(t, key, kLength), api::OK);
    for (uint64_t key = 0; key < 60; key += 2) ASSERT_EQ(Remove(t, key), api::OK);
    EXPECT_GT(t->DiscardNodes(tr.get()), 0u);
    EXPECT_EQ(tr->RollbackToSavepoint(sp), api::OK);
    ASSERT_EQ(tr->End(), api::OK);
    EXPECT_EQ(tr->pins, 0u);
    CmsRowBuffer* out = tr->AllocRowBuffer();
    for (const auto& [k, len] : stored) {
        const Bytes key = refstest::U64(k);
        ASSERT_EQ(t->Find(tr.get(), {8, key.data(), 0, nullptr}, out, 0, nullptr), api::OK) << k;
        ASSERT_EQ(Bytes(out->View().value, out->View().value + out->View().valueLength), ValueFor(k, len));
    }
    const Bytes added = refstest::U64(1);
    EXPECT_EQ(t->Find(tr.get(), {8, added.data(), 0, nullptr}, out, 0, nullptr), REFS_NOT_FOUND);
    tr->FreeRowBuffer(out);
}

// Queued merges through write-backs: random blocks of inserts and deletes,
// some rolled back, against a std::map; every few blocks the write-back
// merges what waits and the result is read from the device alone.
TEST_F(RefsBPlusWriteBack, QueuedMergesRoundTrip) {
    Fresh(true);
    CmsBPlusTable* t = EmptyTable();
    host.next = 100;
    std::mt19937_64 rng(1151);
    std::map<uint64_t, uint32_t> model;
    size_t mostQueued = 0;
    uint32_t highest = 0;
    const size_t blocks = testsupport::Entries(36, 18);
    for (size_t b = 0; b < blocks; ++b) {
        SCOPED_TRACE(b);
        const bool growing = b < blocks / 2;
        std::map<uint64_t, uint32_t> next = model;
        CmsSavepoint* sp = tr->CreateSavepoint(false);
        ASSERT_TRUE(sp);
        for (int op = 0; op < 40; ++op) {
            const uint64_t key = rng() % 1000;
            if (next.empty() || rng() % 100 < (growing ? 75u : 15u)) {
                const uint32_t length = rng() % 4 ? 100 + uint32_t(rng() % 800) : 8;
                ASSERT_EQ(Put(t, key, length), api::OK);
                next.emplace(key, length);
            } else {
                ASSERT_EQ(RemoveAtOrAfter(t, &next, key), api::OK);
            }
        }
        ASSERT_NO_FATAL_FAILURE(EndBlock(sp, b % 3 == 1, &model, &next));
        ASSERT_EQ(tr->Commit(), api::OK);
        mostQueued = std::max(mostQueued, t->QueuedLeaves());
        highest = std::max<uint32_t>(highest, t->Height());
        if (b % 3 != 2 && b + 1 != blocks) continue;
        Bytes reference(168, 0);
        uint32_t length = 0, written = 0;
        ASSERT_EQ(t->WriteDirtyNodes(tr.get(), reference.data(), &length, &written), api::OK);
        EXPECT_EQ(t->QueuedLeaves(), 0u);
        reference.resize(length);
        // Old places are not given back: the next nodes go behind these.
        const uint64_t nextFree = host.next;
        ASSERT_NO_FATAL_FAILURE(Verify({reference, model}));
        t = Table(0x150, reference);
        ASSERT_EQ(t->OpenTable(tr.get(), {true, identity, 0, nullptr, false}), api::OK);
        host.next = nextFree;
    }
    EXPECT_LT(host.next, kClusters);
    EXPECT_GE(highest, 1u);
    EXPECT_GT(mostQueued, 0u);
}

// The volume information rows over an on-disk table of their schema: the
// record, its version rewrite and flags, and the label, read back by a
// second reader.
TEST_F(RefsBPlusEdit, VolumeInformationRoundTrip) {
    CmsBPlusTable* t = EmptyTable();
    Bytes record(REFS_VOLINFO_RECORD_BYTES);
    for (size_t i = 0; i < record.size(); ++i) record[i] = static_cast<uint8_t>(i * 7);
    record[128] = 3;
    record[129] = 14;
    api::PutLe32(record.data() + 132, 0x184);
    const Bytes key = refstest::U64(REFS_VOLINFO_RECORD), labelKey = refstest::U64(REFS_VOLINFO_LABEL);
    ASSERT_EQ(t->Insert(tr.get(), {8, key.data(), uint32_t(record.size()), record.data()}, 0, 0, nullptr, nullptr),
              api::OK);
    ASSERT_EQ(t->Insert(tr.get(), {8, labelKey.data(), 0, labelKey.data()}, 0, 0, nullptr, nullptr), api::OK);
    CRefsVolumeInfo vi(&mm);
    uint32_t flags = 0;
    bool rewritten = false;
    ASSERT_EQ(vi.LoadVolumeInformation(tr.get(), t, 3, 1, false, &flags, &rewritten), api::OK);
    EXPECT_TRUE(rewritten);
    EXPECT_EQ(flags, 0x184u);
    EXPECT_EQ(vi.Label(), nullptr);
    ASSERT_EQ(vi.SetVolumeInfoFlags(tr.get(), t, REFS_VOLFLAG_NEW, false), api::OK);
    const uint16_t label[3] = {'V', 'o', 'l'};
    ASSERT_EQ(vi.SetLabel(tr.get(), t, label, 3), api::OK);
    CRefsVolumeInfo again(&mm);
    ASSERT_EQ(again.LoadVolumeInformation(tr.get(), t, 3, 1, false, &flags, &rewritten), api::OK);
    EXPECT_FALSE(rewritten);
    EXPECT_EQ(flags, 0x180u);
    ASSERT_EQ(again.LabelUnits(), 3u);
    EXPECT_EQ(std::memcmp(again.Label(), label, 6), 0);
    uint8_t back[REFS_VOLINFO_RECORD_BYTES];
    ASSERT_EQ(again.ReadVolumeInfoRecord(tr.get(), t, back), api::OK);
    record[129] = 1;
    api::PutLe32(record.data() + 132, 0x180);
    EXPECT_EQ(Bytes(back, back + sizeof back), record);
}

// Trees written to the device whose nodes are then made unreadable there: a
// lookup into them leaves a damage record, and the cut takes out exactly the
// rows leading to unreadable nodes.
class RefsBPlusDamage : public RefsBPlusWriteBack {
protected:
    struct NodeInfo {
        uint64_t address;
        std::vector<uint64_t> keys;   // every leaf key below it
        uint64_t separator;           // of its row in the parent (0 when keyless)
        bool keyless;
        uint64_t before;              // the separator of the row before (0 without one)
        bool first;
    };
    // Keys 0..rows-1 with values of `length` bytes, written back and opened
    // again from the device alone.
    // The tree is built once a test; later calls start from a copy of the
    // device as it was written.
    CmsBPlusTable* Written(uint64_t rows, uint32_t length) {
        if (built.empty()) {
            Fresh(true);
            CmsBPlusTable* t = EmptyTable();
            host.next = 100;
            for (uint64_t k = 0; k < rows; ++k) {
                // Longer keys (compared by their first 8 bytes) make inner
                // nodes of few rows, so a small table gets tall.
                Bytes key = refstest::U64(k);
                key.resize(keyLength, 0xA5);
                const Bytes v = ValueFor(k, length);
                EXPECT_EQ(t->InsertSplit(tr.get(), {keyLength, key.data(), length, v.data()}, 90, 0), api::OK);
            }
            EXPECT_EQ(tr->Commit(), api::OK);
            reference.assign(168, 0);
            uint32_t bytes = 0, written = 0;
            EXPECT_EQ(t->WriteDirtyNodes(tr.get(), reference.data(), &bytes, &written), api::OK);
            reference.resize(bytes);
            built.assign(dev->Memory().begin(), dev->Memory().end());
        }
        dev = std::make_unique<testsupport::ImageDevice>(built);
        Fresh(false);
        host.next = 3200;   // room for the copies a cut makes
        root = api::GetLe64(reference.data());
        all.clear();
        for (uint64_t k = 0; k < rows; ++k) all.push_back(k);
        CmsBPlusTable* opened = Table(0x150, reference);
        EXPECT_EQ(opened->OpenTable(tr.get(), {true, identity, 0, nullptr, false}), api::OK);
        return opened;
    }
    void Keys(uint64_t address, std::vector<uint64_t>* out) {
        CmsNodeView n;
        ASSERT_EQ(RefsParseNode(dev->Memory().data() + address * 4096, kNode, &n), api::OK);
        for (uint32_t i = 0; i < n.count; ++i) {
            CmsNodeRow row;
            ASSERT_EQ(RefsNodeRowAt(n, i, false, &row), api::OK);
            if (n.level == 0) out->push_back(api::GetLe64(row.view.key));
            else Keys(api::GetLe64(row.view.value), out);
        }
    }
    // The children of a node on the device, with the keys below each.
    std::vector<NodeInfo> Children(uint64_t address) {
        std::vector<NodeInfo> out;
        CmsNodeView n;
        EXPECT_EQ(RefsParseNode(dev->Memory().data() + address * 4096, kNode, &n), api::OK);
        uint64_t before = 0;
        for (uint32_t i = 0; i < n.count; ++i) {
            CmsNodeRow row;
            EXPECT_EQ(RefsNodeRowAt(n, i, false, &row), api::OK);
            NodeInfo c{api::GetLe64(row.view.value), {}, 0, row.view.keyLength == 0, before, i == 0};
            if (!c.keyless) c.separator = api::GetLe64(row.view.key);
            Keys(c.address, &c.keys);
            before = c.separator;
            out.push_back(c);
        }
        return out;
    }
    std::vector<uint64_t> Without(const std::vector<uint64_t>& lost) {
        std::vector<uint64_t> left;
        std::set_difference(all.begin(), all.end(), lost.begin(), lost.end(), std::back_inserter(left));
        return left;
    }
    api::status_t Lookup(CmsBPlusTable* t, uint64_t key) {
        CmsRowBuffer* out = tr->AllocRowBuffer();
        const Bytes k = refstest::U64(key);
        const api::status_t st = t->Find(tr.get(), {8, k.data(), 0, nullptr}, out, 0, nullptr);
        tr->FreeRowBuffer(out);
        return st;
    }
    void Damage(uint64_t address, bool zero) {
        uint8_t* at = dev->Memory().data() + address * 4096;
        if (zero) std::memset(at, 0, 4096);
        else at[100] ^= 0x5A;
    }
    // Three rows a leaf, four inner nodes under the root.
    static constexpr uint64_t kRows = 2000;
    static constexpr uint32_t kLength = 4000;
    uint32_t keyLength = 8;
    uint64_t root = 0;
    std::vector<uint64_t> all;
    Bytes built, reference;
};

TEST_F(RefsBPlusDamage, CutRemovesExactlyTheRowsLeadingToUnreadableNodes) {
    struct Case {
        const char* what;
        uint8_t level;    // of the unreadable node
        int which;        // 0 first child, 1 a middle one, 2 the last (keyless) one
        bool zero;        // zeroed, else one byte changed
    } cases[] = {
        {"first leaf, zeroed", 0, 0, true},
        {"middle leaf, corrupted", 0, 1, false},
        {"last leaf, zeroed", 0, 2, true},
        {"first inner node, corrupted", 1, 0, false},
        {"middle inner node, zeroed", 1, 1, true},
        {"last inner node, zeroed", 1, 2, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CmsBPlusTable* t = Written(kRows, kLength);
        ASSERT_EQ(t->Height(), 2);
        // The parent: the root for an inner node, else the root's middle child.
        const std::vector<NodeInfo> top = Children(root);
        ASSERT_GE(top.size(), 3u);
        const std::vector<NodeInfo> level = c.level == 1 ? top : Children(top[1].address);
        ASSERT_GE(level.size(), 3u);
        const NodeInfo& victim = level[c.which == 0 ? 0 : c.which == 1 ? level.size() / 2 : level.size() - 1];
        ASSERT_EQ(victim.keyless, c.which == 2);
        Damage(victim.address, c.zero);

        EXPECT_EQ(Lookup(t, victim.keys.front()), REFS_NODE_UNREADABLE);
        ASSERT_NE(tr->Damage(), nullptr);
        EXPECT_EQ(tr->Damage()->level, c.level);
        EXPECT_EQ(tr->Damage()->address, victim.address);
        CmsDamageRecord* record = tr->TakeDamage();
        CmsSavepoint* sp = tr->CreateSavepoint(false);
        ASSERT_TRUE(sp);
        ASSERT_EQ(t->CutDamagedSubtree(tr.get(), record), api::OK);
        EXPECT_EQ(record->flags & (REFS_DAMAGE_DONE | REFS_DAMAGE_NO_KEY),
                  REFS_DAMAGE_DONE | (victim.keyless ? REFS_DAMAGE_NO_KEY : 0u));
        EXPECT_TRUE(t->flags & REFS_BTABLE_CUT);
        // The keys around the cut row.
        EXPECT_EQ(record->second, victim.keyless ? Bytes{} : refstest::U64(victim.separator));
        EXPECT_EQ(record->first, victim.first ? Bytes{} : refstest::U64(victim.before));
        api::status_t end = api::OK;
        EXPECT_EQ(Walk(t, REFS_READ_FORWARD, 0, &end, all.size()), Without(victim.keys));
        EXPECT_EQ(end, REFS_END_OF_WALK);
        EXPECT_EQ(Lookup(t, victim.keys.front()), REFS_NOT_FOUND);
        EXPECT_EQ(tr->Damage(), nullptr);
        // Rolled back, the rows leading to the node are there again.
        ASSERT_EQ(tr->RollbackToSavepoint(sp), api::OK);
        EXPECT_EQ(Lookup(t, victim.keys.back()), REFS_NODE_UNREADABLE);
        const uint64_t after = victim.keys.back() + 1;
        // Past the last key the lookup goes down the last child.
        EXPECT_EQ(Lookup(t, after), after < all.size() ? api::OK : REFS_NODE_UNREADABLE);
        const std::vector<uint64_t> head = Walk(t, REFS_READ_FORWARD, 0, &end, all.size());
        EXPECT_EQ(end, REFS_NODE_UNREADABLE);
        EXPECT_EQ(head, std::vector<uint64_t>(all.begin(), all.begin() + victim.keys.front()));
        RefsFreeDamageRecord(record);
        ASSERT_EQ(tr->End(), api::OK);
        EXPECT_EQ(tr->Damage(), nullptr);   // the walk's record went with the operation
    }
}

// A further unreadable node met on the way to the cut row makes the cut
// start again from its record: the row leading to it goes, with the first
// node's subtree below it.
TEST_F(RefsBPlusDamage, SecondUnreadableNodeRestartsTheCut) {
    CmsBPlusTable* t = Written(kRows, kLength);
    ASSERT_EQ(t->Height(), 2);
    const std::vector<NodeInfo> top = Children(root);
    ASSERT_GE(top.size(), 3u);
    const std::vector<NodeInfo> leaves = Children(top[1].address);
    Damage(leaves[1].address, true);
    EXPECT_EQ(Lookup(t, leaves[1].keys.front()), REFS_NODE_UNREADABLE);
    CmsDamageRecord* record = tr->TakeDamage();
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->level, 0);
    // The parent goes bad too before the cut reads it again.
    (void)t->DiscardNodes(tr.get());
    Damage(top[1].address, false);
    ASSERT_EQ(t->CutDamagedSubtree(tr.get(), record), api::OK);
    EXPECT_EQ(record->level, 1);
    EXPECT_EQ(record->address, top[1].address);
    EXPECT_EQ(record->flags & (REFS_DAMAGE_DONE | REFS_DAMAGE_NO_KEY), REFS_DAMAGE_DONE);
    EXPECT_EQ(record->second, refstest::U64(top[1].separator));
    EXPECT_EQ(record->first, refstest::U64(top[0].separator));
    api::status_t end = api::OK;
    EXPECT_EQ(Walk(t, REFS_READ_FORWARD, 0, &end, all.size()), Without(top[1].keys));
    EXPECT_EQ(end, REFS_END_OF_WALK);
    RefsFreeDamageRecord(record);
}

// After a cut the walk goes on with the next row of the parent, past its
// last row into the first child of the parent's neighbour: a run of
// unreadable neighbours goes in one call, the lost range spanning them; a
// readable node ends the run.
TEST_F(RefsBPlusDamage, CutFollowsUnreadableNeighbours) {
    struct Case {
        const char* what;
        // {child of the root, leaf of that child}; negative leaves from the end
        std::vector<std::pair<size_t, int>> damaged;
        size_t cut;   // how many of them, from the first, go
    } cases[] = {
        {"two neighbours", {{1, 1}, {1, 2}}, 2},
        {"three in a row", {{1, 1}, {1, 2}, {1, 3}}, 3},
        {"a readable leaf between", {{1, 1}, {1, 3}}, 1},
        {"up to the keyless last", {{1, -2}, {1, -1}}, 2},
        {"across parents", {{1, -2}, {1, -1}, {2, 0}, {2, 1}}, 4},
        {"across parents, a readable leaf after", {{1, -1}, {2, 0}, {2, 2}}, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CmsBPlusTable* t = Written(kRows, kLength);
        ASSERT_EQ(t->Height(), 2);
        const std::vector<NodeInfo> top = Children(root);
        ASSERT_GE(top.size(), 3u);
        const std::vector<NodeInfo> leaves[3] = {{}, Children(top[1].address), Children(top[2].address)};
        std::vector<NodeInfo> victims;
        for (const auto& [parent, i] : c.damaged) {
            ASSERT_GE(leaves[parent].size(), 5u);
            victims.push_back(leaves[parent][i < 0 ? leaves[parent].size() + i : size_t(i)]);
        }
        for (const NodeInfo& victim : victims) Damage(victim.address, true);
        EXPECT_EQ(Lookup(t, victims.front().keys.front()), REFS_NODE_UNREADABLE);
        CmsDamageRecord* record = tr->TakeDamage();
        ASSERT_NE(record, nullptr);
        ASSERT_EQ(t->CutDamagedSubtree(tr.get(), record), api::OK);
        const NodeInfo& last = victims[c.cut - 1];
        EXPECT_EQ(record->flags & (REFS_DAMAGE_DONE | REFS_DAMAGE_NO_KEY),
                  REFS_DAMAGE_DONE | (last.keyless ? REFS_DAMAGE_NO_KEY : 0u));
        EXPECT_EQ(record->first, refstest::U64(victims.front().before));
        EXPECT_EQ(record->second, last.keyless ? Bytes{} : refstest::U64(last.separator));
        std::vector<uint64_t> lost;
        for (size_t i = 0; i < c.cut; ++i) lost.insert(lost.end(), victims[i].keys.begin(), victims[i].keys.end());
        api::status_t end = api::OK;
        const std::vector<uint64_t> left = Walk(t, REFS_READ_FORWARD, 0, &end, all.size());
        if (c.cut == victims.size()) {
            EXPECT_EQ(left, Without(lost));
            EXPECT_EQ(end, REFS_END_OF_WALK);
        } else {
            // The damaged node left behind still stops a walk.
            EXPECT_EQ(end, REFS_NODE_UNREADABLE);
            EXPECT_EQ(Lookup(t, victims[c.cut].keys.front()), REFS_NODE_UNREADABLE);
        }
        EXPECT_EQ(Lookup(t, victims.front().keys.front()), REFS_NOT_FOUND);
        RefsFreeDamageRecord(record);
        ASSERT_EQ(tr->End(), api::OK);
    }
}

// A run of unreadable leaves whose next one lies below another
// grandparent: the walk climbs two levels to the root, comes down along
// first rows and goes on there (an unreadable node on the way down goes
// with its subtree).
TEST_F(RefsBPlusDamage, CutFollowsTheRunAcrossTwoParentLevels) {
    enum class Then { Leaf, Parent, ReadableLeaf };
    struct Case {
        const char* what;
        Then then;   // what comes first below the next grandparent
    } cases[] = {
        {"two unreadable leaves in a row", Then::Leaf},
        {"the next parent unreadable", Then::Parent},
        {"a readable leaf next", Then::ReadableLeaf},
    };
    keyLength = 1500;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CmsBPlusTable* t = Written(700, 2500);
        ASSERT_EQ(t->Height(), 3);
        const std::vector<NodeInfo> grand = Children(root);
        ASSERT_GE(grand.size(), 2u);
        const std::vector<NodeInfo> leftParents = Children(grand[0].address);
        const std::vector<NodeInfo> rightParents = Children(grand[1].address);
        ASSERT_GE(leftParents.size(), 2u);
        ASSERT_GE(rightParents.size(), 2u);
        const std::vector<NodeInfo> leftLeaves = Children(leftParents.back().address);
        const std::vector<NodeInfo> rightLeaves = Children(rightParents.front().address);
        ASSERT_GE(leftLeaves.size(), 2u);
        ASSERT_GE(rightLeaves.size(), 2u);
        // The last leaf of the left grandparent's last parent starts the run.
        const NodeInfo& start = leftLeaves.back();
        Damage(start.address, true);
        std::vector<uint64_t> lost = start.keys;
        Bytes second;
        bool keyless = false;
        switch (c.then) {
        case Then::Leaf:
            Damage(rightLeaves.front().address, true);
            lost.insert(lost.end(), rightLeaves.front().keys.begin(), rightLeaves.front().keys.end());
            second = refstest::U64(rightLeaves.front().separator);
            break;
        case Then::Parent:
            Damage(rightParents.front().address, true);
            lost.insert(lost.end(), rightParents.front().keys.begin(), rightParents.front().keys.end());
            second = refstest::U64(rightParents.front().separator);
            break;
        case Then::ReadableLeaf:
            keyless = start.keyless;
            if (!keyless) second = refstest::U64(start.separator);
            break;
        }
        EXPECT_EQ(Lookup(t, start.keys.front()), REFS_NODE_UNREADABLE);
        CmsDamageRecord* record = tr->TakeDamage();
        ASSERT_NE(record, nullptr);
        ASSERT_EQ(t->CutDamagedSubtree(tr.get(), record), api::OK);
        EXPECT_EQ(record->flags & (REFS_DAMAGE_DONE | REFS_DAMAGE_NO_KEY),
                  REFS_DAMAGE_DONE | (keyless ? REFS_DAMAGE_NO_KEY : 0u));
        // The keys around the lost range, by the 8 bytes that order them.
        const auto head = [](Bytes b) {
            if (b.size() > 8) b.resize(8);
            return b;
        };
        EXPECT_EQ(head(record->first), refstest::U64(start.before));
        EXPECT_EQ(head(record->second), second);
        api::status_t end = api::OK;
        EXPECT_EQ(Walk(t, REFS_READ_FORWARD, 0, &end, all.size()), Without(lost));
        EXPECT_EQ(end, REFS_END_OF_WALK);
        EXPECT_EQ(tr->Damage(), nullptr);
        RefsFreeDamageRecord(record);
        ASSERT_EQ(tr->End(), api::OK);
    }
}

// A tree whose inner separators are out of order (a parent's first row
// ordered after its second, checksums made anew so every node reads) and
// an unreadable leaf below: the cut and a walk over the tree each end with
// a status, the walk never giving more rows than the tree holds.
TEST_F(RefsBPlusDamage, CutOverSeparatorsOutOfOrderEndsWithAStatus) {
    keyLength = 1500;
    ASSERT_NE(Written(700, 2500), nullptr);
    const std::vector<NodeInfo> grand = Children(root);
    ASSERT_GE(grand.size(), 2u);
    const std::vector<NodeInfo> parents = Children(grand[0].address);
    ASSERT_GE(parents.size(), 3u);
    ASSERT_FALSE(parents[1].keyless);
    const std::vector<NodeInfo> leaves = Children(parents[0].address);
    ASSERT_GE(leaves.size(), 1u);
    // On the built image: the first leaf zeroed, the left grandparent's first
    // separator raised past its second, and the references on the way made anew.
    auto rewrite = [&](uint64_t address, const std::function<void(uint8_t*)>& edit, uint8_t* reference) {
        uint8_t* at = built.data() + address * 4096;
        edit(at);
        RefsNodeLocation where{};
        for (int i = 0; i < 4; ++i) where.addresses[i] = where.physical[i] = address + i;
        where.clusters = 4;
        Bytes made(168, 0);
        const uint32_t length = RefsMakePageReference(&volume, where, at, REFS_CHECKSUM_CRC64, made.data());
        ASSERT_GT(length, 0u);
        std::memcpy(reference, made.data(), length);
    };
    auto childReference = [&](uint64_t parent, uint32_t index) {
        CmsNodeView n;
        EXPECT_EQ(RefsParseNode(built.data() + parent * 4096, kNode, &n), api::OK);
        CmsNodeRow row;
        EXPECT_EQ(RefsNodeRowAt(n, index, false, &row), api::OK);
        return const_cast<uint8_t*>(row.view.value);
    };
    std::memset(built.data() + leaves[0].address * 4096, 0, 4096);
    ASSERT_NO_FATAL_FAILURE(rewrite(
        grand[0].address,
        [&](uint8_t* node) {
            CmsNodeView n;
            ASSERT_EQ(RefsParseNode(node, kNode, &n), api::OK);
            CmsNodeRow first;
            ASSERT_EQ(RefsNodeRowAt(n, 0, false, &first), api::OK);
            api::PutLe64(const_cast<uint8_t*>(first.view.key), parents[1].separator + 1000);
        },
        childReference(root, 0)));
    ASSERT_NO_FATAL_FAILURE(rewrite(root, [](uint8_t*) {}, reference.data()));
    CmsBPlusTable* t = Written(700, 2500);
    // The edited nodes read (their references match): rows past the
    // disorder are found.
    EXPECT_EQ(Lookup(t, parents[2].keys.front()), api::OK);
    EXPECT_EQ(Lookup(t, grand[1].keys.front()), api::OK);
    // Every lookup answers; a damage record met is cut with a status.
    for (const uint64_t key : {leaves[0].keys.front(), parents[1].keys.front(), parents[0].keys.back()}) {
        (void)Lookup(t, key);
        if (CmsDamageRecord* record = tr->TakeDamage()) {
            (void)t->CutDamagedSubtree(tr.get(), record);
            RefsFreeDamageRecord(record);
        }
    }
    api::status_t end = api::OK;
    const std::vector<uint64_t> walked = Walk(t, REFS_READ_FORWARD, 0, &end, all.size() + 1);
    EXPECT_NE(end, api::OK);
    EXPECT_LE(walked.size(), all.size());
    if (CmsDamageRecord* record = tr->TakeDamage()) RefsFreeDamageRecord(record);
    (void)tr->End();
}

// Nothing can be cut: the root itself unreadable, or a row that no longer
// names the node. The record says so (done, no key); a metadata
// allocation's record answers the damage.
TEST_F(RefsBPlusDamage, NothingToCut) {
    struct Case {
        const char* what;
        bool rootGone;
        uint32_t flags;
        api::status_t want;
    } cases[] = {
        {"root unreadable", true, 0, api::OK},
        {"root unreadable, metadata allocation", true, REFS_DAMAGE_META_ALLOCATION, REFS_NODE_UNREADABLE},
        {"row names another node", false, 0, api::OK},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CmsBPlusTable* t = Written(kRows, kLength);
        const std::vector<NodeInfo> top = Children(root);
        ASSERT_GE(top.size(), 3u);
        Damage(top[0].address, true);
        EXPECT_EQ(Lookup(t, 0), REFS_NODE_UNREADABLE);
        CmsDamageRecord* record = tr->TakeDamage();
        ASSERT_NE(record, nullptr);
        record->flags |= c.flags;
        if (c.rootGone) {
            (void)t->DiscardNodes(tr.get());
            Damage(root, true);
        } else {
            record->address = top[1].address;
        }
        EXPECT_EQ(t->CutDamagedSubtree(tr.get(), record), c.want);
        EXPECT_EQ(record->flags & (REFS_DAMAGE_DONE | REFS_DAMAGE_NO_KEY), REFS_DAMAGE_DONE | REFS_DAMAGE_NO_KEY);
        EXPECT_TRUE(record->first.empty() && record->second.empty());
        EXPECT_FALSE(t->flags & REFS_BTABLE_CUT);
        RefsFreeDamageRecord(record);
        ASSERT_EQ(tr->End(), api::OK);
    }
}

// A record of a leaf row takes that row out of its leaf (the keys around it
// are the row before and the row itself), undone with the savepoint. A
// record naming the row before takes the row after that one, in the next
// leaf too; a key without a row, or no key at all, cuts nothing (a live
// row never goes), which a metadata allocation's record answers as damage.
TEST_F(RefsBPlusDamage, LeafRowCut) {
    // Named by: the row's own key, the key of the row before it, or nothing.
    enum class Named { Key, KeyBefore, Nothing };
    struct Case {
        const char* what;
        int which;        // index into the table's keys; -1: the first row of a leaf not the first
        Named named;
        bool absent;      // a key past the last row instead
        uint32_t flags;
        api::status_t want;
        bool cut;
    } cases[] = {
        {"a middle row", 301, Named::Key, false, 0, api::OK, true},
        {"the first row", 0, Named::Key, false, 0, api::OK, true},
        {"the last row", kRows - 1, Named::Key, false, 0, api::OK, true},
        {"the row after a key", 301, Named::KeyBefore, false, 0, api::OK, true},
        {"the first row of the next leaf after a key", -1, Named::KeyBefore, false, 0, api::OK, true},
        {"no row after the key", kRows, Named::KeyBefore, false, 0, api::OK, false},
        {"no key", 301, Named::Nothing, false, 0, api::OK, false},
        {"no row with the key", 301, Named::Key, true, 0, api::OK, false},
        {"no row, metadata allocation", 301, Named::Key, true, REFS_DAMAGE_META_ALLOCATION, REFS_NODE_UNREADABLE,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CmsBPlusTable* t = Written(kRows, kLength);
        size_t which = size_t(c.which);
        if (c.which < 0) {
            const std::vector<NodeInfo> top = Children(root);
            ASSERT_GE(top.size(), 2u);
            const std::vector<NodeInfo> leaves = Children(top[1].address);
            ASSERT_GE(leaves.size(), 2u);
            which = size_t(leaves[1].keys.front());
            ASSERT_EQ(leaves[0].keys.back() + 1, which);   // the row before ends the leaf before
        }
        const uint64_t k = c.absent ? all.back() + 7 : which < all.size() ? all[which] : all.back() + 1;
        ASSERT_EQ(Lookup(t, k), c.absent || which >= all.size() ? REFS_NOT_FOUND : api::OK);
        const Bytes key = refstest::U64(c.named == Named::KeyBefore ? all[which - 1] : k);
        CmsDamageRecord* record = c.named == Named::Nothing
                                      ? RefsNewDamageRecord(0, 0, nullptr, 0, false)
                                      : RefsNewDamageRecord(0, 0, key.data(), uint32_t(key.size()),
                                                            c.named == Named::KeyBefore);
        ASSERT_NE(record, nullptr);
        record->flags |= REFS_DAMAGE_LEAF_ROW | c.flags;
        CmsSavepoint* sp = tr->CreateSavepoint(false);
        ASSERT_TRUE(sp);
        EXPECT_EQ(t->CutDamagedSubtree(tr.get(), record), c.want);
        EXPECT_EQ(record->flags & (REFS_DAMAGE_DONE | REFS_DAMAGE_NO_KEY),
                  REFS_DAMAGE_DONE | (c.cut ? 0u : REFS_DAMAGE_NO_KEY));
        EXPECT_EQ(bool(t->flags & REFS_BTABLE_CUT), c.cut);
        EXPECT_EQ(t->RowCount(), all.size() - (c.cut ? 1 : 0));
        EXPECT_EQ(record->second, c.cut ? refstest::U64(k) : Bytes{});
        EXPECT_EQ(record->first, c.cut && which > 0 ? refstest::U64(all[which - 1]) : Bytes{});
        api::status_t end = api::OK;
        EXPECT_EQ(Walk(t, REFS_READ_FORWARD, 0, &end, all.size()), c.cut ? Without({all[which]}) : all);
        const bool stays = !c.cut && !c.absent && which < all.size();
        EXPECT_EQ(Lookup(t, k), stays ? api::OK : REFS_NOT_FOUND);
        ASSERT_EQ(tr->RollbackToSavepoint(sp), api::OK);
        EXPECT_EQ(Walk(t, REFS_READ_FORWARD, 0, &end, all.size()), all);
        EXPECT_EQ(t->RowCount(), all.size());
        RefsFreeDamageRecord(record);
        ASSERT_EQ(tr->End(), api::OK);
    }
}

// The lost range of {start, length} keys from the keys around a cut row;
// separators name their subtree's last key as {last, 1}.
TEST(RefsDamagedRange, FromTheKeysAroundTheCut) {
    auto key = [](uint64_t start, uint64_t length) {
        Bytes k(16);
        api::PutLe64(k.data(), start);
        api::PutLe64(k.data() + 8, length);
        return k;
    };
    struct Case {
        const char* what;
        Bytes first, second;
        uint32_t flags;
        api::status_t want;
        uint64_t start, length;
    } cases[] = {
        {"between two rows", key(99, 1), key(199, 1), REFS_DAMAGE_DONE, api::OK, 100, 100},
        {"the first child", {}, key(49, 1), REFS_DAMAGE_DONE, api::OK, 0, 50},
        {"the keyless last child", key(899, 1), {}, REFS_DAMAGE_DONE | REFS_DAMAGE_NO_KEY, api::OK, 900, 100},
        {"a wider row before", key(10, 20), key(40, 1), REFS_DAMAGE_DONE, api::OK, 30, 11},
        {"keys too short", Bytes(8, 0), key(40, 1), REFS_DAMAGE_DONE, REFS_INVALID_PARAMETER, 0, 0},
        {"no second key", key(10, 1), {}, REFS_DAMAGE_DONE, REFS_INVALID_PARAMETER, 0, 0},
        {"ending before it starts", key(500, 1), key(100, 1), REFS_DAMAGE_DONE, REFS_INVALID_PARAMETER, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CmsDamageRecord r;
        r.flags = c.flags;
        r.first = c.first;
        r.second = c.second;
        uint64_t start = 7, length = 7;
        ASSERT_EQ(CmsBPlusTable::DamagedRange(r, 1000, &start, &length), c.want);
        if (c.want == api::OK) {
            EXPECT_EQ(start, c.start);
            EXPECT_EQ(length, c.length);
        }
    }
}

namespace {

// A table whose schema keeps its root small (256 bytes, room for one child
// reference) grows a level whenever the root's one child splits, rather
// than refusing the row: 400 rows of 341 bytes (an upcase table's worth)
// all go in, are found again and are written back.
TEST_F(RefsBPlusWriteBack, ASmallRootGrowsPastOneChild) {
    Bytes ref(40, 0);
    for (int i = 0; i < 4; ++i) api::PutLe64(ref.data() + 8 * i, kRoot + i);
    ref[32 + 3] = 8;
    CmsBPlusTable* t = Table(0xE090, ref);
    ASSERT_EQ(t->OpenTable(tr.get(), {false, identity, 0, nullptr, false}), api::OK);
    host.next = 100;
    const Bytes value(341, 0x5A);
    for (uint32_t k = 0; k < 400; ++k) {
        uint8_t key[4];
        api::PutLe32(key, k);
        ASSERT_EQ(t->Insert(tr.get(), {4, key, uint32_t(value.size()), value.data()}, 0, 0, nullptr, nullptr),
                  api::OK)
            << k;
    }
    ASSERT_EQ(tr->Commit(), api::OK);
    EXPECT_GE(t->Height(), 2);
    EXPECT_EQ(t->RowCount(), 400u);
    CmsRowBuffer* out = tr->AllocRowBuffer();
    for (uint32_t k = 0; k < 400; ++k) {
        uint8_t key[4];
        api::PutLe32(key, k);
        ASSERT_EQ(t->Find(tr.get(), {4, key, 0, nullptr}, out, 0, nullptr), api::OK) << k;
        EXPECT_EQ(out->View().valueLength, value.size());
    }
    tr->FreeRowBuffer(out);
    Bytes written(168, 0);
    uint32_t length = 0, nodes = 0;
    ASSERT_EQ(t->WriteDirtyNodes(tr.get(), written.data(), &length, &nodes), api::OK);
    EXPECT_EQ(nodes, t->NodeCount() + 1);
}

// The global allocator over a region table on the disk (a B+ table of the
// region schema, rows found by the cluster they hold): seeded allocations,
// frees and flushes in savepoints kept or rolled back against a
// per-cluster model; no cluster handed out twice, the in-use query, the
// header's free count and a recount of the table's rows agree with it.
TEST_F(RefsBPlusWriteBack, RegionRowsInABPlusTableAgreeWithAModel) {
    Bytes ref(40, 0);
    for (int i = 0; i < 4; ++i) api::PutLe64(ref.data() + 8 * i, kRoot + i);
    ref[32 + 3] = 8;
    CmsBPlusTable* t = Table(0xE010, ref);
    ASSERT_EQ(t->OpenTable(tr.get(), {false, identity, 0, nullptr, false}), api::OK);
    host.next = 100;   // node copies inside the 256-cluster device
    const uint64_t n = 32768;
    RefsAllocVolume av;
    av.clusters = n;
    CmsRangeTable candidates(&mm, CmsRangeTable::kLinear);
    av.mergeCandidates = &candidates;
    auto* g = CmsReferenced::New<CmsGlobalAllocator>(&mm, &av, 64u, 1u);
    ASSERT_EQ(g->Open(tr.get(), t, 33, true), api::OK);
    g->SetCacheInUse(false);
    for (uint64_t at = 0; at < n; at += 64)
        ASSERT_EQ(g->CreateRegion(tr.get(), {at, 64}, REFS_REGION_BITMAP, 0, nullptr), api::OK);
    g->SetCacheInUse(true);
    ASSERT_EQ(tr->Commit(), api::OK);
    EXPECT_GE(t->Height(), 1) << "the rows take more than the root";
    std::vector<bool> used(n, false);
    std::vector<RefsRange> live;
    std::mt19937_64 rng(1130);
    const size_t blocks = testsupport::Entries(400, 60);
    for (size_t b = 0; b < blocks; ++b) {
        const std::vector<bool> savedUsed = used;
        const std::vector<RefsRange> savedLive = live;
        const uint64_t savedFree = g->Header().Free();
        CmsSavepoint* sp = tr->CreateSavepoint(false);
        ASSERT_NE(sp, nullptr);
        for (int k = 0; k < 20; ++k) {
            const uint32_t kind = rng() % 10;
            if (kind < 6) {
                RefsRange got[REFS_ALLOC_EXTENTS];
                const uint64_t count = 1 + rng() % 40;
                const api::status_t st = g->Allocate(tr.get(), got, {rng() % 2 ? 0 : rng() % n, count}, 0, 0, 0);
                ASSERT_TRUE(st == api::OK || st == REFS_DISK_FULL) << st;
                for (const RefsRange& e : got) {
                    for (uint64_t c = e.start; c < e.start + e.length; ++c) {
                        ASSERT_LT(c, n);
                        ASSERT_FALSE(used[c]) << "cluster " << c << " handed out twice";
                        used[c] = true;
                    }
                    if (e.length) live.push_back(e);
                }
            } else if (kind < 9 && !live.empty()) {
                const size_t i = rng() % live.size();
                const RefsRange e = live[i];
                live.erase(live.begin() + long(i));
                uint64_t marked = 0;
                ASSERT_EQ(g->MarkRange(tr.get(), e, false, true, &marked), api::OK);
                for (uint64_t c = e.start; c < e.start + e.length; ++c) used[c] = false;
            } else {
                ASSERT_EQ(g->Flush(tr.get()), api::OK);
            }
        }
        if (rng() % 4 == 0) {
            ASSERT_EQ(tr->RollbackToSavepoint(sp), api::OK);
            used = savedUsed;
            live = savedLive;
            ASSERT_EQ(g->Header().Free(), savedFree) << b;
        } else {
            tr->ReleaseSavepoint(sp);
        }
        if (b % 20 == 19) {
            ASSERT_EQ(g->Flush(tr.get()), api::OK);
            ASSERT_EQ(tr->Commit(), api::OK);
            for (int k = 0; k < 64; ++k) {
                const uint64_t c = rng() % n;
                bool u = false;
                ASSERT_EQ(g->IsAllocated(tr.get(), {c, 1}, &u), api::OK);
                ASSERT_EQ(u, bool(used[c])) << "cluster " << c;
            }
        }
    }
    ASSERT_EQ(g->Flush(tr.get()), api::OK);
    g->DropCache(tr.get());
    uint64_t freeCount = 0;
    for (uint64_t c = 0; c < n; ++c) {
        freeCount += !used[c];
        bool u = false;
        ASSERT_EQ(g->IsAllocated(tr.get(), {c, 1}, &u), api::OK);
        ASSERT_EQ(u, bool(used[c])) << "cluster " << c;
    }
    EXPECT_EQ(g->Header().Free(), freeCount);
    ASSERT_EQ(g->Recount(tr.get()), api::OK);
    EXPECT_EQ(g->Header().Free(), freeCount);
    EXPECT_EQ(g->Header().Total(), n);
    // Written to the device with the header in the root data, then read
    // again from the device alone.
    ASSERT_EQ(g->SaveHeader(tr.get()), api::OK);
    ASSERT_EQ(tr->Commit(), api::OK);
    Bytes written(168, 0);
    uint32_t length = 0, nodes = 0;
    ASSERT_EQ(t->WriteDirtyNodes(tr.get(), written.data(), &length, &nodes), api::OK);
    EXPECT_GE(nodes, 2u);
    written.resize(length);
    g->Release();
    ASSERT_NO_FATAL_FAILURE(Fresh(false));
    CmsBPlusTable* again = Table(0xE010, written);
    ASSERT_EQ(again->OpenTable(tr.get(), {true, identity, 0, nullptr, false}), api::OK);
    g = CmsReferenced::New<CmsGlobalAllocator>(&mm, &av, 64u, 1u);
    ASSERT_EQ(g->Open(tr.get(), again, 33, false), api::OK);
    ASSERT_EQ(g->LoadHeader(tr.get(), true), api::OK);
    EXPECT_EQ(g->Header().Free(), freeCount);
    EXPECT_EQ(g->Header().Total(), n);
    for (uint64_t c = 0; c < n; c += 3) {
        bool u = false;
        ASSERT_EQ(g->IsAllocated(tr.get(), {c, 1}, &u), api::OK);
        ASSERT_EQ(u, bool(used[c])) << "cluster " << c << " read again";
    }
    (void)tr->End();
    g->Release();
}

} // namespace

namespace {

// The global allocator over a region table on the disk with one leaf made
// unreadable: a recount, and a flush of a cached row the leaf held, cut the
// rows leading to that leaf out of the table; its clusters count as used
// from then on (a global allocator's clusters without a row are), every
// other cluster keeps its state and the header is recounted to match.
TEST_F(RefsBPlusDamage, UnreadableRegionLeafIsCutAndRecounted) {
    for (const bool viaFlush : {false, true}) {
        SCOPED_TRACE(viaFlush ? "a flush" : "a recount");
        Fresh(true);
        Bytes ref(40, 0);
        for (int i = 0; i < 4; ++i) api::PutLe64(ref.data() + 8 * i, kRoot + i);
        ref[32 + 3] = 8;
        CmsBPlusTable* t = Table(0xE010, ref);
        ASSERT_EQ(t->OpenTable(tr.get(), {false, identity, 0, nullptr, false}), api::OK);
        host.next = 100;
        const uint64_t n = 32768;
        RefsAllocVolume av;
        av.clusters = n;
        std::vector<api::status_t> heard;
        av.damageContext = &heard;
        av.damageReport = [](void* h, api::status_t st) { static_cast<std::vector<api::status_t>*>(h)->push_back(st); };
        CmsRangeTable candidates(&mm, CmsRangeTable::kLinear);
        av.mergeCandidates = &candidates;
        auto* g = CmsReferenced::New<CmsGlobalAllocator>(&mm, &av, 64u, 1u);
        ASSERT_EQ(g->Open(tr.get(), t, 33, true), api::OK);
        g->SetCacheInUse(false);
        for (uint64_t at = 0; at < n; at += 64)
            ASSERT_EQ(g->CreateRegion(tr.get(), {at, 64}, REFS_REGION_BITMAP, 0, nullptr), api::OK);
        std::vector<bool> used(n, false);
        for (uint64_t c = 5; c < n; c += 97) {
            uint64_t marked = 0;
            ASSERT_EQ(g->MarkRange(tr.get(), {c, 3}, true, true, &marked), api::OK);
            for (uint64_t k = c; k < c + 3; ++k) used[k] = true;
        }
        ASSERT_EQ(g->SaveHeader(tr.get()), api::OK);
        ASSERT_EQ(tr->Commit(), api::OK);
        Bytes written(168, 0);
        uint32_t length = 0, nodes = 0;
        ASSERT_EQ(t->WriteDirtyNodes(tr.get(), written.data(), &length, &nodes), api::OK);
        written.resize(length);
        g->Release();

        // A middle leaf of the written table made unreadable on the device.
        root = api::GetLe64(written.data());
        uint64_t parent = root;
        for (;;) {
            CmsNodeView v;
            ASSERT_EQ(RefsParseNode(dev->Memory().data() + parent * 4096, kNode, &v), api::OK);
            ASSERT_GE(v.level, 1) << "the rows take more than the root";
            if (v.level == 1) break;
            const std::vector<NodeInfo> inner = Children(parent);
            parent = inner[inner.size() / 2].address;
        }
        const std::vector<NodeInfo> level = Children(parent);
        ASSERT_GE(level.size(), 3u) << "the rows take several leaves";
        const NodeInfo victim = level[level.size() / 2];
        ASSERT_FALSE(victim.keys.empty());
        Damage(victim.address, true);
        const uint64_t lostFrom = victim.keys.front(), lostTo = victim.keys.back() + 64;

        ASSERT_NO_FATAL_FAILURE(Fresh(false));
        host.next = 3000;   // room for the copies a cut makes
        CmsBPlusTable* again = Table(0xE010, written);
        ASSERT_EQ(again->OpenTable(tr.get(), {true, identity, 0, nullptr, false}), api::OK);
        g = CmsReferenced::New<CmsGlobalAllocator>(&mm, &av, 64u, 1u);
        ASSERT_EQ(g->Open(tr.get(), again, 33, false), api::OK);
        ASSERT_EQ(g->LoadHeader(tr.get(), true), api::OK);
        if (viaFlush) {
            // A row over the leaf's first clusters, made in the cache: its
            // write meets the unreadable leaf.
            ASSERT_EQ(g->CreateRegion(tr.get(), {lostFrom, 64}, REFS_REGION_BITMAP, REFS_REGION_CREATE_NO_UNDO,
                                      nullptr),
                      api::OK);
            ASSERT_EQ(g->Flush(tr.get()), api::OK);
        } else {
            ASSERT_EQ(g->Recount(tr.get()), api::OK);
        }
        EXPECT_EQ(heard, std::vector<api::status_t>{api::OK});
        EXPECT_EQ(av.repairedNodes, 1u);
        EXPECT_EQ(av.recounts, 1u);
        EXPECT_FALSE(g->NeedsRecount());
        EXPECT_EQ(av.lostClusters, lostTo - lostFrom);
        uint64_t freeCount = 0;
        for (uint64_t c = 0; c < n; ++c) {
            const bool cut = c >= lostFrom && c < lostTo;
            freeCount += !used[c] && !cut;
            bool u = false;
            ASSERT_EQ(g->IsAllocated(tr.get(), {c, 1}, &u), api::OK);
            ASSERT_EQ(u, used[c] || cut) << "cluster " << c;
        }
        EXPECT_EQ(g->Header().Free(), freeCount);
        EXPECT_EQ(g->Header().Total(), n);
        (void)tr->End();
        g->Release();
    }
}

// The nodes of a write-back go to the device in cluster order when there
// are at most 99 of them; a longer list keeps the order the tree gives it,
// children before their parent and the root last.
TEST_F(RefsBPlusWriteBack, NodesAreWrittenInClusterOrderUpToTheSortBound) {
    struct Case {
        uint32_t rows;
        bool sorted;
    };
    for (const Case c : {Case{200, true}, Case{1500, false}}) {
        SCOPED_TRACE(c.rows);
        Fresh(true);
        CmsBPlusTable* t = EmptyTable();
        host.next = 100;
        std::mt19937_64 rng(1151);
        std::map<uint64_t, uint32_t> model;
        while (model.size() < c.rows) {
            const uint64_t key = rng() % kKeys;
            if (model.emplace(key, 1400).second) {
                ASSERT_EQ(Put(t, key, 1400), api::OK);
            }
        }
        ASSERT_EQ(tr->Commit(), api::OK);
        const size_t before = dev->writes.size();
        Bytes reference(168, 0);
        uint32_t length = 0, written = 0;
        ASSERT_EQ(t->WriteDirtyNodes(tr.get(), reference.data(), &length, &written), api::OK);
        ASSERT_EQ(written > CmsBPlusTable::kSortedWrites, !c.sorted) << written;
        std::vector<uint64_t> offsets;
        for (size_t i = before; i < dev->writes.size(); ++i) offsets.push_back(dev->writes[i].first);
        ASSERT_FALSE(offsets.empty());
        EXPECT_EQ(std::is_sorted(offsets.begin(), offsets.end()), c.sorted);
        if (!c.sorted) {
            // The root, last.
            const uint64_t root = api::GetLe64(reference.data());
            EXPECT_GE(offsets.back() / 4096, root);
            EXPECT_LT(offsets.back() / 4096, root + 4);
        }
        // Every node once.
        EXPECT_EQ(std::set<uint64_t>(offsets.begin(), offsets.end()).size(), offsets.size());
        ASSERT_NO_FATAL_FAILURE(Verify({Bytes(reference.begin(), reference.begin() + length), model}));
    }
}

// A write failing part way through a sorted list (nodes written and not yet
// written on both sides of it) fails the volume, notes no old place and puts
// every moved child's reference back, so the tree in memory still names the
// places the disk holds; once writes work again, one write-back writes it all.
TEST_F(RefsBPlusWriteBack, WriteFailingPartWayThroughTheListPutsEveryReferenceBack) {
    Fresh(true);
    CmsBPlusTable* t = EmptyTable();
    host.next = 100;
    std::map<uint64_t, uint32_t> model;
    ASSERT_NO_FATAL_FAILURE(WrittenThenChangedInEveryLeaf(t, &model));
    ASSERT_EQ(tr->Commit(), api::OK);
    uint32_t length = 0, written = 0;
    const auto places = [&] {
        std::vector<RefsNodeLocation> pending;
        EXPECT_EQ(t->PendingMovedPlaces(tr.get(), &pending), api::OK);
        std::set<uint64_t> at;
        for (const RefsNodeLocation& l : pending) at.insert(l.addresses[0]);
        return at;
    };
    const std::set<uint64_t> pending = places();
    ASSERT_GT(pending.size(), 20u);
    ASSERT_LE(pending.size(), CmsBPlusTable::kSortedWrites);
    const size_t noted = t->MovedPlaces();
    dev->failFromWrite = int(dev->writes.size() + pending.size() / 2);
    Bytes reference(168, 0);
    EXPECT_NE(t->WriteDirtyNodes(tr.get(), reference.data(), &length, &written), api::OK);
    EXPECT_TRUE(volume.failed);
    EXPECT_EQ(written, pending.size() / 2);
    EXPECT_EQ(t->MovedPlaces(), noted);
    volume.failed = false;
    dev->failFromWrite = -1;
    EXPECT_EQ(places(), pending);
    ASSERT_EQ(t->WriteDirtyNodes(tr.get(), reference.data(), &length, &written), api::OK);
    EXPECT_EQ(written, pending.size());
    EXPECT_EQ(t->MovedPlaces(), noted + pending.size());
    reference.resize(length);
    ASSERT_NO_FATAL_FAILURE(Verify({reference, model}));
}

// A write-back failing part way lets go of the cached roots of its table
// and of every table listed in its group, and drops no change: once writes
// work again, the table and a listed member changed in the same
// transaction (neither written yet) are each written whole.
TEST_F(RefsBPlusWriteBack, FailedWriteBackReleasesTheGroupsCachedNodesAndKeepsItsChanges) {
    Fresh(true);
    CmsBPlusTable* t = EmptyTable();
    CmsBPlusTable* member = Unopened();
    member->JoinGroup(t);
    ASSERT_EQ(member->OpenTable(tr.get(), {false, identity, 0, nullptr, false}), api::OK);
    host.next = 100;
    std::map<uint64_t, uint32_t> model, memberModel;
    ASSERT_NO_FATAL_FAILURE(WrittenThenChangedInEveryLeaf(t, &model));
    uint32_t length = 0, written = 0;
    for (uint64_t k = 0; k < 60; ++k) {
        ASSERT_EQ(Put(member, k * 5, 700), api::OK);
        memberModel.emplace(k * 5, 700);
    }
    ASSERT_EQ(member->Touch(tr.get()), api::OK);   // listed in t's group
    ASSERT_EQ(tr->Commit(), api::OK);
    ASSERT_TRUE(member->Listed());
    ASSERT_TRUE(t->HoldsRoot());
    ASSERT_TRUE(member->HoldsRoot());
    std::vector<RefsNodeLocation> pending;
    ASSERT_EQ(t->PendingMovedPlaces(tr.get(), &pending), api::OK);
    ASSERT_GT(pending.size(), 20u);
    dev->failFromWrite = int(dev->writes.size() + pending.size() / 2);
    Bytes reference(168, 0);
    EXPECT_NE(t->WriteDirtyNodes(tr.get(), reference.data(), &length, &written), api::OK);
    EXPECT_TRUE(volume.failed);
    EXPECT_GT(written, 0u);
    EXPECT_FALSE(t->HoldsRoot());
    EXPECT_FALSE(member->HoldsRoot());
    volume.failed = false;
    dev->failFromWrite = -1;
    Bytes memberReference(168, 0);
    ASSERT_EQ(member->WriteDirtyNodes(tr.get(), memberReference.data(), &length, &written), api::OK);
    EXPECT_GT(written, 0u);
    memberReference.resize(length);
    ASSERT_EQ(t->WriteDirtyNodes(tr.get(), reference.data(), &length, &written), api::OK);
    EXPECT_GT(written, pending.size() / 2);
    reference.resize(length);
    ASSERT_NO_FATAL_FAILURE(Verify({reference, model}));
    ASSERT_NO_FATAL_FAILURE(Verify({memberReference, memberModel}));
}

// The step rules over their inputs.
TEST(RefsWriteStep, RulesTable) {
    using S = CmsWriteStep;
    // V usable, no error, nothing touched up the chains, space given back,
    // not the asked table, no asked table above, not touched, queues,
    // joins rows.
    const CmsWriteStepInputs base{1, true, false, false, false, false, false, false, false, true};
    struct Case {
        const char* name;
        S step;
        uint32_t flags;
        std::function<void(CmsWriteStepInputs*)> change;
        bool applies;
    };
    const auto none = [](CmsWriteStepInputs*) {};
    const Case cases[] = {
        {"mode 1 writes", S::WriteNodes, 1, none, true},
        {"flags 0 count as 1", S::WriteNodes, 0, none, true},
        {"mode 3", S::ParentReferences, 3, none, true},
        {"mode 7", S::GiveBack, 7, none, true},
        {"mode 3 own table", S::WriteNodes, 3, [](CmsWriteStepInputs* i) { i->ownTable = true; }, true},
        {"mode 1 failed volume", S::WriteNodes, 1, [](CmsWriteStepInputs* i) { i->volumeUsable = false; }, false},
        {"mode 1 error", S::GiveBack, 1, [](CmsWriteStepInputs* i) { i->error = true; }, false},
        {"mode 1 chain touched", S::WriteNodes, 1, [](CmsWriteStepInputs* i) { i->chainTouched = true; }, false},
        {"mode 1 space kept", S::WriteNodes, 1, [](CmsWriteStepInputs* i) { i->spaceKept = true; }, true},
        {"mode 2 other table", S::WriteNodes, 2, none, true},
        {"mode 2 own table", S::WriteNodes, 2, [](CmsWriteStepInputs* i) { i->ownTable = true; }, false},
        {"mode 2 asked table above", S::WriteNodes, 2, [](CmsWriteStepInputs* i) { i->flushTableAbove = true; },
         false},
        {"mode 2 chain touched", S::GiveBack, 2, [](CmsWriteStepInputs* i) { i->chainTouched = true; }, false},
        {"mode 4", S::WriteNodes, 4, none, false},
        {"mode 5", S::WriteNodes, 5, none, false},
        {"mode 6", S::ParentReferences, 6, none, false},
        {"mode 0 with flag 8", S::WriteNodes, 8, none, false},
        {"rebalance", S::Rebalance, 1, none, true},
        {"rebalance merging at once", S::Rebalance, 1, [](CmsWriteStepInputs* i) { i->mergesAtOnce = true; }, false},
        {"rebalance mode 4", S::Rebalance, 4, none, false},
        {"join rows", S::JoinRows, 1, none, true},
        {"join rows not joining", S::JoinRows, 1, [](CmsWriteStepInputs* i) { i->joinsRows = false; }, false},
        {"join rows mode 2 own", S::JoinRows, 2, [](CmsWriteStepInputs* i) { i->ownTable = true; }, false},
        {"relocate touched", S::RelocateTouched, 4, [](CmsWriteStepInputs* i) { i->touched = true; }, true},
        {"relocate chain touched", S::RelocateTouched, 1, [](CmsWriteStepInputs* i) { i->chainTouched = true; },
         true},
        {"relocate touched failed", S::RelocateTouched, 1,
         [](CmsWriteStepInputs* i) {
             i->touched = true;
             i->volumeUsable = false;
         },
         false},
        {"relocate untouched mode 1", S::RelocateTouched, 1, none, true},
        {"relocate untouched mode 4", S::RelocateTouched, 4, none, false},
        {"mark record flag 1", S::MarkRecord, 1, [](CmsWriteStepInputs* i) { i->ownTable = true; }, true},
        {"mark record chain touched", S::MarkRecord, 1, [](CmsWriteStepInputs* i) { i->chainTouched = true; }, true},
        {"mark record space kept", S::MarkRecord, 1, [](CmsWriteStepInputs* i) { i->spaceKept = true; }, false},
        {"mark record error", S::MarkRecord, 3, [](CmsWriteStepInputs* i) { i->error = true; }, false},
        {"mark record failed", S::MarkRecord, 1, [](CmsWriteStepInputs* i) { i->volumeUsable = false; }, false},
        {"mark record flag 2 other", S::MarkRecord, 2, none, true},
        {"mark record flag 2 own", S::MarkRecord, 2, [](CmsWriteStepInputs* i) { i->ownTable = true; }, false},
        {"mark record flag 6 other", S::MarkRecord, 6, none, false},
        {"mark record flag 5 own", S::MarkRecord, 5, [](CmsWriteStepInputs* i) { i->ownTable = true; }, true},
    };
    for (const Case& c : cases) {
        CmsWriteStepInputs in = base;
        in.flags = c.flags;
        c.change(&in);
        EXPECT_EQ(CmsBPlusTable::WriteStepApplies(c.step, in), c.applies) << c.name;
    }
}

// Modes 1, 3 and 7 write the table; mode 2 only a table other than the one
// asked for and not below it; any other mode nothing. A table left is
// answered OK, still dirty, and the next write-back writes it whole. With
// flag 2 the cached root goes afterwards, with 8 as well it stays when
// something was written.
TEST_F(RefsBPlusWriteBack, WriteBackFlagsChooseTheTablesAndTheirCachedNodes) {
    struct Case {
        uint32_t flags;
        bool ownTableAsked;
        bool writes;
        bool holdsRoot;
    };
    const Case cases[] = {
        {0, true, true, true},      {1, true, true, true},      {3, true, true, false},
        {7, true, true, false},     {0xB, true, true, true},    {0xA, true, false, false},
        {2, false, true, false},    {0xA, false, true, true},   {4, true, false, true},
        {5, true, false, true},     {6, false, false, false},   {8, true, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.flags << (c.ownTableAsked ? " own" : " other"));
        Fresh(true);
        CmsBPlusTable* other = Unopened();
        CmsBPlusTable* t = EmptyTable();
        host.next = 100;
        std::map<uint64_t, uint32_t> model;
        for (uint64_t k = 0; k < 300; ++k) {
            ASSERT_EQ(Put(t, k * 7, 500), api::OK);
            model.emplace(k * 7, 500);
        }
        ASSERT_EQ(tr->Commit(), api::OK);
        ASSERT_TRUE(t->HoldsRoot());
        const uint64_t generation = t->Generation();
        const size_t before = dev->writes.size();
        Bytes reference(168, 0);
        uint32_t length = 0, written = 0;
        ASSERT_EQ(t->WriteDirtyNodes(tr.get(), reference.data(), &length, &written, c.flags,
                                     c.ownTableAsked ? nullptr : other),
                  api::OK);
        EXPECT_EQ(written > 0, c.writes);
        EXPECT_EQ(dev->writes.size() > before, c.writes);
        EXPECT_EQ(t->Generation() != generation, c.writes);
        EXPECT_EQ(t->HoldsRoot(), c.holdsRoot);
        if (!c.writes) {
            // Left dirty: the next write-back writes it.
            EXPECT_EQ(length, 0u);
            ASSERT_EQ(t->WriteDirtyNodes(tr.get(), reference.data(), &length, &written), api::OK);
            EXPECT_GT(written, 0u);
        }
        reference.resize(length);
        ASSERT_NO_FATAL_FAILURE(Verify({reference, model}));
    }
}

// Flag 4 with 2 releases the cached roots of the whole group, not only the
// written table's.
TEST_F(RefsBPlusWriteBack, WriteBackFlagFourReleasesTheGroup) {
    for (const uint32_t flags : {3u, 7u}) {
        SCOPED_TRACE(flags);
        Fresh(true);
        CmsBPlusTable* t = EmptyTable();
        CmsBPlusTable* member = Unopened();
        member->JoinGroup(t);
        ASSERT_EQ(member->OpenTable(tr.get(), {false, identity, 0, nullptr, false}), api::OK);
        host.next = 100;
        for (uint64_t k = 0; k < 50; ++k) {
            ASSERT_EQ(Put(t, k, 500), api::OK);
            ASSERT_EQ(Put(member, k, 500), api::OK);
        }
        ASSERT_EQ(member->Touch(tr.get()), api::OK);   // listed in t's group
        ASSERT_EQ(tr->Commit(), api::OK);
        ASSERT_TRUE(t->HoldsRoot());
        ASSERT_TRUE(member->HoldsRoot());
        ASSERT_TRUE(member->Listed());
        uint32_t length = 0, written = 0;
        ASSERT_EQ(t->WriteDirtyNodes(tr.get(), nullptr, &length, &written, flags), api::OK);
        EXPECT_GT(written, 0u);
        EXPECT_FALSE(t->HoldsRoot());
        EXPECT_EQ(member->HoldsRoot(), flags == 3u);
    }
}

// Mode 2 asked for a table's row parent leaves the table kept in its row;
// asked for an unrelated table it writes it, and the write record says the
// row holds what the table wrote.
TEST_F(RefsBPlusWriteBack, ModeTwoLeavesATableKeptBelowTheAskedOne) {
    for (const bool askParent : {true, false}) {
        SCOPED_TRACE(askParent);
        Fresh(true);
        CmsBPlusTable* p = EmptyTable();
        CmsBPlusTable* unrelated = Unopened();
        CmsBPlusTable* e = RowRootTableIn42(p);
        ASSERT_EQ(e->OpenTable(tr.get(), {false, identity, 0, nullptr, false}), api::OK);
        for (uint64_t k = 0; k < 120; ++k) ASSERT_EQ(Put(e, k, 300), api::OK) << k;
        ASSERT_EQ(e->Height(), 1);
        ASSERT_EQ(e->Touch(tr.get()), api::OK);
        ASSERT_EQ(e->MarkDirty(tr.get(), REFS_DIRTY_FOR_WRITE), api::OK);
        ASSERT_EQ(tr->Commit(), api::OK);
        ASSERT_TRUE(e->WriteRecord());
        uint32_t length = 0, written = 0;
        ASSERT_EQ(e->WriteDirtyNodes(tr.get(), nullptr, &length, &written, REFS_WRITEBACK_RELEASE,
                                     askParent ? p : unrelated),
                  api::OK);
        EXPECT_EQ(written > 0, !askParent);
        const CmsDirtyTableEntry* record = e->WriteRecord();
        ASSERT_TRUE(record);
        EXPECT_TRUE(record->writeFlags & REFS_WRITE_RECORD_DIRTY);
        EXPECT_TRUE(record->writeFlags & REFS_WRITE_RECORD_TOUCHED);
        EXPECT_EQ((record->writeFlags & REFS_WRITE_RECORD_ROW_WRITTEN) != 0, !askParent);
    }
}

// A table kept in a row with no node to write still marks its write record
// as written (0x100) when its record carries news of the row's own (root
// attributes saved or set at write, external root data); one without such
// news, and a table not kept in a row, do not.
TEST_F(RefsBPlusWriteBack, CleanRowKeptTableMarksItsRecordForItsRowsNews) {
    Fresh(true);
    CmsBPlusTable* p = EmptyTable();
    CmsBPlusTable* e = RowRootTableIn42(p);
    ASSERT_EQ(e->OpenTable(tr.get(), {false, identity, 0, nullptr, false}), api::OK);
    for (uint64_t k = 0; k < 20; ++k) ASSERT_EQ(Put(e, k, 300), api::OK) << k;
    ASSERT_EQ(tr->Commit(), api::OK);
    uint32_t length = 0, written = 0;
    ASSERT_EQ(e->WriteDirtyNodes(tr.get(), nullptr, &length, &written), api::OK);
    Bytes made(168, 0);
    ASSERT_EQ(p->WriteDirtyNodes(tr.get(), made.data(), &length, &written), api::OK);
    ASSERT_EQ(tr->Commit(), api::OK);
    uint8_t attributes[16];
    for (int i = 0; i < 16; ++i) attributes[i] = uint8_t(i + 1);
    const Bytes external = refstest::U64(0x1122334455667788);
    struct Case {
        const char* name;
        CmsBPlusTable* table;
        std::function<void(CmsBPlusTable*)> change;
        bool marked;
    };
    const Case cases[] = {
        {"nothing", e, [](CmsBPlusTable*) {}, false},
        {"attributes saved", e,
         [&](CmsBPlusTable* t) { ASSERT_EQ(t->SetRootAttributes(tr.get(), attributes, 0), api::OK); }, true},
        {"attributes at write", e,
         [&](CmsBPlusTable* t) { ASSERT_EQ(t->SetRootAttributes(tr.get(), attributes, 2), api::OK); }, true},
        {"external data", e,
         [&](CmsBPlusTable* t) { ASSERT_EQ(t->SetRootData(tr.get(), external.data(), 8), api::OK); }, true},
        {"not kept in a row", p,
         [&](CmsBPlusTable* t) { ASSERT_EQ(t->SetRootAttributes(tr.get(), attributes, 0), api::OK); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CmsBPlusTable* t = c.table;
        if (t->Listed()) t->ListedIn()->Unlist(t);   // a fresh record
        t->flags &= ~(REFS_BTABLE_ATTRIBUTES_SAVED | REFS_BTABLE_ATTRIBUTES_AT_WRITE | REFS_BTABLE_EXTERNAL_DATA);
        ASSERT_NO_FATAL_FAILURE(c.change(t));
        ASSERT_EQ(t->MarkDirty(tr.get(), REFS_DIRTY_FOR_WRITE), api::OK);
        ASSERT_EQ(tr->Commit(), api::OK);
        ASSERT_EQ(t->WriteDirtyNodes(tr.get(), nullptr, &length, &written), api::OK);
        EXPECT_EQ(written, 0u);
        const CmsDirtyTableEntry* record = t->WriteRecord();
        ASSERT_TRUE(record);
        EXPECT_EQ((record->writeFlags & REFS_WRITE_RECORD_ROW_WRITTEN) != 0, c.marked);
    }
}

// The write record says whether the tree changed shape since its last
// write (a split or a merge does, rows changed in place do not) and carries
// the composite's flags 0x20, 0x100 and 0x200 as 0x20, 0x200 and 0x400.
TEST_F(RefsBPlusWriteBack, WriteRecordTellsTheShapeAndTheCompositeFlags) {
    Fresh(true);
    CmsBPlusTable* t = EmptyTable();
    host.next = 100;
    const auto recordAfterWrite = [&](const std::function<void()>& change) -> uint32_t {
        if (t->Listed()) t->ListedIn()->Unlist(t);   // a fresh record
        change();
        EXPECT_EQ(t->MarkDirty(tr.get(), REFS_DIRTY_FOR_WRITE), api::OK);
        EXPECT_EQ(tr->Commit(), api::OK);
        uint32_t length = 0, written = 0;
        EXPECT_EQ(t->WriteDirtyNodes(tr.get(), nullptr, &length, &written), api::OK);
        EXPECT_GT(written, 0u);
        const CmsDirtyTableEntry* record = t->WriteRecord();
        EXPECT_TRUE(record);
        return record ? record->writeFlags : 0;
    };
    const uint32_t shape = REFS_WRITE_RECORD_SHAPE;
    // Splits from an empty root.
    EXPECT_EQ(recordAfterWrite([&] {
                  for (uint64_t k = 0; k < 100; ++k) ASSERT_EQ(Put(t, k, 1400), api::OK);
              }) & shape,
              shape);
    ASSERT_GT(t->Height(), 0);
    // One row changed in place.
    EXPECT_EQ(recordAfterWrite([&] {
                  ASSERT_EQ(Remove(t, 50), api::OK);
                  ASSERT_EQ(Put(t, 50, 1300), api::OK);
              }) & shape,
              0u);
    // Most rows gone: leaves merge (queued, at the write-back).
    const uint64_t nodes = t->NodeCount();
    EXPECT_EQ(recordAfterWrite([&] {
                  for (uint64_t k = 0; k < 95; ++k) ASSERT_EQ(Remove(t, k), api::OK);
              }) & shape,
              shape);
    EXPECT_LT(t->NodeCount(), nodes);
    if (t->Listed()) t->ListedIn()->Unlist(t);
    // A row-kept table: its row composite's flags.
    CmsBPlusTable* e = RowRootTableIn42(t);
    ASSERT_EQ(e->OpenTable(tr.get(), {false, identity, 0, nullptr, false}), api::OK);
    for (uint64_t k = 0; k < 20; ++k) ASSERT_EQ(Put(e, k, 300), api::OK) << k;
    auto* composite = static_cast<CmsCompositeBase*>(e->GetComposite());
    ASSERT_TRUE(composite->RowComposite());
    composite->RowComposite()->flags |= REFS_COMPOSITE_PARENT_DIRTY | REFS_COMPOSITE_ROW_RESERVED |
                                        REFS_COMPOSITE_SECONDARY_RESERVED;
    ASSERT_EQ(e->MarkDirty(tr.get(), REFS_DIRTY_FOR_WRITE), api::OK);
    ASSERT_EQ(tr->Commit(), api::OK);
    uint32_t length = 0, written = 0;
    ASSERT_EQ(e->WriteDirtyNodes(tr.get(), nullptr, &length, &written), api::OK);
    const CmsDirtyTableEntry* record = e->WriteRecord();
    ASSERT_TRUE(record);
    const uint32_t mapped = REFS_WRITE_RECORD_PARENT_DIRTY | REFS_WRITE_RECORD_ROW_RESERVED |
                            REFS_WRITE_RECORD_SECONDARY_RESERVED;
    EXPECT_EQ(record->writeFlags & mapped, mapped);
}

// Flush writes a table whose write-back records its root itself (kept in
// a row), committing first with 0x40; one whose new root only a caller
// taking the reference can record is refused, nothing written. It reports
// whether something was written: with 0x40 always once the table is
// enlisted (its changes went to the group), else when a node was.
TEST_F(RefsBPlusWriteBack, FlushWritesOnlyATableThatRecordsItsRoot) {
    Fresh(true);
    CmsBPlusTable* p = EmptyTable();
    for (uint64_t k = 0; k < 5; ++k) ASSERT_EQ(Put(p, k, 100), api::OK);
    CmsBPlusTable* e = RowRootTableIn42(p);
    ASSERT_EQ(e->OpenTable(tr.get(), {false, identity, 0, nullptr, false}), api::OK);
    for (uint64_t k = 0; k < 120; ++k) ASSERT_EQ(Put(e, k, 300), api::OK) << k;
    ASSERT_EQ(e->Height(), 1);
    size_t before = dev->writes.size();
    bool written = true;
    EXPECT_EQ(p->Flush(tr.get(), REFS_FLUSH_COMMIT_FIRST | REFS_WRITEBACK_WRITE, &written), api::ERR_NOTSUPPORTED);
    EXPECT_FALSE(written);
    EXPECT_EQ(dev->writes.size(), before);
    ASSERT_TRUE(tr->UndoHead());   // not committed either
    tr->mode |= REFS_MODE_NO_PRELOAD;
    ASSERT_EQ(e->Flush(tr.get(), REFS_FLUSH_COMMIT_FIRST | REFS_WRITEBACK_WRITE, &written), api::OK);
    EXPECT_TRUE(written);
    EXPECT_TRUE(tr->mode & REFS_MODE_NO_PRELOAD);
    EXPECT_FALSE(tr->UndoHead());
    EXPECT_GT(dev->writes.size(), before);
    // Nothing left to write.
    before = dev->writes.size();
    ASSERT_EQ(e->Flush(tr.get(), REFS_WRITEBACK_WRITE, &written), api::OK);
    EXPECT_FALSE(written);
    EXPECT_EQ(dev->writes.size(), before);
    // A change: written by a plain flush, reported; one that the mode
    // leaves is reported by 0x40 alone, and written by the next.
    for (uint64_t k = 0; k < 120; k += 7) ASSERT_EQ(Put(e, 1000 + k, 300), api::OK) << k;
    ASSERT_EQ(tr->Commit(), api::OK);
    ASSERT_EQ(e->Flush(tr.get(), REFS_WRITEBACK_WRITE, &written), api::OK);
    EXPECT_TRUE(written);
    EXPECT_GT(dev->writes.size(), before);
    before = dev->writes.size();
    for (uint64_t k = 0; k < 120; k += 7) ASSERT_EQ(Remove(e, 1000 + k), api::OK) << k;
    ASSERT_EQ(e->Flush(tr.get(), REFS_FLUSH_COMMIT_FIRST | 4, &written), api::OK);
    EXPECT_TRUE(written);
    EXPECT_EQ(dev->writes.size(), before);
    ASSERT_EQ(e->Flush(tr.get(), REFS_WRITEBACK_WRITE, &written), api::OK);
    EXPECT_TRUE(written);
    EXPECT_GT(dev->writes.size(), before);
}

} // namespace

// The v1 volume's metadata on a 64 MiB image: laid out by a format, named by
// a checkpoint, mounted again from the superblock and that checkpoint; every
// root table checked by the test-side walker after each checkpoint.
#include <cstring>
#include <initializer_list>
#include <set>
#include <vector>
#include <gtest/gtest.h>
#include "api/byteorder.h"
#include "fslib/refs1format.h"
#include "fslib/refs1metadata.h"
#include "fslib/refs1rowstream.h"
#include "fslib/refs1volinfo.h"
#include "fslib/refs1superblock.h"
#include "fslib/refsstatus.h"
#include "imagedevice.h"
#include "refs1_test_util.h"
#include "refs1_walker.h"
#include "sanitized.h"

namespace {

using namespace VORN;
using refs1test::Bytes;

constexpr uint64_t kBlocks = 4096;
constexpr uint64_t kBytes = kBlocks * REFS1_PAGE_BYTES;
constexpr uint8_t kGuid[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
constexpr uint8_t kIdentity[16] = {};

struct Disk {
    refs1test::World w;
    testsupport::ImageDevice image{Bytes(kBytes)};
    CmsTrCtx1* ctx() { return w.ctx.get(); }
};

// A metadata object closed before the context goes.
struct Metadata {
    explicit Metadata(Disk& d) : disk(d), md(&d.w.mm, &d.image, nullptr) {}
    ~Metadata() { md.Close(disk.ctx()); }
    Disk& disk;
    CmsMetadata1 md;
};

// The mount's reading: the superblock, then the checkpoint it names.
api::status_t Mount(Disk& d, CmsMetadata1& md, bool readOnly, CmsCheckpointView1* view) {
    if (api::status_t st = md.Prepare()) return st;
    CmsSuperblock1 sb{};
    if (api::status_t st = RefsReadSuperblock1(&d.w.mm, &d.image, kBlocks, readOnly, 0, nullptr, &sb)) return st;
    if (api::status_t st = RefsChooseCheckpoint1(&md.Checkpoints(), &d.image, sb.slots, 0, view)) return st;
    return md.Open(d.ctx(), kBlocks, readOnly, *view);
}

void Format(Disk& d) {
    Metadata m(d);
    ASSERT_EQ(m.md.Create(d.ctx(), kBlocks, kGuid), api::OK);
    EXPECT_EQ(m.md.Schemas()->Count(), 8u);
    ASSERT_EQ(m.md.Schemas()->AddFileSystemSchemas(d.ctx()), api::OK);
    ASSERT_EQ(d.ctx()->Commit(false), api::OK);
    ASSERT_EQ(m.md.WriteCheckpoint(d.ctx()), api::OK);
}

// Every page the six roots of the newest checkpoint reach: named by itself,
// its checksum in its parent, counts as the root records say, reached once
// over all six trees, and in use in the allocators.
void WalkAll(Disk& d, std::initializer_list<uint64_t> objects = {}, std::set<uint64_t>* pagesSeen = nullptr) {
    Metadata m(d);
    CmsCheckpointView1 view{};
    ASSERT_EQ(Mount(d, m.md, true, &view), api::OK);
    // The six roots, then the tables whose roots the object table keeps.
    std::vector<Bytes> refs;
    for (uint32_t i = 0; i < REFS1_CKPT_ROOTS; ++i) refs.emplace_back(view.roots[i], view.roots[i] + REFS1_ROOT_REF_BYTES);
    for (uint64_t n : objects) {
        Bytes ref(64);
        uint32_t length = uint32_t(ref.size());
        ASSERT_EQ(m.md.Objects()->ReadObject(d.ctx(), n, ref.data(), &length), api::OK) << n;
        refs.push_back(ref);
    }
    std::set<uint64_t> seen;
    for (uint32_t i = 0; i < refs.size(); ++i) {
        refs1walk::Walk walk{d.image.Memory(), kIdentity, {}, 0, 0, {}};
        EXPECT_TRUE(walk.Root(refs[i].data())) << "root " << i << ": " << walk.error;
        for (uint64_t p : walk.pages) {
            EXPECT_TRUE(seen.insert(p).second) << "page " << p << " in two trees";
            // An allocator's question takes its root for change: the old
            // root page is then kept from reuse until the next checkpoint.
            bool used = false, pending = false;
            ASSERT_EQ(m.md.Allocator(2)->IsRangeUsed(d.ctx(), {p, 1}, true, &used), api::OK);
            static_cast<void>(m.md.Checkpoints().PendingRun(d.ctx(), p, 1, &pending));
            EXPECT_TRUE(used || pending) << "page " << p << " of root " << i << " is free";
        }
    }
    if (pagesSeen) *pagesSeen = seen;
}

TEST(Refs1Metadata, FormatThenMountReadOnly) {
    Disk d;
    ASSERT_NO_FATAL_FAILURE(Format(d));
    ASSERT_NO_FATAL_FAILURE(WalkAll(d));

    d.image.writes.clear();
    Metadata m(d);
    CmsCheckpointView1 view{};
    ASSERT_EQ(Mount(d, m.md, true, &view), api::OK);
    EXPECT_EQ(view.sequence, 1u);
    const CmsSchemaTable1* schemas = m.md.Schemas();
    ASSERT_EQ(schemas->Count(), 13u);
    EXPECT_EQ(schemas->table->rowCount, 13u) << "one row per schema";
    EXPECT_EQ(schemas->flags & (REFS1_SCHEMAS_SAVE_PENDING | REFS1_SCHEMAS_CREATE), 0u);
    for (uint32_t id : {0x110u, 0x120u, 0x130u, 0x140u, 0x150u, REFS1_OBJECT_TABLE_ID, REFS1_SCHEMA_TABLE_ID})
        EXPECT_NE(schemas->Find(id), nullptr) << std::hex << id;
    EXPECT_EQ(m.md.Allocator(0)->totalPages, kBlocks);
    // What a format keeps from use: the head, the checkpoint pages and the
    // backup superblocks.
    const uint64_t* slots = m.md.Slots();
    EXPECT_EQ(slots[0], kBlocks / 100 + 32);
    EXPECT_EQ(slots[1], 3 * kBlocks / 25 + 32);
    const CmsPageRange1 kept[] = {{0, 40}, {slots[0] & ~3ull, 4}, {slots[1] & ~3ull, 4}, {kBlocks - 4, 4}};
    for (const CmsPageRange1& r : kept) {
        bool used = false;
        ASSERT_EQ(m.md.Allocator(2)->IsRangeUsed(d.ctx(), r, true, &used), api::OK);
        EXPECT_TRUE(used) << r.first;
    }
    CmsPageRange1 got{};
    // The allocators hand out nothing the format kept.
    ASSERT_EQ(m.md.Allocator(2)->Allocate(d.ctx(), &got, {0, 1}, 0x700, false, nullptr), api::OK);
    EXPECT_GE(got.first, 40u);
    d.ctx()->Abort();
    d.ctx()->Reset();
    EXPECT_TRUE(d.image.writes.empty()) << "a read-only mount writes nothing";
    EXPECT_EQ(m.md.WriteCheckpoint(d.ctx()), api::ERR_WRITEPROTECTED);
}

// Inserts an object row {0, n} whose value names page n.
void PutObject(Disk& d, CmsMetadata1& md, uint64_t n) {
    uint8_t id[16]{}, value[24]{};
    api::PutLe64(id + 8, n);
    api::PutLe64(value, n);
    api::PutLe32(value + 12, 8);
    ASSERT_EQ(md.Objects()->InsertObject(d.ctx(), id, value, sizeof(value)), api::OK);
    ASSERT_EQ(d.ctx()->Commit(false), api::OK);
}

TEST(Refs1Metadata, ChangesReachTheNextCheckpointAndAnUnchangedOneWritesNothing) {
    Disk d;
    ASSERT_NO_FATAL_FAILURE(Format(d));
    uint64_t last = 0;
    {
        Metadata m(d);
        CmsCheckpointView1 view{};
        ASSERT_EQ(Mount(d, m.md, false, &view), api::OK);
        ASSERT_NO_FATAL_FAILURE(PutObject(d, m.md, 0x700));
        ASSERT_EQ(m.md.WriteCheckpoint(d.ctx()), api::OK);
        EXPECT_EQ(m.md.Checkpoints().sequence, 2u);
        // Nothing changed since: no table page is written, only the slot
        // that still holds the older checkpoint catches up; then nothing.
        size_t writes = d.image.writes.size();
        ASSERT_EQ(m.md.WriteCheckpoint(d.ctx()), api::OK);
        EXPECT_EQ(d.image.writes.size(), writes + 1);
        writes = d.image.writes.size();
        ASSERT_EQ(m.md.WriteCheckpoint(d.ctx()), api::OK);
        EXPECT_EQ(d.image.writes.size(), writes);
        ASSERT_NO_FATAL_FAILURE(PutObject(d, m.md, 0x701));
        ASSERT_EQ(m.md.WriteCheckpoint(d.ctx()), api::OK);
        EXPECT_GT(d.image.writes.size(), writes + 1);
        last = m.md.Checkpoints().sequence;
    }
    ASSERT_NO_FATAL_FAILURE(WalkAll(d));
    Metadata m(d);
    CmsCheckpointView1 view{};
    ASSERT_EQ(Mount(d, m.md, true, &view), api::OK);
    EXPECT_EQ(view.sequence, last);
    for (uint64_t n : {0x700u, 0x701u}) {
        uint8_t back[64]{};
        uint32_t length = sizeof(back);
        ASSERT_EQ(m.md.Objects()->ReadObject(d.ctx(), n, back, &length), api::OK) << n;
        ASSERT_EQ(length, 24u);
        EXPECT_EQ(api::GetLe64(back), n);
    }
    EXPECT_EQ(m.md.Objects()->objectTable->rowCount, 2u);
}

// A table whose root the object table keeps (the volume information, object
// 0x500): created, written back, named through its object row by the next
// checkpoint, opened from that row after a remount, changed again.
TEST(Refs1Metadata, ATableTheObjectTableKeepsReadsBackFromItsRow) {
    Disk d;
    ASSERT_NO_FATAL_FAILURE(Format(d));
    constexpr uint64_t kInfo = 0x500;
    constexpr uint32_t kInfoSchema = 0x150;
    auto key = [](uint64_t k) {
        Bytes b(8);
        api::PutLe64(b.data(), k);
        return b;
    };
    Bytes record(464);
    for (size_t i = 0; i < record.size(); ++i) record[i] = uint8_t(i * 7);
    const Bytes label = {'v', 0, '1', 0};
    // Puts (or replaces) a row, written back with the table and a checkpoint.
    auto put = [&](bool create, uint64_t k, const Bytes& value) {
        Metadata m(d);
        CmsCheckpointView1 view{};
        ASSERT_EQ(Mount(d, m.md, false, &view), api::OK);
        CmsBPlusTable1* t = nullptr;
        ASSERT_EQ(m.md.OpenSchemaTable(d.ctx(), kInfo, kInfoSchema, create, &t), api::OK);
        const Bytes kb = key(k);
        const CmsRow row{8, kb.data(), uint32_t(value.size()), value.data()};
        api::status_t st = t->Update(d.ctx(), row);
        if (st == REFS_NOT_FOUND) st = t->InsertRow(d.ctx(), row, 50, 0);
        EXPECT_EQ(st, api::OK);
        EXPECT_EQ(d.ctx()->Commit(false), api::OK);
        EXPECT_EQ(m.md.WriteBackObject(d.ctx(), t), api::OK);
        EXPECT_EQ(m.md.WriteCheckpoint(d.ctx()), api::OK);
        m.md.Cache().DropPages(t, true);
        t->Release();
    };
    ASSERT_NO_FATAL_FAILURE(put(true, 0x520, record));
    ASSERT_NO_FATAL_FAILURE(put(false, 0x510, label));
    record[130] = 1;
    ASSERT_NO_FATAL_FAILURE(put(false, 0x520, record));
    ASSERT_NO_FATAL_FAILURE(WalkAll(d, {kInfo}));

    Metadata m(d);
    CmsCheckpointView1 view{};
    ASSERT_EQ(Mount(d, m.md, true, &view), api::OK);
    // Its tree, from the reference in its row, is walker-clean.
    uint8_t ref[64]{};
    uint32_t length = sizeof(ref);
    ASSERT_EQ(m.md.Objects()->ReadObject(d.ctx(), kInfo, ref, &length), api::OK);
    ASSERT_EQ(length, REFS1_ROOT_REF_BYTES);
    refs1walk::Walk walk{d.image.Memory(), kIdentity, {}, 0, 0, {}};
    EXPECT_TRUE(walk.Root(ref)) << walk.error;
    EXPECT_EQ(walk.rows, 2u);
    CmsBPlusTable1* t = nullptr;
    ASSERT_EQ(m.md.OpenSchemaTable(d.ctx(), kInfo, kInfoSchema, false, &t), api::OK);
    for (const auto& [k, want] : {std::pair<uint64_t, const Bytes*>{0x520, &record}, {0x510, &label}}) {
        CmsRowBuffer row(&d.w.mm);
        const Bytes kb = key(k);
        ASSERT_EQ(t->Find(d.ctx(), {8, kb.data()}, &row, 0, nullptr), api::OK) << k;
        EXPECT_EQ(refs1test::ValueOf(row.View()), *want) << k;
    }
    m.md.Cache().DropPages(t, true);
    t->Release();
    EXPECT_EQ(m.md.OpenSchemaTable(d.ctx(), 0x530, 0x140, false, &t), REFS_NOT_FOUND);
    EXPECT_EQ(m.md.OpenSchemaTable(d.ctx(), 0x530, 0x999, false, &t), REFS_INVALID_PARAMETER);
    EXPECT_EQ(m.md.OpenSchemaTable(d.ctx(), 0x530, 0x140, true, &t), api::ERR_WRITEPROTECTED);
}

// A new table's root takes one page of the allocator that hands out single
// pages, not a whole unit of the second.
TEST(Refs1Metadata, ANewTableTakesOnePage) {
    Disk d;
    ASSERT_NO_FATAL_FAILURE(Format(d));
    Metadata m(d);
    CmsCheckpointView1 view{};
    ASSERT_EQ(Mount(d, m.md, false, &view), api::OK);
    CmsBPlusTable1* t = nullptr;
    ASSERT_EQ(m.md.OpenSchemaTable(d.ctx(), 0x500, 0x150, true, &t), api::OK);
    ASSERT_EQ(d.ctx()->Commit(false), api::OK);
    const uint64_t root = static_cast<CmsCowRootContainer*>(t->container)->RootPage();
    bool used = false;
    EXPECT_EQ(m.md.Allocator(2)->IsRangeUsed(d.ctx(), {root, 1}, false, &used), api::OK);
    EXPECT_TRUE(used);
    d.ctx()->Abort();
    d.ctx()->Reset();
    m.md.Cache().DropPages(t, true);
    t->Release();
}

// Refusals leave nothing held and, before the superblocks, nothing written.
TEST(Refs1Metadata, RefusalsLeaveNothingBehind) {
    {
        Disk d;
        Metadata m(d);
        // Too few blocks for the second checkpoint page below the backups.
        EXPECT_EQ(m.md.Create(d.ctx(), 8, kGuid), api::ERR_INVALIDARG);
        EXPECT_TRUE(d.image.writes.empty());
        EXPECT_FALSE(m.md.IsOpen());
    }
    Disk d;
    ASSERT_NO_FATAL_FAILURE(Format(d));
    CmsCheckpointView1 view{};
    {
        Metadata m(d);
        ASSERT_EQ(Mount(d, m.md, true, &view), api::OK);
    }
    struct Case {
        uint32_t ref;
        const char* what;
    };
    for (const Case& c : {Case{REFS1_REF_OBJECTS, "object table"}, Case{REFS1_REF_SCHEMAS, "schema table"},
                          Case{REFS1_REF_PAIRS, "pair table"}, Case{REFS1_REF_ALLOCATORS + 2, "third allocator"}}) {
        Metadata probe(d);
        CmsCheckpointView1 v{};
        ASSERT_EQ(Mount(d, probe.md, true, &v), api::OK);
        const uint64_t page = api::GetLe64(v.roots[c.ref]);
        probe.md.Close(d.ctx());
        Bytes& mem = d.image.Memory();
        mem[page * REFS1_PAGE_BYTES + 200] ^= 0x5A;
        Metadata m(d);
        EXPECT_NE(Mount(d, m.md, true, &v), api::OK) << c.what;
        EXPECT_FALSE(m.md.IsOpen()) << c.what;
        EXPECT_EQ(m.md.Cache().CachedCount(), 0u) << c.what;
        mem[page * REFS1_PAGE_BYTES + 200] ^= 0x5A;
    }
}

// A device that fails at each write of a checkpoint in turn: the failure
// is answered, and the disk still holds the checkpoint before, walker-clean.
TEST(Refs1Metadata, AFailedWriteLeavesThePreviousCheckpoint) {
    // How many writes the checkpoint makes.
    size_t total = 0;
    {
        Disk d;
        ASSERT_NO_FATAL_FAILURE(Format(d));
        Metadata m(d);
        CmsCheckpointView1 view{};
        ASSERT_EQ(Mount(d, m.md, false, &view), api::OK);
        ASSERT_NO_FATAL_FAILURE(PutObject(d, m.md, 0x700));
        const size_t before = d.image.writes.size();
        ASSERT_EQ(m.md.WriteCheckpoint(d.ctx()), api::OK);
        total = d.image.writes.size() - before;
        ASSERT_GT(total, 2u) << "table pages, then the checkpoint page";
    }
    for (size_t k = 0; k < total; ++k) {
        if (!testsupport::Picked(k, total, 2)) continue;
        Disk d;
        ASSERT_NO_FATAL_FAILURE(Format(d));
        {
            Metadata m(d);
            CmsCheckpointView1 view{};
            ASSERT_EQ(Mount(d, m.md, false, &view), api::OK);
            ASSERT_NO_FATAL_FAILURE(PutObject(d, m.md, 0x700));
            d.image.failFromWrite = int(d.image.writes.size() + k);
            EXPECT_NE(m.md.WriteCheckpoint(d.ctx()), api::OK) << k;
        }
        d.image.failFromWrite = -1;
        ASSERT_NO_FATAL_FAILURE(WalkAll(d)) << k;
        Metadata m(d);
        CmsCheckpointView1 view{};
        ASSERT_EQ(Mount(d, m.md, true, &view), api::OK) << k;
        EXPECT_EQ(view.sequence, 1u) << k;
        EXPECT_EQ(m.md.Objects()->objectTable->rowCount, 0u) << k;
    }
}

// The formatter's whole volume: every table the last checkpoint and the
// object table name is walker-clean, and the blocks of the two streams in
// the volume information table and the volume's last 16 blocks are in use
// and in no table.
TEST(Refs1Metadata, AFormattedVolumeIsWalkerClean) {
    Disk d;
    CmsFormatGeometry1 g{};
    g.bytesPerSector = 512;
    g.volumeBytes = kBytes;
    g.blockCount = kBlocks;
    ASSERT_EQ(RefsFormatSlots1(kBlocks, g.slots), api::OK);
    std::memcpy(g.guid, kGuid, sizeof(kGuid));
    g.serial = 0x55;
    const uint16_t label[] = {'v', '1'};
    uint64_t freeBlocks = 0;
    ASSERT_EQ(RefsWriteVolume1(&d.w.mm, &d.image, nullptr, nullptr, g, label, 2, &freeBlocks), api::OK);
    std::set<uint64_t> pages;
    ASSERT_NO_FATAL_FAILURE(WalkAll(d, {REFS1_VOLINFO_OBJECT}, &pages));

    Metadata m(d);
    CmsCheckpointView1 view{};
    ASSERT_EQ(Mount(d, m.md, true, &view), api::OK);
    EXPECT_EQ(view.sequence, 2u);
    EXPECT_EQ(freeBlocks, m.md.Allocator(0)->freePages) << "the summary's figure: what the first allocator has left";
    CmsAllocator* pagesOf = m.md.Allocator(2);
    bool used = false;
    for (uint64_t b = kBlocks - 16; b < kBlocks; ++b) {
        ASSERT_EQ(pagesOf->IsRangeUsed(d.ctx(), {b, 1}, true, &used), api::OK);
        EXPECT_TRUE(used) << "block " << b << " of the last 16";
    }
    CmsBPlusTable1* info = nullptr;
    ASSERT_EQ(m.md.OpenSchemaTable(d.ctx(), REFS1_VOLINFO_OBJECT, REFS1_VOLINFO_SCHEMA, false, &info), api::OK);
    const struct {
        uint64_t key, blocks;
    } streams[] = {{REFS1_ROW_METADATA_STREAM, 4}, {REFS1_ROW_UPCASE, 8}};
    for (const auto& s : streams) {
        SCOPED_TRACE(s.key);
        CmsBPlusTable1* rows = nullptr;
        CmsStreamSizes1 sizes{};
        ASSERT_EQ(RefsOpenRowStream1(&d.w.mm, d.ctx(), *m.md.Schemas(), info, s.key, false, &rows, &sizes), api::OK);
        EXPECT_EQ(sizes.allocated, s.blocks * REFS1_PAGE_BYTES);
        EXPECT_EQ(sizes.size, sizes.allocated);
        EXPECT_EQ(sizes.valid, sizes.allocated);
        CmsExtentTableSource1 source(d.ctx(), rows);
        uint64_t covered = 0;
        CmsExtent1 e{};
        for (api::status_t st = source.AtOrBefore(0, &e); st == api::OK; st = source.Next(&e)) {
            EXPECT_EQ(e.virtualStart, covered);
            covered += e.length;
            for (uint64_t b = e.physicalStart; b < e.physicalStart + e.length; ++b)
                EXPECT_EQ(pages.count(b), 0u) << "data block " << b << " is also a table page";
            for (uint64_t b = e.physicalStart; b < e.physicalStart + e.length; ++b) {
                ASSERT_EQ(pagesOf->IsRangeUsed(d.ctx(), {b, 1}, true, &used), api::OK);
                EXPECT_TRUE(used) << "data block " << b;
            }
        }
        EXPECT_EQ(covered, s.blocks);
        m.md.Cache().DropPages(rows, true);
        rows->Release();
    }
    info->ForgetGroup();
    m.md.Cache().DropPages(info, true);
    info->Release();
}

// Attribute tables kept in the rows of a directory table: a directory's in
// its self row, a file's in its name row; created, written back with the
// directory table and opened again read-only, the tree walker-clean.
TEST(Refs1Metadata, AttributeTablesLiveInDirectoryRows) {
    using refs1test::Entry;
    constexpr uint64_t kDir = 0x600;
    constexpr uint32_t kDirSchema = 0x130;
    const Bytes self = Entry(0x10, ""), file = Entry(0x30, "readme.txt");
    const std::vector<Bytes> keys = {Entry(0x38, ""), Entry(0x80, ""), Entry(0x90, "$I30")};
    auto value = [](const Bytes& key, size_t n) {
        Bytes v(n);
        for (size_t i = 0; i < n; ++i) v[i] = uint8_t(key[0] + i);
        return v;
    };
    Disk d;
    ASSERT_NO_FATAL_FAILURE(Format(d));
    {
        Metadata m(d);
        CmsCheckpointView1 view{};
        ASSERT_EQ(Mount(d, m.md, false, &view), api::OK);
        CmsBPlusTable1* dir = nullptr;
        ASSERT_EQ(m.md.OpenSchemaTable(d.ctx(), kDir, kDirSchema, true, &dir), api::OK);
        for (const Bytes* row : {&self, &file}) {
            CmsBPlusTable1* attrs = nullptr;
            ASSERT_EQ(m.md.OpenEmbeddedTable(d.ctx(), dir, row->data(), uint32_t(row->size()), false, false, &attrs),
                      api::OK);
            EXPECT_EQ(attrs->OwnerTable(), dir);
            for (const Bytes& k : keys)
                EXPECT_EQ(attrs->InsertRow(d.ctx(), refs1test::Row(k, value(k, 40 + row->size())), 50, 0), api::OK);
            EXPECT_EQ(d.ctx()->Commit(false), api::OK);
            m.md.Cache().DropPages(attrs, true);
            attrs->Release();
        }
        CmsBPlusTable1* none = nullptr;
        const Bytes missing = Entry(0x30, "absent");
        EXPECT_EQ(m.md.OpenEmbeddedTable(d.ctx(), dir, missing.data(), uint32_t(missing.size()), true, false, &none),
                  REFS_NOT_FOUND);
        EXPECT_EQ(none, nullptr);
        EXPECT_EQ(m.md.OpenEmbeddedTable(d.ctx(), dir, nullptr, 0, true, false, &none), api::ERR_INVALIDARG);
        EXPECT_EQ(m.md.WriteBackObject(d.ctx(), dir), api::OK);
        EXPECT_EQ(m.md.WriteCheckpoint(d.ctx()), api::OK);
        // The attribute tables joined the directory table's group.
        dir->ForgetGroup();
        m.md.Cache().DropPages(dir, true);
        dir->Release();
    }
    ASSERT_NO_FATAL_FAILURE(WalkAll(d, {kDir}));

    d.image.writes.clear();
    Metadata m(d);
    CmsCheckpointView1 view{};
    ASSERT_EQ(Mount(d, m.md, true, &view), api::OK);
    CmsBPlusTable1* dir = nullptr;
    ASSERT_EQ(m.md.OpenSchemaTable(d.ctx(), kDir, kDirSchema, false, &dir), api::OK);
    for (const Bytes* row : {&self, &file}) {
        CmsBPlusTable1* attrs = nullptr;
        ASSERT_EQ(m.md.OpenEmbeddedTable(d.ctx(), dir, row->data(), uint32_t(row->size()), true, false, &attrs),
                  api::OK);
        for (const Bytes& k : keys) {
            CmsRowBuffer out(&d.w.mm);
            ASSERT_EQ(attrs->FindRow(d.ctx(), refs1test::Key(k), &out, 0), api::OK);
            EXPECT_EQ(refs1test::ValueOf(out.View()), value(k, 40 + row->size()));
        }
        m.md.Cache().DropPages(attrs, true);
        attrs->Release();
    }
    CmsBPlusTable1* t = nullptr;
    const Bytes other = Entry(0x30, "new");
    EXPECT_EQ(m.md.OpenEmbeddedTable(d.ctx(), dir, other.data(), uint32_t(other.size()), false, false, &t),
              api::ERR_WRITEPROTECTED);
    // Detached: its own owner, handed out unopened.
    ASSERT_EQ(m.md.OpenEmbeddedTable(d.ctx(), dir, self.data(), uint32_t(self.size()), true, true, &t), api::OK);
    EXPECT_EQ(t->OwnerTable(), t);
    t->Release();
    dir->ForgetGroup();
    m.md.Cache().DropPages(dir, true);
    dir->Release();
    EXPECT_TRUE(d.image.writes.empty());
}

} // namespace

// The v1 security descriptor table and its cache on a 64 MiB formatted
// image: descriptors shared and numbered per hash, kept across a checkpoint
// and a read-only mount, damaged rows answered with the built-in descriptor;
// the table's tree walker-clean after its write-back.
#include <cstring>
#include <vector>
#include <gtest/gtest.h>
#include "api/byteorder.h"
#include "fslib/fsutil.h"
#include "fslib/refs1cursor.h"
#include "fslib/refs1metadata.h"
#include "fslib/refs1security.h"
#include "fslib/refs1superblock.h"
#include "fslib/refsstatus.h"
#include "imagedevice.h"
#include "refs1_test_util.h"
#include "refs1_walker.h"
#include "unix_test_doubles.h"

namespace {

using namespace VORN;
using refs1test::Bytes;

constexpr uint64_t kBlocks = 4096;
constexpr uint8_t kGuid[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
constexpr uint8_t kIdentity[16] = {};

struct Disk {
    refs1test::World w;
    testsupport::ImageDevice image{Bytes(kBlocks * REFS1_PAGE_BYTES)};
    CmsTrCtx1* ctx() { return w.ctx.get(); }
};

// Metadata mounted from the newest checkpoint (formatted first when asked),
// the security table open on it; closed before the context goes.
struct Volume {
    Volume(Disk& d, bool format, bool readOnly) : disk(d), md(&d.w.mm, &d.image, nullptr), security(&d.w.mm, nullptr) {
        if (format) {
            EXPECT_EQ(md.Create(d.ctx(), kBlocks, kGuid), api::OK);
            EXPECT_EQ(md.Schemas()->AddFileSystemSchemas(d.ctx()), api::OK);
            EXPECT_EQ(d.ctx()->Commit(false), api::OK);
            EXPECT_EQ(md.WriteCheckpoint(d.ctx()), api::OK);
            md.Close(d.ctx());
        }
        EXPECT_EQ(md.Prepare(), api::OK);
        CmsSuperblock1 sb{};
        CmsCheckpointView1 view{};
        EXPECT_EQ(RefsReadSuperblock1(&d.w.mm, &d.image, kBlocks, readOnly, 0, nullptr, &sb), api::OK);
        EXPECT_EQ(RefsChooseCheckpoint1(&md.Checkpoints(), &d.image, sb.slots, 0, &view), api::OK);
        EXPECT_EQ(md.Open(d.ctx(), kBlocks, readOnly, view), api::OK);
        EXPECT_EQ(md.OpenSchemaTable(d.ctx(), REFS1_SECURITY_OBJECT, REFS1_SECURITY_SCHEMA, !readOnly, &table),
                  api::OK);
        security.Attach(table, readOnly);
    }
    ~Volume() {
        security.Attach(nullptr, true);
        if (table) {
            md.Cache().DropPages(table, true);
            table->Release();
        }
        md.Close(disk.ctx());
    }
    // The table's rows and a checkpoint naming them.
    void Save() {
        ASSERT_EQ(disk.ctx()->Commit(false), api::OK);
        ASSERT_EQ(md.WriteBackObject(disk.ctx(), table), api::OK);
        ASSERT_EQ(md.WriteCheckpoint(disk.ctx()), api::OK);
    }
    // A row as another writer may have left it.
    void Put(uint32_t id, uint32_t hash, const Bytes& value) {
        Bytes key(8);
        api::PutLe32(key.data(), id);
        api::PutLe32(key.data() + 4, hash);
        ASSERT_EQ(table->InsertRow(disk.ctx(), {8, key.data(), uint32_t(value.size()), value.data()}, 50, 0), api::OK);
    }
    uint64_t Rows() {
        CmsMatchAllCursor1 cursor(&disk.w.mm);
        const uint8_t zero[8]{};
        cursor.Retarget(disk.ctx(), table, {8, zero}, nullptr);
        CmsRowBuffer out(&disk.w.mm);
        uint64_t n = 0;
        api::status_t st;
        while ((st = table->ReadNext(disk.ctx(), &cursor, REFS1_CURSOR_FORWARD, &out, 0)) == api::OK) ++n;
        cursor.Retarget(disk.ctx(), nullptr, {}, nullptr);
        EXPECT_TRUE(st == REFS_END_OF_WALK || st == REFS_NOT_FOUND) << std::hex << st;
        return n;
    }
    Disk& disk;
    CmsMetadata1 md;
    CmsBPlusTable1* table = nullptr;
    CRefsSecurity1 security;
};

Bytes Descriptor(const uint8_t* (*builtin)(uint32_t*)) {
    uint32_t n = 0;
    const uint8_t* p = builtin(&n);
    return Bytes(p, p + n);
}

// A stored row: hash, id, 12 + length, descriptor.
Bytes RowValue(uint32_t hash, uint32_t id, const Bytes& descriptor) {
    Bytes v(12);
    api::PutLe32(v.data(), hash);
    api::PutLe32(v.data() + 4, id);
    api::PutLe32(v.data() + 8, uint32_t(descriptor.size() + 12));
    v.insert(v.end(), descriptor.begin(), descriptor.end());
    return v;
}

uint32_t Hash(const Bytes& b) { return NtfsSecurityHash(b.data(), uint32_t(b.size())); }

Bytes Contents(const RefsSecurityEntry* e) { return Bytes(e->Descriptor(), e->Descriptor() + e->DescriptorLength()); }

TEST(Refs1Security, DescriptorsAreSharedAndNumberedPerHash) {
    Disk d;
    const Bytes root = Descriptor(RefsRootDescriptor), meta = Descriptor(RefsMetadataDescriptor);
    ASSERT_EQ(root.size(), 212u);
    ASSERT_EQ(meta.size(), 100u);
    // A descriptor of meta's size whose hash already has a row of other
    // bytes, and one whose hash has rows 1 and 3 (2 lost).
    Bytes second = meta, third = meta, other = meta;
    second[99] ^= 1;
    third[98] ^= 1;
    other[97] ^= 1;
    {
        Volume v(d, true, false);
        RefsSecurityEntry* a = nullptr;
        RefsSecurityEntry* b = nullptr;
        RefsSecurityEntry* c = nullptr;
        ASSERT_EQ(v.security.GetSecurityForDescriptor(d.ctx(), root.data(), uint32_t(root.size()), &a), api::OK);
        ASSERT_EQ(v.security.GetSecurityForDescriptor(d.ctx(), meta.data(), uint32_t(meta.size()), &b), api::OK);
        ASSERT_EQ(v.security.GetSecurityForDescriptor(d.ctx(), root.data(), uint32_t(root.size()), &c), api::OK);
        EXPECT_EQ(a->id, 1u);
        EXPECT_EQ(b->id, 1u);
        EXPECT_EQ(c, a) << "one entry per descriptor";
        EXPECT_EQ(v.Rows(), 2u);

        ASSERT_NO_FATAL_FAILURE(v.Put(1, Hash(second), RowValue(Hash(second), 1, other)));
        ASSERT_NO_FATAL_FAILURE(v.Put(1, Hash(third), RowValue(Hash(third), 1, other)));
        ASSERT_NO_FATAL_FAILURE(v.Put(3, Hash(third), RowValue(Hash(third), 3, other)));
        RefsSecurityEntry* e2 = nullptr;
        RefsSecurityEntry* e3 = nullptr;
        ASSERT_EQ(v.security.GetSecurityForDescriptor(d.ctx(), second.data(), uint32_t(second.size()), &e2), api::OK);
        EXPECT_EQ(e2->id, 2u);
        // Rows 1 and 3: the ordinal 3 is taken, the next free id is used.
        ASSERT_EQ(v.security.GetSecurityForDescriptor(d.ctx(), third.data(), uint32_t(third.size()), &e3), api::OK);
        EXPECT_EQ(e3->id, 4u);
        EXPECT_EQ(v.Rows(), 7u);
        for (RefsSecurityEntry* e : {a, b, c, e2, e3}) v.security.Release(e);
        ASSERT_NO_FATAL_FAILURE(v.Save());

        uint8_t ref[64]{};
        uint32_t length = sizeof(ref);
        ASSERT_EQ(v.md.Objects()->ReadObject(d.ctx(), REFS1_SECURITY_OBJECT, ref, &length), api::OK);
        refs1walk::Walk walk{d.image.Memory(), kIdentity, {}, 0, 0, {}};
        EXPECT_TRUE(walk.Root(ref)) << walk.error;
        EXPECT_EQ(walk.rows, 7u);
    }
    // Read back read-only through an empty cache: by id, and by bytes.
    Volume v(d, false, true);
    d.image.writes.clear();
    const struct {
        uint32_t hash, id;
        const Bytes* want;
    } cases[] = {{Hash(root), 1, &root}, {Hash(meta), 1, &meta}, {Hash(second), 2, &second},
                 {Hash(third), 4, &third}, {Hash(second), 1, &other},
                 // No such row: the root's descriptor, found under its id.
                 {Hash(meta), 9, &root}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        RefsSecurityEntry* e = nullptr;
        ASSERT_EQ(v.security.GetSecurityById(d.ctx(), c.hash, c.id, &e), api::OK);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(Contents(e), *c.want);
        EXPECT_NE(e->id, 0u);
        v.security.Release(e);
    }
    RefsSecurityEntry* e = nullptr;
    ASSERT_EQ(v.security.GetSecurityForDescriptor(d.ctx(), second.data(), uint32_t(second.size()), &e), api::OK);
    EXPECT_EQ(e->id, 2u);
    v.security.Release(e);
    // A descriptor no row holds keeps id 0 on a read-only volume.
    ASSERT_EQ(v.security.GetSecurityForDescriptor(d.ctx(), other.data(), uint32_t(other.size()), &e), api::OK);
    EXPECT_EQ(e->id, 0u);
    v.security.Release(e);
    EXPECT_EQ(v.Rows(), 7u);
    EXPECT_TRUE(d.image.writes.empty());
}

// Damaged rows: read as corrupt, and an object's descriptor falls back to the
// built-in one; without a table nothing is read or stored.
TEST(Refs1Security, DamagedRowsAndNoTable) {
    Disk d;
    Volume v(d, true, false);
    const Bytes root = Descriptor(RefsRootDescriptor), meta = Descriptor(RefsMetadataDescriptor);
    const uint32_t h = Hash(meta);
    Bytes longer = RowValue(h, 2, meta);
    api::PutLe32(longer.data() + 8, uint32_t(longer.size() + 1));
    const struct {
        const char* name;
        uint32_t id;
        Bytes value;
    } cases[] = {
        {"shorter than its head", 1, Bytes(8)},
        {"a length past the value", 2, longer},
        {"an id other than the key's", 3, RowValue(h, 4, meta)},
    };
    for (const auto& c : cases) ASSERT_NO_FATAL_FAILURE(v.Put(c.id, h, c.value));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RefsSecurityEntry* e = nullptr;
        EXPECT_EQ(v.security.ReadSecurityRow(d.ctx(), h, c.id, &e), REFS_DISK_CORRUPT);
        EXPECT_EQ(e, nullptr);
        ASSERT_EQ(v.security.GetSecurityById(d.ctx(), h, c.id, &e), api::OK);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(Contents(e), root);
        v.security.Release(e);
    }
    RefsSecurityEntry* e = nullptr;
    EXPECT_EQ(v.security.ReadSecurityRow(d.ctx(), h, 7, &e), REFS_NO_SUCH_DESCRIPTOR);
    // A search over the damaged rows of the hash answers their damage.
    EXPECT_EQ(v.security.GetSecurityForDescriptor(d.ctx(), meta.data(), uint32_t(meta.size()), &e), REFS_DISK_CORRUPT);
    EXPECT_EQ(e, nullptr);

    CRefsSecurity1 none(&d.w.mm, nullptr);
    EXPECT_EQ(none.GetSecurityById(d.ctx(), h, 1, &e), api::OK);
    EXPECT_EQ(e, nullptr);
    ASSERT_EQ(none.GetSecurityForDescriptor(d.ctx(), meta.data(), uint32_t(meta.size()), &e), api::OK);
    EXPECT_EQ(e->id, 0u);
    // The default given to a node: cached only once it has an id.
    RefsSecurityEntry* f = nullptr;
    ASSERT_EQ(none.AttachDefaultSecurity(meta.data(), uint32_t(meta.size()), &f), api::OK);
    EXPECT_EQ(f, e);
    none.Release(f);
    none.Release(e);
    RefsSecurityEntry* g = nullptr;
    ASSERT_EQ(none.AttachDefaultSecurity(root.data(), uint32_t(root.size()), &g), api::OK);
    EXPECT_EQ(none.Slot(g->hash), nullptr);
    none.Release(g);
    d.ctx()->Abort();
    d.ctx()->Reset();
}

// A cache entry, row buffer or cursor the memory manager refuses, at each
// of a call's allocations in turn: the call answers out of memory with
// nothing handed out and nothing stored, or succeeds with the right
// descriptor and id (never the built-in one in its place, never a second
// row); nothing is left allocated.
TEST(Refs1Security, EntriesThatCannotBeAllocatedAnswerOutOfMemory) {
    Disk d;
    Volume v(d, true, false);
    const Bytes root = Descriptor(RefsRootDescriptor), meta = Descriptor(RefsMetadataDescriptor);
    Bytes fresh = meta;
    fresh[99] ^= 1;
    RefsSecurityEntry* stored = nullptr;
    ASSERT_EQ(v.security.GetSecurityForDescriptor(d.ctx(), meta.data(), uint32_t(meta.size()), &stored), api::OK);
    ASSERT_EQ(stored->id, 1u);
    v.security.Release(stored);
    ASSERT_EQ(d.ctx()->Commit(false), api::OK);
    const uint64_t rows = v.Rows();
    enum Call { kNew, kKnown, kById, kDefault };
    const struct {
        const char* what;
        Call call;
        const Bytes* want;
        uint64_t added; // rows after a success
    } cases[] = {{"a descriptor no row holds", kNew, &fresh, 1},
                 {"a descriptor a row holds", kKnown, &meta, 0},
                 {"a row read by id", kById, &meta, 0},
                 {"a default given to a node", kDefault, &root, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        bool reached = true, refused = false;
        for (uint64_t n = 1; reached; ++n) {
            SCOPED_TRACE(n);
            ASSERT_LT(n, 1000u);
            unixtest::FailingMemory mem;
            {
                CRefsSecurity1 lean(&mem, nullptr);
                lean.Attach(v.table, false);
                mem.failAt = n;
                RefsSecurityEntry* e = nullptr;
                api::status_t st = api::OK;
                switch (c.call) {
                case kNew:
                    st = lean.GetSecurityForDescriptor(d.ctx(), fresh.data(), uint32_t(fresh.size()), &e);
                    break;
                case kKnown:
                    st = lean.GetSecurityForDescriptor(d.ctx(), meta.data(), uint32_t(meta.size()), &e);
                    break;
                case kById:
                    st = lean.GetSecurityById(d.ctx(), Hash(meta), 1, &e);
                    break;
                case kDefault:
                    st = lean.AttachDefaultSecurity(root.data(), uint32_t(root.size()), &e);
                    break;
                }
                reached = mem.allocations >= n;
                mem.failAt = 0;
                if (reached && st == api::OK) ADD_FAILURE() << "a refused allocation answered success";
                if (st == api::OK) {
                    ASSERT_NE(e, nullptr);
                    EXPECT_EQ(Contents(e), *c.want);
                    EXPECT_EQ(e->id, c.call == kDefault ? 0u : 1u);
                    EXPECT_EQ(v.Rows(), rows + c.added);
                    lean.Release(e);
                } else {
                    refused = true;
                    EXPECT_EQ(st, api::ERR_NOMEMORY);
                    EXPECT_EQ(e, nullptr);
                    EXPECT_EQ(v.Rows(), rows);
                }
                lean.Attach(nullptr, true);
                d.ctx()->Abort();
                d.ctx()->Reset();
            }
            EXPECT_EQ(mem.live, 0);
        }
        EXPECT_TRUE(refused);
    }
}

} // namespace

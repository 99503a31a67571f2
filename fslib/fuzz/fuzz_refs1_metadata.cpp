// The ReFS v1 metadata's mount over damaged root tables: one 64 MiB volume
// is formatted at start-up (superblocks, allocators, schema, object and pair
// tables, the volume information table with its record, label and two
// streams), given a few object rows, a security table of a few
// descriptors and a directory table whose rows hold attribute tables, and
// named by a checkpoint. Each input
// patches root pages; their checksums in the checkpoint (and, for the volume
// information, security and directory tables, in their object rows) are
// made to match again and the checkpoint resealed, so that the damage
// reaches the table readers. The metadata is then opened read-only and
// walked, the volume information and its streams read, the descriptors
// looked up, the attribute tables opened and read. Damage must answer a status; the pristine pages are put
// back after each input.
//
// A patch: u8 root (mod 9: the checkpoint's references, then the volume
// information, security and directory tables' roots), u16 offset within the root page, u8 length,
// then the bytes.
#include <cstring>
#include <map>
#include <vector>
#include "api/byteorder.h"
#include "core/memmgr.h"
#include "fslib/crc.h"
#include "fslib/fsutil.h"
#include "fslib/refs1cursor.h"
#include "fslib/refs1format.h"
#include "fslib/refs1metadata.h"
#include "fslib/refs1rowstream.h"
#include "fslib/refs1security.h"
#include "fslib/refs1volinfo.h"
#include "fslib/refs1superblock.h"
#include "fslib/upcase.h"
#include "fuzzinput.h"

namespace {

using namespace VORN;

constexpr uint64_t kBlocks = 4096;
constexpr uint8_t kGuid[16] = {0x52, 0x65, 0x46, 0x53, 1, 1};

struct Volume {
    Volume() : upcase(kUpcaseFlatSize), disk(std::vector<uint8_t>(kBlocks * REFS1_PAGE_BYTES, 0)) {
        BuildUpcaseTable(upcase.data());
        CmsVolume1 volume(&mm, upcase.data());
        CmsTrCtx1 ctx(&volume);
        CmsFormatGeometry1 g{};
        g.bytesPerSector = 512;
        g.volumeBytes = kBlocks * REFS1_PAGE_BYTES;
        g.blockCount = kBlocks;
        std::memcpy(g.guid, kGuid, sizeof(kGuid));
        const uint16_t label[] = {'f', 'u', 'z', 'z'};
        ok = RefsFormatSlots1(kBlocks, g.slots) == api::OK &&
             RefsWriteVolume1(&mm, &disk, nullptr, nullptr, g, label, 4, nullptr) == api::OK;
        if (!ok) return;
        CmsMetadata1 md(&mm, &disk, nullptr);
        ok = Mount(md, &ctx, false) == api::OK;
        for (uint64_t n = 0x700; ok && n < 0x740; ++n) {
            uint8_t id[16]{}, value[32]{};
            api::PutLe64(id + 8, n);
            api::PutLe64(value, n);
            api::PutLe32(value + 12, 16);
            ok = md.Objects()->InsertObject(&ctx, id, value, sizeof(value)) == api::OK && ctx.Commit(false) == api::OK;
        }
        ok = ok && AddDescriptors(md, &ctx) && AddDirectory(md, &ctx) && md.WriteCheckpoint(&ctx) == api::OK;
        md.Close(&ctx);
        if (!ok) return;
        CmsSuperblock1 sb{};
        CmsMetadata1 probe(&mm, &disk, nullptr);
        CmsCheckpointView1 view{};
        ok = probe.Prepare() == api::OK &&
             RefsReadSuperblock1(&mm, &disk, kBlocks, true, 0, nullptr, &sb) == api::OK &&
             RefsChooseCheckpoint1(&probe.Checkpoints(), &disk, sb.slots, 0, &view) == api::OK;
        if (!ok) return;
        checkpoint = sb.slots[probe.Checkpoints().Current()];
        const uint8_t* page = Page(checkpoint);
        for (uint32_t i = 0; i < REFS1_CKPT_ROOTS; ++i) {
            refAt[i] = api::GetLe32(page + REFS1_CKPT_REF_OFFSETS + 4 * i);
            roots[i] = api::GetLe64(page + refAt[i]);
        }
        // The volume information and security tables' roots, named by their
        // object rows.
        ok = probe.Open(&ctx, kBlocks, true, view) == api::OK;
        for (const uint32_t r : {kInfo, kSecurity, kDirectory}) {
            uint8_t value[64];
            uint32_t length = sizeof(value);
            ok = ok && probe.Objects()->ReadObject(&ctx, kObjectOf[r - kInfo], value, &length) == api::OK &&
                 length >= 24;
            if (ok) roots[r] = api::GetLe64(value);
        }
        probe.Close(&ctx);
        if (!ok) return;
        Save(checkpoint);
        for (uint64_t r : roots) Save(r);
    }
    // The built-in descriptors and variants of them, a few sharing a hash.
    bool AddDescriptors(CmsMetadata1& md, CmsTrCtx1* ctx) {
        CmsBPlusTable1* t = nullptr;
        if (md.OpenSchemaTable(ctx, REFS1_SECURITY_OBJECT, REFS1_SECURITY_SCHEMA, true, &t) != api::OK) return false;
        bool done = true;
        {
            CRefsSecurity1 security(&mm, nullptr);
            security.Attach(t, false);
            for (uint32_t i = 0; done && i < 6; ++i) {
                uint32_t n = 0;
                const uint8_t* builtin = i % 2 ? RefsMetadataDescriptor(&n) : RefsRootDescriptor(&n);
                std::vector<uint8_t> d(builtin, builtin + n);
                d[n - 1] ^= uint8_t(i / 2);
                RefsSecurityEntry* e = nullptr;
                done = security.GetSecurityForDescriptor(ctx, d.data(), n, &e) == api::OK;
                security.Release(e);
            }
            security.Attach(nullptr, true);
        }
        done = done && ctx->Commit(false) == api::OK && md.WriteBackObject(ctx, t) == api::OK;
        md.Cache().DropPages(t, true);
        t->Release();
        return done;
    }
    // A directory table: its self row and two name rows, each holding an
    // attribute table of a few rows.
    bool AddDirectory(CmsMetadata1& md, CmsTrCtx1* ctx) {
        CmsBPlusTable1* dir = nullptr;
        if (md.OpenSchemaTable(ctx, kDirectoryObject, kDirectorySchema, true, &dir) != api::OK) return false;
        bool done = true;
        for (uint32_t i = 0; done && i < kEntries; ++i) {
            CmsBPlusTable1* attrs = nullptr;
            const std::vector<uint8_t> key = EntryKey(i);
            done = md.OpenEmbeddedTable(ctx, dir, key.data(), uint32_t(key.size()), false, false, &attrs) == api::OK;
            for (uint16_t kind = 0x38; done && kind < 0x98; kind += 0x20) {
                uint8_t k[4]{}, value[64]{};
                api::PutLe16(k, kind);
                std::memset(value, kind, sizeof(value));
                done = attrs->InsertRow(ctx, {4, k, sizeof(value), value}, 50, 0) == api::OK;
            }
            done = done && ctx->Commit(false) == api::OK;
            if (attrs) {
                md.Cache().DropPages(attrs, true);
                attrs->Release();
            }
        }
        done = done && md.WriteBackObject(ctx, dir) == api::OK;
        dir->ForgetGroup();
        md.Cache().DropPages(dir, true);
        dir->Release();
        return done;
    }
    // The self row {0x10, 0}, then {0x30, 1, name} rows.
    static std::vector<uint8_t> EntryKey(uint32_t i) {
        std::vector<uint8_t> k(4);
        api::PutLe16(k.data(), i ? 0x30 : 0x10);
        api::PutLe16(k.data() + 2, i ? 1 : 0);
        for (uint32_t c = 0; c < i; ++c) k.insert(k.end(), {uint8_t('a' + c), 0});
        return k;
    }
    // The superblock, the newest checkpoint, the metadata opened from it.
    api::status_t Mount(CmsMetadata1& md, CmsTrCtx1* ctx, bool readOnly) {
        CmsSuperblock1 sb{};
        CmsCheckpointView1 view{};
        if (api::status_t st = md.Prepare()) return st;
        if (api::status_t st = RefsReadSuperblock1(&mm, &disk, kBlocks, readOnly, 0, nullptr, &sb)) return st;
        if (api::status_t st = RefsChooseCheckpoint1(&md.Checkpoints(), &disk, sb.slots, 0, &view)) return st;
        return md.Open(ctx, kBlocks, readOnly, view);
    }
    uint8_t* Page(uint64_t block) { return disk.Bytes().data() + block * REFS1_PAGE_BYTES; }
    void Save(uint64_t block) { pristine[block].assign(Page(block), Page(block) + REFS1_PAGE_BYTES); }
    void Restore() {
        for (auto& [block, bytes] : pristine) std::memcpy(Page(block), bytes.data(), REFS1_PAGE_BYTES);
    }

    core::TMemMgr mm{nullptr, 0};
    std::vector<uint16_t> upcase;
    fuzzsupport::MemDisk disk;
    std::map<uint64_t, std::vector<uint8_t>> pristine;
    uint64_t checkpoint = 0;
    static constexpr uint32_t kInfo = REFS1_CKPT_ROOTS, kSecurity = REFS1_CKPT_ROOTS + 1,
                              kDirectory = REFS1_CKPT_ROOTS + 2;
    static constexpr uint64_t kDirectoryObject = 0x600;
    static constexpr uint32_t kDirectorySchema = 0x130, kEntries = 3;
    static constexpr uint64_t kObjectOf[3] = {REFS1_VOLINFO_OBJECT, REFS1_SECURITY_OBJECT, kDirectoryObject};
    uint64_t roots[REFS1_CKPT_ROOTS + 3]{};
    uint32_t refAt[REFS1_CKPT_ROOTS]{};
    bool ok = false;
};

// Reads what the open tables hold; every answer is a status.
void Walk(api::IMemoryManager* mm, api::IDeviceRWBlock* device, CmsTrCtx1* ctx, CmsMetadata1& md) {
    for (uint64_t n = 0x6FF; n < 0x742; n += 7) {
        uint8_t value[64];
        uint32_t length = sizeof(value);
        if (md.Objects()->ReadObject(ctx, n, value, &length) == api::OK && length > sizeof(value)) __builtin_trap();
    }
    for (uint32_t i = 0; i < REFS1_VOLUME_ALLOCATORS; ++i) {
        bool used = false;
        (void)md.Allocator(i)->IsRangeUsed(ctx, {0, 64}, true, &used);
        CmsPageRange1 got{};
        (void)md.Allocator(i)->Allocate(ctx, &got, {0, 4}, 0x800, false, nullptr);
        ctx->Abort();
        ctx->Reset();
    }    // The volume information: record, label, and both streams read through.
    CmsBPlusTable1* info = nullptr;
    if (md.OpenSchemaTable(ctx, REFS1_VOLINFO_OBJECT, REFS1_VOLINFO_SCHEMA, false, &info) != api::OK) return;
    CmsVolumeRecord1 record{};
    uint16_t* label = nullptr;
    uint32_t units = 0;
    if (RefsLoadVolumeRows1(ctx, info, mm, &record, &label, &units) == api::OK && label) mm->Free(label);
    for (const uint64_t key : {REFS1_ROW_METADATA_STREAM, REFS1_ROW_UPCASE}) {
        CmsBPlusTable1* rows = nullptr;
        CmsStreamSizes1 sizes{};
        if (RefsOpenRowStream1(mm, ctx, *md.Schemas(), info, key, false, &rows, &sizes) != api::OK) continue;
        static uint8_t buffer[0x20000];
        uint64_t count = 0;
        CmsExtentTableSource1 source(ctx, rows);
        if (RefsReadStreamData1(&source, device, sizes, 0, buffer, sizeof(buffer), &count) == api::OK &&
            count > sizeof(buffer))
            __builtin_trap();
        md.Cache().DropPages(rows, true);
        rows->Release();
    }
    info->ForgetGroup();
    md.Cache().DropPages(info, true);
    info->Release();
    // The descriptors: by id, by bytes, row by row.
    CmsBPlusTable1* table = nullptr;
    if (md.OpenSchemaTable(ctx, REFS1_SECURITY_OBJECT, REFS1_SECURITY_SCHEMA, false, &table) != api::OK) return;
    {
        CRefsSecurity1 security(mm, nullptr);
        security.Attach(table, true);
        for (uint32_t i = 0; i < 2; ++i) {
            uint32_t n = 0;
            const uint8_t* d = i ? RefsMetadataDescriptor(&n) : RefsRootDescriptor(&n);
            const uint32_t hash = NtfsSecurityHash(d, n);
            for (uint32_t id = 0; id < 4; ++id) {
                RefsSecurityEntry* e = nullptr;
                if (security.ReadSecurityRow(ctx, hash, id, &e) == api::OK && (e->id != id || e->hash != hash))
                    __builtin_trap();
                security.Release(e);
                e = nullptr;
                (void)security.GetSecurityById(ctx, hash, id, &e);
                security.Release(e);
            }
            RefsSecurityEntry* e = nullptr;
            if (security.GetSecurityForDescriptor(ctx, d, n, &e) == api::OK && e->DescriptorLength() != n)
                __builtin_trap();
            security.Release(e);
        }
        security.Attach(nullptr, true);
    }
    table->ForgetGroup();
    md.Cache().DropPages(table, true);
    table->Release();
    // The attribute tables in the directory's rows, and one row that is not.
    CmsBPlusTable1* dir = nullptr;
    if (md.OpenSchemaTable(ctx, Volume::kDirectoryObject, Volume::kDirectorySchema, false, &dir) != api::OK) return;
    for (uint32_t i = 0; i <= Volume::kEntries; ++i) {
        const std::vector<uint8_t> key = Volume::EntryKey(i);
        CmsBPlusTable1* attrs = nullptr;
        if (md.OpenEmbeddedTable(ctx, dir, key.data(), uint32_t(key.size()), true, false, &attrs) != api::OK) continue;
        CmsMatchAllCursor1 cursor(mm);
        const uint8_t start[4]{};
        cursor.Retarget(ctx, attrs, {4, start}, nullptr);
        CmsRowBuffer out(mm);
        for (uint32_t n = 0; n < 64 && attrs->ReadNext(ctx, &cursor, REFS1_CURSOR_FORWARD, &out, 0) == api::OK; ++n)
            if (out.View().keyLength > REFS1_PAGE_BYTES || out.View().valueLength > REFS1_PAGE_BYTES) __builtin_trap();
        cursor.Retarget(ctx, nullptr, {}, nullptr);
        uint8_t* data = nullptr;
        uint32_t length = 0;
        CmsNodeRef1 ref{};
        if (attrs->ReadRootData(ctx, false, &data, &length, &ref, 0) == api::OK)
            attrs->ReleaseNodeRef(ctx, &ref, false);
        md.Cache().DropPages(attrs, true);
        attrs->Release();
    }
    dir->ForgetGroup();
    md.Cache().DropPages(dir, true);
    dir->Release();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Volume v;
    if (!v.ok) __builtin_trap();
    bool touched[REFS1_CKPT_ROOTS + 3]{};
    for (size_t i = 0; i + 4 <= size;) {
        const uint32_t root = data[i] % (REFS1_CKPT_ROOTS + 3);
        const uint32_t offset = api::GetLe16(data + i + 1) % REFS1_PAGE_BYTES;
        const uint32_t length = data[i + 3];
        i += 4;
        uint8_t* page = v.Page(v.roots[root]);
        for (uint32_t k = 0; k < length && i < size && offset + k < REFS1_PAGE_BYTES; ++k, ++i) page[offset + k] = data[i];
        touched[root] = true;
    }
    for (const uint32_t r : {Volume::kInfo, Volume::kSecurity, Volume::kDirectory}) {
        if (!touched[r]) continue;
        // Its checksum lives in its object row, in the object table's root.
        const auto& was = v.pristine[v.roots[r]];
        const uint64_t oldSum = Crc64(was.data(), REFS1_PAGE_BYTES);
        const uint64_t newSum = Crc64(v.Page(v.roots[r]), REFS1_PAGE_BYTES);
        uint8_t* objects = v.Page(v.roots[REFS1_REF_OBJECTS]);
        for (uint32_t at = 0; at + 8 <= REFS1_PAGE_BYTES; ++at)
            if (api::GetLe64(objects + at) == oldSum) {
                api::PutLe64(objects + at, newSum);
                touched[REFS1_REF_OBJECTS] = true;
            }
    }
    uint8_t* ckpt = v.Page(v.checkpoint);
    for (uint32_t r = 0; r < REFS1_CKPT_ROOTS; ++r)
        if (touched[r]) api::PutLe64(ckpt + v.refAt[r] + 16, Crc64(v.Page(v.roots[r]), REFS1_PAGE_BYTES));
    (void)RefsSealPage1(ckpt, REFS1_PAGE_BYTES, v.checkpoint, api::GetLe32(ckpt + REFS1_CKPT_SELF_AREA),
                        api::GetLe32(ckpt + REFS1_CKPT_SELF_AREA + 4), false, 2);
    {
        CmsVolume1 volume(&v.mm, v.upcase.data());
        CmsTrCtx1 ctx(&volume);
        CmsMetadata1 md(&v.mm, &v.disk, nullptr);
        CmsSuperblock1 sb{};
        CmsCheckpointView1 view{};
        if (md.Prepare() == api::OK && RefsReadSuperblock1(&v.mm, &v.disk, kBlocks, true, 0, nullptr, &sb) == api::OK &&
            RefsChooseCheckpoint1(&md.Checkpoints(), &v.disk, sb.slots, 0, &view) == api::OK &&
            md.Open(&ctx, kBlocks, true, view) == api::OK)
            Walk(&v.mm, &v.disk, &ctx, md);
        md.Close(&ctx);
    }
    v.Restore();
    return 0;
}

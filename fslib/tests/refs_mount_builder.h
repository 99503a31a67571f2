// A small mountable ReFS v3 volume for the mount tests and the mount's fuzz
// target: the boot sector, the superblocks, a global allocator whose table
// is a root of the checkpoint, the object table's two copies with their
// companion, the schema table's two copies holding one description and an
// empty reference-count table, under two checkpoints. (A stand-in for the
// formatter's volume: no container table or metadata tables.)
#pragma once
#include <cstdint>
#include <cstring>
#include <vector>
#include "api/byteorder.h"
#include "fslib/refs1format.h"
#include "fslib/refs3format.h"
#include "fslib/refsbplus.h"
#include "fslib/refsfailover.h"
#include "fslib/refsglobal.h"
#include "fslib/refsnodecache.h"
#include "fslib/refsobjecttable.h"
#include "fslib/refsplainrows.h"
#include "fslib/refsrangetable.h"
#include "fslib/refsrefcount.h"
#include "fslib/refsregion.h"
#include "fslib/refsschema.h"
#include "fslib/refstrctx.h"
#include "fslib/refsvolnodehost.h"
#include "fslib/refsvolume.h"

namespace refstest {

inline constexpr uint64_t kMountSerial = 0x1122334455667788ull;
// The description the volume's schema table holds beyond the built-in ones.
inline constexpr uint32_t kDiskSchema = 0x9990;

struct MountBuilt {
    uint64_t clusters = 0;              // N
    uint64_t freeClusters = 0;          // the global allocator's free count
    uint64_t globalRoot = 0;            // first cluster of its table's root
    uint64_t objectRoots[2] = {};       // first clusters of the object table copies' roots
    uint64_t schemaRoots[2] = {};       // and of the schema table's
    uint64_t refCountRoot = 0;          // the reference-count table's root as made
    uint64_t slots[2] = {};             // the checkpoint slots
    uint64_t generation = 0;
};

// Lays the volume on `device` (writable, all zeros). Answers the first
// failure.
inline api::status_t BuildMountVolume(api::IMemoryManager* mm, api::IDeviceRWBlock* device, uint32_t clusterBytes,
                                      MountBuilt* out) {
    using namespace VORN;
    RefsFormatOptions options{};
    options.serial = kMountSerial;
    options.serialLength = 8;
    CmsFormatGeometry3 geometry{};
    if (api::status_t st = RefsPrepareFormat3(device, 512, clusterBytes, &options, nullptr, nullptr, nullptr, &geometry))
        return st;
    uint8_t boot[512];
    RefsBuildFormatBoot3(geometry, boot);
    const uint64_t zero = 0;
    if (api::status_t st = device->WriteBytes(&zero, boot, sizeof(boot), 0)) return st;

    auto* v = static_cast<CFileSystemRefs*>(CreateRefs3FileSystem(mm, nullptr, nullptr, nullptr));
    if (!v) return api::ERR_NOMEMORY;
    struct Gone {
        CFileSystemRefs* v;
        ~Gone() { v->Destroy(); }
    } gone{v};
    const uint8_t guid[16] = {0x31, 0x19, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13};
    if (api::status_t st = v->Attach(device)) return st;
    if (api::status_t st = v->WriteFormatSuperblocks(guid)) return st;
    if (api::status_t st = v->LayFreshCheckpoint()) return st;
    CmsVolumeIo* io = v->Io();
    const uint32_t n = v->Geometry().clustersPerNode;
    const uint8_t method = v->Geometry().checksumSet;
    out->clusters = v->ClusterCount();

    CmsNodeCache cache(io);
    if (api::status_t st = cache.Init()) return st;
    CmsSchemaTable schemas(mm, io);
    {
        CmsTransactionCore core(mm, io);
        if (api::status_t st = schemas.Load(&core)) return st;
        schemas.AddBuiltins(&core);
    }
    io->schemas = &schemas;
    struct Unhook {
        CmsVolumeIo* io;
        ~Unhook() { io->schemas = nullptr; }
    } unhook{io};
    CmsTrCtx tr(mm, io, &cache);
    RefsAllocVolume av;
    av.clusters = out->clusters;
    CmsRangeTable candidates(mm, CmsRangeTable::kLinear);
    av.mergeCandidates = &candidates;
    CmsCopyPolicy policy{REFS_VOLUME_MAY_DROP, false};
    CmsSpaceReserve space;

    auto* g = CmsReferenced::New<CmsGlobalAllocator>(mm, &av, uint32_t(0x4000000u >> io->clusterShift), 1u);
    if (!g) return api::ERR_NOMEMORY;
    CmsVolumeNodeHost host(g, nullptr, out->clusters, n, 0);
    CmsBPlusTable* gt = nullptr;
    CmsObjectTable objects(mm, &space, &io->checksum, n);
    api::status_t st = api::OK;
    RefsRange fresh[REFS_FRESH_RUNS];
    v->FreshRuns(fresh);
    // The allocator's own root: the first node past the new volume's tables.
    out->globalRoot = fresh[1].start + fresh[1].length;
    const CmsStoreTables store{mm, io, &cache, &host, &schemas, &policy, g, method};
    {
        uint64_t addresses[4] = {};
        for (uint32_t c = 0; c < n && c < 4; ++c) addresses[c] = out->globalRoot + c;
        uint8_t blank[REFS_ROOT_REFERENCE_MAX];
        st = RefsBlankRootReference(&io->checksum, method, addresses, n, blank);
        if (!st) {
            gt = RefsCreateWithCowRoot(store, schemas.Find(REFS_ALLOCATOR_REGION_SCHEMA), blank, REFS_ROOT_REFERENCE_MAX);
            if (!gt) st = api::ERR_NOMEMORY;
        }
        const uint64_t identity[2] = {0, REFS_ROOT_GLOBAL_ALLOCATOR};
        if (!st) st = gt->Open(&tr, nullptr, reinterpret_cast<const uint8_t*>(identity), 0);
        if (!st) st = g->Open(&tr, gt, REFS_GLOBAL_ALLOCATOR_ID, true);
        if (!st) {
            // The header's room in the root, then the whole volume as one region.
            const uint8_t header[REFS_ALLOC_HEADER_BYTES] = {};
            st = gt->WriteRootData(&tr, header, REFS_ALLOC_HEADER_BYTES, 0);
        }
    }
    if (!st) {
        g->SetCacheInUse(false);
        st = g->CreateRegion(&tr, {0, out->clusters}, REFS_REGION_NO_BITMAP, 0, nullptr);
        g->SetCacheInUse(true);
    }
    // The first tables' run holds nothing here (the allocator's root lies
    // past it): only the places the volume uses are marked.
    uint64_t marked = 0;
    for (const RefsRange& r : fresh)
        if (!st && &r != &fresh[1]) st = g->MarkRange(&tr, r, true, true, &marked);
    if (!st) st = g->MarkRange(&tr, {out->globalRoot, n}, true, true, &marked);
    if (!st) st = tr.Commit();
    const uint64_t ids[2] = {REFS_OBJECT_COPY_ID, REFS_OBJECT_COPY_ID};
    const uint8_t* none[2] = {nullptr, nullptr};
    const uint32_t noLengths[2] = {0, 0};
    if (!st) st = objects.Open(&tr, store, 0, none, noLengths, ids);
    if (!st) st = objects.OpenSecondary(&tr, store, 0, nullptr, 0, REFS_OBJECT_COMPANION_ID);
    // A table whose root is a fresh node of its own, opened as object id;
    // first is the root's first cluster.
    auto newRootTable = [&](const uint8_t* schema, uint64_t id, CmsBPlusTable** table, uint64_t* first) {
        RefsNodeRun runs[3] = {};
        uint32_t count = 0;
        api::status_t s = host.AllocateRuns(&tr, nullptr, runs, &count);
        uint64_t addresses[4] = {};
        uint32_t a = 0;
        for (uint32_t r = 0; r < count; ++r)
            for (uint64_t c = 0; c < runs[r].count && a < 4; ++c) addresses[a++] = runs[r].start + c;
        uint8_t blank[REFS_ROOT_REFERENCE_MAX];
        if (!s) s = RefsBlankRootReference(&io->checksum, method, addresses, n, blank);
        if (!s) {
            *table = RefsCreateWithCowRoot(store, schema, blank, REFS_ROOT_REFERENCE_MAX);
            if (!*table) s = api::ERR_NOMEMORY;
        }
        const uint64_t identity[2] = {0, id};
        if (!s) s = (*table)->Open(&tr, nullptr, reinterpret_cast<const uint8_t*>(identity), 0);
        if (first) *first = addresses[0];
        return s;
    };
    // The schema table: each copy's root a node of its own, one row.
    CmsBPlusTable* schemaCopies[2] = {};
    for (uint32_t i = 0; i < 2 && !st; ++i) {
        st = newRootTable(schemas.Find(REFS_SCHEMA_OF_SCHEMAS), REFS_SCHEMA_TABLE_IDS[i], &schemaCopies[i], nullptr);
        uint8_t key[4];
        api::PutLe32(key, kDiskSchema);
        const uint8_t* record = schemas.Find(0x110);
        if (!st && !record) st = api::ERR_INVALIDARG;
        if (!st) st = RefsInsertPlain(schemaCopies[i], &tr, {4, key, REFS_SCHEMA_RECORD_BYTES, record}, 0);
        if (!st) st = v->SetRootTable(i ? REFS_ROOT_SCHEMAS_COPY : REFS_ROOT_SCHEMAS, schemaCopies[i]);
    }
    // The reference-count table, empty.
    CmsBPlusTable* counts = nullptr;
    if (!st) {
        uint64_t first = 0;
        st = newRootTable(schemas.Find(REFS_REFCOUNT_SCHEMA), REFS_REFCOUNT_OBJECT_ID, &counts, &first);
        if (!st) st = v->SetRootTable(REFS_ROOT_REFCOUNTS, counts);
        if (!st) out->refCountRoot = first;
    }
    auto* failover = st ? nullptr : static_cast<CmsFailoverBPlusTable*>(objects.Table());
    if (!st) st = v->SetRootTable(REFS_ROOT_OBJECTS, static_cast<CmsBPlusTable*>(failover->First()));
    if (!st) st = v->SetRootTable(REFS_ROOT_OBJECTS_COPY, static_cast<CmsBPlusTable*>(failover->Second()));
    if (!st) st = v->SetRootTable(REFS_ROOT_OBJECTS_COMPANION, static_cast<CmsBPlusTable*>(objects.Secondary()));
    if (!st && gt) st = v->SetRootTable(REFS_ROOT_GLOBAL_ALLOCATOR, gt);
    if (!st) st = g->Flush(&tr);
    if (!st) st = g->SaveHeader(&tr);
    if (!st) st = tr.Commit();
    if (!st) st = v->RequestCheckpoint(&tr, REFS_CHECKPOINT_WRITE);
    // A second checkpoint: its writing gives back what the first moved, and
    // both slots then hold the volume.
    if (!st) st = g->Flush(&tr);
    if (!st) st = g->SaveHeader(&tr);
    if (!st) st = tr.Commit();
    if (!st) st = v->RequestCheckpoint(&tr, REFS_CHECKPOINT_WRITE);
    if (!st) {
        out->freeClusters = g->Header().Free();
        out->generation = v->Generation();
        for (uint32_t s = 0; s < 2; ++s) out->slots[s] = v->Slot(s).cluster;
        const uint8_t* block = v->CheckpointBlock();
        out->objectRoots[0] = api::GetLe64(block, api::GetLe32(block, 148 + 4 * REFS_ROOT_OBJECTS));
        out->objectRoots[1] = api::GetLe64(block, api::GetLe32(block, 148 + 4 * REFS_ROOT_OBJECTS_COPY));
        out->schemaRoots[0] = api::GetLe64(block, api::GetLe32(block, 148 + 4 * REFS_ROOT_SCHEMAS));
        out->schemaRoots[1] = api::GetLe64(block, api::GetLe32(block, 148 + 4 * REFS_ROOT_SCHEMAS_COPY));
    }
    // A volume without containers: the fresh layout's references to the
    // container rows and the third allocator, never written here, leave both
    // slots.
    for (uint32_t s = 0; s < 2 && !st; ++s) {
        std::vector<uint8_t> slot(clusterBytes);
        const uint64_t at = out->slots[s] * clusterBytes;
        st = device->ReadBytes(&at, slot.data(), clusterBytes, 0);
        for (const uint32_t i : {REFS_ROOT_CONTAINERS, REFS_ROOT_CONTAINERS_COPY, REFS_ROOT_THIRD_ALLOCATOR}) {
            const uint32_t offset = api::GetLe32(slot.data(), 148 + 4 * i);
            if (!st && offset && offset + REFS_BLOCK_REFERENCE_BYTES <= clusterBytes)
                std::memset(slot.data() + offset, 0, REFS_BLOCK_REFERENCE_BYTES);
        }
        if (!st)
            st = v->ChecksumBlock(slot.data(), clusterBytes, out->slots[s], api::GetLe32(slot.data(), 88),
                                  api::GetLe32(slot.data(), 92), false);
        if (!st) st = device->WriteBytes(&at, slot.data(), clusterBytes, 0);
    }
    for (uint32_t i = 0; i < REFS_CHECKPOINT_ROOTS; ++i) (void)v->SetRootTable(i, nullptr);
    if (objects.Table()) objects.Table()->ReleaseCachedNodes(&tr);
    if (objects.Secondary()) objects.Secondary()->ReleaseCachedNodes(&tr);
    if (gt) gt->ReleaseCachedNodes(&tr);
    for (CmsBPlusTable* c : schemaCopies)
        if (c) c->ReleaseCachedNodes(&tr);
    if (counts) counts->ReleaseCachedNodes(&tr);
    (void)tr.End();
    if (counts) counts->Release();
    for (CmsBPlusTable* c : schemaCopies)
        if (c) c->Release();
    g->Release();
    if (gt) gt->Release();
    return st;
}

} // namespace refstest

// The ReFS v3 formatter's write-out: the object store of a new volume (the
// metadata band, the global allocator, the object table with its secondary
// table, the volume information table), two checkpoints naming their roots
// and the boot sector at both ends.
#include <algorithm>
#include <cstring>
#include <memory>
#include "api/byteorder.h"
#include "api/trace.h"
#include "fslib/refs3format.h"
#include "fslib/refsallocator.h"
#include "fslib/refsavltable.h"
#include "fslib/refsbplus.h"
#include "fslib/refsfailover.h"
#include "fslib/refsglobal.h"
#include "fslib/refsnodecache.h"
#include "fslib/refsplainrows.h"
#include "fslib/refsobjecttable.h"
#include "fslib/refsschema.h"
#include "fslib/refsstatus.h"
#include "fslib/refstrctx.h"
#include "fslib/refsvolnodehost.h"
#include "fslib/refsvolume.h"
#include "fslib/ustr.h"

namespace VORN {

namespace {

constexpr uint32_t kGlobalTableId = 0x21;
constexpr uint32_t kBandTableId = 0x22;
constexpr uint32_t kRootObjects = 0;
constexpr uint32_t kRootGlobal = 1;
constexpr uint32_t kRootSchemas = 3;
constexpr uint32_t kRootSecondary = 4;
constexpr uint32_t kRootSchemasCopy = 9;
constexpr uint64_t kSchemaIds[2] = {1, 6};
constexpr uint32_t kSchemaTableSchema = 0xE060;
constexpr uint32_t kRootObjectsCopy = 5;
constexpr uint64_t kObjectIds[2] = {2, 2};
constexpr uint64_t kSecondaryId = 3;
constexpr uint32_t kVolumeInfoSchema = 0x150;
constexpr uint64_t kVolumeInfoObject = 0x500;

template <class T>
struct Held {
    T* p = nullptr;
    ~Held() {
        if (p) p->Release();
    }
};

// Everything the new volume's tables live in while they are built; torn
// down in reverse order on every way out.
class FreshStore {
public:
    FreshStore(api::IMemoryManager* mm, CFileSystemRefs* fs)
        : m_mm(mm), m_fs(fs), m_io(fs->Io()), m_schemas(mm, fs->Io()), m_candidates(mm, CmsRangeTable::kLinear),
          m_bandCandidates(mm, CmsRangeTable::kLinear) {}
    ~FreshStore() {
        for (uint32_t i = 0; i < REFS_CHECKPOINT_ROOTS; ++i) (void)m_fs->SetRootTable(i, nullptr);
        if (m_tr) {
            for (CmsTable* t : {static_cast<CmsTable*>(m_info.p), static_cast<CmsTable*>(m_schemaTable.p), m_objects ? m_objects->Secondary() : nullptr,
                                m_objects ? m_objects->Table() : nullptr, static_cast<CmsTable*>(m_globalTable.p)})
                if (t) t->ReleaseCachedNodes(m_tr.get());
            for (uint32_t i = 0; i < m_listedCount; ++i) m_listed[i]->UnlistAll();
            (void)m_tr->End();
        }
        m_objects.reset();
        if (m_info.p) m_info.p->Release(), m_info.p = nullptr;
        if (m_schemaTable.p) m_schemaTable.p->Release(), m_schemaTable.p = nullptr;
        if (m_global.p) m_global.p->Release(), m_global.p = nullptr;
        if (m_globalTable.p) m_globalTable.p->Release(), m_globalTable.p = nullptr;
        if (m_band.p) m_band.p->Release(), m_band.p = nullptr;
        if (m_bandTable.p) m_bandTable.p->Release(), m_bandTable.p = nullptr;
        m_host.reset();
        m_tr.reset();
        m_cache.reset();
        m_io->schemas = nullptr;
    }

    api::status_t Build(const CmsFormatGeometry3& g, uint64_t created, const uint16_t* label, uint32_t units);
    api::status_t Checkpoints();
    uint64_t FreeClusters() const { return m_global.p ? m_global.p->Header().Free() : 0; }

private:
    api::status_t Schemas();
    api::status_t Allocators();
    api::status_t Objects();
    api::status_t SchemaTable();
    api::status_t VolumeInfo(const CmsFormatGeometry3& g, uint64_t created, const uint16_t* label, uint32_t units);
    CmsStoreTables Store() {
        return {m_mm, m_io, m_cache.get(), m_host.get(), &m_schemas, &m_policy, m_band.p, m_fs->Geometry().checksumSet};
    }
    void Listed(CmsBPlusTable* t) {
        if (t && m_listedCount < 8) m_listed[m_listedCount++] = t;
    }

    api::IMemoryManager* m_mm;
    CFileSystemRefs* m_fs;
    CmsVolumeIo* m_io;
    CmsSchemaTable m_schemas;
    std::unique_ptr<CmsNodeCache> m_cache;
    std::unique_ptr<CmsTrCtx> m_tr;
    CmsCopyPolicy m_policy{REFS_VOLUME_MAY_DROP, false};
    RefsAllocVolume m_av, m_bandAv;
    CmsRangeTable m_candidates, m_bandCandidates;
    Held<CmsAvlTable> m_bandTable;
    Held<CmsAllocatorBase> m_band;
    std::unique_ptr<CmsVolumeNodeHost> m_host;
    Held<CmsBPlusTable> m_globalTable;
    Held<CmsGlobalAllocator> m_global;
    std::unique_ptr<CmsObjectTable> m_objects;
    CmsSpaceReserve m_space;
    Held<CmsBPlusTable> m_info;
    Held<CmsFailoverBPlusTable> m_schemaTable;
    CmsBPlusTable* m_listed[8] = {};
    uint32_t m_listedCount = 0;
};

api::status_t FreshStore::Schemas() {
    CmsTransactionCore core(m_mm, m_io);
    if (api::status_t st = m_schemas.Load(&core)) return st;
    m_schemas.AddBuiltins(&core);
    m_io->schemas = &m_schemas;
    m_cache = std::make_unique<CmsNodeCache>(m_io);
    if (api::status_t st = m_cache->Init()) return st;
    m_tr = std::make_unique<CmsTrCtx>(m_mm, m_io, m_cache.get());
    return api::OK;
}

// The global allocator over the whole volume, holding the runs a new
// volume starts with and the metadata band; the band's own allocator hands
// out every node of the store's tables, so that writing the global
// allocator's rows back never changes what they say.
api::status_t FreshStore::Allocators() {
    const uint64_t n = m_fs->ClusterCount();
    const uint32_t perNode = m_fs->Geometry().clustersPerNode;
    const uint32_t shift = m_fs->ClusterShift();
    const uint32_t group = uint32_t{1} << (26 - shift);
    CmsTrCtx* tr = m_tr.get();

    m_bandAv.clusters = m_av.clusters = n;
    m_bandAv.mergeCandidates = &m_bandCandidates;
    m_av.mergeCandidates = &m_candidates;
    m_bandTable.p = CmsTable::New<CmsAvlTable>(m_mm, nullptr);
    m_band.p = CmsReferenced::New<CmsAllocatorBase>(m_mm, &m_bandAv, nullptr, true, false, group, perNode);
    if (!m_bandTable.p || !m_band.p) return api::ERR_NOMEMORY;
    if (api::status_t st = m_band.p->Open(tr, m_bandTable.p, kBandTableId, true)) return st;
    m_host = std::make_unique<CmsVolumeNodeHost>(m_band.p, nullptr, n, perNode, 0);

    // The band: a megabyte's worth of clusters times 40, and 64 more, in
    // whole nodes, first placed where the runs of a new volume leave room.
    RefsRange fresh[REFS_FRESH_RUNS];
    m_fs->FreshRuns(fresh);
    const uint64_t want = ((std::max<uint64_t>(uint64_t{1} << (20 - shift), 1) * 40 + 64) + perNode - 1) / perNode * perNode;
    RefsRange band[REFS_FRESH_RUNS + 1] = {};
    uint32_t bandRuns = 0;
    {
        uint64_t at = fresh[1].start + fresh[1].length, left = want;
        std::sort(std::begin(fresh), std::end(fresh), [](const RefsRange& a, const RefsRange& b) { return a.start < b.start; });
        for (const RefsRange& f : fresh) {
            if (!left) break;
            if (f.start + f.length <= at) continue;
            if (f.start > at) {
                const uint64_t take = std::min(left, (f.start - at) / perNode * perNode);
                if (take) band[bandRuns++] = {at, take}, left -= take;
            }
            at = std::max(at, f.start + f.length);
        }
        if (left) {
            if (at + left > n) return REFS_DISK_FULL;
            band[bandRuns++] = {at, left};
        }
    }
    m_band.p->SetCacheInUse(false);
    for (uint32_t i = 0; i < bandRuns; ++i)
        if (api::status_t st = m_band.p->CreateRegion(tr, band[i], REFS_REGION_BITMAP, 0, nullptr)) return st;
    m_band.p->SetCacheInUse(true);

    // The global allocator's table, its root in the band.
    uint8_t reference[REFS_ROOT_REFERENCE_MAX];
    const CmsStoreTables store = Store();
    if (api::status_t st = RefsAllocateRootReference(tr, store, 0, reference)) return st;
    const uint8_t* schema = m_schemas.Find(0xE010);
    if (!schema) return REFS_INVALID_PARAMETER;
    m_globalTable.p = RefsCreateWithCowRoot(store, schema, reference, REFS_ROOT_REFERENCE_MAX);
    if (!m_globalTable.p) return api::ERR_NOMEMORY;
    const uint64_t identity[2] = {0, kRootGlobal};
    if (api::status_t st = m_globalTable.p->OpenTable(tr, {false, identity, 0, nullptr, false})) return st;
    Listed(m_globalTable.p);
    m_global.p = CmsReferenced::New<CmsGlobalAllocator>(m_mm, &m_av, group, 1u);
    if (!m_global.p) return api::ERR_NOMEMORY;
    if (api::status_t st = m_global.p->Open(tr, m_globalTable.p, kGlobalTableId, true)) return st;
    m_global.p->SetCacheInUse(false);
    if (api::status_t st = m_global.p->CreateRegion(tr, {0, n}, REFS_REGION_NO_BITMAP, 0, nullptr)) return st;
    m_global.p->SetCacheInUse(true);
    uint64_t marked = 0;
    for (const RefsRange& f : fresh)
        if (api::status_t st = m_global.p->MarkRange(tr, f, true, true, &marked)) return st;
    for (uint32_t i = 0; i < bandRuns; ++i)
        if (api::status_t st = m_global.p->MarkRange(tr, band[i], true, true, &marked)) return st;
    return m_fs->SetRootTable(kRootGlobal, m_globalTable.p);
}

api::status_t FreshStore::Objects() {
    m_objects = std::make_unique<CmsObjectTable>(m_mm, &m_space, &m_io->checksum, m_fs->Geometry().clustersPerNode);
    const CmsStoreTables store = Store();
    const uint8_t* none[2] = {nullptr, nullptr};
    const uint32_t noLengths[2] = {0, 0};
    if (api::status_t st = m_objects->Open(m_tr.get(), store, 0, none, noLengths, kObjectIds)) return st;
    if (api::status_t st = m_objects->OpenSecondary(m_tr.get(), store, 0, nullptr, 0, kSecondaryId)) return st;
    auto* f = static_cast<CmsFailoverBPlusTable*>(m_objects->Table());
    auto* first = static_cast<CmsBPlusTable*>(f->First());
    auto* second = static_cast<CmsBPlusTable*>(f->Second());
    auto* secondary = static_cast<CmsBPlusTable*>(m_objects->Secondary());
    Listed(first);
    Listed(second);
    Listed(secondary);
    if (api::status_t st = m_fs->SetRootTable(kRootObjects, first)) return st;
    if (api::status_t st = m_fs->SetRootTable(kRootObjectsCopy, second)) return st;
    return m_fs->SetRootTable(kRootSecondary, secondary);
}

// The schema table over its two copies, a row for every description the
// volume's list holds: key the u32 id, value the record as filed.
api::status_t FreshStore::SchemaTable() {
    CmsTrCtx* tr = m_tr.get();
    const CmsStoreTables store = Store();
    const uint8_t* schema = m_schemas.Find(kSchemaTableSchema);
    if (!schema) return REFS_INVALID_PARAMETER;
    CmsBPlusTable* copies[2] = {};
    for (int i = 0; i < 2; ++i) {
        uint8_t reference[REFS_ROOT_REFERENCE_MAX];
        api::status_t st = RefsAllocateRootReference(tr, store, 0, reference);
        if (!st) {
            copies[i] = RefsCreateWithCowRoot(store, schema, reference, REFS_ROOT_REFERENCE_MAX);
            if (!copies[i]) st = api::ERR_NOMEMORY;
            else copies[i]->flags |= REFS_TABLE_SYSTEM_COPY;
        }
        if (st) {
            if (copies[0]) copies[0]->Release();
            return st;
        }
    }
    m_schemaTable.p = CmsTable::New<CmsFailoverBPlusTable>(m_mm, copies[0], copies[1], kSchemaIds[0], kSchemaIds[1],
                                                           &m_policy, 64u);
    if (!m_schemaTable.p) {
        copies[0]->Release();
        copies[1]->Release();
        return api::ERR_NOMEMORY;
    }
    if (api::status_t st = m_schemaTable.p->OpenCopies(tr, 0)) return st;
    Listed(copies[0]);
    Listed(copies[1]);
    for (uint32_t i = 0; i < m_schemas.Count(); ++i) {
        const CmsSchemaTable::Entry& e = m_schemas.At(i);
        if (!e.record) continue;
        uint8_t key[4];
        api::PutLe32(key, e.id);
        const uint32_t size = api::GetLe32(e.record);
        api::status_t st = RefsInsertPlain(m_schemaTable.p, tr, {4, key, size, e.record}, REFS_INSERT_OBJECT_ROW);
        if (st == REFS_KEY_EXISTS) st = api::OK;   // an id filed twice keeps its first row
        if (st) return st;
    }
    if (api::status_t st = m_fs->SetRootTable(kRootSchemas, copies[0])) return st;
    if (api::status_t st = m_fs->SetRootTable(kRootSchemasCopy, copies[1])) return st;
    return tr->Commit();
}

// The volume information table (object 0x500): its rows, its nodes written
// at once, and its root named by the object table.
api::status_t FreshStore::VolumeInfo(const CmsFormatGeometry3& g, uint64_t created, const uint16_t* label,
                                     uint32_t units) {
    CmsTrCtx* tr = m_tr.get();
    const CmsStoreTables store = Store();
    uint8_t reference[REFS_ROOT_REFERENCE_MAX];
    if (api::status_t st = RefsAllocateRootReference(tr, store, 0, reference)) return st;
    const uint8_t* schema = m_schemas.Find(kVolumeInfoSchema);
    if (!schema) return REFS_INVALID_PARAMETER;
    m_info.p = RefsCreateWithCowRoot(store, schema, reference, REFS_ROOT_REFERENCE_MAX);
    if (!m_info.p) return api::ERR_NOMEMORY;
    const uint64_t id[2] = {0, kVolumeInfoObject};
    if (api::status_t st = m_info.p->OpenTable(tr, {false, id, 0, nullptr, false})) return st;
    Listed(m_info.p);
    if (api::status_t st = RefsWriteNewVolumeInfo(tr, m_info.p, g, created, label, units)) return st;
    if (api::status_t st = tr->Commit()) return st;
    uint8_t written[REFS_ROOT_REFERENCE_MAX] = {};
    uint32_t length = 0, nodes = 0;
    if (api::status_t st = m_info.p->WriteDirtyNodes(tr, written, &length, &nodes)) return st;
    const uint64_t kept = 0;
    if (api::status_t st = m_objects->InsertRow(tr, id, written, length, &kept, nullptr, 0, nullptr)) return st;
    return tr->Commit();
}

api::status_t FreshStore::Build(const CmsFormatGeometry3& g, uint64_t created, const uint16_t* label,
                                uint32_t units) {
    if (api::status_t st = Schemas()) return st;
    api::status_t st = Allocators();
    if (!st) st = m_tr->Commit();
    if (!st) st = Objects();
    if (!st) st = m_tr->Commit();
    if (!st) st = SchemaTable();
    if (!st) st = VolumeInfo(g, created, label, units);
    if (st) (void)m_tr->End();
    return st;
}

// The global allocator's rows and header into its table, then a
// checkpoint into each slot: the second names the same roots, so that
// neither slot keeps anything of an older volume.
api::status_t FreshStore::Checkpoints() {
    CmsTrCtx* tr = m_tr.get();
    api::status_t st = m_global.p->Flush(tr);
    if (!st) st = m_global.p->SaveHeader(tr);
    if (!st) st = tr->Commit();
    if (!st) st = m_fs->RequestCheckpoint(tr, REFS_CHECKPOINT_WRITE | REFS_CHECKPOINT_TWICE);
    if (!st) st = tr->Commit();
    return st;
}

} // namespace

api::status_t RefsWriteVolume3(api::IMemoryManager* mm, api::IDeviceRWBlock* device, api::ITime* time,
                               api::ILog* log, const CmsFormatGeometry3& g, const uint16_t* label, uint32_t units,
                               uint64_t* freeClusters) {
    if (freeClusters) *freeClusters = 0;
    if (!mm || !device) return API_ERR(log, api::ERR_INVALIDARG);
    auto* fs = static_cast<CFileSystemRefs*>(CreateRefs3FileSystem(mm, nullptr, time, log));
    if (!fs) return API_ERR(log, api::ERR_NOMEMORY);
    struct Destroyer {
        void operator()(CFileSystemRefs* v) const { v->Destroy(); }
    };
    std::unique_ptr<CFileSystemRefs, Destroyer> volume(fs);
    api::status_t st = volume->AttachNew(device, g.bytesPerCluster, g.serial);
    if (!st) st = RefsClearFormatEnds3(device, log);
    if (!st) st = volume->WriteFormatSuperblocks(g.guid);
    if (!st) st = volume->LayFreshCheckpoint();
    uint64_t available = 0;
    if (!st) {
        FreshStore store(mm, volume.get());
        st = store.Build(g, time ? time->GetTime() : 0, label, units);
        if (!st) st = store.Checkpoints();
        available = store.FreeClusters();
    }
    if (st) return API_ERR(log, st);
    uint8_t boot[512];
    RefsBuildFormatBoot3(g, boot);
    if ((st = device->Flush())) return API_ERR(log, st);
    if ((st = RefsWriteFormatBoots3(device, boot, log))) return st;
    if ((st = device->Flush())) return API_ERR(log, st);
    if (freeClusters) *freeClusters = available;
    return api::OK;
}

api::status_t FormatRefs3(api::IMemoryManager* mm, api::IDeviceRWBlock* device, api::IStringManager* sm,
                          api::ITime* time, api::IMessage* sink, api::ILog* log, uint16_t sectorSize,
                          uint32_t clusterSize, uint8_t labelEncoding, const void* label, uint64_t labelLength,
                          const RefsFormatOptions* options) {
    if (!device || !options || !mm) return API_ERR(log, api::ERR_INVALIDARG);
    CUStr name(mm);
    if (label && labelLength)
        if (api::status_t st = name.Assign(labelEncoding, label, static_cast<int64_t>(labelLength), sm, false))
            return API_ERR(log, st);
    // Refused before the device is touched: a label the row cannot hold
    // would otherwise fail the format half-way, the old volume gone.
    if (name.GetLength() > REFS_LABEL_MAX_BYTES / 2) return API_ERR(log, api::ERR_INVALIDARG);
    CmsFormatGeometry3 g{};
    if (api::status_t st = RefsPrepareFormat3(device, sectorSize, clusterSize, options, time, sink, log, &g))
        return st;
    uint64_t freeClusters = 0;
    if (api::status_t st = RefsWriteVolume3(mm, device, time, log, g, name.GetLength() ? name.GetBuffer() : nullptr,
                                            name.GetLength(), &freeClusters))
        return st;
    RefsPrintFormatSummary3(sink, g, freeClusters);
    return api::OK;
}

} // namespace VORN

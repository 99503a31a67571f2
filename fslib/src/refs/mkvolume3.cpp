// The ReFS v3 formatter's write-out: the object store of a new volume (its
// allocators and metadata band, the log area, the container table, the
// object and schema tables, the reference-count table, the volume
// information and logfile information tables), checkpoints naming their
// roots and the boot sector at both ends.
#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <set>
#include <vector>
#include "api/byteorder.h"
#include "api/trace.h"
#include "fslib/refs3format.h"
#include "fslib/refsallocator.h"
#include "fslib/refsavltable.h"
#include "fslib/refsbplus.h"
#include "fslib/refscontainer.h"
#include "fslib/refsfailover.h"
#include "fslib/refsglobal.h"
#include "fslib/refslog.h"
#include "fslib/refsmeta.h"
#include "fslib/refsnodecache.h"
#include "fslib/refsobjecttable.h"
#include "fslib/refsplainrows.h"
#include "fslib/refsrefcount.h"
#include "fslib/refsschema.h"
#include "fslib/refsstatus.h"
#include "fslib/refstrctx.h"
#include "fslib/refsvolnodehost.h"
#include "fslib/refsvolume.h"
#include "fslib/upcase.h"
#include "fslib/ustr.h"

namespace VORN {

namespace {

// Checkpoint roots.
constexpr uint32_t kRootObjects = 0;
constexpr uint32_t kRootGlobal = 1;
constexpr uint32_t kRootSecond = 2;
constexpr uint32_t kRootSchemas = 3;
constexpr uint32_t kRootSecondary = 4;
constexpr uint32_t kRootObjectsCopy = 5;
constexpr uint32_t kRootRefCounts = 6;
constexpr uint32_t kRootContainers = 7;
constexpr uint32_t kRootContainersCopy = 8;
constexpr uint32_t kRootSchemasCopy = 9;
constexpr uint32_t kRootContainerCompanion = 10;
constexpr uint32_t kRootKeyMap = 11;
constexpr uint32_t kRootThird = 12;
// Object ids and schemas.
constexpr uint64_t kObjectIds[2] = {2, 2};
constexpr uint64_t kSecondaryId = 3;
constexpr uint64_t kSchemaIds[2] = {1, 6};
constexpr uint64_t kRefCountId = 5;
constexpr uint64_t kContainerIds[2] = {11, 12};
constexpr uint64_t kContainerCompanionId = 14;
constexpr uint64_t kVolumeInfoIds[2] = {0x500, 0x501};
constexpr uint64_t kUpcaseIds[2] = {8, 7};
constexpr uint64_t kLogfileIds[2] = {10, 9};
constexpr uint64_t kAuxKeysId = 13;
constexpr uint64_t kKeyMapId = 15;
constexpr uint32_t kAllocatorSchema = 0xE010;
constexpr uint32_t kSchemaTableSchema = 0xE060;
constexpr uint32_t kContainerSchema = 0xE0C0;
constexpr uint32_t kContainerCompanionSchema = 0xE100;
constexpr uint32_t kSmallTableSchema = 0xE090;
constexpr uint32_t kVolumeInfoSchema = 0x150;
constexpr uint32_t kAuxKeysSchema = 0xE0D0;
constexpr uint32_t kKeyMapSchema = 0xE080;
// Allocator table ids.
constexpr uint32_t kSecondTableId = 0x20;
constexpr uint32_t kGlobalTableId = 0x21;
constexpr uint32_t kThirdTableId = 0x22;
constexpr uint32_t kBandTableId = 0x23;
constexpr uint32_t kKeyMapTableId = 0x24;

template <class T>
struct Held {
    T* p = nullptr;
    Held() = default;
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    ~Held() { Drop(); }
    void Drop() {
        if (p) p->Release();
        p = nullptr;
    }
};

// A duplicated table: the failover table and its two copies (not owned:
// the failover table holds them).
struct Duplicated {
    Held<CmsFailoverBPlusTable> table;
    CmsBPlusTable* copies[2] = {};
};

// Everything the new volume's tables live in while they are built; torn
// down on every way out.
class FreshStore {
public:
    FreshStore(api::IMemoryManager* mm, CFileSystemRefs* fs, api::ITime* time)
        : m_mm(mm), m_fs(fs), m_time(time), m_io(fs->Io()), m_schemas(mm, fs->Io()),
          m_candidates(mm, CmsRangeTable::kLinear), m_bandCandidates(mm, CmsRangeTable::kLinear),
          m_keyMapCandidates(mm, CmsRangeTable::kLinear) {}
    ~FreshStore();
    FreshStore(const FreshStore&) = delete;
    FreshStore& operator=(const FreshStore&) = delete;

    api::status_t Build(const CmsFormatGeometry3& g, uint64_t created, const uint16_t* label, uint32_t units);
    api::status_t Checkpoints();
    api::status_t SettleThird();
    uint64_t FreeClusters() const { return m_global.p ? m_global.p->Header().Free() : 0; }

private:
    api::status_t Schemas();
    api::status_t Allocators();
    api::status_t LogArea();
    api::status_t Containers();
    api::status_t OwnAllocators();
    api::status_t Objects();
    api::status_t SchemaTable();
    api::status_t RegisteredTables(const CmsFormatGeometry3& g, uint64_t created, const uint16_t* label,
                                   uint32_t units);
    // A new table of the schema: its nodes named through the containers
    // and placed by the global allocator, or (the tables the container
    // translation rests on) at disk clusters of the band.
    api::status_t NewTable(uint32_t schemaId, const uint64_t identity[2], bool named, Held<CmsBPlusTable>* out);
    api::status_t NewDuplicated(uint32_t schemaId, const uint64_t ids[2], bool named, Duplicated* out);
    // Both copies written and named by the object table under their ids.
    api::status_t Register(Duplicated* d, const uint64_t ids[2]);
    // A run of whole nodes the global allocator holds free, from the first
    // cluster past the band on, taken.
    api::status_t TakeFromGlobal(uint64_t clusters, RefsRange* out);
    CmsStoreTables Store(bool named) {
        if (named)
            return {m_mm, m_io, m_cache.get(), m_named.get(), &m_schemas, &m_policy, m_global.p,
                    m_fs->Geometry().checksumSet};
        return {m_mm, m_io, m_cache.get(), m_host.get(), &m_schemas, &m_policy, m_band.p, m_fs->Geometry().checksumSet};
    }
    void Listed(CmsTable* t) {
        if (t && m_listedCount < kListed) m_listed[m_listedCount++] = t;
    }

    static constexpr uint32_t kListed = 24;
    api::IMemoryManager* m_mm;
    CFileSystemRefs* m_fs;
    api::ITime* m_time;
    CmsVolumeIo* m_io;
    CmsSchemaTable m_schemas;
    std::unique_ptr<CmsNodeCache> m_cache;
    std::unique_ptr<CmsTrCtx> m_tr;
    CmsCopyPolicy m_policy{REFS_VOLUME_MAY_DROP, false};
    RefsAllocVolume m_av, m_bandAv, m_keyMapAv;
    CmsRangeTable m_candidates, m_bandCandidates, m_keyMapCandidates;
    Held<CmsAvlTable> m_bandTable;
    Held<CmsAllocatorBase> m_band;
    std::unique_ptr<CmsVolumeNodeHost> m_host, m_named;
    Held<CmsBPlusTable> m_globalTable;
    Held<CmsGlobalAllocator> m_global;
    RefsRange m_bandRuns[REFS_FRESH_RUNS + 1] = {};
    uint32_t m_bandRunCount = 0;
    uint64_t m_globalHint = 0;
    RefsLogfileInfo m_log{};
    RefsContainerVolume m_cv;
    Duplicated m_containerRows;
    Held<CmsContainerTable> m_containers;
    Held<CmsBPlusTable> m_containerCompanion, m_refCounts, m_thirdTable, m_secondTable, m_keyMapTable, m_auxKeys;
    Held<CmsAllocatorBase> m_keyMap;
    Held<CmsAllocatorBase> m_third, m_second;
    std::unique_ptr<CmsObjectTable> m_objects;
    CmsSpaceReserve m_space;
    Duplicated m_schemaTable, m_info, m_upcase, m_logfile;
    CmsTable* m_listed[kListed] = {};
    uint32_t m_listedCount = 0;
};

FreshStore::~FreshStore() {
    for (uint32_t i = 0; i < REFS_CHECKPOINT_ROOTS; ++i) (void)m_fs->SetRootTable(i, nullptr);
    if (m_tr) {
        if (m_containers.p) m_containers.p->ReleaseContents(m_tr.get());
        for (uint32_t i = 0; i < m_listedCount; ++i) m_listed[i]->ReleaseCachedNodes(m_tr.get());
        for (uint32_t i = 0; i < m_listedCount; ++i)
            if (!(m_listed[i]->flags & REFS_TABLE_IN_MEMORY) && m_listed[i]->GetComposite())
                static_cast<CmsBPlusTable*>(m_listed[i])->UnlistAll();
        (void)m_tr->End();
    }
    m_objects.reset();
    m_containers.Drop();
    m_containerRows.table.Drop();
    for (Duplicated* d : {&m_schemaTable, &m_info, &m_upcase, &m_logfile}) d->table.Drop();
    m_second.Drop();
    m_third.Drop();
    m_keyMap.Drop();
    for (Held<CmsBPlusTable>* t : {&m_containerCompanion, &m_refCounts, &m_thirdTable, &m_secondTable,
                                   &m_keyMapTable, &m_auxKeys})
        t->Drop();
    m_global.Drop();
    m_globalTable.Drop();
    m_band.Drop();
    m_bandTable.Drop();
    m_named.reset();
    m_host.reset();
    m_tr.reset();
    m_cache.reset();
    m_io->schemas = nullptr;
}

api::status_t FreshStore::Schemas() {
    CmsTransactionCore core(m_mm, m_io);
    if (api::status_t st = m_schemas.Load(&core)) return st;
    const uint32_t before = m_schemas.Count();
    m_schemas.AddBuiltins(&core);
    // A description left out for want of memory would be missing from the
    // new volume's schema table for good.
    if (m_schemas.Count() != before + RefsFileLevelSchemaCount()) return api::ERR_NOMEMORY;
    m_io->schemas = &m_schemas;
    m_cache = std::make_unique<CmsNodeCache>(m_io);
    if (api::status_t st = m_cache->Init()) return st;
    m_tr = std::make_unique<CmsTrCtx>(m_mm, m_io, m_cache.get());
    return api::OK;
}

api::status_t FreshStore::NewTable(uint32_t schemaId, const uint64_t identity[2], bool named,
                                   Held<CmsBPlusTable>* out) {
    const uint8_t* schema = m_schemas.Find(schemaId);
    if (!schema) return REFS_INVALID_PARAMETER;
    const CmsStoreTables store = Store(named);
    uint8_t reference[REFS_ROOT_REFERENCE_MAX];
    if (api::status_t st = RefsAllocateRootReference(m_tr.get(), store, 0, reference)) return st;
    out->p = RefsCreateWithCowRoot(store, schema, reference, REFS_ROOT_REFERENCE_MAX);
    if (!out->p) return api::ERR_NOMEMORY;
    Listed(out->p);
    return out->p->OpenTable(m_tr.get(), {false, identity, 0, nullptr, false});
}

api::status_t FreshStore::NewDuplicated(uint32_t schemaId, const uint64_t ids[2], bool named, Duplicated* out) {
    const uint8_t* schema = m_schemas.Find(schemaId);
    if (!schema) return REFS_INVALID_PARAMETER;
    const CmsStoreTables store = Store(named);
    CmsBPlusTable* copies[2] = {};
    api::status_t st = api::OK;
    for (int i = 0; i < 2 && !st; ++i) {
        uint8_t reference[REFS_ROOT_REFERENCE_MAX];
        st = RefsAllocateRootReference(m_tr.get(), store, 0, reference);
        if (!st) {
            copies[i] = RefsCreateWithCowRoot(store, schema, reference, REFS_ROOT_REFERENCE_MAX);
            if (!copies[i]) st = api::ERR_NOMEMORY;
            else copies[i]->flags |= REFS_TABLE_SYSTEM_COPY;
        }
    }
    if (!st) {
        out->table.p =
            CmsTable::New<CmsFailoverBPlusTable>(m_mm, copies[0], copies[1], ids[0], ids[1], &m_policy, 64u);
        if (!out->table.p) st = api::ERR_NOMEMORY;
    }
    if (st) {
        for (CmsBPlusTable* c : copies)
            if (c) c->Release();
        return st;
    }
    out->copies[0] = copies[0];
    out->copies[1] = copies[1];
    Listed(copies[0]);
    Listed(copies[1]);
    return out->table.p->OpenCopies(m_tr.get(), 0);
}

api::status_t FreshStore::Register(Duplicated* d, const uint64_t ids[2]) {
    CmsTrCtx* tr = m_tr.get();
    for (int i = 0; i < 2; ++i) {
        uint8_t written[REFS_ROOT_REFERENCE_MAX] = {};
        uint32_t length = 0, nodes = 0;
        if (api::status_t st = d->copies[i]->WriteDirtyNodes(tr, written, &length, &nodes)) return st;
        const uint64_t id[2] = {0, ids[i]};
        const uint64_t kept = 0;
        if (api::status_t st = m_objects->InsertRow(tr, id, written, length, &kept, nullptr, 0, nullptr)) return st;
    }
    return tr->Commit();
}

api::status_t FreshStore::TakeFromGlobal(uint64_t clusters, RefsRange* out) {
    const uint64_t n = m_fs->ClusterCount();
    const uint32_t perNode = m_fs->Geometry().clustersPerNode;
    clusters = (clusters + perNode - 1) / perNode * perNode;
    for (uint64_t at = (m_globalHint + perNode - 1) / perNode * perNode; at + clusters <= n; at += perNode) {
        bool used = true;
        if (api::status_t st = m_global.p->IsAllocated(m_tr.get(), {at, clusters}, &used)) return st;
        if (used) continue;
        uint64_t marked = 0;
        if (api::status_t st = m_global.p->MarkRange(m_tr.get(), {at, clusters}, true, true, &marked)) return st;
        *out = {at, clusters};
        m_globalHint = at + clusters;
        return api::OK;
    }
    return REFS_DISK_FULL;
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
    if (api::status_t st = m_host->TakeKeptRoom(m_mm)) return st;

    // The band: 40 times the larger of a megabyte's worth of clusters and
    // what the container rows' two copies take, and 64 more, in whole
    // nodes, placed from the first tables on around the other runs a new
    // volume holds.
    RefsRange fresh[REFS_FRESH_RUNS];
    m_fs->FreshRuns(fresh);
    const uint64_t containerCount = (n + group - 1) / group;
    const uint64_t area = uint64_t{REFS_CONTAINER_AREA_UNIT} * RefsContainerAreaCount(0, group);
    const uint64_t rowBytes = (REFS_CONTAINER_FIXED_BYTES + area + 16 + 103 + 7) / 8 * 8;
    const uint64_t copies = (rowBytes * containerCount * 2 + (uint64_t{1} << shift) - 1) >> shift;
    const uint64_t want =
        (std::max(uint64_t{1} << (20 - shift), copies) * 40 + 64 + perNode - 1) / perNode * perNode;
    uint64_t at = fresh[1].start + fresh[1].length, left = want;
    RefsRange sorted[REFS_FRESH_RUNS];
    std::copy(std::begin(fresh), std::end(fresh), sorted);
    std::sort(std::begin(sorted), std::end(sorted),
              [](const RefsRange& a, const RefsRange& b) { return a.start < b.start; });
    for (const RefsRange& f : sorted) {
        if (!left) break;
        if (f.start + f.length <= at) continue;
        if (f.start > at) {
            const uint64_t take = std::min(left, (f.start - at) / perNode * perNode);
            if (take) m_bandRuns[m_bandRunCount++] = {at, take}, left -= take;
        }
        at = std::max(at, (f.start + f.length + perNode - 1) / perNode * perNode);
    }
    if (left) {
        if (at + left > n) return REFS_DISK_FULL;
        m_bandRuns[m_bandRunCount++] = {at, left};
    }
    m_globalHint = m_bandRuns[m_bandRunCount - 1].start + m_bandRuns[m_bandRunCount - 1].length;
    m_band.p->SetCacheInUse(false);
    for (uint32_t i = 0; i < m_bandRunCount; ++i)
        if (api::status_t st = m_band.p->CreateRegion(tr, m_bandRuns[i], REFS_REGION_BITMAP, 0, nullptr)) return st;
    m_band.p->SetCacheInUse(true);

    const uint64_t identity[2] = {0, kRootGlobal};
    if (api::status_t st = NewTable(kAllocatorSchema, identity, false, &m_globalTable)) return st;
    m_global.p = CmsReferenced::New<CmsGlobalAllocator>(m_mm, &m_av, group, 1u);
    if (!m_global.p) return api::ERR_NOMEMORY;
    if (api::status_t st = m_global.p->Open(tr, m_globalTable.p, kGlobalTableId, true)) return st;
    m_global.p->SetCacheInUse(false);
    if (api::status_t st = m_global.p->CreateRegion(tr, {0, n}, REFS_REGION_NO_BITMAP, 0, nullptr)) return st;
    m_global.p->SetCacheInUse(true);
    uint64_t marked = 0;
    for (const RefsRange& f : fresh)
        if (api::status_t st = m_global.p->MarkRange(tr, f, true, true, &marked)) return st;
    for (uint32_t i = 0; i < m_bandRunCount; ++i)
        if (api::status_t st = m_global.p->MarkRange(tr, m_bandRuns[i], true, true, &marked)) return st;
    if (api::status_t st = m_fs->SetRootTable(kRootGlobal, m_globalTable.p)) return st;
    return tr->Commit();
}

// The redo log's area and its two control copies from the global
// allocator, the control copies written. The area is a base run of the
// larger of 80 clusters and a megabyte, four times that past 119,999
// clusters and 32 times past 47,999,999.
api::status_t FreshStore::LogArea() {
    const uint64_t n = m_fs->ClusterCount();
    const uint32_t shift = m_fs->ClusterShift();
    const uint64_t base = std::max<uint64_t>(REFS_LOGFILE_MIN_CLUSTERS, uint64_t{1} << (20 - shift));
    const uint64_t clusters = base * (n > 47999999 ? 32 : n > 119999 ? 4 : 1);
    RefsRange area{}, copies[2]{};
    if (api::status_t st = TakeFromGlobal(clusters, &area)) return st;
    for (RefsRange& c : copies)
        if (api::status_t st = TakeFromGlobal(1, &c)) return st;
    m_log = {area.start, area.start + area.length, area.length, copies[0].start, copies[1].start, m_fs->Generation()};
    CLogAreaRefs* log = nullptr;
    if (api::status_t st = CLogAreaRefs::Open(m_io, m_time, true, area.length << shift, area.start << shift,
                                              copies[0].start << shift, copies[1].start << shift,
                                              REFS_LOG_WANT_CHECKSUMS, 2u << shift, &log))
        return st;
    CLogAreaRefs::Destroy(log);
    return m_tr->Commit();
}

// The container table over its two copies with a row for every container
// of the volume, the record copy's container marked, and its empty
// companion table.
api::status_t FreshStore::Containers() {
    CmsTrCtx* tr = m_tr.get();
    const uint32_t shift = m_fs->ClusterShift();
    m_cv.clusters = m_fs->ClusterCount();
    m_cv.clusterBytes = uint32_t{1} << shift;
    if (api::status_t st = NewDuplicated(kContainerSchema, kContainerIds, false, &m_containerRows)) return st;
    m_containers.p = CmsReferenced::New<CmsContainerTable>(m_mm, &m_cv, uint64_t{1} << (26 - shift), 0u);
    if (!m_containers.p) return api::ERR_NOMEMORY;
    if (api::status_t st = m_containers.p->Open(tr, m_containerRows.table.p, true, 1)) return st;
    if (api::status_t st = m_containers.p->ForEachContainer(tr)) return st;
    uint64_t id = 0;
    if (api::status_t st = m_containers.p->Translate(REFS3_RECORD_COPY_CLUSTER, &id)) return st;
    if (api::status_t st = m_containers.p->MarkContainer(tr, id)) return st;
    const uint64_t identity[2] = {0, kContainerCompanionId};
    if (api::status_t st = NewTable(kContainerCompanionSchema, identity, false, &m_containerCompanion)) return st;
    if (api::status_t st = m_containers.p->Flush(tr)) return st;
    // From here on the global allocator names what it hands out by
    // container.
    m_av.containers = m_containers.p;
    m_named = std::make_unique<CmsVolumeNodeHost>(m_global.p, m_containers.p, m_cv.clusters,
                                                  m_fs->Geometry().clustersPerNode, 0);
    if (api::status_t st = m_named->TakeKeptRoom(m_mm)) return st;
    if (api::status_t st = m_fs->SetRootTable(kRootContainers, m_containerRows.copies[0])) return st;
    if (api::status_t st = m_fs->SetRootTable(kRootContainersCopy, m_containerRows.copies[1])) return st;
    if (api::status_t st = m_fs->SetRootTable(kRootContainerCompanion, m_containerCompanion.p)) return st;
    return tr->Commit();
}

// The third allocator owns the first tables and the band, all of it used
// until the last checkpoint brings its rows to the nodes the band holds
// (its places are handed out from memory while the format runs); the
// second holds a share of the volume taken from the global allocator, all
// free. Both tables, like the global allocator's, lie at disk clusters of
// the band.
api::status_t FreshStore::OwnAllocators() {
    CmsTrCtx* tr = m_tr.get();
    const uint32_t perNode = m_fs->Geometry().clustersPerNode;
    const uint32_t group = uint32_t{1} << (26 - m_fs->ClusterShift());
    const uint64_t thirdId[2] = {0, kRootThird}, secondId[2] = {0, kRootSecond};
    if (api::status_t st = NewTable(kAllocatorSchema, thirdId, false, &m_thirdTable)) return st;
    if (api::status_t st = NewTable(kAllocatorSchema, secondId, false, &m_secondTable)) return st;
    m_third.p = CmsReferenced::New<CmsAllocatorBase>(m_mm, &m_av, nullptr, true, false, group, perNode);
    m_second.p = CmsReferenced::New<CmsAllocatorBase>(m_mm, &m_av, m_global.p, false, false, group, perNode);
    if (!m_third.p || !m_second.p) return api::ERR_NOMEMORY;
    if (api::status_t st = m_third.p->Open(tr, m_thirdTable.p, kThirdTableId, true)) return st;
    if (api::status_t st = m_second.p->Open(tr, m_secondTable.p, kSecondTableId, true)) return st;
    RefsRange fresh[REFS_FRESH_RUNS];
    m_fs->FreshRuns(fresh);
    RefsRange owned[REFS_FRESH_RUNS + 2] = {fresh[1]};
    std::copy(m_bandRuns, m_bandRuns + m_bandRunCount, owned + 1);
    m_third.p->SetCacheInUse(false);
    for (uint32_t i = 0; i <= m_bandRunCount; ++i)
        if (api::status_t st = m_third.p->CreateRegion(tr, owned[i], REFS_REGION_BITMAP, 0, nullptr)) return st;
    m_third.p->SetCacheInUse(true);
    uint64_t marked = 0;
    for (uint32_t i = 0; i <= m_bandRunCount; ++i)
        if (api::status_t st = m_third.p->MarkRange(tr, owned[i], true, true, &marked)) return st;
    if (api::status_t st = m_third.p->Flush(tr)) return st;
    // The second allocator gets its share of the global one: c x 3 / 125
    // plus half the rest, per 512, a node and 63 more, in whole nodes
    // (c: the volume's clusters, five times over with 4 KiB clusters).
    const uint64_t c = m_fs->ClusterCount() * (m_fs->ClusterShift() == 12 ? 5 : 1);
    const uint64_t share = ((c * 3 / 125 + (c - c * 3 / 125) / 2) / 512 + perNode + 63) / perNode * perNode;
    RefsRange grown{};
    if (api::status_t st = TakeFromGlobal(share, &grown)) return st;
    m_second.p->SetCacheInUse(false);
    if (api::status_t st = m_second.p->CreateRegion(tr, grown, REFS_REGION_BITMAP, 0, nullptr)) return st;
    m_second.p->SetCacheInUse(true);
    if (api::status_t st = m_third.p->SaveHeader(tr)) return st;
    if (api::status_t st = m_second.p->SaveHeader(tr)) return st;
    if (api::status_t st = m_fs->SetRootTable(kRootThird, m_thirdTable.p)) return st;
    if (api::status_t st = m_fs->SetRootTable(kRootSecond, m_secondTable.p)) return st;
    // The key map: one row over the whole volume, every bit clear.
    const uint64_t keyMapId[2] = {0, kKeyMapId};
    if (api::status_t st = NewTable(kKeyMapSchema, keyMapId, false, &m_keyMapTable)) return st;
    m_keyMap.p = CmsReferenced::New<CmsAllocatorBase>(m_mm, &m_keyMapAv, nullptr, true, false, group, perNode);
    if (!m_keyMap.p) return api::ERR_NOMEMORY;
    m_keyMapAv.clusters = m_fs->ClusterCount();
    m_keyMapAv.mergeCandidates = &m_keyMapCandidates;
    if (api::status_t st = m_keyMap.p->Open(tr, m_keyMapTable.p, kKeyMapTableId, true)) return st;
    m_keyMap.p->SetCacheInUse(false);
    if (api::status_t st = m_keyMap.p->CreateRegion(tr, {0, m_fs->ClusterCount()}, REFS_REGION_NO_BITMAP, 0, nullptr))
        return st;
    if (api::status_t st = m_fs->SetRootTable(kRootKeyMap, m_keyMapTable.p)) return st;
    const uint64_t countId[2] = {0, kRefCountId};
    if (api::status_t st = NewTable(REFS_REFCOUNT_SCHEMA, countId, true, &m_refCounts)) return st;
    if (api::status_t st = m_fs->SetRootTable(kRootRefCounts, m_refCounts.p)) return st;
    return tr->Commit();
}

api::status_t FreshStore::Objects() {
    m_objects = std::make_unique<CmsObjectTable>(m_mm, &m_space, &m_io->checksum, m_fs->Geometry().clustersPerNode);
    const CmsStoreTables store = Store(true);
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
    if (api::status_t st = m_fs->SetRootTable(kRootSecondary, secondary)) return st;
    return m_tr->Commit();
}

// The schema table over its two copies, a row for every description the
// volume's list holds: key the u32 id, value the record as filed.
api::status_t FreshStore::SchemaTable() {
    CmsTrCtx* tr = m_tr.get();
    if (api::status_t st = NewDuplicated(kSchemaTableSchema, kSchemaIds, true, &m_schemaTable)) return st;
    for (uint32_t i = 0; i < m_schemas.Count(); ++i) {
        const CmsSchemaTable::Entry& e = m_schemas.At(i);
        if (!e.record) continue;
        uint8_t key[4];
        api::PutLe32(key, e.id);
        const uint32_t size = api::GetLe32(e.record);
        api::status_t st = RefsInsertPlain(m_schemaTable.table.p, tr, {4, key, size, e.record}, REFS_INSERT_OBJECT_ROW);
        if (st == REFS_KEY_EXISTS) st = api::OK;   // an id filed twice keeps its first row
        if (st) return st;
    }
    if (api::status_t st = m_fs->SetRootTable(kRootSchemas, m_schemaTable.copies[0])) return st;
    if (api::status_t st = m_fs->SetRootTable(kRootSchemasCopy, m_schemaTable.copies[1])) return st;
    return tr->Commit();
}

// The tables the object table names: volume information (with the label),
// upcase and logfile information, each over two copies, and the auxiliary
// key table.
api::status_t FreshStore::RegisteredTables(const CmsFormatGeometry3& g, uint64_t created, const uint16_t* label,
                                           uint32_t units) {
    CmsTrCtx* tr = m_tr.get();
    {
        api::status_t st = NewDuplicated(kVolumeInfoSchema, kVolumeInfoIds, true, &m_info);
        if (!st) st = RefsWriteNewVolumeInfo(tr, m_info.table.p, g, created, label, units);
        if (!st) st = tr->Commit();
        if (!st) st = Register(&m_info, kVolumeInfoIds);
        if (st) return st;
    }
    {
        auto* upcase = static_cast<uint16_t*>(m_mm->Alloc(uint64_t{kUpcaseFlatSize} * 2, 0));
        if (!upcase) return api::ERR_NOMEMORY;
        BuildUpcaseTable(upcase);
        api::status_t st = NewDuplicated(kSmallTableSchema, kUpcaseIds, true, &m_upcase);
        if (!st) st = RefsWriteUpcaseRows(tr, m_upcase.table.p, g.bytesPerCluster, upcase, kUpcaseFlatSize);
        m_mm->Free(upcase);
        if (!st) st = tr->Commit();
        if (!st) st = Register(&m_upcase, kUpcaseIds);
        if (st) return st;
    }
    api::status_t st = NewDuplicated(kSmallTableSchema, kLogfileIds, true, &m_logfile);
    if (!st) st = RefsWriteLogfileInformation(tr, m_logfile.table.p, m_log);
    if (!st) st = tr->Commit();
    if (!st) st = Register(&m_logfile, kLogfileIds);
    if (st) return st;
    // The auxiliary key table, empty, a single table.
    const uint64_t auxId[2] = {0, kAuxKeysId};
    if ((st = NewTable(kAuxKeysSchema, auxId, true, &m_auxKeys))) return st;
    uint8_t written[REFS_ROOT_REFERENCE_MAX] = {};
    uint32_t length = 0, nodes = 0;
    if ((st = m_auxKeys.p->WriteDirtyNodes(tr, written, &length, &nodes))) return st;
    const uint64_t kept = 0;
    if ((st = m_objects->InsertRow(tr, auxId, written, length, &kept, nullptr, 0, nullptr))) return st;
    return tr->Commit();
}

api::status_t FreshStore::Build(const CmsFormatGeometry3& g, uint64_t created, const uint16_t* label,
                                uint32_t units) {
    if (api::status_t st = Schemas()) return st;
    api::status_t st = Allocators();
    if (!st) st = LogArea();
    if (!st) st = Containers();
    if (!st) st = OwnAllocators();
    if (!st) st = Objects();
    if (!st) st = SchemaTable();
    if (!st) st = RegisteredTables(g, created, label, units);
    if (st) (void)m_tr->End();
    return st;
}

// The third allocator's rows brought to what its band holds: used where a
// node of the next checkpoint lies, free elsewhere (the band's places are
// handed out apart while the format runs, so its rows cannot follow them).
// Every node of its own table moves first, so writing the rows places
// nothing more; a round that still moved something is followed by another.
api::status_t FreshStore::SettleThird() {
    CmsTrCtx* tr = m_tr.get();
    CmsBPlusTable* const disk[] = {m_globalTable.p,  m_secondTable.p,           m_thirdTable.p,
                                   m_keyMapTable.p, m_containerRows.copies[0], m_containerRows.copies[1],
                                   m_containerCompanion.p};
    // What the previous checkpoints held back is no table's any more.
    for (CmsBPlusTable* t : disk)
        if (t) t->ReleaseHeldPlaces(tr);
    api::status_t st = m_containers.p->Flush(tr);
    if (!st) st = m_global.p->Flush(tr);
    if (!st) st = m_global.p->SaveHeader(tr);
    if (!st) st = m_thirdTable.p->Touch(tr);
    // The first tables' run held only the roots the laid checkpoint named,
    // which no checkpoint written names: the third allocator lets it go.
    RefsRange fresh[REFS_FRESH_RUNS];
    m_fs->FreshRuns(fresh);
    for (uint64_t c = fresh[1].start; c < fresh[1].start + fresh[1].length && !st; ++c) {
        bool used = false;
        uint64_t marked = 0;
        if (!(st = m_third.p->IsAllocated(tr, {c, 1}, &used)) && used)
            st = m_third.p->MarkRange(tr, {c, 1}, false, true, &marked);
    }
    if (!st) st = m_third.p->Flush(tr);
    std::vector<RefsNodeLocation> places;
    size_t pendingBefore = SIZE_MAX;
    uint64_t bandFreeBefore = UINT64_MAX;
    for (int round = 0; !st; ++round) {
        // The places the next write-back leaves stay out.
        std::set<uint64_t> leaving;
        size_t pending = 0;
        try {
            for (CmsBPlusTable* t : disk) {
                if (!t || (st = t->PendingMovedPlaces(tr, &places))) continue;
                pending += places.size();
                for (const RefsNodeLocation& w : places)
                    for (uint32_t c = 0; c < w.clusters && c < 4; ++c) leaving.insert(w.addresses[c]);
            }
        } catch (const std::bad_alloc&) {
            st = api::ERR_NOMEMORY;
        }
        if (st) break;
        const uint64_t bandFree = m_band.p->Header().Free();
        if (pending == pendingBefore && bandFree == bandFreeBefore) break;
        if (round == 4) return REFS_INVALID_PARAMETER;   // the rows never settle
        pendingBefore = pending;
        bandFreeBefore = bandFree;
        for (uint32_t i = 0; i < m_bandRunCount && !st; ++i) {
            const RefsRange run = m_bandRuns[i];
            for (uint64_t c = run.start; c < run.start + run.length && !st;) {
                bool inBand = false, inThird = false;
                if ((st = m_band.p->IsAllocated(tr, {c, 1}, &inBand))) break;
                if ((st = m_third.p->IsAllocated(tr, {c, 1}, &inThird))) break;
                const bool want = inBand && !leaving.count(c);
                if (want == inThird) {
                    ++c;
                    continue;
                }
                // The run of clusters that all want the same change.
                uint64_t end = c + 1;
                for (; end < run.start + run.length; ++end) {
                    bool b = false, t = false;
                    if ((st = m_band.p->IsAllocated(tr, {end, 1}, &b))) break;
                    if ((st = m_third.p->IsAllocated(tr, {end, 1}, &t))) break;
                    if ((b && !leaving.count(end)) != want || t != inThird) break;
                }
                uint64_t marked = 0;
                if (!st) st = m_third.p->MarkRange(tr, {c, end - c}, want, true, &marked);
                c = end;
            }
        }
        if (!st) st = m_third.p->Flush(tr);
        if (!st) st = m_third.p->SaveHeader(tr);
    }
    if (!st) st = tr->Commit();
    return st;
}

// Checkpoints until the tables stand still: each writes the allocator's
// and the containers' rows first. The first places the named tables'
// nodes (changing the global allocator's rows), the second writes those
// rows and gives back the places the first left; before the third the
// third allocator's rows are settled, and the third writes all that. Both
// slots then hold this volume.
api::status_t FreshStore::Checkpoints() {
    CmsTrCtx* tr = m_tr.get();
    api::status_t st = api::OK;
    for (int round = 0; round < 3 && !st; ++round) {
        if (round == 2) st = SettleThird();
        if (!st) st = m_containers.p->Flush(tr);
        if (!st) st = m_global.p->Flush(tr);
        if (!st) st = m_global.p->SaveHeader(tr);
        if (!st) st = tr->Commit();
        if (!st) st = m_fs->RequestCheckpoint(tr, REFS_CHECKPOINT_WRITE);
        if (!st) st = tr->Commit();
    }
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
        FreshStore store(mm, volume.get(), time);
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
    // A read-only look at the new volume (one that failed to format is left
    // alone); its answer does not change the format's. The root directory
    // is made by the first writable mount.
    if (CFileSystem* fs = CreateRefs3FileSystem(mm, sm, time, log)) {
        (void)static_cast<CFileSystemRefs*>(fs)->MountStore(device, true);
        fs->Destroy();
    }
    return api::OK;
}

} // namespace VORN

// The mount of the object store past the checkpoint: the roots it names are
// checked, the global allocator, the object table, the schema table and the
// reference counts opened and handed to the checkpoint writer; and their
// close.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <vector>
#include "api/byteorder.h"
#include "api/trace.h"
#include "fslib/refsallocator.h"
#include "fslib/refsbplus.h"
#include "fslib/refscontainer.h"
#include "fslib/refsfailover.h"
#include "fslib/refsglobal.h"
#include "fslib/refslogrefs.h"
#include "fslib/refsnodecache.h"
#include "fslib/refsobjecttable.h"
#include "fslib/refsrangetable.h"
#include "fslib/refsrebalancer.h"
#include "fslib/refsrefcount.h"
#include "fslib/refsschema.h"
#include "fslib/refsspace.h"
#include "fslib/refsstatus.h"
#include "fslib/refstrctx.h"
#include "fslib/refsvolnodehost.h"
#include "fslib/refsverifiednodes.h"
#include "fslib/refsvolume.h"

namespace VORN {

namespace {

bool EmptyReference(const uint8_t* ref) {
    return std::all_of(ref, ref + REFS_BLOCK_REFERENCE_BYTES, [](uint8_t b) { return b == 0; });
}

// The memory manager's blocks are aligned for pointers only; the
// transaction's pools want more, so each object sits at its own alignment
// with the block's start kept just below it.
template <class T, class... A>
T* Make(api::IMemoryManager* mm, A&&... args) {
    constexpr size_t align = alignof(T) < alignof(void*) ? alignof(void*) : alignof(T);
    auto* raw = static_cast<uint8_t*>(mm->Alloc(sizeof(T) + align + sizeof(void*), api::MEM_ZERO));
    if (!raw) return nullptr;
    const uintptr_t at = (reinterpret_cast<uintptr_t>(raw) + sizeof(void*) + align - 1) & ~uintptr_t(align - 1);
    reinterpret_cast<void**>(at)[-1] = raw;
    return new (reinterpret_cast<void*>(at)) T(static_cast<A&&>(args)...);
}

template <class T>
void Unmake(api::IMemoryManager* mm, T*& p) {
    if (!p) return;
    void* raw = reinterpret_cast<void**>(p)[-1];
    p->~T();
    mm->Free(raw);
    p = nullptr;
}

} // namespace

api::status_t CFileSystemRefs::CheckRootReferences() const {
    // Every root the checkpoint names must be a reference the store takes:
    // a damaged one refuses the mount before any table is read.
    for (uint32_t i = 0; i < REFS_CHECKPOINT_ROOTS; ++i) {
        if (EmptyReference(m_rootRefs[i])) continue;
        RefsPageReference parsed{};
        if (RefsCheckRootReference(&m_io.checksum, m_rootRefs[i], REFS_BLOCK_REFERENCE_BYTES, &parsed)) {
            if (m_log) m_log->Print(api::LOG_W, 0, "ReFS v3 checkpoint root %u is damaged", i);
            return REFS_DISK_CORRUPT;
        }
    }
    // The object table cannot be done without.
    if (EmptyReference(m_rootRefs[REFS_ROOT_OBJECTS])) return REFS_DISK_CORRUPT;
    return api::OK;
}

api::status_t CFileSystemRefs::OpenGlobalAllocator() {
    if (EmptyReference(m_rootRefs[REFS_ROOT_GLOBAL_ALLOCATOR])) return api::OK;
    m_allocVolume = Make<RefsAllocVolume>(m_memMgr);
    m_mergeCandidates = Make<CmsRangeTable>(m_memMgr, m_memMgr, CmsRangeTable::kLinear);
    if (!m_allocVolume || !m_mergeCandidates) return api::ERR_NOMEMORY;
    m_allocVolume->clusters = m_clusters;
    m_allocVolume->readOnly = m_io.readOnly;
    m_allocVolume->generation = m_io.sequence[0];
    m_allocVolume->mergeCandidates = m_mergeCandidates;
    m_global = CmsReferenced::New<CmsGlobalAllocator>(m_memMgr, m_allocVolume, uint32_t(0x4000000u >> m_io.clusterShift),
                                                      1u);
    if (!m_global) return api::ERR_NOMEMORY;
    // Once containers name what the global allocator hands out, its own
    // table, like the container rows, lies at disk clusters of the third
    // allocator; a volume without one places them through the global
    // allocator, whose places are then disk clusters.
    if (!EmptyReference(m_rootRefs[REFS_ROOT_THIRD_ALLOCATOR])) {
        if (api::status_t st = OpenPhysicalAllocator()) return st;
    } else {
        m_host = Make<CmsVolumeNodeHost>(m_memMgr, m_global, nullptr, m_clusters, m_clustersPerNode, 0u);
        if (!m_host) return api::ERR_NOMEMORY;
        if (api::status_t st = m_host->TakeKeptRoom(m_memMgr)) return st;
    }
    const CmsStoreTables store{m_memMgr, &m_io, m_cache, m_host, m_schemas, m_policy, m_third, m_geometry.checksumSet};
    const uint8_t* schema = m_schemas->Find(REFS_ALLOCATOR_REGION_SCHEMA);
    if (!schema) return REFS_INVALID_PARAMETER;
    const uint8_t* ref = m_rootRefs[REFS_ROOT_GLOBAL_ALLOCATOR];
    m_globalTable = RefsCreateWithCowRoot(store, schema, ref, 40 + api::GetLe32(ref, 36));
    if (!m_globalTable) return api::ERR_NOMEMORY;
    // Its nodes carry the object id of checkpoint root 1.
    const uint64_t identity[2] = {0, REFS_ROOT_GLOBAL_ALLOCATOR};
    if (api::status_t st = m_globalTable->Open(m_tr, nullptr, reinterpret_cast<const uint8_t*>(identity), 1))
        return st;
    if (api::status_t st = m_global->Open(m_tr, m_globalTable, REFS_GLOBAL_ALLOCATOR_ID, false)) return st;
    if (api::status_t st = m_global->LoadHeader(m_tr, true)) return st;
    // A size past the volume is damage, not space.
    if (m_global->Header().Total() > m_clusters || m_global->Header().Free() > m_global->Header().Total())
        return REFS_DISK_CORRUPT;
    // Where its searches go: the metadata band and the data band.
    if (api::status_t st = MakeStrategies()) return st;
    if (api::status_t st = SetupTiering()) return st;
    if (api::status_t st = LayBands()) return st;
    // The volume's reckoning of free space stands on the allocator's header.
    m_account = Make<CmsSpaceAccount>(m_memMgr, m_global, nullptr);
    if (!m_account) return api::ERR_NOMEMORY;
    m_account->clusterShift = m_io.clusterShift;
    m_account->clustersPerNode = m_clustersPerNode;
    m_account->readOnly = m_io.readOnly;
    // Global allocations take their grants from it, and the rows they
    // write set the fill classes of the volume's 64 MiB containers.
    m_allocVolume->space = m_account;
    m_rebalancer = Make<CmsContainerRebalancer>(m_memMgr, m_memMgr);
    if (!m_rebalancer) return api::ERR_NOMEMORY;
    const uint64_t container = uint64_t{1} << (26 - m_io.clusterShift);
    if (api::status_t st = m_rebalancer->Init(container, (m_clusters + container - 1) / container)) return st;
    // Advice only: a table that cannot be walked leaves containers unclassified.
    (void)m_rebalancer->ClassifyTable(m_tr, m_global, m_global->Header().Total());
    m_allocVolume->rebalancer = m_rebalancer;
    if (api::status_t st = SetRootTable(REFS_ROOT_GLOBAL_ALLOCATOR, m_globalTable)) return st;
    return m_tr->Commit();
}

api::status_t CFileSystemRefs::OpenPhysicalAllocator() {
    const uint8_t* schema = m_schemas->Find(REFS_ALLOCATOR_REGION_SCHEMA);
    if (!schema) return REFS_INVALID_PARAMETER;
    const uint32_t group = uint32_t(0x4000000u >> m_io.clusterShift);
    m_third = CmsReferenced::New<CmsAllocatorBase>(m_memMgr, m_allocVolume, nullptr, true, false, group,
                                                   m_clustersPerNode);
    if (!m_third) return api::ERR_NOMEMORY;
    // Its band is part of the global allocator's space and grows from it.
    m_third->SetGrowthSource(m_global);
    // It places its own table's nodes too.
    m_host = Make<CmsVolumeNodeHost>(m_memMgr, m_third, nullptr, m_clusters, m_clustersPerNode, 0u);
    if (!m_host) return api::ERR_NOMEMORY;
    if (api::status_t st = m_host->TakeKeptRoom(m_memMgr)) return st;
    const CmsStoreTables store{m_memMgr, &m_io, m_cache, m_host, m_schemas, m_policy, m_third, m_geometry.checksumSet};
    const uint8_t* ref = m_rootRefs[REFS_ROOT_THIRD_ALLOCATOR];
    m_thirdTable = RefsCreateWithCowRoot(store, schema, ref, 40 + api::GetLe32(ref, 36));
    if (!m_thirdTable) return api::ERR_NOMEMORY;
    const uint64_t identity[2] = {0, REFS_ROOT_THIRD_ALLOCATOR};
    if (api::status_t st = m_thirdTable->Open(m_tr, nullptr, reinterpret_cast<const uint8_t*>(identity), 1))
        return st;
    if (api::status_t st = m_third->Open(m_tr, m_thirdTable, REFS_THIRD_ALLOCATOR_ID, false)) return st;
    if (api::status_t st = m_third->LoadHeader(m_tr, true)) return st;
    if (m_third->Header().Total() > m_clusters || m_third->Header().Free() > m_third->Header().Total())
        return REFS_DISK_CORRUPT;
    // Its rows are worked on in memory and written back with the flush.
    m_third->SetCacheInUse(true);
    if (api::status_t st = SetRootTable(REFS_ROOT_THIRD_ALLOCATOR, m_thirdTable)) return st;
    return m_tr->Commit();
}

api::status_t CFileSystemRefs::OpenDiskTable(uint32_t root, uint32_t schemaId, uint64_t objectId,
                                             CmsBPlusTable** out) {
    const uint8_t* ref = m_rootRefs[root];
    if (EmptyReference(ref)) return api::OK;
    // Their nodes lie at disk clusters, placed by the third allocator.
    const uint8_t* schema = m_schemas->Find(schemaId);
    if (!schema) return REFS_INVALID_PARAMETER;
    const CmsStoreTables store{m_memMgr, &m_io, m_cache, m_host, m_schemas, m_policy, m_third, m_geometry.checksumSet};
    *out = RefsCreateWithCowRoot(store, schema, ref, 40 + api::GetLe32(ref, 36));
    if (!*out) return api::ERR_NOMEMORY;
    const uint64_t identity[2] = {0, objectId};
    if (api::status_t st = (*out)->Open(m_tr, nullptr, reinterpret_cast<const uint8_t*>(identity), 1)) return st;
    if (api::status_t st = SetRootTable(root, *out)) return st;
    return m_tr->Commit();
}

api::status_t CFileSystemRefs::FlushAllocators(CmsTrCtx* tr) {
    // Writing one allocator's rows moves nodes of its table, and their new
    // places change the rows of the allocator that placed them: rounds
    // until one leaves every count as it found it and no cached row is
    // still to be written. The third allocator's table, when it has rows to
    // write, is made writable first, so placing its own nodes happens
    // before (not inside) the write of the rows that record them.
    CmsAllocatorBase* const all[2] = {m_global, m_third};
    for (int round = 0; round < 8; ++round) {
        const uint64_t global = m_global ? m_global->Header().Free() : 0;
        const uint64_t third = m_third ? m_third->Header().Free() : 0;
        api::status_t st = m_containers ? m_containers->Flush(tr) : api::OK;
        if (!st && m_global) st = m_global->Flush(tr);
        if (!st && m_global) st = m_global->SaveHeader(tr);
        bool thirdDirty = false;
        if (!st && m_third) st = m_third->HasDirtyRows(tr, &thirdDirty);
        if (!st && thirdDirty && m_thirdTable && !(m_thirdTable->flags & REFS_TABLE_DROPPED))
            st = m_thirdTable->Touch(tr);
        if (!st && m_third) st = m_third->Flush(tr);
        if (!st && m_third) st = m_third->SaveHeader(tr);
        bool dirty = false;
        for (CmsAllocatorBase* a : all) {
            bool d = false;
            if (!st && a) st = a->HasDirtyRows(tr, &d);
            dirty = dirty || d;
        }
        if (st) return st;
        if (!st && m_containers) dirty = dirty || m_containers->HasDirtyRecords();
        if (!dirty && (m_global ? m_global->Header().Free() : 0) == global &&
            (m_third ? m_third->Header().Free() : 0) == third)
            return api::OK;
    }
    return api::ERR_INCONSISTENT;
}

api::status_t CFileSystemRefs::OpenContainers() {
    const uint8_t* first = m_rootRefs[REFS_ROOT_CONTAINERS];
    // A volume without containers names its tables' nodes by disk cluster.
    if (EmptyReference(first)) return api::OK;
    // Container rows translate what the allocator hands out: named without
    // an allocator they are damage.
    if (!m_allocVolume || !m_global || !m_host) return REFS_DISK_CORRUPT;
    const uint8_t* refs[2] = {first, EmptyReference(m_rootRefs[REFS_ROOT_CONTAINERS_COPY])
                                         ? first
                                         : m_rootRefs[REFS_ROOT_CONTAINERS_COPY]};
    const uint8_t* schema = m_schemas->Find(REFS_CONTAINER_SCHEMA);
    if (!schema) return REFS_INVALID_PARAMETER;
    // The rows and their companion lie at disk clusters, of the third
    // allocator (a volume without one is only read: nothing could place
    // them apart from the container addresses the global allocator hands
    // out).
    const CmsStoreTables store{m_memMgr, &m_io, m_cache, m_host, m_schemas, m_policy, m_third, m_geometry.checksumSet};
    CmsBPlusTable* copies[2] = {};
    for (int i = 0; i < 2; ++i) {
        copies[i] = RefsCreateWithCowRoot(store, schema, refs[i], 40 + api::GetLe32(refs[i], 36));
        if (copies[i]) copies[i]->flags |= REFS_TABLE_SYSTEM_COPY;
    }
    if (copies[0] && copies[1])
        m_containerTable = CmsTable::New<CmsFailoverBPlusTable>(m_memMgr, copies[0], copies[1], REFS_CONTAINER_IDS[0],
                                                                REFS_CONTAINER_IDS[1], m_policy, REFS_TABLE_DAMAGED);
    if (!m_containerTable) {
        for (CmsBPlusTable* c : copies)
            if (c) c->Release();
        return api::ERR_NOMEMORY;
    }
    auto* failover = static_cast<CmsFailoverBPlusTable*>(m_containerTable);
    if (api::status_t st = failover->OpenCopies(m_tr, 1)) return st;
    m_containerVolume = Make<RefsContainerVolume>(m_memMgr);
    if (!m_containerVolume) return api::ERR_NOMEMORY;
    m_containerVolume->clusters = m_clusters;
    m_containerVolume->clusterBytes = ClusterBytes();
    m_containerVolume->readOnly = m_io.readOnly;
    // 64 MiB a container.
    m_containers = CmsReferenced::New<CmsContainerTable>(m_memMgr, m_containerVolume,
                                                         uint64_t{1} << (26 - m_io.clusterShift), 0u);
    if (!m_containers) return api::ERR_NOMEMORY;
    if (api::status_t st = m_containers->Open(m_tr, m_containerTable, false, 1)) return st;
    const uint8_t* companion = m_rootRefs[REFS_ROOT_CONTAINER_COMPANION];
    if (!EmptyReference(companion)) {
        const uint8_t* companionSchema = m_schemas->Find(REFS_CONTAINER_COMPANION_SCHEMA);
        if (!companionSchema) return REFS_INVALID_PARAMETER;
        m_containerCompanion =
            RefsCreateWithCowRoot(store, companionSchema, companion, 40 + api::GetLe32(companion, 36));
        if (!m_containerCompanion) return api::ERR_NOMEMORY;
        const uint64_t identity[2] = {0, REFS_CONTAINER_COMPANION_ID};
        if (api::status_t st =
                m_containerCompanion->Open(m_tr, nullptr, reinterpret_cast<const uint8_t*>(identity), 1))
            return st;
        if (api::status_t st = SetRootTable(REFS_ROOT_CONTAINER_COMPANION, m_containerCompanion)) return st;
    }
    // From here on the global allocator names what it hands out by container.
    m_allocVolume->containers = m_containers;
    m_named = Make<CmsVolumeNodeHost>(m_memMgr, m_global, m_containers, m_clusters, m_clustersPerNode, 0u);
    if (!m_named) return api::ERR_NOMEMORY;
    if (api::status_t st = m_named->TakeKeptRoom(m_memMgr)) return st;
    const uint32_t indexes[2] = {REFS_ROOT_CONTAINERS, REFS_ROOT_CONTAINERS_COPY};
    CmsTable* opened[2] = {failover->First(), failover->Second()};
    for (int i = 0; i < 2; ++i)
        if (opened[i] && !(opened[i]->flags & REFS_TABLE_DROPPED) && !EmptyReference(m_rootRefs[indexes[i]]))
            if (api::status_t st = SetRootTable(indexes[i], static_cast<CmsBPlusTable*>(opened[i]))) return st;
    return m_tr->Commit();
}

api::status_t CFileSystemRefs::OpenObjectTable() {
    m_space = Make<CmsSpaceReserve>(m_memMgr);
    if (!m_space) return api::ERR_NOMEMORY;
    m_objects = Make<CmsObjectTable>(m_memMgr, m_memMgr, m_space, &m_io.checksum, m_clustersPerNode);
    if (!m_objects) return api::ERR_NOMEMORY;
    WireObjectReserve();
    const CmsStoreTables store{m_memMgr, &m_io, m_cache, NamedHost(), m_schemas, m_policy, m_global, m_geometry.checksumSet};
    const uint32_t indexes[2] = {REFS_ROOT_OBJECTS, REFS_ROOT_OBJECTS_COPY};
    const uint8_t* refs[2];
    uint32_t lengths[2];
    for (int i = 0; i < 2; ++i) {
        // A second copy the checkpoint does not name is read from the first.
        const uint8_t* ref = m_rootRefs[EmptyReference(m_rootRefs[indexes[i]]) ? REFS_ROOT_OBJECTS : indexes[i]];
        refs[i] = ref;
        lengths[i] = 40 + api::GetLe32(ref, 36);
    }
    const uint64_t ids[2] = {REFS_OBJECT_COPY_ID, REFS_OBJECT_COPY_ID};
    if (api::status_t st = m_objects->Open(m_tr, store, 1, refs, lengths, ids)) return st;
    const uint8_t* companion = m_rootRefs[REFS_ROOT_OBJECTS_COMPANION];
    if (!EmptyReference(companion))
        if (api::status_t st = m_objects->OpenSecondary(m_tr, store, 1, companion, 40 + api::GetLe32(companion, 36),
                                                        REFS_OBJECT_COMPANION_ID))
            return st;
    // Ids below 0x700 are the volume's own objects: a counter that never
    // left them starts new directories above.
    if (!m_objects->Id()[0] && m_objects->Id()[1] < REFS_FIRST_DIRECTORY_ID) {
        const uint64_t first[2] = {0, REFS_FIRST_DIRECTORY_ID};
        m_objects->SetId(first);
    }
    // The checkpoint writer carries the copies' roots from now on.
    auto* failover = static_cast<CmsFailoverBPlusTable*>(m_objects->Table());
    CmsTable* copies[2] = {failover->First(), failover->Second()};
    for (int i = 0; i < 2; ++i)
        if (copies[i] && !(copies[i]->flags & REFS_TABLE_DROPPED) && !EmptyReference(m_rootRefs[indexes[i]]))
            if (api::status_t st = SetRootTable(indexes[i], static_cast<CmsBPlusTable*>(copies[i]))) return st;
    if (m_objects->Secondary())
        if (api::status_t st =
                SetRootTable(REFS_ROOT_OBJECTS_COMPANION, static_cast<CmsBPlusTable*>(m_objects->Secondary())))
            return st;
    return api::OK;
}

api::status_t CFileSystemRefs::MountObjectStore() {
    if (m_storeOpen) return api::OK;
    if (api::status_t st = CheckRootReferences()) return API_ERR(m_log, st);
    api::status_t st = OpenStore();
    m_state &= ~REFS_STATE_MOUNTING;
    if (st) {
        // Nothing of a mount that failed is kept.
        ReleaseStore();
        return API_ERR(m_log, st);
    }
    m_storeOpen = true;
    return api::OK;
}

api::status_t CFileSystemRefs::OpenStore() {
    m_policy = Make<CmsCopyPolicy>(m_memMgr);
    m_cache = Make<CmsNodeCache>(m_memMgr, &m_io);
    m_schemas = Make<CmsSchemaTable>(m_memMgr, m_memMgr, &m_io);
    if (!m_policy || !m_cache || !m_schemas) return api::ERR_NOMEMORY;
    m_policy->state = REFS_VOLUME_MAY_DROP;
    if (api::status_t st = m_cache->Init()) return st;
    {
        CmsTransactionCore core(m_memMgr, &m_io);
        if (api::status_t st = m_schemas->Load(&core)) return st;
        m_schemas->AddBuiltins(&core);
    }
    m_io.schemas = m_schemas;
    m_tr = Make<CmsTrCtx>(m_memMgr, m_memMgr, &m_io, m_cache);
    if (!m_tr) return api::ERR_NOMEMORY;
    if (api::status_t st = MakeReadCache()) return st;
    if (!m_io.readOnly) m_state |= REFS_STATE_MOUNTING;
    if (api::status_t st = OpenGlobalAllocator()) return st;
    if (api::status_t st = OpenContainers()) return st;
    if (api::status_t st = OpenDiskTable(REFS_ROOT_SECOND_ALLOCATOR, REFS_ALLOCATOR_REGION_SCHEMA,
                                         REFS_ROOT_SECOND_ALLOCATOR, &m_secondTable))
        return st;
    if (api::status_t st = OpenDiskTable(REFS_ROOT_KEY_MAP, REFS_KEY_MAP_SCHEMA, REFS_KEY_MAP_OBJECT_ID, &m_keyMapTable))
        return st;
    if (api::status_t st = OpenObjectTable()) return st;
    if (api::status_t st = OpenSchemaTable()) return st;
    if (api::status_t st = OpenRefCounts()) return st;
    if (api::status_t st = ReadSmallTables()) return st;
    ResetReadCache();
    return ReadLabel();
}

api::status_t CFileSystemRefs::OpenRefCounts() {
    const uint8_t* ref = m_rootRefs[REFS_ROOT_REFCOUNTS];
    // No shared clusters on a volume without one.
    if (EmptyReference(ref)) return api::OK;
    const uint8_t* schema = m_schemas->Find(REFS_REFCOUNT_SCHEMA);
    if (!schema) return REFS_INVALID_PARAMETER;
    const CmsStoreTables store{m_memMgr, &m_io, m_cache, NamedHost(), m_schemas, m_policy, m_global, m_geometry.checksumSet};
    m_refCountTable = RefsCreateWithCowRoot(store, schema, ref, 40 + api::GetLe32(ref, 36));
    if (!m_refCountTable) return api::ERR_NOMEMORY;
    const uint64_t identity[2] = {0, REFS_REFCOUNT_OBJECT_ID};
    if (api::status_t st = m_refCountTable->Open(m_tr, nullptr, reinterpret_cast<const uint8_t*>(identity), 1))
        return st;
    m_refCounts = CmsReferenced::New<CmsRefCountTable>(m_memMgr, m_refCountTable);
    if (!m_refCounts) return api::ERR_NOMEMORY;
    if (api::status_t st = m_refCounts->PrimeCache(m_tr)) return st;
    if (api::status_t st = SetRootTable(REFS_ROOT_REFCOUNTS, m_refCountTable)) return st;
    return m_tr->Commit();
}

api::status_t CFileSystemRefs::OpenSchemaTable() {
    const uint8_t* first = m_rootRefs[REFS_ROOT_SCHEMAS];
    // A volume without one knows the built-in descriptions only.
    if (EmptyReference(first)) return api::OK;
    // Container rows translate what the allocator hands out: named without
    // an allocator they are damage.
    if (!m_allocVolume || !m_global || !m_host) return REFS_DISK_CORRUPT;
    const uint8_t* refs[2] = {first, EmptyReference(m_rootRefs[REFS_ROOT_SCHEMAS_COPY])
                                         ? first
                                         : m_rootRefs[REFS_ROOT_SCHEMAS_COPY]};
    const uint8_t* schema = m_schemas->Find(REFS_SCHEMA_OF_SCHEMAS);
    if (!schema) return REFS_INVALID_PARAMETER;
    const CmsStoreTables store{m_memMgr, &m_io, m_cache, NamedHost(), m_schemas, m_policy, m_global, m_geometry.checksumSet};
    CmsBPlusTable* copies[2] = {};
    for (int i = 0; i < 2; ++i) {
        copies[i] = RefsCreateWithCowRoot(store, schema, refs[i], 40 + api::GetLe32(refs[i], 36));
        if (copies[i]) copies[i]->flags |= REFS_TABLE_SYSTEM_COPY;
    }
    if (copies[0] && copies[1])
        m_schemaTable = CmsTable::New<CmsFailoverBPlusTable>(m_memMgr, copies[0], copies[1], REFS_SCHEMA_TABLE_IDS[0],
                                                             REFS_SCHEMA_TABLE_IDS[1], m_policy, REFS_TABLE_DAMAGED);
    if (!m_schemaTable) {
        for (CmsBPlusTable* c : copies)
            if (c) c->Release();
        return api::ERR_NOMEMORY;
    }
    auto* failover = static_cast<CmsFailoverBPlusTable*>(m_schemaTable);
    if (api::status_t st = failover->OpenCopies(m_tr, 1)) return st;
    // Every row is a description; one the list holds already stays as it is.
    CmsRow row{};
    CmsNodeRef ref{};
    uint8_t key[16];
    api::status_t st = m_schemaTable->FindAt(m_tr, {0, nullptr, 0, nullptr}, REFS_FIND_FIRST, &row, &ref, nullptr);
    while (!st) {
        const uint32_t keyLength = row.keyLength;
        if (keyLength < 4 || keyLength > sizeof(key)) {
            st = REFS_DISK_CORRUPT;
            break;
        }
        std::memcpy(key, row.key, keyLength);
        st = m_schemas->AddDiskRow(m_tr, row.key, keyLength, row.value, row.valueLength);
        m_tr->ReleaseNodeRef(&ref);
        if (st) break;
        st = m_schemaTable->GetNextFrom(m_tr, {keyLength, key, 0, nullptr}, REFS_STEP_FORWARD, &row, &ref, nullptr);
    }
    m_tr->ReleaseNodeRef(&ref);
    if (st == REFS_NOT_FOUND || st == REFS_END_OF_WALK) st = api::OK;
    if (st) return st;
    const uint32_t indexes[2] = {REFS_ROOT_SCHEMAS, REFS_ROOT_SCHEMAS_COPY};
    CmsTable* opened[2] = {failover->First(), failover->Second()};
    for (int i = 0; i < 2; ++i)
        if (opened[i] && !(opened[i]->flags & REFS_TABLE_DROPPED) && !EmptyReference(m_rootRefs[indexes[i]]))
            if ((st = SetRootTable(indexes[i], static_cast<CmsBPlusTable*>(opened[i])))) return st;
    return m_tr->Commit();
}

void CFileSystemRefs::ReleaseStore() {
    // The log area goes with the store; the manager stays for the next mount.
    if (CLogRefs* log = RedoLog()) log->CloseArea();
    for (auto& r : m_roots) r = nullptr;
    if (m_tr) (void)m_tr->End();
    ReleaseDirectoryTables();
    // A later mount may find other contents at the same places.
    m_verified.Clear();
    if (m_tr) {
        // Each B+ table lets its cached nodes go and leaves the lists of
        // tables to write back and its write-back group before it is
        // released.
        CmsTable* tables[13] = {};
        if (m_objects && m_objects->Table()) {
            auto* failover = static_cast<CmsFailoverBPlusTable*>(m_objects->Table());
            tables[0] = failover->First();
            tables[1] = failover->Second();
        }
        if (m_objects) tables[2] = m_objects->Secondary();
        tables[3] = m_globalTable;
        tables[6] = m_refCountTable;
        if (m_containerTable) {
            auto* failover = static_cast<CmsFailoverBPlusTable*>(m_containerTable);
            tables[7] = failover->First();
            tables[8] = failover->Second();
        }
        tables[9] = m_containerCompanion;
        tables[10] = m_thirdTable;
        tables[11] = m_secondTable;
        tables[12] = m_keyMapTable;
        if (m_schemaTable) {
            auto* failover = static_cast<CmsFailoverBPlusTable*>(m_schemaTable);
            tables[4] = failover->First();
            tables[5] = failover->Second();
        }
        for (CmsTable* t : tables) {
            if (!t) continue;
            t->ReleaseCachedNodes(m_tr);
            static_cast<CmsBPlusTable*>(t)->UnlistAll();
            static_cast<CmsBPlusTable*>(t)->LeaveGroup();
        }
    }
    Unmake(m_memMgr, m_objects);
    if (m_schemaTable) m_schemaTable->Release(), m_schemaTable = nullptr;
    if (m_refCounts) m_refCounts->Release(), m_refCounts = nullptr;
    if (m_refCountTable) m_refCountTable->Release(), m_refCountTable = nullptr;
    if (m_containers) {
        if (m_tr) m_containers->ReleaseContents(m_tr);
        m_containers->Release(), m_containers = nullptr;
    }
    if (m_containerTable) m_containerTable->Release(), m_containerTable = nullptr;
    if (m_containerCompanion) m_containerCompanion->Release(), m_containerCompanion = nullptr;
    Unmake(m_memMgr, m_named);
    if (m_label) m_memMgr->Free(m_label), m_label = nullptr;
    m_labelBytes = 0;
    m_io.upcase = nullptr;
    if (m_upcase) m_memMgr->Free(m_upcase), m_upcase = nullptr;
    m_upcaseCount = 0;
    m_logfile = {};
    m_logfileRead = false;
    Unmake(m_memMgr, m_containerVolume);
    ReleaseStrategies();
    if (m_third) m_third->SetGrowthSource(nullptr);
    if (m_global) m_global->Release(), m_global = nullptr;
    if (m_globalTable) m_globalTable->Release(), m_globalTable = nullptr;
    if (m_third) m_third->Release(), m_third = nullptr;
    for (CmsBPlusTable** t : {&m_thirdTable, &m_secondTable, &m_keyMapTable})
        if (*t) (*t)->Release(), *t = nullptr;
    Unmake(m_memMgr, m_account);
    Unmake(m_memMgr, m_rebalancer);
    Unmake(m_memMgr, m_host);
    Unmake(m_memMgr, m_tr);
    Unmake(m_memMgr, m_cache);
    m_io.schemas = nullptr;
    Unmake(m_memMgr, m_schemas);
    Unmake(m_memMgr, m_mergeCandidates);
    Unmake(m_memMgr, m_allocVolume);
    Unmake(m_memMgr, m_space);
    Unmake(m_memMgr, m_policy);
    m_storeOpen = false;
}

// The close's last checkpoint, after the flush: the places the trees left
// behind are given back in it, or they would stay allocated for good once
// the memory that remembers them is gone. Only the allocator's own table
// changes, and every one of its nodes is moved before any place the newest
// checkpoint names is freed; after the frees no node is placed at all, so
// nothing lands over those before this checkpoint does.
api::status_t CFileSystemRefs::ReturnHeldPlaces() {
    if (!m_global || !m_globalTable || !m_host) return api::OK;
    // Places only the older slot names: used again, they leave the newest
    // checkpoint whole.
    for (CmsBPlusTable* t : m_roots)
        if (t) t->ReleaseHeldPlaces(m_tr);
    for (uint32_t i = 0; i < m_dirTableCount; ++i) m_dirTables[i].table->ReleaseHeldPlaces(m_tr);
    // Places an earlier give-back kept for want of memory, or they stay used.
    (void)m_host->GiveBackKept(m_tr);
    if (m_named) (void)m_named->GiveBackKept(m_tr);
    // The tables the frees change: the allocators' (the third's band takes
    // back the disk-placed nodes), and the container rows that count what
    // each container holds.
    CmsBPlusTable* changed[5] = {m_globalTable, m_thirdTable};
    if (m_containerTable) {
        auto* failover = static_cast<CmsFailoverBPlusTable*>(m_containerTable);
        changed[2] = static_cast<CmsBPlusTable*>(failover->First());
        changed[3] = static_cast<CmsBPlusTable*>(failover->Second());
        changed[4] = m_containerCompanion;
    }
    auto flush = [this] { return FlushAllocators(); };
    api::status_t st = flush();
    std::vector<RefsNodeLocation> moved, places;
    size_t pending = 0, after = 0;
    // Nothing held and nothing moved since the last checkpoint: that one
    // stands, and no node is rewritten for a checkpoint naming the same.
    for (CmsBPlusTable* t : changed) {
        if (!t || st || (t->flags & REFS_TABLE_DROPPED)) continue;
        if (!(st = t->PendingMovedPlaces(m_tr, &places))) pending += places.size();
    }
    if (!st && !pending) {
        if ((st = m_tr->Commit())) return st;
        return WriteUnmountPair();
    }
    pending = 0;
    for (CmsBPlusTable* t : changed)
        if (t && !st && !(t->flags & REFS_TABLE_DROPPED)) st = t->Touch(m_tr);
    if (!st) st = flush();
    for (CmsBPlusTable* t : changed) {
        if (!t || st || (t->flags & REFS_TABLE_DROPPED)) continue;
        if ((st = t->PendingMovedPlaces(m_tr, &places))) break;
        pending += places.size();
        try {
            moved.insert(moved.end(), places.begin(), places.end());
        } catch (const std::bad_alloc&) {
            st = api::ERR_NOMEMORY;
        }
    }
    for (const RefsNodeLocation& where : moved) {
        if (st) break;
        RefsNodeRun runs[4];
        uint32_t count = 0;
        for (uint32_t c = 0; c < where.clusters && c < 4; ++c) {
            const uint64_t a = where.addresses[c];
            if (count && runs[count - 1].start + runs[count - 1].count == a)
                ++runs[count - 1].count;
            else
                runs[count++] = {a, 1};
        }
        m_host->FreeRuns(m_tr, m_globalTable, runs, count);
    }
    // A node the frees' rows need now could take a place just given back
    // and be written before the checkpoint that stops naming it: the close
    // gives up instead (the places stay held, the newest checkpoint whole).
    m_host->RefuseAllocation(true);
    if (!st) st = flush();
    // A node moved after those frees may sit where the newest checkpoint
    // still has one: that state is not written.
    for (CmsBPlusTable* t : changed) {
        if (!t || st || (t->flags & REFS_TABLE_DROPPED)) continue;
        if (!(st = t->PendingMovedPlaces(m_tr, &places))) after += places.size();
    }
    if (!st && after != pending) st = REFS_VOLUME_FAILED;
    m_host->RefuseAllocation(false);
    if (st) {
        (void)m_tr->End();
        return st;
    }
    if ((st = m_tr->Commit())) return st;
    return WriteUnmountPair();
}

bool CFileSystemRefs::ClosedPlacesOf(const CmsBPlusTable* table) const {
    if (!table) return false;
    if (table == m_globalTable || table == m_thirdTable || table == m_containerCompanion) return true;
    if (!m_containerTable) return false;
    auto* failover = static_cast<CmsFailoverBPlusTable*>(m_containerTable);
    return table == failover->First() || table == failover->Second();
}

// The unmount's two checkpoints: the first takes over the places the close
// moved (given back already), the second, the unmount's own, names the same
// state and gives back only what other tables moved in the first. When it fails the volume takes no more
// writes and a final flush lets go.
api::status_t CFileSystemRefs::WriteUnmountPair() {
    constexpr uint32_t kPair = REFS_CHECKPOINT_WRITE | REFS_CHECKPOINT_RELEASE | REFS_CHECKPOINT_KEEP;
    if (api::status_t st = WriteCheckpoint(m_tr, kPair)) return st;
    const api::status_t st = WriteCheckpoint(m_tr, kPair | REFS_CHECKPOINT_UNMOUNT);
    if (st) {
        SetStateFlags(REFS_STATE_REFUSE_WRITES, true);
        (void)WriteCheckpoint(m_tr, REFS_CHECKPOINT_RELEASE | REFS_CHECKPOINT_KEEP);
    }
    return st;
}

void CFileSystemRefs::CloseObjectStore(uint32_t mode) {
    if (!m_storeOpen) return;
    if ((mode & 1) && !m_io.readOnly && !m_io.failed && m_tr) {
        // The unmount's last checkpoints: a failure is only logged.
        api::status_t st = FlushVolume();
        // Data freed since the last flush is named by no checkpoint after
        // one more: given back, then written.
        if (!st && HeldDataClusters()) st = FlushVolume();
        if (!st && HeldDataClusters()) st = FlushVolume();
        if (!st) st = ReturnHeldPlaces();
        if (st && m_log) m_log->Print(api::LOG_W, 0, "ReFS v3 close: the last checkpoint failed (%08X)", unsigned(st));
    }
    ReleaseStore();
    m_mounted = false;
}

api::status_t CFileSystemRefs::ReadStoreRows() {
    if (!m_storeOpen || !m_tr) return API_ERR(m_log, api::ERR_FS_NOTMOUNTED);
    CmsTable* tables[14] = {};
    uint32_t count = 0;
    for (CmsTable* pair : {m_objects ? m_objects->Table() : nullptr, m_schemaTable, m_containerTable}) {
        if (!pair) continue;
        auto* failover = static_cast<CmsFailoverBPlusTable*>(pair);
        tables[count++] = failover->First();
        tables[count++] = failover->Second();
    }
    for (CmsTable* t : {m_objects ? m_objects->Secondary() : nullptr, static_cast<CmsTable*>(m_refCountTable),
                        static_cast<CmsTable*>(m_globalTable), static_cast<CmsTable*>(m_containerCompanion),
                        static_cast<CmsTable*>(m_thirdTable), static_cast<CmsTable*>(m_secondTable),
                        static_cast<CmsTable*>(m_keyMapTable)})
        if (t) tables[count++] = t;
    api::status_t st = api::OK;
    for (uint32_t i = 0; i < count && !st; ++i) {
        if (!tables[i] || (tables[i]->flags & REFS_TABLE_DROPPED)) continue;
        CmsRow row{};
        CmsNodeRef ref{};
        uint8_t key[256];   // the system tables' keys are 16 bytes at most
        st = tables[i]->FindAt(m_tr, {0, nullptr, 0, nullptr}, REFS_FIND_FIRST, &row, &ref, nullptr);
        while (!st) {
            const uint32_t keyLength = row.keyLength;
            if (keyLength > sizeof(key)) st = REFS_DISK_CORRUPT;
            else if (keyLength) std::memcpy(key, row.key, keyLength);
            m_tr->ReleaseNodeRef(&ref);
            if (st) break;
            st = tables[i]->GetNextFrom(m_tr, {keyLength, key, 0, nullptr}, REFS_STEP_FORWARD, &row, &ref, nullptr);
        }
        m_tr->ReleaseNodeRef(&ref);
        if (st == REFS_NOT_FOUND || st == REFS_END_OF_WALK) st = api::OK;
    }
    (void)m_tr->End();
    return st ? API_ERR(m_log, st) : api::OK;
}

uint64_t CFileSystemRefs::FreeClusters() const { return m_account ? m_account->FreeClusters() : 0; }

uint64_t CFileSystemRefs::LostNodePlaces() const {
    return (m_host ? m_host->LostRuns() : 0) + (m_named ? m_named->LostRuns() : 0);
}

uint64_t CFileSystemRefs::KeptNodePlaces() const {
    return (m_host ? m_host->KeptRuns() : 0) + (m_named ? m_named->KeptRuns() : 0);
}

uint64_t CFileSystemRefs::DirectoryIdCounter() const { return m_objects ? m_objects->Id()[1] : 0; }

void CFileSystemRefs::SetStateFlags(uint32_t bits, bool set) {
    if (set) m_state |= bits;
    else m_state &= ~(bits & ~REFS_STATE_REFUSE_WRITES);
    if (set && (bits & REFS_STATE_REFUSE_WRITES)) m_io.failed = true;
}

} // namespace VORN

// The redo log of a mounted v3 volume: opened at mount from the logfile
// information, replayed when it is not clean, its checkpoint requests run
// through the volume's flush (directory tables and allocator rows first).
#include "vollog.h"
#include "voldata.h"
#include <new>
#include "api/trace.h"
#include "fslib/refsallocator.h"
#include "fslib/refsbplus.h"
#include "fslib/refscontainer.h"
#include "fslib/refsfailover.h"
#include "fslib/refsglobal.h"
#include "fslib/refscomposite.h"
#include "fslib/refsobjectrows.h"
#include "fslib/refsobjecttable.h"
#include "fslib/refsrangetable.h"
#include "fslib/refsrefcount.h"
#include "fslib/refsregion.h"
#include "fslib/refsrowroot.h"
#include "fslib/refsschema.h"
#include "fslib/refsstatus.h"
#include "fslib/refstrctx.h"
#include "fslib/refsvolume.h"

namespace VORN {

namespace {
constexpr uint32_t kDirectorySchema = 0x130;
}

CRefsVolumeLog::CRefsVolumeLog(CFileSystemRefs* volume) : m_volume(volume) {}

CRefsVolumeLog::~CRefsVolumeLog() {
    api::IMemoryManager* mm = m_volume->m_io.memMgr;
    if (m_log) {
        m_log->~CLogRefs();
        mm->Free(m_log);
    }
    if (m_ranges) {
        m_ranges->~CmsRangeTable();
        mm->Free(m_ranges);
    }
}

CmsVolumeIo* CRefsVolumeLog::Io() { return &m_volume->m_io; }

api::ITime* CRefsVolumeLog::Time() { return m_volume->m_time; }

bool CRefsVolumeLog::MountedReadOnly() { return m_volume->m_io.readOnly; }

void CRefsVolumeLog::SetCheckpointLsn(uint64_t lsn) { m_volume->m_checkpointLsn = lsn; }

uint64_t CRefsVolumeLog::CheckpointAllocationGeneration() { return m_volume->m_allocGeneration; }

api::status_t CRefsVolumeLog::RequestCheckpoint(uint32_t flags) {
    // Two checkpoints after the log moved: the volume's flush, which writes
    // the directory tables and the allocators' rows before any checkpoint
    // names the trees. The clean-up's request on a volume refusing writes
    // writes nothing and goes to the writer as it is.
    if (flags == REFS_CHECKPOINT_AFTER_LOG) return m_volume->FlushVolume();
    return m_volume->RequestCheckpoint(m_volume->m_tr, flags);
}

api::status_t CRefsVolumeLog::ObjectLsn(CmsTrCtx* tr, uint64_t first, uint64_t second, bool* found, uint64_t* lsn) {
    *found = false;
    *lsn = 0;
    if (!m_volume->m_objects) return api::OK;
    const uint64_t id[2] = {first, second};
    uint64_t kept = 0;
    if (api::status_t st = m_volume->m_objects->Contains(tr, id, &kept, found)) return st;
    if (*found) *lsn = kept;
    return api::OK;
}

// The tables a checkpoint root names, by the object id their nodes carry
// and their schema (ids 1, 2 and 12 are each shared by two of them). The
// duplicated tables (object rows, schema rows, container rows) are handed
// over as the pair: a change logged on either copy goes to both, as the
// volume's own changes do. The volume has all of them open. The allocators'
// region table ids (0x20 to 0x22) are carried by no node: the volume's
// allocator tables carry ids 2, 1 and 12.
std::array<CRefsVolumeLog::OwnRow, CRefsVolumeLog::kOwnRows> CRefsVolumeLog::OwnRows() const {
    const CFileSystemRefs* v = m_volume;
    CmsBPlusTable* objectCompanion = v->m_objects ? static_cast<CmsBPlusTable*>(v->m_objects->Secondary()) : nullptr;
    return {{
        {REFS_ROOT_GLOBAL_ALLOCATOR, REFS_ALLOCATOR_REGION_SCHEMA, v->m_globalTable, v->m_globalTable, kGlobalReplayed},
        {REFS_SCHEMA_TABLE_IDS[0], REFS_SCHEMA_OF_SCHEMAS, v->m_schemaTable, nullptr, 0},
        {REFS_SCHEMA_TABLE_IDS[1], REFS_SCHEMA_OF_SCHEMAS, v->m_schemaTable, nullptr, 0},
        {REFS_ROOT_SECOND_ALLOCATOR, REFS_ALLOCATOR_REGION_SCHEMA, v->m_secondTable, v->m_secondTable, 0},
        {REFS_OBJECT_COPY_ID, REFS_OBJECT_TABLE_SCHEMA, v->m_objects ? v->m_objects->Table() : nullptr, nullptr, 0},
        {REFS_OBJECT_COMPANION_ID, REFS_OBJECT_SECONDARY_SCHEMA, objectCompanion, objectCompanion, 0},
        {REFS_REFCOUNT_OBJECT_ID, REFS_REFCOUNT_SCHEMA, v->m_refCountTable, v->m_refCountTable, 0},
        {REFS_CONTAINER_IDS[0], REFS_CONTAINER_SCHEMA, v->m_containerTable, nullptr, kContainersReplayed},
        {REFS_CONTAINER_IDS[1], REFS_CONTAINER_SCHEMA, v->m_containerTable, nullptr, kContainersReplayed},
        {REFS_ROOT_THIRD_ALLOCATOR, REFS_ALLOCATOR_REGION_SCHEMA, v->m_thirdTable, v->m_thirdTable, kThirdReplayed},
        {REFS_CONTAINER_COMPANION_ID, REFS_CONTAINER_COMPANION_SCHEMA, v->m_containerCompanion, v->m_containerCompanion,
         0},
        {REFS_KEY_MAP_OBJECT_ID, REFS_KEY_MAP_SCHEMA, v->m_keyMapTable, v->m_keyMapTable, 0},
    }};
}

CRefsVolumeLog::Own CRefsVolumeLog::OwnTable(uint32_t schemaId, uint64_t objectId) const {
    Own found{};
    for (const OwnRow& t : OwnRows()) {
        if (t.id != objectId) continue;
        found.named = true;
        if (t.schema == schemaId) return {t.table, t.bplus, t.reload, true, true};
    }
    return found;
}

// The ids the allocators' region tables are known by, which no node of
// this volume carries.
bool CRefsVolumeLog::AllocatorTableId(uint64_t objectId) {
    return objectId == REFS_SECOND_ALLOCATOR_ID || objectId == REFS_GLOBAL_ALLOCATOR_ID ||
           objectId == REFS_THIRD_ALLOCATOR_ID;
}

api::status_t CRefsVolumeLog::CheckTopTable(uint32_t schemaId, uint64_t objectId, bool create) {
    CFileSystemRefs* v = m_volume;
    const Own own = OwnTable(schemaId, objectId);
    if (own.named) {
        // Under another schema than the table the id names: damage.
        if (!own.schemaMatches) return API_ERR(v->m_log, REFS_DISK_CORRUPT);
        // Made already (or absent from this volume, and then not made by a
        // log).
        if (create || !own.table || (own.table->flags & REFS_TABLE_DROPPED))
            return API_ERR(v->m_log, REFS_NOT_SUPPORTED);
        return api::OK;
    }
    if (AllocatorTableId(objectId)) {
        if (v->m_log)
            (void)v->m_log->Print(1, 0, "ReFS log: a redo group names table id 0x%X; no table of this volume carries "
                                        "that id (its allocator tables carry ids 1, 2 and 12)",
                                  unsigned(objectId));
        return API_ERR(v->m_log, REFS_NOT_SUPPORTED);
    }
    const bool info = objectId == REFS_VOLUME_INFO_ID;
    if (!info && objectId != REFS_ROOT_DIRECTORY_ID && objectId < REFS_FIRST_DIRECTORY_ID)
        return API_ERR(v->m_log, REFS_NOT_SUPPORTED);
    if (info && create) return API_ERR(v->m_log, REFS_NOT_SUPPORTED);
    // The volume opens these objects' tables by a schema of its own: a log
    // naming another is damaged.
    if (schemaId != (info ? REFS_VOLUME_INFO_SCHEMA : kDirectorySchema)) return API_ERR(v->m_log, REFS_DISK_CORRUPT);
    return api::OK;
}

api::status_t CRefsVolumeLog::OpenTopTable(CmsTrCtx* tr, uint32_t schemaId, uint64_t objectId, bool create,
                                           CmsTable** out, CmsBPlusTable** bplus) {
    *out = nullptr;
    *bplus = nullptr;
    CFileSystemRefs* v = m_volume;
    if (api::status_t st = CheckTopTable(schemaId, objectId, create)) return st;
    if (const Own own = OwnTable(schemaId, objectId); own.named) {
        own.table->AddRef();
        *out = own.table;
        *bplus = own.bplus;
        m_replayed |= own.reload;
        return api::OK;
    }
    const uint8_t* schema = v->m_schemas ? v->m_schemas->Find(schemaId) : nullptr;
    if (!schema) return API_ERR(v->m_log, REFS_INVALID_PARAMETER);
    CmsBPlusTable* table = nullptr;
    if (api::status_t st = v->OpenRegisteredTable(tr, objectId, schema, create, &table)) return st;
    *out = table;
    *bplus = table;
    return api::OK;
}

api::status_t CRefsVolumeLog::OpenChildTable(CmsTrCtx* tr, CmsTable* parent, uint32_t schemaId, const uint8_t* key,
                                             uint32_t length, bool create, CmsTable** out, CmsBPlusTable** bplus) {
    *out = nullptr;
    *bplus = nullptr;
    CFileSystemRefs* v = m_volume;
    api::IMemoryManager* mm = v->m_memMgr;
    // No table a checkpoint root names holds tables in its rows: a row made
    // there would be damage to the allocators, counts or maps that read it.
    if (KeepsTable(parent)) return API_ERR(v->m_log, REFS_DISK_CORRUPT);
    auto* owner = dynamic_cast<CmsBPlusTable*>(parent);
    const uint8_t* schema = v->m_schemas ? v->m_schemas->Find(schemaId) : nullptr;
    if (!schema) return API_ERR(v->m_log, REFS_INVALID_PARAMETER);
    // Only a B+ table's rows hold other tables' roots.
    if (!owner || !key || !length) return API_ERR(v->m_log, REFS_DISK_CORRUPT);
    CmsEmbeddedComposite* row = CmsEmbeddedComposite::Create(mm, owner, {length, key, 0, nullptr},
                                                             RefsSchemaWord(schema, 24), schemaId, nullptr);
    if (!row) return API_ERR(v->m_log, api::ERR_NOMEMORY);
    auto* composite =
        CmsCompositeBase::New<CmsRowRootComposite>(mm, row, static_cast<CmsCompositeBase*>(owner->GetComposite()));
    row->Release();
    if (!composite) return API_ERR(v->m_log, api::ERR_NOMEMORY);
    auto* table = CmsTable::New<CmsBPlusTable>(mm, schema, composite, true);
    composite->Release();
    if (!table) return API_ERR(v->m_log, api::ERR_NOMEMORY);
    // Changed, it is listed with its parent's group, which the volume's
    // write-back of the registered table above writes; a group of its own
    // would list it in itself, with its parent's tables joining it, and
    // nothing would write or free that group.
    table->JoinGroup(owner->Master());
    // Made in its parent's row when asked to and missing; the row it makes
    // goes with the replay's rollback.
    if (api::status_t st = table->OpenOrCreate(tr, {!create, nullptr, 0, nullptr, false})) {
        table->ReleaseCachedNodes(tr);
        table->Release();
        return st;
    }
    *out = table;
    *bplus = table;
    return api::OK;
}

bool CRefsVolumeLog::KeepsTable(CmsTable* table) {
    if (!table) return false;
    for (const OwnRow& t : OwnRows())
        if (t.table == table) return true;
    return false;
}

// A header whose figures do not fit the volume is damage, not space.
api::status_t CRefsVolumeLog::ReloadHeader(CmsTrCtx* tr, CmsAllocatorBase* allocator) {
    CFileSystemRefs* v = m_volume;
    if (api::status_t st = allocator->LoadHeader(tr, true)) return API_ERR(v->m_log, st);
    const RefsAllocHeader& h = allocator->Header();
    if (h.Total() > v->m_clusters || h.Free() > h.Total()) return API_ERR(v->m_log, REFS_DISK_CORRUPT);
    return api::OK;
}

// Every step is tried: after a refusal each must be read back whatever the
// others answer.
api::status_t CRefsVolumeLog::Reload(CmsTrCtx* tr) {
    CFileSystemRefs* v = m_volume;
    api::status_t first = api::OK;
    auto keep = [&first](api::status_t st) {
        if (!first) first = st;
    };
    if ((m_replayed & kGlobalReplayed) && v->m_global) {
        keep(ReloadHeader(tr, v->m_global));
        // The band the mount recorded in it.
        if (api::status_t st = v->LayBands()) keep(API_ERR(v->m_log, st));
    }
    if ((m_replayed & kThirdReplayed) && v->m_third) keep(ReloadHeader(tr, v->m_third));
    if ((m_replayed & kContainersReplayed) && v->m_containers)
        if (api::status_t st = v->m_containers->ReloadRoot(tr)) keep(API_ERR(v->m_log, st));
    return first;
}

api::status_t CRefsVolumeLog::TablesReplayed(CmsTrCtx* tr) {
    // The allocators' headers and the container rows' root were read into
    // memory at mount; left as they were, the next flush would write them
    // back over what the replay put there.
    return Reload(tr);
}

void CRefsVolumeLog::TablesTakenBack(CmsTrCtx* tr) {
    // What TablesReplayed read (in part, when it failed half-way) is read
    // again from the tables as the rollback left them: the read-only
    // volume's free space and translation are those of its checkpoint.
    if (api::status_t st = Reload(tr); st && m_volume->m_log)
        (void)m_volume->m_log->Print(1, 0, "ReFS log: the tables' state after the refused replay could not be read "
                                           "again (0x%08X)",
                                     unsigned(st));
}

CmsStreamVolume* CRefsVolumeLog::StreamVolume() {
    CFileSystemRefs* v = m_volume;
    if (!v->m_data && v->m_global)
        v->m_data = CmsReferenced::New<CRefsDataVolume>(v->m_memMgr, v->m_device, v->m_global, v->m_containers,
                                                        v->m_io.clusterShift, v->m_clusters, &v->m_io,
                                                        &v->m_refCounts);
    return v->m_data;
}

// A changed table stays listed with its parent's group (or the volume's
// registered tables) until the flush writes it.
void CRefsVolumeLog::ReleaseTable(CmsTrCtx*, CmsTable* table) {
    if (table) table->Release();
}

api::status_t CRefsVolumeLog::Prepare() {
    api::IMemoryManager* mm = m_volume->m_io.memMgr;
    if (!m_ranges) {
        void* raw = mm->Alloc(sizeof(CmsRangeTable), api::MEM_ZERO);
        if (!raw) return API_ERR(m_volume->m_log, api::ERR_NOMEMORY);
        m_ranges = new (raw) CmsRangeTable(mm, CmsRangeTable::kConstant);
    }
    if (!m_log) {
        void* raw = mm->Alloc(sizeof(CLogRefs), api::MEM_ZERO);
        if (!raw) return API_ERR(m_volume->m_log, api::ERR_NOMEMORY);
        m_log = new (raw) CLogRefs(this);
    }
    return api::OK;
}

api::status_t CRefsVolumeLog::Open() {
    CFileSystemRefs* v = m_volume;
    m_refused = false;
    m_replayed = 0;
    // A volume whose object table names no logfile information has no log.
    if (!v->m_logfileRead || !v->m_tr) return api::OK;
    if (api::status_t st = Prepare()) return st;
    if (v->m_objects) {
        m_pair[0] = v->m_objects->Id()[0];
        m_pair[1] = v->m_objects->Id()[1];
    }
    const RefsLogfileInfo& info = v->m_logfile;
    const api::status_t st = m_log->Open(v->m_tr, true, info.firstCluster, info.clusters, info.control0,
                                         info.control1, v->m_checkpointLsn);
    // A replay raises the object-id pair past every object it saw made.
    if (v->m_objects && (m_pair[0] != v->m_objects->Id()[0] || m_pair[1] != v->m_objects->Id()[1]))
        v->m_objects->SetId(m_pair);
    if (st) return API_ERR(v->m_log, st);
    m_refused = m_log->LastReplay().refused || RefsLogRefusesWrites(&v->m_io);
    return api::OK;
}

} // namespace VORN

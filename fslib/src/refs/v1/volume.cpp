// The ReFS v1 volume object: recognition and the metadata roots.
#include <cstring>
#include <new>
#include "api/byteorder.h"
#include "api/status_fs.h"
#include "api/trace.h"
#include "fslib/refs1dir.h"
#include "fslib/refs1file.h"
#include "fslib/refs1objnode.h"
#include "fslib/refs1opframe.h"
#include "fslib/refs1rowstream.h"
#include "fslib/refs1security.h"
#include "fslib/refs1volume.h"
#include "fslib/refsmeta.h"
#include "fslib/ustr.h"
#include "fslib/refsstatus.h"
#include "fslib/upcase.h"
#include "placement.h"

namespace VORN {

namespace {

// The first half of the format version pair; nothing raises it.
constexpr uint16_t kVersionLimit = 0;
constexpr uint16_t kMetadataName[] = {'F', 'i', 'l', 'e', ' ', 'S', 'y', 's', 't', 'e',
                                      'm', ' ', 'M', 'e', 't', 'a', 'd', 'a', 't', 'a'};
constexpr uint16_t kSecurityFileName[] = {'S', 'e', 'c', 'u', 'r', 'i', 't', 'y', ' ', 'D', 'e', 's', 'c',
                                          'r', 'i', 'p', 't', 'o', 'r', ' ', 'S', 't', 'r', 'e', 'a', 'm'};
constexpr uint16_t kDirectIoFileName[] = {'V', 'o', 'l', 'u', 'm', 'e', ' ', 'D', 'i', 'r', 'e',
                                          'c', 't', ' ', 'I', 'O', ' ', 'F', 'i', 'l', 'e'};
constexpr uint16_t kRootName[] = {'.'};
constexpr uint32_t kSecuritySchema = 0x140;
// Id-row values: the name form names the file here, the redirect form the
// directory it moved to.
constexpr uint16_t kIdRowHere = 0, kIdRowMoved = 1;
// OpenById: find only objects open already.
constexpr uint32_t kOpenOnlyOpen = 0x2;
// Redirects followed from one directory to the next before a search by id
// gives up.
constexpr uint32_t kMaxRedirectHops = 16;

using refs1::Drop;
using refs1::Make;

} // namespace

CFileSystem* CreateRefs1FileSystem(api::IMemoryManager* mm, api::IStringManager* sm, api::ITime* time,
                                   api::ILog* log) {
    return CFileSystem::New<CFileSystemRefs1>(mm, sm, time, log);
}

CFileSystemRefs1::CFileSystemRefs1(api::IMemoryManager* mm, api::IStringManager* sm, api::ITime* time,
                                   api::ILog* log)
    : CFileSystem(mm, sm, time, log) {}

CFileSystemRefs1::~CFileSystemRefs1() {
    CloseVolume();
    DropStore();
}

uint64_t CFileSystemRefs1::Now() const { return m_time ? m_time->GetTime() : 0; }

void CFileSystemRefs1::Destroy() { Delete(this); }

namespace {

// The built-in upcase table, made once for every mount (and the checker's)
// of the process: each copies it rather than building it again.
const uint16_t* BuiltInUpcase() {
    static uint16_t table[kUpcaseFlatSize];
    static const bool built = (BuildUpcaseTable(table), true);
    static_cast<void>(built);
    return table;
}

} // namespace

// Until the volume information is read, names compare through the built-in
// upcase table.
api::status_t CFileSystemRefs1::MakeStore() {
    if (m_meta) return api::OK;
    // A failure midway gives back what was made: the next call starts afresh.
    m_upcase = static_cast<uint16_t*>(m_memMgr->Alloc(kUpcaseFlatSize * sizeof(uint16_t), 0));
    if (m_upcase) {
        std::memcpy(m_upcase, BuiltInUpcase(), kUpcaseFlatSize * sizeof(uint16_t));
        m_store = Make<CmsVolume1>(m_memMgr, m_upcase);
    }
    if (m_store) {
        // The context takes the volume, not the memory manager.
        if (void* p = m_memMgr->Alloc(sizeof(CmsTrCtx1), api::MEM_ZERO)) m_ctx = ::new (p) CmsTrCtx1(m_store);
    }
    if (m_ctx) m_meta = Make<CmsMetadata1>(m_memMgr, m_device, m_log);
    if (m_meta) return api::OK;
    DropStore();
    return api::ERR_NOMEMORY;
}

void CFileSystemRefs1::DropStore() {
    if (m_meta) m_meta->Close(m_ctx);
    Drop(m_memMgr, m_meta);
    Drop(m_memMgr, m_ctx);
    Drop(m_memMgr, m_store);
    if (m_upcase) m_memMgr->Free(m_upcase);
    m_upcase = nullptr;
    if (m_label) m_memMgr->Free(m_label);
    m_label = nullptr;
    m_labelUnits = 0;
}

// The volume's upcase table from the stream of row 0x530: all 65536 units,
// or the mount stops (a short table would leave names compared by another
// order than the one they were stored in).
api::status_t CFileSystemRefs1::LoadUpcase(CmsBPlusTable1* info) {
    CmsBPlusTable1* rows = nullptr;
    CmsStreamSizes1 sizes{};
    api::status_t st = RefsOpenRowStream1(m_memMgr, m_ctx, *m_meta->Schemas(), info, REFS1_ROW_UPCASE, false, &rows,
                                          &sizes);
    if (st) return st;
    constexpr uint64_t bytes = kUpcaseFlatSize * sizeof(uint16_t);
    auto* buffer = static_cast<uint8_t*>(m_memMgr->Alloc(bytes, 0));
    uint64_t count = 0;
    if (!buffer) {
        st = api::ERR_NOMEMORY;
    } else {
        CmsExtentTableSource1 source(m_ctx, rows);
        st = RefsReadStreamData1(&source, m_device, sizes, 0, buffer, bytes, &count);
        if (!st && count != bytes) st = REFS_DISK_CORRUPT;
        if (!st)
            for (uint32_t i = 0; i < kUpcaseFlatSize; ++i) m_upcase[i] = api::GetLe16(buffer + 2 * i);
        m_memMgr->Free(buffer);
    }
    m_meta->Cache().DropPages(rows, true);
    rows->Release();
    return st;
}

// The record, the label, the upcase table and the grants the record asks for.
api::status_t CFileSystemRefs1::LoadVolumeInformation() {
    ReleaseTable(m_info);
    api::status_t st = m_meta->OpenSchemaTable(m_ctx, REFS1_VOLINFO_OBJECT, REFS1_VOLINFO_SCHEMA, false, &m_info);
    if (st) return st;
    if (m_label) m_memMgr->Free(m_label);
    m_label = nullptr;
    m_labelUnits = 0;
    st = RefsLoadVolumeRows1(m_ctx, m_info, m_memMgr, &m_record, &m_label, &m_labelUnits);
    if (!st) st = LoadUpcase(m_info);
    // The stream's table joined the group of the table it lives in.
    m_info->ForgetGroup();
    if (st) {
        ReleaseTable(m_info);
        return st;
    }
    RefsGrantReservations1(m_record, m_meta->Allocator(0)->freePages, m_meta->Allocator(1)->freePages,
                           m_meta->Space());
    return api::OK;
}

api::status_t CFileSystemRefs1::Init(api::IDeviceRWBlock** devices, uint32_t count, uint64_t options,
                                     uint64_t* outFlags) {
    if (outFlags) *outFlags = 0;
    m_mounted = false;
    if (!devices || !count || !devices[0]) return API_ERR(m_log, api::ERR_INVALIDARG);
    if (api::status_t st = StoreDevices(devices, count, options)) return API_ERR(m_log, st);
    return ReInit(options, outFlags);
}

api::status_t CFileSystemRefs1::ReInit(uint64_t, uint64_t* outFlags) {
    if (outFlags) *outFlags = 0;
    if (!m_device) return API_ERR(m_log, api::ERR_INVALIDARG);
    const bool readOnly = m_device->IsReadOnly();
    // Mounted already: only a device that became writable mounts again, or
    // a volume refusing writes, whose tables in memory a roll-back left half
    // restored: everything is read again from the device.
    if (m_mounted && !RefusesWrites() && !(m_readOnly && !readOnly)) return api::OK;
    CloseVolume();
    m_mounted = false;
    m_readOnly = readOnly;
    if (api::status_t st = ReadMetadataRoots(!readOnly)) return st;
    if (api::status_t st = Mount(readOnly)) {
        m_ctx->Abort();
        m_ctx->Reset();
        CloseVolume();
        m_meta->Close(m_ctx);
        return API_ERR(m_log, st);
    }
    m_mounted = true;
    // The superblock copies and the backup boot sector are mended only by a
    // mount that succeeded.
    if (m_superMend && !readOnly && !RefusesWrites()) {
        CmsSuperblock1 mended{};
        if (RefsReadSuperblock1(m_memMgr, m_device, m_blockCount, false, m_superSequence, m_log, &mended) == api::OK)
            m_super.rewritten = mended.rewritten;
    }
    if (!readOnly && !RefusesWrites()) {
        bool written = false;
        static_cast<void>(RefsRepairBackupBoot1(m_device, m_boot, m_log, &written));
    }
    return api::OK;
}

// The steps past the checkpoint: the root tables, the volume information,
// the directories and metadata files, and on a new volume's first
// read-write mount their making, written out under two checkpoints.
api::status_t CFileSystemRefs1::Mount(bool readOnly) {
    // Nothing here runs again after a checkpoint; the orphans' deletions
    // at the end are operations of their own and may.
    CmsNoWaitScope1 noWait(m_ctx);
    if (api::status_t st = m_meta->Open(m_ctx, m_blockCount, readOnly, m_view)) return st;
    if (api::status_t st = LoadVolumeInformation()) return st;
    const bool fresh = m_record.flags & REFS1_VOLFLAG_UNINITIALISED;
    // A new volume on a read-only device keeps its root unopened: its
    // directories are made by the first read-write mount.
    if (readOnly && fresh) return m_ctx->Commit(false);
    CDirRefs1* root = nullptr;
    api::status_t st = OpenDirectoryObject(REFS1_ROOT_DIRECTORY_ID, nullptr, kRootName, 1, &root, nullptr);
    if (st == REFS_NOT_FOUND && fresh) {
        CRefsNode1* node = nullptr;
        if ((st = GetObjectNode(REFS1_ROOT_DIRECTORY_ID, 0, &node)) != api::OK) return st;
        st = node->SetName(kRootName, 1);
        if (!st) st = node->OpenDirectory(m_ctx, nullptr, true);
        if (!st) {
            root = CFSObject::New<CDirRefs1>(m_memMgr, this);
            st = root ? root->Bind(node, nullptr, kRootName, 1) : api::ERR_NOMEMORY;
        }
        if (st) m_ctx->Abort();
        ReleaseNode(node, st != api::OK);
    }
    if (st) {
        if (root) root->Destroy();
        return st;
    }
    m_root = root;
    if ((st = m_ctx->Commit(false)) != api::OK) return st;
    CRefsNode1* rootNode = root->Node();
    CRefsNode1* metaNode = nullptr;
    if ((st = GetObjectNode(REFS1_METADATA_DIRECTORY_ID, 0, &metaNode)) != api::OK) return st;
    st = metaNode->SetName(kMetadataName, 20);
    if (!st) st = metaNode->OpenDirectory(m_ctx, rootNode, fresh);
    if (!st) {
        m_metaDir = CFSObject::New<CDirRefs1>(m_memMgr, this);
        st = m_metaDir ? m_metaDir->Bind(metaNode, root, kMetadataName, 20) : api::ERR_NOMEMORY;
    }
    if (st) m_ctx->Abort();
    ReleaseNode(metaNode, st != api::OK);
    if (!st) st = m_ctx->Commit(false);
    if (st) return st;
    st = m_meta->OpenSchemaTable(m_ctx, REFS1_SECURITY_OBJECT, kSecuritySchema, false, &m_securityTable);
    if (st == REFS_NOT_FOUND && !readOnly)
        st = m_meta->OpenSchemaTable(m_ctx, REFS1_SECURITY_OBJECT, kSecuritySchema, true, &m_securityTable);
    if (st) return st;
    m_security = refs1::Make<CRefsSecurity1>(m_memMgr, m_log);
    if (!m_security) return api::ERR_NOMEMORY;
    m_security->Attach(m_securityTable, readOnly);
    if ((st = m_ctx->Commit(false)) != api::OK) return st;
    if ((st = OpenMetadataFiles(fresh)) != api::OK) return st;
    if ((st = OpenReservedStream()) != api::OK) return st;
    // User objects are numbered from 0x700 on.
    CmsObjectTable1* objects = m_meta->Objects();
    if (objects->lastId[0] == 0 && objects->lastId[1] < REFS1_FIRST_USER_ID) objects->lastId[1] = REFS1_FIRST_USER_ID;
    if (readOnly) return m_ctx->Commit(false);
    bool marked = false;
    if ((st = RefsMarkFirstMountRow1(m_ctx, m_info, &marked)) != api::OK) return st;
    if (marked) {
        if ((st = m_ctx->Commit(false)) != api::OK) return st;
        if ((st = WriteBackTable(m_info)) != api::OK) return st;
    }
    if (m_record.flags & REFS1_VOLFLAG_FRESH) {
        if ((st = RefsUpdateVolumeFlag1(m_ctx, m_info, REFS1_VOLFLAG_FRESH, false)) != api::OK) return st;
        m_record.flags &= ~REFS1_VOLFLAG_FRESH;
    }
    if ((st = m_ctx->Commit(false)) != api::OK) return st;
    if (fresh) {
        m_record.flags &= ~REFS1_VOLFLAG_UNINITIALISED;
        if ((st = FlushVolume(REFS1_FLUSH_CHECKPOINT)) != api::OK) return st;
    }
    noWait.End();
    // Orphans kept are space lost for good; a volume that still mounts is
    // better than one refused for them.
    if (api::status_t o = DeleteOrphans())
        if (m_log) m_log->Print(api::LOG_W, 0, "ReFS v1 mount: files left in $Orphan were not deleted (%x)", o);
    return api::OK;
}

// The two files of the metadata directory, made with the directories'
// security on a new volume.
api::status_t CFileSystemRefs1::OpenMetadataFiles(bool create) {
    struct {
        uint64_t number;
        const uint16_t* name;
        uint32_t units;
    } const files[] = {{REFS1_SECURITY_FILE_NUMBER, kSecurityFileName, 26},
                       {REFS1_DIRECT_IO_FILE_NUMBER, kDirectIoFileName, 21}};
    CRefsNode1* metaNode = m_metaDir->Node();
    for (const auto& f : files) {
        CRefsNode1* node = nullptr;
        api::status_t st = GetObjectNode(REFS1_METADATA_DIRECTORY_ID, f.number, &node);
        if (st) return st;
        st = node->SetName(f.name, f.units);
        if (!st) st = node->OpenFile(m_ctx, metaNode, create);
        if (!st && create && f.number == REFS1_DIRECT_IO_FILE_NUMBER) st = GiveDefaultSecurity(node);
        if (!st) st = m_ctx->Commit(false);
        if (st) m_ctx->Abort();
        ReleaseNode(node, st != api::OK);
        if (st) return st;
    }
    if (!create) return api::OK;
    for (CRefsNode1* node : {static_cast<CDirRefs1*>(m_root)->Node(), metaNode})
        if (api::status_t st = GiveDefaultSecurity(node)) return st;
    return m_ctx->Commit(false);
}

// The stream of row 0x540, kept open: where its first run lies, in 64 KiB
// clusters (a run of no cluster, or of 2^32 - 1 and more, is damage).
api::status_t CFileSystemRefs1::OpenReservedStream() {
    CmsStreamSizes1 sizes{};
    api::status_t st = RefsOpenRowStream1(m_memMgr, m_ctx, *m_meta->Schemas(), m_info, REFS1_ROW_METADATA_STREAM,
                                          false, &m_reserved, &sizes);
    if (st) return st;
    CmsExtentTableSource1 rows(m_ctx, m_reserved);
    uint64_t physical = 0, blocks = 0, offset = 0;
    if ((st = RefsLookupExtent1(&rows, 0, &physical, &blocks, &offset)) != api::OK) return st;
    const uint64_t blocksPerCluster = REFS1_CLUSTER_BYTES / REFS1_PAGE_BYTES;
    const uint64_t clusters = blocks / blocksPerCluster;
    if (physical == REFS1_HOLE || clusters == 0 || clusters > 0xFFFFFFFEull) return REFS_DISK_CORRUPT;
    m_reservedFirst = physical / blocksPerCluster;
    m_reservedClusters = clusters;
    // The stream's first clusters keep data checksums: switched on for its
    // table and computed from the bytes it holds, once (a mount that
    // changes nothing writes nothing). A volume that cannot take them goes
    // on without: this step never fails a mount.
    if (m_readOnly || m_reserved->dataMethod) return api::OK;
    const uint64_t bytes = (clusters % 65536) * REFS1_CLUSTER_BYTES;
    if (!bytes) return api::OK;
    const CmsSavepoint1 sp = m_ctx->CreateSavepoint(true);
    st = SumReservedStream(&rows, sizes, bytes);
    if (st) {
        static_cast<void>(m_ctx->RollbackToSavepoint(sp));
        if (m_log)
            m_log->Print(api::LOG_W, 0, "ReFS v1 mount: the reserved stream keeps no data checksums (%x)", st);
    } else {
        static_cast<void>(m_ctx->ReleaseSavepoint(sp));
    }
    return api::OK;
}

// The reserved stream's first `bytes` read and given CRC-64 checksums. Its
// run length is taken from the disk: bounded by the stream's allocated
// size and the device before any memory is taken for it.
api::status_t CFileSystemRefs1::SumReservedStream(CmsExtentSource1* rows, const CmsStreamSizes1& sizes,
                                                  uint64_t bytes) {
    if (bytes > sizes.allocated || bytes > m_device->GetSize()) return REFS_DISK_CORRUPT;
    auto* buffer = static_cast<uint8_t*>(m_memMgr->Alloc(bytes, 0));
    if (!buffer) return api::ERR_NOMEMORY;
    CmsStreamSizes1 unchanged = sizes;
    api::status_t st = RefsStreamIo1(rows, m_device, &unchanged, 0, buffer, bytes, false);
    if (!st) st = m_reserved->SetChecksumMethod(m_ctx, REFS1_CHECKSUM_CRC64, 1);
    if (!st) st = RefsUpdateDataChecksums1(m_ctx, m_reserved, REFS1_CHECKSUM_CRC64, m_device, 0, 0, buffer, bytes);
    m_memMgr->Free(buffer);
    return st;
}

// The 212-byte built-in descriptor, its (hash, id) kept in the node's
// standard information.
api::status_t CFileSystemRefs1::GiveDefaultSecurity(CRefsNode1* node) {
    uint32_t length = 0;
    const uint8_t* descriptor = RefsRootDescriptor(&length);
    RefsSecurityEntry* entry = nullptr;
    api::status_t st = m_security->GetSecurityForDescriptor(m_ctx, descriptor, length, &entry);
    if (st) return st;
    node->info.inherited = RefsSecurityId(entry->hash, entry->id);
    m_security->Release(entry);
    return node->WriteStdInfo(m_ctx);
}

void CFileSystemRefs1::ReleaseTable(CmsBPlusTable1*& table) {
    if (!table) return;
    table->ForgetGroup();
    if (m_meta) {
        m_meta->DropRootUpdate(table);
        m_meta->Cache().DropPages(table, true);
    }
    table->Release();
    table = nullptr;
}

api::status_t CFileSystemRefs1::WriteBackTable(CmsBPlusTable1* table) {
    CmsNoWaitScope1 noWait(m_ctx);
    if (!table) return api::OK;
    api::status_t st = m_meta->WriteBackObject(m_ctx, table);
    // The group's tables are written: their marks go.
    table->ForgetGroup();
    if (!st) st = m_ctx->Commit(false);
    return st;
}

api::status_t CFileSystemRefs1::WriteNodeBack(CRefsNode1* node) {
    if (m_readOnly || !node->attributes) {
        node->changed = false;
        return api::OK;
    }
    if (RefusesWrites()) return API_ERR(m_log, REFS1_REFUSES_WRITES);
    CmsNoWaitScope1 noWait(m_ctx);
    api::status_t st = node->WriteStdInfo(m_ctx);
    if (!st) st = m_ctx->Commit(false);
    if (st) m_ctx->Abort();
    m_ctx->Reset();
    return st;
}

api::status_t CFileSystemRefs1::FlushVolume(uint32_t flags) {
    if (m_readOnly || !Metadata()) return api::OK;
    // Tables a roll-back left half restored stay off the disk: the image
    // keeps the last checkpoint.
    if (RefusesWrites()) return API_ERR(m_log, REFS1_REFUSES_WRITES);
    // A write-back that finds no room cannot wait for checkpoints: they
    // need it done first.
    CmsNoWaitScope1 noWait(m_ctx);
    api::status_t kept = api::OK;
    // The objects' own rows first: they change nodes of the directory
    // tables written after them.
    for (CRefsNode1* n = m_nodes; n; n = n->nextInMap) {
        api::status_t st = api::OK;
        if (n->changed && n->attributes) st = n->WriteStdInfo(m_ctx);
        if (!st) st = m_ctx->Commit(false);
        // A file's data stream lives in a row of its attribute table: first.
        if (!st && n->stream) st = m_meta->WriteBackEmbedded(m_ctx, n->stream);
        if (!st && n->attributes) st = m_meta->WriteBackEmbedded(m_ctx, n->attributes);
        if (st) {
            m_ctx->Abort();
            kept = st;
        }
    }
    for (CRefsNode1* n = m_nodes; n; n = n->nextInMap) {
        if (!n->children) continue;
        if (api::status_t st = WriteBackTable(n->children)) {
            m_ctx->Abort();
            kept = st;
        }
    }
    for (CmsBPlusTable1* t : {m_info, m_securityTable}) {
        api::status_t st = WriteBackTable(t);
        if (st) {
            m_ctx->Abort();
            kept = st;
        }
    }
    if (kept) return kept;
    // Nodes left unwritten by their last release are written now.
    DropWrittenNodes();
    if (flags & REFS1_FLUSH_CHECKPOINT) {
        // Both slots: a torn write of the second still leaves the first.
        for (uint32_t i = 0; i < 2; ++i)
            if (api::status_t st = m_meta->WriteCheckpoint(m_ctx)) return st;
    }
    return m_ctx->Commit(false);
}

namespace {

struct FlushStep {
    CFileSystemRefs1* volume;
};

api::status_t RunFlush(CmsTrCtx1*, void* arg) {
    return static_cast<FlushStep*>(arg)->volume->FlushVolume(REFS1_FLUSH_CHECKPOINT);
}

// A retry's checkpoint is the whole flush: a bare one names object rows
// whose tables' new roots are not on the disk yet.
api::status_t FlushCheckpoint(void* host, uint32_t) {
    return static_cast<CFileSystemRefs1*>(host)->FlushVolume(REFS1_FLUSH_CHECKPOINT);
}

} // namespace

namespace {

struct NodeStep {
    CRefsNode1* node;
};

api::status_t RunNodeWrite(CmsTrCtx1* ctx, void* arg) { return static_cast<NodeStep*>(arg)->node->WriteStdInfo(ctx); }

api::status_t OperationCheckpoint(void* host, uint32_t) {
    return static_cast<CFileSystemRefs1*>(host)->FlushVolume(REFS1_FLUSH_CHECKPOINT);
}

} // namespace

api::status_t CFileSystemRefs1::WriteNodeInFrame(CRefsNode1* node) {
    if (!node || !node->attributes) return api::ERR_INVALIDARG;
    if (m_readOnly) return API_ERR(m_log, api::ERR_WRITEPROTECTED);
    NodeStep step{node};
    const CmsOperation1 op{&RunNodeWrite, &step, &OperationCheckpoint, this, REFS1_CHECKPOINT_OPERATION};
    return RefsRunOperation1(m_ctx, op, m_log);
}

api::status_t CFileSystemRefs1::Flush(uint32_t) {
    if (!m_mounted || m_readOnly || !m_root) return api::OK;
    FlushStep step{this};
    const CmsOperation1 op{&RunFlush, &step, &FlushCheckpoint, this, REFS1_CHECKPOINT_FULL};
    return RefsRunOperation1(m_ctx, op, m_log);
}

void CFileSystemRefs1::CloseVolume() {
    if (m_mounted && !m_readOnly && m_root) static_cast<void>(FlushVolume(REFS1_FLUSH_CHECKPOINT));
    if (m_ctx) {
        m_ctx->Abort();
        m_ctx->Reset();
    }
    if (m_metaDir) m_metaDir->Destroy();
    m_metaDir = nullptr;
    CloseAll();
    // Nodes still cached belong to objects a caller never closed (opened by
    // id, outside the open tree): those let go of them before they go.
    while (CRefsNode1* n = m_nodes) {
        m_nodes = n->nextInMap;
        n->parent = nullptr;
        if (n->owner && n->IsDirectory()) static_cast<CDirRefs1*>(n->owner)->Detach();
        refs1::Drop(m_memMgr, n);
    }
    refs1::Drop(m_memMgr, m_security);
    ReleaseTable(m_securityTable);
    if (m_reserved) {
        if (m_meta) m_meta->Cache().DropPages(m_reserved, true);
        m_reserved->Release();
        m_reserved = nullptr;
    }
    m_reservedFirst = m_reservedClusters = 0;
    ReleaseTable(m_info);
    m_mounted = false;
}

api::status_t CFileSystemRefs1::GetObjectNode(uint64_t directoryId, uint64_t fileNumber, CRefsNode1** out) {
    *out = nullptr;
    for (CRefsNode1* n = m_nodes; n; n = n->nextInMap)
        if (n->directoryId == directoryId && n->fileNumber == fileNumber) {
            // One left for the flush to write is taken up as it is, its
            // changes still to be written.
            ++n->refs;
            *out = n;
            return api::OK;
        }
    CRefsNode1* n = refs1::Make<CRefsNode1>(m_memMgr, this, directoryId, fileNumber);
    if (!n) return api::ERR_NOMEMORY;
    n->nextInMap = m_nodes;
    m_nodes = n;
    *out = n;
    return api::OK;
}

void CFileSystemRefs1::ReleaseNode(CRefsNode1* node, bool discard) {
    if (!node || --node->refs > 0) return;
    // An operation that failed on a node taken up unwritten rolled back
    // only its own changes: the earlier ones are still to be written.
    if (node->unwritten) discard = false;
    // What the node changed is written before its tables go: their pages
    // leave the cache with them. A node of a failed operation has nothing
    // worth writing: its tables may be half made and rolled back.
    if (!discard && !m_readOnly && !RefusesWrites() && Metadata() && node->attributes) {
        CmsNoWaitScope1 noWait(m_ctx);
        api::status_t st = node->changed ? node->WriteStdInfo(m_ctx) : api::OK;
        if (!st) st = m_ctx->Commit(false);
        // An attribute table grown past its root keeps nodes of its own,
        // which leave the cache with it.
        if (!st && node->stream) st = m_meta->WriteBackEmbedded(m_ctx, node->stream);
        if (!st) st = m_meta->WriteBackEmbedded(m_ctx, node->attributes);
        if (!st && node->children) st = WriteBackTable(node->children);
        if (st) {
            m_ctx->Abort();
            static_cast<void>(API_ERR(m_log, st));
        }
        m_ctx->Reset();
        // Its tables hold committed changes the disk has not got: the node
        // stays in the map, unreferenced, for the next flush to write (a
        // look-up takes it up again). Dropped, the changes would be lost
        // while this mount went on showing them.
        if (st) {
            node->unwritten = true;
            return;
        }
    }
    UnmapNode(node);
    refs1::Drop(m_memMgr, node);
}

void CFileSystemRefs1::UnmapNode(CRefsNode1* node) {
    for (CRefsNode1** p = &m_nodes; *p; p = &(*p)->nextInMap)
        if (*p == node) {
            *p = node->nextInMap;
            break;
        }
}

void CFileSystemRefs1::DropWrittenNodes() {
    for (CRefsNode1* n = m_nodes; n;) {
        CRefsNode1* next = n->nextInMap;
        if (n->refs == 0 && n->unwritten) {
            UnmapNode(n);
            // Its parent may go with it, unlinking itself from the map:
            // the walk starts again.
            refs1::Drop(m_memMgr, n);
            next = m_nodes;
        } else {
            n->unwritten = false;
        }
        n = next;
    }
}

api::status_t CFileSystemRefs1::OpenDirectoryObject(uint64_t directoryId, CDirRefs1* parent, const uint16_t* name,
                                                    uint32_t units, CDirRefs1** out, bool* made) {
    *out = nullptr;
    if (made) *made = false;
    CRefsNode1* node = nullptr;
    api::status_t st = GetObjectNode(directoryId, 0, &node);
    if (st) return st;
    if (node->owner) {
        *out = static_cast<CDirRefs1*>(node->owner);
        ReleaseNode(node);
        return api::OK;
    }
    if (name && units) st = node->SetName(name, units);
    if (!st) st = node->OpenDirectory(m_ctx, parent ? parent->Node() : nullptr, false);
    CDirRefs1* dir = nullptr;
    if (!st) {
        dir = CFSObject::New<CDirRefs1>(m_memMgr, this);
        st = dir ? dir->Bind(node, parent, name, units) : api::ERR_NOMEMORY;
    }
    // The caller's operation fails with this: its reads end here.
    if (st) m_ctx->Abort();
    ReleaseNode(node, st != api::OK);
    if (st) {
        if (dir) dir->Destroy();
        return st;
    }
    if (made) *made = true;
    *out = dir;
    return api::OK;
}

api::status_t CFileSystemRefs1::OpenById(uint64_t* id, uint32_t flags, uint16_t*, CFSObject** out) {
    if (!id || !out) return api::ERR_INVALIDARG;
    *out = nullptr;
    if (!m_mounted || !m_root) return API_ERR(m_log, api::ERR_FS_NOTMOUNTED);
    uint64_t directoryId = 0, fileNumber = 0;
    if (api::status_t st = RefsUnpackFileId1(*id, &directoryId, &fileNumber)) return API_ERR(m_log, st);
    // An object open already is handed out with one more reference: handles
    // and holders by id share its count, and each lets go of its own.
    for (CRefsNode1* n = m_nodes; n; n = n->nextInMap)
        // A directory deleted while open is no longer found.
        if (n->directoryId == directoryId && n->fileNumber == fileNumber && n->owner && !n->unlinked) {
            n->owner->AddIdRef();
            *out = n->owner;
            return api::OK;
        }
    if (flags & kOpenOnlyOpen) return api::ERR_NOFILEEXISTS;
    CDirRefs1* dir = nullptr;
    bool made = false;
    api::status_t st = OpenDirectoryObject(directoryId, nullptr, nullptr, 0, &dir, &made);
    // A directory this call opened goes again when the answer is not it.
    auto close = [&] {
        if (dir && made) dir->Destroy();
        dir = nullptr;
    };
    // A file: its id row in the directory it was made in names it there, or
    // the directory it moved to. Older builds left a redirect in every
    // directory a file moved on from: such a chain is followed a bounded
    // number of hops, never round in a circle.
    const uint64_t start = directoryId;
    uint64_t via[kMaxRedirectHops];
    uint32_t hops = 0;
    CFileRefs1* file = nullptr;
    while (!st && fileNumber) {
        uint8_t key[REFS1_IDKEY_BYTES];
        RefsBuildIdKey1(start, fileNumber, key);
        CmsRowBuffer row(m_memMgr);
        // A directory deleted while open has no table left to search.
        CRefsNode1* home = dir->Node();
        st = home && home->children && !home->unlinked ? home->children->FindRow(m_ctx, {sizeof(key), key}, &row, 0)
                                                       : api::ERR_NOFILEEXISTS;
        if (st == REFS_NOT_FOUND) st = api::ERR_NOFILEEXISTS;
        const CmsRow& r = row.View();
        if (!st && (r.keyLength < 2 || api::GetLe16(r.key) != REFS1_ROW_ID || r.valueLength < 8))
            st = api::ERR_NOFILEEXISTS;
        if (st) break;
        const uint16_t kind = api::GetLe16(r.value);
        if (kind == kIdRowHere && api::GetLe16(r.value, 2) == 0 && api::GetLe16(r.value, 4) == 0) {
            st = OpenFileById(dir, start, fileNumber, r, &file);
            break;
        }
        if (kind != kIdRowMoved || r.valueLength < 24) {
            st = api::ERR_NOFILEEXISTS;
            break;
        }
        const uint64_t to = api::GetLe64(r.value, 8);
        bool seen = to == start || api::GetLe64(r.value, 16) != 0 || hops == kMaxRedirectHops;
        for (uint32_t i = 0; i < hops && !seen; ++i) seen = via[i] == to;
        if (seen) {
            st = api::ERR_INVALIDARG;
            break;
        }
        via[hops++] = to;
        close();
        // Each directory's reads end before the next one's begin.
        if ((st = m_ctx->Commit(false)) != api::OK) break;
        m_ctx->Reset();
        st = OpenDirectoryObject(to, nullptr, nullptr, 0, &dir, &made);
    }
    // An unlinked directory is no object any more, though an object may
    // still be open on it.
    if (!st && !fileNumber && directoryId >= REFS1_FIRST_USER_ID) {
        CRefsNode1* node = dir->Node();
        CmsRowBuffer link(m_memMgr);
        if (node->unlinked || !node->attributes) st = api::ERR_NOFILEEXISTS;
        else st = node->attributes->FindRow(m_ctx, {sizeof(REFS1_NAME_LINK_KEY), REFS1_NAME_LINK_KEY}, &link, 0);
    }
    // A directory without a table: no such object.
    if (st == REFS_NOT_FOUND) st = api::ERR_NOFILEEXISTS;
    if (!st) st = m_ctx->Commit(false);
    if (st) {
        if (file) file->Destroy();
        close();
        m_ctx->Abort();
        m_ctx->Reset();
        return st == api::ERR_NOFILEEXISTS ? st : API_ERR(m_log, st);
    }
    m_ctx->Reset();
    // The chain is cut to one hop where the volume takes writes. The file is
    // found either way: a failure leaves the chain as it was or, after the
    // home's step, rows in between that nothing reaches any more.
    if (file && hops > 1 && !m_readOnly && !RefusesWrites())
        if (api::status_t cut = ShortenRedirectChain(file->Node(), via, hops))
            if (m_log) m_log->Print(api::LOG_W, 0, "ReFS v1: redirect chain of %llx left as it is (%x)",
                                    static_cast<unsigned long long>(*id), static_cast<unsigned>(cut));
    // The file keeps the directory it was found in open as its parent; that
    // directory closes with the file's last reference.
    CFSObject* answer = file ? static_cast<CFSObject*>(file) : dir;
    answer->AddIdRef();
    *out = answer;
    return api::OK;
}

namespace {

// One directory's part of cutting a chain: the home's redirect pointed at
// where the file lies, or, in a directory passed, the redirect row for the
// file (keyed with the home's id, never the directory's own) deleted.
struct ChainCut {
    CRefsNode1* file;
    CRefsNode1* dir;
    uint64_t to;
};

api::status_t RunChainCut(CmsTrCtx1* ctx, void* arg) {
    const auto* cut = static_cast<ChainCut*>(arg);
    if (cut->to) return cut->file->PointHomeRedirect(ctx, cut->dir, cut->to);
    CmsBPlusTable1* rows = cut->dir->children;
    if (!rows || cut->dir->unlinked || cut->dir->directoryId == cut->file->directoryId) return api::OK;
    uint8_t key[REFS1_IDKEY_BYTES];
    RefsBuildIdKey1(cut->file->directoryId, cut->file->fileNumber, key);
    CmsRowBuffer row(ctx->volume->memMgr);
    api::status_t st = rows->FindRow(ctx, {sizeof(key), key}, &row, 0);
    if (st == REFS_NOT_FOUND) return api::OK;
    if (!st && row.View().valueLength >= 2 && api::GetLe16(row.View().value) == kIdRowMoved)
        st = rows->Delete(ctx, {sizeof(key), key}, 0);
    return st;
}

} // namespace

api::status_t CFileSystemRefs1::ShortenRedirectChain(CRefsNode1* file, const uint64_t* via, uint32_t hops) {
    // The home first, each directory passed after it in a step of its own:
    // once the home names where the file lies, a row left in between is
    // never reached.
    for (uint32_t i = 0; i < hops; ++i) {
        CDirRefs1* dir = nullptr;
        bool made = false;
        api::status_t st = OpenRedirectHome(i ? via[i - 1] : file->directoryId, &dir, &made);
        if (st) return st;
        if (!dir) {
            // The home gone: nothing names the file by id any more.
            if (i == 0) return api::OK;
            continue;
        }
        ChainCut cut{file, dir->Node(), i ? 0 : via[hops - 1]};
        const CmsOperation1 op{&RunChainCut, &cut, &OperationCheckpoint, this, REFS1_CHECKPOINT_OPERATION, false};
        st = RefsRunOperation1(m_ctx, op, m_log);
        if (made) dir->Destroy();
        if (st) return st;
    }
    return api::OK;
}

// The file an id row in name form names in dir: its object bound to its
// node under dir, with the name the row stores.
api::status_t CFileSystemRefs1::OpenFileById(CDirRefs1* dir, uint64_t directoryId, uint64_t fileNumber,
                                             const CmsRow& idRow, CFileRefs1** out) {
    const uint32_t at = idRow.valueLength >= 12 ? api::GetLe16(idRow.value, 8) : 0;
    const uint32_t bytes = idRow.valueLength >= 12 ? api::GetLe16(idRow.value, 10) : 0;
    if (at < 12 || !bytes || bytes % 2 || bytes > 2 * REFS1_MAX_NAME_UNITS || at + bytes > idRow.valueLength)
        return api::ERR_NOFILEEXISTS;
    uint16_t name[REFS1_MAX_NAME_UNITS];
    const uint32_t units = bytes / 2;
    for (uint32_t i = 0; i < units; ++i) name[i] = api::GetLe16(idRow.value, at + 2 * i);
    CRefsNode1* node = nullptr;
    if (api::status_t st = GetObjectNode(directoryId, fileNumber, &node)) return st;
    auto* file = CFSObject::New<CFileRefs1>(m_memMgr, this);
    api::status_t st = file ? file->Init(node, dir, name, units, false) : api::ERR_NOMEMORY;
    ReleaseNode(node, st != api::OK);
    if (st) {
        if (file) file->Destroy();
        // A row naming a file whose entry is gone names nothing.
        return st == REFS_NOT_FOUND ? api::ERR_NOFILEEXISTS : st;
    }
    *out = file;
    return api::OK;
}

api::status_t CFileSystemRefs1::ReadMetadataRoots(bool mayWrite) {
    if (!m_device) return API_ERR(m_log, api::ERR_INVALIDARG);
    // Only the boot check runs on volumes of other types: its refusal is no
    // error worth a trace.
    if (api::status_t st = RefsCheckBoot1(m_device, m_log, &m_boot)) return st;
    m_blockCount = m_boot.blockCount & ~(REFS1_BLOCK_ROUNDING - 1);
    if (api::status_t st = MakeStore()) return API_ERR(m_log, st);
    // A mount tried again starts from its slots.
    m_mounted = false;
    m_meta->Close(m_ctx);
    // Everything the tables held in memory is gone: what is read now is
    // the disk's, which no half-done roll-back touched.
    m_store->refusesWrites = false;
    if (api::status_t st = m_meta->Prepare()) return API_ERR(m_log, st);
    CmsCheckpoints1* checkpoints = &m_meta->Checkpoints();
    const bool readOnly = !mayWrite || m_boot.readOnly;
    checkpoints->readOnly = readOnly;
    // Read only here: a volume refused later gets no writes.
    m_superMend = !readOnly;
    m_superSequence = checkpoints->sequence;
    if (api::status_t st =
            RefsReadSuperblock1(m_memMgr, m_device, m_blockCount, true, m_superSequence, m_log, &m_super))
        return st;
    if (api::status_t st = RefsChooseCheckpoint1(checkpoints, m_device, m_super.slots, kVersionLimit, &m_view))
        return API_ERR(m_log, st);
    return api::OK;
}

api::status_t CFileSystemRefs1::GetVolumeInfo(uint64_t* freeClusters, uint64_t* totalClusters, uint32_t* clusterSize,
                                              void* serial, uint64_t serialSize, uint64_t* serialLength,
                                              uint8_t labelEncoding, void* label, uint64_t labelSize, uint32_t*,
                                              uint32_t* sectorSize) {
    CmsMetadata1* md = Metadata();
    if (!m_mounted || !md) return API_ERR(m_log, api::ERR_FS_NOTMOUNTED);
    const CmsVolumeInfo1 info{m_boot.serial, m_blockCount, md->FreeBlocks(), md->Space(), m_label, m_labelUnits};
    return RefsFillVolumeInfo1(info, m_strMgr, freeClusters, totalClusters, clusterSize, serial, serialSize,
                               serialLength, labelEncoding, label, labelSize, sectorSize);
}

api::status_t CFileSystemRefs1::SetVolumeInfo(const void* serial, uint64_t serialSize, uint8_t labelEncoding,
                                              const void* label, uint32_t) {
    if (!m_mounted || !m_info) return API_ERR(m_log, api::ERR_FS_NOTMOUNTED);
    if (m_readOnly) return API_ERR(m_log, api::ERR_WRITEPROTECTED);
    if (RefusesWrites()) return API_ERR(m_log, REFS1_REFUSES_WRITES);
    if (serial) {
        if (serialSize < 8) return API_ERR(m_log, api::ERR_INVALIDARG);
        bool backup = false;
        if (api::status_t st = RefsWriteSerial1(m_device, &m_boot, api::GetLe64(static_cast<const uint8_t*>(serial)),
                                                m_log, &backup))
            return API_ERR(m_log, st);
    }
    if (!label) return api::OK;
    CUStr name(m_memMgr);
    const uint32_t unit = FsNameUnitSize(labelEncoding);
    int64_t length = 0;
    if (unit == 1) length = -1;
    else if (unit == 2)
        while (static_cast<const uint16_t*>(label)[length]) ++length;
    if (unit && length)
        if (api::status_t st = name.Assign(labelEncoding, label, length, m_strMgr, true))
            return API_ERR(m_log, st);
    // The row holds what the schema keeps in one node.
    if (name.GetLength() > RefsMaxLabelUnits1()) return API_ERR(m_log, api::ERR_INVALIDARG);
    const uint32_t units = name.GetLength();
    uint8_t empty[2]{};
    uint8_t key[8];
    api::PutLe64(key, REFS1_ROW_LABEL);
    const CmsRow row{sizeof(key), key, units * 2, units ? reinterpret_cast<const uint8_t*>(name.GetBuffer()) : empty};
    api::status_t st = m_info->UpdateRow(m_ctx, row);
    if (!st) st = m_ctx->Commit(true);
    if (st) {
        m_ctx->Abort();
        m_ctx->Reset();
        return API_ERR(m_log, st);
    }
    m_ctx->Reset();
    uint16_t* copy = nullptr;
    if (units) {
        copy = static_cast<uint16_t*>(m_memMgr->Alloc((units + 1) * sizeof(uint16_t), 0));
        if (copy) {
            std::memcpy(copy, name.GetBuffer(), units * sizeof(uint16_t));
            copy[units] = 0;
        }
    }
    if (m_label) m_memMgr->Free(m_label);
    m_label = copy;
    m_labelUnits = copy ? units : 0;
    return api::OK;
}

const char* CFileSystemRefs1::GetFsName() { return "Refs1"; }

} // namespace VORN

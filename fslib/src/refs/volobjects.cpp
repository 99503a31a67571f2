// The mounted ReFS v3 volume as its file and directory objects see it: the
// map of nodes by id, directory ids, names, link data, "$Orphan", the data
// volume, the root directory opened at mount, and objects opened by id.
#include <cstring>
#include <map>
#include <new>
#include <utility>
#include "api/byteorder.h"
#include "api/trace.h"
#include "fslib/fsutil.h"
#include "fslib/refsglobal.h"
#include "fslib/refsmeta.h"
#include "fslib/refsobjecttable.h"
#include "fslib/refsstatus.h"
#include "fslib/refstrctx.h"
#include "fslib/refsvolume.h"
#include "voldata.h"

namespace VORN {

struct CFileSystemRefs::NodeMap {
    std::map<std::pair<uint64_t, uint64_t>, CRefsNode*> nodes;
};

namespace {

// Closes every object open below dir, files before directories, deepest
// first, whoever still holds them: the volume is going.
void CloseTree(CFSObject* dir) {
    for (uint8_t kind : {uint8_t(FS_KIND_FILE), uint8_t(FS_KIND_DIR)})
        while (CFSObject* c = dir->FirstOpenChild(kind)) {
            if (kind == FS_KIND_DIR) CloseTree(c);
            c->ForgetRefs();
            RefsCloseMade(c);
        }
}

// Whether the object table names a directory table from the root's id up:
// the volume had a root and directories below it.
api::status_t NamesUserDirectory(CmsObjectTable* objects, CmsTrCtx* tr, bool* named) {
    *named = false;
    CmsTable* table = objects ? objects->Table() : nullptr;
    if (!table) return REFS_DISK_CORRUPT;
    uint8_t key[16] = {};
    uint32_t keyLength = 0;
    api::status_t st = api::OK;
    for (bool first = true; !st && !*named; first = false) {
        CmsRow row{};
        CmsNodeRef ref{};
        st = first ? table->FindRowAt(tr, {0, nullptr, 0, nullptr}, REFS_FIND_FIRST, &row, &ref, nullptr)
                   : table->GetNextFromRow(tr, {keyLength, key, 0, nullptr}, REFS_STEP_FORWARD, &row, &ref);
        if (!st && (row.keyLength == 0 || row.keyLength > sizeof(key))) st = REFS_DISK_CORRUPT;
        if (!st) {
            keyLength = row.keyLength;
            std::memcpy(key, row.key, keyLength);
            *named = keyLength == sizeof(key) && api::GetLe64(key, 0) == 0 &&
                     api::GetLe64(key, 8) >= REFS_ROOT_DIRECTORY_ID;
        }
        tr->ReleaseNodeRef(&ref);
    }
    return st == REFS_NOT_FOUND || st == REFS_END_OF_WALK ? api::OK : st;
}

} // namespace

api::status_t CFileSystemRefs::ReadVolumeFlags(CmsTrCtx* tr, uint32_t* flags, bool* recorded) {
    *flags = 0;
    *recorded = false;
    CRefsVolumeInfo info(m_memMgr);
    uint8_t record[REFS_VOLINFO_RECORD_BYTES];
    CmsBPlusTable* table = nullptr;
    api::status_t st = OpenVolumeRecord(tr, &info, &table, record);
    // Only a stand-in volume has no volume information table at all.
    if (!table) return st;
    table->Release();
    if (st) return st;
    *flags = api::GetLe32(record + REFS_VOLREC_FLAGS_AT);
    *recorded = true;
    return api::OK;
}

CmsStreamVolume* CFileSystemRefs::StreamVolume() { return m_data; }

uint64_t CFileSystemRefs::HeldDataClusters() const { return m_data ? m_data->HeldClusters() : 0; }

CRefsNode* CFileSystemRefs::GetNode(uint64_t fileNumber, uint64_t directoryId) {
    if (!m_nodes) return nullptr;
    if (CRefsNode* n = FindNode(fileNumber, directoryId)) {
        n->AddRef();
        return n;
    }
    void* p = m_memMgr->Alloc(sizeof(CRefsNode), 0);
    if (!p) return nullptr;
    auto* n = new (p) CRefsNode(m_memMgr, static_cast<CRefsNodeVolume*>(this), fileNumber, directoryId);
    try {
        m_nodes->nodes[{fileNumber, directoryId}] = n;
    } catch (const std::bad_alloc&) {
        n->~CRefsNode();
        m_memMgr->Free(p);
        return nullptr;
    }
    return n;
}

CRefsNode* CFileSystemRefs::FindNode(uint64_t fileNumber, uint64_t directoryId) {
    if (!m_nodes) return nullptr;
    auto it = m_nodes->nodes.find({fileNumber, directoryId});
    return it == m_nodes->nodes.end() ? nullptr : it->second;
}

void CFileSystemRefs::PutNode(CRefsNode* node) {
    while (node && node->DropRef()) {
        if (m_nodes) m_nodes->nodes.erase({node->FileNumber(), node->DirectoryId()});
        CRefsNode* parent = node->ReleaseTables();
        node->~CRefsNode();
        m_memMgr->Free(node);
        node = parent;
    }
}

uint64_t CFileSystemRefs::HighestDirectoryRow() {
    CmsTable* table = m_objects && m_tr ? m_objects->Table() : nullptr;
    if (!table) return 0;
    uint64_t highest = 0;
    uint8_t key[16] = {};
    bool first = true;
    for (;;) {
        CmsRow row{};
        CmsNodeRef ref{};
        const api::status_t st = first ? table->FindRowAt(m_tr, {0, nullptr, 0, nullptr}, REFS_FIND_FIRST, &row, &ref,
                                                          nullptr)
                                       : table->GetNextFromRow(m_tr, {sizeof(key), key, 0, nullptr},
                                                               REFS_STEP_FORWARD, &row, &ref);
        first = false;
        const bool usable = !st && row.keyLength == sizeof(key);
        if (usable) {
            std::memcpy(key, row.key, sizeof(key));
            const uint64_t id = api::GetLe64(key, 8);
            if (api::GetLe64(key, 0) == 0 && id > highest) highest = id;
        }
        m_tr->ReleaseNodeRef(&ref);
        if (!usable) break;
    }
    return highest;
}

uint64_t CFileSystemRefs::NextDirectoryId() {
    // The counter is not kept on disk: the first new directory of a mount
    // starts above every directory table registered, so an id whose
    // directory went before a remount is not handed out again while a
    // higher one lives (a file renamed away keeps its home's id, and its
    // home is kept while it lives).
    if (!m_lastDirectoryId) m_lastDirectoryId = HighestDirectoryRow();
    uint64_t id = m_lastDirectoryId < DirectoryIdCounter() ? DirectoryIdCounter() : m_lastDirectoryId;
    if (id < REFS_FIRST_DIRECTORY_ID - 1) id = REFS_FIRST_DIRECTORY_ID - 1;
    for (;;) {
        // No id is left past the last one: 0 rather than wrapping round to
        // the volume's own low ids.
        if (id == UINT64_MAX) return 0;
        ++id;
        if (!m_objects || !m_tr) break;
        const uint64_t key[2] = {0, id};
        uint8_t reference[REFS_BLOCK_REFERENCE_BYTES];
        uint32_t referenceLength = 0;
        uint64_t kept = 0;
        uint8_t* data = nullptr;
        uint32_t dataLength = 0;
        const api::status_t st = m_objects->Lookup(m_tr, key, reference, &referenceLength, &kept, &data, &dataLength);
        if (data) m_memMgr->Free(data);
        if (st == REFS_NOT_FOUND) break;
        bool taken = false;
        for (uint32_t i = 0; i < m_dirTableCount && !taken; ++i) taken = m_dirTables[i].id == id;
        if (st && !taken) break;
    }
    m_lastDirectoryId = id;
    return id;
}

api::status_t CFileSystemRefs::MakeLinkData(const char* target, uint64_t length, void** data, uint64_t* size) {
    return MakeInterixLink(this, target, length, data, size);
}

bool CFileSystemRefs::SameName(const uint16_t* a, const uint16_t* b, uint32_t units) {
    // Mount option bit 2: names compare byte for byte.
    const bool exact = (m_options & 0x4) != 0;
    for (uint32_t i = 0; i < units; ++i) {
        uint16_t x = a[i], y = b[i];
        if (x == y) continue;
        if (exact) return false;
        if (m_upcase) {
            if (x < m_upcaseCount) x = m_upcase[x];
            if (y < m_upcaseCount) y = m_upcase[y];
        } else {
            if (x >= 'a' && x <= 'z') x = uint16_t(x - 32);
            if (y >= 'a' && y <= 'z') y = uint16_t(y - 32);
        }
        if (x != y) return false;
    }
    return true;
}

api::status_t CFileSystemRefs::MoveToOrphans(CDirRefs* source, const uint16_t* name, uint32_t units, CRefsNode* node) {
    if (!m_root) return API_ERR(m_log, api::ERR_INVALIDARG);
    // The caller's context is committed before; the move runs operations
    // of its own.
    if (api::status_t st = Commit(false)) {
        (void)End();
        return st;
    }
    return RefsMoveToOrphans(static_cast<CDirRefs*>(m_root), &m_orphans, source, name, units, node);
}

api::status_t CFileSystemRefs::OpenObjects() {
    if (m_root) return api::OK;
    if (!m_nodes) {
        void* p = m_memMgr->Alloc(sizeof(NodeMap), 0);
        if (!p) return API_ERR(m_log, api::ERR_NOMEMORY);
        m_nodes = new (p) NodeMap;
    }
    if (!m_data && m_global) {
        m_data = CmsReferenced::New<CRefsDataVolume>(m_memMgr, m_device, m_global, m_containers, m_io.clusterShift,
                                                     m_clusters, &m_io, &m_refCounts);
        if (!m_data) return API_ERR(m_log, api::ERR_NOMEMORY);
    }
    CmsTrCtx* tr = Context();
    CmsBPlusTable* table = nullptr;
    api::status_t st = OpenDirectoryTable(tr, REFS_ROOT_DIRECTORY_ID, false, &table);
    const bool existing = st == api::OK;
    if (table) table->Release();
    if (st && st != REFS_NOT_FOUND) {
        (void)End();
        return API_ERR(m_log, st);
    }
    if (!existing && m_io.readOnly) {
        (void)End();
        if (m_log) m_log->Print(api::LOG_W, 0, "ReFS v3 volume without a root directory mounted read-only");
        return API_ERR(m_log, api::ERR_NOROOTDIR);
    }
    // A root is made only where the volume asks for one: its new-volume
    // flag set (on a volume without the volume information table, which
    // only stand-ins lack: no directory named from the root's id up). Any
    // other volume without a root lost its row: a new empty root would hide
    // every file the old one held, so it is refused as damaged.
    uint32_t flags = 0;
    if (!existing) {
        bool recorded = false, named = false;
        st = ReadVolumeFlags(tr, &flags, &recorded);
        if (!st && !recorded) st = NamesUserDirectory(m_objects, tr, &named);
        if (!st && (recorded ? !(flags & REFS_VOLFLAG_NEW) : named)) {
            if (m_log)
                m_log->Print(api::LOG_E, 0, "ReFS v3 volume has lost its root directory (volume flags %08X)", flags);
            st = REFS_DISK_CORRUPT;
        }
        if (st) {
            (void)End();
            return API_ERR(m_log, st);
        }
    }
    CRefsNode* node = GetNode(0, REFS_ROOT_DIRECTORY_ID);
    auto* root = node ? CFSObject::New<CDirRefs>(m_memMgr, static_cast<CRefsObjectVolume*>(this)) : nullptr;
    // The volume's flag 0x40 marks a new root as an integrity directory.
    st = root ? root->Init(tr, node, nullptr, nullptr, 0, existing, (flags & REFS_VOLFLAG_ROOT) != 0)
              : api::ERR_NOMEMORY;
    // A new volume's own directory comes with its root; a root made again
    // over a lost row leaves an existing one as it is.
    if (!st && !existing) {
        CmsBPlusTable* metadata = nullptr;
        st = OpenDirectoryTable(tr, REFS_METADATA_DIRECTORY_ID, false, &metadata);
        if (metadata) metadata->Release();
        if (st == REFS_NOT_FOUND) st = RefsMakeMetadataDirectory(this, tr, node);
    }
    // The record says the volume was mounted read-write (a new volume's
    // flag goes with the root it asked for).
    if (!st && !m_io.readOnly) st = MarkMountedReadWrite(tr);
    PutNode(node);
    if (!st) st = Commit(!existing);
    if (st) {
        (void)End();
        if (root) root->Destroy();
        return API_ERR(m_log, st);
    }
    m_root = root;
    return api::OK;
}

void CFileSystemRefs::CloseHeldById() {
    if (!m_nodes) return;
    // Objects held only by id hang below no open directory: the walks from
    // the root and "$Orphan" never meet them. Each goes as its last
    // holder's release would have closed it (an unlinked one deleted), its
    // open children first; a close changes the map, so the search starts
    // again after each.
    for (bool closed = true; closed;) {
        closed = false;
        for (const auto& entry : m_nodes->nodes) {
            CFSObject* o = entry.second->owner;
            if (!o || o == m_root || o == m_orphans || o->GetParentDir()) continue;
            if (o->GetKind() == FS_KIND_DIR) CloseTree(o);
            o->ForgetRefs();
            RefsCloseMade(o);
            closed = true;
            break;
        }
    }
}

void CFileSystemRefs::CloseObjects() {
    // While the root is there: a deleted file away from its home opens the
    // home through it.
    CloseHeldById();
    if (m_orphans) {
        CloseTree(m_orphans);
        m_orphans->ForgetRefs();
        RefsCloseMade(m_orphans);
        m_orphans = nullptr;
    }
    if (m_root) {
        CloseTree(m_root);
        m_root->Destroy();
        m_root = nullptr;
        m_current = nullptr;
    }
    if (m_nodes) {
        // Nodes still held by children whose objects are gone.
        while (!m_nodes->nodes.empty()) {
            CRefsNode* n = m_nodes->nodes.begin()->second;
            m_nodes->nodes.erase(m_nodes->nodes.begin());
            (void)n->ReleaseTables();
            n->~CRefsNode();
            m_memMgr->Free(n);
        }
        m_nodes->~NodeMap();
        m_memMgr->Free(m_nodes);
        m_nodes = nullptr;
    }
}

api::status_t CFileSystemRefs::OpenById(uint64_t* id, uint32_t flags, uint16_t*, CFSObject** out) {
    if (!id || !out || !m_root) return API_ERR(m_log, api::ERR_INVALIDARG);
    *out = nullptr;
    uint64_t fileNumber = 0, directoryId = 0;
    if (api::status_t st = RefsUnpackFileId(*id, &fileNumber, &directoryId)) return API_ERR(m_log, st);
    // Flag 0x2: only an object open already.
    return RefsOpenById(static_cast<CRefsObjectVolume*>(this), fileNumber, directoryId, (flags & 0x2) != 0, out);
}

} // namespace VORN

// The file object of a ReFS v1 volume and the operation frame its changing
// slots run in.
#include <cstring>
#include <vector>
#include "api/trace.h"
#include "fslib/refs1dir.h"
#include "fslib/refs1file.h"
#include "fslib/refs1metadata.h"
#include "fslib/refs1opframe.h"
#include "fslib/refs1volume.h"
#include "fslib/refsfile.h"
#include "fslib/refsobject.h"

namespace VORN {

namespace {

// The direct-I/O metadata file: no data stream is opened for it.
constexpr uint64_t kDirectIoDirectory = 0x520;
constexpr uint64_t kDirectIoFile = 0x100;

// What a cached node holds in memory before an operation: a run given up
// may have changed any node it touched (a file it unlinked, a directory it
// renamed into), not only the one the operation runs on.
struct NodeState {
    CRefsNode1* node;
    uint64_t directoryId, fileNumber;
    bool loaded;
    bool changed;
    CmsStdInfo1 info;
};

struct NodeOperation {
    CFileSystemRefs1* volume;
    CRefsNode1* node;
    api::status_t (*step)(CmsTrCtx1*, void*);
    void* arg;
    uint32_t runs;
    std::vector<NodeState> saved;
};

// What a rolled-back run changed in memory is read back from the tables.
api::status_t ReloadNode(CmsTrCtx1* ctx, CRefsNode1* node) {
    api::status_t st = node->attributes ? node->Load(ctx) : api::OK;
    if (!st) st = node->ReloadStreamSizes(ctx);
    return st;
}

void SaveNodes(NodeOperation* op) {
    op->saved.clear();
    for (CRefsNode1* n = op->volume->FirstNode(); n; n = n->nextInMap)
        op->saved.push_back({n, n->directoryId, n->fileNumber, n->attributes != nullptr, n->changed, n->info});
}

// Every cached node as the tables hold it after the roll-back (steps that
// committed part way included), except that one holding changes not yet
// written before the operation gets them back from the copy, its sizes
// following its stream. A node the run loaded is read again with `fresh`
// (before a flush writes it); without, it is left to the caller that made
// it, which discards it.
api::status_t RestoreNodes(CmsTrCtx1* ctx, const NodeOperation& op, bool fresh) {
    api::status_t kept = api::OK;
    for (CRefsNode1* n = op.volume->FirstNode(); n; n = n->nextInMap) {
        const NodeState* s = nullptr;
        for (const NodeState& c : op.saved)
            if (c.node == n && c.directoryId == n->directoryId && c.fileNumber == n->fileNumber) s = &c;
        if (!s && !fresh) continue;
        api::status_t st = n->ReloadStreamSizes(ctx);
        if (!st && s && s->loaded && s->changed) {
            n->info = s->info;
            n->changed = true;
            if (n->stream) {
                n->info.dataSize = n->streamSizes.size;
                n->info.allocatedSize = n->streamSizes.allocated;
            }
        } else if (!st && n->attributes) {
            st = n->Load(ctx);
            if (!st) n->changed = false;
        }
        if (st && !kept) kept = st;
    }
    return kept;
}

api::status_t RunNodeStep(CmsTrCtx1* ctx, void* arg) {
    auto* op = static_cast<NodeOperation*>(arg);
    if (op->runs++ > 0)
        if (api::status_t st = ReloadNode(ctx, op->node)) return st;
    return op->step(ctx, op->arg);
}

// The volume's whole flush: a bare checkpoint would name object rows whose
// tables' new roots are not written yet, their old pages already pending
// free. The nodes are put back first, so the rolled-back run's changes left
// in memory are not what gets written.
api::status_t FlushForRetry(void* host, uint32_t) {
    auto* op = static_cast<NodeOperation*>(host);
    CmsTrCtx1* ctx = op->volume->Context();
    api::status_t st = RestoreNodes(ctx, *op, true);
    if (!st) st = ctx->Commit(false);
    if (st) ctx->Abort();
    ctx->Reset();
    if (st) return st;
    return op->volume->FlushVolume(REFS1_FLUSH_CHECKPOINT);
}

} // namespace

api::status_t RefsRunNodeOperation1(CFileSystemRefs1* volume, CRefsNode1* node,
                                    api::status_t (*step)(CmsTrCtx1* ctx, void* arg), void* arg) {
    if (volume->ReadOnly()) return api::ERR_WRITEPROTECTED;
    if (volume->RefusesWrites()) return API_ERR(volume->GetLog(), REFS1_REFUSES_WRITES);
    NodeOperation op{volume, node, step, arg, 0, {}};
    SaveNodes(&op);
    // An in-memory commit cannot fail half way: a durable one could leave
    // the operation done in the tables but reported failed, with the
    // objects' names and links put back.
    const CmsOperation1 frame{&RunNodeStep, &op, &FlushForRetry, &op, REFS1_CHECKPOINT_OPERATION, false};
    CmsTrCtx1* ctx = volume->Context();
    const api::status_t st = RefsRunOperation1(ctx, frame, volume->GetLog());
    if (st) {
        if (RestoreNodes(ctx, op, false)) ctx->Abort();
        else static_cast<void>(ctx->Commit(false));
        ctx->Reset();
    }
    return st;
}

CFileRefs1::CFileRefs1(api::IMemoryManager* mm, CFileSystemRefs1* volume) : CFile(mm), m_volume(volume) {}

CFileRefs1::~CFileRefs1() {
    if (!m_node) return;
    if (m_node->owner == this) m_node->owner = nullptr;
    // A node whose opening failed holds half-made tables: nothing of it is written.
    m_volume->ReleaseNode(m_node, !m_bound);
}

void CFileRefs1::Destroy() { Delete(this); }

api::status_t CFileRefs1::Init(CRefsNode1* node, CDirRefs1* dir, const uint16_t* name, uint32_t units, bool create) {
    if (m_node || !node || !dir || !dir->Node()) return api::ERR_INVALIDARG;
    ++node->refs;
    m_node = node;
    CmsTrCtx1* ctx = m_volume->Context();
    CRefsNode1* parent = dir->Node();
    api::status_t st = api::OK;
    if (!node->attributes) {
        st = node->SetName(name, units);
        if (!st) st = node->OpenFile(ctx, parent, create);
    }
    // The direct-I/O metadata file itself has no data stream.
    const bool directIo = node->directoryId == kDirectIoDirectory && node->fileNumber == kDirectIoFile;
    if (!st && !directIo) st = node->OpenDataStream(ctx);
    if (!st && GetParentDir() != dir) st = CFSObject::Init(dir, api::ENC_UTF16, name, FS_KIND_FILE, units, 0, nullptr, 0);
    if (st) return st;
    node->owner = this;
    m_bound = true;
    return api::OK;
}

api::status_t CFileRefs1::Tables() {
    const bool directIo = m_node->directoryId == kDirectIoDirectory && m_node->fileNumber == kDirectIoFile;
    if (m_node->attributes && (m_node->stream || directIo)) return api::OK;
    // A rename closes the file's tables and opens them again where the file
    // then lies; one that could not leaves that to the next use.
    CmsTrCtx1* ctx = m_volume->Context();
    api::status_t st = m_node->ReopenFileTables(ctx);
    if (!st) st = ctx->Commit(false);
    if (st) ctx->Abort();
    ctx->Reset();
    return st ? API_ERR(m_volume->GetLog(), st) : api::OK;
}

api::status_t CFileRefs1::GetInfo(FSObjectInfo* info) {
    if (!info) return api::ERR_INVALIDARG;
    // Without its tables the figures come from the standard information.
    static_cast<void>(Tables());
    static_cast<void>(CFSObject::GetInfo(info));
    const CmsStdInfo1& s = m_node->info;
    info->id = GetId();
    info->linkCount = 1;
    info->creationTime = s.times[0];
    info->writeTime = s.times[1];
    info->changeTime = s.times[2];
    info->accessTime = s.times[3];
    const bool data = m_node->stream != nullptr;
    info->allocatedSize = data ? m_node->streamSizes.allocated : s.allocatedSize;
    info->dataSize = data ? m_node->streamSizes.size : s.dataSize;
    info->validSize = data ? m_node->streamSizes.valid : s.dataSize;
    info->attributes = (s.attributes & ~FS_ATTR_DIRECTORY) | FS_ATTR_DOS_FAMILY;
    return api::OK;
}

api::status_t CFileRefs1::SetObjInfo(const FSObjectInfo* info, uint32_t present) {
    if (!info) return API_ERR(m_volume->GetLog(), api::ERR_INVALIDARG);
    if (api::status_t st = Tables()) return st;
    if ((present & FS_SET_DATASIZE) && !m_node->stream) return API_ERR(m_volume->GetLog(), api::ERR_INVALIDARG);
    const uint64_t now = m_volume->Now();
    return RefsRunNodeStep1(m_volume, m_node, [&](CmsTrCtx1* ctx) -> api::status_t {
        if (present & FS_SET_DATASIZE)
            if (api::status_t st = m_node->SetDataSize(ctx, info->dataSize, nullptr)) return st;
        if (api::status_t st = m_node->ApplyInfo(*info, present & ~FS_SET_DATASIZE, now)) return st;
        return m_node->WriteStdInfo(ctx);
    });
}

uint64_t CFileRefs1::GetId() { return m_node ? m_node->packedId : ~uint64_t{0}; }

const void* CFileRefs1::GetName(bool, uint8_t*, uint64_t*) { return nullptr; }

api::status_t CFileRefs1::Flush(uint32_t release) {
    // A holder by id lets go: the object goes only with its last reference.
    if (release && GetIdRefCount() > 0) return ReleaseIdRef(false);
    api::status_t st = api::OK;
    // The last close of an unlinked file deletes it from "$Orphan".
    if (release && m_node->deletePending && m_node->refs == 1 && !m_volume->ReadOnly()) {
        CmsGrantScope1 grants(m_volume->Context());
        st = RefsRunNodeStep1(m_volume, m_node->parent, [&](CmsTrCtx1* ctx) { return m_node->DeleteFile(ctx); });
        // A volume refusing writes never takes the deletion: the object goes
        // all the same (the next mount deletes the orphan), or nothing would.
        if (st && st != REFS1_REFUSES_WRITES) return st;
        // Deleted, nothing of it is written again.
        if (!st) m_node->unwritten = false;
        m_bound = false;
        Destroy();
        return st;
    }
    if (m_node->changed && !m_volume->ReadOnly()) st = Tables();
    if (!st && m_node->changed && !m_volume->ReadOnly())
        st = RefsRunNodeStep1(m_volume, m_node, [&](CmsTrCtx1* ctx) { return m_node->WriteStdInfo(ctx); });
    // Kept for a retry, unless no retry can ever write it.
    if (st && !(release && st == REFS1_REFUSES_WRITES)) return st;
    if (release) {
        Destroy();
        return st;
    }
    // A flush answers once the data, the sizes and the extent rows are named
    // by a checkpoint on the disk: the volume's whole flush.
    return m_volume->ReadOnly() ? api::OK : m_volume->Flush(0);
}

api::status_t CFileRefs1::ListEa(void*, uint64_t, uint64_t*) { return api::ERR_NOTSUPPORTED; }
api::status_t CFileRefs1::GetEa(const char*, uint64_t, void*, uint64_t, uint64_t*) { return api::ERR_NOTSUPPORTED; }
api::status_t CFileRefs1::SetEa(const char*, uint64_t, const void*, uint64_t, uint32_t) {
    return api::ERR_NOTSUPPORTED;
}

api::status_t CFileRefs1::ReadLink(void* buffer, uint64_t size, uint64_t* length) {
    uint64_t ignored = 0;
    if (!length) length = &ignored;
    *length = 0;
    if (buffer && size) static_cast<char*>(buffer)[0] = 0;
    uint64_t dataSize = 0;
    if (api::status_t st = GetSize(&dataSize, nullptr, nullptr)) return st;
    if (dataSize < REFS_LINK_MIN_DATA || dataSize > REFS_LINK_MAX_DATA) return api::OK;
    auto* data = static_cast<uint8_t*>(GetMemoryManager()->Alloc(dataSize, 0));
    if (!data) return API_ERR(m_volume->GetLog(), api::ERR_NOMEMORY);
    uint64_t at = 0, read = 0;
    api::status_t st = Read(&at, &read, data, dataSize);
    if (!st && read != dataSize) st = api::ERR_INCONSISTENT;
    if (!st) RefsLinkText(data, read, static_cast<char*>(buffer), size, length);
    GetMemoryManager()->Free(data);
    return st;
}

api::status_t CFileRefs1::GetSize(uint64_t* dataSize, uint64_t* allocatedSize, uint64_t* validSize) {
    if (api::status_t st = Tables()) return st;
    if (!m_node->stream) return API_ERR(m_volume->GetLog(), api::ERR_INVALIDARG);
    if (dataSize) *dataSize = m_node->streamSizes.size;
    if (allocatedSize) *allocatedSize = m_node->streamSizes.allocated;
    if (validSize) *validSize = m_node->streamSizes.valid;
    return api::OK;
}

api::status_t CFileRefs1::SetSize(const uint64_t* dataSize, const uint64_t*, const uint64_t* validSize) {
    if (!dataSize) return API_ERR(m_volume->GetLog(), api::ERR_INVALIDARG);
    if (api::status_t st = Tables()) return st;
    if (!m_node->stream) return API_ERR(m_volume->GetLog(), api::ERR_INVALIDARG);
    const CmsStreamSizes1 old = m_node->streamSizes;
    const api::status_t st = RefsRunNodeStep1(
        m_volume, m_node, [&](CmsTrCtx1* ctx) { return m_node->SetDataSize(ctx, *dataSize, validSize); });
    // A growth that failed part-way committed its first batches: the
    // clusters past the old size go back (unless the file held more than
    // its size before, which a cut to the size would take too).
    const uint64_t cluster = REFS1_STREAM_CLUSTER_BYTES;
    const bool plain = old.allocated <= (old.size + cluster - 1) / cluster * cluster;
    if (st && plain && m_node->stream && m_node->streamSizes.allocated > old.allocated) {
        const uint64_t valid = old.valid;
        static_cast<void>(RefsRunNodeStep1(
            m_volume, m_node, [&](CmsTrCtx1* ctx) { return m_node->SetDataSize(ctx, old.size, &valid); }));
    }
    return st;
}

api::status_t CFileRefs1::Read(const uint64_t* offset, uint64_t* transferred, void* buffer, uint64_t length) {
    if (transferred) *transferred = 0;
    if (api::status_t st = Tables()) return st;
    if (!m_node->stream) return API_ERR(m_volume->GetLog(), api::ERR_INVALIDARG);
    CmsTrCtx1* ctx = m_volume->Context();
    uint64_t done = 0;
    api::status_t st = m_node->ReadData(ctx, offset ? *offset : 0, buffer, length, &done);
    if (!st) st = ctx->Commit(false);
    if (st) ctx->Abort();
    ctx->Reset();
    if (transferred) *transferred = st ? 0 : done;
    return st;
}

api::status_t CFileRefs1::Write(const uint64_t* offset, uint64_t* transferred, const void* buffer, uint64_t length) {
    if (transferred) *transferred = 0;
    if (api::status_t st = Tables()) return st;
    if (!m_node->stream) return API_ERR(m_volume->GetLog(), api::ERR_INVALIDARG);
    if (length == 0) return api::OK;
    uint64_t done = 0;
    const api::status_t st = RefsRunNodeStep1(m_volume, m_node, [&](CmsTrCtx1* ctx) {
        done = 0;
        return m_node->WriteData(ctx, offset ? *offset : 0, buffer, length, &done);
    });
    if (transferred) *transferred = st ? 0 : done;
    return st;
}

api::status_t CFileRefs1::GetMap(const uint64_t* offset, const uint64_t* length, uint32_t flags, FsMapInfo* map) {
    api::ILog* log = m_volume->GetLog();
    if (!offset || !length || !map) return API_ERR(log, api::ERR_INVALIDARG);
    if (api::status_t st = Tables()) return st;
    if (!m_node->stream) return API_ERR(log, api::ERR_INVALIDARG);
    CmsStreamMap1 result{};
    uint32_t got = 0;
    const uint32_t mapFlags = (flags & FS_GETMAP_ALLOCATE) ? REFS1_MAP_GROW : 0;
    api::status_t st;
    if (!mapFlags) {
        // A map that grows nothing changes nothing: read-only volumes answer it too.
        CmsTrCtx1* ctx = m_volume->Context();
        st = m_node->MapData(ctx, *offset, *length, 0, &result, &got);
        if (!st) st = ctx->Commit(false);
        if (st) ctx->Abort();
        ctx->Reset();
    } else {
        st = RefsRunNodeStep1(m_volume, m_node, [&](CmsTrCtx1* ctx) {
            return m_node->MapData(ctx, *offset, *length, mapFlags, &result, &got);
        });
    }
    if (st) return API_ERR(log, st);
    std::memset(map, 0, sizeof(*map));
    map->deviceOffset = result.bytes ? int64_t(result.deviceOffset) : FS_MAP_HOLE;
    map->length = result.bytes;
    map->size1 = result.allocated[0];
    map->size2 = result.allocated[1];
    map->runOffset = result.offsetInExtent;
    map->flags = (got & REFS1_MAP_GROW) ? FS_MAP_ALLOCATED : 0;
    return api::OK;
}

} // namespace VORN

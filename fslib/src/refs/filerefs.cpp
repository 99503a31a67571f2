// The file object of a ReFS v3 volume: a shell around the file's node whose
// data slots go to the node's data stream, the changing ones in the
// volume's operation frame.
#include <cstring>
#include "api/trace.h"
#include "fslib/refsfileobj.h"
#include "fslib/refsstream.h"

namespace VORN {

namespace {

// Below the direct-I/O metadata file no data stream is opened.
constexpr uint64_t kDirectIoFile = 0x100;
constexpr uint64_t kDirectIoDirectory = 0x520;

} // namespace

api::status_t CRefsStreamData::ReadHead(CmsTrCtx* tr, uint8_t* buffer, uint32_t length, uint32_t* read) {
    uint64_t count = 0;
    const api::status_t st = m_node->ReadData(tr, 0, buffer, length, &count);
    *read = uint32_t(count);
    return st;
}

api::status_t CFileRefs::Init(CmsTrCtx* tr, CRefsNode* node, CDirRefs* dir, const uint16_t* name, uint32_t units,
                              bool existing) {
    api::ILog* log = m_volume->Log();
    if (m_node) return API_ERR(log, api::ERR_INVALIDARG);
    if (!node || !dir || !dir->Node()) return API_ERR(log, api::ERR_INVALIDARG);
    node->AddRef();
    m_node = node;
    CRefsNode* parent = dir->Node();
    if (!node->AttributeTable()) {
        if (api::status_t st = node->Open(tr, name, units, parent->DirectoryTable(), existing, true, parent, false))
            return API_ERR(log, st);
        const bool directIo = parent->FileNumber() == kDirectIoFile && parent->DirectoryId() == kDirectIoDirectory;
        if (!directIo && !(node->State() & REFS_FSNODE_TABLES_MISSING))
            if (api::status_t st = node->OpenDataStream(tr, m_volume->StreamVolume(), !existing, 0))
                return API_ERR(log, st);
    }
    node->owner = this;
    if (api::status_t st = CFSObject::Init(dir, api::ENC_UTF16, name, 2, units, 0, nullptr, 0))
        return API_ERR(log, st);
    return api::OK;
}

CFileRefs::~CFileRefs() {
    if (m_node) {
        if (m_node->owner == this) m_node->owner = nullptr;
        m_volume->PutNode(m_node);
        m_node = nullptr;
    }
}

void CFileRefs::Destroy() { Delete(this); }

CRefsNode* CFileRefs::Home() const {
    // A file renamed out of its home directory keeps its id rows there.
    const CRefsNode* parent = m_node ? m_node->Parent() : nullptr;
    if (!parent || parent->DirectoryId() == m_node->DirectoryId()) return nullptr;
    return m_volume->FindNode(0, m_node->DirectoryId());
}

api::status_t CFileRefs::GetInfo(FSObjectInfo* info) {
    if (!info) return api::ERR_INVALIDARG;
    (void)CFSObject::GetInfo(info);   // the names
    CRefsStreamData data(m_node);
    CmsTrCtx* tr = m_volume->Context();
    m_node->GetInfo(tr, info, &data);
    return m_volume->Commit(false);
}

api::status_t CFileRefs::SetObjInfo(const FSObjectInfo* info, uint32_t present) {
    if (!info) return API_ERR(m_volume->Log(), api::ERR_INVALIDARG);
    // A size change goes through the data stream, the rest to the node.
    const api::status_t st = RefsRunOperation(
        m_volume, false,
        [&](CmsTrCtx* tr) -> api::status_t {
            if (present & 0x400)
                if (api::status_t s = m_node->SetDataSize(tr, info->dataSize, nullptr)) return s;
            return m_node->SetInfo(tr, *info, present & ~0x400u);
        },
        [&](CmsTrCtx* tr) { (void)m_node->AfterRollback(tr); });
    return st ? API_ERR(m_volume->Log(), st) : api::OK;
}

uint64_t CFileRefs::GetId() { return m_node ? m_node->PackedId() : ~uint64_t{0}; }

const void* CFileRefs::GetName(bool, uint8_t*, uint64_t*) { return nullptr; }

api::status_t CFileRefs::Flush(uint32_t release) {
    // A holder by id lets go: the object goes only with its last reference.
    if (release && GetIdRefCount() > 0) return ReleaseIdRef(false);
    // Its rows went with a delete that committed (one whose close answered
    // a failure because it could not reach the disk): nothing to write.
    if (m_node->State() & REFS_FSNODE_DELETED) {
        if (release) Destroy();
        return api::OK;
    }
    // The last close of an unlinked file away from its home deletes its id
    // rows there: a closed home is opened for it.
    CDirRefs* home = nullptr;
    const CRefsNode* parent = m_node->Parent();
    if (release && (m_node->State() & REFS_FSNODE_DELETE_PENDING) && m_node->RefCount() == 1 && parent &&
        parent->DirectoryId() != m_node->DirectoryId())
        if (api::status_t st = RefsOpenHome(m_volume, m_node->DirectoryId(), &home)) return st;
    const bool deleting = release && (m_node->State() & REFS_FSNODE_DELETE_PENDING);
    bool stood = false;
    const api::status_t st = RefsRunOperation(
        m_volume, true, [&](CmsTrCtx* tr) { return m_node->Flush(tr, release != 0, Home()); },
        [&](CmsTrCtx* tr) { (void)m_node->AfterRollback(tr); }, &stood);
    if (st && stood && deleting && !(m_node->State() & REFS_FSNODE_DELETE_PENDING)) {
        // Asked before the home's close runs a frame of its own.
        const bool lost = m_volume->CommitLost();
        RefsCloseHome(home);
        // A delete that cannot reach the disk is answered as failed; the
        // object stays until its holder lets it go.
        if (lost) return API_ERR(m_volume->Log(), st);
        RefsChangeStood(m_volume->Log(), st);
        Destroy();
        return api::OK;
    }
    if (st) {
        RefsCloseHome(home);
        // A home without its table: the rows reaching the file are lost.
        return API_ERR(m_volume->Log(), st == REFS_NOT_FOUND ? api::ERR_INCONSISTENT : st);
    }
    if (release) Destroy();
    RefsCloseHome(home);
    return api::OK;
}

api::status_t CFileRefs::ListEa(void*, uint64_t, uint64_t*) { return api::ERR_NOTSUPPORTED; }
api::status_t CFileRefs::GetEa(const char*, uint64_t, void*, uint64_t, uint64_t*) { return api::ERR_NOTSUPPORTED; }
api::status_t CFileRefs::SetEa(const char*, uint64_t, const void*, uint64_t, uint32_t) {
    return api::ERR_NOTSUPPORTED;
}

api::status_t CFileRefs::ReadLink(void* buffer, uint64_t size, uint64_t* length) {
    api::ILog* log = m_volume->Log();
    uint64_t ignored = 0;
    if (!length) length = &ignored;
    *length = 0;
    if (buffer && size) static_cast<char*>(buffer)[0] = 0;
    uint64_t dataSize = 0;
    if (api::status_t st = GetSize(&dataSize, nullptr, nullptr)) return API_ERR(log, st);
    if (dataSize < REFS_LINK_MIN_DATA || dataSize > REFS_LINK_MAX_DATA) return api::OK;
    auto* data = static_cast<uint8_t*>(GetMemoryManager()->Alloc(dataSize, 0));
    if (!data) return API_ERR(log, api::ERR_NOMEMORY);
    uint64_t at = 0, read = 0;
    api::status_t st = Read(&at, &read, data, dataSize);
    if (!st && read != dataSize) st = api::ERR_INCONSISTENT;
    if (!st) RefsLinkText(data, read, static_cast<char*>(buffer), size, length);
    GetMemoryManager()->Free(data);
    return st ? API_ERR(log, st) : api::OK;
}

api::status_t CFileRefs::GetSize(uint64_t* dataSize, uint64_t* allocatedSize, uint64_t* validSize) {
    if (api::status_t st = m_node->GetSizes(dataSize, validSize, allocatedSize)) return API_ERR(m_volume->Log(), st);
    return api::OK;
}

api::status_t CFileRefs::SetSize(const uint64_t* dataSize, const uint64_t*, const uint64_t* validSize) {
    api::ILog* log = m_volume->Log();
    if (!dataSize) return API_ERR(log, api::ERR_INVALIDARG);
    if (!m_node->DataStream()) return API_ERR(log, REFS_NO_STREAM);
    const api::status_t st = RefsRunOperation(
        m_volume, false, [&](CmsTrCtx* tr) { return m_node->SetDataSize(tr, *dataSize, validSize); },
        [&](CmsTrCtx* tr) { (void)m_node->AfterRollback(tr); });
    return st ? API_ERR(log, st) : api::OK;
}

api::status_t CFileRefs::Read(const uint64_t* offset, uint64_t* transferred, void* buffer, uint64_t length) {
    uint64_t done = 0;
    CmsTrCtx* tr = m_volume->Context();
    api::status_t st = m_node->ReadData(tr, offset ? *offset : 0, static_cast<uint8_t*>(buffer), length, &done);
    if (transferred) *transferred = done;
    const api::status_t commit = m_volume->Commit(false);
    if (!st) st = commit;
    if (st) (void)m_volume->End();
    return st ? API_ERR(m_volume->Log(), st) : api::OK;
}

api::status_t CFileRefs::Write(const uint64_t* offset, uint64_t* transferred, const void* buffer, uint64_t length) {
    if (transferred) *transferred = 0;
    if (length == 0) return api::OK;
    api::ILog* log = m_volume->Log();
    if (!m_node->DataStream()) return API_ERR(log, REFS_NO_STREAM);
    uint64_t done = 0;
    const api::status_t st = RefsRunOperation(
        m_volume, false,
        [&](CmsTrCtx* tr) {
            return m_node->WriteData(tr, offset ? *offset : 0, static_cast<const uint8_t*>(buffer), length, &done);
        },
        [&](CmsTrCtx* tr) {
            done = 0;
            (void)m_node->AfterRollback(tr);
        });
    if (transferred) *transferred = done;
    return st ? API_ERR(log, st) : api::OK;
}

api::status_t CFileRefs::GetMap(const uint64_t* offset, const uint64_t* length, uint32_t flags, FsMapInfo* map) {
    api::ILog* log = m_volume->Log();
    if (!offset || !length || !map) return API_ERR(log, api::ERR_INVALIDARG);
    if (!m_node->DataStream()) return API_ERR(log, REFS_NO_STREAM);
    RefsMapResult result{};
    const uint32_t mapFlags = (flags & FS_GETMAP_ALLOCATE) ? REFS_MAP_GROW : 0;
    const api::status_t st = RefsRunOperation(
        m_volume, false, [&](CmsTrCtx* tr) { return m_node->MapData(tr, *offset, *length, mapFlags, &result); },
        [&](CmsTrCtx* tr) { (void)m_node->AfterRollback(tr); });
    if (st) return API_ERR(log, st);
    std::memset(map, 0, sizeof(*map));
    map->deviceOffset = result.position == ~uint64_t{0} ? FS_MAP_HOLE : int64_t(result.position);
    map->length = result.length;
    map->size1 = result.allocated[0];
    map->size2 = result.allocated[1];
    map->runOffset = result.offsetInExtent;
    map->flags = (result.flags & REFS_MAP_GREW) ? FS_MAP_ALLOCATED : 0;
    return api::OK;
}

} // namespace VORN

// The FAT directory object: loading and writing back its entry array, the
// root's own record, and the operations every directory answers the same.
#include <cstring>
#include "api/trace.h"
#include "fslib/fatdir.h"

namespace VORN {

CFatDir::CFatDir(api::IMemoryManager* mm, CFileSystemFat* volume) : CDir(mm), m_volume(volume) {
    m_runs.Init(mm, CRunList::NO_LIMIT);
    m_pendingDirs.next = m_pendingDirs.prev = &m_pendingDirs;
    m_pendingFiles.next = m_pendingFiles.prev = &m_pendingFiles;
    m_dirty.owner = this;
    if (m_volume) m_volume->AddOpenDir(1);
}

CFatDir::~CFatDir() {
    if (m_volume) {
        if (!m_deleteOnClose) (void)Flush(0);
        CFileSystemFat::UnmarkDirty(&m_dirty);
        m_volume->AddOpenDir(-1);
    }
    if (m_entries) m_memMgr->Free(m_entries);
    m_entries = nullptr;
}

api::ILog* CFatDir::GetLog() const { return m_volume ? m_volume->GetLog() : nullptr; }

api::status_t CFatDir::InitFromInfo(CFatDir* parent, const FatObjectInfo* record) {
    api::status_t st;
    if (!record) {
        m_firstCluster = m_volume->GetRootCluster();
        m_id = 0;
        st = Init(parent, api::ENC_UTF8, "/", FS_KIND_DIR, 1, api::ENC_UTF8, "/", 1);
    } else {
        m_firstCluster = record->firstCluster;
        m_indexInParent = record->index;
        m_entriesInParent = record->entryCount;
        m_id = record->info.id;
        st = Init(parent, record->info.longNameEncoding, record->info.longName, FS_KIND_DIR,
                  record->info.longNameLength, record->info.shortNameEncoding, record->info.shortName,
                  record->info.shortNameLength);
    }
    if (st) return API_ERR(GetLog(), st);
    return LoadEntries(m_firstCluster);
}

api::status_t CFatDir::ReadFixedRoot(CFileSystemFat* volume, uint8_t** buffer, uint32_t* entryCount) {
    api::IMemoryManager* mm = volume->GetMemoryManager();
    const uint64_t bytes = uint64_t(volume->GetRootSectors()) << volume->GetSectorShift();
    const uint32_t count = uint32_t(bytes / 32);
    if (*buffer && *entryCount != count) {
        mm->Free(*buffer);
        *buffer = nullptr;
    }
    if (!*buffer) {
        *buffer = static_cast<uint8_t*>(mm->Alloc(bytes ? bytes : 1, api::MEM_ZERO));
        if (!*buffer) return API_ERR(volume->GetLog(), api::ERR_NOMEMORY);
    }
    *entryCount = count;
    if (bytes == 0) return api::OK;
    return volume->ReadWriteSectors(volume->GetRootFirstSector(), volume->GetRootSectors(), *buffer, false);
}

api::status_t CFatDir::WriteFixedRoot(CFileSystemFat* volume, const uint8_t* buffer, uint32_t entryCount) {
    const uint64_t bytes = uint64_t(volume->GetRootSectors()) << volume->GetSectorShift();
    if (!buffer || uint64_t(entryCount) * 32 > bytes) return API_ERR(volume->GetLog(), api::ERR_INVALIDARG);
    if (bytes == 0) return api::OK;
    return volume->ReadWriteSectors(volume->GetRootFirstSector(), volume->GetRootSectors(),
                                    const_cast<uint8_t*>(buffer), true);
}

api::status_t CFatDir::LoadEntries(uint32_t firstCluster) {
    api::ILog* log = GetLog();
    if (firstCluster == 0) return ReadFixedRoot(m_volume, &m_entries, &m_entryCount);
    if (!m_volume->IsValidCluster(firstCluster)) return API_ERR(log, api::ERR_INVALIDARG);
    uint32_t clusters = 0, last = 0;
    if (api::status_t st = m_volume->ClusterAtIndex(firstCluster, 0xFFFFFFFF, &clusters, &last)) return st;
    if (clusters == 0) return API_ERR(log, api::ERR_INCONSISTENT);
    const uint64_t bytes = uint64_t(clusters) << m_volume->GetClusterShift();
    if (bytes > kMaxBytes) return API_ERR(log, api::ERR_INCONSISTENT);
    m_lastCluster = last;
    if (m_entries) m_memMgr->Free(m_entries);
    m_entryCount = 0;
    m_entries = static_cast<uint8_t*>(m_memMgr->Alloc(bytes, 0));
    if (!m_entries) return API_ERR(log, api::ERR_NOMEMORY);
    m_runs.Truncate(0);
    if (!m_runs.Add(0, firstCluster, 1)) return API_ERR(log, api::ERR_NOMEMORY);
    uint64_t done = 0;
    api::status_t st = m_volume->TransferFileData(&m_runs, firstCluster, 0, bytes, m_entries, false, &done);
    if (st) return st;
    if (done != bytes) return API_ERR(log, api::ERR_READ);
    m_entryCount = uint32_t(bytes / 32);
    return api::OK;
}

api::status_t CFatDir::Flush(uint32_t release) {
    api::status_t st = api::OK;
    if (IsDirty()) {
        if (m_firstCluster == 0) {
            st = WriteFixedRoot(m_volume, m_entries, m_entryCount);
        } else if (!(release && m_deleteOnClose)) {
            const uint64_t bytes = uint64_t(m_entryCount) * 32;
            uint64_t done = 0;
            st = m_volume->TransferFileData(&m_runs, m_firstCluster, 0, bytes, m_entries, true, &done);
            if (!st && done != bytes) st = API_ERR(GetLog(), api::ERR_WRITE);
        }
        m_volume->SetModified();
        CFileSystemFat::UnmarkDirty(&m_dirty);
    }
    if (release) Destroy();
    return st;
}

api::status_t CFatDir::GetInfo(FSObjectInfo* info) {
    if (!info) return API_ERR(GetLog(), api::ERR_INVALIDARG);
    if (m_parent) return api::ERR_NOTSUPPORTED; // items answer through their parent's entries
    std::memset(info, 0, sizeof(*info));
    info->id = 0;
    info->dataSize = uint64_t(m_entryCount) * 32;
    info->attributes = FS_ATTR_DOS_FAMILY | FS_ATTR_DIRECTORY | FS_ATTR_SYSTEM | FS_ATTR_HIDDEN;
    info->linkCount = 1;
    info->longName[0] = '.';
    info->longNameLength = 1;
    info->longNameEncoding = api::ENC_UTF8;
    info->shortName[0] = '.';
    info->shortNameLength = 1;
    info->shortNameEncoding = api::ENC_UTF8;
    return api::OK;
}

api::status_t CFatDir::SetObjInfo(const FSObjectInfo*, uint32_t) {
    if (!m_parent) return api::OK;
    return api::ERR_NOTSUPPORTED;
}

uint64_t CFatDir::GetParentId(uint32_t linkIndex) {
    if (linkIndex == 0 && m_parent) return m_parent->GetId();
    return ~0ull;
}

const void* CFatDir::GetName(bool shortName, uint8_t* encoding, uint64_t* length) {
    if (shortName) return nullptr;
    return CFSObject::GetName(false, encoding, length);
}

api::status_t CFatDir::ListEa(void*, uint64_t, uint64_t*) { return api::ERR_NOTSUPPORTED; }
api::status_t CFatDir::GetEa(const char*, uint64_t, void*, uint64_t, uint64_t*) { return api::ERR_NOTSUPPORTED; }
api::status_t CFatDir::SetEa(const char*, uint64_t, const void*, uint64_t, uint32_t) {
    return api::ERR_NOTSUPPORTED;
}
api::status_t CFatDir::ReadLink(void*, uint64_t, uint64_t*) { return api::ERR_NOTSUPPORTED; }
api::status_t CFatDir::CreateLink(CFSObject*, uint8_t, const void*, uint64_t) { return api::ERR_NOTSUPPORTED; }

// Lookup, enumeration, unlink and rename come with the directory operations.
api::status_t CFatDir::Unlink(uint8_t, const void*, uint64_t, CFSObject*) { return api::ERR_NOTSUPPORTED; }
api::status_t CFatDir::OpenEnumerator(CEntryNumerator** out, uint64_t) {
    if (out) *out = nullptr;
    return api::ERR_NOTSUPPORTED;
}
api::status_t CFatDir::FindNext(CEntryNumerator*, FSObjectInfo*) { return api::ERR_NOTSUPPORTED; }
api::status_t CFatDir::GetObjectInfo(uint8_t, const void*, uint64_t, FSObjectInfo*) {
    return api::ERR_NOFILEEXISTS;
}
api::status_t CFatDir::Rename(uint8_t, const void*, uint64_t, CFSObject*, CDir*, const void*, uint64_t) {
    return api::ERR_NOTSUPPORTED;
}

} // namespace VORN

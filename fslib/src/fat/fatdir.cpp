// The FAT directory object: loading and writing back its entry array, its
// own record, lookups and opens by name, enumeration, the open children it
// owns and the walks over its entries and its tree.
#include <cstring>
#include "api/trace.h"
#include "fslib/fatdir.h"
#include "fslib/fatentry.h"
#include "fslib/fatfile.h"

namespace VORN {

namespace {

// An empty list is a head that points to itself. A null next in a link, by contrast, means that it
// is on no list.
void InitHead(FatDirtyLink* head) { head->next = head->prev = head; }

// Takes every link off a list of pending deletes.
void EmptyPending(FatDirtyLink* head) {
    while (head->next && head->next != head) CFileSystemFat::UnmarkDirty(head->next);
}

struct DirSearch {
    uint32_t cluster;
    CFatDir* found;
};

// For a directory the first cluster is enough to identify it. The result goes into the context,
// and 1 reports the match to the walk.
uint8_t MatchDirCluster(CFSObject* object, void* context) {
    auto* s = static_cast<DirSearch*>(context);
    auto* dir = static_cast<CFatDir*>(object);
    if (dir->FirstCluster() != s->cluster) return 0;
    s->found = dir;
    return 1;
}

// Files need the entry index besides the cluster, since empty files share cluster 0.
struct FileSearch {
    uint32_t cluster;
    uint32_t index;
    CFatFile* found;
};

uint8_t MatchFile(CFSObject* object, void* context) {
    auto* s = static_cast<FileSearch*>(context);
    auto* file = static_cast<CFatFile*>(object);
    if (file->FirstCluster() != s->cluster || file->IndexInParent() != s->index) return 0;
    s->found = file;
    return 1;
}

// The open file of a directory (not below it) with that cluster and index.
CFatFile* ChildFile(CFatDir* dir, uint32_t cluster, uint32_t index) {
    for (CFSObject* o = dir->FirstOpenChild(FS_KIND_FILE); o; o = o->NextOpenSibling()) {
        auto* f = static_cast<CFatFile*>(o);
        if (f->FirstCluster() == cluster && f->IndexInParent() == index) return f;
    }
    return nullptr;
}

} // namespace

// The owner pointers let code that walks a list get from the link back to its directory. The open
// count raised here is lowered again in the destructor.
CFatDir::CFatDir(api::IMemoryManager* mm, CFileSystemFat* volume) : CDir(mm), m_volume(volume) {
    m_runs.Init(mm, CRunList::NO_LIMIT);
    InitHead(&m_pendingDirs);
    InitHead(&m_pendingFiles);
    m_dirty.owner = this;
    m_pendingLink.owner = this;
    if (m_volume) m_volume->AddOpenDir(1);
}

CFatDir::~CFatDir() {
    if (m_volume) {
        // Changed entries are written while the buffer still exists. A directory marked for
        // deletion is left out, as its clusters may already have been freed by Destroy. Flush(0)
        // does not destroy the object, so there is no second deletion.
        if (!m_deleteOnClose) (void)Flush(0);
        // Still needed after the flush step, because a directory to be deleted skips it and could
        // stay on the dirty list with a dangling link.
        CFileSystemFat::UnmarkDirty(&m_dirty);
        m_volume->AddOpenDir(-1);
    }
    RemovePending(&m_pendingLink);
    // Children still waiting for their deletion lose this directory with
    // their parent link; they stay as they are on disk.
    EmptyPending(&m_pendingDirs);
    EmptyPending(&m_pendingFiles);
    if (m_entries) m_memMgr->Free(m_entries);
    m_entries = nullptr;
}

// Ends the object's life and carries out a deletion requested earlier by SetDeleteOnClose. The
// parent has to be alive, since it owns the entries that are freed. After Delete(this) no member
// may be touched.
void CFatDir::Destroy() {
    if (m_deleteOnClose && m_parent) {
        auto* parent = static_cast<CFatDir*>(m_parent);
        // The clusters go first: a directory that is no longer empty keeps
        // its entries and stays where it was.
        if (parent->FreeItemClusters(m_firstCluster, this) == api::OK)
            (void)parent->FreeEntries(m_indexInParent, m_entriesInParent);
        RemovePending(&m_pendingLink);
    }
    Delete(this);
}

api::ILog* CFatDir::GetLog() const { return m_volume ? m_volume->GetLog() : nullptr; }

// Inserts right behind the head. A link that is already on a list is left alone, so repeated
// requests for deletion do no harm.
void CFatDir::LinkPending(FatDirtyLink* head, FatDirtyLink* link) {
    if (link->next) return;
    link->prev = head;
    link->next = head->next;
    head->next->prev = link;
    head->next = link;
}

// Only records the wish; the disk is changed in Destroy. Being on the parent's pending list makes
// IsPendingDelete report the directory as deleted in the meantime.
void CFatDir::SetDeleteOnClose(CFatDir* parent) {
    m_deleteOnClose = 1;
    if (parent) parent->AddPending(true, &m_pendingLink);
}

// Sets up a new directory from its record, or as the root when record is null, and then loads its
// entries. On an error the object is not destroyed here; the caller does that.
api::status_t CFatDir::InitFromInfo(CFatDir* parent, const FatObjectInfo* record) {
    api::status_t st;
    if (!record) {
        // Zero stands for a root outside the cluster area, which LoadEntries and Flush handle
        // through the fixed root functions.
        m_firstCluster = m_volume->GetRootCluster();
        m_id = 0;
        m_isRoot = 1;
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

// Reads the root area into a buffer owned by the caller. A buffer of the right size is reused; one
// with another entry count is replaced. It stays with the caller if the read fails.
api::status_t CFatDir::ReadFixedRoot(CFileSystemFat* volume, uint8_t** buffer, uint32_t* entryCount) {
    api::IMemoryManager* mm = volume->GetMemoryManager();
    const uint64_t bytes = uint64_t(volume->GetRootSectors()) << volume->GetSectorShift();
    // Entries are 32 bytes long: 32 sectors of 512 bytes give 16384 bytes, or 512 entries.
    const uint32_t count = uint32_t(bytes / 32);
    if (*buffer && *entryCount != count) {
        mm->Free(*buffer);
        *buffer = nullptr;
    }
    // At least one byte is requested so that a root of size 0 still gets a buffer that is not
    // null.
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
    // The write covers the whole root area whatever entryCount says, so the buffer must be as
    // large as that area, as one from ReadFixedRoot is.
    if (!buffer || uint64_t(entryCount) * 32 > bytes) return API_ERR(volume->GetLog(), api::ERR_INVALIDARG);
    if (bytes == 0) return api::OK;
    return volume->ReadWriteSectors(volume->GetRootFirstSector(), volume->GetRootSectors(),
                                    const_cast<uint8_t*>(buffer), true);
}

// Loads the entry array in one piece, from the fixed root area for cluster 0 and otherwise along
// the cluster chain. The chain is measured first, because the buffer is allocated in its full
// size.
api::status_t CFatDir::LoadEntries(uint32_t firstCluster) {
    api::ILog* log = GetLog();
    if (firstCluster == 0) return ReadFixedRoot(m_volume, &m_entries, &m_entryCount);
    if (!m_volume->IsValidCluster(firstCluster)) return API_ERR(log, api::ERR_INVALIDARG);
    // One cluster past the largest directory is enough to refuse a longer
    // chain, and ends the walk of a chain that loops.
    const uint32_t limit = (kMaxBytes >> m_volume->GetClusterShift()) + 1;
    uint32_t clusters = 0, last = 0;
    if (api::status_t st = m_volume->ClusterAtIndex(firstCluster, limit, &clusters, &last)) return st;
    if (clusters == 0) return API_ERR(log, api::ERR_INCONSISTENT);
    const uint64_t bytes = uint64_t(clusters) << m_volume->GetClusterShift();
    // A chain cut off at the limit is one cluster too long and is refused here, before memory is
    // allocated for it.
    if (bytes > kMaxBytes) return API_ERR(log, api::ERR_INCONSISTENT);
    m_lastCluster = last;
    if (m_entries) m_memMgr->Free(m_entries);
    // Set to 0 until the data has been read. After a failure the loops over the entries then find
    // nothing instead of reading stale or unfilled memory.
    m_entryCount = 0;
    m_entries = static_cast<uint8_t*>(m_memMgr->Alloc(bytes, 0));
    if (!m_entries) return API_ERR(log, api::ERR_NOMEMORY);
    // The run list describes the previous chain and starts over with position 0 at the first
    // cluster.
    m_runs.Truncate(0);
    if (!m_runs.Add(0, firstCluster, 1)) return API_ERR(log, api::ERR_NOMEMORY);
    uint64_t done = 0;
    api::status_t st = m_volume->TransferFileData(&m_runs, firstCluster, 0, bytes, m_entries, false, &done);
    if (st) return st;
    if (done != bytes) return API_ERR(log, api::ERR_READ);
    m_entryCount = uint32_t(bytes / 32);
    return api::OK;
}

// Writes changed entries back; with release set it also gives up the object. While references by
// id exist, a release drops one of those and returns without writing here.
api::status_t CFatDir::Flush(uint32_t release) {
    // A holder by id lets go: the directory goes only with its last
    // reference, the root never.
    if (release && GetIdRefCount() > 0) return ReleaseIdRef(m_isRoot != 0);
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
    // The object may be gone after this, which is why only the local status is used below.
    if (release) Destroy();
    return st;
}

// --- its own record -----------------------------------------------------------------------------

api::status_t CFatDir::GetInfo(FSObjectInfo* info) {
    if (!info) return API_ERR(GetLog(), api::ERR_INVALIDARG);
    // Other directories are described by their entry in the parent, which is read afresh on each
    // call.
    if (!m_isRoot) {
        if (api::status_t st = GetInfoAt(m_volume, static_cast<CFatDir*>(m_parent), m_indexInParent,
                                         m_entriesInParent, info))
            return API_ERR(GetLog(), st);
        return api::OK;
    }
    // The root has no entry anywhere, so its record is made up: id 0, the name "." and the size of
    // its entry array.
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

// Reads the record of the object whose entries start at index. The search starts there and is
// limited to index + count, so it does not run on into later objects.
api::status_t CFatDir::GetInfoAt(CFileSystemFat* volume, CFatDir* dir, uint32_t index, uint32_t count,
                                 FSObjectInfo* info) {
    if (!dir || !info) return API_ERR(volume->GetLog(), api::ERR_INVALIDARG);
    CFatEntryNumerator e(dir->GetMemoryManager(), volume);
    e.SetMatchAll();
    const uint64_t position = index;
    (void)e.SetPosition(&position);
    FatObjectInfo record;
    // Added in 64 bits and then capped, because the sum can exceed the 32-bit limit that
    // FindNextEx takes.
    const uint64_t end = uint64_t(index) + count;
    if (api::status_t st = FindNextEx(dir, &record, &e, FAT_FIND_ALL, end > 0xFFFFFFFF ? 0xFFFFFFFF : uint32_t(end)))
        return st;
    // Another index, or FAT_FIND_NONE, means that no object starts at the requested position.
    if (record.index != index) return api::ERR_NOFILEEXISTS;
    std::memcpy(info, &record.info, sizeof(*info));
    return api::OK;
}

// The short entry is the last of an object's entries, after those of its long name: index 4 with
// count 3 gives entry 6. The pointer leads into the entry buffer and is invalid once that is
// reloaded.
uint8_t* CFatDir::ChildShortEntry(uint32_t index, uint32_t count) const {
    if (!m_entries || count == 0 || uint64_t(index) + count > m_entryCount) return nullptr;
    return EntryAt(index + count - 1);
}

// Changes the directory's entry in the parent's buffer and marks the parent dirty, so the parent's
// flush brings it to disk. The root has no such entry and reports success without doing anything.
api::status_t CFatDir::SetObjInfo(const FSObjectInfo* info, uint32_t present) {
    if (m_isRoot) return api::OK;
    auto* parent = static_cast<CFatDir*>(m_parent);
    uint8_t* entry = parent ? parent->ChildShortEntry(m_indexInParent, m_entriesInParent) : nullptr;
    if (!entry || !info) return API_ERR(GetLog(), api::ERR_INVALIDARG);
    // A directory's entry keeps its size 0.
    if (ApplyInfoToEntry(m_volume, entry, info, present & ~FS_SET_DATASIZE)) parent->MarkDirty();
    return api::OK;
}

// A directory has a single parent, so link 0 is the only one; other links, or a missing parent,
// give the value with all bits set.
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

// --- lookups and opens ----------------------------------------------------------------------------

api::status_t CFatDir::LookupName(uint8_t encoding, const void* name, uint64_t length, FatObjectInfo* record) {
    // FindNextEx reports a search without a match as success with index FAT_FIND_NONE. It is
    // turned into ERR_NOFILEEXISTS here so that callers need to check only the status.
    CFatEntryNumerator e(m_memMgr, m_volume);
    if (api::status_t st = e.SetPattern(encoding, name, length)) return st;
    if (api::status_t st = FindNextEx(this, record, &e, FAT_FIND_ALL)) return st;
    return record->index == FAT_FIND_NONE ? api::ERR_NOFILEEXISTS : api::OK;
}

// Opens a child by name. An object that is already open is returned again instead of making a
// second one, and created tells the caller which it was; OpenDir and OpenFile need this to clean
// up correctly.
api::status_t CFatDir::OpenEx(uint8_t encoding, const void* name, uint64_t length, CFSObject** out,
                              FSObjectInfo* info, bool* created) {
    api::ILog* log = GetLog();
    if (log) log->Print(api::LOG_T, 6, "CFatDir::Open '%s'", NameToTextOrSelf(m_volume, encoding, name, int64_t(length)));
    if (out) *out = nullptr;
    if (created) *created = false;
    if (!out) return API_ERR(log, api::ERR_INVALIDARG);
    if (length > FAT_LONG_NAME_MAX) return API_ERR(log, api::ERR_NAMETOOLONG);
    // The volume lends out this record, so its content holds only until the next operation that
    // uses the scratch record.
    FatObjectInfo* record = m_volume->GetScratchInfo();
    if (api::status_t st = LookupName(encoding, name, length, record)) return st;
    bool isNew = false;
    if (record->info.attributes & FAT_ATTR_DIRECTORY) {
        // Only direct children are searched, as the name was looked up in this directory.
        CFatDir* dir = FindOpenDir(record->firstCluster, false);
        if (!dir) {
            if (api::status_t st = NewChildDir(record, &dir)) return API_ERR(log, st);
            isNew = true;
        }
        // The id of the open object replaces the one from the lookup, so info and object agree.
        record->info.id = dir->GetId();
        *out = dir;
    } else {
        CFatFile* file = ChildFile(this, record->firstCluster, record->index);
        if (!file) {
            if (api::status_t st = NewChildFile(record, &file)) return API_ERR(log, st);
            isNew = true;
        }
        record->info.id = file->GetId();
        *out = file;
    }
    if (created) *created = isNew;
    if (info) std::memcpy(info, &record->info, sizeof(*info));
    return api::OK;
}

api::status_t CFatDir::Open(uint8_t encoding, const void* name, uint64_t length, CFSObject** out) {
    return OpenEx(encoding, name, length, out, nullptr, nullptr);
}

// Opens through OpenEx and checks the kind afterwards. A name that belongs to a file is reported
// as not existing.
api::status_t CFatDir::OpenDir(uint8_t encoding, const void* name, uint64_t length, CDir** out) {
    if (out) *out = nullptr;
    CFSObject* object = nullptr;
    bool created = false;
    if (api::status_t st = OpenEx(encoding, name, length, &object, nullptr, &created)) return st;
    if (object->GetKind() != FS_KIND_DIR) {
        // Only an object made here goes again; one held elsewhere stays.
        if (created) object->Destroy();
        return api::ERR_NOFILEEXISTS;
    }
    if (out) *out = static_cast<CDir*>(object);
    return api::OK;
}

api::status_t CFatDir::OpenFile(uint8_t encoding, const void* name, uint64_t length, CFile** out) {
    if (out) *out = nullptr;
    CFSObject* object = nullptr;
    bool created = false;
    if (api::status_t st = OpenEx(encoding, name, length, &object, nullptr, &created)) return st;
    // As in OpenDir, an object of the wrong kind is destroyed only if this call made it; other
    // holders may still use an older one.
    if (object->GetKind() != FS_KIND_FILE) {
        if (created) object->Destroy();
        return api::ERR_NOFILEEXISTS;
    }
    if (out) *out = static_cast<CFile*>(object);
    return api::OK;
}

api::status_t CFatDir::GetObjectInfo(uint8_t encoding, const void* name, uint64_t length, FSObjectInfo* info) {
    if (!info) return API_ERR(GetLog(), api::ERR_INVALIDARG);
    FatObjectInfo* record = m_volume->GetScratchInfo();
    if (api::status_t st = LookupName(encoding, name, length, record)) return st;
    std::memcpy(info, &record->info, sizeof(*info));
    return api::OK;
}

// Takes the id from the record that the lookup filled, without opening the object.
api::status_t CFatDir::GetIdByName(uint8_t encoding, const void* name, uint64_t length, uint64_t* id, uint32_t) {
    if (!id) return API_ERR(GetLog(), api::ERR_INVALIDARG);
    FatObjectInfo* record = m_volume->GetScratchInfo();
    if (api::status_t st = LookupName(encoding, name, length, record)) return st;
    *id = record->info.id;
    return api::OK;
}

// Changes the child's entry directly in this directory's buffer, whether or not the child is open.
// The disk follows with the next flush.
api::status_t CFatDir::SetObjectInfo(uint8_t encoding, const void* name, uint64_t length, const FSObjectInfo* info,
                                     uint32_t present) {
    if (!info) return API_ERR(GetLog(), api::ERR_INVALIDARG);
    FatObjectInfo* record = m_volume->GetScratchInfo();
    if (api::status_t st = LookupName(encoding, name, length, record)) return st;
    // Checks that the whole entry set lies inside the buffer before it is written to.
    uint8_t* entry = ChildShortEntry(record->index, record->entryCount);
    if (!entry) return API_ERR(GetLog(), api::ERR_INVALIDARG);
    // The size field of a directory entry stays 0, so a requested size is dropped while the other
    // fields are applied.
    if (entry[FAT_DE_ATTR] & FAT_ATTR_DIRECTORY) present &= ~FS_SET_DATASIZE;
    if (ApplyInfoToEntry(m_volume, entry, info, present)) MarkDirty();
    return api::OK;
}

// --- enumeration ------------------------------------------------------------------------------------

api::status_t CFatDir::OpenEnumerator(CEntryNumerator** out, uint64_t) {
    if (!out) return API_ERR(GetLog(), api::ERR_INVALIDARG);
    // The new enumerator is handed to the caller; out is null if the allocation failed.
    auto* e = CEntryNumerator::New<CFatEntryNumerator>(m_memMgr, m_volume);
    *out = e;
    if (!e) return API_ERR(GetLog(), api::ERR_NOMEMORY);
    e->SetMatchAll();
    return api::OK;
}

// Continues from the position kept in the enumerator, which must be one from OpenEnumerator
// because of the unchecked cast. The end of the directory is reported as ERR_NOFILEEXISTS.
api::status_t CFatDir::FindNext(CEntryNumerator* enumerator, FSObjectInfo* info) {
    if (!enumerator || !info) return API_ERR(GetLog(), api::ERR_INVALIDARG);
    FatObjectInfo* record = m_volume->GetScratchInfo();
    if (api::status_t st = FindNextEx(this, record, static_cast<CFatEntryNumerator*>(enumerator), FAT_FIND_ALL))
        return st;
    if (record->index == FAT_FIND_NONE) return api::ERR_NOFILEEXISTS;
    std::memcpy(info, &record->info, sizeof(*info));
    return api::OK;
}

// Counts the objects directly from the raw entries. Deleted entries, "." and "..", volume labels
// and objects waiting for deletion are left out, so a directory holding nothing else counts as
// empty. The output pointers are optional.
api::status_t CFatDir::GetSubDirAndFilesCount(uint8_t* empty, uint64_t* dirCount, uint64_t* fileCount) {
    if (empty) *empty = 1;
    if (dirCount) *dirCount = 0;
    if (fileCount) *fileCount = 0;
    api::ILog* log = GetLog();
    for (uint32_t i = 0; i < m_entryCount && m_entries; ++i) {
        const uint8_t* e = EntryAt(i);
        if (e[0] == FAT_SLOT_END) break;
        if (e[0] == FAT_SLOT_DELETED || IsDotEntry(e) || IsDotDotEntry(e)) continue;
        // Remembers where the entry set starts, since that is the index an open file is known by,
        // not the index of its short entry.
        uint32_t index = i;
        if (e[FAT_DE_ATTR] == FAT_ATTR_LONG_NAME) {
            // The low six bits of the first long-name entry give the number of such entries. With
            // first byte 0x42 at i = 5, n is 2 and the short entry is 7, while index stays 5.
            const uint32_t n = e[0] & 0x3F;
            if (n == 0) continue;
            // A set that claims to reach past the end of the array has no short entry to read, so
            // counting ends.
            if (uint64_t(i) + n >= m_entryCount) break;
            i += n;
            e = EntryAt(i);
        }
        // Tested after the long-name step, because the long-name attribute value includes the
        // label bit.
        if (e[FAT_DE_ATTR] & FAT_ATTR_LABEL) continue;
        const bool isDir = (e[FAT_DE_ATTR] & FAT_ATTR_DIRECTORY) != 0;
        if (IsPendingDelete(isDir, m_volume->GetEntryCluster(e), index)) {
            if (log) log->Print(api::LOG_T, 6, "GetSubDirAndFilesCount::Skip object with DelOnClose flag");
            continue;
        }
        if (empty) *empty = 0;
        // If just emptiness was asked for, the first object found settles it.
        if (!dirCount && !fileCount) break;
        if (isDir) {
            if (dirCount) ++*dirCount;
        } else if (fileCount) {
            ++*fileCount;
        }
    }
    return api::OK;
}

// --- open children ------------------------------------------------------------------------------------

api::status_t CFatDir::NewChildDir(const FatObjectInfo* record, CFatDir** out) {
    *out = nullptr;
    // Only the root lies outside the clusters; "." and ".." are not objects of their own.
    if (!m_volume->IsValidCluster(record->firstCluster) || IsDotEntry(record->entry) || IsDotDotEntry(record->entry))
        return API_ERR(GetLog(), api::ERR_INCONSISTENT);
    CFatDir* dir = CDir::New<CFatDir>(m_memMgr, m_volume);
    if (!dir) return API_ERR(GetLog(), api::ERR_NOMEMORY);
    // Loading can fail after the object was made; Destroy then removes it without touching the
    // disk, as it is not marked for deletion.
    if (api::status_t st = dir->InitFromInfo(this, record)) {
        dir->Destroy();
        return API_ERR(GetLog(), st);
    }
    *out = dir;
    return api::OK;
}

// Unlike NewChildDir this accepts first cluster 0, which is normal for an empty file.
api::status_t CFatDir::NewChildFile(const FatObjectInfo* record, CFatFile** out) {
    *out = nullptr;
    CFatFile* file = CFile::New<CFatFile>(m_memMgr, m_volume);
    if (!file) return API_ERR(GetLog(), api::ERR_NOMEMORY);
    if (api::status_t st = file->InitFromInfo(this, record)) {
        file->Destroy();
        return API_ERR(GetLog(), st);
    }
    *out = file;
    return api::OK;
}

// With forceNew a further object is made even if the directory is already open, so two objects can
// then hold separate copies of the same entries.
api::status_t CFatDir::OpenChildDir(const FatObjectInfo* record, bool forceNew, CFatDir** out) {
    if (!forceNew) {
        if (CFatDir* dir = FindOpenDir(record->firstCluster, false)) {
            *out = dir;
            return api::OK;
        }
    }
    return NewChildDir(record, out);
}

api::status_t CFatDir::OpenChildFile(const FatObjectInfo* record, bool forceNew, CFatFile** out) {
    if (!forceNew) {
        if (CFatFile* file = ChildFile(this, record->firstCluster, record->index)) {
            *out = file;
            return api::OK;
        }
    }
    return NewChildFile(record, out);
}

// Without deep just the direct children are compared; with deep the walk over the open directories
// is used. Closed directories are not found, so null does not mean that the directory is missing
// on disk.
CFatDir* CFatDir::FindOpenDir(uint32_t firstCluster, bool deep) {
    if (!deep) {
        for (CFSObject* o = FirstOpenChild(FS_KIND_DIR); o; o = o->NextOpenSibling())
            if (static_cast<CFatDir*>(o)->FirstCluster() == firstCluster) return static_cast<CFatDir*>(o);
        return nullptr;
    }
    DirSearch s{firstCluster, nullptr};
    uint8_t stop = 0;
    (void)ForEachOpenDir(&MatchDirCluster, &s, &stop);
    return s.found;
}

// For a file with clusters the pair is searched through the open files of the tree.
CFatFile* CFatDir::FindOpenFile(uint32_t firstCluster, uint32_t index) {
    // Empty files all have cluster 0: below this directory the pair names
    // no single file.
    if (!m_volume->IsValidCluster(firstCluster)) return ChildFile(this, firstCluster, index);
    FileSearch s{firstCluster, index, nullptr};
    uint8_t stop = 0;
    (void)ForEachOpenFile(&MatchFile, &s, &stop);
    return s.found;
}

// Answers 1 for an open directory, 2 for an open file and 0 if the object is not open.
uint32_t CFatDir::IsOpenChild(const FatObjectInfo* record) {
    if (record->info.attributes & FAT_ATTR_DIRECTORY) return FindOpenDir(record->firstCluster, false) ? 1 : 0;
    return ChildFile(this, record->firstCluster, record->index) ? 2 : 0;
}

// Looks through this directory's pending list of the given kind. Directories are matched by first
// cluster and files by cluster and index; the delete mark is checked as well.
bool CFatDir::IsPendingDelete(bool directory, uint32_t firstCluster, uint32_t index) const {
    const FatDirtyLink* head = directory ? &m_pendingDirs : &m_pendingFiles;
    for (const FatDirtyLink* l = head->next; l && l != head; l = l->next) {
        if (directory) {
            auto* dir = static_cast<CFatDir*>(l->owner);
            if (dir->FirstCluster() == firstCluster && dir->IsDeleteOnClose()) return true;
        } else {
            auto* file = static_cast<CFatFile*>(l->owner);
            if (file->FirstCluster() == firstCluster && file->IndexInParent() == index && file->IsDeleteOnClose())
                return true;
        }
    }
    return false;
}

// --- walks ----------------------------------------------------------------------------------------------

api::status_t CFatDir::ForEachEntry(uint32_t start, FatEntryCallback callback, void* context) {
    // Hands out raw entries, including deleted ones and those behind the end mark, so the callback
    // has to tell them apart. It can end the walk early through the stop flag or by returning an
    // error.
    if (!callback) return API_ERR(GetLog(), api::ERR_INVALIDARG);
    bool stop = false;
    for (uint32_t i = start; i < m_entryCount && m_entries && !stop; ++i)
        if (api::status_t st = callback(EntryAt(i), i, context, &stop)) return API_ERR(GetLog(), st);
    return api::OK;
}

// Finds the first stretch of count free entries and does not claim it. False can mean that the
// directory is too small and has to grow first.
bool CFatDir::FindFreeRun(uint32_t count, uint32_t* index) const {
    if (count == 0 || count >= m_entryCount || !m_entries) return false;
    uint32_t run = 0;
    bool pastEnd = false;
    for (uint32_t i = 0; i < m_entryCount; ++i) {
        const uint8_t first = EntryAt(i)[0];
        // Nothing after an end entry is read: all of it is free.
        if (first == FAT_SLOT_END) pastEnd = true;
        if (pastEnd || first == FAT_SLOT_DELETED) {
            // With entries used, deleted, deleted, used, deleted, end, a request for 3 restarts at
            // entry 4 and is met at i = 6, which gives index 4.
            if (++run == count) {
                *index = i + 1 - count;
                return true;
            }
        } else {
            run = 0;
        }
    }
    return false;
}

// Walks the tree from the top down. A directory is reported twice: by its parent with its record,
// and then by its own walk with a null record and a depth one higher. An error from the callback
// ends the whole walk and is returned.
api::status_t CFatDir::WalkTree(FatWalkCallback callback, uint32_t depth, void* context) {
    api::ILog* log = GetLog();
    if (!callback) return API_ERR(log, api::ERR_INVALIDARG);
    if (api::status_t st = callback(this, nullptr, depth, context)) return st;
    // Records live on the heap: the walk recurses once per level.
    auto* record = static_cast<FatObjectInfo*>(m_memMgr->Alloc(sizeof(FatObjectInfo), 0));
    if (!record) return API_ERR(log, api::ERR_NOMEMORY);
    CFatEntryNumerator e(m_memMgr, m_volume);
    e.SetMatchAll();
    api::status_t st = api::OK;
    for (;;) {
        if ((st = FindNextEx(this, record, &e, FAT_FIND_ALL))) break;
        if (record->index == FAT_FIND_NONE) break;
        if ((st = callback(this, record, depth, context))) break;
        // "." and ".." are reported to the callback but not entered, as they lead back to this
        // directory and its parent.
        if (!(record->info.attributes & FAT_ATTR_DIRECTORY) || IsDotEntry(record->entry) ||
            IsDotDotEntry(record->entry))
            continue;
        // A directory that is one of its own ancestors would never end the walk.
        bool loop = false;
        // First clusters are compared along the parent chain, starting with this directory itself,
        // so an entry that points to its own directory is caught too.
        for (CFSObject* a = this; a && !loop; a = a->GetParentDir())
            loop = static_cast<CFatDir*>(a)->FirstCluster() == record->firstCluster;
        if (loop) {
            st = API_ERR(log, api::ERR_INCONSISTENT);
            break;
        }
        CFatDir* child = FindOpenDir(record->firstCluster, false);
        // Tells apart a child opened for the walk from one that was open before; the latter must
        // stay open.
        const bool made = !child;
        if (made && (st = NewChildDir(record, &child))) break;
        st = child->WalkTree(callback, depth + 1, context);
        // A child that gained a reference during the walk is left to its new holder. Otherwise
        // Flush(1) writes its changes and destroys it, so child must not be used afterwards.
        if (made && child->GetRefCount() == 0) {
            const api::status_t flushed = child->Flush(1);
            // The first error wins: a failed flush does not hide an error from the walk below.
            if (!st) st = flushed;
        }
        if (st) break;
    }
    // The loop is left through break rather than return so that the record is freed on errors as
    // well.
    m_memMgr->Free(record);
    return st;
}

} // namespace VORN

// File handles and find handles of the volume API. A handle is only ever
// used after it was found in the volume's lists, so a stale or foreign
// pointer is answered with a status and never dereferenced.
#include <cstring>
#include "api/trace.h"
#include "fslib/volume.h"

namespace VORN {

namespace {

// Steps back from the embedded link to the handle around it. A list head does not lie inside a
// handle, so loops must stop at the head before they convert it.
FileHandle* FileFromLink(FsHandleLink* l) {
    return reinterpret_cast<FileHandle*>(reinterpret_cast<uintptr_t>(l) - offsetof(FileHandle, link));
}

FindHandle* FindFromLink(FsHandleLink* l) {
    return reinterpret_cast<FindHandle*>(reinterpret_cast<uintptr_t>(l) - offsetof(FindHandle, link));
}

void UnlinkHandle(FsHandleLink* l) {
    l->prev->next = l->next;
    l->next->prev = l->prev;
    // Linked to itself, the entry has no path back into the list, and a second unlink changes
    // nothing.
    l->next = l->prev = l;
}

} // namespace

bool CVolume::LetGo(const FileHandle* h) const {
    for (const FsHandleLink* l = m_letGoHandles.next; l && l != &m_letGoHandles; l = l->next)
        if (l == &h->link) return true;
    return false;
}

// Searches held and let-go handles alike, since a file unlinked while open can still be read and
// closed through its handle.
FileHandle* CVolume::FindFileHandle(const void* pointer) const {
    if (!pointer) return nullptr;
    for (const FsHandleLink* list : {&m_fileHandles, &m_letGoHandles}) {
        if (!list->next) continue;
        for (FsHandleLink* l = list->next; l != list; l = l->next)
            if (FileFromLink(l) == pointer) return FileFromLink(l);
    }
    return nullptr;
}

// Meant to follow an unlink. A file that still has a parent directory was not detached, and
// nothing changes. Otherwise the references its handles held from parent up to the root are taken
// back in one step, -2 for a count of 2, and the handles move to the let-go list, so that closing
// them does not release the chain a second time.
void CVolume::LetGoIfDetached(CDir* parent, CFSObject* open, int32_t count) {
    if (!open || count <= 0 || open->GetParentDir() || !m_fs) return;
    // Whatever the unlink answered: the chains ran through parent, and
    // parent is no longer the file's.
    AdjustChain(parent, m_fs->GetRoot(), -count);
    for (FsHandleLink* l = m_fileHandles.next; l != &m_fileHandles;) {
        // Saved first, because moving the handle rewrites its next pointer.
        FsHandleLink* next = l->next;
        if (FileFromLink(l)->file == open) {
            UnlinkHandle(l);
            l->next = m_letGoHandles.next;
            l->prev = &m_letGoHandles;
            m_letGoHandles.next->prev = l;
            m_letGoHandles.next = l;
        }
        l = next;
    }
}

FindHandle* CVolume::FindFindHandle(const void* pointer) const {
    if (!pointer || !m_findHandles.next) return nullptr;
    for (FsHandleLink* l = m_findHandles.next; l != &m_findHandles; l = l->next)
        if (FindFromLink(l) == pointer) return FindFromLink(l);
    return nullptr;
}

bool CVolume::IsFileHandle(const void* pointer) const { return FindFileHandle(pointer) != nullptr; }

bool CVolume::IsFindHandle(const void* pointer) const { return FindFindHandle(pointer) != nullptr; }

// --- files ----------------------------------------------------------------------------------------

api::status_t CVolume::OpenFile(FileHandle** out, uint8_t encoding, const void* path, uint32_t flags) {
    api::ILog* log = m_services.log;
    if (!out) return API_ERR(log, api::ERR_INVALIDARG);
    *out = nullptr;
    Resolved r;
    // Success brings a held parent directory. The error exits below pass it to Finish, until the
    // new handle takes it over.
    if (api::status_t st = ResolveLast(encoding, path, &r, kPathNameBuffer)) return st;

    CFile* file = nullptr;
    api::status_t st = r.parent->OpenFile(encoding, r.name, r.length, &file);
    // Remembered before creation, so that FS_OPEN_CREATE_NEW and truncation act only on a file
    // that was there already.
    const bool existed = st == api::OK;
    if (st == api::ERR_NOFILEEXISTS && (flags & (FS_OPEN_CREATE | FS_OPEN_CREATE_NEW))) {
        st = r.parent->CreateFile(encoding, r.name, r.length, &file);
        // Creation may succeed without handing back the file, which is then opened by name.
        if (st == api::OK && !file) st = r.parent->OpenFile(encoding, r.name, r.length, &file);
    }
    if (st == api::OK && !file) st = API_ERR(log, api::ERR_NOFILEEXISTS);
    if (st) return Finish(r.parent, st);

    // Taken before the remaining steps, so that their failures can all be undone through
    // DropAndClose.
    file->AddRef();
    // FS_OPEN_CREATE_NEW wins over FS_OPEN_TRUNCATE: with both set, an existing file is reported
    // and keeps its content.
    if (existed && (flags & FS_OPEN_CREATE_NEW)) {
        st = API_ERR(log, api::ERR_ALREADYEXISTS);
    } else if (existed && (flags & FS_OPEN_TRUNCATE)) {
        const uint64_t zero = 0;
        st = file->SetSize(&zero, nullptr, nullptr);
    }
    FileHandle* h = nullptr;
    if (st == api::OK) {
        h = static_cast<FileHandle*>(m_memMgr->Alloc(sizeof(FileHandle), api::MEM_ZERO));
        if (!h) st = API_ERR(log, api::ERR_NOMEMORY);
    }
    if (st) {
        (void)DropAndClose(file);
        return Finish(r.parent, st);
    }
    // The parent's chain now belongs to the handle.
    h->position = 0;
    h->file = file;
    h->link.next = m_fileHandles.next;
    h->link.prev = &m_fileHandles;
    m_fileHandles.next->prev = &h->link;
    m_fileHandles.next = &h->link;
    *out = h;
    return api::OK;
}

// The handle is freed even when closing the file fails, so a caller cannot retry with it; an error
// from the file takes precedence over one from releasing the parent.
api::status_t CVolume::CloseFile(FileHandle* handle) {
    api::ILog* log = m_services.log;
    FileHandle* h = FindFileHandle(handle);
    if (!h || !h->file) return API_ERR(log, api::ERR_FS_BADHANDLE);
    CFile* file = h->file;
    CDir* parent = file->GetParentDir();
    // A file unlinked while open was let go by its directory (and may have
    // been moved aside since): its handles hold no chain above it any more.
    const bool held = !LetGo(h);
    api::status_t st = api::OK;
    // The last reference closes the file through its directory; a detached file has none and is
    // flushed directly.
    if (file->DropRef() <= 0) st = parent ? parent->CloseFile(file) : file->Flush(1);
    UnlinkHandle(&h->link);
    m_memMgr->Free(h);
    if (!held) return st;
    const api::status_t released = ReleaseObject(parent);
    return st ? st : released;
}

api::status_t CVolume::Read(uint64_t* transferred, void* buffer, uint64_t length, FileHandle* handle) {
    if (!buffer || !handle) return API_ERR(m_services.log, api::ERR_INVALIDARG);
    FileHandle* h = FindFileHandle(handle);
    if (!h || !h->file) return API_ERR(m_services.log, api::ERR_FS_BADHANDLE);
    uint64_t n = 0;
    const api::status_t st = h->file->Read(&h->position, &n, buffer, length);
    // Advances by the count transferred, not the length asked for: from 100, a request for 50 that
    // yields 30 leads to 130. The count is reported to the caller even on failure.
    if (st == api::OK) h->position += n;
    if (transferred) *transferred = n;
    return st;
}

api::status_t CVolume::Write(uint64_t* transferred, const void* buffer, uint64_t length, FileHandle* handle) {
    if (!buffer || !handle) return API_ERR(m_services.log, api::ERR_INVALIDARG);
    FileHandle* h = FindFileHandle(handle);
    if (!h || !h->file) return API_ERR(m_services.log, api::ERR_FS_BADHANDLE);
    uint64_t n = 0;
    const api::status_t st = h->file->Write(&h->position, &n, buffer, length);
    // Same rule as in Read, so reads and writes on one handle share a single position.
    if (st == api::OK) h->position += n;
    if (transferred) *transferred = n;
    return st;
}

api::status_t CVolume::Seek(FileHandle* handle, const uint64_t* offset, uint32_t mode) {
    FileHandle* h = FindFileHandle(handle);
    if (!h || !h->file) return API_ERR(m_services.log, api::ERR_FS_BADHANDLE);
    switch (mode) {
    case FS_SEEK_ADD:
        if (!offset) return API_ERR(m_services.log, api::ERR_INVALIDARG);
        // Unsigned arithmetic wraps, so a backward move is passed as its two's complement:
        // position 10 plus 2^64 - 4 gives 6. The result is not checked against the file size.
        h->position += *offset;
        return api::OK;
    case FS_SEEK_SET:
        if (!offset) return API_ERR(m_services.log, api::ERR_INVALIDARG);
        h->position = *offset;
        return api::OK;
    // The offset is not used here and may be null. If the size cannot be read, the position stays
    // where it was.
    case FS_SEEK_END: {
        uint64_t size = 0;
        const api::status_t st = h->file->GetSize(&size, nullptr, nullptr);
        if (st == api::OK) h->position = size;
        return st;
    }
    default:
        return API_ERR(m_services.log, api::ERR_INVALIDARG);
    }
}

api::status_t CVolume::GetPosition(FileHandle* handle, uint64_t* position) {
    FileHandle* h = FindFileHandle(handle);
    if (!h) return API_ERR(m_services.log, api::ERR_FS_BADHANDLE);
    if (!position) return API_ERR(m_services.log, api::ERR_INVALIDARG);
    *position = h->position;
    return api::OK;
}

// The current position becomes the new size, so the caller seeks first: after FS_SEEK_SET to 4096,
// the file is asked to take a size of 4096.
api::status_t CVolume::SetFileSize(FileHandle* handle) {
    FileHandle* h = FindFileHandle(handle);
    if (!h || !h->file) return API_ERR(m_services.log, api::ERR_FS_BADHANDLE);
    return h->file->SetSize(&h->position, nullptr, nullptr);
}

// Gives 1 or 0, except that an unknown handle comes back as its status. A size that cannot be read
// counts as the end, so a loop reading until the end stops. Position 10 in a 10-byte file gives 1.
uint32_t CVolume::IsEndOfFile(FileHandle* handle) {
    FileHandle* h = FindFileHandle(handle);
    if (!h || !h->file) return API_ERR(m_services.log, api::ERR_FS_BADHANDLE);
    uint64_t size = 0;
    if (h->file->GetSize(&size, nullptr, nullptr) != api::OK) return 1;
    return h->position >= size ? 1 : 0;
}

api::status_t CVolume::FlushFile(FileHandle* handle) {
    FileHandle* h = FindFileHandle(handle);
    if (!h || !h->file) return API_ERR(m_services.log, api::ERR_FS_BADHANDLE);
    return h->file->Flush(0);
}

// --- enumeration ------------------------------------------------------------------------------------

api::status_t CVolume::FindFirst(uint8_t encoding, const void* path, FSObjectInfo* info, FindHandle** out,
                                 uint64_t options) {
    api::ILog* log = m_services.log;
    if (!path || !info || !out) return API_ERR(log, api::ERR_INVALIDARG);
    *out = nullptr;
    Resolved r;
    if (api::status_t st = Lookup(encoding, path, &r.parent, true, r.name, kFindNameBuffer, &r.length)) return st;
    CDir* dir = r.parent;
    auto* h = static_cast<FindHandle*>(m_memMgr->Alloc(sizeof(FindHandle), api::MEM_ZERO));
    if (!h) return Finish(dir, API_ERR(log, api::ERR_NOMEMORY));
    CEntryNumerator* e = nullptr;
    api::status_t st = dir->OpenEnumerator(&e, options);
    // The first entry is read before a handle is given out, so an enumeration with nothing in it
    // returns a status and no handle.
    if (st == api::OK) st = e ? dir->FindNext(e, info) : api::ERR_NOFILEEXISTS;
    if (st) {
        if (e) e->Destroy();
        m_memMgr->Free(h);
        return Finish(dir, st);
    }
    h->enumerator = e;
    h->dir = dir;
    // Find handles join at the end of their list, unlike file handles, so CloseFindOn meets the
    // oldest one first.
    h->link.next = &m_findHandles;
    h->link.prev = m_findHandles.prev;
    m_findHandles.prev->next = &h->link;
    m_findHandles.prev = &h->link;
    *out = h;
    return api::OK;
}

api::status_t CVolume::FindNext(FindHandle* handle, FSObjectInfo* info) {
    FindHandle* h = FindFindHandle(handle);
    if (!h) return API_ERR(m_services.log, api::ERR_INVALIDARG);
    return h->dir->FindNext(h->enumerator, info);
}

// Expects a handle that is in the list, which its callers make sure of. The enumerator is
// destroyed while its directory is still held, and dir is copied out before the handle is freed.
void CVolume::CloseFind(FindHandle* h) {
    UnlinkHandle(&h->link);
    if (h->enumerator) h->enumerator->Destroy();
    CDir* dir = h->dir;
    m_memMgr->Free(h);
    if (dir) (void)ReleaseObject(dir);
}

// The caller's pointer is cleared on success only. Another copy of it is no longer in the list and
// gets ERR_INVALIDARG.
api::status_t CVolume::FindClose(FindHandle** handle) {
    if (!handle) return API_ERR(m_services.log, api::ERR_INVALIDARG);
    FindHandle* h = FindFindHandle(*handle);
    if (!h) return API_ERR(m_services.log, api::ERR_INVALIDARG);
    CloseFind(h);
    *handle = nullptr;
    return api::OK;
}

// Closes at most one handle per call: with two open on dir, the first two calls answer
// ERR_FINDHANDLECLOSED and the third OK.
api::status_t CVolume::CloseFindOn(CDir* dir) {
    if (!m_findHandles.next) return api::OK;
    for (FsHandleLink* l = m_findHandles.next; l != &m_findHandles; l = l->next) {
        FindHandle* h = FindFromLink(l);
        if (h->dir == dir) {
            CloseFind(h);
            // The loop has to end here, because l lay inside the handle just freed.
            return api::ERR_FINDHANDLECLOSED;
        }
    }
    return api::OK;
}

} // namespace VORN

/*
 * Puts the block cache between callers and ordinary files. CCachedFileIo::Open returns either the
 * inner service's own file or a CCachedFile around it; path, directory and connection calls pass
 * straight through. A cached file sends reads and writes to the cache manager, and the inner file
 * is reached as its medium through ReadRaw and WriteRaw. m_size is the size callers see: WriteEx
 * raises it before handing over the data, SetSize can lower it, and WriteRaw cuts write-backs at
 * it, so it can run ahead of the inner file's own size.
 */
#include "cachedfileio/cachedfileio.h"
#include "api/trace.h"
#include "cachemanager/cachemanager.h"

namespace cachemgm {

// ---- the cached file ----

api::status_t CCachedFile::Init(api::IFile* inner, CCacheManager* manager, uint32_t mode) {
    // Refused before inner is stored, so after this error the caller still has to close the file.
    // Once m_inner is set, Close takes care of it, even if a later step here fails.
    if (!inner || !manager) return api::ERR_INVALIDARG;
    m_inner = inner;
    m_manager = manager;
    m_readable = (mode & api::FILE_ACCESS_READ) ? 1 : 0;
    m_writable = (mode & api::FILE_ACCESS_WRITE) ? 1 : 0;
    api::ILog* log = manager->GetLog();
    api::status_t st = CCacheDevice::Init(manager);
    if (st != api::OK) return API_ERR(log, st);
    uint64_t size = 0;
    st = inner->GetSize(&size);
    if (st != api::OK) return API_ERR(log, st);
    m_size.store(size, std::memory_order_release);
    return api::OK;
}

api::status_t CCachedFile::Close() {
    api::ILog* log = m_manager ? m_manager->GetLog() : nullptr;
    // The cache side closes first, while m_inner is still set, because ReadRaw and WriteRaw go
    // through that pointer.
    api::status_t result = CCacheDevice::Close();
    if (result != api::OK) result = API_ERR_FMT(log, result, "Error while closing file");
    if (m_inner) {
        const api::status_t st = m_inner->Close();
        m_inner = nullptr;
        if (st != api::OK) {
            (void)API_ERR_FMT(log, st, "Error while closing file");
            // The first error wins; a second one from the inner file is only logged.
            if (result == api::OK) result = st;
        }
    }
    // The object is freed whatever the result, so a failed Close can't be repeated and the pointer
    // must not be used again.
    Delete(this);
    return result;
}

api::status_t CCachedFile::GetSize(uint64_t* size) {
    if (!size) return api::ERR_INVALIDARG;
    *size = m_size.load(std::memory_order_acquire);
    return api::OK;
}

api::status_t CCachedFile::SetSize(const uint64_t* size) {
    if (!size) return api::ERR_INVALIDARG;
    const uint64_t newSize = *size;
    const uint64_t oldSize = m_size.load(std::memory_order_acquire);
    // Only shrinking involves the cache. If Truncate fails, the method leaves before m_size or the
    // inner file's size is changed.
    if (newSize < oldSize) {
        const api::status_t st = m_manager->Truncate(this, oldSize, newSize);
        if (st != api::OK) return st;
    }
    // Write-backs that reach the medium after this stop at the new size.
    m_size.store(newSize, std::memory_order_release);
    LockDisk();
    const api::status_t st = m_inner->SetSize(size);
    UnlockDisk();
    return st;
}

api::status_t CCachedFile::Read(const uint64_t* offset, void* buffer, uint64_t length) {
    return ReadEx(offset, buffer, length, nullptr, 0);
}

api::status_t CCachedFile::ReadEx(const uint64_t* offset, void* buffer, uint64_t length, uint64_t* done,
                                  uint32_t flags) {
    if (flags & api::FILE_FLAG_PREFETCH) {
        // Only an announcement: a refused one costs nothing.
        if (offset && (m_readable || m_writable)) (void)GetCacheManager()->GetTaskManager()->AddRequest(
            this, *offset, length, 0);
        return api::OK;
    }
    // The count is all or nothing: 0 until the cache reports success, then the full length. The
    // prefetch path above returns without touching it.
    if (done) *done = 0;
    if (!offset || !buffer) return API_ERR(m_manager->GetLog(), api::ERR_INVALIDARG);
    if (!m_readable) return API_ERR(m_manager->GetLog(), api::ERR_ACCESSDENIED);
    const api::status_t st = GetCacheManager()->Read(this, offset, length, false, false, buffer);
    if (st == api::OK && done) *done = length;
    return st;
}

api::status_t CCachedFile::Prefetch(const uint64_t* offset, uint64_t length, uint32_t flags) {
    // Adding the flag here makes ReadEx return before its buffer check, which is why a null buffer
    // can be passed.
    return ReadEx(offset, nullptr, length, nullptr, flags | api::FILE_FLAG_PREFETCH);
}

api::status_t CCachedFile::Write(const uint64_t* offset, const void* buffer, uint64_t length) {
    return WriteEx(offset, buffer, length, nullptr, 0);
}

api::status_t CCachedFile::WriteEx(const uint64_t* offset, const void* buffer, uint64_t length, uint64_t* done,
                                   uint32_t flags) {
    if (done) *done = 0;
    // With this flag the cache gets a null buffer, which stands for zeros; a buffer passed along
    // with the flag is ignored.
    const bool zero = (flags & api::FILE_FLAG_ZERO) != 0;
    api::ILog* log = m_manager->GetLog();
    if (!offset || (!buffer && !zero)) return API_ERR(log, api::ERR_INVALIDARG);
    if (!m_writable) return API_ERR(log, api::ERR_ACCESSDENIED);
    // Keeps offset + length from wrapping. At offset ~0ull - 10 a length of 10 still passes, while
    // 11 is refused.
    if (length > ~0ull - *offset) return API_ERR(log, api::ERR_INVALIDARG);
    // An empty write leaves the size as it is, as it leaves the file.
    const uint64_t end = length ? *offset + length : 0;
    uint64_t size = m_size.load(std::memory_order_acquire);
    // The size must be up before the cache gets the data, since WriteRaw drops whatever lies past
    // it. A failed exchange reloads size, so the loop ends once this writer or another has raised
    // it to at least end; it never lowers it. Writing 512 bytes at 4096 takes a size of 4000 to
    // 4608.
    while (end > size && !m_size.compare_exchange_weak(size, end, std::memory_order_acq_rel)) {
    }
    const api::status_t st =
        GetCacheManager()->Write(this, offset, length, false, zero ? nullptr : buffer, false);
    if (st == api::OK && done) *done = length;
    return st;
}

api::status_t CCachedFile::Zero(const uint64_t* offset, uint64_t length) {
    return WriteEx(offset, nullptr, length, nullptr, api::FILE_FLAG_ZERO);
}

api::status_t CCachedFile::Flush() {
    // Even with nothing dirty: a write-back under way has already taken its
    // blocks' dirty state, and the cache's Flush waits for it.
    const api::status_t result = GetCacheManager()->Flush(this, false);
    // The cache goes first so that its blocks are in the inner file when that file is flushed. The
    // inner flush runs even after a cache error, and if both fail the inner file's error is
    // returned.
    LockDisk();
    const api::status_t st = m_inner->Flush();
    UnlockDisk();
    if (st != api::OK) return API_ERR(m_manager->GetLog(), st);
    return result;
}

// The cache's threads use the inner file too; every call into it holds the
// disk mutex, so the inner file still sees one caller at a time.

api::status_t CCachedFile::GetTimes(uint64_t* change, uint64_t* modification, uint64_t* access) {
    LockDisk();
    const api::status_t st = m_inner->GetTimes(change, modification, access);
    UnlockDisk();
    return st;
}

api::status_t CCachedFile::GetInfo(api::FileInformation* info) {
    LockDisk();
    const api::status_t st = m_inner->GetInfo(info);
    UnlockDisk();
    return st;
}

api::status_t CCachedFile::ReadRaw(const uint64_t* offset, void* buffer, uint64_t length) {
    // Takes no lock itself, unlike GetInfo or GetDataEnd; the caller must already hold the disk
    // mutex.
    return m_inner->Read(offset, buffer, length);
}

api::status_t CCachedFile::WriteRaw(const uint64_t* offset, const void* buffer, uint64_t length) {
    // Bytes past the size were cut off by a truncation while their write-back
    // was under way; they must not grow the file again.
    const uint64_t size = m_size.load(std::memory_order_acquire);
    // Nothing is left to store past the size, so this counts as success; it also keeps the
    // subtraction below from wrapping. With a size of 1000, a 1024-byte write at 512 stores 488
    // bytes and one at 1024 stores none.
    if (*offset >= size) return api::OK;
    return m_inner->Write(offset, buffer, length < size - *offset ? length : size - *offset);
}

api::status_t CCachedFile::GetDataEnd(uint64_t* end) {
    if (!end) return api::ERR_INVALIDARG;
    LockDisk();
    // Asks the inner file instead of m_size: after a write that extends the file, the inner one
    // stays shorter until a write-back reaches the new end.
    const api::status_t st = m_inner->GetSize(end);
    UnlockDisk();
    return st;
}

// ---- the file service ----

api::status_t CCachedFileIo::AddNetConnection(const char* share, const char* user, const char* password,
                                              uint32_t* number) {
    return m_inner->AddNetConnection(share, user, password, number);
}

api::status_t CCachedFileIo::RemoveNetConnection(uint32_t number, uint8_t force) {
    return m_inner->RemoveNetConnection(number, force);
}

api::status_t CCachedFileIo::Open(const char* path, const char* options, uint32_t flags, api::IFile** file) {
    api::ILog* log = m_manager->GetLog();
    if (!file) return API_ERR(log, api::ERR_INVALIDARG);
    // Once 255 devices are registered, the file is opened uncached instead of failing, so
    // FILE_OPEN_CACHED is a request and not a guarantee.
    const bool cached = (flags & FILE_OPEN_CACHED) && m_manager->GetDeviceCount() < 255;
    // Partial writes read the rest of their blocks from the file.
    const uint32_t innerFlags = cached && (flags & api::FILE_ACCESS_WRITE) ? flags | api::FILE_ACCESS_READ : flags;
    api::IFile* inner = nullptr;
    // The inner file may get more access than the caller asked for. Init below receives the
    // original flags, so ReadEx still refuses a write-only caller.
    api::status_t st = m_inner->Open(path, options, innerFlags, &inner);
    if (st != api::OK) return st;
    if (!cached) {
        *file = inner;
        return api::OK;
    }
    CCachedFile* f = CCachedFile::New(m_mm);
    // No cached file owns inner yet, so it has to be closed here.
    if (!f) {
        (void)inner->Close();
        return API_ERR(log, api::ERR_NOMEMORY);
    }
    st = f->Init(inner, m_manager, flags);
    if (st != api::OK) {
        (void)f->Close(); // closes the inner file too
        return st;
    }
    *file = f;
    return api::OK;
}

api::status_t CCachedFileIo::Exists(const char* path, int32_t* exists) { return m_inner->Exists(path, exists); }

api::status_t CCachedFileIo::Delete(const char* path) { return m_inner->Delete(path); }

api::status_t CCachedFileIo::CreateDirectory(const char* path) { return m_inner->CreateDirectory(path); }

api::status_t CCachedFileIo::Rename(const char* oldPath, const char* newPath) {
    return m_inner->Rename(oldPath, newPath);
}

api::status_t CCachedFileIo::OpenDir(const char* mask, uint64_t* handle, api::FileInformation* info) {
    return m_inner->OpenDir(mask, handle, info);
}

api::status_t CCachedFileIo::ReadDir(uint64_t handle, api::FileInformation* info) {
    return m_inner->ReadDir(handle, info);
}

api::status_t CCachedFileIo::CloseDir(uint64_t handle) { return m_inner->CloseDir(handle); }

api::status_t CCachedFileIo::TestDirectory(const char* mask, api::FileInformation* info) {
    return m_inner->TestDirectory(mask, info);
}

api::status_t CCachedFileIo::GetVolumeInfo(const char* path, api::VolumeSpaceInformation* info) {
    return m_inner->GetVolumeInfo(path, info);
}

// Cached files keep the manager and their inner file but no pointer to this adapter, so they can
// outlive it.
void CCachedFileIo::Release() { api::CMemBased<CCachedFileIo>::Delete(this); }

const char* CCachedFileIo::GetPathFromConnection(const char* text) { return m_inner->GetPathFromConnection(text); }

api::status_t CCachedFileIo::SetOptions(const char* text) { return m_inner->SetOptions(text); }

} // namespace cachemgm

// The volume's $Secure, $ObjId and $Reparse objects: loaded at mount,
// written by the volume flush, released at close.
#include <new>
#include "api/trace.h"
#include "fslib/ntfsfile.h"
#include "fslib/ntfssecure.h"

namespace VORN {

namespace {

// Creates, flushes and releases the volume's security, object id and reparse stores. Objects are
// built in memory from the volume's manager, and the volume's pointer is set only after loading
// succeeds, so a null pointer means not loaded and a failed load can be tried again.
// GetNewSecurityId draws on the loaded security store and remembers its answers until
// UnloadExtend.
template <class T>
T* NewObject(api::IMemoryManager* mm, CFileSystemNtfs* volume) {
    void* p = mm->Alloc(sizeof(T), 0);
    return p ? new (p) T(mm, volume) : nullptr;
}

// Placement new requires the destructor to be run by hand before the memory is freed. Clearing the
// caller's pointer makes a second call harmless.
template <class T>
void DeleteObject(api::IMemoryManager* mm, T*& object) {
    if (!object) return;
    object->~T();
    mm->Free(object);
    object = nullptr;
}

} // namespace

api::status_t CFileSystemNtfs::LoadSecure() {
    // Volumes below 0x0300 succeed without a store, so later users must test m_secure.
    if (m_ntfsVersion < 0x0300 || m_secure) return api::OK;
    if (m_log) m_log->Print(api::LOG_T, 6, "Loading $Secure...");
    CNtfsSecure* secure = NewObject<CNtfsSecure>(m_memMgr, this);
    if (!secure) return API_ERR(m_log, api::ERR_NOMEMORY);
    if (api::status_t st = secure->Load()) {
        DeleteObject(m_memMgr, secure);
        return API_ERR(m_log, st);
    }
    m_secure = secure;
    return api::OK;
}

template <class T>
static api::status_t LoadIdIndex(CFileSystemNtfs* volume, api::IMemoryManager* mm, uint32_t number, const char* text,
                                 T** slot) {
    api::ILog* log = volume->GetLog();
    // Record number 0 stands for an absent file: an error from version 0x0300 on, but expected
    // before that.
    if (number == 0) return volume->GetNtfsVersion() >= 0x0300 ? api::ERR_NOFILEEXISTS : api::OK;
    if (*slot) return api::OK;
    if (log) log->Print(api::LOG_T, 6, "%s", text);
    T* object = NewObject<T>(mm, volume);
    if (!object) return API_ERR(log, api::ERR_NOMEMORY);
    if (api::status_t st = object->Load(number)) {
        DeleteObject(mm, object);
        return API_ERR(log, st);
    }
    *slot = object;
    return api::OK;
}

api::status_t CFileSystemNtfs::LoadObjId() {
    return LoadIdIndex(this, m_memMgr, m_objIdRecord, "Loading $ObjId...", &m_objId);
}

api::status_t CFileSystemNtfs::LoadReparse() {
    return LoadIdIndex(this, m_memMgr, m_reparseRecord, "Loading $Reparse...", &m_reparse);
}

// Slot 0 is for files and slot 1 for directories. A cached 0 means not known yet, so a failed
// insert returns 0 and is tried again on the next call.
uint32_t CFileSystemNtfs::GetNewSecurityId(bool directory) {
    uint32_t& cached = m_newSecurityIds[directory ? 1 : 0];
    if (cached || !m_secure) return cached;
    uint32_t length = 0;
    const uint8_t* descriptor = GetDefaultSecurity(directory ? 1 : 0, &length);
    uint32_t id = 0;
    if (descriptor && m_secure->Insert(descriptor, length, &id, nullptr) == api::OK) cached = id;
    return cached;
}

void CFileSystemNtfs::UnloadExtend() {
    m_newSecurityIds[0] = m_newSecurityIds[1] = 0;
    DeleteObject(m_memMgr, m_secure);
    DeleteObject(m_memMgr, m_objId);
    DeleteObject(m_memMgr, m_reparse);
}

// One failing store does not keep the others from being written; the first error is the one
// returned.
api::status_t CFileSystemNtfs::FlushExtend() {
    api::status_t first = api::OK;
    auto keep = [&](api::status_t st) {
        if (st && first == api::OK) first = API_ERR(m_log, st);
    };
    if (m_objId && m_objId->IsDirty()) keep(m_objId->Flush());
    if (m_secure && m_secure->IsDirty()) keep(m_secure->Flush());
    if (m_reparse && m_reparse->IsDirty()) keep(m_reparse->Flush());
    return first;
}

} // namespace VORN

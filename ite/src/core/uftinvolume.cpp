// Creation into a file system that the caller mounted: the target tree
// works through a volume handle of its own that borrows the file system and
// gives it back, still mounted, when the creation ends.
#include <new>
#include "api/trace.h"
#include "fslib/fsobject.h"
#include "fslib/volume.h"
#include "ite/creation.h"
#include "ite/filetree.h"

namespace ite {

api::status_t UFileTree::CreateTreeInVolume(VORN::CFileSystem* fs, uint64_t flags, uint32_t encoding,
                                            const void* sourceSub, const void* targetSub, const void* includeList) {
    if (!fs) return API_ERR(m_log, api::ERR_INVALIDARG);
    if (m_workSize < (1u << 20)) {
        const api::status_t st = GrowWork(1u << 20);
        if (st != api::OK) return st;
    }
    if (m_target) {
        m_target->Release();
        m_target = nullptr;
    }
    void* mem = m_mm->Alloc(sizeof(UFileTree), api::MEM_ZERO);
    if (!mem) return API_ERR(m_log, api::ERR_NOMEMORY);
    if (m_log) m_log->AddRef();
    m_target = ::new (mem) UFileTree(m_mm, m_provider, m_log, m_log != nullptr);
    m_sourceDevice = m_device;
    m_targetDevice = fs->GetDevice();
    VORN::CVolume handle;
    handle.Init(m_mm, m_provider);
    api::status_t st = handle.BorrowFileSystem(fs);
    if (st == api::OK) st = m_target->OpenVorn(&handle, false);
    if (st == api::OK) {
        m_createFlags |= flags;
        if (!fs->GetDevice()) m_createFlags |= CF_KEEP_EXISTING_FILES | CF_TARGET_MOUNTED;
        st = CreateFileTree(encoding, sourceSub, targetSub, includeList);
        m_createFlags &= ~(CF_KEEP_EXISTING_FILES | CF_TARGET_MOUNTED);
    }
    (void)m_target->CloseVorn(false);
    m_target->Release();
    m_target = nullptr;
    handle.ReturnFileSystem();
    handle.Unmount();
    return st;
}

} // namespace ite

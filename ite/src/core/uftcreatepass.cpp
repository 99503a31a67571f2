// Target-tree creation outside the one-pass builder: into a file system the
// caller has mounted, and the second pass that creates what the first one
// left out.
#include <new>
#include "api/status_fs.h"
#include "api/trace.h"
#include "fslib/fsobject.h"
#include "fslib/volume.h"
#include "ite/creation.h"
#include "ite/filetree.h"

namespace ite {

api::status_t UFileTree::CreateTreeInVolume(VORN::CFileSystem* fs, uint64_t flags, uint32_t encoding,
                                            const void* sourceSub, const void* targetSub, const void* includeList) {
    if (!fs) return API_ERR(m_log, api::ERR_INVALIDARG);
    api::status_t st = GrowWork(1 << 20);
    if (st != api::OK) return st;
    st = NewTargetTree(nullptr);
    if (st != api::OK) return st;
    void* mem = m_mm->Alloc(sizeof(VORN::CVolume), api::MEM_ZERO);
    if (!mem) return API_ERR(m_log, api::ERR_NOMEMORY);
    auto* volume = ::new (mem) VORN::CVolume();
    volume->Init(m_mm, m_provider);
    st = volume->BorrowFileSystem(fs);
    if (st == api::OK) {
        st = m_target->OpenVorn(volume, false);
        if (st == api::OK) {
            m_sourceDevice = m_device;
            // The data of the new files goes to the volume's own device.
            m_targetDevice = fs->GetDevice();
            m_createFlags |= flags;
            if (!fs->GetDevice()) m_createFlags |= CF_KEEP_EXISTING_FILES | CF_TARGET_MOUNTED;
            st = CreateFileTree(encoding, sourceSub, targetSub, includeList);
            m_createFlags &= ~(CF_KEEP_EXISTING_FILES | CF_TARGET_MOUNTED);
        }
        // Unbound without a flush: after a failure the target keeps what was made, as it is.
        m_target->m_volume = nullptr;
        m_target->m_fs = nullptr;
        m_target->m_current = nullptr;
        m_target->Release();
        m_target = nullptr;
        m_targetFs = nullptr;
        volume->ReturnFileSystem();
    }
    volume->Unmount();
    volume->~CVolume();
    m_mm->Free(mem);
    return st;
}

void UFileTree::SelectAncestorsOfSelected() {
    for (api::RbNode* n = api::RbFirst(m_byId); n; n = api::RbNext(n)) {
        FileLink* l = LinkOfId(n);
        if (!l->name || l == m_rootLink || (l->name->flags & (NAME_MARKED | NAME_EXCLUDED)) != NAME_MARKED) continue;
        FileLink* parent = l->parentId ? FindLinkById(l->parentId) : nullptr;
        if (parent && parent != m_rootLink) SelectWithParents(parent);
    }
}

api::status_t UFileTree::CreateRestOfTree(api::IDeviceRWBlock* target, uint64_t flags) {
    if (!target) return API_ERR(m_log, api::ERR_INVALIDARG);
    api::status_t st = NewTargetTree(target);
    if (st != api::OK) return st;
    // Scanned, not only mounted: the target's names are what the objects of
    // the first pass are recognised by.
    st = m_target->ScanFS(0x1B, api::ENC_UTF8, nullptr, nullptr);
    if (st != api::OK) return API_ERR(m_log, st);
    st = TakeTargetFs(m_target);
    if (st != api::OK) return st;
    m_sourceDevice = m_device;
    m_targetDevice = target;
    m_createFlags |= flags;
    if (m_log) m_log->Print(api::LOG_I, 4, "UFileTree::CreateRestOfTree 0x%lx", static_cast<unsigned long>(m_createFlags));
    st = MarkEntries(m_rootLink, 5, true);
    if (st != api::OK) return st;
    SelectAncestorsOfSelected();
    m_markedCounter = 0;
    st = MarkEntries(m_rootLink, 2, true);
    if (st != api::OK) return st;
    SetCurPathRoot();
    m_old = m_target;
    st = CreateTreeInDir(m_rootLink, m_targetFs->GetRoot());
    m_old = nullptr;
    if (st != api::OK) return st;
    st = m_targetFs->Flush(1);
    if (st != api::OK) return API_ERR(m_log, st);
    st = m_target->CloseVorn(true);
    if (st != api::OK) return API_ERR(m_log, st);
    if ((flags & CF_NO_COPY_LIST) || !m_sourceDevice) return api::OK;
    // The copy list pairs against a fresh scan of the target as it is now.
    m_target->Release();
    m_target = nullptr;
    m_targetFs = nullptr;
    st = GenCopyList(target, api::ENC_UTF8, nullptr, nullptr, nullptr, (flags & CF_TARGET_BITMAP) != 0, nullptr,
                     true, nullptr);
    if (st != api::OK) return API_ERR(m_log, st);
    return api::OK;
}

} // namespace ite

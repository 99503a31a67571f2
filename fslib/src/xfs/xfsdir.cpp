// The XFS directory object: look-ups and entries through the enumerators;
// every change is refused (the volume is read-only).
#include <cstring>
#include "api/trace.h"
#include "xfsenum.h"

namespace VORN::Xfs {

// Runs the enumerator until it answers XFS_ENTRY_FOUND; any other status but OK, such as
// ERR_NOFILEEXISTS, goes back as it is. The enumerator leaves name and id in info, and the inode
// with that id then adds sizes, times and attributes.
api::status_t CXfsDir::FetchEntry(CUnixEnumerator* enumerator, FSObjectInfo* info, CUnixInode** inode) {
    if (!enumerator || !info) return API_ERR(GetLog(), api::ERR_INVALIDARG);
    if (inode) *inode = nullptr;
    auto* e = static_cast<CXfsEntryNumerator*>(enumerator);
    std::memset(info, 0, sizeof(*info));
    api::status_t st;
    while ((st = e->FindNext(info)) == api::OK) {
    }
    if (st != XFS_ENTRY_FOUND) return st;
    info->longNameEncoding = api::ENC_UTF8;
    CUnixInode* child = nullptr;
    if ((st = m_volume->GetSuperBlock()->GetInode(info->id, false, &child)) != api::OK) return API_ERR(GetLog(), st);
    st = child->GetInfo(info);
    // A caller that asked for the inode gets it and must release it; otherwise, or when GetInfo
    // fails, the reference is dropped here.
    if (inode && st == api::OK)
        *inode = child;
    else
        child->Release();
    return st;
}

api::status_t CXfsDir::FindEntry(uint8_t encoding, const void* name, uint64_t length, FSObjectInfo* info,
                                 CUnixInode** inode) {
    if (!m_enumerator)
        if (api::status_t st = CreateEnumerator(&m_enumerator)) return API_ERR(GetLog(), st);
    // The enumerator is kept between look-ups, and each Start sets it on the new name.
    if (api::status_t st = m_enumerator->Start(m_volume, m_inode, encoding, name, length, nullptr)) return st;
    return FetchEntry(m_enumerator, info, inode);
}

CUnixDir* CXfsDir::CreateDirObject() { return CFSObject::New<CXfsDir>(m_memMgr, m_volume); }

api::status_t CXfsDir::CreateEnumerator(CUnixEnumerator** out) {
    if (!out) return API_ERR(GetLog(), api::ERR_INVALIDARG);
    *out = nullptr;
    CXfsEntryNumerator* e = nullptr;
    const uint8_t format = static_cast<CXfsInode*>(m_inode)->Format();
    if (format == 2 || format == 3)
        e = CEntryNumerator::New<CBlockEnumerator>(m_memMgr);
    else if (format == 1)
        e = CEntryNumerator::New<CSFEnumerator>(m_memMgr);
    if (!e) return API_ERR(GetLog(), api::ERR_NOMEMORY);
    *out = e;
    // The caller holds the enumerator by now, even when this start fails.
    return e->Start(m_volume, m_inode, api::ENC_UTF8, "*", 1, nullptr);
}

} // namespace VORN::Xfs

// ext directory objects. Reading and changing entries are not there yet:
// every entry operation answers ERR_NOTSUPPORTED, never an empty listing.
#include "fslib/extdir.h"
#include "api/trace.h"
#include "fslib/unixfs.h"

namespace VORN::ExtFS2 {

uint32_t CExtFsEntryNumerator::HashName(const uint8_t*, uint64_t) { return 0; }

api::status_t CExtFsEntryNumerator::AddEntry(const uint8_t*, uint64_t, uint64_t, uint16_t) {
    return API_ERR(GetLog(), api::ERR_NOTSUPPORTED);
}

api::status_t CExtFsDir::CreateSpecial(uint8_t, const void*, uint64_t, uint16_t, uint32_t, const char*,
                                       CFSObject** out) {
    if (out) *out = nullptr;
    return API_ERR(GetLog(), api::ERR_NOTSUPPORTED);
}

api::status_t CExtFsDir::Unlink(uint8_t, const void*, uint64_t, CFSObject*) {
    return API_ERR(GetLog(), api::ERR_NOTSUPPORTED);
}

api::status_t CExtFsDir::Rename(uint8_t, const void*, uint64_t, CFSObject*, CDir*, const void*, uint64_t) {
    return API_ERR(GetLog(), api::ERR_NOTSUPPORTED);
}

api::status_t CExtFsDir::FetchEntry(CUnixEnumerator*, FSObjectInfo*, CUnixInode** inode) {
    if (inode) *inode = nullptr;
    return API_ERR(GetLog(), api::ERR_NOTSUPPORTED);
}

api::status_t CExtFsDir::FindEntry(uint8_t, const void*, uint64_t, FSObjectInfo*, CUnixInode** inode) {
    if (inode) *inode = nullptr;
    return API_ERR(GetLog(), api::ERR_NOTSUPPORTED);
}

CUnixDir* CExtFsDir::CreateDirObject() { return CFSObject::New<CExtFsDir>(m_memMgr, m_volume); }

api::status_t CExtFsDir::CreateEnumerator(CUnixEnumerator** out) {
    if (!out) return API_ERR(GetLog(), api::ERR_INVALIDARG);
    *out = nullptr;
    auto* e = CEntryNumerator::New<CExtFsEntryNumerator>(m_memMgr);
    if (!e) return API_ERR(GetLog(), api::ERR_NOMEMORY);
    *out = e;
    return e->Start(m_volume, m_inode, api::ENC_UTF8, "*", 1, nullptr);
}

} // namespace VORN::ExtFS2

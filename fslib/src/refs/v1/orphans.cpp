// Files left in "$Orphan": unlinked while open, their last close never came
// (a power cut, a failed deletion). A read-write mount deletes them.
#include <string>
#include <vector>
#include "api/trace.h"
#include "fslib/refs1dir.h"
#include "fslib/refs1volume.h"

namespace VORN {

uint32_t RefsOrphanName1(uint64_t packedId, uint16_t out[16]) {
    uint32_t digits = 0;
    for (int shift = 60; shift >= 0; shift -= 4) {
        const uint32_t d = uint32_t(packedId >> shift) & 0xF;
        if (!d && !digits && shift) continue;
        out[digits++] = uint16_t(d < 10 ? '0' + d : 'A' + d - 10);
    }
    return digits;
}

api::status_t CFileSystemRefs1::DeleteOrphans() {
    if (m_readOnly || !m_root) return api::OK;
    CDir* orphans = nullptr;
    api::status_t st = m_root->OpenDir(api::ENC_UTF16, REFS1_ORPHAN_NAME, REFS1_ORPHAN_UNITS, &orphans);
    if (st == api::ERR_NOFILEEXISTS) return api::OK;
    if (st) return st;
    // The names first: the listing would not survive the deletions.
    std::vector<std::u16string> names;
    CEntryNumerator* e = nullptr;
    st = orphans->OpenEnumerator(&e, 0);
    while (!st) {
        FSObjectInfo info{};
        st = orphans->FindNext(e, &info);
        if (st == api::ERR_NOFILEEXISTS) {
            st = api::OK;
            break;
        }
        if (!st && !(info.attributes & FS_ATTR_DIRECTORY))
            names.emplace_back(reinterpret_cast<const char16_t*>(info.longName), info.longNameLength);
    }
    if (e) e->Destroy();
    for (const std::u16string& name : names) {
        if (st) break;
        st = orphans->Unlink(api::ENC_UTF16, name.data(), name.size(), nullptr);
    }
    const api::status_t closed = orphans->Flush(1);
    return st ? st : closed;
}

} // namespace VORN

// The "DamagedFiles" folder in the root that the overlap repair makes sure
// of after giving an extent its own copy of shared blocks.
#include "fslib/chkhfs.h"
#include "fslib/hfsdir.h"
#include "hfsplus/chkhfs_internal.h"

namespace VORN {

api::status_t CCheckHfs::EnsureDamagedFiles() {
    // UTF-16, so that no string service is needed.
    static const uint16_t kName[] = {'D', 'a', 'm', 'a', 'g', 'e', 'd', 'F', 'i', 'l', 'e', 's'};
    constexpr uint64_t kLength = sizeof(kName) / 2;
    if (!m_root) {
        if (api::status_t st = LoadRoot()) return st;
    }
    auto* root = static_cast<CDirHfs*>(m_root);
    CDir* folder = nullptr;
    api::status_t st = root->OpenDir(api::ENC_UTF16, kName, kLength, &folder);
    if (st == api::ERR_NOFILEEXISTS) {
        CFSObject* created = nullptr;
        st = CreateObject(root, api::ENC_UTF16, kName, kLength, 040000, 0, 0, nullptr, &created, 0, nullptr, 0);
        folder = static_cast<CDir*>(created);
    }
    if (folder) {
        const api::status_t closed = folder->Flush(1);
        if (!st) st = closed;
    }
    return st;
}

} // namespace VORN

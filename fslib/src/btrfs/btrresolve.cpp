// Where a directory entry leads: an inode of the directory's own tree, or
// the root directory of a subvolume. When the default subvolume is not tree
// 5, its directories are paired with the same-named directories of the
// shadow subvolume, and a name that is a subvolume there leads into it.
#include <cstring>
#include "api/byteorder.h"
#include "api/trace.h"
#include "fslib/btrfs.h"

namespace VORN::Btrfs {

namespace {
constexpr uint32_t kRootItemDirId = 168;
} // namespace

api::status_t CBtrFsSuperBlock::ResolveEntry(CBtrfsTree* tree, uint64_t shadowDir, const uint8_t* name,
                                             uint16_t nameLength, const BtrfsKey& location, BtrfsKey* shadowKey,
                                             CBtrFsInode** out) {
    if (!tree || !out || !shadowKey || (nameLength && !name)) return API_ERR(m_log, api::ERR_INVALIDARG);
    *out = nullptr;
    *shadowKey = BtrfsKey{};
    // Pairing by name: indexes of two trees need not agree. A shadow tree
    // that is the default tree itself pairs every directory with itself.
    if (m_subvolumes && m_shadowTree && shadowDir && tree == m_defaultTree && m_shadowTree->Id() != tree->Id()) {
        const BtrfsSearchKey key{shadowDir, BTRFS_DIR_ITEM, BtrfsNameHash(name, nameLength), 0x13};
        const uint8_t* data = nullptr;
        const api::status_t st = m_shadowTree->Search(&key, &data);
        if (st && st != api::ERR_NOMATCH) return API_ERR(m_log, st);
        const uint32_t size = st ? 0 : m_shadowTree->CurrentDataSize();
        BtrfsDirEntry entry{};
        for (uint32_t at = 0; !st && NextBtrfsDirEntry(data, size, &at, &entry);) {
            if (entry.nameLength == nameLength && std::memcmp(entry.name, name, nameLength) == 0) {
                *shadowKey = entry.location;
                break;
            }
        }
    }
    const bool throughShadow = shadowKey->type == BTRFS_ROOT_ITEM && shadowKey->objectId;
    if (!throughShadow && location.type == BTRFS_INODE_ITEM && location.offset == 0) {
        if (api::status_t st = GetInodeInTree(tree, location.objectId, out)) return API_ERR(m_log, st);
        return api::OK;
    }
    const BtrfsKey& target = throughShadow ? *shadowKey : location;
    if (target.type != BTRFS_ROOT_ITEM) return api::OK; // leads nowhere this reader can open
    // A subvolume: the root directory of its own tree.
    BtrfsKey rootKey{};
    const uint8_t* rootItem = FindRootItem(target.objectId, &rootKey);
    if (!rootItem || m_rootTree->CurrentDataSize() < kRootItemDirId + 8) return API_ERR(m_log, api::ERR_INCONSISTENT);
    const uint64_t rootDir = api::GetLe64(rootItem + kRootItemDirId);
    CBtrfsTree* sub = nullptr;
    if (api::status_t st = m_treeCache->OpenTree(target.objectId, &sub)) return API_ERR(m_log, st);
    const api::status_t st = GetInodeInTree(sub, rootDir, out);
    m_treeCache->CloseTree(sub); // the inode keeps only the tree id
    if (st) return API_ERR(m_log, st);
    (*out)->SetEntryOrigin(0, true);
    return api::OK;
}

} // namespace VORN::Btrfs

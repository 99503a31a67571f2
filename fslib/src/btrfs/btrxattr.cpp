// Btrfs extended attributes: the XATTR_ITEM entries of an inode, listed in
// key order and found by name hash.
#include <cstring>
#include "api/trace.h"
#include "fslib/btrfs.h"

namespace VORN::Btrfs {

// Each name is written with a closing zero and the values are left out. Names of 6 and 7 bytes
// take 7 + 8 = 15 bytes, and used reports 15.
api::status_t CBtrFsInode::ListEa(void* buffer, uint64_t size, uint64_t* used) {
    api::ILog* log = GetLog();
    if (used) *used = 0;
    CBtrfsTree* tree = nullptr;
    if (api::status_t st = m_btrfs->TreeCache()->OpenTree(m_treeId, &tree)) return API_ERR(log, st);
    // The filter holds NextMatch to this inode's xattr items, so ERR_NOMATCH is the normal end of
    // the list and not a failure.
    tree->SetFilter(BTRFS_KEY_OBJECTID | BTRFS_KEY_TYPE, m_id, BTRFS_XATTR_ITEM);
    auto* out = static_cast<uint8_t*>(buffer);
    uint64_t count = 0;
    api::status_t st = api::OK;
    const uint8_t* data = nullptr;
    while (st == api::OK) {
        const api::status_t next = tree->NextMatch(&data);
        if (next == api::ERR_NOMATCH) break;
        if (next) {
            st = API_ERR(log, next);
            break;
        }
        const uint32_t itemSize = tree->CurrentDataSize();
        // Names with equal hashes share one item, so an item may yield several entries.
        BtrfsDirEntry e{};
        for (uint32_t at = 0; NextBtrfsDirEntry(data, itemSize, &at, &e);) {
            if (!out || count + e.nameLength + 1 > size) {
                if (log) log->Print(api::LOG_T, 6, "ListEa: input buffer size %zx is too little", size_t(size));
                // The name that did not fit is counted too, so used exceeds size here. The walk
                // stops at that name, so used is not the total for all names.
                count += e.nameLength + 1;
                st = api::ERR_MOREDATA;
                break;
            }
            std::memcpy(out + count, e.name, e.nameLength);
            out[count + e.nameLength] = 0;
            count += e.nameLength + 1;
        }
    }
    if (used) *used = count;
    m_btrfs->TreeCache()->CloseTree(tree);
    return st;
}

api::status_t CBtrFsInode::GetEa(const char* name, uint64_t nameLength, void* buffer, uint64_t size,
                                 uint64_t* outSize) {
    api::ILog* log = GetLog();
    if (!name || nameLength == 0) return API_ERR(log, api::ERR_INVALIDARG);
    if (outSize) *outSize = 0;
    if (!buffer) return api::OK;
    CBtrfsTree* tree = nullptr;
    if (api::status_t st = m_btrfs->TreeCache()->OpenTree(m_treeId, &tree)) return API_ERR(log, st);
    const auto* bytes = reinterpret_cast<const uint8_t*>(name);
    const BtrfsSearchKey key{m_id, BTRFS_XATTR_ITEM, BtrfsNameHash(bytes, nameLength), 0x13};
    const uint8_t* data = nullptr;
    api::status_t st = tree->Search(&key, &data);
    if (st == api::OK) {
        const uint32_t itemSize = tree->CurrentDataSize();
        BtrfsDirEntry e{};
        bool found = false;
        // The search key holds only the hash of the name. Length and bytes must both agree before
        // an entry counts as found.
        for (uint32_t at = 0; NextBtrfsDirEntry(data, itemSize, &at, &e);)
            if (e.nameLength == nameLength && std::memcmp(e.name, name, nameLength) == 0) {
                found = true;
                break;
            }
        if (!found) {
            st = api::ERR_NOMATCH;
        } else {
            // The value's length is reported before the size test, so a caller that gets
            // ERR_MOREDATA knows how large a buffer to bring.
            if (outSize) *outSize = e.dataLength;
            if (e.dataLength > size) {
                if (log)
                    log->Print(api::LOG_W, 0, "GetEa: input buffer size %zx is too little, required %#x", size_t(size),
                               unsigned(e.dataLength));
                st = api::ERR_MOREDATA;
            } else {
                // e.data points into the tree's item, so the copy has to come before CloseTree.
                std::memcpy(buffer, e.data, e.dataLength);
                if (log) log->Print(api::LOG_D1, 0, "Found Ea -> Ok. len %#x", unsigned(e.dataLength));
            }
        }
    } else if (st != api::ERR_NOMATCH) {
        st = API_ERR(log, st);
    }
    m_btrfs->TreeCache()->CloseTree(tree);
    return st;
}

} // namespace VORN::Btrfs

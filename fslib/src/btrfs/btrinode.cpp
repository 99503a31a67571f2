// Btrfs inodes: the INODE_ITEM copy, the object information it gives, and
// file data read from the EXTENT_DATA items by their file offsets.
#include <cstring>
#include "api/byteorder.h"
#include "api/trace.h"
#include "fslib/btrfsinode.h"
#include "fslib/btrfssuper.h"

namespace VORN::Btrfs {

namespace {

// Holds one inode as a private copy of its on-disk item and reads the file data that belongs to
// it. Init fills m_item, and the getters decode little-endian fields from that buffer at fixed
// offsets, so they must not be called before Init has succeeded. The setters change the same
// buffer and write nothing to the device. The inode keeps the id of its tree, not the tree itself:
// HasEa opens it from the superblock's cache, while ReadData and IsFirstExtentInline take one from
// the caller.
constexpr int64_t kEpochDelta = 116444736000000000ll; // 1601 to 1970 in 100 ns

// Unsigned arithmetic: seconds far outside any real clock wrap instead of overflowing.
uint64_t FileTime(const uint8_t* p) { return api::GetLe64(p) * 10000000ull + uint64_t(kEpochDelta); }

} // namespace

CBtrFsInode::~CBtrFsInode() {
    if (m_item) m_memMgr->Free(m_item);
}

// Copies an item the caller already has, or looks it up in the tree when item is null. A caller's
// item must have the full BTRFS_INODE_ITEM_SIZE bytes, since no length comes with it. Success adds
// one reference, to be given back with Release.
api::status_t CBtrFsInode::Init(CBtrFsSuperBlock* sb, uint64_t id, CBtrfsTree* tree, const uint8_t* item) {
    if (!sb || !tree) return api::ERR_INVALIDARG;
    m_btrfs = sb;
    m_superBlock = sb;
    m_id = id;
    m_treeId = tree->Id();
    if (m_item) m_memMgr->Free(m_item);
    // Zeroed memory matters for the lookup below: when the item found is shorter than the buffer,
    // the missing tail reads as zeros.
    m_item = static_cast<uint8_t*>(m_memMgr->Alloc(BTRFS_INODE_ITEM_SIZE, api::MEM_ZERO));
    if (!m_item) return API_ERR(sb->GetLog(), api::ERR_NOMEMORY);
    if (!item) {
        const BtrfsSearchKey key{id, BTRFS_INODE_ITEM, 0, 0x03};
        if (tree->Search(&key, &item) != api::OK) return api::ERR_NOMEMORY;
        const uint32_t size = tree->CurrentDataSize();
        std::memcpy(m_item, item, size < BTRFS_INODE_ITEM_SIZE ? size : BTRFS_INODE_ITEM_SIZE);
    } else {
        std::memcpy(m_item, item, BTRFS_INODE_ITEM_SIZE);
    }
    ++m_references;
    return api::OK;
}

// The last reference destroys the object, so the pointer is dead after that call. The test above
// zero keeps the counter from going below it.
void CBtrFsInode::Release() {
    if (m_references > 0) --m_references;
    if (m_references == 0) Destroy(); // not in the inode cache
}

uint16_t CBtrFsInode::GetMode() { return uint16_t(api::GetLe32(m_item + 52)); }
uint32_t CBtrFsInode::GetFlags() { return uint32_t(api::GetLe64(m_item + 64)); }
// Works on the full 64-bit field, so the high bits that GetFlags cuts off are kept.
void CBtrFsInode::AddFlags(uint32_t flags) { api::PutLe64(m_item + 64, api::GetLe64(m_item + 64) | flags); }
void CBtrFsInode::SetUid(uint32_t uid) { api::PutLe32(m_item + 44, uid); }
void CBtrFsInode::SetGid(uint32_t gid) { api::PutLe32(m_item + 48, gid); }
uint32_t CBtrFsInode::GetLinkCount() { return api::GetLe32(m_item + 40); }
void CBtrFsInode::IncLinkCount() { api::PutLe32(m_item + 40, api::GetLe32(m_item + 40) + 1); }
void CBtrFsInode::DecLinkCount() { api::PutLe32(m_item + 40, api::GetLe32(m_item + 40) - 1); }
uint64_t CBtrFsInode::GetSize() { return api::GetLe64(m_item + 16); }

uint64_t CBtrFsInode::GetBlockCount() {
    const uint32_t sector = m_btrfs->SectorSize();
    return sector ? api::GetLe64(m_item + 24) / sector : 0;
}

// One XATTR_ITEM is enough, so the walk stops at the first match. A tree that cannot be opened
// counts as having none, which lets GetInfo go on.
bool CBtrFsInode::HasEa() {
    CBtrfsTree* tree = nullptr;
    if (m_btrfs->TreeCache()->OpenTree(m_treeId, &tree) != api::OK) return false;
    tree->SetFilter(BTRFS_KEY_OBJECTID | BTRFS_KEY_TYPE, m_id, BTRFS_XATTR_ITEM);
    const bool has = tree->NextMatch() == api::OK;
    m_btrfs->TreeCache()->CloseTree(tree);
    return has;
}

api::status_t CBtrFsInode::GetInfo(FSObjectInfo* info) {
    if (!info) return API_ERR(GetLog(), api::ERR_INVALIDARG);
    const uint16_t mode = GetMode();
    uint32_t attributes;
    switch (mode & UNIX_MODE_TYPE) {
    case UNIX_MODE_DIR: attributes = 0x10; break;
    case UNIX_MODE_SYMLINK: attributes = 0x400; break;
    case UNIX_MODE_FILE: attributes = 0; break;
    default: attributes = 0x80000000u;
    }
    // 0x92 is octal 222, the write bits of owner, group and others. Mode 0444 has none of them and
    // is marked; 0644 has one and is marked only when flag 0x4 is set.
    if (!(mode & 0x92) || (api::GetLe64(m_item + 64) & 0x4)) attributes |= 0x1; // read-only
    attributes |= 0x08000000;
    if (HasEa()) attributes |= 0x20000000;
    info->attributes = attributes;
    info->fsFlags = GetFlags();
    info->owner = api::GetLe32(m_item + 44);
    info->group = api::GetLe32(m_item + 48);
    info->mode = mode;
    info->linkCount = uint16_t(GetLinkCount());
    info->fsSpecific = uint16_t(api::GetLe64(m_item));
    // FileTime reads just the 64-bit seconds, so times are whole seconds: 0 gives
    // 116444736000000000 and 1 gives 116444736010000000.
    info->creationTime = FileTime(m_item + 148);
    info->accessTime = FileTime(m_item + 112);
    info->writeTime = FileTime(m_item + 136);
    info->changeTime = FileTime(m_item + 124);
    const uint64_t sector = m_btrfs->SectorSize();
    const uint64_t nbytes = api::GetLe64(m_item + 24);
    // Rounds up to whole sectors: 5000 bytes with 4096-byte sectors gives 8192. The zero test
    // avoids a division by zero and passes the byte count through.
    info->allocatedSize = sector ? (nbytes + sector - 1) / sector * sector : nbytes;
    info->dataSize = info->validSize = GetSize();
    return api::OK;
}

bool CBtrFsInode::IsFirstExtentInline(CBtrfsTree* tree) {
    const BtrfsSearchKey key{m_id, BTRFS_EXTENT_DATA, 0, 0x03};
    const uint8_t* data = nullptr;
    if (!tree || tree->Search(&key, &data) != api::OK) return false;
    // The type byte sits at offset 20, so the item must be longer than 20 bytes before it is read;
    // type 0 is inline data.
    return tree->CurrentDataSize() > 20 && data[20] == 0;
}

// Goes through the inode's extent items and passes over those that end at or before the current
// position. An error during the walk leaves *done at 0, even if part of the buffer was written.
// With an extent covering 0 to 4096 and a size of 5000, a read of 8192 bytes at 0 takes 4096 from
// the extent, adds 904 zeros and returns ERR_NOMATCH with *done at 5000.
api::status_t CBtrFsInode::ReadData(CBtrfsTree* tree, uint64_t position, uint64_t* done, void* buffer,
                                    uint64_t length, bool write) {
    api::ILog* log = GetLog();
    if (write) return api::ERR_WRITEPROTECTED;
    if (!done || !tree || (!buffer && length)) return API_ERR(log, api::ERR_INVALIDARG);
    *done = 0;
    tree->SetFilter(BTRFS_KEY_OBJECTID | BTRFS_KEY_TYPE, m_id, BTRFS_EXTENT_DATA);
    if (length == 0) return api::OK;
    // Keeps position + length from wrapping, which would put end before position.
    if (position > ~0ull - length) return API_ERR(log, api::ERR_INVALIDARG);
    auto* out = static_cast<uint8_t*>(buffer);
    const uint64_t end = position + length;
    uint64_t cur = position;
    const uint8_t* data = nullptr;
    // Extents sit at their key offsets: what lies between them (holes the
    // item list leaves out) reads as zeros.
    while (cur < end) {
        const api::status_t st = tree->NextMatch(&data);
        if (st == api::ERR_NOMATCH) break;
        if (st) return API_ERR(log, st);
        CBtrfsExtent* extent = nullptr;
        const uint64_t fileOffset = tree->CurrentKey().offset;
        if (api::status_t cst = CBtrfsExtent::Create(m_memMgr, m_btrfs, data, tree->CurrentDataSize(), fileOffset, &extent))
            return API_ERR(log, cst);
        const uint64_t length = extent->GetLength();
        // A sum that wraps is pinned to the largest value, so a huge length cannot make the extent
        // seem to end before it starts.
        const uint64_t extentEnd = fileOffset + length < fileOffset ? ~0ull : fileOffset + length;
        if (fileOffset > cur) {
            const uint64_t gap = (fileOffset < end ? fileOffset : end) - cur;
            std::memset(out + (cur - position), 0, gap);
            cur += gap;
        }
        if (cur < end && extentEnd > cur) {
            const uint64_t n = (extentEnd < end ? extentEnd : end) - cur;
            uint64_t got = 0;
            const api::status_t rst = extent->ReadAt(out + (cur - position), n, cur - fileOffset, &got);
            if (rst) {
                extent->Release();
                return API_ERR(log, rst);
            }
            cur += got;
            // Fewer bytes than asked for without an error status would leave a gap in the buffer,
            // so the read fails.
            if (got < n) {
                extent->Release();
                return API_ERR(log, api::ERR_INCONSISTENT);
            }
        }
        extent->Release();
    }
    // Past the last extent up to the size: a hole the item list leaves out.
    const uint64_t size = GetSize();
    if (cur < end && cur < size) {
        const uint64_t gap = (size < end ? size : end) - cur;
        std::memset(out + (cur - position), 0, gap);
        cur += gap;
    }
    *done = cur - position;
    if (cur < end) return api::ERR_NOMATCH; // the extents end before the bytes asked for
    return api::OK;
}

} // namespace VORN::Btrfs

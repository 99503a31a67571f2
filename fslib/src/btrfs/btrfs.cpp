// The Btrfs volume object: mount through the superblock's tree steps, the
// root directory, objects by number, the format queries and the control
// codes Btrfs answers itself (volume information, retrieval pointers).
#include <cstring>
#include "api/byteorder.h"
#include "api/trace.h"
#include "fslib/btrfs.h"

namespace VORN::Btrfs {

namespace {
// Brings a Btrfs volume from a device to a usable file system object and answers requests about
// the volume as a whole. InitFs sets the order: the superblock is read and checked, the trees are
// opened through it, and only then is the root directory opened. After that, OpenById turns object
// numbers into objects, and the volume and extent queries read tree items through the same
// superblock. The control handlers take their input and output from the m_ctl fields and report
// the bytes written through m_ctlReturned.
constexpr uint32_t kLabelSize = 256;
} // namespace

CFileSystem* CreateBtrFsFileSystem(api::IMemoryManager* mm, api::IStringManager* sm, api::ITime* time,
                                   api::ILog* log) {
    return CFileSystem::New<CBtrFsFileSystem>(mm, sm, time, log);
}

// A superblock object left from an earlier call is used again, and its Init takes the current
// device. The first step that fails ends the mount with that step's status.
api::status_t CBtrFsFileSystem::InitFs(uint64_t*) {
    if (!m_superBlock) {
        m_superBlock = CBtrFsSuperBlock::Create(m_memMgr, m_log);
        if (!m_superBlock) return API_ERR(m_log, api::ERR_NOMEMORY);
    }
    if (api::status_t st = m_superBlock->Init(m_device, m_strMgr, m_time, 0)) return st;
    if (api::status_t st = Btrfs()->OpenTrees()) return API_ERR(m_log, st);
    return OpenRoot();
}

// Builds a new root directory object on each call, which then belongs to the caller. *out stays
// null on failure and a half-built object is destroyed here, so callers have nothing to undo.
api::status_t CBtrFsFileSystem::NewRoot(CBtrFsDir** out) {
    *out = nullptr;
    auto* root = CFSObject::New<CBtrFsDir>(m_memMgr, this);
    if (!root) return API_ERR(m_log, api::ERR_NOMEMORY);
    if (api::status_t st = root->Init(BTRFS_FIRST_FREE, nullptr, nullptr, api::ENC_UTF8, "/", 1)) {
        root->Destroy();
        return st;
    }
    root->SetRoot();
    *out = root;
    return api::OK;
}

api::status_t CBtrFsFileSystem::OpenRoot() {
    if (m_log) m_log->Print(api::LOG_T, 6, "CBtrFsFileSystem::OpenRoot");
    // A second call keeps the root already held and reports success; overwriting m_root would drop
    // the object it points to.
    if (m_root) {
        if (m_log) m_log->Print(api::LOG_W, 0, "Root is already opened");
        return api::OK;
    }
    CBtrFsDir* root = nullptr;
    if (api::status_t st = NewRoot(&root)) return st;
    m_root = root;
    return api::OK;
}

api::status_t CBtrFsFileSystem::OpenById(uint64_t* id, uint32_t follow, uint16_t* mode, CFSObject** out) {
    if (!out || !id) return API_ERR(m_log, api::ERR_INVALIDARG);
    *out = nullptr;
    // The root number gets a new object of its own, not the m_root the volume keeps. It is
    // answered before the link test, since it leads to a directory in any case.
    if (*id == BTRFS_FIRST_FREE) {
        CBtrFsDir* root = nullptr;
        if (api::status_t st = NewRoot(&root)) return st;
        if (mode) *mode = root->GetInode()->GetMode();
        *out = root;
        return api::OK;
    }
    if (follow) {
        // Links are not followed by number on this read-only volume.
        CUnixInode* inode = nullptr;
        // The inode is fetched just for its mode and released before anything is opened, so a link
        // is refused without building an object for it.
        if (api::status_t st = m_superBlock->GetInode(*id, false, &inode)) return API_ERR(m_log, st);
        const bool link = (inode->GetMode() & UNIX_MODE_TYPE) == UNIX_MODE_SYMLINK;
        inode->Release();
        if (link) return api::ERR_NOTSUPPORTED;
    }
    return OpenObjectById(id, 0, mode, out);
}

void CBtrFsFileSystem::GetVersion(uint8_t* major, uint8_t* minor) {
    if (major) *major = 4;
    if (minor) *minor = 10;
}

// The id is not copied: the caller gets the pointer Fsid() returns with its const cast away, so it
// must neither free it nor write through it.
uint8_t* CBtrFsFileSystem::GetVolumeId(uint64_t* length) {
    if (length) *length = m_superBlock ? 16 : 0;
    return m_superBlock ? const_cast<uint8_t*>(Btrfs()->Fsid()) : nullptr;
}

uint8_t* CBtrFsFileSystem::GetLabel(uint64_t* length) {
    if (!m_superBlock) {
        if (length) *length = 0;
        return nullptr;
    }
    auto* label = reinterpret_cast<uint8_t*>(const_cast<char*>(Btrfs()->Label()));
    // A label that fills all 256 bytes has no terminator, so the count stops at kLabelSize.
    // Callers must go by the length and not expect a closing zero.
    if (length) *length = strnlen(reinterpret_cast<const char*>(label), kLabelSize);
    return label;
}

api::status_t CBtrFsFileSystem::OnGetVolumeInfo() {
    FsVolumeInformation info;
    // The whole structure is copied to the output at the end, so clearing it first keeps stray
    // stack bytes out of the padding and the fields not set below.
    std::memset(&info, 0, sizeof(info));
    std::memcpy(info.fsName, BTRFS_FS_NAME, sizeof(BTRFS_FS_NAME));
    if (m_superBlock) {
        std::memcpy(info.label, Btrfs()->Label(), sizeof(info.label));
        std::memcpy(&info.volumeId, Btrfs()->Fsid(), sizeof(info.volumeId));
    }
    info.maxFileSize = 0x100000000ull;
    info.maxFileSize2 = BTRFS_DIR_END;
    info.maxNameLength = 255;
    info.flags = 0x10073 | (IsReadOnly() ? FS_VOLINFO_READONLY : 0);
    CBtrfsTree* fsTree = m_superBlock ? Btrfs()->FsTree() : nullptr;
    if (!fsTree) return API_ERR(m_log, api::ERR_NOMEMORY);
    // Counts the inode items of FS_TREE alone; inodes that live in the trees of other subvolumes
    // are not included.
    info.inodesUsed = fsTree->CountMatches(BTRFS_KEY_TYPE, 0, BTRFS_INODE_ITEM);
    std::memcpy(m_ctlOutput, &info, sizeof(info));
    *m_ctlReturned = sizeof(info);
    return api::OK;
}

// The output is a pair count, the starting VCN, then 8-byte pairs of next VCN and LCN, one for
// each extent that ends after the start. With 4096-byte blocks and extents of 8192 and 4096 bytes,
// start 0 gives pairs ending at VCN 2 and 3; start 2 drops the first, which ends at 2, and leaves
// the one ending at 3.
api::status_t CBtrFsFileSystem::OnGetRetrievalPointers() {
    if (!m_ctlObject || !m_superBlock) return API_ERR(m_log, api::ERR_INVALIDARG);
    const uint64_t extra = api::GetLe16(static_cast<const uint8_t*>(m_ctlInput) + 16);
    if (m_ctlInputSize < 32 + extra || m_ctlOutputSize < 16) return API_ERR(m_log, api::ERR_INVALIDARG);
    const uint32_t startVcn = api::GetLe32(static_cast<const uint8_t*>(m_ctlInput) + 28);
    // The header goes out before the walk, so a file with no extent items still gets a complete
    // 8-byte answer with zero pairs.
    api::PutLe32(static_cast<uint8_t*>(m_ctlOutput) + 0, 0);
    api::PutLe32(static_cast<uint8_t*>(m_ctlOutput) + 4, startVcn);
    *m_ctlReturned = 8;
    CUnixInode* inode = nullptr;
    CBtrfsTree* tree = nullptr;
    if (m_ctlObject->GetKind() == FS_KIND_DIR) {
        auto* dir = static_cast<CBtrFsDir*>(m_ctlObject);
        inode = dir->GetInode();
        tree = dir->Tree();
    } else {
        auto* file = static_cast<CBtrFsFile*>(m_ctlObject);
        inode = file->GetInode();
        tree = file->Tree();
    }
    if (!inode || !tree) return API_ERR(m_log, api::ERR_INVALIDARG);
    const uint64_t block = GetBlockSize();
    if (!block) return API_ERR(m_log, api::ERR_INCONSISTENT);
    // The header and one pair make up the 16-byte minimum tested above, so the subtraction cannot
    // wrap: 16 bytes hold one pair, 24 hold two.
    const uint64_t capacity = (m_ctlOutputSize - 16) / 8 + 1;
    tree->SetFilter(BTRFS_KEY_OBJECTID | BTRFS_KEY_TYPE, inode->GetId(), BTRFS_EXTENT_DATA);
    uint32_t vcn = 0, pairs = 0;
    const uint8_t* data = nullptr;
    for (;;) {
        const api::status_t st = tree->NextMatch(&data);
        if (st == api::ERR_NOMATCH) return api::OK;
        if (st) return API_ERR(m_log, st);
        const uint32_t size = tree->CurrentDataSize();
        if (size < BTRFS_FILE_EXTENT_HEADER) return API_ERR(m_log, api::ERR_INCONSISTENT);
        const uint8_t type = data[20];
        if (type != 1 && type != 2) return api::OK; // inline data has no blocks of its own
        // Four 64-bit values follow the header, so this size test has to come before the reads at
        // x, x + 16 and x + 24.
        if (size < BTRFS_FILE_EXTENT_HEADER + 32) return API_ERR(m_log, api::ERR_INCONSISTENT);
        const uint8_t* x = data + BTRFS_FILE_EXTENT_HEADER;
        const uint64_t diskBytenr = api::GetLe64(x), extOffset = api::GetLe64(x + 16), numBytes = api::GetLe64(x + 24);
        vcn += uint32_t(numBytes / block);
        if (vcn <= startVcn) continue;
        // All ones marks a run with nothing to read from disk: a hole, whose disk address is 0, or
        // a preallocated extent of type 2.
        uint32_t lcn = 0xFFFFFFFFu;
        if (type == 1 && diskBytenr) lcn = uint32_t(Btrfs()->MapLogical(diskBytenr + extOffset) / block);
        api::PutLe32(static_cast<uint8_t*>(m_ctlOutput) + 8 + 8ull * pairs, vcn);
        api::PutLe32(static_cast<uint8_t*>(m_ctlOutput) + 12 + 8ull * pairs, lcn);
        ++pairs;
        api::PutLe32(static_cast<uint8_t*>(m_ctlOutput) + 0, pairs);
        *m_ctlReturned += 8;
        if (pairs >= capacity) return api::ERR_MOREDATA; // the pairs so far stay valid
    }
}

} // namespace VORN::Btrfs

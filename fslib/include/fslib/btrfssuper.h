// The Btrfs superblock object: reads, dumps and checks the primary
// superblock, bootstraps the chunk tree, maps logical addresses to device
// offsets, opens the trees a mount needs and builds the volume bitmap.
// Btrfs volumes are read-only.
#pragma once
#include <cstdint>
#include "fslib/btrfstree.h"
#include "fslib/spbitmap.h"
#include "fslib/unixsuperblock.h"

namespace VORN::Btrfs {

inline constexpr uint64_t BTRFS_SUPER_OFFSET = 0x10000;
inline constexpr uint32_t BTRFS_SUPER_SIZE = 4096;
inline constexpr uint32_t BTRFS_INODE_RECORD_SIZE = 160;

class CBtrFsInode;
class CBtrfsInflater;

class CBtrFsSuperBlock : public CUnixSuperBlock {
public:
    CBtrFsSuperBlock(api::IMemoryManager* mm, api::ILog* log);
    ~CBtrFsSuperBlock() override;
    static CBtrFsSuperBlock* Create(api::IMemoryManager* mm, api::ILog* log);

    // options: the superblock copy index (only 0 is read).
    api::status_t Init(api::IDeviceRWBlock* device, api::IStringManager* sm, api::ITime* time,
                       uint64_t options) override;
    void* GetRawSuperBlock() override { return m_raw; }
    uint64_t GetFreeBlocks() override;
    uint64_t GetTotalBlocks() override;
    uint64_t GetTotalInodes() override { return 0; }
    uint64_t GetFreeInodes() override { return 0; }
    api::status_t AllocateInodeId(uint64_t* id) override;
    // Object number N: 256 is the root directory in the default tree, else
    // inode N & 0xFFFFFFFFFFFF of tree N >> 48. A new inode per call.
    api::status_t GetInode(uint64_t id, bool create, CUnixInode** out) override;
    api::status_t GetInodeInTree(CBtrfsTree* tree, uint64_t id, CBtrFsInode** out);
    // The inode a directory entry (name, location) of directory tree leads
    // to. shadowDir: the same directory in the shadow tree (0: none); a
    // same-named entry there is given out in *shadowKey (else zero) and, when
    // it is a subvolume, replaces the entry. *out stays null for a location
    // that is neither an inode nor a subvolume.
    api::status_t ResolveEntry(CBtrfsTree* tree, uint64_t shadowDir, const uint8_t* name, uint16_t nameLength,
                               const BtrfsKey& location, BtrfsKey* shadowKey, CBtrFsInode** out);
    api::status_t DeleteInode(CUnixInode*) override { return api::ERR_WRITEPROTECTED; }
    api::status_t ReadVolumeBitmap(uint64_t firstByte, void* buffer, uint64_t count) override;
    api::status_t AllocateBlocks(uint64_t, uint64_t, uint64_t*, uint64_t*) override { return api::ERR_WRITEPROTECTED; }
    api::status_t FreeBlocks(uint64_t, uint64_t, bool) override { return api::ERR_WRITEPROTECTED; }

    bool CheckSuperBlock();
    void DumpSuperBlock();
    api::status_t ReadChunkTree();
    // Device byte offset of a logical address; 0 when no usable chunk covers it.
    uint64_t MapLogical(uint64_t logical);
    // The same through the system chunk array (for the chunk tree's own nodes).
    uint64_t MapSystemChunk(uint64_t logical) const;
    api::status_t OpenRootTree();
    const uint8_t* FindRootItem(uint64_t tree, BtrfsKey* key = nullptr);
    api::status_t OpenFsTrees();
    api::status_t ListSubvolumes();
    api::status_t OpenExtentTree();
    api::status_t BuildVolumeBitmap();
    // The mount steps after Init: chunk tree, root tree, file-system trees,
    // extent tree and the volume bitmap; the first failure is answered.
    api::status_t OpenTrees();

    // --- raw superblock fields -----------------------------------------------------------
    const uint8_t* Fsid() const { return m_raw + 0x20; }
    uint64_t TotalBytes() const;
    uint64_t BytesUsed() const;
    uint32_t SectorSize() const;
    uint32_t NodeSize() const;
    uint32_t LeafSize() const;
    const char* Label() const { return reinterpret_cast<const char*>(m_raw + 0x12B); }

    CBtrfsTree* ChunkTree() const { return m_chunkTree; }
    CBtrfsTree* RootTree() const { return m_rootTree; }
    CBtrfsTree* FsTree() const { return m_fsTree; }
    CBtrfsTree* ExtentTree() const { return m_extentTree; }
    CBtrfsTree* DefaultTree() const { return m_defaultTree; }
    CBtrfsTree* ShadowTree() const { return m_shadowTree; }
    CBtrfsTreeCache* TreeCache() const { return m_treeCache; }
    bool SubvolumesPresent() const { return m_subvolumes != 0; }
    bool IsInitialised() const { return m_initialised != 0; }
    CSpBitmap* VolumeBitmap() const { return m_bitmap; }
    // The volume's decompressors and extent buffers, made at first use.
    api::status_t GetInflater(CBtrfsInflater** out);

private:
    // Creates the tree on first use and loads its root from a ROOT_ITEM.
    api::status_t InitTreeFromRootItem(CBtrfsTree** tree, uint64_t id, const uint8_t* rootItem);
    api::status_t EnsureTree(CBtrfsTree** tree, uint64_t id);
    void MarkUsed(uint64_t deviceOffset, uint64_t length);
    void ListTree(CBtrfsTree* tree, bool subvolume);

    uint8_t* m_raw = nullptr;
    uint8_t m_subvolumes = 0;
    CSpBitmap* m_bitmap = nullptr;
    uint8_t m_initialised = 0;
    CBtrfsTree* m_chunkTree = nullptr;
    CBtrfsTree* m_rootTree = nullptr;
    CBtrfsTree* m_fsTree = nullptr;
    CBtrfsTree* m_extentTree = nullptr;
    CBtrfsTree* m_defaultTree = nullptr;
    CBtrfsTree* m_shadowTree = nullptr;
    CBtrfsTreeCache* m_treeCache = nullptr;
    CBtrfsInflater* m_inflater = nullptr;
};

} // namespace VORN::Btrfs

// The ext2/3/4 superblock object: the on-disk superblock and group
// descriptor table in memory, the mount-time checks that tell an ext volume
// from any other, the derived geometry, the descriptor and superblock
// checksums, the journal decision at mount, inode and block allocation
// through the two group bitmaps, and the write-back of what changed. Every
// other ext part reaches descriptors, inodes, allocation and the disk
// through it. All on-disk integers are little-endian.
#pragma once
#include <cstdint>
#include <cstring>
#include "api/byteorder.h"
#include "fslib/extformat.h"
#include "fslib/extbitmap.h"
#include "fslib/unixsuperblock.h"

namespace VORN::ExtFS2 {

class CExtJournal;
class CExtGrowBitmapHolder;

// Information-word bits of a mount.
inline constexpr uint64_t EXT_INFO_INCOMPAT = 0x100000;
inline constexpr uint64_t EXT_INFO_BIGALLOC = 0x900000;
inline constexpr uint64_t EXT_INFO_INLINE_DATA = 0x1100000;
inline constexpr uint64_t EXT_INFO_RO_COMPAT = 0x200000;
inline constexpr uint64_t EXT_INFO_REPLAY_SKIPPED = 0x400000;
inline constexpr uint64_t EXT_INFO_JOURNAL_FAILED = 0x20000000;

// Mount option: the journal must not be replayed.
inline constexpr uint64_t EXT_MOUNT_NO_REPLAY = 0x80;

// Group counters of GetGroupCounter and SetGroupCounter.
inline constexpr uint32_t EXT_COUNTER_FREE_BLOCKS = 1;
inline constexpr uint32_t EXT_COUNTER_FREE_INODES = 2;
inline constexpr uint32_t EXT_COUNTER_USED_DIRS = 3;
inline constexpr uint32_t EXT_COUNTER_ITABLE_UNUSED = 4;

class CExtSuperBlock final : public CUnixSuperBlock {
public:
    CExtSuperBlock(api::IMemoryManager* mm, api::ILog* log);
    ~CExtSuperBlock() override;

    // The mount of the volume: reads and checks the superblock and the
    // descriptors, initialises both group bitmaps and decides on the
    // journal. info (may be null) gains the bits of the mount.
    api::status_t InitExt(api::IDeviceRWBlock* device, api::IStringManager* sm, api::ITime* time, uint64_t* info,
                          bool replayAllowed);
    // The unix base's Init: InitExt without an information word, replay
    // allowed unless the options carry EXT_MOUNT_NO_REPLAY.
    api::status_t Init(api::IDeviceRWBlock* device, api::IStringManager* sm, api::ITime* time,
                       uint64_t options) override;
    void* GetRawSuperBlock() override { return m_sb; }
    api::status_t Flush() override;
    uint64_t GetFreeBlocks() override;
    uint64_t GetTotalBlocks() override;
    uint64_t GetTotalInodes() override { return m_sb ? ExtGet<uint32_t>(m_sb, EXT_SB_INODES_COUNT) : 0; }
    uint64_t GetFreeInodes() override { return m_sb ? ExtGet<uint32_t>(m_sb, EXT_SB_FREE_INODES) : 0; }
    api::status_t AllocateInodeId(uint64_t* id) override;
    api::status_t GetInode(uint64_t id, bool create, CUnixInode** out) override;
    api::status_t DeleteInode(CUnixInode* inode) override;
    api::status_t ReadVolumeBitmap(uint64_t firstByte, void* buffer, uint64_t count) override;
    api::status_t AllocateBlocks(uint64_t goal, uint64_t count, uint64_t* first, uint64_t* allocated) override;
    api::status_t FreeBlocks(uint64_t first, uint64_t count, bool drop) override;
    api::status_t GetAvailableExpandBlocks(uint64_t* count) override;

    // --- mount steps ---------------------------------------------------------------------------
    api::status_t ReadSuper(api::IDeviceRWBlock* device, api::IStringManager* sm, uint64_t* info);
    api::status_t ComputeGeometry();
    // Reads or writes the primary descriptor table (base 0) or the table
    // addressed from another base block; a write without changes does nothing.
    api::status_t SyncDescriptors(uint64_t base, bool write);
    bool CheckDescriptors();

    // --- descriptors ---------------------------------------------------------------------------
    uint8_t* GetDescriptor(uint64_t group) const;
    uint64_t GetBitmapLocation(uint64_t group, uint32_t kind) const;
    uint64_t GetInodeTableLocation(uint64_t group) const;
    void SetBitmapLocation(uint64_t group, uint64_t location, uint32_t kind);
    void SetInodeTableLocation(uint64_t group, uint64_t location);
    // -1 (all ones) for an unknown counter number.
    uint32_t GetGroupCounter(const uint8_t* descriptor, uint32_t counter) const;
    void SetGroupCounter(uint8_t* descriptor, uint32_t counter, uint32_t value);
    void SetDescriptorChecksum(uint64_t group);
    // The checksum the descriptor should carry (0 when the volume keeps none).
    uint16_t ComputeDescriptorChecksum(uint64_t group) const;
    uint64_t GetDescriptorBlock(uint64_t base, uint64_t index) const;
    bool GroupHasSuper(uint64_t group) const;

    // --- superblock helpers --------------------------------------------------------------------
    bool HasJournal() const { return Compat() & EXT_COMPAT_HAS_JOURNAL; }
    bool Is64Bit() const { return Incompat() & EXT_INCOMPAT_64BIT; }
    bool IsExt4() const { return m_ext4; }
    bool HasMetadataCsum() const { return RoCompat() & EXT_RO_COMPAT_METADATA_CSUM; }
    bool HasGroupCsum() const { return RoCompat() & (EXT_RO_COMPAT_GDT_CSUM | EXT_RO_COMPAT_METADATA_CSUM); }
    uint32_t ComputeSuperChecksum() const;
    void UpdateSuperChecksum();
    void ClearOrphanList();
    uint32_t ComputeChecksumSeed() const;
    api::status_t ReadBitmapBytes(void* buffer, uint64_t firstByte, uint64_t count, uint32_t kind);
    void RecountFree();
    void SetFreeBlocks(uint64_t count);
    void SetFreeInodes(uint32_t count);

    // --- properties ----------------------------------------------------------------------------
    uint32_t Compat() const { return m_sb ? ExtGet<uint32_t>(m_sb, EXT_SB_FEATURE_COMPAT) : 0; }
    uint32_t Incompat() const { return m_sb ? ExtGet<uint32_t>(m_sb, EXT_SB_FEATURE_INCOMPAT) : 0; }
    uint32_t RoCompat() const { return m_sb ? ExtGet<uint32_t>(m_sb, EXT_SB_FEATURE_RO_COMPAT) : 0; }
    uint32_t FirstDataBlock() const { return m_sb ? ExtGet<uint32_t>(m_sb, EXT_SB_FIRST_DATA_BLOCK) : 0; }
    uint32_t BlocksPerGroup() const { return m_blocksPerGroup; }
    uint32_t InodesPerGroup() const { return m_sb ? ExtGet<uint32_t>(m_sb, EXT_SB_INODES_PER_GROUP) : 0; }
    uint64_t GroupCount() const { return m_groupCount; }
    uint64_t GroupCountRounded() const { return m_groupCount2; }
    uint64_t DescriptorBlocks() const { return m_descBlocks; }
    uint32_t DescriptorsPerBlock() const { return m_descPerBlock; }
    // On-disk descriptor size (32, or s_desc_size on 64-bit volumes).
    uint32_t DescriptorSize() const { return m_descSize; }
    uint32_t InodeTableBlocks() const { return m_itableBlocks; }
    uint32_t ClusterShift() const { return m_clusterShift; }
    uint32_t ChecksumSeed() const { return m_csumSeed; }
    bool IsInitialised() const { return m_initialised != 0; }
    void SetDescriptorsDirty() { m_descDirty = 1; }
    bool DescriptorsDirty() const { return m_descDirty != 0; }
    CExtGroupBitmap* BlockManager() { return &m_blockManager; }
    CExtGroupBitmap* InodeManager() { return &m_inodeManager; }
    CExtJournal* Journal() const { return m_journal; }
    void SetTotalBlocks(uint64_t count);
    uint64_t GetReservedBlocks() const;
    void SetReservedBlocks(uint64_t count);
    uint16_t ReservedGdtBlocks() const { return m_sb ? ExtGet<uint16_t>(m_sb, EXT_SB_RESERVED_GDT) : 0; }

    // --- online grow -----------------------------------------------------------------------------
    // The new total with a last group too small for its metadata dropped.
    api::status_t AdjustGrowSize(uint64_t newBlocks, uint64_t* adjusted);
    // Total, free, reserved and inode counts of the new size, with the geometry.
    api::status_t ApplyNewSize(uint64_t newBlocks);
    // Group and descriptor-block counts of the total; the table keeps what it had.
    api::status_t UpdateGeometry();
    // Descriptors, bitmaps and inode tables of the groups from firstNew on,
    // then every group's free count from the grow bitmap.
    api::status_t InitNewGroups(uint64_t firstNew, CExtGrowBitmapHolder* holder);
    // Every group's free count and the volume's from the grow bitmap.
    api::status_t CountGrowBitmap(CExtGrowBitmapHolder* holder);
    // Both bitmap managers over the new size.
    api::status_t ReloadBitmaps();
    api::status_t RefreshResizeInode();
    // Inode 7: its double-indirect block lists the reserved descriptor
    // blocks, each of them its copies in the backup groups.
    api::status_t BuildResizeInode(bool create);
    // Superblock and descriptor-table copies into the backup groups from
    // firstGroup on (the kernel reads them when it updates the backups).
    api::status_t WriteGroupBackups(uint64_t firstGroup);
    // Blocks at the start of a group taken by its superblock and descriptor copies.
    uint64_t GroupOverhead(uint64_t group) const;
    // Blocks of a group (the last one may be short).
    uint64_t GroupBlocks(uint64_t group);
    // Undoes a grow that failed: the superblock and the descriptor table saved
    // before it come back, the managers start again from them, and the blocks
    // the grow dirtied in the cache are dropped (the cache was clean before).
    api::status_t RestoreAfterGrow(const uint8_t* savedSb, const uint8_t* savedDesc, uint64_t savedDescBytes);
    const uint8_t* DescriptorTable() const { return m_desc; }
    uint64_t DescriptorTableBytes() const { return m_descBufferBytes; }
    // Closes and frees the journal object (before the inode cache goes).
    void CloseJournal();
    // After another writer changed the disk: the journal closes and every
    // cached inode goes unwritten (whoever held one has let go of it).
    void ForgetInodes();

private:
    api::status_t InitJournal(uint64_t* info, bool replayAllowed);
    // Descriptor and superblock checksums as read; false on the first that differs.
    bool VerifyChecksums();
    void DumpParameters();

    uint8_t* m_sb = nullptr;
    uint8_t* m_desc = nullptr;
    uint64_t m_descBufferBytes = 0;
    uint32_t m_clusterShift = 0;
    uint64_t m_descBlocks = 0;
    uint32_t m_descPerBlock = 0;
    uint32_t m_descSize = 32;
    uint32_t m_descStride = 32;
    uint32_t m_blocksPerGroup = 0;
    uint64_t m_groupCount = 0;
    uint64_t m_groupCount2 = 0;
    uint32_t m_csumSeed = 0;
    uint32_t m_itableBlocks = 0;
    uint8_t m_descDirty = 0;
    uint8_t m_initialised = 0;
    bool m_ext4 = false;
    CExtJournal* m_journal = nullptr;
    CExtGroupBitmap m_blockManager;
    CExtGroupBitmap m_inodeManager;
    uint64_t m_lastInode = 0;
    uint64_t m_allocGoal = 0;
};

} // namespace VORN::ExtFS2

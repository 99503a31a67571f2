// The superblock object of an APFS container: the container superblock, the
// newest checkpoint, the container object map, every volume's superblock,
// object map and file-system tree, and the space-manager bitmap. Always
// read-only; every structure is little-endian and read in place.
#pragma once
#include <cstdint>
#include "fslib/apfsbtree.h"
#include "fslib/unixsuperblock.h"

namespace VORN::apfs {

class CApfsBitmap;

// A volume whose file-system tree is encrypted.
inline constexpr api::status_t ERR_APFS_ENCRYPTED = api::status_t(0xA0001035);

inline constexpr uint32_t APFS_MAX_VOLUMES = 256;
inline constexpr uint32_t APFS_MAIN_SUPERBLOCK = 4096;
inline constexpr uint32_t APFS_MIN_BLOCK = 4096;
inline constexpr uint32_t APFS_MAX_BLOCK = 65536;
inline constexpr uint16_t APFS_OBJ_NX_SUPERBLOCK = 1;
inline constexpr uint16_t APFS_OBJ_CHECKPOINT_MAP = 0x0C;
inline constexpr uint16_t APFS_OBJ_FS = 0x0D;
inline constexpr uint16_t APFS_OBJ_SPACEMAN = 5;
inline constexpr uint32_t APFS_OMAP_ENCRYPTED = 4;

// nx_superblock_t offsets.
inline constexpr uint32_t NX_MAGIC = 32, NX_BLOCK_SIZE = 36, NX_BLOCK_COUNT = 40, NX_UUID = 72, NX_NEXT_XID = 96,
                          NX_XP_DESC_BLOCKS = 104, NX_XP_DESC_BASE = 112, NX_XP_DESC_NEXT = 128,
                          NX_XP_DESC_INDEX = 136, NX_OMAP_OID = 160, NX_MAX_FILE_SYSTEMS = 180, NX_FS_OID = 184;
// apfs_superblock_t offsets.
inline constexpr uint32_t APSB_MAGIC = 32, APSB_FS_INDEX = 36, APSB_INCOMPAT = 56, APSB_ALLOC_COUNT = 88,
                          APSB_OMAP_OID = 128, APSB_ROOT_TREE_OID = 136, APSB_EXTENTREF_TREE_OID = 144,
                          APSB_NUM_FILES = 184, APSB_NUM_DIRECTORIES = 192, APSB_NUM_SNAPSHOTS = 216,
                          APSB_VOLNAME = 704, APSB_VOLNAME_SIZE = 256;

class CApfsVolume {
public:
    // Reads the volume superblock at block address, checks it and opens its
    // object map and file-system tree.
    api::status_t Load(CApfsSuperBlock* container, uint64_t address);
    void Free();

    bool IsLoaded() const { return m_superBlock != nullptr; }
    const uint8_t* SuperBlock() const { return m_superBlock; }
    uint64_t Address() const { return m_address; }
    CApfsBPlusTree* ObjectMap() const { return m_omap; }
    CApfsBPlusTree* FsTree() const { return m_fsTree; }
    // The volume name (zero-terminated inside the superblock copy) and its length.
    const char* Name(uint64_t* length) const;
    uint64_t AllocCount() const;
    uint32_t IncompatibleFeatures() const;
    // Names compare and hash with case folded unless the volume says otherwise
    // (incompatible feature 0x1 clear).
    bool IsCaseSensitive() const { return !(IncompatibleFeatures() & 0x1); }

private:
    void Dump() const;

    CApfsSuperBlock* m_container = nullptr;
    uint64_t m_address = 0;
    uint8_t* m_superBlock = nullptr;
    CApfsBPlusTree* m_omap = nullptr;
    CApfsBPlusTree* m_fsTree = nullptr;
};

class CApfsSuperBlock : public CUnixSuperBlock {
public:
    CApfsSuperBlock(api::IMemoryManager* mm, api::ILog* log) : CUnixSuperBlock(mm, log) {}
    ~CApfsSuperBlock() override;

    api::status_t Init(api::IDeviceRWBlock* device, api::IStringManager* sm, api::ITime* time,
                       uint64_t options) override;
    void* GetRawSuperBlock() override { return m_checkpoint; }
    uint64_t GetFreeBlocks() override;
    uint64_t GetTotalBlocks() override;
    uint64_t GetTotalInodes() override;
    uint64_t GetFreeInodes() override { return ~0ull; }
    api::status_t AllocateInodeId(uint64_t* id) override;
    api::status_t GetInode(uint64_t id, bool create, CUnixInode** out) override;
    api::status_t DeleteInode(CUnixInode*) override { return api::ERR_WRITEPROTECTED; }
    api::status_t ReadVolumeBitmap(uint64_t firstByte, void* buffer, uint64_t count) override;
    api::status_t AllocateBlocks(uint64_t, uint64_t, uint64_t*, uint64_t*) override {
        return api::ERR_WRITEPROTECTED;
    }
    api::status_t FreeBlocks(uint64_t, uint64_t, bool) override { return api::ERR_WRITEPROTECTED; }
    // count blocks at block first past the block cache: from the device, or
    // a single block from the read-ahead window when it holds it.
    api::status_t ReadRawBlocks(uint64_t first, void* buffer, uint64_t count);
    // Metadata reads (nodes, volume superblocks, object-map headers): a read
    // inside one block is served from a read-ahead window of neighbouring
    // blocks, read in one device request. Longer reads go straight through.
    api::status_t ReadBytes(uint64_t offset, void* buffer, uint64_t length) override;
    // File and attribute bytes: always straight from the device.
    api::status_t ReadDataBytes(uint64_t offset, void* buffer, uint64_t length);
    // Device requests the read-ahead window made (for tests).
    uint64_t WindowReads() const { return m_windowReads; }

    bool IsInited() const { return m_inited != 0; }
    const uint8_t* MainSuperBlock() const { return m_main; }
    const uint8_t* CheckpointSuperBlock() const { return m_checkpoint; }
    const uint8_t* CheckpointMap() const { return m_checkpointMap; }
    uint64_t CheckpointMapBlock() const { return m_checkpointMapBlock; }
    uint64_t CheckpointBlock() const { return m_checkpointBlock; }
    uint16_t VolumeCount() const { return m_volumeCount; }
    CApfsVolume* Volume(uint32_t index) const { return index < m_volumeCount ? &m_volumes[index] : nullptr; }
    CApfsBPlusTree* ContainerObjectMap() const { return m_omap; }
    CApfsBitmap* Bitmap() const { return m_bitmap; }

private:
    api::status_t CheckNxsb(const uint8_t* nxsb, uint64_t block, bool main);
    void DumpNxsb(const uint8_t* nxsb);
    api::status_t FindCheckpoint();
    api::status_t LoadVolumes();
    void FreeVolumes();
    uint8_t* AllocBlock(uint32_t bytes);
    // Reads [start, start + bytes) into the window; false (window empty) on
    // a failure or more than the window holds.
    bool FillWindow(uint64_t start, uint64_t bytes);
    void DropWindow();

    uint8_t m_inited = 0;
    uint8_t* m_main = nullptr;
    uint8_t* m_checkpoint = nullptr;
    uint8_t* m_checkpointMap = nullptr;
    uint8_t* m_blockBuffers = nullptr; // m_checkpoint and m_checkpointMap, one block each, in either order
    uint32_t m_blockBufferBytes = 0;   // of m_checkpoint and m_checkpointMap
    uint16_t m_volumeCount = 0;
    uint32_t m_volumeCapacity = 0;
    CApfsVolume* m_volumes = nullptr;
    CApfsBPlusTree* m_omap = nullptr;
    CApfsBitmap* m_bitmap = nullptr;
    uint64_t m_checkpointMapBlock = 0;
    uint64_t m_checkpointBlock = 0;
    // The read-ahead window: device bytes [m_windowStart, m_windowStart + m_windowLength).
    uint8_t* m_window = nullptr;
    uint64_t m_windowStart = 0;
    uint64_t m_windowLength = 0; // 0: empty
    uint32_t m_windowBlocks = 0; // blocks the next window reads
    uint64_t m_windowReads = 0;
};

} // namespace VORN::apfs

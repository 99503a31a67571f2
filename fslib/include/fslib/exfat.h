// exFAT volumes (type bit 0x10): the boot regions, the mount, the FAT and its
// block cache, the allocation bitmap, the upcase table and the registry of
// open objects. One volume class holds the whole state; directories, files
// and entry sets are in exfatdir.h and exfatentry.h.
//
// The FAT block cache, the directories' block caches, the open-object
// registry and the name index are intrusive red-black trees (rbtree.h): no
// caller depends on a self-adjusting order.
#pragma once
#include <cstdint>
#include "api/byteorder.h"
#include "fslib/fsobject.h"
#include "fslib/rbtree.h"
#include "fslib/runlist.h"
#include "fslib/wndbitmap.h"

namespace VORN {

CFileSystem* CreateExFatFileSystem(api::IMemoryManager* mm, api::IStringManager* sm, api::ITime* time,
                                   api::ILog* log);

// --- boot sector (little-endian) ------------------------------------------------------------

inline constexpr uint32_t EXFAT_BS_NAME = 3;
inline constexpr uint32_t EXFAT_BS_PARTITION_OFFSET = 64; // u64 sectors
inline constexpr uint32_t EXFAT_BS_VOLUME_LENGTH = 72;    // u64 sectors
inline constexpr uint32_t EXFAT_BS_FAT_OFFSET = 80;
inline constexpr uint32_t EXFAT_BS_FAT_LENGTH = 84;
inline constexpr uint32_t EXFAT_BS_HEAP_OFFSET = 88;
inline constexpr uint32_t EXFAT_BS_CLUSTER_COUNT = 92;
inline constexpr uint32_t EXFAT_BS_ROOT_CLUSTER = 96;
inline constexpr uint32_t EXFAT_BS_SERIAL = 100;
inline constexpr uint32_t EXFAT_BS_REVISION = 104; // minor, major
inline constexpr uint32_t EXFAT_BS_FLAGS = 106;
inline constexpr uint32_t EXFAT_BS_SECTOR_SHIFT = 108;
inline constexpr uint32_t EXFAT_BS_CLUSTER_SHIFT = 109;
inline constexpr uint32_t EXFAT_BS_FATS = 110;
inline constexpr uint32_t EXFAT_BS_PERCENT = 112;
inline constexpr uint32_t EXFAT_BOOT_SECTORS = 12; // of one region

// Sector 9 of a boot region holds flash parameters when it starts with this
// GUID, {0A0C7E46-3399-4021-90C8-FA6D389C4BA2} in its on-disk byte order.
inline constexpr uint8_t EXFAT_FLASH_GUID[16] = {0x46, 0x7E, 0x0C, 0x0A, 0x99, 0x33, 0x21, 0x40,
                                                 0x90, 0xC8, 0xFA, 0x6D, 0x38, 0x9C, 0x4B, 0xA2};

// VolumeFlags (low byte).
inline constexpr uint8_t EXFAT_FLAG_ACTIVE_FAT = 0x1;
inline constexpr uint8_t EXFAT_FLAG_DIRTY = 0x2;

inline constexpr uint32_t EXFAT_FIRST_CLUSTER = 2;
inline constexpr uint32_t EXFAT_END_MARK = 0xFFFFFFFF;
inline constexpr uint32_t EXFAT_CHAIN_END = 0xFFFFFFF8; // this and above end a chain
inline constexpr uint32_t EXFAT_BAD_CLUSTER = 0xFFFFFFF7;
inline constexpr uint32_t EXFAT_MAX_DIR_BYTES = 0x10000000;
// Sector shift + cluster shift: 32 MiB clusters at most.
inline constexpr uint32_t EXFAT_MAX_CLUSTER_SHIFT = 25;

// Volume state flags.
inline constexpr uint64_t EXFAT_VF_MOUNTED = 0x1;
inline constexpr uint64_t EXFAT_VF_READONLY = 0x2;
inline constexpr uint64_t EXFAT_VF_QUIET = 0x8;
inline constexpr uint64_t EXFAT_VF_MAIN_VALID = 0x10;
inline constexpr uint64_t EXFAT_VF_BACKUP_VALID = 0x20;
inline constexpr uint64_t EXFAT_VF_BOOT_CHANGED = 0x40;
inline constexpr uint64_t EXFAT_VF_LOADING_BITMAP = 0x80;
inline constexpr uint64_t EXFAT_VF_NO_DISCARD = 0x200;
inline constexpr uint64_t EXFAT_VF_ID_WRAPPED = 0x800;
inline constexpr uint64_t EXFAT_VF_FORCED_RO = 0x1000;
inline constexpr uint64_t EXFAT_VF_FLUSHING = 0x2000;
inline constexpr uint64_t EXFAT_VF_TOO_SMALL = 0x4000; // the device is smaller than the volume
inline constexpr uint64_t EXFAT_VF_SIG_REPAIRED = 0x20000000;
inline constexpr uint64_t EXFAT_VF_DIRTY_ON_DISK = 0x80000000;

// Mount option: write metadata through at once.
inline constexpr uint64_t EXFAT_OPT_WRITE_THROUGH = 0x08000000;
// Init out-flag: two FATs.
inline constexpr uint64_t EXFAT_OUT_TEXFAT = 0x01000000;

inline uint16_t ExGet16(const uint8_t* p) { return api::GetLe16(p); }
inline uint32_t ExGet32(const uint8_t* p) { return api::GetLe32(p); }
inline uint64_t ExGet64(const uint8_t* p) { return api::GetLe64(p); }
inline void ExPut16(uint8_t* p, uint32_t v) { api::PutLe16(p, uint16_t(v)); }
inline void ExPut32(uint8_t* p, uint32_t v) { api::PutLe32(p, v); }
inline void ExPut64(uint8_t* p, uint64_t v) { api::PutLe64(p, v); }

// The boot checksum over length bytes of a region (bytes 0-63 folded in as
// the standard jump code and name give them; 106, 107 and 112 skipped).
uint32_t ExFatBootChecksum(const uint8_t* region, uint64_t length);
// The boot sector checks in their order; each refusal is logged (level 2).
bool IsExFatBootSector(const uint8_t* sector, api::ILog* log);
// Reads the 12 sectors of a region at firstSector into buffer and checks its
// checksum sector: OK, ERR_NOTRECOGNIZED or the read status.
api::status_t VerifyExFatBootRegion(api::IDeviceRWBlock* device, api::ILog* log, uint64_t firstSector,
                                    uint8_t* buffer, uint32_t sectorSize, uint32_t* checksum, uint32_t* eraseBlock);
// One piece of a stored upcase table into the flat table; false on a bad table.
bool DecompressUpcaseTable(const uint8_t* stored, uint64_t bytes, bool* pendingRun, uint16_t* table,
                           uint32_t* position, api::ILog* log);

// --- block cache ------------------------------------------------------------------------------

// One cached block; the FAT and every directory keep a tree of them.
struct ExFatBlock {
    RbNode node;
    uint64_t number;
    uint64_t offset; // on the device
    uint8_t* data;
    uint8_t dirty;
};
struct ExFatBlockCache {
    CRbTree tree;
    uint64_t count;
    uint64_t high;
    uint64_t hits;
    ExFatBlock* spare;
};
inline constexpr uint32_t EXFAT_BLOCK_NEW = 0x1;   // zero-filled, not read
inline constexpr uint32_t EXFAT_BLOCK_DIRTY = 0x2; // mark changed

// Membership of an open object in the volume's registries and lists.
struct ExFatRegNode {
    RbNode node;
    uint64_t key;
    CFSObject* object;
};
struct ExFatChangeLink {
    ExFatChangeLink* next;
    ExFatChangeLink* prev;
    CFSObject* object;
};

class CDirExFat;

class CFileSystemExFat : public CFileSystem {
public:
    CFileSystemExFat(api::IMemoryManager* mm, api::IStringManager* sm, api::ITime* time, api::ILog* log);
    virtual ~CFileSystemExFat();

    void Destroy() override { Delete(this); }
    api::status_t Init(api::IDeviceRWBlock** devices, uint32_t count, uint64_t options, uint64_t* outFlags) override;
    api::status_t ReInit(uint64_t options, uint64_t* outFlags) override;
    api::status_t Flush(uint32_t flag) override;
    api::status_t GetVolumeInfo(uint64_t* freeClusters, uint64_t* totalClusters, uint32_t* clusterSize, void* serial,
                                uint64_t serialSize, uint64_t* serialLength, uint8_t labelEncoding, void* label,
                                uint64_t labelSize, uint32_t* state, uint32_t* sectorSize) override;
    api::status_t SetVolumeInfo(const void* serial, uint64_t serialSize, uint8_t labelEncoding, const void* label,
                                uint32_t state) override;
    api::status_t IoControl(uint64_t code, const void* input, uint64_t inputSize, void* output, uint64_t outputSize,
                            uint64_t* returned) override;
    api::status_t OpenById(uint64_t* id, uint32_t followLink, uint16_t* mode, CFSObject** out) override;
    const char* GetFsName() override { return m_fatCount > 1 ? "TexFAT" : "exFAT"; }

    // --- boot region ---
    api::status_t ReadBoot();
    void ParseBoot(const uint8_t* boot);
    void SetGeometry();
    void ApplyEraseBlock();
    api::status_t MarkDirty();
    api::status_t WriteVolumeFlags();
    // Rewrites the boot fields kept in memory into both regions with their checksums.
    api::status_t RewriteBoot();
    api::status_t FlushAll(bool objects);

    // --- block cache and raw I/O ---
    api::status_t GetBlock(ExFatBlockCache* cache, uint64_t number, uint64_t deviceOffset, uint32_t mode,
                           ExFatBlock** out);
    void ReleaseBlock(ExFatBlockCache* cache, ExFatBlock* block);
    api::status_t WriteBlock(ExFatBlock* block);
    // Writes every changed block (keep: the blocks stay cached); answers the first failure,
    // whose block keeps its mark.
    api::status_t WriteCache(ExFatBlockCache* cache, bool keep);
    void DropCache(ExFatBlockCache* cache);
    api::status_t ReadWriteDevice(uint64_t offset, void* buffer, uint64_t length, bool write);
    api::status_t ZeroDevice(uint64_t offset, uint64_t length);
    api::status_t ReadWriteClusters(uint32_t cluster, uint32_t count, void* buffer, bool write);
    uint64_t ClusterOffset(uint32_t cluster) const {
        return m_heapBytes + (uint64_t(cluster - EXFAT_FIRST_CLUSTER) << m_clusterShift);
    }
    bool IsValidCluster(uint64_t c) const { return c >= EXFAT_FIRST_CLUSTER && c < uint64_t(m_clusterCount) + 2; }
    // Device offset of a byte of an object, or ~0 when the runs do not reach it.
    uint64_t MapOffset(const CRunList& runs, uint64_t offset, uint64_t* left) const;

    // --- FAT and chains ---
    api::status_t GetFat(uint32_t cluster, uint32_t* next, ExFatBlock** current);
    api::status_t SetFat(uint32_t cluster, uint32_t value, uint32_t* old);
    // count ~0: to the end mark. The walk is bounded by the cluster count.
    api::status_t LoadChain(uint32_t first, uint32_t count, CRunList* runs, uint32_t* loaded);
    api::status_t LoadStreamRuns(const uint8_t* stream, CRunList* runs);
    api::status_t CountChain(uint32_t first, uint32_t limit, uint32_t* count, uint32_t* last);
    api::status_t WriteChain(uint32_t from, uint32_t to, const CRunList& runs);
    api::status_t ReadWriteRuns(const CRunList& runs, uint64_t offset, uint64_t length, void* buffer, bool write,
                                uint64_t* done);
    api::status_t ZeroRuns(const CRunList& runs, uint64_t offset);

    // --- allocation ---
    api::status_t AllocateRun(uint32_t hint, uint32_t wanted, uint32_t* first, uint32_t* count, uint32_t flags);
    api::status_t AllocateClusters(uint32_t index, uint32_t hint, uint32_t count, CRunList* runs, uint32_t* first);
    api::status_t FreeRuns(CRunList* runs, uint32_t from, bool discard, ExFatBlockCache* dirCache);
    api::status_t FreeChain(const uint8_t* stream);
    void DiscardClusters(uint32_t first, uint32_t count);
    api::status_t FlushFatAndBitmap();
    IBitmap* GetBitmap() const { return m_bitmap; }

    // --- upcase ---
    api::status_t LoadUpcase(const uint8_t* entry, bool fallback);
    const uint16_t* GetUpcase() const { return m_upcase; }
    uint16_t Upcase(uint16_t c) const {
        if (c < 0x61) return c;
        if (c <= 0x7A) return uint16_t(c - 0x20);
        return m_upcase ? m_upcase[c] : c;
    }

    // --- registry of open objects ---
    uint32_t NextId32();
    void Register(ExFatRegNode* node, bool byId32);
    void Unregister(ExFatRegNode* node, bool byId32);
    CFSObject* FindById(uint64_t key, bool byId32) const;
    void AddChanged(ExFatChangeLink* link);
    static void RemoveChanged(ExFatChangeLink* link);

    // --- state ---
    bool IsReadOnly() const { return (m_flags & EXFAT_VF_READONLY) || (m_device && m_device->IsReadOnly()); }
    bool WriteThrough() const { return (m_options & EXFAT_OPT_WRITE_THROUGH) != 0; }
    bool IsQuiet() const { return (m_flags & EXFAT_VF_QUIET) != 0; }
    uint64_t GetFlags() const { return m_flags; }
    void SetFlags(uint64_t set, uint64_t clear) { m_flags = (m_flags & ~clear) | set; }
    void SetModified() { m_modified = 1; }
    uint32_t GetClusterShift() const { return m_clusterShift; }
    uint32_t GetClusterSize() const { return m_clusterSize; }
    uint32_t GetClusterCount() const { return m_clusterCount; }
    uint32_t GetBlockShift() const { return m_blockShift; }
    uint32_t GetBlockSize() const { return m_blockSize; }
    uint32_t GetRootCluster() const { return m_rootCluster; }
    uint32_t GetSectorShift() const { return m_sectorShift; }
    uint32_t GetHeapOffset() const { return m_heapOffset; }
    uint32_t GetFatOffset() const { return m_fatOffset; }
    uint32_t GetFatLength() const { return m_fatLength; }
    uint32_t GetSerial() const { return m_serial; }
    uint8_t GetVolumeFlagsByte() const { return m_volFlags; }
    void SetVolumeFlagsByte(uint8_t v) { m_volFlags = v; }
    uint8_t GetFatCount() const { return m_fatCount; }
    uint64_t GetVolumeBytes() const { return m_volumeBytes; }
    uint64_t GetHeapBytes() const { return m_heapBytes; }
    uint64_t GetMountTime() const { return m_mountTime; }
    uint8_t GetRevisionMajor() const { return m_revMajor; }
    uint8_t GetRevisionMinor() const { return m_revMinor; }
    uint8_t* GetClusterBuffer() const { return m_clusterBuffer; }
    uint16_t* GetNameBuffer() { return m_nameBuffer; }
    CDirExFat* GetRootDir() const { return reinterpret_cast<CDirExFat*>(m_root); }
    int32_t GetBias() const { return m_time ? m_time->GetTimeZoneBias() : 0; }
    uint64_t Now() const { return m_time ? m_time->GetTime() : 0; }
    uint32_t GetLabelOffset() const { return m_labelOffset; }
    void SetLabelOffset(uint32_t off) { m_labelOffset = off; }
    uint32_t GetBitmapFirst() const { return m_bitmapFirst[m_bitmapIndex]; }
    uint64_t GetBitmapLength() const { return m_bitmapLength[m_bitmapIndex]; }
    const uint8_t* GetUpcaseEntry() const { return m_upcaseEntry; }
    uint32_t GetEraseClusters() const { return m_eraseClusters; }
    // One unit of the root scan at mount.
    api::status_t ScanRootEntry(const uint8_t* entry, uint32_t offset);
    // Control codes (exfatctl.cpp).
    api::status_t OnGetVolumeBitmap(const void* in, uint64_t inSize, void* out, uint64_t outSize, uint64_t* ret);
    api::status_t OnGetVolumeInfo(void* out, uint64_t* ret);
    api::status_t OnObject(uint64_t code, CFSObject* object, const uint8_t* in, uint64_t inSize, uint8_t* out,
                           uint64_t outSize, uint64_t* ret);
    api::status_t OnTrimRange(const uint8_t* in, uint8_t* out, uint64_t* ret);
    api::status_t OnFsSieve(const uint8_t* in, uint64_t inSize, uint8_t* out, uint64_t outSize, uint64_t* ret);

protected:
    friend struct ExFatBitmapAccess;
    void Close();
    api::status_t ScanRoot();
    api::status_t LoadBitmap();

    uint64_t m_flags = 0;
    uint8_t m_modified = 0;
    uint64_t m_deviceBytes = 0;
    uint64_t m_partitionOffset = 0;
    uint64_t m_volumeBytes = 0;
    uint8_t m_sectorShift = 9;
    uint8_t m_spcShift = 0;
    uint8_t m_clusterShift = 9;
    uint8_t m_fatCount = 1;
    uint8_t m_percent = 0;
    uint8_t m_revMajor = 1;
    uint8_t m_revMinor = 0;
    uint8_t m_volFlags = 0;
    uint32_t m_sectorSize = 512;
    uint32_t m_clusterSize = 512;
    uint32_t m_fatOffset = 0;
    uint32_t m_fatLength = 0;
    uint32_t m_heapOffset = 0;
    uint32_t m_clusterCount = 0;
    uint32_t m_rootCluster = 0;
    uint32_t m_serial = 0;
    uint64_t m_fatBytes = 0;
    uint64_t m_heapBytes = 0;
    uint32_t m_blockSize = 512;
    uint32_t m_blockShift = 9;
    uint32_t m_eraseBytes = 0;
    uint32_t m_eraseBoot = 0;
    uint32_t m_eraseClusters = 0;
    uint32_t m_mainChecksum = 0;
    uint8_t m_boot[512] = {};
    ExFatBlockCache m_fatCache = {};
    uint8_t* m_clusterBuffer = nullptr;
    uint16_t* m_upcase = nullptr;
    // The on-disk bitmap when mounted; the checker puts the clusters it finds owned here.
    IBitmap* m_bitmap = nullptr;
    // The read failure a read-only mount kept its bitmap with (its unread
    // windows count as used); OK when read whole.
    api::status_t m_bitmapReadStatus = api::OK;
    CRunList m_bitmapRuns;
    uint32_t m_bitmapFirst[2] = {};
    uint64_t m_bitmapLength[2] = {};
    uint8_t m_bitmapFound[2] = {};
    uint32_t m_bitmapIndex = 0;
    uint64_t m_bitmapRequired = 0;
    uint8_t m_upcaseEntry[32] = {};
    uint8_t m_upcaseFound = 0;
    uint8_t m_labelFound = 0;
    uint16_t m_nameBuffer[256] = {};
    uint32_t m_labelOffset = 0xFFFFFFFF;
    uint64_t m_mountTime = 0;
    CRbTree m_byId64;
    CRbTree m_byId32;
    uint32_t m_idCounter = 0;
    ExFatChangeLink m_changed = {};
};

} // namespace VORN

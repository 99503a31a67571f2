// FAT12, FAT16 and FAT32 volumes (type bits 0x200, 0x4 and 0x8). One volume
// class holds the whole state; the three width classes differ only in the
// width operations (entry format, boot-sector fields, dirty mark). The width
// is chosen by the cluster count, never by the type text of the boot sector.
//
// The FAT is read and written in fragments of 150 sectors through a small
// LRU cache; a dirty fragment goes to every FAT copy, the first one first.
// Free space is answered from an in-memory bitmap built from the FAT at
// mount. Directory entries of open objects are written back at flush.
#pragma once
#include <cstdint>
#include "api/byteorder.h"
#include "api/message.h"
#include "fslib/fsobject.h"
#include "fslib/runlist.h"
#include "fslib/spbitmap.h"

namespace VORN {

CFileSystem* CreateFat12FileSystem(api::IMemoryManager* mm, api::IStringManager* sm, api::ITime* time,
                                   api::ILog* log);
CFileSystem* CreateFat16FileSystem(api::IMemoryManager* mm, api::IStringManager* sm, api::ITime* time,
                                   api::ILog* log);
CFileSystem* CreateFat32FileSystem(api::IMemoryManager* mm, api::IStringManager* sm, api::ITime* time,
                                   api::ILog* log);

// --- boot sector (little-endian) --------------------------------------------------------------

inline constexpr uint32_t FAT_BOOT_SIZE = 512;
inline constexpr uint32_t FAT_BS_JUMP = 0;
inline constexpr uint32_t FAT_BS_OEM = 3;
inline constexpr uint32_t FAT_BS_BYTES_PER_SECTOR = 11;  // u16
inline constexpr uint32_t FAT_BS_SECTORS_PER_CLUSTER = 13; // u8
inline constexpr uint32_t FAT_BS_RESERVED = 14;          // u16
inline constexpr uint32_t FAT_BS_FATS = 16;              // u8
inline constexpr uint32_t FAT_BS_ROOT_ENTRIES = 17;      // u16
inline constexpr uint32_t FAT_BS_TOTAL16 = 19;           // u16
inline constexpr uint32_t FAT_BS_MEDIA = 21;             // u8
inline constexpr uint32_t FAT_BS_FAT_SECTORS16 = 22;     // u16
inline constexpr uint32_t FAT_BS_SECTORS_PER_TRACK = 24; // u16
inline constexpr uint32_t FAT_BS_HEADS = 26;             // u16
inline constexpr uint32_t FAT_BS_HIDDEN = 28;            // u32
inline constexpr uint32_t FAT_BS_TOTAL32 = 32;           // u32
inline constexpr uint32_t FAT_BS_SIGNATURE = 510;        // u16 0xAA55
// FAT12/16 continuation.
inline constexpr uint32_t FAT16_BS_DRIVE = 36;
inline constexpr uint32_t FAT16_BS_EXT_SIGNATURE = 38;
inline constexpr uint32_t FAT16_BS_SERIAL = 39;
inline constexpr uint32_t FAT16_BS_LABEL = 43;
inline constexpr uint32_t FAT16_BS_TYPE = 54;
// FAT32 continuation.
inline constexpr uint32_t FAT32_BS_FAT_SECTORS = 36;     // u32
inline constexpr uint32_t FAT32_BS_EXT_FLAGS = 40;       // u16
inline constexpr uint32_t FAT32_BS_VERSION = 42;         // u16
inline constexpr uint32_t FAT32_BS_ROOT_CLUSTER = 44;    // u32
inline constexpr uint32_t FAT32_BS_FSINFO = 48;          // u16
inline constexpr uint32_t FAT32_BS_BACKUP = 50;          // u16
inline constexpr uint32_t FAT32_BS_DRIVE = 64;
inline constexpr uint32_t FAT32_BS_RESERVED1 = 65;
inline constexpr uint32_t FAT32_BS_EXT_SIGNATURE = 66;
inline constexpr uint32_t FAT32_BS_SERIAL = 67;
inline constexpr uint32_t FAT32_BS_LABEL = 71;
inline constexpr uint32_t FAT32_BS_TYPE = 82;
inline constexpr uint32_t FAT_LABEL_SIZE = 11;

// FSInfo sector (FAT32).
inline constexpr uint32_t FAT_FSINFO_FREE = 488;
inline constexpr uint32_t FAT_FSINFO_NEXT = 492;

// --- FAT entries ------------------------------------------------------------------------------

// Entry values after reading, in the common 28-bit form.
inline constexpr uint32_t FAT_ENTRY_MASK = 0x0FFFFFFF;
inline constexpr uint32_t FAT_RESERVED_FIRST = 0x0FFFFFF0;
inline constexpr uint32_t FAT_BAD_CLUSTER = 0x0FFFFFF7;
inline constexpr uint32_t FAT_END_OF_CHAIN = 0x0FFFFFFF; // what the volume writes
inline constexpr uint32_t FAT_FIRST_CLUSTER = 2;
// Highest cluster end a FAT32 volume may have.
inline constexpr uint32_t FAT32_MAX_CLUSTER_END = 0x0FFFFFF6;

// Width boundaries by cluster count (clusters, not the cluster end): below
// 4085 FAT12, below 65525 FAT16, the rest FAT32.
inline constexpr uint32_t FAT16_MIN_CLUSTERS = 4085;
inline constexpr uint32_t FAT32_MIN_CLUSTERS = 65525;

inline constexpr uint32_t FAT_SECTORS_PER_FRAGMENT = 150;
inline constexpr uint32_t FAT_FRAGMENT_CACHE_BYTES = 0x200000;
inline constexpr uint32_t FAT_COPY_BUFFER_BYTES = 0x200000;

// Mount option: use the boot copy already in the object (set by the resizers).
inline constexpr uint64_t FAT_MOUNT_KEEP_BOOT = 0x10000000;

// Volume flags.
inline constexpr uint64_t FAT_VOL_STRUCTURAL = 0x02; // a defragment or resize holds the volume
inline constexpr uint64_t FAT_VOL_KEEP_COPY_BUFFER = 0x04;
inline constexpr uint64_t FAT_VOL_DUMP = 0x08;
inline constexpr uint64_t FAT_VOL_NO_DISCARD = 0x10;
inline constexpr uint64_t FAT_VOL_DIRTY = 0x20;
inline constexpr uint64_t FAT_VOL_FOUND_DIRTY = 0x40;

// Dirty state of GetFatState and SetFatState.
inline constexpr uint32_t FAT_STATE_DIRTY = 1;
inline constexpr uint32_t FAT_STATE_CLEAN = 2;

// I/O statistics block (control code 19): 40 u64 counters.
inline constexpr uint32_t FAT_IOSTAT_WORDS = 40;
inline constexpr uint32_t FAT_IOSTAT_BYTES_READ = 2;
inline constexpr uint32_t FAT_IOSTAT_BYTES_WRITTEN = 3;
inline constexpr uint32_t FAT_IOSTAT_READS = 5;
inline constexpr uint32_t FAT_IOSTAT_WRITES = 7;
inline constexpr uint32_t FAT_IOSTAT_READS2 = 8;
inline constexpr uint32_t FAT_IOSTAT_WRITES2 = 9;

// Fills a sector buffer (at least 512 bytes) with an FSInfo sector.
void BuildFsInfo(uint8_t* sector, uint32_t freeClusters, uint32_t nextFree);

// Little-endian field access on byte buffers.
inline uint16_t FatGet16(const uint8_t* p) { return api::GetLe16(p); }
inline uint32_t FatGet32(const uint8_t* p) { return api::GetLe32(p); }
inline void FatPut16(uint8_t* p, uint32_t v) { api::PutLe16(p, uint16_t(v)); }
inline void FatPut32(uint8_t* p, uint32_t v) { api::PutLe32(p, v); }

class CFatDir;
struct FatGrowContext;
struct FatShrinkContext;

// One cached fragment of the first FAT.
struct FatFragment {
    FatFragment* next; // LRU list, most recent first
    FatFragment* prev;
    uint8_t* buffer;
    uint32_t number;
    uint32_t sectors;
    uint8_t dirty;
    // Sectors of the fragment changed by SetFatEntry, [dirtyFirst, dirtyEnd);
    // dirtyEnd 0 while dirty: the whole fragment.
    uint32_t dirtyFirst;
    uint32_t dirtyEnd;
};

// Membership of an open object in the volume's dirty-object list, or in a
// directory's list of open children waiting for their deletion.
struct FatDirtyLink {
    FatDirtyLink* next;
    FatDirtyLink* prev;
    CFSObject* owner;
};

// The object-information record of the directory code: the model's record
// and what a directory knows of the item's entries.
struct FatObjectInfo {
    FSObjectInfo info;
    uint32_t firstCluster;
    uint32_t index;      // the item's first entry (its first long entry when it has a long name)
    uint32_t entryCount; // long entries + 1
    uint8_t entry[32];   // the short entry as stored
};

// Copy callback of MoveRun/CopyClusters: (context, virtual cluster, source,
// destination, count, data); a non-zero answer stops the copy and is returned.
using FatCopyCallback = api::status_t (*)(void* context, uint32_t vcn, uint32_t source, uint32_t destination,
                                          uint32_t count, void* data);

class CFileSystemFat : public CFileSystem {
public:
    // --- the model's volume slots ---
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
    api::status_t GetParent(CFSObject* object, CDir** parent) override;

    // --- width operations ---
    virtual bool CheckBoot();
    virtual uint32_t GetRootCluster() { return 0; }
    virtual uint32_t GetEntryCluster(const uint8_t* entry) { return FatGet16(entry + 26); }
    virtual void SetEntryCluster(uint8_t* entry, uint32_t cluster) { FatPut16(entry + 26, cluster); }
    virtual uint32_t GetEntryEaHandle(const uint8_t* entry) { return FatGet16(entry + 20); }
    virtual void SetEntryEaHandle(uint8_t* entry, uint32_t handle) { FatPut16(entry + 20, handle); }
    virtual uint32_t GetFatSectors() { return FatGet16(m_boot + FAT_BS_FAT_SECTORS16); }
    virtual uint32_t GetEntryNibbles() = 0;
    // Entry index of a fragment buffer, normalised to 28 bits.
    virtual uint32_t ReadFatEntry(const uint8_t* buffer, uint32_t index) = 0;
    virtual uint32_t GetFatState() { return FAT_STATE_CLEAN; }
    virtual uint64_t GetTypeBit() = 0;
    virtual bool IsClusterCountValid() = 0;
    virtual uint32_t GetMinClusterCount() = 0;
    virtual uint8_t* GetSerialPtr() { return m_boot + FAT16_BS_SERIAL; }
    virtual uint8_t* GetLabelPtr() { return m_boot + FAT16_BS_LABEL; }
    virtual uint8_t GetDriveNumber() { return m_boot[FAT16_BS_DRIVE]; }
    virtual void WriteFatEntry(uint8_t* buffer, uint32_t index, uint32_t value) = 0;
    virtual bool SetFatState(uint32_t) { return false; }
    virtual api::status_t WriteBoot(bool reservedArea);
    virtual void SetRootCluster(uint32_t) {}
    // Sets the width's extended boot fields; false when they cannot hold the values.
    virtual bool FillExtendedBpb(uint8_t drive, uint32_t serial, const uint8_t* label, uint32_t fatSectors,
                                 uint32_t rootOrReserved) = 0;

    // --- control codes (the handlers run on the stored request) ---
    api::status_t OnGetFsType();
    api::status_t OnGetVolumeBitmap();
    api::status_t OnGetBytesPerVolume();
    api::status_t OnGetVolumeLcn2Lbo();
    api::status_t OnGetVolumeLbo2Lcn();
    api::status_t OnGetDirty();
    api::status_t OnSetDirty();
    api::status_t OnClearDirty();
    api::status_t OnGetIoStatistics();
    api::status_t OnGetVolumeInfo();
    api::status_t OnQueryFatExtend();
    api::status_t OnFsExtend(api::IMessage* sink, uint64_t verify, uint64_t newSize);
    api::status_t OnFsWipe();
    api::status_t OnQueryFsShrink();
    api::status_t OnFsShrink();
    api::status_t OnFsSieve();
    api::status_t OnGetBadClusters();
    api::status_t OnSetBadClusters();
    api::status_t OnTrimRange();
    api::status_t OnGetRetrievalPointers();
    api::status_t OnSetRetrievalPointers();
    api::status_t OnSetShortName();
    api::status_t OnGetSizes();
    api::status_t OnGetAttributes();

    // --- FAT fragment cache and entries ---
    api::status_t LoadFragment(uint32_t number, FatFragment** out);
    api::status_t WriteFragment(FatFragment* fragment);
    // The whole fragment is written at its next write.
    static void MarkFragmentDirty(FatFragment* fragment) {
        fragment->dirty = 1;
        fragment->dirtyEnd = 0;
    }
    api::status_t GetFatEntry(uint32_t cluster, uint32_t* value);
    api::status_t SetFatEntry(uint32_t cluster, uint32_t value, uint32_t* oldValue = nullptr);
    api::status_t ClearFat();
    // Every dirty fragment to every copy; answers the first failure.
    api::status_t WriteDirtyFragments();
    // The fragment holding entry 1, written at once (dirty-state changes).
    api::status_t WriteStateFragment();

    // --- sector and cluster I/O ---
    api::status_t ReadWriteSectors(uint64_t firstSector, uint32_t count, void* buffer, bool write);
    api::status_t ReadWriteClusters(uint32_t firstCluster, uint32_t count, void* buffer, bool write);
    uint64_t ClusterOffset(uint32_t cluster) const {
        return m_dataOffset + (uint64_t(cluster - FAT_FIRST_CLUSTER) << m_clusterShift);
    }
    bool IsValidCluster(uint32_t cluster) const { return cluster >= FAT_FIRST_CLUSTER && cluster < m_clusterEnd; }

    // --- chains ---
    api::status_t GetContiguousRun(uint32_t cluster, uint32_t* length, uint32_t* next);
    api::status_t FindLastCluster(uint32_t first, uint32_t* last);
    api::status_t ClusterAtIndex(uint32_t first, uint32_t n, uint32_t* count, uint32_t* cluster);
    api::status_t WalkChain(uint32_t count, uint32_t first, uint32_t* next, uint32_t* lastVisited);
    api::status_t LoadChainRuns(CRunList* runs, uint32_t first, uint32_t vcn, uint32_t atMost, uint32_t* cluster,
                                uint32_t* runLength);
    api::status_t LoadRunsFrom(CRunList* runs, uint32_t first, uint32_t vcn, uint32_t count);

    // --- allocation ---
    api::status_t AllocateRun(uint32_t hint, uint32_t count, uint32_t* first, uint32_t* length, bool exact);
    api::status_t AllocateChain(uint32_t appendAfter, uint32_t count, uint32_t* first, uint32_t* last);
    api::status_t FreeChain(uint32_t first, uint32_t keep, uint32_t* lastKept);
    void DiscardRun(uint32_t first, uint32_t count);
    api::status_t RunStart(uint32_t objectFirst, uint32_t vcn, CRunList* runs, uint32_t* predecessor, uint32_t* first);
    api::status_t MoveRun(uint32_t objectFirst, uint32_t vcn, uint32_t destination, uint32_t count, CRunList* runs,
                          void* context, FatCopyCallback callback, void* data, bool noCopy);
    api::status_t CopyClusters(uint32_t objectFirst, uint32_t vcn, uint32_t destination, uint32_t count,
                               CRunList* runs, void* context, FatCopyCallback callback, void* data, bool noCopy);
    // The steps of a move that a cut at any write leaves whole (the copy
    // comes first, through CopyClusters): the destination is linked to the
    // rest of the chain in every FAT copy, then the predecessor (vcn > 0)
    // points at it; each step is on the medium before the next. *old gets
    // the first old cluster, which the caller frees with FreeMovedRun once
    // the first cluster (vcn 0) is recorded wherever it is kept.
    api::status_t LinkMovedRun(uint32_t objectFirst, uint32_t vcn, uint32_t destination, uint32_t count,
                               CRunList* runs, uint32_t* old);
    api::status_t FreeMovedRun(uint32_t old, uint32_t count);
    // Every dirty FAT sector to every copy, then the device flushed.
    api::status_t WriteFatThrough();

    // --- file data ---
    api::status_t TransferFileData(CRunList* runs, uint32_t first, uint64_t offset, uint64_t length, void* buffer,
                                   bool write, uint64_t* done);

    // --- mount scan ---
    api::status_t ScanFat();

    // --- helpers ---
    void DumpParameters(const char* name);
    uint32_t NextObjectNumber();
    // The dirty-object list.
    void MarkDirty(FatDirtyLink* link);
    static void UnmarkDirty(FatDirtyLink* link);
    // Label entry of the root's in-memory entries, or null.
    uint8_t* FindLabelEntry();
    // Time-zone bias of the clock in minutes; 0 without a clock.
    int32_t GetBias();
    // Counts of the open-object kinds.
    void AddOpenDir(int32_t delta) { m_openDirs += uint32_t(delta); }
    void AddOpenFile(int32_t delta) { m_openFiles += uint32_t(delta); }
    void AddOpenEnum(int32_t delta) { m_openEnums += uint32_t(delta); }
    // Reads and writes of files: the second request counts of the statistics.
    void CountFileIo(bool write) { m_ioStats[write ? FAT_IOSTAT_WRITES2 : FAT_IOSTAT_READS2] += 1; }
    // CreateDir and CreateFile of the directories: calls, successes, failures.
    void CountCreate(bool ok) {
        ++m_createStats[0];
        ++m_createStats[ok ? 1 : 2];
    }
    const uint32_t* GetCreateStats() const { return m_createStats; }
    void CountIo(bool write, uint64_t bytes) {
        m_ioStats[write ? FAT_IOSTAT_BYTES_WRITTEN : FAT_IOSTAT_BYTES_READ] += bytes;
        m_ioStats[write ? FAT_IOSTAT_WRITES : FAT_IOSTAT_READS] += 1;
    }

    // --- state ---
    const uint8_t* GetBoot() const { return m_boot; }
    uint8_t* BootCopy() { return m_boot; }
    uint32_t GetBytesPerSector() const { return m_bytesPerSector; }
    uint32_t GetBytesPerCluster() const { return m_bytesPerCluster; }
    uint32_t GetSectorShift() const { return m_sectorShift; }
    uint32_t GetClusterShift() const { return m_clusterShift; }
    uint32_t GetClusterEnd() const { return m_clusterEnd; }
    uint32_t GetFirstDataSector() const { return m_firstDataSector; }
    uint32_t GetRootFirstSector() const { return m_rootFirstSector; }
    uint32_t GetRootSectors() const { return m_rootSectors; }
    uint32_t GetEntriesPerCluster() const { return m_entriesPerCluster; }
    // Entries of the FAT held by one fragment of the cache.
    uint32_t GetEntriesPerFragment() const { return m_entriesPerFragment; }
    uint32_t GetReservedSectors() const { return FatGet16(m_boot + FAT_BS_RESERVED); }
    uint32_t GetFatCount() const { return m_boot[FAT_BS_FATS]; }
    uint32_t GetTotalSectors() const {
        const uint32_t t16 = FatGet16(m_boot + FAT_BS_TOTAL16);
        return t16 ? t16 : FatGet32(m_boot + FAT_BS_TOTAL32);
    }
    uint32_t GetAllocHint() const { return m_allocHint; }
    void SetAllocHint(uint32_t hint) { m_allocHint = hint; }
    uint64_t GetFreeClusters() const { return m_bitmap ? m_bitmap->GetFreeCount() : 0; }
    CSpBitmap* GetBitmap() const { return m_bitmap; }
    uint64_t GetVolumeFlags() const { return m_volumeFlags; }
    void SetVolumeFlags(uint64_t set, uint64_t clear) { m_volumeFlags = (m_volumeFlags & ~clear) | set; }
    uint8_t* GetClusterBuffer() const { return m_clusterBuffer; }
    FatObjectInfo* GetScratchInfo() { return &m_scratch; }
    uint64_t GetDataOffset() const { return m_dataOffset; }
    bool IsMounted() const { return m_mounted != 0; }
    void SetModified() { m_modified = 1; }
    bool IsModified() const { return m_modified != 0; }
    const uint64_t* GetIoStats() const { return m_ioStats; }
    uint32_t GetOpenDirs() const { return m_openDirs; }
    uint32_t GetOpenFiles() const { return m_openFiles; }
    uint32_t GetOpenEnums() const { return m_openEnums; }
    CFatDir* GetRootDir() const { return reinterpret_cast<CFatDir*>(m_root); }
    // Bitmap change callback: called before every change of the allocation bitmap.
    void SetBitmapChangeCallback(BitmapChangeFn fn, void* context) {
        m_changeFn = fn;
        m_changeContext = context;
    }
    // Marks clusters in the allocation bitmap (after the change callback).
    void MarkClusters(uint32_t first, uint32_t count, bool used);

    // --- grow ---
    // Makes this unmounted object the target of a grow or shrink over device:
    // the boot sector read from the disk with the layout given, the geometry,
    // an empty FAT held wholly in memory (written by Flush), an empty
    // allocation bitmap. Nothing is written. The target never discards.
    api::status_t BuildTargetVolume(api::IDeviceRWBlock* device, uint8_t drive, uint32_t serial,
                                    const uint8_t* label, uint32_t totalSectors, uint32_t sectorsPerCluster,
                                    uint32_t fatSectors, uint32_t fats, uint32_t rootSectors,
                                    uint32_t reservedSectors);

    // --- shrink (codes 33 and 34) ---
    // The smallest size in bytes the volume can take; input: optional u64
    // flags (0x01 only the free tail, 0x10 FAT32 stays FAT32).
    api::status_t OnQueryFsShrink(const void* input, uint64_t inputSize, uint64_t* answer);
    // Input (optional, 24 bytes): message sink at 0, new size in bytes at
    // 16; without it the free tail is cut off. The object may be rebuilt.
    api::status_t OnFsShrink(const void* input, uint64_t inputSize);

protected:
    friend struct FatGrowContext;
    CFileSystemFat(api::IMemoryManager* mm, api::IStringManager* sm, api::ITime* time, api::ILog* log);
    // The common destruction body.
    // Virtual: the width classes derive from it, and a volume rebuilt in
    // place is ended through this class.
    virtual ~CFileSystemFat();

    // Closes every open object below the root (files first), then the root.
    void CloseAllFat();
    // The checks every width makes; each refusal is logged.
    bool CheckCommonBoot();
    void FreeFragments();
    void FreeFragment(FatFragment* fragment);
    api::status_t MountFromBoot();
    // Label bytes in the caller's encoding, trailing spaces removed.
    api::status_t LabelToText(const uint8_t* raw, uint8_t encoding, void* label, uint64_t labelSize);
    const char* WidthName() { return GetFsName(); }
    // Frees a partly linked chain after a failed allocation.
    void UndoChain(uint32_t first);
    // Parts of the wipe and the sieve.
    struct WipeContext;
    api::status_t WipeFreeClusters(WipeContext* wipe);
    api::status_t WipeDirectory(WipeContext* wipe, CFatDir* dir, uint32_t depth);
    api::status_t WipeFileTail(WipeContext* wipe, const uint8_t* entry);
    api::status_t SieveWithFiles(uint32_t runLength, uint64_t* changed);

    uint8_t m_modified = 0;
    // Fragment cache.
    FatFragment* m_fragHead = nullptr;
    FatFragment* m_fragTail = nullptr;
    uint32_t m_fragCached = 0;
    uint32_t m_fragMax = 0;
    uint32_t m_sectorsPerFragment = 0;
    uint32_t m_entriesPerFragment = 0;
    uint32_t m_fragmentCount = 0;
    uint8_t* m_clusterBuffer = nullptr;
    // Geometry.
    uint32_t m_bytesPerSector = 0;
    uint32_t m_bytesPerCluster = 0;
    uint32_t m_sectorShift = 0;
    uint32_t m_clusterShift = 0;
    uint32_t m_spcShift = 0;
    uint32_t m_firstDataSector = 0;
    uint64_t m_volumeFlags = 0;
    uint32_t m_entriesPerCluster = 0;
    uint8_t m_boot[FAT_BOOT_SIZE] = {};
    uint32_t m_clusterEnd = 0;
    uint32_t m_rootFirstSector = 0;
    uint32_t m_rootSectors = 0;
    uint32_t m_allocHint = 0;
    CSpBitmap* m_bitmap = nullptr;
    BitmapChangeFn m_changeFn = nullptr;
    void* m_changeContext = nullptr;
    uint8_t* m_copyBuffer = nullptr;
    uint32_t m_copyBufferClusters = 0;
    FatObjectInfo m_scratch = {};
    uint8_t m_mounted = 0;
    uint32_t m_nextObject = 1;
    FatDirtyLink m_dirtyObjects = {};
    uint64_t m_dataOffset = 0;
    // The control request in progress.
    struct ControlRequest {
        const void* input;
        uint64_t inputSize;
        void* output;
        uint64_t outputSize;
        uint64_t* returned;
        CFSObject* object; // codes that name an open object
    };
    ControlRequest m_ctl = {};
    uint32_t m_openDirs = 0;
    uint32_t m_openFiles = 0;
    uint32_t m_openEnums = 0;
    uint64_t m_ioStats[FAT_IOSTAT_WORDS] = {};
    uint32_t m_createStats[3] = {};

private:
    // Steps of the shrink.
    uint32_t ShrinkTailEnd();
    api::status_t ShrinkAndReopen(api::IMessage* sink, uint64_t size);
    api::status_t ShrinkByMoving(FatShrinkContext* ctx, uint64_t size);
    api::status_t PlanSmallerType(FatShrinkContext* ctx);
    api::status_t MoveRootBelowLimit(FatShrinkContext* ctx);
    api::status_t MoveTreeBelowLimit(FatShrinkContext* ctx, CFatDir* dir, uint32_t pathAt);
    api::status_t MoveChainBelowLimit(FatShrinkContext* ctx, uint32_t first, CRunList* runs, bool drop,
                                      uint32_t* newFirst);
    api::status_t AppendShrinkPath(FatShrinkContext* ctx, uint32_t at, const char* text, uint32_t* end);
    api::status_t ShrinkItemName(FatShrinkContext* ctx);
    api::status_t RebuildAsSmallerType(FatShrinkContext* ctx);
    api::status_t CopyRootToFixedRegion(FatShrinkContext* ctx, uint32_t rootSectors);
    api::status_t CopyFatToTarget(FatShrinkContext* ctx);
};

class CFileSystemFat12 final : public CFileSystemFat {
public:
    CFileSystemFat12(api::IMemoryManager* mm, api::IStringManager* sm, api::ITime* time, api::ILog* log)
        : CFileSystemFat(mm, sm, time, log) {}
    ~CFileSystemFat12() override = default;
    void Destroy() override { Delete(this); }
    const char* GetFsName() override { return "FAT12"; }
    uint32_t GetEntryNibbles() override { return 3; }
    uint32_t ReadFatEntry(const uint8_t* buffer, uint32_t index) override;
    uint64_t GetTypeBit() override { return FS_TYPE_FAT12; }
    bool IsClusterCountValid() override;
    uint32_t GetMinClusterCount() override { return 2; }
    void WriteFatEntry(uint8_t* buffer, uint32_t index, uint32_t value) override;
    bool FillExtendedBpb(uint8_t drive, uint32_t serial, const uint8_t* label, uint32_t fatSectors,
                         uint32_t rootSectors) override;
};

class CFileSystemFat16 final : public CFileSystemFat {
public:
    CFileSystemFat16(api::IMemoryManager* mm, api::IStringManager* sm, api::ITime* time, api::ILog* log)
        : CFileSystemFat(mm, sm, time, log) {}
    ~CFileSystemFat16() override = default;
    void Destroy() override { Delete(this); }
    const char* GetFsName() override { return "FAT16"; }
    uint32_t GetEntryNibbles() override { return 4; }
    uint32_t ReadFatEntry(const uint8_t* buffer, uint32_t index) override;
    uint32_t GetFatState() override;
    uint64_t GetTypeBit() override { return FS_TYPE_FAT16; }
    bool IsClusterCountValid() override;
    uint32_t GetMinClusterCount() override { return FAT16_MIN_CLUSTERS; }
    void WriteFatEntry(uint8_t* buffer, uint32_t index, uint32_t value) override;
    bool SetFatState(uint32_t state) override;
    bool FillExtendedBpb(uint8_t drive, uint32_t serial, const uint8_t* label, uint32_t fatSectors,
                         uint32_t rootSectors) override;
};

class CFileSystemFat32 final : public CFileSystemFat {
public:
    CFileSystemFat32(api::IMemoryManager* mm, api::IStringManager* sm, api::ITime* time, api::ILog* log)
        : CFileSystemFat(mm, sm, time, log) {}
    // Writes the FSInfo sector when the volume was changed, then the common body.
    ~CFileSystemFat32() override;
    void Destroy() override { Delete(this); }
    const char* GetFsName() override { return "FAT32"; }
    bool CheckBoot() override;
    uint32_t GetRootCluster() override { return FatGet32(m_boot + FAT32_BS_ROOT_CLUSTER); }
    uint32_t GetEntryCluster(const uint8_t* entry) override {
        return uint32_t(FatGet16(entry + 20)) << 16 | FatGet16(entry + 26);
    }
    void SetEntryCluster(uint8_t* entry, uint32_t cluster) override {
        FatPut16(entry + 26, cluster);
        FatPut16(entry + 20, cluster >> 16);
    }
    uint32_t GetEntryEaHandle(const uint8_t*) override { return 0xFFFFFFFF; }
    void SetEntryEaHandle(uint8_t*, uint32_t) override {}
    uint32_t GetFatSectors() override { return FatGet32(m_boot + FAT32_BS_FAT_SECTORS); }
    uint32_t GetEntryNibbles() override { return 8; }
    uint32_t ReadFatEntry(const uint8_t* buffer, uint32_t index) override;
    uint32_t GetFatState() override;
    uint64_t GetTypeBit() override { return FS_TYPE_FAT32; }
    bool IsClusterCountValid() override;
    uint32_t GetMinClusterCount() override { return FAT32_MIN_CLUSTERS; }
    uint8_t* GetSerialPtr() override { return m_boot + FAT32_BS_SERIAL; }
    uint8_t* GetLabelPtr() override { return m_boot + FAT32_BS_LABEL; }
    uint8_t GetDriveNumber() override { return m_boot[FAT32_BS_DRIVE]; }
    void WriteFatEntry(uint8_t* buffer, uint32_t index, uint32_t value) override;
    bool SetFatState(uint32_t state) override;
    api::status_t WriteBoot(bool reservedArea) override;
    void SetRootCluster(uint32_t cluster) override { FatPut32(m_boot + FAT32_BS_ROOT_CLUSTER, cluster); }
    bool FillExtendedBpb(uint8_t drive, uint32_t serial, const uint8_t* label, uint32_t fatSectors,
                         uint32_t reservedSectors) override;

private:
    void WriteFsInfoAtUnmount();
};

} // namespace VORN

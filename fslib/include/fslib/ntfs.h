// NTFS volumes (type bit 0x2): the boot sector and the geometry it gives, and
// the volume object whose virtual hooks every record and byte of the volume
// goes through. Derived volumes (checker, formatter, defragmenters) change the
// behaviour only by overriding the hooks from UpdateBootFields to OnBadRecord.
#pragma once
#include <cstdint>
#include "api/byteorder.h"
#include "api/message.h"
#include "fslib/bitmap.h"
#include "fslib/fsobject.h"
#include "fslib/maintenance.h"
#include "fslib/rbtree.h"

namespace VORN {

// Little-endian fields of the on-disk structures.
inline uint16_t NtfsGet16(const uint8_t* p) { return api::GetLe16(p); }
inline uint32_t NtfsGet32(const uint8_t* p) { return api::GetLe32(p); }
inline uint64_t NtfsGet64(const uint8_t* p) { return api::GetLe64(p); }
inline void NtfsPut16(uint8_t* p, uint16_t v) { api::PutLe16(p, v); }
inline void NtfsPut32(uint8_t* p, uint32_t v) { api::PutLe32(p, v); }
inline void NtfsPut64(uint8_t* p, uint64_t v) { api::PutLe64(p, v); }

// --- boot sector (512 bytes, little-endian) ---

inline constexpr uint32_t NTFS_BOOT_SIZE = 512;
inline constexpr uint32_t NTFS_BOOT_OEM = 0x03;            // "NTFS    " or "BCFS    "
inline constexpr uint32_t NTFS_BOOT_BYTES_PER_SECTOR = 0x0B; // u16
inline constexpr uint32_t NTFS_BOOT_SECTORS_PER_CLUSTER = 0x0D;
inline constexpr uint32_t NTFS_BOOT_TOTAL_SECTORS = 0x28;  // u64, without the backup sector
inline constexpr uint32_t NTFS_BOOT_MFT_LCN = 0x30;        // u64
inline constexpr uint32_t NTFS_BOOT_MFTMIRR_LCN = 0x38;    // u64
inline constexpr uint32_t NTFS_BOOT_RECORD_SIZE = 0x40;    // s8: > 0 clusters, < 0 -n means 2^n bytes
inline constexpr uint32_t NTFS_BOOT_INDEX_SIZE = 0x44;     // s8, same encoding
inline constexpr uint32_t NTFS_BOOT_SERIAL = 0x48;         // u64
inline constexpr uint32_t NTFS_BOOT_CHECKSUM = 0x50;       // u32 sum of the words at 0x00..0x4F
inline constexpr uint32_t NTFS_BOOT_MAGIC = 0x1FE;         // 0x55 0xAA

// Wrapping sum of the twenty 32-bit words at the start of a boot sector.
uint32_t NtfsBootChecksum(const uint8_t* boot);
// True when the sector holds an NTFS boot sector; the W line of the first
// failed test otherwise. deviceSize (bytes) only feeds a warning.
bool NtfsCheckBoot(const uint8_t* boot, const uint64_t* deviceSize, api::ILog* log);
// The I-level dump of a boot sector (nothing without a log).
void NtfsDumpBoot(uint64_t sectorIndex, uint64_t deviceSectors, uint32_t deviceSectorSize, const uint8_t* boot,
                  api::IDeviceRWBlock* device, api::ILog* log);
// Base-2 logarithm of a power of two between 1 and 2^25; 9 for anything else.
uint8_t NtfsShiftOf(uint64_t size);

// --- state flags of the volume ---

inline constexpr uint32_t NTFS_STATE_MOUNTED = 0x1;
inline constexpr uint32_t NTFS_STATE_LOGFILE_RECOVERY = 0x8;
inline constexpr uint32_t NTFS_STATE_BITMAP_LOADED = 0x400;
inline constexpr uint32_t NTFS_STATE_DROP_WRITES = 0x800;
inline constexpr uint32_t NTFS_STATE_MIRROR_STALE = 0x1000;
inline constexpr uint32_t NTFS_STATE_READONLY = 0x200000;
inline constexpr uint32_t NTFS_STATE_LOG_PENDING = 0x4000000;
inline constexpr uint32_t NTFS_STATE_DISCARDS_OFF = 0x8000;
inline constexpr uint32_t NTFS_STATE_DIRTY_ON_DISK = 0x400000;
inline constexpr uint32_t NTFS_STATE_QUIET_CLOSE = 0x1000000;
// Mount option: sparse attributes get compression unit 0.
inline constexpr uint64_t NTFS_MOUNT_SPARSE_UNIT0 = 0x20;
// Mount option: LZNT1 frames are compressed with the exhaustive match finder.
inline constexpr uint64_t NTFS_MOUNT_EXHAUSTIVE_LZNT1 = 0x8;
// Journal state word: the own journal is active.
inline constexpr uint64_t NTFS_JOURNAL_ACTIVE = 0x10000000;

// Mount flags read by the volume.
inline constexpr uint64_t NTFS_MOUNT_REFUSED = 0x8000000;
inline constexpr uint64_t NTFS_MOUNT_RECOGNIZE_ONLY = 0x40000000;

// Record I/O modes of ReadWrite and ReadWriteRecord.
inline constexpr uint32_t NTFS_IO_READ = 0;
inline constexpr uint32_t NTFS_IO_WRITE = 1;

class CFileRecord;
class CAttribute;
class CWndBitmap;
class CRunList;
class JnlNtfs;
class CNtfsSecure;
class CNtfsObjId;
class CNtfsReparse;

// Link of a circular list of file records (an unlinked link points to itself).
// Code 32 (wipe) input, used when at least 24 bytes long: u64 message sink
// (api::IMessage*, in-process callers only), u8 options NTFS_WIPE_*, u64 at
// offset 16 a fill callback (NtfsWipeFill, in-process callers only) that
// fills the buffer before each write; null writes zeros.
inline constexpr uint8_t NTFS_WIPE_TAILS = FS_WIPE_TAILS;
inline constexpr uint8_t NTFS_WIPE_FREE = FS_WIPE_FREE;
inline constexpr uint8_t NTFS_WIPE_DOS_NAMES = 0x4;
using NtfsWipeFill = FsWipeFill;
// The wipe's callback behind the fill callbacks that take a context (a
// pointer to the NtfsWipeFill).
inline void NtfsCallWipeFill(void* context, uint8_t* buffer, uint64_t bytes) {
    (*static_cast<NtfsWipeFill*>(context))(buffer, bytes);
}

// Code 32 output (when at least 48 bytes long).
struct FsWipeStats {
    uint64_t slackRecords;     // records (base or subrecord) whose slack was overwritten
    uint64_t unusedAttributes; // non-resident attributes overwritten beyond their valid data
    uint64_t indexBlocks;      // index blocks whose spare tail was overwritten
    uint64_t freeClusters;     // free clusters when the wipe started
    uint64_t namesExamined;    // files whose names were examined for a DOS name
    uint64_t namesRemoved;     // files whose DOS name was removed
};
static_assert(sizeof(FsWipeStats) == 48);

struct NtfsListLink {
    NtfsListLink* next = this;
    NtfsListLink* prev = this;
    bool IsLinked() const { return next != this; }
    void Unlink() {
        next->prev = prev;
        prev->next = next;
        next = prev = this;
    }
    void InsertAfter(NtfsListLink* at) {
        next = at->next;
        prev = at;
        at->next->prev = this;
        at->next = this;
    }
};

// The volume's one-frame cache of compressed attributes and the two frame
// buffers every attribute shares (grown to the frame size, never shrunk).
struct NtfsFrameCache {
    uint64_t key = 0;                 // record number, sequence number << 32
    uint32_t frame = 0xFFFFFFFF;      // all ones: invalid
    uint32_t allocated = 0;           // clusters of the cached frame
    uint8_t compressed = 0;
    uint8_t* compressedBuffer = nullptr;
    uint32_t compressedSize = 0;
    uint8_t* frameBuffer = nullptr;   // the decompressed frame
    uint32_t frameSize = 0;
};

class CFileSystemNtfs : public CFileSystem {
public:
    CFileSystemNtfs(api::IMemoryManager* mm, api::IStringManager* sm, api::ITime* time, api::ILog* log);
    // Virtual: the formatter, the checker and the defragmenters derive from the volume.
    virtual ~CFileSystemNtfs();

    // --- the slots of every volume (0-9) ---
    void Destroy() override;
    // Keeps the devices and mounts through ReInit; ERR_NOTRECOGNIZED tells the
    // mount loop to try the next type.
    api::status_t Init(api::IDeviceRWBlock** devices, uint32_t count, uint64_t options, uint64_t* outFlags) override;
    // Reads the geometry. The system files are not loaded yet: an NTFS volume
    // answers ERR_NOTSUPPORTED after its boot sector was accepted.
    api::status_t ReInit(uint64_t options, uint64_t* outFlags) override;
    api::status_t Flush(uint32_t flag) override;
    api::status_t GetVolumeInfo(uint64_t* freeClusters, uint64_t* totalClusters, uint32_t* clusterSize, void* serial,
                                uint64_t serialSize, uint64_t* serialLength, uint8_t labelEncoding, void* label,
                                uint64_t labelSize, uint32_t* state, uint32_t* sectorSize) override;
    // Only the serial number can be changed so far.
    api::status_t SetVolumeInfo(const void* serial, uint64_t serialSize, uint8_t labelEncoding, const void* label,
                                uint32_t state) override;
    api::status_t IoControl(uint64_t code, const void* input, uint64_t inputSize, void* output, uint64_t outputSize,
                            uint64_t* returned) override;
    api::status_t OpenById(uint64_t* id, uint32_t followLink, uint16_t* mode, CFSObject** out) override;
    const char* GetFsName() override;

    // --- the hooks (10-18) ---
    // Puts the volume's total sectors, $MFT and $MFTMirr clusters into a boot
    // image; true when a field changed.
    virtual bool UpdateBootFields(uint8_t* boot);
    virtual api::status_t GrowMft(uint32_t records);
    virtual api::status_t AllocateClusters(uint32_t hint, uint32_t wanted, uint32_t* first, uint32_t* obtained,
                                           int32_t mode);
    virtual api::status_t AllocateRecord(uint32_t* number, uint8_t forMft, const uint32_t* limit);
    virtual void FreeRecord(uint32_t number);
    virtual void MarkRecordUsed(uint32_t number);
    // Byte I/O at a volume offset; mode NTFS_IO_READ or NTFS_IO_WRITE.
    virtual api::status_t ReadWrite(const uint64_t* offset, uint64_t length, void* buffer, uint32_t mode);
    // One whole MFT record; torn (read only, may be null) asks for a rewrite.
    virtual api::status_t ReadWriteRecord(uint32_t number, uint8_t* buffer, uint32_t mode, uint8_t* torn);
    // Event hook of the record paths and the checker: 0 for every operation.
    virtual api::status_t OnBadRecord(uint32_t operation, uint64_t a1, uint64_t a2, uint64_t a3, uint64_t a4,
                                      uint64_t a5);

    // --- boot sector and geometry ---
    // Reads and checks the boot sector and sets the geometry. backupUsed (may
    // be null) allows the backup sector at the device's end and reports its
    // use; copy (512 bytes, may be null) receives the accepted sector and
    // allows the volume size to be cut to the device.
    api::status_t CheckVolumeSize(uint8_t* backupUsed, uint8_t* copy);
    // Rewrites the boot sector and its backup when a field or the checksum is stale.
    api::status_t UpdateBootSector();
    // Where the backup boot sector goes: the start of the device's last sector.
    uint64_t BackupBootOffset() const;
    // Stores a new serial number in both boot sectors (the checksum follows
    // with the next UpdateBootSector).
    api::status_t SetSerialNumber(const void* serial, uint64_t serialSize);

    uint64_t GetVolumeSize() const { return m_volumeSize; }
    uint64_t GetDeviceSize() const { return m_deviceSize; }
    uint32_t GetBytesPerSector() const { return m_bytesPerSector; }
    uint8_t GetSectorShift() const { return m_sectorShift; }
    uint32_t GetClusterSize() const { return m_clusterSize; }
    uint8_t GetClusterShift() const { return m_clusterShift; }
    uint32_t GetClusterMask() const { return m_clusterMask; }
    uint32_t GetRecordSize() const { return m_recordSize; }
    uint8_t GetRecordShift() const { return m_recordShift; }
    uint32_t GetClustersPerRecord() const { return m_clustersPerRecord; }
    uint32_t GetIndexBlockSize() const { return m_indexBlockSize; }
    uint32_t GetSmallBlockSize() const { return m_smallBlockSize; }
    uint8_t GetSmallBlockShift() const { return m_smallBlockShift; }
    uint32_t GetMftLcn() const { return m_mftLcn; }
    uint32_t GetMftMirrLcn() const { return m_mftMirrLcn; }
    uint32_t GetTotalClusters() const { return m_totalClusters; }
    uint64_t GetSerialNumber() const { return m_serial; }
    uint32_t GetState() const { return m_state; }
    // Scans that must never write (the dump) treat the device as read-only.
    void SetReadOnly() { m_state |= NTFS_STATE_READONLY; }
    // The read failure a bitmap was kept with (OK when both were read).
    api::status_t BitmapReadStatus() const { return m_bitmapReadStatus; }
    // Major version << 8 | minor version of $Volume.
    uint16_t GetNtfsVersion() const { return m_ntfsVersion; }

    // --- what the MFT records use ---
    uint32_t GetMftRecordsInUse() const { return m_mftRecordsInUse; }
    const uint16_t* GetUpcase() const { return m_upcase; }
    bool IsMftBitmapLoaded() const { return m_mftBitmap != nullptr; }
    IBitmap* GetClusterBitmap() const { return m_clusterBitmap; }
    // Twice the record size: the first half for record tails and whole-record
    // copies, the second for the target copy of a merge.
    uint8_t* GetRecordScratch() const { return m_recordScratch; }
    uint8_t* GetRecordBuffer() const { return m_recordBuffer; }
    // The $AttrDef entry (160 bytes) of a type, null when the table has none.
    const uint8_t* FindAttrDef(uint32_t type) const;
    // LZNT1 decompression of one frame; ERR_INCONSISTENT for a damaged stream.
    api::status_t DecompressFrame(uint8_t* out, uint32_t capacity, const uint8_t* in, uint32_t inLength,
                                  uint32_t* produced);
    // True on a hit (this file's frame is in the frame buffer). On a miss the
    // key becomes this file's; either way the cached frame is invalid until
    // the caller stores its last frame in *cache.
    bool LookupFrameCache(CFileRecord* file, uint32_t frame, bool* compressed, uint32_t* allocated,
                          NtfsFrameCache** cache);
    NtfsFrameCache* GetFrameBuffers() { return &m_frameCache; }
    // Both frame buffers hold at least bytes.
    bool EnsureFrameBuffers(uint32_t bytes);
    // One cluster for the bitmaps kept in attributes; null without memory.
    uint8_t* GetClusterScratch();

    // --- open file records ---
    // The record from the open-record tree with one more reference, or a new
    // unloaded one (reference count 1); null without memory.
    CFileRecord* GetFileRecord(uint32_t number);
    // Takes a record whose count fell to zero out of the tree (CFileRecord::Release).
    void ForgetFileRecord(CFileRecord* record);
    // Positive while unreferenced records stay cached.
    int32_t GetRetention() const { return m_retention; }
    void SetRetention(int32_t value) { m_retention = value; }
    // Links a record into the flush list: directories at the tail, files at the head.
    void LinkDirtyRecord(NtfsListLink* link, bool atTail);
    const NtfsListLink* GetDirtyList() const { return &m_dirtyRecords; }
    bool IsChanged() const { return m_volumeChanged != 0; }
    // Flushes the listed records from the head; the first failure is returned
    // and the failed records stay listed.
    api::status_t FlushFileRecords();
    // Releases every record still in the tree ("Close lost record" each).
    void CloseFileRecords();

    // --- updates ---
    api::status_t BeginUpdate();
    api::status_t EndUpdate();
    uint32_t GetUpdateDepth() const { return m_updateDepth; }
    uint64_t GetUpdateCount() const { return m_updateCount; }
    bool IsJournalActive() const { return (m_journalState & NTFS_JOURNAL_ACTIVE) != 0; }
    void SetJournalActive(bool active) {
        if (active) m_journalState |= NTFS_JOURNAL_ACTIVE;
        else m_journalState &= ~NTFS_JOURNAL_ACTIVE;
    }
    // The own journal in the $LogFile area (null while none was opened).
    JnlNtfs* GetOwnJournal() const { return m_ownJournal; }
    // Opens the own journal, replays it when it is not empty and, with
    // activate on a writable device, makes it active.
    api::status_t LoadOwnJournal(bool activate, uint8_t* clean, uint8_t* replayed);
    // Flushes and closes the own journal; an empty journal left on a writable
    // device gives way to an emptied $LogFile when resetLog is set.
    void CloseOwnJournal(bool resetLog);
    // The largest size change of one update while the own journal is active.
    uint32_t GetJournalStep() const { return m_journalStep; }
    // Once per mount: "Mark volume as dirty due to NTFS errors".
    void MarkVolumeDirty();
    bool IsMarkedDirty() const { return m_markedDirty != 0; }
    // Called before clusters are marked free: the hint moves back and the
    // device may discard them.
    void TrimClusters(uint32_t first, uint32_t count);
    // LZNT1 compression of one frame: 0 for all zeros, capacity when the
    // stream does not fit, else the stream length.
    api::status_t CompressFrame(const uint8_t* in, uint32_t inLength, uint8_t* out, uint32_t capacity,
                                uint32_t* length);
    // Drops the cached frame of file when it lies at or past frame.
    void InvalidateFrames(CFileRecord* file, uint32_t frame);
    // The on-disk chain of files unlinked while open (head in $Boot's
    // "Orphan" stream, links in each orphan's standard information); both
    // refuse a volume whose list was never opened (ERR_INVALIDARG).
    virtual api::status_t AddOrphan(CFileRecord* record);
    virtual api::status_t RemoveOrphan(CFileRecord* record);
    // Rewrites the duplicated information of one $FILE_NAME value in the
    // index of its parent directory.
    virtual api::status_t UpdateParentEntry(CFileRecord* parent, const uint8_t* fileName, uint32_t length);

    // Writes records first..end-1 as empty records through ReadWriteRecord;
    // the reserved records 11-15 keep a minimal in-use layout.
    api::status_t InitFreeRecords(uint32_t first, uint32_t end);

    // Writes count clusters from first with buffer (chunkClusters clusters,
    // refilled by fill when given) in chunks; ERR_USERBREAK when the sink
    // breaks off, else the first write failure once the walk is done.
    api::status_t WipeRange(api::IMessage* sink, uint32_t first, uint32_t count, uint8_t* buffer,
                            uint32_t chunkClusters, void (*fill)(void*, uint8_t*, uint64_t), void* fillContext);
    // The $MFT (or $MFTMirr) cluster the boot sector names.
    void SetSystemLcn(bool mirror, uint32_t lcn) { (mirror ? m_mftMirrLcn : m_mftLcn) = lcn; }
    // Records 0-15 and $ObjId, $Quota and $Reparse of $Extend (the mount
    // names them; 0 while unknown) refuse size, compression and sparse changes.
    void SetExtendRecords(uint32_t objId, uint32_t quota, uint32_t reparse) {
        m_extendRecords[0] = objId;
        m_extendRecords[1] = quota;
        m_extendRecords[2] = reparse;
    }
    bool IsProtectedRecord(uint32_t number) const {
        return number < 16 || (number && (number == m_extendRecords[0] || number == m_extendRecords[1] ||
                                          number == m_extendRecords[2]));
    }

private:
    uint32_t m_extendRecords[3] = {};

public:

protected:
    // The first cluster of the $MFT data and of the $MFTMirr data; false while
    // those attributes are not open.
    bool GetSystemFirstLcn(bool mirror, uint32_t* lcn);

    uint8_t m_changesPending;
    uint64_t m_volumeSize;
    uint64_t m_deviceSize;
    uint32_t m_recordSize;
    uint32_t m_bytesPerSector;
    uint32_t m_indexBlockSize;
    uint32_t m_clusterSize;
    uint32_t m_clusterMask;
    uint32_t m_clusterNeg;
    uint32_t m_smallBlockSize;
    uint32_t m_clustersPerRecord;
    uint8_t m_sectorShift;
    uint8_t m_clusterShift;
    uint8_t m_recordShift;
    uint8_t m_smallBlockShift;
    uint32_t m_mftLcn;
    uint32_t m_mftMirrLcn;
    uint32_t m_totalClusters;
    uint32_t m_mftRecordsInUse;
    uint32_t m_mftRecordsAllocated;
    uint32_t m_state;
    uint32_t m_mirrorRecords;
    uint8_t* m_recordBuffer;
    uint16_t m_ntfsVersion;
    uint64_t m_serial;
    IBitmap* m_mftBitmap;
    IBitmap* m_clusterBitmap;
    // The first read failure that left a bitmap's windows unread (counted as
    // used): only a read-only mount keeps going with it.
    api::status_t m_bitmapReadStatus = api::OK;
    uint8_t* m_recordScratch;
    uint64_t m_recordHint;
    uint16_t* m_upcase;
    uint32_t m_upcaseFlavour;
    uint32_t m_journalStep;
    uint8_t* m_attrDef;        // $AttrDef entries, ascending types
    uint32_t m_attrDefCount;
    NtfsFrameCache m_frameCache;
    uint8_t* m_clusterScratch = nullptr;
    uint32_t m_clusterScratchSize = 0;
    CRbTree m_openRecords;
    int32_t m_retention = 0;
    NtfsListLink m_dirtyRecords;
    uint8_t m_volumeChanged = 0;
    uint8_t m_markedDirty = 0;
    uint32_t m_updateDepth = 0;
    uint64_t m_updateCount = 0;
    uint64_t m_journalState = 0;
    JnlNtfs* m_ownJournal = nullptr;
    // Clusters were freed under the own journal by the open update, or by
    // committed updates not yet flushed home.
    bool m_freedInUpdate = false, m_freedCommitted = false;
    uint32_t m_clusterHint = 0;
    void* m_lznt1Workspace = nullptr;
    uint32_t m_lznt1Engine = 0;

    // --- mount: system files kept open, loaders, open records by id ---
public:
    CFileRecord* GetMftFile() const { return m_mftFile; }
    CFileRecord* GetVolumeFile() const { return m_volumeFile; }
    uint32_t GetMftRecordsAllocated() const { return m_mftRecordsAllocated; }
    uint32_t GetMirrorRecords() const { return m_mirrorRecords; }
    uint32_t GetBadClusters() const { return m_badClusters; }
    uint32_t GetUpcaseFlavour() const { return m_upcaseFlavour; }
    uint32_t GetAttrDefCount() const { return m_attrDefCount; }
    // The label in UTF-16 units (NUL-terminated; null when there is none).
    const uint16_t* GetLabel(uint16_t* units) const {
        if (units) *units = m_labelLength;
        return m_label;
    }
    // Record numbers of $ObjId, $Quota and $Reparse (0 when absent).
    uint32_t GetObjIdRecord() const { return m_objIdRecord; }
    uint32_t GetQuotaRecord() const { return m_quotaRecord; }
    uint32_t GetReparseRecord() const { return m_reparseRecord; }
    CFileRecord* GetRootFile() const { return m_rootFile; }

    api::status_t LoadVolume();
    // The own journal is skipped; any other log goes through $LogFile
    // recovery: clean (nothing to do) or replayed, or neither when a log with
    // work is left for a writable mount. A failed recovery keeps the log and
    // fails the mount.
    api::status_t LoadLogFile(bool activateJournal, uint8_t* clean, uint8_t* replayed);
    // After a replay: the mirror written again when a record below it changed.
    api::status_t RefreshMirrorAfterReplay();
    void MarkMirrorStale();
    // stage 0 all, 1 record and data only, 2 bitmap only.
    api::status_t LoadMft(uint32_t stage);
    // Record 0 and its data from the $MFTMirr copy when the main copy fails.
    api::status_t LoadMftFromMirror();
    // Lets go of the $MFT record object, loaded or not.
    void DropMftRecord();
    api::status_t LoadMftMirr();
    api::status_t LoadBadClus();
    api::status_t LoadBitmap(bool recognizeOnly);
    // After a failed Init of bitmap with st: true (and st noted) when the
    // bitmap is usable with its unread windows counted as used.
    bool KeepUnreadBitmap(CWndBitmap* bitmap, api::status_t st);
    api::status_t LoadAttrDef();
    api::status_t LoadUpCase();
    api::status_t LoadExtend(CFileRecord* extend);
    api::status_t OpenRoot();
    // Unmounts and frees what the mount loaded; the object can mount again.
    void Close();
    // "/" + name + the parent path, up to the root; path is the memory
    // manager's (the caller frees it). A cycle asks sink and answers ERR_INCONSISTENT.
    api::status_t GetFullName(api::IMessage* sink, const uint8_t* fileName, uint32_t fileNameLength, char** path,
                              uint64_t* length);
    // The object information of a directory index entry ($FILE_NAME key).
    api::status_t GetEntryInfo(const uint8_t* entry, FSObjectInfo* info);
    // Writes the first records again into $MFTMirr (as they lie in $MFT).
    api::status_t RefreshMftMirror();

    // The file record of number, loaded when new; null with *status set.
    CFileRecord* TakeRecord(uint32_t number, api::status_t* status);

protected:
    // The unnamed $DATA of a system record into attribute (detached from
    // the record), after the name check; its runs all loaded.
    api::status_t LoadSystemData(uint32_t number, const char* name, CAttribute** attribute, bool allowResident);

    // Forgets every cached file record (the replay wrote under them).
    void DropRecordsAfterReplay();

    CFileRecord* m_mftFile = nullptr;
    CFileRecord* m_volumeFile = nullptr;
    CFileRecord* m_rootFile = nullptr;
    CAttribute* m_mirrorData = nullptr;
    CAttribute* m_bitmapData = nullptr;
    CAttribute* m_badData = nullptr;
    uint32_t m_badClusters = 0;
    uint32_t m_badRuns = 0;
    uint16_t* m_label = nullptr;
    uint16_t m_labelLength = 0;
    uint32_t m_objIdRecord = 0;
    uint32_t m_quotaRecord = 0;
    uint32_t m_reparseRecord = 0;
    uint32_t m_logFileVersion = 0;

    // --- open directory, file and enumerator objects (raised at construction, lowered at teardown) ---
public:
    enum OpenKind { kOpenDirs, kOpenFiles, kOpenEnums };
    void CountOpen(OpenKind kind, int32_t delta) { m_openObjects[kind] += static_cast<uint32_t>(delta); }
    // The volume options (names case-sensitive, new files sparse, no inheritance).
    void SetVolumeOptions(uint64_t options) { m_options = options; }
    uint32_t GetOpenCount(OpenKind kind) const { return m_openObjects[kind]; }

protected:
    uint32_t m_openObjects[3] = {};

    // --- MFT zone, record allocation, volume flush ---
public:
    // Reserves free clusters behind the $MFT's last cluster for its growth.
    api::status_t UpdateMftZone();
    // Once per mount: the dirty bit of $Volume is set (and the mirror brought
    // up to date) after an inconsistency met while allocating or freeing.
    void MarkDirtyOnError();
    // Writes every pending change: dirty records, the $MFT headers, both
    // bitmaps and $MFTMirr. final keeps the compression buffers (a flush
    // before a journal commit).
    api::status_t Flush(bool final);
    // Copies the first records of $MFT, as they lie on disk, into $MFTMirr.
    api::status_t UpdateMftMirror();
    // Fills $LogFile with 0xFF (an emptied log); logFile null: record 2.
    api::status_t ResetLogFile(CFileRecord* logFile);
    uint8_t GetReservedMask() const { return m_reservedMask; }
    uint32_t GetNextReserved() const { return m_nextReserved; }
    uint64_t GetRecordHint() const { return m_recordHint; }
    uint32_t GetClusterHint() const { return m_clusterHint; }
    IBitmap* GetMftBitmap() const { return m_mftBitmap; }

protected:
    // Step 4 of AllocateRecord: records 11-15 when the $MFT cannot grow.
    api::status_t TakeReservedRecord(uint32_t* number, api::status_t growth);
    // Sets bit 0 of the $Volume flags; true when it changed.
    bool SetVolumeDirtyBit();

    uint8_t m_reservedMask = 0;   // bit i: record 11 + i may not be used
    uint32_t m_nextReserved = 11; // 16: none left
    // Set while AllocateRecord grows the $MFT: the growth saves the $MFT's
    // data, which may ask for an extension record again.
    bool m_growingForRecord = false;

    // --- control requests ---
public:
    // The request IoControl is serving; handlers read it instead of
    // parameters. Overwritten by the next request, also a nested one.
    struct ControlRequest {
        const void* input = nullptr;
        uint64_t inputSize = 0;
        void* output = nullptr;
        uint64_t outputSize = 0;
        uint64_t* returned = nullptr; // never null while a handler runs
        uint64_t code = 0;
        CFSObject* object = nullptr;  // an open file or directory of this volume
        CFileRecord* record = nullptr; // its file record, loaded
        CDir* parent = nullptr;       // its parent directory (the root for the root)
    };
    const ControlRequest& GetControlRequest() const { return m_ctl; }
    // The dump scan puts its device under a volume object it does not mount.
    friend api::status_t NtfsDumpScan(CFileSystemNtfs* volume, api::IDeviceRWBlock* device, api::IMessage* sink,
                                      bool allData, uint8_t** bitmap, uint32_t* clusterCount, uint32_t* clusterShift,
                                      uint32_t* problems);
    // $LogFile version: major << 16 | minor (0 while unknown).
    uint32_t GetLogFileVersion() const { return m_logFileVersion; }
    // True when handle is the root or an open file or directory of this volume.
    bool IsOpenObject(const void* handle);
    // Files and directory objects register while they live, so that control
    // requests take only handles of live objects of this volume.
    void TrackObject(const void* object, bool open);

protected:
    // Handlers of IoControl: they read m_ctl, write the output, store the
    // bytes returned and answer the status IoControl returns.
    api::status_t OnGetFsType();
    api::status_t OnGetVolumeBitmap();
    api::status_t OnGetFsVersion();
    api::status_t OnGetBytesPerVolume();
    api::status_t OnGetVolumeLcn2Lbo();
    api::status_t OnGetVolumeLbo2Lcn();
    api::status_t OnGetDirty();
    api::status_t OnSetDirty();
    api::status_t OnClearDirty();
    api::status_t OnGetVolumeInfo();
    api::status_t OnGet8Dot3();
    api::status_t OnGetRawRecordNum();
    api::status_t OnGetMftZone();
    api::status_t OnGetNtfsInfo();
    api::status_t OnGetNtfsEntriesCount();
    api::status_t OnGetNtfsNames();
    api::status_t OnGetRetrievalPointers();
    api::status_t OnGetCompression();
    // Per-object requests: extents, compression, sparseness, security,
    // cluster moves, times, sizes, attributes, object ids, reparse data,
    // DOS names, streams and raw records.
    api::status_t OnSetRetrievalPointers();
    api::status_t OnSetCompression();
    api::status_t OnGetSparse();
    api::status_t OnSetSparse();
    api::status_t OnGetSecurityDesc();
    api::status_t OnSetSecurityDesc();
    api::status_t OnMoveFile();
    api::status_t OnGetTimes();
    api::status_t OnSetTimes();
    api::status_t OnIsMetaFile();
    api::status_t OnSetShortName();
    api::status_t OnGetObjectId();
    api::status_t OnSetObjectId();
    api::status_t OnDeleteObjectId();
    api::status_t OnGetSizes();
    api::status_t OnSetValidData();
    api::status_t OnSetZeroData();
    api::status_t OnGetAttributes();
    api::status_t OnGetReparsePoint();
    api::status_t OnSetAttributes();
    api::status_t OnGetStreams();
    api::status_t OnSetStreams();
    api::status_t OnReadStream();
    api::status_t OnWriteStream();
    api::status_t OnCreateStream();
    api::status_t OnDeleteStream();
    api::status_t OnSetStreamSize();
    api::status_t OnGetRawRecord();
    // MFT compaction and the copy of $MFT into one less fragmented area.
    api::status_t OnMFTCompact();
    api::status_t OnMFTDefrag();
    // Cuts $MFT and its bitmap to records (all free from there on).
    api::status_t TruncateMft(uint32_t records);
    // Refuses (ERR_FS_BADSTATE, told to sink when given) while files,
    // enumerators or directories other than the root are open.
    api::status_t CheckNothingOpen(api::IMessage* sink);

public:
    // The record allocation hint of compaction.
    void SetRecordHint(uint64_t hint) { m_recordHint = hint; }
    // An open file record now lives under number (its base record moved;
    // no other open record may hold that number).
    void RekeyFileRecord(CFileRecord* record, uint32_t number);
    // True when an open file record has that number.
    bool HasOpenRecord(uint32_t number) const;

protected:
    // Volume size changes. The message sinks these codes take from their
    // input are addresses of objects in the caller's process: requests come
    // only from code linked with the library, never from file or peer data.
    api::status_t OnQueryNtfsExtend();
    api::status_t OnFsExtend();
    api::status_t OnQueryNtfsShrink();
    api::status_t OnFsShrink();

public:
    // Rebuilds $Bitmap, $BadClus:$Bad and the size fields for a device of
    // *deviceSize bytes (volume plus the 512-byte backup boot sector); bad
    // (may be null) lists bad areas of the added part. The caller rewrites
    // the boot sector.
    api::status_t ResizeVolume(const uint64_t* deviceSize, const FsBadArea* bad);
    // The volume's own objects of $Bitmap's and $MFTMirr's data (detached
    // from their records).
    CAttribute* GetBitmapData() const { return m_bitmapData; }
    CAttribute* GetMirrorData() const { return m_mirrorData; }

protected:
    // One past the last used cluster with the MFT zone emptied (0: none used).
    uint32_t FindClustersEnd();
    // Raises *bound by the clusters of the $Extend members (code 33).
    api::status_t AddExtendEntryClusters(uint32_t* bound);
    // Opens the own journal for a shrink (not over a native log with work).
    void OpenJournal();
    // Bad-cluster list and discards.
    api::status_t OnGetBadBlocks();
    api::status_t OnSetBadBlocks();
    // Puts the list of ranges ((u64 offset, u64 length) pairs ended by a
    // length of 0) in place of old in record 8: the new stream is built
    // first and a failure leaves the old list, in memory and on disk.
    api::status_t ReplaceBadList(CFileRecord* record, CAttribute* old, const uint64_t* ranges);
    // Writes $MFT's record, bitmap and mirror when they changed.
    api::status_t FlushMftChanges();
    // Marks the clusters of ranges that old does not list used or free.
    void MarkNewlyBad(const CRunList* old, const uint64_t* ranges, bool used);
    // Sieve: takes every n-th free cluster, optionally into "$Sieve". The
    // message sink in its input is an in-process address, as for code 30.
    api::status_t OnFsSieve();
    api::status_t OnTrimRange();
    api::status_t OnFsMarkClusters();
    api::status_t OnFsResetLog();
    // Wipe (code 32) and its steps.
    api::status_t OnFsWipe();
    api::status_t WipeDosNames(api::IMessage* sink, FsWipeStats* stats);
    api::status_t WipeFreeClusters(api::IMessage* sink, uint8_t* buffer, uint32_t bufferClusters, NtfsWipeFill* fill);
    api::status_t WipeRecordTails(api::IMessage* sink, NtfsWipeFill* fill, FsWipeStats* stats);

    ControlRequest m_ctl;
    const void** m_tracked = nullptr;
    uint32_t m_trackedCount = 0;
    uint32_t m_trackedCapacity = 0;
    // --- $Secure, $ObjId, $Reparse and the orphan list ---
public:
    // $Secure on NTFS 3.x (nothing below); $ObjId and $Reparse when $Extend
    // names them (ERR_NOFILEEXISTS on NTFS 3.x when it does not).
    api::status_t LoadSecure();
    api::status_t LoadObjId();
    api::status_t LoadReparse();
    // Releases the three objects.
    void UnloadExtend();
    CNtfsSecure* GetSecure() const { return m_secure; }
    CNtfsObjId* GetObjIdIndex() const { return m_objId; }
    CNtfsReparse* GetReparseIndex() const { return m_reparse; }
    // The shared id of the built-in descriptor for new files or directories,
    // stored in $Secure on first use; 0 without $Secure or when storing fails.
    uint32_t GetNewSecurityId(bool directory);
    // Deletes the orphans a previous mount left and keeps the list open.
    api::status_t InitOrphans();
    bool IsOrphanListOpen() const { return m_orphanHolder != nullptr; }
    // The 8-byte head (record number, high 16 bits, sequence), 0 when empty or closed.
    uint64_t GetOrphanHead();

protected:
    // Writes the three objects when changed; the first failure.
    api::status_t FlushExtend();
    // The "Orphan" value in the holder's base record, null when missing.
    uint8_t* OrphanHead();
    void CloseOrphans();

    CNtfsSecure* m_secure = nullptr;
    CNtfsObjId* m_objId = nullptr;
    CNtfsReparse* m_reparse = nullptr;
    uint32_t m_newSecurityIds[2] = {0, 0}; // files, directories
    CFileRecord* m_orphanHolder = nullptr;
    NtfsListLink m_orphanRecords;
};

// Verdicts of PostReadFixup (fslib/ntfslog.h).
inline constexpr uint32_t NTFS_FIXUP_UNUSABLE = 0;
inline constexpr uint32_t NTFS_FIXUP_OK = 1;
inline constexpr uint32_t NTFS_FIXUP_TORN = 2;
// Operation codes of OnBadRecord.
inline constexpr uint32_t NTFS_BAD_UNUSABLE_HEADER = 3;
// A record some of whose sectors did not carry the sequence number (a torn
// write): corrupt outside the checker, which overrides the hook to repair.
inline constexpr uint32_t NTFS_BAD_TORN = 5;
inline constexpr uint32_t NTFS_STATE_MOVING_MFT = 0x100000;
inline constexpr uint32_t NTFS_STATE_VOLUME_DIRTY = 0x800000;
inline constexpr uint64_t NTFS_MOUNT_CASE_SENSITIVE = 0x4;
inline constexpr uint64_t NTFS_MOUNT_OWN_JOURNAL = 0x20000000;
// ReInit result word.
inline constexpr uint64_t NTFS_RESULT_JOURNAL_ACTIVE = 0x1000000;
inline constexpr uint64_t NTFS_RESULT_REPLAYED = 0x2000000;
inline constexpr uint64_t NTFS_RESULT_PENDING = 0x4000000;
inline constexpr uint64_t NTFS_RESULT_NATIVE_NOT_EMPTY = 0x10000000;

// $AttrDef entries (160 bytes each).
inline constexpr uint32_t NTFS_ATTRDEF_SIZE = 160;
inline constexpr uint32_t NTFS_ATTRDEF_TYPE = 0x80;
inline constexpr uint32_t NTFS_ATTRDEF_FLAGS = 0x8C;
inline constexpr uint32_t NTFS_ATTRDEF_MIN = 0x90;  // s64
inline constexpr uint32_t NTFS_ATTRDEF_MAX = 0x98;  // s64, all ones: no limit
inline constexpr uint32_t NTFS_ATTRDEF_INDEXABLE = 0x02;
inline constexpr uint32_t NTFS_ATTRDEF_NAMED = 0x20;
inline constexpr uint32_t NTFS_ATTRDEF_RESIDENT = 0x40;

// The factory of the mount loop (type bit 0x2).
CFileSystem* CreateNtfsFileSystem(api::IMemoryManager* mm, api::IStringManager* sm, api::ITime* time, api::ILog* log);

} // namespace VORN

namespace VORN {
// State flags of the allocation and flush paths.
inline constexpr uint32_t NTFS_STATE_NO_MFT_ZONE = 0x20000;
inline constexpr uint32_t NTFS_STATE_FLUSHING = 0x10000000;
// Records 0-15 are system or reserved records; 24 and up are the ordinary ones.
inline constexpr uint32_t NTFS_FIRST_USER_RECORD = 16;
inline constexpr uint32_t NTFS_FIRST_HINT_RECORD = 24;
} // namespace VORN

// New NTFS volumes: the caller's format options, the geometry and boot sector
// chosen for a device, where the system files go, and the fixed contents the
// formatter writes ($Boot, $AttrDef, $UpCase, the security descriptors of
// $Secure, the transaction metadata and the default quota entry). The
// checker rebuilds damaged system files from the same builders.
#pragma once
#include <cstddef>
#include <cstdint>
#include "api/log.h"
#include "api/message.h"
#include "api/rwblock.h"
#include "api/status.h"
#include "api/time.h"
#include "fslib/maintenance.h"
#include "fslib/ntfs.h"
#include "fslib/ustr.h"

namespace VORN {

// --- format options --------------------------------------------------------------------------

#pragma pack(push, 1)
// The NTFS view of the front end's format options record. The serial and its
// kind sit where every formatter of the library keeps them (0 and 16); hidden
// sectors, geometry, media byte and target system sit where the FAT
// formatter keeps its fields of the same meaning.
struct NtfsFormatOptions {
    uint64_t serial;          // used when serialKind is NTFS_SERIAL_GIVEN
    uint8_t reserved1[8];
    uint8_t serialKind;       // NTFS_SERIAL_RANDOM or NTFS_SERIAL_GIVEN; anything else is refused
    uint8_t reserved2[3];
    uint32_t hiddenSectors;
    uint32_t geometry;        // low 16 bits sectors per track, high 16 bits heads
    uint8_t media;
    uint8_t compress;         // root directory compressed (clusters of at most 4096 bytes)
    uint8_t bcfs;             // OEM id "BCFS    " instead of "NTFS    "
    uint8_t reserved3;
    uint32_t targetSystem;    // NTFS_TARGET_*: $UpCase flavour and boot code generation
    uint32_t recordSize;      // MFT record bytes; not a power of two from 1024 on: the default
    uint32_t logSize;         // $LogFile bytes; 0: by the volume size
};
#pragma pack(pop)
static_assert(sizeof(NtfsFormatOptions) == 44 && offsetof(NtfsFormatOptions, serialKind) == 16 &&
              offsetof(NtfsFormatOptions, hiddenSectors) == 20 && offsetof(NtfsFormatOptions, media) == 28 &&
              offsetof(NtfsFormatOptions, targetSystem) == 32 && offsetof(NtfsFormatOptions, logSize) == 40);

inline constexpr uint8_t NTFS_SERIAL_RANDOM = 0;
inline constexpr uint8_t NTFS_SERIAL_GIVEN = 8;

inline constexpr uint32_t NTFS_TARGET_WIN7 = 610;  // also the choice without options
inline constexpr uint32_t NTFS_TARGET_VISTA = 600;
inline constexpr uint32_t NTFS_TARGET_WIN7_OLD_BOOT = 61;
inline constexpr uint32_t NTFS_TARGET_VISTA_OLD_BOOT = 60;

// What a target system selects. Generation 6 adds the transaction metadata
// records 27-34 and three more security descriptors.
struct NtfsTarget {
    uint32_t upcaseFlavour;  // UPCASE_XP, UPCASE_VISTA or UPCASE_WIN7
    uint32_t generation;     // 5 or 6
    uint32_t bootCode;       // generation whose boot code goes into $Boot (CNtfsFormat::MakeBootFile)
};
NtfsTarget NtfsChooseTarget(const NtfsFormatOptions* options);
// "Creating $UpCase for use in ..." for a flavour.
const char* NtfsUpcaseMessage(uint32_t flavour);

// --- the caller's label and flags ------------------------------------------------------------

inline constexpr uint32_t NTFS_LABEL_MAX_UNITS = 128;

// The label in UTF-16 (nothing without a length); more than 128 units are cut
// with "Truncate label at length 128.". A conversion failure is returned.
api::status_t NtfsPrepareLabel(api::IStringManager* sm, api::IMessage* sink, api::ILog* log, uint8_t encoding,
                               const void* label, uint64_t length, CUStr* out);
// ERR_INVALIDARG with its message when a compressed root is asked for with
// clusters above 4096 bytes.
api::status_t NtfsCheckCompression(const NtfsFormatOptions* options, uint32_t clusterSize, api::IMessage* sink,
                                   api::ILog* log);

// --- geometry and boot sector ------------------------------------------------------------------

struct NtfsFormatGeometry {
    uint64_t deviceSize;       // bytes; the last 512 hold the boot sector copy
    uint32_t sectorSize;
    uint32_t clusterSize;
    uint32_t recordSize;
    uint32_t indexBlockSize;
    uint32_t clustersPerRecord;     // record / cluster, at least 1
    uint8_t clustersPerIndexBlock;  // index-root template: per cluster, or per 512 bytes for small blocks
    uint8_t sectorShift;
    uint8_t clusterShift;
    uint8_t recordShift;
    uint32_t totalClusters;         // of the sectors before the copy's: (deviceSize - 512) / clusterSize
    uint32_t mirrorRecords;         // records $MFTMirr keeps current: max(4, cluster / record)
};

// sectorSize 0 takes deviceSectorSize; clusterSize is raised to the sector
// size. ERR_INVALIDARG for sectors below 512 or not a power of two, clusters
// not a power of two, above 64 KiB or not whole sectors, a device with no
// cluster behind its boot sector copy or one of 2^32 clusters and more.
api::status_t NtfsChooseGeometry(uint64_t deviceSize, uint32_t deviceSectorSize, uint32_t sectorSize,
                                 uint32_t clusterSize, uint32_t recordOption, NtfsFormatGeometry* out);

// The size byte of the boot sector for a record or index block: clusters
// when it spans at least one, else -log2 of its bytes.
uint8_t NtfsSizeByte(uint32_t bytes, uint32_t clusterSize);

// The serial number: the given one, or two chained NextRandom32 values
// (high x 2^32 + low). ERR_INVALIDARG for another serial kind.
api::status_t NtfsChooseSerial(const NtfsFormatOptions* options, api::ITime* time, uint64_t* serial);

// The 16-byte object id of $Volume: four chained NextRandom32 values.
void NtfsMakeVolumeObjectId(api::ITime* time, uint8_t id[16]);

// The new volume's boot sector (512 bytes): geometry, options, serial, the
// start of the boot code and 55 AA. The $MFT and $MFTMirr clusters and the
// checksum come later from the volume (UpdateBootFields, UpdateBootSector).
void NtfsBuildBootSector(const NtfsFormatGeometry& g, const NtfsFormatOptions* options, uint64_t serial,
                         uint32_t bootCode, uint8_t* boot);

// --- boot code and $Boot ---------------------------------------------------------------------

inline constexpr uint32_t NTFS_BOOT_CODE_AT = 0x54;
inline constexpr uint32_t NTFS_BOOT_CODE_HEAD = 0x1AC;      // bytes in the boot sector
inline constexpr uint32_t NTFS_BOOT_CODE_END_NEW = 0x1028;  // end of the generation 6 code in $Boot
inline constexpr uint32_t NTFS_BOOT_CODE_END_OLD = 0xCD4;   // end of the older code
inline constexpr uint32_t NTFS_BOOT_MARKER_SIZE = 59;       // text at the end of $Boot
inline constexpr uint32_t NTFS_BOOT_FILE_MIN = 8192;

// The marker text: NTFS_BOOT_MARKER_SIZE characters, written without the terminator.
const char* NtfsBootMarker();

// --- layout ----------------------------------------------------------------------------------

// $LogFile bytes: the option, or from the bytes before the boot sector copy:
// a 256th of them rounded down to 4 MiB, but at least 8 MiB and at most 512 MiB.
uint32_t NtfsDefaultLogSize(uint64_t fsBytes, uint32_t option);

// The records a new $MFT starts with (256, whole clusters of records).
uint32_t NtfsInitialMftRecords(const NtfsFormatGeometry& g);

struct NtfsExtent {
    uint32_t lcn;
    uint32_t clusters;
};

// Where a new volume's system files go, in the order the formatter
// allocates them from the allocation hints.
struct NtfsFormatLayout {
    uint32_t mftRecords;        // initial record count
    uint32_t bootBytes;
    uint32_t logBytes;
    NtfsExtent boot;            // from cluster 0
    NtfsExtent mftBitmap;       // hint aligned to 8
    NtfsExtent mft;             // hint aligned to 128
    NtfsExtent mftMirr;         // (clusters / 2 + 7) & ~7
    NtfsExtent logFile;         // hint aligned to 8
    NtfsExtent attrDef;
    NtfsExtent bitmap;          // hint aligned to 8
    NtfsExtent secure;          // $SDS, hint aligned to 8
    NtfsExtent upcase;          // hint aligned to 8
    NtfsExtent tops;            // generation 6: $Tops:$T, $TxfLog.blf and the two containers
    NtfsExtent txfLogBlf;
    NtfsExtent txfContainer[2];
    NtfsExtent rootIndex;       // one $I30 block at (clusters / 4 x 3 + 7) & ~7
    NtfsExtent mftZone;         // what a mount then reserves behind the $MFT
    uint64_t freeClusters;      // after all of the above
    uint32_t badClusters;
};

// The formatter's cluster bitmap: all free but the bad ranges (byte offset,
// length; ended by length 0; may be null). ERR_INVALIDARG for a range beyond
// the volume or one starting inside the first bootBytes ("Boot sector is in
// bad cluster list." at (2, 0)). The bitmap comes from mm; Destroy frees it.
api::status_t NtfsBuildFormatBitmap(api::IMemoryManager* mm, const NtfsFormatGeometry& g, uint32_t bootBytes,
                                    const FsBadArea* badAreas, api::ILog* log, IBitmap** bitmap);

// Writes a piece of the volume bitmap at a byte offset of $Bitmap's data.
using NtfsPieceWriter = api::status_t (*)(void* context, uint64_t offset, const uint8_t* data, uint32_t length);
// Writes the whole bitmap image (bits rounded up to 8 bytes) in 64 KiB pieces
// in order, announced as "Creating $Bitmap (%u kBytes)" with each piece as
// progress; ERR_USERBREAK when the sink asks to stop after a piece.
api::status_t NtfsWriteVolumeBitmap(IBitmap* bitmap, api::IMemoryManager* mm, api::IMessage* sink, api::ILog* log,
                                    NtfsPieceWriter write, void* context);

// Places every system file of a new volume as the formatter allocates them.
// ERR_FS_NOCLUSTERS when the volume cannot hold them.
api::status_t NtfsPlanLayout(api::IMemoryManager* mm, const NtfsFormatGeometry& g, const NtfsTarget& target,
                             uint32_t logBytes, const FsBadArea* badAreas, api::ILog* log, NtfsFormatLayout* out);

// --- default contents ------------------------------------------------------------------------

inline constexpr uint32_t NTFS_ATTRDEF_BYTES = 0xA00;      // 16 entries, the last all zero
inline constexpr uint32_t NTFS_ATTRDEF_OLD_BYTES = 36000;  // volumes before NTFS 3
inline constexpr uint32_t NTFS_UPCASE_BYTES = 0x20000;

// The $UpCase data of a flavour: kUpcaseFlatSize units, stored little-endian
// in place (NTFS_UPCASE_BYTES).
void NtfsMakeUpcaseFile(uint32_t flavour, uint16_t* table);

// The formatter's security descriptors, inserted into $Secure in order
// before the built-in ones: 2, or 5 from generation 6 on.
uint32_t NtfsFormatDescriptorCount(uint32_t generation);
// Size of descriptor i (0-based); with a buffer also its bytes. 0 past the count.
uint32_t NtfsMakeFormatDescriptor(uint32_t index, uint8_t* buffer);

// The library's built-in security descriptor of a kind (0 file, 1 directory,
// 2 view index, 3 directory with view index); its size, 0 above kind 3.
uint32_t NtfsMakeBuiltinDescriptor(uint32_t kind, uint8_t* buffer);

// The 56-byte $TXF_DATA value of the root and of $Txf.
inline constexpr uint32_t NTFS_TXF_DATA_BYTES = 56;
void NtfsMakeTxfData(uint8_t* value);

// The 8-byte $Config value of $Repair.
inline constexpr uint32_t NTFS_REPAIR_CONFIG_BYTES = 8;
void NtfsMakeRepairConfig(uint8_t* value);

// The default entry of the "$Q" quota index (owner id 1), stamped with time
// (100 ns units since 1601).
inline constexpr uint32_t NTFS_QUOTA_ENTRY_BYTES = 72;
void NtfsMakeDefaultQuotaEntry(uint64_t time, uint8_t* entry);

// --- summary ---------------------------------------------------------------------------------

// The lines that close a format: serial, sizes, total and free space.
void NtfsPrintFormatSummary(api::IMessage* sink, const NtfsFormatGeometry& g, uint64_t serial,
                            uint64_t freeClusters);

// --- the formatter volume ---------------------------------------------------------------------

// A volume object that was never mounted: the geometry, boot sector image and
// templates of a new volume, from which the system records are built.
class CNtfsFormat : public CFileSystemNtfs {
public:
    CNtfsFormat(api::IMemoryManager* mm, api::IStringManager* sm, api::ITime* time, api::ILog* log);
    ~CNtfsFormat() override;
    void Destroy() override;

    // The boot sector image with the total sectors and the first clusters of
    // the $MFT and $MFTMirr data.
    bool UpdateBootFields(uint8_t* boot) override;

    // The volume's geometry for the device (NtfsChooseGeometry), its work
    // buffers and NTFS version 3.1.
    api::status_t SetGeometry(api::IDeviceRWBlock* device, uint32_t sectorSize, uint32_t clusterSize,
                              uint32_t recordSize);
    // SetGeometry, target system, serial number, boot sector image, template
    // times. options may be null.
    api::status_t Prepare(api::IDeviceRWBlock* device, uint32_t sectorSize, uint32_t clusterSize,
                          const NtfsFormatOptions* options);
    // The template times become now; the index-root template gets its sizes.
    void ResetTimes();

    const NtfsFormatGeometry& GetGeometry() const { return m_geometry; }
    const NtfsTarget& GetTarget() const { return m_target; }
    const uint8_t* GetBootImage() const { return m_bootImage; }
    uint64_t GetFormatTime() const { return m_times[0]; }

    // Copies the first part of the boot code (the newer code above generation
    // 5) to 0x54 of the boot sector, up to its end.
    static void PutBootCode(uint8_t* boot, uint32_t generation);
    // The $Boot size for a cluster shift; with a buffer (that many bytes) also
    // its contents: the boot sector, the rest of the code, zeros and the marker text.
    static uint32_t MakeBootFile(uint8_t* buffer, const uint8_t* boot, uint8_t clusterShift, uint32_t generation);
    // The default $AttrDef table; returns its size and fills buffer when given.
    static uint32_t MakeAttrDef(uint8_t* buffer, bool ntfs3);

    // The allocation layout and every system record, in memory. label may be
    // null; badAreas is ended by a length of 0 and may be null.
    api::status_t CreateSystemFiles(uint32_t records, const uint16_t* label, uint32_t labelLength,
                                    const NtfsFormatOptions* options, const FsBadArea* badAreas);
    // The contents, directory entries, records, boot sectors, $Secure,
    // $ObjId and both bitmaps, then the summary.
    api::status_t WriteSystemFiles(api::IMessage* sink);

    // Record builders: each fills the templates and builds its system record
    // into record, or into the volume's record of that number when null.
    api::status_t CreateRoot(bool compressed, CFileRecord* record);
    api::status_t CreateBoot(uint32_t bootBytes, CFileRecord* record);
    api::status_t CreateMft(uint32_t records, uint32_t bitmapBytes);
    api::status_t CreateMftMirr(uint32_t records, CFileRecord* record);
    api::status_t CreateLogFile(uint32_t logBytes, CFileRecord* record);
    api::status_t CreateVolume(const uint16_t* label, uint32_t labelLength, CFileRecord* record);
    api::status_t CreateAttrDef(uint32_t tableBytes, CFileRecord* record);
    api::status_t CreateBitmap(uint32_t bitmapBytes, CFileRecord* record);
    api::status_t CreateBadClus(const FsBadArea* badAreas, CFileRecord* record);
    api::status_t CreateSecure(CFileRecord* record);
    api::status_t CreateUpCase(CFileRecord* record);
    api::status_t CreateExtend(CFileRecord* record);
    api::status_t CreateQuota(CFileRecord* record);
    api::status_t CreateObjId(CFileRecord* record);
    api::status_t CreateReparse(CFileRecord* record);
    api::status_t CreateRmMetadata();
    api::status_t CreateRepair();
    api::status_t CreateTxfLog();
    api::status_t CreateTxf();
    api::status_t CreateTops();
    api::status_t CreateTxfLogBlf();
    api::status_t CreateTxfLogContainer(uint32_t k);

    static constexpr uint32_t kSystemRecords = 35;
    CFileRecord* GetSystemRecord(uint32_t number) const {
        return number < kSystemRecords ? m_records[number] : nullptr;
    }
    const uint8_t* GetVolumeObjectId() const { return m_objectId; }
    uint32_t GetLogBytes() const { return m_logBytes; }
    uint32_t GetBootBytes() const { return m_bootBytes; }

protected:
    // What one record builder puts first: the record started with its header
    // flags, the standard information and the name.
    struct RecordSpec {
        uint32_t number;
        const char* name;
        uint32_t parent;
        uint16_t parentSequence;
        uint16_t headerFlags;
        uint32_t siAttributes;
        uint32_t fnAttributes;
        uint32_t securityId;     // 72-byte standard information; ignored with a descriptor kind
        int32_t descriptorKind;  // >= 0: 48-byte standard information and this built-in descriptor
        uint64_t allocated;      // file-name sizes
        uint64_t dataSize;
        uint8_t nameSpace;
    };
    api::status_t StartRecord(const RecordSpec& spec, CFileRecord* given, CFileRecord** out);
    // A record object of the volume, kept for the life of the formatter.
    CFileRecord* TakeSystemRecord(uint32_t number, api::status_t* status);
    uint64_t RoundToCluster(uint64_t bytes) const {
        return (bytes + m_geometry.clusterSize - 1) & ~uint64_t{m_geometry.clusterSize - 1};
    }
    void AlignClusterHint(uint32_t to) { m_clusterHint = (m_clusterHint + to - 1) & ~(to - 1); }
    api::status_t AddViewRoot(CFileRecord* record, const char* name, uint32_t collation);
    api::status_t WriteData(uint32_t number, const uint16_t* name, uint32_t nameLength, const void* data,
                            uint64_t length);
    // WriteSystemFiles with the $Boot buffer (boot size bytes).
    api::status_t WriteSystemFilesWith(api::IMessage* sink, uint8_t* boot);
    api::status_t InsertDirectoryEntries();
    api::status_t WriteSecure();
    api::status_t WriteObjId();

    CFileRecord* m_records[kSystemRecords]{};
    uint8_t m_objectId[16]{};
    uint32_t m_logBytes = 0;
    uint32_t m_bootBytes = 0;
    uint32_t m_mftBitmapBytes = 0;
    uint32_t m_pendingSecurityId = 0;

protected:
    NtfsFormatGeometry m_geometry{};
    NtfsTarget m_target{};
    uint8_t m_bootImage[NTFS_BOOT_SIZE]{};
    uint64_t m_times[8]{};             // $STANDARD_INFORMATION and $FILE_NAME template times
    uint32_t m_indexedType = 0x30;     // index-root template
    uint32_t m_collation = 1;
    uint32_t m_indexBlockBytes = 0;
    uint8_t m_clustersPerIndexBlock = 0;
};

} // namespace VORN

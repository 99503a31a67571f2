// The partition-table engine: the drive-layout records; reading and writing
// MBR (with its extended boot records), GPT and Apple partition maps; laying
// out fresh disks and the dynamic-disk conversion; printing layouts.
//
// All operations are plain functions over a device, the job's memory manager
// and an optional log (null: silent). Every layout they return is allocated
// from that memory manager and freed by the caller with its Free.
#pragma once
#include <cstddef>
#include <cstdint>
#include "api/log.h"
#include "api/memory.h"
#include "api/rwblock.h"

namespace fdisk {

// Partition styles.
inline constexpr uint32_t PARTITION_STYLE_MBR = 0;
inline constexpr uint32_t PARTITION_STYLE_GPT = 1;
inline constexpr uint32_t PARTITION_STYLE_APT = 128; // Apple partition map

// A GUID in the on-disk GPT byte order (first three groups little-endian).
struct Guid {
    uint8_t Bytes[16];
};

inline constexpr Guid GUID_EFI_SYSTEM = {{0x28, 0x73, 0x2A, 0xC1, 0x1F, 0xF8, 0xD2, 0x11, 0xBA, 0x4B,
                                          0x00, 0xA0, 0xC9, 0x3E, 0xC9, 0x3B}};
inline constexpr Guid GUID_MS_RESERVED = {{0x16, 0xE3, 0xC9, 0xE3, 0x5C, 0x0B, 0xB8, 0x4D, 0x81, 0x7D,
                                           0xF9, 0x2D, 0xF0, 0x02, 0x15, 0xAE}};
inline constexpr Guid GUID_LDM_METADATA = {{0xAA, 0xC8, 0x08, 0x58, 0x8F, 0x7E, 0xE0, 0x42, 0x85, 0xD2,
                                            0xE1, 0xE9, 0x04, 0x34, 0xCF, 0xB3}};
inline constexpr Guid GUID_LDM_DATA = {{0xA0, 0x60, 0x9B, 0xAF, 0x31, 0x14, 0x62, 0x4F, 0xBC, 0x68,
                                        0x33, 0x11, 0x71, 0x4A, 0x69, 0xAD}};

// MBR partition types with a role in the engine.
inline constexpr uint8_t MBR_TYPE_WHOLE_DISK = 0x04; // unpartitioned removable medium
inline constexpr uint8_t MBR_TYPE_EXTENDED = 0x05;
inline constexpr uint8_t MBR_TYPE_MIRRORED = 0x06;
inline constexpr uint8_t MBR_TYPE_EXTENDED_LBA = 0x0F;
inline constexpr uint8_t MBR_TYPE_DYNAMIC = 0x42;    // Windows dynamic disk
inline constexpr uint8_t MBR_TYPE_DISK_OVERLAY = 0x55; // the real MBR is at byte 512
inline constexpr uint8_t MBR_TYPE_GPT_PROTECTIVE = 0xEE;

// This module's own status codes.
inline constexpr api::status_t ERR_DL_MISALIGNED = api::status_t(0x80040407);      // offset not on a sector
inline constexpr api::status_t ERR_DL_LDM_NOT_FOUND = api::status_t(0x80040411);   // not exactly one of each LDM partition
inline constexpr api::status_t ERR_DL_NO_RESERVED = api::status_t(0x80040422);     // neither reserved nor both LDM partitions
inline constexpr api::status_t ERR_DL_RESERVED_SMALL = api::status_t(0x80040423);  // reserved partition not above 1 MiB
inline constexpr api::status_t ERR_DL_RESERVED_LARGE = api::status_t(0x80040424);  // reserved partition fills the usable area
inline constexpr api::status_t ERR_DL_UNEXPECTED_ENTRY = api::status_t(0x80040425); // foreign style, or a second LDM/reserved entry
inline constexpr api::status_t ERR_DL_SERVICE_PARTITIONS = api::status_t(0x80040426); // more than one MBR service partition
inline constexpr api::status_t ERR_DL_NO_ROOM = api::status_t(0x80040427);         // no room for the dynamic partition

// ---- DriveLayout: 48-byte header and 144-byte entries ----

struct PartitionInformationMbr {
    uint8_t PartitionType;
    uint8_t BootIndicator;
    uint8_t RecognizedPartition;
    uint8_t Reserved0;
    uint32_t HiddenSectors;
    uint8_t Reserved1[104];
};

struct PartitionInformationGpt {
    Guid PartitionType;
    Guid PartitionId;
    uint64_t Attributes;
    uint16_t Name[36]; // UTF-16, zero-padded
};

struct PartitionInformationApt {
    char Name[32];
    char Type[32];
    uint32_t LogicalDataStart;
    uint32_t DataCount;
    uint32_t Status;
    uint32_t LogicalBootStart;
    uint32_t BootSize;
    uint32_t BootAddress;
    uint32_t BootEntry;
    uint32_t BootChecksum;
    char Processor[16];
};

struct PartitionEntry {
    uint32_t PartitionStyle;
    uint32_t Reserved0;
    uint64_t StartingOffset;  // bytes
    uint64_t PartitionLength; // bytes
    uint32_t PartitionNumber;
    uint8_t RewritePartition;
    uint8_t Reserved1[3];
    union {
        PartitionInformationMbr Mbr;
        PartitionInformationGpt Gpt;
        PartitionInformationApt Apt;
    };
};

struct DriveLayoutMbr {
    uint32_t Signature;
    uint8_t Reserved[36];
};

struct DriveLayoutGpt {
    Guid DiskId;
    uint64_t StartingUsableOffset; // bytes
    uint64_t UsableLength;         // bytes
    uint32_t MaxPartitionCount;
    uint32_t Reserved;
};

struct DriveLayoutApt {
    uint64_t DiskLength; // bytes
    uint8_t Reserved[32];
};

// The header; PartitionCount entries follow it (see LayoutEntry).
struct DriveLayout {
    uint32_t PartitionStyle;
    uint32_t PartitionCount;
    union {
        DriveLayoutMbr Mbr;
        DriveLayoutGpt Gpt;
        DriveLayoutApt Apt;
    };
};

static_assert(sizeof(PartitionEntry) == 144 && sizeof(DriveLayout) == 48);
static_assert(offsetof(PartitionEntry, Mbr.HiddenSectors) == 36);
static_assert(offsetof(PartitionEntry, Gpt.Name) == 72);
static_assert(offsetof(PartitionEntry, Apt.Processor) == 128);
static_assert(offsetof(DriveLayout, Gpt.MaxPartitionCount) == 40);

inline constexpr uint64_t DRIVE_LAYOUT_HEADER_SIZE = 48;
inline constexpr uint64_t PARTITION_ENTRY_SIZE = 144;
inline constexpr uint64_t DEFAULT_DRIVE_LAYOUT_SIZE = 4656; // room for 32 entries

inline constexpr uint64_t DriveLayoutSize(uint64_t count) {
    return DRIVE_LAYOUT_HEADER_SIZE + PARTITION_ENTRY_SIZE * count;
}
inline PartitionEntry* LayoutEntry(DriveLayout* layout, uint32_t index) {
    return reinterpret_cast<PartitionEntry*>(reinterpret_cast<uint8_t*>(layout) + DRIVE_LAYOUT_HEADER_SIZE) +
           index;
}
inline const PartitionEntry* LayoutEntry(const DriveLayout* layout, uint32_t index) {
    return LayoutEntry(const_cast<DriveLayout*>(layout), index);
}

// ---- BasicDriveLayout: the MBR-only form, four items per table sector ----

struct BasicPartitionEntry {
    uint64_t StartingOffset;  // bytes, absolute
    uint64_t PartitionLength; // bytes
    uint32_t HiddenSectors;   // the slot's LBA field as stored
    uint32_t PartitionNumber;
    uint8_t PartitionType;
    uint8_t BootIndicator;
    uint8_t RecognizedPartition;
    uint8_t RewritePartition;
    uint8_t Reserved[4];
};

struct BasicDriveLayout {
    uint32_t PartitionCount;
    uint32_t Signature;
    // BasicPartitionEntry items follow (see BasicEntry).
};

static_assert(sizeof(BasicPartitionEntry) == 32 && sizeof(BasicDriveLayout) == 8);

inline constexpr uint64_t BASIC_LAYOUT_HEADER_SIZE = 8;
inline constexpr uint64_t BASIC_ENTRY_SIZE = 32;

inline constexpr uint64_t BasicDriveLayoutSize(uint64_t count) {
    return BASIC_LAYOUT_HEADER_SIZE + BASIC_ENTRY_SIZE * count;
}
inline BasicPartitionEntry* BasicEntry(BasicDriveLayout* layout, uint32_t index) {
    return reinterpret_cast<BasicPartitionEntry*>(reinterpret_cast<uint8_t*>(layout) +
                                                  BASIC_LAYOUT_HEADER_SIZE) +
           index;
}
inline const BasicPartitionEntry* BasicEntry(const BasicDriveLayout* layout, uint32_t index) {
    return BasicEntry(const_cast<BasicDriveLayout*>(layout), index);
}

// ---- Model helpers ----

// The shift that turns byte offsets into sectors: below 512 counts as 512; a
// power of two from 512 to 32 MiB gives its logarithm; anything else 9.
uint32_t SectorShift(uint32_t bytesPerSector);

// True when the entry is in use (GPT: type GUID not zero; MBR: type not 0;
// Apple: type text not "Apple_Free").
bool IsEntryUsed(const PartitionEntry* entry);

// An MBR-style layout as a new BasicDriveLayout (8 + 32 x count bytes).
api::status_t ConvertToBasicLayout(const DriveLayout* layout, api::IMemoryManager* mm, api::ILog* log,
                                   BasicDriveLayout** basic, uint64_t* size);

// Examines a four-item basic layout: true when a used slot is a proper
// protective slot (type 0xEE, not bootable, HiddenSectors 1, starting at the
// geometry's BytesPerSector). *foreignCount gets the number of other used
// slots; any other item count gives false and leaves it untouched.
bool IsProtectiveMbr(const BasicDriveLayout* basic, const api::RWBlockGeometry* geometry,
                     uint32_t* foreignCount);

// True when a four-item MBR mirrors a GPT layout of other than one entry:
// slot 0 stands for an EFI system or Microsoft reserved entry and some slot
// ends where a layout entry ends.
bool IsHybridMbr(const BasicDriveLayout* basic, const DriveLayout* layout);

// The 36-character text 8-4-4-4-12 and a terminator; 36, or 0 when the buffer
// holds fewer than 37 bytes.
uint32_t FormatGuidText(const Guid* guid, char* buffer, uint64_t bufferLength, bool upperCase);
// Parses the leading groups that fit in length; the rest stays zero.
bool ParseGuidTextPrefix(Guid* out, const char* text, uint64_t length);
// A whole GUID text followed by its terminator.
bool ParseGuidText(Guid* out, const char* text);

// CRC-32 (reflected 0xEDB88320, initial value and final XOR 0xFFFFFFFF).
uint32_t GptCrc32(const void* data, uint64_t length);

// Turns one Apple map entry (512 bytes) between disk and host byte order.
void SwapApmEntry(void* entry);

// ---- Reading ----

// Reads the MBR and its chain of extended boot records into a basic layout.
// *list is in and out: used when *size says it is large enough, else freed
// and replaced. *size receives the buffer size.
api::status_t GetBasicDriveLayout(api::IDeviceRWBlock* device, api::IMemoryManager* mm, api::ILog* log,
                                  BasicDriveLayout** list, uint64_t* size);
// The same with a given geometry (null: asked of the device); size may be null.
api::status_t GetBasicDriveLayoutEx(api::IDeviceRWBlock* device, api::IMemoryManager* mm, api::ILog* log,
                                    const api::RWBlockGeometry* geometry, BasicDriveLayout** list,
                                    uint64_t* size);

// Reads the disk's layout: GPT (primary, else backup), Apple map or MBR.
api::status_t GetDriveLayout(api::IDeviceRWBlock* device, api::IMemoryManager* mm, api::ILog* log,
                             DriveLayout** layout, uint64_t* size);
api::status_t GetDriveLayoutEx(api::IDeviceRWBlock* device, api::IMemoryManager* mm, api::ILog* log,
                               const api::RWBlockGeometry* geometry, DriveLayout** layout, uint64_t* size);

// Reads and checks the GPT header at *lba into header (at least one device
// sector and 512 bytes) and, when valid, returns its entry array in *entries
// (freed by the caller). 0xA0001006 for an invalid header or array. Dumps the
// header to the log unless quiet is 1.
api::status_t ReadGptTable(const uint64_t* lba, void* header, api::IMemoryManager* mm, api::ILog* log,
                           api::IDeviceRWBlock* device, uint32_t shift, void** entries, uint32_t quiet);

// ---- Writing ----

// Writes a layout by its style, after asking the device for its geometry.
api::status_t SetDriveLayout(api::IDeviceRWBlock* device, api::IMemoryManager* mm, api::ILog* log,
                             const DriveLayout* layout);
// The same with the caller's geometry (null: asked of the device). A GPT disk
// whose MBR mirrors the layout keeps its hybrid MBR in step with it.
api::status_t SetDriveLayoutEx(api::IDeviceRWBlock* device, api::IMemoryManager* mm, api::ILog* log,
                               const api::RWBlockGeometry* geometry, const DriveLayout* layout);
// Writes the tables themselves: MBR slots flagged for rewriting, a whole GPT
// (protective MBR, primary and backup) or an Apple map with its free space.
api::status_t WritePartitionTableEx(api::IDeviceRWBlock* device, api::IMemoryManager* mm, api::ILog* log,
                                    const api::RWBlockGeometry* geometry, const DriveLayout* layout);

// Writes an MBR list (the geometry is asked of the device).
api::status_t SetBasicDriveLayout(api::IDeviceRWBlock* device, api::IMemoryManager* mm, api::ILog* log,
                                  const BasicDriveLayout* basic);
// Writes the slots of an MBR list flagged for rewriting into the MBR and its
// extended boot records, with the list's signature and the boot mark.
api::status_t SetDriveLayoutIn(api::IDeviceRWBlock* device, api::IMemoryManager* mm, api::ILog* log,
                               const api::RWBlockGeometry* geometry, const BasicDriveLayout* basic);
// Writes the disk's MBR as a protective MBR: slot 0 of type 0xEE from sector 1
// over 0xFFFFFFFF sectors, the other three empty. basic is the disk's current
// list (null: an empty one); its signature is kept. The list is not changed.
api::status_t WriteProtectiveMbr(api::IDeviceRWBlock* device, api::IMemoryManager* mm, api::ILog* log,
                                 const api::RWBlockGeometry* geometry, const BasicDriveLayout* basic);

// True when the partition ids an MBR's slots stood for (zero: none) still name
// an EFI system or reserved entry for slot 0 and a partition for some slot.
bool CheckRetainedPartitions(const DriveLayout* layout, const Guid ids[4]);
// Rewrites a hybrid MBR after the GPT layout: slot 0 of type 0xEE up to the end
// of the system partition, mirrors (type 0x06) of the partitions of ids 1 to 3.
api::status_t RetainHybridMbr(api::IDeviceRWBlock* device, api::IMemoryManager* mm, api::ILog* log,
                              const api::RWBlockGeometry* geometry, const DriveLayout* layout, const Guid ids[4]);
// Replaces a hybrid MBR of a GPT disk by a protective MBR.
api::status_t UnretainHybridMbr(api::IDeviceRWBlock* device, api::IMemoryManager* mm, api::ILog* log,
                                const api::RWBlockGeometry* geometry, const DriveLayout* layout);

// ---- Formatting and dynamic disks ----
// The geometry is the caller's; its DiskNumber is named in messages.

// Clears the disk's layout in its current style (MBR service partitions are
// kept); a disk without a readable layout gets an empty MBR.
api::status_t FormatDisk(api::IDeviceRWBlock* device, api::IMemoryManager* mm, api::ILog* log,
                         const api::RWBlockGeometry* geometry);
// A GPT holding one Microsoft reserved partition. Needs RWIOCTL_GET_DISK_ID.
api::status_t FormatGpt(api::IDeviceRWBlock* device, api::IMemoryManager* mm, api::ILog* log,
                        const api::RWBlockGeometry* geometry);
// An Apple map holding only the map's own entry and the free space.
api::status_t FormatApt(api::IDeviceRWBlock* device, api::IMemoryManager* mm, api::ILog* log,
                        const api::RWBlockGeometry* geometry);
// Boot code and an empty MBR with a new signature.
api::status_t FormatMbrBasic(api::IDeviceRWBlock* device, api::IMemoryManager* mm, api::ILog* log,
                             const api::RWBlockGeometry* geometry);
// An MBR with one dynamic-disk partition (type 0x42) from the second track on.
api::status_t MakeDynamicMbr(api::IDeviceRWBlock* device, api::IMemoryManager* mm, api::ILog* log,
                             const api::RWBlockGeometry* geometry);
// Converts an MBR or GPT disk to the dynamic-disk form. On a GPT disk only
// the LDM and reserved partitions stay in the table; the others are dropped
// from it (a warning names each).
api::status_t ConvertToLdm(api::IDeviceRWBlock* device, api::IMemoryManager* mm, api::ILog* log,
                           const api::RWBlockGeometry* geometry);

// The 440 bytes of real-mode code at the start of an MBR. The last three bytes
// are the offsets within it of the texts "Invalid partition table", "Error
// loading operating system" and "Missing operating system".
inline constexpr uint32_t MBR_BOOT_CODE_SIZE = 440;
extern const uint8_t MBR_BOOT_CODE[MBR_BOOT_CODE_SIZE];

// Puts the boot code and the boot mark into sector 0, keeping the rest of
// the sector. Without force a sector that already has the mark is left alone.
api::status_t WriteMbrBootCode(api::IDeviceRWBlock* device, api::IMemoryManager* mm, bool force);
// A new, non-zero disk signature: from the device's RWIOCTL_GET_DISK_ID, else
// derived from the device object and the clock.
uint32_t GetNewDiskSignature(api::IDeviceRWBlock* device);

// ---- Printing (level 8, indentation 4; nothing without a log) ----
// A selector from 0 to 32 is the shift that turns byte offsets into sectors;
// 64, 128, 256 and the powers of two from 1024 to 32 MiB are sector sizes;
// anything else means 512-byte sectors.

void PrintBasicDriveLayout(const BasicDriveLayout* basic, api::ILog* log, uint32_t diskNumber, uint32_t selector);
void PrintDriveLayout(const DriveLayout* layout, api::ILog* log, uint32_t diskNumber, uint32_t selector);
void PrintDriveGeometry(api::ILog* log, const api::RWBlockGeometry* geometry, uint32_t diskNumber);

// A SCO division record.
struct ScoSlice {
    uint32_t Start;
    uint32_t Size;
    char Type[4];
    char Name[6];
    uint8_t Reserved[2];
};
struct ScoDivision {
    uint64_t ParentOffset; // bytes
    uint8_t Reserved0[24];
    ScoSlice Slices[8];
    uint32_t DivisionOffset;
    uint32_t Reserved1;
};
static_assert(sizeof(ScoSlice) == 20 && offsetof(ScoDivision, Slices) == 32 &&
              offsetof(ScoDivision, DivisionOffset) == 192);

void PrintScoDivision(api::ILog* log, const ScoDivision* division, uint32_t selector);

// ---- Inspection ----

// The LDM metadata and data entries of a GPT layout as new 144-byte copies
// (freed by the caller with mm->Free); adjacent data entries are merged. Both
// null and 0 for a layout of another style; ERR_DL_LDM_NOT_FOUND unless there
// is exactly one of each.
api::status_t FindLdmPartitions(const DriveLayout* layout, api::IMemoryManager* mm, api::ILog* log,
                                PartitionEntry** metadata, PartitionEntry** data);

// Orders the used entries by StartingOffset; unused ones keep their places.
// True when anything moved.
bool SortDriveLayout(DriveLayout* layout);
bool SortBasicDriveLayout(BasicDriveLayout* basic);

// Byte ranges taken by partition-table structures: a count, then pairs.
struct MetadataExtent {
    uint64_t Offset;
    uint64_t Length;
};
struct MetadataExtentList {
    uint32_t Count; // pairs needed; only the first `capacity` are stored
    uint32_t Reserved;
    // MetadataExtent items follow.
};
static_assert(sizeof(MetadataExtentList) == 8 && sizeof(MetadataExtent) == 16);
inline MetadataExtent* ExtentAt(MetadataExtentList* list, uint32_t index) {
    return reinterpret_cast<MetadataExtent*>(list + 1) + index;
}

// Adds the ranges of the extended boot records, of the GPT headers and arrays,
// and the area before the first partition (at most 1 MiB) to list. With basic
// or layout the ranges come from it; with neither the GPT is read.
api::status_t GetLayoutMetadataExtents(const BasicDriveLayout* basic, const DriveLayout* layout, uint32_t shift,
                                       api::IDeviceRWBlock* device, api::IMemoryManager* mm, api::ILog* log,
                                       MetadataExtentList* list, uint32_t capacity);

// Zeroes three sectors at *offset (a multiple of the sector size).
api::status_t ClearThreeSectors(api::IDeviceRWBlock* device, api::IMemoryManager* mm, const uint64_t* offset);

// ---- Text ----

// The low bytes of the units up to the first zero unit (at most length and
// 63) and a terminator, in buffer (64 bytes), or without one in a module-wide
// buffer that the next call overwrites.
char* Utf16ToNarrow(const uint16_t* text, uint32_t length, char* buffer);
// A decimal number after blanks and one optional sign; *next (may be null)
// gets the position after it. A length below 1 gives 0.
int64_t ParseDecimal(const char* text, int64_t length, const char** next);
// The value as decimal text without a terminator; false unless the text leaves
// at least one byte of the length free.
bool FormatDecimal(int64_t value, char* buffer, int64_t length);

} // namespace fdisk

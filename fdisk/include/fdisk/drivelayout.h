// The partition-table engine: the drive-layout records and the reading of MBR
// (with its extended boot records), GPT and Apple partition maps.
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

} // namespace fdisk

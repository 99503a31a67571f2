// Formatting a block device as an empty FAT16 or FAT32 volume, the cluster
// sizes a device of a given size allows, and the smallest volume that holds
// a given amount of data. The two layout computations are shared with the
// checker and the resizers.
#pragma once
#include <cstdint>
#include "api/log.h"
#include "api/memory.h"
#include "api/message.h"
#include "api/rwblock.h"
#include "api/status.h"
#include "api/strings.h"
#include "api/time.h"
#include "fslib/maintenance.h"

namespace VORN {

// Optional choices of the caller; absent means all defaults.
struct FatFormatOptions {
    uint32_t serial;      // taken when serialKind is FAT_SERIAL_GIVEN
    uint8_t serialKind;   // FAT_SERIAL_FROM_CLOCK or FAT_SERIAL_GIVEN; anything else is refused
    uint32_t hidden;      // sectors before the volume (boot offset 28)
    uint32_t geometry;    // low 16 bits sectors per track (0: 63), high 16 bits heads (0: 255)
    uint8_t media;        // 0: 0xF8
    uint32_t bootCode;    // FAT_BOOT_CODE_MANAGER selects the boot-manager code, anything else the older loader's
};

inline constexpr uint8_t FAT_SERIAL_FROM_CLOCK = 0;
inline constexpr uint8_t FAT_SERIAL_GIVEN = 4;
inline constexpr uint32_t FAT_BOOT_CODE_MANAGER = 61;

// Bytes of a boot sector the boot code owns: from 90 up to the signature.
inline constexpr uint32_t FAT_BOOT_CODE_OFFSET = 90;
inline constexpr uint32_t FAT_BOOT_CODE_SIZE = 420;
// FAT16 only: the bytes between the extended fields and the boot code.
inline constexpr uint32_t FAT16_BOOT_GAP_OFFSET = 62;
inline constexpr uint32_t FAT16_BOOT_GAP_SIZE = 28;
// A FAT32 volume with this many reserved sectors carries the continuation of its boot code in the last.
inline constexpr uint32_t FAT32_BOOT_CONTINUATION_SECTOR = 12;

// The boot code (FAT_BOOT_CODE_SIZE bytes) of one variant; fat32 chooses the width.
const uint8_t* FatBootCode(bool bootManager, bool fat32);
// FAT16: the FAT16_BOOT_GAP_SIZE bytes at FAT16_BOOT_GAP_OFFSET.
const uint8_t* Fat16BootGap(bool bootManager);
// The 512-byte FAT32 continuation sector; the older loader's is the one a boot rewrite writes.
const uint8_t* Fat32BootContinuation(bool bootManager);

// Clusters of a FAT16 layout of total sectors with root sectors at least
// rootSectors, or 0 when none fits. With align the data area starts on a
// multiple of 8 sectors (the root grows). Outputs may be null.
uint32_t Fat16Layout(uint32_t totalSectors, uint32_t sectorsPerCluster, uint32_t fats, uint32_t rootSectors,
                     uint32_t bytesPerSector, bool align, uint32_t* outRootSectors, uint32_t* outFatSectors);
// The same for FAT32; the reserved sectors grow for the alignment.
uint32_t Fat32Layout(uint32_t totalSectors, uint32_t sectorsPerCluster, uint32_t fats, uint32_t reservedSectors,
                     uint32_t bytesPerSector, bool align, uint32_t* outReservedSectors, uint32_t* outFatSectors);

// True when a volume of *sectors sectors can be formatted with the type bit
// (FAT16 or FAT32); then limits holds the smallest, largest and default
// cluster sizes. reservedOrRoot raises the FAT32 reserved or the FAT16 root
// sectors (0: the defaults).
bool QueryFatFormat(uint64_t typeBit, const uint64_t* sectors, uint32_t bytesPerSector, FsFormatLimits* limits,
                    uint32_t reservedOrRoot = 0);

// Formats the whole device as FAT16 or FAT32 (type bit). bytesPerSector 0
// takes the device's; clusterSize below the sector size is raised to it. The
// clock makes the serial unless the options give one. Bad areas end with a
// length of 0; one inside the system area refuses the format, the others
// are marked bad in the FAT. sink, log, label, badAreas and options may be null.
api::status_t FormatFat(uint64_t typeBit, api::IMemoryManager* mm, api::IDeviceRWBlock* device,
                        api::IStringManager* sm, api::ITime* serialSource, api::IMessage* sink, api::ILog* log,
                        uint32_t bytesPerSector, uint32_t clusterSize, uint8_t labelEncoding, const void* label,
                        uint64_t labelLength, const FsBadArea* badAreas, const FatFormatOptions* options,
                        uint32_t reservedOrRoot = 0);

// Sectors of the smallest FAT volume of the type bit (FAT12, FAT16 or FAT32)
// for usedClusters clusters in use, byteCount bytes of directory data and
// extraClusters more clusters; the FAT12/16 root region is not counted.
// ERR_INVALIDARG when no such volume exists or without an output.
api::status_t QueryFatMinSize(uint64_t typeBit, uint32_t bytesPerSector, uint32_t clusterSize,
                              uint32_t usedClusters, uint64_t byteCount, uint64_t extraClusters, uint64_t* sectors);

} // namespace VORN

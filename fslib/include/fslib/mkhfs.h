// Formatting a block device as an empty HFS+ or HFSX volume, and the block
// sizes a device of a given size allows.
#pragma once
#include <cstddef>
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

#pragma pack(push, 1)
// Optional choices of the caller; absent means all defaults.
struct HfsFormatOptions {
    uint8_t volumeId[8];       // taken when idLength is 8
    uint8_t reserved1[8];
    uint8_t idLength;          // 0: from the clock; 8: volumeId; else refused
    uint8_t reserved2[7];
    uint32_t catalogNodeSize;  // bytes; 0 or an unusable value takes the default
    uint32_t extentsNodeSize;
    uint32_t attributesNodeSize;
    uint32_t journalSize;      // bytes; below 1 MiB takes the default
    uint8_t journaled;
    uint8_t caseSensitive;     // HFSX
};
#pragma pack(pop)
static_assert(sizeof(HfsFormatOptions) == 42 && offsetof(HfsFormatOptions, catalogNodeSize) == 24);

// True when a device of *sectors sectors can be formatted; fills limits
// (which may be null) with the smallest, largest and default block sizes.
bool QueryHfsFormat(const uint64_t* sectors, uint32_t sectorSize, api::IMessage* sink, FsFormatLimits* limits);

// sectorSize 0: the device's; blockSize 0: the sector size. An empty or
// absent label names the volume "New Volume". badRanges ends with a length
// of 0 and may be null, as may options, sink and log.
api::status_t FormatHfs(api::IMemoryManager* mm, api::IDeviceRWBlock* device, api::IStringManager* sm,
                        api::ITime* time, api::IMessage* sink, api::ILog* log, uint16_t sectorSize,
                        uint32_t blockSize, uint8_t labelEncoding, const void* label, uint64_t labelLength,
                        const FsBadArea* badRanges, const HfsFormatOptions* options);

// The default journal size of a volume: 16 MiB per started 128 GiB, at most 512 MiB.
uint64_t HfsDefaultJournalSize(uint64_t volumeBytes);

} // namespace VORN

// The ReFS v1 formatter's front: the size and sector-size limits, the
// minimum size, and the geometry checks a format makes before it writes.
#pragma once
#include <cstddef>
#include <cstdint>
#include "api/log.h"
#include "api/message.h"
#include "api/rwblock.h"
#include "api/status.h"
#include "api/time.h"
#include "fslib/maintenance.h"

namespace VORN {

// The format options as the ReFS formatters read them. The serial and its
// length sit where every formatter of the library keeps them (0 and 16);
// the signature byte sits where the NTFS view keeps its "BCFS" byte.
struct RefsFormatOptions {
    uint64_t serial;
    uint8_t reserved[8];
    uint8_t serialLength;     // 0: draw one, 8: use `serial`
    uint8_t reserved2[13];
    uint8_t bcfs;             // v3: boot signature "BCFS" instead of "ReFS"
    uint8_t volumeInfoFlag;   // v3: volume information flag 0x40 on a new volume
};
static_assert(offsetof(RefsFormatOptions, serialLength) == 16 && offsetof(RefsFormatOptions, bcfs) == 30 &&
              offsetof(RefsFormatOptions, volumeInfoFlag) == 31 && sizeof(RefsFormatOptions) == 32);

// False (with the reason printed to sink, when given) for volumes of 511 MiB
// or less and for sector sizes outside 512..32768; else every cluster size
// limit is 64 KiB.
bool QueryRefs1Format(uint64_t sectors, uint16_t sectorSize, api::IMessage* sink, FsFormatLimits* limits);

// The smallest volume in sectors: 512 KiB. ERR_NOTSUPPORTED for a cluster
// size other than 64 KiB or any count given.
api::status_t QueryRefs1MinSize(uint32_t sectorSize, uint32_t clusterSize, uint32_t flag, uint64_t countA,
                                uint64_t countB, uint64_t* sectors);

// What a format writes with.
struct CmsFormatGeometry1 {
    uint32_t bytesPerSector;
    uint64_t volumeBytes;  // the whole device
    uint64_t blockCount;   // 16 KiB blocks, rounded down to 4096
    uint64_t slots[2];     // checkpoint pages
    uint8_t guid[16];
    uint64_t serial;
};

// The checks before anything is written: the cluster size must be 64 KiB
// (printing "REFS supports 64K per cluster only"), the sector size (0: the
// device's) a power of two of 512..4096, the serial length 0 or 8, and the
// checkpoint pages must fit the volume. ERR_INVALIDARG for each refusal.
api::status_t RefsPrepareFormat1(api::IDeviceRWBlock* device, uint32_t sectorSize, uint32_t clusterSize,
                                 const RefsFormatOptions* options, api::ITime* time, api::IMessage* sink,
                                 api::ILog* log, CmsFormatGeometry1* out);

// Writes the new volume the geometry describes: the first 256 KiB zeroed,
// the metadata, the volume information table (record, label of `units`
// UTF-16 units, a zeroed metadata stream of 4 blocks and the upcase table
// in 8 blocks), checkpoints in both slots and the boot sector at both ends.
// *freeBlocks: what the first allocator has left.
api::status_t RefsWriteVolume1(api::IMemoryManager* mm, api::IDeviceRWBlock* device, api::ITime* time,
                               api::ILog* log, const CmsFormatGeometry1& geometry, const uint16_t* label,
                               uint32_t units, uint64_t* freeBlocks);

// The format entry: missing options are ERR_INVALIDARG; then the checks,
// the write-out and the summary. The label is converted from its encoding
// through sm.
api::status_t FormatRefs1(api::IMemoryManager* mm, api::IDeviceRWBlock* device, api::IStringManager* sm,
                          api::ITime* time, api::IMessage* sink, api::ILog* log, uint16_t sectorSize,
                          uint32_t clusterSize, uint8_t labelEncoding, const void* label, uint64_t labelLength,
                          const RefsFormatOptions* options);

// The lines a finished format prints: "REFS(1) format complete.", the GUID,
// the sector and cluster sizes and the total and available space of
// blockCount and freeBlocks 16 KiB blocks.
void RefsPrintFormatSummary1(api::IMessage* sink, const uint8_t guid[16], uint32_t bytesPerSector,
                             uint64_t blockCount, uint64_t freeBlocks);

} // namespace VORN

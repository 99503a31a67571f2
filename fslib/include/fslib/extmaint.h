// What the maintenance front ends call of the ext2/3/4 tools: the block
// sizes a volume allows, the formatter, the checker and the dump hook.
#pragma once
#include <cstdint>
#include "fslib/maintenance.h"

namespace VORN {

// Options of an ext format; all zero when none are given.
struct ExtFormatOptions {
    uint8_t uuid[16];
    uint8_t uuidLength;     // the UUID is used when non-zero and not all zero bytes
    uint32_t inodeSize;     // 0: library default; else a power of two, 128 .. block size
    uint32_t bytesPerInode; // 0: 8192; else 1024 .. 64 MiB, raised to the block size
    uint32_t reservedPercent; // 0: 5; at most 50
    uint8_t journal;
    uint8_t lazyInodeTables;
    uint8_t noRootUmask;
    uint8_t ext4;
    uint32_t flexGroupSize; // ext4: 0 none, else a power of two >= 2
};

// True with the block-size limits when an ext volume of that size can be made.
bool GetExtfsClusterSizes(uint64_t typeBit, const uint64_t* sectors, uint16_t sectorSize, api::IMessage* sink,
                          FsFormatLimits* limits);
api::status_t FormatExtfs(uint64_t typeBit, api::IMemoryManager* mm, api::IDeviceRWBlock* device,
                          api::IStringManager* sm, api::ITime* time, api::IMessage* sink, api::ILog* log,
                          uint16_t sectorSize, uint32_t clusterSize, uint8_t labelEncoding, const void* label,
                          uint64_t labelLength, const FsBadArea* badAreas, const void* formatOptions);
// The dump hook of ext volumes: a bitmap of s_blocks_count_lo bits marking
// the volume's metadata blocks, the block-size shift and the number of
// mapping errors met.
api::status_t GetExtDumpBitmap(api::IMemoryManager* mm, api::IDeviceRWBlock* device, api::IMessage* sink,
                               uint8_t** bitmap, uint32_t* count, uint32_t* shift, uint32_t* errors);
// Checks the volume, repairing with the repair byte of the options on a
// writable device; ERR_INVALIDARG without a device, ERR_NOTRECOGNIZED when
// no ext superblock is found, ERR_ACCESSDENIED while another ext check runs.
api::status_t CheckExtfs(api::IMemoryManager* mm, api::IDeviceRWBlock* device, api::IStringManager* sm,
                         api::ITime* time, api::IMessage* sink, api::ILog* log, const FsCheckOptions* options,
                         FsCheckResult* result);

} // namespace VORN

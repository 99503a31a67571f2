// What the maintenance front ends call of the ext2/3/4 tools. Until the
// formatter and checker are part of the library those entries answer that
// ext is not supported; the dump hook works.
#pragma once
#include <cstdint>
#include "fslib/maintenance.h"

namespace VORN {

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
// Repairs with the repair byte of the options; ERR_INVALIDARG without a device.
api::status_t CheckExtfs(api::IMemoryManager* mm, api::IDeviceRWBlock* device, api::IStringManager* sm,
                         api::ITime* time, api::IMessage* sink, api::ILog* log, const FsCheckOptions* options,
                         FsCheckResult* result);

} // namespace VORN

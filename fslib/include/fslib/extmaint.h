// What the maintenance front ends call of the ext2/3/4 tools. Until those
// tools are part of the library these entries answer that ext is not supported.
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
// Repairs with the repair byte of the options; ERR_INVALIDARG without a device.
api::status_t CheckExtfs(api::IMemoryManager* mm, api::IDeviceRWBlock* device, api::IStringManager* sm,
                         api::ITime* time, api::IMessage* sink, api::ILog* log, const FsCheckOptions* options,
                         FsCheckResult* result);

} // namespace VORN

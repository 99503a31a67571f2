// What the maintenance front ends call of NTFS maintenance: format, check,
// the safe and fast defragmenters and the size limits.
#pragma once
#include <cstdint>
#include "fslib/maintenance.h"

namespace VORN {

// True with the cluster-size limits when an NTFS volume of that size can be made.
bool GetNtfsFormatLimits(const uint64_t* sectors, uint16_t sectorSize, api::IMessage* sink, FsFormatLimits* limits);
api::status_t FormatNtfs(api::IMemoryManager* mm, api::IDeviceRWBlock* device, api::IStringManager* sm,
                         api::ITime* time, api::IMessage* sink, api::ILog* log, uint16_t sectorSize,
                         uint32_t clusterSize, uint8_t labelEncoding, const void* label, uint64_t labelLength,
                         const FsBadArea* badAreas, const void* formatOptions);
// ERR_NOTRECOGNIZED for a device without NTFS.
api::status_t CheckNtfs(api::IMemoryManager* mm, api::IDeviceRWBlock* device, api::IStringManager* sm,
                        api::ITime* time, api::IMessage* sink, api::ILog* log, const FsCheckOptions* options,
                        FsCheckResult* result);
api::status_t DefragNtfsFast(api::IMemoryManager* mm, api::IDeviceRWBlock* device, api::IStringManager* sm,
                             api::ITime* time, api::IMessage* sink, const void* options, uint64_t arg1,
                             uint64_t arg2, uint64_t arg3, uint64_t arg4);
api::status_t DefragNtfsSafe(api::IMemoryManager* mm, api::IDeviceRWBlock* device, api::IStringManager* sm,
                             api::ITime* time, api::IMessage* sink, const void* options, uint64_t arg1,
                             uint64_t arg2, uint64_t arg3, uint64_t arg4);
// Smallest NTFS volume holding that much; ERR_INVALIDARG without the out pointer.
api::status_t GetNtfsMinVolumeSize(uint32_t sectorSize, uint32_t clusterSize, uint32_t usedClusters, uint64_t files,
                                   uint64_t directories, uint64_t* sectors);

} // namespace VORN

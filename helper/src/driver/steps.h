// The driver's steps that stand on their own.
#pragma once
#include <cstdint>
#include <string>
#include "api/interface.h"
#include "api/log.h"
#include "api/memory.h"
#include "api/rwblock.h"
#include "mcom/disk_arbitration.h"

namespace helper {

struct DriverHooks;

// The step's status, or the fault the hooks put in its place.
uint32_t faulted(const DriverHooks& hooks, const char* step, uint32_t status);

// The BSD name of the single physical store under the APFS container named
// container. Throws std::system_error (VORN texts; I/O registry failures in
// "mcom::iokit").
std::string physicalStoreOf(const char* container);

// Byte offset on its whole disk and length of a partition.
struct PartitionExtent {
    int64_t base = 0;
    int64_t size = 0;
};
// From the partition disk's I/O media ("Base", "Size"). Throws (VORN).
PartitionExtent partitionExtentOf(const mcom::Disk& partition);

// How the partition-type change ended.
enum class Retype { Changed, NotGpt, NoEntry, ReadFailed, WriteFailed };
// Sets the type of the GPT entry that starts at extent.base and is
// extent.size long to HFS+.
Retype retypeToHfsPlus(api::IDeviceRWBlock* disk, api::IMemoryManager* mm, api::ILog* log,
                       const PartitionExtent& extent);

} // namespace helper

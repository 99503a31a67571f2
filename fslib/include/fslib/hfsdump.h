// The map of HFS+ blocks worth copying into a volume dump: boot and header
// area, alternate header, journal, the special files and, when asked, the
// forks of every file.
#pragma once
#include <cstdint>
#include "api/memory.h"
#include "api/message.h"
#include "api/rwblock.h"
#include "api/status.h"

namespace VORN {

inline constexpr uint32_t HFS_DUMP_DATA_FORKS = 0x1;
inline constexpr uint32_t HFS_DUMP_RESOURCE_FORKS = 0x2;

// *bitmap: totalBlocks bits from mm (bit b is bit b % 8 of byte b / 8, least
// significant first), owned by the caller; *problems counts areas beyond the
// volume's end or unreadable. ERR_NOTRECOGNIZED when the device holds no HFS+.
api::status_t GetHfsDumpBitmap(api::IMemoryManager* mm, api::IDeviceRWBlock* device, api::IMessage* sink,
                               uint32_t flags, uint8_t** bitmap, uint32_t* bitCount, uint32_t* blockShift,
                               uint32_t* problems);

} // namespace VORN

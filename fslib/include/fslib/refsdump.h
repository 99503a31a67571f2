// The ReFS v3 dump hook: a map of the clusters the volume's metadata
// occupies, made by mounting the volume with every cluster read recorded.
#pragma once
#include <cstdint>
#include "api/memory.h"
#include "api/message.h"
#include "api/rwblock.h"

namespace VORN {

// *bitmap (from mm, the caller frees it): one bit per cluster, least
// significant first, over *clusters clusters of 1 << *shift bytes;
// *outside: reads that fell past the volume. ERR_NOTRECOGNIZED for a device
// that is not a v3 volume, ERR_USERBREAK (printed at level 1) for one of
// more than 0xFFFFFFFF clusters, ERR_NOMEMORY, or the mount's failure;
// nothing is kept on failure.
api::status_t GetRefs3DumpBitmap(api::IMemoryManager* mm, api::IDeviceRWBlock* device, api::IMessage* sink,
                                 uint8_t** bitmap, uint64_t* clusters, uint32_t* shift, uint32_t* outside);

} // namespace VORN

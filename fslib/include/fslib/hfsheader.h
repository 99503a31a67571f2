// Reading and checking the HFS+ volume header (primary at byte 1024, the
// alternate 1024 bytes before the end of the volume).
#pragma once
#include <cstdint>
#include "api/log.h"
#include "api/rwblock.h"
#include "api/status.h"
#include "fslib/hfsformat.h"

namespace VORN {

// What the volume derives from an accepted header.
struct HfsHeaderGeometry {
    uint32_t blockShift;     // log2(blockSize); 9 for a size that is no power of two
    uint32_t headerBlock;    // block holding the primary header
    uint32_t headerOffset;   // offset of the header inside that block
    uint32_t altReserve;     // blocks at the end holding the alternate header
    uint32_t searchLimit;    // allocation search limit (totalBlocks)
    bool readOnly;           // the header claims more blocks than the device holds
};

// Reads and checks one header at a byte offset: 0xA0001006 for an HFS
// wrapper ("BD"), a bad signature, block size or version.
api::status_t ReadHfsVolumeHeader(api::IDeviceRWBlock* device, uint64_t offset, api::ILog* log, HfsVolumeHeader* vh,
                                  HfsHeaderGeometry* geometry);

// The primary header, or with allowAlternate the alternate one when the
// primary is not HFS+ (*usedAlternate tells).
api::status_t LoadHfsVolumeHeader(api::IDeviceRWBlock* device, bool allowAlternate, api::ILog* log,
                                  HfsVolumeHeader* vh, HfsHeaderGeometry* geometry, bool* usedAlternate);

} // namespace VORN

// The control requests a whole-disk test device answers, like the helper's
// own raw disk: IS_CACHED (one byte 0) and GET_GEOMETRY (one cylinder and
// track, the sector count clipped to 32 bits as sectors per track, the sector
// size and count); every other code is not supported.
#pragma once
#include <cstdint>
#include <cstring>
#include "api/rwblock.h"

namespace testsupport {

inline api::status_t AnswerDiskControl(uint64_t code, void* output, uint64_t outputSize, uint64_t* returned,
                                       uint64_t diskBytes, uint32_t sectorSize, uint32_t mediaType = 0) {
    if (code == api::RWIOCTL_IS_CACHED) {
        if (!output || outputSize < 1) return api::ERR_INVALIDARG;
        *static_cast<uint8_t*>(output) = 0;
        if (returned) *returned = 1;
        return api::OK;
    }
    if (code == api::RWIOCTL_GET_GEOMETRY) {
        if (!output || outputSize < sizeof(api::RWBlockGeometry)) return api::ERR_INVALIDARG;
        auto* g = static_cast<api::RWBlockGeometry*>(output);
        std::memset(g, 0, sizeof(*g));
        const uint64_t sectors = diskBytes / sectorSize;
        g->Cylinders = 1;
        g->TracksPerCylinder = 1;
        g->SectorsPerTrack = sectors > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(sectors);
        g->BytesPerSector = sectorSize;
        g->TotalSectors = sectors;
        g->MediaType = mediaType;
        if (returned) *returned = sizeof(*g);
        return api::OK;
    }
    return api::ERR_NOTSUPPORTED;
}

} // namespace testsupport

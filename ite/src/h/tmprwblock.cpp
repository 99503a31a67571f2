/*
 * Presents a disk of a given size with an overlay laid over a source that reads as zeros whatever
 * the offset. The overlay becomes the inner device only once its own Init has succeeded; until
 * then the inner pointer stays null. Control queries are answered here from the configured size
 * and fixed values, without asking the overlay.
 */
#include "ite/tmprwblock.h"
#include <cstring>
#include "api/trace.h"

namespace ite {

api::status_t CNullRWBlock::ReadBytes(const uint64_t*, void* buffer, uint64_t length, uint32_t) {
    if (buffer) std::memset(buffer, 0, length);
    return api::OK;
}

api::status_t CNullRWBlock::ReadSectors(uint64_t, void* buffer, uint64_t count) {
    if (buffer) std::memset(buffer, 0, count * m_sectorSize);
    return api::OK;
}

CTmpRWBlock::CTmpRWBlock(api::IMemoryManager* mm, uint64_t size)
    : CRWBlockA(nullptr), CMemBased(mm), m_size(size), m_null(mm, size), m_overlay(mm) {}

api::status_t CTmpRWBlock::Init(api::IDeviceRWBlock* swap, api::ILog* log) {
    m_log = log;
    const api::status_t st = m_overlay.Init(log, &m_null, swap, false);
    if (st != api::OK) return st;
    m_inner = &m_overlay;
    return api::OK;
}

api::status_t CTmpRWBlock::IoControl(uint64_t code, const void*, uint64_t, void* output, uint64_t outputSize,
                                     uint64_t* returned) {
    if (code == api::RWIOCTL_IS_CACHED) {
        if (!output || outputSize < 1)
            return API_ERR_FMT(m_log, api::ERR_INVALIDARG, "Insufficient output buffer.");
        *static_cast<uint8_t*>(output) = 0;
        if (returned) *returned = 1;
        return api::OK;
    }
    if (code == api::RWIOCTL_GET_GEOMETRY) {
        if (!output || outputSize < sizeof(api::RWBlockGeometry))
            return API_ERR_FMT(m_log, api::ERR_INVALIDARG, "Insufficient output buffer.");
        api::RWBlockGeometry g;
        // Clears padding and the fields not set below, because the whole struct is copied out to
        // the caller as raw bytes.
        std::memset(&g, 0, sizeof g);
        g.Cylinders = m_size / GEOMETRY_CYLINDER_BYTES;
        g.MediaType = api::MEDIA_FIXED;
        g.TracksPerCylinder = 255;
        g.SectorsPerTrack = 63;
        g.BytesPerSector = 512;
        // Counts whole sectors only: a size of 1300 bytes gives 2, and the last 276 bytes are not
        // reported.
        g.TotalSectors = m_size / 512;
        std::strcpy(g.Model, "ITE RAM disk");
        std::memcpy(output, &g, sizeof g);
        if (returned) *returned = sizeof g;
        return api::OK;
    }
    return api::ERR_NOTSUPPORTED;
}

} // namespace ite

// Helpers of the libFuzzer targets: reading parameters off the front of the
// input, and a disk that lives in memory.
#pragma once
#include <cstdint>
#include <cstring>
#include <vector>
#include "api/rwblock.h"

namespace fuzzsupport {

// Takes parameters from the front of the fuzz input; zeros once it is used up.
struct Input {
    const uint8_t* data;
    size_t size;
    uint32_t Take(unsigned bytes) {
        uint32_t v = 0;
        for (unsigned i = 0; i < bytes && size; ++i, ++data, --size) v |= uint32_t(*data) << (8 * i);
        return v;
    }
};

// A whole disk over a byte vector. IoControl answers IS_CACHED and
// GET_GEOMETRY like the helper's raw disk; everything else is not supported.
class MemDisk : public api::IDeviceRWBlock {
public:
    explicit MemDisk(std::vector<uint8_t> bytes, uint32_t sectorSize = 512)
        : m_bytes(std::move(bytes)), m_sectorSize(sectorSize) {}
    std::vector<uint8_t>& Bytes() { return m_bytes; }

    bool IsReadOnly() override { return false; }
    uint32_t GetSectorSize() override { return m_sectorSize; }
    uint64_t GetSize() override { return m_bytes.size(); }
    api::status_t Discard(const uint64_t*, const uint64_t*, uint32_t) override { return api::ERR_NOTSUPPORTED; }
    api::status_t ReadBytes(const uint64_t* offset, void* buffer, uint64_t length, uint32_t flags) override {
        if (flags & api::RW_FLAG_PREFETCH) return api::OK;
        if (!offset || !buffer || length > m_bytes.size() || *offset > m_bytes.size() - length)
            return api::ERR_INVALIDARG;
        if (length) std::memcpy(buffer, m_bytes.data() + *offset, length);
        return api::OK;
    }
    api::status_t WriteBytes(const uint64_t* offset, const void* buffer, uint64_t length, uint32_t) override {
        if (!offset || !buffer || length > m_bytes.size() || *offset > m_bytes.size() - length)
            return api::ERR_INVALIDARG;
        if (length) std::memcpy(m_bytes.data() + *offset, buffer, length);
        return api::OK;
    }
    api::status_t Flush() override { return api::OK; }
    api::status_t IoControl(uint64_t code, const void*, uint64_t, void* output, uint64_t outputSize,
                            uint64_t* returned) override {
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
            const uint64_t sectors = m_bytes.size() / m_sectorSize;
            g->Cylinders = 1;
            g->TracksPerCylinder = 1;
            g->SectorsPerTrack = sectors > 0xFFFFFFFFull ? 0xFFFFFFFFu : uint32_t(sectors);
            g->BytesPerSector = m_sectorSize;
            g->TotalSectors = sectors;
            g->MediaType = m_mediaType;
            if (returned) *returned = sizeof(*g);
            return api::OK;
        }
        return api::ERR_NOTSUPPORTED;
    }
    api::status_t Close() override { return api::OK; }
    void Release() override {}
    void SetMediaType(uint32_t type) { m_mediaType = type; }

private:
    std::vector<uint8_t> m_bytes;
    uint32_t m_sectorSize;
    uint32_t m_mediaType = 0;
};

} // namespace fuzzsupport

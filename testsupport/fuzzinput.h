// Helpers of the libFuzzer targets: reading parameters off the front of the
// input, and a disk that lives in memory.
#pragma once
#include <cstdint>
#include <cstring>
#include <vector>
#include "api/rwblock.h"
#include "diskcontrol.h"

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
// GET_GEOMETRY like the helper's raw disk (testsupport/diskcontrol.h).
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
        return testsupport::AnswerDiskControl(code, output, outputSize, returned, m_bytes.size(), m_sectorSize,
                                              m_mediaType);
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

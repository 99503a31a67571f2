// A read-only device of a given size that reads as zeros (after the head
// bytes it may be given at offset 0): the bottom layer under recorders, so
// that only the sectors written take memory, or a device claiming a size it
// does not hold.
#pragma once
#include <algorithm>
#include <cstring>
#include <vector>
#include "api/rwblock.h"

namespace testsupport {

class ZeroDevice final : public api::IDeviceRWBlock {
public:
    explicit ZeroDevice(uint64_t bytes, std::vector<uint8_t> head = {}) : m_bytes(bytes), m_head(std::move(head)) {}
    bool IsReadOnly() override { return true; }
    uint32_t GetSectorSize() override { return 512; }
    uint64_t GetSize() override { return m_bytes; }
    api::status_t Discard(const uint64_t*, const uint64_t*, uint32_t) override { return api::ERR_NOTSUPPORTED; }
    api::status_t ReadBytes(const uint64_t* offset, void* buffer, uint64_t length, uint32_t) override {
        if (!offset || !buffer || length > m_bytes || *offset > m_bytes - length) return api::ERR_READ;
        std::memset(buffer, 0, length);
        if (*offset < m_head.size())
            std::memcpy(buffer, m_head.data() + *offset, std::min<uint64_t>(length, m_head.size() - *offset));
        return api::OK;
    }
    api::status_t WriteBytes(const uint64_t*, const void*, uint64_t, uint32_t) override { return api::ERR_WRITE; }
    api::status_t Flush() override { return api::OK; }
    api::status_t IoControl(uint64_t, const void*, uint64_t, void*, uint64_t, uint64_t*) override {
        return api::ERR_NOTSUPPORTED;
    }
    api::status_t Close() override { return api::OK; }
    void Release() override {}

private:
    uint64_t m_bytes;
    std::vector<uint8_t> m_head;
};

} // namespace testsupport

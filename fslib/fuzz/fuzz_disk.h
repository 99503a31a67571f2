// A device in memory holding a copy of the fuzzer's bytes; writes change the copy only.
// With a reported size past the copy, the bytes beyond it read as zeros and
// writes there are dropped.
#pragma once
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>
#include "api/rwblock.h"

namespace fuzzfs {

class FuzzDisk : public api::IDeviceRWBlock {
public:
    FuzzDisk(const uint8_t* data, size_t size, uint32_t sector = 512) : bytes(data, data + size), sectorSize(sector) {}
    bool IsReadOnly() override { return false; }
    uint32_t GetSectorSize() override { return sectorSize; }
    uint64_t GetSize() override { return reported > bytes.size() ? reported : bytes.size(); }
    api::status_t Discard(const uint64_t*, const uint64_t*, uint32_t) override { return api::ERR_NOTSUPPORTED; }
    api::status_t ReadBytes(const uint64_t* off, void* buf, uint64_t len, uint32_t flags) override {
        if (flags & api::RW_FLAG_PREFETCH) return api::OK; // a hint without a buffer
        const uint64_t size = GetSize();
        if (*off > size || len > size - *off) return api::ERR_READ;
        if (size == bytes.size()) {
            std::memcpy(buf, bytes.data() + *off, len);
            return api::OK;
        }
        std::memset(buf, 0, len);
        if (*off < bytes.size()) std::memcpy(buf, bytes.data() + *off, std::min<uint64_t>(len, bytes.size() - *off));
        return api::OK;
    }
    api::status_t WriteBytes(const uint64_t* off, const void* buf, uint64_t len, uint32_t) override {
        const uint64_t size = GetSize();
        if (*off > size || len > size - *off) return api::ERR_WRITE;
        if (*off >= bytes.size()) return api::OK;
        const uint64_t held = std::min<uint64_t>(len, bytes.size() - *off);
        // No buffer: zeros (the volumes' zero writes).
        if (buf) std::memcpy(bytes.data() + *off, buf, held);
        else std::memset(bytes.data() + *off, 0, held);
        return api::OK;
    }
    api::status_t Flush() override { return api::OK; }
    api::status_t IoControl(uint64_t, const void*, uint64_t, void*, uint64_t, uint64_t*) override {
        return api::ERR_NOTSUPPORTED;
    }
    api::status_t Close() override { return api::OK; }
    void Release() override {}
    std::vector<uint8_t> bytes;
    uint32_t sectorSize;
    uint64_t reported = 0;
};

} // namespace fuzzfs

// The raw whole disk as an SDK block device: byte-addressed positioned I/O
// on a descriptor, with a one-sector bounce buffer for unaligned ends.
#pragma once
#include <cstdint>
#include "api/rwblock.h"

namespace helper {

class DeviceRWBlock : public api::IDeviceRWBlock {
public:
    // Takes over the descriptor and the bounce buffer (one sector, freed
    // through deleter when it is given).
    DeviceRWBlock(int fd, uint32_t sectorSize, uint64_t size, void* bounce, void (*deleter)(void*));
    virtual ~DeviceRWBlock();
    DeviceRWBlock(const DeviceRWBlock&) = delete;
    DeviceRWBlock& operator=(const DeviceRWBlock&) = delete;

    bool IsReadOnly() override;
    uint32_t GetSectorSize() override;
    uint64_t GetSize() override;
    api::status_t Discard(const uint64_t* offset, const uint64_t* length, uint32_t flags) override;
    api::status_t ReadBytes(const uint64_t* offset, void* buffer, uint64_t length, uint32_t flags) override;
    api::status_t WriteBytes(const uint64_t* offset, const void* buffer, uint64_t length, uint32_t flags) override;
    api::status_t Flush() override;
    api::status_t IoControl(uint64_t code, const void* input, uint64_t inputSize, void* output,
                            uint64_t outputSize, uint64_t* returned) override;
    api::status_t Close() override;
    void Release() override;

    // The flag of a read that only announces what comes next.
    static constexpr uint32_t kReadAheadHint = 0x40000000;

private:
    bool readAll(uint64_t at, void* buffer, uint64_t length);
    bool writeAll(uint64_t at, const void* buffer, uint64_t length);

    int m_fd;
    uint32_t m_sectorSize;
    uint64_t m_size;
    uint8_t* m_bounce;
    void (*m_deleter)(void*);
};

} // namespace helper

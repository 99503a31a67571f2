// 32-bit checksums of image records (service id 0xFB0B). Interfaces only:
// the system registers no checksum factory.
#pragma once
#include <cstdint>
#include "api/status.h"

namespace api {

class IChecksum {
public:
    virtual status_t Compute(const void* data, uint64_t length, uint32_t* value) = 0;   // 0
    virtual uint32_t GetFlags() = 0;                                                     // 1: bit 3 is read
    virtual void Release() = 0;                                                          // 2: destroys
protected:
    ~IChecksum() = default;
};

class IChecksumFactory {
public:
    virtual status_t Create(uint32_t algorithm, IChecksum** checksum) = 0;              // 0
protected:
    ~IChecksumFactory() = default;
};

} // namespace api

// The host's storage for the resume record of one volume move (asked under
// IID_ENGINE_0xFB07). The system registers none; a host that wants resumable
// moves supplies it.
#pragma once
#include <cstdint>
#include "api/status.h"

namespace api {

class IMoveSaveArea {
public:
    virtual status_t Reserved0() = 0;                                               // 0: never called
    virtual status_t Open() = 0;                                                    // 1
    virtual status_t Close() = 0;                                                   // 2
    virtual status_t GetCapacity(uint64_t* bytes) = 0;                              // 3
    virtual status_t SetSize(uint64_t bytes) = 0;                                   // 4
    virtual status_t Finish() = 0;                                                  // 5
    virtual status_t GetSize(uint64_t* bytes) = 0;                                  // 6: 0 = nothing saved
    virtual status_t Read(uint64_t offset, uint64_t length, void* buffer) = 0;      // 7
    virtual status_t Write(uint64_t offset, uint64_t length, const void* buffer) = 0; // 8
protected:
    ~IMoveSaveArea() = default;
};

} // namespace api

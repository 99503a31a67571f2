// Step counters of long-running image work (service id 0xFB0E, optional).
// An interface only: without a registered profiler no counters are taken.
#pragma once
#include <cstdint>
#include "api/status.h"

namespace api {

// One counter of a group.
struct ProfilerCounter {
    uint64_t id;     // low byte: the point number
    uint64_t tag;
    uint64_t time;
    uint64_t count;
};

class IProfiler {
public:
    virtual status_t OpenGroup(uint32_t groupCode, uint32_t reserved, uint64_t* handle) = 0; // 0
    virtual status_t CloseGroup(uint64_t handle) = 0;                                        // 1
    // point: the group handle with the step's point number in its low 16 bits.
    virtual status_t Begin(uint64_t point, uint32_t tag) = 0;                                // 2
    virtual status_t End(uint64_t point, uint32_t tag) = 0;                                  // 3
    virtual status_t Reserved4() = 0;                                                        // 4
    virtual status_t Reserved5() = 0;                                                        // 5
    // Counter i of a group; ERR_MOREDATA while more counters follow.
    virtual status_t GetCounter(uint64_t handle, ProfilerCounter* counter, uint32_t count, uint32_t index,
                                uint8_t* valid) = 0;                                         // 6
protected:
    ~IProfiler() = default;
};

} // namespace api

// The time service over the C library's calendar time and time-zone settings.
#pragma once
#include <atomic>
#include <cstdint>
#include "api/status.h"
#include "api/time.h"

namespace core {

// Lives in the program's ordinary memory: made in place by its owner, or by
// CreateTimeManager (then Release() deletes it).
class TimeManager : public api::ITime {
public:
    TimeManager() = default;
    TimeManager(const TimeManager&) = delete;
    TimeManager& operator=(const TimeManager&) = delete;

    uint64_t GetTime() override;
    // Read once per object; later changes of the zone are not seen.
    int32_t GetTimeZoneBias() override;
    void Release() override;

    virtual ~TimeManager() = default;

    // Seconds since 1970-01-01 UTC in 100-nanosecond units since 1601.
    static uint64_t FromUnixSeconds(int64_t seconds);

private:
    std::atomic<int32_t> m_bias{-1};
};

// ERR_INVALIDARG for a null out-pointer, ERR_NOMEMORY when the object cannot
// be allocated.
api::status_t CreateTimeManager(api::ITime** out);

} // namespace core

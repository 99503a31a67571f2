// The time service (service id 0xFB03).
#pragma once
#include <cstdint>

namespace api {

// 100-nanosecond units between 1601-01-01 and 1970-01-01 (UTC).
inline constexpr uint64_t FILETIME_UNIX_EPOCH = 116444736000000000ull;
inline constexpr uint64_t FILETIME_PER_SECOND = 10000000ull;

class ITime {
public:
    // Now, in 100-nanosecond units since 1601-01-01 UTC, whole seconds only.
    virtual uint64_t GetTime() = 0;            // slot 0
    // Minutes west of UTC (a zone one hour east answers -60).
    virtual int32_t GetTimeZoneBias() = 0;     // slot 1
    virtual void Release() = 0;                // slot 2
protected:
    ~ITime() = default;
};

} // namespace api

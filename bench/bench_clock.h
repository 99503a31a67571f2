// A time service that always answers the same moment, for benchmarks whose
// work stamps times (formats, checks).
#pragma once
#include "api/time.h"

namespace bench {

struct FixedClock final : api::ITime {
    uint64_t GetTime() override { return 0x01DB4C0000000000ull; }
    int32_t GetTimeZoneBias() override { return 0; }
    void Release() override {}
};

} // namespace bench

// The clock of the fuzz targets: always 2020-01-01, so runs repeat.
#pragma once
#include "api/time.h"

namespace fuzzfs {

class FixedTime final : public api::ITime {
public:
    uint64_t GetTime() override { return 132223104000000000ull; }
    int32_t GetTimeZoneBias() override { return 0; }
    void Release() override {}
};

} // namespace fuzzfs

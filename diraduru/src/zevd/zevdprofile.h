// Optional step counters of the block format (a profiler may be registered
// by tools; the product registers none).
#pragma once
#include <cstdint>
#include "api/profiler.h"

namespace diraduru {

// A counter group of the extent (0x2020000) or of a part file (0x2010000).
struct ZevdProfile {
    api::IProfiler* profiler = nullptr;
    uint64_t group = 0;
    uint32_t tag = 0;
};

// Step numbers of the extent group.
inline constexpr uint32_t ZEVD_PROF_READ = 1, ZEVD_PROF_WRITE = 2, ZEVD_PROF_LOAD = 3, ZEVD_PROF_LOAD_CRC = 4,
                          ZEVD_PROF_SAVE = 5, ZEVD_PROF_SAVE_CRC = 6, ZEVD_PROF_COMPRESS = 7,
                          ZEVD_PROF_ENCRYPT = 8, ZEVD_PROF_DECRYPT = 9, ZEVD_PROF_DECOMPRESS = 10;

// Measures one step for as long as it lives; nothing without a profiler.
class ZevdProfilePoint {
public:
    ZevdProfilePoint(const ZevdProfile* p, uint32_t point)
        : m_p(p && p->profiler ? p : nullptr), m_point(p ? p->group | point : 0) {
        if (m_p) (void)m_p->profiler->Begin(m_point, m_p->tag);
    }
    ~ZevdProfilePoint() {
        if (m_p) (void)m_p->profiler->End(m_point, m_p->tag);
    }
    ZevdProfilePoint(const ZevdProfilePoint&) = delete;
    ZevdProfilePoint& operator=(const ZevdProfilePoint&) = delete;

private:
    const ZevdProfile* m_p;
    uint64_t m_point;
};

} // namespace diraduru

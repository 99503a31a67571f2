// Shared by the cache manager's source files: its trace macro and small helpers.
#pragma once
#include <cstdint>

namespace cachemgm {

#define CM_PRINT(level, delta, ...)                                   \
    do {                                                              \
        if (m_log) (void)m_log->Print((level), (delta), __VA_ARGS__); \
    } while (0)

namespace cm {

using ull = unsigned long long;

inline uint64_t Min(uint64_t a, uint64_t b) { return a < b ? a : b; }
inline uint64_t Max(uint64_t a, uint64_t b) { return a > b ? a : b; }

} // namespace cm

} // namespace cachemgm

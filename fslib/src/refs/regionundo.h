// The undo record types of the region-row table's own row changes, shared
// by every file that changes its rows: a row deleted (data: its value), a
// row inserted (data: its key).
#pragma once
#include <cstdint>

namespace VORN::regionundo {

inline constexpr uint32_t kDeleted = 2;
inline constexpr uint32_t kInserted = 4;

} // namespace VORN::regionundo

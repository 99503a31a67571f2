// The string manager's upper-case table: ranges of UTF-16 units, each with the
// offset of its first entry in one table of upper-case values.
#pragma once
#include <cstdint>

namespace core {

struct UpcaseRange {
    uint16_t first;
    uint16_t last;
    uint16_t offset;
};

inline constexpr unsigned kUpcaseRangeCount = 12;
inline constexpr unsigned kUpcaseValueCount = 1251;

extern const UpcaseRange kUpcaseRanges[kUpcaseRangeCount];
extern const uint16_t kUpcaseValues[kUpcaseValueCount];

} // namespace core

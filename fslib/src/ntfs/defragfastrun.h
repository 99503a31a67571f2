// The state one attribute's run walk carries between the run callbacks of
// the fast defragmenter (placing runs at the cursor, or keeping them where
// their data lies while the defragmenter stops).
#pragma once
#include <cstdint>
#include "fslib/ntfsdefragfast.h"

namespace VORN {

inline constexpr uint32_t DEFRAG_NO_SPECIAL = 0xFFFFFFFF;
// How a special file's new runs came about (CNtfsDefrag::m_specialPlaced).
inline constexpr uint8_t DEFRAG_SPECIAL_LAID = 1;
inline constexpr uint8_t DEFRAG_SPECIAL_KEPT = 2;

struct CNtfsDefrag::RunContext {
    CNtfsDefrag* self;
    CFileRecord* file;
    uint32_t cursor;
    uint32_t special; // index of the special file, DEFRAG_NO_SPECIAL for others
    bool inMemory;
    bool changed;
};

} // namespace VORN

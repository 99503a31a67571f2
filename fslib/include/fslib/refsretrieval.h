// One extent of the retrieval-pointer record (control code 51), whose
// fields are 32 bits wide.
#pragma once
#include <cstdint>

namespace VORN {

// The record's mark of a run without clusters.
inline constexpr uint64_t REFS_RETRIEVAL_HOLE = ~uint64_t{0};

// Puts extent index (ending at virtual cluster end, starting at cluster
// start; the first extent also its first virtual cluster vcn at 4) into the
// record. False, writing nothing, when a position or cluster does not fit
// 32 bits (from 2^32 clusters on): keeping its low bits would name other
// clusters. A hole's start is written as 0xFFFFFFFF.
bool RefsPutRetrievalExtent(uint8_t* record, uint32_t index, uint64_t vcn, uint64_t end, uint64_t start);

} // namespace VORN

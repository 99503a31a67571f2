// One extent of the retrieval-pointer record (control code 51), whose
// fields are 32 bits wide.
#pragma once
#include <cstdint>
#include "api/status.h"

namespace VORN {

// The record's mark of a run without clusters.
inline constexpr uint64_t REFS_RETRIEVAL_HOLE = ~uint64_t{0};

// Puts extent index (ending at virtual cluster end, starting at cluster
// start; the first extent also its first virtual cluster vcn at 4) into the
// record. False, writing nothing, when a position or cluster does not fit
// 32 bits (from 2^32 clusters on): keeping its low bits would name other
// clusters. A hole's start is written as 0xFFFFFFFF.
bool RefsPutRetrievalExtent(uint8_t* record, uint32_t index, uint64_t vcn, uint64_t end, uint64_t start);

// The run at virtual cluster vcn: its first cluster (REFS_RETRIEVAL_HOLE for
// a hole) and its clusters from vcn on.
using RefsRetrievalTranslate = api::status_t (*)(void* context, uint64_t vcn, uint64_t* start, uint64_t* clusters);

// The whole record for virtual clusters vcn..length of a stream (output at
// least 16 bytes): count at 0, extents from 8. ERR_MOREDATA when the output
// holds fewer extents than the runs, ERR_INVALIDARG for a run of no clusters
// or one the record cannot name; the extents before stay written and
// counted, *returned their bytes.
api::status_t RefsFillRetrievalRecord(uint8_t* output, uint64_t outputSize, uint64_t vcn, uint64_t length,
                                      RefsRetrievalTranslate translate, void* context, uint64_t* returned);

} // namespace VORN

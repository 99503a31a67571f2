// What the ReFS v1 control codes compute outside the volume's dispatcher:
// the retrieval-pointer record of one stream.
#pragma once
#include <cstdint>
#include "api/status.h"
#include "fslib/refs1extent.h"

namespace VORN {

// The record of code 51 for a stream of `allocatedBytes` whose runs come
// from rows, from the 64 KiB cluster `firstCluster` on: u32 runs at 0, u32
// first cluster at 4, then per run u32 end cluster and u32 first physical
// cluster. A hole or a run of no block: ERR_INVALIDARG; more runs than the
// output holds: ERR_MOREDATA. outputSize is at least 16.
api::status_t RefsRetrievalPointers1(CmsExtentSource1* rows, uint64_t allocatedBytes, uint32_t firstCluster,
                                     uint8_t* output, uint64_t outputSize, uint64_t* returned);

} // namespace VORN

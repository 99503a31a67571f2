// What the ReFS v3 volume answers about cluster ranges to the container
// table and the allocators: their range class, and taking a range in the
// global allocator when nothing of it is in use.
#pragma once
#include <cstdint>
#include "api/status.h"
#include "fslib/refsrangetable.h"

namespace VORN {

class CmsGlobalAllocator;
class CmsTrCtx;

// The volume has one tier; every cluster is of its class.
inline constexpr uint32_t REFS_DEFAULT_RANGE_CLASS = 1;
inline uint32_t RefsGetRangeClass(uint64_t /*cluster*/) { return REFS_DEFAULT_RANGE_CLASS; }

// Asks the global allocator whether a cluster of range is in use (clusters
// of an excluded row count as used); when none is, the range is taken as allocated and *taken is set. An empty range is
// never taken.
api::status_t RefsEnsureAllocated(CmsGlobalAllocator* global, CmsTrCtx* tr, const RefsRange& range, bool* taken);

} // namespace VORN

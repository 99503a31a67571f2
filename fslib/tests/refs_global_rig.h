// A global allocator over an in-memory region table, for the tests of the
// allocator and of what the volume builds on it.
#pragma once
#include "fslib/refsglobal.h"
#include "refs_alloc_rig.h"

namespace refstest {

// The global allocator opened over the rig's table, with a merge-candidate
// table.
struct GlobalRig : AllocRig<VORN::CmsGlobalAllocator> {
    explicit GlobalRig(uint64_t clusters, uint32_t granularity = 1) {
        volume.clusters = clusters;
        alloc = VORN::CmsReferenced::New<VORN::CmsGlobalAllocator>(&mm, &volume, 64u, granularity);
        EXPECT_EQ(alloc->Open(&tr, table, 33, true), api::OK);
        volume.mergeCandidates = &candidates;
    }
    ~GlobalRig() { End(); }

    VORN::CmsGlobalAllocator*& g = alloc;
    VORN::CmsRangeTable candidates{&mm, VORN::CmsRangeTable::kLinear};
};

} // namespace refstest

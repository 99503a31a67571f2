// The ReFS v1 volume's three allocators, each over a copy-on-write root
// container on the volume's page cache: the first (units of 4096 pages)
// holds the volume, the second (4 pages, one cluster) lies below it and the
// third (1 page) below that; the third gives the pages of all three
// allocators' own tables.
#pragma once
#include <cstdint>
#include "fslib/refs1allocator.h"
#include "fslib/refs1container.h"

namespace VORN {

class CmsVolumePageCache1;

inline constexpr uint32_t REFS1_VOLUME_ALLOCATORS = 3;

struct CmsVolumeAllocators1 {
    CmsCowRootContainer* containers[REFS1_VOLUME_ALLOCATORS];
    CmsAllocator* allocators[REFS1_VOLUME_ALLOCATORS];
};

// references: the checkpoint's three allocator references (24 bytes each)
// to open, or none to make fresh allocators whose roots are new pages at
// freshRoots. secondParameter goes to the first two (the third takes 12).
// On failure *out is empty and nothing is held but what the transaction
// enlisted, which the caller's abort gives back.
api::status_t RefsOpenVolumeAllocators1(CmsTrCtx1* ctx, CmsAllocatorHost1* host, CmsVolumePageCache1* cache,
                                        const uint8_t* const references[REFS1_VOLUME_ALLOCATORS],
                                        const uint64_t freshRoots[REFS1_VOLUME_ALLOCATORS], uint32_t secondParameter,
                                        CmsVolumeAllocators1* out);

// Gives back what the open made: the tables leave their groups and, with a
// cache, their unpinned pages are dropped, changes or not.
void RefsCloseVolumeAllocators1(CmsVolumeAllocators1* allocators, CmsVolumePageCache1* cache);

} // namespace VORN

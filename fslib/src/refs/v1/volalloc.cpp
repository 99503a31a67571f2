// The v1 volume's three allocators on the disk.
#include "fslib/refs1volalloc.h"
#include "fslib/refs1btable.h"
#include "fslib/refs1checkpoint.h"
#include "fslib/refs1pagecache.h"
#include "fslib/refsstatus.h"

namespace VORN {

namespace {

// Opens and closes the volume's allocators as one set, for a mount from stored root references or
// for a format from fresh root pages. Opening first makes each root container and allocator,
// handing every allocator the one before it, and only then opens them, because each Open call
// needs the last allocator. Any failure closes whatever was made.
struct Shape {
    uint32_t unitShift;
    uint32_t threshold;
};
constexpr Shape kShapes[REFS1_VOLUME_ALLOCATORS] = {{12, 0}, {2, 10}, {0, 10}};
constexpr uint32_t kThirdParameter = 12;
constexpr uint32_t kContiguityShift = 2;
constexpr uint8_t kChecksumMethod = 2;

} // namespace

// Takes a partly filled set too, since a failed open ends here: null entries are skipped. The walk
// runs backwards because each allocator was made with its predecessor.
void RefsCloseVolumeAllocators1(CmsVolumeAllocators1* a, CmsVolumePageCache1* cache) {
    if (!a) return;
    for (uint32_t i = REFS1_VOLUME_ALLOCATORS; i-- > 0;) {
        if (CmsAllocator* al = a->allocators[i]) {
            if (CmsBPlusTable1* t = al->table) {
                t->ForgetGroup();
                if (cache) cache->DropPages(t, true);
                // The third allocator's table takes its pages from the third
                // allocator itself: a cycle of references, broken here.
                if (CmsAllocator1* pages = t->allocator) {
                    // Cleared before the release, so the table no longer names an allocator whose
                    // last reference may be going.
                    t->allocator = nullptr;
                    pages->Release();
                }
            }
            al->Release();
        }
        if (a->containers[i]) a->containers[i]->Release();
    }
    *a = {};
}

api::status_t RefsOpenVolumeAllocators1(CmsTrCtx1* ctx, CmsAllocatorHost1* host, CmsVolumePageCache1* cache,
                                        const uint8_t* const references[REFS1_VOLUME_ALLOCATORS],
                                        const uint64_t freshRoots[REFS1_VOLUME_ALLOCATORS], uint32_t secondParameter,
                                        CmsVolumeAllocators1* out) {
    if (!out) return api::ERR_INVALIDARG;
    *out = {};
    // Tested after the set is cleared, so a refused call still leaves one that can be closed.
    if (!ctx || !host || !cache || (!references && !freshRoots)) return api::ERR_INVALIDARG;
    api::IMemoryManager* mm = ctx->memMgr;
    const bool mount = references != nullptr;
    api::status_t st = api::OK;
    for (uint32_t i = 0; i < REFS1_VOLUME_ALLOCATORS && !st; ++i) {
        // References win when both sources are given; freshRoots is then never read.
        const uint64_t root = mount ? 0 : freshRoots[i];
        out->containers[i] = UMemBased<CmsReferenced>::New<CmsCowRootContainer>(
            mm, cache, mount ? references[i] : nullptr, mount ? REFS1_ROOT_REF_BYTES : 0u, root, kChecksumMethod,
            nullptr);
        if (!out->containers[i]) {
            st = api::ERR_NOMEMORY;
            break;
        }
        // A fresh root is a new page: zeros behind its header, never read.
        if (!mount) st = cache->NewPage(nullptr, root);
        if (st) break;
        out->allocators[i] = UMemBased<CmsReferenced>::New<CmsAllocator>(
            mm, host, out->containers[i], kShapes[i].unitShift, i ? out->allocators[i - 1] : nullptr,
            kShapes[i].threshold, i + 1 < REFS1_VOLUME_ALLOCATORS ? secondParameter : kThirdParameter,
            kContiguityShift, true);
        if (!out->allocators[i]) st = api::ERR_NOMEMORY;
    }
    // Null if the loop above failed early; the status test in the next loop then keeps it from
    // being used.
    CmsAllocator* pages = out->allocators[REFS1_VOLUME_ALLOCATORS - 1];
    for (uint32_t i = 0; i < REFS1_VOLUME_ALLOCATORS && !st; ++i) st = out->allocators[i]->Open(ctx, pages, i + 1, mount);
    if (st) RefsCloseVolumeAllocators1(out, cache);
    return st;
}

} // namespace VORN

// A ReFS v1 stream's size changes, in 64 KiB clusters and bounded steps.
#include <algorithm>
#include "fslib/refs1stream.h"
#include "fslib/refsstatus.h"

namespace VORN {

namespace {

// Blocks are 16 KiB here, so a 64 KiB cluster holds 4.
constexpr uint64_t kBlocksPerCluster = REFS1_STREAM_CLUSTER_BYTES >> 14;

// Rounds up without adding first, so sizes near the top of the range do not wrap: 65536 bytes give
// 1 cluster, 65537 give 2, and 0 gives 0.
uint64_t Clusters(uint64_t bytes) {
    return bytes / REFS1_STREAM_CLUSTER_BYTES + (bytes % REFS1_STREAM_CLUSTER_BYTES != 0);
}

} // namespace

// Grows or shrinks the allocation in batches, each committed on its own, and sets size and valid
// only after the last one. That final update is not committed here; changed tells the caller about
// it.
api::status_t RefsSetStreamSize1(CmsTrCtx1* ctx, CmsTable1* rows, CmsAllocator* allocator, uint64_t owner,
                                 CmsStreamSteps1* steps, CmsStreamSizes1* sizes, uint64_t newSize,
                                 const uint64_t* validLimit, bool* changed) {
    if (changed) *changed = false;
    if (!ctx || !rows || !allocator || !steps || !sizes) return REFS_INVALID_PARAMETER;
    // From the clusters held, not the size: a change that failed part-way
    // leaves committed clusters past the size, which a retry must not take
    // again.
    uint64_t have = Clusters(sizes->allocated);
    const uint64_t want = Clusters(newSize);
    uint64_t sinceWriteBack = 0;
    // Commits one batch. Once enough clusters have gone by it also writes back and commits again,
    // then starts counting anew.
    auto step = [&](uint64_t clusters) -> api::status_t {
        if (api::status_t st = steps->Commit()) return st;
        // Set as soon as one commit succeeds, so it stays true even if a later batch fails.
        if (changed) *changed = true;
        sinceWriteBack += clusters;
        if (sinceWriteBack < REFS1_STREAM_WRITEBACK_CLUSTERS) return api::OK;
        sinceWriteBack = 0;
        if (api::status_t st = steps->WriteBack()) return st;
        return steps->Commit();
    };
    while (have < want) {
        const uint64_t n = std::min(want - have, REFS1_STREAM_BATCH_CLUSTERS);
        if (api::status_t st = RefsAllocateStreamRange1(ctx, rows, allocator, owner, have * kBlocksPerCluster,
                                                        n * kBlocksPerCluster))
            return st;
        const uint64_t allocated = sizes->allocated;
        // The new figure is in place before step runs its commit.
        sizes->allocated = (have + n) * REFS1_STREAM_CLUSTER_BYTES;
        if (api::status_t st = step(n)) {
            sizes->allocated = allocated;
            return st;
        }
        have += n;
    }
    while (have > want) {
        const uint64_t n = std::min(have - want, REFS1_STREAM_BATCH_CLUSTERS);
        // Frees from the end backwards in whole clusters: going from 10 to 3 with a batch of 4
        // would free clusters 6 to 9, then 3 to 5.
        if (api::status_t st = RefsFreeStreamRange1(ctx, rows, allocator, owner, kBlocksPerCluster,
                                                    (have - n) * kBlocksPerCluster, n * kBlocksPerCluster))
            return st;
        const uint64_t allocated = sizes->allocated;
        sizes->allocated = (have - n) * REFS1_STREAM_CLUSTER_BYTES;
        if (api::status_t st = step(n)) {
            sizes->allocated = allocated;
            return st;
        }
        have -= n;
    }
    // Valid never passes the new size. Growing leaves it where it was, so RefsReadStreamData1
    // returns zeros for the added bytes. A given validLimit takes the place of the current valid.
    const uint64_t valid = std::min(newSize, validLimit ? *validLimit : sizes->valid);
    if (sizes->size != newSize || sizes->valid != valid) {
        sizes->size = newSize;
        sizes->valid = valid;
        if (changed) *changed = true;
    }
    return api::OK;
}

} // namespace VORN

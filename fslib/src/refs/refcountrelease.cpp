// The free-time pass of the reference-count table over a set of extents:
// shared clusters lose one reference instead of being freed.
#include <algorithm>
#include <cstring>
#include "fslib/refsnodeio.h"
#include "fslib/refsrefcount.h"
#include "fslib/refsstatus.h"

namespace VORN {

// Walks one extent run by run, as SharedRun reports them. Unshared runs stay in the node; each
// shared run loses one reference and is cut out, so what is left in the set is what the caller may
// free. With base 0, a node of 10 clusters at 100 and a shared run of 3 at 103, the node keeps 100
// to 102 and a new node takes 106 to 109.
api::status_t CmsRefCountTable::ReleaseNode(CmsTrCtx* tr, CmsExtentSet* set, CmsExtentBucket* bucket,
                                            CmsExtentNode* node, uint64_t* clustersToFree) {
    const uint64_t base = bucket->Chunk() << set->ChunkShift();
    const uint32_t shift = tr->Volume() ? tr->Volume()->clusterShift : 12;
    CmsExtentNode* n = node;
    uint64_t pos = base + n->offset;
    while (n) {
        const uint64_t start = base + n->offset, end = start + n->clusters;
        if (pos >= end) break;
        uint64_t length = 0;
        bool shared = false;
        if (api::status_t st = SharedRun(tr, {pos, end - pos}, &length, &shared)) return st;
        if (!shared) {
            pos += length;
            continue;
        }
        // The piece [pos, pos + length) stays allocated.
        const bool data = n->flags & REFS_EXTENT_DATA;
        // Only a cut in the middle needs a second node. It is allocated and filled before
        // DecrementOne, so running out of memory leaves this run's count and the node as they
        // were.
        CmsExtentNode* tail = nullptr;
        const uint64_t tailStart = pos + length;
        if (pos > start && tailStart < end) {
            const uint64_t bytes = data ? (end - tailStart) << shift : 0;
            tail = static_cast<CmsExtentNode*>(GetMemoryManager()->Alloc(sizeof(CmsExtentNode) + bytes, api::MEM_ZERO));
            if (!tail) return api::ERR_NOMEMORY;
            tail->offset = static_cast<uint16_t>(tailStart - base);
            tail->clusters = static_cast<uint16_t>(end - tailStart);
            tail->flags = n->flags;
            if (bytes) std::memcpy(tail->Data(), n->Data() + ((tailStart - start) << shift), bytes);
        }
        if (api::status_t st = DecrementOne(tr, {pos, length})) {
            GetMemoryManager()->Free(tail);
            return st;
        }
        // Clamped at zero, so a caller's count smaller than the run cannot wrap.
        if (clustersToFree) *clustersToFree -= std::min(*clustersToFree, length);
        if (pos == start && tailStart == end) {
            n->flags |= REFS_EXTENT_DEAD;
            break;
        }
        if (pos == start) {
            // The extent's data has to start with its first remaining cluster, so the bytes move
            // down; source and target may overlap, hence memmove.
            if (data) std::memmove(n->Data(), n->Data() + (length << shift), (end - tailStart) << shift);
            n->offset = static_cast<uint16_t>(n->offset + length);
            n->clusters = static_cast<uint16_t>(n->clusters - length);
            pos = tailStart;
            continue;
        }
        n->clusters = static_cast<uint16_t>(pos - start);
        // Without a tail the shared run reached the node's end, and shortening the node was all
        // there was to do.
        if (!tail) break;
        set->PushNode(bucket, tail);
        // The split-off part is walked on.
        n = tail;
        pos = tailStart;
    }
    return api::OK;
}

api::status_t CmsRefCountTable::ReleaseShared(CmsTrCtx* tr, CmsExtentSet* set, CmsExtentSet* toFree,
                                              uint64_t* clustersToFree) {
    // Buckets move whole into toFree under their chunk number, which means the same clusters only
    // if both sets use one chunk size.
    if (!tr || !set || !toFree || set->ChunkShift() != toFree->ChunkShift()) return REFS_INVALID_PARAMETER;
    (void)m_table->Enlist(tr);
    struct Walk {
        CmsRefCountTable* self;
        CmsTrCtx* tr;
        CmsExtentSet* toFree;
        uint64_t* clustersToFree;
    } walk{this, tr, toFree, clustersToFree};
    return set->ForEachBucket(
        [](CmsExtentSet* s, CmsExtentBucket* b, void* user) -> api::status_t {
            auto* w = static_cast<Walk*>(user);
            for (CmsExtentNode* n = b->head; n;) {
                CmsExtentNode* next = n->next;
                // ReleaseNode only flags an emptied node and leaves it linked; the second loop
                // below unlinks and frees it.
                if (!(n->flags & REFS_EXTENT_DEAD))
                    if (api::status_t st = w->self->ReleaseNode(w->tr, s, b, n, w->clustersToFree)) return st;
                n = next;
            }
            // Extents left empty are not freed; the rest go to the caller.
            s->Detach(b);
            // link points at the pointer that leads to the current node, so dropping the head
            // needs no special case. The tail and the flags are rebuilt from the nodes that stay.
            CmsExtentNode** link = &b->head;
            b->tail = nullptr;
            b->flags = 0;
            while (CmsExtentNode* n = *link) {
                if (n->flags & REFS_EXTENT_DEAD) {
                    *link = n->next;
                    --b->count;
                    s->MemoryManager()->Free(n);
                    continue;
                }
                if (n->flags & REFS_EXTENT_DATA) b->flags |= REFS_BUCKET_DATA;
                b->tail = n;
                link = &n->next;
            }
            if (b->head) w->toFree->MoveBucket(b->Chunk() << s->ChunkShift(), nullptr, b);
            else s->MemoryManager()->Free(b);
            return api::status_t(api::OK);
        },
        &walk);
}

} // namespace VORN

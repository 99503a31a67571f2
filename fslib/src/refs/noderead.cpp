// The node read with its placement of new nodes and its copy on write.
#include <cstring>
#include "fslib/refsnoderead.h"
#include "fslib/refsstatus.h"

namespace VORN {

namespace {

constexpr uint32_t kHeader = 80;
constexpr uint32_t kAcquireMask = REFS_ACQUIRE_NEW | REFS_ACQUIRE_NEWEST | REFS_ACQUIRE_FOR_UPDATE |
                                  REFS_ACQUIRE_NO_DATA | REFS_ACQUIRE_CACHED | REFS_ACQUIRE_CACHED_MOVED;

bool Unplaced(const RefsNodeLocation& w) {
    return !w.addresses[0] && !w.addresses[1] && !w.addresses[2] && !w.addresses[3];
}

// New addresses for a node of where->clusters clusters, in the order the
// allocator's runs give them, then their physical places.
api::status_t Place(CmsTrCtx* tr, CmsNodeHost* host, void* table, RefsNodeLocation* where) {
    RefsNodeRun runs[3] = {};
    uint32_t count = 0;
    if (api::status_t st = host->AllocateRuns(tr, table, runs, &count)) return st;
    const uint32_t wanted = where->clusters < 4 ? where->clusters : 4;
    uint32_t n = 0;
    for (uint32_t r = 0; r < count && r < 3; ++r)
        for (uint64_t c = 0; c < runs[r].count && n < wanted; ++c) where->addresses[n++] = runs[r].start + c;
    // A node short of clusters would be written over its neighbours.
    if (!wanted || n < wanted) return REFS_DISK_FULL;
    for (uint32_t i = n; i < 4; ++i) where->addresses[i] = 0;
    return host->Translate(tr, table, where);
}

void Forget(CmsTrCtx* tr, CmsNodeCache* cache, CmsNode* node) {
    cache->Release(node, &tr->pins, REFS_RELEASE_PIN | REFS_RELEASE_REF);
}

// Records a change of the node pair for rollback; null when no record can be had.
bool Record(CmsTrCtx* tr, uint32_t type, CmsNode* node, CmsNode* second) {
    CmsUndoRecord* undo = tr->NewUndoRecord(nullptr, type, 0, 0);
    if (!undo) return false;
    CmsNodeRef ref{};
    ref.node = node;
    ref.second = second;
    tr->PushUndoRecord(undo, &ref, nullptr);
    return true;
}

// The node's first update in the request's generation: new clusters, a
// fresh buffer there holding the node's contents behind a new header, and
// the two buffers linked as older and newer copy.
api::status_t MoveNode(CmsTrCtx* tr, CmsNodeCache* cache, CmsNodeHost* host, const RefsNodeRequest& request,
                       CmsNode* node) {
    // The old place keeps what it holds until its clusters go back: when a
    // buffer at a container place is first copied (no older copy linked),
    // the checksums of those contents are taken for the container table.
    if (const uint8_t kind = host->DataChecksumKind(request.table); kind && !node->older)
        if (api::status_t st = cache->ComputeDataChecksums(node, kind)) return st;
    CmsSavepoint* savepoint = tr->CreateSavepoint(false);
    node->flags |= REFS_NODE_PENDING_RUNS;
    host->AccountPendingRuns(node);
    RefsNodeLocation to{};
    to.clusters = node->where.clusters;
    to.identity[0] = node->where.identity[0];
    to.identity[1] = node->where.identity[1];
    api::status_t st = Place(tr, host, request.table, &to);
    CmsNode* copy = nullptr;
    if (!st) st = cache->Acquire(request, to, REFS_ACQUIRE_NEW, nullptr, &tr->pins, &copy);
    if (!st && (!node->data || !copy->data)) st = REFS_INVALID_PARAMETER;
    if (!st) {
        copy->writePin = request.generation;
        const uint64_t bytes = uint64_t{node->where.clusters} << tr->Volume()->clusterShift;
        std::memcpy(copy->data + kHeader, node->data + kHeader, bytes - kHeader);
        copy->older = node;
        cache->AddRef(node, &tr->pins, 1);
        node->newer = copy;
        node->flags ^= REFS_NODE_COW_PENDING | REFS_NODE_UPDATE_PIN;
        if (!Record(tr, 1, copy, node)) {
            cache->NoteChange(copy, node, 4);
            cache->Release(node, &tr->pins, REFS_RELEASE_REF);
            cache->MarkStale(copy);
            node->flags ^= REFS_NODE_UPDATE_PIN;
            st = api::ERR_NOMEMORY;
        }
        Forget(tr, cache, copy);
    }
    if (st) {
        node->flags &= ~(REFS_NODE_UPDATE_PIN | REFS_NODE_COW_PENDING);
        if (savepoint) (void)tr->RollbackToSavepoint(savepoint);
        return st;
    }
    if (savepoint) tr->ReleaseSavepoint(savepoint);
    return api::OK;
}

} // namespace

api::status_t RefsReadNode(CmsTrCtx* tr, CmsNodeCache* cache, CmsNodeHost* host, const RefsNodeRequest& request,
                           uint8_t requestFlags, const RefsNodeLocation& at, uint32_t flags,
                           const RefsPageReference* reference, uint8_t** data, CmsNode** out) {
    *out = nullptr;
    if (data) *data = nullptr;
    if ((flags & (REFS_READ_NODE_CHANGE | REFS_READ_NODE_UPDATE)) && requestFlags == 0)
        if (api::status_t st = host->MarkDirty(tr, request.table)) return st;
    RefsNodeLocation where = at;
    CmsNode* node = nullptr;
    if (Unplaced(where)) {
        if (api::status_t st = Place(tr, host, request.table, &where)) return st;
        const uint32_t acquire = (flags & kAcquireMask) | REFS_ACQUIRE_NEW;
        if (api::status_t st = cache->Acquire(request, where, acquire, nullptr, &tr->pins, &node)) return st;
        node->writePin = request.generation;
        if (!Record(tr, 14, node, nullptr)) {
            cache->MarkStale(node);
            Forget(tr, cache, node);
            return api::ERR_NOMEMORY;
        }
        *out = node;
        if (data) *data = node->data;
        return api::OK;
    }
    const uint32_t acquire = (flags & kAcquireMask) | REFS_ACQUIRE_NEWEST;
    if (api::status_t st = cache->Acquire(request, where, acquire, reference, &tr->pins, &node)) return st;
    if ((flags & REFS_ACQUIRE_FOR_UPDATE) && (node->flags & REFS_NODE_COW_PENDING) &&
        node->writePin != request.generation) {
        if (api::status_t st = MoveNode(tr, cache, host, request, node)) {
            Forget(tr, cache, node);
            return st;
        }
    }
    CmsNode* newest = CmsNodeCache::NewerCopyFor(node, request.generation);
    const bool moved = (node->movedAway && node->movedAway == request.generation) ||
                       (newest && newest->movedAway && newest->movedAway == request.generation);
    if (moved) {
        Forget(tr, cache, node);
        return REFS_STALE;
    }
    *out = node;
    if (data) *data = newest ? newest->data : node->data;
    return api::OK;
}

} // namespace VORN

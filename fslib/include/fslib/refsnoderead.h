// The node read of the ReFS v3 object store: a node without a place gets
// one and a fresh buffer; a node read for update for the first time in its
// generation is moved (copy on write) to newly allocated clusters, its
// contents copied behind a fresh header and the two buffers linked.
#pragma once
#include <cstdint>
#include "fslib/refsnodecache.h"
#include "fslib/refstrctx.h"

namespace VORN {

struct RefsNodeRun {
    uint64_t start;
    uint64_t count;
};

// What the node read needs of the owning table, its allocator and the
// container table.
class CmsNodeHost {
public:
    virtual ~CmsNodeHost() = default;
    // The table joins the transaction's dirty tables before a change.
    virtual api::status_t MarkDirty(CmsTrCtx* tr, void* table) = 0;
    // Up to three runs for one node from the table's allocator.
    virtual api::status_t AllocateRuns(CmsTrCtx* tr, void* table, RefsNodeRun runs[3], uint32_t* count) = 0;
    // Fills the physical addresses of a location (the container table's
    // translation; tables that use physical addresses copy the virtual ones).
    virtual api::status_t Translate(CmsTrCtx* tr, void* table, RefsNodeLocation* where) = 0;
    // The node's runs were added to the pending runs of the table chain.
    virtual void AccountPendingRuns(CmsNode*) {}
    // The clusters of a node place no checkpoint on disk names any more go
    // back to the table's allocator.
    virtual void FreeRuns(CmsTrCtx*, void*, const RefsNodeRun*, uint32_t) {}
    // The data checksum type of the container table when the table's nodes
    // are placed by the global allocator at container addresses (the
    // container table keeps checksums of what its clusters hold); 0 when
    // they are not (disk clusters, or the physical allocator's tables).
    virtual uint8_t DataChecksumKind(void*) const { return 0; }
};

// Read flags.
inline constexpr uint32_t REFS_READ_NODE_CHANGE = 0x2;
inline constexpr uint32_t REFS_READ_NODE_UPDATE = 0x4;
inline constexpr uint32_t REFS_NODE_PENDING_RUNS = 0x800;

// Reads the node at `where` (or, for addresses all zero, places and creates
// it) and returns it referenced, with the data of its newest copy. `flags`
// carries the acquire flags (REFS_ACQUIRE_FOR_UPDATE moves a node on its
// first update in the request's generation) and the read flags above;
// requestFlags is the request's flag byte.
api::status_t RefsReadNode(CmsTrCtx* tr, CmsNodeCache* cache, CmsNodeHost* host, const RefsNodeRequest& request,
                           uint8_t requestFlags, const RefsNodeLocation& where, uint32_t flags,
                           const RefsPageReference* reference, uint8_t** data, CmsNode** out);

} // namespace VORN

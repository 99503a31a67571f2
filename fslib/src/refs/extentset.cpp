// Extent sets: chunk-hashed lists of small extent nodes.
#include <algorithm>
#include <new>
#include "fslib/refsextentset.h"
#include "fslib/refsnodeio.h"
#include "fslib/refsstatus.h"
#include "fslib/refstrctx.h"

namespace VORN {

namespace {

// Works because the hash entry is the link embedded at the start of the bucket; a null from a
// failed lookup stays null.
CmsExtentBucket* BucketOf(HashEntry* e) { return reinterpret_cast<CmsExtentBucket*>(e); }

void FreeNodes(api::IMemoryManager* mm, CmsExtentNode* n) {
    while (n) {
        // The link is read before the node holding it is freed.
        CmsExtentNode* next = n->next;
        mm->Free(n);
        n = next;
    }
}

} // namespace

// Null means that either the allocation or Init failed. The set lives in memory from mm, so it
// must go back through Free, not delete.
CmsExtentSet* CmsExtentSet::Create(api::IMemoryManager* mm, uint32_t chunkShift, uint32_t buckets) {
    void* p = mm->Alloc(sizeof(CmsExtentSet), api::MEM_ZERO);
    if (!p) return nullptr;
    auto* set = new (p) CmsExtentSet(mm);
    if (set->Init(chunkShift, buckets)) {
        Free(set);
        return nullptr;
    }
    return set;
}

void CmsExtentSet::Free(CmsExtentSet* set) {
    if (!set) return;
    // The manager is copied out first, because the member is gone once the destructor has run.
    api::IMemoryManager* mm = set->m_memMgr;
    set->~CmsExtentSet();
    mm->Free(set);
}

// A second call on a live set returns OK and keeps the old chunk size, whatever the arguments.
api::status_t CmsExtentSet::Init(uint32_t chunkShift, uint32_t buckets) {
    if (m_hash) return api::OK;
    // Offsets inside a chunk are 16 bits.
    if (chunkShift > 16) return REFS_INVALID_PARAMETER;
    void* p = m_memMgr->Alloc(sizeof(CHashTable), api::MEM_ZERO);
    if (!p) return api::ERR_NOMEMORY;
    auto* hash = new (p) CHashTable(m_memMgr);
    if (api::status_t st = hash->Init(buckets)) {
        hash->~CHashTable();
        m_memMgr->Free(p);
        return st;
    }
    // Stored only after the table has initialised, so a non-null m_hash means the set is usable;
    // the other methods test it for that.
    m_hash = hash;
    m_shift = chunkShift;
    // With shift 16 the mask is 0xFFFF, and cluster 0x12345 falls in chunk 1 at offset 0x2345.
    m_mask = (1u << chunkShift) - 1;
    return api::OK;
}

void CmsExtentSet::FreeList(CmsExtentBucket* bucket) {
    if (!bucket) return;
    FreeNodes(m_memMgr, bucket->head);
    m_memMgr->Free(bucket);
}

void CmsExtentSet::Clear() {
    if (!m_hash) return;
    // The callback frees the bucket that contains the entry, so the walk must not touch an entry
    // after handing it over.
    m_hash->ForEach([](HashEntry* e, void* self) { static_cast<CmsExtentSet*>(self)->FreeList(BucketOf(e)); },
                    this);
    m_extents = 0;
}

void CmsExtentSet::Destroy() {
    if (!m_hash) return;
    // Buckets and nodes are allocations of their own, so they go while the table can still be
    // walked. The null pointer left at the end lets Init build a new table.
    Clear();
    m_hash->~CHashTable();
    m_memMgr->Free(m_hash);
    m_hash = nullptr;
}

CmsExtentBucket* CmsExtentSet::GetBucket(uint64_t cluster) {
    if (!m_hash) return nullptr;
    const uint64_t chunk = cluster >> m_shift;
    return BucketOf(m_hash->Find(&chunk));
}

// The bucket is not yet in the table; the caller must insert it or free it.
CmsExtentBucket* CmsExtentSet::NewBucket(uint64_t chunk) {
    auto* b = static_cast<CmsExtentBucket*>(m_memMgr->Alloc(sizeof(CmsExtentBucket), api::MEM_ZERO));
    if (b) b->link.key = chunk;
    return b;
}

// Adds one node for a range inside a single chunk. A sourceCluster of zero makes a node without
// data; otherwise the node is marked as holding data, and its contents are read from the volume
// only if read is set. The node is linked last, so a failed read or insert leaves the list as it
// was.
api::status_t CmsExtentSet::AddExtent(CmsTrCtx* tr, const RefsRange& range, uint64_t sourceCluster,
                                      uint32_t dataBytes, bool read, bool classMark, bool countDown,
                                      uint32_t* counter) {
    if (!m_hash) return REFS_INVALID_PARAMETER;
    // With shift 4, cluster 0x2E has offset 14, so at most 2 clusters fit. With shift 16 a whole
    // chunk of 0x10000 clusters is one too many for a single node.
    const uint64_t offset = range.start & m_mask;
    // A node holds 16 bits of length and never leaves its chunk.
    if (!range.length || range.length > 0xFFFF || range.length > uint64_t{m_mask} + 1 - offset ||
        range.length > ~uint64_t{0} - range.start)
        return REFS_INVALID_PARAMETER;
    // One unit is taken for the node, and InsertNode takes another if it needs a new bucket. The
    // counter stops at zero and is not restored when a later step fails.
    if (countDown && counter && *counter) --*counter;
    CmsVolumeIo* volume = tr ? tr->Volume() : nullptr;
    uint64_t contents = 0;
    if (sourceCluster && read) {
        if (!volume) return REFS_INVALID_PARAMETER;
        // The read must fit the buffer behind the node: 3 clusters at shift 12 need 12288 bytes.
        contents = range.length << volume->clusterShift;
        if (contents > dataBytes) return REFS_INVALID_PARAMETER;
    }
    // The data shares the node's allocation, so freeing the node frees both. It starts zeroed and
    // stays so when nothing is read.
    auto* node = static_cast<CmsExtentNode*>(m_memMgr->Alloc(sizeof(CmsExtentNode) + dataBytes, api::MEM_ZERO));
    if (!node) return api::ERR_NOMEMORY;
    node->offset = static_cast<uint16_t>(offset);
    node->clusters = static_cast<uint16_t>(range.length);
    node->flags = classMark ? REFS_EXTENT_CLASS : 0;
    if (sourceCluster) {
        node->flags |= REFS_EXTENT_DATA;
        if (read) {
            const uint64_t at = sourceCluster << volume->clusterShift;
            if (api::status_t st = volume->ClusterIo(&at, contents, node->Data(), 0)) {
                m_memMgr->Free(node);
                return st;
            }
        }
    }
    if (api::status_t st = InsertNode(range.start >> m_shift, node, countDown, counter)) {
        m_memMgr->Free(node);
        return st;
    }
    return api::OK;
}

// Links the node into its chunk's bucket, making the bucket if needed. On any error the node still
// belongs to the caller, and AddExtent frees it.
api::status_t CmsExtentSet::InsertNode(uint64_t chunk, CmsExtentNode* node, bool countDown, uint32_t* counter) {
    if (!m_hash) return REFS_INVALID_PARAMETER;
    auto* b = BucketOf(m_hash->Find(&chunk));
    if (!b) {
        if (countDown && counter && *counter) --*counter;
        b = NewBucket(chunk);
        if (!b) return api::ERR_NOMEMORY;
        if (!m_hash->Insert(&b->link)) {
            m_memMgr->Free(b);
            return api::ERR_INVALIDARG;
        }
    }
    PushNode(b, node);
    return api::OK;
}

// New nodes go in front, so a list runs from newest to oldest and the tail is set only by the
// first node. The count includes nodes that are later marked dead.
void CmsExtentSet::PushNode(CmsExtentBucket* bucket, CmsExtentNode* node) {
    node->next = bucket->head;
    bucket->head = node;
    if (!bucket->tail) bucket->tail = node;
    if (node->flags & REFS_EXTENT_DATA) bucket->flags |= REFS_BUCKET_DATA;
    ++bucket->count;
    ++m_extents;
}

// Splices a ready chain from first to last in front of the chunk's list without allocating. The
// source bucket supplies only the chunk number and data flag, and its own list and count are not
// adjusted here. The caller must pass the chain's true length, since count is added unchecked.
api::status_t CmsExtentSet::AppendNodes(const CmsExtentBucket* source, CmsExtentNode* first, CmsExtentNode* last,
                                        uint32_t count, CmsExtentBucket* spare) {
    if (!m_hash || !first || !last) return REFS_INVALID_PARAMETER;
    uint64_t chunk = source->Chunk();
    auto* b = BucketOf(m_hash->Find(&chunk));
    if (!b) {
        // The spare is used only when the chunk has no bucket yet; after a successful insert it
        // belongs to the set. Otherwise it stays with the caller.
        if (!spare) return REFS_INVALID_PARAMETER;
        *spare = {};
        spare->link.key = chunk;
        if (!m_hash->Insert(&spare->link)) return api::ERR_INVALIDARG;
        b = spare;
    }
    b->flags |= source->flags & REFS_BUCKET_DATA;
    last->next = b->head;
    b->head = first;
    if (!b->tail) b->tail = last;
    b->count += count;
    m_extents += count;
    return api::OK;
}

// Returns the first live node that overlaps the range, looking only in the chunk of range.start.
// chunkLive also becomes true when the chunk has live nodes but none overlaps.
CmsExtentNode* CmsExtentSet::FindExtent(const RefsRange& range, bool* chunkLive) {
    if (chunkLive) *chunkLive = false;
    CmsExtentBucket* b = GetBucket(range.start);
    if (!b) return nullptr;
    const uint32_t offset = static_cast<uint32_t>(range.start & m_mask);
    // The end is clipped to the chunk: with shift 4, start 0x1C and length 10 give offsets 12 to
    // 16.
    const uint32_t end = offset + static_cast<uint32_t>(std::min<uint64_t>(range.length, m_mask + 1 - offset));
    CmsExtentNode* found = nullptr;
    for (CmsExtentNode* n = b->head; n; n = n->next) {
        if (n->flags & REFS_EXTENT_DEAD) continue;
        if (chunkLive) *chunkLive = true;
        if (n->offset < end && offset < uint32_t{n->offset} + n->clusters) {
            found = n;
            break;
        }
    }
    return found;
}

// Yields one overlap per call. The caller starts with a zeroed cursor and passes the same range
// and cursor again; range moves forward as chunks are used up. Overlaps within a chunk come in
// list order, not cluster order. The cursor holds bare pointers, so its bucket and node must stay
// allocated between calls.
bool CmsExtentSet::NextOverlap(RefsRange* range, RefsRange* extent, CmsExtentCursor* cursor) {
    if (!m_hash) return false;
    while (range->length) {
        const uint64_t s = range->start, e = s + range->length;
        const uint64_t chunk = s >> m_shift;
        CmsExtentBucket* b = cursor->bucket;
        CmsExtentNode* n = nullptr;
        // Resume after the node returned last, start at the head of a bucket already known, or
        // look the chunk up.
        if (b && cursor->node) n = cursor->node->next;
        else if (b) n = b->head;
        else if ((b = GetBucket(s))) n = b->head;
        for (; n; n = n->next) {
            if (n->flags & REFS_EXTENT_DEAD) continue;
            const uint64_t ns = (chunk << m_shift) | n->offset;
            const uint64_t ne = ns + std::min<uint64_t>(n->clusters, ~uint64_t{0} - ns);
            // The reported extent is clipped to the range: a node over 0x10 to 0x18 and a range
            // from 0x14 to 0x24 give start 0x14, length 4.
            if (ns < e && s < ne) {
                *cursor = {b, n};
                *extent = {std::max(ns, s), std::min(ne, e) - std::max(ns, s)};
                return true;
            }
        }
        // The chunk is done: the range starts at the next chunk that holds
        // extents (stepping, or searching the buckets when the range spans
        // more chunks than the set holds).
        *cursor = {};
        uint64_t nextChunk = chunk + 1;
        const uint64_t lastChunk = (e - 1) >> m_shift;
        if (nextChunk > lastChunk) {
            *range = {e, 0};
            break;
        }
        // With 10 entries, up to 41 remaining chunks are looked up one by one; beyond that a
        // single pass over the table finds the lowest chunk in reach.
        if (lastChunk - nextChunk > uint64_t{m_hash->GetEntryCount()} * 4) {
            uint64_t best = ~uint64_t{0};
            HashCursor c{};
            for (HashEntry* h = m_hash->EnumNext(&c); h; h = m_hash->EnumNext(&c))
                if (h->key >= nextChunk && h->key <= lastChunk) best = std::min(best, h->key);
            if (best == ~uint64_t{0}) {
                *range = {e, 0};
                break;
            }
            nextChunk = best;
        }
        const uint64_t start = nextChunk << m_shift;
        *range = {start, e - start};
    }
    return false;
}

// Needs an exact match of offset and length, not an overlap. The node is only flagged: it stays
// linked and counted, so cursors on it remain valid, while the searches skip it.
CmsExtentNode* CmsExtentSet::MarkExtentDone(const RefsRange& range) {
    CmsExtentBucket* b = GetBucket(range.start);
    if (!b) return nullptr;
    const uint64_t offset = range.start & m_mask;
    for (CmsExtentNode* n = b->head; n; n = n->next) {
        if (n->flags & REFS_EXTENT_DEAD) continue;
        if (n->offset == offset && n->clusters == range.length) {
            n->flags |= REFS_EXTENT_DEAD;
            return n;
        }
    }
    return nullptr;
}

// The bucket leaves the table with its nodes intact and passes to the caller. The extent count
// drops only if the key was found.
void CmsExtentSet::Detach(CmsExtentBucket* bucket) {
    if (!m_hash || !bucket) return;
    const uint64_t chunk = bucket->Chunk();
    if (m_hash->Remove(&chunk)) m_extents -= bucket->count;
}

// Takes over the bucket: it either enters the table itself or gives its nodes to the present
// bucket and is freed. Callers must not use it afterwards, and m_hash must already be set.
void CmsExtentSet::Adopt(CmsExtentBucket* bucket) {
    bucket->link.next = nullptr;
    uint64_t chunk = bucket->Chunk();
    auto* b = BucketOf(m_hash->Find(&chunk));
    m_extents += bucket->count;
    if (!b) {
        (void)m_hash->Insert(&bucket->link);
        return;
    }
    // The incoming nodes go in front of the present ones.
    if (bucket->head) {
        bucket->tail->next = b->head;
        b->head = bucket->head;
        if (!b->tail) b->tail = bucket->tail;
    }
    b->count += bucket->count;
    b->flags |= bucket->flags & REFS_BUCKET_DATA;
    m_memMgr->Free(bucket);
}

// Both sets need the same chunk shift, since chunk numbers and offsets are carried over unchanged.
void CmsExtentSet::Merge(CmsExtentSet* source) {
    if (!m_hash || !source->m_hash || source == this) return;
    source->m_hash->ForEach([](HashEntry* e, void* self) { static_cast<CmsExtentSet*>(self)->Adopt(BucketOf(e)); },
                            this);
    source->m_extents = 0;
}

void CmsExtentSet::MoveBucket(uint64_t cluster, CmsExtentSet* source, CmsExtentBucket* bucket) {
    if (!m_hash || !bucket) return;
    // Detach finds the bucket by its old chunk number, so it must come before the key changes.
    // Node offsets stay as they are; cluster only selects the new chunk.
    if (source) source->Detach(bucket);
    bucket->link.key = cluster >> m_shift;
    Adopt(bucket);
}

// Stops at the first non-zero status and returns it. The callback may remove its own bucket but
// not the following one, which is already held here.
api::status_t CmsExtentSet::ForEachBucket(api::status_t (*fn)(CmsExtentSet*, CmsExtentBucket*, void*), void* user) {
    if (!m_hash) return api::OK;
    HashCursor c{};
    HashEntry* at = m_hash->EnumNext(&c);
    while (at) {
        // One step ahead, so that the callback may take its bucket out.
        HashEntry* next = m_hash->EnumNext(&c);
        if (api::status_t st = fn(this, BucketOf(at), user)) return st;
        at = next;
    }
    return api::OK;
}

// Adds a run of any length as nodes without data, one for each part that ForEachRunPart cuts. If
// one part fails, the parts already added are marked dead.
api::status_t CmsExtentSet::AddRun(CmsTrCtx* tr, const RefsRange& run, uint16_t nodeFlags) {
    if (!run.length || run.length > UINT64_MAX - run.start || (nodeFlags & ~REFS_EXTENT_UNCOUNTED))
        return REFS_INVALID_PARAMETER;
    uint64_t added = 0;
    const api::status_t st = ForEachRunPart(run.start, run.length, [&](const RefsRange& r) {
        const api::status_t a = AddExtent(tr, r, 0, 0, false, false, false, nullptr);
        if (!a) {
            // Counting finished clusters lets the undo below walk the same parts again from
            // run.start. As new nodes lead their lists, MarkExtentDone meets them before an older
            // node of equal extent.
            added += r.length;
            // The node just added leads its chunk's list.
            if (nodeFlags) GetBucket(r.start)->head->flags |= nodeFlags;
        }
        return a;
    });
    if (st)
        (void)ForEachRunPart(run.start, added, [&](const RefsRange& r) {
            (void)MarkExtentDone(r);
            return api::status_t(api::OK);
        });
    return st;
}

} // namespace VORN

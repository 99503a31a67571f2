// Handing cached B+ positions from a transaction's cache to the volume's
// shared cache, their order by level there, and the shared cache's key
// index for tables of range keys.
#include <cstring>
#include "fslib/refspositioncache.h"

namespace VORN {

namespace {


} // namespace

// Passes positions from one cache to another. ReleaseUnpinned unlinks the entries of the listed
// tables and offers each to the shared cache's Keep, which either takes over the entry with its
// node reference and range or refuses it, and then it is freed. A kept entry becomes the one its
// node points at, is placed by level and may enter the key index. Clone makes separate copies, and
// their mark stops Keep from taking them.
void CmsPositionCache::PushBack(CmsCachedPosition* e) {
    e->next = nullptr;
    e->prev = m_tail;
    (m_tail ? m_tail->next : m_head) = e;
    m_tail = e;
    ++m_count;
}

void CmsPositionCache::InsertBefore(CmsCachedPosition* at, CmsCachedPosition* e) {
    if (!at) {
        PushBack(e);
        return;
    }
    e->next = at;
    e->prev = at->prev;
    (at->prev ? at->prev->next : m_head) = e;
    at->prev = e;
    ++m_count;
}

// The flag alone tells whether the entry's link is in the tree, so calling this for an entry that
// was not indexed does nothing.
void CmsPositionCache::Unindex(CmsCachedPosition* e) {
    if (!(e->flags & REFS_POSITION_INDEXED)) return;
    m_index->Delete(&e->index.link);
    e->flags &= ~REFS_POSITION_INDEXED;
}

// Higher levels go first, behind at most three leading entries of level 0; equals go behind their
// equals. With levels 0, 0, 3, 2, 1, an entry of level 2 lands before the 1. Both walks share the
// limit, and the entry goes in where they stop.
void CmsPositionCache::Reposition(CmsCachedPosition* e, uint32_t limit) {
    if (e->cache != this) return;
    Detach(e);
    CmsCachedPosition* at = m_head;
    uint32_t walked = 0;
    for (uint32_t front = 0; at && front < 3 && at->level == 0 && walked < limit; ++front, ++walked) at = at->next;
    while (at && walked < limit && at->level >= e->level) at = at->next, ++walked;
    InsertBefore(at, e);
}

void CmsPositionCache::Index(CmsCachedPosition* e, CmsCachedPosition** stale) {
    // Short lists are not indexed. An entry skipped here is still found by the list walk, as is
    // one for which the index has no memory.
    if (!e->indexable || (e->flags & REFS_POSITION_INDEXED) || m_count < kIndexFrom) return;
    if (!m_index) {
        m_index = static_cast<CAvlTable*>(m_memMgr->Alloc(sizeof(CAvlTable), api::MEM_ZERO));
        if (!m_index) return;
        m_index->Init();
    }
    uint64_t low;
    std::memcpy(&low, e->summary, 8);
    e->index.self = e;
    // An entry already under the key goes out and the insert is tried again.
    for (;;) {
        AvlNode* node = nullptr;
        const uint32_t r = m_index->Lookup(&kIndexCallbacks, &low, nullptr, &node);
        if (r == AVL_FOUND) {
            CmsCachedPosition* old = *static_cast<CmsCachedPosition**>(node->Element());
            // The entry leaves the list as well as the index. The tree has changed, so the place
            // for the insert must be looked up again.
            Unlink(old);
            Collect(stale, old);
            continue;
        }
        bool isNew = false;
        if (m_index->Insert(&kIndexCallbacks, &e->index.self, sizeof(e), &isNew, node, r) && isNew)
            e->flags |= REFS_POSITION_INDEXED;
        return;
    }
}

// The entry must already be unlinked from its old cache. False leaves it with the caller, who has
// to free it; true means this cache owns it.
bool CmsPositionCache::Keep(CmsPositionCache& from, CmsCachedPosition* e, CmsCachedPosition** stale) {
    if ((e->flags & REFS_POSITION_COPIED) || !Valid(e)) return false;
    if (!e->range || (e->range->Flags() & REFS_RANGE_UNUSABLE)) return false;
    CmsCachedPosition* existing = static_cast<CmsCachedPosition*>(e->node->cachedPosition);
    if (existing && existing != e) {
        // A second entry for a node is considered only when the node has changed. If the present
        // one is still valid it is just moved to its place by level.
        if (!(e->node->flags & REFS_NODE_CHANGED)) return false;
        if (Valid(existing)) {
            Reposition(existing, kRepositionWalk);
            return false;
        }
        if (existing->cache) existing->cache->Unlink(existing);
        existing->cache = nullptr;
        Collect(stale, existing);
    }
    if (e == &from.m_inline) {
        // The transaction's inline slot stays with the transaction.
        CmsCachedPosition* copy = static_cast<CmsCachedPosition*>(m_memMgr->Alloc(sizeof(CmsCachedPosition), api::MEM_ZERO));
        if (!copy) return false;
        *copy = *e;
        copy->flags &= ~REFS_POSITION_INLINE;
        // Node reference and range now belong to the copy; clearing them here keeps the inline
        // slot from releasing them a second time.
        e->node = nullptr;
        e->range = nullptr;
        from.m_inlineTaken = false;
        e = copy;
    }
    // Must come before Reposition, which ignores entries of another cache.
    e->cache = this;
    e->node->cachedPosition = e;
    PushBack(e);
    Reposition(e, kRepositionWalk);
    Index(e, stale);
    return true;
}

void CmsPositionCache::ReleaseUnpinned(const void* const* tables, uint32_t count, CmsPositionCache* shared) {
    CmsCachedPosition* stale = nullptr;
    for (CmsCachedPosition* e = m_head; e;) {
        CmsCachedPosition* next = e->next;
        bool held = false;
        for (uint32_t i = 0; i < count && !held; ++i) held = e->table == tables[i];
        if (held) {
            Unlink(e);
            if (!shared || !shared->Keep(*this, e, &stale)) FreeEntry(e);
        }
        e = next;
    }
    if (shared) shared->FreeList(stale);
}

// Acts only on the entry the node points at, and only if this cache owns it.
void CmsPositionCache::DropNode(const CmsNode* node) {
    CmsCachedPosition* e = static_cast<CmsCachedPosition*>(node->cachedPosition);
    if (!e || e->cache != this) return;
    Unlink(e);
    FreeEntry(e);
}

CmsCachedPosition* CmsPositionCache::Clone(const CmsCachedPosition* src) {
    CmsCachedPosition* e = static_cast<CmsCachedPosition*>(m_memMgr->Alloc(sizeof(CmsCachedPosition), api::MEM_ZERO));
    if (!e) return nullptr;
    if (src->range && !CopyRange(e, src->range)) {
        FreeEntry(e);
        return nullptr;
    }
    if (m_nodes) m_nodes->AddRef(src->node, nullptr, 1);
    e->node = src->node;
    e->table = src->table;
    // Stamp and sequence come from the source, not from the node as it is now, so the copy counts
    // as no newer than its source.
    e->stamp = src->stamp;
    e->generation = src->generation;
    e->savepoints = src->savepoints;
    std::memcpy(e->summary, src->summary, sizeof(e->summary));
    e->level = src->level;
    e->indexable = src->indexable;
    e->sequence = src->sequence;
    e->flags = (src->flags & ~(REFS_POSITION_INLINE | REFS_POSITION_INDEXED)) | REFS_POSITION_COPIED;
    e->cache = this;
    if (m_ownsInline) PushFront(e);
    else PushBack(e);
    return e;
}

} // namespace VORN

// The per-transaction cache of B+ positions.
#include <cstring>
#include <new>
#include "fslib/refspositioncache.h"

namespace VORN {

namespace {

// Remembers B+ positions in a doubly linked list so that a later search can start from a known
// node. Add puts an entry at the front, takes a reference on its node and copies its key range.
// The finders walk a limited stretch of the list and pass over entries that fail Valid; given a
// stale list they also unlink those onto it, and whoever owns that list frees it later. The
// sequence counter is shared by all caches, so a number identifies an entry across them.
uint32_t g_sequence = 0;

} // namespace

uint32_t CmsPositionCache::NextSequence() {
    // Zero is skipped when the counter wraps (0xFFFFFFFF is followed by 1), because Add returns 0
    // to say that nothing was cached.
    if (++g_sequence == 0) g_sequence = 1;
    return g_sequence;
}

void CmsPositionCache::SetSequenceForTest(uint32_t value) { g_sequence = value; }

CmsPositionCache::CmsPositionCache(api::IMemoryManager* mm, CmsNodeCache* nodes, bool ownsInline)
    : m_memMgr(mm), m_nodes(nodes), m_ownsInline(ownsInline) {}

CmsPositionCache::~CmsPositionCache() {
    Trim();
    // One free is enough: the index links lie inside the entries, not in memory of their own.
    if (m_index) m_memMgr->Free(m_index);
}

// The first entry of a cache with an inline slot costs no allocation. While that slot is taken,
// further entries come zeroed from the memory manager, and null means no memory.
CmsCachedPosition* CmsPositionCache::AllocEntry() {
    if (m_ownsInline && !m_inlineTaken) {
        m_inlineTaken = true;
        m_inline = {};
        m_inline.flags = REFS_POSITION_INLINE;
        return &m_inline;
    }
    return static_cast<CmsCachedPosition*>(m_memMgr->Alloc(sizeof(CmsCachedPosition), api::MEM_ZERO));
}

// The entry must already be out of the list and the index. Node and range may each be null, so
// half-built entries can be given up here too.
void CmsPositionCache::FreeEntry(CmsCachedPosition* e) {
    if (e->node) {
        // The node may point at another cache's entry for it; only a pointer to this entry is
        // cleared, and that before the reference is dropped.
        if (e->node->cachedPosition == e) e->node->cachedPosition = nullptr;
        if (m_nodes) m_nodes->Release(e->node, nullptr, REFS_RELEASE_REF | 0x10 | 0x20);
        e->node = nullptr;
    }
    if (e->range) {
        e->range->~CmsNodeKeyRange();
        m_memMgr->Free(e->range);
    }
    e->range = nullptr;
    // The inline slot is only marked free.
    if (e == &m_inline) m_inlineTaken = false;
    else m_memMgr->Free(e);
}

void CmsPositionCache::FreeList(CmsCachedPosition* list) {
    while (list) {
        CmsCachedPosition* next = list->next;
        FreeEntry(list);
        list = next;
    }
}

// After a failure the entry may already own a range object, so the caller must give it up through
// FreeEntry.
bool CmsPositionCache::CopyRange(CmsCachedPosition* e, const CmsNodeKeyRange* range) {
    void* room = m_memMgr->Alloc(sizeof(CmsNodeKeyRange), 0);
    if (!room) return false;
    e->range = new (room) CmsNodeKeyRange(m_memMgr);
    e->range->CopyFrom(*range);
    // A usable source whose copy found no room is a failed copy.
    return (range->Flags() & REFS_RANGE_UNUSABLE) || !(e->range->Flags() & REFS_RANGE_UNUSABLE);
}

void CmsPositionCache::Unlink(CmsCachedPosition* e) {
    Unindex(e);
    Detach(e);
}

// Leaves the index alone, which lets Reposition move an entry within the list while it stays
// indexed.
void CmsPositionCache::Detach(CmsCachedPosition* e) {
    (e->prev ? e->prev->next : m_head) = e->next;
    (e->next ? e->next->prev : m_tail) = e->prev;
    e->prev = e->next = nullptr;
    --m_count;
}

void CmsPositionCache::PushFront(CmsCachedPosition* e) {
    e->prev = nullptr;
    e->next = m_head;
    (m_head ? m_head->prev : m_tail) = e;
    m_head = e;
    ++m_count;
}

namespace {


} // namespace

// The key index orders entries by the low key of their summary {u64 low
// key, u64 length}; a key falls on the entry whose span holds it.
int32_t CmsPositionCache::CompareIndexed(void*, const void* element, const void* key) {
    const CmsCachedPosition* e = *static_cast<CmsCachedPosition* const*>(element);
    uint64_t low, length, k;
    std::memcpy(&low, e->summary, 8);
    std::memcpy(&length, e->summary + 8, 8);
    std::memcpy(&k, key, 8);
    if (k < low) return -1;
    // A length of 0 counts as one cluster key. With low 100 and length 8, key 99 gives -1, 107
    // gives 0 and 108 gives 1. Subtracting first avoids an overflow of low + length.
    if (k - low >= (length ? length : 1)) return 1;
    return 0;
}

// The link sits in the entry, right in front of the element.
AvlNode* CmsPositionCache::IndexNode(uint64_t, void* element) { return static_cast<AvlNode*>(element) - 1; }

const AvlCallbacks CmsPositionCache::kIndexCallbacks = {CmsPositionCache::CompareIndexed, CmsPositionCache::IndexNode};

// Returns the sequence of the entry now holding the node, or 0 when memory ran out. A node found
// among the entries walked is moved to the front with its old sequence, and nothing else in it is
// refreshed.
uint32_t CmsPositionCache::Add(const Place& p, uint32_t limit, uint32_t mode) {
    CmsCachedPosition* stale = nullptr;
    if (CmsCachedPosition* e = FindForNode(&stale, p.node)) {
        Unlink(e);
        PushFront(e);
        FreeList(stale);
        return e->sequence;
    }
    // Evicted entries are freed after the walk.
    while (m_count && m_count >= limit) {
        // Eviction starts at the tail. A limit of 0 empties the list, and the new entry is still
        // added.
        CmsCachedPosition* back = m_tail;
        Unlink(back);
        Collect(&stale, back);
    }
    FreeList(stale);
    CmsCachedPosition* e = AllocEntry();
    if (!e) return 0;
    // The range is copied before the node is referenced, so on failure FreeEntry finds no node and
    // releases nothing.
    if (p.range && !CopyRange(e, p.range)) {
        FreeEntry(e);
        return 0;
    }
    if (m_nodes) m_nodes->AddRef(p.node, nullptr, 1);
    e->node = p.node;
    e->table = p.table;
    e->stamp = p.node->changes[1];
    e->generation = p.generation;
    e->savepoints = p.savepoints;
    if (p.summary) std::memcpy(e->summary, p.summary, sizeof(e->summary));
    e->level = p.level;
    e->indexable = p.indexable;
    e->cache = this;
    // The inline mark survives, the lowest bit is set and the mode sits above it: mode 2 gives 5.
    e->flags = (e->flags & REFS_POSITION_INLINE) | (mode * 2 + 1);
    e->sequence = NextSequence();
    // A node keeps pointing at the entry that cached it first (the shared
    // cache's, when it has one there).
    if (!p.node->cachedPosition) p.node->cachedPosition = e;
    PushFront(e);
    return e->sequence;
}

// Returns the first valid entry that the predicate accepts. Invalid entries count towards the
// limit as well, and without a stale list they stay where they are.
template <class Pred>
CmsCachedPosition* CmsPositionCache::Walk(CmsCachedPosition** stale, uint32_t limit, Pred wanted) {
    CmsCachedPosition* e = m_head;
    for (uint32_t walked = 0; e && walked < limit; ++walked) {
        // Read before Unlink, which clears the entry's own links.
        CmsCachedPosition* next = e->next;
        if (!Valid(e)) {
            if (stale) {
                Unlink(e);
                Collect(stale, e);
            }
        } else if (wanted(e)) {
            return e;
        }
        e = next;
    }
    return nullptr;
}

CmsCachedPosition* CmsPositionCache::FindForNode(CmsCachedPosition** stale, const CmsNode* node) {
    return Walk(stale, kForNodeWalk, [node](const CmsCachedPosition* e) { return e->node == node; });
}

CmsCachedPosition* CmsPositionCache::FindBySequence(CmsCachedPosition** stale, const void* table,
                                                    uint32_t sequence) {
    return Walk(stale, kBySequenceWalk, [table, sequence](const CmsCachedPosition* e) {
        // With no table given, the first valid entry matches, whatever its sequence.
        return !table || (e->table == table && e->sequence == sequence);
    });
}

CmsCachedPosition* CmsPositionCache::FindByKey(CmsTransactionCore* tr, const uint8_t* schema, RefsKey key,
                                               CmsCachedPosition** stale, const void* table, uint8_t level,
                                               uint32_t walkLimit) {
    // Only keys of 12 or 16 bytes are tried in the index, by their first 8 bytes. An index hit
    // must match the level exactly, while the list walk below also accepts higher levels whose
    // range contains the key.
    if (m_index && (key.length == 12 || key.length == 16)) {
        uint64_t low;
        std::memcpy(&low, key.data, 8);
        AvlNode* node = nullptr;
        if (m_index->Lookup(&kIndexCallbacks, &low, nullptr, &node) == AVL_FOUND) {
            CmsCachedPosition* hit = *static_cast<CmsCachedPosition**>(node->Element());
            if (!Valid(hit)) {
                if (stale) {
                    Unlink(hit);
                    Collect(stale, hit);
                }
            } else if (hit->table == table && hit->level == level) {
                return hit;
            }
        }
        // A miss in the index still looks along the list: the index holds
        // only what the shared cache kept.
    }
    return Walk(stale, walkLimit, [&](const CmsCachedPosition* e) {
        return e->table == table && e->level >= level && e->range && e->range->Contains(tr, schema, key);
    });
}

// A null table means every table. With a minimum sequence, entries newer than it are spared only
// while valid; a minimum of 0 spares none. Given an out list, the entries are handed over unfreed.
void CmsPositionCache::Purge(const void* table, CmsCachedPosition** out, uint32_t minSequence) {
    CmsCachedPosition* taken = nullptr;
    for (CmsCachedPosition* e = m_head; e;) {
        CmsCachedPosition* next = e->next;
        const bool spared = (table && e->table != table) || (minSequence && Valid(e) && e->sequence > minSequence);
        if (!spared) {
            Unlink(e);
            Collect(&taken, e);
        }
        e = next;
    }
    if (out) {
        while (taken) {
            CmsCachedPosition* next = taken->next;
            Collect(out, taken);
            taken = next;
        }
    } else {
        FreeList(taken);
    }
}

} // namespace VORN

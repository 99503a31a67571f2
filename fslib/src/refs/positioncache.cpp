// The per-transaction cache of B+ positions.
#include <cstring>
#include "fslib/refspositioncache.h"

namespace VORN {

namespace {

uint32_t g_sequence = 0;

} // namespace

uint32_t CmsPositionCache::NextSequence() {
    if (++g_sequence == 0) g_sequence = 1;
    return g_sequence;
}

void CmsPositionCache::SetSequenceForTest(uint32_t value) { g_sequence = value; }

CmsPositionCache::CmsPositionCache(api::IMemoryManager* mm, CmsNodeCache* nodes, bool ownsInline)
    : m_memMgr(mm), m_nodes(nodes), m_ownsInline(ownsInline) {}

CmsCachedPosition* CmsPositionCache::AllocEntry() {
    if (m_ownsInline && !m_inlineTaken) {
        m_inlineTaken = true;
        m_inline = {};
        m_inline.flags = REFS_POSITION_INLINE;
        return &m_inline;
    }
    return static_cast<CmsCachedPosition*>(m_memMgr->Alloc(sizeof(CmsCachedPosition), api::MEM_ZERO));
}

void CmsPositionCache::FreeEntry(CmsCachedPosition* e) {
    if (e->node) {
        if (e->node->cachedPosition == e) e->node->cachedPosition = nullptr;
        if (m_nodes) m_nodes->Release(e->node, nullptr, REFS_RELEASE_REF | 0x10 | 0x20);
        e->node = nullptr;
    }
    if (e->range) m_memMgr->Free(e->range);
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

void CmsPositionCache::Unlink(CmsCachedPosition* e) {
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

void Collect(CmsCachedPosition** list, CmsCachedPosition* e) {
    e->next = *list;
    *list = e;
}

} // namespace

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
        CmsCachedPosition* back = m_tail;
        Unlink(back);
        Collect(&stale, back);
    }
    FreeList(stale);
    CmsCachedPosition* e = AllocEntry();
    if (!e) return 0;
    if (p.rangeLength) {
        e->range = static_cast<uint8_t*>(m_memMgr->Alloc(p.rangeLength, 0));
        if (!e->range) {
            FreeEntry(e);
            return 0;
        }
        std::memcpy(e->range, p.range, p.rangeLength);
        e->rangeLength = p.rangeLength;
    }
    if (m_nodes) m_nodes->AddRef(p.node, nullptr, 1);
    e->node = p.node;
    e->table = p.table;
    e->stamp = p.node->changes[1];
    e->generation = p.generation;
    e->savepoints = p.savepoints;
    if (p.summary) std::memcpy(e->summary, p.summary, sizeof(e->summary));
    e->level = p.level;
    e->flags = (e->flags & REFS_POSITION_INLINE) | (mode * 2 + 1);
    e->sequence = NextSequence();
    p.node->cachedPosition = e;
    PushFront(e);
    return e->sequence;
}

template <class Pred>
CmsCachedPosition* CmsPositionCache::Walk(CmsCachedPosition** stale, uint32_t limit, Pred wanted) {
    CmsCachedPosition* e = m_head;
    for (uint32_t walked = 0; e && walked < limit; ++walked) {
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
        return !table || (e->table == table && e->sequence == sequence);
    });
}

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

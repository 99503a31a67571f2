// Positions B+ lookups reached, kept per transaction so that the next lookup
// can start there: each entry pins a node buffer and is valid while the
// node's second change counter equals the stamp taken when it was cached.
// Lists are most recently used first.
#pragma once
#include <cstdint>
#include "api/memory.h"
#include "api/status.h"
#include "fslib/avltable.h"
#include "fslib/refskeyrange.h"
#include "fslib/refsnodecache.h"

namespace VORN {

// Entry flags.
inline constexpr uint32_t REFS_POSITION_HOLDS_NODE = 0x1;
inline constexpr uint32_t REFS_POSITION_COPIED = 0x4;
inline constexpr uint32_t REFS_POSITION_INDEXED = 0x8;
inline constexpr uint32_t REFS_POSITION_INLINE = 0x10;

class CmsPositionCache;

struct CmsCachedPosition {
    CmsCachedPosition* prev;
    CmsCachedPosition* next;
    CmsNode* node;                 // referenced
    const void* table;
    CmsNodeKeyRange* range;        // copy of the key range the node covers
    CmsPositionCache* cache;       // the cache whose list holds it
    struct {
        AvlNode link;              // its place in the cache's key index;
        CmsCachedPosition* self;   // the element right behind the link
    } index;
    uint32_t sequence;
    uint32_t stamp;                // the node's second change counter when cached
    uint64_t generation;
    uint32_t savepoints;
    uint8_t summary[16];
    uint32_t flags;
    uint8_t level;
    bool indexable;                // the table's schema asks for the key index
};

class CmsPositionCache {
public:
    static constexpr uint32_t kForNodeWalk = 13;
    static constexpr uint32_t kBySequenceWalk = 12;
    static constexpr uint32_t kRepositionWalk = 12;
    static constexpr uint32_t kIndexFrom = 15;     // entries before a key index pays off

    // nodes: the volume's node hash the pinned buffers go back to; with
    // ownsInline the first entry needs no allocation.
    CmsPositionCache(api::IMemoryManager* mm, CmsNodeCache* nodes, bool ownsInline);
    ~CmsPositionCache();
    CmsPositionCache(const CmsPositionCache&) = delete;
    CmsPositionCache& operator=(const CmsPositionCache&) = delete;

    struct Place {
        const void* table;
        CmsNode* node;
        const CmsNodeKeyRange* range;  // or null
        uint64_t generation;
        uint32_t savepoints;
        const uint8_t* summary;    // 16 bytes {u64 low key, u64 length} or null
        uint8_t level;
        bool indexable;            // schema flag 2 without table flag 2
    };
    // Caches a position (or moves the node's valid entry to the front),
    // evicting from the back until fewer than `limit` remain. The entry's
    // sequence number; 0 when nothing could be cached.
    uint32_t Add(const Place& place, uint32_t limit, uint32_t mode);
    // The first valid entry of the node among the first 13; stale entries
    // met go to *stale (freed by FreeList).
    CmsCachedPosition* FindForNode(CmsCachedPosition** stale, const CmsNode* node);
    // Among the first 12: the first valid entry without a table, else the
    // valid entry of the table with the sequence number.
    CmsCachedPosition* FindBySequence(CmsCachedPosition** stale, const void* table, uint32_t sequence);
    // The first valid entry of the table at `level` or above whose key range
    // holds the key, among the first `walkLimit`. With a key index, a 12- or
    // 16-byte key is looked up there first (a stale hit goes to *stale).
    CmsCachedPosition* FindByKey(CmsTransactionCore* tr, const uint8_t* schema, RefsKey key,
                                 CmsCachedPosition** stale, const void* table, uint8_t level, uint32_t walkLimit);
    // Takes out every entry (of the table, when given; sparing valid ones
    // newer than minSequence, when not 0) onto *out, or frees them.
    void Purge(const void* table, CmsCachedPosition** out, uint32_t minSequence);
    void Trim() { Purge(nullptr, nullptr, 0); }
    // Entries of the given tables leave this cache; `shared` keeps what it
    // can (Keep), the rest is freed.
    void ReleaseUnpinned(const void* const* tables, uint32_t count, CmsPositionCache* shared);
    // Offers an entry taken off `from` to this (shared) cache. Copied or
    // stale entries, entries whose key range is unusable, and entries of a
    // node that already has one here (unless the node changed while cached
    // and that one is stale, which then goes to *stale) are not kept. The
    // caller frees what is not kept.
    bool Keep(CmsPositionCache& from, CmsCachedPosition* entry, CmsCachedPosition** stale);
    // Moves the entry so that, among the first `limit`, it follows the
    // entries of its level or above (up to three leading level-0 entries
    // stay in front).
    void Reposition(CmsCachedPosition* entry, uint32_t limit);
    // Puts an indexable entry into the key index once the cache holds 15
    // entries; an entry already there under the same key goes to *stale.
    void Index(CmsCachedPosition* entry, CmsCachedPosition** stale);
    // Frees the node's entry when this cache holds it.
    void DropNode(const CmsNode* node);
    // A copy of the entry (node referenced, flag 4 added) in this cache: at
    // the front of a transaction's own cache, else at the back. Null without
    // memory.
    CmsCachedPosition* Clone(const CmsCachedPosition* entry);
    void FreeList(CmsCachedPosition* list);
    void FreeEntry(CmsCachedPosition* entry);
    uint32_t Count() const { return m_count; }
    CmsCachedPosition* Front() const { return m_head; }
    bool InlineFree() const { return !m_inlineTaken; }

    static bool Valid(const CmsCachedPosition* e) { return e->node && e->stamp == e->node->changes[1]; }
    // Pushes an entry taken off a list onto a free list.
    static void Collect(CmsCachedPosition** list, CmsCachedPosition* e) {
        e->next = *list;
        *list = e;
    }
    bool Indexed() const { return m_index != nullptr; }
    // 1, 2, 3 ... and from 0xFFFFFFFF back to 1.
    static uint32_t NextSequence();
    static void SetSequenceForTest(uint32_t value);

private:
    CmsCachedPosition* AllocEntry();
    // Null without memory; the entry keeps no range then.
    bool CopyRange(CmsCachedPosition* e, const CmsNodeKeyRange* range);
    void Unlink(CmsCachedPosition* e);   // out of the list and the index
    void Detach(CmsCachedPosition* e);   // out of the list only
    void PushFront(CmsCachedPosition* e);
    void PushBack(CmsCachedPosition* e);
    void InsertBefore(CmsCachedPosition* at, CmsCachedPosition* e);
    void Unindex(CmsCachedPosition* e);
    static int32_t CompareIndexed(void* context, const void* element, const void* key);
    static AvlNode* IndexNode(uint64_t bytes, void* element);
    static const AvlCallbacks kIndexCallbacks;
    // The first valid entry `wanted` takes among the first `limit`; stale
    // ones met go to *stale when it is given.
    template <class Pred>
    CmsCachedPosition* Walk(CmsCachedPosition** stale, uint32_t limit, Pred wanted);

    api::IMemoryManager* m_memMgr;
    CmsNodeCache* m_nodes;
    CmsCachedPosition* m_head = nullptr;
    CmsCachedPosition* m_tail = nullptr;
    uint32_t m_count = 0;
    bool m_ownsInline;
    bool m_inlineTaken = false;
    CmsCachedPosition m_inline{};
    CAvlTable* m_index = nullptr;   // by the summary's low key, built from 15 entries
};

} // namespace VORN

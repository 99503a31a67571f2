// Positions B+ lookups reached, kept per transaction so that the next lookup
// can start there: each entry pins a node buffer and is valid while the
// node's second change counter equals the stamp taken when it was cached.
// Lists are most recently used first.
#pragma once
#include <cstdint>
#include "api/memory.h"
#include "api/status.h"
#include "fslib/refsnodecache.h"

namespace VORN {

// Entry flags.
inline constexpr uint32_t REFS_POSITION_HOLDS_NODE = 0x1;
inline constexpr uint32_t REFS_POSITION_COPIED = 0x4;
inline constexpr uint32_t REFS_POSITION_INLINE = 0x10;

struct CmsCachedPosition {
    CmsCachedPosition* prev;
    CmsCachedPosition* next;
    CmsNode* node;                 // referenced
    const void* table;
    uint8_t* range;                // copy of the node's key range
    uint32_t rangeLength;
    uint32_t sequence;
    uint32_t stamp;                // the node's second change counter when cached
    uint32_t generation;
    uint32_t savepoints;
    uint8_t summary[16];
    uint32_t flags;
    uint8_t level;
};

class CmsPositionCache {
public:
    static constexpr uint32_t kForNodeWalk = 13;
    static constexpr uint32_t kBySequenceWalk = 12;

    // nodes: the volume's node hash the pinned buffers go back to; with
    // ownsInline the first entry needs no allocation.
    CmsPositionCache(api::IMemoryManager* mm, CmsNodeCache* nodes, bool ownsInline);
    ~CmsPositionCache() { Trim(); }
    CmsPositionCache(const CmsPositionCache&) = delete;
    CmsPositionCache& operator=(const CmsPositionCache&) = delete;

    struct Place {
        const void* table;
        CmsNode* node;
        const uint8_t* range;
        uint32_t rangeLength;
        uint32_t generation;
        uint32_t savepoints;
        const uint8_t* summary;    // 16 bytes or null
        uint8_t level;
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
    // Takes out every entry (of the table, when given; sparing valid ones
    // newer than minSequence, when not 0) onto *out, or frees them.
    void Purge(const void* table, CmsCachedPosition** out, uint32_t minSequence);
    void Trim() { Purge(nullptr, nullptr, 0); }
    void FreeList(CmsCachedPosition* list);
    void FreeEntry(CmsCachedPosition* entry);
    uint32_t Count() const { return m_count; }
    CmsCachedPosition* Front() const { return m_head; }
    bool InlineFree() const { return !m_inlineTaken; }

    static bool Valid(const CmsCachedPosition* e) { return e->node && e->stamp == e->node->changes[1]; }
    // 1, 2, 3 ... and from 0xFFFFFFFF back to 1.
    static uint32_t NextSequence();
    static void SetSequenceForTest(uint32_t value);

private:
    CmsCachedPosition* AllocEntry();
    void Unlink(CmsCachedPosition* e);
    void PushFront(CmsCachedPosition* e);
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
};

} // namespace VORN

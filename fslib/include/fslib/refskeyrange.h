// The key range a child node of a B+ table covers, as recorded from its
// parent's position: above the key of the row before it and up to its own
// row's key. Node caches keep one per cached node to find nodes by key.
#pragma once
#include <cstdint>
#include "api/memory.h"
#include "api/status.h"
#include "fslib/refsbnode.h"
#include "fslib/refssearch.h"

namespace VORN {

// Range flags.
inline constexpr uint32_t REFS_RANGE_OPEN_ABOVE = 0x1;   // no high key
inline constexpr uint32_t REFS_RANGE_OPEN_BELOW = 0x2;   // no low key
inline constexpr uint32_t REFS_RANGE_UNUSABLE = 0x4;     // not recorded (no memory or a bad row)

class CmsNodeKeyRange {
public:
    explicit CmsNodeKeyRange(api::IMemoryManager* mm) : m_mm(mm) {}
    ~CmsNodeKeyRange();
    CmsNodeKeyRange(const CmsNodeKeyRange&) = delete;
    CmsNodeKeyRange& operator=(const CmsNodeKeyRange&) = delete;

    // From row `index` of a node: the low key is the key of the row before
    // (none for the first row), the high key the row's own (none for a
    // keyless row). A row that cannot be read, or keys that find no room,
    // leave the range as it was, marked unusable.
    void Record(const CmsNodeView& node, uint32_t index, bool compactTable);
    // Whether a key lies above the low key and not above the high key, by
    // the table's key comparison. Never for an unusable range.
    bool Contains(CmsTransactionCore* tr, const uint8_t* schema, RefsKey key) const;
    // The other range's keys and flags; unusable when they find no room.
    void CopyFrom(const CmsNodeKeyRange& other);
    // For tables of range keys {u64 first cluster, count: u64, or u32 in a
    // 12-byte key}: the clusters strictly between the two keys. Without a low
    // key the span starts after {0, 1}; without a high key it runs to the end
    // of the cluster space. REFS_INVALID_PARAMETER for an unusable range,
    // REFS_DISK_CORRUPT for a key too short for its part, a low range that
    // wraps or a high key below the low range's end.
    api::status_t ClusterSpan(uint64_t* start, uint64_t* length) const;

    RefsKey Low() const { return {m_lowLength, m_buffer}; }
    RefsKey High() const { return {m_highLength, m_buffer + Round8(m_lowLength)}; }
    uint32_t Flags() const { return m_flags; }

private:
    static uint32_t Round8(uint32_t n) { return (n + 7) & ~7u; }
    // Room for both keys (with slack), the old contents kept.
    bool Reserve(uint64_t bytes);
    void Set(RefsKey low, RefsKey high, uint32_t flags);

    api::IMemoryManager* m_mm;
    // Two keys of 48 bytes need no allocation.
    uint8_t m_inline[96]{};
    uint8_t* m_buffer = m_inline;
    uint32_t m_capacity = sizeof(m_inline);
    uint32_t m_lowLength = 0, m_highLength = 0;
    uint32_t m_flags = REFS_RANGE_UNUSABLE;
};

} // namespace VORN

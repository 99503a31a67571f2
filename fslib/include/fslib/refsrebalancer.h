// Per-container fill classes of the ReFS v3 volume: ten bitmaps of one bit
// per disk container, set from allocator region rows, and the requests
// made of a later maintenance pass (recorded only: nothing consumes them).
#pragma once
#include <cstdint>
#include "api/memory.h"
#include "api/status.h"
#include "fslib/refsregion.h"

namespace VORN {

class CmsAllocatorBase;
class CmsTrCtx;

inline constexpr uint32_t REFS_FILL_CLASSES = 10;
inline constexpr uint32_t REFS_REBALANCE_FULL_PASS = 0x20;
inline constexpr uint32_t REFS_REBALANCE_REQUESTED = 0x2;

class CmsContainerRebalancer {
public:
    explicit CmsContainerRebalancer(api::IMemoryManager* mm) : m_memMgr(mm) {}
    ~CmsContainerRebalancer() { Release(); }
    CmsContainerRebalancer(const CmsContainerRebalancer&) = delete;
    CmsContainerRebalancer& operator=(const CmsContainerRebalancer&) = delete;

    // The class bounds for containers of size clusters (a power of two) and
    // eleven bitmaps over containers; ERR_NOMEMORY when one cannot be had.
    api::status_t Init(uint64_t size, uint64_t containers);
    // Classifies the whole containers a row covers by its used clusters;
    // with checkFirst only containers not classified yet. Containers past
    // the volume are left alone.
    void Classify(const RefsRegionView& row, bool checkFirst);
    // Classifies the containers by the rows the allocator's table holds
    // below limit (a mount's starting point; later rows written by the
    // allocator's flush classify their containers again). The classes are
    // advice: a row that cannot be read ends the walk, the containers not
    // reached stay unclassified, and the status is answered.
    api::status_t ClassifyTable(CmsTrCtx* tr, CmsAllocatorBase* allocator, uint64_t limit);
    void Request(uint32_t mode) { m_state |= REFS_REBALANCE_REQUESTED | (mode << 2); }
    void Release();

    uint32_t Bound(uint32_t k) const { return m_bounds[k]; }
    bool InClass(uint32_t k, uint64_t container) const;
    uint32_t State() const { return m_state; }

private:
    api::IMemoryManager* m_memMgr;
    uint32_t m_state = 0;
    uint32_t m_bounds[REFS_FILL_CLASSES] = {};
    uint32_t m_shift = 0;
    uint64_t m_size = 0, m_containers = 0;
    uint8_t* m_bitmaps[REFS_FILL_CLASSES + 1] = {};
    uint32_t m_percent[5] = {};
};

} // namespace VORN

// Per-container fill classes set from region rows.
#include <algorithm>
#include "fslib/refsrebalancer.h"
#include "fslib/bitfuncs.h"

namespace VORN {

// Sorts containers into fill classes, with one bitmap per class and one bit per container. Init
// derives the class bounds and allocates the bitmaps; until it succeeds, Classify does nothing.
// Classify works out how many clusters a region row has in use, picks the class and moves the bits
// that InClass reads back. Release drops the bitmaps and can be called again.
api::status_t CmsContainerRebalancer::Init(uint64_t size, uint64_t containers) {
    Release();
    if (size < 10 || (size & (size - 1)) || size > UINT32_MAX) return api::ERR_INVALIDARG;
    m_size = size;
    m_shift = 0;
    while ((uint64_t{1} << m_shift) < size) ++m_shift;
    // For size 1024, b1 is 102 and step is 136, so the bounds are 0, 102, 238, 374, 510, 646, 782,
    // 922, 1023 and 1024; 300 used clusters give class 3.
    const uint32_t s = static_cast<uint32_t>(size), b1 = s / 10, step = (s - 2 * b1) / 6;
    m_bounds[0] = 0;
    m_bounds[1] = b1;
    for (uint32_t k = 2; k <= 6; ++k) m_bounds[k] = m_bounds[k - 1] + step;
    m_bounds[7] = s - b1;
    m_bounds[8] = s - 1;
    m_bounds[9] = s;
    m_state = REFS_REBALANCE_FULL_PASS;
    for (uint32_t& p : m_percent) p = 100;
    m_containers = containers;
    // Zero containers still take one byte, so a null bitmap means only that none is allocated.
    const uint64_t bytes = (containers + 7) / 8 ? (containers + 7) / 8 : 1;
    for (uint8_t*& b : m_bitmaps) {
        b = static_cast<uint8_t*>(m_memMgr->Alloc(bytes, api::MEM_ZERO));
        if (!b) {
            Release();
            return api::ERR_NOMEMORY;
        }
    }
    return api::OK;
}

void CmsContainerRebalancer::Release() {
    for (uint8_t*& b : m_bitmaps) {
        if (b) m_memMgr->Free(b);
        b = nullptr;
    }
}

bool CmsContainerRebalancer::InClass(uint32_t k, uint64_t container) const {
    return k < REFS_FILL_CLASSES && container < m_containers && m_bitmaps[k] && AreBitsSet(m_bitmaps[k], container, 1);
}

void CmsContainerRebalancer::Classify(const RefsRegionView& row, bool checkFirst) {
    if (!m_bitmaps[0]) return;
    const uint64_t first = row.first >> m_shift;
    if (first >= m_containers) return;
    const uint64_t count = std::min(row.clusters >> m_shift, m_containers - first);
    if (!count) return;   // less than one whole container
    uint64_t used;
    if (row.flags & REFS_REGION_NO_BITMAP) used = row.free ? 0 : row.clusters;
    else used = row.clusters - std::min<uint64_t>(row.free, row.clusters);
    // Class 9 stands when more than m_size - 1 clusters are in use.
    uint32_t cls = 9;
    if (!used) {
        cls = 0;
    } else {
        for (uint32_t k = 1; k <= 8; ++k)
            if (used > m_bounds[k - 1] && used <= m_bounds[k]) {
                cls = k;
                break;
            }
    }
    for (uint64_t c = first; c < first + count; ++c) {
        // With checkFirst, a container that already has a class keeps it, so the first row to
        // reach it decides.
        if (checkFirst) {
            bool classified = false;
            for (uint32_t k = 0; k < REFS_FILL_CLASSES && !classified; ++k) classified = AreBitsSet(m_bitmaps[k], c, 1);
            if (classified) continue;
        }
        for (uint32_t k = 0; k < REFS_FILL_CLASSES; ++k) {
            if (k == cls) SetBits(m_bitmaps[k], c, 1);
            else ClearBits(m_bitmaps[k], c, 1);
        }
    }
}

} // namespace VORN

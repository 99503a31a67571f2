// Where a new volume's object store starts: the checkpoint it is built in
// and the runs it holds before its allocators hand out clusters.
#include <algorithm>
#include <cstring>
#include "api/byteorder.h"
#include "api/trace.h"
#include "fslib/refsobjecttable.h"
#include "fslib/refsstatus.h"
#include "fslib/refsvolume.h"

namespace VORN {

api::status_t CFileSystemRefs::LayFreshCheckpoint() {
    // Only over the slots format just zeroed: on a volume with checkpoints
    // generation 0 would lose to every one of them.
    if (!m_checkpoint || !m_clustersPerNode || !m_formatSlotsLaid) return API_ERR(m_log, api::ERR_INVALIDARG);
    m_adopted = false;   // until the block is whole again
    std::memset(m_checkpoint, 0, m_checkpointBytes);
    if (m_extra) m_memMgr->Free(m_extra), m_extra = nullptr;
    m_extraBytes = m_extraCount = 0;
    m_io.sequence[0] = 0;
    m_nextSlot = 0;   // generation 1 goes to the first slot
    m_allocGeneration = m_checkpointLsn = 0;
    for (auto& r : m_roots) r = nullptr;
    std::memset(m_rootRefs, 0, sizeof(m_rootRefs));
    const uint32_t placed[3] = {REFS_ROOT_THIRD_ALLOCATOR, REFS_ROOT_CONTAINERS, REFS_ROOT_CONTAINERS_COPY};
    for (uint32_t k = 0; k < 3; ++k) {
        const uint64_t first = REFS_FRESH_TABLES_CLUSTER + uint64_t{k} * m_clustersPerNode;
        // A node of several clusters lists each of them.
        uint64_t addresses[4] = {};
        for (uint32_t c = 0; c < m_clustersPerNode && c < 4; ++c) addresses[c] = first + c;
        uint8_t blank[REFS_ROOT_REFERENCE_MAX];
        if (api::status_t st = RefsBlankRootReference(&m_io.checksum, m_geometry.checksumSet, addresses,
                                                      m_clustersPerNode, blank))
            return API_ERR(m_log, st);
        const uint64_t bytes = 40 + uint64_t{api::GetLe32(blank, 36)};
        if (bytes > REFS_BLOCK_REFERENCE_BYTES) return API_ERR(m_log, REFS_DISK_CORRUPT);
        std::memcpy(m_rootRefs[placed[k]], blank, bytes);
    }
    // The body as the first checkpoint will hold it.
    const uint8_t* roots[REFS_CHECKPOINT_ROOTS];
    for (uint32_t i = 0; i < REFS_CHECKPOINT_ROOTS; ++i) roots[i] = m_rootRefs[i];
    if (api::status_t st = FillCheckpointBody(m_checkpoint, roots)) return API_ERR(m_log, st);
    // The writer continues from this block as from one read.
    m_adopted = true;
    return api::OK;
}

void CFileSystemRefs::FreshRuns(RefsRange out[REFS_FRESH_RUNS]) const {
    const uint64_t n = m_clustersPerNode;
    const uint64_t tail = std::max<uint64_t>(4, n);
    const uint64_t align = n < 5 ? 4 : n;
    const uint64_t tailStart = m_clusters >= tail ? (m_clusters - tail) / align * align : 0;
    out[0] = {0, REFS_FRESH_TABLES_CLUSTER};
    out[1] = {REFS_FRESH_TABLES_CLUSTER, 3 * n};
    out[2] = {m_slots[0].cluster, n};
    out[3] = {m_slots[1].cluster / n * n, n};
    out[4] = {tailStart, tail};
}

} // namespace VORN

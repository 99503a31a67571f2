// The volume's cluster map: chunk records by cluster address.
#include <cstring>
#include "fslib/refsclustermap.h"

namespace VORN {

// Keeps an array of pointers to zero-filled chunk records, each standing for a power-of-two run of
// clusters. Init fixes the chunk size from the volume size and makes the records the volume needs.
// Lookup squeezes a cluster address through Compress, splits it into chunk index and offset, and
// calls Grow when the index lies past the array. Init must come before Lookup, since the shift it
// sets drives both Grow and Lookup.
uint32_t CmsClusterMap::ChunkShiftFor(uint64_t volumeBytes, bool smallChunks) {
    if (smallChunks || volumeBytes < 0x7D00000001) return 18;   // 500 GiB
    if (volumeBytes <= 0x10000000000) return 21;                // 1 TiB
    if (volumeBytes <= 0xA0000000000) return 23;                // 10 TiB
    return 28;
}

api::status_t CmsClusterMap::Init(uint64_t volumeBytes, uint8_t clusterShift, bool smallChunks) {
    if (clusterShift > 32) return api::ERR_INVALIDARG;
    m_shift = ChunkShiftFor(volumeBytes, smallChunks);
    // At 1 TiB with 4096-byte clusters the shift is 21, so a chunk covers 8 GiB and the Grow call
    // below makes 128 records.
    m_chunkBytes = uint64_t{1} << (m_shift + clusterShift);
    const uint64_t clusters = volumeBytes >> clusterShift;
    return clusters ? Grow(clusters - 1) : api::OK;
}

uint64_t CmsClusterMap::Compress(uint64_t cluster) const {
    if (!m_compress) return cluster;
    // Container addresses leave one bit unused between id and offset; dropping it keeps the array
    // dense. With a mask of 0xFF, 0x605 becomes 0x305.
    return ((cluster >> 1) & ~m_containerMask) | (cluster & m_containerMask);
}

api::status_t CmsClusterMap::Grow(uint64_t cluster) {
    const uint64_t needed = (cluster >> m_shift) + 1;
    if (needed <= m_count) return api::OK;
    if (needed > UINT32_MAX / sizeof(void*)) return api::ERR_NOMEMORY;
    auto** grown = static_cast<CmsClusterChunk**>(m_memMgr->Alloc(needed * sizeof(CmsClusterChunk*), 0));
    if (!grown) return api::ERR_NOMEMORY;
    if (m_count) std::memcpy(grown, m_chunks, m_count * sizeof(CmsClusterChunk*));
    for (uint64_t i = m_count; i < needed; ++i) {
        grown[i] = static_cast<CmsClusterChunk*>(m_memMgr->Alloc(sizeof(CmsClusterChunk), 0));
        if (grown[i]) {
            std::memset(grown[i], 0, sizeof(CmsClusterChunk));
            continue;
        }
        // The new records go; the old array stays as it was.
        for (uint64_t j = m_count; j < i; ++j) m_memMgr->Free(grown[j]);
        m_memMgr->Free(grown);
        return api::ERR_NOMEMORY;
    }
    // The old array goes only once every new record exists, so a failure leaves the map usable.
    if (m_chunks) m_memMgr->Free(m_chunks);
    m_chunks = grown;
    m_count = static_cast<uint32_t>(needed);
    return api::OK;
}

api::status_t CmsClusterMap::Lookup(uint64_t cluster, uint64_t count, CmsClusterSpan* out, uint64_t* clusters) {
    cluster = Compress(cluster);
    const uint64_t index = cluster >> m_shift;
    if (index >= m_count) {
        if (api::status_t st = Grow(cluster)) return st;
    }
    CmsClusterChunk* chunk = m_chunks[index];
    if (!chunk) return api::ERR_NOMEMORY;
    const uint64_t mask = (uint64_t{1} << m_shift) - 1;
    out->offset = cluster & mask;
    out->data = chunk->buffers[0];
    // The answer stops at the chunk's end, so a longer run takes further calls.
    const uint64_t left = (mask + 1) - out->offset;
    *clusters = count < left ? count : left;
    return api::OK;
}

void CmsClusterMap::Release() {
    for (uint32_t i = 0; i < m_count; ++i) {
        if (!m_chunks[i]) continue;
        for (void* b : m_chunks[i]->buffers)
            if (b) m_memMgr->Free(b);
        m_memMgr->Free(m_chunks[i]);
    }
    if (m_chunks) m_memMgr->Free(m_chunks);
    m_chunks = nullptr;
    m_count = 0;
}

} // namespace VORN

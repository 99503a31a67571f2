// A two-level map from cluster addresses to per-chunk data of the volume:
// an array of chunk records, each with two buffers the volume fills. The
// chunk size follows the volume size.
#pragma once
#include <cstdint>
#include "api/memory.h"
#include "api/status.h"

namespace VORN {

struct CmsClusterChunk {
    void* buffers[2];   // from the map's memory manager, freed with the map
    uint64_t spare;
};
static_assert(sizeof(CmsClusterChunk) == 24);

struct CmsClusterSpan {
    uint64_t offset;    // of the cluster in its chunk
    void* data;         // the chunk's first buffer
};

class CmsClusterMap {
public:
    explicit CmsClusterMap(api::IMemoryManager* mm) : m_memMgr(mm) {}
    ~CmsClusterMap() { Release(); }
    CmsClusterMap(const CmsClusterMap&) = delete;
    CmsClusterMap& operator=(const CmsClusterMap&) = delete;

    // Chunk shift in clusters by volume size: 18 up to 500 GiB (or when the
    // volume asks for small chunks), 21 up to 1 TiB, 23 up to 10 TiB, 28
    // above; the array grows to cover every cluster.
    static uint32_t ChunkShiftFor(uint64_t volumeBytes, bool smallChunks);
    api::status_t Init(uint64_t volumeBytes, uint8_t clusterShift, bool smallChunks);
    // Addresses are compressed before lookup: the container bits above the
    // cluster's place in its container are halved.
    void CompressAddresses(uint64_t containerClusters) { m_containerMask = containerClusters - 1, m_compress = true; }
    uint64_t Compress(uint64_t cluster) const;
    // Room for the chunk of a cluster; on failure the old array stays.
    api::status_t Grow(uint64_t cluster);
    // The chunk data of a cluster and how many of `count` clusters from it
    // lie in that chunk; the array grows for a cluster beyond it.
    api::status_t Lookup(uint64_t cluster, uint64_t count, CmsClusterSpan* out, uint64_t* clusters);
    // Every chunk's buffers, every record and the array.
    void Release();

    uint32_t ChunkCount() const { return m_count; }
    uint32_t ChunkShift() const { return m_shift; }
    uint64_t ChunkBytes() const { return m_chunkBytes; }
    CmsClusterChunk* Chunk(uint32_t i) const { return i < m_count ? m_chunks[i] : nullptr; }

private:
    api::IMemoryManager* m_memMgr;
    CmsClusterChunk** m_chunks = nullptr;
    uint32_t m_count = 0;
    uint64_t m_chunkBytes = 0;
    uint32_t m_shift = 18;
    bool m_compress = false;
    uint64_t m_containerMask = 0;
};

} // namespace VORN

// The sorted list of copy runs from source clusters to target clusters.
// Runs live in chunks of 8191; a 2048-slot index over the list, rebuilt
// every 2048 additions, keeps insertion logarithmic-ish for long lists.
#pragma once
#include <cstdint>
#include "api/log.h"
#include "api/memory.h"
#include "api/status.h"

namespace ite {

struct CopyRun {
    CopyRun* next;
    CopyRun* prev;
    uint32_t sourceCluster; // ZERO_FILL: no source, the target range is zeroed
    uint32_t targetCluster;
    uint32_t length;        // 512-byte sectors << 1; bit 0 the first-reader flag
    uint16_t sourceOffset;  // 512-byte sectors into the source cluster
    uint16_t targetOffset;
    uint64_t Bytes() const { return uint64_t(length >> 1) * 512; }
};

inline constexpr uint32_t ZERO_FILL = 0xFFFFFFFFu;
inline constexpr uint32_t COPY_CHUNK_RUNS = 8191;
inline constexpr uint64_t COPY_CHUNK_BYTES = 262120;
inline constexpr uint32_t COPY_INDEX_SLOTS = 2048;
inline constexpr uint64_t MAX_RUN_BYTES = 0x80000000ull;

struct SCopyList {
    api::IMemoryManager* mm = nullptr;
    api::ILog* log = nullptr;
    CopyRun* index[COPY_INDEX_SLOTS] = {};
    CopyRun head{}; // circular; head.next is the first run
    uint32_t count = 0;
    void* chunks = nullptr; // chain: first word links the next chunk
    uint8_t keySide = 0;    // 1 source cluster, 0 target cluster
    uint64_t sourceClusterSize = 512, targetClusterSize = 512;
    uint32_t sourceCluster0 = 0, targetCluster0 = 0;
    uint64_t sectorShift = 0, sourceSectors = 0;
    uint64_t totalBytes = 0;

    void Setup(api::IMemoryManager* m, api::ILog* l);
    api::status_t Add(const CopyRun& run);
    void Check();
    void Clear();
    void Reset(uint8_t side, uint64_t sourceCs, uint64_t targetCs, uint32_t source0, uint32_t target0, uint64_t shift,
               uint64_t sourceSize);
    CopyRun* First() const { return head.next == &head ? nullptr : head.next; }
    CopyRun* Next(CopyRun* r) const { return r->next == &head ? nullptr : r->next; }
    CopyRun* Last() const { return head.prev == &head ? nullptr : head.prev; }
    CopyRun* Prev(CopyRun* r) const { return r->prev == &head ? nullptr : r->prev; }

private:
    uint32_t Key(const CopyRun* r) const { return keySide ? r->sourceCluster : r->targetCluster; }
    void RebuildIndex();
};

} // namespace ite

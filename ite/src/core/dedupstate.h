// What a deduplication or restore pass keeps in the tree: the store and its
// sizes, the list of files in the order of their first cluster, the
// read-ahead buffers, the block cache, the write caches and the worker.
#pragma once
#include <atomic>
#include <cstdint>
#include "api/dedupstore.h"
#include "api/log.h"
#include "api/memory.h"
#include "api/thread.h"
#include "ite/filetree.h"

namespace ite {

class CProtectedRWBlock;
class ITEFileRWBlock;

// One file of a pass.
struct DedupEntry {
    DedupEntry* prev;
    DedupEntry* next;
    FileLink* link;
    AttrRecord* runs;     // first FATR_DATA_EXT with a real cluster
    AttrRecord* blockIds; // first FATR_BLOCKID, or null
    uint64_t dataSize;
    uint64_t sectors;
    uint64_t firstCluster; // the sort key
};
static_assert(sizeof(DedupEntry) == 64);

// Files sorted by first cluster; entries come from chunks of 4095, a skip
// index of 2048 keeps insertion fast.
class SDedupList {
public:
    static constexpr uint32_t PER_CHUNK = 4095;
    static constexpr uint32_t INDEX = 2048;
    static constexpr uint64_t CHUNK_BYTES = 8 + uint64_t(PER_CHUNK) * sizeof(DedupEntry);

    explicit SDedupList(api::IMemoryManager* mm) : m_mm(mm) {}
    ~SDedupList();
    SDedupList(const SDedupList&) = delete;
    SDedupList& operator=(const SDedupList&) = delete;
    // Null without memory.
    DedupEntry* Insert(const DedupEntry& e);
    DedupEntry* First() const { return m_head; }
    uint32_t Count() const { return m_count; }
    uint32_t Chunks() const { return m_chunks; }

private:
    void RebuildIndex();
    api::IMemoryManager* m_mm;
    DedupEntry* m_index[INDEX] = {};
    uint32_t m_indexed = 0;
    DedupEntry* m_head = nullptr;
    DedupEntry* m_tail = nullptr;
    uint32_t m_count = 0;
    uint32_t m_chunks = 0;
    void* m_chunkList = nullptr;
};

// A read-ahead buffer: up to 256 extents of sectors laid out in it (small
// files must not leave it mostly empty).
struct ReadAhead {
    static constexpr uint32_t EXTENTS = 256;
    struct Extent {
        uint64_t first, count;
        uint8_t* data;
    };
    uint8_t* raw = nullptr;  // allocation
    uint8_t* base = nullptr; // 4096-aligned start
    uint64_t capacity = 0;   // sectors
    uint64_t free = 0;       // sectors
    uint32_t count = 0;
    Extent extents[EXTENTS];
};

// A pass's worker thread. The writer takes one piece of work per ready/go
// hand-over, the caller's thread owning everything between them. The reader
// runs ahead on a ring of read-ahead buffers instead: it fills buffer
// `filled` while the caller holds buffer `consumed`, and waits (go) only
// when every buffer is full; the caller waits (ready) only when it has
// caught up.
struct DedupWorker {
    api::IChildThread* thread = nullptr;
    api::IEvent* ready = nullptr;
    api::IEvent* go = nullptr;
    std::atomic<int> state{0}; // 0 none, 1 created, 2 waiting, 3 working
    api::status_t error = api::OK;
    void* work = nullptr;      // what the next go hands over; null stops the worker
    bool ring = false;         // the reader's protocol
    std::atomic<uint64_t> filled{0}, consumed{0};
    std::atomic<bool> stop{false};
};

struct DedupState {
    api::IDedupStore* store = nullptr;
    uint64_t blockSize = 0;
    uint64_t minSize = 0;
    bool hashOnly = false;
    uint32_t marked = 0, processed = 0, small = 0, compressed = 0, encrypted = 0;
    SDedupList* list = nullptr;
    // Read position of the read-ahead.
    DedupEntry* readEntry = nullptr;
    AttrRecord* readRecord = nullptr;
    uint32_t readRun = 0;
    uint64_t readInRun = 0;  // sectors of the current run already queued
    uint64_t readDone = 0;   // sectors of the file already queued
    static constexpr uint32_t AHEAD = 4; // buffers of the reader's ring
    ReadAhead ahead[AHEAD];
    ReadAhead* current = nullptr;
    uint8_t* data = nullptr; // the block buffer of a pass
    uint64_t dataBytes = 0;
    DedupWorker worker;
    // Restore.
    api::DedupBlockRecord cacheIds[8] = {};
    uint8_t* cache = nullptr;
    uint8_t* lzWork = nullptr;
    uint8_t* unit = nullptr;
    uint64_t unitBytes = 0;
    DedupEntry* restoreEntry = nullptr;
    AttrRecord* restoreRecord = nullptr;
    uint32_t restoreIndex = 0;
    CProtectedRWBlock* writeCache[2] = {};
    uint32_t restored = 0;
    // Counters of the profile lines.
    uint64_t tRead = 0, tPut = 0, tGet = 0, tWrite = 0, tSave = 0, tCache = 0;
};


// The records of a FATR_BLOCKID record.
inline uint32_t BlockIdCount(const AttrRecord* r) {
    uint32_t n;
    __builtin_memcpy(&n, r->Payload(), 4);
    return n;
}
// Records lie 4-byte aligned in the pool: copied, never addressed in place.
inline api::DedupBlockRecord BlockIdAt(const AttrRecord* r, uint32_t i) {
    api::DedupBlockRecord d;
    __builtin_memcpy(&d, r->Payload() + 4 + uint64_t(i) * sizeof d, sizeof d);
    return d;
}

// The tree's members a pass works with.
struct DedupPass;

} // namespace ite

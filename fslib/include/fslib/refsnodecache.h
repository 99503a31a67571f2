// In-memory buffers of ReFS v3 metadata nodes: one per node and version,
// found through the volume's node hash by the first cluster address, with
// reference counts, transaction pins and copy-on-write links, and their
// acquisition and release.
#pragma once
#include <cstdint>
#include "fslib/hashtable.h"
#include "fslib/refschecksum.h"
#include "fslib/refsnodeio.h"

namespace VORN {

// Node flags.
inline constexpr uint32_t REFS_NODE_DATA = 0x1;
inline constexpr uint32_t REFS_NODE_VERIFIED = 0x2;
inline constexpr uint32_t REFS_NODE_UPDATE_PIN = 0x8;
inline constexpr uint32_t REFS_NODE_STATIC = 0x20;
inline constexpr uint32_t REFS_NODE_NEW = 0x100;
inline constexpr uint32_t REFS_NODE_COW_PENDING = 0x1000;
inline constexpr uint32_t REFS_NODE_WRITTEN = 0x2000;
inline constexpr uint32_t REFS_NODE_UNHASHED = 0x10000;
// A root held in a parent row: no block header, its own size (the composite's RootBytes).
inline constexpr uint32_t REFS_NODE_ROW_ROOT = 0x40000;
inline constexpr uint32_t REFS_NODE_STALE = 0x100000;
inline constexpr uint32_t REFS_NODE_CHANGED = 0x400000;
inline constexpr uint32_t REFS_NODE_DATA_CHECKSUMS = 0x10000000;
inline constexpr uint32_t REFS_NODE_WRITE_SCHEDULED = 0x2000000;
inline constexpr uint32_t REFS_NODE_LEVEL_UNKNOWN = 0xF8;

struct CmsNode {
    HashEntry link;            // key: the first virtual address
    RefsNodeLocation where;
    uint64_t owner;            // serial of the table it was read for; 0 none
    uint8_t* data;             // the whole block, header included
    CmsNode* older;            // copy-on-write links
    CmsNode* newer;
    uint64_t generation;
    uint32_t changes[2];
    uint32_t refs;
    uint8_t level;
    uint8_t dead;              // never found again in the hash
    uint64_t writePin;         // generation of the write pin
    uint64_t movedAway;        // generation it was moved away in (0 never)
    uint32_t flags;
    // The data checksums for the container table, one value per chunk (a
    // 64 KiB block holds at most 16 CRC-32C or 4 CRC-64 values).
    uint8_t dataChecksums[64];
    void* cachedPosition;      // the position-cache entry that caches it, or null
    // Clusters not one run: on the cache's list of such buffers until freed.
    bool fragmented;
    CmsNode* fragmentedPrev;
    CmsNode* fragmentedNext;
};

// What a table asks for.
struct RefsNodeRequest {
    void* table;
    uint64_t identity[2];      // the owning chain's identity
    uint64_t generation;
    uint8_t level;             // 0xF9: any
    // The asking table's serial, never reused. Buffers outlive their table
    // object, so they are tagged by serial: a later table at the same
    // address must not take them as its own.
    uint64_t owner;
};

// Acquire flags.
inline constexpr uint32_t REFS_ACQUIRE_NEW = 0x1;
inline constexpr uint32_t REFS_ACQUIRE_NEWEST = 0x8;       // follow newer copies of the request's generation
inline constexpr uint32_t REFS_ACQUIRE_FOR_UPDATE = 0x40;
inline constexpr uint32_t REFS_ACQUIRE_NO_DATA = 0x80;
inline constexpr uint32_t REFS_ACQUIRE_CACHED = 0x100;     // cached only: absent answers REFS_STALE
inline constexpr uint32_t REFS_ACQUIRE_CACHED_MOVED = 0x200; // cached only: absent answers REFS_MOVED

// Release modes.
inline constexpr uint32_t REFS_RELEASE_PIN = 0x1;
inline constexpr uint32_t REFS_RELEASE_REF = 0x2;
inline constexpr uint32_t REFS_RELEASE_SCHEDULED = 0x8;

// The volume's node hash. pins stands for the transaction's pin count.
class CmsNodeCache {
public:
    explicit CmsNodeCache(CmsVolumeIo* volume) : m_volume(volume), m_hash(volume->memMgr) {}
    ~CmsNodeCache();
    CmsNodeCache(const CmsNodeCache&) = delete;
    CmsNodeCache& operator=(const CmsNodeCache&) = delete;

    // The hash never grows: sized for the tens of thousands of nodes a busy
    // volume keeps, since a dozen-entry size turns every look-up into a walk
    // along chains that grow with the volume.
    api::status_t Init() { return m_hash.Init(kExpectedNodes); }

    // Finds or creates the node of `where` and loads it (verified against
    // the reference unless it is new). A new place (REFS_ACQUIRE_NEW) on a
    // cluster a cached buffer lies on answers REFS_DISK_CORRUPT. On failure
    // no reference is kept.
    api::status_t Acquire(const RefsNodeRequest& request, const RefsNodeLocation& where, uint32_t flags,
                          const RefsPageReference* reference, uint32_t* pins, CmsNode** out);
    // A fresh buffer in the hash, or null.
    CmsNode* Create(const RefsNodeRequest& request, const RefsNodeLocation& where);
    void AddRef(CmsNode* node, uint32_t* pins, uint32_t mode);
    void Release(CmsNode* node, uint32_t* pins, uint32_t mode);
    // The newer copy when its generation is at most `generation`, else null.
    static CmsNode* NewerCopyFor(CmsNode* node, uint64_t generation);
    CmsNode* Find(uint64_t firstAddress);
    // Whether a buffer the cache holds (not dead) lies on any of the disk
    // clusters [first, first + count).
    bool HoldsClusters(uint64_t first, uint64_t count);
    // Whether a cached buffer (not dead) lies on one of where's clusters.
    bool LiesOnBuffer(const RefsNodeLocation& where);
    // Generations of the tables of one chain differ by a constant: a
    // generation of one table is that of the other plus the difference of the
    // tables' own generations; 0 stands for the table's own.
    static uint64_t TranslateGeneration(uint64_t generation, uint64_t fromTable, uint64_t toTable);
    // Whether the node was moved away in the request's generation (given in
    // terms of requestTable, the node's table being at nodeTable).
    static bool MatchesReference(const CmsNode* node, const RefsNodeRequest& request, uint64_t requestTable,
                                 uint64_t nodeTable);
    // Whether the node is write-pinned (pin generation 2 or more) in the
    // request's generation.
    static bool MatchesWriteGeneration(const CmsNode* node, const RefsNodeRequest& request, uint64_t requestTable,
                                       uint64_t nodeTable);
    // The same against a bare generation of the node's own table.
    static bool MatchesWriteGenerationOf(const CmsNode* node, uint64_t generation, uint64_t nodeTable);
    // Both change counters +1, write pin cleared, flags 0x2012000 (and
    // 0x400000 with data checksums); the node leaves the hash.
    void MarkStale(CmsNode* node);
    // Breaks the links to the older copy (0x1000 cleared, a change counted on
    // both), then marks the node stale.
    void UnlinkOlderCopy(CmsNode* node);
    // Mode 4 unlinks the two nodes' copy links, 1 bumps their first change
    // counter; the second counter of both always grows.
    static void NoteChange(CmsNode* node, CmsNode* other, uint32_t mode);
    // Once per write: the node's data checksums with the data method of
    // `checksumType` (the container table's) over the whole block. An unknown
    // type answers 0xC000000D, a block with more values than the node holds
    // 0xC00000BB; type 0 computes nothing.
    api::status_t ComputeDataChecksums(CmsNode* node, uint8_t checksumType);
    uint32_t Count() const { return m_hash.GetEntryCount(); }
    // Throws away every buffer of the table with serial `owner` (static ones
    // aside; owner 0 takes none) together with
    // the copies linked to them: each is pinned, loses its pending write and
    // write pin, its copy links and its place in the hash, is marked dead
    // (never found again, a change counted so cached positions go stale) and
    // released. Holders of other references keep a dead buffer until they
    // let go. The number of buffers thrown away.
    uint32_t DiscardTable(uint64_t owner, uint32_t* pins);

private:
    static constexpr uint32_t kExpectedNodes = 0x10000;
    CmsVolumeIo* m_volume;
    CHashTable m_hash;
    // The buffers whose clusters are not one run, while they live: the
    // look-back from a cluster to its buffer's key cannot find them, so a
    // new place is compared with each (a whole-hash walk per new place
    // would cost milliseconds on a busy volume).
    CmsNode* m_fragmented = nullptr;
};

} // namespace VORN

// Extent sets of the ReFS v3 object store: cluster extents hashed by chunk
// (cluster >> chunk shift), each chunk a list of small nodes holding an
// offset and a length inside the chunk, optionally with the clusters'
// contents. Released clusters wait in them for the checkpoint.
#pragma once
#include <cstdint>
#include "fslib/hashtable.h"
#include "fslib/refsrangetable.h"

namespace VORN {

class CmsTrCtx;

// Node flags.
inline constexpr uint16_t REFS_EXTENT_DEAD = 1;   // skipped by every walk
inline constexpr uint16_t REFS_EXTENT_CLASS = 2;  // the caller's class mark
inline constexpr uint16_t REFS_EXTENT_DATA = 4;   // contents follow the node
// Taken without a count in its container's use (an uncounted allocation,
// an exact claim, a container set apart): its release leaves the count.
inline constexpr uint16_t REFS_EXTENT_UNCOUNTED = 8;
// Bucket flags.
inline constexpr uint32_t REFS_BUCKET_DATA = 1;   // some node carries contents

struct CmsExtentNode {
    CmsExtentNode* next;
    uint16_t offset;
    uint16_t clusters;
    uint16_t flags;
    uint16_t reserved;
    uint8_t* Data() { return reinterpret_cast<uint8_t*>(this + 1); }
};
static_assert(sizeof(CmsExtentNode) == 16);

struct CmsExtentBucket {
    HashEntry link;               // key: the chunk number
    CmsExtentNode* head;
    CmsExtentNode* tail;
    uint32_t count;
    uint32_t flags;
    uint64_t Chunk() const { return link.key; }
};

// Where NextOverlap goes on: the chunk and node met last.
struct CmsExtentCursor {
    CmsExtentBucket* bucket;
    CmsExtentNode* node;
};

class CmsExtentSet {
public:
    explicit CmsExtentSet(api::IMemoryManager* mm) : m_memMgr(mm) {}
    ~CmsExtentSet() { Destroy(); }
    CmsExtentSet(const CmsExtentSet&) = delete;
    CmsExtentSet& operator=(const CmsExtentSet&) = delete;

    // A set from mm with its hash, or null; Free destroys and frees it.
    static CmsExtentSet* Create(api::IMemoryManager* mm, uint32_t chunkShift, uint32_t buckets);
    static void Free(CmsExtentSet* set);
    // Nothing when the hash exists; REFS_INVALID_PARAMETER for a chunk
    // shift whose offsets would not fit 16 bits.
    api::status_t Init(uint32_t chunkShift, uint32_t buckets);
    // Clear, then the hash goes too.
    void Destroy();
    // Every node and bucket freed.
    void Clear();
    // Frees one bucket (already out of the hash) with its nodes.
    void FreeList(CmsExtentBucket* bucket);

    // Adds the range (inside one chunk, at most 0xFFFF clusters) as a node
    // with dataBytes of room behind it. With a source cluster the node
    // carries contents (flag 4), read from the volume when `read` is set
    // (dataBytes must hold the clusters then). With countDown, *counter
    // falls by one per allocation made.
    api::status_t AddExtent(CmsTrCtx* tr, const RefsRange& range, uint64_t sourceCluster, uint32_t dataBytes,
                            bool read, bool classMark, bool countDown, uint32_t* counter);
    api::status_t InsertNode(uint64_t chunk, CmsExtentNode* node, bool countDown, uint32_t* counter);
    // A run of any length as extents (one or more per chunk), each node
    // carrying nodeFlags (REFS_EXTENT_UNCOUNTED only); a failure takes the
    // parts already added out again.
    api::status_t AddRun(CmsTrCtx* tr, const RefsRange& run, uint16_t nodeFlags = 0);
    // Calls fn(range) for each part of the run inside one chunk that an
    // extent node can hold; stops at the first non-zero answer.
    template <class Fn>
    api::status_t ForEachRunPart(uint64_t start, uint64_t length, Fn fn) const {
        const uint64_t chunk = uint64_t{m_mask} + 1;
        while (length) {
            const uint64_t room = chunk - (start & m_mask) < 0xFFFF ? chunk - (start & m_mask) : 0xFFFF;
            const uint64_t n = length < room ? length : room;
            if (api::status_t st = fn(RefsRange{start, n})) return st;
            start += n;
            length -= n;
        }
        return api::OK;
    }
    void PushNode(CmsExtentBucket* bucket, CmsExtentNode* node);
    // Links [first .. last] (count nodes) into this set's bucket of the
    // source bucket's chunk; a missing bucket is the spare one (which must
    // then be given).
    api::status_t AppendNodes(const CmsExtentBucket* source, CmsExtentNode* first, CmsExtentNode* last,
                              uint32_t count, CmsExtentBucket* spare);

    CmsExtentBucket* GetBucket(uint64_t cluster);
    // The first live node of the range's first chunk overlapping the range
    // there; *chunkLive tells whether that chunk has live nodes at all.
    CmsExtentNode* FindExtent(const RefsRange& range, bool* chunkLive = nullptr);
    // The next live node sharing a cluster with *range, from the cursor on
    // (a zeroed cursor starts at the range's chunk); *extent is the shared
    // part. *range shrinks as whole chunks are passed.
    bool NextOverlap(RefsRange* range, RefsRange* extent, CmsExtentCursor* cursor);
    // Marks dead the first live node with exactly the range's offset and
    // length in its chunk.
    CmsExtentNode* MarkExtentDone(const RefsRange& range);

    // Every bucket of source moves here; source ends empty.
    void Merge(CmsExtentSet* source);
    // One bucket of source (none: already detached) moves here, re-keyed to
    // the cluster's chunk.
    void MoveBucket(uint64_t cluster, CmsExtentSet* source, CmsExtentBucket* bucket);

    // Calls fn on every bucket in hash order; the first non-zero answer
    // ends the walk. The callback may take its own bucket out of the set.
    api::status_t ForEachBucket(api::status_t (*fn)(CmsExtentSet* set, CmsExtentBucket* bucket, void* user),
                                void* user);
    template <class T>
    api::status_t ForEachBucketCall(T* object, api::status_t (T::*op)(CmsExtentSet*, CmsExtentBucket*)) {
        struct Call {
            T* object;
            api::status_t (T::*op)(CmsExtentSet*, CmsExtentBucket*);
        } call{object, op};
        return ForEachBucket(
            [](CmsExtentSet* set, CmsExtentBucket* b, void* user) {
                auto* c = static_cast<Call*>(user);
                return (c->object->*c->op)(set, b);
            },
            &call);
    }

    // Takes the bucket out of the hash and the counts (it stays allocated).
    void Detach(CmsExtentBucket* bucket);
    uint64_t Extents() const { return m_extents; }
    uint32_t Buckets() const { return m_hash ? m_hash->GetEntryCount() : 0; }
    uint32_t ChunkShift() const { return m_shift; }
    uint32_t ChunkMask() const { return m_mask; }
    api::IMemoryManager* MemoryManager() const { return m_memMgr; }

private:
    CmsExtentBucket* NewBucket(uint64_t chunk);
    // Puts a detached bucket into this set: appended to the chunk's bucket
    // (the emptied one freed) or inserted.
    void Adopt(CmsExtentBucket* bucket);

    api::IMemoryManager* m_memMgr;
    CHashTable* m_hash = nullptr;
    uint64_t m_extents = 0;
    uint32_t m_mask = 0;
    uint32_t m_shift = 0;
};

} // namespace VORN

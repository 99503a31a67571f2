// The sorted pointer array behind the unix-family block and inode caches:
// entries ordered by a strictly increasing 64-bit key, addressed by index,
// kept in chunks of 256 so that inserts and removals stay short, found by
// binary search with a one-entry shortcut for the entry found last. Derived
// unix file systems use it for caches of their own too.
#pragma once
#include <cstdint>
#include "api/memory.h"
#include "api/status.h"

namespace VORN {

// An object a cache array can hold.
class ICacheable {
public:
    virtual uint64_t GetCacheKey() = 0; // block number or inode id
    virtual void Destroy() = 0;         // destroys and frees the object
protected:
    ~ICacheable() = default;
};

class CUnixCacheArray {
public:
    // Entries per chunk: an insert or a removal moves at most one chunk's
    // worth of slots, however large the cache grows.
    static constexpr uint64_t kInitialCapacity = 256;

    // A new empty array (object, chunk directory and one chunk of 256 slots
    // from mm); null without memory.
    static CUnixCacheArray* Create(api::IMemoryManager* mm);
    // Frees the chunks and the object; the entries are the caller's.
    void Destroy();

    // The index of the entry with the key, or else of the first entry whose
    // key is above it (the caller compares keys to tell a hit); -1 and null
    // when the array is empty or every key is below. The entry returned
    // becomes the last hit.
    int64_t Find(uint64_t key, ICacheable** entry);
    // Inserts at an index (the count appends). ERR_INVALIDARG for a null
    // entry, an index past the count or a key that would break the order;
    // ERR_NOMEMORY when the array cannot grow (nothing changes then).
    api::status_t InsertAt(ICacheable* entry, int64_t index);
    // Appends an entry whose key is above the last one (else ERR_INVALIDARG).
    api::status_t Append(ICacheable* entry);
    // Removes the entry with that entry's key; nothing when absent.
    void Remove(ICacheable* entry);

    uint64_t Count() const { return m_count; }
    // Slots of the chunks held.
    uint64_t Capacity() const { return uint64_t(m_chunkCount) * kInitialCapacity; }
    ICacheable* At(uint64_t index) const;
    ICacheable* LastHit() const { return m_lastHit; }
    int64_t LastHitIndex() const { return m_lastHitIndex; }

private:
    // Keys side by side with their entries: a search touches only keys.
    struct Chunk {
        uint64_t count;
        uint64_t keys[kInitialCapacity];
        ICacheable* entries[kInitialCapacity];
    };

    explicit CUnixCacheArray(api::IMemoryManager* mm) : m_memMgr(mm) {}
    // The chunk holding an index below the count.
    uint32_t ChunkOf(uint64_t index) const;
    // The first chunk whose last key is not below key (the last chunk when none).
    uint32_t ChunkFor(uint64_t key) const;
    uint64_t KeyAt(uint64_t index) const;
    // Room for one more directory slot; ERR_NOMEMORY leaves everything as it was.
    api::status_t GrowDirectory();
    // Opens directory slot c for a chunk (the caller fills it).
    void OpenSlot(uint32_t c);
    void CloseSlot(uint32_t c);

    api::IMemoryManager* m_memMgr;
    // The directory: per chunk its pointer, the index of its first entry and its last key.
    Chunk** m_chunks = nullptr;
    uint64_t* m_starts = nullptr;
    uint64_t* m_lastKeys = nullptr;
    uint32_t m_chunkCount = 0;
    uint32_t m_directoryCapacity = 0;
    mutable uint32_t m_atChunk = 0; // At() walks by index; the chunk of its last answer
    uint64_t m_count = 0;
    ICacheable* m_lastHit = nullptr;
    uint64_t m_lastHitKey = 0;
    int64_t m_lastHitIndex = -1;
};

} // namespace VORN

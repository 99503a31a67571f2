// The sorted pointer array behind the unix-family block and inode caches:
// entries ordered by a strictly increasing 64-bit key, found by binary search
// with a one-entry shortcut for the entry found last. Derived unix file
// systems use it for caches of their own too.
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
    static constexpr uint64_t kInitialCapacity = 256;

    // A new empty array (object and 256 slots from mm); null without memory.
    static CUnixCacheArray* Create(api::IMemoryManager* mm);
    // Frees the slots and the object; the entries are the caller's.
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
    uint64_t Capacity() const { return m_capacity; }
    ICacheable* At(uint64_t index) const { return index < m_count ? m_entries[index] : nullptr; }
    ICacheable* LastHit() const { return m_lastHit; }
    int64_t LastHitIndex() const { return m_lastHitIndex; }

private:
    explicit CUnixCacheArray(api::IMemoryManager* mm) : m_memMgr(mm) {}
    // Lowest index whose key is not below key (m_count when none).
    uint64_t LowerBound(uint64_t key) const;
    api::status_t Grow();

    api::IMemoryManager* m_memMgr;
    ICacheable** m_entries = nullptr;
    // The entries' keys side by side: a search touches only this array, not
    // every entry object on its way.
    uint64_t* m_keys = nullptr;
    uint64_t m_count = 0;
    uint64_t m_capacity = 0;
    ICacheable* m_lastHit = nullptr;
    int64_t m_lastHitIndex = -1;
};

} // namespace VORN

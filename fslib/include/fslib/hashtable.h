// Chained hash table of caller records keyed by a 64-bit value. The bucket
// count is picked once from a list of primes and never changes.
#pragma once
#include <cstdint>
#include "api/memory.h"

namespace VORN {

// The caller's record starts with this.
struct HashEntry {
    HashEntry* next;
    uint64_t key;
};

struct HashBucket {
    HashEntry* head;
    uint64_t unused;
};

// Where Find found an entry: array (always 0) and bucket index.
struct HashPosition {
    uint32_t array;
    uint32_t bucket;
};

// An entry and the one before it in its chain (null for the head), as Find gives them.
struct HashLocation {
    HashEntry* entry;
    HashEntry* prev;
};

// Walk state of EnumNext; starts zeroed.
struct HashCursor {
    HashEntry* entry;
    HashBucket* bucket;
    uint32_t bucketIndex;
    uint32_t arrayIndex;
};

class CHashTable {
public:
    explicit CHashTable(api::IMemoryManager* mm) : m_mm(mm) {}
    ~CHashTable();
    CHashTable(const CHashTable&) = delete;
    CHashTable& operator=(const CHashTable&) = delete;

    // Allocates the buckets for about `expected` entries; OK or ERR_NOMEMORY.
    api::status_t Init(uint32_t expected);
    HashEntry* Find(const uint64_t* key, HashPosition* position = nullptr, HashBucket** bucket = nullptr,
                    HashEntry** prev = nullptr);
    // False and the present entry in *existing when the key is taken;
    // otherwise appends the entry to its chain.
    bool Insert(HashEntry* entry, HashEntry** existing = nullptr);
    // Unlinks the entry with the key, or the entry at `at` when given; null when none.
    HashEntry* Remove(const uint64_t* key, const HashLocation* at = nullptr);
    HashEntry* EnumNext(HashCursor* cursor);
    // Hands every entry to routine (or frees it through the memory manager
    // when routine is null), then empties the table.
    void ForEach(void (*routine)(HashEntry* entry, void* arg), void* arg);

    uint32_t GetBucketCount() const { return m_bucketCount; }
    uint32_t GetEntryCount() const { return m_entryCount; }

    static uint32_t Hash(uint64_t key);

private:
    HashBucket* BucketOf(uint64_t key) const { return &m_buckets[Hash(key) % m_bucketCount]; }

    api::IMemoryManager* m_mm;
    HashBucket* m_buckets = nullptr;
    uint32_t m_bucketCount = 0;
    uint32_t m_entryCount = 0;
    // A second bucket array that only the walks look at; it stays empty.
    HashBucket* m_buckets2 = nullptr;
    uint32_t m_bucketCount2 = 0;
    uint32_t m_entryCount2 = 0;
    uint32_t m_expected = 0;
};

} // namespace VORN

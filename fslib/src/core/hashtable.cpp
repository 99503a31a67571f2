// Chained hash table with a fixed prime bucket count.
#include "fslib/hashtable.h"

namespace VORN {
namespace {

// PrimeAbove returns the first match, so the values must stay in ascending order; the last one
// caps the bucket count.
const uint32_t kPrimes[] = {
    3,      7,      11,     17,     23,     29,     37,      47,      59,      71,      89,      107,
    131,    163,    197,    239,    293,    353,    431,     521,     631,     761,     919,     1103,
    1327,   1597,   1931,   2333,   2801,   3371,   4049,    4861,    5839,    7013,    8419,    10103,
    12143,  14591,  17519,  21023,  25229,  30293,  36353,   43627,   52361,   62851,   75431,   90523,
    108631, 130363, 156437, 187751, 225307, 270371, 324449,  389357,  467237,  560689,  672827,  807403,
    968897, 1162687, 1395263, 1674319, 2009191, 2411033, 2893249, 3471899, 4166287, 4999559, 5999471, 7199369,
};

// The comparison is strict, so 3 gives 7 and not 3. A bound at or above the last prime gets that
// last prime, and from there on chains simply grow longer.
uint32_t PrimeAbove(uint32_t b) {
    for (uint32_t p : kPrimes)
        if (p > b) return p;
    return kPrimes[sizeof(kPrimes) / sizeof(kPrimes[0]) - 1];
}

} // namespace

// Only the low 32 bits of the key take part, so keys that differ just in their upper half share a
// bucket. Lookups therefore compare the full 64-bit key.
uint32_t CHashTable::Hash(uint64_t key) {
    const uint32_t k = uint32_t(key);
    return ((k * 69069u + 1u) & 0xFFFF0000u) | ((k * 1103515245u + 12345u) >> 16);
}

CHashTable::~CHashTable() {
    if (m_buckets) m_mm->Free(m_buckets);
    if (m_buckets2) m_mm->Free(m_buckets2);
}

// Only the first bucket array is replaced. Entries still chained in the old one are not freed
// here, so the caller has to take them out beforehand if it needs them.
api::status_t CHashTable::Init(uint32_t expected) {
    m_expected = expected;
    if (m_buckets) {
        m_mm->Free(m_buckets);
        m_buckets = nullptr;
        m_bucketCount = 0;
        m_entryCount = 0;
    }
    // Aims at about four entries per bucket: 100 expected entries give 25 and then 29 buckets,
    // while 11 or fewer give 7.
    uint32_t b = expected > 11 ? expected / 4 : 3;
    for (;;) {
        const uint32_t count = PrimeAbove(b);
        m_buckets = static_cast<HashBucket*>(m_mm ? m_mm->Alloc(uint64_t(count) * sizeof(HashBucket), api::MEM_ZERO)
                                                  : nullptr);
        if (m_buckets) {
            m_bucketCount = count;
            return api::OK;
        }
        // A failed allocation is retried with a quarter of the size, trading longer chains for
        // less memory: 25 falls to 6, which asks for 7 buckets, then to 1, which gives up.
        b /= 4;
        if (b < 2) return api::ERR_NOMEMORY;
    }
}

// The optional outputs are written on a hit only; after a miss they keep whatever the caller had
// in them. A null prev result means the entry heads its chain.
HashEntry* CHashTable::Find(const uint64_t* key, HashPosition* position, HashBucket** bucket, HashEntry** prev) {
    if (!m_buckets) return nullptr;
    const uint32_t index = Hash(*key) % m_bucketCount;
    HashBucket* b = &m_buckets[index];
    HashEntry* before = nullptr;
    for (HashEntry* e = b->head; e; before = e, e = e->next) {
        if (e->key != *key) continue;
        if (position) *position = HashPosition{0, index};
        if (bucket) *bucket = b;
        if (prev) *prev = before;
        return e;
    }
    return nullptr;
}

bool CHashTable::Insert(HashEntry* entry, HashEntry** existing) {
    if (!m_buckets) {
        if (existing) *existing = nullptr;
        return false;
    }
    HashBucket* b = BucketOf(entry->key);
    // Points at the field that will receive the new entry, first the head and then each next, so
    // an empty bucket needs no special case.
    HashEntry** link = &b->head;
    for (HashEntry* e = b->head; e; e = e->next) {
        if (e->key == entry->key) {
            // The entry already in the table is reported and the new one stays unlinked, still the
            // caller's to dispose of.
            if (existing) *existing = e;
            return false;
        }
        link = &e->next;
    }
    entry->next = nullptr;
    *link = entry;
    ++m_entryCount;
    if (existing) *existing = entry;
    return true;
}

HashEntry* CHashTable::Remove(const uint64_t* key, const HashLocation* at) {
    if (!m_buckets) return nullptr;
    HashEntry* e;
    HashEntry* prev;
    // A given location replaces the search and the key is not read, so its entry and prev must
    // still be neighbours in the current chain.
    if (at && at->entry) {
        e = at->entry;
        prev = at->prev;
    } else {
        e = Find(key, nullptr, nullptr, &prev);
        if (!e) return nullptr;
    }
    if (prev) prev->next = e->next;
    else BucketOf(e->key)->head = e->next;
    // The entry goes back to the caller unfreed. A cursor resting on it would now continue at the
    // next bucket.
    e->next = nullptr;
    --m_entryCount;
    return e;
}

HashEntry* CHashTable::EnumNext(HashCursor* c) {
    if (c->entry && c->entry->next) {
        c->entry = c->entry->next;
        return c->entry;
    }
    const bool started = c->entry || c->bucket;
    uint32_t array = c->arrayIndex;
    uint32_t index = started ? c->bucketIndex + 1 : 0;
    for (; array < 2; ++array, index = 0) {
        HashBucket* buckets = array == 0 ? m_buckets : m_buckets2;
        const uint32_t count = array == 0 ? m_bucketCount : m_bucketCount2;
        if (!buckets) continue;
        for (; index < count; ++index) {
            if (!buckets[index].head) continue;
            c->entry = buckets[index].head;
            c->bucket = &buckets[index];
            c->bucketIndex = index;
            c->arrayIndex = array;
            return c->entry;
        }
    }
    c->entry = nullptr;
    c->bucket = nullptr;
    c->bucketIndex = 0;
    // With entry and bucket null and the array index at 2, further calls skip the loop and return
    // null again.
    c->arrayIndex = 2;
    return nullptr;
}

void CHashTable::ForEach(void (*routine)(HashEntry* entry, void* arg), void* arg) {
    for (int array = 0; array < 2; ++array) {
        HashBucket* buckets = array == 0 ? m_buckets : m_buckets2;
        const uint32_t count = array == 0 ? m_bucketCount : m_bucketCount2;
        if (!buckets) continue;
        for (uint32_t i = 0; i < count; ++i) {
            HashEntry* e = buckets[i].head;
            while (e) {
                HashEntry* next = e->next; // the routine may free the entry
                if (routine) routine(e, arg);
                else m_mm->Free(e);
                e = next;
            }
            // The head is cleared only after its whole chain was handed out, so the routine must
            // not search this table meanwhile.
            buckets[i].head = nullptr;
        }
    }
    // Every bucket is empty now; the counts say so too.
    m_entryCount = 0;
    m_entryCount2 = 0;
}

} // namespace VORN

#include "fslib/unixcache.h"
#include <cstring>
#include <new>

namespace VORN {

CUnixCacheArray* CUnixCacheArray::Create(api::IMemoryManager* mm) {
    if (!mm) return nullptr;
    void* p = mm->Alloc(sizeof(CUnixCacheArray), api::MEM_ZERO);
    if (!p) return nullptr;
    auto* array = ::new (p) CUnixCacheArray(mm);
    array->m_entries = static_cast<ICacheable**>(mm->Alloc(kInitialCapacity * sizeof(ICacheable*), api::MEM_ZERO));
    array->m_keys = static_cast<uint64_t*>(mm->Alloc(kInitialCapacity * sizeof(uint64_t), 0));
    if (!array->m_entries || !array->m_keys) {
        array->Destroy();
        return nullptr;
    }
    array->m_capacity = kInitialCapacity;
    return array;
}

void CUnixCacheArray::Destroy() {
    api::IMemoryManager* mm = m_memMgr;
    if (m_entries) mm->Free(m_entries);
    if (m_keys) mm->Free(m_keys);
    this->~CUnixCacheArray();
    mm->Free(this);
}

uint64_t CUnixCacheArray::LowerBound(uint64_t key) const {
    // Branch-free halving: the comparison picks the half by a conditional
    // move, which the unpredictable keys of a cache would otherwise mispredict.
    if (m_count == 0) return 0;
    const uint64_t* base = m_keys;
    uint64_t n = m_count;
    while (n > 1) {
        const uint64_t half = n / 2;
        base = base[half - 1] < key ? base + half : base;
        n -= half;
    }
    return static_cast<uint64_t>(base - m_keys) + (*base < key ? 1 : 0);
}

int64_t CUnixCacheArray::Find(uint64_t key, ICacheable** entry) {
    *entry = nullptr;
    if (m_count == 0) return -1;
    if (m_lastHit && m_keys[m_lastHitIndex] == key) {
        *entry = m_lastHit;
        return m_lastHitIndex;
    }
    const uint64_t lastKey = m_keys[m_count - 1];
    if (lastKey < key) return -1;
    uint64_t index;
    if (m_keys[0] == key)
        index = 0;
    else if (lastKey == key)
        index = m_count - 1;
    else
        index = LowerBound(key);
    m_lastHit = m_entries[index];
    m_lastHitIndex = static_cast<int64_t>(index);
    *entry = m_lastHit;
    return m_lastHitIndex;
}

api::status_t CUnixCacheArray::Grow() {
    if (m_count < m_capacity) return api::OK;
    const uint64_t capacity = m_capacity ? 2 * m_capacity : kInitialCapacity;
    auto* entries = static_cast<ICacheable**>(m_memMgr->Alloc(capacity * sizeof(ICacheable*), api::MEM_ZERO));
    auto* keys = static_cast<uint64_t*>(m_memMgr->Alloc(capacity * sizeof(uint64_t), 0));
    if (!entries || !keys) {
        if (entries) m_memMgr->Free(entries);
        if (keys) m_memMgr->Free(keys);
        return api::ERR_NOMEMORY;
    }
    if (m_count) {
        std::memcpy(entries, m_entries, m_count * sizeof(ICacheable*));
        std::memcpy(keys, m_keys, m_count * sizeof(uint64_t));
    }
    if (m_entries) m_memMgr->Free(m_entries);
    if (m_keys) m_memMgr->Free(m_keys);
    m_entries = entries;
    m_keys = keys;
    m_capacity = capacity;
    return api::OK;
}

api::status_t CUnixCacheArray::InsertAt(ICacheable* entry, int64_t index) {
    if (!entry || index < 0 || static_cast<uint64_t>(index) > m_count) return api::ERR_INVALIDARG;
    const uint64_t at = static_cast<uint64_t>(index);
    // The order is the whole point of the array: a wrong index would hide
    // entries from every later search.
    const uint64_t key = entry->GetCacheKey();
    if ((at > 0 && m_keys[at - 1] >= key) || (at < m_count && m_keys[at] <= key)) return api::ERR_INVALIDARG;
    if (api::status_t st = Grow()) return st;
    if (at < m_count) {
        std::memmove(m_entries + at + 1, m_entries + at, (m_count - at) * sizeof(ICacheable*));
        std::memmove(m_keys + at + 1, m_keys + at, (m_count - at) * sizeof(uint64_t));
    }
    m_entries[at] = entry;
    m_keys[at] = key;
    ++m_count;
    if (m_lastHit && m_lastHitIndex >= index) ++m_lastHitIndex;
    return api::OK;
}

api::status_t CUnixCacheArray::Append(ICacheable* entry) {
    if (!entry) return api::ERR_INVALIDARG;
    return InsertAt(entry, static_cast<int64_t>(m_count));
}

void CUnixCacheArray::Remove(ICacheable* entry) {
    if (!entry || m_count == 0) return;
    const uint64_t key = entry->GetCacheKey();
    const uint64_t index = LowerBound(key);
    if (index >= m_count || m_keys[index] != key) return;
    std::memmove(m_entries + index, m_entries + index + 1, (m_count - index - 1) * sizeof(ICacheable*));
    std::memmove(m_keys + index, m_keys + index + 1, (m_count - index - 1) * sizeof(uint64_t));
    --m_count;
    m_entries[m_count] = nullptr;
    if (m_lastHit) {
        if (m_lastHitIndex == static_cast<int64_t>(index)) {
            m_lastHit = nullptr;
            m_lastHitIndex = -1;
        } else if (m_lastHitIndex > static_cast<int64_t>(index)) {
            --m_lastHitIndex;
        }
    }
}

} // namespace VORN

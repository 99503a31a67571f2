#include "fslib/unixcache.h"
#include <cstring>
#include <new>

namespace VORN {

namespace {
constexpr uint32_t kInitialDirectory = 16;
constexpr uint64_t kPerChunk = CUnixCacheArray::kInitialCapacity;

// Lowest index of keys[0..n) not below key (n when none). Branch-free
// halving: the comparison picks the half by a conditional move, which the
// unpredictable keys of a cache would otherwise mispredict.
uint64_t LowerBoundIn(const uint64_t* keys, uint64_t n, uint64_t key) {
    if (n == 0) return 0;
    const uint64_t* base = keys;
    while (n > 1) {
        const uint64_t half = n / 2;
        base = base[half - 1] < key ? base + half : base;
        n -= half;
    }
    return static_cast<uint64_t>(base - keys) + (*base < key ? 1 : 0);
}
} // namespace

CUnixCacheArray* CUnixCacheArray::Create(api::IMemoryManager* mm) {
    if (!mm) return nullptr;
    void* p = mm->Alloc(sizeof(CUnixCacheArray), api::MEM_ZERO);
    if (!p) return nullptr;
    auto* array = ::new (p) CUnixCacheArray(mm);
    auto* directory = static_cast<uint8_t*>(mm->Alloc(kInitialDirectory * 3 * sizeof(uint64_t), api::MEM_ZERO));
    auto* chunk = directory ? static_cast<Chunk*>(mm->Alloc(sizeof(Chunk), 0)) : nullptr;
    if (!chunk) {
        if (directory) mm->Free(directory);
        array->Destroy();
        return nullptr;
    }
    array->m_chunks = reinterpret_cast<Chunk**>(directory);
    array->m_starts = reinterpret_cast<uint64_t*>(directory) + kInitialDirectory;
    array->m_lastKeys = array->m_starts + kInitialDirectory;
    array->m_directoryCapacity = kInitialDirectory;
    chunk->count = 0;
    array->m_chunks[0] = chunk;
    array->m_chunkCount = 1;
    return array;
}

void CUnixCacheArray::Destroy() {
    api::IMemoryManager* mm = m_memMgr;
    for (uint32_t c = 0; c < m_chunkCount; ++c) mm->Free(m_chunks[c]);
    if (m_chunks) mm->Free(m_chunks); // the directory's one block
    this->~CUnixCacheArray();
    mm->Free(this);
}

uint32_t CUnixCacheArray::ChunkOf(uint64_t index) const {
    uint32_t c = m_atChunk < m_chunkCount ? m_atChunk : 0;
    if (index >= m_starts[c] && index - m_starts[c] < m_chunks[c]->count) return c;
    if (c + 1 < m_chunkCount && index >= m_starts[c + 1] && index - m_starts[c + 1] < m_chunks[c + 1]->count)
        return m_atChunk = c + 1;
    // The last chunk whose first index is not above index.
    uint32_t lo = 0, hi = m_chunkCount;
    while (hi - lo > 1) {
        const uint32_t mid = (lo + hi) / 2;
        if (m_starts[mid] <= index) lo = mid;
        else hi = mid;
    }
    return m_atChunk = lo;
}

uint32_t CUnixCacheArray::ChunkFor(uint64_t key) const {
    const uint64_t c = LowerBoundIn(m_lastKeys, m_chunkCount, key);
    return c < m_chunkCount ? static_cast<uint32_t>(c) : m_chunkCount - 1;
}

uint64_t CUnixCacheArray::KeyAt(uint64_t index) const {
    const uint32_t c = ChunkOf(index);
    return m_chunks[c]->keys[index - m_starts[c]];
}

ICacheable* CUnixCacheArray::At(uint64_t index) const {
    if (index >= m_count) return nullptr;
    const uint32_t c = ChunkOf(index);
    return m_chunks[c]->entries[index - m_starts[c]];
}

int64_t CUnixCacheArray::Find(uint64_t key, ICacheable** entry) {
    *entry = nullptr;
    if (m_count == 0) return -1;
    if (m_lastHit && m_lastHitKey == key) {
        *entry = m_lastHit;
        return m_lastHitIndex;
    }
    if (m_lastKeys[m_chunkCount - 1] < key) return -1;
    const uint32_t c = ChunkFor(key);
    const Chunk* chunk = m_chunks[c];
    const uint64_t i = LowerBoundIn(chunk->keys, chunk->count, key);
    m_lastHit = chunk->entries[i];
    m_lastHitKey = chunk->keys[i];
    m_lastHitIndex = static_cast<int64_t>(m_starts[c] + i);
    *entry = m_lastHit;
    return m_lastHitIndex;
}

api::status_t CUnixCacheArray::GrowDirectory() {
    if (m_chunkCount < m_directoryCapacity) return api::OK;
    const uint32_t capacity = 2 * m_directoryCapacity;
    auto* block = static_cast<uint8_t*>(m_memMgr->Alloc(uint64_t(capacity) * 3 * sizeof(uint64_t), api::MEM_ZERO));
    if (!block) return api::ERR_NOMEMORY;
    auto* chunks = reinterpret_cast<Chunk**>(block);
    auto* starts = reinterpret_cast<uint64_t*>(block) + capacity;
    uint64_t* lastKeys = starts + capacity;
    std::memcpy(chunks, m_chunks, m_chunkCount * sizeof(Chunk*));
    std::memcpy(starts, m_starts, m_chunkCount * sizeof(uint64_t));
    std::memcpy(lastKeys, m_lastKeys, m_chunkCount * sizeof(uint64_t));
    m_memMgr->Free(m_chunks);
    m_chunks = chunks;
    m_starts = starts;
    m_lastKeys = lastKeys;
    m_directoryCapacity = capacity;
    return api::OK;
}

void CUnixCacheArray::OpenSlot(uint32_t c) {
    const uint32_t after = m_chunkCount - c;
    std::memmove(m_chunks + c + 1, m_chunks + c, after * sizeof(Chunk*));
    std::memmove(m_starts + c + 1, m_starts + c, after * sizeof(uint64_t));
    std::memmove(m_lastKeys + c + 1, m_lastKeys + c, after * sizeof(uint64_t));
    ++m_chunkCount;
}

void CUnixCacheArray::CloseSlot(uint32_t c) {
    const uint32_t after = m_chunkCount - c - 1;
    std::memmove(m_chunks + c, m_chunks + c + 1, after * sizeof(Chunk*));
    std::memmove(m_starts + c, m_starts + c + 1, after * sizeof(uint64_t));
    std::memmove(m_lastKeys + c, m_lastKeys + c + 1, after * sizeof(uint64_t));
    --m_chunkCount;
    if (m_atChunk >= m_chunkCount) m_atChunk = 0;
}

api::status_t CUnixCacheArray::InsertAt(ICacheable* entry, int64_t index) {
    if (!entry || index < 0 || static_cast<uint64_t>(index) > m_count) return api::ERR_INVALIDARG;
    const uint64_t at = static_cast<uint64_t>(index);
    // The order is the whole point of the array: a wrong index would hide
    // entries from every later search.
    const uint64_t key = entry->GetCacheKey();
    if ((at > 0 && KeyAt(at - 1) >= key) || (at < m_count && KeyAt(at) <= key)) return api::ERR_INVALIDARG;
    // The chunk and place within it; an index at the end goes to the last chunk.
    uint32_t c = at < m_count ? ChunkOf(at) : m_chunkCount - 1;
    uint64_t offset = at - m_starts[c];
    Chunk* chunk = m_chunks[c];
    if (chunk->count == kPerChunk) {
        // A full chunk: a new one after it, empty for an append at the very
        // end (ascending inserts keep full chunks), else the upper half.
        if (api::status_t st = GrowDirectory()) return st;
        auto* fresh = static_cast<Chunk*>(m_memMgr->Alloc(sizeof(Chunk), 0));
        if (!fresh) return api::ERR_NOMEMORY;
        const uint64_t keep = at == m_count ? kPerChunk : kPerChunk / 2;
        fresh->count = kPerChunk - keep;
        std::memcpy(fresh->keys, chunk->keys + keep, fresh->count * sizeof(uint64_t));
        std::memcpy(fresh->entries, chunk->entries + keep, fresh->count * sizeof(ICacheable*));
        chunk->count = keep;
        OpenSlot(c + 1);
        m_chunks[c + 1] = fresh;
        m_starts[c + 1] = m_starts[c] + keep;
        m_lastKeys[c + 1] = m_lastKeys[c];
        if (keep) m_lastKeys[c] = chunk->keys[keep - 1];
        if (offset >= keep) {
            ++c;
            offset -= keep;
            chunk = fresh;
        }
    }
    const uint64_t after = chunk->count - offset;
    std::memmove(chunk->keys + offset + 1, chunk->keys + offset, after * sizeof(uint64_t));
    std::memmove(chunk->entries + offset + 1, chunk->entries + offset, after * sizeof(ICacheable*));
    chunk->keys[offset] = key;
    chunk->entries[offset] = entry;
    ++chunk->count;
    m_lastKeys[c] = chunk->keys[chunk->count - 1];
    for (uint32_t k = c + 1; k < m_chunkCount; ++k) ++m_starts[k];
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
    const uint32_t c = ChunkFor(key);
    Chunk* chunk = m_chunks[c];
    const uint64_t offset = LowerBoundIn(chunk->keys, chunk->count, key);
    if (offset >= chunk->count || chunk->keys[offset] != key) return;
    const uint64_t index = m_starts[c] + offset;
    const uint64_t after = chunk->count - offset - 1;
    std::memmove(chunk->keys + offset, chunk->keys + offset + 1, after * sizeof(uint64_t));
    std::memmove(chunk->entries + offset, chunk->entries + offset + 1, after * sizeof(ICacheable*));
    --chunk->count;
    if (chunk->count) m_lastKeys[c] = chunk->keys[chunk->count - 1];
    for (uint32_t k = c + 1; k < m_chunkCount; ++k) --m_starts[k];
    --m_count;
    // An empty chunk goes (its last key would mislead the search); sparse
    // neighbours are joined so that the directory stays short. The array
    // keeps at least one chunk.
    if (chunk->count == 0 && m_chunkCount > 1) {
        m_memMgr->Free(chunk);
        CloseSlot(c);
    } else {
        const uint32_t low = c > 0 && m_chunks[c - 1]->count + chunk->count <= kPerChunk / 2 ? c - 1 : c;
        if (low + 1 < m_chunkCount && m_chunks[low]->count + m_chunks[low + 1]->count <= kPerChunk / 2) {
            Chunk* into = m_chunks[low];
            Chunk* from = m_chunks[low + 1];
            std::memcpy(into->keys + into->count, from->keys, from->count * sizeof(uint64_t));
            std::memcpy(into->entries + into->count, from->entries, from->count * sizeof(ICacheable*));
            into->count += from->count;
            m_lastKeys[low] = into->keys[into->count - 1];
            m_memMgr->Free(from);
            CloseSlot(low + 1);
        }
    }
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

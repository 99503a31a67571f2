// Recently verified node blocks, kept by place and checksum.
#include <cstring>
#include <new>
#include "fslib/refsverifiednodes.h"

namespace VORN {

bool RefsVerifiedNodes::Same(const Entry& e, const RefsNodeLocation& where, const RefsPageReference& ref,
                             uint64_t bytes) {
    if (!e.held || e.bytes != bytes || e.where.clusters != where.clusters || e.type != ref.type ||
        e.length != ref.length)
        return false;
    for (uint32_t i = 0; i < 4; ++i)
        if (e.where.addresses[i] != where.addresses[i] || (i < where.clusters && e.where.physical[i] != where.physical[i]))
            return false;
    if (e.where.identity[0] != where.identity[0] || e.where.identity[1] != where.identity[1]) return false;
    return std::memcmp(e.data + e.bytes, ref.values, ref.length) == 0;
}

void RefsVerifiedNodes::Drop(Entry* e) { e->held = false; }

void RefsVerifiedNodes::SetBudget(uint64_t budget) {
    Clear();
    m_budget = budget;
}

bool RefsVerifiedNodes::Contiguous(const RefsNodeLocation& where) {
    if (where.clusters == 0 || where.clusters > 4) return false;
    for (uint32_t i = 1; i < where.clusters; ++i)
        if (where.physical[i] != where.physical[0] + i) return false;
    return true;
}

RefsVerifiedNodes::Entry* RefsVerifiedNodes::Set(uint64_t firstCluster) {
    const uint64_t h = firstCluster * 0x9E3779B97F4A7C15ull;
    return m_entries + (h >> 32) % (m_capacity / kWays) * kWays;
}

bool RefsVerifiedNodes::Find(const RefsNodeLocation& where, const RefsPageReference& ref, uint8_t* block,
                             uint64_t bytes) {
    if (!m_entries || ref.type == REFS_CHECKSUM_NONE || !Contiguous(where)) return false;
    Entry* set = Set(where.physical[0]);
    for (uint32_t i = 0; i < kWays; ++i) {
        Entry& e = set[i];
        if (!Same(e, where, ref, bytes)) continue;
        std::memcpy(block, e.data, bytes);
        e.used = ++m_tick;
        return true;
    }
    return false;
}

void RefsVerifiedNodes::Keep(const RefsNodeLocation& where, const RefsPageReference& ref, const uint8_t* block,
                             uint64_t bytes) {
    // Blocks on clusters out of one run are not kept: a write is matched
    // against the run that starts at most three clusters before it.
    if (!m_mm || ref.type == REFS_CHECKSUM_NONE || ref.length > kMaxValues || !ref.values || !Contiguous(where))
        return;
    if (!m_entries) {
        // Every entry and its room in one allocation: a session's count of
        // allocations does not grow with the nodes it reads.
        if (m_noRoom || !bytes || bytes > UINT64_MAX / 2) return;
        const uint64_t each = sizeof(Entry) + bytes + kMaxValues;
        const uint64_t entries = m_budget / each / kWays * kWays;
        if (!entries) return;
        const uint32_t capacity = entries < 4096 ? uint32_t(entries) : 4096;
        auto* raw = static_cast<uint8_t*>(m_mm->Alloc(each * capacity, 0));
        if (!raw) {
            m_noRoom = true;
            return;
        }
        m_entries = reinterpret_cast<Entry*>(raw);
        uint8_t* room = raw + sizeof(Entry) * capacity;
        for (uint32_t i = 0; i < capacity; ++i) {
            new (&m_entries[i]) Entry{};
            m_entries[i].data = room + uint64_t{i} * (bytes + kMaxValues);
        }
        m_capacity = capacity;
        m_slotBytes = bytes;
    }
    // The room is cut for one node size (a volume has one).
    if (bytes != m_slotBytes) return;
    // The same place again takes its old entry, else a free one, else the
    // one of its set used longest ago.
    Entry* set = Set(where.physical[0]);
    Entry* slot = nullptr;
    for (uint32_t i = 0; i < kWays && !slot; ++i)
        if (set[i].held && set[i].where.physical[0] == where.physical[0]) slot = &set[i];
    for (uint32_t i = 0; i < kWays && !slot; ++i)
        if (!set[i].held) slot = &set[i];
    if (!slot) {
        slot = &set[0];
        for (uint32_t i = 1; i < kWays; ++i)
            if (set[i].used < slot->used) slot = &set[i];
    }
    std::memcpy(slot->data, block, bytes);
    std::memcpy(slot->data + bytes, ref.values, ref.length);
    slot->where = where;
    slot->type = ref.type;
    slot->length = ref.length;
    slot->bytes = bytes;
    slot->used = ++m_tick;
    slot->held = true;
}

void RefsVerifiedNodes::Forget(uint64_t first, uint64_t count) {
    if (!m_entries || !count) return;
    auto drop = [&](Entry& e) {
        const uint64_t start = e.where.physical[0];
        if (e.held && start + e.where.clusters > first && (start < first || start - first < count)) Drop(&e);
    };
    // A long write looks at every entry; a short one at the sets of the
    // runs that may reach into it (a kept block is at most four clusters).
    if (count > m_capacity) {
        for (uint32_t i = 0; i < m_capacity; ++i) drop(m_entries[i]);
        return;
    }
    auto dropSet = [&](uint64_t start) {
        Entry* set = Set(start);
        for (uint32_t i = 0; i < kWays; ++i) drop(set[i]);
    };
    for (uint64_t back = 0; back < 4 && back <= first; ++back) dropSet(first - back);
    for (uint64_t c = 1; c < count; ++c) dropSet(first + c);
}

void RefsVerifiedNodes::Clear() {
    m_noRoom = false;
    if (!m_entries) return;
    m_mm->Free(m_entries);
    m_entries = nullptr;
    m_capacity = 0;
    m_slotBytes = 0;
}

uint32_t RefsVerifiedNodes::Kept() const {
    uint32_t n = 0;
    for (uint32_t i = 0; m_entries && i < m_capacity; ++i) n += m_entries[i].held;
    return n;
}

} // namespace VORN

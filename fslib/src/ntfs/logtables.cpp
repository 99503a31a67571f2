// Restart tables in memory: entries taken and freed through the free list,
// tables made and grown. Growth is bounded by the caller's limit (the log
// size), so no log record can make a table of any size it names.
#include <cstring>
#include "fslib/ntfs.h"
#include "fslib/ntfslog.h"

namespace VORN {

namespace {

uint32_t EntrySize(const uint8_t* t) { return NtfsGet16(t + NTFS_RT_ENTRY_SIZE); }
uint32_t Entries(const uint8_t* t) { return NtfsGet16(t + NTFS_RT_ENTRIES); }
uint32_t End(const uint8_t* t) { return NTFS_RT_HEADER + EntrySize(t) * Entries(t); }

bool IsEntry(const uint8_t* t, uint32_t offset) {
    return EntrySize(t) && offset >= NTFS_RT_HEADER && offset < End(t) && (offset - NTFS_RT_HEADER) % EntrySize(t) == 0;
}

void MarkUsed(uint8_t* t, uint32_t offset) {
    std::memset(t + offset, 0, EntrySize(t));
    NtfsPut32(t + offset, NTFS_RT_ENTRY_USED);
    NtfsPut16(t + NTFS_RT_IN_USE, static_cast<uint16_t>(NtfsGet16(t + NTFS_RT_IN_USE) + 1));
}

// The last entry of the free list below limit, found by walking it; 0 for an
// empty list.
uint32_t FreeTail(const uint8_t* t, uint32_t limit) {
    uint32_t tail = 0, at = NtfsGet32(t + NTFS_RT_FIRST_FREE);
    for (uint32_t steps = 0; at && at < limit && IsEntry(t, at) && steps < Entries(t); ++steps) {
        tail = at;
        at = NtfsGet32(t + at);
    }
    return tail;
}

// Chains the entries from first to the table end as free entries at the
// tail of the free list.
void AppendFree(uint8_t* t, uint32_t first) {
    const uint32_t size = EntrySize(t), end = End(t);
    if (first >= end) return;
    const uint32_t tail = FreeTail(t, first);
    for (uint32_t at = first; at < end; at += size) {
        std::memset(t + at, 0, size);
        NtfsPut32(t + at, at + size < end ? at + size : 0);
    }
    if (tail) NtfsPut32(t + tail, first);
    else NtfsPut32(t + NTFS_RT_FIRST_FREE, first);
    NtfsPut32(t + NTFS_RT_LAST_FREE, end - size);
}

} // namespace

bool NtfsRestartTableCreate(api::IMemoryManager* mm, NtfsLogBuffer* table, uint32_t entrySize, uint32_t entries) {
    if (entrySize < 8 || entrySize > 0xFFFF || entries > 0xFFFF) return false;
    if (!table->Allocate(mm, NTFS_RT_HEADER + entrySize * entries)) return false;
    uint8_t* t = table->Get();
    NtfsPut16(t + NTFS_RT_ENTRY_SIZE, static_cast<uint16_t>(entrySize));
    NtfsPut16(t + NTFS_RT_ENTRIES, static_cast<uint16_t>(entries));
    NtfsPut32(t + NTFS_RT_FREE_GOAL, 0xFFFFFFFF);
    AppendFree(t, NTFS_RT_HEADER);
    return true;
}

bool NtfsRestartTableGrow(api::IMemoryManager* mm, NtfsLogBuffer* table, uint32_t more, uint32_t limit) {
    const uint8_t* old = table->Get();
    const uint64_t entries = uint64_t{Entries(old)} + more;
    const uint64_t bytes = NTFS_RT_HEADER + entries * EntrySize(old);
    if (!more || !EntrySize(old) || entries > 0xFFFF || bytes > limit) return false;
    NtfsLogBuffer grown;
    if (!grown.Allocate(mm, static_cast<uint32_t>(bytes))) return false;
    const uint32_t oldEnd = End(old);
    std::memcpy(grown.Get(), old, oldEnd);
    NtfsPut16(grown.Get() + NTFS_RT_ENTRIES, static_cast<uint16_t>(entries));
    AppendFree(grown.Get(), oldEnd);
    *table = std::move(grown);
    return true;
}

uint32_t NtfsRestartTableAllocate(NtfsLogBuffer* table) {
    const uint32_t at = NtfsGet32(table->Get() + NTFS_RT_FIRST_FREE);
    return at && NtfsRestartTableTake(table, at) ? at : 0;
}

bool NtfsRestartTableTake(NtfsLogBuffer* table, uint32_t offset) {
    uint8_t* t = table->Get();
    if (!IsEntry(t, offset)) return false;
    // Find the entry's predecessor in the free list (bounded: the list was checked or made here).
    uint32_t prev = 0, at = NtfsGet32(t + NTFS_RT_FIRST_FREE);
    for (uint32_t steps = 0; at != offset; ++steps) {
        if (!at || !IsEntry(t, at) || steps >= Entries(t)) return false;
        prev = at;
        at = NtfsGet32(t + at);
    }
    const uint32_t next = NtfsGet32(t + offset);
    if (prev) NtfsPut32(t + prev, next);
    else NtfsPut32(t + NTFS_RT_FIRST_FREE, next);
    if (NtfsGet32(t + NTFS_RT_LAST_FREE) == offset) NtfsPut32(t + NTFS_RT_LAST_FREE, prev);
    MarkUsed(t, offset);
    return true;
}

void NtfsRestartTableFree(NtfsLogBuffer* table, uint32_t offset) {
    uint8_t* t = table->Get();
    if (!IsEntry(t, offset) || NtfsGet32(t + offset) != NTFS_RT_ENTRY_USED) return;
    std::memset(t + offset, 0, EntrySize(t));
    const uint32_t first = NtfsGet32(t + NTFS_RT_FIRST_FREE), last = NtfsGet32(t + NTFS_RT_LAST_FREE);
    if (!first) {
        NtfsPut32(t + NTFS_RT_FIRST_FREE, offset);
        NtfsPut32(t + NTFS_RT_LAST_FREE, offset);
    } else if (offset < NtfsGet32(t + NTFS_RT_FREE_GOAL) || !IsEntry(t, last)) {
        NtfsPut32(t + offset, first);
        NtfsPut32(t + NTFS_RT_FIRST_FREE, offset);
    } else {
        NtfsPut32(t + last, offset);
        NtfsPut32(t + NTFS_RT_LAST_FREE, offset);
    }
    NtfsPut16(t + NTFS_RT_IN_USE, static_cast<uint16_t>(NtfsGet16(t + NTFS_RT_IN_USE) - 1));
}

bool NtfsRestartTableInUse(const NtfsLogBuffer& table, uint32_t offset) {
    const uint8_t* t = table.Get();
    return t && IsEntry(t, offset) && NtfsGet32(t + offset) == NTFS_RT_ENTRY_USED;
}

} // namespace VORN

// The resizer's relocation map of moved blocks and inodes.
#include <cstdlib>
#include <cstring>
#include "fslib/e2fs_reloc_map.h"

namespace VORN::E2fs {

namespace {

// Maps old block or inode numbers to new ones as runs of consecutive numbers. Adding extends the
// last run where it can and notes when a new run breaks ascending order; the sort by old start
// waits until a lookup needs it. Lookup then searches the runs, while iteration walks them in
// their current order with a cursor kept in the map.
int ByOldStart(const void* a, const void* b) {
    const uint32_t x = static_cast<const RelocEntry*>(a)->oldStart, y = static_cast<const RelocEntry*>(b)->oldStart;
    return x < y ? -1 : x > y ? 1 : 0;
}

} // namespace

e2fs_code RelocMapCreate(RelocMap** out, uint32_t capacity) {
    RelocMap* m = nullptr;
    if (e2fs_alloc(sizeof *m, &m)) return E2FS_NO_MEMORY;
    std::memset(m, 0, sizeof *m);
    // A capacity of 0 means 50 entries.
    m->capacity = capacity ? capacity : 50;
    if (e2fs_alloc_array(m->capacity, sizeof(RelocEntry), &m->entries)) {
        e2fs_free_mem(&m);
        return E2FS_NO_MEMORY;
    }
    m->sorted = 1;
    *out = m;
    return 0;
}

void RelocMapFree(RelocMap* map) {
    if (!map) return;
    e2fs_free_mem(&map->entries);
    e2fs_free_mem(&map);
}

e2fs_code RelocMapAdd(RelocMap* m, uint32_t oldNumber, uint32_t newNumber) {
    if (m->count) {
        RelocEntry& last = m->entries[m->count - 1];
        // Both sides must continue the run: after 100 to 500 with count 3, adding 103 to 503 makes
        // the count 4, while 103 to 900 starts a new run. The 64-bit sums keep a run at the top of
        // the range from wrapping.
        if (uint64_t(last.oldStart) + last.count == oldNumber && uint64_t(last.newStart) + last.count == newNumber) {
            ++last.count;
            return 0;
        }
    }
    if (m->count == m->capacity) {
        const uint64_t grown = uint64_t(m->capacity) + 100;
        if (grown > 0xFFFFFFFFu ||
            e2fs_resize_mem(uint64_t(m->capacity) * sizeof(RelocEntry), grown * sizeof(RelocEntry), &m->entries))
            return E2FS_NO_MEMORY;
        m->capacity = uint32_t(grown);
    }
    if (m->count) {
        const RelocEntry& prev = m->entries[m->count - 1];
        if (oldNumber < uint64_t(prev.oldStart) + prev.count) m->sorted = 0;
    }
    m->entries[m->count++] = {oldNumber, newNumber, 1};
    return 0;
}

// Returns 0 when the key lies in no run, or the map is null or empty. It may reorder the entries,
// so a lookup between iteration steps can change what the cursor meets next.
uint32_t RelocMapLookup(RelocMap* m, uint32_t key) {
    if (!m || !m->count) return 0;
    if (!m->sorted) {
        std::qsort(m->entries, m->count, sizeof(RelocEntry), ByOldStart);
        m->sorted = 1;
    }
    int64_t low = 0, high = int64_t(m->count) - 1;
    while (low <= high) {
        const RelocEntry& lo = m->entries[low];
        const RelocEntry& hi = m->entries[high];
        int64_t probe;
        if (low == high) {
            probe = low;
        } else {
            double f;
            // Equal starts are handled here to avoid dividing by zero below.
            if (key < lo.oldStart || hi.oldStart == lo.oldStart) f = 0.0;
            else if (key > hi.oldStart) f = 1.0;
            else {
                // Guesses the position from the key's value: among entries 0 to 10 with starts 100
                // to 1100, key 600 gives 0.5 and probes entry 5. The clamp keeps unevenly spread
                // starts from shrinking the range by only one entry at a time on wide ranges.
                f = double(key - lo.oldStart) / double(hi.oldStart - lo.oldStart);
                if (f > 0.9) f = 0.9;
                if (f < 0.1) f = 0.1;
            }
            probe = low + int64_t(double(high - low) * f);
        }
        const RelocEntry& e = m->entries[probe];
        if (key < e.oldStart) high = probe - 1;
        else if (key >= uint64_t(e.oldStart) + e.count) low = probe + 1;
        else return e.newStart + (key - e.oldStart);
    }
    return 0;
}

bool RelocMapIterate(RelocMap* m, uint32_t* oldStart, uint32_t* newStart, uint32_t* count) {
    // Passing three null pointers rewinds the cursor; the false returned then does not mean the
    // end was reached.
    if (!oldStart && !newStart && !count) {
        m->cursor = 0;
        return false;
    }
    if (m->cursor >= m->count) return false;
    const RelocEntry& e = m->entries[m->cursor++];
    if (oldStart) *oldStart = e.oldStart;
    if (newStart) *newStart = e.newStart;
    if (count) *count = e.count;
    return true;
}

} // namespace VORN::E2fs

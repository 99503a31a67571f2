// A 32-bit count per block number, kept in an array ordered by block: the
// attribute-block reference counts step 1 settles at its end. Entries whose
// count fell to 0 stay until a full array is compacted.
#include <algorithm>
#include <cstring>
#include "extchk_stores.h"

namespace VORN::E2fs {
namespace {

// Looks up, changes and walks counts in one ascending array with one entry per block.
// refcount_find serves fetch, increment, decrement and store: it tries the cursor, then searches,
// and on request inserts through InsertAt, which grows a full array. refcount_next uses the same
// cursor, so a walk must not be mixed with lookups. An element pointer holds only until the next
// insertion or compaction.
constexpr uint32_t kDefaultCapacity = 500;
constexpr uint32_t kGrowth = 100;

// pos must keep the blocks ascending. The new entry starts at 0, so the caller has to set its
// count before a later compaction drops it as empty.
RefCountEl* InsertAt(RefCountList* l, uint32_t block, uint32_t pos) {
    if (l->count >= l->capacity) {
        const uint64_t grown = uint64_t(l->capacity) + kGrowth;
        if (e2fs_resize_mem(uint64_t(l->capacity) * sizeof(RefCountEl), grown * sizeof(RefCountEl), &l->list))
            return nullptr;
        std::memset(l->list + l->capacity, 0, kGrowth * sizeof(RefCountEl));
        l->capacity = uint32_t(grown);
    }
    if (pos > l->count) return nullptr;
    std::memmove(l->list + pos + 1, l->list + pos, uint64_t(l->count - pos) * sizeof(RefCountEl));
    l->list[pos] = {block, 0};
    ++l->count;
    return &l->list[pos];
}

// Drops entries whose count is 0, keeping the order.
void Compact(RefCountList* l) {
    uint32_t kept = 0;
    for (uint32_t i = 0; i < l->count; ++i)
        if (l->list[i].count) l->list[kept++] = l->list[i];
    l->count = kept;
    l->cursor = 0;
}

} // namespace

RefCountEl* refcount_find(RefCountList* l, uint32_t block, bool create) {
    if (!l || !l->list) return nullptr;
    for (;;) {
        // A block above the last one is appended without a search. Compacting a full array first
        // may make room, and l->count is read afterwards, so the position is still the end.
        if (create && (!l->count || block > l->list[l->count - 1].block)) {
            if (l->count >= l->capacity) Compact(l);
            return InsertAt(l, block, l->count);
        }
        if (!l->count) return nullptr;
        if (l->cursor >= l->count) l->cursor = 0;
        // A hit moves the cursor on by one, so lookups in ascending order are met here without a
        // search.
        if (l->list[l->cursor].block == block) return &l->list[l->cursor++];
        int64_t low = 0, high = int64_t(l->count) - 1;
        while (low <= high) {
            int64_t mid = low;
            if (low != high) {
                const uint32_t lowBlock = l->list[low].block, highBlock = l->list[high].block;
                // Guesses the place by proportion: with blocks 100 to 200 at indexes 0 to 10,
                // block 150 gives 0.5 and mid 5. The limits 0.1 and 0.9 keep unevenly spread
                // blocks from shrinking the span by one entry at a time.
                float range;
                if (block < lowBlock)
                    range = 0;
                else if (block > highBlock)
                    range = 1;
                else
                    range = std::clamp(float(block - lowBlock) / float(highBlock - lowBlock), 0.1f, 0.9f);
                mid = low + int64_t(float(high - low) * range);
            }
            if (l->list[mid].block == block) {
                l->cursor = uint32_t(mid + 1);
                return &l->list[mid];
            }
            if (block < l->list[mid].block)
                high = mid - 1;
            else
                low = mid + 1;
        }
        if (!create) return nullptr;
        // After a miss low is the index of the first larger block, which is where the new one
        // belongs.
        if (l->count < l->capacity) return InsertAt(l, block, uint32_t(low));
        const uint32_t before = l->count;
        Compact(l);
        // If entries were dropped, low is stale and the loop searches again; if none were, it
        // still holds and InsertAt grows the array.
        if (l->count == before) return InsertAt(l, block, uint32_t(low));
    }
}

e2fs_code refcount_create(uint32_t capacity, RefCountList** out) {
    *out = nullptr;
    RefCountList* l = nullptr;
    if (const e2fs_code rc = e2fs_alloc(sizeof *l, &l)) return rc;
    std::memset(l, 0, sizeof *l);
    l->capacity = capacity ? capacity : kDefaultCapacity;
    if (const e2fs_code rc = e2fs_alloc_array(l->capacity, sizeof(RefCountEl), &l->list)) {
        e2fs_free_mem(&l);
        return rc;
    }
    std::memset(l->list, 0, uint64_t(l->capacity) * sizeof(RefCountEl));
    *out = l;
    return 0;
}

void refcount_free(RefCountList* l) {
    if (!l) return;
    e2fs_free_mem(&l->list);
    e2fs_free_mem(&l);
}

// An absent block reads as 0, the same as an entry whose count fell to 0.
e2fs_code refcount_fetch(RefCountList* l, uint32_t block, uint32_t* out) {
    const RefCountEl* el = refcount_find(l, block, false);
    *out = el ? el->count : 0;
    return 0;
}

e2fs_code refcount_increment(RefCountList* l, uint32_t block, uint32_t* out) {
    RefCountEl* el = refcount_find(l, block, true);
    if (!el) return E2FS_NO_MEMORY;
    ++el->count;
    if (out) *out = el->count;
    return 0;
}

e2fs_code refcount_decrement(RefCountList* l, uint32_t block, uint32_t* out) {
    RefCountEl* el = refcount_find(l, block, false);
    // A count cannot go below 0: a missing entry and one at 0 are refused alike.
    if (!el || !el->count) return E2FS_INVALID_ARGUMENT;
    --el->count;
    if (out) *out = el->count;
    return 0;
}

e2fs_code refcount_store(RefCountList* l, uint32_t block, uint32_t count) {
    // Storing 0 creates no entry, so 0 for an absent block succeeds with nothing done.
    RefCountEl* el = refcount_find(l, block, count != 0);
    if (!el) return count ? E2FS_NO_MEMORY : 0;
    el->count = count;
    return 0;
}

uint32_t refcount_capacity(const RefCountList* l) { return l ? l->capacity : 0; }

void refcount_iterate_start(RefCountList* l) {
    if (l) l->cursor = 0;
}

// The end of the walk is reported as block 0, so an entry for block 0 cannot be told from it;
// *count is not written there.
uint32_t refcount_next(RefCountList* l, uint32_t* count) {
    if (!l) return 0;
    while (l->cursor < l->count) {
        const RefCountEl& el = l->list[l->cursor++];
        if (el.count) {
            if (count) *count = el.count;
            return el.block;
        }
    }
    return 0;
}

} // namespace VORN::E2fs

// Sorted block-number lists.
#include <cstring>
#include "fslib/e2fs_block_list.h"

namespace VORN::E2fs {

namespace {
// The same codes serve as type tags in the structs and as error returns, and the casts bring them
// to the signed type the tags are compared in.
constexpr int32_t kListMagic = int32_t(E2FS_MAGIC_BLOCK_LIST);
constexpr int32_t kIterMagic = int32_t(E2FS_MAGIC_BLOCK_LIST_ITER);
bool IsList(const e2fs_block_list* l) { return l && l->magic == kListMagic; }
} // namespace

// Builds an empty list that the caller must release with e2fs_block_list_free. A capacity of 0
// becomes 10, and *out is written only on success.
e2fs_code e2fs_block_list_create(uint32_t capacity, e2fs_block_list** out) {
    e2fs_block_list* l = nullptr;
    if (e2fs_alloc(sizeof *l, &l)) return E2FS_NO_MEMORY;
    std::memset(l, 0, sizeof *l);
    l->capacity = capacity ? capacity : 10;
    if (e2fs_alloc_array(l->capacity, 4, &l->numbers)) {
        e2fs_free_mem(&l);
        return E2FS_NO_MEMORY;
    }
    // The tag goes in once the array exists, so anything that passes IsList has storage behind it.
    l->magic = kListMagic;
    *out = l;
    return 0;
}

// Copies the capacity as well as the numbers, so the copy has the same room to grow. The two lists
// share no storage afterwards.
e2fs_code e2fs_block_list_copy(const e2fs_block_list* list, e2fs_block_list** out) {
    if (!IsList(list)) return E2FS_MAGIC_BLOCK_LIST;
    e2fs_block_list* l = nullptr;
    if (const e2fs_code rc = e2fs_block_list_create(list->capacity, &l)) return rc;
    std::memcpy(l->numbers, list->numbers, uint64_t(list->count) * 4);
    l->count = list->count;
    l->flags = list->flags;
    *out = l;
    return 0;
}

// Keeps the numbers strictly ascending and free of duplicates, which the binary search in
// e2fs_block_list_find relies on. Adding a number already present succeeds and changes nothing.
e2fs_code e2fs_block_list_add(e2fs_block_list* l, uint32_t number) {
    if (!IsList(l)) return E2FS_MAGIC_BLOCK_LIST;
    if (l->count >= l->capacity) {
        // The sum is done in 64 bits so that a capacity near the 32-bit limit is refused instead
        // of wrapping to a small size.
        const uint64_t grown = uint64_t(l->capacity) + 100;
        if (grown > UINT32_MAX || e2fs_resize_mem(uint64_t(l->capacity) * 4, grown * 4, &l->numbers))
            return E2FS_NO_MEMORY;
        l->capacity = uint32_t(grown);
    }
    // Numbers that arrive in ascending order are appended here without a scan.
    if (l->count == 0 || number > l->numbers[l->count - 1]) {
        l->numbers[l->count++] = number;
        return 0;
    }
    uint32_t i = 0;
    while (i < l->count && l->numbers[i] < number) ++i;
    // Index i is in range here, because the append case above has already taken every number
    // greater than the last one. With 3, 7, 9 stored, adding 8 stops at i = 2, moves 9 up and
    // gives 3, 7, 8, 9.
    if (l->numbers[i] == number) return 0;
    std::memmove(l->numbers + i + 1, l->numbers + i, uint64_t(l->count - i) * 4);
    l->numbers[i] = number;
    ++l->count;
    return 0;
}

// Returns the index of the number, or -1 if it is absent or the list is invalid. Both ends are
// tested before the binary search.
int64_t e2fs_block_list_find(const e2fs_block_list* l, uint32_t number) {
    if (!IsList(l) || l->count == 0) return -1;
    if (l->numbers[0] == number) return 0;
    if (l->numbers[l->count - 1] == number) return l->count - 1;
    // Signed 64-bit bounds let high drop to -1 when the number is smaller than every entry, which
    // ends the loop.
    int64_t low = 0, high = int64_t(l->count) - 1;
    while (low <= high) {
        const int64_t mid = (low + high) / 2;
        if (l->numbers[mid] == number) return mid;
        if (l->numbers[mid] < number) low = mid + 1;
        else high = mid - 1;
    }
    return -1;
}

int e2fs_block_list_test(const e2fs_block_list* l, uint32_t number) { return e2fs_block_list_find(l, number) >= 0; }

// Returns 0 when the number was removed and -1 when it was not found. The tail moves down one
// place, so order is kept, and the capacity does not shrink.
int e2fs_block_list_remove(e2fs_block_list* l, uint32_t number) {
    const int64_t i = e2fs_block_list_find(l, number);
    if (i < 0) return -1;
    std::memmove(l->numbers + i, l->numbers + i + 1, uint64_t(l->count - 1 - i) * 4);
    --l->count;
    return 0;
}

// Yields 1 for equal contents and 0 for different ones, or the magic code if either list is
// invalid. Capacity and flags play no part.
e2fs_code e2fs_block_list_equal(const e2fs_block_list* a, const e2fs_block_list* b) {
    if (!IsList(a) || !IsList(b)) return E2FS_MAGIC_BLOCK_LIST;
    return a->count == b->count && std::memcmp(a->numbers, b->numbers, uint64_t(a->count) * 4) == 0;
}

uint32_t e2fs_block_list_count(const e2fs_block_list* l) { return l ? l->count : 0; }

void e2fs_block_list_free(e2fs_block_list* l) {
    if (!IsList(l)) return;
    e2fs_free_mem(&l->numbers);
    // Clearing the tag before the memory goes back means the released struct no longer carries a
    // valid one.
    l->magic = 0;
    e2fs_free_mem(&l);
}

// The iterator borrows the list, so the list must outlive it. It holds an index, not a pointer,
// and so survives the array being moved by an add.
e2fs_code e2fs_block_list_iterate_begin(e2fs_block_list* l, e2fs_block_list_iter** out) {
    if (!IsList(l)) return E2FS_MAGIC_BLOCK_LIST;
    e2fs_block_list_iter* it = nullptr;
    if (e2fs_alloc(sizeof *it, &it)) return E2FS_NO_MEMORY;
    it->magic = kIterMagic;
    it->list = l;
    it->next = 0;
    *out = it;
    return 0;
}

// Returns 1 with the next number, or 0 with *number set to 0 at the end. Count is read afresh on
// each call; removing a number already passed shifts the rest down under the index, so the
// following one would be skipped.
int e2fs_block_list_iterate(e2fs_block_list_iter* it, uint32_t* number) {
    if (!it || it->magic != kIterMagic || !IsList(it->list) || it->next >= it->list->count) {
        *number = 0;
        return 0;
    }
    *number = it->list->numbers[it->next++];
    return 1;
}

void e2fs_block_list_iterate_end(e2fs_block_list_iter* it) {
    if (!it || it->magic != kIterMagic) return;
    it->magic = 0;
    e2fs_free_mem(&it);
}

} // namespace VORN::E2fs

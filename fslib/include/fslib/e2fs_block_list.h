// Sorted sets of block numbers without duplicates (the bad-block list and
// the checker's lists), with a forward iterator.
#pragma once
#include <cstdint>
#include "fslib/e2fs_codes.h"

namespace VORN::E2fs {

struct e2fs_block_list {
    int32_t magic; // low 32 bits of E2FS_MAGIC_BLOCK_LIST
    uint32_t count;
    uint32_t capacity;
    uint32_t* numbers;
    uint32_t flags;
};

struct e2fs_block_list_iter {
    int32_t magic; // low 32 bits of E2FS_MAGIC_BLOCK_LIST_ITER
    e2fs_block_list* list;
    uint32_t next;
};

e2fs_code e2fs_block_list_create(uint32_t capacity, e2fs_block_list** out);
e2fs_code e2fs_block_list_copy(const e2fs_block_list* list, e2fs_block_list** out);
e2fs_code e2fs_block_list_add(e2fs_block_list* list, uint32_t number);
int64_t e2fs_block_list_find(const e2fs_block_list* list, uint32_t number);
int e2fs_block_list_test(const e2fs_block_list* list, uint32_t number);
int e2fs_block_list_remove(e2fs_block_list* list, uint32_t number);
e2fs_code e2fs_block_list_equal(const e2fs_block_list* a, const e2fs_block_list* b);
uint32_t e2fs_block_list_count(const e2fs_block_list* list);
void e2fs_block_list_free(e2fs_block_list* list);
e2fs_code e2fs_block_list_iterate_begin(e2fs_block_list* list, e2fs_block_list_iter** out);
int e2fs_block_list_iterate(e2fs_block_list_iter* iter, uint32_t* number);
void e2fs_block_list_iterate_end(e2fs_block_list_iter* iter);

} // namespace VORN::E2fs

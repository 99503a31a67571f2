// The channel's cache of clean blocks: direct-mapped by block number, so
// that the consecutive blocks of a directory or an inode table never evict
// each other and a look-up is one compare.
#include "fslib/e2fs_block_cache.h"
#include <cstring>

namespace VORN::E2fs {

namespace {

constexpr uint64_t kBudget = 256 * 1024; // bytes of block data at most
constexpr uint32_t kMaxSlots = 64;
constexpr uint32_t kMinSlots = 4;
constexpr uint64_t kEmpty = ~uint64_t(0);

} // namespace

struct e2fs_block_cache {
    uint32_t block_size;
    uint32_t slots; // a power of two
    uint64_t* keys;
    uint8_t* data;
};

e2fs_code e2fs_block_cache_create(uint32_t blockSize, e2fs_block_cache** out) {
    *out = nullptr;
    if (!blockSize || blockSize > kBudget) return E2FS_INVALID_ARGUMENT; // larger blocks are not kept
    uint32_t slots = kMaxSlots;
    while (slots > kMinSlots && uint64_t(slots) * blockSize > kBudget) slots /= 2;
    e2fs_block_cache* c = nullptr;
    if (e2fs_alloc(sizeof *c, &c)) return E2FS_NO_MEMORY;
    c->block_size = blockSize;
    c->slots = slots;
    c->keys = nullptr;
    c->data = nullptr;
    if (e2fs_alloc(sizeof(uint64_t) * slots, &c->keys) || e2fs_alloc(uint64_t(slots) * blockSize, &c->data)) {
        e2fs_block_cache_free(&c);
        return E2FS_NO_MEMORY;
    }
    for (uint32_t i = 0; i < slots; ++i) c->keys[i] = kEmpty;
    *out = c;
    return 0;
}

void e2fs_block_cache_free(e2fs_block_cache** cache) {
    if (!cache || !*cache) return;
    e2fs_free_mem(&(*cache)->keys);
    e2fs_free_mem(&(*cache)->data);
    e2fs_free_mem(cache);
}

bool e2fs_block_cache_get(const e2fs_block_cache* c, uint64_t block, void* out) {
    if (!c || block == kEmpty) return false;
    const uint32_t slot = uint32_t(block & (c->slots - 1));
    if (c->keys[slot] != block) return false;
    std::memcpy(out, c->data + uint64_t(slot) * c->block_size, c->block_size);
    return true;
}

void e2fs_block_cache_put(e2fs_block_cache* c, uint64_t block, const void* data) {
    if (!c || block == kEmpty) return;
    const uint32_t slot = uint32_t(block & (c->slots - 1));
    std::memcpy(c->data + uint64_t(slot) * c->block_size, data, c->block_size);
    c->keys[slot] = block;
}

void e2fs_block_cache_drop(e2fs_block_cache* c, uint64_t first, uint64_t last) {
    if (!c || last < first) return;
    if (last - first >= c->slots) {
        for (uint32_t i = 0; i < c->slots; ++i)
            if (c->keys[i] != kEmpty && c->keys[i] >= first && c->keys[i] <= last) c->keys[i] = kEmpty;
        return;
    }
    for (uint64_t b = first;; ++b) {
        const uint32_t slot = uint32_t(b & (c->slots - 1));
        if (c->keys[slot] == b) c->keys[slot] = kEmpty;
        if (b == last) break;
    }
}

} // namespace VORN::E2fs

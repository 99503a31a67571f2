// The one in-memory copy of each inode the ext library works on. Callers get
// a referenced entry by number, change the inode bytes in place, set dirty
// and release it; the last release writes a dirty entry back and evicts it.
// An inode whose last link this handle removed is deleted on its last
// release (blocks and number freed); one read with no links frees nothing.
#pragma once
#include <cstdint>
#include "api/log.h"
#include "fslib/e2fs_codes.h"

namespace VORN::E2fs {

struct e2fs_volume;

// Entry head (8 bytes) and the on-disk inode bytes.
struct e2fs_icache_entry {
    uint32_t refcount;
    uint8_t dirty;
    uint8_t had_links; // the inode had links when read or was created here
    uint16_t reserved;
    uint8_t inode[];
};
static_assert(sizeof(e2fs_icache_entry) == 8);

struct InodeCache {
    struct Slot {
        uint32_t inode;
        e2fs_icache_entry* entry;
    };
    api::ILog* log;
    uint32_t refcount;
    Slot* slots;
    uint64_t inode_size;
    e2fs_volume* volume;
    uint64_t count;
    uint64_t capacity;
    uint8_t* buffer;         // one inode-table block
    uint32_t buffered_block; // 0xFFFFFFFF: none

    static InodeCache* alloc(e2fs_volume* volume);
    // Drops one reference; at zero frees every entry unwritten.
    static void free(InodeCache* cache);

    e2fs_icache_entry* handler(uint32_t inode);
    e2fs_code release(uint32_t inode);
    e2fs_code flush(uint32_t inode);
    int64_t add(uint32_t inode);
    // The inode's entry when cached, else null (no reference taken).
    e2fs_icache_entry* find(uint32_t inode) const;
    void touch(uint32_t inode);

    // Inode-table transfers through the cache's block buffer.
    e2fs_code load(uint32_t inode, uint8_t* out);
    e2fs_code store(uint32_t inode, const uint8_t* in);
    // A zeroed, dirty entry with fresh times for a new inode.
    e2fs_icache_entry* create(uint32_t inode);

private:
    int64_t index_of(uint32_t inode) const;
    void remove_slot(uint64_t index);
};

} // namespace VORN::E2fs

// The inode cache: one referenced entry per inode number.
#include <cstring>
#include "fslib/e2fs_alloc.h"
#include "fslib/e2fs_file.h"
#include "fslib/e2fs_group_desc.h"
#include "fslib/e2fs_inode_cache.h"
#include "fslib/e2fs_volume.h"

namespace VORN::E2fs {

using namespace ExtFS2;

// Holds inode records in memory, one counted entry for each inode number, and moves them to and
// from the inode tables through a buffer of one block. handler loads an entry or adds a reference,
// create starts a blank one, and touch marks it for writing. flush writes it and keeps it, while
// the last release writes it if dirty and drops it. load and store share the buffer, and
// buffered_block tells which block it holds.
InodeCache* InodeCache::alloc(e2fs_volume* v) {
    InodeCache* c = nullptr;
    if (e2fs_alloc(sizeof *c, &c)) return nullptr;
    std::memset(c, 0, sizeof *c);
    if (e2fs_alloc(v->block_size, &c->buffer)) {
        e2fs_free_mem(&c);
        return nullptr;
    }
    c->log = v->log;
    c->refcount = 1;
    c->inode_size = sb_inode_size(v);
    c->volume = v;
    // No block is buffered yet; the zero left by memset would pass for block 0.
    c->buffered_block = 0xFFFFFFFF;
    if (c->log) c->log->Print(16, 6, "InodeCache::alloc isize=%u", unsigned(c->inode_size));
    return c;
}

void InodeCache::free(InodeCache* c) {
    // Entries are freed with the last reference without being written, so dirty ones must be
    // flushed or released before.
    if (!c || --c->refcount > 0) return;
    for (uint64_t i = 0; i < c->count; ++i) e2fs_free_mem(&c->slots[i].entry);
    e2fs_free_mem(&c->slots);
    e2fs_free_mem(&c->buffer);
    e2fs_free_mem(&c);
}

// The index is good only until the next remove_slot, which moves slots.
int64_t InodeCache::index_of(uint32_t inode) const {
    for (uint64_t i = 0; i < count; ++i)
        if (slots[i].inode == inode) return int64_t(i);
    return -1;
}

e2fs_icache_entry* InodeCache::find(uint32_t inode) const {
    const int64_t i = index_of(inode);
    return i < 0 ? nullptr : slots[i].entry;
}

// Fills the gap with the last slot, so order is not kept: removing index 1 of 4 moves slot 3
// there.
void InodeCache::remove_slot(uint64_t index) {
    e2fs_free_mem(&slots[index].entry);
    slots[index] = slots[count - 1];
    --count;
}

// Appends a zeroed entry holding one reference for the caller. Growing moves only the slot array;
// entries are separate allocations, so pointers handed out earlier stay valid.
int64_t InodeCache::add(uint32_t inode) {
    if (count == capacity) {
        Slot* grown = nullptr;
        if (e2fs_alloc_array(count + 8, sizeof(Slot), &grown)) return -1;
        if (count) std::memcpy(grown, slots, count * sizeof(Slot));
        e2fs_free_mem(&slots);
        slots = grown;
        capacity = count + 8;
    }
    e2fs_icache_entry* e = nullptr;
    // The raw inode is stored in the same allocation as its entry, hence the added inode_size.
    if (e2fs_alloc(sizeof(e2fs_icache_entry) + inode_size, &e)) return -1;
    std::memset(e, 0, sizeof(e2fs_icache_entry) + inode_size);
    e->refcount = 1;
    slots[count] = {inode, e};
    return int64_t(count++);
}

// Returns the entry with a reference that the caller gives back through release.
e2fs_icache_entry* InodeCache::handler(uint32_t inode) {
    if (inode == 0 || inode > sb_inodes_count(volume)) {
        if (log) log->Print(2, 0, "assertion InodeCache::handler=%d out of limits", int(inode));
        return nullptr;
    }
    if (e2fs_icache_entry* e = find(inode)) {
        ++e->refcount;
        return e;
    }
    const int64_t i = add(inode);
    if (i < 0) return nullptr;
    e2fs_icache_entry* e = slots[i].entry;
    // The entry is added first so that load can fill it in place. On failure it must go, or a
    // later find would return the blank inode.
    if (load(inode, e->inode)) {
        remove_slot(uint64_t(i));
        return nullptr;
    }
    // Records whether the inode was live when it was loaded; release deletes only such inodes.
    e->had_links = ExtGet<uint16_t>(e->inode, EXT_I_LINKS_COUNT) != 0;
    return e;
}

e2fs_code InodeCache::flush(uint32_t inode) {
    e2fs_icache_entry* e = find(inode);
    if (!e) return E2FS_BAD_INODE_NUM;
    if (const e2fs_code rc = store(inode, e->inode)) return rc;
    // Reached only after a successful store, so a failed write leaves the entry dirty.
    e->dirty = 0;
    return 0;
}

void InodeCache::touch(uint32_t inode) {
    if (e2fs_icache_entry* e = find(inode)) e->dirty = 1;
}

// Drops one reference. Only the last one goes on to delete an unlinked inode, write a dirty entry
// and free the slot.
e2fs_code InodeCache::release(uint32_t inode) {
    const int64_t i = inode > sb_inodes_count(volume) ? -1 : index_of(inode);
    if (i < 0) {
        if (log) log->Print(2, 0, "assertion InodeCache::release ------ Bad Inode id=%u", inode);
        return E2FS_BAD_INODE_NUM;
    }
    e2fs_icache_entry* e = slots[i].entry;
    if (e->refcount > 1) {
        --e->refcount;
        return 0;
    }
    // Only an inode whose last link went while cached here is deleted: a
    // deleted inode read from disk may still name blocks now owned by others.
    if (e->had_links && ExtGet<uint16_t>(e->inode, EXT_I_LINKS_COUNT) == 0 && inode >= sb_first_ino(volume)) {
        const bool directory = (ExtGet<uint16_t>(e->inode, EXT_I_MODE) & 0xF000) == 0x4000;
        // Blocks are released before the inode number, and only if the inode refers to blocks at
        // all.
        if (e2fs_inode_uses_blocks(e->inode)) {
            (void)ext2fs_inode_trunc(volume, inode, e->inode, 0, nullptr);
            const uint32_t acl = ExtGet<uint32_t>(e->inode, EXT_I_FILE_ACL_LO);
            if (acl) ext2fs_block_alloc_stats(volume, acl, -1);
        }
        ext2fs_inode_alloc_stats2(volume, inode, -1, directory);
        // If the store below fails, the entry stays cached; clearing this keeps a repeated release
        // from deleting the inode twice.
        e->had_links = 0;
    }
    if (e->dirty) {
        if (const e2fs_code rc = store(inode, e->inode)) return rc;
    }
    remove_slot(uint64_t(i));
    return 0;
}

namespace {

// The inode-table block and the byte offset in it of an inode.
e2fs_code Locate(const e2fs_volume* v, uint32_t inode, uint64_t inodeSize, uint32_t* block, uint32_t* offset) {
    if (inode == 0 || inode > sb_inodes_count(v)) return E2FS_BAD_INODE_NUM;
    // Inode numbers start at 1, hence the subtraction. With 8192 inodes per group, 256-byte inodes
    // and 4096-byte blocks, inode 8220 is index 27 of group 1. That is byte 6912 of the table: its
    // second block, offset 2816.
    const uint32_t ipg = sb_inodes_per_group(v);
    const uint32_t group = (inode - 1) / ipg;
    if (group >= v->group_count) return E2FS_BAD_INODE_NUM;
    const uint32_t table = group_desc(v, group)->bg_inode_table;
    if (table == 0) return E2FS_MISSING_INODE_TABLE;
    const uint64_t byte = uint64_t((inode - 1) % ipg) * inodeSize;
    const uint64_t at = uint64_t(table) + byte / v->block_size;
    // A table past the volume is treated as missing rather than read.
    if (table < sb_first_data_block(v) || at >= sb_blocks_count(v)) return E2FS_MISSING_INODE_TABLE;
    *block = uint32_t(at);
    *offset = uint32_t(byte % v->block_size);
    return 0;
}

} // namespace

e2fs_code InodeCache::load(uint32_t inode, uint8_t* out) {
    if (!volume || volume->magic != E2FS_MAGIC_VOLUME) return E2FS_MAGIC_VOLUME;
    uint32_t block = 0, offset = 0;
    if (const e2fs_code rc = Locate(volume, inode, inode_size, &block, &offset)) return rc;
    // Neighbouring inodes share a block, so reading them in sequence costs one read per block.
    if (block != buffered_block) {
        if (const e2fs_code rc = io_read(volume->channel, block, 1, buffer)) return rc;
        buffered_block = block;
    }
    std::memcpy(out, buffer + offset, inode_size);
    return 0;
}

e2fs_code InodeCache::store(uint32_t inode, const uint8_t* in) {
    if (!volume || volume->magic != E2FS_MAGIC_VOLUME) return E2FS_MAGIC_VOLUME;
    if (!(volume->flags & E2FS_VOL_WRITABLE)) return E2FS_READ_ONLY;
    uint32_t block = 0, offset = 0;
    if (const e2fs_code rc = Locate(volume, inode, inode_size, &block, &offset)) return rc;
    // The whole block is written back, so it must first hold the neighbouring inodes; 16 of 256
    // bytes share a 4096-byte block.
    if (block != buffered_block) {
        if (const e2fs_code rc = io_read(volume->channel, block, 1, buffer)) return rc;
        buffered_block = block;
    }
    std::memcpy(buffer + offset, in, inode_size);
    if (const e2fs_code rc = io_write(volume->channel, block, 1, buffer)) return rc;
    e2fs_mark_changed(volume);
    return 0;
}

// Starts a blank inode without reading the disk. An entry already cached is reused and wiped,
// which its other holders see too.
e2fs_icache_entry* InodeCache::create(uint32_t inode) {
    e2fs_icache_entry* e = find(inode);
    if (e) {
        ++e->refcount;
    } else {
        const int64_t i = add(inode);
        if (i < 0) return nullptr;
        e = slots[i].entry;
    }
    e->dirty = 1;
    // The link count is still zero here, so the caller must set it before the last release, or the
    // inode is deleted as unlinked.
    e->had_links = 1;
    std::memset(e->inode, 0, inode_size);
    const uint32_t now = uint32_t(e2fs_now(volume->fixed_time));
    ExtPut<uint32_t>(e->inode, EXT_I_ATIME, now);
    ExtPut<uint32_t>(e->inode, EXT_I_CTIME, now);
    ExtPut<uint32_t>(e->inode, EXT_I_MTIME, now);
    // The creation time lies beyond the 128-byte base inode, so it is written only if the record
    // has room.
    if (inode_size >= EXT_I_CRTIME + 4) {
        ExtPut<uint16_t>(e->inode, EXT_I_EXTRA_ISIZE, 28);
        ExtPut<uint32_t>(e->inode, EXT_I_CRTIME, now);
    }
    return e;
}

} // namespace VORN::E2fs

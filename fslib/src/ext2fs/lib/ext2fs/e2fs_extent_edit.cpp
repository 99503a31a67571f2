// Extent handles: replacing, inserting and deleting entries, node splits and
// carrying a node's first block up into its parents.
#include <cstring>
#include "fslib/e2fs_alloc.h"
#include "fslib/e2fs_block_iterate.h"
#include "fslib/e2fs_extent_handle.h"

namespace VORN::E2fs {

using namespace ExtFS2;

namespace {

// Edits an extent tree at the current position of a handle. Insert opens a slot in the current
// node and lets replace encode the entry; delete closes a slot and climbs when a node runs empty;
// split makes room by moving entries to a new block and inserting an index entry above. Every edit
// changes the node buffer in the path and its entry counters together, then UpdatePath stores the
// node. Inserting or replacing does not adjust the parents' start blocks, so a caller that changes
// a node's first entry follows up with e2fs_extent_update_parents.
e2fs_extent_header* Header(const e2fs_extent_path* p) { return reinterpret_cast<e2fs_extent_header*>(p->buf); }
uint8_t* FirstEntry(const e2fs_extent_path* p) { return p->buf + EXT_EXTENT_HEADER_SIZE; }

e2fs_code CheckHandle(e2fs_extent_handle* h, bool write) {
    if (!h || h->magic != E2FS_MAGIC_EXTENT_HANDLE) return E2FS_MAGIC_EXTENT_HANDLE;
    if (write && !(h->volume->flags & E2FS_VOL_WRITABLE)) return E2FS_READ_ONLY;
    if (!h->path || !h->path[h->level].curr) return E2FS_NO_CURRENT_NODE;
    return 0;
}

// Makes the current node durable: the root through the inode entry, a
// lower node by writing its block.
e2fs_code UpdatePath(e2fs_extent_handle* h) {
    if (h->level == 0) {
        h->inode->dirty = 1;
        return 0;
    }
    // A node does not record its own block number; it comes from the parent's current entry, which
    // must therefore still be the one the node was loaded through.
    e2fs_extent_index ix;
    std::memcpy(&ix, h->path[h->level - 1].curr, sizeof ix);
    const uint64_t block = uint64_t(ix.ei_leaf) | uint64_t(ix.ei_leaf_hi) << 32;
    return io_write(h->volume->channel, block, 1, h->path[h->level].buf);
}

// The current logical block and height of a handle, zeros without a position.
void NotePosition(e2fs_extent_handle* h, int* height, uint64_t* lblk) {
    *height = 0;
    *lblk = 0;
    e2fs_extent extent;
    if (h->path && h->path[h->level].curr && e2fs_extent_move(h, EXT2_EXTENT_THIS, &extent) == 0) {
        *height = h->max_depth - h->level;
        *lblk = extent.e_lblk;
    }
}

} // namespace

// Overwrites the current entry, as a leaf extent at the deepest level and as an index entry above
// it. An index entry has no room for a length, so e_len is dropped there. A length out of range
// returns before the node is touched.
e2fs_code e2fs_extent_replace(e2fs_extent_handle* h, int, const e2fs_extent* extent) {
    if (const e2fs_code rc = CheckHandle(h, true)) return rc;
    e2fs_extent_path* p = &h->path[h->level];
    if (h->level == h->max_depth) {
        e2fs_extent_leaf ex;
        ex.ee_block = uint32_t(extent->e_lblk);
        ex.ee_start = uint32_t(extent->e_pblk);
        ex.ee_start_hi = uint16_t(extent->e_pblk >> 32);
        if (extent->e_flags & E2FS_EXTENT_FLAGS_UNINIT) {
            if (extent->e_len > E2FS_EXTENT_UNINIT_MAX_LEN) return E2FS_EXTENT_INVALID_LENGTH;
            // The unwritten state is encoded in the length itself: 5 unwritten blocks are stored
            // as E2FS_EXTENT_INIT_MAX_LEN + 5.
            ex.ee_len = uint16_t(extent->e_len + E2FS_EXTENT_INIT_MAX_LEN);
        } else {
            if (extent->e_len > E2FS_EXTENT_INIT_MAX_LEN) return E2FS_EXTENT_INVALID_LENGTH;
            ex.ee_len = uint16_t(extent->e_len);
        }
        std::memcpy(p->curr, &ex, sizeof ex);
    } else {
        e2fs_extent_index ix;
        ix.ei_leaf = uint32_t(extent->e_pblk);
        ix.ei_leaf_hi = uint16_t(extent->e_pblk >> 32);
        ix.ei_block = uint32_t(extent->e_lblk);
        ix.ei_unused = 0;
        std::memcpy(p->curr, &ix, sizeof ix);
    }
    return UpdatePath(h);
}

// Puts the new entry before the current one, or after it with E2FS_EXTENT_INSERT_AFTER, and makes
// it current. With 3 entries and the second current (left 1), a plain insert shifts 2 entries up
// and ends with 4 entries and left 2; an insert after shifts 1 and ends with left 1.
e2fs_code e2fs_extent_insert(e2fs_extent_handle* h, int flags, const e2fs_extent* extent) {
    if (!h || h->magic != E2FS_MAGIC_EXTENT_HANDLE) return E2FS_MAGIC_EXTENT_HANDLE;
    if (!(h->volume->flags & E2FS_VOL_WRITABLE)) return E2FS_READ_ONLY;
    if (!h->path) return E2FS_NO_CURRENT_NODE;
    e2fs_extent_path* p = &h->path[h->level];
    if (p->entries >= p->max_entries) {
        if (flags & E2FS_EXTENT_INSERT_NOSPLIT) return E2FS_CANT_INSERT_EXTENT;
        if (const e2fs_code rc = e2fs_extent_split(h)) return rc;
        // The split may have replaced the path array and moved the handle to another level, so the
        // old pointer is stale.
        p = &h->path[h->level];
    }
    uint8_t* at;
    if (p->curr) {
        at = p->curr;
        if (flags & E2FS_EXTENT_INSERT_AFTER) {
            at += EXT_EXTENT_ENTRY_SIZE;
            --p->left;
        }
    } else {
        at = FirstEntry(p);
        // In an empty node this gives -1, which skips the shift below and becomes 0 once the entry
        // is counted.
        p->left = p->entries - 1;
    }
    p->curr = at;
    if (p->left >= 0) std::memmove(at + EXT_EXTENT_ENTRY_SIZE, at, uint64_t(p->left + 1) * EXT_EXTENT_ENTRY_SIZE);
    ++p->left;
    ++p->entries;
    Header(p)->eh_entries = uint16_t(p->entries);
    // If the entry cannot be stored, the slot just opened is taken out again, so the node does not
    // keep a stale duplicate.
    if (const e2fs_code rc = e2fs_extent_replace(h, 0, extent)) {
        (void)e2fs_extent_delete(h, 0);
        return rc;
    }
    return 0;
}

// Removes the current entry; its successor becomes current, or its predecessor when it was the
// last. An emptied node is kept with E2FS_EXTENT_DELETE_KEEP_EMPTY; otherwise its index entry is
// deleted from the parent in the same way, which can climb up to the root.
e2fs_code e2fs_extent_delete(e2fs_extent_handle* h, int flags) {
    if (const e2fs_code rc = CheckHandle(h, true)) return rc;
    e2fs_extent_path* p = &h->path[h->level];
    if (p->left > 0) {
        std::memmove(p->curr, p->curr + EXT_EXTENT_ENTRY_SIZE, uint64_t(p->left) * EXT_EXTENT_ENTRY_SIZE);
        --p->left;
    } else if (p->curr > FirstEntry(p)) {
        p->curr -= EXT_EXTENT_ENTRY_SIZE;
    }
    if (--p->entries <= 0) {
        p->entries = 0;
        p->curr = nullptr;
        p->left = 0;
    }
    Header(p)->eh_entries = uint16_t(p->entries);
    if (p->entries > 0) return UpdatePath(h);
    if (flags & E2FS_EXTENT_DELETE_KEEP_EMPTY) return UpdatePath(h);
    if (h->level == 0) {
        // An empty root becomes a leaf root of depth 0. Level 0 is skipped because its buffer lies
        // inside the cached inode and is not the path's to free.
        for (int32_t l = 1; l <= h->max_depth; ++l) e2fs_free_mem(&h->path[l].buf);
        h->max_depth = 0;
        Header(p)->eh_depth = 0;
        h->inode->dirty = 1;
        return 0;
    }
    e2fs_extent parent;
    // Moving up reports the index entry of the emptied node, so parent.e_pblk is that node's own
    // block; it has to be read before the entry is deleted.
    if (const e2fs_code rc = e2fs_extent_move(h, EXT2_EXTENT_UP, &parent)) return rc;
    e2fs_code rc = e2fs_extent_delete(h, flags);
    (void)e2fs_iblk_sub(h->volume, h->inode->inode, 1);
    const e2fs_code written = h->volume->icache->flush(h->ino);
    if (!rc) rc = written;
    ext2fs_block_alloc_stats(h->volume, uint32_t(parent.e_pblk), -1);
    return rc;
}

// Splits the current node. A lower node keeps its first half and hands the rest to a new sibling:
// of 5 entries, 3 stay and 2 move. The root cannot have a sibling, so all its entries move into a
// new child and the tree becomes one level deeper.
e2fs_code e2fs_extent_split(e2fs_extent_handle* h) {
    if (const e2fs_code rc = CheckHandle(h, true)) return rc;
    e2fs_volume* v = h->volume;
    int height = 0;
    uint64_t lblk = 0;
    // The position is kept as a height above the leaves, because levels counted from the root
    // shift when the root is split while heights do not.
    NotePosition(h, &height, &lblk);
    uint64_t goal = 0;
    // A full parent is split first, so that the index entry inserted into it below finds room. The
    // recursion leaves the handle at the parent's height, hence the seek back.
    if (h->level > 0 && h->path[h->level - 1].entries >= h->path[h->level - 1].max_entries) {
        e2fs_extent up;
        if (const e2fs_code rc = e2fs_extent_move(h, EXT2_EXTENT_UP, &up)) return rc;
        goal = up.e_pblk;
        if (const e2fs_code rc = e2fs_extent_split(h)) return rc;
        if (const e2fs_code rc = e2fs_extent_seek(h, height, lblk)) return rc;
    }
    e2fs_extent_path* p = &h->path[h->level];
    if (!p->curr) return E2FS_NO_CURRENT_NODE;
    const bool root = h->level == 0;
    const int32_t move = root ? p->entries : p->entries / 2;
    if (move <= 0) return E2FS_CANT_SPLIT_EXTENT;
    if (root && h->max_depth + 1 > int32_t(E2FS_EXTENT_MAX_DEPTH)) return E2FS_CANT_SPLIT_EXTENT;
    e2fs_extent_path* newPath = nullptr;
    if (root) {
        // One element for each of the max_depth + 1 old levels and one for the new level.
        if (e2fs_alloc_array(uint64_t(h->max_depth) + 2, sizeof(e2fs_extent_path), &newPath)) return E2FS_NO_MEMORY;
        std::memset(newPath, 0, (uint64_t(h->max_depth) + 2) * sizeof(e2fs_extent_path));
    }
    uint8_t* block = nullptr;
    if (e2fs_alloc(v->block_size, &block)) {
        e2fs_free_mem(&newPath);
        return E2FS_POSIX_ENOMEM;
    }
    if (!goal) {
        uint32_t group = (h->ino - 1) / sb_inodes_per_group(v);
        const uint32_t logFlex = sb_get<uint8_t>(v, EXT_SB_LOG_GROUPS_PER_FLEX);
        // With flexible groups the goal goes to the first group of the inode's set: for logFlex 4,
        // group 21 becomes 16.
        if ((sb_incompat(v) & EXT_INCOMPAT_FLEX_BG) && logFlex && logFlex < 32) group &= ~((1u << logFlex) - 1);
        goal = e2fs_group_first_block(v, group);
    }
    uint32_t newBlock = 0;
    e2fs_code rc = e2fs_alloc_block(v, uint32_t(goal), block, &newBlock);
    if (rc) {
        e2fs_free_mem(&block);
        e2fs_free_mem(&newPath);
        return rc;
    }
    // The copied header keeps the magic and depth, which stay right since the moved entries keep
    // their height. Only the count and the capacity change; a 4096-byte block holds (4096 - 12) /
    // 12 = 340 entries.
    e2fs_extent_header eh = *Header(p);
    eh.eh_entries = uint16_t(move);
    eh.eh_max = uint16_t((v->block_size - EXT_EXTENT_HEADER_SIZE) / EXT_EXTENT_ENTRY_SIZE);
    std::memcpy(block, &eh, sizeof eh);
    const uint8_t* from = FirstEntry(p) + uint64_t(p->entries - move) * EXT_EXTENT_ENTRY_SIZE;
    std::memcpy(block + EXT_EXTENT_HEADER_SIZE, from, uint64_t(move) * EXT_EXTENT_ENTRY_SIZE);
    // Read as a leaf entry even for an index node: both layouts begin with the logical block, the
    // only field used from it.
    e2fs_extent_leaf firstMoved;
    std::memcpy(&firstMoved, from, sizeof firstMoved);
    // The new node is written before an index entry refers to it.
    if ((rc = io_write(v->channel, newBlock, 1, block))) {
        e2fs_free_mem(&block);
        e2fs_free_mem(&newPath);
        return rc;
    }
    if (root) {
        // The root keeps one index entry to a new node holding all it had.
        newPath[0] = h->path[0];
        // The new child takes over the root's cursor, at the same offset in its own buffer, and
        // the path now owns that buffer. The older levels move down one place with theirs, so only
        // the array is freed below.
        newPath[1] = h->path[0];
        newPath[1].buf = block;
        if (h->path[0].curr) newPath[1].curr = block + (h->path[0].curr - h->path[0].buf);
        newPath[1].max_entries = eh.eh_max;
        for (int32_t l = 1; l <= h->max_depth; ++l) newPath[l + 1] = h->path[l];
        e2fs_free_mem(&h->path);
        h->path = newPath;
        ++h->max_depth;
        e2fs_extent_path* r = &h->path[0];
        e2fs_extent_header* rh = Header(r);
        rh->eh_entries = 1;
        rh->eh_depth = uint16_t(h->max_depth);
        e2fs_extent_index ix{uint32_t(firstMoved.ee_block), newBlock, 0, 0};
        std::memset(FirstEntry(r), 0, EXT_I_BLOCK_SIZE - EXT_EXTENT_HEADER_SIZE);
        std::memcpy(FirstEntry(r), &ix, sizeof ix);
        r->entries = 1;
        r->left = 0;
        r->curr = FirstEntry(r);
        r->visit_num = 0;
        h->inode->dirty = 1;
    } else {
        e2fs_free_mem(&block);
        p->entries -= move;
        Header(p)->eh_entries = uint16_t(p->entries);
        // A cursor that stood in the moved half is pulled back to the last remaining entry, so
        // that left stays within the node; the seek at the end finds the noted block again.
        if (p->curr >= FirstEntry(p) + uint64_t(p->entries) * EXT_EXTENT_ENTRY_SIZE) {
            p->curr = FirstEntry(p) + uint64_t(p->entries - 1) * EXT_EXTENT_ENTRY_SIZE;
        }
        p->left = p->entries - 1 - int32_t((p->curr - FirstEntry(p)) / EXT_EXTENT_ENTRY_SIZE);
        if ((rc = UpdatePath(h))) return rc;
        e2fs_extent up;
        if ((rc = e2fs_extent_move(h, EXT2_EXTENT_UP, &up))) return rc;
        const e2fs_extent index{newBlock, firstMoved.ee_block, 0, 0};
        if ((rc = e2fs_extent_insert(h, E2FS_EXTENT_INSERT_AFTER, &index))) return rc;
    }
    rc = e2fs_extent_seek(h, height, lblk);
    (void)e2fs_iblk_add(v, h->inode->inode, 1);
    const e2fs_code written = v->icache->flush(h->ino);
    return rc ? rc : written;
}

// Carries the start of the current entry up into the index entries above, as long as the entry is
// the first of its node. If a leaf now starts at 95 under an index entry of 100, that entry
// becomes 95 and the climb goes on until a parent already agrees. The handle then returns to its
// former height.
e2fs_code e2fs_extent_update_parents(e2fs_extent_handle* h) {
    if (const e2fs_code rc = CheckHandle(h, true)) return rc;
    e2fs_extent extent;
    if (const e2fs_code rc = e2fs_extent_move(h, EXT2_EXTENT_THIS, &extent)) return rc;
    const uint64_t start = extent.e_lblk;
    const int height = h->max_depth - h->level;
    e2fs_extent_path* p = &h->path[h->level];
    while (h->level > 0 && p->left == p->entries - 1) {
        if (const e2fs_code rc = e2fs_extent_move(h, EXT2_EXTENT_UP, &extent)) return rc;
        if (extent.e_lblk == start) break;
        p = &h->path[h->level];
        extent.e_len += uint32_t(extent.e_lblk - start);
        extent.e_lblk = start;
        if (const e2fs_code rc = e2fs_extent_replace(h, 0, &extent)) return rc;
    }
    return e2fs_extent_seek(h, height, start);
}

} // namespace VORN::E2fs

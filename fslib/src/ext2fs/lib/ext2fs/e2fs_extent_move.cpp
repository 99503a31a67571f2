// Extent handles: open, close, moves, seeks and the header check.
#include <cstring>
#include "fslib/e2fs_extent_handle.h"

namespace VORN::E2fs {

using namespace ExtFS2;

namespace {

// Opens extent handles and moves them through the tree. A handle holds one path element per level,
// with the node's buffer, the current entry, the number of entries left after it and a visit mark;
// level 0 works directly on the block area of the cached inode. Down loads and checks a child
// node, e2fs_extent_move turns each request into single steps and reports the entry reached, and
// e2fs_extent_seek is built from those moves. A handle starts without a current entry and must be
// closed to release its inode and buffers.
e2fs_extent_header* Header(const e2fs_extent_path* p) { return reinterpret_cast<e2fs_extent_header*>(p->buf); }
uint8_t* FirstEntry(const e2fs_extent_path* p) { return p->buf + EXT_EXTENT_HEADER_SIZE; }
uint8_t* LastEntry(const e2fs_extent_path* p) {
    return p->entries > 0 ? FirstEntry(p) + (p->entries - 1) * EXT_EXTENT_ENTRY_SIZE : nullptr;
}

// Physical blocks are 48 bits wide, stored as a low 32-bit and a high 16-bit part.
uint64_t IndexBlock(const e2fs_extent_index* ix) { return uint64_t(ix->ei_leaf) | uint64_t(ix->ei_leaf_hi) << 32; }

// The extent reported for the current entry of the current level.
void Report(const e2fs_extent_handle* h, e2fs_extent* out) {
    const e2fs_extent_path* p = &h->path[h->level];
    if (!out) return;
    std::memset(out, 0, sizeof *out);
    if (h->level == h->max_depth) {
        e2fs_extent_leaf ex;
        std::memcpy(&ex, p->curr, sizeof ex);
        out->e_pblk = uint64_t(ex.ee_start) | uint64_t(ex.ee_start_hi) << 32;
        out->e_lblk = ex.ee_block;
        out->e_len = ex.ee_len;
        out->e_flags = E2FS_EXTENT_FLAGS_LEAF;
        // Reverses the length encoding of unwritten extents: a stored E2FS_EXTENT_INIT_MAX_LEN + 5
        // is 5 unwritten blocks, while exactly E2FS_EXTENT_INIT_MAX_LEN is still a written extent.
        if (out->e_len > E2FS_EXTENT_INIT_MAX_LEN) {
            out->e_len -= E2FS_EXTENT_INIT_MAX_LEN;
            out->e_flags |= E2FS_EXTENT_FLAGS_UNINIT;
        }
    } else {
        e2fs_extent_index ix;
        std::memcpy(&ix, p->curr, sizeof ix);
        out->e_pblk = IndexBlock(&ix);
        out->e_lblk = ix.ei_block;
        // An index entry stores no length, so it is taken to reach the start of the next entry, or
        // the end of the node's range for the last one. Entries at 0 and 100 in a node ending at
        // 250 report lengths 100 and 150.
        uint64_t end = p->end_blk;
        if (p->left > 0) {
            e2fs_extent_index next;
            std::memcpy(&next, p->curr + EXT_EXTENT_ENTRY_SIZE, sizeof next);
            end = next.ei_block;
        }
        out->e_len = uint32_t(end - out->e_lblk);
    }
    if (p->visit_num) out->e_flags |= E2FS_EXTENT_FLAGS_SECOND_VISIT;
}

// One level down from the current index entry.
e2fs_code Down(e2fs_extent_handle* h, bool last) {
    e2fs_extent_path* p = &h->path[h->level];
    if (!p->curr || h->level >= h->max_depth) return E2FS_EXTENT_NO_DOWN;
    e2fs_extent_index ix;
    std::memcpy(&ix, p->curr, sizeof ix);
    const uint64_t block = IndexBlock(&ix);
    e2fs_volume* v = h->volume;
    // A child outside the volume, or one already on the path, is damage.
    if (block < sb_first_data_block(v) || block >= sb_blocks_count(v)) return E2FS_EXTENT_HEADER_BAD;
    // The current entry of level l - 1 names the block loaded at level l, so this compares the
    // child with the nodes above it.
    for (int32_t l = 1; l <= h->level; ++l) {
        const e2fs_extent_path* up = &h->path[l - 1];
        e2fs_extent_index above;
        std::memcpy(&above, up->curr, sizeof above);
        if (IndexBlock(&above) == block) return E2FS_EXTENT_HEADER_BAD;
    }
    // A valid tree has fewer nodes than the volume has blocks: a walk that
    // reads more is going round shared nodes of a damaged tree.
    if (++h->reads > sb_blocks_count(v)) return E2FS_EXTENT_HEADER_BAD;
    e2fs_extent_path* child = &h->path[h->level + 1];
    // The buffer is allocated once per level and reused, so going down again overwrites the node
    // held there before.
    if (!child->buf && e2fs_alloc(v->block_size, &child->buf)) return E2FS_NO_MEMORY;
    if (const e2fs_code rc = io_read(v->channel, block, 1, child->buf)) return rc;
    const e2fs_extent_header* eh = Header(child);
    // The depth must drop by one per level: under a root of depth 2 come nodes of depth 1, then
    // leaves of depth 0.
    if (e2fs_extent_check_header(eh, v->block_size) ||
        eh->eh_depth != uint16_t(h->max_depth - (h->level + 1)))
        return E2FS_EXTENT_HEADER_BAD;
    child->entries = eh->eh_entries;
    child->max_entries = eh->eh_max;
    if (p->left > 0) {
        e2fs_extent_index next;
        std::memcpy(&next, p->curr + EXT_EXTENT_ENTRY_SIZE, sizeof next);
        child->end_blk = next.ei_block;
    } else {
        child->end_blk = p->end_blk;
    }
    // The level changes only after the child has passed its checks, so a failed descent leaves the
    // handle on the parent.
    ++h->level;
    if (child->entries == 0) {
        child->curr = nullptr;
        child->left = 0;
        child->visit_num = 0;
    } else if (!last) {
        child->curr = FirstEntry(child);
        child->left = child->entries - 1;
        child->visit_num = 0;
    } else {
        child->curr = LastEntry(child);
        child->left = 0;
        // When a node is entered from its end, its last index entry is marked as visited, so that
        // a backward walk goes down into it before stepping to the entry in front.
        child->visit_num = h->level < h->max_depth ? 1 : 0;
    }
    return 0;
}

// Without a current entry the node counts as standing before its first one, with left equal to the
// number of entries; the first step then selects entry 0.
e2fs_code SibNext(e2fs_extent_path* p) {
    if (p->left <= 0) return E2FS_EXTENT_NO_NEXT;
    p->curr = p->curr ? p->curr + EXT_EXTENT_ENTRY_SIZE : FirstEntry(p);
    --p->left;
    p->visit_num = 0;
    return 0;
}

} // namespace

e2fs_code e2fs_extent_check_header(const void* header, uint32_t size) {
    e2fs_extent_header eh;
    std::memcpy(&eh, header, sizeof eh);
    if (eh.eh_magic != EXT_EXTENT_MAGIC || eh.eh_entries > eh.eh_max) return E2FS_EXTENT_HEADER_BAD;
    // Capacity must match the node's size, with up to two entries of slack: a 60-byte root allows
    // 2 to 4 entries, a 4096-byte block 338 to 340.
    const int64_t most = (int64_t(size) - 12) / 12;
    if (eh.eh_max > most || eh.eh_max < most - 2) return E2FS_EXTENT_HEADER_BAD;
    return 0;
}

// Opens a handle on the inode's extent tree. An inode whose block area is all zeros is turned into
// an extent inode with an empty root of 4 slots; any other inode must already carry the extents
// flag.
e2fs_code e2fs_extent_open(e2fs_volume* v, uint32_t ino, e2fs_extent_handle** out) {
    if (!v || v->magic != E2FS_MAGIC_VOLUME) return E2FS_MAGIC_VOLUME;
    if (ino == 0 || ino > sb_inodes_count(v)) return E2FS_BAD_INODE_NUM;
    e2fs_extent_handle* h = nullptr;
    if (e2fs_alloc(sizeof *h, &h)) return E2FS_NO_MEMORY;
    // Zeroed so that e2fs_extent_close can be called on a handle that is only partly set up.
    std::memset(h, 0, sizeof *h);
    h->magic = E2FS_MAGIC_EXTENT_HANDLE;
    h->volume = v;
    h->ino = ino;
    h->type = EXT_EXTENT_MAGIC;
    h->inode = v->icache->handler(ino);
    if (!h->inode) {
        e2fs_extent_close(h);
        return E2FS_BAD_INODE_NUM;
    }
    uint8_t* iblock = h->inode->inode + EXT_I_BLOCK;
    static const uint8_t zeros[EXT_I_BLOCK_SIZE] = {};
    if (std::memcmp(iblock, zeros, EXT_I_BLOCK_SIZE) == 0) {
        const e2fs_extent_header eh{EXT_EXTENT_MAGIC, 0, 4, 0, 0};
        std::memcpy(iblock, &eh, sizeof eh);
        ExtPut<uint32_t>(h->inode->inode, EXT_I_FLAGS, ExtGet<uint32_t>(h->inode->inode, EXT_I_FLAGS) | EXT_EXTENTS_FL);
        h->inode->dirty = 1;
    } else if (!(ExtGet<uint32_t>(h->inode->inode, EXT_I_FLAGS) & EXT_EXTENTS_FL)) {
        e2fs_extent_close(h);
        return E2FS_INODE_NOT_EXTENT;
    }
    e2fs_extent_header eh;
    std::memcpy(&eh, iblock, sizeof eh);
    // The path is sized from the on-disk depth: a deeper tree is damage.
    if (e2fs_extent_check_header(iblock, EXT_I_BLOCK_SIZE) || eh.eh_depth > E2FS_EXTENT_MAX_DEPTH) {
        e2fs_extent_close(h);
        return E2FS_EXTENT_HEADER_BAD;
    }
    h->max_depth = eh.eh_depth;
    if (e2fs_alloc_array(uint64_t(h->max_depth) + 1, sizeof(e2fs_extent_path), &h->path)) {
        e2fs_extent_close(h);
        return E2FS_NO_MEMORY;
    }
    std::memset(h->path, 0, (uint64_t(h->max_depth) + 1) * sizeof(e2fs_extent_path));
    e2fs_extent_path* root = &h->path[0];
    // The root buffer is the inode's own memory: edits to it change the cached inode, and it must
    // not be freed with the other levels.
    root->buf = iblock;
    root->entries = eh.eh_entries;
    root->max_entries = eh.eh_max;
    root->left = root->entries;
    root->curr = nullptr;
    const uint64_t size =
        uint64_t(ExtGet<uint32_t>(h->inode->inode, EXT_I_SIZE_LO)) | uint64_t(ExtGet<uint32_t>(h->inode->inode, EXT_I_SIZE_HIGH)) << 32;
    // The end of the file in blocks, rounded up: 10000 bytes in 4096-byte blocks give 2 + 1 = 3.
    // It bounds the last index entry at each level.
    root->end_blk = size / v->block_size + (size % v->block_size ? 1 : 0);
    // Marked as visited so that the first forward move selects entry 0; with 0 here an index root
    // would try to go down without a current entry.
    root->visit_num = 1;
    h->level = 0;
    *out = h;
    return 0;
}

// Returns the inode to the cache and frees the levels below the root. A null handle is accepted.
void e2fs_extent_close(e2fs_extent_handle* h) {
    if (!h) return;
    if (h->inode) (void)h->volume->icache->release(h->ino);
    if (h->path) {
        for (int32_t l = 1; l <= h->max_depth; ++l) e2fs_free_mem(&h->path[l].buf);
        e2fs_free_mem(&h->path);
    }
    h->magic = 0;
    e2fs_free_mem(&h);
}

// Performs one move and reports the entry reached; out may be null. Forward and backward requests
// are translated into a sibling, up or down step, and the leaf variants repeat this until the
// deepest level is reached. A move that fails can leave the handle elsewhere: a leaf move that
// finds nothing further has climbed to the root.
e2fs_code e2fs_extent_move(e2fs_extent_handle* h, int op, e2fs_extent* out) {
    if (!h || h->magic != E2FS_MAGIC_EXTENT_HANDLE) return E2FS_MAGIC_EXTENT_HANDLE;
    if (!h->path) return E2FS_NO_CURRENT_NODE;
    const int orig = op & 0xF;
    for (;;) {
        op = orig;
        e2fs_extent_path* p = &h->path[h->level];
        const bool index = h->level < h->max_depth;
        if (op == EXT2_EXTENT_FORWARD || op == EXT2_EXTENT_LEAF_NEXT) {
            // A forward walk meets an index entry twice, before its children and again on the way
            // back up. The mark tells the two apart: 0 leads down, 1 leads on to the next sibling.
            if (index && p->visit_num == 0) {
                p->visit_num = 1;
                op = EXT2_EXTENT_DOWN;
            } else if (p->left > 0) {
                op = EXT2_EXTENT_SIB_NEXT;
            } else if (h->level > 0) {
                op = EXT2_EXTENT_UP;
            } else {
                return E2FS_EXTENT_NO_NEXT;
            }
        } else if (op == EXT2_EXTENT_BACKWARD || op == EXT2_EXTENT_LEAF_PREV) {
            if (index && p->visit_num > 0) op = EXT2_EXTENT_DOWN_LAST;
            else if (p->curr && p->left < p->entries - 1) op = EXT2_EXTENT_SIB_PREV;
            else if (h->level > 0) op = EXT2_EXTENT_UP;
            else return E2FS_EXTENT_NO_PREV;
        }
        e2fs_code rc = 0;
        switch (op) {
        case EXT2_EXTENT_THIS:
            break;
        case EXT2_EXTENT_TOP:
            h->level = 0;
            // The node count that stops endless walks starts again with each walk from the top.
            h->reads = 0;
            p = &h->path[0];
            [[fallthrough]];
        case EXT2_EXTENT_SIB_FIRST:
            p->left = p->entries;
            p->curr = nullptr;
            rc = SibNext(p);
            break;
        case EXT2_EXTENT_SIB_NEXT:
            rc = SibNext(p);
            break;
        case EXT2_EXTENT_SIB_LAST:
            p->curr = LastEntry(p);
            p->left = 0;
            p->visit_num = 0;
            break;
        case EXT2_EXTENT_END_LEAF:
            h->reads = 0;
            // Follows the last entry of each level downwards from the current level, not from the
            // root. Down selects the first entry, which the next round replaces with the last.
            for (;;) {
                p = &h->path[h->level];
                p->curr = LastEntry(p);
                p->left = 0;
                p->visit_num = 0;
                if (h->level >= h->max_depth || !p->curr) break;
                if ((rc = Down(h, false))) break;
            }
            break;
        case EXT2_EXTENT_SIB_PREV:
            if (!p->curr || p->left + 1 >= p->entries) {
                rc = E2FS_EXTENT_NO_PREV;
                break;
            }
            p->curr -= EXT_EXTENT_ENTRY_SIZE;
            ++p->left;
            // Walking backwards, the children of this entry are still to come, so it is marked for
            // going down.
            if (index) p->visit_num = 1;
            break;
        case EXT2_EXTENT_UP:
            if (h->level <= 0) {
                rc = E2FS_EXTENT_NO_UP;
                break;
            }
            --h->level;
            // Coming up in a backward walk means the children are done; clearing the mark makes
            // the next step go to the previous sibling instead of down again.
            if (orig == EXT2_EXTENT_BACKWARD || orig == EXT2_EXTENT_LEAF_PREV) h->path[h->level].visit_num = 0;
            break;
        case EXT2_EXTENT_DOWN:
            rc = Down(h, false);
            break;
        case EXT2_EXTENT_DOWN_LAST:
            rc = Down(h, true);
            break;
        default:
            rc = E2FS_OP_NOT_SUPPORTED;
        }
        if (rc) return rc;
        // Reached for an empty node, where there is no entry to report.
        if (!h->path[h->level].curr) return E2FS_NO_CURRENT_NODE;
        if ((orig == EXT2_EXTENT_LEAF_NEXT || orig == EXT2_EXTENT_LEAF_PREV) && h->level != h->max_depth) continue;
        Report(h, out);
        return 0;
    }
}

// Finds the entry covering a block at a given height, where 0 is the leaf level. Among index
// entries at 0, 100 and 200, block 150 passes 100, overshoots at 200, steps back and goes down
// from 100.
e2fs_code e2fs_extent_seek(e2fs_extent_handle* h, int leafLevel, uint64_t block) {
    if (!h || h->magic != E2FS_MAGIC_EXTENT_HANDLE) return E2FS_MAGIC_EXTENT_HANDLE;
    e2fs_extent extent;
    e2fs_code rc = e2fs_extent_move(h, EXT2_EXTENT_TOP, &extent);
    // An empty tree has no first entry, which to the caller simply means the block is not mapped.
    if (rc) return rc == E2FS_EXTENT_NO_NEXT ? E2FS_EXTENT_NOT_FOUND : rc;
    if (leafLevel < 0 || leafLevel > h->max_depth) return E2FS_OP_NOT_SUPPORTED;
    for (;;) {
        if (h->max_depth - h->level == leafLevel) {
            if (block >= extent.e_lblk && block < extent.e_lblk + extent.e_len) return 0;
            // The block lies in a gap. With extents 10-14 and 20-24, block 17 leaves the handle on
            // 10-14, and block 5 also stays there as nothing precedes it. Callers use this
            // position to insert.
            if (block < extent.e_lblk) {
                (void)e2fs_extent_move(h, EXT2_EXTENT_SIB_PREV, &extent);
                return E2FS_EXTENT_NOT_FOUND;
            }
            rc = e2fs_extent_move(h, EXT2_EXTENT_SIB_NEXT, &extent);
            // Past the last extent of the node the handle remains on that extent.
            if (rc == E2FS_EXTENT_NO_NEXT) return E2FS_EXTENT_NOT_FOUND;
            if (rc) return rc;
            continue;
        }
        rc = e2fs_extent_move(h, EXT2_EXTENT_SIB_NEXT, &extent);
        // Without a next sibling the last entry is the one to go down from.
        if (rc && rc != E2FS_EXTENT_NO_NEXT) return rc;
        if (!rc && block > extent.e_lblk) continue;
        if (!rc && block < extent.e_lblk) {
            if ((rc = e2fs_extent_move(h, EXT2_EXTENT_SIB_PREV, &extent))) return rc;
        }
        if ((rc = e2fs_extent_move(h, EXT2_EXTENT_DOWN, &extent))) return rc;
    }
}

e2fs_code e2fs_extent_goto(e2fs_extent_handle* h, uint64_t block) { return e2fs_extent_seek(h, 0, block); }

e2fs_code e2fs_extent_info_get(e2fs_extent_handle* h, e2fs_extent_info* out) {
    if (!h || h->magic != E2FS_MAGIC_EXTENT_HANDLE) return E2FS_MAGIC_EXTENT_HANDLE;
    std::memset(out, 0, sizeof *out);
    const e2fs_extent_path* p = h->path ? &h->path[h->level] : nullptr;
    if (p) {
        // An index of 0 can mean the first entry or no current entry.
        out->curr_entry = p->curr ? int32_t((p->curr - FirstEntry(p)) / EXT_EXTENT_ENTRY_SIZE) : 0;
        out->num_entries = p->entries;
        out->max_entries = p->max_entries;
        // Free space in the current node: a root with 1 of 4 entries used has 3 * 12 = 36 bytes
        // left.
        out->bytes_avail = (p->max_entries - p->entries) * int32_t(EXT_EXTENT_ENTRY_SIZE);
    }
    out->curr_level = h->level;
    out->max_depth = h->max_depth;
    // Limits of the on-disk format: logical blocks have 32 bits, physical blocks 48.
    out->max_lblk = 0xFFFFFFFF;
    out->max_pblk = 0xFFFFFFFFFFFFull;
    out->max_len = E2FS_EXTENT_INIT_MAX_LEN;
    out->max_uninit_len = E2FS_EXTENT_UNINIT_MAX_LEN;
    return 0;
}

} // namespace VORN::E2fs

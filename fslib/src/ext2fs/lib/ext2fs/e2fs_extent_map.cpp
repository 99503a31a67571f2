// Mapping one logical block in an extent tree, merging into neighbours.
#include "fslib/e2fs_extent_handle.h"

namespace VORN::E2fs {

namespace {

// Maps, remaps or unmaps a single logical block through the handle's own operations. The block is
// looked up and the extents on both sides are read; then the change is made by growing a
// neighbour, inserting a one-block extent, or shortening or cutting the extent that holds the
// block. The handle's position is noted first and sought again at the end, whatever the outcome.
bool Uninit(const e2fs_extent& e) { return e.e_flags & E2FS_EXTENT_FLAGS_UNINIT; }

} // namespace

// A physical block of 0 means unmap, which does nothing where the logical block is already a hole.
e2fs_code e2fs_extent_map_block(e2fs_extent_handle* h, uint64_t logical, uint64_t physical, int flags) {
    if (!h || h->magic != E2FS_MAGIC_EXTENT_HANDLE) return E2FS_MAGIC_EXTENT_HANDLE;
    if (!(h->volume->flags & E2FS_VOL_WRITABLE)) return E2FS_READ_ONLY;
    if (!h->path) return E2FS_NO_CURRENT_NODE;
    const bool uninit = flags & E2FS_EXTENT_SET_BMAP_UNINIT;
    const uint32_t maxLen = uninit ? E2FS_EXTENT_UNINIT_MAX_LEN : E2FS_EXTENT_INIT_MAX_LEN;
    e2fs_extent fresh{physical, logical, 1, E2FS_EXTENT_FLAGS_LEAF | (uninit ? E2FS_EXTENT_FLAGS_UNINIT : 0u)};
    if (h->max_depth == 0 && h->path[0].entries == 0) {
        if (!physical) return 0;
        return e2fs_extent_insert(h, 0, &fresh);
    }
    int height = 0;
    uint64_t noted = 0;
    e2fs_extent extent;
    if (h->path[h->level].curr && e2fs_extent_move(h, EXT2_EXTENT_THIS, &extent) == 0) {
        height = h->max_depth - h->level;
        noted = extent.e_lblk;
    }
    e2fs_code rc = e2fs_extent_goto(h, logical);
    bool mapped = true;
    // After a failed lookup the handle stands on the extent before the hole, or on the first one
    // if there is none before, and that neighbour is used below.
    if (rc == E2FS_EXTENT_NOT_FOUND) {
        mapped = false;
        rc = 0;
    }
    if (rc || (!mapped && !physical)) goto done;
    {
        if ((rc = e2fs_extent_move(h, EXT2_EXTENT_THIS, &extent))) goto done;
        e2fs_extent next{}, prev{};
        bool hasNext = false, hasPrev = false;
        rc = e2fs_extent_move(h, EXT2_EXTENT_LEAF_NEXT, &next);
        if (!rc) hasNext = true;
        else if (rc != E2FS_EXTENT_NO_NEXT) goto done;
        // Looking at a neighbour moves the handle, so the block is sought again after each look.
        // Not finding it is expected for a hole.
        rc = e2fs_extent_goto(h, logical);
        if (rc && rc != E2FS_EXTENT_NOT_FOUND) goto done;
        rc = e2fs_extent_move(h, EXT2_EXTENT_LEAF_PREV, &prev);
        if (!rc) hasPrev = true;
        else if (rc != E2FS_EXTENT_NO_PREV) goto done;
        rc = e2fs_extent_goto(h, logical);
        if (rc && rc != E2FS_EXTENT_NOT_FOUND) goto done;
        rc = 0;
        // An extent has one written or unwritten state for all its blocks, so only one of the same
        // state can take the block. The limit keeps a grown extent at most maxLen - 1 long.
        auto absorbs = [&](const e2fs_extent& e) { return Uninit(e) == uninit && e.e_len < maxLen - 1; };
        // The next extent starts one block after, on both sides: it grows one block downwards.
        auto nextTakes = [&] { return hasNext && logical + 1 == next.e_lblk && physical + 1 == next.e_pblk && absorbs(next); };
        auto growNextDown = [&] {
            e2fs_code r = e2fs_extent_move(h, EXT2_EXTENT_LEAF_NEXT, &next);
            if (r) return r;
            ++next.e_len;
            --next.e_lblk;
            --next.e_pblk;
            return e2fs_extent_replace(h, 0, &next);
        };
        if (mapped && Uninit(extent) == uninit && extent.e_pblk + (logical - extent.e_lblk) == physical) goto done;
        if (!mapped) {
            // With logical 100-104 at physical 500-504, mapping 105 to 505 only makes the extent 6
            // long.
            if (extent.e_lblk + extent.e_len == logical && extent.e_pblk + extent.e_len == physical && absorbs(extent)) {
                ++extent.e_len;
                rc = e2fs_extent_replace(h, 0, &extent);
            } else if (logical + 1 == extent.e_lblk && physical + 1 == extent.e_pblk && absorbs(extent)) {
                ++extent.e_len;
                --extent.e_lblk;
                --extent.e_pblk;
                rc = e2fs_extent_replace(h, 0, &extent);
            } else if (nextTakes()) {
                rc = growNextDown();
            } else if (logical < extent.e_lblk) {
                rc = e2fs_extent_insert(h, 0, &fresh);
            } else {
                rc = e2fs_extent_insert(h, E2FS_EXTENT_INSERT_AFTER, &fresh);
            }
            // The new or grown extent may now start below the block recorded for its node in the
            // parents.
            if (!rc) rc = e2fs_extent_update_parents(h);
        } else if (logical == extent.e_lblk && extent.e_len == 1) {
            if (physical) {
                rc = e2fs_extent_replace(h, 0, &fresh);
            } else {
                rc = e2fs_extent_delete(h, 0);
                if (!rc) {
                    // Deleting the last extent of the tree leaves no current entry, so that answer
                    // counts as success here.
                    const e2fs_code up = e2fs_extent_update_parents(h);
                    if (up != E2FS_NO_CURRENT_NODE) rc = up;
                }
            }
        } else if (logical == extent.e_lblk + extent.e_len - 1) {
            // The last block of the extent. The new mapping is placed first and the extent
            // shortened after it: for 10-14 and block 14, the new entry covers 14, then the goto
            // returns to 10 and the length drops to 4.
            if (physical) {
                if (nextTakes()) {
                    rc = growNextDown();
                } else {
                    rc = e2fs_extent_insert(h, E2FS_EXTENT_INSERT_AFTER, &fresh);
                }
                if (!rc) rc = e2fs_extent_update_parents(h);
                if (!rc) rc = e2fs_extent_goto(h, extent.e_lblk);
            }
            if (!rc) {
                --extent.e_len;
                rc = e2fs_extent_replace(h, 0, &extent);
            }
        } else if (logical == extent.e_lblk) {
            if (physical) {
                if (hasPrev && logical == prev.e_lblk + prev.e_len && physical == prev.e_pblk + prev.e_len &&
                    absorbs(prev)) {
                    rc = e2fs_extent_move(h, EXT2_EXTENT_LEAF_PREV, &prev);
                    if (!rc) {
                        ++prev.e_len;
                        rc = e2fs_extent_replace(h, 0, &prev);
                    }
                } else {
                    rc = e2fs_extent_insert(h, 0, &fresh);
                }
                // Seeking the block finds the new or grown neighbour first; the extent follows it.
                if (!rc) rc = e2fs_extent_update_parents(h);
                e2fs_extent here;
                if (!rc) rc = e2fs_extent_move(h, EXT2_EXTENT_LEAF_NEXT, &here);
            }
            if (!rc) {
                // The extent gives up its first block: 10-14 at 50-54 becomes 11-14 at 51-54. Its
                // start has changed, so the parents are updated again.
                ++extent.e_pblk;
                ++extent.e_lblk;
                --extent.e_len;
                rc = e2fs_extent_replace(h, 0, &extent);
                if (!rc) rc = e2fs_extent_update_parents(h);
            }
        } else {
            // A block in the middle cuts the extent in up to three. For 10-19 at 100 and block 14,
            // the first part keeps 10-13, the new mapping takes 14, and the rest is 15-19 at 105,
            // with length 10 - 4 - 1 = 5. Unmapping leaves out the middle entry.
            const e2fs_extent saved = extent;
            extent.e_len = uint32_t(logical - extent.e_lblk);
            rc = e2fs_extent_replace(h, 0, &extent);
            if (!rc && physical) {
                rc = e2fs_extent_insert(h, E2FS_EXTENT_INSERT_AFTER, &fresh);
                if (rc && e2fs_extent_goto(h, saved.e_lblk) == 0) (void)e2fs_extent_replace(h, 0, &saved);
            }
            if (!rc) {
                e2fs_extent after = saved;
                after.e_pblk = saved.e_pblk + extent.e_len + 1;
                after.e_lblk = saved.e_lblk + extent.e_len + 1;
                after.e_len = saved.e_len - extent.e_len - 1;
                rc = e2fs_extent_insert(h, E2FS_EXTENT_INSERT_AFTER, &after);
                if (rc) {
                    // Undo in reverse order: drop the middle entry, then give the first part its
                    // full length back.
                    if (physical && e2fs_extent_goto(h, logical) == 0) (void)e2fs_extent_delete(h, 0);
                    if (e2fs_extent_goto(h, saved.e_lblk) == 0) (void)e2fs_extent_replace(h, 0, &saved);
                }
            }
        }
    }
done:
    // Deleting may have made the tree shallower, and e2fs_extent_seek refuses a height above
    // max_depth. The seek result is ignored since the noted block may no longer be mapped.
    if (height > h->max_depth) height = h->max_depth;
    (void)e2fs_extent_seek(h, height, noted);
    return rc;
}

} // namespace VORN::E2fs

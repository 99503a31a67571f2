// The inode scan over the inode tables, group by group, in buffered runs.
#include <cstring>
#include "fslib/e2fs_block_list.h"
#include "fslib/e2fs_inode_scan.h"
#include "fslib/e2fs_io_channel.h"
#include "fslib/e2fs_reserved_inodes.h"

namespace VORN::E2fs {

namespace {

// Walks the inode tables group by group and hands out one inode per call. After
// e2fs_open_inode_scan has prepared the buffers and group 0, e2fs_next_inode_full lets NextGroup
// step over finished groups. It then copies from the buffer, calling ReadRun when less than one
// inode is left. The counters in the scan carry the position between calls, and SetupGroup resets
// them for a new group.
constexpr uint16_t kInodeUninit = 0x1;

bool IsScan(const e2fs_inode_scan* s) { return s && s->magic == E2FS_MAGIC_INODE_SCAN; }

// Sets the scan to the start of a group; with descriptor checksums only the
// table's used part is read.
void SetupGroup(e2fs_inode_scan* s, uint32_t group) {
    e2fs_volume* v = s->volume;
    const e2fs_group_desc* gd = group_desc(v, group);
    s->current_group = group;
    s->current_block = gd->bg_inode_table;
    s->inodes_left = sb_inodes_per_group(v);
    s->blocks_left = v->inode_blocks_per_group;
    if (has_gdt_csum(v)) {
        const uint32_t unused = gd->bg_itable_unused;
        // An unused count as large as the group or larger leaves nothing to read.
        s->inodes_left = unused < s->inodes_left ? s->inodes_left - unused : 0;
        const uint32_t perBlock = v->block_size / s->inode_size;
        // Rounds up to whole blocks. With 8192 inodes, 8100 of them unused, 92 are left; at 16 per
        // 4096-byte block that makes 6 blocks.
        s->blocks_left = uint32_t((uint64_t(s->inodes_left) + perBlock - 1) * s->inode_size / v->block_size);
    }
    // Holds the number before the next inode, since the caller increments first. Group 2 with 8192
    // per group starts at 16384 and yields 16385.
    s->current_inode = group * sb_inodes_per_group(v);
    // Discards what is left in the buffer, so bytes of the old group are not joined to the new
    // one.
    s->bytes_left = 0;
    s->position = 0;
}

// Moves past finished groups; *end when none is left.
e2fs_code NextGroup(e2fs_inode_scan* s, bool* end) {
    *end = false;
    while (true) {
        if (s->inodes_left == 0) {
            // Runs once the group has no inodes left and before the scan moves on. An error leaves
            // the position as it is, so the next call repeats the callback.
            if (s->group_fn)
                if (e2fs_code rc = s->group_fn(s->volume, s, s->current_group, s->group_priv)) return rc;
            if (s->groups_left == 0) {
                *end = true;
                return 0;
            }
            --s->groups_left;
            SetupGroup(s, s->current_group + 1);
        }
        if ((s->flags & E2FS_SCAN_LAZY) &&
            (group_desc(s->volume, s->current_group)->bg_flags & kInodeUninit)) {
            // Counting the group as finished sends it through the branch above, so skipped groups
            // reach the callback as well.
            s->inodes_left = 0;
            continue;
        }
        if (s->inodes_left == 0) continue;
        if (s->current_block == 0) {
            // A missing table ends the call with an error unless the scan was told to skip such
            // groups.
            if (!(s->flags & E2FS_SCAN_SKIP_MISSING_TABLE)) return E2FS_MISSING_INODE_TABLE;
            s->inodes_left = 0;
            continue;
        }
        return 0;
    }
}

// Reads the next run: up to buffer_blocks table blocks, split at bad blocks.
e2fs_code ReadRun(e2fs_inode_scan* s) {
    uint32_t count = s->blocks_left < s->buffer_blocks ? s->blocks_left : s->buffer_blocks;
    if (!count) return E2FS_SHORT_READ; // the table ran out before its inodes
    // Works on a copy of the flags, which is stored only after the read has succeeded.
    uint32_t flags = s->flags & ~E2FS_SCAN_BAD_BUFFER;
    const e2fs_block_list* bad = s->volume->badblocks;
    // Relies on ascending numbers in the list. With a run of 8 blocks at 100 and a bad block 103,
    // this call reads 100 to 102, the next handles 103 alone, and the one after resumes at 104.
    if ((flags & E2FS_SCAN_CHECK_BAD) && bad) {
        uint32_t i = s->bad_index;
        while (i < bad->count && bad->numbers[i] < s->current_block) ++i;
        if (i >= bad->count) flags &= ~E2FS_SCAN_CHECK_BAD;
        else if (bad->numbers[i] == s->current_block) {
            flags |= E2FS_SCAN_BAD_BUFFER;
            ++i;
            if (i >= bad->count) flags &= ~E2FS_SCAN_CHECK_BAD;
            count = 1;
        } else if (bad->numbers[i] < s->current_block + count) {
            count = bad->numbers[i] - s->current_block;
        }
        s->bad_index = i;
    }
    const uint64_t bytes = uint64_t(count) * s->volume->block_size;
    // A bad block is not read; zeros take its place, and the flag makes the caller report its
    // inodes.
    if (flags & E2FS_SCAN_BAD_BUFFER) std::memset(s->buffer, 0, bytes);
    else if (io_read(s->volume->channel, s->current_block, count, s->buffer)) return E2FS_SHORT_READ;
    s->flags = flags;
    s->position = 0;
    s->bytes_left = uint32_t(bytes);
    s->blocks_left -= count;
    if (s->current_block) s->current_block += count;
    return 0;
}

// Fits the record to the caller's size: a shorter buffer gets the start of the inode, a longer one
// is filled up with zeros.
void CopyOut(const e2fs_inode_scan* s, const uint8_t* from, uint8_t* inode, uint32_t size) {
    const uint32_t n = size < s->inode_size ? size : s->inode_size;
    std::memcpy(inode, from, n);
    if (size > n) std::memset(inode + n, 0, size - n);
}

} // namespace

e2fs_code e2fs_open_inode_scan(e2fs_volume* v, uint32_t bufferBlocks, e2fs_inode_scan** out) {
    if (!v || v->magic != E2FS_MAGIC_VOLUME) return E2FS_MAGIC_VOLUME;
    // The list is read once and stays with the volume for later scans. If reading it fails, the
    // scan goes on without bad-block checks.
    if (!v->badblocks) {
        void* hook = v->block_list_hook;
        v->block_list_hook = nullptr;
        e2fs_block_list* list = nullptr;
        if (e2fs_read_bb_list(v, &list)) {
            if (list) e2fs_block_list_free(list);
        } else {
            v->badblocks = list;
        }
        // The hook is put back whether or not the read succeeded.
        v->block_list_hook = hook;
    }
    e2fs_inode_scan* s = nullptr;
    if (e2fs_alloc(sizeof *s, &s)) return E2FS_NO_MEMORY;
    std::memset(s, 0, sizeof *s);
    s->magic = E2FS_MAGIC_INODE_SCAN;
    s->volume = v;
    s->inode_size = sb_inode_size(v);
    s->buffer_blocks = bufferBlocks ? bufferBlocks : 8;
    // Needs inode_size set above, because it may divide by it.
    SetupGroup(s, 0);
    // Counts the groups after the current one, so group 0 is not included.
    s->groups_left = v->group_count ? v->group_count - 1 : 0;
    if (e2fs_alloc_array(s->buffer_blocks, v->block_size, &s->buffer) || e2fs_alloc(s->inode_size, &s->assembly)) {
        e2fs_free_mem(&s->buffer);
        e2fs_free_mem(&s);
        return E2FS_NO_MEMORY;
    }
    if (v->badblocks && v->badblocks->count) s->flags |= E2FS_SCAN_CHECK_BAD;
    if (has_gdt_csum(v)) s->flags |= E2FS_SCAN_LAZY;
    *out = s;
    return 0;
}

// Returns the next inode and its number; success with number 0 marks the end. For an inode touched
// by a bad block the data is still copied and the scan still advances, but the status reports the
// block.
e2fs_code e2fs_next_inode_full(e2fs_inode_scan* s, uint32_t* ino, uint8_t* inode, uint32_t size) {
    if (!IsScan(s)) return E2FS_MAGIC_INODE_SCAN;
    bool end = false;
    if (e2fs_code rc = NextGroup(s, &end)) return rc;
    if (end) {
        *ino = 0;
        return 0;
    }
    e2fs_code status = 0;
    if (s->bytes_left >= s->inode_size) {
        CopyOut(s, s->buffer + s->position, inode, size);
        s->position += s->inode_size;
        s->bytes_left -= s->inode_size;
        if (s->flags & E2FS_SCAN_BAD_BUFFER) status = E2FS_BAD_BLOCK_IN_INODE_TABLE;
    } else {
        // The start of an inode that straddles two runs waits in the assembly buffer.
        const uint32_t saved = s->bytes_left;
        std::memcpy(s->assembly, s->buffer + s->position, saved);
        // Remembered here because ReadRun replaces the flag with that of the new run.
        const bool wasBad = s->flags & E2FS_SCAN_BAD_BUFFER;
        const uint32_t before = s->flags;
        if (e2fs_code rc = ReadRun(s)) {
            // Left as it was: the next call tries the same read.
            s->flags = before;
            return rc;
        }
        if (saved && wasBad) s->flags |= E2FS_SCAN_BAD_ASSEMBLY;
        if (saved) {
            const uint32_t rest = s->inode_size - saved;
            if (rest > s->bytes_left) return E2FS_SHORT_READ;
            // The new run begins with the missing part of the inode. With 100 bytes saved of a
            // 256-byte inode, 156 come from here, and the next inode starts at position 156.
            std::memcpy(s->assembly + saved, s->buffer, rest);
            if (s->flags & E2FS_SCAN_BAD_BUFFER) s->flags |= E2FS_SCAN_BAD_ASSEMBLY;
            s->position = rest;
            s->bytes_left -= rest;
            CopyOut(s, s->assembly, inode, size);
            if (s->flags & E2FS_SCAN_BAD_ASSEMBLY) {
                status = E2FS_BAD_BLOCK_IN_INODE_TABLE;
                s->flags &= ~E2FS_SCAN_BAD_ASSEMBLY;
            }
        } else {
            CopyOut(s, s->buffer, inode, size);
            s->position = s->inode_size;
            s->bytes_left -= s->inode_size;
            if (s->flags & E2FS_SCAN_BAD_BUFFER) status = E2FS_BAD_BLOCK_IN_INODE_TABLE;
        }
    }
    // Failed reads return before this point, so they do not use up an inode number.
    --s->inodes_left;
    ++s->current_inode;
    *ino = s->current_inode;
    return status;
}

// A null fn turns the callback off; NextGroup tests for it.
void e2fs_set_scan_group_callback(e2fs_inode_scan* s, e2fs_scan_group_fn fn, void* priv) {
    if (!IsScan(s)) return;
    s->group_fn = fn;
    s->group_priv = priv;
}

uint32_t e2fs_change_scan_flags(e2fs_inode_scan* s, uint32_t set, uint32_t clear) {
    if (!IsScan(s)) return 0;
    const uint32_t old = s->flags;
    // Clearing comes before setting, so a bit given in both masks ends up set.
    s->flags = (s->flags & ~clear) | set;
    return old;
}

// Jumps to the start of a group without running the callback for those passed over.
e2fs_code e2fs_scan_goto_group(e2fs_inode_scan* s, uint32_t group) {
    if (!IsScan(s)) return E2FS_MAGIC_INODE_SCAN;
    if (group >= s->volume->group_count) return E2FS_INVALID_ARGUMENT;
    SetupGroup(s, group);
    // With 10 groups, going to group 3 leaves 6 after it.
    s->groups_left = s->volume->group_count - group - 1;
    return 0;
}

// Frees only what the scan owns; the volume and its bad-block list remain.
void e2fs_close_inode_scan(e2fs_inode_scan* s) {
    if (!IsScan(s)) return;
    e2fs_free_mem(&s->buffer);
    e2fs_free_mem(&s->assembly);
    s->magic = 0;
    e2fs_free_mem(&s);
}

} // namespace VORN::E2fs

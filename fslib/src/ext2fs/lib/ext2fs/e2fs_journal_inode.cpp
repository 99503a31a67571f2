// The journal inode (8): default lengths, the journal superblock and the
// inode's blocks, allocated near the middle of the volume in runs.
#include <cstring>
#include "api/byteorder.h"
#include "fslib/e2fs_bitmap.h"
#include "fslib/e2fs_block_iterate.h"
#include "fslib/e2fs_inode_cache.h"
#include "fslib/e2fs_reserved_inodes.h"
#include "fslib/extjbd.h"

namespace VORN::E2fs {

using namespace ExtFS2;

namespace {

// Builds a journal inside the volume as inode 8. A journal superblock is made in memory and
// written to the inode's block 0, then the remaining blocks are mapped and zeroed in runs, each
// asking for space near the one before, with GoalGroup choosing where the first lands. The error
// code is carried down e2fs_add_journal_inode and later steps are skipped once it is set, so
// buffers and the cache entry are released in one place. The superblock names the journal only
// after all of that has succeeded.
constexpr uint32_t kJournalIno = 8;
// The zero buffer holds this many blocks, so no single request in the fill loop may ask for more.
constexpr uint32_t kRun = 128;
constexpr uint32_t kSbJnlSize = 332;

// Starts from the group in the middle of the volume and returns the one with the most free blocks
// among its neighbours. With 1000000 blocks, 32768 per group and first block 0, the middle is
// 500000 / 32768 = 15, so without flex groups 14 to 16 are compared.
uint32_t GoalGroup(const e2fs_volume* v) {
    const uint64_t first = sb_first_data_block(v);
    const uint64_t blocks = sb_blocks_count(v);
    const uint32_t bpg = sb_blocks_per_group(v);
    const uint32_t groups = v->group_count;
    uint32_t g = uint32_t((((blocks - first) / 2) - first) / bpg);
    if (g >= groups) g = groups ? groups - 1 : 0;
    const uint32_t log = sb_get<uint8_t>(v, EXT_SB_LOG_GROUPS_PER_FLEX);
    // Shifts outside 1..31 count as no flex groups, which keeps the shift defined.
    const uint32_t flex = log > 0 && log < 32 ? 1u << log : 0;
    uint32_t start;
    if (flex && g > flex) {
        // Rounds down to the start of the flex group: with 16 groups per flex, 100 becomes 96.
        // Full groups are then passed over with wrap-around, and the tried counter ends the search
        // when every group is full.
        g &= ~(flex - 1);
        for (uint32_t tried = 0; tried < groups && group_desc(v, g)->bg_free_blocks_count == 0; ++tried)
            g = g + 1 < groups ? g + 1 : 0;
        start = g;
    } else {
        start = g ? g - 1 : 0;
    }
    const uint32_t end = g + 1 < groups ? g + 1 : g;
    uint32_t best = start;
    // The strict comparison lets the lower group win a tie.
    for (uint32_t i = start; i <= end && i < groups; ++i)
        if (group_desc(v, i)->bg_free_blocks_count > group_desc(v, best)->bg_free_blocks_count) best = i;
    return best;
}

} // namespace

// Both the argument and the result are in blocks, whatever their size; -1 means too small for a
// journal. Limits belong to the upper step: 32767 gives 1024, 32768 gives 4096.
int64_t e2fs_default_journal_blocks(uint64_t blocks) {
    if (blocks < 2048) return -1;
    if (blocks < 32768) return 1024;
    if (blocks < 262144) return 4096;
    if (blocks < 524288) return 8192;
    if (blocks < 1048576) return 16384;
    return 32768;
}

// On success the caller owns *out and frees it with e2fs_free_mem; on failure *out is not written.
// Journal fields are big-endian, unlike the rest of the file system.
e2fs_code e2fs_make_journal_superblock(e2fs_volume* v, uint32_t blocks, uint32_t flags, uint8_t** out) {
    if (blocks < 1024) return E2FS_JOURNAL_TOO_SMALL;
    uint8_t* sb = nullptr;
    if (e2fs_alloc(v->block_size, &sb)) return E2FS_NO_MEMORY;
    std::memset(sb, 0, v->block_size);
    const bool device = sb_incompat(v) & EXT_INCOMPAT_JOURNAL_DEV;
    api::PutBe32(sb, EXT_JOURNAL_MAGIC);
    api::PutBe32(sb + EXT_JSB_BLOCKTYPE, (flags & E2FS_JOURNAL_V1) ? EXT_JBLOCK_SUPER_V1 : EXT_JBLOCK_SUPER_V2);
    api::PutBe32(sb + EXT_JSB_BLOCKSIZE, v->block_size);
    api::PutBe32(sb + EXT_JSB_MAXLEN, blocks);
    // First block of the log proper. In an inode it follows this superblock at block 0; on a
    // journal device it also has to clear the file system superblock, which sits one block later
    // when blocks are 1024 bytes.
    api::PutBe32(sb + EXT_JSB_FIRST, device ? (v->block_size == 1024 ? 3 : 2) : 1);
    api::PutBe32(sb + EXT_JSB_SEQUENCE, 1);
    std::memcpy(sb + EXT_JSB_UUID, v->super + EXT_SB_UUID, 16);
    api::PutBe32(sb + EXT_JSB_NR_USERS, device ? 0 : 1);
    *out = sb;
    return 0;
}

e2fs_code e2fs_add_journal_inode(e2fs_volume* v, uint32_t blocks, uint32_t flags) {
    if (!v || v->magic != E2FS_MAGIC_VOLUME) return E2FS_MAGIC_VOLUME;
    uint8_t* jsb = nullptr;
    if (const e2fs_code rc = e2fs_make_journal_superblock(v, blocks, flags, &jsb)) return rc;
    e2fs_code rc = e2fs_read_bitmaps(v);
    e2fs_icache_entry* e = rc ? nullptr : v->icache->handler(kJournalIno);
    if (!rc && !e) rc = E2FS_NO_MEMORY;
    uint8_t* zero = nullptr;
    if (!rc && e2fs_alloc(uint64_t(v->block_size) * kRun, &zero)) rc = E2FS_NO_MEMORY;
    if (!rc) std::memset(zero, 0, uint64_t(v->block_size) * kRun);
    uint8_t* inode = e ? e->inode : nullptr;
    // A nonzero block count means the inode already holds data, so an existing journal is never
    // overwritten.
    if (!rc && ExtGet<uint32_t>(inode, EXT_I_BLOCKS_LO)) rc = E2FS_POSIX_EEXIST;
    // The flag has to be set and flushed before the first mapping call: e2fs_map_blocks picks its
    // route from it, and the extent handle is opened by inode number, not from this image.
    if (!rc && (sb_incompat(v) & EXT_INCOMPAT_EXTENTS)) {
        ExtPut<uint32_t>(inode, EXT_I_FLAGS, ExtGet<uint32_t>(inode, EXT_I_FLAGS) | EXT_EXTENTS_FL);
        e->dirty = 1;
        rc = v->icache->flush(kJournalIno);
    }
    uint64_t physical = 0, run = 0;
    if (!rc) {
        const uint32_t goal = sb_first_data_block(v) + GoalGroup(v) * sb_blocks_per_group(v);
        // Block 0 is mapped alone because it receives the journal superblock instead of zeros.
        rc = e2fs_map_blocks(v, kJournalIno, inode, nullptr, E2FS_MAP_ALLOC, 0, 1, goal, &physical, &run, nullptr);
        if (!rc && !physical) rc = E2FS_BLOCK_ALLOC_FAIL;
        if (!rc) {
            e->dirty = 1;
            rc = io_write(v->channel, physical, 1, jsb);
        }
    }
    for (uint64_t at = 1; !rc && at < blocks;) {
        const uint32_t goal = uint32_t(physical);
        // For 1024 blocks, 1023 remain after block 0: seven requests of 128 and a last one of 127
        // if each is met in full. A shorter run just means more turns, as at advances by what was
        // really mapped.
        const uint64_t want = blocks - at < kRun ? blocks - at : kRun;
        rc = e2fs_map_blocks(v, kJournalIno, inode, nullptr, E2FS_MAP_ALLOC, at, want, goal, &physical, &run, nullptr);
        if (!rc && (!physical || !run)) rc = E2FS_BLOCK_ALLOC_FAIL;
        if (!rc) rc = io_write(v->channel, physical, int64_t(run), zero);
        at += run;
    }
    if (!rc) {
        const uint64_t size = uint64_t(blocks) * v->block_size;
        const uint32_t now = uint32_t(e2fs_now(v->fixed_time));
        ExtPut<uint32_t>(inode, EXT_I_SIZE_LO, uint32_t(size));
        ExtPut<uint32_t>(inode, EXT_I_SIZE_HIGH, uint32_t(size >> 32));
        ExtPut<uint32_t>(inode, EXT_I_CTIME, now);
        ExtPut<uint32_t>(inode, EXT_I_MTIME, now);
        ExtPut<uint16_t>(inode, EXT_I_LINKS_COUNT, 1);
        // Regular file, readable and writable by its owner only.
        ExtPut<uint16_t>(inode, EXT_I_MODE, 0x8180);
        e->dirty = 1;
        rc = v->icache->flush(kJournalIno);
    }
    if (!rc) {
        // Backup of the block map, copied once mapping is complete so that it holds the final
        // pointers; it allows the journal to be found if inode 8 is damaged.
        std::memcpy(v->super + EXT_SB_JNL_BLOCKS, inode + EXT_I_BLOCK, EXT_I_BLOCK_SIZE);
        sb_put<uint32_t>(v, kSbJnlSize, ExtGet<uint32_t>(inode, EXT_I_SIZE_LO));
        sb_put<uint8_t>(v, EXT_SB_JNL_BACKUP_TYPE, 1);
        e2fs_set_super_dirty(v);
    }
    e2fs_free_mem(&zero);
    e2fs_free_mem(&jsb);
    (void)e2fs_zero_blocks(nullptr, 0, 0, nullptr, nullptr);
    if (e) (void)v->icache->release(kJournalIno);
    if (rc) return rc;
    sb_put<uint32_t>(v, EXT_SB_JOURNAL_INUM, kJournalIno);
    sb_put<uint32_t>(v, EXT_SB_JOURNAL_DEV, 0);
    std::memset(v->super + EXT_SB_JOURNAL_UUID, 0, 16);
    sb_put<uint32_t>(v, EXT_SB_FEATURE_COMPAT, sb_get<uint32_t>(v, EXT_SB_FEATURE_COMPAT) | EXT_COMPAT_HAS_JOURNAL);
    e2fs_set_super_dirty(v);
    return 0;
}

} // namespace VORN::E2fs

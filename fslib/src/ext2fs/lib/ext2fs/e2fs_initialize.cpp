// A new volume's geometry and in-memory handle from a template superblock.
#include <cstring>
#include "fslib/e2fs_bitmap.h"
#include "fslib/e2fs_group_desc.h"
#include "fslib/e2fs_initialize.h"
#include "fslib/e2fs_inode_cache.h"

namespace VORN::E2fs {

using namespace ExtFS2;

namespace {

// Superblock fields only the initialisation touches.
constexpr uint32_t kMaxMountCount = 54;
constexpr uint32_t kErrors = 60;
constexpr uint32_t kCheckInterval = 68;
constexpr uint32_t kMkfsTime = 264;
constexpr uint32_t kMinExtraIsize = 348;
constexpr uint32_t kWantExtraIsize = 350;
constexpr uint32_t kStripeWidth = 368;

template <typename T>
T Get(const uint8_t* t, uint32_t at) {
    return ExtGet<T>(t, at);
}

struct Geometry {
    uint32_t blocks, bpg, groups, descBlocks, inodes, ipg, itb, reservedGdt;
};

// Searches for a geometry that fits by repeating the whole calculation. A pass ends in success, in
// an error, or in a retry with smaller groups or without a short last group. The candidate values
// go into the superblock on each pass, because the helpers read them from there.
e2fs_code ComputeGeometry(e2fs_volume* v, const uint8_t* t, uint32_t inodeSize, uint32_t firstIno, Geometry* g) {
    const uint32_t bs = v->block_size;
    const uint32_t fdb = sb_first_data_block(v);
    // Blocks per 4096 bytes: with 1024-byte blocks one inode is planned for 4 blocks, with 4096 or
    // more one for each block.
    const uint32_t perFour = bs < 4096 ? 4096 / bs : 1;
    const uint32_t fragSize = 1024u << (Get<uint32_t>(t, EXT_SB_LOG_CLUSTER_SIZE) & 7);
    g->bpg = sb_blocks_per_group(v);
    g->blocks = sb_blocks_count(v);
    for (;;) {
        sb_put<uint32_t>(v, EXT_SB_BLOCKS_COUNT_LO, g->blocks);
        sb_put<uint32_t>(v, EXT_SB_BLOCKS_PER_GROUP, g->bpg);
        sb_put<uint32_t>(v, EXT_SB_FRAGS_PER_GROUP, uint32_t(uint64_t(g->bpg) * bs / fragSize));
        // Zero-based index of the last group. With 100000 blocks, first data block 0 and 32768
        // blocks per group, this is 3, so there are 4 groups.
        const uint32_t last = (g->blocks - 1 - fdb) / g->bpg;
        g->groups = last + 1;
        if (g->groups == 0) return E2FS_TOO_SMALL;
        v->group_count = g->groups;
        // A descriptor takes 32 bytes, so a 4096-byte block holds 128; a last index of 127 needs
        // one block and 128 needs two.
        g->descBlocks = last / (bs / 32) + 1;
        v->desc_blocks = g->descBlocks;
        uint64_t inodes = Get<uint32_t>(t, EXT_SB_INODES_COUNT);
        if (!inodes) inodes = bs < 4096 ? g->blocks / perFour : g->blocks;
        // The request must reach beyond the reserved inodes, so with a first inode of 11 it is at
        // least 12.
        if (inodes < uint64_t(firstIno) + 1) inodes = uint64_t(firstIno) + 1;
        uint64_t ipg = (inodes - 1) / g->groups + 1;
        // One bitmap block has to cover a group's inodes, so 4096-byte blocks allow 32768.
        // Shrinking the group by 8 blocks raises the group count and lowers the share of each.
        if (ipg > uint64_t(bs) * 8) {
            if (g->bpg <= 255) return E2FS_TOO_MANY_INODES;
            g->bpg -= 8;
            // An earlier pass may have trimmed the tail for the old group size, so the template's
            // full count is restored.
            g->blocks = Get<uint32_t>(t, EXT_SB_BLOCKS_COUNT_LO);
            if (g->blocks == fdb) return E2FS_TOO_SMALL;
            continue;
        }
        // Keeps the per-group count within the 16-bit descriptor fields. With 4096-byte blocks and
        // 256-byte inodes the cap is 65520.
        const uint64_t cap = 65536 - bs / inodeSize;
        if (ipg > cap) ipg = cap;
        uint64_t want = ipg;
        // Fills whole table blocks, then rounds down to a multiple of 8 so that the inode bitmap
        // ends on a byte. With 4096-byte blocks and 256-byte inodes, 100 wanted inodes need 7
        // blocks, which hold 112. The request drops by one while the volume total would exceed 32
        // bits.
        for (;;) {
            const uint64_t tableBlocks = (want * inodeSize + bs - 1) / bs;
            ipg = (tableBlocks * bs / inodeSize) & ~7ull;
            if (ipg * g->groups <= 0xFFFFFFFFull || want <= 8) break;
            --want;
        }
        g->ipg = uint32_t(ipg);
        g->itb = uint32_t((uint64_t(inodeSize) * ipg + bs - 1) / bs);
        g->inodes = uint32_t(ipg * g->groups);
        v->inode_blocks_per_group = g->itb;
        sb_put<uint32_t>(v, EXT_SB_INODES_PER_GROUP, g->ipg);
        sb_put<uint32_t>(v, EXT_SB_INODES_COUNT, g->inodes);
        sb_put<uint32_t>(v, EXT_SB_FREE_INODES, g->inodes);
        uint64_t reserved = 0;
        if (sb_get<uint32_t>(v, EXT_SB_FEATURE_COMPAT) & EXT_COMPAT_RESIZE_INODE) {
            // Plans for growth to 1024 times the size, capped at the 32-bit block limit. For
            // 100000 blocks of 4096 bytes in groups of 32768, that size needs 25 descriptor
            // blocks; one is already present, so 24 are reserved.
            const uint64_t m = g->blocks >= 4194303 ? 0xFFFFFFFFull : uint64_t(g->blocks) * 1024;
            const uint64_t grow = m == fdb ? 0 : ((m - 1 - fdb) / g->bpg) / (bs / 32) + 1;
            reserved = grow > g->descBlocks ? grow - g->descBlocks : 0;
            if (reserved > bs / 4) reserved = bs / 4;
            // A nonzero template value replaces the computed one after the clamp, so it needs its
            // own limit check below.
            if (const uint16_t given = Get<uint16_t>(t, EXT_SB_RESERVED_GDT)) reserved = given;
            if (reserved > bs / 4) return E2FS_RES_GDT_BLOCKS;
        }
        g->reservedGdt = uint32_t(reserved);
        sb_put<uint16_t>(v, EXT_SB_RESERVED_GDT, uint16_t(reserved));
        // A group must hold its inode table, two bitmaps, a superblock copy, the descriptors and
        // the reserved blocks.
        if (uint64_t(g->itb) + 3 + g->descBlocks + reserved > g->bpg) return E2FS_TOO_MANY_INODES;
        // Inode table plus two bitmaps; the superblock copy and descriptors count only if the last
        // group carries them.
        uint64_t lastOverhead = uint64_t(g->itb) + 2;
        if (e2fs_group_has_super(v, last)) lastOverhead += 1 + g->descBlocks + reserved;
        const uint32_t rem = (g->blocks - fdb) % g->bpg;
        if (g->groups == 1 && rem && rem < lastOverhead) return E2FS_TOO_SMALL;
        // A short last group is dropped unless it keeps at least 50 blocks beyond its overhead.
        // The group count then changes, so the calculation starts again. On a volume with a single
        // group the trim leaves nothing and ends in an error.
        if (rem && rem < lastOverhead + 50) {
            g->blocks -= rem;
            if (g->blocks == fdb) return E2FS_TOO_SMALL;
            continue;
        }
        return 0;
    }
}

// Joins the two strings in a new buffer that the caller must free. Copying b + 1 bytes brings the
// terminator along.
e2fs_code Describe(const char* what, const char* name, char** out) {
    const uint64_t a = std::strlen(what), b = std::strlen(name);
    if (e2fs_alloc(a + b + 1, out)) return E2FS_NO_MEMORY;
    std::memcpy(*out, what, a);
    std::memcpy(*out + a, name, b + 1);
    return 0;
}

// Fills the handle in dependency order: channel, superblock, geometry, bitmaps, descriptors, inode
// cache. It returns at the first error without undoing anything, since e2fs_initialize_volume
// frees the partly built handle.
e2fs_code Build(e2fs_volume* v, uint32_t flags, const uint8_t* t, const e2fs_io_manager* manager) {
    const uint32_t channelFlags = 1 | ((flags & E2FS_VOL_EXCLUSIVE) ? 2 : 0);
    if (const e2fs_code rc = manager->open(v->device_name, channelFlags, &v->channel)) return rc;
    v->channel->owner = v;
    if (e2fs_alloc(1024, &v->super)) return E2FS_NO_MEMORY;
    std::memset(v->super, 0, 1024);
    const uint32_t incompat = Get<uint32_t>(t, EXT_SB_FEATURE_INCOMPAT);
    const uint32_t roCompat = Get<uint32_t>(t, EXT_SB_FEATURE_RO_COMPAT);
    // Any feature bit outside the supported set stops the work before the layout depends on it.
    if (incompat & ~E2FS_INIT_INCOMPAT) return E2FS_UNSUPP_FEATURE;
    if (roCompat & ~E2FS_INIT_RO_COMPAT) return E2FS_RO_UNSUPP_FEATURE;
    const uint32_t logBlock = Get<uint32_t>(t, EXT_SB_LOG_BLOCK_SIZE);
    if (logBlock > 6) return E2FS_INVALID_ARGUMENT;
    const uint32_t bs = 1024u << logBlock;
    v->block_size = bs;
    v->cluster_size = 1024u << (Get<uint32_t>(t, EXT_SB_LOG_CLUSTER_SIZE) & 7);
    const uint32_t rev = Get<uint32_t>(t, EXT_SB_REV_LEVEL);
    // These values hold for revision 0, whose inode size and first inode are not taken from the
    // template.
    uint32_t inodeSize = 128, firstIno = 11;
    if (rev) {
        if (Get<uint16_t>(t, EXT_SB_INODE_SIZE)) inodeSize = Get<uint16_t>(t, EXT_SB_INODE_SIZE);
        if (Get<uint32_t>(t, EXT_SB_FIRST_INO)) firstIno = Get<uint32_t>(t, EXT_SB_FIRST_INO);
    }
    // A power of two no larger than a block means that whole inodes fill a block. For example 256
    // & 255 is 0 and passes, while 384 & 383 is 256 and fails.
    if (inodeSize < 128 || inodeSize > bs || (inodeSize & (inodeSize - 1))) return E2FS_INVALID_ARGUMENT;
    // Template fields copied as they are or with their defaults.
    uint8_t* s = v->super;
    ExtPut<uint16_t>(s, EXT_SB_MAGIC_OFF, EXT_SB_MAGIC);
    ExtPut<uint16_t>(s, EXT_SB_STATE, 1);
    ExtPut<uint32_t>(s, EXT_SB_R_BLOCKS_COUNT_LO, Get<uint32_t>(t, EXT_SB_R_BLOCKS_COUNT_LO));
    uint32_t fdb = Get<uint32_t>(t, EXT_SB_FIRST_DATA_BLOCK);
    // With 1024-byte blocks the superblock lies in block 1, after the boot block; with larger
    // blocks it lies inside block 0.
    if (!fdb && bs == 1024) fdb = 1;
    ExtPut<uint32_t>(s, EXT_SB_FIRST_DATA_BLOCK, fdb);
    ExtPut<uint32_t>(s, EXT_SB_LOG_BLOCK_SIZE, logBlock);
    ExtPut<uint32_t>(s, EXT_SB_LOG_CLUSTER_SIZE, Get<uint32_t>(t, EXT_SB_LOG_CLUSTER_SIZE));
    uint32_t bpg = Get<uint32_t>(t, EXT_SB_BLOCKS_PER_GROUP);
    // One bitmap block has bs * 8 bits, so 4096-byte blocks give 32768 blocks per group. The cap
    // of 65528 is a multiple of 8 and fits the 16-bit free count.
    if (!bpg) bpg = bs * 8;
    if (bpg > 65528) bpg = 65528;
    ExtPut<uint32_t>(s, EXT_SB_BLOCKS_PER_GROUP, bpg);
    // Zero in the template means unset and selects the default, here and for the check interval.
    const uint16_t maxMount = Get<uint16_t>(t, kMaxMountCount), errors = Get<uint16_t>(t, kErrors);
    ExtPut<uint16_t>(s, kMaxMountCount, maxMount ? maxMount : 20);
    ExtPut<uint16_t>(s, kErrors, errors ? errors : 1);
    const uint32_t interval = Get<uint32_t>(t, kCheckInterval);
    ExtPut<uint32_t>(s, kCheckInterval, interval ? interval : 15552000);
    ExtPut<uint32_t>(s, EXT_SB_REV_LEVEL, rev);
    if (rev) {
        ExtPut<uint32_t>(s, EXT_SB_FIRST_INO, firstIno);
        ExtPut<uint16_t>(s, EXT_SB_INODE_SIZE, uint16_t(inodeSize));
    }
    ExtPut<uint32_t>(s, EXT_SB_FEATURE_COMPAT, Get<uint32_t>(t, EXT_SB_FEATURE_COMPAT));
    ExtPut<uint32_t>(s, EXT_SB_FEATURE_INCOMPAT, incompat);
    ExtPut<uint32_t>(s, EXT_SB_FEATURE_RO_COMPAT, roCompat);
    ExtPut<uint32_t>(s, EXT_SB_FIRST_META_BG, Get<uint32_t>(t, EXT_SB_FIRST_META_BG));
    // 156 is the 128-byte base inode plus the 28 extra bytes used as the default below.
    if (inodeSize >= 156) {
        const uint16_t minExtra = Get<uint16_t>(t, kMinExtraIsize), wantExtra = Get<uint16_t>(t, kWantExtraIsize);
        ExtPut<uint16_t>(s, kMinExtraIsize, minExtra ? minExtra : 28);
        ExtPut<uint16_t>(s, kWantExtraIsize, wantExtra ? wantExtra : 28);
    }
    ExtPut<uint32_t>(s, EXT_SB_FLAGS, Get<uint32_t>(t, EXT_SB_FLAGS));
    ExtPut<uint16_t>(s, EXT_SB_RAID_STRIDE, Get<uint16_t>(t, EXT_SB_RAID_STRIDE));
    ExtPut<uint32_t>(s, kStripeWidth, Get<uint32_t>(t, kStripeWidth));
    ExtPut<uint8_t>(s, EXT_SB_LOG_GROUPS_PER_FLEX, Get<uint8_t>(t, EXT_SB_LOG_GROUPS_PER_FLEX));
    const uint32_t now = uint32_t(e2fs_now(v->fixed_time));
    ExtPut<uint32_t>(s, EXT_SB_LASTCHECK, now);
    ExtPut<uint32_t>(s, kMkfsTime, now);
    ExtPut<uint32_t>(s, EXT_SB_CREATOR_OS, 0);
    ExtPut<uint32_t>(s, EXT_SB_BLOCKS_COUNT_LO, Get<uint32_t>(t, EXT_SB_BLOCKS_COUNT_LO));
    // The accessor reads the new superblock, so the block count has to be stored before this test.
    if (sb_blocks_count(v) <= Get<uint32_t>(t, EXT_SB_R_BLOCKS_COUNT_LO)) return E2FS_INVALID_ARGUMENT;
    ExtPut<uint32_t>(s, EXT_SB_FRAGS_PER_GROUP, uint32_t(uint64_t(bpg) * bs / v->cluster_size));
    // A journal device has no block groups, so it is finished here, with its bitmaps, descriptors
    // and inode cache still null.
    if (incompat & EXT_INCOMPAT_JOURNAL_DEV) {
        v->group_count = 0;
        v->flags |= E2FS_VOL_CHANGED | E2FS_VOL_SUPER_DIRTY;
        return 0;
    }
    if (sb_blocks_count(v) == fdb) return E2FS_TOO_SMALL;
    Geometry g{};
    if (const e2fs_code rc = ComputeGeometry(v, t, inodeSize, firstIno, &g)) return rc;

    char* text = nullptr;
    if (Describe("block bitmap for ", v->device_name, &text)) return E2FS_NO_MEMORY;
    e2fs_code rc = e2fs_allocate_block_bitmap(v, text, &v->block_map);
    e2fs_free_mem(&text);
    if (rc) return E2FS_NO_MEMORY;
    if (Describe("inode bitmap for ", v->device_name, &text)) return E2FS_NO_MEMORY;
    rc = e2fs_allocate_inode_bitmap(v, text, &v->inode_map);
    e2fs_free_mem(&text);
    if (rc) return E2FS_NO_MEMORY;
    // The division tests the product for overflow before it is used as a size.
    if (v->desc_blocks > UINT64_MAX / bs || e2fs_alloc(v->desc_blocks * bs, &v->group_desc)) return E2FS_NO_MEMORY;
    std::memset(v->group_desc, 0, v->desc_blocks * bs);
    const bool csum = roCompat & EXT_RO_COMPAT_GDT_CSUM;
    const bool flex = sb_get<uint8_t>(v, EXT_SB_LOG_GROUPS_PER_FLEX) > 0;
    uint64_t freeBlocks = 0;
    for (uint32_t grp = 0; grp < g.groups; ++grp) {
        e2fs_group_desc* gd = group_desc(v, grp);
        if (csum) {
            // The last group keeps its block bitmap marked as initialised. With 4 groups, 0 to 2
            // get both flags and group 3 only the inode flag.
            gd->bg_flags = EXT_BG_INODE_UNINIT | (grp + 1 < g.groups ? EXT_BG_BLOCK_UNINIT : 0);
            // Group 0 leaves the first inodes out of the unused count: 8192 per group and a first
            // inode of 11 give 8181.
            gd->bg_itable_unused = uint16_t(grp == 0 ? g.ipg - firstIno : g.ipg);
        }
        uint64_t free = reserve_group_metadata(v, grp, v->block_map);
        // With flex groups the two bitmaps and the inode table are added to the count.
        if (flex) free += 2 + uint64_t(g.itb);
        freeBlocks += free;
        gd->bg_free_blocks_count = uint16_t(free);
        gd->bg_free_inodes_count = uint16_t(g.ipg);
        gd->bg_used_dirs_count = 0;
        // The checksum covers the descriptor, so it comes after the fields above are set.
        if (csum) e2fs_update_group_checksum(v, grp);
    }
    sb_put<uint32_t>(v, EXT_SB_FREE_BLOCKS_LO, uint32_t(freeBlocks));
    sb_put<uint32_t>(v, EXT_SB_FLAGS, sb_get<uint32_t>(v, EXT_SB_FLAGS) | 0x1);
    v->flags |= E2FS_VOL_CHANGED | E2FS_VOL_SUPER_DIRTY | E2FS_VOL_IMAP_DIRTY | E2FS_VOL_BMAP_DIRTY;
    // From here on, channel block numbers count in the volume's block size.
    if (const e2fs_code r = v->channel->manager->set_blksize(v->channel, int32_t(bs))) return r;
    // Comes last because the cache takes its buffer size and inode size from the finished handle.
    v->icache = InodeCache::alloc(v);
    return v->icache ? 0 : E2FS_NO_MEMORY;
}

} // namespace

// Checks its input, creates the handle and lets Build do the rest. On success the caller owns
// *out; if naming or building fails, the handle is freed and *out is null. The checks before the
// allocation return without writing *out.
e2fs_code e2fs_initialize_volume(const char* name, uint32_t flags, const uint8_t* templateSuper,
                                 const e2fs_io_manager* manager, e2fs_volume** out, api::ILog* log) {
    if (!templateSuper || Get<uint32_t>(templateSuper, EXT_SB_BLOCKS_COUNT_LO) == 0) return E2FS_INVALID_ARGUMENT;
    if (!manager || manager->magic != E2FS_MAGIC_IO_MANAGER) return E2FS_MAGIC_IO_MANAGER;
    e2fs_volume* v = nullptr;
    if (e2fs_alloc(sizeof *v, &v)) return E2FS_NO_MEMORY;
    // Members that Build does not reach stay null for the cleanup.
    std::memset(v, 0, sizeof *v);
    v->magic = E2FS_MAGIC_VOLUME;
    v->flags = flags | E2FS_VOL_WRITABLE;
    // 18 is octal 022, which masks write permission for group and others.
    v->umask = 18;
    v->log = log;
    // A null name becomes an empty one, so the code below always has a string to copy.
    const char* text = name ? name : "";
    const uint64_t length = std::strlen(text);
    e2fs_code rc = e2fs_alloc(length + 1, &v->device_name) ? E2FS_NO_MEMORY : 0;
    if (!rc) {
        std::memcpy(v->device_name, text, length + 1);
        rc = Build(v, flags, templateSuper, manager);
    }
    if (rc) {
        e2fs_free_volume(v);
        *out = nullptr;
        return rc;
    }
    *out = v;
    return 0;
}

} // namespace VORN::E2fs

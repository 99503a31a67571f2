// Opening a volume handle: superblock checks, geometry and the descriptor table.
#include <cstring>
#include "fslib/e2fs_inode_cache.h"
#include "fslib/e2fs_volume.h"

namespace VORN::E2fs {

using namespace ExtFS2;

namespace {

// Opens a volume by building its handle in stages, each relying on fields the previous one set.
// The I/O channel comes first, then the 1024-byte superblock, the magic, revision and feature
// checks, the geometry, and finally the group descriptors. The stages simply return on error and
// leave what they have allocated on the handle, where e2fs_open disposes of it in one place or
// hands it to a caller that asked to keep it.
constexpr uint32_t kIncompatKnown = EXT_INCOMPAT_FILETYPE | EXT_INCOMPAT_RECOVER | EXT_INCOMPAT_JOURNAL_DEV |
                                    EXT_INCOMPAT_META_BG | EXT_INCOMPAT_EXTENTS | EXT_INCOMPAT_FLEX_BG;
// These bits matter only for writing: a volume with other read-only-compatible features can still
// be opened without E2FS_VOL_WRITABLE.
constexpr uint32_t kRoCompatWritable = EXT_RO_COMPAT_SPARSE_SUPER | EXT_RO_COMPAT_LARGE_FILE |
                                       EXT_RO_COMPAT_HUGE_FILE | EXT_RO_COMPAT_GDT_CSUM | EXT_RO_COMPAT_DIR_NLINK |
                                       EXT_RO_COMPAT_EXTRA_ISIZE;

e2fs_code ReadSuperblock(e2fs_volume* v, uint32_t superblock, uint32_t blockSize) {
    e2fs_io_channel* ch = v->channel;
    if (superblock == 0) {
        // The primary superblock lies 1024 bytes into the volume whatever its block size, so with
        // 1024-byte units it is block 1. The negative count asks for 1024 bytes rather than a
        // number of blocks.
        if (const e2fs_code rc = ch->manager->set_blksize(ch, 1024)) return rc;
        return io_read(ch, 1, -1024, v->super);
    }
    // A backup is addressed in volume blocks, and the size cannot be learned before the superblock
    // is read, so the caller must supply it.
    if (blockSize == 0) return E2FS_INVALID_ARGUMENT;
    if (const e2fs_code rc = ch->manager->set_blksize(ch, int32_t(blockSize))) return rc;
    return io_read(ch, superblock, -1024, v->super);
}

e2fs_code CheckSuperblock(e2fs_volume* v, uint32_t superblock, uint32_t flags) {
    // Each superblock copy records the group it lies in, so the one at the primary position must
    // say group 0.
    if (superblock == 0 && sb_get<uint16_t>(v, EXT_SB_BLOCK_GROUP_NR) != 0) return E2FS_BAD_MAGIC;
    if (sb_get<uint16_t>(v, EXT_SB_MAGIC_OFF) != EXT_SB_MAGIC) return E2FS_BAD_MAGIC;
    if (sb_get<uint32_t>(v, EXT_SB_REV_LEVEL) > 1) return E2FS_REV_TOO_HIGH;
    return e2fs_check_features(sb_incompat(v), sb_ro_compat(v), flags);
}

// Geometry from the superblock, steps 8 to 14; allocates the inode cache and the table.
e2fs_code SetUpGeometry(e2fs_volume* v, uint32_t blockSize) {
    const uint32_t logBlock = sb_get<uint32_t>(v, EXT_SB_LOG_BLOCK_SIZE);
    // The second test catches values so large that adding 10 wraps around: 0xFFFFFFFF + 10 is 9
    // and would pass the first. Accepted values 0 to 6 give blocks of 1024 to 65536 bytes.
    if (logBlock + 10 > 16 || logBlock > 6) return E2FS_CORRUPT_SUPERBLOCK;
    v->block_size = 1024u << logBlock;
    const uint32_t logCluster = sb_get<uint32_t>(v, EXT_SB_LOG_CLUSTER_SIZE);
    v->cluster_size = logCluster <= 6 ? 1024u << logCluster : v->block_size;
    // Revision 0 has a fixed inode size of 128; only revision 1 stores one in the superblock.
    uint32_t inodeSize = 128;
    if (sb_get<uint32_t>(v, EXT_SB_REV_LEVEL) == 1) {
        inodeSize = sb_get<uint16_t>(v, EXT_SB_INODE_SIZE);
        // Inodes are read from whole table blocks: one larger than a block,
        // or of no power-of-two size, would run past the block read.
        if (inodeSize < 128 || inodeSize > v->block_size || (inodeSize & (inodeSize - 1)))
            return E2FS_CORRUPT_SUPERBLOCK;
    }
    const uint64_t ipg = sb_inodes_per_group(v);
    // In 64 bits: ipg x inode size cannot overflow here.
    const uint64_t itb = (uint64_t(inodeSize) * ipg + v->block_size - 1) >> (logBlock + 10);
    v->inode_blocks_per_group = itb > UINT32_MAX ? UINT32_MAX : uint32_t(itb);
    // Set only when opening from a backup; a caller's guess that disagrees with the superblock is
    // refused here, before the channel changes its block size.
    if (blockSize && blockSize != v->block_size) return E2FS_BLOCK_SIZE_MISMATCH;
    if (const e2fs_code rc = v->channel->manager->set_blksize(v->channel, int32_t(v->block_size))) return rc;
    // Checked before the inode cache is allocated and before the group arithmetic below uses the
    // count.
    if (ipg == 0) return E2FS_CORRUPT_SUPERBLOCK;
    v->icache = InodeCache::alloc(v);
    if (!v->icache) return E2FS_NO_MEMORY;
    const uint32_t bpg = sb_blocks_per_group(v);
    if (bpg < 1 || bpg > 65528) return E2FS_CORRUPT_SUPERBLOCK;
    if (itb > 65536 - v->block_size / inodeSize) return E2FS_CORRUPT_SUPERBLOCK;
    if (sb_blocks_count(v) <= sb_first_data_block(v)) return E2FS_CORRUPT_SUPERBLOCK;
    // Rounds up so that a partial last group counts. With 100000 blocks, first data block 0 and
    // 32768 per group, 99999 / 32768 + 1 gives 4. The preceding check keeps the subtraction from
    // wrapping.
    v->group_count = (sb_blocks_count(v) - sb_first_data_block(v) - 1) / bpg + 1;
    // The inode total must be exactly groups times inodes per group, which ties two independently
    // stored superblock fields to the computed group count.
    if (uint32_t(v->group_count * uint32_t(ipg)) != sb_inodes_count(v)) return E2FS_CORRUPT_SUPERBLOCK;
    // Descriptors take 32 bytes each, so a 4096-byte block holds 128 and a volume of 129 groups
    // needs 2 blocks.
    v->desc_blocks = (v->group_count - 1) / (v->block_size / 32) + 1;
    // A volume larger than its device is refused before anything is sized from it.
    const uint64_t deviceSize = v->channel->device ? v->channel->device->GetSize() : 0;
    if (deviceSize && sb_blocks_count(v) > deviceSize / v->block_size) return E2FS_CORRUPT_SUPERBLOCK;
    if (v->desc_blocks > UINT64_MAX / v->block_size) return E2FS_NO_MEMORY;
    if (e2fs_alloc(v->desc_blocks * v->block_size, &v->group_desc)) return E2FS_NO_MEMORY;
    return 0;
}

e2fs_code ReadDescriptors(e2fs_volume* v, uint32_t superblock) {
    // The table starts in the block after the superblock in use, whether that is a backup or the
    // primary at the first data block.
    const uint32_t start = superblock ? superblock : sb_first_data_block(v);
    uint64_t oldBlocks = e2fs_old_desc_blocks(v);
    // Meta groups starting past the table: refused rather than read past it.
    if (oldBlocks > v->desc_blocks) return E2FS_CORRUPT_SUPERBLOCK;
    if (const e2fs_code rc = io_read(v->channel, uint64_t(start) + 1, int64_t(oldBlocks), v->group_desc)) return rc;
    // The blocks read above are contiguous; with meta groups the others are scattered, so each is
    // located and read singly into its place in the table.
    for (uint64_t i = oldBlocks; i < v->desc_blocks; ++i) {
        const uint32_t at = e2fs_desc_block_location(v, start, uint32_t(i));
        if (const e2fs_code rc = io_read(v->channel, at, 1, v->group_desc + i * v->block_size)) return rc;
    }
    return 0;
}

// Runs the stages in order on a handle that already has its device name. On failure the handle is
// left partly filled, and the caller must free or keep it.
e2fs_code OpenSteps(e2fs_volume* v, const char* options, uint32_t flags, uint32_t superblock, uint32_t blockSize,
                    const e2fs_io_manager* manager) {
    uint32_t channelFlags = 0;
    if (flags & E2FS_VOL_WRITABLE) channelFlags |= 1;
    if (flags & E2FS_VOL_EXCLUSIVE) channelFlags |= 2;
    if (const e2fs_code rc = manager->open(v->device_name, channelFlags, &v->channel)) return rc;
    if (options) {
        if (const e2fs_code rc = e2fs_io_set_options(v->channel, options)) return rc;
    }
    v->channel->owner = v;
    if (e2fs_alloc(1024, &v->super)) return E2FS_NO_MEMORY;
    if (const e2fs_code rc = ReadSuperblock(v, superblock, blockSize)) return rc;
    if (const e2fs_code rc = CheckSuperblock(v, superblock, flags)) return rc;
    // The size is passed on only with a backup superblock. For the primary, 0 turns the mismatch
    // check off.
    if (const e2fs_code rc = SetUpGeometry(v, superblock ? blockSize : 0)) return rc;
    if (const e2fs_code rc = ReadDescriptors(v, superblock)) return rc;
    v->stride = sb_get<uint16_t>(v, EXT_SB_RAID_STRIDE);
    // Descriptors read from a backup cannot be trusted to describe uninitialised groups.
    if (superblock > 1 && has_gdt_csum(v)) {
        for (uint32_t g = 0; g < v->group_count; ++g) {
            e2fs_group_desc* gd = group_desc(v, g);
            // Clearing both flags and the unused count makes every group's bitmaps and whole inode
            // table count as initialised.
            gd->bg_flags &= uint16_t(~(ExtFS2::EXT_BG_INODE_UNINIT | ExtFS2::EXT_BG_BLOCK_UNINIT));
            gd->bg_itable_unused = 0;
        }
        e2fs_set_super_dirty(v);
    }
    return 0;
}

} // namespace

e2fs_code e2fs_check_features(uint32_t incompat, uint32_t roCompat, uint32_t flags) {
    if (incompat & ~kIncompatKnown) return E2FS_UNSUPP_FEATURE;
    if ((flags & E2FS_VOL_WRITABLE) && (roCompat & ~kRoCompatWritable)) return E2FS_RO_UNSUPP_FEATURE;
    // JOURNAL_DEV is in the known mask yet refused here. Coming last, it lets an unsupported
    // read-only feature on a writable open be reported first.
    if (incompat & EXT_INCOMPAT_JOURNAL_DEV) return E2FS_UNSUPP_FEATURE;
    return 0;
}

// On success the caller owns the handle. On a failure after the handle is allocated, *out is null,
// or the partly built handle if E2FS_VOL_KEEP_ON_ERROR was set. The two earliest returns leave
// *out untouched.
e2fs_code e2fs_open(const char* name, const char* options, uint32_t flags, uint32_t superblock, uint32_t blockSize,
                    const e2fs_io_manager* manager, e2fs_volume** out, api::ILog* log) {
    if (!manager || manager->magic != E2FS_MAGIC_IO_MANAGER) return E2FS_MAGIC_IO_MANAGER;
    e2fs_volume* v = nullptr;
    if (e2fs_alloc(sizeof *v, &v)) return E2FS_NO_MEMORY;
    // Zeroing matters for cleanup: a stage that was never reached leaves null pointers rather than
    // stray ones.
    std::memset(v, 0, sizeof *v);
    v->magic = E2FS_MAGIC_VOLUME;
    v->flags = flags | E2FS_VOL_PRIMARY_ONLY;
    // 18 is octal 022, which removes write permission for group and others from new directories.
    v->umask = 18;
    v->log = log;
    const char* text = name ? name : "";
    const uint64_t length = std::strlen(text);
    e2fs_code rc = e2fs_alloc(length + 1, &v->device_name);
    if (!rc) {
        std::memcpy(v->device_name, text, length + 1);
        rc = OpenSteps(v, options, flags, superblock, blockSize, manager);
    } else {
        rc = E2FS_NO_MEMORY;
    }
    if (rc) {
        if (flags & E2FS_VOL_KEEP_ON_ERROR) {
            *out = v;
        } else {
            e2fs_free_volume(v);
            *out = nullptr;
        }
        return rc;
    }
    // The flag concerns only the open itself, so it does not stay on a working handle.
    v->flags &= ~E2FS_VOL_KEEP_ON_ERROR;
    *out = v;
    return 0;
}

} // namespace VORN::E2fs

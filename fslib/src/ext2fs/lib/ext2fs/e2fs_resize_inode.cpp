// The resize inode (7): a double-indirect block naming the primary reserved
// descriptor blocks, each of which lists its copies in the backup groups.
#include <cstring>
#include "fslib/e2fs_alloc.h"
#include "fslib/e2fs_block_iterate.h"
#include "fslib/e2fs_inode_cache.h"
#include "fslib/e2fs_reserved_inodes.h"

namespace VORN::E2fs {

using namespace ExtFS2;

namespace {
// Creates or completes the resize inode, which reserves blocks for later growth of the descriptor
// table. Its double-indirect block lists the reserved blocks after the primary descriptors, and
// each of those serves as an indirect block listing its copies in the backup groups. Empty slots
// are filled in, while a filled slot must already hold the computed number, so a second run over a
// complete inode changes nothing and a conflicting one ends in E2FS_RESIZE_INODE_CORRUPT.
constexpr uint32_t kResizeIno = 7;
// Words 0 to 11 of the inode's block array are direct, 12 is the indirect block and 13 the
// double-indirect one.
constexpr uint32_t kDindWord = 13;

uint32_t* Words(uint8_t* block) { return reinterpret_cast<uint32_t*>(block); }
} // namespace

// Returns the next backup group and advances the counters, which must start at 1, 5 and 7. With
// sparse superblocks it yields the powers of 3, 5 and 7 in ascending order: 1, 3, 5, 7, 9, 25, 27,
// 49. Otherwise it counts 1, 2, 3 through the first counter alone.
uint32_t e2fs_list_backups(const e2fs_volume* v, uint32_t* three, uint32_t* five, uint32_t* seven) {
    if (!(sb_ro_compat(v) & EXT_RO_COMPAT_SPARSE_SUPER)) return (*three)++;
    uint32_t* min = three;
    uint32_t mult = 3;
    if (*five < *min) {
        min = five;
        mult = 5;
    }
    if (*seven < *min) {
        min = seven;
        mult = 7;
    }
    // When the next power would overflow, the counter sticks at 0xFFFFFFFF instead of wrapping to
    // a small group number.
    const uint32_t ret = *min;
    *min = ret > 0xFFFFFFFFu / mult ? 0xFFFFFFFFu : ret * mult;
    return ret;
}

e2fs_code e2fs_build_resize_inode(e2fs_volume* v) {
    if (!v || v->magic != E2FS_MAGIC_VOLUME) return E2FS_MAGIC_VOLUME;
    const uint32_t bs = v->block_size;
    const uint32_t per = bs / 4;
    uint8_t *dind = nullptr, *work = nullptr;
    if (e2fs_alloc(bs, &dind) || e2fs_alloc(bs, &work)) {
        e2fs_free_mem(&dind);
        return E2FS_NO_MEMORY;
    }
    e2fs_icache_entry* e = v->icache->handler(kResizeIno);
    if (!e) {
        e2fs_free_mem(&dind);
        e2fs_free_mem(&work);
        return 0;
    }
    uint8_t* inode = e->inode;
    const uint32_t now = uint32_t(e2fs_now(v->fixed_time));
    const uint32_t first = sb_first_data_block(v);
    const uint32_t descBlocks = uint32_t(v->desc_blocks);
    const uint32_t reserved = sb_get<uint16_t>(v, EXT_SB_RESERVED_GDT);
    bool inodeDirty = false, dindDirty = false;
    e2fs_code rc = 0;
    uint32_t dindBlock = ExtGet<uint32_t>(inode, EXT_I_BLOCK + kDindWord * 4);
    if (!dindBlock) {
        // Aims near the end of the first group's metadata, past the descriptors, reserved blocks
        // and bitmaps.
        const uint32_t goal = first + descBlocks + reserved + v->inode_blocks_per_group + 2;
        rc = e2fs_alloc_block(v, goal, dind, &dindBlock);
        if (!rc) {
            std::memset(dind, 0, bs);
            ExtPut<uint16_t>(inode, EXT_I_MODE, 0x8180);
            ExtPut<uint16_t>(inode, EXT_I_LINKS_COUNT, 1);
            ExtPut<uint32_t>(inode, EXT_I_BLOCK + kDindWord * 4, dindBlock);
            const bool huge = (sb_ro_compat(v) & EXT_RO_COMPAT_HUGE_FILE) &&
                              (ExtGet<uint32_t>(inode, EXT_I_FLAGS) & EXT_HUGE_FILE_FL);
            // The count is in 512-byte sectors, 8 for a 4096-byte block, unless the huge-file flag
            // makes it count whole blocks.
            ExtPut<uint32_t>(inode, EXT_I_BLOCKS_LO, huge ? 1 : bs / 512);
            // The size covers all direct, indirect and double-indirect blocks. With 4096-byte
            // blocks that is 1049612 blocks, or 4299210752 bytes, which exceeds 32 bits and so
            // needs the LARGE_FILE feature; 1024-byte blocks stay below it.
            const uint64_t size = uint64_t(bs) * (uint64_t(per) + 12 + uint64_t(per) * per);
            ExtPut<uint32_t>(inode, EXT_I_SIZE_LO, uint32_t(size));
            ExtPut<uint32_t>(inode, EXT_I_SIZE_HIGH, uint32_t(size >> 32));
            if (size >> 32)
                sb_put<uint32_t>(v, EXT_SB_FEATURE_RO_COMPAT, sb_ro_compat(v) | EXT_RO_COMPAT_LARGE_FILE);
            ExtPut<uint32_t>(inode, EXT_I_CTIME, now);
            inodeDirty = dindDirty = true;
        }
    } else {
        rc = io_read(v->channel, dindBlock, 1, dind);
    }
    for (uint32_t i = 0; !rc && i < reserved; ++i) {
        const uint32_t gdt = first + 1 + descBlocks + i;
        // The slot follows the block's position in the whole table, wrapping at the end of the
        // block. With 1 descriptor block and first data block 0, the first reserved block is 2 and
        // uses slot 1.
        uint32_t& slot = Words(dind)[(descBlocks + i) % per];
        bool workDirty = false;
        if (!slot) {
            slot = gdt;
            std::memset(work, 0, bs);
            (void)e2fs_iblk_add(v, inode, 1);
            dindDirty = inodeDirty = workDirty = true;
        } else if (slot != gdt) {
            rc = E2FS_RESIZE_INODE_CORRUPT;
            break;
        } else if ((rc = io_read(v->channel, gdt, 1, work))) {
            break;
        }
        // The sequence restarts for each reserved block, so entry k stands for the same backup
        // group in all of them.
        uint32_t three = 1, five = 5, seven = 7;
        uint32_t k = 0;
        for (uint32_t grp = e2fs_list_backups(v, &three, &five, &seven); grp < v->group_count && k < per;
             grp = e2fs_list_backups(v, &three, &five, &seven), ++k) {
            // A copy sits at the same offset in its group: block 2 with 32768 blocks per group has
            // copies at 32770 in group 1 and 98306 in group 3.
            const uint32_t copy = gdt + grp * sb_blocks_per_group(v);
            uint32_t& entry = Words(work)[k];
            if (!entry) {
                entry = copy;
                (void)e2fs_iblk_add(v, inode, 1);
                inodeDirty = workDirty = true;
            } else if (entry != copy) {
                rc = E2FS_RESIZE_INODE_CORRUPT;
                break;
            }
        }
        if (!rc && workDirty) rc = io_write(v->channel, gdt, 1, work);
    }
    if (dindDirty && dindBlock) {
        // Written even after an error in the loop, so slots already filled are not lost; the first
        // error is still the one returned.
        const e2fs_code wrote = io_write(v->channel, dindBlock, 1, dind);
        if (!rc) rc = wrote;
    }
    if (inodeDirty) {
        ExtPut<uint32_t>(inode, EXT_I_ATIME, now);
        ExtPut<uint32_t>(inode, EXT_I_MTIME, now);
        e->dirty = 1;
    }
    const e2fs_code released = v->icache->release(kResizeIno);
    if (!rc) rc = released;
    e2fs_free_mem(&dind);
    e2fs_free_mem(&work);
    return rc;
}

} // namespace VORN::E2fs

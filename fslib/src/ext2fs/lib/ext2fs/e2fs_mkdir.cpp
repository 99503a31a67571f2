// Directory creation: the first block ("." and "..", or one empty entry)
// and a whole directory linked into its parent.
#include <cstring>
#include "fslib/e2fs_alloc.h"
#include "fslib/e2fs_bitmap.h"
#include "fslib/e2fs_dir.h"
#include "fslib/e2fs_inode_cache.h"

namespace VORN::E2fs {

using namespace ExtFS2;

// Builds new directories: one function fills the first block, the other turns an inode number into
// a directory and links it into its parent. The block comes back in a heap buffer that the caller
// must free, and mkdir frees it on each path after receiving it. Mkdir writes the block, stores
// the inode, adds the name and raises the parent's link count, each step running only if the one
// before succeeded. The block and inode are counted as used last.
e2fs_code e2fs_new_dir_block(e2fs_volume* v, uint32_t dirIno, uint32_t parentIno, uint8_t** out) {
    if (!v || v->magic != E2FS_MAGIC_VOLUME) return E2FS_MAGIC_VOLUME;
    const uint32_t bs = v->block_size;
    uint8_t* buf = nullptr;
    if (e2fs_alloc(bs, &buf)) return E2FS_NO_MEMORY;
    std::memset(buf, 0, bs);
    e2fs_code rc = 0;
    auto* dot = reinterpret_cast<e2fs_dir_entry*>(buf);
    if (!dirIno) {
        rc = e2fs_set_rec_len(v, bs, dot);
    } else if (bs > 262144 || (bs & 3)) {
        rc = E2FS_POSIX_EINVAL;
    } else {
        // The type byte holds 2, for a directory, only on volumes with the FILETYPE feature;
        // elsewhere it must stay 0.
        const uint8_t type = (sb_incompat(v) & EXT_INCOMPAT_FILETYPE) ? 2 : 0;
        dot->inode = dirIno;
        // An 8-byte header plus one name byte, rounded up to 4, gives 12. The ".." entry takes the
        // rest of the block, 4084 bytes of 4096, so the records fill it exactly.
        dot->rec_len = 12;
        dot->name_len = 1;
        dot->file_type = type;
        dot->name[0] = '.';
        auto* dotdot = reinterpret_cast<e2fs_dir_entry*>(buf + 12);
        dotdot->inode = parentIno;
        rc = e2fs_set_rec_len(v, bs - 12, dotdot);
        dotdot->name_len = 2;
        dotdot->file_type = type;
        dotdot->name[0] = '.';
        dotdot->name[1] = '.';
    }
    if (rc) {
        e2fs_free_mem(&buf);
        return rc;
    }
    *out = buf;
    return 0;
}

e2fs_code e2fs_mkdir(e2fs_volume* v, e2fs_inode_ref* parent, uint32_t ino, const char* name, uint32_t nameLength) {
    if (!v || v->magic != E2FS_MAGIC_VOLUME) return E2FS_MAGIC_VOLUME;
    uint32_t block = 0;
    if (const e2fs_code rc = e2fs_new_block(v, 0, v->block_map, &block)) return rc;
    uint8_t* buf = nullptr;
    if (const e2fs_code rc = e2fs_new_dir_block(v, ino, parent->ino, &buf)) return rc;
    e2fs_icache_entry* e = v->icache->create(ino);
    if (!e) {
        e2fs_free_mem(&buf);
        return E2FS_INODE_ALLOC_FAIL;
    }
    uint8_t* inode = e->inode;
    // 0x41FF is a directory with mode 0777; a umask of octal 022 leaves 0x41ED, or 0755.
    ExtPut<uint16_t>(inode, EXT_I_MODE, uint16_t(0x41FF & ~(v->umask & 0777)));
    ExtPut<uint32_t>(inode, EXT_I_SIZE_LO, v->block_size);
    // Two links from the start: the entry in the parent and the directory's own ".".
    ExtPut<uint16_t>(inode, EXT_I_LINKS_COUNT, 2);
    ExtPut<uint32_t>(inode, EXT_I_BLOCK, block);
    ExtPut<uint32_t>(inode, EXT_I_BLOCKS_LO, v->block_size / 512);
    e2fs_code rc = io_write(v->channel, block, 1, buf);
    if (!rc) rc = v->icache->store(ino, inode);
    if (!rc) e->dirty = 0;
    if (!rc && parent->entry) {
        if (name) {
            uint32_t found = 0;
            // Only a lookup that fails with E2FS_NAME_NOT_FOUND lets the link go ahead; success
            // becomes E2FS_NAME_EXISTS.
            rc = e2fs_lookup(v, parent, name, nameLength, nullptr, &found);
            if (!rc)
                rc = E2FS_NAME_EXISTS;
            else if (rc == E2FS_NAME_NOT_FOUND)
                rc = e2fs_link(v, parent, name, nameLength, ino, 2);
        }
        if (!rc) {
            uint8_t* p = parent->entry->inode;
            // The new ".." refers to the parent, so its count rises even when no name was given.
            ExtPut<uint16_t>(p, EXT_I_LINKS_COUNT, uint16_t(ExtGet<uint16_t>(p, EXT_I_LINKS_COUNT) + 1));
            rc = v->icache->store(parent->ino, p);
            if (!rc) parent->entry->dirty = 0;
        }
    }
    if (!rc) {
        ext2fs_block_alloc_stats(v, block, +1);
        ext2fs_inode_alloc_stats2(v, ino, +1, true);
    }
    (void)v->icache->release(ino);
    e2fs_free_mem(&buf);
    return rc;
}

} // namespace VORN::E2fs

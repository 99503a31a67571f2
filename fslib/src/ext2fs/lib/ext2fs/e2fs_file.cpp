// File handles: reads, writes, seeks and size changes.
#include <algorithm>
#include <cstring>
#include "fslib/e2fs_block_iterate.h"
#include "fslib/e2fs_file.h"

namespace VORN::E2fs {

using namespace ExtFS2;

namespace {

bool IsFile(const e2fs_file* f) { return f && f->magic == E2FS_MAGIC_FILE; }

uint64_t FileSize(const uint8_t* inode) {
    return uint64_t(ExtGet<uint32_t>(inode, EXT_I_SIZE_LO)) | uint64_t(ExtGet<uint32_t>(inode, EXT_I_SIZE_HIGH)) << 32;
}

// The next transfer at the position: its offset in the first block, its
// bytes and its blocks (whole blocks when aligned, else the rest of one block).
void Split(uint64_t pos, uint64_t count, uint32_t bs, uint32_t* offset, uint64_t* bytes, uint64_t* blocks) {
    *offset = uint32_t(pos % bs);
    if (*offset) {
        *bytes = std::min<uint64_t>(bs - *offset, count);
        *blocks = 1;
    } else if (count >= bs) {
        *blocks = count / bs;
        *bytes = *blocks * bs;
    } else {
        *bytes = count;
        *blocks = 1;
    }
}

} // namespace

e2fs_code e2fs_file_open(e2fs_volume* v, uint32_t ino, uint8_t** inode, uint32_t flags, e2fs_file** out) {
    if (!v || v->magic != E2FS_MAGIC_VOLUME) return E2FS_MAGIC_VOLUME;
    if ((flags & (E2FS_FILE_WRITE | E2FS_FILE_CREATE)) && !(v->flags & E2FS_VOL_WRITABLE)) return E2FS_READ_ONLY;
    e2fs_file* f = nullptr;
    if (e2fs_alloc(sizeof *f, &f)) return E2FS_NO_MEMORY;
    std::memset(f, 0, sizeof *f);
    if (e2fs_alloc(uint64_t(v->block_size) * 3, &f->buf)) {
        e2fs_free_mem(&f);
        return E2FS_NO_MEMORY;
    }
    f->inode = v->icache->handler(ino);
    if (!f->inode) {
        e2fs_free_mem(&f->buf);
        e2fs_free_mem(&f);
        return E2FS_BAD_INODE_NUM;
    }
    f->magic = E2FS_MAGIC_FILE;
    f->volume = v;
    f->ino = ino;
    f->flags = flags & 0xFF;
    if (inode) *inode = f->inode->inode;
    *out = f;
    return 0;
}

e2fs_code e2fs_file_close(e2fs_file* f) {
    if (!IsFile(f)) return E2FS_MAGIC_FILE;
    const e2fs_code rc = f->volume->icache->release(f->ino);
    e2fs_free_mem(&f->buf);
    f->magic = 0;
    e2fs_free_mem(&f);
    return rc;
}

e2fs_code e2fs_file_read(e2fs_file* f, void* buffer, uint64_t count, uint64_t* got) {
    if (!IsFile(f)) return E2FS_MAGIC_FILE;
    e2fs_volume* v = f->volume;
    const uint32_t bs = v->block_size;
    const uint64_t size = FileSize(f->inode->inode);
    uint8_t* out = static_cast<uint8_t*>(buffer);
    uint64_t done = 0;
    e2fs_code rc = 0;
    while (count > 0 && f->pos < size) {
        uint32_t offset = 0;
        uint64_t bytes = 0, blocks = 0;
        Split(f->pos, count, bs, &offset, &bytes, &blocks);
        uint64_t physical = 0, run = 0;
        rc = e2fs_map_blocks(v, f->ino, f->inode->inode, f->extents, 0, f->pos / bs, blocks, 0, &physical, &run, nullptr);
        if (rc) break;
        if (run == 0) {
            rc = E2FS_EXTENT_HEADER_BAD;
            break;
        }
        if (run < blocks) {
            blocks = run;
            bytes = blocks * bs;
        }
        const uint64_t left = size - f->pos;
        if (bytes > left) {
            // The end in the first block: stop there; else the whole blocks before it.
            if (offset + left <= bs || left / bs == 0) {
                bytes = left;
                blocks = 1;
            } else {
                blocks = left / bs;
                bytes = blocks * bs;
            }
        }
        if (offset == 0 && bytes % bs == 0) {
            if (physical) rc = io_read(v->channel, physical, int64_t(blocks), out);
            else std::memset(out, 0, bytes);
        } else {
            if (physical) rc = io_read(v->channel, physical, 1, f->buf);
            else std::memset(f->buf, 0, bs);
            if (!rc) std::memcpy(out, f->buf + offset, bytes);
        }
        if (rc) break;
        f->pos += bytes;
        out += bytes;
        count -= bytes;
        done += bytes;
    }
    if (got) *got = done;
    return rc;
}

e2fs_code e2fs_file_write(e2fs_file* f, const void* buffer, uint64_t count, uint64_t* written) {
    if (!IsFile(f)) return E2FS_MAGIC_FILE;
    if (!(f->flags & E2FS_FILE_WRITE)) return E2FS_FILE_RO;
    e2fs_volume* v = f->volume;
    const uint32_t bs = v->block_size;
    const uint8_t* in = static_cast<const uint8_t*>(buffer);
    uint64_t done = 0;
    e2fs_code rc = 0;
    while (count > 0) {
        uint32_t offset = 0;
        uint64_t bytes = 0, blocks = 0;
        Split(f->pos, count, bs, &offset, &bytes, &blocks);
        uint64_t physical = 0, run = 0;
        int allocated = 0;
        rc = e2fs_map_blocks(v, f->ino, f->inode->inode, f->extents, E2FS_MAP_ALLOC, f->pos / bs, blocks, 0, &physical,
                             &run, &allocated);
        if (rc || physical == 0) break;
        f->inode->dirty = 1;
        if (run < blocks) {
            blocks = run;
            bytes = blocks * bs;
        }
        if (offset == 0 && bytes % bs == 0) {
            rc = io_write(v->channel, physical, int64_t(blocks), in);
        } else {
            // A block taken just now holds someone's old data: start from zeros.
            if (allocated) std::memset(f->buf, 0, bs);
            else rc = io_read(v->channel, physical, 1, f->buf);
            if (!rc) {
                std::memcpy(f->buf + offset, in, bytes);
                rc = io_write(v->channel, physical, 1, f->buf);
            }
        }
        if (rc) break;
        f->pos += bytes;
        in += bytes;
        count -= bytes;
        done += bytes;
    }
    if (written) *written = done;
    return rc;
}

e2fs_code e2fs_file_seek(e2fs_file* f, int64_t offset, int origin, uint64_t* position) {
    if (!IsFile(f)) return E2FS_MAGIC_FILE;
    if (origin == 0) f->pos = uint64_t(offset);
    else if (origin == 1) f->pos += uint64_t(offset);
    else if (origin == 2) f->pos = FileSize(f->inode->inode) + uint64_t(offset);
    else return E2FS_INVALID_ARGUMENT;
    if (position) *position = f->pos;
    return 0;
}

// A position a 32-bit caller cannot hold is refused rather than cut short,
// and the file stays where it was.
e2fs_code e2fs_file_seek32(e2fs_file* f, uint32_t offset, int origin, uint32_t* position) {
    if (!IsFile(f)) return E2FS_MAGIC_FILE;
    const uint64_t old = f->pos;
    uint64_t pos = 0;
    const e2fs_code rc = e2fs_file_seek(f, offset, origin, &pos);
    if (rc) return rc;
    if (pos > UINT32_MAX) {
        f->pos = old;
        return E2FS_FILE_TOO_BIG;
    }
    if (position) *position = uint32_t(pos);
    return 0;
}

e2fs_code e2fs_file_get_size(e2fs_file* f, uint64_t* size) {
    if (!IsFile(f)) return E2FS_MAGIC_FILE;
    *size = FileSize(f->inode->inode);
    return 0;
}

uint32_t e2fs_file_get_size32(e2fs_file* f) {
    if (!IsFile(f) || ExtGet<uint32_t>(f->inode->inode, EXT_I_SIZE_HIGH)) return 0;
    return ExtGet<uint32_t>(f->inode->inode, EXT_I_SIZE_LO);
}

e2fs_code e2fs_file_set_size(e2fs_file* f, uint64_t size, bool zeroTail) {
    if (!IsFile(f)) return E2FS_MAGIC_FILE;
    e2fs_volume* v = f->volume;
    uint8_t* inode = f->inode->inode;
    const uint64_t old = FileSize(inode);
    if (size == old) return 0;
    const uint32_t bs = v->block_size;
    const uint64_t oldBlocks = e2fs_div_ceil(old, bs), newBlocks = e2fs_div_ceil(size, bs);
    bool freed = false;
    if (newBlocks < oldBlocks) {
        if (const e2fs_code rc = ext2fs_inode_trunc(v, f->ino, inode, newBlocks, f->extents)) return rc;
        freed = true;
    }
    ExtPut<uint32_t>(inode, EXT_I_SIZE_LO, uint32_t(size));
    ExtPut<uint32_t>(inode, EXT_I_SIZE_HIGH, uint32_t(size >> 32));
    if (size > 0xFFFFFFFFull && !(sb_ro_compat(v) & EXT_RO_COMPAT_LARGE_FILE)) {
        sb_put<uint32_t>(v, EXT_SB_FEATURE_RO_COMPAT, sb_ro_compat(v) | EXT_RO_COMPAT_LARGE_FILE);
        e2fs_set_super_dirty(v);
    }
    if (size > old && zeroTail) {
        uint64_t physical = 0, run = 0;
        const uint64_t lblk = old / bs;
        if (e2fs_map_blocks(v, f->ino, inode, f->extents, 0, lblk, 1, 0, &physical, &run, nullptr) == 0 && physical &&
            io_read(v->channel, physical, 1, f->buf) == 0) {
            const uint64_t from = old % bs;
            const uint64_t to = size / bs == lblk ? size % bs : bs;
            std::memset(f->buf + from, 0, to - from);
            (void)io_write(v->channel, physical, 1, f->buf);
        }
    }
    if (freed) return v->icache->flush(f->ino);
    f->inode->dirty = 1;
    return 0;
}

e2fs_code e2fs_file_flush(e2fs_file* f) { return IsFile(f) ? 0 : E2FS_MAGIC_FILE; }
e2fs_volume* e2fs_file_volume(e2fs_file* f) { return IsFile(f) ? f->volume : nullptr; }
uint8_t* e2fs_file_inode(e2fs_file* f) { return IsFile(f) ? f->inode->inode : nullptr; }
void e2fs_file_mark_dirty(e2fs_file* f) {
    if (IsFile(f)) f->inode->dirty = 1;
}
e2fs_extent_handle** e2fs_file_extent_slot(e2fs_file* f) { return IsFile(f) ? &f->extents : nullptr; }

} // namespace VORN::E2fs

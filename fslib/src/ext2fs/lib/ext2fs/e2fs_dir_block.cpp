// Directory blocks: the record-length coding and whole-block transfers.
#include "fslib/e2fs_dir.h"

namespace VORN::E2fs {

// Below 64 KiB blocks the field is the length itself. Above that, lengths are multiples of 4, so
// the two low bits are free to carry bits 16 and 17: field 5 means 4 + 65536 = 65540. The result
// is not validated, so callers must check it.
e2fs_code e2fs_rec_len_decode(uint32_t blockSize, uint16_t field, uint32_t* out) {
    if (blockSize < 65536)
        *out = field;
    else if (field == 0xFFFF || field == 0)
        *out = blockSize;
    else
        *out = (field & 0xFFFCu) | (uint32_t(field & 3) << 16);
    return 0;
}

// A length that is unaligned or longer than the block is refused. In a 128 KiB block, 65540
// becomes 4 | 1 = 5, while a record filling the whole block is stored as 0, or as 0xFFFF when the
// block is 64 KiB.
e2fs_code e2fs_rec_len_encode(uint32_t blockSize, uint32_t length, uint16_t* out) {
    if ((length & 3) || blockSize > 262144 || length > blockSize) return E2FS_POSIX_EINVAL;
    if (length < 65536)
        *out = uint16_t(length);
    else if (length == blockSize)
        *out = blockSize == 65536 ? 0xFFFF : 0;
    else
        *out = uint16_t((length & 0xFFFC) | ((length >> 16) & 3));
    return 0;
}

e2fs_code e2fs_get_rec_len(const e2fs_volume* v, const e2fs_dir_entry* entry, uint32_t* out) {
    return e2fs_rec_len_decode(v->block_size, entry->rec_len, out);
}

// The entry is changed only if the length can be encoded.
e2fs_code e2fs_set_rec_len(const e2fs_volume* v, uint32_t length, e2fs_dir_entry* entry) {
    uint16_t field = 0;
    if (const e2fs_code rc = e2fs_rec_len_encode(v->block_size, length, &field)) return rc;
    entry->rec_len = field;
    return 0;
}

e2fs_code e2fs_read_dir_block(e2fs_volume* v, uint32_t block, void* buffer) {
    return io_read(v->channel, block, 1, buffer);
}

// The last argument is ignored, here and in e2fs_write_dir_block2.
e2fs_code e2fs_read_dir_block2(e2fs_volume* v, uint32_t block, void* buffer, int) {
    return e2fs_read_dir_block(v, block, buffer);
}

e2fs_code e2fs_write_dir_block(e2fs_volume* v, uint32_t block, const void* buffer) {
    return io_write(v->channel, block, 1, buffer);
}

e2fs_code e2fs_write_dir_block2(e2fs_volume* v, uint32_t block, const void* buffer, int) {
    return e2fs_write_dir_block(v, block, buffer);
}

} // namespace VORN::E2fs

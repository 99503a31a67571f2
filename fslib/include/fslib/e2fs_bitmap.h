// Bit arrays of the ext library: the volume's block and inode allocation
// maps and the plain maps of its tools. Number n lives in byte
// (n - first) / 8 under the mask 1 << ((n - first) mod 8); whole groups are
// padded. Loaded from the per-group bitmap blocks and written back group by
// group; descriptor-checksum "uninit" groups read as all in use.
#pragma once
#include <cstdint>
#include "fslib/e2fs_volume.h"

namespace VORN::E2fs {

struct e2fs_bitmap {
    int64_t magic; // E2FS_MAGIC_BLOCK_BITMAP, _INODE_BITMAP or _PLAIN_BITMAP
    e2fs_volume* volume;
    uint32_t start;    // the number bit 0 stands for
    uint32_t end;      // the highest number in use
    uint32_t real_end; // the highest number the bytes hold
    char* description;
    uint8_t* bitmap;
    e2fs_code base_error; // refused set: +0, clear: +1, test: +2
};

e2fs_code e2fs_make_bitmap(e2fs_code magic, e2fs_volume* volume, uint32_t start, uint32_t end, uint32_t realEnd,
                           const char* description, const uint8_t* initial, e2fs_bitmap** out);
e2fs_code e2fs_allocate_block_bitmap(e2fs_volume* volume, const char* description, e2fs_bitmap** out);
e2fs_code e2fs_allocate_inode_bitmap(e2fs_volume* volume, const char* description, e2fs_bitmap** out);
e2fs_code e2fs_copy_bitmap(const e2fs_bitmap* bitmap, e2fs_bitmap** out);
// Non-zero when the record is not a bitmap (and is left alone).
int e2fs_free_bitmap(e2fs_bitmap* bitmap);

inline uint32_t e2fs_bitmap_first_bit(const e2fs_bitmap* b) { return b->start; }
inline uint32_t e2fs_bitmap_last_bit(const e2fs_bitmap* b) { return b->end; }

// Old bit (non-zero when it was set), or -1 for a number outside first..last.
int e2fs_mark_bit(e2fs_bitmap* bitmap, uint32_t n);
int e2fs_unmark_bit(e2fs_bitmap* bitmap, uint32_t n);
int e2fs_test_bit(const e2fs_bitmap* bitmap, uint32_t n);
void e2fs_mark_bit_range(e2fs_bitmap* bitmap, uint32_t first, uint32_t count);
void e2fs_unmark_bit_range(e2fs_bitmap* bitmap, uint32_t first, uint32_t count);
// 1 when the run is clear, 0 when any bit is set, -1 outside the bitmap;
// the bitmap's magic when it is not a block bitmap.
int64_t e2fs_test_clear_range(const e2fs_bitmap* bitmap, uint32_t first, uint32_t count);
// The same for inode bitmaps: their magic for any other kind, -1 outside.
int64_t e2fs_test_clear_inode_range(const e2fs_bitmap* bitmap, uint32_t first, uint32_t count);

// Raw bits of a byte array.
int e2fs_raw_set_bit(uint8_t* bytes, uint64_t n);
int e2fs_raw_clear_bit(uint8_t* bytes, uint64_t n);
int e2fs_raw_test_bit(const uint8_t* bytes, uint64_t n);

e2fs_code e2fs_set_bitmap_end(e2fs_bitmap* bitmap, uint32_t end, uint32_t* oldEnd);
void e2fs_fill_bitmap_padding(e2fs_bitmap* bitmap);
void e2fs_clear_bitmap(e2fs_bitmap* bitmap);
e2fs_code e2fs_resize_bitmap(e2fs_code magic, uint32_t newEnd, uint32_t newRealEnd, e2fs_bitmap* bitmap);
e2fs_code e2fs_compare_bitmaps(e2fs_code magic, const e2fs_bitmap* a, const e2fs_bitmap* b);
e2fs_code e2fs_get_bitmap_range(const e2fs_bitmap* bitmap, e2fs_code magic, uint32_t first, uint32_t count,
                                void* out);
e2fs_code e2fs_set_bitmap_range(e2fs_bitmap* bitmap, e2fs_code magic, uint32_t first, uint32_t count,
                                const void* in);

// The volume's maps, loaded on first need and written when flagged dirty.
e2fs_code e2fs_read_bitmaps(e2fs_volume* volume);
e2fs_code e2fs_write_bitmaps(e2fs_volume* volume);

} // namespace VORN::E2fs

// In-memory bitmaps: creation, single bits, runs and shape changes.
#include <cstring>
#include "fslib/e2fs_bitmap.h"
#include "fslib/e2fs_group_desc.h"

namespace VORN::E2fs {

namespace {

// Keeps bitmaps in memory as a byte array plus a range: start is the number of bit 0, end the last
// valid number and real_end the last number with storage. Creation, copying and resizing keep
// start <= end <= real_end, and the bits between end and real_end are padding. Single-bit calls
// are checked against end, while range tests and byte copies may reach into the padding up to
// real_end. The raw helpers at the bottom take a zero-based offset and check nothing, so their
// callers subtract start and test bounds first.
bool IsBitmap(const e2fs_bitmap* b) {
    return b && (b->magic == E2FS_MAGIC_BLOCK_BITMAP || b->magic == E2FS_MAGIC_INODE_BITMAP ||
                 b->magic == E2FS_MAGIC_PLAIN_BITMAP);
}

// Whole 32-bit words plus spare room: start 1 and realEnd 8192 give 8191 / 32 = 255, so 255 * 4 +
// 8 = 1028 bytes for 1024 bytes of bits.
uint64_t ByteSize(uint32_t start, uint32_t realEnd) { return uint64_t((realEnd - start) / 32) * 4 + 8; }

// The code stored here is the one for marking; unmarking adds 1 and testing adds 2, so the three
// codes of a kind must stay consecutive.
e2fs_code BaseError(e2fs_code magic) {
    if (magic == E2FS_MAGIC_BLOCK_BITMAP) return E2FS_BAD_BLOCK_MARK;
    if (magic == E2FS_MAGIC_INODE_BITMAP) return E2FS_BAD_INODE_MARK;
    return E2FS_BAD_GENERIC_MARK;
}

void Warn(const e2fs_bitmap* b, e2fs_code code, uint32_t n) {
    if (b->description) e2fs_report("bitmap", code, "#%lu for %s", (unsigned long)n, b->description);
    else e2fs_report("bitmap", code, "#%lu", (unsigned long)n);
}

} // namespace

// Bit 0 is the lowest bit of byte 0: n = 10 is mask 4 in byte 1. The previous state is returned as
// 0 or 1.
int e2fs_raw_set_bit(uint8_t* bytes, uint64_t n) {
    const uint8_t mask = uint8_t(1u << (n & 7));
    const int old = (bytes[n >> 3] & mask) != 0;
    bytes[n >> 3] |= mask;
    return old;
}
int e2fs_raw_clear_bit(uint8_t* bytes, uint64_t n) {
    const uint8_t mask = uint8_t(1u << (n & 7));
    const int old = (bytes[n >> 3] & mask) != 0;
    bytes[n >> 3] &= uint8_t(~mask);
    return old;
}
int e2fs_raw_test_bit(const uint8_t* bytes, uint64_t n) { return (bytes[n >> 3] >> (n & 7)) & 1; }

e2fs_code e2fs_make_bitmap(e2fs_code magic, e2fs_volume* volume, uint32_t start, uint32_t end, uint32_t realEnd,
                           const char* description, const uint8_t* initial, e2fs_bitmap** out) {
    // Rejects reversed ranges before ByteSize, whose unsigned subtraction would otherwise wrap.
    if (end < start || realEnd < end) return E2FS_INVALID_ARGUMENT;
    e2fs_bitmap* b = nullptr;
    if (e2fs_alloc(sizeof *b, &b)) return E2FS_NO_MEMORY;
    std::memset(b, 0, sizeof *b);
    const uint64_t size = ByteSize(start, realEnd);
    if (e2fs_alloc(size, &b->bitmap)) {
        e2fs_free_mem(&b);
        return E2FS_NO_MEMORY;
    }
    if (description) {
        const uint64_t length = std::strlen(description);
        if (e2fs_alloc(length + 1, &b->description)) {
            e2fs_free_mem(&b->bitmap);
            e2fs_free_mem(&b);
            return E2FS_NO_MEMORY;
        }
        std::memcpy(b->description, description, length + 1);
    }
    // initial must supply as many bytes as ByteSize gives for this range, spare room included; a
    // copy meets this by passing an array of the same shape.
    if (initial) std::memcpy(b->bitmap, initial, size);
    else std::memset(b->bitmap, 0, size);
    b->magic = magic;
    b->volume = volume;
    b->start = start;
    b->end = end;
    b->real_end = realEnd;
    b->base_error = BaseError(magic);
    *out = b;
    return 0;
}

e2fs_code e2fs_allocate_block_bitmap(e2fs_volume* v, const char* description, e2fs_bitmap** out) {
    if (!v || v->magic != E2FS_MAGIC_VOLUME) return E2FS_MAGIC_VOLUME;
    v->write_bitmaps = e2fs_write_bitmaps;
    const uint32_t first = sb_first_data_block(v);
    // Padded to whole groups: with first block 1 and two groups of 8192 it is 16384, even if the
    // volume ends at 9999. Group-sized copies then fit for a short last group.
    const uint32_t realEnd = uint32_t(uint64_t(first) + uint64_t(v->group_count) * sb_blocks_per_group(v) - 1);
    return e2fs_make_bitmap(E2FS_MAGIC_BLOCK_BITMAP, v, first, sb_blocks_count(v) - 1, realEnd, description,
                            nullptr, out);
}

e2fs_code e2fs_allocate_inode_bitmap(e2fs_volume* v, const char* description, e2fs_bitmap** out) {
    if (!v || v->magic != E2FS_MAGIC_VOLUME) return E2FS_MAGIC_VOLUME;
    v->write_bitmaps = e2fs_write_bitmaps;
    const uint32_t realEnd = v->group_count * sb_inodes_per_group(v);
    // Inode numbers begin at 1, so inode n is bit n - 1.
    return e2fs_make_bitmap(E2FS_MAGIC_INODE_BITMAP, v, 1, sb_inodes_count(v), realEnd, description, nullptr, out);
}

e2fs_code e2fs_copy_bitmap(const e2fs_bitmap* b, e2fs_bitmap** out) {
    if (!IsBitmap(b)) return E2FS_INVALID_ARGUMENT;
    return e2fs_make_bitmap(b->magic, b->volume, b->start, b->end, b->real_end, b->description, b->bitmap, out);
}

int e2fs_free_bitmap(e2fs_bitmap* b) {
    if (!b) return 0;
    if (!IsBitmap(b)) return 1;
    // The magic is wiped before the memory goes. The caller's own pointer is not reset, so the
    // caller has to clear it.
    b->magic = 0;
    e2fs_free_mem(&b->description);
    e2fs_free_mem(&b->bitmap);
    e2fs_free_mem(&b);
    return 0;
}

// Returns the old bit as 0 or 1, or -1 with a warning when n is out of range. The -1 counts as
// true in a plain test, so callers that care must tell it from a set bit.
int e2fs_mark_bit(e2fs_bitmap* b, uint32_t n) {
    if (n < b->start || n > b->end) {
        Warn(b, b->base_error, n);
        return -1;
    }
    return e2fs_raw_set_bit(b->bitmap, n - b->start);
}
int e2fs_unmark_bit(e2fs_bitmap* b, uint32_t n) {
    if (n < b->start || n > b->end) {
        Warn(b, b->base_error + 1, n);
        return -1;
    }
    return e2fs_raw_clear_bit(b->bitmap, n - b->start);
}
int e2fs_test_bit(const e2fs_bitmap* b, uint32_t n) {
    if (n < b->start || n > b->end) {
        Warn(b, b->base_error + 2, n);
        return -1;
    }
    return e2fs_raw_test_bit(b->bitmap, n - b->start);
}

static bool RunInside(const e2fs_bitmap* b, uint32_t first, uint32_t count, uint32_t last) {
    // An empty run is refused. The 64-bit sum stops a wrap: first 4294967290 with count 10 ends at
    // 4294967299, not at 3.
    return count && first >= b->start && uint64_t(first) + count - 1 <= last;
}

// The whole run is checked before a bit changes, so a run that is partly outside leaves the map
// untouched.
void e2fs_mark_bit_range(e2fs_bitmap* b, uint32_t first, uint32_t count) {
    if (!RunInside(b, first, count, b->end)) {
        Warn(b, E2FS_BAD_BLOCK_MARK, first);
        return;
    }
    for (uint64_t i = 0; i < count; ++i) e2fs_raw_set_bit(b->bitmap, first - b->start + i);
}
void e2fs_unmark_bit_range(e2fs_bitmap* b, uint32_t first, uint32_t count) {
    if (!RunInside(b, first, count, b->end)) {
        Warn(b, E2FS_BAD_BLOCK_UNMARK, first);
        return;
    }
    for (uint64_t i = 0; i < count; ++i) e2fs_raw_clear_bit(b->bitmap, first - b->start + i);
}

namespace {
// Has three kinds of result: the expected magic for a null or wrong bitmap, -1 for a run outside
// the storage, otherwise 1 for clear and 0 for not. A bare truth test would mix them up.
int64_t TestClearRange(const e2fs_bitmap* b, e2fs_code kind, e2fs_code outside, uint32_t first, uint32_t count) {
    if (!b || b->magic != kind) return kind;
    if (!RunInside(b, first, count, b->real_end)) {
        Warn(b, outside, first);
        return -1;
    }
    return e2fs_bitmap_range_clear(b, first, count) ? 1 : 0;
}
} // namespace

int64_t e2fs_test_clear_range(const e2fs_bitmap* b, uint32_t first, uint32_t count) {
    return TestClearRange(b, E2FS_MAGIC_BLOCK_BITMAP, E2FS_BAD_BLOCK_TEST, first, count);
}

int64_t e2fs_test_clear_inode_range(const e2fs_bitmap* b, uint32_t first, uint32_t count) {
    return TestClearRange(b, E2FS_MAGIC_INODE_BITMAP, E2FS_BAD_INODE_TEST, first, count);
}

// Moves the logical end within the existing storage; no bits change and nothing is reallocated.
// The old end is handed back so that a caller can restore it.
e2fs_code e2fs_set_bitmap_end(e2fs_bitmap* b, uint32_t end, uint32_t* oldEnd) {
    if (!b || (b->magic != E2FS_MAGIC_BLOCK_BITMAP && b->magic != E2FS_MAGIC_INODE_BITMAP))
        return E2FS_MAGIC_BLOCK_BITMAP;
    if (end > b->real_end || end < b->start)
        return b->magic == E2FS_MAGIC_BLOCK_BITMAP ? E2FS_BAD_BLOCK_END : E2FS_BAD_INODE_END;
    if (oldEnd) *oldEnd = b->end;
    b->end = end;
    return 0;
}

void e2fs_fill_bitmap_padding(e2fs_bitmap* b) {
    // The 64-bit counter lets the loop finish even when real_end is the largest 32-bit number.
    for (uint64_t n = uint64_t(b->end) + 1; n <= b->real_end; ++n) e2fs_raw_set_bit(b->bitmap, n - b->start);
}

void e2fs_clear_bitmap(e2fs_bitmap* b) {
    if (!IsBitmap(b)) return;
    std::memset(b->bitmap, 0, (b->real_end - b->start) / 8 + 1);
}

e2fs_code e2fs_resize_bitmap(e2fs_code magic, uint32_t newEnd, uint32_t newRealEnd, e2fs_bitmap* b) {
    if (!b || b->magic != magic) return magic;
    if (newEnd > newRealEnd || newEnd < b->start) return E2FS_INVALID_ARGUMENT;
    const uint64_t clearTo = newEnd < b->real_end ? newEnd : b->real_end;
    // Padding may have been filled with ones, so bits that become valid are cleared first. Growing
    // end from 99 to 199 with an old real_end of 127 clears 100 to 127 here; the bytes added
    // further down are zeroed separately.
    for (uint64_t n = uint64_t(b->end) + 1; n <= clearTo; ++n) e2fs_raw_clear_bit(b->bitmap, n - b->start);
    if (newRealEnd == b->real_end) {
        b->end = newEnd;
        return 0;
    }
    const uint64_t oldSize = ByteSize(b->start, b->real_end);
    const uint64_t newSize = ByteSize(b->start, newRealEnd);
    // On failure the old range stays in place, though the padding cleared above stays cleared.
    if (e2fs_resize_mem(oldSize, newSize, &b->bitmap)) return E2FS_NO_MEMORY;
    if (newSize > oldSize) std::memset(b->bitmap + oldSize, 0, newSize - oldSize);
    b->end = newEnd;
    b->real_end = newRealEnd;
    return 0;
}

e2fs_code e2fs_compare_bitmaps(e2fs_code magic, const e2fs_bitmap* a, const e2fs_bitmap* b) {
    if (!a || a->magic != magic || !b || b->magic != magic) return magic;
    const e2fs_code differ =
        magic == E2FS_MAGIC_INODE_BITMAP ? E2FS_INODE_BITMAPS_DIFFER : E2FS_BLOCK_BITMAPS_DIFFER;
    if (a->start != b->start || a->end != b->end) return differ;
    // Padding is left out of the comparison: 20 valid bits are compared as 2 whole bytes, then
    // bits 16 to 19 one at a time.
    const uint64_t bits = uint64_t(a->end) - a->start + 1;
    if (std::memcmp(a->bitmap, b->bitmap, bits / 8) != 0) return differ;
    for (uint64_t n = bits / 8 * 8; n < bits; ++n)
        if (e2fs_raw_test_bit(a->bitmap, n) != e2fs_raw_test_bit(b->bitmap, n)) return differ;
    return 0;
}

static e2fs_code RangeCheck(const e2fs_bitmap* b, e2fs_code magic, uint32_t first, uint32_t count) {
    if (!b || b->magic != magic) return magic;
    if (!RunInside(b, first, count, b->real_end)) return E2FS_INVALID_ARGUMENT;
    // Byte first / 8 of the array: callers pass group-aligned numbers.
    if (uint64_t(first) / 8 + (uint64_t(count) + 7) / 8 > ByteSize(b->start, b->real_end)) return E2FS_INVALID_ARGUMENT;
    return 0;
}

e2fs_code e2fs_get_bitmap_range(const e2fs_bitmap* b, e2fs_code magic, uint32_t first, uint32_t count, void* out) {
    if (const e2fs_code rc = RangeCheck(b, magic, first, count)) return rc;
    // start is not subtracted, which works for group-aligned runs: block 8193 in a map starting at
    // 1 lies in byte 1024 either way. A count that is not a multiple of 8 copies its last byte
    // whole.
    std::memcpy(out, b->bitmap + first / 8, (uint64_t(count) + 7) / 8);
    return 0;
}

e2fs_code e2fs_set_bitmap_range(e2fs_bitmap* b, e2fs_code magic, uint32_t first, uint32_t count, const void* in) {
    if (const e2fs_code rc = RangeCheck(b, magic, first, count)) return rc;
    std::memcpy(b->bitmap + first / 8, in, (uint64_t(count) + 7) / 8);
    return 0;
}

} // namespace VORN::E2fs

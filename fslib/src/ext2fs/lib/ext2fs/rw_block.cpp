// The rw_block I/O manager over a project block device.
#include <cstring>
#include "fslib/e2fs_block_cache.h"
#include "fslib/e2fs_io_channel.h"

namespace VORN::E2fs {
namespace {

// Presents a byte-addressed device as a channel of numbered blocks. RwSetOption supplies the
// device, and until then reads, writes and flushes are refused. Reads and writes start in
// BeginTransfer, which turns block and count into a byte range and writes back a dirty cached
// block that could get in the way. A single-block write normally rests in ch->cache until another
// transfer, a flush, a size change or the last close sends it out. Ranges that may not fit whole
// sectors or blocks go through CoveredTransfer, and ch->clean keeps copies of blocks read singly.
e2fs_code DeviceRead(e2fs_io_channel* ch, uint64_t offset, void* buffer, uint64_t length) {
    const api::status_t st = ch->device->ReadBytes(&offset, buffer, length, 0);
    return st == api::OK ? 0 : e2fs_code(uint32_t(st));
}
e2fs_code DeviceWrite(e2fs_io_channel* ch, uint64_t offset, const void* buffer, uint64_t length) {
    const api::status_t st = ch->device->WriteBytes(&offset, buffer, length, 0);
    return st == api::OK ? 0 : e2fs_code(uint32_t(st));
}

// Writes back a dirty cached block; keep says whether it stays cached.
e2fs_code WriteBack(e2fs_io_channel* ch, bool keep) {
    if (ch->cache_dirty && ch->cached_block >= 0) {
        const e2fs_code rc =
            DeviceWrite(ch, uint64_t(ch->cached_block) * uint32_t(ch->block_size), ch->cache, uint32_t(ch->block_size));
        // A failed write leaves the block cached and dirty, so a later call can try again.
        if (rc) return rc;
    }
    ch->cache_dirty = 0;
    if (!keep) ch->cached_block = -1;
    return 0;
}

// Byte offset and length of a transfer; false when they overflow.
bool Extent(e2fs_io_channel* ch, uint64_t block, int64_t count, uint64_t* offset, uint64_t* length) {
    const uint64_t bs = uint32_t(ch->block_size);
    // Dividing first avoids a wrapped product: with 1024-byte blocks, block 2^54 would come out as
    // offset 0.
    if (block > UINT64_MAX / bs) return false;
    *offset = block * bs;
    // A positive count is in blocks, a negative one in bytes: with 1024-byte blocks, 2 means 2048
    // bytes and -100 means 100 bytes.
    if (count > 0) {
        if (uint64_t(count) > UINT64_MAX / bs) return false;
        *length = uint64_t(count) * bs;
    } else {
        *length = count == INT64_MIN ? uint64_t(INT64_MAX) + 1 : uint64_t(-count);
    }
    return *offset + *length >= *offset;
}

// Whole covering units (sectors or blocks) of a byte range, read, patched or copied out.
e2fs_code CoveredTransfer(e2fs_io_channel* ch, uint64_t offset, uint64_t length, void* out, const void* in,
                          uint32_t unit) {
    // With a unit of 4096, offset 1024 and length 3072 give start 0 and end 4096. A write then
    // reads all 4096 bytes, replaces those from 1024 on and writes the unit back, so the first
    // 1024 bytes survive.
    const uint64_t start = offset / unit * unit;
    const uint64_t end = (offset + length + unit - 1) / unit * unit;
    // Rounding up can wrap past 2^64, which shows as an end below the range's own end. The second
    // test caps the temporary buffer at 4 GiB.
    if (end < offset + length || end - start > (uint64_t(1) << 32)) return E2FS_INVALID_ARGUMENT;
    uint8_t* temp = nullptr;
    e2fs_code rc = e2fs_alloc(end - start, &temp);
    if (rc) return rc;
    // A write reads the covering units first unless it covers them whole.
    const bool whole = in && start == offset && end == offset + length;
    if (!whole) rc = DeviceRead(ch, start, temp, end - start);
    if (!rc) {
        if (in) {
            std::memcpy(temp + (offset - start), in, length);
            rc = DeviceWrite(ch, start, temp, end - start);
        } else {
            std::memcpy(out, temp + (offset - start), length);
        }
    }
    e2fs_free_mem(&temp);
    return rc;
}

// Overlap of two half-open byte ranges. With 1024-byte blocks, cached block 5 spans 5120 to 6143:
// a write ending at 5120 misses it, one byte more touches it.
bool CoversCached(e2fs_io_channel* ch, uint64_t block, uint64_t offset, uint64_t length) {
    if (ch->cached_block < 0) return false;
    const uint64_t c = uint64_t(ch->cached_block) * uint32_t(ch->block_size);
    (void)block;
    return c < offset + length && c + uint32_t(ch->block_size) > offset;
}

// The name and flags are ignored, and the device stays null until RwSetOption runs. The cache
// buffer must hold at least block_size bytes, so both start at 1024.
e2fs_code RwOpen(const char*, uint32_t, e2fs_io_channel** out) {
    e2fs_io_channel* ch = nullptr;
    if (e2fs_alloc(sizeof *ch, &ch)) return E2FS_NO_MEMORY;
    std::memset(ch, 0, sizeof *ch);
    if (e2fs_alloc(1024, &ch->cache)) {
        e2fs_free_mem(&ch);
        return E2FS_NO_MEMORY;
    }
    ch->magic = E2FS_MAGIC_CHANNEL;
    ch->manager = &rw_block;
    ch->block_size = 1024;
    ch->refcount = 1;
    ch->sector_size = 512;
    ch->cached_block = -1;
    ch->cache_size = 1024;
    (void)e2fs_block_cache_create(1024, &ch->clean); // none kept without the memory
    *out = ch;
    return 0;
}

e2fs_code RwClose(e2fs_io_channel* ch) {
    if (!ch || ch->magic != E2FS_MAGIC_CHANNEL) return E2FS_MAGIC_CHANNEL;
    // Only the last reference writes back and frees; earlier closes just count down.
    if (--ch->refcount > 0) return 0;
    if (ch->device && WriteBack(ch, false) == 0) (void)ch->device->Flush();
    e2fs_free_mem(&ch->cache);
    e2fs_block_cache_free(&ch->clean);
    ch->magic = 0;
    e2fs_free_mem(&ch);
    return 0;
}

e2fs_code RwSetBlockSize(e2fs_io_channel* ch, int32_t size) {
    if (!ch || ch->magic != E2FS_MAGIC_CHANNEL) return E2FS_MAGIC_CHANNEL;
    if (size <= 0) return E2FS_INVALID_ARGUMENT;
    if (ch->device) {
        // Write-back must come before the new size is stored, because the position is cached_block
        // times block_size: block 5 is byte 5120 at 1024 but byte 20480 at 4096.
        if (const e2fs_code rc = WriteBack(ch, false)) return rc;
    }
    ch->cached_block = -1;
    ch->cache_dirty = 0;
    e2fs_block_cache_free(&ch->clean);
    // The buffer only grows, so going from 4096 to 1024 and back needs no new allocation.
    if (uint32_t(size) > ch->cache_size) {
        if (e2fs_resize_mem(ch->cache_size, uint32_t(size), &ch->cache)) return E2FS_NO_MEMORY;
        ch->cache_size = uint32_t(size);
    }
    ch->block_size = size;
    // Only once the size is taken: a failed change keeps the old size with no
    // clean blocks of the new one. Without memory for it, reads go uncached.
    (void)e2fs_block_cache_create(uint32_t(size), &ch->clean);
    return 0;
}

// The start of every transfer: its byte range, and a dirty cached block
// written back unless this is a single-block transfer of that very block.
// *none: a count of 0, nothing to transfer.
e2fs_code BeginTransfer(e2fs_io_channel* ch, uint64_t block, int64_t count, uint64_t* offset, uint64_t* length,
                        bool* none) {
    *none = true;
    if (!ch || ch->magic != E2FS_MAGIC_CHANNEL) return E2FS_MAGIC_CHANNEL;
    if (!ch->device) return E2FS_INVALID_ARGUMENT;
    // Callers return at once when none is still true, so a count of 0 succeeds without touching
    // the buffer.
    if (count == 0) return 0;
    if (!Extent(ch, block, count, offset, length)) return E2FS_INVALID_ARGUMENT;
    // The same single block is exempt because a read is served from the cache and a write replaces
    // its contents there.
    if (ch->cache_dirty && !(count == 1 && int64_t(block) == ch->cached_block)) {
        if (const e2fs_code rc = WriteBack(ch, false)) return rc;
    }
    *none = false;
    return 0;
}

e2fs_code RwRead(e2fs_io_channel* ch, uint64_t block, int64_t count, void* buffer) {
    uint64_t offset = 0, length = 0;
    bool none = true;
    if (const e2fs_code rc = BeginTransfer(ch, block, count, &offset, &length, &none); rc || none) return rc;
    const bool single = count == 1;
    const uint32_t bs = uint32_t(ch->block_size);
    if (bs < ch->sector_size) return CoveredTransfer(ch, offset, length, buffer, nullptr, ch->sector_size);
    // The cached block is tried before the device, since it may be dirty and newer than what the
    // device holds.
    if (single && int64_t(block) == ch->cached_block) {
        std::memcpy(buffer, ch->cache, bs);
        return 0;
    }
    if (single && e2fs_block_cache_get(ch->clean, block, buffer)) return 0;
    // A byte count need not end on a block boundary, so whole blocks are read aside and only the
    // wanted bytes copied out.
    if (count < 0) return CoveredTransfer(ch, offset, length, buffer, nullptr, bs);
    // The read_error hook, when set, decides the result. Either way nothing from this read enters
    // the caches.
    if (const e2fs_code rc = DeviceRead(ch, offset, buffer, length))
        return ch->read_error ? ch->read_error(ch, block, count, buffer, length, rc) : rc;
    // Overwriting ch->cache loses nothing here: BeginTransfer has already written back any other
    // dirty block.
    if (single) {
        e2fs_block_cache_put(ch->clean, block, buffer);
        std::memcpy(ch->cache, buffer, bs);
        ch->cached_block = int64_t(block);
        ch->cache_dirty = 0;
    }
    return 0;
}

e2fs_code RwWrite(e2fs_io_channel* ch, uint64_t block, int64_t count, const void* buffer) {
    uint64_t offset = 0, length = 0;
    bool none = true;
    if (const e2fs_code rc = BeginTransfer(ch, block, count, &offset, &length, &none); rc || none) return rc;
    const bool single = count == 1;
    const uint32_t bs = uint32_t(ch->block_size);
    // Dropped before the device sees the write: a failed or torn write leaves nothing stale.
    e2fs_block_cache_drop(ch->clean, offset / bs, (offset + length - 1) / bs);
    // Blocks smaller than a sector bypass the write-back cache, as the device is written in whole
    // sectors.
    if (bs < ch->sector_size) {
        if (CoversCached(ch, block, offset, length)) ch->cached_block = -1;
        return CoveredTransfer(ch, offset, length, nullptr, buffer, ch->sector_size);
    }
    // Success here means cached, not written. A device error appears at a later write-back, and
    // that path does not call write_error.
    if (single) {
        std::memcpy(ch->cache, buffer, bs);
        ch->cached_block = int64_t(block);
        ch->cache_dirty = 1;
        return 0;
    }
    // The cached copy of a block this write covers would be stale.
    if (CoversCached(ch, block, offset, length)) ch->cached_block = -1;
    // The covering blocks are read from the device first, which works because BeginTransfer has
    // already written back the dirty block.
    if (count < 0) return CoveredTransfer(ch, offset, length, nullptr, buffer, bs);
    const e2fs_code rc = DeviceWrite(ch, offset, buffer, length);
    return rc && ch->write_error ? ch->write_error(ch, block, count, buffer, length, rc) : rc;
}

e2fs_code RwFlush(e2fs_io_channel* ch) {
    if (!ch || ch->magic != E2FS_MAGIC_CHANNEL) return E2FS_MAGIC_CHANNEL;
    if (!ch->device) return E2FS_INVALID_ARGUMENT;
    // The block goes out before the device flush so that the flush includes it, and it stays
    // cached for later reads.
    if (const e2fs_code rc = WriteBack(ch, true)) return rc;
    const api::status_t st = ch->device->Flush();
    return st == api::OK ? 0 : e2fs_code(uint32_t(st));
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Takes the device as a hexadecimal address, with or without 0x. The channel borrows that object
// and RwClose does not release it, so it must outlive the channel.
e2fs_code RwSetOption(e2fs_io_channel* ch, const char* key, const char* value) {
    if (!ch || ch->magic != E2FS_MAGIC_CHANNEL || !key || !value || std::strcmp(key, "rw_block") != 0)
        return E2FS_INVALID_ARGUMENT;
    const char* p = value;
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) p += 2;
    if (!*p) return E2FS_INVALID_ARGUMENT;
    uint64_t address = 0;
    for (; *p; ++p) {
        const int d = HexDigit(*p);
        // Once the top four bits are in use another shift would lose them. For "1F" the address
        // goes from 1 to 1 * 16 + 15 = 31.
        if (d < 0 || address >> 60) return E2FS_INVALID_ARGUMENT;
        address = address << 4 | uint64_t(d);
    }
    if (!address) return E2FS_INVALID_ARGUMENT;
    ch->device = reinterpret_cast<api::IDeviceRWBlock*>(uintptr_t(address));
    const uint32_t sector = ch->device->GetSectorSize();
    ch->sector_size = sector ? sector : 512;
    return 0;
}

} // namespace

// The entries are positional and must follow the member order of e2fs_io_manager.
const e2fs_io_manager rw_block = {
    E2FS_MAGIC_IO_MANAGER, "RWblock I/O Manager", RwOpen, RwClose, RwSetBlockSize, RwRead, RwWrite, RwFlush,
    nullptr, RwSetOption, nullptr,
};

// Splits "key=value&key=value" and hands over each pair in order, stopping at the first failure;
// pairs already applied stay applied. A null string succeeds, while a key without "=" arrives with
// a null value, which RwSetOption refuses.
e2fs_code e2fs_io_set_options(e2fs_io_channel* ch, const char* options) {
    if (!ch || ch->magic != E2FS_MAGIC_CHANNEL) return E2FS_MAGIC_CHANNEL;
    if (!options) return 0;
    if (!ch->manager->set_option) return E2FS_INVALID_ARGUMENT;
    const uint64_t length = std::strlen(options);
    char* copy = nullptr;
    if (e2fs_alloc(length + 1, &copy)) return E2FS_NO_MEMORY;
    // The separators are overwritten with terminators, so the work is done on a copy.
    std::memcpy(copy, options, length + 1);
    e2fs_code rc = 0;
    char* next = copy;
    while (next && !rc) {
        char* option = next;
        next = std::strchr(option, '&');
        if (next) *next++ = '\0';
        char* value = std::strchr(option, '=');
        if (value) *value++ = '\0';
        rc = ch->manager->set_option(ch, option, value);
    }
    e2fs_free_mem(&copy);
    return rc;
}

} // namespace VORN::E2fs

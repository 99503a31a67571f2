// The ext formatter and the block sizes a volume allows: a template from the
// caller's options, the library's layout, then the steps that make the
// volume (signatures erased, tables, root, lost+found, reserved inodes,
// bad-block, resize and journal inodes) and the summary.
#include <cstring>
#include "extfs_format_steps.h"
#include "fslib/e2fs_alloc.h"
#include "fslib/e2fs_group_desc.h"
#include "fslib/e2fs_initialize.h"
#include "fslib/e2fs_inode_cache.h"
#include "fslib/e2fs_reserved_inodes.h"
#include "fslib/e2fs_status.h"
#include "fslib/extmaint.h"

namespace VORN {

using namespace E2fs;
using namespace ExtFS2;

namespace {

// Works out which block sizes suit a volume and formats a device as ext. FormatExtfs checks its
// arguments while filling a superblock template, has the library lay out a volume from it, and
// only then attaches the device to the volume's channel. The following steps change that one
// volume handle in a fixed order: bad blocks are marked before tables are placed, and directories
// and special inodes come after the tables. A flush and a close end the work, and Closer releases
// what is still held on an early return.
constexpr uint64_t kMiB = 1ull << 20;
// Byte offsets within the superblock, used with sb_get and sb_put or added to v->super.
constexpr uint32_t kKbytesWritten = 376;
constexpr uint32_t kHashSeed = 236;
constexpr uint32_t kDefHashVersion = 252;
constexpr uint32_t kMaxMountCount = 54;
// Not an offset but the target encoding passed to sm->Convert for the label.
constexpr uint32_t kLabelEncoding = 129;

bool PowerOfTwo(uint64_t x) { return x && !(x & (x - 1)); }

// Owns the volume and the bad-block list across the many early returns. Whoever releases either
// one earlier must set the pointer to null, or it is freed twice.
struct Closer {
    e2fs_volume* v = nullptr;
    e2fs_block_list* bad = nullptr;
    ~Closer() {
        e2fs_block_list_free(bad);
        e2fs_free_volume(v);
    }
};

} // namespace

bool GetExtfsClusterSizes(uint64_t, const uint64_t* sectors, uint16_t sectorSize, api::IMessage*,
                          FsFormatLimits* limits) {
    if (!sectors || !limits) return false;
    // The product of a 64-bit count and a sector size can exceed 64 bits, hence the wider type.
    const unsigned __int128 size = (unsigned __int128)*sectors * sectorSize;
    if (size < kMiB || size >= (16ull << 40) + kMiB) return false;
    const uint64_t mib = uint64_t(size / kMiB);
    limits->maxClusterSize = 4096;
    // The limits are 2 TiB and 8 TiB in MiB, and a block is never smaller than a sector. A 3 TiB
    // volume with 512-byte sectors is 3145728 MiB, so its minimum is 2048.
    if (sectorSize <= 1024 && mib <= 2097152)
        limits->minClusterSize = 1024;
    else if (sectorSize <= 2048 && mib <= 8388608)
        limits->minClusterSize = 2048;
    else
        limits->minClusterSize = 4096;
    // 0x200FFFFF is one byte short of 513 MiB, so 512 MiB plus a partial MiB still gets 1024.
    limits->defaultClusterSize = size <= 0x200FFFFF && sectorSize <= 1024 ? 1024 : 4096;
    return true;
}

// Arguments, label and bad ranges are all checked before the first write. A failure after the
// erasing has begun leaves the device partly formatted.
api::status_t FormatExtfs(uint64_t, api::IMemoryManager* mm, api::IDeviceRWBlock* device, api::IStringManager* sm,
                          api::ITime* time, api::IMessage* sink, api::ILog* log, uint16_t sectorSize,
                          uint32_t blockSize, uint8_t labelEncoding, const void* label, uint64_t labelLength,
                          const FsBadArea* badAreas, const void* formatOptions) {
    if (log) log->Print(4, 2, "FormatExtfs");
    if (!mm || !device || !sm || !time) return api::ERR_INVALIDARG;
    if (blockSize != 1024 && blockSize != 2048 && blockSize != 4096) return api::ERR_INVALIDARG;
    if (!PowerOfTwo(sectorSize)) return api::ERR_INVALIDARG;
    ExtFormatOptions o{};
    // The caller's block must be at least sizeof o bytes long. Null leaves every option zero,
    // which selects the defaults below and no journal.
    if (formatOptions) std::memcpy(&o, formatOptions, sizeof o);
    const uint64_t deviceSize = device->GetSize();
    const uint64_t blocks = deviceSize / blockSize;
    // The 64-bit layout is not made here: a volume counts its blocks in 32 bits.
    if (blocks < 64 || blocks > 0xFFFFFFFFull) return api::ERR_INVALIDARG;

    uint8_t t[1024] = {};
    ExtPut<uint32_t>(t, EXT_SB_REV_LEVEL, 1);
    // The field holds log2(blockSize / 1024). The shift gives 0, 1 and 2 for 1024, 2048 and 4096,
    // but would be wrong for larger sizes: 8192 gives 4, not 3.
    ExtPut<uint32_t>(t, EXT_SB_LOG_BLOCK_SIZE, blockSize >> 11);
    ExtPut<uint32_t>(t, EXT_SB_LOG_CLUSTER_SIZE, blockSize >> 11);
    ExtPut<uint32_t>(t, EXT_SB_BLOCKS_COUNT_LO, uint32_t(blocks));
    const bool big = deviceSize >= 0xFFFFFFFFull;
    uint32_t compat = 0x38 | (o.journal ? EXT_COMPAT_HAS_JOURNAL : 0);
    uint32_t incompat = EXT_INCOMPAT_FILETYPE;
    uint32_t roCompat = big ? 0x3 : 0x1;
    // An inode size of 0 goes into the template as it is and counts as 128 in the space check
    // below.
    if (o.inodeSize && (!PowerOfTwo(o.inodeSize) || o.inodeSize < 128 || o.inodeSize > blockSize))
        return api::ERR_INVALIDARG;
    ExtPut<uint16_t>(t, EXT_SB_INODE_SIZE, uint16_t(o.inodeSize));
    uint64_t bytesPerInode = o.bytesPerInode ? o.bytesPerInode : 8192;
    if (bytesPerInode < 1024 || bytesPerInode > 67108864) return api::ERR_INVALIDARG;
    // Allows at most one inode per block: a request for 1024 with 4096-byte blocks becomes 4096.
    if (bytesPerInode < blockSize) bytesPerInode = blockSize;
    // A 1 GiB volume with 4096-byte blocks and the default ratio gets 262144 * 4096 / 8192 =
    // 131072 inodes.
    const uint64_t inodes = uint64_t(blockSize) * blocks / bytesPerInode;
    if (inodes > 0xFFFFFFFFull) return api::ERR_INVALIDARG;
    // The inode tables alone must not fill the volume. Inodes of 4096 bytes at one per 4096 bytes
    // would, and are refused.
    if (inodes * (o.inodeSize ? o.inodeSize : 128) >= uint64_t(blockSize) * blocks) return api::ERR_INVALIDARG;
    ExtPut<uint32_t>(t, EXT_SB_INODES_COUNT, uint32_t(inodes));
    const uint32_t percent = o.reservedPercent ? o.reservedPercent : 5;
    if (percent > 50) return api::ERR_INVALIDARG;
    // Rounded down: 5 percent of 262144 blocks reserves 13107.
    ExtPut<uint32_t>(t, EXT_SB_R_BLOCKS_COUNT_LO, uint32_t(blocks * percent / 100));
    if (o.lazyInodeTables && log) log->Print(8, 4, "Lazy format");
    if (o.ext4) {
        if (log) log->Print(8, 4, "Ext4 enabled");
        // These values replace the sets chosen above rather than adding to them, so the flex bit
        // has to be added afterwards.
        incompat = 0x42;
        roCompat = big ? 0x7B : 0x79;
        if (o.flexGroupSize) {
            if (log) log->Print(8, 4, "FlexBGsize=%d", int(o.flexGroupSize));
            if (o.flexGroupSize < 2 || !PowerOfTwo(o.flexGroupSize)) return api::ERR_INVALIDARG;
            // The field stores the exponent: a group size of 16 gives 4.
            uint8_t l = 0;
            while ((1u << l) < o.flexGroupSize) ++l;
            ExtPut<uint8_t>(t, EXT_SB_LOG_GROUPS_PER_FLEX, l);
            incompat |= EXT_INCOMPAT_FLEX_BG;
        }
    }
    ExtPut<uint32_t>(t, EXT_SB_FEATURE_COMPAT, compat);
    ExtPut<uint32_t>(t, EXT_SB_FEATURE_INCOMPAT, incompat);
    ExtPut<uint32_t>(t, EXT_SB_FEATURE_RO_COMPAT, roCompat);
    // The label and the bad ranges are checked before anything is written.
    uint8_t name[EXT_SB_LABEL_SIZE] = {};
    if (labelEncoding && label) {
        // The source length is limited here and the converted length by sizeof name. Unused bytes
        // of name stay zero.
        if (labelLength > EXT_SB_LABEL_SIZE) return api::ERR_INVALIDARG;
        uint64_t got = 0;
        if (sm->Convert(labelEncoding, label, labelLength, kLabelEncoding, name, sizeof name, &got) != api::OK)
            return api::ERR_INVALIDARG;
    }
    Closer c;
    if (const api::status_t st = ExtfsBadRangesToList(badAreas, deviceSize, &c.bad, sectorSize, blockSize)) return st;

    if (log) log->Print(8, 4, "FormatExtfs initialize");
    if (const e2fs_code rc = e2fs_initialize_volume("", E2FS_VOL_EXCLUSIVE, t, &rw_block, &c.v, log))
        return ExtErrorToStatus(rc);
    e2fs_volume* v = c.v;
    char option[64];
    MakeRwBlockName(option, sizeof option, "rw_block", device);
    // Must precede the first transfer, since the channel refuses to read or write without a
    // device. The option carries the device's address as text, which RwSetOption turns back into a
    // pointer.
    if (const e2fs_code rc = e2fs_io_set_options(v->channel, option)) return ExtErrorToStatus(rc);
    v->fixed_time = NtTimeToUnix(time->GetTime());
    if ((incompat & 0x240) || (roCompat & 0x78)) sb_put<uint64_t>(v, kKbytesWritten, 1);

    if (log) log->Print(8, 4, "FormatExtfs Start");
    // Clears bytes 1024 to 4095, where an old superblock would be. The first two sectors wait
    // until later because they may hold a disk label to keep.
    if (const api::status_t st = ExtfsEraseSectors(v, 2, 6)) return st;
    uint8_t uuid[16];
    bool given = false;
    // A UUID counts as given only if uuidLength is set and some byte is not zero; otherwise one is
    // generated.
    for (int i = 0; i < 16 && o.uuidLength; ++i) given = given || o.uuid[i];
    if (given)
        std::memcpy(uuid, o.uuid, 16);
    else
        ExtfsGenerateId(time, uuid);
    std::memcpy(v->super + EXT_SB_UUID, uuid, 16);
    sb_put<uint8_t>(v, kDefHashVersion, 1);
    ExtfsGenerateId(time, v->super + kHashSeed);
    uint32_t sum = 0;
    for (uint8_t b : uuid) sum += b;
    // Adds 0 to 19 depending on the UUID, so volumes differ: a byte sum of 2050 adds 10.
    sb_put<uint16_t>(v, kMaxMountCount, uint16_t(sb_get<uint16_t>(v, kMaxMountCount) + sum % 20));
    std::memcpy(v->super + EXT_SB_VOLUME_NAME, name, sizeof name);
    if (c.bad) {
        if (log) log->Print(8, 4, "FormatExtfs BadBlocks");
        // The bad blocks must be marked in use before the group tables are placed, or a table
        // could land on one.
        if (const api::status_t st = ExtfsApplyBadBlocks(v, c.bad)) return st;
    }
    if (const e2fs_code rc = e2fs_place_all_group_tables(v)) return ExtErrorToStatus(rc);
    if (const api::status_t st = ExtfsEraseSectors(v, 0, 2)) return st;
    // Clears the tail from a 64 KiB boundary, where software RAID metadata may remain. With
    // 4096-byte blocks n is 16: for 1000 blocks start goes from 992 to 976, and 24 blocks are
    // zeroed.
    const uint32_t n = 65536 / blockSize;
    uint32_t start = sb_blocks_count(v) / n * n;
    if (start > n) start -= n;
    if (start) {
        uint32_t failedAt = 0;
        if (const e2fs_code rc = e2fs_zero_blocks(v, start, sb_blocks_count(v) - start, &failedAt, nullptr)) {
            if (log) log->TraceFmt(ExtErrorToStatus(rc), "src/ext2fs/mkextfs/mkextfs", 0,
                                   "Error %d while zeroing block %u at the end of filesystem", int(rc), failedAt);
            return ExtErrorToStatus(rc);
        }
    }
    if (log) log->Print(16, 6, "FormatExtfs write data");
    if (const api::status_t st = ExtfsWriteInodeTables(v, o.lazyInodeTables, sink)) return st;
    if (log) log->Print(16, 6, "FormatExtfs create root");
    // Applies to the root only, as ExtfsCreateLostFound sets its own umask.
    v->umask = o.noRootUmask ? 0 : 022;
    if (const api::status_t st = ExtfsCreateRoot(v)) return st;
    if (log) log->Print(16, 6, "FormatExtfs create l&f");
    if (const api::status_t st = ExtfsCreateLostFound(v)) return st;
    // Inodes 1 and 2 are counted by the bad-block and root steps. With a first ordinary inode of
    // 11, the loop takes 3 to 10.
    for (uint32_t i = 3; i < sb_first_ino(v); ++i) ext2fs_inode_alloc_stats2(v, i, +1, false);
    v->flags |= E2FS_VOL_CHANGED | E2FS_VOL_IMAP_DIRTY;
    if (log) log->Print(16, 6, "FormatExtfs create bb");
    if (const api::status_t st = ExtfsCreateBadBlockInode(v, c.bad)) return st;
    e2fs_block_list_free(c.bad);
    c.bad = nullptr;
    if (log) log->Print(16, 6, "FormatExtfs create resize inode");
    // The resize inode needs a cache entry while it is built, and the entry is released before the
    // result is looked at, so an error does not keep it.
    if (!v->icache->create(7)) return api::ERR_NOMEMORY;
    const e2fs_code resized = e2fs_build_resize_inode(v);
    (void)v->icache->release(7);
    if (resized) return ExtErrorToStatus(resized);
    if (o.journal) {
        if (sink) sink->Print(1, "Create journal\n");
        if (log) log->Print(16, 6, "FormatExtfs journal");
        const int64_t size = e2fs_default_journal_blocks(sb_blocks_count(v));
        if (size < 0) {
            // With no journal size available the format goes on without one, and the feature bit
            // is cleared so that the superblock does not announce a journal.
            sb_put<uint32_t>(v, EXT_SB_FEATURE_COMPAT, sb_get<uint32_t>(v, EXT_SB_FEATURE_COMPAT) & ~EXT_COMPAT_HAS_JOURNAL);
        } else if (const e2fs_code rc = e2fs_add_journal_inode(v, uint32_t(size), 0)) {
            return ExtErrorToStatus(rc);
        }
    }
    if (sink) sink->Print(1, "Flush data\n");
    if (log) log->Print(16, 6, "FormatExtfs flush");
    // The descriptor checksums cover the UUID, set after the layout computed them.
    if (has_gdt_csum(v)) {
        if (const e2fs_code rc = e2fs_update_group_checksums(v)) return ExtErrorToStatus(rc);
    }
    if (const e2fs_code rc = e2fs_flush(v, true)) return ExtErrorToStatus(rc);
    // Copied now because the handle cannot be used after e2fs_close.
    const uint32_t total = sb_blocks_count(v), free = sb_get<uint32_t>(v, EXT_SB_FREE_BLOCKS_LO),
                   reserved = sb_get<uint32_t>(v, EXT_SB_R_BLOCKS_COUNT_LO);
    if (log) log->Print(16, 6, "FormatExtfs close");
    // On failure c.v stays set and Closer frees the volume; on success it is cleared.
    if (const e2fs_code closed = e2fs_close(v)) return ExtErrorToStatus(closed);
    c.v = nullptr;
    if (sink) {
        sink->Print(1, "Format complete\n");
        sink->Print(1, "Bytes per cluster  %u\n", blockSize);
        sink->Print(1, "Total clusters     %u\n", total);
        sink->Print(1, "Available clusters %u\n", free);
        sink->Print(1, "Reserved clusters  %u\n", reserved);
    }
    if (log) log->Print(4, 2, "FormatExtfs OK");
    return api::OK;
}

} // namespace VORN

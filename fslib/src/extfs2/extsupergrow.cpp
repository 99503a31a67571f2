// The superblock object's part of an online grow: the new size and counts,
// the geometry, the new groups' descriptors and metadata, the bitmap
// managers over the new size, the resize inode, and the undo of a grow that
// failed half-way.
#include <cstring>
#include "api/status_fs.h"
#include "api/trace.h"
#include "fslib/crc.h"
#include "fslib/extinode.h"
#include "fslib/extresize.h"
#include "fslib/extsuper.h"

namespace VORN::ExtFS2 {

namespace {

// Seconds between the start of 1601 and the start of 1970. BuildResizeInode divides a clock value
// in units of 100 nanoseconds by 10000000 and subtracts this to get Unix time.
constexpr uint64_t kSecondsTo1970 = 11644473600ull;
constexpr uint32_t kResizeInode = 7;
constexpr uint32_t kDoubleIndirect = EXT_I_BLOCK + 13 * 4;

// The next backup group after g (0 to start) for the resize inode's lists:
// 1, 3, 5, 7, 9, 25, 27, 49, ... with sparse_super (powers of 3, 5 and 7 in
// increasing order), every group without it.
struct BackupWalk {
    // Each field is the smallest power of its base not handed out yet. Taking 3 leaves 9, 5 leaves
    // 25, 7 leaves 49, then 9 leaves 27, so 25 and 27 follow. With sparse the position lives in
    // these fields, so every list needs a new walk.
    uint64_t three = 3, five = 5, seven = 7;
    bool first = true;
    uint64_t Next(bool sparse, uint64_t current) {
        if (!sparse) return current + 1;
        if (first) {
            first = false;
            return 1;
        }
        uint64_t* next = &three;
        if (five < *next) next = &five;
        if (seven < *next) next = &seven;
        const uint64_t value = *next;
        *next *= next == &three ? 3 : next == &five ? 5 : 7;
        return value;
    }
};

} // namespace

// Changes the superblock fields alone. The group count, the descriptor count and the descriptor
// table keep the old size until UpdateGeometry runs.
void CExtSuperBlock::SetTotalBlocks(uint64_t count) {
    ExtPut<uint32_t>(m_sb, EXT_SB_BLOCKS_COUNT_LO, uint32_t(count));
    if (Is64Bit()) ExtPut<uint32_t>(m_sb, EXT_SB_BLOCKS_COUNT_HI, uint32_t(count >> 32));
    m_dirty = 1;
}

uint64_t CExtSuperBlock::GetReservedBlocks() const {
    if (!m_sb) return 0;
    uint64_t count = ExtGet<uint32_t>(m_sb, EXT_SB_R_BLOCKS_COUNT_LO);
    if (Is64Bit()) count |= uint64_t(ExtGet<uint32_t>(m_sb, EXT_SB_R_BLOCKS_COUNT_HI)) << 32;
    return count;
}

void CExtSuperBlock::SetReservedBlocks(uint64_t count) {
    ExtPut<uint32_t>(m_sb, EXT_SB_R_BLOCKS_COUNT_LO, uint32_t(count));
    if (Is64Bit()) ExtPut<uint32_t>(m_sb, EXT_SB_R_BLOCKS_COUNT_HI, uint32_t(count >> 32));
    m_dirty = 1;
}

// Only the last group can be short, and a group past the end has 0 blocks. With first data block
// 1, 8192 blocks per group and 20000 in total, group 2 starts at 16385 and has 3615.
uint64_t CExtSuperBlock::GroupBlocks(uint64_t group) {
    const uint64_t start = FirstDataBlock() + group * uint64_t(m_blocksPerGroup);
    const uint64_t total = GetTotalBlocks();
    if (start >= total) return 0;
    return total - start < m_blocksPerGroup ? total - start : m_blocksPerGroup;
}

// Counts the blocks at the start of a group that the superblock copy and the descriptor blocks
// take. The group's bitmaps and inode table are not included; InitNewGroups places them behind
// these blocks.
uint64_t CExtSuperBlock::GroupOverhead(uint64_t group) const {
    const bool backup = GroupHasSuper(group);
    if (Incompat() & EXT_INCOMPAT_META_BG) {
        const uint64_t firstMeta = ExtGet<uint32_t>(m_sb, EXT_SB_FIRST_META_BG);
        // From the first meta group on, a descriptor block lies in the first, second and last
        // group of each run of m_descPerBlock groups: with 128 per block, groups 0, 1 and 127 of
        // the run.
        if (m_descPerBlock && group / m_descPerBlock >= firstMeta) {
            const uint64_t at = group % m_descPerBlock;
            return (backup ? 1 : 0) + (at == 0 || at == 1 || at == m_descPerBlock - 1 ? 1 : 0);
        }
        return backup ? 1 + firstMeta : 0;
    }
    return backup ? 1 + m_descBlocks + ReservedGdtBlocks() : 0;
}

// Cuts a requested size down to one whose last group is worth having. Rejecting a group takes off
// its rem blocks, which leaves n on a group boundary, and the group before it is then tested as a
// full one. With 32768 blocks per group from block 0, one existing group, no flex_bg and a
// 512-block inode table, 65600 blocks would leave 64 in group 2, so the answer is 65536.
api::status_t CExtSuperBlock::AdjustGrowSize(uint64_t newBlocks, uint64_t* adjusted) {
    if (!adjusted || !m_blocksPerGroup) return API_ERR(m_log, api::ERR_INVALIDARG);
    const uint64_t first = FirstDataBlock();
    const uint64_t bpg = m_blocksPerGroup;
    const bool flex = Incompat() & EXT_INCOMPAT_FLEX_BG;
    const uint32_t flexLog = m_sb[EXT_SB_LOG_GROUPS_PER_FLEX];
    const uint64_t flexSize = flex && flexLog < 32 ? uint64_t(1) << flexLog : 1;
    uint64_t n = newBlocks;
    while (n > first) {
        const uint64_t last = (n - first + bpg - 1) / bpg - 1;
        // Groups that exist keep their layout whatever their size.
        if (last < m_groupCount) break;
        // With flex_bg the group that starts a flex group must have room for the bitmaps and
        // tables of all its members, while the others need none, so the factor is flexSize or 0.
        const uint64_t f = flex ? (last % flexSize == 0 ? flexSize : 0) : 1;
        uint64_t overhead = f * (uint64_t(m_itableBlocks) + 2);
        const bool metaBg = Incompat() & EXT_INCOMPAT_META_BG;
        if (GroupHasSuper(last)) overhead += 1 + (metaBg ? 0 : m_descBlocks + ReservedGdtBlocks());
        if (metaBg) overhead += 1;
        const uint64_t rem = (n - first) % bpg ? (n - first) % bpg : bpg;
        if (last == 0 && rem <= overhead) return api::ERR_FS_NOCLUSTERS;
        if (last > 0 && rem <= overhead + 50) {
            n -= rem;
            continue;
        }
        break;
    }
    *adjusted = n;
    return api::OK;
}

// Derives the counts from the total in the superblock, so the total must be set first, and
// rebuilds the descriptor table to match. ApplyNewSize uses it to lengthen the table,
// RestoreAfterGrow to shorten it. An error leaves the old table and counts in place.
api::status_t CExtSuperBlock::UpdateGeometry() {
    const uint64_t total = GetTotalBlocks();
    const uint64_t first = FirstDataBlock();
    const uint64_t bpg = m_blocksPerGroup;
    if (!bpg || !m_descPerBlock || total <= first) return API_ERR(m_log, api::ERR_INVALIDARG);
    // Rounds up, yet a full last group adds nothing: 20000 blocks from block 1 with 8192 per group
    // give 19998 / 8192 + 1 = 3 groups, and a total of 8193 gives 8191 / 8192 + 1 = 1.
    const uint64_t groups = (total - first - 1) / bpg + 1;
    const uint64_t descBlocks = (groups - 1) / m_descPerBlock + 1;
    const uint64_t bytes = descBlocks * uint64_t(m_blockSize);
    auto* table = static_cast<uint8_t*>(m_memMgr->Alloc(bytes, api::MEM_ZERO));
    if (!table) return API_ERR(m_log, api::ERR_NOMEMORY);
    if (m_desc) {
        std::memcpy(table, m_desc, bytes < m_descBufferBytes ? bytes : m_descBufferBytes);
        // Pointers into the old table are dead from here on, so descriptors must be fetched again
        // after a resize.
        m_memMgr->Free(m_desc);
    }
    m_desc = table;
    m_descBufferBytes = bytes;
    m_groupCount = groups;
    m_descBlocks = descBlocks;
    m_groupCount2 = (total - first + bpg - 1) / bpg;
    return api::OK;
}

// Puts the new size into the superblock and the geometry; InitNewGroups relies on the counts set
// here and fills in the new descriptors. The old values are read first because the later sums work
// with differences. Once UpdateGeometry has succeeded no later step returns an error, so a failed
// call leaves the old size in place.
api::status_t CExtSuperBlock::ApplyNewSize(uint64_t newBlocks) {
    const uint64_t total0 = GetTotalBlocks();
    const uint64_t inodes0 = GetTotalInodes();
    const uint64_t descBlocks0 = m_descBlocks;
    // Needed below for the reserve's share: 5000 of 100000 blocks is one in 20, so a volume grown
    // to 200000 reserves 10000.
    const uint64_t reserved0 = GetReservedBlocks();
    const uint64_t first = FirstDataBlock();
    if (newBlocks <= first || !m_blocksPerGroup) return API_ERR(m_log, api::ERR_INVALIDARG);
    const uint64_t groups = (newBlocks - first - 1) / m_blocksPerGroup + 1;
    // Refused before anything changes: sparse_super2 keeps its group count,
    // and the inode count must fit its 32-bit field.
    if ((Compat() & EXT_COMPAT_SPARSE_SUPER2) && groups != m_groupCount) return api::ERR_UNSUPPORTED;
    if (groups * InodesPerGroup() > 0xFFFFFFFFull)
        return API_ERR_FMT(m_log, api::ERR_INVALIDARG, "%llu groups would hold too many inodes", (unsigned long long)groups);
    SetTotalBlocks(newBlocks);
    if (api::status_t st = UpdateGeometry()) {
        SetTotalBlocks(total0);
        return API_ERR(m_log, st);
    }
    SetFreeBlocks(GetFreeBlocks() + newBlocks - total0);
    if (Compat() & EXT_COMPAT_RESIZE_INODE) {
        // New descriptor blocks come out of the reserve right behind the table, so the sum of both
        // stays the same: 2 in use and 256 reserved become 5 and 253. GroupOverhead is then
        // unchanged, and the metadata behind it can stay where it is. A table larger than the sum
        // leaves a reserve of 0.
        const uint64_t reservedGdt = ReservedGdtBlocks() + descBlocks0;
        ExtPut<uint16_t>(m_sb, EXT_SB_RESERVED_GDT, uint16_t(reservedGdt > m_descBlocks ? reservedGdt - m_descBlocks : 0));
    }
    const uint64_t inodes = m_groupCount * InodesPerGroup();
    ExtPut<uint32_t>(m_sb, EXT_SB_INODES_COUNT, uint32_t(inodes));
    SetFreeInodes(uint32_t(GetFreeInodes() + inodes - inodes0));
    // The reserve keeps its share of the volume; a volume that reserves
    // nothing (or more than it has) keeps its count.
    if (reserved0 && reserved0 <= total0) SetReservedBlocks(newBlocks / (total0 / reserved0));
    m_dirty = 1;
    return api::OK;
}

// Needs ApplyNewSize to have run, because the group count, the total and the descriptor table must
// already cover the new size. Positions are picked in the holder's bitmap and recorded in the
// descriptors, and the free counts are taken from that bitmap at the end. An error can leave some
// descriptors filled in; RestoreAfterGrow is the way back.
api::status_t CExtSuperBlock::InitNewGroups(uint64_t firstNew, CExtGrowBitmapHolder* holder) {
    if (!holder) return API_ERR(m_log, api::ERR_INVALIDARG);
    const uint64_t groups = m_groupCount;
    const uint64_t total = GetTotalBlocks();
    const uint64_t first = FirstDataBlock();
    const uint64_t bpg = m_blocksPerGroup;
    const uint64_t itb = m_itableBlocks;
    const uint32_t ipg = InodesPerGroup();
    const bool csum = HasGroupCsum();
    uint64_t flexSize = 1;
    if ((Incompat() & EXT_INCOMPAT_FLEX_BG) && m_sb[EXT_SB_LOG_GROUPS_PER_FLEX] < 32)
        flexSize = uint64_t(1) << m_sb[EXT_SB_LOG_GROUPS_PER_FLEX];
    if (flexSize > groups) flexSize = groups;
    // Metadata placed in another group: that group's bitmap can no longer be
    // derived from its own layout, so it must be stored.
    auto claim = [&](uint64_t group, uint64_t block, uint64_t count) {
        // Both ends of the range are converted because an inode table can cross a group boundary:
        // with 32768 blocks per group from block 0, 16 blocks at 32760 touch groups 0 and 1.
        for (uint64_t owner = (block - first) / bpg; owner <= (block + count - 1 - first) / bpg; ++owner) {
            uint8_t* od = owner == group ? nullptr : GetDescriptor(owner);
            if (od) ExtPut<uint16_t>(od, EXT_GD_FLAGS, uint16_t(ExtGet<uint16_t>(od, EXT_GD_FLAGS) & ~EXT_BG_BLOCK_UNINIT));
        }
    };
    // Descriptors and the superblock copies first, so that no group's
    // metadata lands where a later group's copies go.
    for (uint64_t g = firstNew; g < groups; ++g) {
        const uint64_t start = first + g * bpg;
        const uint64_t n = g + 1 == groups ? total - start : bpg;
        uint8_t* d = GetDescriptor(g);
        std::memset(d, 0, m_descStride);
        if (csum) {
            // A new group has no inode in use, hence the inode flag on each. The last group does
            // not get the block flag: it may be short, and ReloadBitmaps stores its bitmap with
            // the tail bits.
            ExtPut<uint16_t>(d, EXT_GD_FLAGS, uint16_t(EXT_BG_INODE_UNINIT | (g + 1 != groups ? EXT_BG_BLOCK_UNINIT : 0)));
            SetGroupCounter(d, EXT_COUNTER_ITABLE_UNUSED, ipg);
        }
        SetGroupCounter(d, EXT_COUNTER_FREE_BLOCKS, uint32_t(n));
        SetGroupCounter(d, EXT_COUNTER_FREE_INODES, ipg);
        SetGroupCounter(d, EXT_COUNTER_USED_DIRS, 0);
        if (const uint64_t overhead = GroupOverhead(g)) holder->MarkUsed(start, overhead);
    }
    // Ascending order matters: a group that does not lead its flex group starts its searches at
    // the locations recorded for group g - 1.
    for (uint64_t g = firstNew; g < groups; ++g) {
        const uint64_t start = first + g * bpg;
        const uint64_t n = g + 1 == groups ? total - start : bpg;
        const uint64_t overhead = GroupOverhead(g);
        uint8_t* d = GetDescriptor(g);
        uint64_t blockBitmap = 0, inodeBitmap = 0, inodeTable = 0;
        if (flexSize > 1 && g % flexSize) {
            // The flex group's leader holds the metadata: the first free
            // blocks after the previous group's.
            const uint64_t flexEnd = g - g % flexSize + flexSize - 1;
            const uint64_t lastOfFlex = flexEnd < groups - 1 ? flexEnd : groups - 1;
            // The metadata must stay inside the flex group, or inside the volume if that ends
            // earlier. With 16 groups per flex group and 20 in all, group 17 has flexEnd 31 but
            // lastOfFlex 19, so end is total - 1.
            const uint64_t end = lastOfFlex + 1 == groups ? total - 1 : first + lastOfFlex * bpg + bpg - 1;
            const uint64_t limit = end - first + 1;
            const uint32_t flags7 = BITMAP_FIND_MARK | BITMAP_FIND_WHOLE | EXT_FIND_NOWRAP;
            // Each search starts right behind the previous group's item of the same kind, which
            // keeps the bitmaps and tables of a flex group in runs. A found range is marked by the
            // search itself.
            if (holder->FindFree(1, GetBitmapLocation(g - 1, EXT_BITMAP_BLOCKS) + 1, &limit, flags7, &blockBitmap) != 1 ||
                holder->FindFree(1, GetBitmapLocation(g - 1, EXT_BITMAP_INODES) + 1, &limit, flags7, &inodeBitmap) != 1 ||
                holder->FindFree(itb, GetInodeTableLocation(g - 1) + itb, &limit, flags7, &inodeTable) != itb) {
                if (api::status_t st = holder->Status()) return API_ERR(m_log, st);
                return API_ERR_FMT(m_log, api::ERR_FS_NOCLUSTERS, "No room for the metadata of group %llu",
                                   (unsigned long long)g);
            }
            claim(g, blockBitmap, 1);
            claim(g, inodeBitmap, 1);
            claim(g, inodeTable, itb);
        } else {
            // The leader leaves room for c block bitmaps, c inode bitmaps and c tables but marks
            // only its own. With c = 4 and S the first block behind the overhead, its items are at
            // S, S + 4 and S + 8; the next group then starts looking at S + 1, S + 5 and S + 8 +
            // itb. Without flex_bg c is 1.
            const uint64_t c = flexSize < groups - g ? flexSize : groups - g;
            blockBitmap = start + overhead;
            inodeBitmap = blockBitmap + c;
            inodeTable = inodeBitmap + c;
            if (inodeTable + c * itb > start + n - 1) return api::ERR_FS_NOCLUSTERS;
            holder->MarkUsed(blockBitmap, 1);
            holder->MarkUsed(inodeBitmap, 1);
            holder->MarkUsed(inodeTable, itb);
            // It carries the bitmaps and tables of the flex group's other groups.
            if (c >= 2) ExtPut<uint16_t>(d, EXT_GD_FLAGS, uint16_t(ExtGet<uint16_t>(d, EXT_GD_FLAGS) & ~EXT_BG_BLOCK_UNINIT));
        }
        SetBitmapLocation(g, blockBitmap, EXT_BITMAP_BLOCKS);
        SetBitmapLocation(g, inodeBitmap, EXT_BITMAP_INODES);
        SetInodeTableLocation(g, inodeTable);
        m_descDirty = 1;
        if (csum) continue;
        // Without group checksums nothing tells the kernel a group is new:
        // its bitmaps and inode table must hold zeros.
        CUnixBlockPtr block;
        if (api::status_t st = block.Read(this, blockBitmap, true)) return API_ERR(m_log, st);
        if (api::status_t st = block.Read(this, inodeBitmap, true)) return API_ERR(m_log, st);
        // The bits past the group's inodes are never free.
        SetBits(block.Data(), ipg, uint64_t(m_blockSize) * 8 - ipg);
        for (uint64_t b = 0; b < itb; ++b)
            if (api::status_t st = block.Read(this, inodeTable + b, true)) return API_ERR(m_log, st);
    }
    if (api::status_t st = CountGrowBitmap(holder)) return API_ERR(m_log, st);
    return api::OK;
}

// Recounts the old groups too, since the metadata of a new group may have been placed in a group
// that existed before.
api::status_t CExtSuperBlock::CountGrowBitmap(CExtGrowBitmapHolder* holder) {
    auto* scratch = static_cast<uint8_t*>(m_memMgr->Alloc(m_blockSize, 0));
    if (!scratch) return API_ERR(m_log, api::ERR_NOMEMORY);
    const uint64_t bytesPerGroup = m_blocksPerGroup / 8;
    for (uint64_t g = 0; g < m_groupCount; ++g) {
        // A short last group is counted over its own blocks alone: 3615 blocks are fetched as 452
        // bytes, and the spare bit of the last byte stays out of the count.
        const uint64_t n = GroupBlocks(g);
        if (api::status_t st = holder->GetBits(scratch, g * bytesPerGroup, (n + 7) / 8)) {
            m_memMgr->Free(scratch);
            return API_ERR(m_log, st);
        }
        SetGroupCounter(GetDescriptor(g), EXT_COUNTER_FREE_BLOCKS, uint32_t(n - CountSetBits(scratch, 0, n)));
    }
    m_memMgr->Free(scratch);
    m_descDirty = 1;
    SetFreeBlocks(holder->GetFreeCount());
    return api::OK;
}

api::status_t CExtSuperBlock::ReloadBitmaps() {
    if (api::status_t st = m_inodeManager.Resize(uint64_t(InodesPerGroup()) * m_groupCount)) return API_ERR(m_log, st);
    if (api::status_t st = m_blockManager.Init(this, GetTotalBlocks(), m_blocksPerGroup, EXT_BITMAP_BLOCKS))
        return API_ERR(m_log, st);
    // Flipping the last block twice brings the last group's window in and
    // stores it with its tail bits.
    const uint64_t last = GetTotalBlocks() - 1;
    // Which flip comes first depends on the bit's present state, so that it ends as it began.
    if (m_blockManager.IsUsed(last, 1)) {
        m_blockManager.MarkFree(last, 1);
        if (api::status_t st = m_blockManager.MarkUsed(last, 1)) return API_ERR(m_log, st);
    } else {
        if (api::status_t st = m_blockManager.MarkUsed(last, 1)) return API_ERR(m_log, st);
        m_blockManager.MarkFree(last, 1);
    }
    // A window that cannot reach the cache leaves the last group's bitmap
    // without its tail bits: the grow is undone rather than answered done.
    if (api::status_t st = m_blockManager.Flush()) return API_ERR(m_log, st);
    // Left until after the flush, so that the checksums cover the last group's bitmap with its
    // tail bits.
    if (api::status_t st = m_blockManager.UpdateAllChecksums()) return API_ERR(m_log, st);
    return api::OK;
}

api::status_t CExtSuperBlock::RefreshResizeInode() {
    if (!(Compat() & EXT_COMPAT_RESIZE_INODE)) return api::OK;
    if (api::status_t st = BuildResizeInode(false)) return API_ERR(m_log, st);
    return api::OK;
}

// Rebuilds the tree that holds the reserved descriptor blocks: the inode's double indirect block
// points at each reserved block of the primary table, and each of those lists the same block in
// the backup groups. With create, or when no double indirect block is recorded, the inode is
// filled in first. Every return after GetInode has succeeded must release the inode.
api::status_t CExtSuperBlock::BuildResizeInode(bool create) {
    CUnixInode* unixInode = nullptr;
    if (api::status_t st = GetInode(kResizeInode, create, &unixInode)) return API_ERR(m_log, st);
    auto* inode = static_cast<CExtFsInode*>(unixInode);
    uint8_t* raw = inode->Raw();
    const uint64_t bs = m_blockSize;
    const uint64_t apb = bs / 4;
    const uint64_t sbBlock = FirstDataBlock() == 0 && bs == 1024 ? 1 : FirstDataBlock();
    const uint64_t descBlocks = m_descBlocks;
    const uint64_t reserved = ReservedGdtBlocks();
    uint64_t dind = ExtGet<uint32_t>(raw, kDoubleIndirect);
    api::status_t st = api::OK;
    // Every block rewritten below must be one the volume keeps for this
    // purpose: a damaged resize inode or reserve count must not make the
    // grow overwrite data.
    const uint64_t total = GetTotalBlocks();
    auto reservedBlock = [&](uint64_t block) {
        return block >= FirstDataBlock() && block < total && m_blockManager.IsUsed(block, 1);
    };
    // The double indirect block has apb slots, so with a larger reserve the slot numbers would
    // wrap round and overwrite earlier entries.
    bool sound = reserved <= apb && sbBlock + descBlocks + reserved < total;
    for (uint64_t k = 0; sound && k < reserved; ++k) sound = reservedBlock(sbBlock + descBlocks + 1 + k);
    if (!create && dind) sound = sound && reservedBlock(dind) && !(inode->GetFlags() & EXT_EXTENTS_FL);
    if (!sound) {
        inode->Release();
        return API_ERR_FMT(m_log, api::ERR_INCONSISTENT, "The resize inode or the reserved descriptor blocks are damaged");
    }
    if (create || dind == 0) {
        const uint64_t hint = sbBlock + descBlocks + reserved + m_itableBlocks + 2;
        if (m_blockManager.FindFree(1, hint, nullptr, EXT_FIND_NOWRAP, &dind) != 1) {
            inode->Release();
            return API_ERR_FMT(m_log, api::ERR_FS_NOCLUSTERS, "No block for the resize inode");
        }
        if ((st = m_blockManager.MarkUsed(dind, 1)) != api::OK) {
            inode->Release();
            return API_ERR(m_log, st);
        }
        ExtPut<uint16_t>(raw, EXT_I_MODE, 0x8180);
        ExtPut<uint16_t>(raw, EXT_I_LINKS_COUNT, 1);
        ExtPut<uint32_t>(raw, kDoubleIndirect, uint32_t(dind));
        // The reach of 12 direct, apb single and apb * apb double indirect blocks. With 4096-byte
        // blocks that is 1049612 * 4096 = 4299210752 bytes, over 4 GiB, which is why large_file
        // may have to be switched on below. With 1024-byte blocks it is 67383296 and fits the low
        // half.
        if ((st = inode->SetSize((apb * apb + apb + 12) * bs)) != api::OK) {
            inode->Release();
            return API_ERR(m_log, st);
        }
        if (ExtGet<uint32_t>(raw, EXT_I_SIZE_HIGH) && !(RoCompat() & EXT_RO_COMPAT_LARGE_FILE)) {
            ExtPut<uint32_t>(m_sb, EXT_SB_FEATURE_RO_COMPAT, RoCompat() | EXT_RO_COMPAT_LARGE_FILE);
            m_dirty = 1;
        }
        if (m_time) {
            const int64_t seconds = int64_t(m_time->GetTime() / 10000000) - int64_t(kSecondsTo1970);
            ExtPut<uint32_t>(raw, EXT_I_CTIME, seconds > 0 ? uint32_t(seconds) : 0);
        }
        ExtPut<uint32_t>(raw, EXT_I_FLAGS, ExtGet<uint32_t>(raw, EXT_I_FLAGS) & ~EXT_EXTENTS_FL);
        inode->SetDirty(true);
    }
    if (m_log) m_log->Print(api::LOG_D1, 8, "Allocated blocks: %#llx", (unsigned long long)inode->GetBlockCount());
    // Starts with the double indirect block itself; each reserved block adds one and so does each
    // backup entry. 256 reserved blocks with 4 backup groups give 1 + 256 + 1024 = 1281.
    uint64_t blocks = 1;
    CUnixBlockPtr dblock;
    if ((st = dblock.Read(this, dind, true)) != api::OK) {
        inode->Release();
        return API_ERR(m_log, st);
    }
    const bool sparse2 = Compat() & EXT_COMPAT_SPARSE_SUPER2;
    const bool sparse = RoCompat() & EXT_RO_COMPAT_SPARSE_SUPER;
    for (uint64_t k = 0; k < reserved && st == api::OK; ++k) {
        const uint64_t gdt = sbBlock + descBlocks + 1 + k;
        // The slot is the block's position in the table and the reserve taken together. A grow
        // moves the border between the two, so a reserved block keeps its slot: slot 5 is k = 3
        // behind 2 table blocks and k = 0 behind 5, and gdt is sbBlock + 6 both times.
        const uint64_t index = (descBlocks + k) % apb;
        ExtPut<uint32_t>(dblock.Data(), uint32_t(index * 4), uint32_t(gdt));
        (void)dblock.SetDirty(true);
        ++blocks;
        CUnixBlockPtr reservedBlock;
        if ((st = reservedBlock.Read(this, gdt, true)) != api::OK) break;
        uint64_t entry = 0;
        auto add = [&](uint64_t group) {
            // A block holds apb entries: more backup groups than that have no place.
            if (entry >= apb) return true;
            const uint32_t expected = uint32_t(gdt + group * m_blocksPerGroup);
            const uint32_t present = ExtGet<uint32_t>(reservedBlock.Data(), uint32_t(entry * 4));
            // An entry must be empty or already name the right block; another number stops the
            // rebuild instead of being overwritten.
            if (present && present != expected) {
                st = API_ERR_FMT(m_log, api::ERR_INCONSISTENT, "bad backup GDT %u != %u at %u[%u]", present, expected,
                                 unsigned(gdt), unsigned(entry));
                return false;
            }
            ExtPut<uint32_t>(reservedBlock.Data(), uint32_t(entry * 4), expected);
            ++entry;
            return true;
        };
        if (sparse2) {
            for (uint32_t i = 0; i < 2; ++i) {
                const uint32_t group = ExtGet<uint32_t>(m_sb, EXT_SB_BACKUP_BGS + 4 * i);
                if (group >= 1 && group < m_groupCount && !add(group)) break;
            }
        } else {
            BackupWalk walk;
            for (uint64_t group = walk.Next(sparse, 0); group < m_groupCount; group = walk.Next(sparse, group))
                if (!add(group)) break;
        }
        if (st != api::OK) break;
        blocks += entry;
        (void)reservedBlock.SetDirty(true);
        // Flushed one by one, and the double indirect block follows at the end, after all the
        // lists it points at.
        if ((st = reservedBlock.Flush()) != api::OK) st = API_ERR(m_log, st);
    }
    if (st == api::OK) {
        inode->SetBlockCount(blocks);
        if (m_log) m_log->Print(api::LOG_D1, 8, "Allocated blocks: %#llx", (unsigned long long)blocks);
        if ((st = dblock.Flush()) != api::OK) st = API_ERR(m_log, st);
    }
    inode->Release();
    return st;
}

// Copies m_sb and m_desc as they stand, so both must be final by now. A firstGroup of 0 is taken
// as 1, because group 0 holds the primary.
api::status_t CExtSuperBlock::WriteGroupBackups(uint64_t firstGroup) {
    // With meta_bg the table copies lie elsewhere; those volumes are not mounted.
    if (Incompat() & EXT_INCOMPAT_META_BG) return api::OK;
    for (uint64_t g = firstGroup ? firstGroup : 1; g < m_groupCount; ++g) {
        if (!GroupHasSuper(g)) continue;
        const uint64_t start = FirstDataBlock() + g * uint64_t(m_blocksPerGroup);
        CUnixBlockPtr block;
        if (api::status_t st = block.Read(this, start, true)) return API_ERR(m_log, st);
        std::memcpy(block.Data(), m_sb, EXT_SB_SIZE);
        ExtPut<uint16_t>(block.Data(), EXT_SB_BLOCK_GROUP_NR, uint16_t(g));
        // The group number is among the checksummed bytes, so each copy needs its own checksum,
        // taken after the number is set.
        if (HasMetadataCsum())
            ExtPut<uint32_t>(block.Data(), EXT_SB_CHECKSUM, Crc32c(0xFFFFFFFFu, block.Data(), EXT_SB_CHECKSUM));
        for (uint64_t i = 0; i < m_descBlocks; ++i) {
            if (api::status_t st = block.Read(this, start + 1 + i, true)) return API_ERR(m_log, st);
            std::memcpy(block.Data(), m_desc + i * m_blockSize, m_blockSize);
        }
    }
    return api::OK;
}

// The saved superblock comes back first because UpdateGeometry reads the old total from it; the
// table then has its old size and can take the saved descriptors. The bitmap managers start again
// last, when the grow's unreferenced dirty blocks have left the cache. The saved buffers stay the
// caller's.
api::status_t CExtSuperBlock::RestoreAfterGrow(const uint8_t* savedSb, const uint8_t* savedDesc,
                                               uint64_t savedDescBytes) {
    if (!savedSb || !savedDesc || !m_sb) return API_ERR(m_log, api::ERR_INVALIDARG);
    std::memcpy(m_sb, savedSb, EXT_SB_SIZE);
    if (api::status_t st = UpdateGeometry()) return API_ERR(m_log, st);
    std::memcpy(m_desc, savedDesc, savedDescBytes < m_descBufferBytes ? savedDescBytes : m_descBufferBytes);
    // Both are flagged as changed because the grow may already have written its own version to the
    // disk.
    m_descDirty = 1;
    m_dirty = 1;
    // Whatever the grow dirtied in the cache goes without being written.
    if (m_blockCache) {
        // Walked from the end, so that a block leaving the cache does not shift an index still to
        // be visited.
        for (uint64_t i = m_blockCache->Count(); i-- > 0;) {
            auto* block = static_cast<CUnixBlock*>(m_blockCache->At(i));
            if (block && block->IsDirty() && block->References() == 0) (void)DiscardBlock(block->GetBlockNumber());
        }
    }
    if (api::status_t st = m_inodeManager.Init(this, GetTotalInodes(), InodesPerGroup(), EXT_BITMAP_INODES))
        return API_ERR(m_log, st);
    if (api::status_t st = m_blockManager.Init(this, GetTotalBlocks(), m_blocksPerGroup, EXT_BITMAP_BLOCKS))
        return API_ERR(m_log, st);
    return api::OK;
}

} // namespace VORN::ExtFS2

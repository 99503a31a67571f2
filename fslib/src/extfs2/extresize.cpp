// Online grow of an ext volume: the driver and the grow bitmap, the whole
// block bitmap over the new size read from the group bitmaps as they stand
// and written back into the block cache.
#include "fslib/extresize.h"
#include <cstring>
#include "api/status_fs.h"
#include "api/trace.h"
#include "fslib/extsuper.h"

namespace VORN::ExtFS2 {

// --- grow bitmap ----------------------------------------------------------------------------------

api::ILog* CExtGrowBitmapHolder::Log() const { return m_superBlock ? m_superBlock->GetLog() : nullptr; }

// Can be called more than once. Without a bitmap the marks do nothing, FindFree finds nothing and
// Flush succeeds, until Init makes a new one.
void CExtGrowBitmapHolder::Release() {
    if (m_bitmap) m_bitmap->Destroy();
    m_bitmap = nullptr;
}

// Sets up a bitmap over the new size in which bit 0 is the first data block, so the other methods
// shift block numbers by that amount. It must run while the superblock still has the old size,
// because the old total and group count decide what becomes free.
api::status_t CExtGrowBitmapHolder::Init(CExtSuperBlock* sb, uint64_t newBlocks, uint32_t blocksPerGroup) {
    // Fewer than 8 blocks per group would give a group bitmap of zero bytes and a division by zero
    // in the callbacks.
    if (!sb || blocksPerGroup < 8) return api::ERR_INVALIDARG;
    m_superBlock = sb;
    m_blocksPerGroup = blocksPerGroup;
    api::ILog* log = Log();
    const uint64_t first = sb->FirstDataBlock();
    const uint64_t total = sb->GetTotalBlocks();
    if (newBlocks < total || total <= first) return API_ERR(log, api::ERR_INVALIDARG);
    if (!m_bitmap) {
        m_bitmap = CExtSpBitmap::New<CExtSpBitmap>(m_memMgr);
        if (!m_bitmap) return API_ERR(log, api::ERR_NOMEMORY);
        m_bitmap->SetTailBitsUsed(true);
        m_bitmap->SetLog(log);
    }
    if (api::status_t st = m_bitmap->Init(newBlocks - first, blocksPerGroup / 8, &m_io, this)) return API_ERR(log, st);
    // The old last group's blocks past the old end (held used on disk) become free.
    const uint64_t oldGroups = sb->GroupCount();
    // Rounds up to whole groups. With first block 1, 100001 blocks and 8192 per group, it is 99999
    // / 8192 + 1 = 13. The subtraction cannot wrap, since newBlocks is at least total and total is
    // above first.
    const uint64_t newGroups = (newBlocks - first - 1) / blocksPerGroup + 1;
    const uint64_t had = sb->GroupBlocks(oldGroups - 1);
    uint64_t has = blocksPerGroup;
    // The old last group ends up full when groups follow it, and may stay short when it is still
    // the last. In the example above it has 100000 - 98304 = 1696 blocks; if it had 1000 before,
    // the 696 from the old end on become free.
    if (newGroups == oldGroups && (newBlocks - first) % blocksPerGroup) has = (newBlocks - first) % blocksPerGroup;
    if (has > had) MarkFree(total, has - had);
    // MarkFree returns nothing, so a mark that failed shows up in the status.
    if (api::status_t st = Status()) return API_ERR(log, st);
    return api::OK;
}

// Takes a block number of the volume. Blocks before the first data block have no bit and are
// ignored, such as block 0 where the first is 1. Failures have to be fetched with Status.
void CExtGrowBitmapHolder::MarkUsed(uint64_t block, uint64_t count) {
    if (m_bitmap && block >= m_superBlock->FirstDataBlock()) m_bitmap->MarkUsed(block - m_superBlock->FirstDataBlock(), count);
}

void CExtGrowBitmapHolder::MarkFree(uint64_t block, uint64_t count) {
    if (m_bitmap && block >= m_superBlock->FirstDataBlock()) m_bitmap->MarkFree(block - m_superBlock->FirstDataBlock(), count);
}

// Returns the length of the run found, 0 for none, and sets start to a block number of the volume
// just when something was found. A startBlock at or before the first data block searches from bit
// 0.
uint64_t CExtGrowBitmapHolder::FindFree(uint64_t count, uint64_t startBlock, const uint64_t* limit, uint32_t flags,
                                        uint64_t* start) {
    if (!m_bitmap) return 0;
    const uint64_t first = m_superBlock->FirstDataBlock();
    uint64_t at = 0;
    const uint64_t found = m_bitmap->FindFree(count, startBlock > first ? startBlock - first : 0, limit, nullptr, flags, &at);
    if (found && start) *start = at + first;
    return found;
}

// All or nothing: the flags ask for a whole run, marked in the same call, so a result below count
// is reported as no space.
api::status_t CExtGrowBitmapHolder::AllocateRun(uint64_t count, uint64_t startBlock, const uint64_t* limit,
                                                uint64_t* start) {
    const uint32_t flags = BITMAP_FIND_MARK | BITMAP_FIND_WHOLE | EXT_FIND_NOWRAP;
    if (FindFree(count, startBlock, limit, flags, start) < count) return API_ERR(Log(), api::ERR_FS_NOCLUSTERS);
    return api::OK;
}

api::status_t CExtGrowBitmapHolder::GetBits(void* buffer, uint64_t byteOffset, uint64_t byteCount) {
    if (!m_bitmap) return API_ERR(Log(), api::ERR_INVALIDARG);
    if (api::status_t st = m_bitmap->GetBits(buffer, byteOffset, byteCount)) return API_ERR(Log(), st);
    return api::OK;
}

uint64_t CExtGrowBitmapHolder::GetFreeCount(uint64_t* used) {
    if (used) *used = m_bitmap ? m_bitmap->GetUsedCount() : 0;
    return m_bitmap ? m_bitmap->GetFreeCount() : 0;
}

// Passes changed bits to WriteGroupBitmap, which puts them into cached blocks. GrowTo calls this
// before ReloadBitmaps, which would otherwise miss the marks.
api::status_t CExtGrowBitmapHolder::Flush() {
    if (!m_bitmap || !m_bitmap->IsDirty()) return api::OK;
    if (api::status_t st = m_bitmap->Flush(&m_io, this)) return API_ERR(Log(), st);
    return api::OK;
}

// Group by group from the block cache; the groups the volume does not have
// yet read as all free, an uninitialised one from its free count.
api::status_t CExtGrowBitmapHolder::ReadGroupBitmap(void* context, uint64_t* byteOffset, uint32_t byteCount,
                                                    void* buffer) {
    auto* self = static_cast<CExtGrowBitmapHolder*>(context);
    CExtSuperBlock* sb = self->m_superBlock;
    api::ILog* log = self->Log();
    const uint32_t groupBytes = self->m_blocksPerGroup / 8;
    auto* out = static_cast<uint8_t*>(buffer);
    uint64_t at = *byteOffset;
    for (uint32_t left = byteCount; left;) {
        const uint64_t group = at / groupBytes;
        const uint32_t within = uint32_t(at % groupBytes);
        // Each round stays within one group, as each group's bitmap is in a block of its own. With
        // 4096 bytes per group, 5000 bytes from offset 6000 are 2192 from byte 1904 of group 1 and
        // then 2808 from group 2.
        const uint32_t take = groupBytes - within < left ? groupBytes - within : left;
        const uint8_t* d = group < sb->GroupCount() ? sb->GetDescriptor(group) : nullptr;
        const uint64_t location = d ? sb->GetBitmapLocation(group, EXT_BITMAP_BLOCKS) : 0;
        if (!d || location == 0) {
            std::memset(out, 0, take);
        } else if (ExtGet<uint16_t>(d, EXT_GD_FLAGS) & EXT_BG_BLOCK_UNINIT) {
            const uint64_t blocks = sb->GroupBlocks(group);
            const uint32_t free = sb->GetGroupCounter(d, EXT_COUNTER_FREE_BLOCKS);
            // The bitmap block of such a group is not read; its used blocks are taken to lie at
            // its front. 32768 blocks with 32000 free give 768 set bits, or 96 bytes of ones. A
            // free count at or above the group's size gives none.
            const uint64_t used = free < blocks ? blocks - free : 0;
            std::memset(out, 0, take);
            // A read starting inside the group needs what is left of the used run: from byte 50,
            // 768 - 400 = 368 bits.
            if (used > uint64_t(within) * 8) {
                const uint64_t bits = used - uint64_t(within) * 8;
                SetBits(out, 0, bits < uint64_t(take) * 8 ? bits : uint64_t(take) * 8);
            }
        } else {
            CUnixBlockPtr block;
            if (api::status_t st = block.Read(sb, location)) return API_ERR(log, st);
            std::memcpy(out, block.Data() + within, take);
        }
        out += take;
        at += take;
        left -= take;
    }
    return api::OK;
}

api::status_t CExtGrowBitmapHolder::WriteGroupBitmap(void* context, uint64_t* byteOffset, uint32_t byteCount,
                                                     void* buffer) {
    auto* self = static_cast<CExtGrowBitmapHolder*>(context);
    CExtSuperBlock* sb = self->m_superBlock;
    api::ILog* log = self->Log();
    const uint32_t groupBytes = self->m_blocksPerGroup / 8;
    // The copy below goes to the start of a bitmap block, so data starting inside a group would
    // land in the wrong place.
    if (*byteOffset % groupBytes)
        return API_ERR_FMT(log, api::ERR_INVALIDARG, "Writing bitmap from offset %zx",
                           static_cast<size_t>(*byteOffset % groupBytes));
    const auto* in = static_cast<const uint8_t*>(buffer);
    uint64_t group = *byteOffset / groupBytes;
    for (uint32_t left = byteCount; left; ++group) {
        const uint32_t take = groupBytes < left ? groupBytes : left;
        // New groups need their descriptors by now, which is why GrowTo applies the new size and
        // sets up the groups before it flushes.
        const uint8_t* d = sb->GetDescriptor(group);
        if (!d) return API_ERR(log, api::ERR_INVALIDARG);
        // An uninitialised group is passed over: its bitmap follows from its free count, as in
        // ReadGroupBitmap.
        if (!(ExtGet<uint16_t>(d, EXT_GD_FLAGS) & EXT_BG_BLOCK_UNINIT)) {
            CUnixBlockPtr block;
            if (api::status_t st = block.Read(sb, sb->GetBitmapLocation(group, EXT_BITMAP_BLOCKS), true))
                return API_ERR(log, st);
            std::memcpy(block.Data(), in, take);
            // The bits past the group's blocks to the end of the block are
            // never free (the kernel checks them).
            const uint64_t blockBits = uint64_t(sb->GetBlockSize()) * 8;
            const uint64_t bpg = self->m_blocksPerGroup;
            // With 4096-byte blocks and 32760 blocks per group, bits 32760 to 32767 are set. A
            // group that fills its bitmap block has none to set.
            if (bpg < blockBits) SetBits(block.Data(), bpg, blockBits - bpg);
            (void)block.SetDirty(true);
        }
        in += take;
        left -= take;
    }
    return api::OK;
}

// --- driver ---------------------------------------------------------------------------------------

api::status_t CExtResizer::ResizeTo(CExtSuperBlock* sb, uint64_t newBlocks) {
    // Entry point for a size change, which also stores the superblock that GrowTo and ShrinkTo
    // work on. The same size succeeds without touching the volume, and a smaller one is not
    // supported.
    if (!sb) return api::ERR_INVALIDARG;
    m_superBlock = sb;
    const uint64_t total = sb->GetTotalBlocks();
    if (newBlocks == total) return api::OK;
    if (newBlocks > total) return GrowTo(newBlocks);
    return api::ERR_NOTSUPPORTED;
}

// Changes nothing on the volume: a smaller size is unsupported, the current size succeeds and a
// larger one is an invalid argument.
api::status_t CExtResizer::ShrinkTo(uint64_t newBlocks) {
    const uint64_t total = m_superBlock ? m_superBlock->GetTotalBlocks() : 0;
    if (newBlocks < total) return api::ERR_NOTSUPPORTED;
    return newBlocks == total ? api::OK : api::ERR_INVALIDARG;
}

// Brings the volume to a clean state, builds the grow bitmap, saves what will change and applies
// the new size. Then either new groups are set up or the last group is extended. A failure after
// the new size is applied goes through RestoreAfterGrow.
api::status_t CExtResizer::GrowTo(uint64_t newBlocks) {
    CExtSuperBlock* sb = m_superBlock;
    if (!sb) return api::ERR_INVALIDARG;
    api::ILog* log = sb->GetLog();
    const uint64_t total = sb->GetTotalBlocks();
    if (newBlocks == total) return api::OK;
    if (newBlocks < total) return api::ERR_INVALIDARG;
    // The bitmaps and descriptors on disk and in the cache become current,
    // and the cache clean: what the grow dirties can be dropped again.
    if (api::status_t st = sb->Flush()) return API_ERR(log, st);
    // Kept from before the new size is applied: it tells whether groups were added and is the
    // number of the first new one.
    const uint64_t groups0 = sb->GroupCount();
    uint64_t adjusted = 0;
    // From here on the adjusted size counts, not the one asked for.
    if (api::status_t st = sb->AdjustGrowSize(newBlocks, &adjusted)) return API_ERR(log, st);
    // A last group too small for its metadata was dropped: nothing to add.
    if (adjusted == total) return api::OK;
    CExtGrowBitmapHolder holder(m_memMgr);
    // Nothing on the volume has changed yet, so a failure can return directly, and Init has
    // already logged it.
    if (api::status_t st = holder.Init(sb, adjusted, sb->BlocksPerGroup())) return st;
    // What changes in memory is saved first, so that a grow failing
    // half-way leaves the volume as it was instead of half grown.
    auto* savedSb = static_cast<uint8_t*>(m_memMgr->Alloc(EXT_SB_SIZE, 0));
    // The size is that of the old table, taken before ApplyNewSize. At least one byte is allocated
    // below, so that a null result can mean just a failed allocation.
    const uint64_t descBytes = sb->DescriptorTableBytes();
    auto* savedDesc = static_cast<uint8_t*>(m_memMgr->Alloc(descBytes ? descBytes : 1, 0));
    if (!savedSb || !savedDesc) {
        if (savedSb) m_memMgr->Free(savedSb);
        if (savedDesc) m_memMgr->Free(savedDesc);
        return API_ERR(log, api::ERR_NOMEMORY);
    }
    std::memcpy(savedSb, sb->GetRawSuperBlock(), EXT_SB_SIZE);
    std::memcpy(savedDesc, sb->DescriptorTable(), descBytes);
    api::status_t st = sb->ApplyNewSize(adjusted);
    // Marks that failed for want of memory leave the grow bitmap wrong.
    auto checked = [&holder](api::status_t status) { return status ? status : holder.Status(); };
    if (st != api::OK) {
        st = API_ERR(log, st);
    } else if (sb->GroupCount() > groups0) {
        // The order matters: InitNewGroups marks blocks in the grow bitmap, Flush carries the
        // marks into the group bitmaps, and ReloadBitmaps takes them up from there. The chain
        // stops at the first failure.
        if ((st = checked(sb->InitNewGroups(groups0, &holder))) != api::OK || (st = holder.Flush()) != api::OK ||
            (st = sb->ReloadBitmaps()) != api::OK || (st = sb->RefreshResizeInode()) != api::OK)
            st = API_ERR(log, st);
        if (st == api::OK) {
            // The free counts are settled before WriteGroupBackups runs.
            sb->RecountFree();
            if ((st = sb->WriteGroupBackups(groups0)) != api::OK) st = API_ERR(log, st);
        }
    } else {
        // Growth inside the last group: its blocks past the old end become
        // free in its bitmap and counts, and the block manager covers them.
        if ((st = checked(sb->CountGrowBitmap(&holder))) != api::OK || (st = holder.Flush()) != api::OK ||
            (st = sb->ReloadBitmaps()) != api::OK)
            st = API_ERR(log, st);
        else
            sb->RecountFree();
    }
    // A failing undo is logged, but the caller gets the error that made the grow fail.
    if (st != api::OK)
        if (api::status_t undo = sb->RestoreAfterGrow(savedSb, savedDesc, descBytes)) (void)API_ERR(log, undo);
    m_memMgr->Free(savedSb);
    m_memMgr->Free(savedDesc);
    holder.Release();
    return st;
}

} // namespace VORN::ExtFS2

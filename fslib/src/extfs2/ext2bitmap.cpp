// The managers of the ext block and inode bitmaps: every allocation and
// every free goes through them, keeping the superblock and descriptor
// counters, the uninitialised-group flags and the bitmap checksums in step.
// Consecutive frees within a group wait as one pending run.
#include <cstring>
#include "api/trace.h"
#include "fslib/crc.h"
#include "fslib/extsuper.h"

namespace VORN::ExtFS2 {

// A pending run of frees is not applied here, so Flush has to run before destruction for those
// frees to reach the bitmap.
CExtGroupBitmap::~CExtGroupBitmap() {
    if (m_bitmap) m_bitmap->Destroy();
    m_bitmap = nullptr;
}

api::ILog* CExtGroupBitmap::Log() const { return m_superBlock ? m_superBlock->GetLog() : nullptr; }

uint16_t CExtGroupBitmap::UninitFlag() const {
    return m_kind == EXT_BITMAP_BLOCKS ? EXT_BG_BLOCK_UNINIT : EXT_BG_INODE_UNINIT;
}

// Turns a block or inode number into a bit index. Inode 1 is bit 0; with a first data block of 1,
// block 8193 is bit 8192. Numbers below the first valid one give ~0, which the range checks in
// MarkUsed and MarkFree then reject.
uint64_t CExtGroupBitmap::ToBit(uint64_t number) const {
    if (m_kind == EXT_BITMAP_INODES) return number ? number - 1 : ~0ull;
    const uint64_t first = m_superBlock->FirstDataBlock();
    return number >= first ? number - first : ~0ull;
}

api::status_t CExtGroupBitmap::Init(CExtSuperBlock* sb, uint64_t bitCount, uint32_t perGroup, uint32_t kind) {
    if (!sb) return api::ERR_INVALIDARG;
    m_kind = kind;
    m_superBlock = sb;
    m_blockSize = sb->GetBlockSize();
    m_pendingStart = m_pendingLength = 0;
    api::ILog* log = Log();
    // The count comes in as the volume's total number of blocks, and blocks before the first data
    // block have no bit.
    if (kind == EXT_BITMAP_BLOCKS) bitCount -= sb->FirstDataBlock();
    if (m_bitmap) m_bitmap->Destroy();
    m_bitmap = CExtWndBitmap::New<CExtWndBitmap>(m_memMgr);
    if (!m_bitmap) return API_ERR(log, api::ERR_NOMEMORY);
    m_bitmap->SetTailBitsUsed(true);
    m_bitmap->SetLog(log);
    const char* what = kind == EXT_BITMAP_BLOCKS ? "blocks" : "inodes";
    // A window of the bitmap is one group's perGroup / 8 bytes, so a group has to fill whole
    // bytes.
    if (perGroup % 8)
        return API_ERR_FMT(log, api::ERR_NOTRECOGNIZED, "%s per group is %zd. It must be multiple of 8", what,
                           static_cast<size_t>(perGroup));
    // The per-group free counts are 16 bits wide and a group's bitmap is one block.
    if (perGroup == 0 || perGroup > 65528 || perGroup / 8 > m_blockSize)
        return API_ERR_FMT(log, api::ERR_NOTRECOGNIZED, "%s per group is %zd", what, static_cast<size_t>(perGroup));
    // 65528 is the largest multiple of 8 that a 16-bit count can hold. The block size may set a
    // tighter limit: 4096-byte blocks allow 4096 * 8 = 32768 bits per group.
    m_perGroup = perGroup;
    // One window is one group. The object passes itself as the context, which ReadGroupBitmap and
    // WriteGroupBitmap cast back.
    if (api::status_t st = m_bitmap->Init(bitCount, perGroup / 8, &m_io, this)) return API_ERR(log, st);
    // The free counts are taken from the superblock and the descriptors, not from counting bits.
    m_bitmap->SetFreeCount(kind == EXT_BITMAP_BLOCKS ? sb->GetFreeBlocks() : sb->GetFreeInodes());
    const uint32_t counter = kind == EXT_BITMAP_BLOCKS ? EXT_COUNTER_FREE_BLOCKS : EXT_COUNTER_FREE_INODES;
    for (uint64_t g = 0; g < m_bitmap->WindowCount(); ++g) {
        uint32_t free = sb->GetGroupCounter(sb->GetDescriptor(g), counter);
        // A counter that comes back as ~0 is taken as no free bits, so the clamp below does not
        // turn it into a completely free group.
        if (free == ~0u) free = 0;
        // The last group may be short. A descriptor count of 8192 for a window of 5000 bits is cut
        // to 5000.
        const uint32_t bits = m_bitmap->WindowBits(g);
        m_bitmap->SetWindowFreeCount(g, uint16_t(free > bits ? bits : free));
    }
    if (log)
        log->Print(api::LOG_I, 4, "%s Bitmap: Bits %zx, frames %zx x %x, free %zx", Name(),
                   static_cast<size_t>(m_bitmap->GetBitCount()), static_cast<size_t>(m_bitmap->WindowCount()),
                   perGroup / 8, static_cast<size_t>(m_bitmap->GetFreeCount()));
    return api::OK;
}

// Gives an uninitialised group a real block bitmap and clears its flag; other groups are left
// alone. MarkUsed calls it when an inode of the group is taken, so a group with used inodes has
// its block bitmap written out.
api::status_t CExtGroupBitmap::InitBlockBitmap(uint64_t group) {
    CExtSuperBlock* sb = m_superBlock;
    uint8_t* d = sb->GetDescriptor(group);
    if (!d || !(ExtGet<uint16_t>(d, EXT_GD_FLAGS) & EXT_BG_BLOCK_UNINIT)) return api::OK;
    CUnixBlockPtr block;
    if (api::status_t st = block.Read(sb, sb->GetBitmapLocation(group, EXT_BITMAP_BLOCKS))) return API_ERR(Log(), st);
    const uint32_t bpg = sb->BlocksPerGroup();
    // The window size is asked of the block manager, because this call usually comes from the
    // inode manager, whose own windows count inodes.
    CExtWndBitmap* blocks = sb->BlockManager()->Window();
    const uint32_t bits = blocks ? blocks->WindowBits(group) : bpg;
    const uint32_t free = sb->GetGroupCounter(d, EXT_COUNTER_FREE_BLOCKS);
    std::memset(block.Data(), 0, bpg / 8);
    // The used blocks are taken to lie at the group's start: 32768 bits with 32000 free sets the
    // first 768. A free count at or above the bit count sets none, as the subtraction would wrap.
    SetBits(block.Data(), 0, free < bits ? bits - free : 0);
    // The last group's blocks past the volume's end are never free.
    if (bits < bpg) SetBits(block.Data(), bits, bpg - bits);
    (void)block.SetDirty(true);
    // The checksum covers the finished bytes, tail bits included, so it comes after both SetBits
    // calls. Its upper half is stored only where the descriptor is long enough to have that field.
    if (sb->HasMetadataCsum()) {
        const uint32_t crc = Crc32c(sb->ChecksumSeed(), block.Data(), bpg / 8);
        ExtPut<uint16_t>(d, EXT_GD_BLOCK_BITMAP_CSUM, uint16_t(crc));
        if (sb->DescriptorSize() >= 60) ExtPut<uint16_t>(d, EXT_GD_BLOCK_BITMAP_CSUM_HI, uint16_t(crc >> 16));
    }
    // The flag goes off only after the block holds real content, because ReadGroupBitmap takes the
    // block as it is once the flag is clear.
    ExtPut<uint16_t>(d, EXT_GD_FLAGS, uint16_t(ExtGet<uint16_t>(d, EXT_GD_FLAGS) & ~EXT_BG_BLOCK_UNINIT));
    sb->SetDescriptorsDirty();
    return api::OK;
}

// Takes a run out of the free space: superblock count, bits, group flags, bitmap checksum and
// group count, with the descriptor checksum last. A block run may cross groups; an inode run is
// cut at the end of its group.
api::status_t CExtGroupBitmap::MarkUsed(uint64_t first, uint64_t count) {
    if (!m_bitmap || !m_superBlock) return api::ERR_INVALIDARG;
    api::ILog* log = Log();
    CExtSuperBlock* sb = m_superBlock;
    const uint64_t bit = ToBit(first);
    if (count == 0) return api::OK;
    // The length is compared with what is left after bit, since bit + count could wrap for a huge
    // count.
    if (bit >= m_bitmap->GetBitCount() || count > m_bitmap->GetBitCount() - bit)
        return API_ERR_FMT(log, api::ERR_INVALIDARG, "%s run 0x%llx+0x%llx outside the bitmap", Name(),
                           (unsigned long long)first, (unsigned long long)count);
    // The waiting run may contain the very bits taken now. Applied later, it would free them
    // again.
    ApplyPendingFree();
    uint64_t group = 0;
    uint32_t newFree = 0;
    uint8_t* d = nullptr;
    if (m_kind == EXT_BITMAP_INODES) {
        const uint32_t ipg = m_perGroup;
        group = bit / ipg;
        d = sb->GetDescriptor(group);
        if (count > ipg - bit % ipg) count = ipg - bit % ipg; // inode runs stay in their group
        // The counters stop at 0, as a count lower than the run would otherwise wrap to a huge
        // value.
        const uint32_t free = sb->GetFreeInodes() > count ? uint32_t(sb->GetFreeInodes() - count) : 0;
        sb->SetFreeInodes(free);
        const uint32_t groupFree = sb->GetGroupCounter(d, EXT_COUNTER_FREE_INODES);
        newFree = groupFree > count ? uint32_t(groupFree - count) : 0;
        if (sb->IsExt4()) {
            const uint32_t pos = uint32_t(bit % ipg);
            const uint32_t unused = sb->GetGroupCounter(d, EXT_COUNTER_ITABLE_UNUSED);
            // The unused count covers the table's never-used tail. With 2048 inodes per group and
            // 2000 unused, the tail starts at position 48; taking position 100 leaves 2048 - 100 -
            // 1 = 1947 unused behind it.
            if (unused <= ipg && pos >= ipg - unused) sb->SetGroupCounter(d, EXT_COUNTER_ITABLE_UNUSED, ipg - pos - 1);
        }
    } else {
        const uint32_t bpg = m_perGroup;
        group = bit / bpg;
        const uint64_t left = bpg - bit % bpg;
        if (count > left) {
            // The later groups are handled first by recursion, so the rest of the method deals
            // with one group. With 32768 blocks per group, 100 blocks from bit 32700 split into 68
            // here and 32 in the next group.
            if (api::status_t st = MarkUsed(first + left, count - left)) return API_ERR(log, st);
            count = left;
        }
        const uint64_t free = sb->GetFreeBlocks();
        sb->SetFreeBlocks(free > count ? free - count : 0);
        d = sb->GetDescriptor(group);
        const uint32_t groupFree = sb->GetGroupCounter(d, EXT_COUNTER_FREE_BLOCKS);
        newFree = groupFree > count ? uint32_t(groupFree - count) : 0;
    }
    // The descriptor still has its old free count and flag here. If this call loads the window of
    // an uninitialised group, ReadGroupBitmap builds the used bits from them; storing newFree
    // earlier would mark too many.
    m_bitmap->MarkUsed(bit, count);
    if (!d) return API_ERR(log, api::ERR_INVALIDARG);
    // The flag has to be off before the checksum is taken, because UpdateBitmapChecksum stores 0
    // for a group that is still uninitialised.
    ExtPut<uint16_t>(d, EXT_GD_FLAGS, uint16_t(ExtGet<uint16_t>(d, EXT_GD_FLAGS) & ~UninitFlag()));
    if (m_kind == EXT_BITMAP_INODES)
        if (api::status_t st = InitBlockBitmap(group)) return API_ERR(log, st);
    (void)UpdateBitmapChecksum(group);
    // The group's count is part of the descriptor, so it is stored before the descriptor checksum
    // is made.
    sb->SetGroupCounter(d, m_kind == EXT_BITMAP_BLOCKS ? EXT_COUNTER_FREE_BLOCKS : EXT_COUNTER_FREE_INODES, newFree);
    sb->SetDescriptorChecksum(group);
    sb->SetDirty(true);
    return api::OK;
}

// Raises the free counters at once but leaves the bits to the pending run. Without a status to
// return, a run outside the bitmap is logged and dropped.
void CExtGroupBitmap::MarkFree(uint64_t first, uint64_t count) {
    if (!m_bitmap || !m_superBlock || count == 0) return;
    CExtSuperBlock* sb = m_superBlock;
    const uint64_t bit = ToBit(first);
    if (bit >= m_bitmap->GetBitCount() || count > m_bitmap->GetBitCount() - bit) {
        (void)API_ERR_FMT(Log(), api::ERR_INVALIDARG, "%s run 0x%llx+0x%llx outside the bitmap", Name(),
                          (unsigned long long)first, (unsigned long long)count);
        return;
    }
    const uint64_t group = bit / m_perGroup;
    const uint64_t left = m_perGroup - bit % m_perGroup;
    if (count > left) {
        // The part in the later groups first.
        MarkFree(first + left, count - left);
        // What remains lies in a single group, which AddPendingFree relies on when it joins runs.
        count = left;
    }
    uint8_t* d = sb->GetDescriptor(group);
    if (m_kind == EXT_BITMAP_INODES) {
        sb->SetFreeInodes(uint32_t(sb->GetFreeInodes() + count));
        sb->SetGroupCounter(d, EXT_COUNTER_FREE_INODES, uint32_t(sb->GetGroupCounter(d, EXT_COUNTER_FREE_INODES) + count));
    } else {
        sb->SetGroupCounter(d, EXT_COUNTER_FREE_BLOCKS, uint32_t(sb->GetGroupCounter(d, EXT_COUNTER_FREE_BLOCKS) + count));
        sb->SetFreeBlocks(sb->GetFreeBlocks() + count);
    }
    sb->SetDescriptorChecksum(group);
    sb->SetDirty(true);
    AddPendingFree(bit, count);
}

// Grows the one waiting run at either end. With 100+10 waiting, freeing 110+5 makes it 100+15, and
// freeing 95+5 after that makes it 95+20.
void CExtGroupBitmap::AddPendingFree(uint64_t bit, uint64_t count) {
    if (m_pendingLength) {
        const uint64_t group = m_pendingStart / m_perGroup;
        // Runs that touch across a group boundary are not joined, so a waiting run stays within
        // one group and its checksum update touches one descriptor.
        if (bit == m_pendingStart + m_pendingLength && bit / m_perGroup == group) {
            m_pendingLength += count;
            return;
        }
        if (bit + count == m_pendingStart && bit / m_perGroup == group) {
            m_pendingStart = bit;
            m_pendingLength += count;
            return;
        }
        // Only one run can wait; one that does not touch it pushes it into the bitmap first.
        ApplyPendingFree();
    }
    m_pendingStart = bit;
    m_pendingLength = count;
}

void CExtGroupBitmap::ApplyPendingFree() {
    if (!m_pendingLength || !m_bitmap) return;
    const uint64_t start = m_pendingStart, length = m_pendingLength;
    // The run is forgotten before it is applied, so it cannot be applied a second time.
    m_pendingStart = m_pendingLength = 0;
    m_bitmap->MarkFree(start, length);
    (void)UpdateChecksums(start, length);
}

// Returns the length found, 0 for none. For blocks, hint and start are block numbers; for inodes
// they are bit indexes, so the inode number is start + 1.
uint64_t CExtGroupBitmap::FindFree(uint64_t count, uint64_t hint, const uint64_t* limit, uint32_t flags,
                                   uint64_t* start) {
    if (!m_bitmap) return 0;
    uint64_t bitHint = hint;
    if (m_kind == EXT_BITMAP_BLOCKS && hint) {
        const uint64_t first = m_superBlock->FirstDataBlock();
        // A hint below the first data block starts the search at bit 0, as the subtraction would
        // wrap.
        bitHint = hint >= first ? hint - first : 0;
    }
    // Space freed a moment ago is still marked used in the bitmap until the waiting run is
    // applied, and the search would pass it by.
    ApplyPendingFree();
    uint64_t at = 0;
    const uint64_t found = m_bitmap->FindFree(count, bitHint, limit, nullptr, flags, &at);
    if (found && start) *start = m_kind == EXT_BITMAP_BLOCKS ? at + m_superBlock->FirstDataBlock() : at;
    return found;
}

uint64_t CExtGroupBitmap::FindFirstFree() {
    if (!m_bitmap) return 0;
    ApplyPendingFree();
    const uint64_t bit = m_bitmap->FindFirstFree();
    if (bit >= m_bitmap->GetBitCount()) return m_bitmap->GetBitCount();
    // As in FindFree, a block result is a block number while an inode result is a bit index.
    return m_kind == EXT_BITMAP_BLOCKS ? bit + m_superBlock->FirstDataBlock() : bit;
}

bool CExtGroupBitmap::IsFree(uint64_t first, uint64_t count) {
    if (!m_bitmap) return false;
    ApplyPendingFree();
    return m_bitmap->IsFree(ToBit(first), count);
}

// Without a bitmap both this and IsFree answer false, so neither may be read as the opposite of
// the other.
bool CExtGroupBitmap::IsUsed(uint64_t first, uint64_t count) {
    if (!m_bitmap) return false;
    ApplyPendingFree();
    return m_bitmap->IsUsed(ToBit(first), count);
}

// The offset counts bytes of the bitmap, perGroup / 8 to a group: with 32768 blocks per group,
// group 2 starts at byte 8192.
api::status_t CExtGroupBitmap::GetBits(void* buffer, uint64_t byteOffset, uint64_t count) {
    if (!m_bitmap) return api::ERR_INVALIDARG;
    ApplyPendingFree();
    if (api::status_t st = m_bitmap->GetBits(buffer, byteOffset, count)) return API_ERR(Log(), st);
    return api::OK;
}

api::status_t CExtGroupBitmap::Flush() {
    if (!m_bitmap) return api::OK;
    // Applied before the dirty test, because the waiting run may be the only change there is.
    ApplyPendingFree();
    if (!m_bitmap->IsDirty()) return api::OK;
    api::ILog* log = Log();
    if (log) log->Print(api::LOG_T, 6, "%sBitmap::Flush", Name());
    // Read before the flush, which may settle the held marks and so change this count.
    const bool held = m_bitmap->HeldCount() != 0;
    if (api::status_t st = m_bitmap->Flush(&m_io, this)) return API_ERR(log, st);
    // Checksums taken while marks were held may have met a window that
    // could not be read; they are taken again from what now reaches the disk.
    if (held)
        if (api::status_t st = UpdateAllChecksums()) return API_ERR(log, st);
    return api::OK;
}

api::status_t CExtGroupBitmap::Resize(uint64_t newBitCount) {
    if (!m_bitmap) return api::ERR_INVALIDARG;
    api::ILog* log = Log();
    if (m_kind == EXT_BITMAP_BLOCKS) newBitCount -= m_superBlock->FirstDataBlock();
    ApplyPendingFree();
    if (api::status_t st = m_bitmap->Resize(newBitCount)) return API_ERR(log, st);
    // The total is taken from the superblock again, so the caller has to bring the superblock's
    // free count up to date before calling.
    m_bitmap->SetFreeCount(m_kind == EXT_BITMAP_BLOCKS ? m_superBlock->GetFreeBlocks() : m_superBlock->GetFreeInodes());
    if (log)
        log->Print(api::LOG_I, 4, "Resize %s Bitmap: Bits %zx, frames %zx x %x, free %zx", Name(),
                   static_cast<size_t>(m_bitmap->GetBitCount()), static_cast<size_t>(m_bitmap->WindowCount()),
                   m_perGroup / 8, static_cast<size_t>(m_bitmap->GetFreeCount()));
    return api::OK;
}

api::status_t CExtGroupBitmap::UpdateBitmapChecksum(uint64_t group) {
    CExtSuperBlock* sb = m_superBlock;
    if (!sb || !m_bitmap || !sb->HasMetadataCsum()) return api::OK;
    uint8_t* d = sb->GetDescriptor(group);
    if (!d) return api::ERR_INVALIDARG;
    const uint32_t lo = m_kind == EXT_BITMAP_BLOCKS ? EXT_GD_BLOCK_BITMAP_CSUM : EXT_GD_INODE_BITMAP_CSUM;
    const uint32_t hi = m_kind == EXT_BITMAP_BLOCKS ? EXT_GD_BLOCK_BITMAP_CSUM_HI : EXT_GD_INODE_BITMAP_CSUM_HI;
    uint32_t crc = 0;
    api::status_t result = api::OK;
    // An uninitialised group has no bitmap of its own to cover, so its checksum is stored as 0.
    if (!(ExtGet<uint16_t>(d, EXT_GD_FLAGS) & UninitFlag())) {
        const uint32_t bytes = m_perGroup / 8;
        auto* scratch = static_cast<uint8_t*>(m_memMgr->Alloc(bytes, 0));
        if (!scratch) return API_ERR(Log(), api::ERR_NOMEMORY);
        // The bits come through the window bitmap and not from the disk block, so changes not yet
        // written are covered.
        result = m_bitmap->GetBits(scratch, group * bytes, bytes);
        crc = result == api::OK ? Crc32c(sb->ChecksumSeed(), scratch, bytes) : 0;
        m_memMgr->Free(scratch);
    }
    ExtPut<uint16_t>(d, lo, uint16_t(crc));
    if (sb->DescriptorSize() >= 60) ExtPut<uint16_t>(d, hi, uint16_t(crc >> 16));
    sb->SetDescriptorsDirty();
    return result ? API_ERR(Log(), result) : api::OK;
}

api::status_t CExtGroupBitmap::UpdateAllChecksums() {
    if (!m_bitmap) return api::OK;
    for (uint64_t g = 0; g < m_bitmap->WindowCount(); ++g)
        if (api::status_t st = UpdateBitmapChecksum(g)) return API_ERR(Log(), st);
    return api::OK;
}

api::status_t CExtGroupBitmap::UpdateChecksums(uint64_t firstBit, uint64_t count) {
    if (!count || !m_perGroup) return api::OK;
    // The last bit decides, not the one after it: 8 bits from 32760 end at 32767, which is still
    // group 0 of 32768. The early return for a count of 0 keeps the subtraction from wrapping.
    const uint64_t last = (firstBit + count - 1) / m_perGroup;
    for (uint64_t g = firstBit / m_perGroup; g <= last; ++g) {
        if (api::status_t st = UpdateBitmapChecksum(g)) return API_ERR(Log(), st);
        // The bitmap checksum lies inside the descriptor, so the descriptor's own checksum follows
        // it.
        m_superBlock->SetDescriptorChecksum(g);
    }
    return api::OK;
}

// --- window reader and writer ----------------------------------------------------------------------

api::status_t CExtGroupBitmap::ReadGroupBitmap(void* context, uint64_t* byteOffset, uint32_t byteCount, void* buffer) {
    auto* self = static_cast<CExtGroupBitmap*>(context);
    CExtSuperBlock* sb = self->m_superBlock;
    api::ILog* log = self->Log();
    const uint32_t winBytes = self->m_perGroup / 8;
    // A read has to start at a group's first byte, since each group's bitmap sits in a block of
    // its own.
    if (!winBytes || *byteOffset % winBytes)
        return API_ERR_FMT(log, api::ERR_INVALIDARG, "Reading bitmap from offset %zx",
                           static_cast<size_t>(winBytes ? *byteOffset % winBytes : *byteOffset));
    auto* out = static_cast<uint8_t*>(buffer);
    uint64_t group = *byteOffset / winBytes;
    uint32_t left = byteCount;
    const bool writable = !sb->IsReadOnly() && sb->GetDevice() && !sb->GetDevice()->IsReadOnly();
    while (left) {
        uint8_t* d = sb->GetDescriptor(group);
        if (!d) return API_ERR(log, api::ERR_INVALIDARG);
        CUnixBlockPtr block;
        if (api::status_t st = block.Read(sb, sb->GetBitmapLocation(group, self->m_kind))) return API_ERR(log, st);
        const uint32_t take = left < winBytes ? left : winBytes;
        if (ExtGet<uint16_t>(d, EXT_GD_FLAGS) & self->UninitFlag()) {
            // An uninitialised group's bitmap is made from its count: the
            // group's own metadata at its start are its used bits.
            const uint32_t bits = self->m_bitmap ? self->m_bitmap->WindowBits(group) : self->m_perGroup;
            const uint32_t free = sb->GetGroupCounter(
                d, self->m_kind == EXT_BITMAP_BLOCKS ? EXT_COUNTER_FREE_BLOCKS : EXT_COUNTER_FREE_INODES);
            // On a writable volume the bitmap made here also goes into the cached block, which is
            // marked for writing. On a read-only one the block stays as it was and only the
            // caller's buffer is filled.
            if (writable) {
                std::memset(block.Data(), 0, winBytes);
                SetBits(block.Data(), 0, free < bits ? bits - free : 0);
                (void)block.SetDirty(true);
                std::memcpy(out, block.Data(), take);
            } else {
                std::memset(out, 0, take);
                const uint32_t used = free < bits ? bits - free : 0;
                // The used bits are limited to what the buffer holds: for a take of 512 bytes no
                // more than 4096 bits are set, even if the group has more in use.
                SetBits(out, 0, used < take * 8 ? used : take * 8);
            }
        } else {
            std::memcpy(out, block.Data(), take);
        }
        out += take;
        left -= take;
        // Groups follow each other in the buffer but not on the disk, so each turn asks for the
        // location of the next bitmap.
        ++group;
    }
    return api::OK;
}

api::status_t CExtGroupBitmap::WriteGroupBitmap(void* context, uint64_t* byteOffset, uint32_t byteCount,
                                                void* buffer) {
    auto* self = static_cast<CExtGroupBitmap*>(context);
    CExtSuperBlock* sb = self->m_superBlock;
    api::ILog* log = self->Log();
    const uint32_t winBytes = self->m_perGroup / 8;
    if (!winBytes || *byteOffset % winBytes)
        return API_ERR_FMT(log, api::ERR_INVALIDARG, "Writing bitmap from offset %zx",
                           static_cast<size_t>(winBytes ? *byteOffset % winBytes : *byteOffset));
    const auto* in = static_cast<const uint8_t*>(buffer);
    uint64_t group = *byteOffset / winBytes;
    uint32_t left = byteCount;
    while (left) {
        if (!sb->GetDescriptor(group)) return API_ERR(log, api::ERR_INVALIDARG);
        CUnixBlockPtr block;
        // The block is read first because only winBytes of it are replaced: 2048 inodes per group
        // fill 256 bytes, and the rest of the block is kept. Flags and checksums are not touched
        // here.
        if (api::status_t st = block.Read(sb, sb->GetBitmapLocation(group, self->m_kind))) return API_ERR(log, st);
        const uint32_t take = left < winBytes ? left : winBytes;
        std::memcpy(block.Data(), in, take);
        (void)block.SetDirty(true);
        in += take;
        left -= take;
        ++group;
    }
    return api::OK;
}

} // namespace VORN::ExtFS2

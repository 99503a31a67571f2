// HFS+ allocation over the bitmap and the metadata zone.
#include "fslib/hfsalloc.h"
#include "api/status_fs.h"
#include "api/trace.h"

namespace VORN {

// Hands out and takes back volume blocks through a bitmap, while keeping the header's free count
// and next-allocation block current and flagging them dirty. AllocateForFork gathers runs for a
// fork, taking them from the reserved zone for the extents file and from AllocateRun otherwise.
// Owned blocks come back through Release, which can hold them until ReleaseHeld; either way they
// then count as unflushed, and AllocateRun flushes through SettleFrees before it searches. A
// second pair of lists carries blocks from after-write to after-flush before they are marked free.
CHfsAllocator::CHfsAllocator(IBitmap* bitmap, HfsVolumeHeader* vh, uint32_t* dirty, api::ILog* log)
    : m_bitmap(bitmap), m_vh(vh), m_dirty(dirty), m_log(log) {}

// The context must be the allocator itself. Kind 0 adds to the free count; other kinds subtract,
// clamped so that the unsigned count stops at zero instead of wrapping.
void CHfsAllocator::OnBitmapCountChange(uint64_t, uint64_t count, uint32_t kind, void* context) {
    auto* self = static_cast<CHfsAllocator*>(context);
    if (kind != 0) self->m_took = true;
    if (kind == 0) self->m_vh->freeBlocks += uint32_t(count);
    else self->m_vh->freeBlocks -= uint32_t(count < self->m_vh->freeBlocks ? count : self->m_vh->freeBlocks);
    *self->m_dirty |= HFS_DIRTY_FREE_BLOCKS;
}

uint64_t CHfsAllocator::FreeCount() { return m_trustHeader ? m_vh->freeBlocks : m_bitmap->GetFreeCount(); }

// Success does not mean a zone exists: OK is also returned when the zone is disabled or no space
// is found, so callers must check the zone length.
api::status_t CHfsAllocator::SetupZone() {
    if (m_zoneDisabled || !m_bitmap || m_bitmap->GetZoneLength()) return api::OK;
    // Finds the smallest power of two, from 512 up, that holds a block, so the 512 MiB cap can be
    // turned into blocks by shifting. With 4096-byte blocks shift is 12 and the cap 131072 blocks;
    // a volume of 2000000 blocks wants 250000 and is cut to that.
    uint32_t shift = 9;
    while (shift < 31 && (1u << shift) < m_vh->blockSize) shift++;
    uint64_t wanted = m_vh->totalBlocks / 8;
    if (wanted > (536870912ull >> shift)) wanted = 536870912ull >> shift;
    // The search starts just past the last non-empty extent of the extents file, so the zone can
    // lie next to the file that grows from it.
    uint64_t hint = 0;
    for (const auto& x : m_vh->extentsFile.extents)
        if (x.blockCount) hint = uint64_t(x.startBlock) + x.blockCount;
    uint64_t first = 0;
    const uint64_t found = wanted ? m_bitmap->FindFree(wanted, hint, nullptr, nullptr, 0, &first) : 0;
    if (found) {
        m_bitmap->SetZone(first, found);
        if (m_log) m_log->Print(api::LOG_T, 6, "Zone: [%x,%x) - %x clusters", uint32_t(first), uint32_t(first + found),
                                uint32_t(found));
    } else if (m_log) {
        m_log->Print(api::LOG_T, 6, "Zone: unavailable");
    }
    return api::OK;
}

api::status_t CHfsAllocator::AllocateRun(uint32_t hint, uint32_t count, uint32_t* start, uint32_t* length,
                                         uint32_t flags) {
    // Must come before the search, since the bitmap may already show blocks as free whose release
    // has not been flushed.
    if (api::status_t st = SettleFrees()) return st;
    const uint32_t mask = flags & 0xFF;
    const bool contiguous = (flags & HFS_ALLOC_CONTIGUOUS) != 0;
    // The low flag byte is an alignment mask, one less than a power of two. With mask 7, a request
    // for 20 becomes 16 and one for 5 fails; a contiguous request is refused rather than
    // shortened.
    if (mask && (count & mask)) {
        if (contiguous) return API_ERR(m_log, api::ERR_INVALIDARG);
        count &= ~mask;
        if (!count) return API_ERR(m_log, api::ERR_INVALIDARG);
    }
    const uint64_t limit = m_searchLimit && m_searchLimit < m_vh->totalBlocks ? m_searchLimit : m_vh->totalBlocks;
    // Zero means "continue from the header's next block", while a hint at or past the limit
    // restarts at block 0.
    if (hint == 0) hint = m_vh->nextAllocation;
    if (hint >= limit) hint = 0;
    const uint32_t align = mask + 1;
    const uint32_t* alignment = mask ? &align : nullptr;
    uint64_t first = 0;
    uint64_t got = m_bitmap->FindFree(count, hint, &limit, alignment,
                                      BITMAP_FIND_MARK | (contiguous ? BITMAP_FIND_WHOLE : 0), &first);
    if (!got) {
        const uint64_t freeBlocks = FreeCount();
        const uint64_t z = m_bitmap->GetZoneLength();
        if (count <= freeBlocks + z) {
            if (z > 100) {
                const uint64_t zs = m_bitmap->GetZoneStart();
                if (m_log)
                    m_log->Print(api::LOG_T, 6, "Try to use Zone clusters: Zone [%zx, +%zx), request %x, free %zx, flags %zx",
                                 size_t(zs), size_t(z), count, size_t(freeBlocks), size_t(flags));
                // Gives up half the zone, or the request size if larger, but leaves at least 100
                // blocks. With z = 1000 and count = 300 the zone keeps 500; with z = 150 and count
                // = 20 it keeps 100, not 75.
                const uint64_t half = z / 2 > count ? z / 2 : count;
                const uint64_t t = z < half ? z : half;
                const uint64_t left = z - t > 100 ? z - t : 100;
                m_bitmap->SetZone(zs, left);
                if (m_log) m_log->Print(api::LOG_T, 6, "New Zone [%zx, +%zx)", size_t(zs), size_t(left));
                got = m_bitmap->FindFree(count, 0, &limit, alignment, BITMAP_FIND_MARK | BITMAP_FIND_WHOLE, &first);
            }
            // Last resort: accepts a shorter run, so callers that did not ask for contiguous space
            // must check the returned length and ask again.
            if (!got && !contiguous) {
                if (m_log) m_log->Print(api::LOG_T, 6, "Try to allocate the biggest block");
                got = m_bitmap->FindFree(count, 0, &limit, alignment, BITMAP_FIND_MARK, &first);
                if (got && m_log)
                    m_log->Print(api::LOG_D1, 8, "Biggest block [%x %x)", uint32_t(first), uint32_t(first + got));
            }
        }
    }
    if (!got) {
        if (m_log) m_log->Print(api::LOG_T, 6, "Can not allocate %x cluster(s), flags %zx.", count, size_t(flags));
        return api::ERR_FS_NOCLUSTERS;
    }
    *start = uint32_t(first);
    *length = uint32_t(got);
    if (m_vh->nextAllocation >= first && m_vh->nextAllocation < first + got) {
        m_vh->nextAllocation = uint32_t(first);
        *m_dirty |= HFS_DIRTY_NEXT_ALLOCATION;
    }
    return api::OK;
}

// Frees the blocks mapped at or after forkBlock, then cuts the list; the order matters because the
// mappings are needed to free them. Sparse runs own no blocks and are skipped.
void CHfsAllocator::DropRunsFrom(CRunList* runs, uint32_t forkBlock, bool owned) {
    for (uint64_t i = 0; i < runs->GetCount(); i++) {
        uint32_t vcn, lcn, len;
        if (!runs->GetRun(i, &vcn, &lcn, &len) || lcn == CRunList::SPARSE_LCN) continue;
        if (vcn + uint64_t(len) <= forkBlock) continue;
        // A run that straddles the cut loses only its tail: for vcn 10, len 8 and forkBlock 12,
        // skip is 2 and the last 6 blocks are freed.
        const uint32_t skip = vcn < forkBlock ? forkBlock - vcn : 0;
        if (owned) Release(lcn + skip, len - skip);
        else m_bitmap->MarkFree(uint64_t(lcn) + skip, len - skip);
    }
    runs->Truncate(forkBlock);
}

void CHfsAllocator::FreeRunsFrom(CRunList* runs, uint32_t forkBlock) { DropRunsFrom(runs, forkBlock, false); }

void CHfsAllocator::ReleaseRunsFrom(CRunList* runs, uint32_t forkBlock) { DropRunsFrom(runs, forkBlock, true); }

void CHfsAllocator::Release(uint32_t first, uint32_t count) {
    if (!count) return;
    if (m_holding) {
        // The run list serves as a set of block ranges here, so the block number is both key and
        // target.
        if (m_held.Add(first, first, count)) return;
        // Without memory to hold them they go now; later transactions still
        // flush the journal before reusing them.
        if (m_log) m_log->Print(api::LOG_W, 0, "Blocks [%x,+%x) freed unheld", first, count);
    }
    m_bitmap->MarkFree(first, count);
    if (m_holding) m_freedUnflushed = true;
}

void CHfsAllocator::ReleaseHeld() {
    if (!m_held.GetCount()) return;
    for (uint64_t i = 0; i < m_held.GetCount(); i++) {
        uint32_t first, target, count;
        if (m_held.GetRun(i, &first, &target, &count)) m_bitmap->MarkFree(first, count);
    }
    m_held.Truncate(0);
    // Makes the next AllocateRun flush before these blocks can be handed out again.
    m_freedUnflushed = true;
}

// Moves the after-write ranges to the after-flush list. Returns the number of blocks that could
// not be moved; these are on neither list and stay marked used.
uint64_t CHfsAllocator::WroteAfterWrite() {
    uint64_t kept = 0;
    for (uint64_t i = 0; i < m_afterWrite.GetCount(); i++) {
        uint32_t first, target, count;
        if (m_afterWrite.GetRun(i, &first, &target, &count) && !m_afterFlush.Add(first, first, count)) kept += count;
    }
    m_afterWrite.Truncate(0);
    return kept;
}

// Call only once the flush is done: m_freedUnflushed is not set here, so these blocks cause no
// further flush before reuse.
void CHfsAllocator::ReleaseAfterFlush() {
    for (uint64_t i = 0; i < m_afterFlush.GetCount(); i++) {
        uint32_t first, target, count;
        if (m_afterFlush.GetRun(i, &first, &target, &count)) m_bitmap->MarkFree(first, count);
    }
    m_afterFlush.Truncate(0);
}

// Forgets both lists without touching the bitmap, so the blocks stay allocated; returns how many.
uint64_t CHfsAllocator::KeepAfterWrite() {
    uint64_t kept = 0;
    for (CRunList* list : {&m_afterWrite, &m_afterFlush}) {
        for (uint64_t i = 0; i < list->GetCount(); i++) {
            uint32_t first, target, count;
            if (list->GetRun(i, &first, &target, &count)) kept += count;
        }
        list->Truncate(0);
    }
    return kept;
}

api::status_t CHfsAllocator::SettleFrees() {
    if (!m_freedUnflushed || !m_flush) return api::OK;
    // On failure the flag stays set, so the next allocation tries the flush again.
    if (api::status_t st = m_flush(m_flushContext)) return API_ERR(m_log, st);
    m_freedUnflushed = false;
    return api::OK;
}

// Fills up to eight extents from forkBlock on, zeroing the rest, and returns the blocks covered; a
// caller can compare that with the fork's size to see whether another record is needed.
uint32_t CHfsAllocator::BuildExtentRecord(const CRunList* runs, uint32_t forkBlock, HfsExtentDescriptor* extents) {
    for (int i = 0; i < 8; i++) extents[i] = {0, 0};
    uint32_t lcn, left, runStart;
    uint64_t index;
    if (!runs->Lookup(forkBlock, &lcn, &left, &index, &runStart)) return 0;
    uint32_t covered = 0;
    for (int i = 0; i < 8; i++) {
        uint32_t vcn, l, len;
        if (!runs->GetRun(index + i, &vcn, &l, &len)) break;
        if (i == 0) {
            // Only the first run can begin before forkBlock: for a run at 4 of length 10 and
            // forkBlock 6, the extent starts 2 blocks in and has length 8.
            const uint32_t skip = forkBlock - vcn;
            l += skip;
            len -= skip;
        }
        extents[i] = {l, len};
        covered += len;
    }
    return covered;
}

// The list must hold nothing at or past firstBlock on entry, because a failed AllocateRun or Add
// frees everything from there on. On success, extra returns the blocks obtained beyond count.
api::status_t CHfsAllocator::AllocateForFork(uint32_t fileId, CRunList* runs, uint32_t firstBlock, uint32_t hint,
                                             uint32_t count, uint32_t nodeBlocks, uint32_t* extra) {
    const uint32_t extraIn = extra ? *extra : 0;
    if (extra) *extra = 0;
    uint32_t flags = fileId < 16 ? HFS_ALLOC_CONTIGUOUS : 0;
    const uint64_t freeBlocks = FreeCount();
    if (freeBlocks < count) {
        if (m_log) m_log->Print(api::LOG_T, 6, "Failed to allocate %x, free %zx", count, size_t(freeBlocks));
        return api::ERR_FS_NOCLUSTERS;
    }
    const bool tree = fileId == HFS_ID_EXTENTS || fileId == HFS_ID_CATALOG || fileId == HFS_ID_ATTRIBUTES;
    // On journaled volumes tree files are aligned to whole nodes; the mask relies on nodeBlocks
    // being a power of two.
    if ((m_vh->attributes & HFS_ATTR_JOURNALED) && tree && nodeBlocks >= 2) flags |= (nodeBlocks - 1) & 0xFF;
    uint32_t vcn = firstBlock;
    for (;;) {
        uint32_t start = 0, length = 0;
        if (fileId == HFS_ID_EXTENTS) {
            // The extents file cannot describe its own overflow, so its runs must fit the eight
            // extents in the volume header.
            if (runs->GetCount() >= 8) return api::ERR_FS_NOCLUSTERS;
            uint64_t z = m_bitmap->GetZoneLength();
            if (z == 0 || z < nodeBlocks) {
                (void)SetupZone();
                z = m_bitmap->GetZoneLength();
                if (z == 0 || z < nodeBlocks) return api::ERR_FS_NOCLUSTERS;
            }
            const uint64_t zs = m_bitmap->GetZoneStart();
            // Takes blocks from the front of the zone and shrinks it by the same amount.
            length = uint32_t(z < count ? z : count);
            start = uint32_t(zs);
            m_bitmap->SetZone(zs + length, z - length);
            m_bitmap->MarkUsed(start, length);
        } else {
            // The extra is asked for in each round but not required: with count 10 and extra 6, a
            // run of 12 finishes with 2 over, while a run of 8 leaves 2 to find.
            api::status_t st = AllocateRun(hint, count + extraIn, &start, &length, flags);
            if (st) {
                FreeRunsFrom(runs, firstBlock);
                return st;
            }
        }
        if (!runs->Add(vcn, start, length)) {
            // This run never reached the list, so FreeRunsFrom would miss it.
            m_bitmap->MarkFree(start, length);
            FreeRunsFrom(runs, firstBlock);
            return API_ERR(m_log, api::ERR_NOMEMORY);
        }
        if (length >= count) {
            if (extra) *extra = length - count;
            return api::OK;
        }
        vcn += length;
        count -= length;
        // Always at or past the limit, so AllocateRun searches for the next piece from block 0; a
        // hint of 0 would mean nextAllocation instead.
        hint = 0xFFFFFFFF;
    }
}

} // namespace VORN

// HFS+ shrink: the smallest size a volume can take, and the driver that
// lowers the allocation search limit, moves what lies beyond the new end,
// then cuts the allocation file and writes both headers for the new size.
#include "hfsplus/hfshrink_internal.h"
#include <cstring>
#include "api/status_fs.h"
#include "api/trace.h"
#include "fslib/fsutil.h"
#include "hfsmem_internal.h"

namespace VORN {

CHfsShrink::CHfsShrink(CFileSystemHfs* fs, api::IMessage* sink, uint64_t options)
    : m_fs(fs), m_sink(sink), m_options(options) {
    // Moves and the new end must not be steered by the metadata zone.
    m_oldStateWord = fs->m_stateWord;
    fs->m_stateWord |= HFS_SW_NO_ZONE;
    fs->m_alloc->SetZoneDisabled(true);
    fs->m_bitmap->SetZone(0, 0);
}

CHfsShrink::~CHfsShrink() {
    if (m_buffer) m_fs->m_memMgr->Free(m_buffer);
    m_fs->m_alloc->SetSearchLimit(0);
    m_fs->m_geometry.searchLimit = m_fs->m_vh.totalBlocks;
    m_fs->m_stateWord = (m_fs->m_stateWord & ~HFS_SW_NO_ZONE) | (m_oldStateWord & HFS_SW_NO_ZONE);
    m_fs->m_alloc->SetZoneDisabled((m_fs->m_stateWord & HFS_SW_NO_ZONE) != 0);
    if (!(m_fs->m_stateWord & HFS_SW_NO_ZONE)) (void)m_fs->m_alloc->SetupZone();
}

uint32_t CHfsShrink::Reserve() const { return m_fs->m_geometry.altReserve ? m_fs->m_geometry.altReserve : 1; }

uint64_t CHfsShrink::Query(uint64_t options) {
    const HfsVolumeHeader& vh = m_fs->m_vh;
    const uint32_t shift = m_fs->m_geometry.blockShift, reserve = Reserve();
    const uint64_t total = vh.totalBlocks;
    uint64_t size;
    if (options & HFS_SHRINK_QUERY_MINIMAL) {
        uint64_t b = total > reserve ? total - reserve : 0;
        while (b > 0 && m_fs->m_bitmap->IsFree(b - 1, 1)) b--;
        size = b + reserve;
    } else {
        const uint64_t keep = (uint64_t(vh.blockSize) + 0x7FFFFF) >> shift; // 8 MiB stay free
        const uint64_t free = m_fs->FreeBlocks();
        size = free > keep ? total - (free - keep) : total;
        if ((options & HFS_SHRINK_QUERY_KEEP_SPECIAL) && size < total) {
            if ((vh.attributes & HFS_ATTR_JOURNALED) && m_fs->JournalActive()) {
                const uint64_t start = m_fs->m_jnl->journalOffset() >> shift;
                const uint64_t blocks = (uint64_t(m_fs->m_jnl->journalSize()) + vh.blockSize - 1) >> shift;
                if (size < vh.journalInfoBlock + uint64_t(reserve)) size = vh.journalInfoBlock + uint64_t(reserve);
                if (size < start + blocks + reserve) size = start + blocks + reserve;
            }
            const uint64_t end = SystemEnd() + uint64_t(reserve);
            if (size < end) size = end;
        }
    }
    const uint64_t least = (uint64_t(vh.blockSize) + 0x1FFFFFF) >> shift; // 32 MiB
    if (size < least) size = least;
    if (size > total) size = total;
    if (m_fs->m_log)
        m_fs->m_log->Print(api::LOG_D1, 16, " QueryHfsShrink => %llx bytes", (unsigned long long)(size << shift));
    return size << shift;
}

uint32_t CHfsShrink::SystemEnd() {
    uint64_t end = 0;
    HfsSystemFork systems[5];
    HfsSystemForks(&m_fs->m_vh, systems);
    for (const auto& s : systems) {
        (void)HfsForEachExtentRecord(m_fs, *s.fork, s.id, HFS_FORK_DATA, [&](const HfsExtentDescriptor* x, uint32_t) {
            for (uint32_t i = 0; i < 8; i++)
                if (x[i].blockCount && uint64_t(x[i].startBlock) + x[i].blockCount > end)
                    end = uint64_t(x[i].startBlock) + x[i].blockCount;
            return api::OK;
        });
    }
    return uint32_t(end);
}

void CHfsShrink::Restore() {
    // A bitmap already cut to the new size covers the whole volume again.
    IBitmap* bitmap = m_fs->m_bitmap;
    const uint32_t total = m_fs->m_vh.totalBlocks, reserve = Reserve();
    if (bitmap->Resize(total) == api::OK && total > reserve && bitmap->IsFree(total - reserve, reserve))
        bitmap->MarkUsed(total - reserve, reserve);
    m_fs->m_alloc->SetSearchLimit(0);
    m_fs->m_geometry.searchLimit = m_fs->m_vh.totalBlocks;
    // Old places of moves past the limit were freed at once, out of reach
    // until now: under a journal they take no data before the moves are
    // durable.
    m_fs->m_alloc->SettleBeforeNextAllocation();
    // The header's free count followed every bit changed; a recount would
    // take bitmap windows that could not be read as used.
    m_fs->m_headerDirty |= HFS_DIRTY_FREE_BLOCKS;
}

api::status_t CHfsShrink::Shrink(uint64_t newSize, bool haveRequest) {
    CFileSystemHfs* fs = m_fs;
    HfsVolumeHeader& vh = fs->m_vh;
    api::ILog* log = fs->m_log;
    const uint32_t shift = fs->m_geometry.blockShift, reserve = Reserve();
    uint64_t v;
    if (haveRequest) {
        if (newSize <= HFS_SHRINK_MIN_BYTES - 1) return API_ERR(log, api::ERR_INVALIDARG);
        v = newSize >> shift;
        if (v >> 32) return API_ERR(log, api::ERR_INVALIDARG);
        if (log)
            log->Print(api::LOG_M, 8, "Try to shrink volume to 0x%llx bytes => 0x%llx blocks",
                       (unsigned long long)newSize, (unsigned long long)v);
        if (v > vh.totalBlocks) return API_ERR(log, api::ERR_INVALIDARG);
        if (v == vh.totalBlocks) return api::OK;
    } else {
        v = Query(HFS_SHRINK_QUERY_MINIMAL) >> shift;
        m_options = HFS_SHRINK_FAST_ONLY | HFS_SHRINK_KEEP_JOURNAL;
        m_sink = nullptr;
    }
    if (fs->m_readOnly) return API_ERR(log, api::ERR_WRITEPROTECTED);
    if (m_sink) m_sink->Begin("Shrinking HFS+ volume...");
    api::status_t st = api::OK;
    if ((vh.attributes & HFS_ATTR_JOURNALED) && !fs->JournalActive()) {
        // A journal left with transactions is replayed first; the caller
        // starts again on the volume as replayed.
        fs->m_jnl->Close();
        fs->m_jnl->SetGeometry(fs->m_volumeSize, vh.blockSize, vh.journalInfoBlock);
        if (fs->m_jnl->Open() == api::OK && fs->m_jnl->NeedsReplay()) {
            st = fs->m_jnl->Replay();
            fs->m_jnl->Close();
            if (m_sink) {
                m_sink->Print(api::MSG_PRINT_RESULT, "Volume is replayed. Start operation again.");
                m_sink->End();
            }
            return st ? API_ERR(log, st) : api::ERR_FS_BADSTATE;
        }
        fs->m_jnl->Close();
    }
    const bool journalWasActive = fs->JournalActive();
    if ((m_options & HFS_SHRINK_KEEP_JOURNAL) && (vh.attributes & HFS_ATTR_JOURNALED)) {
        // The journal stays: its info block and its area must lie below the new end.
        uint64_t offset = 0, size = 0;
        uint32_t flags = 0;
        const bool moves = vh.journalInfoBlock >= v - reserve ||
                           (ReadJournalInfo(&offset, &size, &flags) == api::OK && (flags & 3) == HFS_JNL_INFO_IN_FS &&
                            (offset + size + vh.blockSize - 1) / vh.blockSize > v - reserve);
        if (moves) {
            if (m_sink) {
                m_sink->Print(api::MSG_PRINT_RESULT, "Can't shrink 'cause journal file should be moved.");
                m_sink->End();
            }
            return API_ERR(log, api::ERR_INVALIDARG);
        }
    }
    if (journalWasActive) {
        // A journal that cannot be written out is neither closed nor kept:
        // its header may still name a transaction that would be replayed over
        // what the shrink writes past it (everything once it is closed, the
        // moved data while it stays).
        if ((st = fs->m_jnl->Flush())) {
            if (m_sink) {
                m_sink->Print(api::MSG_PRINT_RESULT,
                              "Can't shrink 'cause journal can't be written. Remount the volume.");
                m_sink->End();
            }
            return API_ERR(log, st);
        }
        if (m_options & HFS_SHRINK_CLOSE_JOURNAL) fs->m_jnl->Close();
    }
    if (m_sink) m_sink->Print(api::MSG_PRINT_RESULT, fs->JournalActive() ? "Journal is ON." : "Journal is OFF.");
    st = Run(uint32_t(v));
    if (journalWasActive && !fs->JournalActive() && fs->m_alloc->HasFreesAfterWrite()) {
        // Blocks moves gave up wait for the records naming their replacement
        // to reach the device, which only a flush without the journal
        // releases: once the journal is open again nothing would. A failed
        // flush leaves it unknown which records are stored: they stay used.
        (void)fs->Flush(0);
        if (const uint64_t kept = fs->m_alloc->KeepAfterWrite(); kept && log)
            log->Print(api::LOG_W, 2, "0x%llx blocks stay held for nothing", (unsigned long long)kept);
    }
    if (journalWasActive && !fs->JournalActive()) {
        // Reopened on the new geometry; a moved journal starts afresh.
        fs->m_jnl->Close();
        fs->m_jnl->SetGeometry(fs->m_volumeSize, vh.blockSize, vh.journalInfoBlock);
        api::status_t j = fs->m_jnl->Open();
        if (!j) j = fs->m_jnl->Start();
        if (!j) {
            fs->m_jnl->SetActive(true);
            // Moved data a failed flush left volatile is named by records
            // still in memory, which the journal now commits.
            if (fs->m_directUnflushed) fs->m_jnl->NoteDirectWrite();
        }
        if (!st) st = j;
    }
    if (!st && m_sink) m_sink->Print(api::MSG_PRINT_RESULT, "HFS+ shrinked successfully.");
    if (m_sink) m_sink->End();
    return st;
}

api::status_t CHfsShrink::Run(uint32_t v) {
    CFileSystemHfs* fs = m_fs;
    HfsVolumeHeader& vh = fs->m_vh;
    api::ILog* log = fs->m_log;
    const uint32_t reserve = Reserve();
    const uint32_t diff = vh.totalBlocks - v;
    if (diff <= reserve) return api::OK;
    if (fs->FreeBlocks() < diff) {
        if (m_sink) m_sink->Print(api::MSG_PRINT_RESULT, "Insufficient space to shrink.");
        if (log) log->Print(api::LOG_E, 2, "Insufficient space to shrink");
        return api::ERR_FS_NOCLUSTERS;
    }
    const uint32_t tailFirst = v - reserve, tailEnd = vh.totalBlocks - reserve;
    const bool tailUsed = !fs->m_bitmap->IsFree(tailFirst, tailEnd - tailFirst);
    if (tailUsed && (m_options & HFS_SHRINK_FAST_ONLY)) {
        if (m_sink) m_sink->Print(api::MSG_PRINT_RESULT, "Some tail clusters are used. Fast shrink is impossible.");
        if (log) log->Print(api::LOG_D1, 16, "Some tail clusters are used. Fast shrink is impossible");
        return api::ERR_INVALIDARG;
    }
    const uint64_t oldBytes = uint64_t(vh.totalBlocks) * vh.blockSize, newBytes = uint64_t(v) * vh.blockSize;
    uint32_t oh = 0, nh = 0;
    const uint32_t og = SizeToGb(&oldBytes, &oh), ng = SizeToGb(&newBytes, &nh);
    if (log) {
        log->Print(api::LOG_M, 8, "Shrink HFS+ volume 0x%llx -> 0x%llx sectors", (unsigned long long)(oldBytes / 512),
                   (unsigned long long)(newBytes / 512));
        log->Print(api::LOG_M, 8, "Shrink HFS+ volume %u.%02u Gb -> %u.%02u Gb", og, oh, ng, nh);
    }
    if (m_sink) m_sink->Print(api::MSG_PRINT_RESULT, "Shrinking HFS+ volume %u.%02u GB -> %u.%02u GB.", og, oh, ng, nh);
    m_limit = tailFirst;
    fs->m_alloc->SetSearchLimit(m_limit);
    fs->m_geometry.searchLimit = m_limit;
    api::status_t st = api::OK;
    if (tailUsed) {
        st = Reclaim();
        if (!st && !fs->m_bitmap->IsFree(tailFirst, tailEnd - tailFirst)) {
            if (log) log->Print(api::LOG_E, 2, "Tail clusters are still used after reclaim");
            st = api::ERR_INVALIDARG;
        }
    }
    if (!st) st = FormatHeader(v);
    if (st) {
        if (!m_committed) Restore();
        // The headers may have reached the device with the new size; the
        // old one goes back now, as the caller need not close the volume.
        if (m_headersBack) (void)fs->Flush(0);
        if (st != api::ERR_USERBREAK && log) log->Print(api::LOG_E, 2, "Failed to shrink HFS+");
        return API_ERR(log, st);
    }
    return api::OK;
}

api::status_t CHfsShrink::FormatHeader(uint32_t v) {
    CFileSystemHfs* fs = m_fs;
    HfsVolumeHeader& vh = fs->m_vh;
    const uint32_t reserve = Reserve();
    if (m_sink) m_sink->Print(api::MSG_PRINT_RESULT, "Format new volume header.");
    const BitmapIo io{&CFileSystemHfs::ReadBitmapBytes, &CFileSystemHfs::WriteBitmapBytes};
    api::status_t st = fs->m_bitmap->IsDirty() ? fs->m_bitmap->Flush(&io, fs) : api::OK;
    if (!st && fs->JournalActive()) st = fs->m_jnl->Flush();
    if (st) return st;
    // One header write turns the old volume into the new one: it names the
    // new size and the allocation file cut to it. A failure before it leaves
    // the volume as it was, with nothing to undo but the fields set here;
    // once the device has taken it the shrink stands. The blocks cut from
    // the allocation file are freed in the same journal transaction, or
    // without a journal only after it, never while a header on the device
    // still names them. The tail beyond the new end is free but for the old
    // alternate header's blocks.
    const uint32_t oldTotal = vh.totalBlocks;
    const uint64_t oldSize = fs->m_volumeSize;
    const uint32_t oldNext = vh.nextAllocation;
    const HfsForkData oldAllocation = vh.allocationFile;
    HfsForkData* const systems[4] = {&vh.allocationFile, &vh.extentsFile, &vh.catalogFile, &vh.attributesFile};
    uint32_t oldClumps[4];
    for (int i = 0; i < 4; i++) oldClumps[i] = systems[i]->clumpSize;
    const uint64_t oldAlternate = fs->JournalActive() ? fs->m_jnl->alternateSector() : 0;
    const uint32_t oldFree = vh.freeBlocks;
    // Its bits read before any is changed: the bitmap keeps one window, and
    // a changed one it gives up is written at once.
    HfsForkData allocation = vh.allocationFile;
    HfsExtentDescriptor cut[8] = {};
    const uint32_t keep = CutAllocationFile(v, &allocation, cut);
    // With a journal every bit changed here goes in the transaction of the
    // new headers.
    const bool journal = fs->JournalActive();
    if (journal) fs->BeginTransaction();
    // The new alternate header's blocks lie in the tail found free; a bitmap
    // window that cannot be read stops the shrink before anything is written.
    fs->m_bitmap->MarkUsed(v - reserve, reserve);
    auto unmark = [&]() {
        fs->m_bitmap->MarkFree(v - reserve, reserve);
        vh.freeBlocks = oldFree;
        fs->m_headerDirty |= HFS_DIRTY_FREE_BLOCKS;
    };
    if (!fs->m_bitmap->IsUsed(v - reserve, reserve)) {
        unmark();
        if (journal) fs->AbortTransaction();
        return API_ERR(fs->m_log, api::ERR_READ);
    }
    vh.totalBlocks = v;
    vh.allocationFile = allocation;
    // The header's count follows every bit changed; the free tail leaves it.
    vh.freeBlocks = oldFree - (oldTotal - v);
    fs->m_volumeSize = uint64_t(v) * vh.blockSize;
    if (vh.nextAllocation >= v) vh.nextAllocation = 0;
    const uint64_t quarter = uint64_t(v / 4) * vh.blockSize;
    for (HfsForkData* f : systems)
        if (f->clumpSize > quarter) f->clumpSize = uint32_t(quarter);
    fs->m_headerDirty |= 0xFFFE;
    if (fs->JournalActive()) fs->m_jnl->SetAlternateSector((fs->m_volumeSize - 1024) / 512);
    fs->m_alloc->SetSearchLimit(0);
    fs->m_geometry.searchLimit = v;
    const uint32_t commits = journal ? fs->m_jnl->commitCount() : 0;
    auto markCut = [&](bool used) {
        for (const HfsExtentDescriptor& x : cut) {
            if (!x.blockCount) continue;
            if (used) fs->m_bitmap->MarkUsed(x.startBlock, x.blockCount);
            else fs->m_bitmap->MarkFree(x.startBlock, x.blockCount);
        }
    };
    if (journal) {
        markCut(false);
        st = fs->EndTransaction();
    } else {
        // The new alternate header goes first, on its own: the primary never
        // names the new size on a device without it. At the old size its
        // place is a free block.
        uint8_t raw[512];
        SwapVolumeHeader(raw, &vh);
        st = fs->AltHeaderIo(raw, true);
    }
    if (!st) st = fs->Flush(0);
    if (st && journal && fs->m_jnl->commitCount() != commits && !PrimaryNames(v)) {
        // The new headers are in the journal, not home: the next mount
        // replays them and the volume has its new size, which memory keeps.
        // The shrink still fails: the partition must not be cut before that.
        m_committed = true;
        if (fs->m_log) fs->m_log->Print(api::LOG_W, 2, "New HFS+ size committed to the journal only");
        return st;
    }
    // The primary header that reached the device decides.
    const bool taken = !st || (journal ? fs->m_jnl->commitCount() != commits
                                       : !(fs->m_headerDirty & HFS_DIRTY_PRIMARY));
    if (!taken) {
        if (journal) markCut(true);
        unmark();
        vh.totalBlocks = oldTotal;
        fs->m_volumeSize = oldSize;
        vh.nextAllocation = oldNext;
        vh.allocationFile = oldAllocation;
        for (int i = 0; i < 4; i++) systems[i]->clumpSize = oldClumps[i];
        if (fs->JournalActive()) fs->m_jnl->SetAlternateSector(oldAlternate);
        fs->m_headerDirty |= 0xFFFE;
        m_headersBack = true;
        return st;
    }
    // The device holds the new size (a failed flush of the device after the
    // header's write cannot take it back): the shrink answers success, so
    // that the caller cuts the partition the volume now ends before. What
    // fails from here on leaves blocks held for nothing at most.
    if (st && fs->m_log)
        fs->m_log->Print(api::LOG_W, 2, "New HFS+ size taken, its flush failed (status %x)", unsigned(st));
    if (keep) fs->m_allocRuns.Truncate(keep);
    api::status_t late = fs->m_bitmap->Resize(v);
    if (!journal) markCut(false);
    fs->m_headerDirty |= 0xFFFE;
    const api::status_t flushed = fs->Flush(0);
    if (!late) late = flushed;
    // A flush that failed part way may have left a stale alternate: once
    // more, as the volume is reported shrunk.
    if (late || (fs->m_headerDirty & HFS_DIRTY_ALTERNATE)) {
        const api::status_t again = fs->Flush(0);
        if (!late) late = again;
    }
    if (late && fs->m_log)
        fs->m_log->Print(api::LOG_W, 2, "The volume's last changes after its new size were not written (status %x)",
                         unsigned(late));
    return api::OK;
}

bool CHfsShrink::PrimaryNames(uint32_t v) {
    // Read from the device itself, past the journal.
    CFileSystemHfs* fs = m_fs;
    const uint32_t bs = fs->m_vh.blockSize;
    uint8_t* block = static_cast<uint8_t*>(fs->m_memMgr->Alloc(bs, 0));
    if (!block) return false;
    const uint64_t at = uint64_t(fs->m_geometry.headerBlock) << fs->m_geometry.blockShift;
    bool names = false;
    if (fs->m_device->ReadBytes(&at, block, bs, 0) == api::OK) {
        HfsVolumeHeader onDisk{};
        SwapVolumeHeader(&onDisk, block + fs->m_geometry.headerOffset);
        names = onDisk.signature == fs->m_vh.signature && onDisk.totalBlocks == v;
    }
    fs->m_memMgr->Free(block);
    return names;
}

uint32_t CHfsShrink::CutAllocationFile(uint32_t v, HfsForkData* f, HfsExtentDescriptor* cut) {
    // Cut in the header only, and only when its eight extents hold all of
    // it: an overflow record would have to go in a change of its own. Left
    // as it is, the file is only longer than it need be.
    HfsVolumeHeader& vh = m_fs->m_vh;
    uint64_t bytes = v >= 0xFFFFFFF9u ? 0x20000000ull : (uint64_t(v) + 7) / 8;
    bytes = (bytes + vh.blockSize - 1) / vh.blockSize * vh.blockSize;
    const uint32_t keep = uint32_t(bytes / vh.blockSize);
    uint64_t held = 0;
    for (const HfsExtentDescriptor& x : f->extents) held += x.blockCount;
    if (keep >= f->totalBlocks || held != f->totalBlocks) return 0;
    HfsExtentDescriptor kept[8];
    std::memcpy(kept, f->extents, sizeof(kept));
    for (uint32_t i = 0, at = 0; i < 8; i++) {
        HfsExtentDescriptor& x = kept[i];
        const uint32_t skip = at < keep ? keep - at : 0;
        at += x.blockCount;
        if (skip >= x.blockCount) continue;
        cut[i] = {x.startBlock + skip, x.blockCount - skip};
        x.blockCount = skip;
        if (!skip) x.startBlock = 0;
        // Their bits must be readable: a window that could not be loaded
        // would drop the change and leave them marked used for nothing.
        if (!m_fs->m_bitmap->IsUsed(cut[i].startBlock, cut[i].blockCount)) {
            std::memset(cut, 0, 8 * sizeof(*cut));
            return 0;
        }
    }
    std::memcpy(f->extents, kept, sizeof(kept));
    f->totalBlocks = keep;
    f->logicalSize = bytes;
    return keep;
}

} // namespace VORN

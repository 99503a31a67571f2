// HFS+ block allocation: runs taken from the allocation bitmap around the
// metadata zone (kept for the growth of the extents file), and the runs of a
// fork grown, freed and folded back into extent records.
#pragma once
#include <cstdint>
#include "api/log.h"
#include "api/status.h"
#include "fslib/bitmap.h"
#include "fslib/hfsformat.h"
#include "fslib/runlist.h"

namespace VORN {

// AllocateRun flags: the low byte is an alignment mask.
inline constexpr uint32_t HFS_ALLOC_CONTIGUOUS = 0x40000000;

// Header dirty bits.
inline constexpr uint32_t HFS_DIRTY_ALTERNATE = 0x2;
inline constexpr uint32_t HFS_DIRTY_FREE_BLOCKS = 0x20;
inline constexpr uint32_t HFS_DIRTY_NEXT_ALLOCATION = 0x40;

class CHfsAllocator {
public:
    // vh is the volume's host-order header (freeBlocks and nextAllocation are
    // kept in it); dirty collects header dirty bits.
    CHfsAllocator(IBitmap* bitmap, HfsVolumeHeader* vh, uint32_t* dirty, api::ILog* log);

    // The bitmap's change callback: freeBlocks follows every change.
    static void OnBitmapCountChange(uint64_t first, uint64_t count, uint32_t kind, void* context);

    void SetTrustHeaderFree(bool on) { m_trustHeader = on; }
    IBitmap* Bitmap() const { return m_bitmap; }
    void SetZoneDisabled(bool on) { m_zoneDisabled = on; }
    // Runs are taken below this block (0: totalBlocks); a shrink lowers it.
    void SetSearchLimit(uint32_t limit) { m_searchLimit = limit; }
    uint64_t FreeCount();
    // The zone: up to an eighth of the volume (at most 512 MiB), the longest
    // free run from the end of the extents file's inline extents.
    api::status_t SetupZone();
    api::status_t AllocateRun(uint32_t hint, uint32_t count, uint32_t* start, uint32_t* length, uint32_t flags);
    // nodeBlocks: blocks of one node of the tree the fork belongs to (0 when
    // none); at 2 or more on a journaled volume runs are node-aligned.
    api::status_t AllocateForFork(uint32_t fileId, CRunList* runs, uint32_t firstBlock, uint32_t hint,
                                  uint32_t count, uint32_t nodeBlocks, uint32_t* extra);
    // Frees the runs at and after forkBlock and drops them from runs: for
    // blocks taken by the change under way, never owned by anything on disk.
    void FreeRunsFrom(CRunList* runs, uint32_t forkBlock);

    // Under the journal a change that frees blocks reaches the disk only
    // with its transaction, while file data goes straight to the disk: the
    // blocks an owner gives up must not take new data before then.
    // flush makes the ended journal transactions durable; mm keeps the
    // held runs.
    void SetJournalFlush(api::IMemoryManager* mm, api::status_t (*flush)(void* context), void* context) {
        m_held.Init(mm, CRunList::NO_LIMIT);
        m_afterWrite.Init(mm, CRunList::NO_LIMIT);
        m_afterFlush.Init(mm, CRunList::NO_LIMIT);
        m_flush = flush;
        m_flushContext = context;
    }
    // On while a journaled transaction is open: blocks given up stay taken
    // in memory until ReleaseHeld.
    void HoldFrees(bool on) { m_holding = on; }
    // Blocks their owner gives up.
    void Release(uint32_t first, uint32_t count);
    // Release for the runs at and after forkBlock, which are dropped from runs.
    void ReleaseRunsFrom(CRunList* runs, uint32_t forkBlock);
    // The held blocks become free, as the transaction ending now records;
    // the next allocation first makes that transaction durable.
    void ReleaseHeld();
    // Flushes the journal when ended transactions freed blocks; before
    // anything may write into free blocks outside the journal.
    api::status_t SettleFrees();
    // Blocks freed unheld, as nothing could take them then, may be taken
    // from now on: the next allocation first makes their frees durable.
    void SettleBeforeNextAllocation() { m_freedUnflushed = true; }
    bool HasHeld() const { return m_held.GetCount() != 0; }
    // Without a journal: blocks a move gave up while the device still holds
    // records naming them. They stay used until the records naming their
    // replacement are written (WroteAfterWrite) and then flushed to the
    // medium (ReleaseAfterFlush). False without memory: the blocks then stay
    // used.
    bool FreeAfterWrite(uint32_t first, uint32_t count) { return m_afterWrite.Add(first, first, count); }
    bool HasFreesAfterWrite() const { return m_afterWrite.GetCount() != 0 || m_afterFlush.GetCount() != 0; }
    // The records naming the replacement of every listed block are written:
    // the blocks wait for the next device flush. Those that cannot be noted
    // for memory stay used; returns how many.
    uint64_t WroteAfterWrite();
    bool HasFreesAfterFlush() const { return m_afterFlush.GetCount() != 0; }
    // After a device flush: the blocks whose records were written before it
    // become free.
    void ReleaseAfterFlush();
    // Forgets the listed blocks, which stay used; returns how many.
    uint64_t KeepAfterWrite();
    // Whether a block was marked used since ClearTook.
    bool TookBlocks() const { return m_took; }
    void ClearTook() { m_took = false; }
    // Up to eight runs from the one holding forkBlock; the rest zero. Returns
    // the blocks covered.
    static uint32_t BuildExtentRecord(const CRunList* runs, uint32_t forkBlock, HfsExtentDescriptor* extents);

private:
    // owned: the blocks go through Release, else they are free at once.
    void DropRunsFrom(CRunList* runs, uint32_t forkBlock, bool owned);

    IBitmap* m_bitmap;
    HfsVolumeHeader* m_vh;
    uint32_t* m_dirty;
    api::ILog* m_log;
    bool m_trustHeader = false;
    bool m_zoneDisabled = false;
    uint32_t m_searchLimit = 0;
    // Held blocks as runs mapped onto themselves.
    CRunList m_held;
    // Frees waiting for their owner's records to reach the device.
    CRunList m_afterWrite;
    // Frees whose records are written, waiting for a device flush.
    CRunList m_afterFlush;
    bool m_holding = false;
    bool m_freedUnflushed = false;
    bool m_took = false;
    api::status_t (*m_flush)(void*) = nullptr;
    void* m_flushContext = nullptr;
};

} // namespace VORN

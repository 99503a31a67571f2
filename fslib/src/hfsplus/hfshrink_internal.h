// The shrink of a mounted HFS+ volume: its check, the relocation of every
// fork beyond the new end and the journal's move.
#pragma once
#include <cstdint>
#include <cstring>
#include "api/byteorder.h"
#include "api/message.h"
#include "fslib/chkhfs.h"
#include "fslib/hfs.h"
#include "fslib/hfshrink.h"
#include "fslib/spbitmap.h"

namespace VORN {

class CHfsShrink {
public:
    CHfsShrink(CFileSystemHfs* fs, api::IMessage* sink, uint64_t options);
    ~CHfsShrink();

    // Smallest size in bytes for the query's options.
    uint64_t Query(uint64_t options);
    // newSize in bytes; without a request the query's minimal size, fast
    // only, with the journal kept in place and no sink.
    api::status_t Shrink(uint64_t newSize, bool haveRequest);

private:
    struct Extents {
        HfsExtentDescriptor x[8];
    };
    // The runs one record's moves took and gave up, settled once it is
    // known whether the record naming the new runs was stored. pinned: a
    // record already stored names some of the new runs.
    struct Moves {
        explicit Moves(api::IMemoryManager* mm) {
            taken.Init(mm);
            freed.Init(mm);
        }
        CHfsCheckArray<HfsBlockRun> taken, freed;
        bool pinned = false;
    };
    uint32_t Reserve() const;
    uint32_t SystemEnd();
    api::status_t Run(uint32_t newBlocks);
    void Restore();
    api::status_t FormatHeader(uint32_t newBlocks);
    // Whether the primary header on the device names newBlocks blocks.
    bool PrimaryNames(uint32_t newBlocks);
    // Cuts the allocation fork *f to what newBlocks bits need; cut: the
    // extent parts it gave up, still marked used. Returns the blocks kept,
    // 0 when the fork stays as it is.
    uint32_t CutAllocationFile(uint32_t newBlocks, HfsForkData* f, HfsExtentDescriptor* cut);
    // The check before moving: every fork's blocks, once each, used in the
    // bitmap, and no used block owned by nothing. *beyond: used blocks at
    // or above the search limit.
    api::status_t CheckVolume(uint64_t* beyond);
    api::status_t CheckRecord(const HfsExtentDescriptor* x, CSpBitmap* owned);
    api::status_t CheckFork(const HfsForkData& fork, uint32_t fileId, uint8_t forkType, CSpBitmap* owned);
    api::status_t Reclaim();
    // stored: the record naming the new runs is in memory: the old runs are
    // given up. Else the new runs go back and the old stay with the record
    // still naming them; pinned, both stay used.
    api::status_t Settle(Moves* moves, bool stored);
    // Old blocks of a move: free with the journal transaction naming their
    // replacement (durable before any is handed out again), or without a
    // journal once that is on the device.
    api::status_t GiveUp(uint32_t first, uint32_t count);
    // Notes new runs and the old run they replace; false without memory,
    // noting nothing.
    static bool Note(Moves* moves, const HfsExtentDescriptor* runs, uint32_t count, HfsBlockRun old);
    api::status_t RelocateSystemFile(uint32_t fileId);
    api::status_t RelocateCatalogFile(uint32_t fileId);
    api::status_t RelocateAttribute(const HfsAttrKey& key);
    // The fork's record and its overflow records, extent by extent; moves:
    // those of the fork's own record, for the caller to settle (the
    // overflow records settle their own).
    api::status_t RelocateForkSafe(HfsForkData* fork, uint32_t fileId, uint8_t forkType, bool* changed,
                                   Moves* moves);
    // *changed also when it fails part way: x then names some new runs.
    api::status_t RelocateRecord(HfsExtentDescriptor* x, uint32_t recordStart, uint32_t dataBlocks, uint32_t fileId,
                                 bool* changed, Moves* moves);
    // Every run of the fork beyond the limit copied anywhere below it, the
    // fork's records rewritten from the new run list; the fork's own record
    // is the caller's to store and its moves to settle.
    api::status_t RelocateForkUnsafe(HfsForkData* fork, uint32_t fileId, uint8_t forkType, Moves* moves);
    // Copies every run part beyond the limit into new runs; taken: the new
    // runs, released: the old ones to give back once the records are written.
    api::status_t MoveRuns(CRunList* runs, CRunList* moved, uint32_t fileId, CHfsCheckArray<HfsBlockRun>* taken,
                           CHfsCheckArray<HfsBlockRun>* released);
    // *wrote: an overflow record was changed, also when it fails part way.
    api::status_t WriteForkRuns(CRunList* moved, HfsForkData* fork, uint32_t fileId, uint8_t forkType,
                                CHfsCheckArray<uint32_t>* oldStarts, bool* wrote);
    api::status_t CopyBlocks(uint32_t from, uint32_t to, uint32_t count, uint32_t fileId);
    // The moved blocks of a tree or allocation file are found at their new place.
    void Remap(uint32_t fileId);
    api::status_t RelocateJournal();
    api::status_t ReadJournalInfo(uint64_t* offset, uint64_t* size, uint32_t* flags);
    void NameFile(uint32_t fileId);
    bool Beyond(const HfsExtentDescriptor& x) const {
        return x.blockCount && uint64_t(x.startBlock) + x.blockCount > m_limit;
    }

    CFileSystemHfs* m_fs;
    api::IMessage* m_sink;
    uint64_t m_options;
    uint32_t m_limit = 0;         // the allocation search limit: new end - reserve
    uint32_t m_oldStateWord = 0;
    uint8_t* m_buffer = nullptr;
    uint32_t m_bufferSize = 0;
    uint64_t m_toMove = 0, m_moved = 0;
    bool m_unsafe = false;
    bool m_committed = false;     // the new size is in the journal: no undo
    bool m_headersBack = false;   // the header fields were put back in memory
    uint32_t m_named = 0;         // the last file named by the verbose option
    uint32_t m_files = 0, m_folders = 0;
};

} // namespace VORN

namespace VORN {

// The special files in the order the shrink walks and moves them.
struct HfsSystemFork {
    uint32_t id;
    HfsForkData* fork;
};
inline void HfsSystemForks(HfsVolumeHeader* vh, HfsSystemFork out[5]) {
    out[0] = {HFS_ID_ALLOCATION, &vh->allocationFile};
    out[1] = {HFS_ID_EXTENTS, &vh->extentsFile};
    out[2] = {HFS_ID_CATALOG, &vh->catalogFile};
    out[3] = {HFS_ID_ATTRIBUTES, &vh->attributesFile};
    out[4] = {HFS_ID_STARTUP, &vh->startupFile};
}

// The eight extents of an attributes-tree leaf record of kind fork or
// extents in host order; false for other kinds.
inline bool HfsAttributeExtents(const HfsRecordRef& ref, HfsExtentDescriptor* x) {
    if (ref.dataSize < 8) return false;
    const uint32_t kind = api::GetBe32(ref.data);
    if (kind == HFS_ATTR_FORK && ref.dataSize >= 8 + sizeof(HfsForkData)) {
        HfsForkData fork;
        SwapForkData(&fork, ref.data + 8);
        std::memcpy(x, fork.extents, sizeof(fork.extents));
        return true;
    }
    if (kind == HFS_ATTR_EXTENTS && ref.dataSize >= 8 + 8 * sizeof(HfsExtentDescriptor)) {
        SwapExtentRecord(x, ref.data + 8);
        return true;
    }
    return false;
}

// Calls fn(extents, first file block of the record) for a fork's own record
// and then its overflow records up to its totalBlocks.
template <class Fn>
api::status_t HfsForEachExtentRecord(CFileSystemHfs* fs, const HfsForkData& fork, uint32_t fileId, uint8_t forkType,
                                     Fn fn) {
    uint64_t covered = 0;
    if (api::status_t st = fn(fork.extents, 0u)) return st;
    for (const HfsExtentDescriptor& x : fork.extents) covered += x.blockCount;
    while (covered < fork.totalBlocks && forkType != HFS_FORK_ATTRIBUTE) {
        CTreeHfs* tree = fs->ExtentsTree();
        HfsExtentKey key{HFS_EXTENT_KEY_MAX, forkType, 0, fileId, uint32_t(covered)};
        HfsExtentDescriptor record[8];
        uint32_t length = 0;
        if (!tree || tree->SearchRecord(&key, fileId, record, sizeof(record), &length, nullptr) != api::OK ||
            length < sizeof(record))
            return api::ERR_INCONSISTENT;
        uint64_t added = 0;
        for (const HfsExtentDescriptor& x : record) added += x.blockCount;
        if (!added) return api::ERR_INCONSISTENT;
        if (api::status_t st = fn(record, uint32_t(covered))) return st;
        covered += added;
    }
    return api::OK;
}

} // namespace VORN

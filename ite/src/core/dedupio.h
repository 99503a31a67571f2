// The steps of the deduplication and restore passes, with the tree's members
// at hand (the tree befriends this struct).
#pragma once
#include <cstdint>
#include <new>
#include "api/time.h"
#include "dedupstate.h"

namespace ite {

// Run lists and block records of a file's chain.
inline const RunEntry* RunsOf(const AttrRecord* r, uint32_t* count) {
    // A record without a run list yields a null pointer and a count of 0, so a loop bounded by the
    // count runs zero times and never touches the pointer. Otherwise the first word of the list is
    // the number of entries.
    const RunWord* rl = RunListOf(r);
    *count = rl ? rl[0] : 0;
    // Skips the count word to reach the first entry. The result points into the list itself, so
    // the caller has nothing to free.
    return rl ? reinterpret_cast<const RunEntry*>(rl + 1) : nullptr;
}
// The next record of a file's run list (its continuations), or null.
inline const AttrRecord* NextRunRecord(const AttrRecord* r) {
    // Looks only at the directly following record, so continuations must stay adjacent in the
    // chain: inserting a record with another tag between two of them would cut the run list short.
    return r && r->next && r->next->tag == FATR_EXT_NEXT ? r->next : nullptr;
}
// The next FATR_BLOCKID record of a chain after r, or null.
inline AttrRecord* NextBlockIds(AttrRecord* r) {
    // Starts behind r, so r itself is never returned, and passing each result back in walks the
    // chain. Other tags are skipped: for records A (block ids), X (other), B (block ids), a call
    // with A gives B and a call with B gives null.
    for (r = r ? r->next : nullptr; r; r = r->next)
        if (r->tag == FATR_BLOCKID) return r;
    return nullptr;
}

// Units start at multiples of 16 clusters, so cluster 35 belongs to the unit that begins at
// cluster 32.
inline constexpr uint32_t UNIT_CLUSTERS = 16;        // clusters of an NTFS compression unit
// 8 MiB, counted in bytes and not in sectors.
inline constexpr uint64_t CACHE_FLUSH_BYTES = 0x800000;
// 2 MiB, a quarter of the flush size.
inline constexpr uint64_t CACHE_HANDOVER_BYTES = 0x200000;

// Where a file's block records are collected during a pass.
struct RecordCursor {
    api::DedupBlockRecord* records;
    uint64_t used;
    uint64_t capacity;
};

// Holds no data of its own. All members are static, so whatever must survive from one call to the
// next lives in the tree or its DedupState.
struct DedupPass {
    static DedupState* State(UFileTree* t);
    static void Free(UFileTree* t);
    static api::status_t DedupVolume(UFileTree* t, api::IDedupStore* store, uint64_t flags, uint32_t encoding,
                                     const void* list);
    static api::status_t CalcHash(UFileTree* t, uint64_t flags);
    static api::status_t SetParams(UFileTree* t, api::IDedupStore* store, uint32_t encoding, const void* list);
    static api::status_t GetBlockOf(UFileTree* t, const api::DedupBlockRecord* record, const uint8_t** out,
                                    uint32_t n);
    static void FreeBuffers(UFileTree* t, DedupState* d);
    static void FreeList(UFileTree* t, DedupState* d);
    static void FreeRestore(UFileTree* t, DedupState* d);
    static api::status_t NewList(UFileTree* t, DedupState* d);
    // Without a time source each reading is 0, so differences between readings carry no meaning
    // and must not steer the work.
    static uint64_t Now(UFileTree* t) { return t->m_time ? t->m_time->GetTime() : 0; }
    static uint32_t Seconds(UFileTree* t, uint64_t since);
    static void SetDedupTime(UFileTree* t, uint32_t seconds);
    static api::status_t GrowWork(UFileTree* t, uint64_t bytes);

    // Deduplication.
    static api::status_t Process(UFileTree* t, uint64_t flags, bool hashOnly);
    static void SelectDedupFiles(UFileTree* t, DedupState* d, uint64_t flags);
    static uint32_t ExcludePagefiles(UFileTree* t, DedupState* d);
    static api::status_t CollectDedupFiles(UFileTree* t, DedupState* d, uint64_t* total, uint16_t mask,
                                           bool hashOnly);
    static api::status_t AppendBlockIds(UFileTree* t, FileInfo* fi, const api::DedupBlockRecord* ids,
                                        uint64_t count);
    static api::status_t BlocksCallback(UFileTree* t, DedupState* d, RecordCursor* c, uint64_t offset,
                                        uint64_t length, uint8_t* data);
    static api::status_t ProcessFileBlocks(UFileTree* t, DedupState* d, DedupEntry* e, RecordCursor* c);

    // Read-ahead and the worker.
    static void ResetReadPosition(DedupState* d);
    // The read position spans several fields of d that must agree. With runs of 100 and 50 sectors
    // and 120 sectors queued, readRun is 1, readInRun is 20 and readDone is 120.
    static api::status_t FillReadAhead(UFileTree* t, DedupState* d, ReadAhead* r);
    // An extent of 64 sectors from sector 1000 ends at 1063, so a request for 100 sectors from
    // 1010 can take at most 54 from it.
    static api::status_t FindReadAhead(const ReadAhead* r, uint64_t sector, uint8_t* buffer, uint64_t count,
                                       uint64_t sectorSize, uint64_t* found);
    static api::status_t ReadFBlocks(UFileTree* t, DedupState* d, uint64_t sector, uint8_t* buffer,
                                     uint64_t count);
    // Once the caller moves past a ring buffer the reader may refill it, so pointers into the old
    // buffer must not be used afterwards.
    static api::status_t NextReadAhead(UFileTree* t, DedupState* d);
    static api::status_t ReadMissed(UFileTree* t, uint64_t sector, uint8_t* buffer, uint64_t count, uint64_t found);
    // Callers take the data from *out, which need not be fallback, and go by *got instead of
    // count.
    static api::status_t ViewFBlocks(UFileTree* t, DedupState* d, uint64_t sector, uint64_t count, uint8_t* fallback,
                                     uint8_t** out, uint64_t* got);
    static api::status_t StartReadWorker(UFileTree* t, DedupState* d);
    static api::status_t StartWorker(UFileTree* t, DedupState* d, void* (*body)(void*));
    // HandOver collects the error of earlier work before giving out more, so a failure shows up
    // one hand-over late and the last piece's error still has to be collected. A null work item
    // stops the worker.
    static api::status_t StopWorker(UFileTree* t, DedupState* d);
    // Waits for the worker, takes its error, hands it work and lets it go.
    static api::status_t HandOver(DedupState* d, void* work);
    // Static, so it fits the plain function pointer StartWorker takes. The untyped argument is the
    // tree, and the compiler cannot catch a DedupState passed instead.
    static void* ReadProc(void* tree);
    static void* WriteProc(void* tree);

    // Restore.
    static api::status_t SetRestoreParams(UFileTree* t, api::IDedupStore* store);
    static api::status_t Restore(UFileTree* t, uint16_t mask);
    static api::status_t RestoreFile(UFileTree* t, DedupState* d, DedupEntry* e);
    static api::status_t RestoreCompressedFile(UFileTree* t, DedupState* d, DedupEntry* e);
    // One unit may be scattered over several runs, hence the array of pieces. In NTFS a unit with
    // all 16 clusters allocated is stored raw, one with fewer is compressed and one with none
    // reads as zeros.
    static api::status_t RestoreCompressedUnit(UFileTree* t, DedupState* d, const RunEntry* pieces, uint32_t count,
                                               uint64_t unitCluster, AttrRecord* ids, uint64_t dataSize);
    // deviceSector says where data lands, fileSector which block it comes from. With 512-byte
    // sectors and 64 KiB blocks (128 sectors), 100 sectors from file sector 300 take 84 from block
    // 2 and 16 from block 3.
    static api::status_t RestoreRange(UFileTree* t, DedupState* d, uint64_t deviceSector, uint64_t count,
                                      uint64_t fileSector, AttrRecord* ids, uint8_t* buffer);
    static api::status_t RestoreBlock(UFileTree* t, DedupState* d, uint64_t deviceSector,
                                      const api::DedupBlockRecord* rec, uint64_t offsetInBlock, uint64_t count,
                                      uint8_t* buffer);
    static api::status_t GetBlock(UFileTree* t, DedupState* d, const api::DedupBlockRecord* rec, const uint8_t** out,
                                  const api::DedupBlockRecord* following, uint32_t n);
    // Each FATR_BLOCKID record has its own count, so restoreIndex is meaningful only together with
    // restoreRecord.
    static api::status_t PrefetchDedupBlocks(UFileTree* t, DedupState* d);
    static api::status_t WriteRestoredSectors(UFileTree* t, DedupState* d, uint64_t sector, const uint8_t* data,
                                              uint64_t count);
    static api::status_t SaveCache(UFileTree* t, CProtectedRWBlock* cache);
    static bool Break(UFileTree* t);

    // Through the file system.
    static api::status_t DedupFs(UFileTree* t, api::IDedupStore* store, uint32_t encoding, const void* list);
    static api::status_t DedupDirectory(UFileTree* t, DedupState* d, FileLink* dir);
    static api::status_t DedupFile(UFileTree* t, DedupState* d, VORN::CDir* dir, FileLink* link, uint64_t size,
                                   RecordCursor* c);
    static api::status_t WriteFileData(UFileTree* t, VORN::CFile* file, AttrRecord* ids, uint64_t size);

    // Two scans of a volume.
    static api::status_t LinkTrees(UFileTree* t, UFileTree* other);
    static api::status_t CopyBlockIds(UFileTree* t, UFileTree* other, bool noCompare);
    static void CompareTree(UFileTree* t, UFileTree* other, bool a, bool b, bool onlyNamed);
    // Both trees have the same type, so swapping old and now compiles silently.
    // MergeModifiedObjects takes them in the same order.
    static api::status_t MarkModifiedObjects(UFileTree* old, UFileTree* now, uint8_t* unchanged, bool link);
    static api::status_t MarkDiffDedupData(UFileTree* t, UFileTree* other);
    static api::status_t MergeModifiedObjects(UFileTree* old, UFileTree* now, uint8_t* unchanged);

    // File devices.
    static api::status_t OpenFile(UFileTree* t, uint32_t encoding, const void* path, api::IDedupStore* store,
                                  ITEFileRWBlock** out);
    static api::status_t ReadFileUnits(UFileTree* t, ITEFileRWBlock* f, uint64_t position, uint8_t* out,
                                       uint64_t count);
    static void AddProgress(UFileTree* t, uint64_t amount);
};

} // namespace ite

// The fast NTFS defragmenter: every file is packed into one stretch behind
// $Boot in the file order. When the place for a file is taken, the occupant
// is moved to free clusters and two maps (logical -> physical and back) keep
// it reachable until its own file comes up. The whole job is rehearsed in
// memory first (writes dropped, extra MFT records counted, the maps must
// close) and only then done on disk with the same decisions.
//
// The fast method is not crash-safe: while the on-disk pass runs, moved-aside
// data is reachable only through the in-memory map, so a crash or power loss
// leaves files whose run lists name other data. The safe defragmenter is the
// default for that reason.
#pragma once
#include <cstdint>
#include "fslib/mappedrwblock.h"
#include "fslib/ntfsdefrag.h"
#include "fslib/runlist.h"

namespace VORN {

class CSpBitmap;

class CNtfsDefrag : public CNtfsDefragBase {
public:
    // The state word: which pass runs (0 between and after the passes, when
    // every write is refused).
    static constexpr uint64_t STATE_IN_MEMORY = 1;
    static constexpr uint64_t STATE_ON_DISK = 2;
    static constexpr uint64_t STATE_TRIAL = 4;
    static constexpr uint64_t STATE_STOPPING = 8;

    CNtfsDefrag(api::IMemoryManager* mm, api::IStringManager* sm, api::ITime* time, api::ILog* log);
    ~CNtfsDefrag() override;
    void Destroy() override;

    using CNtfsDefragBase::Init; // the volume's own mount stays reachable
    // Mounts (shared start-up), creates the target bitmaps, the maps, the
    // second move buffer and the mapped device.
    api::status_t Init(api::IDeviceRWBlock* device, api::IMessage* sink, const DefragOptions* options);
    // Analysis, sort, rehearsal and (when the rehearsal changed something)
    // the on-disk pass.
    api::status_t Run();
    // The first analysis, the sort and the rehearsal only; changed tells
    // whether the on-disk pass would have work.
    api::status_t Rehearse(bool* changed);

    // --- the hooks: allocation and I/O the way the passes need them ---
    api::status_t GrowMft(uint32_t records) override;
    api::status_t AllocateClusters(uint32_t hint, uint32_t wanted, uint32_t* first, uint32_t* obtained,
                                   int32_t mode) override;
    api::status_t AllocateRecord(uint32_t* number, uint8_t forMft, const uint32_t* limit) override;
    api::status_t ReadWrite(const uint64_t* offset, uint64_t length, void* buffer, uint32_t mode) override;
    api::status_t ReadWriteRecord(uint32_t number, uint8_t* buffer, uint32_t mode, uint8_t* torn) override;

    // --- what the rehearsal found, for the caller and the tests ---
    uint64_t GetPassState() const { return m_passState; }
    // Clusters the on-disk pass will move.
    uint32_t GetOnDiskWork() const { return m_onDiskWork; }
    // Where the last pass's cursor ended (one past the packed stretch).
    uint32_t GetPackedEnd() const { return m_packedEnd; }
    // MFT records the on-disk pass must add first.
    uint32_t GetExtraRecordsNeeded() const { return m_extraMax; }
    const CRunList& GetDirectMap() const { return m_direct; }
    const CRunList& GetInverseMap() const { return m_inverse; }
    // The sorted record numbers of the walk (null when the walk is unsorted).
    const uint32_t* GetOrder(uint32_t* count) const {
        *count = m_orderCount;
        return m_order;
    }
    // Mapped-device I/O statistic.
    uint64_t GetMappedReads() const { return m_reads; }
    uint64_t GetMappedWrites() const { return m_writes; }

    // A stop is unpredictable when the free records, with the free clusters
    // counted in record units, are fewer than one per 270 moved clusters:
    // the stop's new run lists might not fit.
    static bool StopIsUnpredictable(uint32_t remapped, uint64_t freeClusters, uint64_t freeRecords,
                                    uint32_t clusterShift, uint32_t recordShift);

protected:
    api::status_t OnAnalysisRun(uint32_t, uint32_t, uint32_t, uint32_t, bool) override { return api::OK; }
    // What a stop request is judged by: the clusters moved aside, the free
    // clusters (the special files' old clusters not counted) and the free
    // records of the target bitmaps. Virtual so that tests can starve it.
    virtual void StopFigures(uint32_t* remapped, uint64_t* freeClusters, uint64_t* freeRecords);

private:
    struct RunContext;
    friend struct FastDefragAccess;

    // Passes and the walk (defragfastpass.cpp).
    api::status_t Pass(bool inMemory, bool* changed);
    api::status_t WalkRecords(uint32_t* cursor, uint32_t first, bool inMemory, bool stopWalk, bool* changed);
    api::status_t ProcessRecord(CFileRecord* file, uint32_t index, uint32_t* cursor, bool inMemory, bool stopMode,
                                bool* changed);
    api::status_t PlaceAttribute(CFileRecord* file, const uint8_t* header, uint32_t* cursor, bool inMemory,
                                 bool stopMode, bool* changed);
    static api::status_t PlaceRun(uint32_t vcn, uint32_t lcn, uint32_t length, void* context);
    api::status_t SkipBadStretch(RunContext* run, uint32_t piece);
    api::status_t ReportBadBlocks(CFileRecord* file);
    void PrintName(CFileRecord* file);
    // A $FILE_NAME value's name as UTF-8 in name (257 bytes).
    const char* ConvertName(const uint8_t* value, char* name);
    api::status_t CollectSpecialRuns();
    void SortOrder();

    // Maps and bitmaps (defragfastmap.cpp).
    api::status_t ResetMaps();
    api::status_t CopyBitmap(IBitmap* from, CSpBitmap** to, uint64_t bits);
    bool InPass() const;
    bool OnDisk() const;
    bool MapsClosed() const;
    api::status_t DeviceIo(uint32_t lcn, uint32_t count, uint8_t* buffer, bool write);
    api::status_t MoveClusters(uint32_t source, uint32_t destination, uint32_t count);
    api::status_t ClearTarget(uint32_t start, uint32_t count);
    api::status_t Relocate(uint32_t start, uint32_t count);
    api::status_t AllocateFree(uint32_t hint, uint32_t wanted, uint32_t* first, uint32_t* obtained, int32_t mode);
    api::status_t CopyClusters(uint32_t from, uint32_t to, uint32_t count, uint8_t* buffer);
    void ReportMove(uint32_t source, uint32_t destination, uint32_t count, uint32_t kind);
    uint32_t MovedClusters() const;
    void DumpMaps();
    void UseTargetBitmaps(bool on);
    api::status_t MapError(uint64_t line);

    // The on-disk side (defragfastdisk.cpp).
    api::status_t MarkDirtyForPass();
    api::status_t UpdateSystemAttribute(uint32_t number, uint32_t type, bool unnamed, const CRunList& runs);
    api::status_t AfterMftRecord();
    api::status_t FinishOnDisk();

    // Stop requests (defragfaststop.cpp).
    bool AskStop(bool inMemory, bool stopping);
    bool AskStopping();
    api::status_t TryStop(uint32_t index, bool* stopped);
    static api::status_t KeepRun(uint32_t vcn, uint32_t lcn, uint32_t length, void* context);
    api::status_t RestoreSpecialFiles();
    api::status_t TrialStop(uint32_t index, uint32_t remapped);
    bool SaveState();
    void RestoreState();
    void DropSavedState();

    api::IDeviceRWBlock* m_realDevice = nullptr;
    CMappedRWBlock<unsigned int> m_mapped;
    CRunList m_direct;  // logical start -> physical start (SPARSE_LCN: not moved)
    CRunList m_inverse; // physical start -> logical start (SPARSE_LCN: own data)
    CSpBitmap* m_targetClusters = nullptr;
    CSpBitmap* m_targetRecords = nullptr;
    IBitmap* m_volumeClusters = nullptr; // the volume's own bitmaps while a pass runs
    IBitmap* m_volumeRecords = nullptr;
    uint64_t m_passState = 0;
    bool m_mftPlaced = false;
    bool m_printNames = false;
    bool m_stopFlag = false;
    bool m_unpredictable = false;
    uint32_t m_specialClusters = 0;
    uint32_t m_usedClusters = 0;
    uint32_t m_onDiskWork = 0;
    uint32_t m_packedEnd = 0;
    uint32_t m_specialRecord[DEFRAG_SPECIAL_COUNT] = {};
    CRunList m_specialOld[DEFRAG_SPECIAL_COUNT];
    CRunList m_specialNew[DEFRAG_SPECIAL_COUNT];
    // 0 not placed yet; laid at the cursor (clusters marked at the end of the
    // pass); kept by a stop (clusters marked at once).
    uint8_t m_specialPlaced[DEFRAG_SPECIAL_COUNT] = {};
    uint8_t* m_bufferB = nullptr;
    uint32_t m_extraRecords = 0;
    uint32_t m_extraMax = 0;
    CRunList m_work; // the new runs of the attribute being placed
    uint32_t* m_order = nullptr;
    uint32_t m_orderCount = 0;
    bool m_cursorAlloc = false;
    uint32_t m_cursorNext = 0;
    // The state a trial stop rolls back to.
    CRunList m_savedDirect;
    CSpBitmap* m_savedClusters = nullptr;
    CSpBitmap* m_savedRecords = nullptr;
    uint32_t m_savedExtra = 0, m_savedExtraMax = 0, m_savedHint = 0;
    uint32_t m_savedRecordCount = 0, m_savedRecordsInUse = 0;
    CRunList m_savedSpecialNew[DEFRAG_SPECIAL_COUNT];
    uint8_t m_savedSpecialPlaced[DEFRAG_SPECIAL_COUNT] = {};
    uint64_t m_reads = 0, m_writes = 0, m_readBytes = 0, m_writeBytes = 0;
};

// The entry with a log of its own (the front-end entry passes none).
api::status_t DefragNtfsFastLogged(api::IMemoryManager* mm, api::IDeviceRWBlock* device, api::IStringManager* sm,
                                   api::ITime* time, api::IMessage* sink, const DefragOptions* options,
                                   void* report, uint64_t reportLength, uint64_t* written, api::ILog* log);

} // namespace VORN

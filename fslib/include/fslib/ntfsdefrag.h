// NTFS defragmentation: the caller's options, the report (statistics and the
// list of the most fragmented files), the file order, and the analysis of a
// volume that every NTFS defragmenter shares (CNtfsDefragBase). The safe
// defragmenter (CNtfsDfrg) plans a place for every stretch of every file and
// moves the stretches one at a time, each move complete on disk before the
// next.
#pragma once
#include <cstddef>
#include <cstdint>
#include "api/message.h"
#include "fslib/defrag.h"
#include "fslib/namelist.h"
#include "fslib/ntfs.h"
#include "fslib/rangelist.h"

namespace VORN {

class CAttribute;
class CFileRecord;
class CMftRecord;

// One base record that owns clusters, as the file order sees it.
struct DefragElement {
    uint32_t record;
    uint32_t clusters;
    uint32_t position;  // place in the file order
    uint32_t accessKey; // seconds since 2000 of the last access, bit 31 directory
};

// Negative when a goes first: $Boot first (then $MFT when mftSecond), then
// the sort flags.
int32_t CompareDefragElements(const DefragElement& a, const DefragElement& b, uint64_t sortFlags, bool mftSecond);

// True for $BadClus:$Bad (record 8), whose runs map bad clusters, not data.
bool DefragIsBadMap(uint32_t record, const uint8_t* header);

struct DefragSpecialFile {
    uint32_t record;   // 0: none
    uint32_t clusters; // of its unnamed $DATA
    uint32_t firstLcn;
    uint32_t hint;     // where the restored file starts
};

// The start-up, analysis, report and questions both defragmenters share.
class CNtfsDefragBase : public CFileSystemNtfs {
public:
    CNtfsDefragBase(api::IMemoryManager* mm, api::IStringManager* sm, api::ITime* time, api::ILog* log);
    ~CNtfsDefragBase() override;

    // Mounts the device (no MFT zone), asks about bad clusters, allocates
    // the move buffer and closes the $Extend objects and the own journal.
    api::status_t StartUp(api::IDeviceRWBlock* device, api::IMessage* sink, const DefragOptions* options);
    // One analysis of the volume: statistics, report list, sort entries
    // (first analysis), special files; an inconsistent volume answers
    // ERR_INCONSISTENT before anything was written.
    api::status_t Analyze(bool final, uint32_t seconds);
    // The volume stays read-only from the start-up until this is called
    // (after the first analysis accepted it).
    void AllowWrites();
    // The safeboot question; ERR_USERBREAK when the run must stop.
    api::status_t AskSafeboot();

    const DefragStatistics& GetStatistics() const { return m_stats; }
    const DefragElement* GetElements(uint32_t* count) const {
        *count = m_elementCount;
        return m_elements;
    }
    const DefragSpecialFile* GetSpecialFiles() const { return m_special; }
    uint32_t GetSafebootCount() const { return m_safeboot; }
    uint32_t GetReportCount() const { return m_reportCount; }
    // Statistics, packed list and end marker into buffer (nothing below 160
    // bytes); the bytes written, or 0 when packing fails.
    uint64_t WriteReport(void* buffer, uint64_t length) const;

protected:
    // Called for every allocated run of the walk before its clusters are
    // marked; position counts the file's clusters over its attributes;
    // keepPlace marks VCN 0 of the unnamed $DATA of $MFT, $LogFile, $Bitmap
    // and $Boot.
    virtual api::status_t OnAnalysisRun(uint32_t record, uint32_t position, uint32_t lcn, uint32_t length,
                                        bool keepPlace) = 0;
    // Called at the start of each analysis.
    virtual void OnAnalysisBegin() {}
    // A notification; 0 when it is not sent.
    uint64_t Notify(uint64_t code, const void* argument);
    uint32_t ReportLimit() const;
    bool ClustersAreBad(uint32_t lcn, uint32_t length) const;
    api::status_t Fail(api::status_t st, uint64_t line) const;

    api::IMessage* m_sink = nullptr;
    const DefragOptions* m_options = nullptr;
    bool m_reportMoves = false;
    bool m_deviceReadOnly = false;
    DefragDeviceGate m_gate;
    uint8_t* m_moveBuffer = nullptr;
    uint32_t m_bufferClusters = 0;
    DefragSpecialFile m_special[DEFRAG_SPECIAL_COUNT] = {};
    DefragStatistics m_stats = {};
    CNameList* m_report = nullptr;
    uint32_t m_reportCount = 0;
    DefragElement* m_elements = nullptr;
    uint32_t m_elementCount = 0;
    uint32_t m_elementCapacity = 0;
    uint32_t m_safeboot = 0;
    uint32_t m_bootClusters = 0;
    CRangeList m_badRanges;

private:
    struct FileWalk;
    api::status_t AnalyzeRecord(uint32_t number, CFileRecord* file, IBitmap* clusters, IBitmap* records, bool final);
    api::status_t WalkAttribute(FileWalk* walk, CFileRecord* file, const uint8_t* header, uint32_t position,
                                bool fixedData, IBitmap* clusters);
    void ExamineFileName(uint32_t number, const uint8_t* value, uint32_t length);
    api::status_t OfferReport(const uint8_t* fileName, uint32_t fileNameLength, uint64_t bytes, uint32_t fragments);
    api::status_t AppendElement(uint32_t record, uint32_t clusters, uint32_t accessKey);
    api::status_t CompareClusterBitmaps(IBitmap* clusters);
    void FillStatistics(IBitmap* clusters, bool final, uint32_t seconds);
    void FreeReport();
};

// One run of a defragmenter object (T: the safe or the fast one) over the
// device, the report written into the caller's buffer.
template <class T>
api::status_t RunNtfsDefragmenter(api::IMemoryManager* mm, api::IDeviceRWBlock* device, api::IStringManager* sm,
                                  api::ITime* time, api::IMessage* sink, const DefragOptions* options, void* report,
                                  uint64_t reportLength, uint64_t* written, api::ILog* log) {
    if (!mm || !device || !sm || !time) return api::ERR_INVALIDARG;
    if (sink) (void)sink->IsBreak(1);
    T* defrag = CFileSystem::New<T>(mm, sm, time, log);
    if (!defrag) return api::ERR_NOMEMORY;
    api::status_t st = defrag->Init(device, sink, options);
    if (st == api::OK) st = defrag->Run();
    if (st == api::OK && report && reportLength >= sizeof(DefragStatistics)) {
        const uint64_t n = defrag->WriteReport(report, reportLength);
        if (written) *written = n;
    }
    defrag->Destroy();
    return st;
}

// The safe defragmenter.
class CNtfsDfrg : public CNtfsDefragBase {
public:
    CNtfsDfrg(api::IMemoryManager* mm, api::IStringManager* sm, api::ITime* time, api::ILog* log);
    ~CNtfsDfrg() override;
    void Destroy() override;

    using CNtfsDefragBase::Init; // the volume's own mount stays reachable
    api::status_t Init(api::IDeviceRWBlock* device, api::IMessage* sink, const DefragOptions* options);
    api::status_t Run();

    // Planning state, for the moves and the tests.
    struct Place {
        uint32_t lcn;
        uint32_t length;
    };
    struct Plan {
        uint32_t owner;    // record number (the owner's order position while planning)
        uint32_t position; // in the file's cluster sequence
        uint32_t target;   // first cluster planned, NOT_PLANNED while none
    };
    static constexpr uint32_t NOT_PLANNED = 0xFFFFFFFF;
    uint32_t GetExtentCount() const { return m_extentCount; }
    const Place* GetPlaces() const { return m_places; }
    const Plan* GetPlans() const { return m_plans; }
    uint32_t GetClustersToMove() const { return m_toMove; }
    // Analysis and planning only: the plan stays for inspection.
    api::status_t Prepare();

    // Moves count clusters of record from position to first, one run piece
    // at a time, each complete on disk before the next: data copied and
    // flushed, the record written and flushed, then the old clusters freed.
    // keepTarget 0: the moved stretch's target is its new place.
    api::status_t MoveExtent(uint32_t record, uint32_t position, uint32_t first, uint32_t count, uint32_t keepTarget);
    // Extent-table upkeep (the table sorted by current first cluster).
    api::status_t RemoveExtent(uint32_t first, uint32_t count);
    api::status_t InsertExtent(uint32_t first, uint32_t position, uint32_t count, uint32_t owner, uint32_t target);
    uint32_t GetPass() const { return m_pass; }

    // While moving, clusters come only from outside the planned places.
    api::status_t AllocateClusters(uint32_t hint, uint32_t wanted, uint32_t* first, uint32_t* obtained,
                                   int32_t mode) override;
    api::status_t GrowMft(uint32_t records) override;
    api::status_t ReadWrite(const uint64_t* offset, uint64_t length, void* buffer, uint32_t mode) override;

protected:
    api::status_t OnAnalysisRun(uint32_t record, uint32_t position, uint32_t lcn, uint32_t length,
                                bool keepPlace) override;
    void OnAnalysisBegin() override { m_extentCount = 0; }

private:
    // State bits.
    static constexpr uint64_t kWritingMove = 0x1;     // a moved record is written; frees are watched
    static constexpr uint64_t kOutsidePlan = 0x80000000; // allocate outside planned places only

    api::status_t MovePasses();
    // One pass over the table; *next: 0 = the pass ended, else the pass to go to.
    api::status_t MovePass(uint32_t* next);
    // Moves the occupant's part from at out of the way; *reached grows by the
    // clusters that reached their own targets.
    api::status_t Evacuate(uint32_t occupant, uint32_t at, bool* leave, uint32_t* next, uint64_t* reached);
    api::status_t MoveStopped();
    api::status_t CopyClusters(uint32_t record, uint32_t position, uint32_t from, uint32_t count, uint32_t to,
                               uint32_t keepTarget);
    api::status_t MovePiece(CFileRecord* file, CAttribute* attribute, uint32_t vcn, uint32_t position, uint32_t from,
                            uint32_t to, uint32_t count, uint32_t keepTarget);
    api::status_t FlushDevice();
    static void BitmapChanged(uint64_t first, uint64_t count, uint32_t kind, void* context);
    void OnBitmapChange(uint32_t first, uint32_t count, bool used);
    // Index of the entry whose place holds lcn, or m_extentCount.
    uint32_t FindPlace(uint32_t lcn) const;
    // Index of the first entry whose place starts after lcn.
    uint32_t UpperPlace(uint32_t lcn) const;
    api::status_t AllocateOutsidePlan(uint32_t hint, uint32_t wanted, uint32_t* first, uint32_t* obtained,
                                      int32_t mode);
    // Clusters behind the planned area for the record being written, with a
    // place planned for them in a gap.
    api::status_t ReserveForRecord(uint32_t wanted, uint64_t* start);
    // The clusters of the record's non-resident attributes, as the analysis
    // numbers their positions.
    uint64_t RecordClusters(CFileRecord* file, uint32_t record) const;
    api::status_t HandleSpecialFiles(bool restore, bool message);
    api::status_t TrimMft();
    // $MFT with extension records: record 0 built anew without the attribute
    // list when all of its attributes fit there, then the extension records
    // freed; otherwise nothing changes.
    api::status_t RebuildMftRecord();
    // The new record 0 into work; fits tells whether everything went in,
    // subrecords receives the extension records.
    api::status_t BuildMftRecord(CMftRecord* work, uint32_t* subrecords, uint32_t* subrecordCount, bool* fits);
    api::status_t FinishMoves();
    void Progress(uint64_t clusters);

    bool ReserveExtents(uint32_t count);
    api::status_t AppendExtent(uint32_t lcn, uint32_t length, uint32_t owner, uint32_t position, uint32_t target);
    void SortExtents(bool byPlace);
    bool Overlaps(uint32_t first, uint32_t count);
    api::status_t OrderOwners();
    api::status_t PlanFixed();
    api::status_t PlanGroups();
    api::status_t PlanGroup(uint32_t begin, uint32_t end);
    api::status_t SplitGroup(uint32_t begin, uint32_t end, const uint32_t* pieces, uint32_t pieceCount);
    // The gap for want clusters: the first holding all, else the largest.
    bool TakeGap(uint32_t want, uint32_t* first, uint32_t* length);

    CRangeList m_planned;
    Place* m_places = nullptr;
    Plan* m_plans = nullptr;
    uint32_t m_extentCount = 0;
    uint32_t m_extentCapacity = 0;
    uint32_t m_usedClusters = 0;
    uint32_t m_plannedEnd = 0;
    uint32_t m_toMove = 0;
    uint64_t m_startTime = 0;
    uint64_t m_moveState = 0;
    CFileRecord* m_moveFile = nullptr; // the record written while kWritingMove is set
    uint32_t m_pass = 0;
    uint64_t m_walk = 0;
    uint64_t m_passMoved = 0;
    uint64_t m_mftBytesAtStart = 0;
    uint64_t m_mftBitmapBytesAtStart = 0;
    uint32_t m_restoreHint[DEFRAG_SPECIAL_COUNT] = {};
    uint64_t m_specialBytes[DEFRAG_SPECIAL_COUNT] = {}; // data size of an emptied file
    uint64_t m_reads = 0, m_writes = 0, m_bytesRead = 0, m_bytesWritten = 0;
};

// The entries with a log of their own (the front-end entries pass none).
api::status_t DefragNtfsSafeLogged(api::IMemoryManager* mm, api::IDeviceRWBlock* device, api::IStringManager* sm,
                                   api::ITime* time, api::IMessage* sink, const DefragOptions* options,
                                   void* report, uint64_t reportLength, uint64_t* written, api::ILog* log);

} // namespace VORN

// The FAT defragmenter: a FAT12/16/32 volume that nobody else has mounted is
// analysed (every file and directory and its runs), each object is given one
// contiguous place, packed from cluster 2 in walk order (the FAT32 root
// first), and runs are moved until every run lies at its place. Each move is
// whole on the medium before the next, in an order a cut at any write leaves
// without loss; paging files in the root are emptied before the moves and
// re-created at their places afterwards (their contents are not kept).
#pragma once
#include <cstdint>
#include "api/message.h"
#include "api/rwblock.h"
#include "api/strings.h"
#include "api/time.h"
#include "fslib/defrag.h"
#include "fslib/fat.h"
#include "fslib/namelist.h"
#include "fslib/rangelist.h"

namespace VORN {

class CFatDir;

// The entry of the defragmentation front end for type bits 4, 8 and 512.
// options (may be null) is a DefragOptions record; report receives the
// statistics and the list of the most fragmented objects (nothing below 160
// bytes), *written its byte count, statistics (may be null) the volume's
// 320-byte I/O statistics block after success.
api::status_t DefragFat(uint64_t typeBit, api::IMemoryManager* mm, api::IDeviceRWBlock* device,
                        api::IStringManager* sm, api::ITime* time, api::IMessage* sink, const DefragOptions* options,
                        void* report, uint64_t reportLength, uint64_t* written, void* statistics);

class FatDefragmenter {
public:
    // One object of the analysis (registration order).
    struct Object {
        uint64_t index;
        uint32_t clusters;
        uint32_t key; // DefragAccessKey, bit 31 directory
    };
    // One run of an object: where it lies, which clusters of the object it
    // holds and where they go.
    struct Fragment {
        uint32_t first;
        uint32_t length;
        uint32_t owner; // object index
        uint32_t vcn;
        uint32_t target; // NOT_PLANNED while none
    };
    static constexpr uint32_t NOT_PLANNED = 0xFFFFFFFF;

    explicit FatDefragmenter(api::IMemoryManager* mm);
    ~FatDefragmenter();
    FatDefragmenter(const FatDefragmenter&) = delete;
    FatDefragmenter& operator=(const FatDefragmenter&) = delete;

    // Mounts a volume of the type on the device (read-only until the first
    // analysis accepted it), asks about bad clusters, keeps the copy buffer.
    api::status_t Init(uint64_t typeBit, api::IStringManager* sm, api::ITime* time, api::IMessage* sink,
                       api::IDeviceRWBlock* device, const DefragOptions* options);
    // The whole run after Init.
    api::status_t Run();
    // The first analysis and the plan only; nothing is written.
    api::status_t Prepare();
    // Statistics and packed list into buffer (nothing below 160 bytes): the
    // bytes written.
    uint64_t WriteReport(void* buffer, uint64_t length) const;

    CFileSystemFat* Volume() const { return m_volume; }
    const DefragStatistics& GetStatistics() const { return m_stats; }
    const Fragment* GetFragments(uint32_t* count) const {
        *count = m_fragCount;
        return m_frags;
    }
    uint32_t GetClustersToMove() const { return m_toMove; }
    // Clusters the plan must leave alone (before Prepare): as bad clusters do.
    bool Occupy(uint32_t first, uint32_t count) { return m_occupied.Add(first, count); }
    // Analysis steps a test drives on its own.
    api::status_t AnalyzeForTest(bool final) { return Analyze(final, 0); }

private:
    struct PagingFile {
        CFSObject* file;
        uint32_t index; // object index, 0xFFFFFFFF before registration
        uint32_t clusters;
        uint32_t hint;
        uint64_t bytes; // its size, given back at re-creation
    };

    // --- analysis ---
    api::status_t Analyze(bool final, uint32_t seconds);
    // The first clusters of the directories on the walk's path, innermost first.
    struct PathLink {
        uint32_t cluster;
        const PathLink* up;
    };
    api::status_t AnalyzeTree(CFatDir* dir, uint32_t pathAt, const PathLink* path);
    api::status_t RegisterObject(CFSObject* object, bool directory, uint64_t accessTime);
    api::status_t CheckFat();
    api::status_t AppendPath(uint32_t at, const char* text, uint32_t* end);
    api::status_t ItemName(const FatObjectInfo* record);
    api::status_t OfferReport(uint64_t bytes, uint32_t fragments);
    void FillStatistics(bool final, uint32_t seconds);
    void ForgetAnalysis();

    // --- plan ---
    void SortObjects();
    api::status_t PlanPlacement();
    api::status_t PlanObject(uint32_t begin, uint32_t end);
    bool TakeGap(uint32_t wanted, uint32_t* start, uint32_t* length);

    // --- moves ---
    api::status_t MovePasses();
    // One pass; *restart: a new pass in m_mode begins at once.
    api::status_t MovePass(uint64_t* moved, bool* restart);
    // Moves the run of fragment i into its place as far as possible.
    api::status_t MoveIntoPlace(uint32_t i, uint64_t* moved, bool* restart, bool* stop);
    // Clears the place at p of fragment x (the blocker); *gaveUp: mode 2
    // leaves the run for this pass.
    api::status_t ClearBlocker(uint32_t x, uint32_t p, uint64_t* moved, bool* gaveUp, bool* restart, bool* stop);
    api::status_t LookForFreeSpace(uint32_t wanted, bool whole, bool silent, uint32_t* start, uint32_t* length);
    api::status_t MoveObjectRun(uint32_t owner, uint32_t vcn, uint32_t destination, uint32_t count, uint32_t keep);
    static api::status_t OnRunMoved(void* context, uint32_t vcn, uint32_t source, uint32_t destination,
                                    uint32_t count, void* data);
    api::status_t RemoveFragment(uint32_t first, uint32_t count);
    api::status_t InsertFragment(const Fragment& fragment);
    bool GrowFragments();
    // Index of the fragment holding cluster c, or m_fragCount.
    uint32_t FindFragment(uint32_t c) const;
    // Index of the first fragment starting at or after c.
    uint32_t LowerFragment(uint32_t c) const;
    api::status_t HandlePagingFiles(bool restore);
    api::status_t SetVolumeClean(bool clean);
    void Progress(uint64_t amount);
    bool BreakRequested();

    api::IMemoryManager* m_mm;
    api::IStringManager* m_sm = nullptr;
    api::ITime* m_time = nullptr;
    api::IMessage* m_sink = nullptr;
    const DefragOptions* m_options = nullptr;
    CFileSystemFat* m_volume = nullptr;
    DefragDeviceGate m_gate;
    bool m_deviceReadOnly = false;
    bool m_reportMoves = false;
    bool m_foundDirty = false;
    bool m_markedDirty = false;
    uint32_t m_badClusters = 0;
    uint32_t m_badRanges = 0;
    uint32_t m_endMarks = 0;
    uint32_t m_mode = 0;
    uint32_t m_usedClusters = 0;
    uint32_t m_plannedEnd = 0;
    uint32_t m_toMove = 0;
    uint32_t m_reserved = 0;
    uint32_t m_bad = 0;
    PagingFile m_paging[DEFRAG_SPECIAL_COUNT] = {};
    CRangeList m_occupied;
    CSpBitmap* m_walk = nullptr; // clusters the analysis met
    char* m_path = nullptr;
    uint32_t m_pathSize = 0;
    char m_name[257] = {};
    FatObjectInfo m_record = {};
    DefragStatistics m_stats = {};
    CNameList* m_report = nullptr;
    uint32_t m_reportCount = 0;
    Object* m_objects = nullptr;
    CFSObject** m_table = nullptr;
    uint32_t m_objectCount = 0;
    Fragment* m_frags = nullptr;
    uint32_t m_fragCount = 0;
    uint32_t m_fragCapacity = 0;
    // The move in progress: the kept plan of its first cluster (0: its new place).
    uint32_t m_keepTarget = 0;
    uint32_t m_keepVcn = 0;
    uint64_t m_startTime = 0;
};

} // namespace VORN

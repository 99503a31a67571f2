// Block-wise copy of a volume to another device and the move of a volume
// inside its device, with a reader/writer pipeline of two buffers and a
// resume record for interrupted moves.
#pragma once
#include <atomic>
#include <cstdint>
#include <utility>
#include <vector>
#include "api/interface.h"
#include "api/log.h"
#include "api/memory.h"
#include "api/message.h"
#include "api/rwblock.h"
#include "api/strings.h"
#include "api/thread.h"
#include "api/time.h"
#include "ite/movesavearea.h"

namespace ite {

class UFileTree;

inline constexpr api::status_t ERR_NOTHINGSAVED = api::status_t(0xA0001030);

// Copy flags of CopyVolume.
inline constexpr uint64_t COPY_RAW = 0x1, COPY_NO_PERFTEST = 0x2, COPY_CHECK = 0x4, COPY_EXTEND = 0x8;

inline constexpr uint32_t COPY_MAX_EXTENTS = 64;
inline constexpr uint64_t COPY_BUFFER_BYTES = 0x2000000;
inline constexpr uint32_t MOVE_RECORD_BYTES = 40;

struct CopyBuffer {
    struct Extent {
        uint64_t first, count;
        uint8_t* address;
    };
    uint8_t* data = nullptr;
    uint64_t capacity = 0, freeSectors = 0;
    uint32_t limit = COPY_MAX_EXTENTS, count = 0;
    Extent extents[COPY_MAX_EXTENTS] = {};
    void Prepare(uint8_t* d, uint64_t sectors) {
        data = d;
        capacity = freeSectors = sectors;
        count = 0;
    }
    void Empty() {
        freeSectors = capacity;
        count = 0;
    }
};

// The 40-byte resume record at offset 0 of the save area.
struct MoveRecord {
    char magic[6];       // "MoveRI"
    uint16_t headerLength;
    int64_t position;
    int64_t shift;
    uint32_t fsType;
    uint32_t pending;
    uint32_t stepBytes;
    uint16_t readRatio;
    uint16_t writeRatio;
};
static_assert(sizeof(MoveRecord) == MOVE_RECORD_BYTES);

class CCopyMoveContext {
public:
    CCopyMoveContext(api::IMemoryManager* mm, api::IInterface* provider, api::ILog* log);
    ~CCopyMoveContext();
    CCopyMoveContext(const CCopyMoveContext&) = delete;
    CCopyMoveContext& operator=(const CCopyMoveContext&) = delete;

    api::status_t CopyVolume(api::IDeviceRWBlock* source, api::IDeviceRWBlock* dest, void* indexFile, uint64_t flags,
                             uint32_t encoding, const void* excludeList, api::IDeviceRWBlock* tmp);
    api::status_t MoveVolume(api::IDeviceRWBlock* device, int64_t shift, bool noScan);
    api::status_t MoveRI(api::IDeviceRWBlock* device);
    // Copies the clusters set in the scanned tree's bitmap (same sector
    // sizes, else ERR_INVALIDARG); a smaller destination must hold the file
    // system's minimal size.
    api::status_t CopyVolumeMetadata(UFileTree* tree, api::IDeviceRWBlock* source, api::IDeviceRWBlock* dest,
                                     bool extend, bool progress);

    // Out kind of the last CopyInternal: 1 extended, 2 shrunk, 0 neither.
    uint32_t GetOutKind() const { return m_outKind; }
    uint32_t GetReadRatio() const { return m_readRatio; }
    uint32_t GetWriteRatio() const { return m_writeRatio; }
    uint64_t GetClusterCount() const { return m_clusters; }
    // The services, for hosts and tests that have no registry entry for them.
    void SetSaveArea(api::IMoveSaveArea* area) { m_saveArea = area; }
    void SetThreadFactory(api::IThreadFactory* threads) { m_threads = threads; }

private:
    // Scanning.
    api::status_t ScanSourceVolume(api::IDeviceRWBlock* device, uint64_t flags, uint32_t encoding,
                                   const void* excludeList, uint64_t* minimalSize);
    void CloseSourceTree();
    api::status_t TakeGeometry(UFileTree* tree);
    bool IsUsed(uint64_t cluster) const;
    bool IsBad(uint64_t cluster) const;
    // Pipeline.
    api::status_t AllocBuffer();
    void BeginCopy();
    api::status_t QueueRead(uint64_t sector, uint64_t count);
    api::status_t ReadBuf(CopyBuffer* b);
    api::status_t WriteBuf(const CopyBuffer::Extent& e);
    api::status_t WriteQueued(CopyBuffer* b);
    api::status_t CreateThread();
    static void* WriteProc(void* self);
    void DeleteThread();
    // Loops.
    api::status_t CopyBySector(uint64_t first, uint64_t count, uint32_t progressFlags);
    api::status_t CopyByCluster(uint64_t first, uint64_t count, uint32_t progressFlags);
    // The sectors after the last whole cluster that the file system keeps.
    bool KeepsRest() const;
    std::pair<uint64_t, uint64_t> RestRange() const; // {first sector, count}
    // The part of the rest that lies in [from, to).
    api::status_t CopyRest(uint64_t from = 0, uint64_t to = ~0ull);
    // Whole clusters the destination holds after the reserved area.
    uint64_t DestClusters() const;
    bool ClustersFit() const;
    uint64_t CountFreeClusters(uint64_t cluster) const;
    api::status_t PerfTest(api::IDeviceRWBlock* source, api::IDeviceRWBlock* dest);
    bool ConfirmBreak();
    api::status_t CopyInternal(uint64_t minimalBytes, bool extend, bool progress);
    api::status_t Shrink(uint64_t tmpUnused);
    // Resume record.
    api::status_t StartSaving(int64_t position);
    api::status_t UpdateResumeRecord(int64_t position, uint32_t pending);
    api::status_t WriteRecord();
    // finished: the move is complete and the area may drop the record.
    void StopSaving(bool finished = true);
    api::status_t SetDevices(api::IDeviceRWBlock* source, api::IDeviceRWBlock* dest);
    uint64_t Now() const { return m_time ? m_time->GetTime() : 0; }

    api::IMemoryManager* m_mm;
    api::IInterface* m_provider;
    api::ILog* m_log;
    api::IStringManager* m_sm = nullptr;
    api::ITime* m_time = nullptr;
    api::IMessage* m_msg = nullptr;
    api::IThreadFactory* m_threads = nullptr;
    api::IMoveSaveArea* m_saveArea = nullptr;
    void* m_dedupStore = nullptr;
    void* m_profiler = nullptr;

    uint64_t m_fsType = 0;
    UFileTree* m_tree = nullptr;
    api::IDeviceRWBlock* m_source = nullptr;
    api::IDeviceRWBlock* m_dest = nullptr;
    api::IDeviceRWBlock* m_tmp = nullptr;
    uint32_t m_sourceSectorSize = 0, m_destSectorSize = 0;
    uint64_t m_sourceSectors = 0, m_destSectors = 0;

    uint64_t m_clusters = 0, m_clusterSize = 0;
    uint32_t m_sectorsPerCluster = 0;
    uint64_t m_cluster0Sector = 0, m_tailSectors = 0;
    std::vector<uint8_t> m_used;             // cluster bitmap, set bit = used
    std::vector<std::pair<uint64_t, uint64_t>> m_bad; // bad clusters {first, length}

    int64_t m_shift = 0;
    uint64_t m_shiftBytes = 0;
    bool m_fromEnd = false;
    bool m_fastMove = false;

    uint8_t* m_buffer = nullptr;
    uint32_t m_bufferBytes = 0, m_stepBytes = 0;
    CopyBuffer* m_cur = nullptr;
    CopyBuffer m_main, m_second;
    uint32_t m_readRatio = 0xFFFFFFFF, m_writeRatio = 0xFFFFFFFF;

    uint8_t* m_record = nullptr;
    uint32_t m_recordBytes = 0, m_chunkSectors = 0;
    bool m_saving = false;
    int64_t m_position = -1;
    uint32_t m_pending = 0;

    api::IChildThread* m_thread = nullptr;
    api::IEvent* m_ready = nullptr;
    api::IEvent* m_handOver = nullptr;
    std::atomic<uint32_t> m_threadState{0};
    uint8_t* m_secondBuffer = nullptr;
    CopyBuffer* m_handed = nullptr;
    std::atomic<uint32_t> m_writerError{0};
    uint32_t m_outKind = 0;
};

// The engine command: copies the volume of source onto dest (see CopyVolume).
api::status_t ITE_CopyFs(api::IInterface* provider, api::IDeviceRWBlock* source, api::IDeviceRWBlock* dest,
                         void* handedThrough, uint64_t flags, uint8_t encoding, const void* text, void* tmp);

} // namespace ite

// The log manager every mounted ReFS v3 volume owns: it opens (or creates)
// the redo log area, replays a log that is not clean, restarts the log and
// answers the tables' LSN and reservation questions.
#pragma once
#include <cstdint>
#include "api/status.h"
#include "api/time.h"
#include "fslib/refslog.h"
#include "fslib/refsrangetable.h"

namespace VORN {

class CmsTable;
class CmsBPlusTable;
class CmsTrCtx;
class CmsStreamVolume;

// What the log manager and its replay use of the volume.
class CRefsLogHost {
public:
    virtual ~CRefsLogHost() = default;
    virtual CmsVolumeIo* Io() = 0;
    virtual api::ITime* Time() = 0;
    virtual bool MountedReadOnly() = 0;
    void SetStateFlags(uint32_t flags) { Io()->state |= flags; }
    void ClearStateFlags(uint32_t flags) { Io()->state &= ~flags; }
    bool RefusesWrites() { return RefsLogRefusesWrites(Io()); }
    virtual void SetCheckpointLsn(uint64_t lsn) = 0;
    virtual api::status_t RequestCheckpoint(uint32_t flags) = 0;

    // For the replay: the checkpoint's allocation generation, the volume's
    // object-id pair, its log range table and container translation.
    virtual uint64_t CheckpointAllocationGeneration() = 0;
    virtual uint64_t* ObjectIdPair() = 0;
    virtual CmsRangeTable* LogRanges() = 0;
    // The container record of a virtual cluster: *out starts at the
    // cluster's physical place and runs to the record's end; *flags are the
    // record's. False when there is none.
    virtual bool ContainerRange(uint64_t /*vcn*/, RefsRange* /*out*/, uint32_t* /*flags*/) { return false; }
    // The LSN of an object's row in the object table (0 for a short row);
    // *found false when the object has none.
    virtual api::status_t ObjectLsn(CmsTrCtx* tr, uint64_t first, uint64_t second, bool* found, uint64_t* lsn) = 0;
    // Opens (or, with create, creates) a top-level table or a table inside
    // parent, named by key (the bytes from 12 on of a path key). The caller
    // releases the table with ReleaseTable. *bplus: the same table when it
    // is a B+ table, else null.
    virtual api::status_t OpenTopTable(CmsTrCtx* tr, uint32_t schemaId, uint64_t objectId, bool create,
                                       CmsTable** out, CmsBPlusTable** bplus) = 0;
    // Whether a path's first key may name that table (made when create):
    // asked of every redone path before any group is applied, so a table the
    // host will not open or make refuses the log with nothing changed.
    virtual api::status_t CheckTopTable(uint32_t /*schemaId*/, uint64_t /*objectId*/, bool /*create*/) {
        return api::OK;
    }
    // False when the host's tables keep root attributes in memory only: a
    // redone change of them would be gone at the next mount, so a log
    // holding one is not replayed.
    virtual bool StoresRootAttributes() { return true; }
    // False when a table kept in a row of its parent never has its external
    // root data written into that row: a log replacing it is not replayed.
    virtual bool StoresExternalRootData() { return true; }
    virtual api::status_t OpenChildTable(CmsTrCtx* tr, CmsTable* parent, uint32_t schemaId, const uint8_t* key,
                                         uint32_t length, bool create, CmsTable** out, CmsBPlusTable** bplus) = 0;
    // The stream services a data stream the replay binds to an extent table
    // works through (the table's schema has flag 4); null when the volume
    // binds none, and a log changing a stream is then not replayed.
    virtual CmsStreamVolume* StreamVolume() { return nullptr; }
    virtual bool IsCachedTable(CmsTable* table) = 0;
    // A table the volume keeps open for its own use (one a checkpoint root
    // names), handed to the replay: a refused replay takes its changes back
    // through the transaction but leaves its nodes to the volume.
    virtual bool KeepsTable(CmsTable* /*table*/) { return false; }
    // Called once the redo pass is through, before the log restarts and the
    // checkpoint is requested: what the volume read from its own tables at
    // mount (allocator headers, container root) is read again.
    virtual api::status_t TablesReplayed(CmsTrCtx* /*tr*/) { return api::OK; }
    // Called on a refused replay once its work is rolled back (and the log
    // kept): what TablesReplayed read is read again from the tables.
    virtual void TablesTakenBack(CmsTrCtx* /*tr*/) {}
    // Takes a table the replay opened out of the volume's table cache, so
    // that nothing the replay changed in memory outlives it.
    virtual void DropCachedTable(CmsTable* /*table*/) {}
    // Flush mode 1 writes a replayed top-level table.
    virtual api::status_t FlushTable(CmsTrCtx* tr, CmsTable* table, uint32_t mode) = 0;
    // What the host changes in memory for the replay (a table created, its
    // object row, a flush's new places) goes through tr with undo records:
    // a refused replay ends tr and must find everything as before it.
    virtual void ReleaseTable(CmsTrCtx* tr, CmsTable* table) = 0;
};

struct RefsLogRecordBuffer {
    void* data[2];
    uint32_t reserved;
};

// What the last replay found and did.
struct RefsReplayCounts {
    uint64_t complete = 0, redone = 0, skipped = 0;
    api::status_t status = api::OK;   // the first failure, REFS_NOT_SUPPORTED for an operation not applied
    bool refused = false;             // the log was kept and the volume made read-only
};

struct RefsReplayContext;

class CLogRefs {
public:
    explicit CLogRefs(CRefsLogHost* volume);
    ~CLogRefs() { CloseArea(); }
    CLogRefs(const CLogRefs&) = delete;
    CLogRefs& operator=(const CLogRefs&) = delete;

    // mount: an existing volume is mounted (else a new log is made). Cluster
    // numbers are the logfile information row's.
    api::status_t Open(CmsTrCtx* tr, bool mount, uint64_t firstCluster, uint64_t clusters, uint64_t copy0Cluster,
                       uint64_t copy1Cluster, uint64_t checkpointLsn);
    api::status_t Reserve(uint32_t bytes, uint32_t* reserved);
    void FreeRecordBuffer(RefsLogRecordBuffer* buffer);
    uint64_t GetNextLsn() const;
    uint64_t GetOldestLsn() const;
    void CloseArea();

    CLogAreaRefs* Area() const { return m_area; }
    bool Active() const { return m_flags & kActive; }
    uint32_t ReservedBytes() const { return m_reserved; }
    // The replay of the last writable open (all zero when it ran none).
    const RefsReplayCounts& LastReplay() const { return m_counts; }

private:
    static constexpr uint32_t kActive = 0x4;
    friend struct RefsReplayContext;
    api::status_t CreateFresh(uint64_t size, uint64_t first, uint64_t c0, uint64_t c1, uint64_t checkpointLsn);
    api::status_t Replay(CmsTrCtx* tr, uint64_t checkpointLsn);

    CRefsLogHost* m_volume;
    api::IMemoryManager* m_memMgr;
    CLogAreaRefs* m_area = nullptr;
    uint64_t m_lastLsn = 0;
    bool m_replaying = false;
    uint64_t m_replayLast = 0;   // the replay's last applied LSN
    uint32_t m_reserved = 0;
    uint32_t m_flags = 0;
    RefsReplayCounts m_counts;
};

} // namespace VORN

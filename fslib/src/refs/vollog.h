// The mounted v3 volume as its redo log manager sees it: the log opened (or
// replaced, or replayed) at mount, its checkpoint requests run through the
// volume's own flush, and the LSN the next checkpoint records.
#pragma once
#include <array>
#include <cstdint>
#include "fslib/refslogrefs.h"

namespace VORN {

class CFileSystemRefs;
class CmsAllocatorBase;

class CRefsVolumeLog final : public CRefsLogHost {
public:
    explicit CRefsVolumeLog(CFileSystemRefs* volume);
    ~CRefsVolumeLog() override;
    CRefsVolumeLog(const CRefsVolumeLog&) = delete;
    CRefsVolumeLog& operator=(const CRefsVolumeLog&) = delete;

    // Opens the log area the logfile information names. A refused replay,
    // or a log that may hold records but could not be opened, leaves the
    // volume refusing writes (Refused() true); failures of the volume
    // itself (memory) are answered.
    api::status_t Open();
    // Takes the memory Open needs of its own (not the log area's).
    api::status_t Prepare();
    bool Refused() const { return m_refused; }
    CLogRefs* Manager() { return m_log; }
    // Nonzero: the LSN from which a replay would start after the next
    // checkpoint.
    uint64_t OldestLsn() const { return m_log ? m_log->GetOldestLsn() : 0; }

    CmsVolumeIo* Io() override;
    api::ITime* Time() override;
    bool MountedReadOnly() override;
    void SetCheckpointLsn(uint64_t lsn) override;
    api::status_t RequestCheckpoint(uint32_t flags) override;
    uint64_t CheckpointAllocationGeneration() override;
    uint64_t* ObjectIdPair() override { return m_pair; }
    CmsRangeTable* LogRanges() override { return m_ranges; }
    api::status_t ObjectLsn(CmsTrCtx* tr, uint64_t first, uint64_t second, bool* found, uint64_t* lsn) override;
    // A log path's first key names a table the object table registers
    // (opened, or made with its row, among the tables the volume writes
    // back before every checkpoint); a further key names a table whose root
    // lives in a row of its parent. A table the volume does not have
    // answers REFS_NOT_FOUND, which refuses the replay. Only the volume
    // information (opened, never made), the root directory and directory
    // ids are opened so. The tables the checkpoint names are the volume's
    // open ones, by the id their nodes carry and their schema, never made;
    // other low ids, and the allocators' region table ids, name no table
    // of this volume (REFS_NOT_SUPPORTED).
    api::status_t CheckTopTable(uint32_t schemaId, uint64_t objectId, bool create) override;
    // Root attributes are not written back by this volume's tables.
    bool StoresRootAttributes() override { return false; }
    // Nor the external root data of the tables kept in rows (a table whose
    // root the checkpoint or an object row records holds none: a change of
    // it records only its undo).
    bool StoresExternalRootData() override { return false; }
    api::status_t OpenTopTable(CmsTrCtx* tr, uint32_t schemaId, uint64_t objectId, bool create, CmsTable** out,
                               CmsBPlusTable** bplus) override;
    api::status_t OpenChildTable(CmsTrCtx* tr, CmsTable* parent, uint32_t schemaId, const uint8_t* key,
                                 uint32_t length, bool create, CmsTable** out, CmsBPlusTable** bplus) override;
    // The volume's data clusters (made here when the mount has not made
    // them yet): a replayed stream change frees and switches runs of them.
    CmsStreamVolume* StreamVolume() override;
    bool IsCachedTable(CmsTable*) override { return false; }
    // The checkpoint-root tables the replay works on are the volume's own.
    bool KeepsTable(CmsTable* table) override;
    // The global and third allocators' headers and the container rows'
    // root read again when the replay worked on their tables: after the
    // redo, and after a refused replay's rollback.
    api::status_t TablesReplayed(CmsTrCtx* tr) override;
    void TablesTakenBack(CmsTrCtx* tr) override;
    // The replayed tables reach the disk with the volume's flush, which the
    // replay's checkpoint request runs: nothing to write on their own.
    api::status_t FlushTable(CmsTrCtx*, CmsTable*, uint32_t) override { return api::OK; }
    void ReleaseTable(CmsTrCtx* tr, CmsTable* table) override;

private:
    struct Own {
        CmsTable* table = nullptr;
        CmsBPlusTable* bplus = nullptr;
        uint32_t reload = 0;          // what TablesReplayed reads again once it changed
        bool schemaMatches = false;   // the schema is the named table's
        bool named = false;           // the id names one of them (table null: the volume lacks it)
    };
    // One table a checkpoint root names: the object id its nodes carry and its schema.
    struct OwnRow {
        uint64_t id;
        uint32_t schema;
        CmsTable* table;
        CmsBPlusTable* bplus;
        uint32_t reload;
    };
    static constexpr uint32_t kOwnRows = 12;
    std::array<OwnRow, kOwnRows> OwnRows() const;
    Own OwnTable(uint32_t schemaId, uint64_t objectId) const;
    static bool AllocatorTableId(uint64_t objectId);
    api::status_t ReloadHeader(CmsTrCtx* tr, CmsAllocatorBase* allocator);
    api::status_t Reload(CmsTrCtx* tr);
    static constexpr uint32_t kGlobalReplayed = 1, kContainersReplayed = 2, kThirdReplayed = 4;
    uint32_t m_replayed = 0;
    CFileSystemRefs* m_volume;
    CLogRefs* m_log = nullptr;
    CmsRangeTable* m_ranges = nullptr;
    uint64_t m_pair[2] = {};
    bool m_refused = false;
};

} // namespace VORN

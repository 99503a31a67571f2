// Recovery of an NTFS $LogFile, the part that works on the log and its
// tables alone: the analysis pass from the checkpoint, which rebuilds the
// transaction, dirty page and open attribute tables from the records, and the
// choice of the LSN the redo pass starts at. Every table grows only within a
// limit the caller sets from the log size, so no record can make a table of
// any size it names.
#pragma once
#include <cstdint>
#include "api/log.h"
#include "api/status.h"
#include "fslib/ntfslog.h"
#include "fslib/ntfslogapply.h"

namespace VORN {

// The tables recovery keeps while it reads the log (restart tables, entries
// named by their byte offset).
struct NtfsRecoveryTables {
    NtfsLogBuffer transactions;   // 40-byte transaction entries
    NtfsLogBuffer dirtyPages;     // 32 bytes + 8 per LCN slot
    NtfsLogBuffer openAttributes; // 40-byte entries (converted from version 0)
    // Attribute names, as in a names dump: {entry offset, byte length, UTF-16
    // name, 0}, ended by an entry offset of 0. Names of opened attributes
    // are appended; the last name of an entry counts.
    NtfsLogBuffer names;
    uint32_t namesUsed = 0;            // bytes of names in use, before the end entry
    uint32_t openEntrySize = NTFS_OA_SIZE; // entry size in the records: 44 for version-0 logs
    uint32_t clustersPerPage = 1;      // LCN slots of a new dirty page entry
    uint8_t clusterShift = 12;
    uint32_t limit = 0;                // most bytes any table may grow to
    api::IMemoryManager* mm = nullptr;
};

// Loads the tables the NTFS restart area (area, at least 64 bytes) names:
// transactions, dirty pages (version-0 entries converted, and entries of the
// same page merged when a log page is smaller than a cluster), attribute
// names and open attributes (version-0 entries converted), each dump checked
// before it is copied. Sets the open attribute entry size from the area's
// version. ERR_INCONSISTENT for a dump that fails its check.
api::status_t NtfsLoadDumps(CNtfsLogFile* log, const uint8_t* area, NtfsRecoveryTables* tables, bool pageBelowCluster);

// Takes one record of the analysis walk into the tables. header: the log
// record header, data: its client data (length bytes). ERR_INCONSISTENT for a
// record that fails its check or would grow a table past the limit,
// ERR_NOMEMORY without memory.
api::status_t NtfsAnalyseRecord(NtfsRecoveryTables* tables, const uint8_t* header, const uint8_t* data,
                                uint32_t length, api::ILog* log);

// The analysis pass: every record from the checkpoint to the end of the log
// (read by log) into the tables; redoLsn is the LSN the redo pass starts at.
api::status_t NtfsAnalysisPass(CNtfsLogFile* log, uint64_t checkpoint, NtfsRecoveryTables* tables,
                               uint64_t* redoLsn);

// first lowered to the smallest non-zero oldest LSN of the dirty pages and
// first LSN of the transactions in use.
uint64_t NtfsRedoLsn(const NtfsRecoveryTables& tables, uint64_t first);

// The open attribute entry in use of the record (the low 32 bits of the file
// reference, the upper 16 bits of the 48-bit number 0), type and name; 0 when
// there is none.
uint32_t NtfsFindOpenAttribute(const NtfsRecoveryTables& tables, uint32_t record, uint32_t type,
                               const uint16_t* name, uint32_t nameUnits);

// The name of an open attribute entry: null (units 0) when it has none.
const uint8_t* NtfsOpenAttributeName(const NtfsRecoveryTables& tables, uint32_t entry, uint32_t* units);

// The dirty page entry of the target attribute whose clusters hold vcn; 0
// when there is none.
uint32_t NtfsDirtyPageOf(const NtfsRecoveryTables& tables, uint32_t target, uint64_t vcn);

// One operation a redo or undo pass hands to its caller, which finds the
// target through the open attribute entry, reads the MFT record or page,
// applies the action (NtfsApplyToFileRecord, NtfsApplyToPage) and writes it.
// The caller answers ERR_INCONSISTENT when the entry has no attribute, and
// sets its own set-dirty flag for targets that do not validate.
struct NtfsLogStep {
    const uint8_t* header = nullptr; // the log record header
    NtfsLogAction action;            // redo: the data cut to the clusters still dirty
    uint32_t target = 0;             // open attribute entry offset
};
using NtfsLogApplyFn = api::status_t (*)(void* context, const NtfsLogStep& step);

// The redo pass from redoLsn: every change a dirty page may miss is handed to
// apply, in log order. A failing read or apply fails the pass; a record whose
// redo data is not all there sets setDirty and is passed over. actions
// counts the operations handed over.
api::status_t NtfsRedoPass(CNtfsLogFile* log, const NtfsRecoveryTables& tables, uint64_t redoLsn, NtfsLogApplyFn apply,
                           void* context, uint32_t* actions, bool* setDirty);

// The undo pass: every transaction still active is rolled back along its
// undo chain (undo data, no LSN), then every transaction entry is freed. Any
// failure, of a read or of an undo, fails the pass.
api::status_t NtfsUndoPass(CNtfsLogFile* log, NtfsRecoveryTables* tables, NtfsLogApplyFn apply, void* context,
                           uint32_t* actions, bool* setDirty);

} // namespace VORN

namespace VORN {

// What recovery needs of the volume it runs on: the time for a fresh log's
// open count, the redo and undo of one operation on the volume, and the
// $MFT mirror brought up to date once the replay is done.
class INtfsLogHost {
public:
    // The low 32 bits of the current time (0 without a time service).
    virtual uint32_t OpenLogCount() = 0;
    // Called once before the redo pass, with the tables the analysis built.
    virtual api::status_t Prepare(NtfsRecoveryTables* tables) = 0;
    // One redo (redo true) or undo operation; ERR_* fails the recovery,
    // a target that does not validate sets *setDirty.
    virtual api::status_t Apply(const NtfsLogStep& step, bool redo, bool* setDirty) = 0;
    // Copies the first $MFT records into $MFTMirr when a replay changed them.
    virtual api::status_t UpdateMirror() = 0;

protected:
    ~INtfsLogHost() = default;
};

// What one recovery found and did.
struct NtfsRecoverResult {
    bool empty = true;         // the log holds no work (or none that is known)
    bool replayed = false;     // redo and undo ran
    bool pending = false;      // a replay started and its clean restart pages are not written
    bool setDirty = false;     // the volume must be checked
    uint32_t version = 0;      // minor | major << 16 of a dirty log
    uint32_t actions = 0;      // operations applied
};

// Recovery of the log behind log (its io and read-only flag set at
// construction): finds and checks the restart pages, lays out a clean,
// checked or never initialised log afresh in memory (filling it with 0xFF
// from its fill start only when its size changed), and replays a log with
// work on a writable volume: analysis from the checkpoint, redo, undo of
// the transactions still active, the mirror, two clean restart pages. A
// read-only volume is never written. A failure at any point writes no clean
// restart pages, so the log keeps the unfinished changes.
api::status_t NtfsRecoverLog(CNtfsLogFile* log, INtfsLogHost* host, uint8_t clusterShift, NtfsRecoverResult* out);

} // namespace VORN

// Redo and undo of one NTFS $LogFile record on its target: an MFT record
// buffer, or the bytes of an attribute page (an index block of an
// $INDEX_ALLOCATION, a bitmap page, raw attribute bytes). The operations work
// on buffers the caller reads and writes, so recovery can apply them to
// records and blocks read through a volume, and tests and fuzzers to plain
// bytes. A target that does not have the shape the record expects is left
// alone and reported, so the volume is checked instead of the mount failing;
// nothing is ever written outside the buffer.
#pragma once
#include <cstdint>
#include "api/log.h"

namespace VORN {

inline constexpr uint32_t NTFS_HOLE = 0x454C4F48; // "HOLE": a page never written
inline constexpr uint32_t NTFS_INDX = 0x58444E49; // "INDX"

// What applying one operation did.
enum class NtfsApplyResult : uint8_t {
    Changed, // the target was changed (the caller writes it back)
    Skipped, // nothing to do: a newer or never written target, an operation with no page effect
    Invalid, // the target did not validate: unchanged, the volume must be checked
};

// One half of a log record, ready to apply.
struct NtfsLogAction {
    const uint8_t* record = nullptr; // the NTFS log record (a record's client data)
    uint32_t recordLength = 0;       // its client data length
    uint16_t op = 0;                 // the redo or undo operation
    const uint8_t* data = nullptr;   // the operation's data, inside the record
    uint32_t length = 0;             // its length (a redo may be shortened)
    uint64_t lsn = 0;                // the record's LSN on redo, 0 on undo
};

// The redo or undo half of a checked log record. False for a record too
// short for its header, or whose data of this half runs past the record's
// end: Windows writes such records (the lengths stand, the bytes are not
// there), and a change without its bytes cannot be made, so the caller
// treats the target as not validating.
bool NtfsLogActionOf(const uint8_t* record, uint32_t recordLength, bool redo, uint64_t lsn, NtfsLogAction* out);

// The operations on MFT records, and those on attribute pages.
bool NtfsLogOpOnFileRecord(uint32_t op);
bool NtfsLogOpOnPage(uint32_t op);

// An operation with no effect on this kind of target: logged and skipped.
NtfsApplyResult NtfsLogUnknownOp(const NtfsLogAction& action, api::ILog* log);

// The volume geometry the operations need.
struct NtfsLogGeometry {
    uint32_t recordSize = 1024; // MFT record size
    uint8_t clusterShift = 12;
    uint32_t totalClusters = 0; // mapping pairs must stay inside; 0: not checked
};

// Byte offset of the record's target inside its attribute: the target VCN's
// clusters plus the block offset in 512-byte units.
uint64_t NtfsLogTargetOffset(const uint8_t* record, uint8_t clusterShift);

// What the open attribute object of a changed attribute must take over from
// its header: nothing, the resident value and length (re-initialise), the
// highest VCN, or the sizes.
enum class NtfsHeaderChange : uint8_t { None, Reinit, HighestVcn, Sizes };
struct NtfsApplyEffect {
    NtfsHeaderChange change = NtfsHeaderChange::None;
    uint32_t headerAt = 0; // record offset of that attribute
};

// Applies an MFT record operation to record (recordSize bytes, without its
// update sequence protection). On redo the record's LSN becomes the action's.
// Operations other than the two that lay out or free a record first check the
// whole record; the creation and deallocation apply to any buffer.
NtfsApplyResult NtfsApplyToFileRecord(uint8_t* record, const NtfsLogAction& action, const NtfsLogGeometry& geometry,
                                      api::ILog* log, NtfsApplyEffect* effect);

// Bytes to read at the target offset for a page operation: the data length
// for raw updates, at least the index buffer size for an $INDEX_ALLOCATION,
// else the clusters the record names from its block on; then the record
// offset added, rounded up to 512 for an $INDEX_ALLOCATION.
uint32_t NtfsLogPageLength(const NtfsLogAction& action, uint32_t attributeType, uint32_t indexBufferBytes,
                           uint8_t clusterShift);

// The target attribute of a page operation, for the log lines.
struct NtfsLogPageTarget {
    uint32_t attributeType = 0;
    uint32_t fileRecord = 0; // record number of the attribute's file record, 0 when it has none
};

// Applies a page operation to the bytes read at the target offset (length
// bytes, as on disk: the update sequence protection of an $INDEX_ALLOCATION
// block is undone before and applied again after a change).
NtfsApplyResult NtfsApplyToPage(uint8_t* buffer, uint32_t length, const NtfsLogAction& action,
                                const NtfsLogPageTarget& target, const NtfsLogGeometry& geometry, api::ILog* log);

// --- log lines ---

// A UTF-16 name as printable text for a log line ('?' for other units).
const char* NtfsLogNameText(const uint8_t* name, uint32_t units, char* buffer, uint32_t size);
// prefix, followed by the quoted file name of a directory entry (of
// available bytes) that carries one.
void NtfsLogEntryLine(api::ILog* log, const char* prefix, const uint8_t* entry, uint32_t available);

// --- the shape checks the operations make before a change ---

// A whole MFT record: header, every attribute up to the end mark.
bool NtfsLogCheckFileRecord(const uint8_t* record, const NtfsLogGeometry& geometry, api::ILog* log);
// An index header (of an index root value or an index block) with size bytes
// from the header on: sizes, entries that end inside and share the node flag,
// and a last entry.
bool NtfsLogCheckIndexHeader(const uint8_t* header, uint32_t size);

} // namespace VORN

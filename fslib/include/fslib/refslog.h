// The ReFS v3 metadata redo log: its on-disk record and control-record
// layout, the log area object that opens, creates, reads and restarts it, and
// the checksum its records carry. The system writes only control pages; data
// records are read by the replay (refslogreplay.h).
#pragma once
#include <cstdint>
#include "api/status.h"
#include "api/time.h"
#include "fslib/refsnodeio.h"

namespace VORN {

inline constexpr uint32_t REFS_LOG_PAGE = 4096;
inline constexpr uint32_t REFS_LOG_SIGNATURE = 0x676F4C4D;   // "MLog"
inline constexpr uint32_t REFS_LOG_CONTROL_SIZE = 3656;
inline constexpr uint32_t REFS_LOG_ENTRY = 120;             // entry header within a record
inline constexpr uint32_t REFS_LOG_DATA = 56;               // data within the entry
inline constexpr uint32_t REFS_LOG_CHECKSUM_AT = REFS_LOG_ENTRY + 8;
inline constexpr uint32_t REFS_LOG_ENTRY_CONTROL = 1;
inline constexpr uint32_t REFS_LOG_ENTRY_DATA = 2;
inline constexpr uint64_t REFS_LOG_INVALID_LSN = ~uint64_t{0};
inline constexpr uint8_t REFS_LOG_CHECKSUMS = 1;            // control flags
inline constexpr uint8_t REFS_LOG_CLEAN = 2;
inline constexpr uint32_t REFS_LOG_WANT_CHECKSUMS = 1;      // open flags
inline constexpr uint32_t REFS_LOG_FORBID_WRITES = 0x10;
inline constexpr uint32_t REFS_LOG_READ_BUFFER = 16u << 20;

// Volume state flags the log reads and sets.
inline constexpr uint32_t REFS_VOLUME_REFUSES_WRITES = 0x10000000;
// Checkpoint requests of the log: two checkpoints after the log moved, and
// the clean-up's on a volume that refuses writes.
inline constexpr uint32_t REFS_CHECKPOINT_AFTER_LOG = 0x11;
inline constexpr uint32_t REFS_CHECKPOINT_CLEANUP_READONLY = 0x13;
// A failed volume, or one set to refuse writes, takes no log writes.
inline bool RefsLogRefusesWrites(const CmsVolumeIo* v) { return v->failed || (v->state & REFS_VOLUME_REFUSES_WRITES); }
inline constexpr uint32_t REFS_VOLUME_MOUNTING = 0x40000000;

inline constexpr api::status_t REFS_LOG_RECORD_INVALID = api::status_t(0xC03D0202);
inline constexpr api::status_t REFS_LOG_RECORD_LONGER = api::status_t(0xC03D0201);
inline constexpr api::status_t REFS_LOG_NO_DATA = api::status_t(0x105);   // record without log data
inline constexpr api::status_t REFS_WRONG_STATE = api::status_t(0xC0000184);
inline constexpr api::status_t REFS_LOG_BEFORE_TAIL = api::status_t(0xC0000011);
inline constexpr api::status_t REFS_CHECKPOINT_REFUSED = api::status_t(0xC00002F0);

inline constexpr uint64_t RefsLsn(uint64_t lap, uint64_t page) { return lap << 32 | (page & 0xFFFFFFFF); }
inline constexpr uint32_t RefsLsnLap(uint64_t lsn) { return uint32_t(lsn >> 32); }
inline constexpr uint32_t RefsLsnPage(uint64_t lsn) { return uint32_t(lsn); }

// The control record. raw keeps the bytes as read so that fields this code
// does not use are written back unchanged.
struct RefsLogControl {
    uint64_t sequence, firstPage, endPage, tail, head;
    uint8_t guid[16];
    uint32_t generation;
    uint8_t flags;
    uint32_t version;
    uint8_t raw[REFS_LOG_CONTROL_SIZE];
};
void RefsDecodeLogControl(const uint8_t* data, RefsLogControl* out);
void RefsEncodeLogControl(const RefsLogControl& control, uint8_t* data);

// A new log's identifier: never the same as another log's made by this
// process, nor (with a salt drawn per process) likely one made by another,
// whatever the clock says.
void RefsNewLogIdentifier(api::ITime* time, uint8_t out[16]);

// The header fields of a record.
struct RefsLogRecordHeader {
    uint32_t signature, volumeSignature, pageSize, generation, totalPages, checksumPages, entryOffset;
    uint64_t lsn, previousLsn;
    uint8_t guid[16];
};
void RefsReadLogRecordHeader(const uint8_t* record, RefsLogRecordHeader* out);

// The checksum over pages × 4096 bytes of a record, its own field taken as
// zero. Each block's 64-bit XOR is folded to 32 bits; the next block starts
// from a value whose bits 0 and 63 are the folded value's bit 0 (the folded
// value is the block's result for both reading and writing).
uint64_t RefsLogChecksum(const uint8_t* record, uint32_t pages);

// Where the replay's reading stands in its buffer.
struct RefsLogReadAhead {
    uint8_t* buffer = nullptr;
    uint32_t capacity = 0;   // bytes
    uint64_t firstLsn = 0;   // of the buffer's first page
    uint32_t pages = 0;      // pages held
};

// Called with each record's log data in LSN order; nonzero stops the scan.
using RefsLogScanCallback = api::status_t (*)(void* context, uint64_t lsn, const uint8_t* data, uint32_t length);

class CLogAreaRefs {
public:
    enum State : uint32_t { kClosed = 1, kOpening, kOpenFailed, kMustScan, kScanning, kActive, kClean };

    // Opens (create false) or creates the log area. Byte values are volume
    // offsets; flags REFS_LOG_WANT_CHECKSUMS, REFS_LOG_FORBID_WRITES.
    // REFS_INVALID_PARAMETER for area limits, ERR_NOMEMORY, REFS_DISK_CORRUPT
    // for no usable or a mismatching control copy, or a control write's
    // status. *out is set only on success; Destroy frees it.
    static api::status_t Open(CmsVolumeIo* volume, api::ITime* time, bool create, uint64_t size, uint64_t firstByte,
                              uint64_t copy0Byte, uint64_t copy1Byte, uint32_t flags, uint32_t largestRecord,
                              CLogAreaRefs** out);
    static void Destroy(CLogAreaRefs* area);

    api::status_t WriteControl(uint64_t page, const RefsLogControl& control);
    api::status_t ReadControl(uint64_t page, RefsLogControl* out);
    // Checks a record's header; REFS_LOG_RECORD_LONGER when fewer bytes are
    // available than it needs. The header read goes to *header when given.
    api::status_t ValidateRecord(uint64_t expectedLsn, uint64_t expectedPrevious, const uint8_t* record,
                                 uint64_t available, bool probe, RefsLogRecordHeader* header = nullptr);
    // Whether any page of an area (volume bytes) reads as a data record of
    // this volume; an unreadable area counts as holding records.
    static bool HoldsDataRecords(CmsVolumeIo* volume, uint64_t firstByte, uint64_t size);
    api::status_t Start(uint64_t lsn);
    // Writes nothing from now on, and takes back a start that wrote no
    // control copy: memory holds the log as the copies on disk have it, so
    // no later write can seal a restart that no checkpoint followed.
    void Withdraw();
    // The LSN after a record at lsn of the given pages (may set the lap end).
    uint64_t NextLsn(uint64_t lsn, uint32_t pages);

    api::status_t ScanLog(uint64_t start, RefsLogScanCallback callback, void* context, uint64_t* end);
    api::status_t ReadRecord(uint64_t lsn, RefsLogReadAhead* ra, const uint8_t** data, uint32_t* length,
                             uint64_t* next);
    api::status_t ReadAhead(uint64_t lsn, RefsLogReadAhead* ra, uint32_t* position, uint64_t* available);

    uint32_t state() const { return m_state; }
    const RefsLogControl& control() const { return m_control; }
    uint64_t areaPages() const { return m_areaPages; }
    uint64_t lapEnd() const { return m_lapEnd; }
    uint64_t startLsn() const { return m_startLsn; }
    bool started() const { return m_started; }
    bool checksums() const { return m_control.flags & REFS_LOG_CHECKSUMS; }

private:
    CLogAreaRefs() = default;
    api::status_t WriteBoth();
    api::status_t ReadPage(uint64_t byte, uint8_t* buffer, uint64_t length);
    static api::status_t ReadVolume(CmsVolumeIo* volume, uint64_t byte, uint8_t* buffer, uint64_t length);
    bool RefusesWrites() const { return RefsLogRefusesWrites(m_volume); }

    CmsVolumeIo* m_volume = nullptr;
    RefsLogControl m_control{};
    uint64_t m_copyPages[2] = {};
    uint64_t m_areaFirstPage = 0, m_areaPages = 0;
    uint64_t m_lapEnd = REFS_LOG_INVALID_LSN;
    uint64_t m_lastRead = 0, m_startLsn = 0;
    uint32_t m_highestGeneration = 0;
    uint32_t m_largestRecord = 0;
    bool m_forbidWrites = false;
    bool m_started = false;
    bool m_startWritten = false;        // the start wrote both control copies
    uint64_t m_headBeforeStart = 0;     // the control head and state a start found
    uint32_t m_stateBeforeStart = kClosed;
    uint8_t* m_page = nullptr;
    uint32_t m_state = kClosed;
};

} // namespace VORN

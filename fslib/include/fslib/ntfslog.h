// The NTFS $LogFile: its on-disk layout (restart pages, restart area and
// clients, record pages, log records, the NTFS client's restart area, log
// records and dumped tables), the arithmetic between LSNs and file offsets,
// the checks every structure passes before use, and the reader that walks
// pages and records and finds the true end of the log. The log's bytes come
// through INtfsLogIo, so the reader works on a buffer or on a device and a
// run list as well as on a mounted volume's $LogFile attribute.
#pragma once
#include <cstdint>
#include "api/log.h"
#include "api/memory.h"
#include "api/rwblock.h"
#include "api/status.h"
#include "fslib/runlist.h"

namespace VORN {

// Update-sequence protection of multi-sector structures (log pages, index
// blocks). PreWriteFixup: false when the header is unusable (nothing
// changed). PostReadFixup: 0 unusable header (nothing changed), 1 every
// sector matched, 2 at least one did not (a torn write); with useSize the
// sector count is size / 512 + 1 instead of the header's.
bool PreWriteFixup(uint8_t* buffer, uint32_t size);
uint32_t PostReadFixup(uint8_t* buffer, uint32_t size, bool useSize);

// --- signatures ---
inline constexpr uint32_t NTFS_LOG_RSTR = 0x52545352;   // "RSTR"
inline constexpr uint32_t NTFS_LOG_CHKD = 0x444B4843;   // "CHKD"
inline constexpr uint32_t NTFS_LOG_RCRD = 0x44524352;   // "RCRD"
inline constexpr uint32_t NTFS_LOG_BAAD = 0x44414142;   // "BAAD"
inline constexpr uint32_t NTFS_LOG_UNUSED = 0xFFFFFFFF; // never written

// --- restart page header ---
inline constexpr uint32_t NTFS_RP_USA_OFFSET = 0x04;  // u16
inline constexpr uint32_t NTFS_RP_USA_COUNT = 0x06;   // u16
inline constexpr uint32_t NTFS_RP_LSN = 0x08;         // u64 check-disk LSN
inline constexpr uint32_t NTFS_RP_SYSTEM_PAGE = 0x10; // u32
inline constexpr uint32_t NTFS_RP_LOG_PAGE = 0x14;    // u32
inline constexpr uint32_t NTFS_RP_RESTART_OFF = 0x18; // u16
inline constexpr uint32_t NTFS_RP_MINOR = 0x1A;       // u16
inline constexpr uint32_t NTFS_RP_MAJOR = 0x1C;       // u16
inline constexpr uint32_t NTFS_RP_USA = 0x1E;

// --- restart area (at the restart offset of a restart page) ---
inline constexpr uint32_t NTFS_RA_CURRENT_LSN = 0x00;    // u64
inline constexpr uint32_t NTFS_RA_LOG_CLIENTS = 0x08;    // u16
inline constexpr uint32_t NTFS_RA_FREE_LIST = 0x0A;      // u16
inline constexpr uint32_t NTFS_RA_USE_LIST = 0x0C;       // u16
inline constexpr uint32_t NTFS_RA_FLAGS = 0x0E;          // u16
inline constexpr uint32_t NTFS_RA_SEQ_BITS = 0x10;       // u32
inline constexpr uint32_t NTFS_RA_RESTART_LENGTH = 0x14; // u16
inline constexpr uint32_t NTFS_RA_CLIENT_OFFSET = 0x16;  // u16
inline constexpr uint32_t NTFS_RA_FILE_SIZE = 0x18;      // u64
inline constexpr uint32_t NTFS_RA_LAST_DATA_LEN = 0x20;  // u32
inline constexpr uint32_t NTFS_RA_RECORD_HDR_LEN = 0x24; // u16
inline constexpr uint32_t NTFS_RA_DATA_OFF = 0x26;       // u16
inline constexpr uint32_t NTFS_RA_OPEN_LOG_COUNT = 0x28; // u32
inline constexpr uint32_t NTFS_RA_CLIENTS = 0x40;        // client array of areas made here
inline constexpr uint32_t NTFS_RA_SIZE = 0xA0;           // area with one client
inline constexpr uint16_t NTFS_RA_FLAG_SINGLE_PAGE = 0x0001;
inline constexpr uint16_t NTFS_LOG_NO_CLIENT = 0xFFFF;

// --- client record (96 bytes) ---
inline constexpr uint32_t NTFS_LC_OLDEST_LSN = 0x00;  // u64
inline constexpr uint32_t NTFS_LC_RESTART_LSN = 0x08; // u64
inline constexpr uint32_t NTFS_LC_PREV = 0x10;        // u16
inline constexpr uint32_t NTFS_LC_NEXT = 0x12;        // u16
inline constexpr uint32_t NTFS_LC_SEQ = 0x14;         // u16
inline constexpr uint32_t NTFS_LC_NAME_LENGTH = 0x1C; // u32, bytes
inline constexpr uint32_t NTFS_LC_NAME = 0x20;        // UTF-16, 64 bytes
inline constexpr uint32_t NTFS_LC_SIZE = 96;

// --- record page header ---
inline constexpr uint32_t NTFS_RCRD_LAST_LSN = 0x08;     // u64; v1.x tail copy: home offset in the low half
inline constexpr uint32_t NTFS_RCRD_FLAGS = 0x10;        // u32
inline constexpr uint32_t NTFS_RCRD_PAGE_COUNT = 0x14;   // u16
inline constexpr uint32_t NTFS_RCRD_PAGE_POS = 0x16;     // u16, 1-based
inline constexpr uint32_t NTFS_RCRD_NEXT_RECORD = 0x18;  // u16
inline constexpr uint32_t NTFS_RCRD_LAST_END_LSN = 0x20; // u64
inline constexpr uint32_t NTFS_RCRD_USA = 0x28;
inline constexpr uint32_t NTFS_RCRD_V2_HOME = 0x3C;      // u32, v2.x tail copies
inline constexpr uint32_t NTFS_RCRD_RECORD_ENDS = 0x1;

// --- log record header (0x30 bytes) ---
inline constexpr uint32_t NTFS_LR_LSN = 0x00;         // u64
inline constexpr uint32_t NTFS_LR_PREV_LSN = 0x08;    // u64
inline constexpr uint32_t NTFS_LR_UNDO_NEXT = 0x10;   // u64
inline constexpr uint32_t NTFS_LR_DATA_LENGTH = 0x18; // u32
inline constexpr uint32_t NTFS_LR_CLIENT_SEQ = 0x1C;  // u16
inline constexpr uint32_t NTFS_LR_CLIENT_INDEX = 0x1E; // u16
inline constexpr uint32_t NTFS_LR_TYPE = 0x20;        // u32
inline constexpr uint32_t NTFS_LR_TRANSACTION = 0x24; // u32
inline constexpr uint32_t NTFS_LR_FLAGS = 0x28;       // u16
inline constexpr uint32_t NTFS_LR_HEADER = 0x30;
inline constexpr uint32_t NTFS_LR_TYPE_CLIENT = 1;
inline constexpr uint16_t NTFS_LR_FLAG_CONTINUES = 0x1;

// --- NTFS restart area (client data of the client's restart record) ---
inline constexpr uint32_t NTFS_NRA_MAJOR = 0x00;           // u32
inline constexpr uint32_t NTFS_NRA_MINOR = 0x04;           // u32
inline constexpr uint32_t NTFS_NRA_CHECKPOINT = 0x08;      // u64
inline constexpr uint32_t NTFS_NRA_OPEN_ATTRIBUTES = 0x10; // u64 LSN
inline constexpr uint32_t NTFS_NRA_ATTRIBUTE_NAMES = 0x18;
inline constexpr uint32_t NTFS_NRA_DIRTY_PAGES = 0x20;
inline constexpr uint32_t NTFS_NRA_TRANSACTIONS = 0x28;
inline constexpr uint32_t NTFS_NRA_OPEN_ATTRIBUTES_LEN = 0x30; // u32 each
inline constexpr uint32_t NTFS_NRA_ATTRIBUTE_NAMES_LEN = 0x34;
inline constexpr uint32_t NTFS_NRA_DIRTY_PAGES_LEN = 0x38;
inline constexpr uint32_t NTFS_NRA_TRANSACTIONS_LEN = 0x3C;
inline constexpr uint32_t NTFS_NRA_SIZE = 0x40;

// --- NTFS log record (client data of every client record) ---
inline constexpr uint32_t NTFS_NLR_REDO_OP = 0x00;      // u16
inline constexpr uint32_t NTFS_NLR_UNDO_OP = 0x02;      // u16
inline constexpr uint32_t NTFS_NLR_REDO_OFFSET = 0x04;  // u16
inline constexpr uint32_t NTFS_NLR_REDO_LENGTH = 0x06;  // u16
inline constexpr uint32_t NTFS_NLR_UNDO_OFFSET = 0x08;  // u16
inline constexpr uint32_t NTFS_NLR_UNDO_LENGTH = 0x0A;  // u16
inline constexpr uint32_t NTFS_NLR_TARGET_ATTR = 0x0C;  // u16
inline constexpr uint32_t NTFS_NLR_LCN_COUNT = 0x0E;    // u16
inline constexpr uint32_t NTFS_NLR_RECORD_OFFSET = 0x10; // u16
inline constexpr uint32_t NTFS_NLR_ATTR_OFFSET = 0x12;  // u16
inline constexpr uint32_t NTFS_NLR_BLOCK_OFFSET = 0x14; // u16, 512-byte units
inline constexpr uint32_t NTFS_NLR_TARGET_VCN = 0x18;   // u64
inline constexpr uint32_t NTFS_NLR_LCNS = 0x20;         // u64 each
inline constexpr uint32_t NTFS_NLR_MIN_SIZE = 0x28;
// Header length of a log record with n LCNs.
inline uint32_t NtfsLogRecordHeaderSize(uint32_t lcns) { return lcns <= 1 ? 0x28 : 0x20 + 8 * lcns; }

// Operation codes.
enum NtfsLogOp : uint16_t {
    NTFS_OP_NOOP = 0x00,
    NTFS_OP_COMPENSATION = 0x01,
    NTFS_OP_INIT_FILE_RECORD = 0x02,
    NTFS_OP_DEALLOC_FILE_RECORD = 0x03,
    NTFS_OP_DELETE_DIRTY_CLUSTERS = 0x0A,
    NTFS_OP_HOT_FIX = 0x17,
    NTFS_OP_END_TOP_LEVEL = 0x18,
    NTFS_OP_PREPARE = 0x19,
    NTFS_OP_COMMIT = 0x1A,
    NTFS_OP_FORGET = 0x1B,
    NTFS_OP_OPEN_NONRESIDENT = 0x1C,
    NTFS_OP_OPEN_ATTRIBUTE_DUMP = 0x1D,
    NTFS_OP_ATTRIBUTE_NAMES_DUMP = 0x1E,
    NTFS_OP_DIRTY_PAGE_DUMP = 0x1F,
    NTFS_OP_TRANSACTION_DUMP = 0x20,
    NTFS_OP_ZERO_END_OF_RECORD = 0x25,
};
// The name of an operation code for log lines; null above 0x25.
const char* NtfsLogOpName(uint32_t op);
// True for the codes that change a page and so need a target attribute.
bool NtfsLogOpNeedsTarget(uint32_t op);

// --- restart tables ---
inline constexpr uint32_t NTFS_RT_ENTRY_SIZE = 0x00;  // u16
inline constexpr uint32_t NTFS_RT_ENTRIES = 0x02;     // u16
inline constexpr uint32_t NTFS_RT_IN_USE = 0x04;      // u16
inline constexpr uint32_t NTFS_RT_FREE_GOAL = 0x0C;   // u32
inline constexpr uint32_t NTFS_RT_FIRST_FREE = 0x10;  // u32
inline constexpr uint32_t NTFS_RT_LAST_FREE = 0x14;   // u32
inline constexpr uint32_t NTFS_RT_HEADER = 0x18;
inline constexpr uint32_t NTFS_RT_ENTRY_USED = 0xFFFFFFFF;

// Transaction entry (40 bytes).
inline constexpr uint32_t NTFS_TE_STATE = 0x04;      // u8: 1 active, 2 prepared, 3 committed
inline constexpr uint32_t NTFS_TE_FIRST_LSN = 0x08;
inline constexpr uint32_t NTFS_TE_PREV_LSN = 0x10;
inline constexpr uint32_t NTFS_TE_UNDO_NEXT = 0x18;
inline constexpr uint32_t NTFS_TE_UNDO_RECORDS = 0x20; // u32
inline constexpr uint32_t NTFS_TE_UNDO_BYTES = 0x24;   // u32
inline constexpr uint32_t NTFS_TE_SIZE = 40;

// Dirty page entry (32 bytes + 8 per LCN); version-0 dumps have 4 more
// bytes before the VCN.
inline constexpr uint32_t NTFS_DP_TARGET_ATTR = 0x04; // u32
inline constexpr uint32_t NTFS_DP_LENGTH = 0x08;      // u32
inline constexpr uint32_t NTFS_DP_LCN_COUNT = 0x0C;   // u32
inline constexpr uint32_t NTFS_DP_VCN = 0x10;         // u64
inline constexpr uint32_t NTFS_DP_OLDEST_LSN = 0x18;  // u64
inline constexpr uint32_t NTFS_DP_LCNS = 0x20;
inline constexpr uint32_t NTFS_DP_V0_GAP = 4;

// Open attribute entry (40 bytes; 44 in version-0 dumps).
inline constexpr uint32_t NTFS_OA_INDEX_BUFFER = 0x04; // u32
inline constexpr uint32_t NTFS_OA_TYPE = 0x08;         // u32
inline constexpr uint32_t NTFS_OA_BYTE = 0x0C;
inline constexpr uint32_t NTFS_OA_KIND = 0x0D;
inline constexpr uint32_t NTFS_OA_NAME_LENGTH = 0x0E;  // u16, characters
inline constexpr uint32_t NTFS_OA_FILE_REF = 0x10;     // u64
inline constexpr uint32_t NTFS_OA_LSN = 0x18;          // u64
inline constexpr uint32_t NTFS_OA_POINTER = 0x20;      // u64
inline constexpr uint32_t NTFS_OA_SIZE = 40;
inline constexpr uint32_t NTFS_OA_V0_SIZE = 44;

// True when the record's client data passes the checks that make its header
// usable: length, transaction id, data offsets, target and LCN count.
// transaction is the record header's transaction id; entrySize 40 or 44.
bool NtfsCheckLogRecord(const uint8_t* data, uint32_t length, uint32_t transaction, uint32_t entrySize,
                        api::ILog* log);
// The redo (or undo) data of a checked record; false when its offset and
// length reach beyond the record's client data (Windows writes records whose
// redo length exceeds what the record carries).
bool NtfsLogRecordPayload(const uint8_t* data, uint32_t length, bool redo, const uint8_t** out, uint32_t* outLength);
// True when a dumped restart table of length bytes is usable: sizes, in-use
// marks and a free list that ends.
bool NtfsCheckRestartTable(const uint8_t* table, uint32_t length, api::ILog* log);
// Converts every in-use entry of a checked version-0 dirty page table to the
// current layout in place (the entry size stays).
void NtfsConvertDirtyPagesV0(uint8_t* table);
// Converts every in-use entry of a checked table of 44-byte version-0 open
// attribute entries to the 40-byte layout in place (the entry size stays).
void NtfsConvertOpenAttributesV0(uint8_t* table);
// One 44-byte version-0 open attribute entry converted in place.
void NtfsConvertOpenAttributeV0(uint8_t* entry);

// --- the bytes of the log ---

class INtfsLogIo {
public:
    // length bytes at the log's byte offset; false write reads.
    virtual api::status_t ReadWrite(uint64_t offset, void* buffer, uint32_t length, bool write) = 0;

protected:
    ~INtfsLogIo() = default;
};

// A log held in memory (a copy, or a mapped file).
class CNtfsLogMemIo : public INtfsLogIo {
public:
    CNtfsLogMemIo(uint8_t* data, uint64_t size) : m_data(data), m_size(size) {}
    api::status_t ReadWrite(uint64_t offset, void* buffer, uint32_t length, bool write) override;

private:
    uint8_t* m_data;
    uint64_t m_size;
};

// A log on a device: its clusters through a run list (VCN to LCN), dataSize
// bytes of it valid.
class CNtfsLogRunIo : public INtfsLogIo {
public:
    CNtfsLogRunIo(api::IDeviceRWBlock* device, const CRunList* runs, uint32_t clusterSize, uint64_t dataSize)
        : m_device(device), m_runs(runs), m_clusterSize(clusterSize), m_dataSize(dataSize) {}
    api::status_t ReadWrite(uint64_t offset, void* buffer, uint32_t length, bool write) override;

private:
    api::IDeviceRWBlock* m_device;
    const CRunList* m_runs;
    uint32_t m_clusterSize;
    uint64_t m_dataSize;
};

// A block from the memory manager, freed with its holder.
class NtfsLogBuffer {
public:
    NtfsLogBuffer() = default;
    ~NtfsLogBuffer() { Reset(); }
    NtfsLogBuffer(const NtfsLogBuffer&) = delete;
    NtfsLogBuffer& operator=(const NtfsLogBuffer&) = delete;
    NtfsLogBuffer(NtfsLogBuffer&& o) noexcept { Swap(o); }
    NtfsLogBuffer& operator=(NtfsLogBuffer&& o) noexcept {
        if (this != &o) {
            Reset();
            Swap(o);
        }
        return *this;
    }
    // A zero-filled block of size bytes (the old one freed); false without memory.
    bool Allocate(api::IMemoryManager* mm, uint32_t size);
    void Reset();
    void Swap(NtfsLogBuffer& o) noexcept;
    uint8_t* Get() const { return m_data; }
    uint32_t Size() const { return m_size; }
    explicit operator bool() const { return m_data != nullptr; }

private:
    api::IMemoryManager* m_mm = nullptr;
    uint8_t* m_data = nullptr;
    uint32_t m_size = 0;
};

// Restart tables in memory (the dumped ones after their check, and the ones
// recovery makes). Entries are named by their byte offset in the table.
// A table of entries of entrySize bytes, all free and chained in order, free
// goal all ones; false without memory or for sizes a table cannot hold.
bool NtfsRestartTableCreate(api::IMemoryManager* mm, NtfsLogBuffer* table, uint32_t entrySize, uint32_t entries);
// Appends more free entries at the tail of the free list; false without
// memory or when the table would pass limit bytes or 0xFFFF entries.
bool NtfsRestartTableGrow(api::IMemoryManager* mm, NtfsLogBuffer* table, uint32_t more, uint32_t limit);
// The first free entry taken for use (zeroed, marked, counted); 0 when none.
uint32_t NtfsRestartTableAllocate(NtfsLogBuffer* table);
// The free entry at offset taken out of the free list wherever it stands and
// made an entry in use; false when offset names no free entry.
bool NtfsRestartTableTake(NtfsLogBuffer* table, uint32_t offset);
// The entry in use at offset freed: to the head of the free list below the
// free goal, else to its tail.
void NtfsRestartTableFree(NtfsLogBuffer* table, uint32_t offset);
// True when offset names an entry in use.
bool NtfsRestartTableInUse(const NtfsLogBuffer& table, uint32_t offset);

// Log state bits.
inline constexpr uint32_t NTFS_LOG_WRAPPED = 0x01;
inline constexpr uint32_t NTFS_LOG_MULTI_PAGE = 0x02;
inline constexpr uint32_t NTFS_LOG_NO_CURRENT_PAGE = 0x04;
inline constexpr uint32_t NTFS_LOG_PAGE_HAS_ROOM = 0x10;

// What the restart-page scan found.
struct NtfsRestartPage {
    uint64_t lsn = 0;        // check-disk LSN of a "CHKD" page, CurrentLsn of an "RSTR" page
    NtfsLogBuffer page;      // the page (4096 bytes, or the system page size when read again)
    uint32_t offset = 0;
    bool checkDisk = false;
    bool validArea = false;
    bool seenWritten = false; // some page was not all 0xFF
    bool found = false;
};

// Walking orders of a record context.
inline constexpr uint32_t NTFS_WALK_UNDO_NEXT = 0;
inline constexpr uint32_t NTFS_WALK_PREVIOUS = 1;
inline constexpr uint32_t NTFS_WALK_FORWARD = 2;

// One record being read and the chain it walks.
struct NtfsLogRecordContext {
    NtfsLogBuffer header;     // from the record header to the end of its page
    const uint8_t* data = nullptr; // client data: in header, or in ownedData
    NtfsLogBuffer ownedData;
    uint64_t lsn = 0;
    uint32_t mode = 0;
    uint16_t clientSeq = 0;
    uint16_t clientIndex = 0;
    uint64_t steps = 0;       // records visited, bounded by what the log can hold
    uint32_t DataLength() const;
};

class CNtfsLogFile {
public:
    // ioSize: bytes of the log's data; readOnly: repairs are refused.
    CNtfsLogFile(api::IMemoryManager* mm, api::ILog* log, INtfsLogIo* io, uint64_t ioSize, bool readOnly);
    CNtfsLogFile(const CNtfsLogFile&) = delete;
    CNtfsLogFile& operator=(const CNtfsLogFile&) = delete;

    // --- geometry (set before the reader runs; FindRestartPage needs none) ---
    uint32_t logSize = 0;
    uint32_t systemPageSize = 4096;
    uint32_t pageSize = 4096;
    uint32_t pageMask = 4095;
    uint8_t pageShift = 12;
    uint32_t firstPage = 0x4000;
    uint32_t nextPage = 0;
    uint32_t restartOffset = 0x30;
    uint32_t dataOffset = 0x40;
    uint32_t dataSize = 4096 - 0x40;
    uint16_t recordHeaderLength = NTFS_LR_HEADER;
    uint64_t sequenceNumber = 0;
    uint32_t sequenceBits = 0;
    uint32_t fileBits = 0;
    uint64_t oldestLsn = 0;
    uint64_t currentLsn = 0;
    uint32_t totalAvailable = 0;
    uint16_t majorVersion = 1;
    uint16_t minorVersion = 1;
    uint32_t state = 0;
    uint32_t openLogCount = 0;
    uint16_t clientSeq = 0;
    uint16_t clientIndex = 0;
    NtfsLogBuffer restartArea; // in memory, client array at 0x40

    // --- LSN arithmetic ---
    uint32_t LsnToOffset(uint64_t lsn) const {
        return static_cast<uint32_t>((lsn << sequenceBits) >> (sequenceBits - 3));
    }
    uint64_t LsnSequence(uint64_t lsn) const { return lsn >> fileBits; }
    uint64_t OffsetToLsn(uint32_t offset, uint64_t sequence) const { return (sequence << fileBits) + offset / 8; }
    uint32_t PageOf(uint32_t offset) const { return offset & ~pageMask; }
    // page + page size, wrapping at the log size to the first page (wrapped set).
    uint32_t NextPageOf(uint32_t page, bool* wrapped) const;

    // Geometry of a log laid out here: 4096-byte pages, first page 0x4000.
    void InitGeometry(uint32_t size, uint64_t startLsn, uint32_t logCount, bool wrapped, bool multiPage);
    // Geometry, state and in-memory restart area from a restart page with a
    // valid area and a client in use (a log to replay). ERR_INCONSISTENT with
    // a line for page sizes that differ, a log that shrank, an area whose
    // numbers cannot describe this log.
    api::status_t LoadRestart(const NtfsRestartPage& page);
    // Client record i of the in-memory restart area, or null.
    uint8_t* Client(uint32_t index) const;
    // Takes the client named "NTFS" from the in-use list as the client id;
    // false when there is none.
    bool SelectNtfsClient();

    // --- the reader ---
    // The page holding offset, from offset to its end, into out (allocated
    // when empty, else large enough). "BAAD" fails unless allowed.
    api::status_t ReadPage(uint32_t offset, NtfsLogBuffer* out, bool allowBaad, bool* baad);
    api::status_t FindRestartPage(uint32_t size, bool firstCopy, NtfsRestartPage* out);
    // The NTFS client's restart area; out empty (size 0) when there is none.
    api::status_t ReadClientRestart(NtfsLogBuffer* area, uint64_t* lsn);
    api::status_t OpenRecord(uint64_t lsn, uint32_t mode, NtfsLogRecordContext* ctx);
    api::status_t ReadRecordHeader(uint64_t lsn, NtfsLogRecordContext* ctx);
    // The client data of the record whose header is at lsn, across pages.
    api::status_t ReadRecordData(const uint8_t* header, uint64_t lsn, uint8_t* destination);
    // The LSN of the record after the one at lsn; 0 when there is none.
    api::status_t NextLsn(const uint8_t* header, uint64_t lsn, uint64_t* next);
    api::status_t NextClientLsn(NtfsLogRecordContext* ctx, uint64_t* next);
    // Moves the context to the next record of its chain; out 0 at the end.
    api::status_t ReadNextRecord(NtfsLogRecordContext* ctx, uint64_t* next);
    // The true end of a dirty log after an interrupted write, repaired from
    // the tail copies on a writable log.
    api::status_t FindLastLsn();
    // Two restart pages of a log closed cleanly (the client free, flags 2),
    // at 0 and, when that succeeded, at the page size.
    api::status_t WriteCleanRestartPages();
    // Every byte of the log from offset from to the log size set to 0xFF.
    api::status_t FillUnused(uint32_t from);
    // Takes the first free client record as the "NTFS" client (in use, oldest
    // LSN the log's, no restart record); false when no client is free.
    bool CreateNtfsClient();

    // Restart page validity: header (false: no restart page), then area.
    bool CheckRestartHeader(const uint8_t* page, uint32_t offset) const;
    bool CheckRestartArea(const uint8_t* page) const;

    api::IMemoryManager* GetMemoryManager() const { return m_mm; }
    api::ILog* GetLog() const { return m_log; }
    bool IsReadOnly() const { return m_readOnly; }
    uint64_t GetIoSize() const { return m_ioSize; }

private:
    api::status_t ReadRaw(uint64_t offset, uint8_t* buffer, uint32_t size, bool allowBaad, bool* baad);
    api::status_t WritePage(uint32_t offset, uint8_t* page);
    bool CheckClientLists(NtfsRestartPage* page, bool baad);
    bool LsnInRange(uint64_t lsn) const;
    uint64_t StepLimit() const;

    api::IMemoryManager* m_mm;
    api::ILog* m_log;
    INtfsLogIo* m_io;
    uint64_t m_ioSize;
    bool m_readOnly;
    NtfsLogBuffer m_page; // one log page for reads that start inside a page
};

} // namespace VORN

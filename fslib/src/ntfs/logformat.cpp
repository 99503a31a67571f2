// $LogFile structures: operation names, the checks of log records and dumped
// restart tables, the version-0 table layouts, and the log's byte sources.
#include <algorithm>
#include <cstring>
#include <utility>
#include "api/trace.h"
#include "fslib/ntfs.h"
#include "fslib/ntfslog.h"

namespace VORN {

namespace {

// The position is the operation code, so the order must not change: 0x1A is CommitTransaction and
// the last, 0x25, is ZeroEndOfFileRecord.
const char* const kOpNames[] = {
    "Noop", "CompensationLogRecord", "InitializeFileRecordSegment", "DeallocateFileRecordSegment",
    "WriteEndOfFileRecordSegment", "CreateAttribute", "DeleteAttribute", "UpdateResidentValue",
    "UpdateNonresidentValue", "UpdateMappingPairs", "DeleteDirtyClusters", "SetNewAttributeSizes",
    "AddIndexEntryRoot", "DeleteIndexEntryRoot", "AddIndexEntryAllocation", "DeleteIndexEntryAllocation",
    "WriteEndOfIndexBuffer", "SetIndexEntryVcnRoot", "SetIndexEntryVcnAllocation", "UpdateFileNameRoot",
    "UpdateFileNameAllocation", "SetBitsInNonresidentBitMap", "ClearBitsInNonresidentBitMap", "HotFix",
    "EndTopLevelAction", "PrepareTransaction", "CommitTransaction", "ForgetTransaction",
    "OpenNonresidentAttribute", "OpenAttributeTableDump", "AttributeNamesDump", "DirtyPageTableDump",
    "TransactionTableDump", "UpdateRecordDataRoot", "UpdateRecordDataAllocation", "UpdateRelativeDataInIndex",
    "UpdateRelativeDataInIndex2", "ZeroEndOfFileRecord"};

} // namespace

// A code past the end of the table gives null, which callers must expect before printing the name.
const char* NtfsLogOpName(uint32_t op) { return op < sizeof(kOpNames) / sizeof(kOpNames[0]) ? kOpNames[op] : nullptr; }

// True for operations that act on an open attribute. Among those left out are 0x0A
// (DeleteDirtyClusters), the transaction control codes 0x18 to 0x1B and the table dumps 0x1D to
// 0x20.
bool NtfsLogOpNeedsTarget(uint32_t op) {
    return (op >= 0x02 && op <= 0x09) || (op >= 0x0B && op <= 0x17) || op == 0x1C || op == 0x21 || op == 0x22;
}

// Checks the shape of the record but not that the redo and undo data lie within it; ReadDump and
// NtfsLogRecordPayload test those ranges themselves.
bool NtfsCheckLogRecord(const uint8_t* data, uint32_t length, uint32_t transaction, uint32_t entrySize,
                        api::ILog* log) {
    // Read ahead of the checks so that the failure message can show it; a record too short to hold
    // it reports 0.
    const uint32_t target = length >= NTFS_NLR_MIN_SIZE ? NtfsGet16(data + NTFS_NLR_TARGET_ATTR) : 0;
    // A transaction id is a byte offset into the transaction table, so valid ids are the header
    // size plus whole multiples of NTFS_TE_SIZE. entrySize must not be 0 because it is a divisor
    // below.
    bool ok = length >= NTFS_NLR_MIN_SIZE && transaction >= NTFS_RT_HEADER &&
              (transaction - NTFS_RT_HEADER) % NTFS_TE_SIZE == 0 && entrySize;
    if (ok) {
        const uint32_t redoOp = NtfsGet16(data + NTFS_NLR_REDO_OP), undoOp = NtfsGet16(data + NTFS_NLR_UNDO_OP);
        const uint32_t redoOff = NtfsGet16(data + NTFS_NLR_REDO_OFFSET), undoOff = NtfsGet16(data + NTFS_NLR_UNDO_OFFSET);
        const uint32_t lcns = NtfsGet16(data + NTFS_NLR_LCN_COUNT);
        // Both offsets must be multiples of 8. An operation that needs a target must have one, and
        // a record listing LCNs must name an exact entry of the open attribute table and be long
        // enough for a header with that many LCNs.
        ok = !(redoOff & 7) && !(undoOff & 7) &&
             (target || (!NtfsLogOpNeedsTarget(redoOp) && !NtfsLogOpNeedsTarget(undoOp))) &&
             (!lcns || (target >= NTFS_RT_HEADER && (target - NTFS_RT_HEADER) % entrySize == 0)) &&
             length >= NtfsLogRecordHeaderSize(lcns);
    }
    if (!ok && log) log->Print(api::LOG_D1, 8, "TargetAttribute %x, %zx %x", target, size_t{NTFS_RT_HEADER}, entrySize);
    return ok;
}

bool NtfsLogRecordPayload(const uint8_t* data, uint32_t length, bool redo, const uint8_t** out, uint32_t* outLength) {
    *out = nullptr;
    *outLength = 0;
    if (length < NTFS_NLR_MIN_SIZE) return false;
    const uint32_t offset = NtfsGet16(data + (redo ? NTFS_NLR_REDO_OFFSET : NTFS_NLR_UNDO_OFFSET));
    const uint32_t size = NtfsGet16(data + (redo ? NTFS_NLR_REDO_LENGTH : NTFS_NLR_UNDO_LENGTH));
    // An empty payload is a success with a null pointer, and its offset is not looked at. Callers
    // must tell this apart from false, which means a malformed record.
    if (!size) return true;
    if (uint64_t{offset} + size > length) return false;
    *out = data + offset;
    *outLength = size;
    return true;
}

// Once this returns true, walking the entries or following the free list stays inside the table.
// What the entries hold beyond their first four bytes is left to the caller.
bool NtfsCheckRestartTable(const uint8_t* t, uint32_t length, api::ILog* log) {
    if (length < NTFS_RT_HEADER) return false;
    const uint32_t size = NtfsGet16(t + NTFS_RT_ENTRY_SIZE), count = NtfsGet16(t + NTFS_RT_ENTRIES);
    const uint32_t firstFree = NtfsGet32(t + NTFS_RT_FIRST_FREE), lastFree = NtfsGet32(t + NTFS_RT_LAST_FREE);
    if (log) log->Print(api::LOG_D1, 8, "Restart Table: %x, %x, %x", size, firstFree, count);
    const uint64_t end = NTFS_RT_HEADER + uint64_t{count} * size;
    // Room for one entry is required even when the count is 0. A free link of 0 means none; any
    // other must lie between the header and the end of the entries.
    if (!size || size + NTFS_RT_HEADER > length || end > length || NtfsGet16(t + NTFS_RT_IN_USE) > count ||
        firstFree > end || lastFree > end || (firstFree && firstFree < NTFS_RT_HEADER) ||
        (lastFree && lastFree < NTFS_RT_HEADER))
        return false;
    // A link names an entry of this table.
    auto isEntry = [&](uint32_t v) { return v >= NTFS_RT_HEADER && v < end && (v - NTFS_RT_HEADER) % size == 0; };
    if (size < 4) return false;
    // The first four bytes of an entry are either the in-use mark, 0, or the offset of another
    // entry. The size test above keeps this read inside the last entry.
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t v = NtfsGet32(t + NTFS_RT_HEADER + uint64_t{i} * size);
        if (v != 0 && v != NTFS_RT_ENTRY_USED && !isEntry(v)) return false;
    }
    // A chain without loops visits at most count entries, so reaching count steps proves a cycle.
    // With 3 entries where A links to B and B back to A, steps 0 to 2 pass and step 3 fails. A
    // chain that leads to an entry in use is refused too.
    uint32_t at = firstFree;
    for (uint32_t steps = 0; at; ++steps) {
        if (steps >= count || !isEntry(at)) return false;
        at = NtfsGet32(t + at);
        if (at == NTFS_RT_ENTRY_USED) return false;
    }
    return true;
}

namespace {

template <typename F>
void ForEachUsed(uint8_t* t, F f) {
    const uint32_t size = NtfsGet16(t + NTFS_RT_ENTRY_SIZE), count = NtfsGet16(t + NTFS_RT_ENTRIES);
    for (uint32_t i = 0; i < count; ++i) {
        uint8_t* e = t + NTFS_RT_HEADER + uint64_t{i} * size;
        if (NtfsGet32(e) == NTFS_RT_ENTRY_USED) f(e, size);
    }
}

} // namespace

void NtfsConvertDirtyPagesV0(uint8_t* table) {
    ForEachUsed(table, [](uint8_t* e, uint32_t size) {
        if (size < NTFS_DP_VCN + NTFS_DP_V0_GAP) return;
        // Closes the version 0 gap by moving the VCN and all after it forward, then clears the
        // freed tail. With a 4-byte gap, the last 4 bytes of the entry become 0. The ranges
        // overlap, hence memmove. A second run would shift the fields again, so convert a table
        // only once.
        std::memmove(e + NTFS_DP_VCN, e + NTFS_DP_VCN + NTFS_DP_V0_GAP, size - NTFS_DP_VCN - NTFS_DP_V0_GAP);
        std::memset(e + size - NTFS_DP_V0_GAP, 0, NTFS_DP_V0_GAP);
    });
}

void NtfsConvertOpenAttributeV0(uint8_t* e) {
    // All the old fields are read out first, because the two layouts share the same bytes and the
    // memset below wipes them.
    const uint64_t ref = NtfsGet64(e + 0x08), lsn = NtfsGet64(e + 0x10);
    const uint8_t byte = e[0x18];
    const uint32_t type = NtfsGet32(e + 0x1C), indexBuffer = NtfsGet32(e + 0x28);
    // The first four bytes stay, as they hold the in-use mark. Fields not written below are left
    // at 0. The entry must be at least NTFS_OA_V0_SIZE long, which the table version tests before
    // calling.
    std::memset(e + 4, 0, NTFS_OA_V0_SIZE - 4);
    NtfsPut32(e + NTFS_OA_INDEX_BUFFER, indexBuffer);
    NtfsPut32(e + NTFS_OA_TYPE, type);
    e[NTFS_OA_BYTE] = byte;
    NtfsPut64(e + NTFS_OA_FILE_REF, ref);
    NtfsPut64(e + NTFS_OA_LSN, lsn);
}

void NtfsConvertOpenAttributesV0(uint8_t* table) {
    ForEachUsed(table, [](uint8_t* e, uint32_t size) {
        if (size >= NTFS_OA_V0_SIZE) NtfsConvertOpenAttributeV0(e);
    });
}

// The old contents are gone even if this fails. A size of 0 still allocates one byte, so a null
// pointer can only mean failure. The memory manager is kept for Reset and must outlive the buffer.
bool NtfsLogBuffer::Allocate(api::IMemoryManager* mm, uint32_t size) {
    Reset();
    m_data = static_cast<uint8_t*>(mm->Alloc(size ? size : 1, api::MEM_ZERO));
    if (!m_data) return false;
    m_mm = mm;
    m_size = size;
    return true;
}

void NtfsLogBuffer::Reset() {
    if (m_data) m_mm->Free(m_data);
    m_data = nullptr;
    m_size = 0;
}

// The manager travels with its block, so each block is freed by the one that allocated it.
void NtfsLogBuffer::Swap(NtfsLogBuffer& o) noexcept {
    std::swap(m_mm, o.m_mm);
    std::swap(m_data, o.m_data);
    std::swap(m_size, o.m_size);
}

// With no header loaded the length is 0, which NtfsCheckLogRecord refuses as too short.
uint32_t NtfsLogRecordContext::DataLength() const {
    return header ? NtfsGet32(header.Get() + NTFS_LR_DATA_LENGTH) : 0;
}

api::status_t CNtfsLogMemIo::ReadWrite(uint64_t offset, void* buffer, uint32_t length, bool write) {
    // Subtracting instead of adding offset and length avoids wrap-around. With 4096 bytes, offset
    // 4000 and length 100 fails, as only 96 remain, and nothing is copied.
    if (offset > m_size || length > m_size - offset) return write ? api::ERR_WRITE : api::ERR_READ;
    if (write) std::memcpy(m_data + offset, buffer, length);
    else std::memcpy(buffer, m_data + offset, length);
    return api::OK;
}

api::status_t CNtfsLogRunIo::ReadWrite(uint64_t offset, void* buffer, uint32_t length, bool write) {
    if (!m_device || !m_runs || !m_clusterSize || offset > m_dataSize || length > m_dataSize - offset)
        return write ? api::ERR_WRITE : api::ERR_READ;
    auto* p = static_cast<uint8_t*>(buffer);
    while (length) {
        const uint64_t vcn = offset / m_clusterSize;
        uint32_t lcn = 0, left = 0;
        // Lookup takes a 32-bit cluster number, so a larger one is refused rather than cut. A
        // sparse run has no place on disk and is an error for writes and reads alike. Pieces done
        // in earlier rounds stay done.
        if (vcn > 0xFFFFFFFFu || !m_runs->Lookup(static_cast<uint32_t>(vcn), &lcn, &left, nullptr, nullptr) ||
            lcn == CRunList::SPARSE_LCN)
            return api::ERR_INCONSISTENT;
        const uint64_t within = offset % m_clusterSize;
        // Each round goes no further than the current run. With 4096-byte clusters, offset 5000,
        // length 10000 and 2 clusters left, within is 904 and the piece 7288; the next round
        // starts at offset 12288, cluster 3, with 2712 bytes to go.
        const uint64_t piece = std::min<uint64_t>(length, uint64_t{left} * m_clusterSize - within);
        const uint64_t at = uint64_t{lcn} * m_clusterSize + within;
        const api::status_t st = write ? m_device->WriteBytes(&at, p, piece, 0) : m_device->ReadBytes(&at, p, piece, 0);
        if (st) return st;
        p += piece;
        offset += piece;
        length -= static_cast<uint32_t>(piece);
    }
    return api::OK;
}

} // namespace VORN

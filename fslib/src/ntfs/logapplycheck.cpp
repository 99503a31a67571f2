// The shape checks that redo and undo make before changing an MFT record or
// an index block, and the fields of a log record every operation needs.
#include <algorithm>
#include "fslib/ntfs.h"
#include "fslib/ntfslog.h"
#include "fslib/ntfslogapply.h"
#include "fslib/ntfsrecord.h"
#include "fslib/ntfsruns.h"

namespace VORN {

namespace {

constexpr uint32_t kIndexRootHeader = 0x10; // indexed type, collation, block size, clusters per block
// Both bits live in the flag byte at 0x0C. The index header and its entries share kEntryNode, and
// the walk in NtfsLogCheckIndexHeader ends at the entry carrying kEntryLast.
constexpr uint8_t kEntryNode = 0x01, kEntryLast = 0x02;

void Invalid(api::ILog* log, const uint8_t* record, uint32_t size, uint32_t at) {
    if (!log) return;
    log->Print(api::LOG_D1, 8, "Invalid attribute at offset %x", at);
    log->Print(api::LOG_D1, 8, "Corrupt record");
    log->Dump(api::LOG_D1, 8, record, size);
}

// The value must hold the 16 byte root header and the 16 byte index header behind it, hence the
// minimum of 0x20. The entries are then left to NtfsLogCheckIndexHeader, the same walk that
// CheckBlock uses for index blocks.
bool CheckIndexRoot(const uint8_t* value, uint32_t valueLength, uint8_t clusterShift) {
    if (valueLength < 0x20) return false;
    const uint32_t indexed = NtfsGet32(value), collation = NtfsGet32(value + 4);
    // An indexed type of 0 passes with whatever collation it has; an index over 0x30 attributes
    // passes only with collation 1.
    if (indexed != 0 && !(indexed == 0x30 && collation == 1)) return false;
    const uint32_t blockSize = NtfsGet32(value + 8), perBlock = value[0x0C];
    // Only a power of two from 1 to 128 gets through; perBlock & (perBlock - 1) is 0 for those
    // values alone.
    if (perBlock == 0 || perBlock > 128 || (perBlock & (perBlock - 1))) return false;
    // A block smaller than a cluster is counted in 512 byte units instead of clusters. With 64 KB
    // clusters (shift 16) and 4096 byte blocks the shift is 9, so perBlock must be 8; with 4 KB
    // clusters the shift is 12 and perBlock must be 1.
    const uint32_t shift = clusterShift < 32 && blockSize < (uint64_t{1} << clusterShift) ? 9 : clusterShift;
    if (uint64_t{perBlock} << shift != blockSize) return false;
    return NtfsLogCheckIndexHeader(value + kIndexRootHeader, valueLength - kIndexRootHeader);
}

bool CheckResident(const uint8_t* a, uint32_t length, uint8_t clusterShift) {
    if (length < NTFS_AH_RESIDENT_SIZE) return false;
    const uint32_t valueLength = NtfsGet32(a + NTFS_AH_VALUE_LENGTH), valueOffset = NtfsGet16(a + NTFS_AH_VALUE_OFFSET);
    // The sum is taken in 64 bits, so a huge value length cannot wrap around and pass. The type
    // cases below read inside the value and rely on this bound.
    if (valueLength >= length || uint64_t{valueOffset} + valueLength > length) return false;
    switch (NtfsGet32(a + NTFS_AH_TYPE)) {
    case 0x10:
        return valueLength == 0x30 || valueLength >= 0x48;
    case 0x30:
        // The name length byte lies inside the value.
        return valueLength > 0x40 && length >= 2u * a[valueOffset + 0x40] + 0x42;
    case 0x90:
        return CheckIndexRoot(a + valueOffset, valueLength, clusterShift);
    // These types get no check of their content, only the bounds above.
    case 0x20: case 0x40: case 0x50: case 0x60: case 0x70: case 0x80:
    case 0xA0: case 0xB0: case 0xC0: case 0xD0: case 0xE0: case 0xF0: case 0x100:
        return true;
    default:
        return false;
    }
}

bool CheckNonResident(const uint8_t* a, uint32_t length, const NtfsLogGeometry& g, api::ILog* log) {
    if (length < NTFS_AH_NONRESIDENT_SIZE) return false;
    const uint64_t lowest = NtfsGet64(a + NTFS_AH_LOWEST_VCN), highest = NtfsGet64(a + NTFS_AH_HIGHEST_VCN);
    const uint32_t pairs = NtfsGet16(a + NTFS_AH_PAIRS_OFFSET);
    // An attribute without clusters has lowest 0 and highest all ones: highest + 1 wraps to 0 and
    // the test lets it through. Otherwise lowest may exceed highest by one at the most.
    if (lowest > highest + 1 || pairs >= length) return false;
    if (NtfsGet64(a + NTFS_AH_INIT_SIZE) > NtfsGet64(a + NTFS_AH_DATA_SIZE) ||
        NtfsGet64(a + NTFS_AH_DATA_SIZE) > NtfsGet64(a + NTFS_AH_ALLOCATED_SIZE))
        return false;
    bool outside = false;
    // A total of 0 in the geometry means the size of the volume is not known here, so no limit is
    // handed to the decoder.
    const uint32_t* total = g.totalClusters ? &g.totalClusters : nullptr;
    return UnPackRuns(nullptr, 0, lowest, highest, a + pairs, length - pairs, log, total, &outside, nullptr) == api::OK &&
           !outside;
}

} // namespace

// All offsets count from the index header, not from the block or attribute around it. The walk
// succeeds only on reaching an entry with the last flag, so a list that runs out of used bytes
// first is refused.
bool NtfsLogCheckIndexHeader(const uint8_t* h, uint32_t size) {
    if (size < 16) return false;
    const uint32_t node = h[0x0C] & kEntryNode;
    // An entry of a node index ends with an 8 byte child VCN, which raises its smallest size from
    // 16 to 24.
    const uint32_t minimum = node ? 24 : 16;
    const uint32_t first = NtfsGet32(h), used = NtfsGet32(h + 4), allocated = NtfsGet32(h + 8);
    if (first > size - minimum || used > allocated || used > size || allocated > size || first + minimum > used)
        return false;
    for (uint32_t at = first; at + minimum <= used;) {
        const uint8_t* e = h + at;
        const uint32_t length = NtfsGet16(e + 8);
        // The minimum length also keeps the walk moving, since a zero length would hold it in
        // place. Node and leaf entries may not be mixed under one header.
        if (length < minimum || length > used - at || (e[0x0C] & kEntryNode) != node) return false;
        if (e[0x0C] & kEntryLast) return true;
        at += length;
    }
    return false;
}

bool NtfsLogCheckFileRecord(const uint8_t* r, const NtfsLogGeometry& g, api::ILog* log) {
    const uint32_t size = g.recordSize;
    if (size < 512 || size % 512) return false;
    if (NtfsGet32(r) != NTFS_FILE_SIGNATURE) {
        if (log) {
            log->Print(api::LOG_D1, 8, "Invalid file record");
            // A record whose first 48 bytes are all zero is reported without a dump, which would
            // show nothing.
            if (std::any_of(r, r + 48, [](uint8_t b) { return b != 0; })) log->Dump(api::LOG_D1, 8, r, 48);
        }
        return false;
    }
    const uint32_t first = NtfsGet16(r + NTFS_REC_FIRST_ATTR), used = NtfsGet32(r + NTFS_REC_USED);
    // The update sequence array has one word per sector plus one and must end inside the first
    // sector. For a 1024 byte record that is 3 words, so its offset may be 506 at most and its
    // count must be 3. A count of 0 gives a negative product and never matches.
    if (NtfsGet16(r + NTFS_REC_USA_OFFSET) > 512 - 2 * (size / 512 + 1) ||
        (NtfsGet16(r + NTFS_REC_USA_COUNT) - 1) * 512 != static_cast<int64_t>(size) || first < 0x2A ||
        first > size - 0x18 || !(NtfsGet16(r + NTFS_REC_FLAGS) & NTFS_REC_IN_USE) ||
        NtfsGet32(r + NTFS_REC_ALLOCATED) != size || used > size)
        return false;
    // Every attribute up to the end mark, which lies inside the bytes in use.
    uint32_t at = first;
    for (;;) {
        if (at + 4 > used) {
            Invalid(log, r, size, at);
            return false;
        }
        if (NtfsGet32(r + at) == NTFS_ATTR_END) return true;
        const uint8_t* a = r + at;
        // When the length field would lie past the record, the length becomes 0 and the next test
        // rejects it.
        const uint32_t length = at + 8 <= size ? NtfsGet32(a + NTFS_AH_LENGTH) : 0;
        bool ok = length >= 0x18 && length < size && length <= size - at && !(length & 7);
        // The name counts 16-bit units, so its bytes are twice the length byte, and they must end
        // inside the attribute.
        if (ok && a[NTFS_AH_NAME_LENGTH]) ok = length >= NtfsGet16(a + NTFS_AH_NAME_OFFSET) + 2u * a[NTFS_AH_NAME_LENGTH];
        if (ok) ok = a[NTFS_AH_NONRESIDENT] ? CheckNonResident(a, length, g, log) : CheckResident(a, length, g.clusterShift);
        if (!ok) {
            Invalid(log, r, size, at);
            return false;
        }
        at += length;
    }
}

bool NtfsLogActionOf(const uint8_t* record, uint32_t recordLength, bool redo, uint64_t lsn, NtfsLogAction* out) {
    *out = NtfsLogAction{};
    if (!NtfsLogRecordPayload(record, recordLength, redo, &out->data, &out->length)) return false;
    out->record = record;
    out->recordLength = recordLength;
    out->op = NtfsGet16(record + (redo ? NTFS_NLR_REDO_OP : NTFS_NLR_UNDO_OP));
    // An undo carries LSN 0. The apply functions test this value to decide whether to compare
    // LSNs, skip hole pages and stamp the new LSN, so an undo does none of the three.
    out->lsn = redo ? lsn : 0;
    return true;
}

// An unknown operation counts as Skipped, which keeps it apart from a damaged record.
NtfsApplyResult NtfsLogUnknownOp(const NtfsLogAction& a, api::ILog* log) {
    if (log && a.recordLength >= NTFS_NLR_MIN_SIZE)
        log->Print(api::LOG_D1, 8, "Unknown operation %x, Redo %x, Undo %x", a.op, NtfsGet16(a.record + NTFS_NLR_REDO_OP),
                   NtfsGet16(a.record + NTFS_NLR_UNDO_OP));
    return NtfsApplyResult::Skipped;
}

const char* NtfsLogNameText(const uint8_t* name, uint32_t units, char* buffer, uint32_t size) {
    uint32_t n = 0;
    // One byte stays reserved for the terminator, so a 256 byte buffer shows 255 characters at
    // most. A longer name is cut short.
    for (uint32_t i = 0; i < units && n + 1 < size; ++i) {
        const uint16_t c = NtfsGet16(name + 2 * i);
        buffer[n++] = c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '?';
    }
    if (size) buffer[n] = 0;
    return buffer;
}

void NtfsLogEntryLine(api::ILog* log, const char* prefix, const uint8_t* e, uint32_t available) {
    if (!log) return;
    // A file name key: its length at 0x40 and its name at 0x42 of the key at 0x10.
    const uint32_t length = e && available >= 0x10 ? NtfsGet16(e + 0x08) : 0;
    if (length > 0x52 && NtfsGet16(e + 0x0A) > 0x43 && length <= available) {
        char name[256];
        // The name length byte is capped by what the entry can hold: an entry of 0x60 bytes has
        // room for (0x60 - 0x52) / 2 = 7 units.
        const uint32_t units = std::min<uint32_t>(e[0x50], (length - 0x52) / 2);
        log->Print(api::LOG_D1, 8, "%s \"%s\"", prefix, NtfsLogNameText(e + 0x52, units, name, sizeof(name)));
    } else {
        log->Print(api::LOG_D1, 8, "%s", prefix);
    }
}

bool NtfsLogOpOnFileRecord(uint32_t op) {
    return (op >= 0x02 && op <= 0x07) || op == 0x09 || (op >= 0x0B && op <= 0x0D) || op == 0x11 || op == 0x13 ||
           op == 0x21 || op == 0x25;
}

// Shares no operation with NtfsLogOpOnFileRecord. The default cases in the apply functions count
// on these two lists, so an operation added here needs its own case there.
bool NtfsLogOpOnPage(uint32_t op) {
    return op == 0x08 || (op >= 0x0E && op <= 0x10) || op == 0x12 || (op >= 0x14 && op <= 0x16) || op == 0x22;
}

uint64_t NtfsLogTargetOffset(const uint8_t* record, uint8_t clusterShift) {
    // For VCN 3 with 4 KB clusters and a block offset of 2 this gives 12288 + 1024 = 13312.
    return (NtfsGet64(record + NTFS_NLR_TARGET_VCN) << clusterShift) + uint64_t{NtfsGet16(record + NTFS_NLR_BLOCK_OFFSET)} * 512;
}

uint32_t NtfsLogPageLength(const NtfsLogAction& a, uint32_t type, uint32_t indexBufferBytes, uint8_t clusterShift) {
    const uint8_t* r = a.record;
    uint64_t length = a.op == 0x08 ? a.length : 0;
    if (type == 0xA0) length = std::max<uint64_t>(length, indexBufferBytes);
    // Without a length from the data or the index buffer size, the page runs to the end of the
    // clusters the log record covers. One 4 KB cluster with a block offset of 2 leaves 4096 - 1024
    // = 3072 bytes.
    if (!length) {
        const uint64_t covered = uint64_t{NtfsGet16(r + NTFS_NLR_LCN_COUNT)} << clusterShift;
        const uint64_t skipped = uint64_t{NtfsGet16(r + NTFS_NLR_BLOCK_OFFSET)} * 512;
        length = covered > skipped ? covered - skipped : 0;
    }
    length += NtfsGet16(r + NTFS_NLR_RECORD_OFFSET);
    if (type == 0xA0) length = (length + 511) & ~uint64_t{511};
    // The cap is the largest multiple of 512 in 32 bits, so a rounded index length stays a
    // multiple of 512.
    return static_cast<uint32_t>(std::min<uint64_t>(length, 0xFFFFFFFFu & ~511u));
}

} // namespace VORN

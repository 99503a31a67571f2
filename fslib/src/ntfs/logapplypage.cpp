// Redo and undo of the log operations on attribute pages: raw attribute
// bytes, bits of a non-resident bitmap, and the entries of an index block.
// The bounds come from the buffer the caller read, never from the record
// alone.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include "fslib/bitfuncs.h"
#include "fslib/ntfs.h"
#include "fslib/ntfsfile.h"
#include "fslib/ntfslog.h"
#include "fslib/ntfslogapply.h"

namespace VORN {

namespace {

using ull = unsigned long long;

constexpr uint32_t kBlockLsn = 0x08;
// The lengths in the index header count from here, while ao counts from the start of the block.
// Code that mixes the two has to add or subtract this constant.
constexpr uint32_t kBlockIndexHeader = 0x18;
constexpr uint32_t kEntryLength = 0x08;
// The key starts at 0x10 of the entry, and the duplicated information follows its first 8 bytes.
constexpr uint32_t kFileNameDup = 0x18;

// One index block being changed; its entries end at End().
struct Block {
    // Points into the caller's buffer at the record offset; nothing is copied or owned.
    uint8_t* x;
    uint32_t length;
    uint32_t ao;
    uint32_t IndexLength() const { return NtfsGet32(x + kBlockIndexHeader + 4); }
    uint32_t Allocated() const { return NtfsGet32(x + kBlockIndexHeader + 8); }
    // Computed from the stored length on every call, so it moves as soon as SetIndexLength runs.
    // Bytes have to be moved before the length is stored.
    uint32_t End() const { return kBlockIndexHeader + IndexLength(); }
    void SetIndexLength(uint32_t v) { NtfsPut32(x + kBlockIndexHeader + 4, v); }
    uint8_t* Entry() const { return x + ao; }
    // The entry's length, when the whole entry lies inside the index.
    uint32_t EntryLength() const {
        const uint32_t l = NtfsGet16(Entry() + kEntryLength);
        // Returns 0 for a zero length as well as for an overlong one, and callers treat 0 as
        // invalid. The subtraction needs ao not to exceed End(), which CheckBlock has established.
        return l && l <= End() - ao ? l : 0;
    }
};

// The shape an index block must have before one of its entries changes.
NtfsApplyResult CheckBlock(const Block& b, const NtfsLogAction& a, api::ILog* log) {
    // Changed serves here as the go-ahead; nothing has been modified yet. The LSN tests come
    // before the shape checks, so a block that needs no redo is skipped without being judged.
    if (b.length < kBlockIndexHeader + 16) return NtfsApplyResult::Invalid;
    const uint32_t signature = NtfsGet32(b.x);
    if (signature == NTFS_LOG_BAAD) return NtfsApplyResult::Invalid;
    if (a.lsn && signature == NTFS_HOLE) {
        if (log) log->Print(api::LOG_D1, 8, "Skipping hole page %llx", ull{a.lsn});
        return NtfsApplyResult::Skipped;
    }
    // A block LSN at or above that of the log record means the block already holds this change.
    // Applying it again would, for instance, insert the same entry twice.
    if (a.lsn && NtfsGet64(b.x + kBlockLsn) >= a.lsn) {
        if (log)
            log->Print(api::LOG_D1, 8, "Skipping Page with Lsn: %llx >= %llx", ull{NtfsGet64(b.x + kBlockLsn)},
                       ull{a.lsn});
        return NtfsApplyResult::Skipped;
    }
    // The bytes from x on must be exactly one block: 4096 bytes need a sequence count of 9, as (9
    // - 1) * 512 = 4096, and an array offset of at most 512 - 18 = 494.
    if (signature != NTFS_INDX || NtfsGet16(b.x + 4) > 512 - 2 * (b.length / 512 + 1) ||
        (NtfsGet16(b.x + 6) - 1) * 512 != static_cast<int64_t>(b.length) ||
        !NtfsLogCheckIndexHeader(b.x + kBlockIndexHeader, b.length - kBlockIndexHeader))
        return NtfsApplyResult::Invalid;
    // The walk from the first entry lands on the attribute offset.
    for (uint64_t at = kBlockIndexHeader + uint64_t{NtfsGet32(b.x + kBlockIndexHeader)}; at + 16 <= b.End();) {
        // Only an exact landing counts. With the first entry at 0x40 and 0x60 bytes long, an ao of
        // 0x40 or 0xA0 can match but 0x70 cannot. The closing entry is a valid place too, so an
        // insertion always goes in front of an existing entry.
        if (at == b.ao) return NtfsApplyResult::Changed;
        const uint32_t length = NtfsGet16(b.x + at + kEntryLength);
        if (!length) break;
        at += length;
    }
    return NtfsApplyResult::Invalid;
}

NtfsApplyResult IndexOperation(Block& b, const NtfsLogAction& a, const NtfsLogPageTarget& target, api::ILog* log) {
    const NtfsApplyResult shape = CheckBlock(b, a, log);
    if (shape != NtfsApplyResult::Changed) return shape;
    const uint8_t* d = a.data;
    char prefix[96];
    switch (a.op) {
    case 0x0E: {
        // The entry's own length field decides how much is copied, and it may exceed a.length. The
        // end of the log record is therefore the limit for the source.
        const uint32_t recordEnd = static_cast<uint32_t>(a.record + a.recordLength - (d ? d : a.record));
        const uint32_t length = d && a.length >= 0x10 ? NtfsGet16(d + kEntryLength) : 0;
        std::snprintf(prefix, sizeof(prefix), "%llx: AddIndexEntryAllocation: r=%x + r=%x,", ull{a.lsn},
                      target.fileRecord, d && a.length >= 4 ? NtfsGet32(d) : 0);
        NtfsLogEntryLine(log, prefix, d, a.length);
        if (!length || length > recordEnd || uint64_t{b.IndexLength()} + length > b.Allocated())
            return NtfsApplyResult::Invalid;
        // The tail is moved while End() still gives the old end; the ranges overlap, hence
        // memmove.
        std::memmove(b.Entry() + length, b.Entry(), b.End() - b.ao);
        std::memcpy(b.Entry(), d, length);
        b.SetIndexLength(b.IndexLength() + length);
        return NtfsApplyResult::Changed;
    }
    case 0x0F: {
        std::snprintf(prefix, sizeof(prefix), "%llx: DeleteIndexEntryAllocation: r=%x,a=%x - r=%x,", ull{a.lsn},
                      target.fileRecord, target.attributeType, NtfsGet32(b.Entry()));
        NtfsLogEntryLine(log, prefix, b.Entry(), b.End() - b.ao);
        const uint32_t length = b.EntryLength();
        if (!length) return NtfsApplyResult::Invalid;
        // Closes the gap with the entries behind the deleted one, again before the index length
        // changes.
        std::memmove(b.Entry(), b.Entry() + length, b.End() - b.ao - length);
        b.SetIndexLength(b.IndexLength() - length);
        return NtfsApplyResult::Changed;
    }
    case 0x10:
        if (log)
            log->Print(api::LOG_D1, 8, "%llx: WriteEndOfIndexBuffer r=%x,a=%x", ull{a.lsn}, target.fileRecord,
                       target.attributeType);
        // Allocated() counts from the index header and ao from the block, so the header offset is
        // added to bring both to the same base.
        if (uint64_t{b.ao} + a.length > uint64_t{b.Allocated()} + kBlockIndexHeader) return NtfsApplyResult::Invalid;
        if (a.length) std::memcpy(b.Entry(), d, a.length);
        // Everything from ao on is replaced, and the index now ends right behind the new bytes.
        // With ao 0x40 and 0x10 bytes of data the length becomes 0x28 + 0x10 = 0x38.
        b.SetIndexLength(b.ao - kBlockIndexHeader + a.length);
        return NtfsApplyResult::Changed;
    case 0x12: {
        const uint32_t length = b.EntryLength();
        if (log && a.length >= 8)
            log->Print(api::LOG_D1, 8, "%llx: SetIndexEntryVcnAllocation r=%x,a=%x, vcn=%llx", ull{a.lsn},
                       target.fileRecord, target.attributeType, ull{NtfsGet64(d)});
        if (a.length < 8 || length < 0x18) return NtfsApplyResult::Invalid;
        // The child VCN fills the last 8 bytes of the entry, at 0x68 in an entry of 0x70 bytes. A
        // length below 0x18 has no room for it behind the entry header.
        std::memcpy(b.Entry() + length - 8, d, 8);
        return NtfsApplyResult::Changed;
    }
    case 0x14: {
        std::snprintf(prefix, sizeof(prefix), "%llx: UpdateFileNameAllocation: r=%x,a=%x + r=%x,", ull{a.lsn},
                      target.fileRecord, target.attributeType, NtfsGet32(b.Entry()));
        NtfsLogEntryLine(log, prefix, b.Entry(), b.End() - b.ao);
        if (a.length < NTFS_DUP_SIZE || b.EntryLength() < kFileNameDup + NTFS_DUP_SIZE) return NtfsApplyResult::Invalid;
        std::memcpy(b.Entry() + kFileNameDup, d, NTFS_DUP_SIZE);
        return NtfsApplyResult::Changed;
    }
    default: { // 0x22
        if (log)
            log->Print(api::LOG_D1, 8, "%llx: UpdateRecordDataAllocation r=%x,a=%x", ull{a.lsn}, target.fileRecord,
                       target.attributeType);
        // The first word of the entry gives the offset of its data, counted from the entry itself.
        const uint32_t at = NtfsGet16(b.Entry());
        if (uint64_t{at} + a.length > b.EntryLength()) return NtfsApplyResult::Invalid;
        if (a.length) std::memcpy(b.Entry() + at, d, a.length);
        return NtfsApplyResult::Changed;
    }
    }
}

} // namespace

// Buffer and length describe the page as read from disk. An index page is changed between
// PostReadFixup and PreWriteFixup, and the second runs only for Changed. After any other result
// the buffer must not be written back, because its sector ends may no longer be in disk form.
NtfsApplyResult NtfsApplyToPage(uint8_t* buffer, uint32_t length, const NtfsLogAction& a,
                                const NtfsLogPageTarget& target, const NtfsLogGeometry& g, api::ILog* log) {
    const uint8_t* rec = a.record;
    const uint32_t ro = NtfsGet16(rec + NTFS_NLR_RECORD_OFFSET), ao = NtfsGet16(rec + NTFS_NLR_ATTR_OFFSET);
    if (log)
        log->Print(api::LOG_D1, 8, "%llx: ro=%x ao=%x len=%x lrl=%x", ull{a.lsn}, ro, ao, a.length, a.recordLength);
    if (!NtfsLogOpOnPage(a.op)) return NtfsLogUnknownOp(a, log);
    if ((!a.data && a.length) || ro > length) return NtfsApplyResult::Invalid;
    const bool index = target.attributeType == 0xA0;
    // A page that starts with zeros has no update sequence to undo.
    if (index && length >= 8 && NtfsGet32(buffer) != 0) PostReadFixup(buffer, length, false);

    const uint64_t covered = uint64_t{NtfsGet16(rec + NTFS_NLR_LCN_COUNT)} << g.clusterShift;
    const uint64_t base = uint64_t{NtfsGet16(rec + NTFS_NLR_BLOCK_OFFSET)} * 512;
    uint8_t* x = buffer + ro;
    NtfsApplyResult result = NtfsApplyResult::Invalid;
    switch (a.op) {
    case 0x08:
        if (log)
            log->Print(api::LOG_D1, 8, "%llx: UpdateNonResidentValue: r=%x,a=%x, o=%llx %x", ull{a.lsn}, target.fileRecord,
                       target.attributeType, ull{NtfsLogTargetOffset(rec, g.clusterShift) + ro}, a.length);
        // Two limits apply: the clusters named by the log record and the bytes really in the
        // buffer. With one 4 KB cluster, a block offset of 2, ro 0x10 and 0x100 bytes, the end is
        // 1024 + 16 + 256 = 1296 of 4096.
        if (base + a.length + ro > covered || uint64_t{ro} + a.length > length) break;
        if (a.length) std::memcpy(x, a.data, a.length);
        result = NtfsApplyResult::Changed;
        break;
    // The data holds two 32-bit numbers, the first bit and the count of bits. No LSN is compared
    // for bitmaps, and repeating the operation leaves the same bits.
    case 0x15:
    case 0x16: {
        const uint32_t first = a.length >= 8 ? NtfsGet32(a.data) : 0, count = a.length >= 8 ? NtfsGet32(a.data + 4) : 0;
        if (log)
            log->Print(api::LOG_D1, 8,
                       a.op == 0x15 ? "%llx: SetBitsInNonresidentBitMap r=%x,a=%x [%x %x)"
                                    : "%llx: ClearBitsInNonresidentBitMap r=%x,a=%x [%x %x)",
                       ull{a.lsn}, target.fileRecord, target.attributeType, first, first + count);
        // The byte behind the last bit touched: first 10 and count 20 give (10 + 20 + 7) / 8 = 4.
        // The sum is made in 64 bits so that large values do not wrap.
        const uint64_t end = (uint64_t{first} + count + 7) / 8;
        if (a.length < 8 || (uint64_t{first} + 7) / 8 + base > covered || end + base > covered ||
            end > length - ro)
            break;
        if (a.op == 0x15) SetBits(x, first, count);
        else ClearBits(x, first, count);
        result = NtfsApplyResult::Changed;
        break;
    }
    default: {
        Block b{x, length - ro, ao};
        result = IndexOperation(b, a, target, log);
        // The stamp makes CheckBlock skip this log record on a second redo. It has to be in place
        // before PreWriteFixup, which exchanges the sector ends of the finished block.
        if (result == NtfsApplyResult::Changed && a.lsn) NtfsPut64(x + kBlockLsn, a.lsn);
        break;
    }
    }
    if (result == NtfsApplyResult::Changed && index) PreWriteFixup(buffer, length);
    return result;
}

} // namespace VORN

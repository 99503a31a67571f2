// A test-only $LogFile writer: restart pages with one client and record pages
// filled with log records laid out as a log writer lays them (8-aligned,
// continued across pages, page headers tracking the last LSNs), each page
// protected by its update sequence.
#pragma once
#include <cstring>
#include <map>
#include <vector>
#include "fslib/ntfs.h"
#include "fslib/ntfslog.h"

namespace ntfstest {

// Append copies client records into `bytes` at the write position `at` and notes in `pages` what
// the header of each touched page must say; Finish later writes the headers from those notes. An
// LSN combines the pass number `seq` with the file offset, so callers chain records by handing
// returned LSNs back as prev, undoNext or the restart LSN. Finish belongs after the last Append
// and runs once, because it replaces sector tails with sequence numbers that further building
// would take for data. Rewrite and NameLast alter pages already finished. LogOp uses no builder
// state and makes bytes suitable as Append's data.
class LogBuilder {
public:
    using Bytes = std::vector<uint8_t>;
    static constexpr uint32_t kPage = 4096, kDataOff = 0x40;

    // A log of size bytes (a power of two here), every byte 0xFF; records
    // from firstPage on (34 pages for version 2.x logs).
    explicit LogBuilder(uint32_t size = 0x40000, uint32_t firstPage = 0x4000)
        : size(size), first(firstPage), bytes(size, 0xFF) {
        // Ends as log2 of size: 18 for the default 0x40000.
        uint32_t lg = 0;
        while ((size >> lg) > 1) ++lg;
        // LSNs count offsets in units of 8 bytes, which saves three bits: 15 bits cover a 0x40000
        // log.
        fileBits = lg - 3;
        // The rest of the 64-bit LSN, 64 - fileBits, or 49 by default. Finish stores it so that a
        // reader can split LSNs the same way.
        seqBits = 67 - lg;
        at = first + kDataOff;
    }

    // The offset must be 8-aligned, as its low three bits are dropped. In the default log the
    // first record, at 0x4040 in pass 2, gets (2 << 15) + 0x808 = 0x10808.
    uint64_t Lsn(uint32_t offset) const { return (seq << fileBits) + offset / 8; }

    // Appends a client record; its LSN. transaction and the NTFS fields are
    // the caller's.
    uint64_t Append(const Bytes& data, uint64_t prev = 0, uint64_t undoNext = 0, uint32_t transaction = 24,
                    uint32_t type = 1, uint16_t clientIndex = 0) {
        at = (at + 7) & ~7u;
        // When the last record filled its page, `at` already points at the following one, so at -
        // 1 finds the page to leave. The other branch keeps a record header from being split: only
        // data may continue on another page.
        if (at % kPage == 0) NextPage((at - 1) & ~(kPage - 1));
        else if (kPage - at % kPage < VORN::NTFS_LR_HEADER) NextPage(at & ~(kPage - 1));
        // Taken after any page change, since that moves `at` and may raise `seq`. The LSN stays
        // that of the record's start even if its data wraps.
        const uint64_t lsn = Lsn(at);
        Bytes rec(VORN::NTFS_LR_HEADER + data.size(), 0);
        VORN::NtfsPut64(rec.data() + VORN::NTFS_LR_LSN, lsn);
        VORN::NtfsPut64(rec.data() + VORN::NTFS_LR_PREV_LSN, prev);
        VORN::NtfsPut64(rec.data() + VORN::NTFS_LR_UNDO_NEXT, undoNext);
        VORN::NtfsPut32(rec.data() + VORN::NTFS_LR_DATA_LENGTH, uint32_t(data.size()));
        VORN::NtfsPut16(rec.data() + VORN::NTFS_LR_CLIENT_INDEX, clientIndex);
        VORN::NtfsPut32(rec.data() + VORN::NTFS_LR_TYPE, type);
        VORN::NtfsPut32(rec.data() + VORN::NTFS_LR_TRANSACTION, transaction);
        // Flag 1 marks a record that does not fit in the rest of this page and continues on the
        // next.
        if (kPage - at % kPage < rec.size()) VORN::NtfsPut16(rec.data() + VORN::NTFS_LR_FLAGS, 1);
        std::memcpy(rec.data() + VORN::NTFS_LR_HEADER, data.data(), data.size());
        size_t done = 0;
        for (;;) {
            const uint32_t page = at & ~(kPage - 1);
            const size_t piece = std::min<size_t>(rec.size() - done, kPage - at % kPage);
            std::memcpy(bytes.data() + at, rec.data() + done, piece);
            Page& p = pages[page];
            // A page reached again after a wrap still holds the notes of the earlier pass; they
            // are dropped so that its header describes the new pass only. New map entries have seq
            // 0 and are set up here too.
            if (p.seq != seq) p = Page{seq};
            // Set on each page the record touches, while lastEnd and next change only on the page
            // where it ends.
            p.lastLsn = lsn;
            done += piece;
            at += uint32_t(piece);
            if (done == rec.size()) {
                p.ends = true;
                p.lastEnd = lsn;
                // at - 1 is the record's last byte, so a record that ends at 0x5000 still belongs
                // to page 0x4000. Its next offset is then capped at 0x1000, the page size.
                const uint32_t start = (at - 1) & ~(kPage - 1);
                p.next = uint16_t(std::min<uint32_t>((at + 7) & ~7u, start + kPage) - start);
                break;
            }
            NextPage(page);
        }
        if (!firstLsn) firstLsn = lsn;
        last = lsn;
        lastLength = uint32_t(data.size());
        return lsn;
    }

    // Writes the page headers and their protection, and both restart pages.
    // restartLsn: the client's restart record (0 for none).
    void Finish(uint64_t restartLsn, uint64_t oldest = 0, uint16_t major = 1, uint16_t minor = 1) {
        for (auto& [offset, p] : pages) WriteRecordPage(bytes.data() + offset, p, offset);
        // Both copies get the same content, so a reader may take either one.
        for (uint32_t offset : {0u, kPage}) {
            uint8_t* r = bytes.data() + offset;
            std::memset(r, 0, kPage);
            VORN::NtfsPut32(r, VORN::NTFS_LOG_RSTR);
            VORN::NtfsPut16(r + 4, VORN::NTFS_RP_USA);
            // Nine entries: the sequence number and the saved tail of each of the eight 512-byte
            // sectors.
            VORN::NtfsPut16(r + 6, kPage / 512 + 1);
            VORN::NtfsPut32(r + VORN::NTFS_RP_SYSTEM_PAGE, kPage);
            VORN::NtfsPut32(r + VORN::NTFS_RP_LOG_PAGE, kPage);
            VORN::NtfsPut16(r + VORN::NTFS_RP_RESTART_OFF, 0x30);
            VORN::NtfsPut16(r + VORN::NTFS_RP_MINOR, minor);
            VORN::NtfsPut16(r + VORN::NTFS_RP_MAJOR, major);
            uint8_t* a = r + 0x30;
            VORN::NtfsPut64(a + VORN::NTFS_RA_CURRENT_LSN, last);
            VORN::NtfsPut16(a + VORN::NTFS_RA_LOG_CLIENTS, 1);
            VORN::NtfsPut16(a + VORN::NTFS_RA_FREE_LIST, VORN::NTFS_LOG_NO_CLIENT);
            VORN::NtfsPut16(a + VORN::NTFS_RA_USE_LIST, 0);
            VORN::NtfsPut16(a + VORN::NTFS_RA_FLAGS, flags);
            VORN::NtfsPut32(a + VORN::NTFS_RA_SEQ_BITS, seqBits);
            VORN::NtfsPut16(a + VORN::NTFS_RA_RESTART_LENGTH, VORN::NTFS_RA_SIZE);
            VORN::NtfsPut16(a + VORN::NTFS_RA_CLIENT_OFFSET, VORN::NTFS_RA_CLIENTS);
            VORN::NtfsPut64(a + VORN::NTFS_RA_FILE_SIZE, size);
            VORN::NtfsPut32(a + VORN::NTFS_RA_LAST_DATA_LEN, lastLength);
            VORN::NtfsPut16(a + VORN::NTFS_RA_RECORD_HDR_LEN, VORN::NTFS_LR_HEADER);
            VORN::NtfsPut16(a + VORN::NTFS_RA_DATA_OFF, kDataOff);
            uint8_t* c = a + VORN::NTFS_RA_CLIENTS;
            // An oldest of 0 stands for the first record appended.
            VORN::NtfsPut64(c + VORN::NTFS_LC_OLDEST_LSN, oldest ? oldest : firstLsn);
            VORN::NtfsPut64(c + VORN::NTFS_LC_RESTART_LSN, restartLsn);
            VORN::NtfsPut16(c + VORN::NTFS_LC_PREV, VORN::NTFS_LOG_NO_CLIENT);
            VORN::NtfsPut16(c + VORN::NTFS_LC_NEXT, VORN::NTFS_LOG_NO_CLIENT);
            // The length is in bytes: four UTF-16 units, without the terminator.
            VORN::NtfsPut32(c + VORN::NTFS_LC_NAME_LENGTH, 8);
            const char16_t name[] = u"NTFS";
            std::memcpy(c + VORN::NTFS_LC_NAME, name, 8);
            Protect(r);
        }
    }

    // Changes a written page under its protection.
    template <typename F>
    void Rewrite(uint32_t offset, F change) {
        uint8_t* page = bytes.data() + offset;
        // The real sector tails must be back in place before the change, or an edit there would
        // hit sequence numbers and be lost. The page must therefore have been protected by Finish.
        VORN::PostReadFixup(page, kPage, false);
        change(page);
        Protect(page);
    }
    // Restart areas that name lsn, of dataLength bytes, as the last record.
    void NameLast(uint64_t lsn, uint32_t dataLength) {
        for (uint32_t offset : {0u, kPage}) {
            // The 0x30 is the restart area offset that Finish stores in the page; the two must
            // stay equal.
            Rewrite(offset, [&](uint8_t* r) {
                VORN::NtfsPut64(r + 0x30 + VORN::NTFS_RA_CURRENT_LSN, lsn);
                VORN::NtfsPut32(r + 0x30 + VORN::NTFS_RA_LAST_DATA_LEN, dataLength);
            });
        }
    }

    // What Append learns about one record page, kept until WriteRecordPage turns it into the
    // header.
    struct Page {
        uint64_t seq = 0;
        uint64_t lastLsn = 0, lastEnd = 0;
        bool ends = false;
        uint16_t next = 0, count = 1, pos = 1;
    };
    static void Protect(uint8_t* page) {
        // The array's offset is read from the page itself, so the header fields at 4 and 6 must be
        // set before this call.
        const uint32_t usa = VORN::NtfsGet16(page + 4);
        VORN::NtfsPut16(page + usa, 0x10);
        VORN::PreWriteFixup(page, kPage);
    }
    static void WriteRecordPage(uint8_t* b, const Page& p, uint32_t) {
        VORN::NtfsPut32(b, VORN::NTFS_LOG_RCRD);
        VORN::NtfsPut16(b + 4, VORN::NTFS_RCRD_USA);
        VORN::NtfsPut16(b + 6, kPage / 512 + 1);
        VORN::NtfsPut64(b + VORN::NTFS_RCRD_LAST_LSN, p.lastLsn);
        VORN::NtfsPut32(b + VORN::NTFS_RCRD_FLAGS, p.ends ? 1 : 0);
        VORN::NtfsPut16(b + VORN::NTFS_RCRD_PAGE_COUNT, p.count);
        VORN::NtfsPut16(b + VORN::NTFS_RCRD_PAGE_POS, p.pos);
        VORN::NtfsPut16(b + VORN::NTFS_RCRD_NEXT_RECORD, p.next);
        VORN::NtfsPut64(b + VORN::NTFS_RCRD_LAST_END_LSN, p.lastEnd);
        // Clears the 0xFF filler from the array up to the data area. It has to precede Protect,
        // which fills the array.
        std::memset(b + VORN::NTFS_RCRD_USA, 0, kDataOff - VORN::NTFS_RCRD_USA);
        Protect(b);
    }

    uint32_t size;
    // Also where writing resumes after a wrap. It must lie beyond the two restart pages, so at
    // 0x2000 or higher, or Finish overwrites records.
    uint32_t first;
    Bytes bytes;
    uint32_t fileBits = 0, seqBits = 0;
    uint64_t seq = 2;
    uint32_t at = 0;
    uint64_t firstLsn = 0, last = 0;
    uint32_t lastLength = 0;
    uint16_t flags = 0;
    // Keyed by the page's offset in the file.
    std::map<uint32_t, Page> pages;

private:
    // Moves `at` to the data area of the page after `page`. Past the end of the log it returns to
    // `first` and raises `seq`, which keeps LSNs growing although offsets start again.
    void NextPage(uint32_t page) {
        at = page + kPage;
        if (at >= size) {
            at = first;
            ++seq;
        }
        at += kDataOff;
    }
};

// An NTFS log record (a client record's data): operations, target, VCN,
// LCNs, redo and undo data (the redo data padded to 8 bytes), and the block
// and record offsets of the change.
inline std::vector<uint8_t> LogOp(uint16_t redo, uint16_t undo, uint16_t target = 0, uint64_t vcn = 0,
                                  std::vector<uint64_t> lcns = {}, const std::vector<uint8_t>& redoData = {},
                                  const std::vector<uint8_t>& undoData = {}, uint16_t block = 0,
                                  uint16_t recordOffset = 0) {
    using namespace VORN;
    const uint32_t header = NtfsLogRecordHeaderSize(uint32_t(lcns.size()));
    // Only the placement is padded, not the stored length: 5 bytes of redo data keep length 5, and
    // the undo data starts at header + 8.
    const uint32_t redoPadded = uint32_t((redoData.size() + 7) & ~size_t{7});
    std::vector<uint8_t> r(header + redoPadded + undoData.size(), 0);
    NtfsPut16(r.data() + NTFS_NLR_REDO_OP, redo);
    NtfsPut16(r.data() + NTFS_NLR_UNDO_OP, undo);
    NtfsPut16(r.data() + NTFS_NLR_REDO_OFFSET, uint16_t(header));
    NtfsPut16(r.data() + NTFS_NLR_REDO_LENGTH, uint16_t(redoData.size()));
    NtfsPut16(r.data() + NTFS_NLR_UNDO_OFFSET, uint16_t(header + redoPadded));
    NtfsPut16(r.data() + NTFS_NLR_UNDO_LENGTH, uint16_t(undoData.size()));
    NtfsPut16(r.data() + NTFS_NLR_TARGET_ATTR, target);
    NtfsPut16(r.data() + NTFS_NLR_LCN_COUNT, uint16_t(lcns.size()));
    NtfsPut16(r.data() + NTFS_NLR_RECORD_OFFSET, recordOffset);
    NtfsPut16(r.data() + NTFS_NLR_BLOCK_OFFSET, block);
    NtfsPut64(r.data() + NTFS_NLR_TARGET_VCN, vcn);
    for (size_t i = 0; i < lcns.size(); ++i) NtfsPut64(r.data() + NTFS_NLR_LCNS + 8 * i, lcns[i]);
    // Empty vectors may have a null data pointer, which memcpy must not be given.
    if (!redoData.empty()) std::memcpy(r.data() + header, redoData.data(), redoData.size());
    if (!undoData.empty()) std::memcpy(r.data() + header + redoPadded, undoData.data(), undoData.size());
    return r;
}

} // namespace ntfstest

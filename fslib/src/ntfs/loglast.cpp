// The true end of a dirty $LogFile: the pages written after the restart area
// was, found by a forward scan that accepts only pages continuing the log in
// sequence and transfer position, with the tail copies standing in for pages
// whose last write was torn. On a writable log the copies used are written
// home and the rest of a torn transfer is marked "BAAD".
#include <cstring>
#include "api/trace.h"
#include "fslib/ntfs.h"
#include "fslib/ntfslog.h"

namespace VORN {

namespace {

struct TailCopy {
    NtfsLogBuffer page;
    uint32_t home = 0;
    uint64_t lastLsn = 0;  // version 2.x only (version 1.x keeps the home there)
    uint64_t lastEnd = 0;
    uint64_t end = 0;      // LSN of the byte after the copy's data (version 2.x)
    uint16_t count = 0;
    uint16_t pos = 0;
    bool used = false;
};

constexpr uint32_t kMaxCopies = 16;

} // namespace

api::status_t CNtfsLogFile::FindLastLsn() {
    const bool v2 = majorVersion >= 2;
    const uint32_t pages = (logSize - firstPage) >> pageShift;
    uint64_t x = (state & NTFS_LOG_PAGE_HAS_ROOM) ? currentLsn : 0;

    // A tail copy at offset; usable is false for one that cannot stand for a
    // record page of this log.
    auto readCopy = [&](uint32_t offset, TailCopy* c, bool* usable) -> api::status_t {
        *usable = false;
        if (!c->page.Allocate(m_mm, pageSize)) return API_ERR(m_log, api::ERR_NOMEMORY);
        bool baad = false;
        if (ReadPage(offset, &c->page, true, &baad) != api::OK || baad) return api::OK;
        const uint8_t* p = c->page.Get();
        if (NtfsGet32(p) != NTFS_LOG_RCRD) return api::OK;
        c->home = v2 ? NtfsGet32(p + NTFS_RCRD_V2_HOME) : static_cast<uint32_t>(NtfsGet64(p + NTFS_RCRD_LAST_LSN));
        if (c->home < firstPage || c->home >= logSize || (c->home & pageMask)) return api::OK;
        c->lastLsn = v2 ? NtfsGet64(p + NTFS_RCRD_LAST_LSN) : 0;
        c->lastEnd = NtfsGet64(p + NTFS_RCRD_LAST_END_LSN);
        c->count = NtfsGet16(p + NTFS_RCRD_PAGE_COUNT);
        c->pos = NtfsGet16(p + NTFS_RCRD_PAGE_POS);
        if (v2) {
            const uint32_t next = NtfsGet16(p + NTFS_RCRD_NEXT_RECORD);
            const bool ends = (NtfsGet32(p + NTFS_RCRD_FLAGS) & NTFS_RCRD_RECORD_ENDS) && c->lastEnd >= c->lastLsn;
            const uint32_t endIn = ends && next <= pageSize ? next : pageSize;
            // A home on a page before the one its last LSN starts on lies
            // after the wrap, in the next sequence.
            const uint64_t seq = LsnSequence(c->lastLsn) + (c->home < PageOf(LsnToOffset(c->lastLsn)) ? 1 : 0);
            c->end = OffsetToLsn(c->home + endIn, seq);
        }
        *usable = true;
        return api::OK;
    };

    // Step 1: the tail copies.
    TailCopy copies[kMaxCopies];
    uint32_t copyCount = 0;
    if (!v2) {
        TailCopy a, b;
        bool okA = false, okB = false;
        if (api::status_t st = readCopy(firstPage - pageSize, &a, &okA)) return st;
        if (api::status_t st = readCopy(firstPage - 2 * pageSize, &b, &okB)) return st;
        if (okA && (!okB || a.lastEnd > b.lastEnd)) copies[copyCount++] = std::move(a);
        else if (okB) copies[copyCount++] = std::move(b);
    } else {
        for (uint32_t k = 0; k < kMaxCopies; ++k) {
            TailCopy a, b;
            bool okA = false, okB = false;
            if (api::status_t st = readCopy((2 + k) * pageSize, &a, &okA)) return st;
            if (api::status_t st = readCopy((18 + k) * pageSize, &b, &okB)) return st;
            TailCopy* chosen = okA && (!okB || a.end > b.end) ? &a : okB ? &b : nullptr;
            if (!copyCount) {
                if (chosen && chosen->pos == 1) copies[copyCount++] = std::move(*chosen);
                continue;
            }
            const TailCopy& prev = copies[copyCount - 1];
            const bool follows = chosen && LsnSequence(chosen->lastLsn) == LsnSequence(prev.lastLsn) &&
                                 chosen->end > prev.end && chosen->home == prev.home + pageSize &&
                                 (prev.pos == prev.count ? chosen->pos == 1
                                                         : chosen->pos == prev.pos + 1 && chosen->count == prev.count);
            if (!follows) break;
            copies[copyCount++] = std::move(*chosen);
        }
    }
    auto copySequence = [&](const TailCopy& c) { return LsnSequence(v2 ? c.lastLsn : c.lastEnd); };

    // Step 2: where the scan starts and the sequence it expects.
    uint32_t page = nextPage;
    if (copyCount && copySequence(copies[0]) == sequenceNumber && copies[0].home < nextPage) page = copies[0].home;
    const bool newPass = page == firstPage && !(state & (NTFS_LOG_NO_CURRENT_PAGE | NTFS_LOG_PAGE_HAS_ROOM));
    uint64_t q = sequenceNumber + (newPass ? 1 : 0);

    // Step 3: the forward scan.
    NtfsLogBuffer buffer;
    if (!buffer.Allocate(m_mm, pageSize)) return API_ERR(m_log, api::ERR_NOMEMORY);
    uint16_t prevPos = 0, prevCount = 0;
    bool haveGood = false, wrappedScan = false;
    uint32_t goodPage = 0;
    uint16_t goodPos = 0, goodCount = 0;
    bool anyCopyUsed = false;
    for (uint32_t n = 0; n < pages; ++n) {
        bool baad = false;
        if (api::status_t st = ReadPage(page, &buffer, true, &baad)) return API_ERR(m_log, st);
        const uint8_t* p = buffer.Get();
        const uint64_t lastLsn = NtfsGet64(p + NTFS_RCRD_LAST_LSN);
        const uint16_t count = NtfsGet16(p + NTFS_RCRD_PAGE_COUNT), pos = NtfsGet16(p + NTFS_RCRD_PAGE_POS);
        const bool follows =
            pos >= 1 && pos <= count &&
            (prevPos == prevCount ? pos == 1 || (n == 0 && pos == count && (state & NTFS_LOG_PAGE_HAS_ROOM))
                                  : count == prevCount && pos == prevPos + 1);
        // Pages that never held records (zeros, 0xFF) never continue the log.
        const bool continues = !baad && NtfsGet32(p) == NTFS_LOG_RCRD && (lastLsn == x || LsnSequence(lastLsn) == q) &&
                               follows;
        TailCopy* copy = nullptr;
        for (uint32_t i = 0; i < copyCount && !copy; ++i)
            if (!copies[i].used && copies[i].home == page) copy = &copies[i];
        const bool copyUsable = copy && (copy->lastEnd == x || (copy->lastEnd > x && LsnSequence(copy->lastEnd) == q));
        const uint8_t* src = nullptr;
        bool fromCopy = false;
        if (copyUsable && (!continues || copy->lastEnd > lastLsn)) {
            src = copy->page.Get();
            copy->used = fromCopy = anyCopyUsed = true;
        } else if (continues) {
            src = p;
        } else {
            break;
        }
        if (NtfsGet32(src + NTFS_RCRD_FLAGS) & NTFS_RCRD_RECORD_ENDS) {
            sequenceNumber = q;
            currentLsn = NtfsGet64(src + NTFS_RCRD_LAST_END_LSN);
            if (restartArea) NtfsPut64(restartArea.Get() + NTFS_RA_CURRENT_LSN, currentLsn);
            state = (state & ~NTFS_LOG_NO_CURRENT_PAGE) | NTFS_LOG_PAGE_HAS_ROOM;
            nextPage = page;
            if (uint32_t{NtfsGet16(src + NTFS_RCRD_NEXT_RECORD)} + recordHeaderLength > pageSize) {
                state &= ~NTFS_LOG_PAGE_HAS_ROOM;
                nextPage = NextPageOf(page, nullptr);
            }
            if (newPass) state |= NTFS_LOG_WRAPPED;
        }
        haveGood = true;
        goodPage = page;
        if (fromCopy && !v2) {
            // Written home as a whole one-page transfer: the last page of the log.
            goodPos = goodCount = 1;
            break;
        }
        x = NtfsGet64(src + NTFS_RCRD_LAST_LSN);
        prevPos = goodPos = NtfsGet16(src + NTFS_RCRD_PAGE_POS);
        prevCount = goodCount = NtfsGet16(src + NTFS_RCRD_PAGE_COUNT);
        bool wrapped = false;
        page = NextPageOf(page, &wrapped);
        if (wrapped) {
            ++q;
            wrappedScan = true;
        }
    }

    // Step 4: the rest of a torn transfer.
    NtfsLogBuffer invalidList;
    uint32_t invalidCount = 0;
    if (haveGood && goodPos < goodCount) {
        const uint32_t gap = uint32_t{goodCount} - goodPos, torn = gap < pages - 1 ? gap : pages - 1;
        if (!invalidList.Allocate(m_mm, 4 * torn)) return API_ERR(m_log, api::ERR_NOMEMORY);
        uint32_t at = goodPage;
        bool wrapped = wrappedScan;
        for (uint32_t i = 0; i <= torn; ++i) {
            bool w = false;
            at = NextPageOf(at, &w);
            wrapped = wrapped || w;
            bool baad = false;
            if (api::status_t st = ReadPage(at, &buffer, true, &baad)) return API_ERR(m_log, st);
            const uint8_t* p = buffer.Get();
            const uint32_t signature = NtfsGet32(p);
            if (i < torn) {
                if (!baad && signature == NTFS_LOG_RCRD) NtfsPut32(invalidList.Get() + 4 * invalidCount++, at);
                continue;
            }
            // The page after the torn transfer: written in this pass means the
            // log went on after a write that never completed.
            const uint64_t seq = LsnSequence(NtfsGet64(p + NTFS_RCRD_LAST_LSN));
            if (!baad && signature != 0 && signature != NTFS_LOG_UNUSED &&
                (seq >= q || (wrapped && seq + 1 == q && PageOf(LsnToOffset(NtfsGet64(p + NTFS_RCRD_LAST_LSN))) != at))) {
                if (m_log) m_log->Print(api::LOG_W, 0, "Log file is fatally flawed");
                return API_ERR(m_log, api::ERR_INCONSISTENT);
            }
        }
    }
    auto invalid = [&](uint32_t i) { return NtfsGet32(invalidList.Get() + 4 * i); };

    // Step 5: repairs.
    if (!anyCopyUsed && !invalidCount) return api::OK;
    if (m_readOnly) {
        if (m_log) m_log->Print(api::LOG_W, 0, "Journal has tails");
        return api::ERR_WRITEPROTECTED;
    }
    uint32_t firstInvalid = 0;
    for (uint32_t i = 0; i < copyCount; ++i) {
        TailCopy& c = copies[i];
        if (!c.used) continue;
        if (m_log) m_log->Print(api::LOG_D1, 8, "Copying tail page to 0x%llx", static_cast<unsigned long long>(c.home));
        uint8_t* p = c.page.Get();
        if (v2) NtfsPut32(p + NTFS_RCRD_V2_HOME, 0);
        else NtfsPut64(p + NTFS_RCRD_LAST_LSN, c.lastEnd);
        NtfsPut16(p + NTFS_RCRD_PAGE_COUNT, 1);
        NtfsPut16(p + NTFS_RCRD_PAGE_POS, 1);
        if (api::status_t st = WritePage(c.home, p)) return API_ERR(m_log, st);
        if (firstInvalid < invalidCount && invalid(firstInvalid) == c.home) ++firstInvalid;
    }
    for (uint32_t i = firstInvalid; i < invalidCount; ++i) {
        if (api::status_t st = ReadPage(invalid(i), &buffer, true, nullptr)) return API_ERR(m_log, st);
        NtfsPut32(buffer.Get(), NTFS_LOG_BAAD);
        if (api::status_t st = WritePage(invalid(i), buffer.Get())) return API_ERR(m_log, st);
    }
    return api::OK;
}

} // namespace VORN

// $LogFile pages and restart pages: page reads with their fix-up, the scan
// for the two restart pages, and the NTFS client's restart area.
#include <cstring>
#include "api/trace.h"
#include "fslib/ntfs.h"
#include "fslib/ntfslog.h"

namespace VORN {

// Moves log pages between disk and memory: reads undo the update sequence fix-up and writes apply
// it, so callers work on plain page contents. ReadRaw serves both ReadPage and the restart page
// search. FindRestartPage tests each restart page it meets, and CheckClientLists is the last test
// for a page with clients in use. CreateNtfsClient picks a client in the in-memory restart area
// and sets clientIndex, which ReadClientRestart uses to follow that client's restart LSN to its
// record. WriteCleanRestartPages and FillUnused put fresh contents on disk.
api::status_t CNtfsLogFile::ReadRaw(uint64_t offset, uint8_t* buffer, uint32_t size, bool allowBaad, bool* baad) {
    if (baad) *baad = false;
    if (api::status_t st = m_io->ReadWrite(offset, buffer, size, false)) return API_ERR(m_log, st);
    const uint32_t signature = NtfsGet32(buffer);
    if (signature != NTFS_LOG_UNUSED) (void)PostReadFixup(buffer, size, false);
    // Set before the refusal below, so a caller that does not allow BAAD pages can still tell this
    // case from other inconsistencies.
    if (baad) *baad = signature == NTFS_LOG_BAAD;
    if (signature == NTFS_LOG_BAAD && !allowBaad) return API_ERR(m_log, api::ERR_INCONSISTENT);
    return api::OK;
}

// Returns the bytes from offset to the end of its page, not beyond. With 4096-byte pages and a
// mask of 0xFFF, offset 0x1234 gives within 0x234 and need 0xDCC (3532) bytes. An empty out is
// allocated here; one that already has a buffer must hold at least need bytes.
api::status_t CNtfsLogFile::ReadPage(uint32_t offset, NtfsLogBuffer* out, bool allowBaad, bool* baad) {
    const uint32_t within = offset & pageMask, need = pageSize - within;
    const bool allocated = !*out;
    if (allocated && !out->Allocate(m_mm, need)) return API_ERR(m_log, api::ERR_NOMEMORY);
    if (out->Size() < need) return API_ERR(m_log, api::ERR_INVALIDARG);
    api::status_t st;
    if (!within) {
        st = ReadRaw(offset, out->Get(), pageSize, allowBaad, baad);
    } else {
        // The fix-up works on a whole page, so a read from mid-page goes through m_page first.
        // That buffer is kept between calls, and each such read overwrites it.
        if (m_page.Size() != pageSize && !m_page.Allocate(m_mm, pageSize)) st = api::ERR_NOMEMORY;
        else st = ReadRaw(offset - within, m_page.Get(), pageSize, allowBaad, baad);
        if (!st) std::memcpy(out->Get(), m_page.Get() + within, need);
    }
    // Only a buffer made here is dropped on failure; the caller's own stays allocated.
    if (st && allocated) out->Reset();
    return st ? API_ERR(m_log, st) : api::OK;
}

// The page must be a whole pageSize buffer. The fix-up changes it in place and is undone
// afterwards even when the write fails.
api::status_t CNtfsLogFile::WritePage(uint32_t offset, uint8_t* page) {
    (void)PreWriteFixup(page, pageSize);
    const api::status_t st = m_io->ReadWrite(offset, page, pageSize, true);
    // The caller's copy stays readable.
    (void)PostReadFixup(page, pageSize, false);
    return st ? API_ERR(m_log, st) : api::OK;
}

// Walks the free list and the use list and accepts them only if the indexes are in range and both
// lists end. It may replace rp->page, so pointers into the old page are stale after the call.
bool CNtfsLogFile::CheckClientLists(NtfsRestartPage* rp, bool baad) {
    uint8_t* p = rp->page.Get();
    const uint32_t sys = NtfsGet32(p + NTFS_RP_SYSTEM_PAGE);
    // The search read a fixed 4096 bytes. A page that names another size, such as 8192, is read
    // again in full, and baad then describes this second read.
    if (sys != rp->page.Size()) {
        NtfsLogBuffer full;
        if (!full.Allocate(m_mm, sys) || ReadRaw(rp->offset, full.Get(), sys, true, &baad) != api::OK) return false;
        rp->page = std::move(full);
        p = rp->page.Get();
        // What was checked on the first read must still hold.
        if (!CheckRestartHeader(p, rp->offset) || !CheckRestartArea(p)) return false;
    }
    const uint32_t raOff = NtfsGet16(p + NTFS_RP_RESTART_OFF);
    const uint8_t* ra = p + raOff;
    // A BAAD page is usable only if its restart area lies in the first sector, clear of the two
    // bytes at 510 that the fix-up replaces: offset 0x30 with length 0x1CE ends at 0x1FE and
    // passes, one byte more fails.
    if (baad && NtfsGet16(ra + NTFS_RA_RESTART_LENGTH) + raOff >= 0x1FF) return false;
    const uint32_t clients = NtfsGet16(ra + NTFS_RA_LOG_CLIENTS);
    const uint8_t* array = ra + NtfsGet16(ra + NTFS_RA_CLIENT_OFFSET);
    for (uint32_t head : {uint32_t{NtfsGet16(ra + NTFS_RA_FREE_LIST)}, uint32_t{NtfsGet16(ra + NTFS_RA_USE_LIST)}}) {
        uint32_t at = head, steps = 0;
        while (at != NTFS_LOG_NO_CLIENT) {
            // The step count stops a looping list: with two clients, 0 -> 1 -> 0 fails on the
            // third visit, although each index is in range.
            if (at >= clients || steps++ >= clients) return false;
            const uint8_t* c = array + NTFS_LC_SIZE * at;
            if (at == head && NtfsGet16(c + NTFS_LC_PREV) != NTFS_LOG_NO_CLIENT) return false;
            at = NtfsGet16(c + NTFS_LC_NEXT);
        }
    }
    return true;
}

// Returns OK also when no page fits, so callers have to look at out->found. Errors are left for a
// failed allocation; a failed read only skips that offset.
api::status_t CNtfsLogFile::FindRestartPage(uint32_t size, bool firstCopy, NtfsRestartPage* out) {
    *out = NtfsRestartPage{};
    NtfsLogBuffer page;
    if (!page.Allocate(m_mm, 4096)) return API_ERR(m_log, api::ERR_NOMEMORY);
    // Without firstCopy the offsets are 512, 1024, 2048, 4096 and so on, which meets a second copy
    // placed behind a first page of any power-of-two size from 512. The offset is 64-bit so that
    // doubling cannot wrap for a size near 4 GB.
    for (uint64_t offset = firstCopy ? 0 : 512; offset < size; offset = offset ? offset * 2 : 512) {
        bool baad = false;
        const uint32_t at = static_cast<uint32_t>(offset);
        if (api::status_t st = ReadRaw(offset, page.Get(), 4096, true, &baad)) {
            if (m_log) m_log->Print(api::LOG_D1, 8, "Failed to read page at %x, status=%x", at, st);
            continue;
        }
        const uint32_t signature = NtfsGet32(page.Get());
        // A record page ends the search. seenWritten then tells the caller that the log is not
        // blank, even with nothing found.
        if (signature == NTFS_LOG_RCRD) {
            if (m_log) m_log->Print(api::LOG_D1, 8, "RCRD signature at offset %x", at);
            out->seenWritten = true;
            break;
        }
        if (signature == NTFS_LOG_UNUSED) continue;
        out->seenWritten = true;
        const bool chkd = signature == NTFS_LOG_CHKD;
        if (!chkd && signature != NTFS_LOG_RSTR) continue;
        // Kept even if the checks below reject the page, so an offset alone does not mean that a
        // page was found.
        out->offset = at;
        if (m_log) m_log->Print(api::LOG_D1, 8, "%s at %x", chkd ? "CHKD" : "RSRT", at);
        // A restart page larger than the log cannot be one of its pages.
        if (!CheckRestartHeader(page.Get(), at) || NtfsGet32(page.Get() + NTFS_RP_SYSTEM_PAGE) > size) {
            if (m_log) m_log->Print(api::LOG_D1, 8, "Invalid restart page header at %x", at);
            continue;
        }
        NtfsRestartPage candidate;
        // The candidate owns the buffer from here, since CheckClientLists may swap it. The end of
        // the loop has to give page a 4096-byte buffer again before the next read.
        candidate.page = std::move(page);
        candidate.offset = at;
        bool valid = CheckRestartArea(candidate.page.Get());
        if (!valid && m_log) m_log->Print(api::LOG_D1, 8, "Invalid restart area at %x", at);
        if (valid && !chkd) {
            const uint8_t* ra = candidate.page.Get() + NtfsGet16(candidate.page.Get() + NTFS_RP_RESTART_OFF);
            if (NtfsGet16(ra + NTFS_RA_USE_LIST) != NTFS_LOG_NO_CLIENT) valid = CheckClientLists(&candidate, baad);
        }
        // A CHKD page is taken even with a bad restart area; validArea tells the caller whether
        // that area passed.
        if (chkd || valid) {
            const uint8_t* p = candidate.page.Get();
            // A CHKD page gives its LSN from the page header, an RSTR page from the first 8 bytes
            // of its restart area.
            out->lsn = chkd ? NtfsGet64(p + NTFS_RP_LSN) : NtfsGet64(p + NtfsGet16(p + NTFS_RP_RESTART_OFF));
            out->page = std::move(candidate.page);
            out->checkDisk = chkd;
            out->validArea = valid;
            out->found = true;
            return api::OK;
        }
        if (candidate.page.Size() == 4096) page = std::move(candidate.page);
        else if (!page.Allocate(m_mm, 4096)) return API_ERR(m_log, api::ERR_NOMEMORY);
    }
    return api::OK;
}

// Builds one page from the fixed part of restartArea and writes it twice. restartArea itself is
// not changed, its open count included.
api::status_t CNtfsLogFile::WriteCleanRestartPages() {
    if (!restartArea || restartArea.Size() < NTFS_RA_SIZE) return API_ERR(m_log, api::ERR_INVALIDARG);
    NtfsLogBuffer page;
    if (!page.Allocate(m_mm, pageSize)) return API_ERR(m_log, api::ERR_NOMEMORY);
    uint8_t* p = page.Get();
    // Leaves room for the update sequence array and rounds to 8 bytes: a 4096-byte page gives 8 *
    // 2 + 0x27 = 0x37, masked to 0x30.
    const uint32_t raOff = (pageSize / 512 * 2 + 0x27) & 0xFFF8;
    NtfsPut32(p, NTFS_LOG_RSTR);
    NtfsPut16(p + NTFS_RP_USA_OFFSET, NTFS_RP_USA);
    // One sequence number plus one saved word per 512-byte sector: 9 for a 4096-byte page.
    NtfsPut16(p + NTFS_RP_USA_COUNT, static_cast<uint16_t>(pageSize / 512 + 1));
    NtfsPut32(p + NTFS_RP_SYSTEM_PAGE, pageSize);
    NtfsPut32(p + NTFS_RP_LOG_PAGE, pageSize);
    NtfsPut16(p + NTFS_RP_RESTART_OFF, static_cast<uint16_t>(raOff));
    NtfsPut16(p + NTFS_RP_MINOR, 1);
    NtfsPut16(p + NTFS_RP_MAJOR, 1);
    uint8_t* ra = p + raOff;
    std::memcpy(ra, restartArea.Get(), NTFS_RA_SIZE);
    NtfsPut16(ra + NTFS_RA_FREE_LIST, 0);
    NtfsPut16(ra + NTFS_RA_USE_LIST, NTFS_LOG_NO_CLIENT);
    NtfsPut16(ra + NTFS_RA_FLAGS, 2);
    NtfsPut32(ra + NTFS_RA_OPEN_LOG_COUNT, NtfsGet32(restartArea.Get() + NTFS_RA_OPEN_LOG_COUNT) + 1);
    // Has to follow the last change to the page. It runs once, so both copies go out with the same
    // bytes.
    if (!PreWriteFixup(p, pageSize)) return API_ERR(m_log, api::ERR_INVALIDARG);
    for (uint32_t offset : {0u, pageSize}) {
        if (api::status_t st = m_io->ReadWrite(offset, p, pageSize, true)) return API_ERR(m_log, st);
    }
    return api::OK;
}

// On OK, *lsn is 0 if the client has no restart area, and *lsn is set with an empty area if the
// record carries no data. An error can come after *lsn was set, so the outputs count only on OK.
api::status_t CNtfsLogFile::ReadClientRestart(NtfsLogBuffer* area, uint64_t* lsn) {
    area->Reset();
    *lsn = 0;
    const uint8_t* client = Client(clientIndex);
    const uint64_t r = client ? NtfsGet64(client + NTFS_LC_RESTART_LSN) : 0;
    if (!r) {
        if (m_log) m_log->Print(api::LOG_D1, 8, "No client restart area exists");
        return api::OK;
    }
    NtfsLogBuffer header;
    if (api::status_t st = ReadPage(LsnToOffset(r), &header, false, nullptr)) return API_ERR(m_log, st);
    // The buffer stops at the page end, so this refuses a record whose header would run past it.
    if (header.Size() < recordHeaderLength) return API_ERR(m_log, api::ERR_INCONSISTENT);
    const uint64_t at = NtfsGet64(header.Get() + NTFS_LR_LSN);
    // The log is circular, so the place an LSN points to can hold another record by now; only a
    // matching LSN proves it is the right one.
    if (at != r) {
        if (m_log)
            m_log->Print(api::LOG_D1, 8, "=== Restart area at %llx does not match %llx", static_cast<unsigned long long>(r),
                         static_cast<unsigned long long>(at));
        return API_ERR(m_log, api::ERR_INCONSISTENT);
    }
    *lsn = r;
    const uint32_t length = NtfsGet32(header.Get() + NTFS_LR_DATA_LENGTH);
    if (!length) {
        if (m_log) m_log->Print(api::LOG_D1, 8, "=== Restart area at %llx === is empty", static_cast<unsigned long long>(r));
        return api::OK;
    }
    if (length < NTFS_NRA_SIZE) {
        if (m_log)
            m_log->Print(api::LOG_D1, 8, "=== Restart area at %llx === is too little (%u)", static_cast<unsigned long long>(r),
                         length);
        return API_ERR(m_log, api::ERR_INCONSISTENT);
    }
    // The length comes from disk and sizes the allocation below, so it is bounded by the log's
    // capacity first.
    if (length >= totalAvailable) return API_ERR(m_log, api::ERR_INCONSISTENT);
    NtfsLogBuffer data;
    if (!data.Allocate(m_mm, length)) return API_ERR(m_log, api::ERR_NOMEMORY);
    if (api::status_t st = ReadRecordData(header.Get(), r, data.Get())) return API_ERR(m_log, st);
    if (m_log) {
        const uint8_t* d = data.Get();
        auto lsnAt = [d](uint32_t o) { return static_cast<unsigned long long>(NtfsGet64(d + o)); };
        m_log->Print(api::LOG_D1, 8, "=== Restart area at %llx ===", static_cast<unsigned long long>(r));
        m_log->Print(api::LOG_D1, 8, "Version         : %d.%d", NtfsGet32(d + NTFS_NRA_MAJOR), NtfsGet32(d + NTFS_NRA_MINOR));
        m_log->Print(api::LOG_D1, 8, "CheckPoint      : %llx", lsnAt(NTFS_NRA_CHECKPOINT));
        m_log->Print(api::LOG_D1, 8, "OpenAttribute   : %llx, %x", lsnAt(NTFS_NRA_OPEN_ATTRIBUTES),
                     NtfsGet32(d + NTFS_NRA_OPEN_ATTRIBUTES_LEN));
        m_log->Print(api::LOG_D1, 8, "AttributeNames  : %llx, %x", lsnAt(NTFS_NRA_ATTRIBUTE_NAMES),
                     NtfsGet32(d + NTFS_NRA_ATTRIBUTE_NAMES_LEN));
        m_log->Print(api::LOG_D1, 8, "DirtyPage       : %llx, %x", lsnAt(NTFS_NRA_DIRTY_PAGES),
                     NtfsGet32(d + NTFS_NRA_DIRTY_PAGES_LEN));
        m_log->Print(api::LOG_D1, 8, "Transaction     : %llx, %x", lsnAt(NTFS_NRA_TRANSACTIONS),
                     NtfsGet32(d + NTFS_NRA_TRANSACTIONS_LEN));
    }
    *area = std::move(data);
    return api::OK;
}

} // namespace VORN

namespace VORN {

api::status_t CNtfsLogFile::FillUnused(uint32_t from) {
    if (m_readOnly) return API_ERR(m_log, api::ERR_WRITEPROTECTED);
    constexpr uint32_t kChunk = 0x10000;
    NtfsLogBuffer fill;
    if (!fill.Allocate(m_mm, kChunk)) return API_ERR(m_log, api::ERR_NOMEMORY);
    std::memset(fill.Get(), 0xFF, kChunk);
    // Writes in 64 KB pieces with a shorter last one: 0x16000 bytes left go out as 0x10000 and
    // 0x6000.
    for (uint64_t at = from; at < logSize;) {
        const uint32_t n = static_cast<uint32_t>(logSize - at < kChunk ? logSize - at : kChunk);
        if (api::status_t st = m_io->ReadWrite(at, fill.Get(), n, true)) return API_ERR(m_log, st);
        at += n;
    }
    return api::OK;
}

// Moves the first free client record to the head of the use list and makes it the NTFS client.
// Only memory changes here. It fails without a restart area or a free record.
bool CNtfsLogFile::CreateNtfsClient() {
    if (!restartArea) return false;
    uint8_t* a = restartArea.Get();
    const uint32_t at = NtfsGet16(a + NTFS_RA_FREE_LIST);
    uint8_t* c = Client(at);
    if (!c) return false;
    // The record's next link has to be read for the free list before it is overwritten below with
    // the use list link.
    NtfsPut16(a + NTFS_RA_FREE_LIST, NtfsGet16(c + NTFS_LC_NEXT));
    if (uint8_t* next = Client(NtfsGet16(c + NTFS_LC_NEXT))) NtfsPut16(next + NTFS_LC_PREV, NTFS_LOG_NO_CLIENT);
    const uint32_t used = NtfsGet16(a + NTFS_RA_USE_LIST);
    if (uint8_t* head = Client(used)) NtfsPut16(head + NTFS_LC_PREV, static_cast<uint16_t>(at));
    NtfsPut64(c + NTFS_LC_OLDEST_LSN, oldestLsn);
    // With zero here, ReadClientRestart reports that no restart area exists.
    NtfsPut64(c + NTFS_LC_RESTART_LSN, 0);
    NtfsPut16(c + NTFS_LC_PREV, NTFS_LOG_NO_CLIENT);
    NtfsPut16(c + NTFS_LC_NEXT, Client(used) ? static_cast<uint16_t>(used) : NTFS_LOG_NO_CLIENT);
    // The length is in bytes: four UTF-16 characters.
    NtfsPut32(c + NTFS_LC_NAME_LENGTH, 8);
    static const uint8_t kName[8] = {'N', 0, 'T', 0, 'F', 0, 'S', 0};
    std::memcpy(c + NTFS_LC_NAME, kName, 8);
    NtfsPut16(a + NTFS_RA_USE_LIST, static_cast<uint16_t>(at));
    clientSeq = NtfsGet16(c + NTFS_LC_SEQ);
    clientIndex = static_cast<uint16_t>(at);
    return true;
}

} // namespace VORN

// $LogFile records: opening a record, its data across pages, the record after
// it in the log, and the three chains recovery walks (undo-next, previous,
// and forward through one client's records). Every walk moves its LSN in one
// direction and visits at most the records one pass of the log can hold.
#include <cstring>
#include "api/trace.h"
#include "fslib/ntfs.h"
#include "fslib/ntfslog.h"

namespace VORN {

// Both bounds are inclusive and 0 is never in range. The lower bound is that of the first client
// and falls away when there is none.
bool CNtfsLogFile::LsnInRange(uint64_t lsn) const {
    const uint8_t* client = Client(0);
    return lsn && lsn <= currentLsn && (!client || lsn >= NtfsGet64(client + NTFS_LC_OLDEST_LSN));
}

// Each record takes at least one header, so a log holds no more records than headers fit into it.
// A log of 0x400000 bytes with headers of 0x30 gives 87381 + 2 steps. The divisor of 1 covers a
// header length that is still 0.
uint64_t CNtfsLogFile::StepLimit() const { return logSize / (recordHeaderLength ? recordHeaderLength : 1) + 2; }

// Starts a walk at lsn and fixes its mode and client for all later steps. A bad mode or LSN leaves
// the context untouched, while a failed read empties its header, so that NextClientLsn refuses to
// go on from it.
api::status_t CNtfsLogFile::OpenRecord(uint64_t lsn, uint32_t mode, NtfsLogRecordContext* ctx) {
    if (mode > NTFS_WALK_FORWARD) {
        if (m_log) m_log->Print(api::LOG_D1, 8, "Invalid context mode %x", mode);
        return API_ERR(m_log, api::ERR_INVALIDARG);
    }
    if (!LsnInRange(lsn)) return API_ERR(m_log, api::ERR_INCONSISTENT);
    ctx->header.Reset();
    ctx->ownedData.Reset();
    ctx->data = nullptr;
    ctx->mode = mode;
    ctx->clientSeq = clientSeq;
    ctx->clientIndex = clientIndex;
    ctx->steps = 0;
    if (api::status_t st = ReadRecordHeader(lsn, ctx)) {
        ctx->header.Reset();
        return API_ERR(m_log, st);
    }
    return api::OK;
}

// Checks the record at lsn and makes ctx->data point at its data, either inside the header buffer
// or, for a record that runs over several pages, in ownedData. The pointer is therefore valid only
// until one of these buffers is replaced.
api::status_t CNtfsLogFile::ReadRecordHeader(uint64_t lsn, NtfsLogRecordContext* ctx) {
    const uint32_t offset = LsnToOffset(lsn), within = offset & pageMask;
    // NextClientLsn leaves the header of the record it found in the context, so a step of a walk
    // does not read that page again.
    if (!ctx->header) {
        if (api::status_t st = ReadPage(offset, &ctx->header, false, nullptr)) return API_ERR(m_log, st);
    }
    // The fixed header must lie inside its page.
    if (ctx->header.Size() < recordHeaderLength) return API_ERR(m_log, api::ERR_INCONSISTENT);
    const uint8_t* h = ctx->header.Get();
    const uint32_t length = NtfsGet32(h + NTFS_LR_DATA_LENGTH);
    // The space of the log is reused, so the stored LSN must prove that this is the wanted record
    // and not a leftover. The sum is taken in 64 bits, as a corrupt length near 0xFFFFFFFF would
    // otherwise wrap and pass.
    if (NtfsGet64(h + NTFS_LR_LSN) != lsn || uint64_t{recordHeaderLength} + length >= totalAvailable)
        return API_ERR(m_log, api::ERR_INCONSISTENT);
    ctx->lsn = lsn;
    ctx->ownedData.Reset();
    if (!(NtfsGet16(h + NTFS_LR_FLAGS) & NTFS_LR_FLAG_CONTINUES)) {
        // A record without the continuation flag may fill its page exactly but not pass it. With
        // 0x1000-byte pages, within 0xF00 and a header of 0x30, 0xD0 bytes of data fit and 0xD1
        // are refused.
        if (uint64_t{recordHeaderLength} + length + within > pageSize) return API_ERR(m_log, api::ERR_INCONSISTENT);
        ctx->data = h + recordHeaderLength;
        return api::OK;
    }
    if (!ctx->ownedData.Allocate(m_mm, length)) return API_ERR(m_log, api::ERR_NOMEMORY);
    if (api::status_t st = ReadRecordData(h, lsn, ctx->ownedData.Get())) {
        ctx->ownedData.Reset();
        return API_ERR(m_log, st);
    }
    ctx->data = ctx->ownedData.Get();
    return api::OK;
}

// Joins the data of a record spread over pages; destination must have room for the header's full
// data length. With 0x1000-byte pages, dataOffset 0x40, dataSize 0xFC0, start 0xE30 and 0x1300
// bytes of data, the pieces are 0x1D0, 0xFC0 and 0x170.
api::status_t CNtfsLogFile::ReadRecordData(const uint8_t* header, uint64_t lsn, uint8_t* destination) {
    uint32_t remaining = NtfsGet32(header + NTFS_LR_DATA_LENGTH);
    const uint32_t offset = LsnToOffset(lsn);
    uint32_t page = PageOf(offset);
    uint32_t start = recordHeaderLength + (offset & pageMask);
    // start may equal pageSize: the header then ends its page, the first piece is empty and the
    // data begins on the next page.
    if (start > pageSize || uint64_t{recordHeaderLength} + remaining >= totalAvailable)
        return API_ERR(m_log, api::ERR_INCONSISTENT);
    uint32_t piece = remaining < pageSize - start ? remaining : pageSize - start;
    NtfsLogBuffer buffer;
    if (!buffer.Allocate(m_mm, pageSize)) return API_ERR(m_log, api::ERR_NOMEMORY);
    for (;;) {
        if (api::status_t st = ReadPage(page, &buffer, true, nullptr)) return API_ERR(m_log, st);
        const uint8_t* p = buffer.Get();
        const uint64_t last = NtfsGet64(p + NTFS_RCRD_LAST_LSN), lastEnd = NtfsGet64(p + NTFS_RCRD_LAST_END_LSN);
        // A page whose last LSN is older than the record was not rewritten since, so its bytes
        // belong to something else.
        if (last < lsn) return API_ERR(m_log, api::ERR_INCONSISTENT);
        std::memcpy(destination, p + start, piece);
        destination += piece;
        remaining -= piece;
        if (!remaining) {
            if (!(NtfsGet32(p + NTFS_RCRD_FLAGS) & NTFS_RCRD_RECORD_ENDS) || lastEnd < lsn)
                return API_ERR(m_log, api::ERR_INCONSISTENT);
            return api::OK;
        }
        // Data is still due, yet the page says its last record also ends in it. The two contradict
        // each other, so the next page is not trusted to hold the rest.
        if (last == lastEnd) return API_ERR(m_log, api::ERR_INCONSISTENT);
        page = NextPageOf(page, nullptr);
        start = dataOffset;
        piece = remaining < dataSize ? remaining : dataSize;
    }
}

// Works out where the record after lsn must start, from this record's length and the page it ends
// in. Reaching the end of the log is no error: the result is OK with *next left at 0. The
// candidate itself is not read here, so the caller has to check it.
api::status_t CNtfsLogFile::NextLsn(const uint8_t* header, uint64_t lsn, uint64_t* next) {
    *next = 0;
    const uint32_t o = LsnToOffset(lsn), within = o & pageMask;
    const uint64_t length = uint64_t{recordHeaderLength} + NtfsGet32(header + NTFS_LR_DATA_LENGTH);
    if (length >= totalAvailable || within >= pageSize) return API_ERR(m_log, api::ERR_INCONSISTENT);
    uint32_t e;  // file offset of the record's last byte
    if (pageSize - within >= length) {
        e = o + static_cast<uint32_t>(length) - 1;
    } else {
        // Follows the pages as the data does, to find the last one and the bytes used there. With
        // 0x1000-byte pages, within 0xE00 and length 0x1330, 0x200 bytes lie on the first page and
        // 0xFC0 on the second. The last 0x170 then end at page + 0x40 + 0x170 - 1.
        uint64_t rem = length - (pageSize - within);
        uint32_t page = PageOf(o), take = 0;
        while (rem) {
            page = NextPageOf(page, nullptr);
            take = static_cast<uint32_t>(rem < dataSize ? rem : dataSize);
            rem -= take;
        }
        e = page + dataOffset + take - 1;
    }
    NtfsLogBuffer buffer;
    if (!buffer.Allocate(m_mm, pageSize)) return API_ERR(m_log, api::ERR_NOMEMORY);
    if (api::status_t st = ReadPage(PageOf(e), &buffer, false, nullptr)) return API_ERR(m_log, st);
    // An end at or before the start means the record ran over the end of the file back to its
    // front, where offsets count under the next sequence number.
    uint64_t sequence = LsnSequence(lsn) + (e <= o ? 1 : 0);
    uint32_t at;
    // If this is the last record in its page, the next one opens the data area of the following
    // page. That step can wrap as well and then raises the sequence.
    if (NtfsGet64(buffer.Get() + NTFS_RCRD_LAST_LSN) == lsn) {
        bool wrapped = false;
        at = NextPageOf(PageOf(e), &wrapped) + dataOffset;
        if (wrapped) ++sequence;
    } else {
        // The next record starts at the first 8-byte boundary after this one.
        at = (e + 8) & ~7u;
    }
    const uint64_t candidate = OffsetToLsn(at, sequence);
    *next = candidate < oldestLsn || candidate > currentLsn ? 0 : candidate;
    return api::OK;
}

// Moves the context's header to the next record of the walk, but leaves ctx->lsn and ctx->data on
// the old one. ReadRecordHeader has to follow before another step, since the loop checks compare
// against ctx->lsn; ReadNextRecord does both.
api::status_t CNtfsLogFile::NextClientLsn(NtfsLogRecordContext* ctx, uint64_t* next) {
    *next = 0;
    if (!ctx->header) return API_ERR(m_log, api::ERR_INVALIDARG);
    if (ctx->mode != NTFS_WALK_FORWARD) {
        const uint64_t lsn = NtfsGet64(ctx->header.Get() + (ctx->mode == NTFS_WALK_UNDO_NEXT ? NTFS_LR_UNDO_NEXT
                                                                                            : NTFS_LR_PREV_LSN));
        // A link of 0 or one older than the client's oldest LSN is the normal end of a chain, so
        // it is reported as OK with *next at 0.
        if (!LsnInRange(lsn)) return api::OK;
        // Backward chains only go back; a link to itself or forward is a loop.
        if (lsn >= ctx->lsn || ++ctx->steps > StepLimit()) return API_ERR(m_log, api::ERR_INCONSISTENT);
        NtfsLogBuffer page;
        if (api::status_t st = ReadPage(LsnToOffset(lsn), &page, false, nullptr)) return API_ERR(m_log, st);
        ctx->header = std::move(page);
        *next = lsn;
        return api::OK;
    }
    uint64_t at = ctx->lsn;
    NtfsLogBuffer current;  // the header being stepped over (the context's at first)
    for (;;) {
        uint64_t lsn = 0;
        // Records that do not match are stepped over through the local buffer, so the context
        // keeps its last matching record when the log ends or a read fails.
        if (api::status_t st = NextLsn(current ? current.Get() : ctx->header.Get(), at, &lsn)) return API_ERR(m_log, st);
        if (!lsn) return api::OK;
        // The steps add up over all calls on one context and include the records passed over, so
        // the limit holds for the walk as a whole.
        if (lsn <= at || ++ctx->steps > StepLimit()) return API_ERR(m_log, api::ERR_INCONSISTENT);
        NtfsLogBuffer page;
        if (api::status_t st = ReadPage(LsnToOffset(lsn), &page, false, nullptr)) return API_ERR(m_log, st);
        const uint8_t* h = page.Get();
        if (page.Size() < recordHeaderLength || NtfsGet64(h + NTFS_LR_LSN) != lsn)
            return API_ERR(m_log, api::ERR_INCONSISTENT);
        if (NtfsGet16(h + NTFS_LR_CLIENT_SEQ) == ctx->clientSeq && NtfsGet16(h + NTFS_LR_CLIENT_INDEX) == ctx->clientIndex &&
            NtfsGet32(h + NTFS_LR_TYPE) == NTFS_LR_TYPE_CLIENT) {
            ctx->header = std::move(page);
            *next = lsn;
            return api::OK;
        }
        current = std::move(page);
        at = lsn;
    }
}

// Callers must test the status before *next, because a record that was found but could not be read
// leaves *next set. At the end of the walk the context still holds the last record.
api::status_t CNtfsLogFile::ReadNextRecord(NtfsLogRecordContext* ctx, uint64_t* next) {
    if (api::status_t st = NextClientLsn(ctx, next)) return API_ERR(m_log, st);
    if (!*next) return api::OK;
    // The old data may lie in the header buffer that NextClientLsn has just replaced, so the
    // pointer must not outlive this step.
    ctx->ownedData.Reset();
    ctx->data = nullptr;
    if (api::status_t st = ReadRecordHeader(*next, ctx)) return API_ERR(m_log, st);
    return api::OK;
}

} // namespace VORN

// The redo log area: control copies, record validation, LSN arithmetic and
// reading records in LSN order.
#include <algorithm>
#include <cstring>
#include <new>
#include "api/byteorder.h"
#include "api/trace.h"
#include "fslib/refslog.h"
#include "fslib/refsstatus.h"

namespace VORN {

namespace {

// Manages a circular redo log whose LSNs hold a lap number above a 32-bit page number within the
// area. Open creates or loads the control data, which is kept in two copies on disk; ScanLog walks
// the records through ReadRecord, ReadAhead and ValidateRecord to find where the log ends; Start
// then sets the head and makes the log active. The state decides which checks ValidateRecord
// applies and which calls are accepted. Withdraw stops further control writes and takes back a
// start that has not reached the disk.
constexpr uint64_t kMinAreaBytes = 8193;
constexpr uint32_t kMoveAt = 0x7FFFFF;   // buffer offset past which the rest moves to the front

} // namespace


// Reads bypass the volume's read-only switch: a read-only mount still looks
// at its log.
api::status_t CLogAreaRefs::ReadVolume(CmsVolumeIo* volume, uint64_t byte, uint8_t* buffer, uint64_t length) {
    if (!volume->device) return API_ERR(volume->log, api::ERR_INVALIDARG);
    const api::status_t st = volume->device->ReadBytes(&byte, buffer, length, 0);
    return st ? API_ERR(volume->log, st) : api::OK;
}

api::status_t CLogAreaRefs::ReadPage(uint64_t byte, uint8_t* buffer, uint64_t length) {
    return ReadVolume(m_volume, byte, buffer, length);
}

// Answers whether any page of the area looks like the start of a data record of this volume.
// Failing to get a buffer or to read counts as yes, so a caller can rely on false only after every
// chunk was read.
bool CLogAreaRefs::HoldsDataRecords(CmsVolumeIo* volume, uint64_t firstByte, uint64_t size) {
    constexpr uint64_t kChunk = 1 << 20;
    auto* buffer = static_cast<uint8_t*>(volume->memMgr->Alloc(kChunk, 0));
    if (!buffer) return true;
    bool found = false;
    for (uint64_t at = 0; at < size && !found; at += kChunk) {
        const uint64_t length = std::min(kChunk, size - at);
        if (ReadVolume(volume, firstByte + at, buffer, length)) {
            found = true;   // unreadable: assume the worst
            break;
        }
        for (uint64_t p = 0; p + REFS_LOG_PAGE <= length && !found; p += REFS_LOG_PAGE) {
            const uint8_t* r = buffer + p;
            RefsLogRecordHeader h;
            RefsReadLogRecordHeader(r, &h);
            // The order of these tests matters: the bounds on entryOffset must hold before the
            // entry type is read at entryOffset + 48. No checksum is verified, so a damaged record
            // with a plausible header still counts.
            found = h.signature == REFS_LOG_SIGNATURE && h.volumeSignature == volume->volumeSignature &&
                    h.pageSize == REFS_LOG_PAGE && h.entryOffset >= REFS_LOG_ENTRY &&
                    h.entryOffset <= REFS_LOG_PAGE - REFS_LOG_DATA &&
                    api::GetLe32(r + h.entryOffset + 48) == REFS_LOG_ENTRY_DATA;
        }
    }
    volume->memMgr->Free(buffer);
    return found;
}

// On success the caller owns *out and releases it with Destroy. On failure *out is not written,
// and whatever was built up to then has been destroyed.
api::status_t CLogAreaRefs::Open(CmsVolumeIo* volume, api::ITime* time, bool create, uint64_t size,
                                 uint64_t firstByte, uint64_t copy0Byte, uint64_t copy1Byte, uint32_t flags,
                                 uint32_t largestRecord, CLogAreaRefs** out) {
    if (size < kMinAreaBytes || size % REFS_LOG_PAGE || firstByte % REFS_LOG_PAGE)
        return API_ERR(volume->log, REFS_INVALID_PARAMETER);
    void* p = volume->memMgr->Alloc(sizeof(CLogAreaRefs), api::MEM_ZERO);
    if (!p) return API_ERR(volume->log, api::ERR_NOMEMORY);
    CLogAreaRefs* a = new (p) CLogAreaRefs();
    // Set before anything else can fail, because Destroy takes the memory manager from the volume.
    a->m_volume = volume;
    a->m_page = static_cast<uint8_t*>(volume->memMgr->Alloc(REFS_LOG_PAGE, 0));
    if (!a->m_page) {
        Destroy(a);
        return API_ERR(volume->log, api::ERR_NOMEMORY);
    }
    a->m_copyPages[0] = copy0Byte / REFS_LOG_PAGE;
    a->m_copyPages[1] = copy1Byte / REFS_LOG_PAGE;
    a->m_areaFirstPage = firstByte / REFS_LOG_PAGE;
    a->m_areaPages = size / REFS_LOG_PAGE;
    a->m_largestRecord = largestRecord;
    a->m_forbidWrites = flags & REFS_LOG_FORBID_WRITES;
    const bool wantChecksums = flags & REFS_LOG_WANT_CHECKSUMS;
    RefsLogControl& c = a->m_control;
    api::status_t st = api::OK;
    if (create) {
        c.firstPage = a->m_areaFirstPage;
        c.endPage = a->m_areaFirstPage + a->m_areaPages;
        c.tail = c.head = RefsLsn(0, 1);
        c.generation = 1;
        c.version = 1;
        c.flags = wantChecksums ? REFS_LOG_CHECKSUMS : 0;
        RefsNewLogIdentifier(time, c.guid);
        a->m_state = kActive;
    } else {
        // In this state ValidateRecord does not compare identifier or LSN with m_control, which
        // has not been loaded yet.
        a->m_state = kOpening;
        RefsLogControl copies[2];
        api::status_t read[2];
        for (int i = 0; i < 2; ++i) read[i] = a->ReadControl(a->m_copyPages[i], &copies[i]);
        // One readable copy is enough to go on; only the loss of both ends the open.
        if (read[0] && read[1]) {
            a->m_state = kOpenFailed;
            Destroy(a);
            return API_ERR(volume->log, REFS_DISK_CORRUPT);
        }
        const bool clean0 = copies[0].flags & REFS_LOG_CLEAN, clean1 = copies[1].flags & REFS_LOG_CLEAN;
        // An unreadable copy loses to a readable one. When both can be read, copy 0 wins if it is
        // clean, else copy 1 if it is clean, else the higher sequence: unclean copies with
        // sequences 7 and 8 give copy 1, and equal sequences give copy 0.
        const int pick = read[0] || (!read[1] && !clean0 && (clean1 || copies[1].sequence > copies[0].sequence));
        const RefsLogControl& chosen = copies[pick];
        // The control data must describe exactly the area the caller passed in, since page numbers
        // are later computed from the caller's values and not from the copy.
        if (chosen.version != 1 || chosen.firstPage != a->m_areaFirstPage ||
            chosen.endPage != a->m_areaFirstPage + a->m_areaPages ||
            (wantChecksums && !(chosen.flags & REFS_LOG_CHECKSUMS))) {
            a->m_state = kOpenFailed;
            Destroy(a);
            return API_ERR(volume->log, REFS_DISK_CORRUPT);
        }
        c = chosen;
        // Each open of an existing log raises the generation, and the scan uses it to reject
        // records older than ones already accepted.
        ++c.generation;
        a->m_state = (c.flags & REFS_LOG_CLEAN) ? kClean : kMustScan;
    }
    if (!a->m_forbidWrites && (st = a->WriteBoth())) {
        Destroy(a);
        return API_ERR(volume->log, st);
    }
    *out = a;
    return api::OK;
}

// Accepts null and a half-built object whose page buffer was never allocated. The memory manager
// is fetched first because the object is gone by the time its own block is freed.
void CLogAreaRefs::Destroy(CLogAreaRefs* a) {
    if (!a) return;
    api::IMemoryManager* mm = a->m_volume->memMgr;
    if (a->m_page) mm->Free(a->m_page);
    a->m_state = kClosed;
    a->~CLogAreaRefs();
    mm->Free(a);
}

// Builds the page in m_page, the same scratch buffer ReadControl fills, so anything read there
// before is lost.
api::status_t CLogAreaRefs::WriteControl(uint64_t page, const RefsLogControl& c) {
    uint8_t* b = m_page;
    std::memset(b, 0, REFS_LOG_PAGE);
    api::PutLe32(b, REFS_LOG_SIGNATURE);
    api::PutLe32(b + 4, m_volume->volumeSignature);
    api::PutLe32(b + 8, 1);
    api::PutLe32(b + 12, REFS_LOG_PAGE);
    std::memcpy(b + 16, c.guid, 16);
    api::PutLe32(b + 32, c.generation);
    api::PutLe32(b + 56, 1);
    api::PutLe32(b + 60, 1);
    api::PutLe32(b + 84, REFS_LOG_ENTRY);
    uint8_t* e = b + REFS_LOG_ENTRY;
    api::PutLe32(e + 32, REFS_LOG_CONTROL_SIZE);
    api::PutLe32(e + 40, REFS_LOG_DATA);
    api::PutLe32(e + 48, REFS_LOG_ENTRY_CONTROL);
    RefsEncodeLogControl(c, e + REFS_LOG_DATA);
    // Computed last, since later changes to the page would not be covered by the sum.
    if (c.flags & REFS_LOG_CHECKSUMS) api::PutLe64(b + REFS_LOG_CHECKSUM_AT, RefsLogChecksum(b, 1));
    if (m_forbidWrites || RefusesWrites()) return API_ERR(m_volume->log, REFS_VOLUME_FAILED);
    const uint64_t at = page * REFS_LOG_PAGE;
    return m_volume->ClusterIo(&at, REFS_LOG_PAGE, b, REFS_IO_WRITE);
}

// Retries a failed read once. *out is written only after every check has passed, and m_page is
// overwritten in any case.
api::status_t CLogAreaRefs::ReadControl(uint64_t page, RefsLogControl* out) {
    api::status_t st = ReadPage(page * REFS_LOG_PAGE, m_page, REFS_LOG_PAGE);
    if (st) st = ReadPage(page * REFS_LOG_PAGE, m_page, REFS_LOG_PAGE);
    if (st) return st;
    // The signature to compare with is the volume's; the identifier and
    // generation are the copy's own while opening.
    if ((st = ValidateRecord(0, 0, m_page, REFS_LOG_PAGE, false))) return st;
    RefsLogRecordHeader h;
    RefsReadLogRecordHeader(m_page, &h);
    // The control data must lie inside the page.
    if (h.entryOffset > REFS_LOG_PAGE - REFS_LOG_DATA - REFS_LOG_CONTROL_SIZE) return REFS_LOG_RECORD_INVALID;
    const uint8_t* e = m_page + h.entryOffset;
    const uint8_t* data = e + REFS_LOG_DATA;
    // The copy itself says whether it carries a checksum, so the flag byte is taken from the raw
    // data before anything is decoded.
    const bool sums = data[60] & REFS_LOG_CHECKSUMS;
    if (sums && api::GetLe64(m_page + REFS_LOG_CHECKSUM_AT) != RefsLogChecksum(m_page, 1))
        return REFS_CHECKSUM_MISMATCH;
    if (api::GetLe32(e + 32) != REFS_LOG_CONTROL_SIZE) return REFS_LOG_RECORD_INVALID;
    RefsDecodeLogControl(data, out);
    return api::OK;
}

// REFS_LOG_RECORD_LONGER means that more bytes are needed to judge the record,
// REFS_LOG_RECORD_INVALID that it does not belong here. The caller's header, if given, is filled
// before the checks and so may hold values of a rejected record.
api::status_t CLogAreaRefs::ValidateRecord(uint64_t expectedLsn, uint64_t expectedPrevious, const uint8_t* record,
                                           uint64_t available, bool probe, RefsLogRecordHeader* header) {
    if (available < REFS_LOG_ENTRY + REFS_LOG_DATA) return REFS_LOG_RECORD_LONGER;
    RefsLogRecordHeader local;
    RefsLogRecordHeader& h = header ? *header : local;
    RefsReadLogRecordHeader(record, &h);
    if (h.volumeSignature != m_volume->volumeSignature || h.signature != REFS_LOG_SIGNATURE ||
        h.pageSize != REFS_LOG_PAGE)
        return REFS_LOG_RECORD_INVALID;
    if (h.entryOffset <= 6 || h.entryOffset > uint64_t(h.totalPages) * REFS_LOG_PAGE) return REFS_LOG_RECORD_INVALID;
    if (h.totalPages < h.checksumPages) return REFS_LOG_RECORD_INVALID;
    // Once the control data is loaded, a record must carry this log's identifier and its own LSN,
    // which rules out leftovers of an earlier lap at the same page. An expectedPrevious of 0 means
    // that no record was read before, and the back link is not checked.
    if (m_state >= kMustScan && m_state <= kActive) {
        if (std::memcmp(h.guid, m_control.guid, 16) || h.lsn != expectedLsn ||
            (expectedPrevious && h.previousLsn != expectedPrevious))
            return REFS_LOG_RECORD_INVALID;
    }
    // Generations may not fall during a scan: after a record of generation 5, one of generation 4
    // is refused. A probe applies the test without raising the mark.
    if (m_state == kScanning) {
        if (h.generation < m_highestGeneration) return REFS_LOG_RECORD_INVALID;
        if (!probe) m_highestGeneration = h.generation;
    }
    if (available < uint64_t(h.checksumPages) * REFS_LOG_PAGE) return REFS_LOG_RECORD_LONGER;
    return api::OK;
}

// The low bit of the sequence picks the copy, so the two writes alternate: from sequence 4, copy 0
// gets 5 and then copy 1 gets 6. The sequence advances only after a successful write, so after a
// failure the next call goes to the same copy again and leaves the other one intact.
api::status_t CLogAreaRefs::WriteBoth() {
    for (int i = 0; i < 2; ++i) {
        RefsLogControl copy = m_control;
        const uint64_t n = m_control.sequence;
        copy.sequence = n + 1;
        if (api::status_t st = WriteControl(m_copyPages[n & 1], copy)) return st;
        m_control.sequence = n + 1;
    }
    return api::OK;
}

api::status_t CLogAreaRefs::Start(uint64_t lsn) {
    if (m_state < kMustScan || m_state > kClean) return API_ERR(m_volume->log, REFS_WRONG_STATE);
    // A withdrawn (or read-only) log starts nowhere, not even in memory.
    if (m_forbidWrites) return API_ERR(m_volume->log, REFS_VOLUME_FAILED);
    if (RefsLsnPage(lsn) >= m_areaPages) return API_ERR(m_volume->log, REFS_INVALID_PARAMETER);
    // Saved so that Withdraw can restore them as long as the start has not been written.
    m_headBeforeStart = m_control.head;
    m_stateBeforeStart = m_state;
    m_startWritten = false;
    m_control.head = lsn;
    // If the new head is in a later lap than the tail, the tail's lap is taken to run to the end
    // of the area: with 100 pages, a tail in lap 3 and a head in lap 4, this is lap 3, page 100.
    m_lapEnd = RefsLsnLap(lsn) == RefsLsnLap(m_control.tail) ? REFS_LOG_INVALID_LSN
                                                              : RefsLsn(RefsLsnLap(m_control.tail), m_areaPages);
    m_startLsn = lsn;
    m_started = true;
    m_lastRead = 0;
    // The clean mark must be gone from both copies before the log becomes active; otherwise the
    // next open could take a used log for a clean one and skip the scan. If the write fails,
    // m_startWritten stays false and Withdraw can still restore the head.
    if (m_state == kClean) {
        m_control.flags &= uint8_t(~REFS_LOG_CLEAN);
        if (api::status_t st = WriteBoth()) return st;
        m_startWritten = true;
    }
    m_state = kActive;
    return api::OK;
}

// Writing stays forbidden from here on. A start that was written to disk is kept in memory too, so
// that the two agree.
void CLogAreaRefs::Withdraw() {
    m_forbidWrites = true;
    if (!m_started || m_startWritten) return;
    m_control.head = m_headBeforeStart;
    m_state = m_stateBeforeStart;
    m_lapEnd = REFS_LOG_INVALID_LSN;
    m_startLsn = 0;
    m_started = false;
}

// Example with an area of 100 pages and no lap end known: 2 pages from lap 3, page 96 lead to lap
// 3, page 98, while 4 pages reach the end, record it as the lap's end and lead to lap 4, page 0.
uint64_t CLogAreaRefs::NextLsn(uint64_t lsn, uint32_t pages) {
    const uint64_t page = uint64_t(RefsLsnPage(lsn)) + pages;
    if (page > 0xFFFFFFFF) return REFS_LOG_INVALID_LSN;
    const uint64_t end = m_lapEnd != REFS_LOG_INVALID_LSN ? RefsLsnPage(m_lapEnd) : m_areaPages;
    if (page == end) {
        m_lapEnd = RefsLsn(RefsLsnLap(lsn), page);
        return RefsLsn(uint64_t(RefsLsnLap(lsn)) + 1, 0);
    }
    return RefsLsn(RefsLsnLap(lsn), page);
}

// Makes the page of lsn available in the buffer, which holds one unbroken run of pages starting at
// firstLsn. *position is its byte offset there and *available the number of bytes held from that
// point on.
api::status_t CLogAreaRefs::ReadAhead(uint64_t lsn, RefsLogReadAhead* ra, uint32_t* position, uint64_t* available) {
    const uint64_t page = RefsLsnPage(lsn);
    if (page >= m_areaPages) return REFS_LOG_RECORD_INVALID;
    uint64_t at = 0;
    const bool inside = ra->pages && RefsLsnLap(lsn) == RefsLsnLap(ra->firstLsn) &&
                        page >= RefsLsnPage(ra->firstLsn) && page < uint64_t(RefsLsnPage(ra->firstLsn)) + ra->pages;
    if (inside) {
        at = (page - RefsLsnPage(ra->firstLsn)) * REFS_LOG_PAGE;
        // Offsets are whole pages, so 8 MiB (0x800000) is past the limit. Moving the rest to the
        // front sets the offset to 0, and that triggers the refill below.
        if (at > kMoveAt) {
            std::memmove(ra->buffer, ra->buffer + at, (uint64_t(ra->pages) * REFS_LOG_PAGE) - at);
            ra->pages -= uint32_t(at / REFS_LOG_PAGE);
            ra->firstLsn = lsn;
            at = 0;
        }
    } else {
        ra->firstLsn = lsn;
        // Emptied before the read, so a failure does not leave old pages standing under the new
        // LSN.
        ra->pages = 0;
    }
    if (at == 0) {
        const uint64_t want = std::min<uint64_t>((m_areaPages - page) * REFS_LOG_PAGE, ra->capacity);
        const uint64_t held = uint64_t(ra->pages) * REFS_LOG_PAGE;
        // Only the part not yet held is read, straight after the held bytes and no further than
        // the end of the area.
        if (want > held) {
            if (api::status_t st = ReadPage((m_areaFirstPage + page) * REFS_LOG_PAGE + held, ra->buffer + held,
                                            want - held))
                return st;
            ra->pages = uint32_t(want / REFS_LOG_PAGE);
        }
    }
    // The first successful read turns a pending scan into a running one, and from then on
    // ValidateRecord tracks generations.
    if (m_state == kMustScan) m_state = kScanning;
    *position = uint32_t(at);
    *available = uint64_t(ra->pages) * REFS_LOG_PAGE - at;
    return api::OK;
}

// On api::OK, *data points into the read-ahead buffer and lasts only until the next read.
// REFS_LOG_NO_DATA also sets *next: the record holds no data, or the log goes on in the next lap.
// An invalid record or a checksum mismatch marks the end of the log for ScanLog.
api::status_t CLogAreaRefs::ReadRecord(uint64_t lsn, RefsLogReadAhead* ra, const uint8_t** data, uint32_t* length,
                                       uint64_t* next) {
    uint32_t at = 0;
    uint64_t available = 0;
    api::status_t st = ReadAhead(lsn, ra, &at, &available);
    if (st && st != REFS_LOG_RECORD_INVALID) return st;
    RefsLogRecordHeader h{};
    if (!st) {
        const uint8_t* record = ra->buffer + at;
        st = ValidateRecord(lsn, m_lastRead, record, available, false, &h);
        // Still longer than what the area holds from here: not a record.
        if (st == REFS_LOG_RECORD_LONGER) st = REFS_LOG_RECORD_INVALID;
        if (!st) {
            const uint64_t bytes = uint64_t(h.totalPages) * REFS_LOG_PAGE;
            // A record never wraps around: all its pages must fit between its first page and the
            // end of the area.
            if (h.totalPages == 0 || uint64_t(RefsLsnPage(lsn)) + h.totalPages > m_areaPages)
                st = REFS_LOG_RECORD_INVALID;
            else if (checksums() && api::GetLe64(record + REFS_LOG_CHECKSUM_AT) !=
                                        RefsLogChecksum(record, h.checksumPages))
                st = REFS_CHECKSUM_MISMATCH;
            else if (h.entryOffset > bytes - REFS_LOG_DATA || h.entryOffset + REFS_LOG_DATA > available)
                st = REFS_LOG_RECORD_INVALID;
            if (!st) {
                const uint8_t* e = record + h.entryOffset;
                const uint64_t dataOffset = api::GetLe32(e + 40), dataLength = api::GetLe32(e + 32);
                // Summed in 64 bits, so large 32-bit offsets and lengths from disk cannot wrap and
                // pass the bounds test below.
                const uint64_t end = h.entryOffset + dataOffset + dataLength;
                const bool hasData = api::GetLe32(e + 48) == REFS_LOG_ENTRY_DATA;
                if (hasData && (dataOffset < REFS_LOG_DATA || end > bytes || end > available)) {
                    st = REFS_LOG_RECORD_INVALID;
                } else {
                    *next = NextLsn(lsn, h.totalPages);
                    // Updated only for an accepted record; the next one must name this LSN as its
                    // predecessor.
                    m_lastRead = lsn;
                    if (!hasData) return REFS_LOG_NO_DATA;
                    *data = e + dataOffset;
                    *length = uint32_t(dataLength);
                    return api::OK;
                }
            }
        }
    }
    // The writer may have gone round before the end of the area: look at
    // the next lap's first page.
    const uint64_t reach = (uint64_t(m_largestRecord) + 4271) & ~uint64_t(REFS_LOG_PAGE - 1);
    // The log cannot reach a full lap past its tail. With the tail at lap 3, page 40, lap 4, page
    // 0 may be probed, but lap 5, page 0 may not.
    const uint64_t probe = RefsLsn(uint64_t(RefsLsnLap(lsn)) + 1, 0);
    if (uint64_t(RefsLsnPage(lsn)) + reach >= m_areaPages && RefsLsnLap(lsn) < 0xFFFFFFFF &&
        probe < m_control.tail + (uint64_t{1} << 32)) {
        uint32_t pat = 0;
        uint64_t pavailable = 0;
        if (!ReadAhead(probe, ra, &pat, &pavailable)) {
            const api::status_t pst = ValidateRecord(probe, m_lastRead, ra->buffer + pat,
                                                     std::min<uint64_t>(pavailable, REFS_LOG_PAGE), true);
            // The probe sees at most one page, so REFS_LOG_RECORD_LONGER is good enough: the
            // header has already matched and only the record's remaining pages are absent.
            if (pst == api::OK || pst == REFS_LOG_RECORD_LONGER) {
                m_lapEnd = lsn;
                *next = probe;
                return REFS_LOG_NO_DATA;
            }
        }
    }
    // The probe found nothing, so the verdict on the record at lsn itself stands.
    return st;
}

// Hands each data record to the callback in LSN order and stores in *end the LSN where the log
// stops. If reading or the callback fails, that status is returned and *end is not set.
api::status_t CLogAreaRefs::ScanLog(uint64_t start, RefsLogScanCallback callback, void* context, uint64_t* end) {
    // A clean log is not read at all: the callback is not called, and the start argument is not
    // checked.
    if (m_state == kClean) {
        *end = m_control.tail;
        return api::OK;
    }
    if (RefsLsnPage(start) >= m_areaPages) return API_ERR(m_volume->log, REFS_INVALID_PARAMETER);
    if (m_state < kMustScan || m_state > kActive) return API_ERR(m_volume->log, REFS_WRONG_STATE);
    if (start < m_control.tail) return API_ERR(m_volume->log, REFS_LOG_BEFORE_TAIL);
    RefsLogReadAhead ra;
    ra.capacity = uint32_t(std::min<uint64_t>(REFS_LOG_READ_BUFFER, m_areaPages * REFS_LOG_PAGE));
    ra.buffer = static_cast<uint8_t*>(m_volume->memMgr->Alloc(ra.capacity, 0));
    if (!ra.buffer) return API_ERR(m_volume->log, api::ERR_NOMEMORY);
    m_lastRead = 0;
    uint64_t lsn = start;
    api::status_t st = api::OK;
    for (;;) {
        const uint8_t* data = nullptr;
        uint32_t length = 0;
        uint64_t next = REFS_LOG_INVALID_LSN;
        st = ReadRecord(lsn, &ra, &data, &length, &next);
        // Meeting something that is not a valid record is how a scan normally ends, so it is
        // reported as success.
        if (st == REFS_LOG_RECORD_INVALID || st == REFS_CHECKSUM_MISMATCH) {
            *end = lsn;
            st = api::OK;
            break;
        }
        if (st && st != REFS_LOG_NO_DATA) break;
        // Any nonzero status from the callback stops the scan. The data lies in the read-ahead
        // buffer, so a callback that needs it later must copy it.
        if (!st && (st = callback(context, lsn, data, length))) break;
        st = api::OK;
        // LSNs only grow; an invalid one ends the log.
        if (next == REFS_LOG_INVALID_LSN || next <= lsn) {
            *end = next == REFS_LOG_INVALID_LSN ? lsn : next;
            break;
        }
        lsn = next;
    }
    m_volume->memMgr->Free(ra.buffer);
    return st;
}

} // namespace VORN

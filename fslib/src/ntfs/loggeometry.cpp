// $LogFile geometry: the layout of a log made here and the one a dirty log's
// restart area describes, with its in-memory restart area and clients.
#include <cstring>
#include "api/trace.h"
#include "fslib/ntfs.h"
#include "fslib/ntfslog.h"

namespace VORN {

namespace {

// Shifts v down until it is zero, so both 0 and 1 give 0, and 4096 gives 12. Any value that is not
// a power of two is rounded down.
uint32_t FloorLog2(uint64_t v) {
    uint32_t n = 0;
    while (v >>= 1) ++n;
    return n;
}

// Zero is ruled out first, because 0 & (0 - 1) is also zero and would otherwise pass.
bool IsPowerOfTwo(uint32_t v) { return v && !(v & (v - 1)); }

} // namespace

CNtfsLogFile::CNtfsLogFile(api::IMemoryManager* mm, api::ILog* log, INtfsLogIo* io, uint64_t ioSize, bool readOnly)
    : m_mm(mm), m_log(log), m_io(io), m_ioSize(ioSize), m_readOnly(readOnly) {}

// The sum is taken in 64 bits, since a page near the top of a log close to 4 GiB would overflow
// 32. After the last page the walk goes back to firstPage, not to 0, because the pages below it
// hold no log records. wrapped may be null when the caller does not count sequences.
uint32_t CNtfsLogFile::NextPageOf(uint32_t page, bool* wrapped) const {
    const uint64_t next = uint64_t{page} + pageSize;
    if (wrapped) *wrapped = next >= logSize;
    return next >= logSize ? firstPage : static_cast<uint32_t>(next);
}

void CNtfsLogFile::InitGeometry(uint32_t size, uint64_t startLsn, uint32_t logCount, bool wrapped, bool multiPage) {
    systemPageSize = pageSize = 4096;
    pageMask = 4095;
    pageShift = 12;
    firstPage = 0x4000;
    logSize = size;
    // An LSN is a sequence number above an offset counted in 8-byte units, which is why three bits
    // drop out. A 64 MiB log has lg 26, so fileBits is 23 and sequenceBits 41, together 64; 2^23
    // units of 8 bytes cover the log exactly.
    const uint32_t lg = FloorLog2(size);
    fileBits = lg - 3;
    sequenceBits = 67 - lg;
    // Starting two sequences past startLsn makes each LSN of the new log greater than it, with one
    // whole sequence left unused between them. With startLsn 0 and 23 file bits, the sequence is 2
    // and currentLsn is 0x1000000, whose offset bits are zero: no record exists yet.
    sequenceNumber = (startLsn >> fileBits) + 2;
    nextPage = firstPage;
    currentLsn = oldestLsn = sequenceNumber << fileBits;
    state = NTFS_LOG_NO_CURRENT_PAGE | (wrapped ? NTFS_LOG_WRAPPED : 0) | (multiPage ? NTFS_LOG_MULTI_PAGE : 0);
    // The term that grows with the page leaves 8 bytes for each 2048. For 4096 this gives 16 + 48
    // = 64, so each page carries 4032 bytes of records.
    dataOffset = pageSize / 2048 * 8 + 48;
    dataSize = pageSize - dataOffset;
    recordHeaderLength = NTFS_LR_HEADER;
    // 16 + 39 = 55, rounded down to 48. The result must stay a multiple of 8, or
    // CheckRestartHeader would refuse the page when it is read back.
    restartOffset = (systemPageSize / 512 * 2 + 39) & ~7u;
    openLogCount = logCount;
    totalAvailable = dataSize * ((size - firstPage) >> pageShift);
    // The fresh restart area: one free client, none in use.
    if (!restartArea.Allocate(m_mm, systemPageSize - restartOffset)) return;
    uint8_t* a = restartArea.Get();
    NtfsPut64(a + NTFS_RA_CURRENT_LSN, currentLsn);
    NtfsPut16(a + NTFS_RA_LOG_CLIENTS, 1);
    // Client 0 heads the free list and the use list is empty, so SelectNtfsClient finds nothing in
    // this area until a client is moved to the use list.
    NtfsPut16(a + NTFS_RA_FREE_LIST, 0);
    NtfsPut16(a + NTFS_RA_USE_LIST, NTFS_LOG_NO_CLIENT);
    NtfsPut32(a + NTFS_RA_SEQ_BITS, sequenceBits);
    NtfsPut16(a + NTFS_RA_RESTART_LENGTH, NTFS_RA_SIZE);
    NtfsPut16(a + NTFS_RA_CLIENT_OFFSET, NTFS_RA_CLIENTS);
    NtfsPut64(a + NTFS_RA_FILE_SIZE, size);
    NtfsPut16(a + NTFS_RA_RECORD_HDR_LEN, NTFS_LR_HEADER);
    NtfsPut16(a + NTFS_RA_DATA_OFF, static_cast<uint16_t>(dataOffset));
    // The area carries one more than the member openLogCount, here and in LoadRestart alike.
    NtfsPut32(a + NTFS_RA_OPEN_LOG_COUNT, logCount + 1);
    NtfsPut16(a + NTFS_RA_CLIENTS + NTFS_LC_PREV, NTFS_LOG_NO_CLIENT);
    NtfsPut16(a + NTFS_RA_CLIENTS + NTFS_LC_NEXT, NTFS_LOG_NO_CLIENT);
}

// The page is judged before a field is set, so one refused by these checks leaves the geometry as
// it was. The later failures, an overlong last record or no memory, return with the fields already
// overwritten.
api::status_t CNtfsLogFile::LoadRestart(const NtfsRestartPage& rp) {
    const uint8_t* page = rp.page.Get();
    // The page as the scan found it, with the whole area in the buffer.
    if (!page || !rp.validArea || rp.page.Size() < 512 || !CheckRestartHeader(page, rp.offset) || !CheckRestartArea(page) ||
        NtfsGet16(page + NTFS_RP_RESTART_OFF) + NtfsGet16(page + NtfsGet16(page + NTFS_RP_RESTART_OFF) +
                                                          NTFS_RA_RESTART_LENGTH) > rp.page.Size())
        return API_ERR(m_log, api::ERR_INCONSISTENT);
    const uint32_t sysPage = NtfsGet32(page + NTFS_RP_SYSTEM_PAGE), logPage = NtfsGet32(page + NTFS_RP_LOG_PAGE);
    const uint32_t raOff = NtfsGet16(page + NTFS_RP_RESTART_OFF);
    const uint8_t* ra = page + raOff;
    // The size is rounded down to whole system pages, which works as a mask because
    // CheckRestartHeader accepts powers of two only. A log found too small below is reported but
    // not refused here.
    uint32_t size = static_cast<uint32_t>(m_ioSize) & ~4095u;
    if (sysPage != 4096) {
        size = static_cast<uint32_t>(m_ioSize) & ~(sysPage - 1);
        if (uint64_t{sysPage} * 50 > size && m_log) m_log->Print(api::LOG_D1, 8, "Log file is too small %x", size);
    }
    if (logPage != sysPage) {
        if (m_log) m_log->Print(api::LOG_D1, 8, "Page size mismatch");
        return API_ERR(m_log, api::ERR_INCONSISTENT);
    }
    const uint64_t fileSize = NtfsGet64(ra + NTFS_RA_FILE_SIZE);
    // A log smaller than its attribute is accepted. A larger one is not, since its LSNs could
    // point past the end of the bytes that exist.
    if (fileSize > size) {
        if (m_log) m_log->Print(api::LOG_D1, 8, "Log file has shrunk without clean shutdown");
        return API_ERR(m_log, api::ERR_INCONSISTENT);
    }
    const uint16_t major = NtfsGet16(page + NTFS_RP_MAJOR);
    // These bits fix how much log an LSN can address: 41 leaves 23 for the offset, and 8 << 23 is
    // 64 MiB, so a larger file size is refused below. The range 32 to 61 also keeps that shift
    // defined.
    const uint32_t seqBits = NtfsGet32(ra + NTFS_RA_SEQ_BITS);
    const uint32_t hdrLen = NtfsGet16(ra + NTFS_RA_RECORD_HDR_LEN), dataOff = NtfsGet16(ra + NTFS_RA_DATA_OFF);
    // Version 2 keeps 32 tail copies after its two restart pages, version 1 only two, and
    // FindLastLsn reads them from there. With 4096-byte pages the records start at 0x22000 or
    // 0x4000.
    const uint32_t first = (major == 2 ? 34 : 4) * logPage;
    // Numbers the reader relies on: LSN offsets of 32 bits that cover the log,
    // record headers that hold the fixed fields, a record area of pages that
    // each hold a record header after their own header.
    if (seqBits < 32 || seqBits > 61 || (uint64_t{8} << (64 - seqBits)) < fileSize || hdrLen < NTFS_LR_HEADER ||
        dataOff < NTFS_RCRD_USA || uint64_t{dataOff} + hdrLen > logPage || fileSize < uint64_t{first} + 2 * logPage) {
        if (m_log) m_log->Print(api::LOG_W, 0, "Log file has no valid restart area");
        return API_ERR(m_log, api::ERR_INCONSISTENT);
    }
    systemPageSize = sysPage;
    pageSize = logPage;
    pageMask = logPage - 1;
    pageShift = static_cast<uint8_t>(FloorLog2(logPage));
    firstPage = first;
    majorVersion = major;
    minorVersion = NtfsGet16(page + NTFS_RP_MINOR);
    logSize = static_cast<uint32_t>(fileSize);
    sequenceBits = seqBits;
    fileBits = 64 - seqBits;
    currentLsn = NtfsGet64(ra + NTFS_RA_CURRENT_LSN);
    sequenceNumber = currentLsn >> fileBits;
    restartOffset = raOff;
    recordHeaderLength = static_cast<uint16_t>(hdrLen);
    dataOffset = dataOff;
    dataSize = logPage - dataOff;
    totalAvailable = dataSize * ((logSize - firstPage) >> pageShift);
    state = 0;

    // The page after the last record written.
    const uint32_t o = LsnToOffset(currentLsn);
    // Summed in 64 bits so that a damaged data length near 2^32 cannot overflow into a small one
    // and pass the test against totalAvailable.
    const uint64_t length = uint64_t{hdrLen} + NtfsGet32(ra + NTFS_RA_LAST_DATA_LEN);
    if (o < firstPage || o >= logSize) {
        state |= NTFS_LOG_NO_CURRENT_PAGE;
        nextPage = firstPage;
    } else {
        if (length > totalAvailable) return API_ERR(m_log, api::ERR_INCONSISTENT);
        uint32_t endPage = PageOf(o), endIn = (o & pageMask) + static_cast<uint32_t>(length);
        // The record runs on through the data areas of the following pages. With 4096-byte pages
        // and data at 0x40, a record of 0x1200 bytes at 0x5F00 puts 0x100 in its first page, 0xFC0
        // in page 0x6000 and 0x140 in page 0x7000, ending at 0x7180.
        if (length > pageSize - (o & pageMask)) {
            uint64_t rem = length - (pageSize - (o & pageMask));
            while (rem) {
                endPage = NextPageOf(endPage, nullptr);
                const uint32_t take = static_cast<uint32_t>(rem < dataSize ? rem : dataSize);
                rem -= take;
                endIn = dataOffset + take;
            }
        }
        // A record whose last byte lies at or before its first has passed the end of the log, so
        // what follows belongs to the next sequence.
        if (endPage + endIn - 1 <= o) {
            ++sequenceNumber;
            state |= NTFS_LOG_WRAPPED;
        }
        // A record header is not split, so a page with less room than that is full. With 48-byte
        // headers, an end at 0xFE0 leaves 32 bytes and the log moves on.
        if (pageSize - endIn < hdrLen) {
            nextPage = NextPageOf(PageOf(o), nullptr);
        } else {
            state |= NTFS_LOG_PAGE_HAS_ROOM;
            nextPage = PageOf(o);
        }
    }
    if (!(NtfsGet16(ra + NTFS_RA_FLAGS) & NTFS_RA_FLAG_SINGLE_PAGE)) state |= NTFS_LOG_WRAPPED | NTFS_LOG_MULTI_PAGE;
    openLogCount = NtfsGet32(ra + NTFS_RA_OPEN_LOG_COUNT);

    // The in-memory area keeps its clients at 0x40.
    const uint32_t restartSize = sysPage - raOff;
    if (!restartArea.Allocate(m_mm, restartSize < NTFS_RA_SIZE ? NTFS_RA_SIZE : restartSize))
        return API_ERR(m_log, api::ERR_NOMEMORY);
    uint8_t* a = restartArea.Get();
    const uint32_t clientOff = NtfsGet16(ra + NTFS_RA_CLIENT_OFFSET), clients = NtfsGet16(ra + NTFS_RA_LOG_CLIENTS);
    // Client() looks at a fixed offset, so clients stored elsewhere are moved there and the length
    // and offset fields rewritten to match. CheckRestartArea has already kept both source ranges
    // inside the page.
    if (clientOff == NTFS_RA_CLIENTS) {
        std::memcpy(a, ra, NtfsGet16(ra + NTFS_RA_RESTART_LENGTH));
    } else {
        std::memcpy(a, ra, NTFS_RA_CLIENTS);
        std::memcpy(a + NTFS_RA_CLIENTS, ra + clientOff, NTFS_LC_SIZE * clients);
        NtfsPut16(a + NTFS_RA_RESTART_LENGTH, NTFS_RA_SIZE);
        NtfsPut16(a + NTFS_RA_CLIENT_OFFSET, NTFS_RA_CLIENTS);
    }
    NtfsPut32(a + NTFS_RA_OPEN_LOG_COUNT, openLogCount + 1);

    // The oldest LSN any client in use still needs.
    oldestLsn = currentLsn;
    uint32_t at = NtfsGet16(a + NTFS_RA_USE_LIST);
    // The end mark of the list is not below clients and stops the walk; the step count stops a
    // list that loops. A zero LSN means the client needs nothing and does not lower the result.
    for (uint32_t steps = 0; at < clients && steps < clients; ++steps) {
        const uint64_t lsn = NtfsGet64(Client(at) + NTFS_LC_OLDEST_LSN);
        if (lsn && lsn < oldestLsn) oldestLsn = lsn;
        at = NtfsGet16(Client(at) + NTFS_LC_NEXT);
    }
    return api::OK;
}

uint8_t* CNtfsLogFile::Client(uint32_t index) const {
    if (!restartArea || index >= NtfsGet16(restartArea.Get() + NTFS_RA_LOG_CLIENTS)) return nullptr;
    // The end of the record is computed first, so that a client only partly inside the buffer is
    // refused as well.
    const uint64_t at = NTFS_RA_CLIENTS + uint64_t{NTFS_LC_SIZE} * (index + 1);
    return at <= restartArea.Size() ? restartArea.Get() + at - NTFS_LC_SIZE : nullptr;
}

bool CNtfsLogFile::SelectNtfsClient() {
    if (!restartArea) return false;
    static const uint8_t kName[8] = {'N', 0, 'T', 0, 'F', 0, 'S', 0};
    uint32_t at = NtfsGet16(restartArea.Get() + NTFS_RA_USE_LIST);
    // Two steps are enough for the single client LoadRestart accepts, and they bound a looping
    // list. clientSeq and clientIndex change only on a match.
    for (uint32_t steps = 0; steps < 2; ++steps) {
        const uint8_t* c = Client(at);
        if (!c) return false;
        if (NtfsGet32(c + NTFS_LC_NAME_LENGTH) == 8 && !std::memcmp(c + NTFS_LC_NAME, kName, 8)) {
            clientSeq = NtfsGet16(c + NTFS_LC_SEQ);
            clientIndex = static_cast<uint16_t>(at);
            return true;
        }
        at = NtfsGet16(c + NTFS_LC_NEXT);
    }
    return false;
}

bool CNtfsLogFile::CheckRestartHeader(const uint8_t* p, uint32_t offset) const {
    const uint32_t sys = NtfsGet32(p + NTFS_RP_SYSTEM_PAGE), logPage = NtfsGet32(p + NTFS_RP_LOG_PAGE);
    const uint32_t raOff = NtfsGet16(p + NTFS_RP_RESTART_OFF);
    const uint32_t minor = NtfsGet16(p + NTFS_RP_MINOR), major = NtfsGet16(p + NTFS_RP_MAJOR);
    // The area must begin after the update sequence array: with 4096-byte pages and the array at
    // 0x1E, that is 30 + 2 + 16 = 48 at the earliest. A restart page is accepted only at offset 0
    // or one system page in.
    return sys >= 512 && IsPowerOfTwo(sys) && logPage >= 512 && IsPowerOfTwo(logPage) &&
           (offset == 0 || offset == sys) && (major == 2 || ((major == 0 || major == 1) && minor != 0)) &&
           !(raOff & 7) && raOff <= sys && raOff >= uint32_t{NtfsGet16(p + NTFS_RP_USA_OFFSET)} + 2 + 2 * (sys / 512);
}

bool CNtfsLogFile::CheckRestartArea(const uint8_t* p) const {
    const uint32_t sys = NtfsGet32(p + NTFS_RP_SYSTEM_PAGE), raOff = NtfsGet16(p + NTFS_RP_RESTART_OFF);
    if (raOff + 0x18 >= 0x1FF) return false;
    const uint8_t* ra = p + raOff;
    const uint32_t clients = NtfsGet16(ra + NTFS_RA_LOG_CLIENTS);
    if (clients >= 2) {
        if (m_log) m_log->Print(api::LOG_D1, 8, "Ra->Clients %u is not supported", clients);
        return false;
    }
    const uint32_t clientOff = NtfsGet16(ra + NTFS_RA_CLIENT_OFFSET), length = NtfsGet16(ra + NTFS_RA_RESTART_LENGTH);
    const uint32_t freeList = NtfsGet16(ra + NTFS_RA_FREE_LIST), useList = NtfsGet16(ra + NTFS_RA_USE_LIST);
    // The reverse of InitGeometry's sequenceBits: 41 gives 1 << 26, or 64 MiB, and sizes from 32
    // to 64 MiB then pass. The remainder keeps the shift defined for damaged bits, and LoadRestart
    // tests their range afterwards.
    const uint32_t e = 1u << ((67 - NtfsGet32(ra + NTFS_RA_SEQ_BITS)) % 32);
    const uint32_t size = static_cast<uint32_t>(NtfsGet64(ra + NTFS_RA_FILE_SIZE));
    return !(clientOff & 7) && clientOff + raOff < 0x1FF && clientOff + NTFS_LC_SIZE * clients <= sys &&
           clientOff + NTFS_LC_SIZE * clients <= length && length + raOff <= sys &&
           (freeList == NTFS_LOG_NO_CLIENT || freeList < clients) && (useList == NTFS_LOG_NO_CLIENT || useList < clients) &&
           (size == e || (size >= e / 2 && size <= e)) && !(NtfsGet16(ra + NTFS_RA_DATA_OFF) & 7) &&
           !(NtfsGet16(ra + NTFS_RA_RECORD_HDR_LEN) & 7);
}

} // namespace VORN

// VHDX log: entries, the active sequence, replay and appending.
#include "api/byteorder.h"
#include "vhdx/vhdxlog.h"
#include <atomic>
#include <cstring>
#include <random>
#include "api/memory.h"
#include "api/trace.h"
#include "diraduru/imutil.h"
#include "vhdx/vhdxcommon.h"

namespace diraduru::VHDX {

namespace {

// Rounds up to the next multiple of unit: RoundUp(4097, 4096) is 8192, while 0 and 4096 stay as
// they are. The sum v + unit - 1 must not wrap, which ApplyEntry checks before it rounds a size
// taken from an entry.
uint64_t RoundUp(uint64_t v, uint64_t unit) { return (v + unit - 1) / unit * unit; }

// Entry header fields.
namespace le {
// Byte positions inside the 64-byte entry header. IsValidEntry, LoadEntry and WriteEntry share
// them, so reader and writer can't drift apart. Bytes 28 to 31 have no name here and stay zero in
// entries written by WriteEntry.
constexpr uint32_t SIGNATURE = 0, CHECKSUM = 4, LENGTH = 8, TAIL = 12, SEQUENCE = 16, COUNT = 24, LOG_GUID = 32,
                   FLUSHED = 48, LAST = 56;
}

// An all-zero identifier stands for an empty log, both in m_sequence and in the disk header, so
// this test decides more than a plain comparison would suggest.
bool IsZeroGuid(const uint8_t* g) {
    static const uint8_t zero[16] = {};
    return std::memcmp(g, zero, 16) == 0;
}

} // namespace

// True when both sides agree: zero identifier with no entries, or a set identifier with at least
// one. Init, IsEmpty, Replay and WriteEntry refuse to work on a sequence that fails this.
bool VhdxLogSequence::Consistent() const { return IsZeroGuid(logGuid) == (count == 0); }

// ---- descriptors in memory ----

bool LogDescriptorsListInternal::Add(bool atTail, const VhdxLogDescriptor& d) {
    // Offsets off a sector boundary are refused here, so a list can't hold a descriptor that
    // IsValidEntry would later reject for its offset.
    if (d.fileOffset % LOG_SECTOR) return false;
    // A data descriptor needs its 4096 bytes. A zero descriptor needs a length in whole sectors,
    // which ApplyEntry relies on when it clears the range sector by sector. Other kinds are
    // refused.
    if (d.kind == LOG_DESC_DATA ? !d.data : (d.kind != LOG_DESC_ZERO || d.zeroLength % LOG_SECTOR)) return false;
    auto* n = static_cast<VhdxLogDescriptor*>(m_mm->Alloc(sizeof(VhdxLogDescriptor), 0));
    if (!n) return false;
    *n = d;
    // The struct copy also took over the caller's data pointer. It is dropped at once, because the
    // list frees what it finds here and must own its own copy.
    n->data = nullptr;
    if (d.kind == LOG_DESC_DATA) {
        n->data = static_cast<uint8_t*>(m_mm->Alloc(LOG_SECTOR, 0));
        if (!n->data) {
            m_mm->Free(n);
            return false;
        }
        std::memcpy(n->data, d.data, LOG_SECTOR);
    }
    // At the tail the new node has no successor, at the head no predecessor. A missing neighbour
    // means that m_head or m_tail has to move instead, so an empty list sets both.
    n->prev = atTail ? m_tail : nullptr;
    n->next = atTail ? nullptr : m_head;
    if (n->prev) n->prev->next = n;
    else m_head = n;
    if (n->next) n->next->prev = n;
    else m_tail = n;
    ++m_count;
    return true;
}

// Each removal of node 0 moves m_head on, which ends the loop and leaves the count at zero.
void LogDescriptorsListInternal::Clear() {
    while (m_head) RemoveAt(0);
}

// Counts by walking the list. The result differs from GetCount because only data descriptors bring
// a sector of their own into the entry, and EntryLength needs both numbers.
uint32_t LogDescriptorsListInternal::GetDataCount() const {
    uint32_t n = 0;
    for (const VhdxLogDescriptor* d = m_head; d; d = d->next) n += d->kind == LOG_DESC_DATA;
    return n;
}

// Walks from the head, so the cost grows with i, and gives null once i is past the last node. The
// pointer belongs to the list and ends with RemoveAt or Clear.
const VhdxLogDescriptor* LogDescriptorsListInternal::GetAt(uint32_t i) const {
    const VhdxLogDescriptor* d = m_head;
    while (d && i--) d = d->next;
    return d;
}

// An index past the end does nothing. Otherwise the node is unlinked on both sides before it is
// freed together with its sector copy.
void LogDescriptorsListInternal::RemoveAt(uint32_t i) {
    auto* d = const_cast<VhdxLogDescriptor*>(GetAt(i));
    if (!d) return;
    if (d->prev) d->prev->next = d->next;
    else m_head = d->next;
    if (d->next) d->next->prev = d->prev;
    else m_tail = d->prev;
    m_mm->Free(d->data);
    m_mm->Free(d);
    --m_count;
}

// ---- entries in the region ----

uint64_t LogEntryIterator::EntryLength(uint64_t descriptors, uint64_t dataDescriptors) {
    // Header and descriptors share the leading sectors, then come the data sectors. One data
    // descriptor gives 64 + 32 = 96, rounded to 4096, plus 4096 for its data: 8192. Up to 126
    // descriptors fit the first sector (64 + 126 * 32 = 4096); the 127th adds another.
    return RoundUp(LOG_ENTRY_HEADER + uint64_t(LOG_DESCRIPTOR) * descriptors, LOG_SECTOR) +
           uint64_t(LOG_SECTOR) * dataDescriptors;
}

// Null stands for a missing entry or one too short for its header. This is what makes IsValidEntry
// answer false after ReleaseEntry instead of reading from a null pointer.
const uint8_t* LogEntryIterator::EntryHeader(const uint8_t* entry, uint64_t length) {
    return entry && length >= LOG_ENTRY_HEADER ? entry : nullptr;
}

const uint8_t* LogEntryIterator::DescriptorAt(const uint8_t* entry, uint64_t length, uint32_t i) {
    // End of slot i, worked out in 64 bits so that i + 1 can't wrap. Slot 0 covers bytes 64 to 95;
    // null comes back when the slot does not lie wholly inside the entry.
    const uint64_t end = LOG_ENTRY_HEADER + uint64_t(LOG_DESCRIPTOR) * (uint64_t(i) + 1);
    return entry && end <= length ? entry + end - LOG_DESCRIPTOR : nullptr;
}

// Finds the data sector number k, where count is the number of all descriptors, zero ones
// included, because they set how long the leading part is. With count 2 and k 0 the end is 8192
// and the sector starts at 4096.
const uint8_t* LogEntryIterator::DataSectorAt(const uint8_t* entry, uint64_t length, uint32_t count, uint32_t k) {
    const uint64_t end = EntryLength(count, uint64_t(k) + 1);
    return entry && end <= length ? entry + end - LOG_SECTOR : nullptr;
}

// Checks a whole entry in memory without looking at its place in the log or its identifier. The
// order matters: the header must fit before its fields are read, and the stated length must equal
// the buffer's before the checksum runs over it.
bool LogEntryIterator::IsValidEntry(const uint8_t* e, uint64_t length) {
    if (!EntryHeader(e, length) || api::GetLe32(e + le::SIGNATURE) != SIGNATURE_LOGE) return false;
    if (api::GetLe32(e + le::LENGTH) % LOG_SECTOR || api::GetLe32(e + le::TAIL) % LOG_SECTOR || api::GetLe32(e + le::LENGTH) != length)
        return false;
    // The checksum covers the entry including the place where it is stored, so the position and
    // size of that field are passed along. WriteEntry computes the same sum while those four bytes
    // are still zero.
    if (Crc32cCompute(e, length, e + le::CHECKSUM, 4, 0) != api::GetLe32(e + le::CHECKSUM)) return false;
    const uint32_t n = api::GetLe32(e + le::COUNT);
    const uint64_t sequence = api::GetLe64(e + le::SEQUENCE);
    uint32_t data = 0;
    for (uint32_t i = 0; i < n; ++i) {
        const uint8_t* d = DescriptorAt(e, length, i);
        // A descriptor count too large for the entry ends here with null, so the loop is bounded
        // by the entry's length and not by the count read from disk.
        if (!d || api::GetLe64(d + 16) % LOG_SECTOR) return false;
        const uint32_t signature = api::GetLe32(d);
        if (signature == SIGNATURE_ZERO) {
            if (api::GetLe64(d + 8) % LOG_SECTOR) return false;
        } else if (signature == SIGNATURE_DESC) {
            // Data sectors carry no index. They belong to the data descriptors in order, so the
            // counter moves on here and not for zero descriptors.
            const uint8_t* s = DataSectorAt(e, length, n, data++);
            // The sequence number is split over the sector: the high half at byte 4, the low half
            // in the last four bytes. For 0x100000002 that is 1 and 2. A sector left over from
            // another entry, or written only in part, shows up as a mismatch.
            if (!s || api::GetLe32(s) != SIGNATURE_DATA ||
                ((uint64_t(api::GetLe32(s + 4)) << 32) | api::GetLe32(s + LOG_SECTOR - 4)) != sequence)
                return false;
        } else {
            return false;
        }
    }
    // The length must match exactly, so an entry with spare sectors behind its data is refused as
    // well.
    return length == EntryLength(n, data);
}

// Sets the region and drops a buffered entry, but reads nothing; ReadAt has to follow before Next
// or LoadEntry find an entry. The last test keeps logOffset + logLength from wrapping.
api::status_t LogEntryIterator::Init(api::IFile* file, uint64_t logOffset, uint64_t logLength) {
    if (!file || logOffset % MIB || logLength == 0 || logLength % MIB || logOffset > ~0ull - logLength)
        return API_ERR(m_log, api::ERR_INVALIDARG);
    ReleaseEntry();
    m_file = file;
    m_logOffset = logOffset;
    m_logLength = logLength;
    m_position = 0;
    return api::OK;
}

void LogEntryIterator::ReleaseEntry() {
    if (m_entry) m_mm->Free(m_entry);
    m_entry = nullptr;
    m_entryLength = 0;
}

// Loads whatever starts at a sector of the log. OK with *valid false means that no sound entry
// begins there, which is normal during a scan; an error means bad arguments, failed reading or
// lack of memory.
api::status_t LogEntryIterator::ReadAt(uint64_t position, bool* valid) {
    if (!m_file || !m_logLength || !valid || position % LOG_SECTOR || position > m_logLength ||
        m_logLength - position < LOG_ENTRY_HEADER)
        return API_ERR(m_log, api::ERR_INVALIDARG);
    // The position is kept even when no entry is found, since Next steps on from it.
    m_position = position;
    ReleaseEntry();
    *valid = false;
    uint8_t h[LOG_ENTRY_HEADER];
    const uint64_t at = m_logOffset + position;
    api::status_t st = m_file->Read(&at, h, sizeof(h));
    if (st != api::OK) return API_ERR(m_log, st);
    const uint64_t length = api::GetLe32(h + le::LENGTH);
    // The length from disk is held against the rest of the region before it is used for an
    // allocation. An entry therefore can't run past the end of the log and continue at its start.
    if (api::GetLe32(h) != SIGNATURE_LOGE || length < LOG_ENTRY_HEADER || length > m_logLength - position) return api::OK;
    m_entry = static_cast<uint8_t*>(m_mm->Alloc(length, 0));
    if (!m_entry) return API_ERR(m_log, api::ERR_NOMEMORY);
    m_entryLength = length;
    st = m_file->Read(&at, m_entry, length);
    if (st != api::OK) {
        ReleaseEntry();
        return API_ERR(m_log, st);
    }
    *valid = IsValidEntry(m_entry, m_entryLength);
    return api::OK;
}

// Steps by the whole entry when the buffered one is valid, otherwise by a single sector, so a scan
// finds entries behind damaged or unused space. *currentValid is about the entry being left,
// *nextValid about the one now loaded.
api::status_t LogEntryIterator::Next(bool* currentValid, bool* nextValid) {
    if (!currentValid || !nextValid) return API_ERR(m_log, api::ERR_INVALIDARG);
    *currentValid = IsValidEntry(m_entry, m_entryLength);
    const uint64_t c = m_position + (*currentValid ? m_entryLength : LOG_SECTOR);
    // When no header fits any more, the position returns to 0, and callers take this as the sign
    // that the region has been passed once. In a 1 MiB log, a one-sector entry at 1044480 gives c
    // = 1048576, nothing remains, and next is 0.
    const uint64_t next = c > m_logLength || m_logLength - c < LOG_ENTRY_HEADER ? 0 : c;
    const api::status_t st = ReadAt(next, nextValid);
    if (st != api::OK) return API_ERR(m_log, st);
    return api::OK;
}

// Turns the buffered entry into an info with its own copies, so the info outlives the next ReadAt.
// It needs a preceding ReadAt or Next that reported a valid entry.
api::status_t LogEntryIterator::LoadEntry(VhdxLogEntryInfo* info) {
    if (!info || !IsValidEntry(m_entry, m_entryLength)) return API_ERR(m_log, api::ERR_INVALIDARG);
    const uint8_t* e = m_entry;
    // FindActiveSequence and ReplaySequence use one info for many entries; without this the
    // descriptors of earlier entries would pile up in it.
    info->descriptors.Clear();
    info->tail = api::GetLe32(e + le::TAIL);
    info->sequence = api::GetLe64(e + le::SEQUENCE);
    std::memcpy(info->logGuid, e + le::LOG_GUID, 16);
    info->flushedFileOffset = api::GetLe64(e + le::FLUSHED);
    info->lastFileOffset = api::GetLe64(e + le::LAST);
    const uint32_t n = api::GetLe32(e + le::COUNT);
    uint32_t data = 0;
    uint8_t sector[LOG_SECTOR];
    for (uint32_t i = 0; i < n; ++i) {
        const uint8_t* d = DescriptorAt(e, m_entryLength, i);
        if (!d) return API_ERR(m_log, ERR_IMAGE_INVALID);
        VhdxLogDescriptor v{};
        v.fileOffset = api::GetLe64(d + 16);
        if (api::GetLe32(d) == SIGNATURE_DESC) {
            const uint8_t* s = DataSectorAt(e, m_entryLength, n, data++);
            if (!s) return API_ERR(m_log, ERR_IMAGE_INVALID);
            // The log sector uses its first 8 and last 4 bytes for signature and sequence number.
            // The disk content of those places travels in the descriptor, and 8 + 4084 + 4 bytes
            // make up the full sector again.
            std::memcpy(sector, d + 8, 8);                           // leading bytes
            std::memcpy(sector + 8, s + 8, LOG_SECTOR - 12);         // the sector's own bytes
            std::memcpy(sector + LOG_SECTOR - 4, d + 4, 4);          // trailing bytes
            v.kind = LOG_DESC_DATA;
            // This points to the local buffer, which is overwritten in the next round. That works
            // because Add takes its own copy.
            v.data = sector;
        } else {
            v.kind = LOG_DESC_ZERO;
            v.zeroLength = api::GetLe64(d + 8);
        }
        if (!info->descriptors.Add(true, v)) return API_ERR(m_log, ERR_IMAGE_INVALID);
    }
    return api::OK;
}

// Builds the entry in memory and writes it in one go at the current position. Tail, sequence
// number and identifier are taken as given; VhdxTransactionLog::WriteEntry sets them.
api::status_t LogEntryIterator::WriteEntry(const VhdxLogEntryInfo& info) {
    if (!m_file || !m_logLength || m_position >= m_logLength) return API_ERR(m_log, api::ERR_INVALIDARG);
    const uint32_t n = info.descriptors.GetCount(), d = info.descriptors.GetDataCount();
    const uint64_t length = EntryLength(n, d);
    // The length field in the header has 32 bits, and an entry has to fit into the region even
    // when it starts at 0.
    if (length > 0xFFFFFFFFull || length > m_logLength) return API_ERR(m_log, api::ERR_INVALIDARG);
    ReleaseEntry();
    m_entry = static_cast<uint8_t*>(m_mm->Alloc(length, 0));
    if (!m_entry) return API_ERR(m_log, api::ERR_NOMEMORY);
    m_entryLength = length;
    uint8_t* e = m_entry;
    std::memset(e, 0, length);
    api::PutLe32(e + le::SIGNATURE, SIGNATURE_LOGE);
    api::PutLe32(e + le::LENGTH, static_cast<uint32_t>(length));
    api::PutLe32(e + le::TAIL, info.tail);
    api::PutLe64(e + le::SEQUENCE, info.sequence);
    api::PutLe32(e + le::COUNT, n);
    std::memcpy(e + le::LOG_GUID, info.logGuid, 16);
    api::PutLe64(e + le::FLUSHED, info.flushedFileOffset);
    api::PutLe64(e + le::LAST, info.lastFileOffset);
    uint32_t k = 0;
    for (uint32_t i = 0; i < n; ++i) {
        const VhdxLogDescriptor* v = info.descriptors.GetAt(i);
        uint8_t* p = e + LOG_ENTRY_HEADER + LOG_DESCRIPTOR * i;
        api::PutLe64(p + 16, v->fileOffset);
        api::PutLe64(p + 24, info.sequence);
        if (v->kind == LOG_DESC_DATA) {
            api::PutLe32(p, SIGNATURE_DESC);
            // The reverse of LoadEntry: the last 4 and first 8 bytes of the content move into the
            // descriptor, because the sector below needs their places for its signature and
            // sequence number.
            std::memcpy(p + 4, v->data + LOG_SECTOR - 4, 4);
            std::memcpy(p + 8, v->data, 8);
            // The same place DataSectorAt would return for this k. The counter moves on only for
            // data descriptors, which keeps the sectors in descriptor order.
            uint8_t* s = e + EntryLength(n, k++ + 1) - LOG_SECTOR;
            api::PutLe32(s, SIGNATURE_DATA);
            api::PutLe32(s + 4, static_cast<uint32_t>(info.sequence >> 32));
            std::memcpy(s + 8, v->data + 8, LOG_SECTOR - 12);
            api::PutLe32(s + LOG_SECTOR - 4, static_cast<uint32_t>(info.sequence));
        } else if (v->kind == LOG_DESC_ZERO) {
            api::PutLe32(p, SIGNATURE_ZERO);
            api::PutLe64(p + 8, v->zeroLength);
        } else {
            // Nothing has been written to the file at this point, so the log on disk is unchanged.
            return API_ERR(m_log, api::ERR_INVALIDARG);
        }
    }
    // This has to come last, as it covers the finished entry. The checksum field is still zero
    // from the memset.
    api::PutLe32(e + le::CHECKSUM, Crc32cCompute(e, length, nullptr, 0, 0));
    // An entry that would cross the end of the region goes to its start. The position may thus
    // differ from the one before the call, so the caller reads Position() afterwards.
    if (m_position + length > m_logLength) m_position = 0;
    const uint64_t at = m_logOffset + m_position;
    const api::status_t st = m_file->Write(&at, e, length);
    if (st != api::OK) return API_ERR(m_log, st);
    return api::OK;
}

// ---- the log of a disk ----

bool VhdxTransactionLog::RegionOk() const {
    // False until Init has stored its arguments, since the file pointer and the length start out
    // empty.
    return m_file && m_headers && m_logOffset % MIB == 0 && m_logLength && m_logLength % MIB == 0;
}

// Reads the current header, finds the sequence it names and replays it if asked. With replayNow
// false a pending sequence stays in m_sequence, and a later WriteEntry continues it.
api::status_t VhdxTransactionLog::Init(api::IFile* file, uint64_t logOffset, uint64_t logLength,
                                       HeaderManager* headers, bool replayNow) {
    if (!file || !headers || logOffset % MIB || !logLength || logLength % MIB || logOffset > ~0ull - logLength)
        return API_ERR(m_log, api::ERR_INVALIDARG);
    m_file = file;
    m_logOffset = logOffset;
    m_logLength = logLength;
    m_headers = headers;
    m_sequence = VhdxLogSequence{};
    api::CMemBlock h(m_mm);
    if (!h.Alloc(HEADER_SIZE)) return API_ERR(m_log, api::ERR_NOMEMORY);
    api::status_t st = headers->ReadCurrent(h.Get());
    // When the header names an identifier that no entry carries, the result stays empty, and the
    // log counts as empty.
    if (st == api::OK) st = FindActiveSequence(h.Get() + vhdxh::LOG_GUID, &m_sequence);
    if (st != api::OK) return API_ERR(m_log, st);
    // This catches entries with a zero identifier under a header that also holds zero: they match
    // each other, but a filled log must have an identifier.
    if (!m_sequence.Consistent()) return API_ERR(m_log, api::ERR_INVALIDARG);
    if (replayNow && m_sequence.count) {
        st = Replay();
        if (st != api::OK) return API_ERR(m_log, st);
    }
    return api::OK;
}

api::status_t VhdxTransactionLog::IsEmpty(bool* empty) {
    if (!empty || !m_sequence.Consistent()) return API_ERR(m_log, api::ERR_INVALIDARG);
    *empty = m_sequence.count == 0;
    return api::OK;
}

// Scans the region once and groups neighbouring valid entries with equal identifier and rising
// number into runs. Among the runs with the header's identifier the one with the highest last
// number wins: of 5, 6, 7 and 3, 4 it picks the first. No match leaves *result empty and still
// returns OK.
api::status_t VhdxTransactionLog::FindActiveSequence(const uint8_t* headerLogGuid, VhdxLogSequence* result) {
    if (!headerLogGuid || !result) return API_ERR(m_log, api::ERR_INVALIDARG);
    *result = VhdxLogSequence{};
    LogEntryIterator it(m_mm, m_log);
    api::status_t st = it.Init(m_file, m_logOffset, m_logLength);
    bool valid = false;
    if (st == api::OK) st = it.ReadAt(0, &valid);
    if (st != api::OK) return API_ERR(m_log, st);
    VhdxLogSequence candidate;
    // Closes the current run: it replaces the result if it is better, and the candidate is emptied
    // in either case. With an equal last number the run found first stays.
    auto compete = [&]() {
        if (candidate.count && GuidEqual(candidate.logGuid, headerLogGuid) &&
            (result->count == 0 || result->sequence < candidate.sequence))
            *result = candidate;
        candidate = VhdxLogSequence{};
    };
    VhdxLogEntryInfo info(m_mm, m_log);
    for (;;) {
        // Taken before Next moves the iterator, because start and head must name the place of the
        // entry just loaded.
        const uint64_t position = it.Position();
        if (valid) {
            st = it.LoadEntry(&info);
            if (st != api::OK) return API_ERR(m_log, st);
            // A jump in the numbers or another identifier ends the run, even if the entries touch.
            // The entry then becomes the first of a new run.
            const bool grows = candidate.count && GuidEqual(candidate.logGuid, info.logGuid) &&
                               info.sequence == candidate.sequence + 1;
            if (grows) {
                candidate.head = position;
                ++candidate.count;
                candidate.sequence = info.sequence;
            } else {
                compete();
                candidate.start = candidate.head = position;
                candidate.count = 1;
                candidate.sequence = info.sequence;
                std::memcpy(candidate.logGuid, info.logGuid, 16);
            }
        } else {
            compete();
        }
        bool current = false;
        st = it.Next(&current, &valid);
        if (st != api::OK) return API_ERR(m_log, st);
        // Back at 0 the region has been passed once. The entry that Next loaded there was handled
        // in the first round and must not count again.
        if (it.Position() == 0) break;
    }
    // A run that reaches the end of the region meets no invalid place to close it, so it is closed
    // here.
    compete();
    return api::OK;
}

// Carries out one entry in two passes, checking first and writing second, so that a refused entry
// leaves the disk as it was. A failed write, however, can leave part of it applied.
api::status_t VhdxTransactionLog::ApplyEntry(const VhdxLogEntryInfo& info) {
    if (!m_file) return API_ERR(m_log, api::ERR_INVALIDARG);
    uint64_t size = 0;
    api::status_t st = m_file->GetSize(&size);
    if (st != api::OK) return API_ERR(m_log, st);
    // A file shorter than flushedFileOffset lacks data that the entry builds on. The second test
    // keeps the rounding below from wrapping.
    if (size < info.flushedFileOffset || info.lastFileOffset > ~0ull - MIB) return API_ERR(m_log, ERR_IMAGE_INVALID);
    // Writes may reach the present end, or the size the entry asks for. With a 3 MiB file and
    // lastFileOffset at 3.5 MiB the limit is 4 MiB.
    const uint64_t limit = size > info.lastFileOffset ? size : RoundUp(info.lastFileOffset, MIB);
    // Check every descriptor before applying any: an entry never writes the
    // headers, the log itself or past the size it names.
    for (uint32_t i = 0; i < info.descriptors.GetCount(); ++i) {
        const VhdxLogDescriptor* d = info.descriptors.GetAt(i);
        const uint64_t length = d->kind == LOG_DESC_DATA ? LOG_SECTOR : d->zeroLength;
        if (d->kind != LOG_DESC_DATA && d->kind != LOG_DESC_ZERO) return API_ERR(m_log, api::ERR_INVALIDARG);
        // The sum can wrap, but the condition below tests for that first, so a wrapped end is not
        // relied on. Ranges are half open: a write that ends exactly where the log starts is
        // allowed.
        const uint64_t end = d->fileOffset + length;
        if (d->fileOffset > ~0ull - length || end > limit ||
            (d->fileOffset < REGION_TABLE_OFFSETS[0] && end > HEADER_OFFSETS[0]) ||
            (d->fileOffset < m_logOffset + m_logLength && end > m_logOffset))
            return API_ERR(m_log, ERR_IMAGE_INVALID);
    }
    static const uint8_t kZeros[LOG_SECTOR] = {};
    for (uint32_t i = 0; i < info.descriptors.GetCount(); ++i) {
        const VhdxLogDescriptor* d = info.descriptors.GetAt(i);
        if (d->kind == LOG_DESC_DATA) {
            st = m_file->Write(&d->fileOffset, d->data, LOG_SECTOR);
        } else {
            // zeroLength is a multiple of the sector size by the rule in Add, so the last write
            // ends exactly at the range's end. A length of zero writes nothing.
            for (uint64_t done = 0; st == api::OK && done < d->zeroLength; done += LOG_SECTOR) {
                const uint64_t at = d->fileOffset + done;
                st = m_file->Write(&at, kZeros, LOG_SECTOR);
            }
        }
        if (st != api::OK) return API_ERR(m_log, st);
    }
    // Asked again because the writes above may have made the file longer. It is only ever extended
    // here, to a whole MiB.
    st = m_file->GetSize(&size);
    if (st == api::OK && size < info.lastFileOffset) {
        const uint64_t grown = RoundUp(info.lastFileOffset, MIB);
        st = m_file->SetSize(&grown);
    }
    if (st != api::OK) return API_ERR(m_log, st);
    return api::OK;
}

// Applies the entries from start in log order, so where two entries write the same sector the
// later one wins.
api::status_t VhdxTransactionLog::ReplaySequence(const VhdxLogSequence& sequence) {
    LogEntryIterator it(m_mm, m_log);
    bool valid = false;
    api::status_t st = it.Init(m_file, m_logOffset, m_logLength);
    if (st == api::OK) st = it.ReadAt(sequence.start, &valid);
    if (st != api::OK) return API_ERR(m_log, st);
    if (!valid) return API_ERR(m_log, ERR_IMAGE_INVALID);
    VhdxLogEntryInfo info(m_mm, m_log);
    for (uint32_t i = 1; i <= sequence.count; ++i) {
        st = it.LoadEntry(&info);
        if (st == api::OK) st = ApplyEntry(info);
        if (st != api::OK) return API_ERR(m_log, st);
        // Leaves before stepping past the head, as whatever follows it is not part of the
        // sequence. A count of 3 means three entries loaded and two steps.
        if (i == sequence.count) break;
        bool current = false;
        st = it.Next(&current, &valid);
        if (st != api::OK) return API_ERR(m_log, st);
        // Earlier entries are already applied here. The header still names the sequence, and since
        // entries hold full content, a repeated replay writes the same bytes again.
        if (!valid) return API_ERR(m_log, ERR_IMAGE_INVALID);
    }
    return api::OK;
}

// Reads the whole header, changes the 16 bytes and hands it back, so the other fields keep their
// current values.
api::status_t VhdxTransactionLog::SetHeaderLogGuid(const uint8_t* guid) {
    api::CMemBlock h(m_mm);
    if (!h.Alloc(HEADER_SIZE)) return API_ERR(m_log, api::ERR_NOMEMORY);
    api::status_t st = m_headers->ReadCurrent(h.Get());
    if (st != api::OK) return API_ERR(m_log, st);
    std::memcpy(h.Get() + vhdxh::LOG_GUID, guid, 16);
    st = m_headers->Update(h.Get(), false);
    if (st != api::OK) return API_ERR(m_log, st);
    return api::OK;
}

// An empty log is a success without any writing. On an error m_sequence is kept, so the call can
// be repeated.
api::status_t VhdxTransactionLog::Replay() {
    if (!RegionOk() || !m_sequence.Consistent()) return API_ERR(m_log, api::ERR_INVALIDARG);
    if (m_sequence.count == 0) return api::OK;
    // The entries reach the disk before anything is applied, and the applied
    // data before the header lets go of the sequence.
    api::status_t st = m_file->Flush();
    if (st == api::OK) st = ReplaySequence(m_sequence);
    if (st == api::OK) st = m_file->Flush();
    if (st != api::OK) return API_ERR(m_log, st);
    static const uint8_t zero[16] = {};
    st = SetHeaderLogGuid(zero);
    if (st != api::OK) return API_ERR(m_log, st);
    // From here on the entries still lie in the region, but the header no longer refers to them.
    // Numbering begins at 1 again with the next entry.
    m_sequence = VhdxLogSequence{};
    return api::OK;
}

api::status_t VhdxTransactionLog::NewLogGuid(uint8_t* guid) {
    // Time stamp, a process-wide counter and random bits: two sequences
    // started in the same second never share an identifier, so entries of an
    // old sequence can never be chained into a new one.
    static std::atomic<uint64_t> counter{0};
    uint64_t change = 0, modification = 0, access = 0;
    // Missing time stamps are not an error; the counter and the random bits still go into the
    // seed.
    if (m_file->GetTimes(&change, &modification, &access) != api::OK) change = access = 0;
    std::random_device rd;
    const uint64_t random = (uint64_t(rd()) << 32) ^ rd();
    const uint64_t n = counter.fetch_add(1) + 1;
    ImGenerateGuid((change + 2 * access) ^ (n * 0x9E3779B97F4A7C15ull) ^ random, guid);
    // Zero would mark the log as empty and make the new sequence inconsistent, so it is changed to
    // another value.
    if (IsZeroGuid(guid)) guid[0] = 1;
    return api::OK;
}

// Finds the place behind the head, or starts a new sequence at offset 0, then fills in the log's
// own fields and writes. The caller sets the descriptors and both file sizes. Nothing is flushed
// after the entry; Replay flushes before it applies.
api::status_t VhdxTransactionLog::WriteEntry(VhdxLogEntryInfo* info) {
    if (!info || !RegionOk() || !m_sequence.Consistent()) return API_ERR(m_log, api::ERR_INVALIDARG);
    const uint64_t length =
        LogEntryIterator::EntryLength(info->descriptors.GetCount(), info->descriptors.GetDataCount());
    if (length > m_logLength) return API_ERR(m_log, api::ERR_INVALIDARG);
    LogEntryIterator it(m_mm, m_log);
    bool valid = false;
    api::status_t st = it.Init(m_file, m_logOffset, m_logLength);
    if (st != api::OK) return API_ERR(m_log, st);
    if (m_sequence.count) {
        // The head is read again because its length gives the place of the next entry. The
        // validity of what already lies behind it doesn't matter, as it gets overwritten.
        st = it.ReadAt(m_sequence.head, &valid);
        if (st != api::OK) return API_ERR(m_log, st);
        if (!valid) return API_ERR(m_log, ERR_IMAGE_INVALID);
        bool current = false;
        st = it.Next(&current, &valid);
        if (st != api::OK) return API_ERR(m_log, st);
        if (!current) return API_ERR(m_log, ERR_IMAGE_INVALID);
        // An entry that does not fit after the head would overwrite the
        // sequence's start: finish the sequence first and begin a new one.
        if (it.Position() == 0 || it.Position() + length > m_logLength) {
            st = Replay();
            if (st != api::OK) return API_ERR(m_log, st);
        }
    }
    // Tested again rather than as an else branch, since the Replay above also leaves an empty
    // sequence.
    if (m_sequence.count == 0) {
        st = it.ReadAt(0, &valid);
        if (st == api::OK) st = NewLogGuid(m_sequence.logGuid);
        // The header gets the new identifier before the first entry exists. If work stops in
        // between, no entry matches the header, and the next Init finds an empty log.
        if (st == api::OK) st = SetHeaderLogGuid(m_sequence.logGuid);
        if (st != api::OK) {
            m_sequence = VhdxLogSequence{};
            return API_ERR(m_log, st);
        }
        m_sequence.start = 0;
    }
    // Every entry of a sequence names the position of its first one here. The numbers count up
    // from 1, because an empty sequence holds 0.
    info->tail = static_cast<uint32_t>(m_sequence.start);
    info->sequence = m_sequence.sequence + 1;
    std::memcpy(info->logGuid, m_sequence.logGuid, 16);
    st = it.WriteEntry(*info);
    if (st != api::OK) {
        // The identifier is already set while the count is still zero, which Consistent refuses.
        // Resetting lets the next call start over; a sequence with entries is left unchanged
        // instead.
        if (m_sequence.count == 0) m_sequence = VhdxLogSequence{};
        return API_ERR(m_log, st);
    }
    // The head moves only after a successful write, and to the position the iterator really used.
    m_sequence.head = it.Position();
    m_sequence.sequence = info->sequence;
    ++m_sequence.count;
    return api::OK;
}

} // namespace diraduru::VHDX

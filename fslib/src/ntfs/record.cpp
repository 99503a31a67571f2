// MFT records in memory: load, write, format, release, the attribute walk and
// the sorted header operations.
#include <cstring>
#include "api/trace.h"
#include "fslib/ntfsrecord.h"
#include "fslib/upcase.h"

namespace VORN {

namespace {

// InsertAttribute and RemoveAttribute use this answer to decide whether the base record's link
// count moves together with the attribute.
bool IsResidentIndexed(const uint8_t* h) { return h[NTFS_AH_NONRESIDENT] == 0 && (h[NTFS_AH_INDEXED] & 1); }

// Marks the base record dirty but does not store it; a Write on the base is still needed.
void RaiseLinks(CMftRecord* base) {
    uint8_t* b = base->GetBuffer();
    NtfsPut16(b + NTFS_REC_LINK_COUNT, static_cast<uint16_t>(NtfsGet16(b + NTFS_REC_LINK_COUNT) + 1));
    base->SetDirty();
}

void LowerLinks(CMftRecord* base) {
    uint8_t* b = base->GetBuffer();
    const uint16_t links = NtfsGet16(b + NTFS_REC_LINK_COUNT);
    // A count of 0 is left alone, because subtracting from it would wrap to 65535.
    if (links == 0) return;
    NtfsPut16(b + NTFS_REC_LINK_COUNT, static_cast<uint16_t>(links - 1));
    base->SetDirty();
}

} // namespace

// No buffer is taken here. EnsureBuffer allocates it on the first Load or Format, where a failure
// can be reported.
CMftRecord::CMftRecord(api::IMemoryManager* mm, CFileSystemNtfs* volume)
    : m_node{}, m_memMgr(mm), m_volume(volume), m_number(0), m_buffer(nullptr), m_dirty(0), m_rewrite(0) {
    CRbTree::SetUnlinked(&m_node);
}

CMftRecord::~CMftRecord() {
    if (m_buffer) m_memMgr->Free(m_buffer);
}

// A buffer once allocated is reused by later loads and freed in the destructor. A volume record
// size below 512 gives no buffer, which callers see as the same false as a failed allocation.
bool CMftRecord::EnsureBuffer() {
    if (!m_buffer && m_volume->GetRecordSize() >= 512)
        m_buffer = static_cast<uint8_t*>(m_memMgr->Alloc(m_volume->GetRecordSize(), 0));
    return m_buffer != nullptr;
}

// Guards the editing methods against a header pointer outside the used part. The first 8 bytes are
// proved to be inside before the length field is read, then the whole attribute, so a caller may
// move that many bytes. It does not prove that h stands on an attribute boundary.
bool CMftRecord::InsideUsed(const uint8_t* h) const {
    if (!m_buffer || h < m_buffer) return false;
    const uint64_t off = static_cast<uint64_t>(h - m_buffer);
    const uint32_t used = GetUsedSize();
    if (used > m_volume->GetRecordSize() || off + 8 > used) return false;
    const uint32_t length = NtfsGet32(h + NTFS_AH_LENGTH);
    return length >= 8 && off + length <= used;
}

// The read fills m_rewrite itself, and either flag alone is enough to make Write store the record.
// On a failed read the error goes back with m_number already changed and m_dirty untouched.
api::status_t CMftRecord::Load(uint32_t number) {
    m_number = number;
    if (!EnsureBuffer()) return API_ERR(GetLog(), api::ERR_NOMEMORY);
    if (api::status_t st = m_volume->ReadWriteRecord(number, m_buffer, NTFS_IO_READ, &m_rewrite)) return st;
    m_dirty = 0;
    return api::OK;
}

// Null starts the walk and validates the record header; a header returned earlier is stepped over
// by its length. The result points into m_buffer, so after an insert, removal or swap it can
// address other bytes and the walk must be restarted or repositioned. A null result means the end,
// a damaged header or a record not in use, without telling which.
uint8_t* CMftRecord::NextAttribute(const uint8_t* previous) {
    if (!m_buffer) return nullptr;
    const uint32_t recordSize = m_volume->GetRecordSize();
    uint32_t used = GetUsedSize();
    uint64_t off;
    if (!previous) {
        const uint32_t allocated = GetAllocatedSize();
        const uint32_t first = NtfsGet16(m_buffer + NTFS_REC_FIRST_ATTR);
        if (used > allocated || allocated != recordSize || first < NTFS_REC_USA || first >= used || (first & 3)) {
            if (api::ILog* log = GetLog()) log->Print(api::LOG_W, 0, "Incorrect header of record r=%x", m_number);
            return nullptr;
        }
        if (!(NtfsGet16(m_buffer + NTFS_REC_FLAGS) & NTFS_REC_IN_USE)) return nullptr;
        off = first;
    } else {
        const uint32_t length = NtfsGet32(previous + NTFS_AH_LENGTH);
        // A zero length would bring the walk back to the same header for ever, and a tiny one
        // would land inside it.
        if (length < 16) return nullptr;
        off = static_cast<uint64_t>(previous - m_buffer) + length;
    }
    if (used > recordSize) used = recordSize;
    if (off + 8 > used) return nullptr;
    uint8_t* h = m_buffer + off;
    // The end marker is recognised by its type alone, since the methods that append write just
    // those 4 bytes of it.
    if (NtfsGet32(h + NTFS_AH_TYPE) == NTFS_ATTR_END) return nullptr;
    const uint32_t length = NtfsGet32(h + NTFS_AH_LENGTH);
    if (off + length > used || length < NTFS_AH_RESIDENT_SIZE) return nullptr; // before reading its fields
    uint32_t minimum = NTFS_AH_RESIDENT_SIZE;
    if (h[NTFS_AH_NONRESIDENT]) {
        // A non-resident header is longer, and longer again when it carries the total allocated
        // size. The smaller minimum is tested first so that the check for that field reads inside
        // the attribute.
        minimum = NTFS_AH_NONRESIDENT_SIZE;
        if (length >= minimum && NtfsHasTotalAllocated(h)) minimum = NTFS_AH_NONRESIDENT_FULL;
    }
    return length >= minimum ? h : nullptr;
}

// Returns the first match behind previous, so passing the last hit continues with further
// attributes of the same type and name. Names are compared through the volume's upcase table, and
// a nameLength of 0 matches unnamed attributes alone. A non-null instance narrows the match to
// that tag.
uint8_t* CMftRecord::FindAttribute(const uint8_t* previous, uint32_t type, const uint16_t* name, uint32_t nameLength,
                                   const uint16_t* instance) {
    uint16_t wanted[255];
    if (nameLength > 255) return nullptr;
    if (nameLength) std::memcpy(wanted, name, 2 * nameLength);
    for (uint8_t* h = NextAttribute(previous); h; h = NextAttribute(h)) {
        const uint32_t t = NtfsGet32(h + NTFS_AH_TYPE);
        // The search relies on ascending type order. In an unsorted record a match behind a larger
        // type is not found.
        if (t > type) return nullptr;
        if (t != type || h[NTFS_AH_NAME_LENGTH] != nameLength) continue;
        if (nameLength) {
            const uint32_t offset = NtfsGet16(h + NTFS_AH_NAME_OFFSET);
            if (uint64_t{offset} + 2 * nameLength > NtfsGet32(h + NTFS_AH_LENGTH)) continue;
            uint16_t have[255];
            // The name offset comes from the record and may be odd, so the units are copied to an
            // aligned array first.
            std::memcpy(have, h + offset, 2 * nameLength);
            if (CompareNamesUpcase(have, nameLength, wanted, nameLength, m_volume->GetUpcase()) != 0) continue;
        }
        if (instance && NtfsGet16(h + NTFS_AH_INSTANCE) != *instance) continue;
        return h;
    }
    return nullptr;
}

api::status_t CMftRecord::Write() {
    if (!m_dirty && !m_rewrite) return api::OK;
    if (!m_buffer) return API_ERR(GetLog(), api::ERR_INVALIDARG);
    const api::status_t st = m_volume->ReadWriteRecord(m_number, m_buffer, NTFS_IO_WRITE, nullptr);
    // A failed write keeps the flags so that the next Write tries again.
    if (st != api::OK) return API_ERR(GetLog(), st);
    m_dirty = 0;
    m_rewrite = 0;
    return api::OK;
}

// Builds an empty record in memory and leaves storing it to a later Write. A reused record takes
// its old sequence number plus one, which makes references carrying the old number recognisably
// stale. Records 1 to 15 use their own number as sequence; record 0 and numbers past the records
// in use start at 1.
bool CMftRecord::Format(uint32_t number, uint16_t extraFlags, const uint64_t* base) {
    m_number = number;
    if (!EnsureBuffer()) return false;
    const uint32_t recordSize = m_volume->GetRecordSize();
    uint16_t sequence = 1;
    if (number >= 1 && number <= 15) {
        sequence = static_cast<uint16_t>(number);
    } else if (number != 0 && number < m_volume->GetMftRecordsInUse()) {
        // m_buffer serves as the read target; its old contents are cleared below once the sequence
        // has been taken.
        uint8_t torn = 0;
        if (m_volume->ReadWriteRecord(number, m_buffer, NTFS_IO_READ, &torn) != api::OK ||
            NtfsGet32(m_buffer) != NTFS_FILE_SIGNATURE) {
            if (api::ILog* log = GetLog())
                log->Print(api::LOG_D1, 8, "Failed to read old record r=%x to get sequence. Use default sequence (1)",
                           number);
        } else {
            const uint16_t old = NtfsGet16(m_buffer + NTFS_REC_SEQUENCE);
            // Sequence 0 is skipped on wraparound: 0xFFFF is followed by 1.
            sequence = old == 0xFFFF ? 1 : static_cast<uint16_t>(old + 1);
        }
    }
    std::memset(m_buffer, 0, recordSize);
    // The update sequence array has one 16-bit entry per 512 bytes plus one, and the attributes
    // start at a multiple of 8 behind it. For 1024 bytes this gives (4 + 51) & 0xFFF8 = 48, for
    // 4096 bytes (16 + 51) & 0xFFF8 = 64.
    const uint32_t first = (2 * (recordSize / 512) + 51) & 0xFFF8;
    NtfsPut32(m_buffer, NTFS_FILE_SIGNATURE);
    NtfsPut16(m_buffer + NTFS_REC_USA_OFFSET, NTFS_REC_USA);
    NtfsPut16(m_buffer + NTFS_REC_USA_COUNT, static_cast<uint16_t>(recordSize / 512 + 1));
    NtfsPut16(m_buffer + NTFS_REC_SEQUENCE, sequence);
    NtfsPut16(m_buffer + NTFS_REC_FIRST_ATTR, static_cast<uint16_t>(first));
    NtfsPut16(m_buffer + NTFS_REC_FLAGS, static_cast<uint16_t>(extraFlags | NTFS_REC_IN_USE));
    // The used size counts the end marker as 8 bytes, although its type fills just the first 4.
    SetUsedSize(first + 8);
    NtfsPut32(m_buffer + NTFS_REC_ALLOCATED, recordSize);
    if (base) NtfsPut64(m_buffer + NTFS_REC_BASE, *base);
    NtfsPut32(m_buffer + first, NTFS_ATTR_END);
    m_dirty = 1;
    return true;
}

// Without a loaded MFT bitmap nothing is done, neither in the buffer nor on the volume. Otherwise
// the cleared in-use flag is written before the number is released, so the number becomes
// available last.
void CMftRecord::Free() {
    if (!m_volume->IsMftBitmapLoaded()) return;
    if (m_number >= 11 && m_number <= 15) {
        // The reserved records stay allocated: they go back to their empty layout.
        (void)m_volume->InitFreeRecords(m_number, m_number + 1);
        m_dirty = 0;
        return;
    }
    if (m_buffer) {
        NtfsPut16(m_buffer + NTFS_REC_FLAGS,
                  static_cast<uint16_t>(NtfsGet16(m_buffer + NTFS_REC_FLAGS) & ~NTFS_REC_IN_USE));
        m_dirty = 1;
        (void)Write(); // traced; the number is released all the same
    }
    m_volume->FreeRecord(m_number);
}

// Below 0x7FFF the counter itself is the new tag and no header is read. From there on the
// attributes are searched for the smallest unused tag. The short path does not set m_dirty, so the
// callers have to.
uint16_t CMftRecord::NextInstance() {
    const uint16_t counter = NtfsGet16(m_buffer + NTFS_REC_NEXT_INSTANCE);
    if (counter < 0x7FFF) {
        NtfsPut16(m_buffer + NTFS_REC_NEXT_INSTANCE, static_cast<uint16_t>(counter + 1));
        return counter;
    }
    uint32_t candidate = 0, highest = 0;
    bool seen = false;
    // Passes repeat until one meets no attribute holding candidate, because tags need not be in
    // ascending order. With tags 1, 0, 2 the first pass raises candidate to 1, the second to 3,
    // and the third finds no match, so 3 is returned.
    for (bool again = true; again;) {
        again = false;
        for (uint8_t* h = NextAttribute(nullptr); h; h = NextAttribute(h)) {
            const uint16_t inst = NtfsGet16(h + NTFS_AH_INSTANCE);
            if (!seen || inst > highest) highest = inst;
            seen = true;
            if (inst == candidate) {
                ++candidate;
                again = true;
            }
        }
    }
    NtfsPut16(m_buffer + NTFS_REC_NEXT_INSTANCE, static_cast<uint16_t>(seen ? highest + 1 : 0));
    m_dirty = 1;
    return static_cast<uint16_t>(candidate);
}

// A new attribute lands behind existing equal ones, because the walk stops at the first one that
// is strictly greater.
uint8_t* CMftRecord::SortedPosition(const uint8_t* h) {
    for (uint8_t* a = NextAttribute(nullptr); a; a = NextAttribute(a))
        if (CompareAttributes(a, h, m_volume->GetUpcase()) > 0) return a;
    return EndMarker();
}

// header must be a complete attribute that does not overlap its destination. A null position means
// the sorted place; a given one is used as it is, so the caller answers for the order. When room
// or scratch space is lacking, null comes back and the record is unchanged.
uint8_t* CMftRecord::InsertAttribute(uint8_t* position, const uint8_t* header, CMftRecord* base) {
    if (!m_buffer) return nullptr;
    const uint32_t used = GetUsedSize();
    const uint32_t length = NtfsGet32(header + NTFS_AH_LENGTH);
    uint8_t* scratch = m_volume->GetRecordScratch();
    if (!scratch || used < NTFS_REC_USA + 8 || used > GetAllocatedSize() || GetAllocatedSize() > m_volume->GetRecordSize() ||
        length < 16 || uint64_t{used} + length > GetAllocatedSize())
        return nullptr;
    if (!position) position = SortedPosition(header);
    const uint64_t at = static_cast<uint64_t>(position - m_buffer);
    // The last place allowed is used - 8, where the end marker stands. The lower bound on used
    // tested above keeps this subtraction from wrapping.
    if (position < m_buffer || at > used - 8) return nullptr;
    const uint32_t tail = static_cast<uint32_t>(used - at);
    const bool append = position == EndMarker();
    // Old and new place of the tail can overlap, so it travels through the scratch buffer. With
    // used 400, a position at 200 and a length of 96, the 200 tail bytes end up at 296.
    if (!append) std::memcpy(scratch, position, tail);
    // The tag is drawn after the space checks, so a refused insert uses none up, and before the
    // copy, because NextInstance may walk the chain and needs it intact.
    const uint16_t instance = NextInstance();
    std::memcpy(position, header, length);
    NtfsPut16(position + NTFS_AH_INSTANCE, instance);
    if (append) NtfsPut32(position + length, NTFS_ATTR_END);
    else std::memcpy(position + length, scratch, tail);
    SetUsedSize(used + length);
    if (base && base->GetBuffer() && IsResidentIndexed(header)) RaiseLinks(base);
    m_dirty = 1;
    return position;
}

// Adds the attribute at the end without sorting. Neither its type nor its value bytes are written
// here, so the caller has to fill them in. The length is rounded up to 8: an unnamed attribute
// with a 10-byte value takes (24 + 10 + 7) & ~7 = 40 bytes.
uint8_t* CMftRecord::AppendResident(uint32_t valueSize, const uint16_t* name, uint32_t nameLength) {
    if (!m_buffer || nameLength > 255) return nullptr;
    const uint32_t used = GetUsedSize();
    const uint32_t valueOffset = NTFS_AH_RESIDENT_SIZE + (nameLength ? NtfsNameArea(nameLength) : 0);
    const uint64_t length = (uint64_t{valueOffset} + valueSize + 7) & ~uint64_t{7};
    if (used < NTFS_REC_USA + 8 || GetAllocatedSize() > m_volume->GetRecordSize() || used + length > GetAllocatedSize())
        return nullptr;
    const uint16_t instance = NextInstance();
    uint8_t* h = EndMarker();
    // Clearing starts behind the type word, which still holds the end marker. Until the caller
    // sets the type, a walk stops at this header.
    std::memset(h + 4, 0, NTFS_AH_RESIDENT_SIZE - 4);
    NtfsPut32(h + NTFS_AH_LENGTH, static_cast<uint32_t>(length));
    h[NTFS_AH_NAME_LENGTH] = static_cast<uint8_t>(nameLength);
    NtfsPut16(h + NTFS_AH_NAME_OFFSET, nameLength ? NTFS_AH_RESIDENT_SIZE : 0);
    NtfsPut16(h + NTFS_AH_INSTANCE, instance);
    NtfsPut32(h + NTFS_AH_VALUE_LENGTH, valueSize);
    NtfsPut16(h + NTFS_AH_VALUE_OFFSET, static_cast<uint16_t>(valueOffset));
    if (nameLength) std::memcpy(h + NTFS_AH_RESIDENT_SIZE, name, 2 * nameLength);
    NtfsPut32(h + length, NTFS_ATTR_END);
    SetUsedSize(static_cast<uint32_t>(used + length));
    m_dirty = 1;
    return h;
}

// base is the record whose link count is lowered for a resident indexed attribute; null leaves the
// count alone. Afterwards header addresses the former next attribute or the end marker, so
// pointers to later attributes are stale.
bool CMftRecord::RemoveAttribute(uint8_t* header, CMftRecord* base) {
    if (!InsideUsed(header)) return false;
    const uint32_t used = GetUsedSize();
    const uint32_t length = NtfsGet32(header + NTFS_AH_LENGTH);
    const uint64_t end = static_cast<uint64_t>(header - m_buffer) + length;
    // The count is adjusted first, while the header can still be read.
    if (base && base->GetBuffer() && IsResidentIndexed(header)) LowerLinks(base);
    // For the last attribute it is enough to put the end marker over its header. With used 256, a
    // 40-byte attribute at 208 ends at 248, where the marker stands; 208 becomes the marker and
    // used drops to 216.
    if (end + 4 > used || NtfsGet32(m_buffer + end) == NTFS_ATTR_END) NtfsPut32(header, NTFS_ATTR_END);
    else std::memmove(header, header + length, used - end);
    SetUsedSize(used - length);
    m_dirty = 1;
    return true;
}

// The attribute keeps its tag, since attribute list entries find it by that. Its place and the
// link count stay too, so the new header should belong at the same point of the sort order.
bool CMftRecord::ReplaceAttribute(uint8_t* oldHeader, const uint8_t* newHeader) {
    if (!InsideUsed(oldHeader)) return false;
    const uint32_t used = GetUsedSize();
    const uint32_t oldLength = NtfsGet32(oldHeader + NTFS_AH_LENGTH);
    const uint32_t newLength = NtfsGet32(newHeader + NTFS_AH_LENGTH);
    if (newLength < 16) return false;
    if (newLength > oldLength && uint64_t{used} + (newLength - oldLength) > GetAllocatedSize()) return false;
    const uint16_t instance = NtfsGet16(oldHeader + NTFS_AH_INSTANCE);
    const uint64_t end = static_cast<uint64_t>(oldHeader - m_buffer) + oldLength;
    // The tail moves first, or a longer header would overwrite it. With used 400 and 64 bytes at
    // 200 replaced by 96, the 136 bytes at 264 go to 296 and used becomes 432.
    std::memmove(oldHeader + newLength, oldHeader + oldLength, used - end);
    std::memmove(oldHeader, newHeader, newLength);
    NtfsPut16(oldHeader + NTFS_AH_INSTANCE, instance);
    SetUsedSize(used - oldLength + newLength);
    m_dirty = 1;
    return true;
}

// Adds the free space to what an existing attribute already occupies and takes off header, name
// and 8 bytes held back. For an unnamed attribute not yet present, with 1024 bytes allocated and
// 600 used, that is 424 - 24 - 8 = 392.
uint32_t CMftRecord::GetResidentRoom(uint32_t type, const uint16_t* name, uint32_t nameLength) {
    if (!m_buffer) return 0;
    const uint32_t allocated = GetAllocatedSize();
    const uint32_t used = GetUsedSize();
    const int64_t free = used < allocated ? int64_t{allocated} - used : 0;
    int64_t r;
    if (const uint8_t* h = FindAttribute(nullptr, type, name, nameLength, nullptr))
        r = int64_t{NtfsGet32(h + NTFS_AH_LENGTH)} - NTFS_AH_RESIDENT_SIZE - NtfsNameArea(h[NTFS_AH_NAME_LENGTH]) + free;
    else
        r = free < NTFS_AH_RESIDENT_SIZE ? 0 : free - NTFS_AH_RESIDENT_SIZE;
    return r >= 8 && r < allocated ? static_cast<uint32_t>(r - 8) : 0;
}

// Keeps a descending table by insertion; on equal lengths the earlier attribute stays in front.
// Lengths 40, 96, 72, 96 lead to 96, 96, 72. Type 0x10, $STANDARD_INFORMATION, is passed over
// because it belongs in the base record. Places without an attribute remain null.
void CMftRecord::FindLargestAttributes(uint8_t* out[3]) {
    out[0] = out[1] = out[2] = nullptr;
    for (uint8_t* h = NextAttribute(nullptr); h; h = NextAttribute(h)) {
        if (NtfsGet32(h + NTFS_AH_TYPE) == 0x10) continue;
        const uint32_t length = NtfsGet32(h + NTFS_AH_LENGTH);
        for (int i = 0; i < 3; ++i) {
            if (out[i] && NtfsGet32(out[i] + NTFS_AH_LENGTH) >= length) continue;
            for (int j = 2; j > i; --j) out[j] = out[j - 1];
            out[i] = h;
            break;
        }
    }
}

// On success header addresses the former neighbour, and the attribute that stood there begins one
// neighbour's length further on. The end marker is refused on either side, so it stays last.
bool CMftRecord::SwapWithNext(uint8_t* header) {
    uint8_t* scratch = m_volume->GetRecordScratch();
    if (!scratch || !InsideUsed(header) || NtfsGet32(header) == NTFS_ATTR_END) return false;
    const uint32_t length = NtfsGet32(header + NTFS_AH_LENGTH);
    if (length > m_volume->GetRecordSize()) return false;
    uint8_t* next = header + length;
    if (!InsideUsed(next) || NtfsGet32(next) == NTFS_ATTR_END) return false;
    const uint32_t nextLength = NtfsGet32(next + NTFS_AH_LENGTH);
    std::memcpy(scratch, header, length);
    std::memmove(header, next, nextLength);
    std::memcpy(header + nextLength, scratch, length);
    m_dirty = 1;
    return true;
}

// Treats the bytes between used and allocated size, with zeros or through the callback. A record
// without slack counts as success with changed false.
bool CMftRecord::WipeSlack(MftSlackCallback callback, void* context, bool* changed) {
    if (changed) *changed = false;
    if (!m_buffer) return false;
    const uint32_t allocated = GetAllocatedSize();
    const uint32_t used = GetUsedSize();
    if (allocated > m_volume->GetRecordSize()) return false;
    if (used >= allocated) return true;
    uint8_t* slack = m_buffer + used;
    const uint32_t length = allocated - used;
    bool differs = false;
    if (callback) {
        uint8_t* scratch = m_volume->GetRecordScratch();
        if (!scratch) return false;
        // The callback works in place, so a copy taken beforehand is what shows whether the record
        // has to be written.
        std::memcpy(scratch, slack, length);
        callback(slack, length, context);
        differs = std::memcmp(scratch, slack, length) != 0;
    } else {
        // Slack that is already zero leaves m_dirty alone and saves a write.
        for (uint32_t i = 0; i < length && !differs; ++i) differs = slack[i] != 0;
        if (differs) std::memset(slack, 0, length);
    }
    if (differs) {
        if (changed) *changed = true;
        m_dirty = 1;
    }
    return true;
}

} // namespace VORN

// The checker's rebuild of attribute-list entries from the attribute headers
// the file's records still hold: a damaged list loses only the attributes
// whose headers are gone, not those it merely describes wrongly.
#include <algorithm>
#include <cstring>
#include "api/trace.h"
#include "fslib/fsutil.h"
#include "fslib/ntfsattrlist.h"
#include "fslib/ntfsfile.h"
#include "fslib/upcase.h"

namespace VORN {

namespace {

// Collects the attribute headers of one type and name from the base record and its loaded
// subrecords, and turns them into list entries that replace the old ones for that attribute.
// CFileRecord::RebuildAttrList drives this for each header it finds, and CAttrList::RebuildEntries
// does the work on the list value in memory. An attribute whose pieces do not add up, or a new
// list that does not fit the room the old one has, leaves the list as it was. The result reaches
// the disk through WriteBack, and only with fix.
constexpr uint32_t kNameOffset = 26;

// Pairs a header with the record that holds it, because a list entry needs the record's number and
// sequence and the header has neither. Both pointers are borrowed from the loaded records.
struct Piece {
    const uint8_t* header;
    const CMftRecord* record;
};

uint16_t SequenceOf(const CMftRecord* r) { return NtfsGet16(r->GetBuffer() + NTFS_REC_SEQUENCE); }

// The name is checked to lie inside the header before it is read. Units are compared exactly, so
// names that differ in case are different attributes; with zero units the loop is skipped and an
// unnamed header matches.
bool HeaderIs(const uint8_t* h, uint32_t type, const uint16_t* name, uint32_t units) {
    if (NtfsGet32(h) != type || h[NTFS_AH_NAME_LENGTH] != units || !NtfsNameInside(h)) return false;
    const uint8_t* n = h + NtfsGet16(h + NTFS_AH_NAME_OFFSET);
    for (uint32_t i = 0; i < units; ++i)
        if (NtfsGet16(n + 2 * i) != name[i]) return false;
    return true;
}

// The counterpart of HeaderIs for list entries, with the same exact comparison of names.
bool EntryIs(const uint8_t* e, uint32_t type, const uint16_t* name, uint32_t units) {
    if (NtfsGet32(e) != type || e[NTFS_AL_NAME_LENGTH] != units) return false;
    for (uint32_t i = 0; i < units; ++i)
        if (NtfsGet16(e + e[NTFS_AL_NAME_OFFSET] + 2 * i) != name[i]) return false;
    return true;
}

// Entries that say the same: every field and the name (padding aside).
bool SameEntry(const uint8_t* a, const uint8_t* b) {
    // The byte that gives the name's offset is left out of the comparison, since the same name may
    // start elsewhere in an old entry. The names are then compared at their own offsets. Equal
    // lengths also keep both lists in step when the caller moves on by one entry length.
    return NtfsGet16(a + NTFS_AL_LENGTH) == NtfsGet16(b + NTFS_AL_LENGTH) &&
           std::memcmp(a, b, NTFS_AL_NAME_OFFSET) == 0 && std::memcmp(a + 8, b + 8, kNameOffset - 8) == 0 &&
           std::memcmp(a + a[NTFS_AL_NAME_OFFSET], b + b[NTFS_AL_NAME_OFFSET], 2u * a[NTFS_AL_NAME_LENGTH]) == 0;
}

// Resident headers of one name and type are separate attributes only for
// $FILE_NAME; segments must chain from VCN 0 to the allocated size.
bool MakesWholeAttribute(Piece* pieces, uint32_t count, uint32_t type, CFileSystemNtfs* volume) {
    // The first piece decides the form, so count must be at least 1. A mix of resident and
    // nonresident pieces is refused.
    const bool resident = pieces[0].header[NTFS_AH_NONRESIDENT] == 0;
    for (uint32_t i = 1; i < count; ++i)
        if ((pieces[i].header[NTFS_AH_NONRESIDENT] == 0) != resident) return false;
    if (resident) {
        // The order the list keeps entries of equal key in.
        std::sort(pieces, pieces + count, [](const Piece& a, const Piece& b) {
            const uint32_t sa = SequenceOf(a.record), sb = SequenceOf(b.record);
            // The sequence number is the top 16 bits of a file reference, so it outranks the
            // record number: record 40 with sequence 2 sorts before record 30 with sequence 3.
            if (sa != sb) return sa < sb;
            if (a.record->GetNumber() != b.record->GetNumber()) return a.record->GetNumber() < b.record->GetNumber();
            return NtfsGet16(a.header + NTFS_AH_INSTANCE) < NtfsGet16(b.header + NTFS_AH_INSTANCE);
        });
        return count == 1 || type == 0x30;
    }
    std::sort(pieces, pieces + count, [](const Piece& a, const Piece& b) {
        return NtfsGet64(a.header + NTFS_AH_LOWEST_VCN) < NtfsGet64(b.header + NTFS_AH_LOWEST_VCN);
    });
    uint64_t next = 0;
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t* h = pieces[i].header;
        const uint64_t lowest = NtfsGet64(h + NTFS_AH_LOWEST_VCN), highest = NtfsGet64(h + NTFS_AH_HIGHEST_VCN);
        // Gaps, overlaps and doubled segments all fail on lowest != next. An attribute without
        // clusters has a highest VCN of all ones and fails on the upper limit.
        if (lowest != next || highest < lowest || highest > 0xFFFFFFFEull) return false;
        next = highest + 1;
    }
    // The allocated size is kept in the segment that starts at VCN 0, which is first after the
    // sort. Segments 0 to 9 and 10 to 24 give next = 25, which matches 102400 bytes in clusters of
    // 4096.
    const uint64_t allocated = NtfsGet64(pieces[0].header + NTFS_AH_ALLOCATED_SIZE);
    return next == (allocated + volume->GetClusterMask()) >> volume->GetClusterShift();
}

} // namespace

// Tells whether a list value of this length fits into what the $ATTRIBUTE_LIST attribute already
// has: its allocated clusters, or free space in the base record if it is resident.
bool CAttrList::CanHold(uint64_t length) {
    CFileRecord* owner = m_attr.GetFileRecord();
    CMftRecord* base = owner->GetBase();
    const uint8_t* h = base->FindAttribute(nullptr, 0x20, nullptr, 0, nullptr);
    if (!h) return false;
    if (h[NTFS_AH_NONRESIDENT]) return length <= NtfsGet64(h + NTFS_AH_ALLOCATED_SIZE);
    // Attribute lengths are multiples of 8: a value offset of 24 and 100 bytes of list make 128.
    // Against an old length of 96, the record then needs 32 free bytes.
    const uint64_t header = (uint64_t{NtfsGet16(h + NTFS_AH_VALUE_OFFSET)} + length + 7) & ~7ull;
    const uint64_t old = NtfsGet32(h + NTFS_AH_LENGTH);
    // The first test also keeps the unsigned difference from wrapping when the attribute shrinks.
    return header <= old || uint64_t{base->GetUsedSize()} + (header - old) <= base->GetAllocatedSize();
}

// *done becomes true only when the list value was replaced. Finding no header, an incomplete
// attribute, equal entries or a lack of room all return OK with *done false, so the caller can go
// on with the next attribute.
api::status_t CAttrList::RebuildEntries(uint32_t type, const uint16_t* name, uint32_t units, bool* done) {
    *done = false;
    api::ILog* log = m_attr.GetLog();
    CFileRecord* owner = m_attr.GetFileRecord();
    if (!owner) return API_ERR(log, api::ERR_INVALIDARG);
    // The list itself is never an entry of its own.
    if (type == 0x20 || units > 255) return api::OK;
    CMftRecord* base = owner->GetBase();
    const uint32_t records = owner->GetLoadedSubrecordCount() + 1;
    // Index 0 stands for the base record, and i > 0 for loaded subrecord i - 1.
    auto recordAt = [&](uint32_t i) -> CMftRecord* { return i ? owner->GetLoadedSubrecord(i - 1) : base; };

    uint32_t count = 0;
    for (uint32_t i = 0; i < records; ++i)
        for (const uint8_t* h = recordAt(i)->NextAttribute(nullptr); h; h = recordAt(i)->NextAttribute(h))
            if (HeaderIs(h, type, name, units)) ++count;
    if (!count) return api::OK;
    auto* pieces = static_cast<Piece*>(m_memMgr->Alloc(sizeof(Piece) * count, 0));
    if (!pieces) return API_ERR(log, api::ERR_NOMEMORY);
    uint32_t n = 0;
    for (uint32_t i = 0; i < records; ++i)
        for (const uint8_t* h = recordAt(i)->NextAttribute(nullptr); h && n < count; h = recordAt(i)->NextAttribute(h))
            if (HeaderIs(h, type, name, units)) pieces[n++] = {h, recordAt(i)};
    // Entries are padded to 8 bytes: an unnamed one takes 32, one with a name of 4 units takes 40.
    // All pieces share the name, so they share the length too.
    const uint32_t entryLength = (kNameOffset + 2 * units + 7) & ~7u;
    const uint64_t built = uint64_t{entryLength} * count;
    uint8_t* entries = nullptr;
    if (MakesWholeAttribute(pieces, count, type, owner->GetVolume())) {
        // Zeroed memory supplies the padding and the two bytes between record number and sequence,
        // which the loop below does not write.
        entries = static_cast<uint8_t*>(m_memMgr->Alloc(built, api::MEM_ZERO));
        if (!entries) {
            m_memMgr->Free(pieces);
            return API_ERR(log, api::ERR_NOMEMORY);
        }
        for (uint32_t i = 0; i < count; ++i) {
            const uint8_t* h = pieces[i].header;
            uint8_t* e = entries + uint64_t{entryLength} * i;
            NtfsPut32(e + NTFS_AL_TYPE, type);
            NtfsPut16(e + NTFS_AL_LENGTH, static_cast<uint16_t>(entryLength));
            e[NTFS_AL_NAME_LENGTH] = static_cast<uint8_t>(units);
            e[NTFS_AL_NAME_OFFSET] = kNameOffset;
            NtfsPut64(e + NTFS_AL_LOWEST_VCN, h[NTFS_AH_NONRESIDENT] ? NtfsGet64(h + NTFS_AH_LOWEST_VCN) : 0);
            NtfsPut32(e + NTFS_AL_RECORD, pieces[i].record->GetNumber());
            NtfsPut16(e + NTFS_AL_RECORD + 6, SequenceOf(pieces[i].record));
            NtfsPut16(e + NTFS_AL_INSTANCE, NtfsGet16(h + NTFS_AH_INSTANCE));
            for (uint32_t k = 0; k < units; ++k) NtfsPut16(e + kNameOffset + 2 * k, name[k]);
        }
    }
    m_memMgr->Free(pieces);
    if (!entries) return api::OK;

    // The old entries of the attribute (the list is sorted: they stand
    // together), or the place where the key sorts.
    const uint16_t* upcase = owner->GetVolume()->GetUpcase();
    // from and to enclose the bytes to be replaced. They span the old entries if there are any;
    // otherwise both stand at the first entry that sorts after the key, which makes it a pure
    // insertion.
    uint64_t from = m_length, to = m_length;
    bool placed = false;
    for (const uint8_t* e = Next(nullptr); e; e = Next(e)) {
        const uint64_t at = static_cast<uint64_t>(e - m_value);
        if (EntryIs(e, type, name, units)) {
            if (!placed) from = at;
            placed = true;
            to = at + NtfsGet16(e + NTFS_AL_LENGTH);
            continue;
        }
        if (placed) break;
        const uint32_t t = NtfsGet32(e);
        int32_t order = t < type ? -1 : t > type ? 1 : 0;
        if (order == 0) {
            uint16_t other[255];
            const uint32_t o = e[NTFS_AL_NAME_LENGTH];
            // Type decides first, then the name without regard to case. The second comparison,
            // without the upcase table, orders names that differ in case alone.
            for (uint32_t k = 0; k < o; ++k) other[k] = NtfsGet16(e + e[NTFS_AL_NAME_OFFSET] + 2 * k);
            order = CompareNamesUpcase(other, o, name, units, upcase);
            if (order == 0) order = CompareNamesUpcase(other, o, name, units, nullptr);
        }
        if (order > 0) {
            from = to = at;
            break;
        }
    }
    if (!placed && from == m_length) {
        // After the last entry that could be walked.
        from = 0;
        for (const uint8_t* e = Next(nullptr); e; e = Next(e)) from = static_cast<uint64_t>(e - m_value) + NtfsGet16(e + NTFS_AL_LENGTH);
        to = from;
    }

    // An identical run is left alone, so a list that was right does not become dirty.
    bool same = to - from == built;
    for (uint64_t at = 0; same && at < built; at += entryLength) same = SameEntry(m_value + from + at, entries + at);
    // With 200 bytes of list, an old run of 64 and 96 bytes built, the new value has 232 bytes.
    const uint64_t length = m_length - (to - from) + built;
    uint8_t* value = nullptr;
    if (!same && CanHold(length)) {
        value = static_cast<uint8_t*>(m_memMgr->Alloc(length ? length : 1, api::MEM_ZERO));
        if (!value) {
            m_memMgr->Free(entries);
            return API_ERR(log, api::ERR_NOMEMORY);
        }
        if (from) std::memcpy(value, m_value, from);
        std::memcpy(value + from, entries, built);
        if (m_length > to) std::memcpy(value + from + built, m_value + to, m_length - to);
        // The old value is freed after its head and tail were copied. Pointers into it, such as
        // those returned by Next, are stale from here on.
        m_memMgr->Free(m_value);
        m_value = value;
        m_length = length;
        m_attr.MarkDirty();
        *done = true;
    }
    m_memMgr->Free(entries);
    return api::OK;
}

// *rebuilt tells that the list can be used, not that an entry was replaced: it depends on the
// final check of $STANDARD_INFORMATION and, with fix, on WriteBack. *changed takes up what
// CheckSubrecords reports and is otherwise left as the caller set it.
api::status_t CFileRecord::RebuildAttrList(api::IMessage* sink, bool fix, bool* rebuilt, bool* changed) {
    *rebuilt = false;
    bool step = false;
    if (api::status_t st = CheckSubrecords(sink, fix, &step)) return st;
    *changed |= step;
    for (uint32_t i = 0; i <= m_subrecordCount; ++i) {
        CMftRecord* r = i ? m_subrecords[i - 1] : &m_base;
        // An attribute in several pieces comes up once per piece. The first call handles all its
        // pieces together, and later calls find equal entries and change nothing.
        for (const uint8_t* h = r->NextAttribute(nullptr); h; h = r->NextAttribute(h)) {
            if (!NtfsNameInside(h)) continue;
            uint16_t name[255];
            uint32_t units = 0;
            NtfsHeaderName(h, &units, name);
            bool done = false;
            if (api::status_t st = m_list->RebuildEntries(NtfsGet32(h), name, units, &done)) return st;
        }
    }
    const uint8_t* si = m_list->Find(nullptr, 0x10, nullptr, 0, nullptr, nullptr);
    // The $STANDARD_INFORMATION entry must name this base record with its current sequence; a list
    // that fails this is not reported as rebuilt.
    if (!si || NtfsGet32(si + NTFS_AL_RECORD) != GetNumber() || NtfsGet16(si + NTFS_AL_RECORD + 4) != 0 ||
        NtfsGet16(si + NTFS_AL_RECORD + 6) != NtfsGet16(m_base.GetBuffer() + NTFS_REC_SEQUENCE))
        return api::OK;
    // A failed write is not passed on as an error; the caller sees it from *rebuilt being false.
    if (fix && m_list->WriteBack() != api::OK) return api::OK;
    char hex[17];
    sink->Print(1, "Rebuilding attribute list for file 0x%s.", U64ToHex(GetNumber(), hex));
    *rebuilt = true;
    return api::OK;
}

} // namespace VORN

// The checker's tests of an attribute list: the layout of its entries, their
// order, and every entry against the header it names, with the clusters of
// each segment chain marked in the checker's map. The list is hostile input:
// every entry is bounded before it is read and every walk ends.
#include <algorithm>
#include <cstring>
#include "api/trace.h"
#include "fslib/fsutil.h"
#include "fslib/ntfsattrlist.h"
#include "fslib/ntfscheck.h"
#include "fslib/ntfsfile.h"
#include "fslib/ntfsruns.h"
#include "fslib/upcase.h"

namespace VORN {

namespace {

// The smallest entry whose fields can all be read (the rest of the library
// stops its walks at a shorter one).
constexpr uint32_t kMinEntry = NTFS_AL_MIN_ENTRY;

// Copies the entry's name into the caller's array, which needs room for 255 units because the
// length is a single byte. No bounds are tested here, so the entry must already have passed the
// name check in CheckLayout.
uint32_t EntryName(const uint8_t* e, uint16_t* name) {
    const uint32_t units = e[NTFS_AL_NAME_LENGTH];
    for (uint32_t i = 0; i < units; ++i) name[i] = NtfsGet16(e + e[NTFS_AL_NAME_OFFSET] + 2 * i);
    return units;
}

// Two entries belong to one attribute when type, name length and name bytes agree exactly, case
// included. The lowest VCN is left out on purpose of the comparison, so the segments of one
// attribute compare as equal.
bool SameName(const uint8_t* a, const uint8_t* b) {
    return NtfsGet32(a) == NtfsGet32(b) && a[NTFS_AL_NAME_LENGTH] == b[NTFS_AL_NAME_LENGTH] &&
           std::memcmp(a + a[NTFS_AL_NAME_OFFSET], b + b[NTFS_AL_NAME_OFFSET], 2u * a[NTFS_AL_NAME_LENGTH]) == 0;
}

// Gives the list order: type, then name, then lowest VCN. Names are compared through the upcase
// table first and without it only when that ties, so names differing just in case still get a
// fixed order. Zero means the keys are equal and CompareTies has to decide.
int32_t CompareKeys(const uint8_t* p, const uint8_t* q, const uint16_t* upcase) {
    const uint32_t tp = NtfsGet32(p), tq = NtfsGet32(q);
    if (tp != tq) return tp < tq ? -1 : 1;
    uint16_t np[255], nq[255];
    const uint32_t lp = EntryName(p, np), lq = EntryName(q, nq);
    int32_t order = CompareNamesUpcase(np, lp, nq, lq, upcase);
    if (order == 0) order = CompareNamesUpcase(np, lp, nq, lq, nullptr);
    if (order != 0) return order;
    const uint64_t vp = NtfsGet64(p + NTFS_AL_LOWEST_VCN), vq = NtfsGet64(q + NTFS_AL_LOWEST_VCN);
    return vp < vq ? -1 : vp > vq ? 1 : 0;
}

// Sequence, record number (low part), instance.
int32_t CompareTies(const uint8_t* p, const uint8_t* q) {
    // Each pair is a field's offset and its width in bytes, listed in order of weight: sequence 3
    // sorts before sequence 5 whatever the record numbers are. The high part of the record number
    // is not compared, so entries differing only there count as equal.
    const uint32_t fields[][2] = {{NTFS_AL_RECORD + 6, 2}, {NTFS_AL_RECORD, 4}, {NTFS_AL_INSTANCE, 2}};
    for (const auto& f : fields) {
        const uint32_t a = f[1] == 2 ? NtfsGet16(p + f[0]) : NtfsGet32(p + f[0]);
        const uint32_t b = f[1] == 2 ? NtfsGet16(q + f[0]) : NtfsGet32(q + f[0]);
        if (a != b) return a < b ? -1 : 1;
    }
    return 0;
}

bool IsDataType(uint32_t type) { return type == 0x80 || type == 0xE0 || type >= 0x100; }

// Recognises the $Bad stream of record 8, whose allocated size spans the volume without being real
// use. CheckEntries keeps that size out of its byte totals.
bool IsBadStream(uint32_t record, const uint8_t* e) {
    static const uint16_t kBad[] = {'$', 'B', 'a', 'd'};
    if (record != 8 || NtfsGet32(e) != 0x80 || e[NTFS_AL_NAME_LENGTH] != 4) return false;
    for (uint32_t i = 0; i < 4; ++i)
        if (NtfsGet16(e + e[NTFS_AL_NAME_OFFSET] + 2 * i) != kBad[i]) return false;
    return true;
}

// The entry names the base record: same number, high part 0, same sequence.
bool NamesBase(const uint8_t* e, CMftRecord* base) {
    return NtfsGet32(e + NTFS_AL_RECORD) == base->GetNumber() && NtfsGet16(e + NTFS_AL_RECORD + 4) == 0 &&
           NtfsGet16(e + NTFS_AL_RECORD + 6) == NtfsGet16(base->GetBuffer() + NTFS_REC_SEQUENCE);
}

} // namespace

// Closes the gap by pulling the tail down; the caller guarantees that offset + length does not
// exceed m_length. With m_length 96, cutting 32 bytes at 32 moves the last 32 bytes from 64 to 32
// and leaves 64. Pointers at or past the cut then see different entries, so callers read what they
// need from an entry first.
void CAttrList::CutRange(uint64_t offset, uint64_t length) {
    std::memmove(m_value + offset, m_value + offset + length, m_length - offset - length);
    m_length -= length;
    m_attr.MarkDirty();
}

// Makes the list walkable: entries whose names stick out are cut, a broken tail is dropped, and
// the rest is sorted. Without fix the repairs exist only in memory. A failed write is reported
// through unusable while the status stays OK, so the caller must look at both.
api::status_t CAttrList::CheckLayout(api::IMessage* sink, bool fix, bool* unusable, bool* changed) {
    *unusable = false;
    *changed = false;
    CFileRecord* owner = m_attr.GetFileRecord();
    if (!owner || (!m_value && m_length)) return API_ERR(m_attr.GetLog(), api::ERR_INVALIDARG);
    char hex[17];
    const uint32_t number = owner->GetNumber();
    uint64_t good = 0;
    // Seven bytes reach past the length field, so it can be read here; the later fields are read
    // only once the whole entry is known to fit.
    while (m_length >= good + 7) {
        const uint8_t* e = m_value + good;
        const uint32_t length = NtfsGet16(e + NTFS_AL_LENGTH);
        if (length < kMinEntry || good + length > m_length) break;
        const uint32_t units = e[NTFS_AL_NAME_LENGTH], offset = e[NTFS_AL_NAME_OFFSET];
        // A name may not start inside the 26 fixed bytes nor run past the entry. Four units at
        // offset 26 need 26 + 8 = 34 bytes, so a length of 32 fails. An entry without a name may
        // carry any offset.
        if (units && (offset < 26 || offset + 2 * units > length)) {
            sink->Print(1,
                        "Deleting corrupt attribute list entry with type code 0x%x in file 0x%s. (Name is out of entry).",
                        NtfsGet32(e), U64ToHex(number, hex));
            *changed = true;
            CutRange(good, length);
            // Starting over is harmless, since the entries already accepted pass again, and it
            // ends because each cut shortens the list.
            good = 0;
            continue;
        }
        good += length;
    }
    // The walk stopped early, and the next entry can be found only through the length of the one
    // before, so nothing after this point can be reached. With good entries up to 64 and a zero
    // length there, a list of 100 bytes is cut to 64.
    if (good != m_length) {
        *changed = true;
        sink->Print(1, "Truncating corrupt attribute list for file 0x%s.", U64ToHex(number, hex));
        m_length = good;
        m_attr.MarkDirty();
    }
    // Sorting comes after the layout walk because it steps by entry lengths and reads names
    // without checking them.
    if (SortEntries(sink)) *changed = true;
    if (*changed && fix && WriteBack() != api::OK) {
        *unusable = true;
        return api::OK;
    }
    // After a successful WriteBack the mark is already clear; this matters when fix is false,
    // where it keeps the in-memory repairs from being taken for pending writes.
    m_attr.ClearDirty();
    return api::OK;
}

// Sorts in place by comparing neighbours p and q, going back to the start after each swap or
// removal. Returns true only for a reordering by key or a removed pair; reordering among equal
// keys does not count as a change.
bool CAttrList::SortEntries(api::IMessage* sink) {
    CFileRecord* owner = m_attr.GetFileRecord();
    if (!owner || !m_value) return false;
    const uint16_t* upcase = owner->GetVolume()->GetUpcase();
    char hex[17];
    bool any = false, announced = false;
    // Each swap removes one inversion and each removal one entry; the bound
    // only guards against a walk that would not end.
    const uint64_t n = m_length / kMinEntry + 1;
    uint64_t budget = n * n * n + 64;
    uint64_t p = 0;
    bool tieSwapped = false;
    while (budget--) {
        // The entries are whole (the layout walk made them so); stop at
        // anything else.
        if (p + kMinEntry > m_length) break;
        const uint32_t lp = NtfsGet16(m_value + p + NTFS_AL_LENGTH);
        if (lp < kMinEntry || p + lp > m_length) break;
        const uint64_t q = p + lp;
        // No further entry fits after p, so this pass is over.
        if (q + kMinEntry > m_length) {
            // A tie swap moves one entry on and may pass over two equal
            // entries: walk again until a pass swaps nothing.
            if (!tieSwapped) break;
            tieSwapped = false;
            p = 0;
            continue;
        }
        const uint32_t lq = NtfsGet16(m_value + q + NTFS_AL_LENGTH);
        if (lq < kMinEntry || q + lq > m_length) break;
        uint8_t* ep = m_value + p;
        uint8_t* eq = m_value + q;
        const int32_t order = CompareKeys(ep, eq, upcase);
        if (order < 0) {
            p = q;
            continue;
        }
        if (order > 0) {
            if (!announced) sink->Print(1, "Sorting attribute list for file 0x%s.", U64ToHex(owner->GetNumber(), hex));
            announced = true;
            // Neighbours can differ in length, so their bytes are rotated instead of swapped. With
            // lengths 32 and 40 at offset 0, the second entry lands at 0 to 39 and the first at 40
            // to 71.
            std::rotate(ep, eq, eq + lq);
            m_attr.MarkDirty();
            any = true;
            // The entry moved forward may also belong before earlier ones, so the comparison
            // starts again from the front.
            p = 0;
            continue;
        }
        const int32_t tie = CompareTies(ep, eq);
        if (tie < 0) {
            p = q;
            continue;
        }
        if (tie > 0) {
            // The same attribute either way: not a change to write.
            const bool wasDirty = m_attr.IsDirty();
            std::rotate(ep, eq, eq + lq);
            if (!wasDirty) m_attr.ClearDirty();
            tieSwapped = true;
            // After the rotation the entry that was at p starts lq bytes further on; following it
            // compares it with its next neighbour.
            p += lq;
            continue;
        }
        sink->Print(1, "Removing duplicated attribute list entries. File 0x%s.", U64ToHex(owner->GetNumber(), hex));
        // The later entry is cut first, because cutting p first would shift q. Both entries of the
        // pair leave the list.
        CutRange(q, lq);
        CutRange(p, lp);
        any = true;
        p = 0;
    }
    return any;
}

// Stores m_value in the 0x20 attribute of the base record, then binds m_attr to the resulting
// header again. A resident list gets a rebuilt header, a nonresident one is written through its
// clusters. Any failure is returned, and the dirty mark is cleared only at the very end.
api::status_t CAttrList::WriteBack() {
    api::ILog* log = m_attr.GetLog();
    CFileRecord* owner = m_attr.GetFileRecord();
    if (!owner || !m_attr.GetHeader()) return API_ERR(log, api::ERR_INVALIDARG);
    CMftRecord* base = owner->GetBase();
    uint8_t* h = base->FindAttribute(nullptr, 0x20, nullptr, 0, nullptr);
    if (!h) return API_ERR(log, api::ERR_INCONSISTENT);
    if (!h[NTFS_AH_NONRESIDENT]) {
        // A new header of the new length takes the old one's place.
        const uint32_t valueOffset = NtfsGet16(h + NTFS_AH_VALUE_OFFSET);
        const uint32_t recordSize = owner->GetVolume()->GetRecordSize();
        // Attribute lengths are multiples of 8: a value offset of 24 and 50 bytes of list give 74,
        // rounded up to 80.
        const uint64_t length = (uint64_t{valueOffset} + m_length + 7) & ~7ull;
        // The value offset is also the number of bytes copied from the old header, so it must lie
        // within that attribute and behind the resident fields.
        if (valueOffset < NTFS_AH_RESIDENT_SIZE || valueOffset > NtfsGet32(h + NTFS_AH_LENGTH) || length > recordSize)
            return API_ERR(log, api::ERR_INCONSISTENT);
        // Zeroed memory makes the padding after the value zero as well.
        auto* header = static_cast<uint8_t*>(m_memMgr->Alloc(length, api::MEM_ZERO));
        if (!header) return API_ERR(log, api::ERR_NOMEMORY);
        std::memcpy(header, h, valueOffset);
        if (m_length) std::memcpy(header + valueOffset, m_value, m_length);
        NtfsPut32(header + NTFS_AH_LENGTH, static_cast<uint32_t>(length));
        NtfsPut32(header + NTFS_AH_VALUE_LENGTH, static_cast<uint32_t>(m_length));
        const bool replaced = base->ReplaceAttribute(h, header);
        m_memMgr->Free(header);
        if (!replaced) return API_ERR(log, api::ERR_INCONSISTENT);
    } else {
        const uint64_t zero = 0;
        uint64_t done = 0;
        if (m_length) {
            if (api::status_t st = m_attr.Write(&zero, m_value, m_length, &done, false)) return st;
            // A short write counts as a failure, so the sizes in the header are not changed to
            // cover bytes that never arrived.
            if (done != m_length) return API_ERR(log, api::ERR_WRITE);
        }
        // A rebuilt list may have grown within its clusters: all of it is valid.
        NtfsPut64(h + NTFS_AH_DATA_SIZE, m_length);
        NtfsPut64(h + NTFS_AH_INIT_SIZE, m_length);
        base->SetDirty();
    }
    // Replacing the attribute can leave h stale, so the header is looked up anew before m_attr is
    // initialised from it.
    h = base->FindAttribute(nullptr, 0x20, nullptr, 0, nullptr);
    if (!h) return API_ERR(log, api::ERR_INCONSISTENT);
    if (api::status_t st = m_attr.Init(h, owner, CRunList::NO_LIMIT)) return st;
    if (!m_attr.IsResident())
        if (api::status_t st = m_attr.LoadAllRuns()) return st;
    m_attr.ClearDirty();
    return api::OK;
}

// Finds the entry describing this header: type, name, lowest VCN and instance select candidates,
// and the full 64-bit reference, sequence included, picks among them. Resident headers have no VCN
// and are looked up with 0. Returns null when the header's name lies outside it or no candidate
// matches.
const uint8_t* CAttrList::FindInstanceEntry(const uint8_t* header, uint64_t reference) {
    if (!NtfsNameInside(header)) return nullptr;
    uint16_t name[255];
    uint32_t units = 0;
    const uint16_t* n = NtfsHeaderName(header, &units, name);
    const uint64_t low = header[NTFS_AH_NONRESIDENT] ? static_cast<uint32_t>(NtfsGet64(header + NTFS_AH_LOWEST_VCN)) : 0;
    const uint16_t old = NtfsGet16(header + NTFS_AH_INSTANCE);
    for (const uint8_t* e = Find(nullptr, NtfsGet32(header), n, units, &low, &old); e;
         e = Find(e, NtfsGet32(header), n, units, &low, &old))
        if (NtfsGet64(e + NTFS_AL_RECORD) == reference) return e;
    return nullptr;
}

// The entry must point into m_value, for instance a result of FindInstanceEntry; its offset is
// applied to the writable buffer. Only memory changes here, so a later WriteBack has to store it.
void CAttrList::SetInstance(const uint8_t* entry, uint16_t tag) {
    NtfsPut16(m_value + (entry - m_value) + NTFS_AL_INSTANCE, tag);
    m_attr.MarkDirty();
}

// Resolves an entry to the base record or to a subrecord found by FindLoadedSubrecord. A sequence
// mismatch gives null, since NTFS changes the sequence when a record is reused and the entry would
// then name an earlier occupant. A nonzero high part of the number also gives null.
CMftRecord* CAttrList::RecordOfEntry(const uint8_t* e) {
    CFileRecord* owner = m_attr.GetFileRecord();
    CMftRecord* base = owner->GetBase();
    if (NamesBase(e, base)) return base;
    if (NtfsGet16(e + NTFS_AL_RECORD + 4) != 0) return nullptr;
    CMftRecord* sub = owner->FindLoadedSubrecord(NtfsGet32(e + NTFS_AL_RECORD));
    if (!sub || NtfsGet16(sub->GetBuffer() + NTFS_REC_SEQUENCE) != NtfsGet16(e + NTFS_AL_RECORD + 6)) return nullptr;
    return sub;
}

// Looks up the header by type, name and instance in the record the entry names. The lowest VCN is
// not compared, so callers check it themselves. The record is set even when the result is null
// because no header matched.
uint8_t* CAttrList::HeaderOfEntry(const uint8_t* e, CMftRecord** record) {
    *record = RecordOfEntry(e);
    if (!*record) return nullptr;
    uint16_t name[255];
    const uint32_t units = EntryName(e, name);
    const uint16_t instance = NtfsGet16(e + NTFS_AL_INSTANCE);
    uint8_t* h = (*record)->FindAttribute(nullptr, NtfsGet32(e), name, units, &instance);
    // A list does not describe itself, so an entry leading to a 0x20 header is treated as having
    // none.
    return h && NtfsGet32(h) != 0x20 ? h : nullptr;
}

// Resolves entries to headers, follows segment chains, marks their clusters and reports
// statistics. CheckLayout must run first, as names are read here without bounds. A chain is walked
// twice: once to validate it without side effects, then once to mark it. With fix the altered list
// is written at the end.
api::status_t CAttrList::CheckEntries(api::IMessage* sink, bool fix, bool* changed) {
    *changed = false;
    CFileRecord* owner = m_attr.GetFileRecord();
    api::ILog* log = m_attr.GetLog();
    if (!owner) return API_ERR(log, api::ERR_INVALIDARG);
    CFileSystemNtfs* volume = owner->GetVolume();
    const uint32_t number = owner->GetNumber();
    const uint8_t shift = volume->GetClusterShift();
    const uint32_t total = volume->GetTotalClusters();
    char hex[17], name[256];
    bool hasData = false;
    uint64_t dataBytes = 0, otherBytes = 0;

    // Unpacks one segment's runs. Corruption only leaves ok false, while the status is kept for
    // lack of memory, so callers can tell a bad segment from a check that cannot go on.
    auto decode = [&](const uint8_t* h, CRunList* runs, bool* ok) -> api::status_t {
        *ok = false;
        const uint32_t length = NtfsGet32(h + NTFS_AH_LENGTH), pairs = NtfsGet16(h + NTFS_AH_PAIRS_OFFSET);
        const uint64_t lowest = NtfsGet64(h + NTFS_AH_LOWEST_VCN), highest = NtfsGet64(h + NTFS_AH_HIGHEST_VCN);
        // The upper limit keeps highest + 1, the start expected of the next segment, within 32
        // bits.
        if (pairs >= length || highest < lowest || highest > 0xFFFFFFFEull) return api::OK;
        bool outside = false;
        const api::status_t st =
            UnPackRuns(runs, lowest, lowest, highest, h + pairs, length - pairs, log, &total, &outside, nullptr);
        if (st == api::ERR_NOMEMORY) return API_ERR(log, st);
        *ok = st == api::OK && !outside;
        return api::OK;
    };
    // The segment entry after the one at offset when it continues the chain
    // at nextVcn (0: none), with its header.
    auto following = [&](uint64_t offset, uint64_t nextVcn, const uint8_t** header) -> uint64_t {
        const uint8_t* se = m_value + offset;
        const uint64_t f = offset + NtfsGet16(se + NTFS_AL_LENGTH);
        // Zero can stand for "none" because a following entry lies at least kMinEntry bytes into
        // the list.
        if (f + kMinEntry > m_length) return 0;
        const uint8_t* ne = m_value + f;
        const uint32_t nl = NtfsGet16(ne + NTFS_AL_LENGTH);
        // If the chain so far covers VCNs 0 to 99, nextVcn is 100 and only a whole entry of the
        // same type and name starting at 100 continues it.
        if (nl < kMinEntry || f + nl > m_length || NtfsGet64(ne + NTFS_AL_LOWEST_VCN) != nextVcn || !SameName(ne, se))
            return 0;
        CMftRecord* r = nullptr;
        const uint8_t* nh = HeaderOfEntry(ne, &r);
        if (!nh || !nh[NTFS_AH_NONRESIDENT]) return 0;
        *header = nh;
        return f;
    };

    // The attribute the walk is in: where its entries start, whether its
    // clusters were marked and whether its entries were made again. A
    // fault in an attribute nothing of which was marked yet first tries
    // the entries from the headers the records hold; what that cannot
    // mend is removed.
    uint8_t group[1024]; // type, name offset and name (at most 255 + 2 * 255 bytes)
    bool inGroup = false, groupMarked = false, groupRebuilt = false;
    uint64_t groupStart = 0;
    uint64_t at = 0;
    auto rebuild = [&](const uint8_t* e, bool* done) -> api::status_t {
        *done = false;
        // Once clusters are marked, walking the attribute again would mark them twice and make it
        // look cross-linked with itself. The limit of one rebuild keeps the main loop from
        // repeating forever.
        if (groupMarked || groupRebuilt) return api::OK;
        uint16_t entryName[255];
        const uint32_t type = NtfsGet32(e), units = EntryName(e, entryName);
        if (api::status_t st = RebuildEntries(type, entryName, units, done)) return st;
        if (!*done) return api::OK;
        groupRebuilt = true;
        *changed = true;
        sink->Print(1, "Rebuilding attribute list entries with type code 0x%x in file 0x%s.", type,
                    U64ToHex(number, hex));
        // Going back to the start makes the walk test the new entries too. The group is still the
        // same, so groupRebuilt stays set and a second fault leads to removal.
        at = groupStart;
        return api::OK;
    };

    // Every turn moves past an entry, removes one or makes an attribute's
    // entries again (once per attribute).
    while (m_value && at + kMinEntry <= m_length) {
        const uint8_t* e = m_value + at;
        const uint32_t entryLength = NtfsGet16(e + NTFS_AL_LENGTH);
        if (entryLength < kMinEntry || at + entryLength > m_length) break;
        if (!inGroup || !SameName(e, group)) {
            // The group is kept as a copy because cuts and rebuilds move or overwrite the entries
            // in m_value.
            std::memcpy(group, e, entryLength < sizeof(group) ? entryLength : sizeof(group));
            inGroup = true;
            groupStart = at;
            groupMarked = groupRebuilt = false;
        }
        CMftRecord* record = nullptr;
        const uint8_t* h = HeaderOfEntry(e, &record);
        const uint32_t type = NtfsGet32(e);
        // A sound chain is consumed whole from its first segment, so a later segment met here has
        // lost its start and is handled like an entry without a header.
        if (h && h[NTFS_AH_NONRESIDENT] && static_cast<uint32_t>(NtfsGet64(h + NTFS_AH_LOWEST_VCN)) != 0) h = nullptr;
        if (!h) {
            bool done = false;
            if (api::status_t st = rebuild(e, &done)) return st;
            if (done) continue;
            // Its segments are reached only through a first segment.
            *changed = true;
            sink->Print(1,
                        "Deleting corrupt attribute list entry with type code 0x%x in file 0x%x. No record entry "
                        "point to.",
                        type, NtfsGet32(e + NTFS_AL_RECORD));
            // The cut brings the next entry to the same offset, so at does not move.
            CutRange(at, entryLength);
            continue;
        }
        // Records below 16 are reserved for NTFS's own files, so their streams are not counted as
        // file data.
        const bool data = number >= 16 && IsDataType(type);
        // A resident value owns no clusters, so there is no chain to walk or mark.
        if (!h[NTFS_AH_NONRESIDENT]) {
            hasData |= data;
            at += entryLength;
            continue;
        }

        // The segment chain from this first segment, walked before anything
        // is marked so that a chain the headers can mend leaves no marks.
        uint64_t nextVcn = 0, end = at;
        bool bad = false;
        for (const uint8_t* s = h; s;) {
            CRunList runs(m_memMgr, CRunList::NO_LIMIT);
            bool ok = false;
            if (api::status_t st = decode(s, &runs, &ok)) return st;
            // The entry's VCN was compared when following it; this tests the VCN in the header
            // itself, which may disagree.
            if (!ok || NtfsGet64(s + NTFS_AH_LOWEST_VCN) != nextVcn) {
                bad = true;
                break;
            }
            nextVcn = NtfsGet64(s + NTFS_AH_HIGHEST_VCN) + 1;
            const uint8_t* nh = nullptr;
            const uint64_t f = following(end, nextVcn, &nh);
            s = f ? nh : nullptr;
            if (f) end = f;
        }
        const uint64_t allocated = NtfsGet64(h + NTFS_AH_ALLOCATED_SIZE);
        // Rounds up to whole clusters: with 4096-byte clusters, mask 4095 and shift 12, 10000
        // bytes give 14095 >> 12 = 3. The chain must cover exactly that many, so both a missing
        // segment and a surplus one are faults.
        const uint64_t clusters = (allocated + volume->GetClusterMask()) >> shift;
        if (bad || nextVcn != clusters) {
            bool done = false;
            if (api::status_t st = rebuild(e, &done)) return st;
            if (done) continue;
        }
        hasData |= data;
        // The first header holds the size for the whole chain, so it is added once and not per
        // segment. A rebuilt attribute has already left this turn above, so walking it again does
        // not count it twice.
        if (data) dataBytes += allocated;
        else if (!IsBadStream(number, e)) otherBytes += allocated;
        if (!bad && nextVcn == clusters) {
            // Set before the first mark, so a later fault in this attribute can no longer trigger
            // a rebuild.
            groupMarked = true;
            uint64_t marked = 0;
            bool crossLinked = false;
            // Repeats the path of the first walk up to end. The list has not changed since, so the
            // headers resolve and decode as they did then.
            for (uint64_t x = at;; x += NtfsGet16(m_value + x + NTFS_AL_LENGTH)) {
                CMftRecord* r = nullptr;
                const uint8_t* s = HeaderOfEntry(m_value + x, &r);
                CRunList runs(m_memMgr, CRunList::NO_LIMIT);
                bool ok = false;
                if (api::status_t st = decode(s, &runs, &ok)) return st;
                const uint64_t lowest = NtfsGet64(s + NTFS_AH_LOWEST_VCN), highest = NtfsGet64(s + NTFS_AH_HIGHEST_VCN);
                uint32_t count = 0;
                // Addresses of the runs and the counter travel as integers; both are locals of
                // this turn, so they are valid only during the call.
                const api::status_t mark = volume->OnBadRecord(NTFS_HOOK_MARK_RUNS, reinterpret_cast<uint64_t>(&runs),
                                                               lowest, highest, 0, reinterpret_cast<uint64_t>(&count));
                // Without memory the map cannot tell a cross-link: the check ends.
                if (mark == api::ERR_NOMEMORY) return mark;
                if (mark != api::OK) {
                    // The clusters stay with their first owner and this file
                    // keeps its data: dropping the segment loses a file's contents.
                    crossLinked = true;
                    // A first segment can be given its own copy later.
                    if (lowest == 0)
                        (void)volume->OnBadRecord(NTFS_HOOK_CROSS_LINK, record->GetNumber(),
                                                  NtfsGet16(s + NTFS_AH_INSTANCE), 0, 0, 0);
                    sink->Print(1, "Attribute 0x%x %s error \"cross-link\"", type, NtfsAttrNameText(volume, s, name));
                    sink->Print(1, "Clusters of file 0x%s are shared with another file.", U64ToHex(number, hex));
                } else {
                    marked += count;
                }
                if (x == end) break;
            }
            // No entry was cut, but the cross-link is still reported as a change, and with fix the
            // list is written again.
            if (crossLinked) *changed = true;
            // The total is compared only where the header is long enough to hold it and the runs
            // start behind it. A cross-linked segment adds nothing to marked, so the comparison
            // would mislead there. A difference is only logged: 5 marked clusters of 4096 bytes
            // are compared as 20480.
            if (NtfsHasTotalAllocated(h) && NtfsGet32(h + NTFS_AH_LENGTH) >= NTFS_AH_NONRESIDENT_FULL &&
                NtfsGet16(h + NTFS_AH_PAIRS_OFFSET) >= NTFS_AH_NONRESIDENT_FULL && !crossLinked &&
                (marked << shift) != NtfsGet64(h + NTFS_AH_TOTAL_ALLOCATED) && log)
                log->Print(api::LOG_W, 0, "ONDISK TotalAllocated (%llx) != ACTUAL TotalAllocated (%llx)",
                           static_cast<unsigned long long>(NtfsGet64(h + NTFS_AH_TOTAL_ALLOCATED)),
                           static_cast<unsigned long long>(marked << shift));
            at = end + NtfsGet16(m_value + end + NTFS_AL_LENGTH);
            continue;
        }
        // A chain that cannot describe the attribute and that the headers
        // cannot mend: every segment goes. Nothing of it was marked.
        *changed = true;
        // The first walk got this far before it stopped, so segments starting below this VCN are
        // the ones looked at for the message.
        const uint64_t vcnCount = nextVcn;
        bool announced = false;
        while (at + kMinEntry <= m_length) {
            const uint8_t* x = m_value + at;
            const uint32_t xl = NtfsGet16(x + NTFS_AL_LENGTH);
            // Compared with the saved copy, as the first entry of the attribute is gone after the
            // first turn.
            if (xl < kMinEntry || at + xl > m_length || !SameName(x, group)) break;
            CMftRecord* r = nullptr;
            const uint8_t* xh = HeaderOfEntry(x, &r);
            if (!announced && xh && xh[NTFS_AH_NONRESIDENT] && NtfsGet64(xh + NTFS_AH_LOWEST_VCN) < vcnCount) {
                // Decoding here only decides whether the message is printed, at most once per
                // attribute; the entry is cut either way.
                CRunList runs(m_memMgr, CRunList::NO_LIMIT);
                bool ok = false;
                if (api::status_t st = decode(xh, &runs, &ok)) return st;
                if (ok) {
                    sink->Print(1,
                                "Deleting corrupt attribute list entry with type code 0x%x in file 0x%s. Cross "
                                "linked clusters.",
                                type, U64ToHex(r->GetNumber(), hex));
                    announced = true;
                }
            }
            CutRange(at, xl);
        }
    }
    if (*changed && fix) {
        if (api::status_t st = WriteBack()) return st;
    } else {
        // Without fix, or with nothing changed, the mark is dropped so that edits in memory are
        // not left pending.
        m_attr.ClearDirty();
    }
    // Statistics are sent with or without fix, and the hook's status becomes the result of the
    // check.
    return volume->OnBadRecord(NTFS_HOOK_STATISTICS, number, hasData ? 1 : 0, dataBytes, otherBytes, 0);
}

} // namespace VORN

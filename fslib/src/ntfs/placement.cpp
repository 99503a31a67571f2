// Where new attribute headers go: the base record while they fit, else
// subrecords named by the attribute list, which is created on the first move.
#include <cstring>
#include "api/trace.h"
#include "fslib/ntfsattrlist.h"
#include "fslib/ntfsfile.h"

namespace VORN {

namespace {

// Finds room for attribute headers, in a file's base record or in its subrecords, and keeps the
// attribute list in step with them. InsertHeader takes a finished header and falls back on
// PlaceInSubrecord; InsertNonResidentHeader builds headers from a run list and lets WriteSegments
// spread the rest over subrecords. Once m_list exists, a placed header and its entry must appear
// and vanish together, so the failure paths undo both. Record 0 has stricter rules, because its
// data maps the very records that would hold its continuation; SplitMftData lays that data out
// anew and can put the old segments back.
constexpr uint32_t kMftKeepFree = 91; // record 0 keeps room for its list header
constexpr uint32_t kLogFile = 2;      // never gets subrecords

uint16_t Sequence(const CMftRecord* r) { return NtfsGet16(r->GetBuffer() + NTFS_REC_SEQUENCE); }

// Record 0 reports less than it has unless the list header itself is asking: with 1024 allocated
// and 900 used, 124 bytes are free but only 33 are offered. Both subtractions are guarded, so a
// full record gives 0 instead of wrapping.
uint32_t FreeSpace(const CMftRecord* r, bool forList) {
    const uint32_t used = r->GetUsedSize(), allocated = r->GetAllocatedSize();
    uint32_t room = allocated > used ? allocated - used : 0;
    if (r->GetNumber() == 0 && !forList) room = room > kMftKeepFree ? room - kMftKeepFree : 0;
    return room;
}

// True when the base record already holds a segment of the same type and name. A further segment
// then goes to a subrecord even if the base has room.
bool IsFurtherSegment(CMftRecord* base, const uint8_t* header) {
    if (!header[NTFS_AH_NONRESIDENT]) return false;
    uint16_t name[255];
    uint32_t units = 0;
    const uint16_t* n = NtfsHeaderName(header, &units, name);
    return base->FindAttribute(nullptr, NtfsGet32(header), n, units, nullptr) != nullptr;
}

} // namespace

// Without a list, or for the list attribute itself (0x20), only the header is inserted. Otherwise
// a given entry is repointed in place, which keeps one entry for a header that moves, and without
// one a new entry is added. If that fails the header is taken out again, so null means nothing was
// placed.
uint8_t* CFileRecord::InsertHeaderInto(uint8_t* position, const uint8_t* header, CMftRecord* target, const uint8_t* entry) {
    uint8_t* h = target->InsertAttribute(position, header, &m_base);
    if (!h) return nullptr;
    MarkDirty();
    if (NtfsGet32(header) == 0x20 || !m_list) return h;
    if (entry) {
        auto* e = const_cast<uint8_t*>(entry);
        NtfsPut16(e + NTFS_AL_INSTANCE, NtfsGet16(h + NTFS_AH_INSTANCE));
        NtfsPut32(e + NTFS_AL_RECORD, target->GetNumber());
        NtfsPut16(e + NTFS_AL_RECORD + 4, 0);
        NtfsPut16(e + NTFS_AL_RECORD + 6, Sequence(target));
        m_list->GetAttribute()->MarkDirty();
        return h;
    }
    if (m_list->AddEntry(h, target->GetNumber(), Sequence(target)) != api::OK) {
        target->RemoveAttribute(h, &m_base);
        return nullptr;
    }
    return h;
}

// The list is filled aside and becomes m_list only when each header now in the base record has its
// entry. A failure therefore leaves the file without a list rather than with a partial one.
bool CFileRecord::CreateAttrList() {
    if (m_list) return true;
    void* p = m_memMgr->Alloc(sizeof(CAttrList), api::MEM_ZERO);
    if (!p) return false;
    auto* list = ::new (p) CAttrList(m_memMgr, m_volume);
    bool ok = list->InitEmpty(this);
    for (uint8_t* h = ok ? m_base.NextAttribute(nullptr) : nullptr; h && ok; h = m_base.NextAttribute(h))
        ok = list->AddEntry(h, m_base.GetNumber(), Sequence(&m_base)) == api::OK;
    if (!ok) {
        list->~CAttrList();
        m_memMgr->Free(list);
        return false;
    }
    m_list = list;
    return true;
}

api::status_t CFileRecord::LoadSubrecords() {
    if (!m_list) return api::OK;
    for (const uint8_t* e = m_list->Next(nullptr); e; e = m_list->Next(e)) {
        CMftRecord* r = nullptr;
        if (api::status_t st = GetSubrecord(NtfsGet32(e + NTFS_AL_RECORD), &r)) return st;
    }
    return api::OK;
}

// The number must already be allocated, and on failure it stays the caller's to free. The slot is
// reserved first so that nothing can fail once the record has been made.
api::status_t CFileRecord::CreateSubrecord(uint32_t number, CMftRecord** out) {
    api::ILog* log = GetLog();
    *out = nullptr;
    if (api::status_t st = ReserveSubrecordSlot()) return st;
    void* p = m_memMgr->Alloc(sizeof(CMftRecord), api::MEM_ZERO);
    if (!p) return API_ERR(log, api::ERR_NOMEMORY);
    auto* record = ::new (p) CMftRecord(m_memMgr, m_volume);
    // The reference packs the sequence above 48 bits of record number: base 40 with sequence 3
    // gives 0x0003000000000028.
    const uint64_t base = uint64_t{m_base.GetNumber()} | uint64_t{Sequence(&m_base)} << 48;
    if (!record->Format(number, 0, &base)) {
        record->~CMftRecord();
        m_memMgr->Free(record);
        return API_ERR(log, api::ERR_NOMEMORY);
    }
    record->SetDirty();
    // Kept in ascending number: placement tries subrecords in that order.
    uint32_t at = m_subrecordCount;
    // Larger numbers move up one slot: adding 38 to 30, 45 shifts 45 and stores 38 at index 1.
    while (at > 0 && m_subrecords[at - 1]->GetNumber() > number) {
        m_subrecords[at] = m_subrecords[at - 1];
        --at;
    }
    m_subrecords[at] = record;
    ++m_subrecordCount;
    *out = record;
    return api::OK;
}

api::status_t CFileRecord::PlaceInSubrecord(const uint8_t* header, const uint8_t* entry) {
    api::ILog* log = GetLog();
    const uint32_t type = NtfsGet32(header);
    if (type == 0x10 || type == 0x20 || m_base.GetNumber() == kLogFile) {
        if (log) log->Trace(80, "placement", __LINE__);
        return api::ERR_INVALIDARG;
    }
    uint16_t name[255];
    uint32_t units = 0;
    const uint16_t* n = NtfsHeaderName(header, &units, name);
    const bool mft = m_base.GetNumber() == 0;
    const bool mftData = mft && type == 0x80 && units == 0;
    // Resident indexed attributes, such as several file names, may sit side by side in one record;
    // others may not share it with one of the same type and name.
    const bool shares = !header[NTFS_AH_NONRESIDENT] && (header[NTFS_AH_INDEXED] & 1);
    const uint64_t lowVcn = header[NTFS_AH_NONRESIDENT] ? NtfsGet64(header + NTFS_AH_LOWEST_VCN) : 0;
    // A record can hold a segment of the $MFT's data only if earlier segments map it, else reading
    // the segment would need the segment itself. With 1024-byte records and 4096-byte clusters,
    // record 100 starts at byte 102400, so a segment from VCN 25 is refused and one from VCN 26
    // accepted.
    auto mapped = [&](uint32_t number) {
        return uint64_t{number} * m_volume->GetRecordSize() < lowVcn * m_volume->GetClusterSize();
    };
    if (!CreateAttrList()) return API_ERR(log, api::ERR_NOMEMORY);
    // A list entry to repoint may move while subrecords load: resolve it by content after.
    if (api::status_t st = LoadSubrecords()) return st;
    for (uint32_t i = 0; i < m_subrecordCount; ++i) {
        CMftRecord* r = m_subrecords[i];
        if (!shares && r->FindAttribute(nullptr, type, n, units, nullptr)) continue;
        // In the $MFT's own file, a subrecord with unnamed data takes nothing else, and the next
        // test gives such data only an empty subrecord.
        if (mft && r->FindAttribute(nullptr, 0x80, nullptr, 0, nullptr)) continue;
        if (mftData && (r->NextAttribute(nullptr) || !mapped(r->GetNumber()))) continue;
        if (InsertHeaderInto(nullptr, header, r, entry)) return api::OK;
    }
    uint32_t number = 0;
    const uint32_t hint = m_base.GetNumber();
    // Only the $MFT's own extents must lie below their base record; a limit
    // would keep the subrecords of a low system record (such as $Secure's)
    // from ever finding a place.
    if (api::status_t st = m_volume->AllocateRecord(&number, mftData ? 1 : 0, mftData ? &hint : nullptr)) return st;
    // The allocator may answer with a number that is too high for this segment; it is given back,
    // as no record has been made for it yet.
    if (mftData && !mapped(number)) {
        m_volume->FreeRecord(number);
        if (log) log->Trace(80, "placement", __LINE__);
        return api::ERR_INVALIDARG;
    }
    CMftRecord* r = nullptr;
    if (api::status_t st = CreateSubrecord(number, &r)) {
        m_volume->FreeRecord(number);
        return st;
    }
    if (InsertHeaderInto(nullptr, header, r, entry)) return api::OK;
    ForgetSubrecord(r);
    m_volume->FreeRecord(number);
    if (log) log->Trace(80, "placement", __LINE__);
    return api::ERR_INVALIDARG;
}

api::status_t CFileRecord::InsertHeader(const uint8_t* header, bool forceOut) {
    api::ILog* log = GetLog();
    const uint32_t type = NtfsGet32(header), length = NtfsGet32(header + NTFS_AH_LENGTH);
    if (!forceOut && length <= FreeSpace(&m_base, type == 0x20) && !IsFurtherSegment(&m_base, header)) {
        if (InsertHeaderInto(nullptr, header, &m_base, nullptr)) return api::OK;
        if (log) log->Trace(80, "placement", __LINE__);
        return api::ERR_INVALIDARG;
    }
    const bool firstMftData = m_base.GetNumber() == 0 && type == 0x80 && header[NTFS_AH_NONRESIDENT] &&
                              NtfsGet64(header + NTFS_AH_LOWEST_VCN) == 0;
    if (!firstMftData) return PlaceInSubrecord(header, nullptr);
    // The $MFT's first data segment stays in record 0: others make room.
    uint32_t movable = FreeSpace(&m_base, false);
    for (uint8_t* h = m_base.NextAttribute(nullptr); h; h = m_base.NextAttribute(h))
        if (NtfsGet32(h) != 0x10 && NtfsGet32(h) != 0x20) movable += NtfsGet32(h + NTFS_AH_LENGTH);
    // Tested before anything moves, counting all that could leave, so a header that can never fit
    // is refused with the record unchanged.
    if (movable < length + kMftKeepFree) {
        if (log) log->Trace(80, "placement", __LINE__);
        return api::ERR_INVALIDARG;
    }
    if (!CreateAttrList()) return API_ERR(log, api::ERR_NOMEMORY);
    for (uint8_t* h = m_base.NextAttribute(nullptr); h;) {
        // Measured afresh on each pass, so no more is moved than needed: with 1024 allocated and a
        // length of 200, moving stops once at most 733 bytes are used.
        if (m_base.GetAllocatedSize() - m_base.GetUsedSize() >= length + kMftKeepFree) break;
        const uint32_t t = NtfsGet32(h);
        if (t == 0x10 || t == 0x20) {
            h = m_base.NextAttribute(h);
            continue;
        }
        if (!NtfsNameInside(h)) return API_ERR(log, api::ERR_INCONSISTENT);
        // The existing entry is repointed to the new place; adding another would list the same
        // attribute twice.
        const uint8_t* entry = m_list->FindEntryOf(h, m_base.GetNumber());
        // An offset outlives a change of the buffer's address. After the removal the next header
        // has slid down to this same offset, so the walk goes on there without NextAttribute.
        const uint32_t offset = static_cast<uint32_t>(h - m_base.GetBuffer());
        // The copy is placed before the original is removed, so a failure here does not lose the
        // attribute.
        if (api::status_t st = PlaceInSubrecord(h, entry)) return st;
        h = m_base.GetBuffer() + offset;
        m_base.RemoveAttribute(h, &m_base);
        h = m_base.GetBuffer() + offset;
        if (NtfsGet32(h) == NTFS_ATTR_END) h = nullptr;
    }
    if (m_base.GetAllocatedSize() - m_base.GetUsedSize() < length + kMftKeepFree ||
        !InsertHeaderInto(nullptr, header, &m_base, nullptr)) {
        if (log) log->Trace(80, "placement", __LINE__);
        return api::ERR_INVALIDARG;
    }
    return api::OK;
}

} // namespace VORN

namespace VORN {

api::status_t CFileRecord::InsertNonResidentHeader(const uint8_t* header, const CRunList* runs, uint64_t endVcn) {
    api::ILog* log = GetLog();
    if (endVcn && !runs) {
        if (log) log->Trace(80, "placement", __LINE__);
        return api::ERR_INVALIDARG;
    }
    // The base record takes as much of the run list as fits, and the highest VCN in the result
    // tells how far it got. With endVcn 1000 and VCNs 0 to 599 placed, the segments go on from
    // 600; if nothing fits, they start from 0.
    uint8_t* h = m_base.InsertNonResident(header, runs, 0, endVcn);
    uint64_t next = 0;
    if (h) {
        if (m_list && NtfsGet32(header) != 0x20) {
            if (api::status_t st = m_list->AddEntry(h, m_base.GetNumber(), Sequence(&m_base))) {
                m_base.RemoveAttribute(h, &m_base);
                return st;
            }
        }
        MarkDirty();
        next = NtfsGet64(h + NTFS_AH_HIGHEST_VCN) + 1;
        if (!endVcn || next >= endVcn) return api::OK;
    }
    const api::status_t st = WriteSegments(header, runs, next, endVcn);
    // The part in the base record goes too, so that a failure does not leave an attribute that
    // covers only its first clusters.
    if (st != api::OK && h) {
        uint16_t name[255];
        uint32_t units = 0;
        const uint16_t* n = NtfsHeaderName(header, &units, name);
        (void)RemoveAttributes(NtfsGet32(header), n, units);
    }
    return st;
}

api::status_t CFileRecord::WriteSegments(const uint8_t* header, const CRunList* runs, uint64_t firstVcn, uint64_t endVcn) {
    api::ILog* log = GetLog();
    // Remembered so that the undo removes a list made here but leaves an older one in place.
    const bool created = !m_list;
    if (!CreateAttrList()) return API_ERR(log, api::ERR_NOMEMORY);
    const bool mftData = m_base.GetNumber() == 0 && NtfsGet32(header) == 0x80 && header[NTFS_AH_NAME_LENGTH] == 0;
    // Records this call takes (new or reused empty ones), for the undo.
    uint32_t slots = 16, count = 0;
    auto* taken = static_cast<CMftRecord**>(m_memMgr->Alloc(sizeof(CMftRecord*) * slots, api::MEM_ZERO));
    auto* fresh = static_cast<bool*>(m_memMgr->Alloc(slots, api::MEM_ZERO));
    api::status_t st = taken && fresh ? LoadSubrecords() : API_ERR(log, api::ERR_NOMEMORY);
    uint64_t next = firstVcn;
    while (st == api::OK && next < endVcn) {
        if (count == slots) {
            auto* t = static_cast<CMftRecord**>(m_memMgr->Alloc(sizeof(CMftRecord*) * 2 * slots, 0));
            auto* f = static_cast<bool*>(m_memMgr->Alloc(2 * slots, 0));
            if (!t || !f) {
                // The old arrays stay: what was taken so far is still undone.
                if (t) m_memMgr->Free(t);
                if (f) m_memMgr->Free(f);
                st = API_ERR(log, api::ERR_NOMEMORY);
                break;
            }
            std::memcpy(t, taken, sizeof(CMftRecord*) * count);
            std::memcpy(f, fresh, count);
            m_memMgr->Free(taken);
            m_memMgr->Free(fresh);
            taken = t;
            fresh = f;
            slots *= 2;
        }
        CMftRecord* r = nullptr;
        // Empty subrecords are used up before a new record is allocated; one already taken by this
        // call is passed over.
        for (uint32_t i = 0; i < m_subrecordCount && !r; ++i) {
            bool mine = false;
            for (uint32_t k = 0; k < count; ++k) mine |= taken[k] == m_subrecords[i];
            if (!mine && !m_subrecords[i]->NextAttribute(nullptr)) r = m_subrecords[i];
        }
        bool isNew = false;
        if (!r) {
            uint32_t number = 0;
            const uint32_t hint = m_base.GetNumber();
            if ((st = m_volume->AllocateRecord(&number, mftData ? 1 : 0, mftData ? &hint : nullptr)) != api::OK) break;
            if ((st = CreateSubrecord(number, &r)) != api::OK) {
                m_volume->FreeRecord(number);
                break;
            }
            isNew = true;
        }
        // Noted before anything is inserted, so the undo also covers a record whose insertion
        // fails.
        taken[count] = r;
        fresh[count++] = isNew;
        // When the list has just been made for this attribute, one subrecord may hold the whole of
        // it, which saves splitting it with the base record. This is tried once, and not for the
        // $MFT's data, whose first segment has to stay in record 0.
        if (created && runs && !mftData && m_subrecordCount == 1 && count == 1) {
            bool done = false;
            if ((st = MoveWhole(header, runs, endVcn, r, &done)) != api::OK) break;
            if (done) {
                next = endVcn;
                break;
            }
        }
        uint8_t* h = r->InsertNonResident(header, runs, next, endVcn);
        if (!h) {
            if (log) log->Trace(80, "placement", __LINE__);
            st = api::ERR_INVALIDARG;
            break;
        }
        if ((st = m_list->AddEntry(h, r->GetNumber(), Sequence(r))) != api::OK) {
            r->RemoveAttribute(h, &m_base);
            break;
        }
        // The next segment starts right after this one: after VCNs 600 to 899, next is 900, and
        // the loop goes on until endVcn is reached.
        next = NtfsGet64(h + NTFS_AH_HIGHEST_VCN) + 1;
    }
    MarkDirty();
    if (st != api::OK && m_list && taken && fresh) {
        // Undo: entries and headers in the taken records, the records, a list made here.
        for (uint32_t k = 0; k < count; ++k) {
            CMftRecord* r = taken[k];
            for (const uint8_t* e = m_list->Next(nullptr); e;) {
                // Deleting changes the list under the walk, so it starts again from the first
                // entry instead of stepping on from e.
                if (NtfsGet32(e + NTFS_AL_RECORD) == r->GetNumber() && m_list->DeleteEntry(e)) {
                    e = m_list->Next(nullptr);
                    continue;
                }
                e = m_list->Next(e);
            }
            while (uint8_t* h = r->NextAttribute(nullptr)) r->RemoveAttribute(h, &m_base);
            // A reused record was empty when taken and is now empty again, so it stays; only
            // records allocated by this call are given back.
            if (!fresh[k]) continue;
            m_volume->FreeRecord(r->GetNumber());
            ForgetSubrecord(r);
        }
        if (created) {
            m_list->~CAttrList();
            m_memMgr->Free(m_list);
            m_list = nullptr;
        }
    }
    if (taken) m_memMgr->Free(taken);
    if (fresh) m_memMgr->Free(fresh);
    return st;
}

} // namespace VORN

namespace VORN {

// OK with done false means that the attribute did not fit whole, and the caller goes on with
// segments. Nothing in the base record is touched before the full copy is in r.
api::status_t CFileRecord::MoveWhole(const uint8_t* header, const CRunList* runs, uint64_t endVcn, CMftRecord* r,
                                     bool* done) {
    *done = false;
    uint8_t* h = r->InsertNonResident(header, runs, 0, endVcn);
    if (!h) return api::OK;
    if (NtfsGet64(h + NTFS_AH_HIGHEST_VCN) + 1 < endVcn) {
        // Only part fits: the subrecord is emptied again for the segments.
        r->RemoveAttribute(h, &m_base);
        NtfsPut16(r->GetBuffer() + NTFS_REC_NEXT_INSTANCE, 0);
        return api::OK;
    }
    uint16_t name[255];
    uint32_t units = 0;
    const uint16_t* n = NtfsHeaderName(header, &units, name);
    const uint32_t type = NtfsGet32(header);
    const uint64_t first = 0;
    // Looks for the entry of the segment that starts at VCN 0; it will be repointed to r and stand
    // for the whole attribute.
    uint8_t* entry = const_cast<uint8_t*>(m_list->Find(nullptr, type, n, units, &first, nullptr));
    if (!entry) {
        // A base record too full for even the first segment holds nothing of
        // the attribute: the whole of it is listed in the subrecord.
        api::status_t st = m_base.FindAttribute(nullptr, type, n, units, nullptr)
                               ? API_ERR(GetLog(), api::ERR_INVALIDARG)
                               : m_list->AddEntry(h, r->GetNumber(), Sequence(r));
        if (st != api::OK) {
            r->RemoveAttribute(h, &m_base);
            return st;
        }
        *done = true;
        return api::OK;
    }
    NtfsPut32(entry + NTFS_AL_RECORD, r->GetNumber());
    NtfsPut16(entry + NTFS_AL_RECORD + 4, 0);
    NtfsPut16(entry + NTFS_AL_RECORD + 6, Sequence(r));
    NtfsPut16(entry + NTFS_AL_INSTANCE, NtfsGet16(h + NTFS_AH_INSTANCE));
    m_list->GetAttribute()->MarkDirty();
    // The base record's segments go; their other entries with them.
    while (uint8_t* b = m_base.FindAttribute(nullptr, type, n, units, nullptr)) {
        const uint64_t low = b[NTFS_AH_NONRESIDENT] ? NtfsGet64(b + NTFS_AH_LOWEST_VCN) : 0;
        const uint16_t instance = NtfsGet16(b + NTFS_AH_INSTANCE);
        // VCN and instance alone could also match the entry just repointed to r; the record test
        // spares it, and only the entry naming the base record is deleted.
        for (const uint8_t* e = m_list->Find(nullptr, type, n, units, &low, &instance); e;
             e = m_list->Find(e, type, n, units, &low, &instance))
            if (NtfsGet32(e + NTFS_AL_RECORD) == m_base.GetNumber()) {
                m_list->DeleteEntry(e);
                break;
            }
        m_base.RemoveAttribute(b, &m_base);
    }
    *done = true;
    return api::OK;
}

// Copies of the $MFT's unnamed $DATA segments with their holders.
class CMftSegments {
public:
    explicit CMftSegments(api::IMemoryManager* memMgr) : m_memMgr(memMgr) {}
    ~CMftSegments();
    CMftSegments(const CMftSegments&) = delete;
    CMftSegments& operator=(const CMftSegments&) = delete;
    api::status_t Save(CFileRecord* file);
    // Puts the copies back in place of whatever segments there are now; answers why.
    api::status_t Restore(CFileRecord* file, api::status_t why);

private:
    // The table has a fixed size; Save refuses a longer chain, and SplitMftData calls it before
    // removing anything.
    static constexpr uint32_t kMax = 256;
    struct Item {
        uint32_t record;
        uint8_t* header;
    };
    api::IMemoryManager* m_memMgr;
    Item m_items[kMax] = {};
    uint32_t m_count = 0;
};

api::status_t CFileRecord::SplitMftData(const uint8_t* header) {
    api::ILog* log = GetLog();
    if (m_base.GetNumber() != 0 || NtfsGet32(header) != 0x80 || !header[NTFS_AH_NONRESIDENT] ||
        header[NTFS_AH_NAME_LENGTH] != 0)
        return API_ERR(log, api::ERR_INVALIDARG);
    // Holds the complete run list, loaded while the old headers are still in place, since the new
    // segments are built from it after those are gone.
    CAttribute data(m_memMgr, m_volume);
    if (!CreateAttrList()) return API_ERR(log, api::ERR_NOMEMORY);
    if (api::status_t st = data.Init(header, this, CRunList::NO_LIMIT)) return st;
    if (api::status_t st = data.LoadAllRuns()) return st;
    if (api::status_t st = LoadSubrecords()) return st;
    if (m_subrecordCount == 0) {
        // The first subrecord is made here; the caller measures again.
        uint32_t number = 0;
        const uint32_t hint = 0;
        if (api::status_t st = m_volume->AllocateRecord(&number, 1, &hint)) return st;
        CMftRecord* r = nullptr;
        if (api::status_t st = CreateSubrecord(number, &r)) {
            m_volume->FreeRecord(number);
            return st;
        }
        return api::OK;
    }
    CMftRecord* target = nullptr;
    for (uint32_t i = 0; i < m_subrecordCount && !target; ++i) {
        const uint8_t* first = m_subrecords[i]->NextAttribute(nullptr);
        // Subrecords are in ascending order, so this picks the lowest one that is empty or begins
        // with unnamed data.
        if (!first || (NtfsGet32(first) == 0x80 && first[NTFS_AH_NAME_LENGTH] == 0)) target = m_subrecords[i];
    }
    if (!target) {
        if (log) log->Trace(80, "placement", __LINE__);
        return api::ERR_INVALIDARG;
    }
    // The first segment maps the target record whole, so that the next
    // segment there is readable once the first is.
    const uint64_t position = uint64_t{target->GetNumber()} * m_volume->GetRecordSize();
    const uint64_t cluster = m_volume->GetClusterSize();
    // Both bounds are rounded up to whole clusters. Record 30 of 1024 bytes lies at 30720: with
    // 512-byte clusters start is 60 and end 62. With 4096-byte clusters both come to 8, so end is
    // raised to 9 and the first segment covers VCNs 0 to 8.
    const uint64_t start = (position + cluster - 1) / cluster;
    uint64_t end = (position + m_volume->GetRecordSize() + cluster - 1) / cluster;
    if (end < start + 1) end = start + 1;
    const uint64_t clusters = data.GetAllocatedClusters();
    if (start >= clusters || end > clusters) {
        if (log) log->Trace(80, "placement", __LINE__);
        return api::ERR_INVALIDARG;
    }
    // The old segments are kept aside: should the new layout not be written
    // whole, they go back, since the $MFT's data must stay mapped.
    CMftSegments saved(m_memMgr);
    if (api::status_t st = saved.Save(this)) return st;
    // From here on the old layout is being taken apart, so each failure leaves through Restore,
    // which hands back the status it was given.
    if (api::status_t st = RemoveAttributes(0x80, nullptr, 0)) return saved.Restore(this, st);
    uint8_t* h = m_base.InsertNonResident(data.GetHeader(), data.GetRunList(), 0, end);
    if (!h) {
        if (log) log->Trace(80, "placement", __LINE__);
        return saved.Restore(this, api::ERR_INVALIDARG);
    }
    if (api::status_t st = m_list->AddEntry(h, 0, Sequence(&m_base))) {
        m_base.RemoveAttribute(h, &m_base);
        return saved.Restore(this, st);
    }
    MarkDirty();
    // Goes on from where the base record really stopped, which may be short of end if not all the
    // runs fitted.
    const api::status_t st =
        WriteSegments(data.GetHeader(), data.GetRunList(), NtfsGet64(h + NTFS_AH_HIGHEST_VCN) + 1, clusters);
    return st == api::OK ? api::OK : saved.Restore(this, st);
}

api::status_t CMftSegments::Save(CFileRecord* file) {
    CAttrList* list = file->GetAttrList();
    for (const uint8_t* e = list->Find(nullptr, 0x80, nullptr, 0, nullptr, nullptr); e;
         e = list->Find(e, 0x80, nullptr, 0, nullptr, nullptr)) {
        const uint8_t* h = file->ResolveEntry(e);
        if (!h) return API_ERR(file->GetLog(), api::ERR_INCONSISTENT);
        const uint32_t length = NtfsGet32(h + NTFS_AH_LENGTH);
        if (m_count == kMax) return API_ERR(file->GetLog(), api::ERR_NOTSUPPORTED);
        auto* copy = static_cast<uint8_t*>(m_memMgr->Alloc(length, 0));
        if (!copy) return API_ERR(file->GetLog(), api::ERR_NOMEMORY);
        std::memcpy(copy, h, length);
        // The number of the record that holds the header is kept with the copy, so Restore can
        // return it to the same place.
        m_items[m_count++] = {file->Holder(const_cast<uint8_t*>(h))->GetNumber(), copy};
    }
    return api::OK;
}

api::status_t CMftSegments::Restore(CFileRecord* file, api::status_t why) {
    api::ILog* log = file->GetLog();
    // New segments go first, or the old ones would be listed beside them for the same clusters.
    bool whole = file->RemoveAttributes(0x80, nullptr, 0) == api::OK;
    for (uint32_t i = 0; i < m_count && whole; ++i) {
        CMftRecord* holder = file->GetBase();
        if (m_items[i].record != holder->GetNumber() && file->GetSubrecord(m_items[i].record, &holder) != api::OK)
            holder = nullptr;
        // No old entry is passed, as RemoveAttributes ran above; InsertHeaderInto lists the header
        // again. The first failure ends the loop.
        whole = holder && file->InsertHeaderInto(nullptr, m_items[i].header, holder, nullptr);
    }
    if (!whole && log) log->Print(api::LOG_E, 0, "Can't restore $MFT data segments (status %x)", why);
    // The answer is the original status even if the old segments could not be put back; only the
    // log tells of that.
    return why;
}

CMftSegments::~CMftSegments() {
    // Copies stay owned by this object even after Restore, and a Save that stopped midway has its
    // copies freed here too.
    for (uint32_t i = 0; i < m_count; ++i) m_memMgr->Free(m_items[i].header);
}

} // namespace VORN

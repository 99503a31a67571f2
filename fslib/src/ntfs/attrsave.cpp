// Attribute residency (moving a value into and out of its record) and saving
// the header copy and changed mapping pairs into the file record.
#include <cstring>
#include <utility>
#include "api/trace.h"
#include "fslib/ntfsattr.h"
#include "fslib/ntfsfile.h"

namespace VORN {

namespace {

// Moves an attribute's value between its record and clusters of its own, and writes the in-memory
// header and changed runs back to the file record. m_dirty drives the saving: Save and InsertInto
// do nothing while it is clear, and clear it once the record has been updated. Both turn a
// resident value that is too large for an empty record into a non-resident one first, unless its
// type or indexing forbids that. ChooseResidency makes the same choice ahead of time from a
// planned size.
constexpr uint16_t kEncrypted = 0x4000;
// Run lists hold VCNs below 2^32: a larger attribute has clusters no run
// can name.
constexpr uint64_t kMaxSegmentClusters = uint64_t{1} << 32;

// Room of an empty record of the file: what a resident header may take.
uint32_t EmptyRecordRoom(CFileRecord* record) {
    const uint8_t* b = record->GetBase()->GetBuffer();
    const uint32_t allocated = NtfsGet32(b + NTFS_REC_ALLOCATED), first = NtfsGet16(b + NTFS_REC_FIRST_ATTR);
    // With 1024 bytes allocated and the first attribute at 56, 960 remain. The comparison keeps
    // the unsigned subtraction from wrapping when there is no room.
    return allocated > first + 8 ? allocated - first - 8 : 0;
}

// The name of a header and the attribute's first header in the file.
struct OwnName {
    // The name length is a single byte in the header, so 255 units hold the longest name.
    uint16_t buffer[255];
    uint32_t units = 0;
    const uint16_t* name = nullptr;
};
// Asks for the header that starts at VCN 0, since an attribute can be split over several. The
// instance, when given, picks one among attributes that share type and name. A null result means
// the record has none, and n is filled in either way.
uint8_t* FindFirst(CFileRecord* record, const uint8_t* h, OwnName* n, const uint16_t* instance = nullptr) {
    n->name = NtfsHeaderName(h, &n->units, n->buffer);
    const uint64_t first = 0;
    return record->FindAttribute(nullptr, nullptr, NtfsGet32(h), n->name, n->units, &first, instance);
}

} // namespace

// Swapping leaves the old header and runs with the other object instead of losing them. The record
// pointer is not exchanged, so both objects must belong to the same record.
void CAttribute::TakeFrom(CAttribute& other) {
    std::swap(m_header, other.m_header);
    std::swap(m_capacity, other.m_capacity);
    std::swap(m_runs, other.m_runs);
    std::swap(m_changed, other.m_changed);
    std::swap(m_dirty, other.m_dirty);
}

// Builds the non-resident form in a scratch attribute and takes it over only after the data is
// written. On failure the resident value is therefore still intact.
api::status_t CAttribute::MakeNonResident(bool outsideJournal) {
    api::ILog* log = GetLog();
    if (!m_header) return API_ERR(log, api::ERR_INVALIDARG);
    if (!IsResident()) return api::OK;
    uint16_t name[255];
    uint32_t units = 0;
    NtfsHeaderName(m_header, &units, name);
    const uint32_t length = NtfsGet32(m_header + NTFS_AH_VALUE_LENGTH);
    const uint32_t at = NtfsGet16(m_header + NTFS_AH_VALUE_OFFSET);
    // The value's offset and length come from the header and are checked before the write below
    // reads through them.
    if (uint64_t{at} + length > m_capacity) return API_ERR(log, api::ERR_INCONSISTENT);
    CAttribute scratch(m_memMgr, m_volume);
    scratch.m_record = m_record;
    if (!scratch.InitNonResident(GetType(), 0, units ? name : nullptr, units, NtfsGet16(m_header + NTFS_AH_FLAGS)))
        return API_ERR(log, api::ERR_NOMEMORY);
    NtfsPut16(scratch.m_header + NTFS_AH_INSTANCE, NtfsGet16(m_header + NTFS_AH_INSTANCE));
    // An empty value becomes non-resident without any clusters or device access.
    if (length) {
        api::status_t st = scratch.SetAllocatedSize(length, 0, false);
        if (st == api::OK) {
            // Journalling is switched off only if it was on, and is switched on again after a
            // failed write too, because the code between has no early return.
            const bool off = outsideJournal && m_volume->IsJournalActive();
            if (off) m_volume->SetJournalActive(false);
            const uint64_t zero = 0;
            uint64_t done = 0;
            st = scratch.Write(&zero, m_header + at, length, &done, outsideJournal);
            // The data is on the device before a journal commits the header pointing at it.
            if (st == api::OK && m_volume->GetDevice()) st = m_volume->GetDevice()->Flush();
            if (off) m_volume->SetJournalActive(true);
        }
        if (st != api::OK) {
            (void)scratch.FreeRange(0, static_cast<uint32_t>(scratch.GetAllocatedClusters()), nullptr, true);
            scratch.m_dirty = 0;
            return st;
        }
    }
    TakeFrom(scratch);
    // After the swap the scratch carries the old resident header, which must not count as unsaved;
    // Touch then marks this object instead.
    scratch.m_dirty = 0;
    Touch();
    return api::OK;
}

api::status_t CAttribute::MakeResident() {
    api::ILog* log = GetLog();
    if (!m_header) return API_ERR(log, api::ERR_INVALIDARG);
    if (IsResident()) return api::OK;
    const uint64_t size = NtfsGet64(m_header + NTFS_AH_DATA_SIZE);
    if (size >= m_volume->GetRecordSize()) return API_ERR(log, api::ERR_INVALIDARG);
    // An empty value still asks for one byte, so that a null result can only mean a lack of
    // memory.
    auto* value = static_cast<uint8_t*>(m_memMgr->Alloc(size ? size : 1, 0));
    if (!value) return API_ERR(log, api::ERR_NOMEMORY);
    const uint64_t zero = 0;
    uint64_t done = 0;
    // The value must be read before SetAllocatedSize gives its clusters away. A failed read leaves
    // the attribute non-resident and unchanged.
    if (api::status_t st = Read(&zero, value, size, &done)) {
        m_memMgr->Free(value);
        return st;
    }
    uint16_t name[255];
    uint32_t units = 0;
    NtfsHeaderName(m_header, &units, name);
    const uint32_t type = GetType();
    const uint16_t flags = NtfsGet16(m_header + NTFS_AH_FLAGS), instance = NtfsGet16(m_header + NTFS_AH_INSTANCE);
    // An error from releasing the clusters does not stop the conversion: the resident header is
    // still built, and the status is returned at the end.
    const api::status_t released = SetAllocatedSize(0, 0, false);
    // The noted changes refer to runs that the resident form no longer has.
    DropChanged();
    uint8_t* v = InitResident(type, value, static_cast<uint32_t>(size), static_cast<uint32_t>(size),
                              units ? name : nullptr, units, flags);
    m_memMgr->Free(value);
    if (!v) return API_ERR(log, api::ERR_NOMEMORY);
    NtfsPut16(m_header + NTFS_AH_INSTANCE, instance);
    Touch();
    return released;
}

bool CAttribute::FitsResident(uint64_t size, bool instance) {
    if (!m_header || (NtfsGet16(m_header + NTFS_AH_FLAGS) & kEncrypted) || size >= m_volume->GetRecordSize())
        return false;
    if (!m_record) return false;
    const uint16_t id = NtfsGet16(m_header + NTFS_AH_INSTANCE);
    // Indexed resident attributes may share type and name, so only the instance tells which of
    // them is meant.
    const bool byInstance = instance && IsResident() && (m_header[NTFS_AH_INDEXED] & 1);
    OwnName n;
    const uint8_t* h = FindFirst(m_record, m_header, &n, byInstance ? &id : nullptr);
    // Room is measured in the record that holds the attribute now, or in the base record if it is
    // not stored yet.
    CMftRecord* holder = h ? m_record->Holder(h) : m_record->GetBase();
    if (!holder) holder = m_record->GetBase();
    return size < holder->GetResidentRoom(GetType(), n.name, n.units);
}

api::status_t CAttribute::ChooseResidency(uint64_t size, bool instance, bool outsideJournal) {
    // Types that must stay resident skip the size test, so MakeResident itself refuses a value as
    // large as a record.
    if (MustStayResident(GetType()) || FitsResident(size, instance)) return MakeResident();
    return MakeNonResident(outsideJournal);
}

api::status_t CAttribute::InsertInto(CFileRecord* record) {
    api::ILog* log = GetLog();
    if (record) m_record = record;
    if (!m_dirty) return api::OK;
    if (!m_header || !m_record) return API_ERR(log, api::ERR_INVALIDARG);
    OwnName n;
    const bool indexed = IsResident() && (m_header[NTFS_AH_INDEXED] & 1);
    // A second attribute of the same type and name is refused, except for indexed resident ones,
    // which can repeat, as a file's several $FILE_NAME attributes do.
    if (FindFirst(m_record, m_header, &n) && (!IsResident() || !indexed)) return API_ERR(log, api::ERR_INVALIDARG);
    if (IsResident()) {
        if (NtfsGet32(m_header + NTFS_AH_LENGTH) <= EmptyRecordRoom(m_record)) {
            if (api::status_t st = m_record->InsertHeader(m_header)) return st;
            m_dirty = 0;
            return api::OK;
        }
        if (indexed || MustStayResident(GetType())) return API_ERR(log, api::ERR_INVALIDARG);
        if (api::status_t st = MakeNonResident(GetType() == 0x80)) return st;
    }
    if (GetAllocatedClusters() > kMaxSegmentClusters) return API_ERR(log, api::ERR_NOTSUPPORTED);
    // A new header is written from the complete run list, so runs not yet in memory are loaded
    // first.
    if (api::status_t st = LoadAllRuns()) return st;
    if (api::status_t st = m_record->InsertNonResidentHeader(m_header, m_runs, GetAllocatedClusters())) return st;
    DropChanged();
    m_dirty = 0;
    return api::OK;
}

api::status_t CAttribute::Save(CFileRecord* record) {
    api::ILog* log = GetLog();
    if (record) m_record = record;
    if (!m_dirty) return api::OK;
    if (!m_header || !m_record) return API_ERR(log, api::ERR_INVALIDARG);
    const uint32_t type = GetType();
    OwnName n;
    uint8_t* found = FindFirst(m_record, m_header, &n);
    if (IsResident()) {
        const uint32_t length = NtfsGet32(m_header + NTFS_AH_LENGTH);
        const bool indexed = (m_header[NTFS_AH_INDEXED] & 1) != 0;
        if (length <= EmptyRecordRoom(m_record)) {
            CMftRecord* holder = found ? m_record->Holder(found) : nullptr;
            // Equal length means no other attribute in the record has to shift. Indexed attributes
            // are left out because the lookup by type and name could have found a sibling.
            if (found && holder && !indexed && !found[NTFS_AH_NONRESIDENT] && NtfsGet32(found + NTFS_AH_LENGTH) == length) {
                // Same length: in place, keeping the record's instance.
                NtfsPut16(m_header + NTFS_AH_INSTANCE, NtfsGet16(found + NTFS_AH_INSTANCE));
                // The copy bypasses the record's own insert and remove calls, so both the holder
                // and the file record must be marked by hand.
                std::memcpy(found, m_header, length);
                holder->SetDirty();
                m_record->MarkDirty();
                m_dirty = 0;
                return api::OK;
            }
            // Removal goes by type and name and would take every indexed sibling along, so indexed
            // attributes are only inserted.
            if (!indexed)
                if (api::status_t st = m_record->RemoveAttributes(type, n.name, n.units)) return st;
            if (api::status_t st = m_record->InsertHeader(m_header)) return st;
            // The new header's instance is read back, so that the copy in memory agrees with the
            // record for later lookups.
            if (const uint8_t* h = FindFirst(m_record, m_header, &n))
                if (!indexed) NtfsPut16(m_header + NTFS_AH_INSTANCE, NtfsGet16(h + NTFS_AH_INSTANCE));
            m_dirty = 0;
            return api::OK;
        }
        if (indexed || MustStayResident(type)) return API_ERR(log, api::ERR_INVALIDARG);
        if (api::status_t st = MakeNonResident(type == 0x80)) return st;
        // The lookup is repeated with the header that MakeNonResident has just put in place.
        found = FindFirst(m_record, m_header, &n);
    }
    // Exactly 2^32 clusters still pass, since their highest VCN is 2^32 - 1.
    if (GetAllocatedClusters() > kMaxSegmentClusters) return API_ERR(log, api::ERR_NOTSUPPORTED);
    const uint64_t clusters = GetAllocatedClusters();
    if (found && found[NTFS_AH_NONRESIDENT]) {
        // A stored non-resident attribute has its segments rewritten according to m_changed; a
        // missing or resident one gets a new header instead.
        if (api::status_t st = m_record->RewriteSegments(m_header, m_runs, m_changed, clusters)) return st;
    } else {
        if (found)
            if (api::status_t st = m_record->RemoveAttributes(type, n.name, n.units)) return st;
        if (api::status_t st = m_record->InsertNonResidentHeader(m_header, m_runs, clusters)) return st;
    }
    // Reached only after success, so a failed save keeps its changes and its dirty flag for
    // another try.
    DropChanged();
    m_dirty = 0;
    return api::OK;
}

api::status_t CAttribute::RemoveFrom(CFileRecord* record) {
    api::ILog* log = GetLog();
    if (!m_header || !record) return API_ERR(log, api::ERR_INVALIDARG);
    uint16_t name[255];
    uint32_t units = 0;
    const uint16_t* n = NtfsHeaderName(m_header, &units, name);
    if (api::status_t st = record->RemoveAttributes(GetType(), n, units)) return st;
    // The object keeps its header and runs, but with the flag clear a later Save does not put the
    // removed attribute back.
    m_dirty = 0;
    return api::OK;
}

} // namespace VORN

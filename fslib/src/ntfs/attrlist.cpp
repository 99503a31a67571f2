// The attribute list in memory: loading the value and walking its entries.
#include <cstring>
#include "api/trace.h"
#include "fslib/ntfsattrlist.h"
#include "fslib/ntfsfile.h"
#include "fslib/upcase.h"

namespace VORN {

namespace {
// Value size in bytes from which AddEntry moves the list out to clusters. The test is strict, so a
// list of 248 bytes stays resident and one of 256 does not.
constexpr uint64_t kResidentListLimit = 256;
} // namespace

// Init binds m_attr to the header, then ReadAll copies the value into m_value, the buffer that
// Next and Find walk. A failed Init returns before anything is read.
api::status_t CAttrList::Load(const uint8_t* header, CFileRecord* record) {
    if (api::status_t st = m_attr.Init(header, record, CRunList::NO_LIMIT)) return st;
    return ReadAll();
}

// Both fields are reset after the free, so a second call has nothing left to free. Entry pointers
// handed out earlier are invalid afterwards.
void CAttrList::Close() {
    if (m_value) m_memMgr->Free(m_value);
    m_value = nullptr;
    m_length = 0;
    m_attr.Close();
}

// Brings a resident or a non-resident value into one contiguous buffer, so the walking code does
// not depend on where it is stored. The header's sizes are checked before memory is requested or
// bytes are copied.
api::status_t CAttrList::ReadAll() {
    api::ILog* log = m_attr.GetLog();
    const uint8_t* h = m_attr.GetHeader();
    if (!h) return API_ERR(log, api::ERR_INVALIDARG);
    const bool resident = h[NTFS_AH_NONRESIDENT] == 0;
    const uint64_t length = resident ? NtfsGet32(h + NTFS_AH_VALUE_LENGTH) : NtfsGet64(h + NTFS_AH_DATA_SIZE);
    // A resident value must end inside its own header: offset 24 plus length 80 is 104, so a
    // header length of 96 is refused. The sum is taken in 64 bits so that a huge length cannot
    // wrap it.
    if (resident && uint64_t{NtfsGet16(h + NTFS_AH_VALUE_OFFSET)} + length > NtfsGet32(h + NTFS_AH_LENGTH))
        return API_ERR(log, api::ERR_INCONSISTENT);
    // A list never holds more than the volume does (found by fuzzing: a
    // hostile size asked for terabytes).
    CFileSystemNtfs* vol = m_attr.GetVolume();
    if (!resident && (length > NtfsGet64(h + NTFS_AH_ALLOCATED_SIZE) ||
                      length > uint64_t{vol->GetTotalClusters()} << vol->GetClusterShift()))
        return API_ERR(log, api::ERR_INCONSISTENT);
    // A buffer whose list length already matches is reused on a reload. An empty value still gets
    // one byte, because a null m_value means that no value is held.
    if (!m_value || m_length != length) {
        if (m_value) m_memMgr->Free(m_value);
        m_value = static_cast<uint8_t*>(m_memMgr->Alloc(length ? length : 1, api::MEM_ZERO));
        m_length = m_value ? length : 0;
        if (!m_value) return API_ERR(log, api::ERR_NOMEMORY);
    }
    if (resident) {
        std::memcpy(m_value, h + NtfsGet16(h + NTFS_AH_VALUE_OFFSET), length);
        return api::OK;
    }
    if (api::status_t st = m_attr.LoadAllRuns()) return st;
    CFileSystemNtfs* volume = m_attr.GetVolume();
    const uint8_t shift = volume->GetClusterShift();
    // Each pass reads one run, cut to what is left of the value. With 4096-byte clusters and a
    // length of 10000, a run of 2 clusters gives 8192 bytes, and the next run is cut to 1808.
    for (uint64_t at = 0; at < length;) {
        uint32_t lcn = 0, left = 0;
        if (!m_attr.GetRunList()->Lookup(static_cast<uint32_t>(at >> shift), &lcn, &left, nullptr, nullptr) || !left)
            return API_ERR(log, api::ERR_READ);
        const uint64_t inCluster = at & volume->GetClusterMask();
        uint64_t piece = (uint64_t{left} << shift) - inCluster;
        if (piece > length - at) piece = length - at;
        // A sparse run has no clusters on disk, so its part of the value is zeros. Clearing is
        // needed because a reused buffer still holds old bytes.
        if (lcn == CRunList::SPARSE_LCN) {
            std::memset(m_value + at, 0, piece);
        } else {
            const uint64_t offset = (uint64_t{lcn} << shift) + inCluster;
            if (api::status_t st = volume->ReadWrite(&offset, piece, m_value + at, NTFS_IO_READ))
                return API_ERR(log, st);
        }
        at += piece;
    }
    return api::OK;
}

// Null asks for the first entry; otherwise the entry must point into the current m_value. A
// returned entry has had its length and name bounds checked, so callers can read its fields
// directly.
const uint8_t* CAttrList::Next(const uint8_t* entry) {
    if (!m_value) return nullptr;
    const uint64_t at = entry ? static_cast<uint64_t>(entry - m_value) + NtfsGet16(entry + NTFS_AL_LENGTH) : 0;
    // A zero length would yield the same entry again and keep callers looping.
    if (entry && NtfsGet16(entry + NTFS_AL_LENGTH) == 0) return nullptr;
    // The normal end of the list. A tail too short for the fixed fields also ends the walk
    // quietly, while a malformed entry below is logged.
    if (at + NTFS_AL_MIN_ENTRY > m_length) return nullptr;
    const uint8_t* e = m_value + at;
    const uint32_t length = NtfsGet16(e + NTFS_AL_LENGTH);
    if (length < NTFS_AL_MIN_ENTRY || at + length > m_length ||
        uint32_t{e[NTFS_AL_NAME_OFFSET]} + 2 * uint32_t{e[NTFS_AL_NAME_LENGTH]} > length) {
        if (api::ILog* log = m_attr.GetLog())
            log->Print(api::LOG_W, 0, "Invalid attribute list, offset %zu, size %zu", static_cast<size_t>(at),
                       static_cast<size_t>(m_length));
        return nullptr;
    }
    return e;
}

// The search begins after start, so passing the previous hit finds the next match. Names are
// compared byte for byte, and a null lowestVcn or instance leaves that field out of the match.
const uint8_t* CAttrList::Find(const uint8_t* start, uint32_t type, const uint16_t* name, uint32_t nameLength,
                               const uint64_t* lowestVcn, const uint16_t* instance) {
    for (const uint8_t* e = Next(start); e; e = Next(e)) {
        const uint32_t t = NtfsGet32(e + NTFS_AL_TYPE);
        // Stopping early relies on entries being sorted by type, the order AddEntry inserts them
        // in.
        if (t > type) return nullptr;
        if (t != type || e[NTFS_AL_NAME_LENGTH] != nameLength) continue;
        if (nameLength && std::memcmp(e + e[NTFS_AL_NAME_OFFSET], name, 2 * nameLength) != 0) continue;
        if (lowestVcn && NtfsGet64(e + NTFS_AL_LOWEST_VCN) != *lowestVcn) continue;
        if (instance && NtfsGet16(e + NTFS_AL_INSTANCE) != *instance) continue;
        return e;
    }
    return nullptr;
}

api::status_t CAttrList::WriteValue() {
    const uint64_t zero = 0;
    uint64_t done = 0;
    if (m_length == 0) return api::OK;
    if (api::status_t st = m_attr.Write(&zero, m_value, m_length, &done, false)) return st;
    // A short write counts as a failure even when Write itself reported success.
    return done == m_length ? api::OK : API_ERR(m_attr.GetLog(), api::ERR_WRITE);
}

// Instance numbers are unique only within one record, so headers in different records can share
// every key Find tests. The loop goes on past such entries until the record number matches too.
const uint8_t* CAttrList::FindEntryOf(const uint8_t* header, uint32_t record) {
    if (!NtfsNameInside(header)) return nullptr;
    uint16_t name[255];
    uint32_t units = 0;
    const uint16_t* n = NtfsHeaderName(header, &units, name);
    const uint64_t low = header[NTFS_AH_NONRESIDENT] ? NtfsGet64(header + NTFS_AH_LOWEST_VCN) : 0;
    const uint16_t instance = NtfsGet16(header + NTFS_AH_INSTANCE);
    for (const uint8_t* e = Find(nullptr, NtfsGet32(header), n, units, &low, &instance); e;
         e = Find(e, NtfsGet32(header), n, units, &low, &instance))
        if (NtfsGet32(e + NTFS_AL_RECORD) == record && NtfsGet16(e + NTFS_AL_RECORD + 4) == 0) return e;
    return nullptr;
}

// Writes the list where it already is; packing subrecords and choosing a new place are left to
// Flush.
api::status_t CAttrList::Save() {
    api::ILog* log = m_attr.GetLog();
    if (!m_attr.IsDirty()) return api::OK;
    CFileRecord* owner = m_attr.GetFileRecord();
    if (!owner || !m_attr.GetHeader()) return API_ERR(log, api::ERR_INVALIDARG);
    if (api::status_t st = WriteValue()) return st;
    CMftRecord* base = owner->GetBase();
    // A resident value is part of the header, so the base record's copy has to be replaced as
    // well. That copy's instance number is carried over first, which keeps it unchanged in the
    // record.
    if (m_attr.IsResident())
        if (uint8_t* h = base->FindAttribute(nullptr, 0x20, nullptr, 0, nullptr)) {
            NtfsPut16(m_attr.GetHeader() + NTFS_AH_INSTANCE, NtfsGet16(h + NTFS_AH_INSTANCE));
            if (!base->ReplaceAttribute(h, m_attr.GetHeader())) return API_ERR(log, api::ERR_INVALIDARG);
            owner->MarkDirty();
        }
    m_attr.ClearDirty();
    return api::OK;
}

// Leaves m_value null, so Next finds no entries and the first AddEntry allocates the buffer. The
// dirty mark is what makes a later Flush act on the list.
bool CAttrList::InitEmpty(CFileRecord* record) {
    Close();
    if (!m_attr.InitResident(0x20, nullptr, 0, 0, nullptr, 0, 0)) return false;
    m_attr.SetFileRecord(record);
    m_attr.MarkDirty();
    return true;
}

// Builds the entry in a new, larger buffer and frees the old one, so entry pointers obtained
// before the call must not be used after it.
api::status_t CAttrList::AddEntry(const uint8_t* header, uint32_t record, uint16_t sequence) {
    api::ILog* log = m_attr.GetLog();
    if (!NtfsNameInside(header)) return API_ERR(log, api::ERR_INVALIDARG);
    uint16_t name[255];
    uint32_t units = 0;
    NtfsHeaderName(header, &units, name);
    // The fixed part of 26 bytes plus the name, rounded up to 8: no name gives 32 bytes, a name of
    // 4 units gives 40.
    const uint32_t length = (26 + 2 * units + 7) & ~7u;
    const uint32_t type = NtfsGet32(header);
    const uint64_t vcn = header[NTFS_AH_NONRESIDENT] ? NtfsGet64(header + NTFS_AH_LOWEST_VCN) : 0;
    CFileRecord* owner = m_attr.GetFileRecord();
    const uint16_t* upcase = owner ? owner->GetVolume()->GetUpcase() : nullptr;
    // Sorted place: after every entry that does not order after the new one.
    uint64_t at = 0;
    for (const uint8_t* e = Next(nullptr); e; e = Next(e)) {
        const uint32_t t = NtfsGet32(e + NTFS_AL_TYPE);
        int32_t order = t < type ? -1 : t > type ? 1 : 0;
        if (order == 0) {
            uint16_t other[255];
            const uint32_t n = e[NTFS_AL_NAME_LENGTH];
            std::memcpy(other, e + e[NTFS_AL_NAME_OFFSET], 2 * n);
            order = CompareNamesUpcase(other, n, name, units, upcase);
            // Names that match through the upcase table are compared again without it, which gives
            // names differing in case a fixed order. Only then does the lowest VCN decide.
            if (order == 0) order = CompareNamesUpcase(other, n, name, units, nullptr);
            if (order == 0) {
                const uint64_t v = NtfsGet64(e + NTFS_AL_LOWEST_VCN);
                order = v < vcn ? -1 : v > vcn ? 1 : 0;
            }
        }
        if (order > 0) break;
        at = static_cast<uint64_t>(e - m_value) + NtfsGet16(e + NTFS_AL_LENGTH);
    }
    // Zeroed memory matters here: the high part of the record number, at NTFS_AL_RECORD + 4, is
    // not written below, and FindEntryOf matches only entries where it is zero.
    auto* grown = static_cast<uint8_t*>(m_memMgr->Alloc(m_length + length, api::MEM_ZERO));
    if (!grown) return API_ERR(log, api::ERR_NOMEMORY);
    if (m_value) {
        std::memcpy(grown, m_value, at);
        std::memcpy(grown + at + length, m_value + at, m_length - at);
        m_memMgr->Free(m_value);
    }
    uint8_t* e = grown + at;
    NtfsPut32(e + NTFS_AL_TYPE, type);
    NtfsPut16(e + NTFS_AL_LENGTH, static_cast<uint16_t>(length));
    e[NTFS_AL_NAME_LENGTH] = static_cast<uint8_t>(units);
    e[NTFS_AL_NAME_OFFSET] = 26;
    NtfsPut64(e + NTFS_AL_LOWEST_VCN, static_cast<uint32_t>(vcn));
    NtfsPut32(e + NTFS_AL_RECORD, record);
    NtfsPut16(e + NTFS_AL_RECORD + 6, sequence);
    NtfsPut16(e + NTFS_AL_INSTANCE, NtfsGet16(header + NTFS_AH_INSTANCE));
    for (uint32_t i = 0; i < units; ++i) NtfsPut16(e + 26 + 2 * i, name[i]);
    m_value = grown;
    m_length += length;
    m_attr.MarkDirty();
    // A long list leaves the record; the flush may bring it back.
    if (m_attr.IsResident() && m_length < kResidentListLimit) return api::OK;
    if (api::status_t st = m_attr.MakeNonResident(false)) return st;
    if (m_attr.GetAllocatedClusters() << m_attr.GetVolume()->GetClusterShift() < m_length)
        return m_attr.SetAllocatedSize(m_length, 0, false);
    return api::OK;
}

// Closes the gap in place without reallocating. Afterwards the same pointer addresses the
// following entry, or the end of the list, so a loop that deletes must not advance past it.
bool CAttrList::DeleteEntry(const uint8_t* entry) {
    if (!entry || !m_value || entry < m_value) return false;
    const uint64_t at = static_cast<uint64_t>(entry - m_value);
    const uint32_t length = NtfsGet16(entry + NTFS_AL_LENGTH);
    if (length == 0 || at + length > m_length) return false;
    std::memmove(m_value + at, m_value + at + length, m_length - at - length);
    m_length -= length;
    m_attr.MarkDirty();
    return true;
}

} // namespace VORN

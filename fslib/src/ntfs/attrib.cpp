// The NTFS attribute object: header copy, builders, and the loading and
// look-up of runs.
#include <cstring>
#include <new>
#include "api/trace.h"
#include "fslib/ntfsattr.h"
#include "fslib/ntfsfile.h"
#include "fslib/ntfsruns.h"

namespace VORN {

namespace {

constexpr uint64_t kDefaultGrowth = 65536;
constexpr uint16_t kBadName[] = {'$', 'B', 'a', 'd'};

CRunList* NewRunList(api::IMemoryManager* mm, uint64_t limit) {
    void* p = mm->Alloc(sizeof(CRunList), api::MEM_ZERO);
    return p ? ::new (p) CRunList(mm, limit) : nullptr;
}

void DeleteRunList(api::IMemoryManager* mm, CRunList*& list) {
    if (!list) return;
    list->~CRunList();
    mm->Free(list);
    list = nullptr;
}

// Adds a hole over [vcn, vcn + length) where the list holds nothing.
bool AddMissingSparse(CRunList* runs, uint32_t vcn, uint32_t length) {
    const uint64_t end = uint64_t{vcn} + length;
    // Steps from gap to gap. For VCNs 10 to 29 with a run on 15 to 19, a hole goes in at 10 to 14,
    // pos moves to 20, the look-up finds no more and the rest, 20 to 29, becomes one hole.
    for (uint64_t pos = vcn; pos < end;) {
        uint32_t start = 0, lcn = 0, len = 0;
        if (!runs->LookupEx(static_cast<uint32_t>(pos), static_cast<uint32_t>(end - 1), &start, &lcn, &len))
            return runs->Add(static_cast<uint32_t>(pos), CRunList::SPARSE_LCN, static_cast<uint32_t>(end - pos));
        if (start > pos && !runs->Add(static_cast<uint32_t>(pos), CRunList::SPARSE_LCN, static_cast<uint32_t>(start - pos)))
            return false;
        pos = uint64_t{start} + len;
    }
    return true;
}

uint32_t Round8(uint64_t v) { return static_cast<uint32_t>((v + 7) & ~uint64_t{7}); }

// The name of a header copy of size bytes (it may sit at an odd offset).
uint32_t HeaderName(const uint8_t* h, uint32_t size, uint16_t* out) {
    // out must hold 255 units, the most a one-byte length can say. An unnamed header and a name
    // that leaves the copy both give 0.
    const uint32_t units = h[NTFS_AH_NAME_LENGTH];
    const uint32_t offset = NtfsGet16(h + NTFS_AH_NAME_OFFSET);
    const uint32_t length = NtfsGet32(h + NTFS_AH_LENGTH);
    if (units == 0 || uint64_t{offset} + 2 * units > (length < size ? length : size)) return 0;
    std::memcpy(out, h + offset, 2 * units);
    return units;
}

} // namespace

// The old bytes are not carried over when the buffer grows, so callers fill the header anew. The
// new buffer is taken before the old one is freed: on failure the header is still the old one.
bool CAttribute::Reserve(uint32_t bytes) {
    if (m_capacity >= bytes && m_header) return true;
    auto* buffer = static_cast<uint8_t*>(m_memMgr->Alloc(bytes, 0));
    if (!buffer) return false;
    if (m_header) m_memMgr->Free(m_header);
    m_header = buffer;
    m_capacity = bytes;
    return true;
}

// growthLimit counts only when the list is created here; an existing list keeps its own.
CRunList* CAttribute::EnsureRuns(uint64_t growthLimit) {
    if (!m_runs) m_runs = NewRunList(m_memMgr, growthLimit);
    return m_runs;
}

uint64_t CAttribute::GetAllocatedClusters() const {
    if (!m_header || !m_header[NTFS_AH_NONRESIDENT]) return 0;
    return (NtfsGet64(m_header + NTFS_AH_ALLOCATED_SIZE) + m_volume->GetClusterMask()) >> m_volume->GetClusterShift();
}

// Takes over an attribute from a record. Of a non-resident one only the header up to the mapping
// pairs is copied; the runs are decoded later, when Find misses them and calls LoadRuns. Changes
// held from an earlier attribute are dropped first.
api::status_t CAttribute::Init(const uint8_t* header, CFileRecord* record, uint64_t growthLimit) {
    api::ILog* log = GetLog();
    ClearDirty();
    m_record = record;
    const uint32_t length = NtfsGet32(header + NTFS_AH_LENGTH);
    uint32_t copy = length;
    if (header[NTFS_AH_NONRESIDENT]) {
        // Just the first segment can be opened, since it carries the sizes. Later segments are
        // reached by VCN through LoadRuns.
        const uint64_t lowest = NtfsGet64(header + NTFS_AH_LOWEST_VCN);
        if (lowest != 0) {
            if (log) log->Print(api::LOG_W, 0, "CAttribute nonprimary attribute segment %x", static_cast<uint32_t>(lowest));
            return API_ERR(log, api::ERR_INVALIDARG);
        }
        copy = NtfsGet16(header + NTFS_AH_PAIRS_OFFSET);
        if (copy < NTFS_AH_NONRESIDENT_SIZE || copy > length) return API_ERR(log, api::ERR_INCONSISTENT);
    } else if (length < NTFS_AH_RESIDENT_SIZE) {
        return API_ERR(log, api::ERR_INCONSISTENT);
    }
    // The name must lie inside the copy: every later look-up reads it there.
    if (header[NTFS_AH_NAME_LENGTH] &&
        uint64_t{NtfsGet16(header + NTFS_AH_NAME_OFFSET)} + 2u * header[NTFS_AH_NAME_LENGTH] > copy)
        return API_ERR(log, api::ERR_INCONSISTENT);
    if (!Reserve(copy)) return API_ERR(log, api::ERR_NOMEMORY);
    // The whole capacity is cleared, because Reserve may hand back a larger buffer with an older
    // header in it.
    std::memset(m_header, 0, m_capacity);
    std::memcpy(m_header, header, copy);
    if (header[NTFS_AH_NONRESIDENT]) {
        // The copy ends at the mapping pairs: its length says so, as the builders' do.
        NtfsPut32(m_header + NTFS_AH_LENGTH, copy);
        // The limit is the caller's: a fresh list carries it.
        DeleteRunList(m_memMgr, m_runs);
        if (!EnsureRuns(growthLimit ? growthLimit : kDefaultGrowth)) return API_ERR(log, api::ERR_NOMEMORY);
    } else {
        DeleteRunList(m_memMgr, m_runs);
    }
    m_dirty = 0;
    return api::OK;
}

// Forgets changes without writing them. m_runs is emptied but kept, so the next look-up reads the
// runs from the record again; the header copy stays as it is.
void CAttribute::ClearDirty() {
    api::ILog* log = GetLog();
    if (m_dirty) {
        if (log) log->Print(api::LOG_I, 4, "Clear dirty attribute, type: %x", GetType());
        m_dirty = 0;
    }
    if (m_changed && m_changed->GetCount() && log)
        log->Print(api::LOG_D1, 8, "Clear dirty attribute, new_run %zx", static_cast<size_t>(m_changed->GetCount()));
    DeleteRunList(m_memMgr, m_changed);
    if (m_runs) m_runs->Truncate(0);
}

void CAttribute::Close() {
    if (!m_memMgr) return;
    // m_runs goes first, so ClearDirty has no list to empty, and the header goes last, since
    // ClearDirty may still ask for the type. Afterwards the pointers are null and a second Close
    // has nothing left to free.
    DeleteRunList(m_memMgr, m_runs);
    ClearDirty();
    if (m_header) m_memMgr->Free(m_header);
    m_header = nullptr;
    m_capacity = 0;
}

// --- builders ---

uint8_t* CAttribute::InitResident(uint32_t type, const void* value, uint32_t valueBytes, uint32_t valueLength,
                                  const uint16_t* name, uint32_t nameLength, uint16_t flags) {
    if (nameLength > 255) return nullptr;
    const uint32_t nameArea = NtfsNameArea(nameLength);
    // The layout is the fixed header, the name, then the value rounded up to 8 bytes. The sum is
    // made in 64 bits because a valueLength near 4 GiB would wrap and reserve too little.
    const uint64_t length = uint64_t{NTFS_AH_RESIDENT_SIZE} + nameArea + Round8(valueLength);
    if (length > 0xFFFFFFF0ull || !Reserve(static_cast<uint32_t>(length))) return nullptr;
    std::memset(m_header, 0, m_capacity);
    uint8_t* h = m_header;
    NtfsPut32(h + NTFS_AH_TYPE, type);
    NtfsPut32(h + NTFS_AH_LENGTH, static_cast<uint32_t>(length));
    h[NTFS_AH_NAME_LENGTH] = static_cast<uint8_t>(nameLength);
    NtfsPut16(h + NTFS_AH_FLAGS, flags);
    NtfsPut32(h + NTFS_AH_VALUE_LENGTH, valueLength);
    NtfsPut16(h + NTFS_AH_VALUE_OFFSET, static_cast<uint16_t>(NTFS_AH_RESIDENT_SIZE + nameArea));
    h[NTFS_AH_INDEXED] = type == 0x30 ? 1 : 0;
    if (nameLength) {
        NtfsPut16(h + NTFS_AH_NAME_OFFSET, NTFS_AH_RESIDENT_SIZE);
        std::memcpy(h + NTFS_AH_RESIDENT_SIZE, name, 2 * nameLength);
    }
    uint8_t* v = h + NTFS_AH_RESIDENT_SIZE + nameArea;
    // A value shorter than valueLength leaves zeros behind it from the memset, and a null value
    // leaves the caller to fill the area through the returned pointer.
    if (value) std::memcpy(v, value, valueBytes < valueLength ? valueBytes : valueLength);
    DeleteRunList(m_memMgr, m_runs);
    m_dirty = 1;
    return v;
}

// Writes a header for size bytes but maps nothing: the run list is left empty and the caller adds
// the runs. A size of 10000 with 4 KiB clusters gives 3 clusters, a highest VCN of 2 and an
// allocated size of 12288.
uint8_t* CAttribute::InitNonResident(uint32_t type, uint64_t size, const uint16_t* name, uint32_t nameLength,
                                     uint16_t flags) {
    if (nameLength > 255) return nullptr;
    // Framed attributes use the longer form of the header, which has room for the total allocated
    // size.
    const uint32_t fixed = (flags & NTFS_ATTR_FRAMED) ? NTFS_AH_NONRESIDENT_FULL : NTFS_AH_NONRESIDENT_SIZE;
    const uint32_t length = fixed + NtfsNameArea(nameLength);
    if (!Reserve(length) || !EnsureRuns(kDefaultGrowth)) return nullptr;
    std::memset(m_header, 0, m_capacity);
    uint8_t* h = m_header;
    const uint64_t clusters = (size + m_volume->GetClusterMask()) >> m_volume->GetClusterShift();
    NtfsPut32(h + NTFS_AH_TYPE, type);
    NtfsPut32(h + NTFS_AH_LENGTH, length);
    h[NTFS_AH_NONRESIDENT] = 1;
    h[NTFS_AH_NAME_LENGTH] = static_cast<uint8_t>(nameLength);
    NtfsPut16(h + NTFS_AH_NAME_OFFSET, static_cast<uint16_t>(fixed));
    NtfsPut16(h + NTFS_AH_FLAGS, flags);
    // For a size of 0 this is all ones, the mark of an empty value that UnpackSegment and LoadRuns
    // test for.
    NtfsPut64(h + NTFS_AH_HIGHEST_VCN, clusters - 1);
    NtfsPut16(h + NTFS_AH_PAIRS_OFFSET, static_cast<uint16_t>(length));
    // WriteFramed accepts a compressed attribute with unit 4 only, that is frames of 16 clusters.
    // A sparse one may also have unit 0, frames of one cluster.
    if (flags & NTFS_ATTR_COMPRESSED) h[NTFS_AH_COMPRESSION_UNIT] = 4;
    else if (flags & NTFS_ATTR_SPARSE) h[NTFS_AH_COMPRESSION_UNIT] = (m_volume->GetOptions() & NTFS_MOUNT_SPARSE_UNIT0) ? 0 : 4;
    NtfsPut64(h + NTFS_AH_ALLOCATED_SIZE, clusters << m_volume->GetClusterShift());
    NtfsPut64(h + NTFS_AH_DATA_SIZE, size);
    NtfsPut64(h + NTFS_AH_INIT_SIZE, size);
    if (nameLength) std::memcpy(h + fixed, name, 2 * nameLength);
    m_runs->Truncate(0);
    DeleteRunList(m_memMgr, m_changed);
    m_dirty = 1;
    return h;
}

namespace {

// The empty node of an index root value: node header at 0x10, end entry at 0x20.
void PutEmptyRoot(uint8_t* v, bool child, uint64_t childVcn) {
    // Offsets and sizes in the node count from 0x10, not from the start of the value: 16 leads to
    // the end entry at 0x20, and 16 + 16 or 16 + 24 bytes end at 0x30 or 0x38, the value lengths
    // the two callers reserve.
    NtfsPut32(v + 0x10, 16);
    NtfsPut32(v + 0x14, child ? 40 : 32);
    NtfsPut32(v + 0x18, child ? 40 : 32);
    v[0x1C] = child ? 1 : 0;
    std::memset(v + 0x1D, 0, 3);
    std::memset(v + 0x20, 0, 8);
    NtfsPut16(v + 0x28, child ? 24 : 16);
    NtfsPut16(v + 0x2A, 0);
    // Flag 2 marks the end entry, flag 1 that it has a child node; the child's VCN fills the last
    // 8 bytes of the 24-byte entry.
    NtfsPut16(v + 0x2C, child ? 3 : 2);
    NtfsPut16(v + 0x2E, 0);
    if (child) NtfsPut64(v + 0x30, childVcn);
}

} // namespace

api::status_t CAttribute::InitIndexRoot(const uint8_t root[16], const uint64_t* childVcn, const uint16_t* name,
                                        uint32_t nameLength, uint16_t flags) {
    uint8_t* v = InitResident(0x90, nullptr, 0, childVcn ? 56 : 48, name, nameLength, flags);
    if (!v) return API_ERR(GetLog(), api::ERR_NOMEMORY);
    std::memcpy(v, root, 16);
    PutEmptyRoot(v, childVcn != nullptr, childVcn ? *childVcn : 0);
    return api::OK;
}

// Empties an index root, keeping its type, name, flags, instance and first 16 value bytes. Those
// are read into locals before the buffer is replaced or cleared. Gives null for a non-resident
// attribute or when memory runs out, with the old header unchanged.
uint8_t* CAttribute::ResetIndexRoot(const uint32_t* childVcn) {
    if (!m_header || m_header[NTFS_AH_NONRESIDENT]) return nullptr;
    uint16_t name[255];
    const uint32_t nameLength = HeaderName(m_header, m_capacity, name);
    const uint32_t nameArea = NtfsNameArea(nameLength);
    const uint32_t length = 0x48 + nameArea + (childVcn ? 8 : 0);
    uint8_t root[16] = {};
    const uint32_t oldValue = NtfsGet16(m_header + NTFS_AH_VALUE_OFFSET);
    if (uint64_t{oldValue} + 16 <= m_capacity) std::memcpy(root, m_header + oldValue, 16);
    const uint32_t type = NtfsGet32(m_header + NTFS_AH_TYPE);
    const uint16_t flags = NtfsGet16(m_header + NTFS_AH_FLAGS);
    const uint16_t instance = NtfsGet16(m_header + NTFS_AH_INSTANCE);
    const uint8_t residentFlags = m_header[NTFS_AH_INDEXED];
    if (m_capacity < length) {
        auto* buffer = static_cast<uint8_t*>(m_memMgr->Alloc(length, 0));
        if (!buffer) return nullptr;
        m_memMgr->Free(m_header);
        m_header = buffer;
        m_capacity = length;
    }
    uint8_t* h = m_header;
    std::memset(h, 0, length);
    NtfsPut32(h + NTFS_AH_TYPE, type);
    NtfsPut32(h + NTFS_AH_LENGTH, length);
    h[NTFS_AH_NAME_LENGTH] = static_cast<uint8_t>(nameLength);
    NtfsPut16(h + NTFS_AH_NAME_OFFSET, nameLength ? NTFS_AH_RESIDENT_SIZE : 0);
    NtfsPut16(h + NTFS_AH_FLAGS, flags);
    NtfsPut16(h + NTFS_AH_INSTANCE, instance);
    NtfsPut32(h + NTFS_AH_VALUE_LENGTH, childVcn ? 0x38 : 0x30);
    NtfsPut16(h + NTFS_AH_VALUE_OFFSET, static_cast<uint16_t>(NTFS_AH_RESIDENT_SIZE + nameArea));
    h[NTFS_AH_INDEXED] = residentFlags;
    if (nameLength) std::memcpy(h + NTFS_AH_RESIDENT_SIZE, name, 2 * nameLength);
    uint8_t* v = h + NTFS_AH_RESIDENT_SIZE + nameArea;
    std::memcpy(v, root, 16);
    PutEmptyRoot(v, childVcn != nullptr, childVcn ? *childVcn : 0);
    m_dirty = 1;
    return v;
}

// ranges has the form AppendExtents takes. The stream spans the whole volume as one hole, and bad
// ranges are laid over it mapped onto themselves, so a VCN with a cluster names a bad cluster.
api::status_t CAttribute::InitBadClus(const uint64_t* ranges, bool markUsed) {
    api::ILog* log = GetLog();
    const uint32_t total = m_volume->GetTotalClusters();
    const uint8_t shift = m_volume->GetClusterShift();
    if (!InitNonResident(0x80, uint64_t{total} << shift, kBadName, 4, 0)) return API_ERR(log, api::ERR_NOMEMORY);
    if (total && !m_runs->Add(0, CRunList::SPARSE_LCN, total)) return API_ERR(log, api::ERR_NOMEMORY);
    for (const uint64_t* r = ranges; r && r[1] != 0; r += 2) {
        const uint64_t first = r[0] >> shift;
        uint64_t last = (r[0] + r[1] - 1) >> shift;
        if (first >= total) return API_ERR(log, api::ERR_INVALIDARG);
        if (last >= total) last = total - 1;
        const auto count = static_cast<uint32_t>(last - first + 1);
        if (!m_runs->Add(static_cast<uint32_t>(first), static_cast<uint32_t>(first), count))
            return API_ERR(log, api::ERR_NOMEMORY);
        if (markUsed && m_volume->GetClusterBitmap()) m_volume->GetClusterBitmap()->MarkUsed(first, count);
    }
    NtfsPut64(m_header + NTFS_AH_HIGHEST_VCN, uint64_t{total} - 1);
    NtfsPut64(m_header + NTFS_AH_INIT_SIZE, 0);
    return api::OK;
}

// --- runs ---

api::status_t CAttribute::UnpackSegment(CRunList* runs, uint32_t vcn, uint64_t lowest, uint64_t highest,
                                        const uint8_t* pairs, uint32_t pairsLength, bool* badClusters) {
    api::ILog* log = GetLog();
    const uint32_t total = m_volume->GetTotalClusters();
    bool outside = false;
    // The whole segment is decoded, not just the run at vcn. Runs outside the volume are reported
    // through badClusters with OK, so the caller has to look at that flag.
    if (api::status_t st = UnPackRuns(runs, lowest, lowest, highest, pairs, pairsLength, log, &total, &outside, nullptr))
        return API_ERR(log, st);
    if (outside) {
        if (badClusters) *badClusters = true;
        return api::OK;
    }
    const uint32_t state = m_volume->GetState();
    IBitmap* bitmap = m_volume->GetClusterBitmap();
    if (!(state & NTFS_STATE_BITMAP_LOADED) || (state & NTFS_STATE_LOG_PENDING) || !bitmap) return api::OK;
    // Cluster check: every allocated run of the segment must be marked used.
    for (uint64_t v = vcn; v <= highest && highest != ~uint64_t{0};) {
        uint32_t lcn = 0, length = 0;
        if (!runs->Lookup(static_cast<uint32_t>(v), &lcn, &length, nullptr, nullptr) || length == 0)
            return API_ERR(log, api::ERR_INVALIDARG);
        if (lcn != CRunList::SPARSE_LCN && !bitmap->IsUsed(lcn, length)) {
            m_volume->MarkVolumeDirty();
            // Marks just the free stretches of the run. If clusters 2 to 4 of 8 are free, i steps
            // over 0 and 1 one by one, n becomes 3, those are marked, and i goes on at 5.
            for (uint32_t i = 0; i < length;) {
                uint32_t n = 0;
                while (i + n < length && bitmap->IsFree(uint64_t{lcn} + i + n, 1)) ++n;
                if (n) bitmap->MarkUsed(uint64_t{lcn} + i, n);
                i += n ? n : 1;
            }
        }
        v += length;
    }
    return api::OK;
}

// Finds the segment of the record that covers vcn, decodes it into runs and answers with the run
// at vcn. runs need not be m_runs: GetFirstLcn and EnumRuns pass a scratch list. lcn, length and
// runStart may be null.
api::status_t CAttribute::LoadRuns(CRunList* runs, uint32_t vcn, uint32_t* lcn, uint32_t* length, uint32_t* runStart) {
    api::ILog* log = GetLog();
    if (!m_record || !m_header || !runs) return API_ERR(log, api::ERR_INCONSISTENT);
    uint16_t name[255];
    const uint32_t nameLength = HeaderName(m_header, m_capacity, name);
    const uint32_t type = GetType();
    const uint8_t* h = m_record->FindAttributeForVcn(type, name, nameLength, vcn, nullptr);
    if (!h) {
        if (log) log->Print(api::LOG_W, 0, "Can't find attribute %x in r=%x", type, m_record->GetNumber());
        return API_ERR(log, api::ERR_INCONSISTENT);
    }
    if (!h[NTFS_AH_NONRESIDENT]) {
        if (log) log->Print(api::LOG_W, 0, "LoadRuns attribute %x in r=%x is resident", type, m_record->GetNumber());
        return API_ERR(log, api::ERR_INCONSISTENT);
    }
    const uint64_t low = NtfsGet64(h + NTFS_AH_LOWEST_VCN), high = NtfsGet64(h + NTFS_AH_HIGHEST_VCN);
    // A highest VCN of all ones is an empty segment, which covers no VCN.
    if (vcn < low || high == ~uint64_t{0} || vcn > high) {
        const uint64_t end = GetAllocatedClusters();
        if (m_record->GetNumber() == 8 && type == 0x80 && nameLength == 4 && std::memcmp(name, kBadName, 8) == 0 &&
            vcn < end) {
            // $Bad need not be covered by its segments: the rest is a hole.
            if (!AddMissingSparse(runs, vcn, static_cast<uint32_t>(end - vcn))) return API_ERR(log, api::ERR_NOMEMORY);
            if (lcn) *lcn = CRunList::SPARSE_LCN;
            if (length) *length = static_cast<uint32_t>(end - vcn);
            if (runStart) *runStart = vcn;
            return api::OK;
        }
        if (log)
            log->Print(api::LOG_T, 6, "Vcn %x is out of attribute [%x - %x]", vcn, static_cast<uint32_t>(low),
                       static_cast<uint32_t>(high));
        return API_ERR(log, api::ERR_INVALIDARG);
    }
    const uint32_t pairs = NtfsGet16(h + NTFS_AH_PAIRS_OFFSET);
    const uint32_t recordLength = NtfsGet32(h + NTFS_AH_LENGTH);
    // Checked before the unsigned subtraction below, which would wrap and let the decoder read
    // past the attribute.
    if (pairs > recordLength) return API_ERR(log, api::ERR_INCONSISTENT);
    bool outside = false;
    if (api::status_t st = UnpackSegment(runs, vcn, low, high, h + pairs, recordLength - pairs, &outside)) return st;
    // Runs that reach past the volume carry no data this volume can read or
    // write: refuse them rather than let I/O go to the wrong place.
    const uint32_t total = m_volume->GetTotalClusters();
    uint32_t l = 0, n = 0, start = 0;
    if (outside) {
        bool pastEnd = false;
        const api::status_t st =
            UnPackRuns(nullptr, low, low, high, h + pairs, recordLength - pairs, nullptr, &total, &pastEnd, nullptr);
        if (st != api::OK || pastEnd) return API_ERR(log, api::ERR_INCONSISTENT);
    }
    uint64_t index = 0;
    if (!runs->Lookup(vcn, &l, &n, &index, &start) || n == 0) {
        if (log) log->Print(api::LOG_T, 6, "LoadRuns Vcn %x, Lcn %x, Len %x, [%x-%x]", vcn, l, n,
                            static_cast<uint32_t>(low), static_cast<uint32_t>(high));
        return API_ERR(log, api::ERR_INVALIDARG);
    }
    if (lcn) *lcn = l;
    if (length) *length = n;
    if (runStart) *runStart = start;
    return api::OK;
}

// Asks the list first and loads the segment on a miss. length is counted from vcn, not from the
// start of the run, which is why callers step with v += length. False covers an unmapped VCN as
// well as a failed load. length must not be null.
bool CAttribute::Find(CRunList* runs, uint32_t vcn, uint32_t* lcn, uint32_t* length) {
    if (runs->Lookup(vcn, lcn, length, nullptr, nullptr) && *length) return true;
    return LoadRuns(runs, vcn, lcn, length, nullptr) == api::OK && *length;
}

// Makes the list cover the value from VCN 0 to its end, so that a caller can change it without
// segments being decoded over the changes later.
api::status_t CAttribute::LoadAllRuns() {
    api::ILog* log = GetLog();
    if (IsResident() || !m_header) return api::OK;
    if (!EnsureRuns(kDefaultGrowth)) return API_ERR(log, api::ERR_NOMEMORY);
    const uint64_t total = GetAllocatedClusters();
    uint64_t v = 0;
    while (v < total) {
        uint32_t lcn = 0, length = 0;
        if (!m_runs->Lookup(static_cast<uint32_t>(v), &lcn, &length, nullptr, nullptr) || length == 0)
            if (api::status_t st = LoadRuns(m_runs, static_cast<uint32_t>(v), &lcn, &length, nullptr)) return st;
        if (length == 0) return API_ERR(log, api::ERR_INVALIDARG);
        v += length;
    }
    // The last run must end exactly at the allocated size: with 10 clusters, a run ending at 12 is
    // refused.
    return v == total ? api::OK : API_ERR(log, api::ERR_INCONSISTENT);
}

// Gives the first real cluster in the range, not necessarily that of vcn: if 5 to 7 are a hole and
// 8 is mapped, a call for 4 clusters from 5 returns the cluster of 8. False when the whole range
// is a hole.
bool CAttribute::VcnToLcn(uint32_t vcn, uint32_t count, uint32_t* lcn) {
    if (!m_runs || IsResident()) return false;
    const uint64_t end = uint64_t{vcn} + count;
    for (uint64_t v = vcn; v < end;) {
        uint32_t l = 0, n = 0;
        if (!Find(m_runs, static_cast<uint32_t>(v), &l, &n)) return false;
        if (l != CRunList::SPARSE_LCN) {
            if (lcn) *lcn = l;
            return true;
        }
        v += n;
    }
    return false;
}

bool CAttribute::GetFirstLcn(uint32_t* lcn) {
    if (!m_header || IsResident()) return false;
    uint32_t l = 0, n = 0;
    if (m_runs && m_runs->Lookup(0, &l, &n, nullptr, nullptr) && l != CRunList::SPARSE_LCN) {
        if (lcn) *lcn = l;
        return true;
    }
    // The scan decodes into a list of its own, so m_runs is not filled as a side effect.
    CRunList scratch(m_memMgr, CRunList::NO_LIMIT);
    const uint64_t total = GetAllocatedClusters();
    for (uint64_t v = 0; v < total;) {
        if (!Find(&scratch, static_cast<uint32_t>(v), &l, &n)) return false;
        if (l != CRunList::SPARSE_LCN) {
            if (lcn) *lcn = l;
            return true;
        }
        v += n;
    }
    return false;
}

// Looks at the last VCN alone: a hole there gives false, with no search back for an earlier
// cluster. A resident attribute has a total of 0 and gives false too.
bool CAttribute::GetLastLcn(uint32_t* lcn) {
    const uint64_t total = GetAllocatedClusters();
    if (!m_runs || total == 0) return false;
    uint32_t l = 0, n = 0;
    if (!Find(m_runs, static_cast<uint32_t>(total - 1), &l, &n) || l == CRunList::SPARSE_LCN) return false;
    if (lcn) *lcn = l;
    return true;
}

// Tells a frame's state from the layout of its runs. With 16 clusters, 5 real ones and a hole of
// 11 mean compressed with 5; runs of 10 and 6 mean raw with 16; a leading hole gives 0 and
// compressed, without a look at what follows.
api::status_t CAttribute::GetFrameState(uint32_t frame, uint32_t frameClusters, uint32_t* allocated, bool* compressed) {
    api::ILog* log = GetLog();
    if (!m_runs || frameClusters == 0) return API_ERR(log, api::ERR_INVALIDARG);
    const uint64_t start = uint64_t{frame} * frameClusters;
    const uint64_t total = GetAllocatedClusters();
    uint32_t lcn = 0, length = 0;
    auto answer = [&](uint32_t count, bool isCompressed) {
        if (allocated) *allocated = count;
        if (compressed) *compressed = isCompressed;
        return api::OK;
    };
    if (start > 0xFFFFFFFFull || !Find(m_runs, static_cast<uint32_t>(start), &lcn, &length))
        return API_ERR(log, api::ERR_INVALIDARG);
    if (lcn == CRunList::SPARSE_LCN) return answer(0, true);
    if (length >= frameClusters) return answer(frameClusters, false);
    uint64_t used = length, holes = 0, v = start + length;
    while (used + holes < frameClusters) {
        if (v >= total) return answer(static_cast<uint32_t>(used), false);
        if (!Find(m_runs, static_cast<uint32_t>(v), &lcn, &length) || length == 0) return API_ERR(log, api::ERR_INVALIDARG);
        if (lcn == CRunList::SPARSE_LCN) {
            holes += length;
        } else {
            // Clusters after a hole do not fit a compressed frame, whose hole is at its end. The
            // count then covers the part before the hole.
            if (holes) return answer(static_cast<uint32_t>(used), false);
            used += length;
        }
        v += length;
    }
    return holes ? answer(static_cast<uint32_t>(used < frameClusters ? used : frameClusters), true)
                 : answer(frameClusters, false);
}

// Writes a count, startVcn and pairs of end VCN and LCN, the form SetExtents reads. capacity
// counts extents, not bytes, and out needs room for them and the header. With ERR_MOREDATA the
// list is valid so far, and a caller can go on from the last end VCN.
api::status_t CAttribute::GetRetrievalPointers(uint32_t startVcn, uint8_t* out, uint32_t capacity, bool allocatedSize,
                                               uint32_t* bytesNeeded) {
    api::ILog* log = GetLog();
    uint32_t count = 0;
    uint32_t bytes = 16;
    auto finish = [&](api::status_t st) {
        NtfsPut32(out, count);
        NtfsPut32(out + 4, startVcn);
        if (bytesNeeded) *bytesNeeded = bytes;
        return st;
    };
    if (!out) return API_ERR(log, api::ERR_INVALIDARG);
    if (!m_header || IsResident() || !m_runs) return finish(api::OK);
    const uint64_t size = allocatedSize ? NtfsGet64(m_header + NTFS_AH_ALLOCATED_SIZE) : NtfsGet64(m_header + NTFS_AH_DATA_SIZE);
    const uint64_t end = (size + m_volume->GetClusterMask()) >> m_volume->GetClusterShift();
    for (uint64_t v = startVcn; v < end;) {
        uint32_t lcn = 0, length = 0;
        if (count == capacity) return finish(api::ERR_MOREDATA);
        if (!Find(m_runs, static_cast<uint32_t>(v), &lcn, &length)) return finish(API_ERR(log, api::ERR_INCONSISTENT));
        if (length == 0) return finish(API_ERR(log, api::ERR_INCONSISTENT));
        v += length;
        NtfsPut32(out + NTFS_RP_HEADER + NTFS_RP_EXTENT * count, static_cast<uint32_t>(v));
        NtfsPut32(out + NTFS_RP_HEADER + NTFS_RP_EXTENT * count + 4, lcn);
        // count is not yet raised here, so one extent gives 16 bytes and two give 24: the 16
        // already include the first extent.
        bytes = 16 + 8 * count;
        ++count;
    }
    return finish(api::OK);
}

// Without a callback, a context that is not null is taken as NtfsRunStats and filled; the caller
// has to zero it, since clusters of 0 marks the first run. With a callback, context is passed
// through.
api::status_t CAttribute::EnumRuns(NtfsRunCallback callback, void* context) {
    api::ILog* log = GetLog();
    if (!m_header || IsResident()) return api::OK;
    CRunList scratch(m_memMgr, CRunList::NO_LIMIT);
    const bool own = GetType() == 0x20 && m_runs;
    CRunList* runs = own ? m_runs : &scratch;
    auto* stats = static_cast<NtfsRunStats*>(context);
    const uint64_t total = GetAllocatedClusters();
    for (uint64_t v = 0; v < total;) {
        uint32_t lcn = 0, length = 0;
        if (!runs->Lookup(static_cast<uint32_t>(v), &lcn, &length, nullptr, nullptr) || length == 0) {
            // Dropping the segment already walked keeps the scratch list at one segment's runs.
            // m_runs belongs to the attribute and is not emptied.
            if (!own) scratch.Truncate(0);
            if (api::status_t st = LoadRuns(runs, static_cast<uint32_t>(v), &lcn, &length, nullptr)) return st;
        }
        if (length == 0) return API_ERR(log, api::ERR_INVALIDARG);
        if (v + length > total) return API_ERR(log, api::ERR_INCONSISTENT);
        if (callback) {
            const api::status_t st = callback(static_cast<uint32_t>(v), lcn, length, context);
            if (st == api::ERR_USERBREAK) return st;
            if (st) return API_ERR(log, st);
        } else if (stats && lcn != CRunList::SPARSE_LCN) {
            if (stats->clusters == 0) stats->firstLcn = lcn;
            // A hole does not start a fragment: 10 clusters at 100, a hole, then 5 at 110 count as
            // one, because nextLcn is still 110.
            if (stats->clusters == 0 || lcn != stats->nextLcn) ++stats->fragments;
            stats->nextLcn = lcn + length;
            stats->clusters += length;
        }
        v += length;
    }
    return api::OK;
}

} // namespace VORN

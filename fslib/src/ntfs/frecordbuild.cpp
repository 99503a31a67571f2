// Attributes the formatter puts into the system files it builds, and the
// volume name and dirty state kept in $Volume.
#include <cstring>
#include "api/trace.h"
#include "fslib/ntfsattr.h"
#include "fslib/ntfsfile.h"

namespace VORN {

namespace {

// Builds the attributes of system files and later edits the volume's label and dirty flag. Most
// Add methods funnel into AddResident, which prepares a header in a local attribute object and
// inserts it into this file; index roots, bad clusters and nonresident attributes use their own
// initializer followed by the same insertion. Create formats the base record the attributes go
// into, so it comes before them. SetVolumeNameAndState works on an existing record instead, and
// ends by flushing it.
constexpr uint32_t kVolumeInfoSize = 12;
constexpr uint32_t kVolumeFlags = 10;   // u16 in $VOLUME_INFORMATION
constexpr uint16_t kVolumeDirty = 0x0001;
constexpr uint32_t kDefaultLabelUnits = 128;
constexpr uint16_t kEncrypted = 0x4000;
const uint16_t kI30[] = {'$', 'I', '3', '0'};

} // namespace

api::status_t CFileRecord::Create(uint32_t number, uint16_t flags) {
    // Any refusal by Format is reported as lack of memory, whatever its cause.
    return m_base.Format(number, flags, nullptr) ? api::OK : API_ERR(GetLog(), api::ERR_NOMEMORY);
}

api::status_t CFileRecord::AddResident(uint32_t type, const void* value, uint32_t length, const uint16_t* name,
                                       uint32_t nameLength, uint16_t flags, bool indexed) {
    CAttribute a(m_memMgr, m_volume);
    uint8_t* v = a.InitResident(type, value, length, length, name, nameLength, flags);
    if (!v) return API_ERR(GetLog(), api::ERR_NOMEMORY);
    // Set before InsertInto, the last step that uses this local object.
    if (indexed) a.GetHeader()[NTFS_AH_INDEXED] |= 1;
    return a.InsertInto(this);
}

api::status_t CFileRecord::AddStandardInfo(const uint8_t* value, bool ntfs3) {
    // Selects how many bytes are taken from value, which must supply the full 72 or 48.
    return AddResident(0x10, value, ntfs3 ? 72 : 48, nullptr, 0, 0, false);
}

api::status_t CFileRecord::AddFileName(const uint8_t* value, const uint8_t* second) {
    for (const uint8_t* v : {value, second}) {
        if (!v) continue;
        // The length follows from the name's own unit count: a name of 5 units adds 10 bytes to
        // the fixed part. A null value is skipped, and if the second name fails the first stays
        // inserted.
        if (api::status_t st = AddResident(0x30, v, NTFS_FN_NAME + 2u * v[NTFS_FN_NAME_LENGTH], nullptr, 0, 0, true))
            return st;
    }
    return api::OK;
}

api::status_t CFileRecord::AddData(bool compressed, bool sparse) {
    // Compressed wins if both are asked for. The stream starts empty and resident.
    const uint16_t flags = compressed ? NTFS_ATTR_COMPRESSED : sparse ? NTFS_ATTR_SPARSE : 0;
    return AddResident(0x80, nullptr, 0, nullptr, 0, flags, false);
}

api::status_t CFileRecord::AddIndexRoot(const uint8_t root[16], bool compressed, bool encrypted) {
    CAttribute a(m_memMgr, m_volume);
    const uint16_t flags = compressed ? NTFS_ATTR_COMPRESSED : encrypted ? kEncrypted : 0;
    // The name is passed as 4 units, as kI30 has no terminator.
    if (api::status_t st = a.InitIndexRoot(root, nullptr, kI30, 4, flags)) return st;
    return a.InsertInto(this);
}

api::status_t CFileRecord::AddNamedIndexRoot(const uint8_t root[16], const uint16_t* name, uint32_t nameLength) {
    CAttribute a(m_memMgr, m_volume);
    if (api::status_t st = a.InitIndexRoot(root, nullptr, name, nameLength, 0)) return st;
    return a.InsertInto(this);
}

api::status_t CFileRecord::AddValue(uint32_t type, const void* value, uint32_t length, const uint16_t* name,
                                    uint32_t nameLength) {
    return AddResident(type, value, length, name, nameLength, 0, false);
}

api::status_t CFileRecord::AddSecurity(const uint8_t* descriptor, uint32_t length) {
    return AddResident(0x50, descriptor, length, nullptr, 0, 0, false);
}

api::status_t CFileRecord::AddVolumeName(const uint16_t* label, uint32_t length) {
    // The label length counts UTF-16 units and the attribute length bytes, so 11 units become 22.
    // No terminator is stored.
    return AddResident(0x60, label, 2 * length, nullptr, 0, 0, false);
}

api::status_t CFileRecord::AddVolumeInfo(uint8_t major, uint8_t minor, bool dirty) {
    uint8_t value[kVolumeInfoSize] = {};
    // The first eight bytes stay zero, followed by major, minor and the 16-bit flags, which end
    // exactly at kVolumeInfoSize.
    value[8] = major;
    value[9] = minor;
    if (dirty) NtfsPut16(value + kVolumeFlags, kVolumeDirty);
    return AddResident(0x70, value, sizeof(value), nullptr, 0, 0, false);
}

api::status_t CFileRecord::AddBadClusStream(const uint64_t* ranges, bool markUsed) {
    CAttribute a(m_memMgr, m_volume);
    a.SetFileRecord(this);
    if (api::status_t st = a.InitBadClus(ranges, markUsed)) return st;
    return a.InsertInto(this);
}

namespace {

api::status_t CollectRun(uint32_t, uint32_t lcn, uint32_t length, void* context) {
    // Holes own no clusters and are left out. The remaining runs are filed by LCN in place of VCN:
    // 8 clusters at LCN 100 go in as Add(100, 100, 8), so the list describes occupied volume
    // space.
    if (lcn == CRunList::SPARSE_LCN) return api::OK;
    return static_cast<CRunList*>(context)->Add(lcn, lcn, length) ? api::OK : api::ERR_NOMEMORY;
}

} // namespace

api::status_t CFileRecord::AddNonResident(uint32_t type, const uint16_t* name, uint32_t nameLength, bool compressed,
                                          uint64_t size, CRunList* used) {
    api::ILog* log = GetLog();
    CAttribute a(m_memMgr, m_volume);
    if (!a.InitNonResident(type, 0, name, nameLength, compressed ? NTFS_ATTR_COMPRESSED : 0))
        return API_ERR(log, api::ERR_NOMEMORY);
    a.SetFileRecord(this);
    if (api::status_t st = a.SetAllocatedSize(size, 0, false)) return st;
    // The initialized size is raised to the full size, so the whole stream counts as written and
    // reads return what is on the clusters instead of zeros.
    NtfsPut64(a.GetHeader() + NTFS_AH_INIT_SIZE, size);
    // The runs are walked once the header is in place to find them by.
    if (api::status_t st = a.InsertInto(this)) return st;
    if (used)
        if (api::status_t st = a.EnumRuns(CollectRun, used)) return API_ERR(log, st);
    return api::OK;
}

api::status_t CFileRecord::SetVolumeNameAndState(const uint16_t* label, uint32_t length, int32_t dirty, bool* changed) {
    *changed = false;
    // A null label leaves the name alone, while a label of length 0 removes it without adding a
    // new one.
    if (label) {
        if (api::status_t st = RemoveAttributes(0x60, nullptr, 0)) return st;
        *changed = true;
        if (length) {
            // Cut to what $AttrDef allows, never refused.
            uint64_t limit = kDefaultLabelUnits;
            // The limit in $AttrDef is in bytes, hence the halving: 256 bytes allow 128 units, and
            // a label of 200 is cut to 128.
            if (const uint8_t* def = m_volume->FindAttrDef(0x60)) limit = NtfsGet64(def + NTFS_ATTRDEF_MAX) / 2;
            if (length > limit) length = static_cast<uint32_t>(limit);
            if (api::status_t st = AddVolumeName(label, length)) return st;
        }
    }
    if (dirty) {
        uint8_t* h = m_base.FindAttribute(nullptr, 0x70, nullptr, 0, nullptr);
        const uint32_t at = h && !h[NTFS_AH_NONRESIDENT] ? NtfsGet16(h + NTFS_AH_VALUE_OFFSET) : 0;
        // The value must be resident, long enough and wholly inside its header before its flags
        // are touched. If not, the dirty state is left as it is and the call goes on.
        if (h && !h[NTFS_AH_NONRESIDENT] && NtfsGet32(h + NTFS_AH_VALUE_LENGTH) >= kVolumeInfoSize &&
            uint64_t{at} + kVolumeInfoSize <= NtfsGet32(h + NTFS_AH_LENGTH)) {
            uint8_t* v = h + at;
            const uint16_t old = NtfsGet16(v + kVolumeFlags);
            // A dirty argument of 1 sets the bit, any other nonzero value clears it, and 0 never
            // gets here. The other flags survive: 0x0003 becomes 0x0002 when cleared.
            const uint16_t now = dirty == 1 ? old | kVolumeDirty : old & ~kVolumeDirty;
            if (now != old) {
                NtfsPut16(v + kVolumeFlags, now);
                m_base.SetDirty();
                MarkDirty();
                *changed = true;
            }
        }
    }
    // Reached even when nothing changed. The changed flag is set before this point, so it may be
    // true although the flush fails.
    return Flush(nullptr, 0);
}

} // namespace VORN

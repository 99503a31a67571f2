// The names of a file record ($FILE_NAME values), its $STANDARD_INFORMATION
// and the duplicated information the names carry for the parent indexes.
#include <cstring>
#include "api/trace.h"
#include "fslib/ntfsattr.h"
#include "fslib/ntfsfile.h"
#include "fslib/upcase.h"

namespace VORN {

namespace {

// The fixed part of a $FILE_NAME value is 66 bytes, and one UTF-16 unit of name makes 68.
constexpr uint32_t kFileNameMin = 68;
// Also the size of the snapshot in SetStandardInfo, so the times and attributes edited there must
// lie within these bytes.
constexpr uint32_t kStandardInfoMin = 48;
constexpr uint32_t kDirectoryBit = 0x10000000;

// The value of a usable resident header of at least minimum bytes, or null.
uint8_t* ResidentValue(uint8_t* h, uint32_t minimum, uint32_t* length) {
    if (!h || h[NTFS_AH_NONRESIDENT]) return nullptr;
    const uint32_t size = NtfsGet32(h + NTFS_AH_VALUE_LENGTH), at = NtfsGet16(h + NTFS_AH_VALUE_OFFSET);
    // The size is tested against the minimum before a caller reads any field, and the sum is
    // 64-bit so that it can't wrap.
    if (size < minimum || uint64_t{at} + size > NtfsGet32(h + NTFS_AH_LENGTH)) return nullptr;
    if (length) *length = size;
    return h + at;
}

// A $FILE_NAME value whose name lies inside it.
uint8_t* NameValue(uint8_t* h) {
    uint32_t length = 0;
    uint8_t* v = ResidentValue(h, kFileNameMin, &length);
    return v && NTFS_FN_NAME + 2u * v[NTFS_FN_NAME_LENGTH] <= length ? v : nullptr;
}

// Compares unit by unit and so respects case, unlike FindFileName, which goes through the volume's
// upcase table.
bool SameName(const uint8_t* v, const uint16_t* name, uint32_t length) {
    if (v[NTFS_FN_NAME_LENGTH] != length) return false;
    for (uint32_t i = 0; i < length; ++i)
        if (NtfsGet16(v + NTFS_FN_NAME + 2 * i) != name[i]) return false;
    return true;
}

} // namespace

// Returns the attribute header, which the next search continues from, and passes over values that
// NameValue refuses. Callers can therefore use NameValue on the result without a null test.
uint8_t* CFileRecord::NextFileName(uint8_t* previous, const uint8_t** cursor) {
    for (uint8_t* h = FindAttribute(previous, cursor, 0x30, nullptr, 0, nullptr, nullptr); h;
         h = FindAttribute(h, cursor, 0x30, nullptr, 0, nullptr, nullptr))
        if (NameValue(h)) return h;
    return nullptr;
}

api::status_t CFileRecord::FindFileName(const uint16_t* name, uint32_t length) {
    const uint8_t* cursor = nullptr;
    for (uint8_t* h = NextFileName(nullptr, &cursor); h; h = NextFileName(h, &cursor)) {
        const uint8_t* v = NameValue(h);
        // The name length is a single byte, so 255 units hold the longest possible name.
        uint16_t units[255];
        const uint32_t n = v[NTFS_FN_NAME_LENGTH];
        for (uint32_t i = 0; i < n; ++i) units[i] = NtfsGet16(v + NTFS_FN_NAME + 2 * i);
        if (CompareNamesUpcase(units, n, name, length, m_volume->GetUpcase()) == 0) return api::OK;
    }
    if (api::ILog* log = GetLog()) log->Trace(15, "names", __LINE__);
    return api::ERR_INCONSISTENT;
}

// Returns the value, not its header. A null parent accepts any directory; otherwise the whole
// 64-bit reference must match, sequence number included. The search starts at the first name even
// when the caller supplies a cursor.
uint8_t* CFileRecord::FindFileNameByParent(const uint16_t* name, uint32_t length, const uint64_t* parent,
                                           const uint8_t** cursor) {
    const uint8_t* own = nullptr;
    if (!cursor) cursor = &own;
    for (uint8_t* h = NextFileName(nullptr, cursor); h; h = NextFileName(h, cursor)) {
        uint8_t* v = NameValue(h);
        if (SameName(v, name, length) && (!parent || NtfsGet64(v + NTFS_FN_PARENT) == *parent)) return v;
    }
    return nullptr;
}

uint8_t* CFileRecord::FindFileNameByNamespace(uint8_t space, const uint8_t** cursor) {
    const uint8_t* own = nullptr;
    if (!cursor) cursor = &own;
    for (uint8_t* h = NextFileName(nullptr, cursor); h; h = NextFileName(h, cursor)) {
        uint8_t* v = NameValue(h);
        if (v[NTFS_FN_NAMESPACE] == space) return v;
    }
    return nullptr;
}

uint8_t* CFileRecord::FindNameInParent(uint32_t parent, const uint8_t** cursor) {
    const uint8_t* own = nullptr;
    if (!cursor) cursor = &own;
    uint8_t* dos = nullptr;
    for (uint8_t* h = NextFileName(nullptr, cursor); h; h = NextFileName(h, cursor)) {
        uint8_t* v = NameValue(h);
        // Only the low 32 bits are compared, so the sequence number plays no part here, unlike in
        // FindFileNameByParent.
        if (NtfsGet32(v + NTFS_FN_PARENT) != parent) continue;
        if (v[NTFS_FN_NAMESPACE] != NTFS_NS_DOS) return v;
        // Kept as a fallback: the DOS name is returned only if no other name in this directory
        // turns up.
        dos = v;
    }
    return dos;
}

uint8_t* CFileRecord::GetParentName(uint32_t n) {
    const uint8_t* cursor = nullptr;
    for (uint8_t* h = NextFileName(nullptr, &cursor); h; h = NextFileName(h, &cursor)) {
        uint8_t* v = NameValue(h);
        // The counter drops only for names that aren't DOS ones, because the first test guards it.
        // With a Win32, a DOS and a POSIX name, n = 1 passes the Win32 name, ignores the DOS one
        // and returns the POSIX one.
        if (v[NTFS_FN_NAMESPACE] != NTFS_NS_DOS && n-- == 0) return v;
    }
    if (api::ILog* log = GetLog()) log->Print(api::LOG_W, 0, "Can't find parent for record r=%x", GetNumber());
    return nullptr;
}

// Walks the attributes directly instead of through NextFileName, so a name with a damaged value is
// counted too.
uint32_t CFileRecord::CountNames(bool skipWin32) {
    uint32_t count = 0;
    const uint8_t* cursor = nullptr;
    for (uint8_t* h = FindAttribute(nullptr, &cursor, 0x30, nullptr, 0, nullptr, nullptr); h;
         h = FindAttribute(h, &cursor, 0x30, nullptr, 0, nullptr, nullptr)) {
        const uint8_t* v = NameValue(h);
        if (!skipWin32 || !v || v[NTFS_FN_NAMESPACE] != NTFS_NS_WIN32) ++count;
    }
    return count;
}

uint8_t* CFileRecord::StandardInfo(uint32_t* length) {
    return ResidentValue(m_base.FindAttribute(nullptr, 0x10, nullptr, 0, nullptr), kStandardInfoMin, length);
}

// Builds the block of times, sizes and attributes that the names repeat for the parent indexes.
// Fields with no source stay zero, such as the sizes of a record without unnamed data.
api::status_t CFileRecord::GetStandardInfo(const uint8_t* standardInfo, uint8_t out[NTFS_DUP_SIZE]) {
    const uint8_t* si = standardInfo ? standardInfo : StandardInfo(nullptr);
    if (!si) return API_ERR(GetLog(), api::ERR_INVALIDARG);
    std::memset(out, 0, NTFS_DUP_SIZE);
    std::memcpy(out, si, 32);
    uint32_t attributes = NtfsGet32(si + NTFS_SI_ATTRIBUTES) & ~kDirectoryBit;
    if (IsDirectory()) attributes |= kDirectoryBit;
    NtfsPut32(out + NTFS_DUP_ATTRIBUTES, attributes);
    // Asks for the piece that starts at VCN 0, the one that holds the sizes when the attribute is
    // split.
    const uint64_t first = 0;
    const uint8_t* d = m_data && m_data->GetHeader() ? m_data->GetHeader()
                                                      : FindAttribute(nullptr, nullptr, 0x80, nullptr, 0, &first, nullptr);
    if (d && d[NTFS_AH_NONRESIDENT]) {
        // The total allocated size lies beyond the shorter header, so the header's length is
        // checked before that field is used.
        const bool total = NtfsHasTotalAllocated(d) && NtfsGet32(d + NTFS_AH_LENGTH) >= NTFS_AH_NONRESIDENT_FULL;
        NtfsPut64(out + NTFS_DUP_ALLOCATED, NtfsGet64(d + (total ? NTFS_AH_TOTAL_ALLOCATED : NTFS_AH_ALLOCATED_SIZE)));
        NtfsPut64(out + NTFS_DUP_DATA_SIZE, NtfsGet64(d + NTFS_AH_DATA_SIZE));
    } else if (d) {
        const uint32_t size = NtfsGet32(d + NTFS_AH_VALUE_LENGTH);
        // Resident data counts as allocated in steps of eight bytes: 13 becomes 16, while 0 and 16
        // stay as they are.
        NtfsPut64(out + NTFS_DUP_ALLOCATED, (uint64_t{size} + 7) & ~uint64_t{7});
        NtfsPut64(out + NTFS_DUP_DATA_SIZE, size);
    }
    const uint8_t* ea = ResidentValue(FindAttribute(nullptr, nullptr, 0xD0, nullptr, 0, nullptr, nullptr), 8, nullptr);
    if (ea) NtfsPut16(out + NTFS_DUP_EA_SIZE, NtfsGet16(ea));
    return api::OK;
}

// A null pointer in the update leaves that field as it is. The standard information is changed
// first, the duplicate block is built from the result, and the block is then copied into the names
// that differ from it.
api::status_t CFileRecord::SetStandardInfo(const NtfsStandardInfoUpdate& u) {
    uint8_t* si = StandardInfo(nullptr);
    if (!si) {
        if (api::ILog* log = GetLog()) log->Trace(15, "names", __LINE__);
        return api::ERR_INCONSISTENT;
    }
    uint8_t before[kStandardInfoMin];
    std::memcpy(before, si, sizeof(before));
    // The order must follow the layout on disk, since the index gives the offset: the change time,
    // index 2, goes to byte 16.
    const uint64_t* times[4] = {u.creation, u.modification, u.change, u.access};
    for (uint32_t i = 0; i < 4; ++i)
        if (times[i]) NtfsPut64(si + 8 * i, *times[i]);
    if (u.attributes) NtfsPut32(si + NTFS_SI_ATTRIBUTES, *u.attributes & ~uint32_t{0x10});
    if (std::memcmp(before, si, sizeof(before)) != 0) {
        m_base.SetDirty();
        MarkDirty();
    }
    uint8_t dup[NTFS_DUP_SIZE];
    if (api::status_t st = GetStandardInfo(si, dup)) return st;
    // Sizes from the caller win over those read from the record.
    if (u.dataSize) NtfsPut64(dup + NTFS_DUP_DATA_SIZE, *u.dataSize);
    if (u.allocatedSize) NtfsPut64(dup + NTFS_DUP_ALLOCATED, *u.allocatedSize);
    if (u.eaSize) NtfsPut16(dup + NTFS_DUP_EA_SIZE, *u.eaSize);
    const uint8_t* cursor = nullptr;
    for (uint8_t* h = NextFileName(nullptr, &cursor); h; h = NextFileName(h, &cursor)) {
        uint8_t* v = NameValue(h);
        // Names already up to date are skipped, so an update without effect neither dirties their
        // records nor raises the names-changed flag.
        if (std::memcmp(v + NTFS_FN_DUP, dup, NTFS_DUP_SIZE) == 0) continue;
        std::memcpy(v + NTFS_FN_DUP, dup, NTFS_DUP_SIZE);
        if (CMftRecord* holder = Holder(h)) holder->SetDirty();
        m_state |= NTFS_FR_NAMES_CHANGED;
        MarkDirty();
    }
    return api::OK;
}

} // namespace VORN

namespace VORN {

namespace {

constexpr uint32_t kAddAttributes = 0x80;
constexpr uint32_t kRemoveAttributes = 0x100;
constexpr uint32_t kSettable = FS_ATTR_READONLY | FS_ATTR_HIDDEN | FS_ATTR_SYSTEM | FS_ATTR_ARCHIVE;
constexpr uint32_t kFirstUserRecord = 16;

} // namespace

api::status_t CFileRecord::SetObjectInfo(const FSObjectInfo* info, uint32_t present) {
    api::ILog* log = GetLog();
    if (!info) return API_ERR(log, api::ERR_INVALIDARG);
    uint32_t length = 0;
    const uint8_t* si = StandardInfo(&length);
    if (!si) {
        if (log) log->Trace(15, "names", __LINE__);
        return api::ERR_INCONSISTENT;
    }
    uint32_t attributes = NtfsGet32(si + NTFS_SI_ATTRIBUTES);
    // Owner counts as an attribute change because the write bits of the mode decide the read-only
    // attribute below.
    const bool attributesGiven = (present & (FS_SET_ATTRIBUTES | kAddAttributes | kRemoveAttributes | FS_SET_FLAGS |
                                             FS_SET_OWNER)) != 0;
    // Replacing comes before adding, and adding before removing; only the first one present is
    // applied. Bits outside kSettable survive a replacement.
    if (present & FS_SET_ATTRIBUTES) attributes = (attributes & ~kSettable) | (info->attributes & kSettable);
    else if (present & kAddAttributes) attributes |= info->attributes;
    else if (present & kRemoveAttributes) attributes &= ~info->attributes;
    if (present & FS_SET_FLAGS) attributes = info->fsFlags;
    if (present & FS_SET_OWNER) {
        // One write bit is enough to clear read-only: 0644 & 0222 leaves 0200, while 0444 leaves
        // nothing and sets it.
        if (info->mode & 0222) attributes &= ~FS_ATTR_READONLY;
        else attributes |= FS_ATTR_READONLY;
    }
    // System files stay hidden and system.
    if (attributesGiven && GetNumber() < kFirstUserRecord) attributes |= FS_ATTR_HIDDEN | FS_ATTR_SYSTEM;
    // The update holds pointers, so the variables it refers to must live until SetStandardInfo
    // returns.
    NtfsStandardInfoUpdate u;
    if (attributesGiven) u.attributes = &attributes;
    if (present & FS_SET_CREATETIME) u.creation = &info->creationTime;
    if (present & FS_SET_WRITETIME) u.modification = &info->writeTime;
    if (present & FS_SET_ACCESSTIME) u.access = &info->accessTime;
    if (present & FS_SET_CHANGETIME) u.change = &info->changeTime;
    (void)m_volume->BeginUpdate();
    api::status_t st = api::OK;
    uint64_t allocated = 0;
    if (present & FS_SET_DATASIZE) {
        CAttribute* data = nullptr;
        st = OpenAttribute(&data, 0x80, nullptr, 0, nullptr, info->dataSize != 0);
        // A missing data attribute already amounts to size 0, so this request succeeds with
        // nothing to resize.
        if (st == api::ERR_NOFILEEXISTS && info->dataSize == 0) {
            st = api::OK;
        } else if (st == api::OK) {
            // The valid size can't exceed the data size: 4096 valid bytes with a data size of 100
            // are cut to 100.
            const uint64_t valid = info->validSize < info->dataSize ? info->validSize : info->dataSize;
            st = data->SetSizeEx(info->dataSize, &valid, nullptr, false, false);
            // Read after the resize, which can change whether the data is resident. The rounding
            // matches GetStandardInfo.
            allocated = data->IsResident() ? (info->dataSize + 7) & ~uint64_t{7} : data->GetTotalAllocated();
            u.dataSize = &info->dataSize;
            u.allocatedSize = &allocated;
        }
    }
    // Looks the standard information up again instead of reusing si, as resizing an attribute can
    // shift others within the record.
    if (st == api::OK) st = SetStandardInfo(u);
    // Runs after a failure too, to close what BeginUpdate opened. An earlier error is returned in
    // preference to this one.
    const api::status_t end = m_volume->EndUpdate();
    return st != api::OK ? st : end;
}

} // namespace VORN

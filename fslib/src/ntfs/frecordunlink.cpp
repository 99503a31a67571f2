// Names leaving a file record and its directories' indexes, and the DOS
// name of a file set or replaced.
#include <cstring>
#include "api/trace.h"
#include "fslib/ntfsattr.h"
#include "fslib/ntfsdir.h"
#include "fslib/ntfsfile.h"
#include "fslib/upcase.h"

namespace VORN {

namespace {

// Takes names out of a file record together with their entries in the parent directory's index,
// and gives a file a new DOS name. A name lives in both places, and the index entry is deleted
// first because the record's value serves as its key. Removing a header can move the others, so
// values are searched for again after a removal instead of keeping the pointer. SetDosName builds
// the new values in local buffers, removes the old names through the other methods, and then
// inserts into index and record.
constexpr uint32_t kMaxShortName = 12;

// Gives null for a missing entry or one whose key is too short to hold a file name, such as the
// last entry of a node.
const uint8_t* KeyOfEntry(const uint8_t* entry) {
    return entry && NtfsGet16(entry + NTFS_IE_KEY_LENGTH) >= NTFS_MIN_NAME_KEY ? entry + NTFS_IE_KEY : nullptr;
}

// The length is a single byte, so room for 255 units is enough for whatever it says.
uint32_t NameUnits(const uint8_t* value, uint16_t* out) {
    const uint32_t n = value[NTFS_FN_NAME_LENGTH];
    for (uint32_t i = 0; i < n; ++i) out[i] = NtfsGet16(value + NTFS_FN_NAME + 2 * i);
    return n;
}

} // namespace

// The match is by address, not by content, so value must point into the record as it is now. A
// null or stale pointer that matches no header gives ERR_NOFILEEXISTS.
api::status_t CFileRecord::RemoveFileNameValue(const uint8_t* value) {
    const uint8_t* cursor = nullptr;
    for (uint8_t* h = NextFileName(nullptr, &cursor); h; h = NextFileName(h, &cursor))
        if (h + NtfsGet16(h + NTFS_AH_VALUE_OFFSET) == value) return RemoveAttributeHeader(h, m_list ? cursor : nullptr);
    return API_ERR(GetLog(), api::ERR_NOFILEEXISTS);
}

// Removes the name as often as it occurs for this directory, and returns OK when there is none.
// The search starts afresh after each removal because both found and the cursor may be out of date
// by then.
api::status_t CFileRecord::UnlinkName(CNtfsIndex* index, const uint16_t* name, uint32_t length) {
    const uint32_t directory = index->GetFileRecord()->GetNumber();
    for (;;) {
        const uint8_t* cursor = nullptr;
        uint8_t* found = nullptr;
        for (uint8_t* v = FindFileNameByParent(name, length, nullptr, &cursor); v;
             v = FindFileNameByParent(name, length, nullptr, &cursor)) {
            // Compares the low 32 bits of the parent reference, the record number, so the sequence
            // number plays no part.
            if (NtfsGet32(v + NTFS_FN_PARENT) == directory) {
                found = v;
                break;
            }
        }
        if (!found) return api::OK;
        // If the index refuses, the value stays in the record and the two still agree.
        if (api::status_t st = index->DeleteFileName(found)) return st;
        if (api::status_t st = RemoveFileNameValue(found)) return st;
        MarkDirty();
    }
}

// False means that the entry matched no name of this file and anyway was not set. True means the
// case was handled here, and *status then tells whether it succeeded.
bool CFileRecord::RemoveNameAndPartner(const uint8_t* entry, CNtfsIndex* index, bool anyway, api::status_t* status) {
    *status = api::OK;
    // The key lives in the index: what is needed of it is copied before any delete.
    const uint8_t* key = KeyOfEntry(entry);
    uint16_t units[255];
    const uint32_t n = key ? NameUnits(key, units) : 0;
    const uint64_t parent = key ? NtfsGet64(key + NTFS_FN_PARENT) : 0;
    // Uses the full 64-bit parent reference, so the sequence number has to match as well.
    uint8_t* value = key ? FindFileNameByParent(units, n, &parent, nullptr) : nullptr;
    if (!value) {
        if (!anyway) return false;
        *status = index->DeleteFileName(nullptr);
        return true;
    }
    // Read now, since value may no longer be usable after the deletes.
    const uint8_t space = value[NTFS_FN_NAMESPACE];
    if ((*status = index->DeleteFileName(value))) return true;
    // Win32 and DOS names come in pairs. A combined or POSIX name has no partner and goes alone.
    if (space == NTFS_NS_WIN32 || space == NTFS_NS_DOS) {
        const uint8_t other = space == NTFS_NS_WIN32 ? NTFS_NS_DOS : NTFS_NS_WIN32;
        const uint8_t* cursor = nullptr;
        for (uint8_t* p = FindFileNameByNamespace(other, &cursor); p; p = FindFileNameByNamespace(other, &cursor)) {
            // With hard links the file may have such names in other directories, and those must
            // stay.
            if (NtfsGet64(p + NTFS_FN_PARENT) != parent) continue;
            if ((*status = index->DeleteFileName(p))) return true;
            if ((*status = RemoveFileNameValue(p))) return true;
            break;
        }
        // The value may have moved when the partner left its record.
        value = FindFileNameByParent(units, n, &parent, nullptr);
        if (!value) return true;
    }
    *status = RemoveFileNameValue(value);
    MarkDirty();
    return true;
}

// Having no name of this namespace is success, which lets SetDosName call this for each namespace
// without looking first. The directory is opened through the root by its record number, as the
// name may belong to another directory than the caller's.
api::status_t CFileRecord::DeleteNameOfNamespace(uint8_t space) {
    uint8_t* value = FindFileNameByNamespace(space, nullptr);
    if (!value) return api::OK;
    auto* root = static_cast<CDirNtfs*>(m_volume->GetRoot());
    if (!root) return API_ERR(GetLog(), api::ERR_INVALIDARG);
    // The low 48 bits of a reference are the record number and the upper 16 the sequence number:
    // 0x0003000000000105 is record 0x105, sequence 3.
    const auto parent = static_cast<uint32_t>(NtfsGet64(value + NTFS_FN_PARENT) & 0xFFFFFFFFFFFFull);
    CDirNtfs* dir = nullptr;
    if (api::status_t st = root->OpenByRecord(parent, nullptr, true, &dir)) return st;
    api::status_t st = dir->GetIndex()->DeleteFileName(value);
    if (st == api::OK) st = dir->GetIndex()->Flush();
    // Runs even after a failed delete, since the directory was opened here. Its status counts only
    // if nothing failed before.
    const api::status_t closed = dir->Flush(1);
    if (st == api::OK) st = closed;
    if (st) return st;
    // Looked up again because the pointer dates from before the directory was changed and flushed.
    st = RemoveFileNameValue(FindFileNameByNamespace(space, nullptr));
    MarkDirty();
    return st;
}

// First come the checks for a clash, then the comparison with the names already stored, and the
// first change is made only after these. With tolerate set, a name that is taken or reserved ends
// in OK with nothing changed.
api::status_t CFileRecord::SetDosName(const uint16_t* name, uint32_t length, CDirNtfs* dir, CFSObject* open,
                                      bool tolerate) {
    api::ILog* log = GetLog();
    if (length == 0) return api::OK;
    // A DOS name has at most 8 characters, a dot and 3 more, which makes 12.
    if (length > kMaxShortName || !dir || !dir->GetIndex() || !open) return API_ERR(log, api::ERR_INVALIDARG);
    if ((length == 1 && name[0] == '.') || (length == 2 && name[0] == '.' && name[1] == '.'))
        return tolerate ? api::OK : api::ERR_ALREADYEXISTS;
    const uint64_t self = uint64_t{GetNumber()} | uint64_t{NtfsGet16(m_base.GetBuffer() + NTFS_REC_SEQUENCE)} << 48;
    // An entry that points back to this file is no clash, so a file may receive a short name equal
    // to its own long name. A lookup that fails counts as free.
    auto takenByOther = [&](const uint16_t* n, uint32_t l) {
        uint8_t* entry = nullptr;
        if (dir->LookupEntry(n, l, false, &entry, nullptr) != api::OK || !entry) return false;
        return NtfsGet64(entry + NTFS_IE_REFERENCE) != self;
    };
    if (takenByOther(name, length)) return tolerate ? api::OK : api::ERR_ALREADYEXISTS;
    uint16_t upper[kMaxShortName];
    std::memcpy(upper, name, 2 * length);
    UpcaseName(upper, length, m_volume->GetUpcase());
    const bool changed = std::memcmp(upper, name, 2 * length) != 0;
    // A case-sensitive lookup of the original spelling can miss an entry in upper case, and upper
    // case is what gets stored. If nothing changed, the first lookup has answered this.
    if (changed && (m_volume->GetOptions() & NTFS_MOUNT_CASE_SENSITIVE) && takenByOther(upper, length))
        return tolerate ? api::OK : api::ERR_ALREADYEXISTS;
    // The long name of the open object must be one of this file's names in dir.
    uint8_t encoding = 0;
    uint64_t longLength = 0;
    const auto* longName = static_cast<const uint16_t*>(open->GetName(false, &encoding, &longLength));
    // The limit of 255 units is also what longValue and units are sized for.
    if (!longName || encoding != api::ENC_UTF16 || longLength == 0 || longLength > 255)
        return API_ERR(log, api::ERR_INVALIDARG);
    const uint64_t parent = dir->SelfReference();
    uint8_t* current = FindFileNameByParent(longName, static_cast<uint32_t>(longLength), &parent, nullptr);
    if (!current) return API_ERR(log, api::ERR_INVALIDARG);
    // The new long name (Win32 or both) and its DOS partner.
    uint8_t longValue[NTFS_FN_NAME + 2 * 255];
    const uint32_t longSize = NTFS_FN_NAME + 2 * static_cast<uint32_t>(longLength);
    // A full copy, because the deletes below take away the value that current points to.
    std::memcpy(longValue, current, longSize);
    uint8_t shortValue[NTFS_FN_NAME + 2 * kMaxShortName];
    // If both names agree apart from case, one combined name serves for both: README.TXT for
    // Readme.txt. LONGFI~1.TXT for "Long file name.txt" needs a Win32 and DOS pair.
    const bool same = length == longLength &&
                      CompareNamesUpcase(upper, length, longName, length, m_volume->GetUpcase()) == 0;
    if (same) {
        longValue[NTFS_FN_NAMESPACE] = NTFS_NS_BOTH;
        const uint8_t* both = FindFileNameByNamespace(NTFS_NS_BOTH, nullptr);
        // The long name is compared exactly, so a name already stored in this form means no write
        // at all.
        if (both && NtfsGet64(both + NTFS_FN_PARENT) == parent && both[NTFS_FN_NAME_LENGTH] == longLength &&
            std::memcmp(both + NTFS_FN_NAME, longValue + NTFS_FN_NAME, 2 * longLength) == 0)
            return api::OK;
    } else {
        longValue[NTFS_FN_NAMESPACE] = NTFS_NS_WIN32;
        // The DOS value takes the parent reference, times and sizes from the long one. Its length
        // and namespace bytes are corrected right after.
        std::memcpy(shortValue, longValue, NTFS_FN_NAME);
        shortValue[NTFS_FN_NAME_LENGTH] = static_cast<uint8_t>(length);
        shortValue[NTFS_FN_NAMESPACE] = NTFS_NS_DOS;
        for (uint32_t i = 0; i < length; ++i) NtfsPut16(shortValue + NTFS_FN_NAME + 2 * i, upper[i]);
        const uint8_t* win = FindFileNameByNamespace(NTFS_NS_WIN32, nullptr);
        const uint8_t* dos = FindFileNameByNamespace(NTFS_NS_DOS, nullptr);
        if (win && dos && NtfsGet64(win + NTFS_FN_PARENT) == parent && win[NTFS_FN_NAME_LENGTH] == longLength &&
            std::memcmp(win + NTFS_FN_NAME, longValue + NTFS_FN_NAME, 2 * longLength) == 0 &&
            dos[NTFS_FN_NAME_LENGTH] == length &&
            std::memcmp(dos + NTFS_FN_NAME, shortValue + NTFS_FN_NAME, 2 * length) == 0)
            return api::OK;
    }
    // Clears the way for the new pair, whichever form the old names had. POSIX names are not
    // touched by this loop.
    for (uint8_t space : {NTFS_NS_WIN32, NTFS_NS_DOS, NTFS_NS_BOTH})
        if (api::status_t st = DeleteNameOfNamespace(space)) return st;
    uint16_t units[255];
    const uint32_t n = NameUnits(longValue, units);
    // The long name may still be there, for instance as a POSIX name, and would then appear twice
    // in the directory.
    if (api::status_t st = UnlinkName(dir->GetIndex(), units, n)) return st;
    const uint64_t reference = self;
    if (api::status_t st = dir->GetIndex()->InsertFileName(reference, longValue, true, same ? nullptr : shortValue))
        return st;
    if (api::status_t st = AddFileName(longValue, same ? nullptr : shortValue)) return st;
    MarkDirty();
    // The open object is told last, when index and record both hold the new name.
    return open->SetShortName(api::ENC_UTF16, upper, length);
}

} // namespace VORN

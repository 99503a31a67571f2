// The checker's tests of a file's names: the directory flag follows a valid
// $I30 root, the names carry the file's duplicated information, and the
// Win32 and DOS names come in one matching pair or not at all.
#include <cstring>
#include "api/trace.h"
#include "fslib/fsutil.h"
#include "fslib/ntfscheck.h"
#include "fslib/ntfsfile.h"
#include "fslib/ntfsindex.h"

namespace VORN {

namespace {

// The value of a $FILE_NAME the checks may use (its name inside it), or null.
uint8_t* UsableName(uint8_t* h) {
    if (!h || h[NTFS_AH_NONRESIDENT]) return nullptr;
    const uint32_t offset = NtfsGet16(h + NTFS_AH_VALUE_OFFSET), length = NtfsGet32(h + NTFS_AH_VALUE_LENGTH);
    if (length < 68 || NtfsGet32(h + NTFS_AH_LENGTH) < uint64_t{offset} + 68 ||
        uint64_t{offset} + length > NtfsGet32(h + NTFS_AH_LENGTH))
        return nullptr;
    uint8_t* v = h + offset;
    return NTFS_FN_NAME + 2u * v[NTFS_FN_NAME_LENGTH] <= length ? v : nullptr;
}

} // namespace

api::status_t CFileRecord::CheckFileNames(api::IMessage* sink, bool fix, bool sync, CNtfsIndex* index, bool* changed) {
    *changed = false;
    char hex[17];
    uint8_t* b = m_base.GetBuffer();
    static const uint16_t kI30[] = {'$', 'I', '3', '0'};
    const uint8_t* root = FindAttribute(nullptr, nullptr, 0x90, kI30, 4, nullptr, nullptr);
    const bool validRoot = root && !root[NTFS_AH_NONRESIDENT] && NtfsGet32(root + NTFS_AH_VALUE_LENGTH) >= 32 &&
                           NtfsGet32(root + NTFS_AH_LENGTH) >= uint32_t{NtfsGet16(root + NTFS_AH_VALUE_OFFSET)} + 32;
    const uint16_t flags = NtfsGet16(b + NTFS_REC_FLAGS);
    if (validRoot != ((flags & NTFS_REC_DIRECTORY) != 0)) {
        NtfsPut16(b + NTFS_REC_FLAGS, validRoot ? flags | NTFS_REC_DIRECTORY : flags & ~NTFS_REC_DIRECTORY);
        m_base.SetDirty();
        *changed = true;
        if (fix)
            if (api::status_t st = m_base.Write()) return st;
    }

    const uint8_t* cursor = nullptr;
    if (sync) {
        uint8_t dup[NTFS_DUP_SIZE];
        if (api::status_t st = GetStandardInfo(nullptr, dup)) return st;
        for (uint8_t* h = FindAttribute(nullptr, &cursor, 0x30, nullptr, 0, nullptr, nullptr); h;
             h = FindAttribute(h, &cursor, 0x30, nullptr, 0, nullptr, nullptr)) {
            uint8_t* v = UsableName(h);
            if (!v || std::memcmp(v + NTFS_FN_DUP, dup, NTFS_DUP_SIZE) == 0) continue;
            // Brought in line, but no error: writers update these copies
            // lazily (mkntfs leaves the root's name without the archive bit
            // of its standard information).
            std::memcpy(v + NTFS_FN_DUP, dup, NTFS_DUP_SIZE);
            if (CMftRecord* holder = Holder(h)) holder->SetDirty();
            if (index)
                if (api::status_t st = index->UpdateFileName(v, !fix, dup, nullptr, nullptr)) return st;
        }
    }

    // Name spaces: one Win32 and one DOS name with the same parent, or
    // neither; POSIX names take no part.
    const uint8_t* win32 = nullptr;
    const uint8_t* dos = nullptr;
    bool wrong = false;
    cursor = nullptr;
    for (uint8_t* h = FindAttribute(nullptr, &cursor, 0x30, nullptr, 0, nullptr, nullptr); h;
         h = FindAttribute(h, &cursor, 0x30, nullptr, 0, nullptr, nullptr)) {
        const uint8_t* v = UsableName(h);
        if (!v) continue;
        const uint8_t space = v[NTFS_FN_NAMESPACE];
        if (space & NTFS_NS_WIN32) {
            wrong |= win32 != nullptr;
            if (!win32) win32 = v;
        }
        if (space & NTFS_NS_DOS) {
            wrong |= dos != nullptr;
            if (!dos) dos = v;
        }
    }
    wrong |= (win32 != nullptr) != (dos != nullptr);
    if (win32 && dos && NtfsGet64(win32 + NTFS_FN_PARENT) != NtfsGet64(dos + NTFS_FN_PARENT)) wrong = true;
    if (wrong) {
        sink->Print(1, "Correcting minor file name errors in file 0x%s.", U64ToHex(GetNumber(), hex));
        const uint8_t posix = NTFS_NS_POSIX;
        cursor = nullptr;
        for (uint8_t* h = FindAttribute(nullptr, &cursor, 0x30, nullptr, 0, nullptr, nullptr); h;
             h = FindAttribute(h, &cursor, 0x30, nullptr, 0, nullptr, nullptr)) {
            uint8_t* v = UsableName(h);
            if (!v || !(v[NTFS_FN_NAMESPACE] & NTFS_NS_BOTH)) continue;
            v[NTFS_FN_NAMESPACE] = posix;
            if (CMftRecord* holder = Holder(h)) holder->SetDirty();
            if (index)
                if (api::status_t st = index->UpdateFileName(v, !fix, nullptr, nullptr, &posix)) return st;
        }
    }
    return fix ? WriteChecked() : api::OK;
}

} // namespace VORN

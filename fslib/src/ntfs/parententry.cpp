// The duplicated information (times, sizes, attributes) of a file's name
// brought up to date in its parent directory's index entry, written with
// the parent's record.
#include "api/trace.h"
#include "fslib/ntfsfile.h"
#include "fslib/ntfsindex.h"

namespace VORN {

api::status_t CFileSystemNtfs::UpdateParentEntry(CFileRecord* parent, const uint8_t* fileName, uint32_t length) {
    if (!parent || !fileName || length < NTFS_FN_NAME || NTFS_FN_NAME + 2u * fileName[NTFS_FN_NAME_LENGTH] > length)
        return API_ERR(m_log, api::ERR_INVALIDARG);
    CNtfsIndex* index = nullptr;
    if (api::status_t st = parent->OpenIndex(&index)) return st;
    return index->UpdateFileName(fileName, false, fileName + NTFS_FN_DUP, nullptr, nullptr);
}

} // namespace VORN

// Where directories hand files over to the file objects of the library.
#include "fslib/ntfsdir.h"

namespace VORN {

// File objects of NTFS come with their own module; until it is part of the
// library a file can be looked up and listed but not opened.
api::status_t CDirNtfs::OpenFileObject(CFileSystemNtfs*, CDirNtfs*, CFileRecord*, const FSObjectInfo*,
                                       CFSObject** out) {
    *out = nullptr;
    return api::ERR_NOTSUPPORTED;
}

api::status_t CDirNtfs::SetFileCompressed(CFSObject*, uint32_t) { return api::ERR_NOTSUPPORTED; }

api::status_t CDirNtfs::MakeFileSparse(CFSObject*, api::IMessage*, uint32_t* released) {
    if (released) *released = 0;
    return api::ERR_NOTSUPPORTED;
}

} // namespace VORN

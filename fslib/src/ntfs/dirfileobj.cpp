// Where directories hand files over to the NTFS file objects.
#include "api/trace.h"
#include "fslib/ntfsdir.h"
#include "fslib/ntfsfileobj.h"

namespace VORN {

// Turns a file record into a CFileNtfs object and forwards per-file requests to it by static cast,
// so each caller must pass an object of the matching kind; one whose Init fails is destroyed and
// never reaches the caller.
api::status_t CDirNtfs::OpenFileObject(CFileSystemNtfs* volume, CDirNtfs* parent, CFileRecord* record,
                                       const FSObjectInfo* info, CFSObject** out) {
    *out = nullptr;
    CFileNtfs* file = CFileNtfs::Create(volume);
    if (!file) return API_ERR(volume->GetLog(), api::ERR_NOMEMORY);
    if (api::status_t st = file->Init(parent, record, info)) {
        file->Destroy();
        return st;
    }
    *out = file;
    return api::OK;
}

// Kinds other than FS_KIND_DIR are treated as CFileNtfs; a null object yields a null record.
CFileRecord* CDirNtfs::RecordOfObject(CFSObject* object) {
    if (!object) return nullptr;
    if (object->GetKind() == FS_KIND_DIR) return static_cast<CDirNtfs*>(object)->GetRecord();
    return static_cast<CFileNtfs*>(object)->GetRecord();
}

api::status_t CDirNtfs::SetFileCompressed(CFSObject* file, uint32_t mode) {
    return static_cast<CFileNtfs*>(file)->SetCompressed(mode);
}

api::status_t CDirNtfs::MakeFileSparse(CFSObject* file, api::IMessage* sink, uint32_t* released) {
    return static_cast<CFileNtfs*>(file)->MakeSparse(sink, released);
}

} // namespace VORN

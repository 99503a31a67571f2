// The checker's rebuild of a damaged system file: everything the record held
// gives its clusters back and the record is built again by the formatter's
// builder into the same record object.
#include "checktrace.h"
#include "fslib/ntfscheck.h"
#include "fslib/ntfsfile.h"

namespace VORN {

api::status_t CCheckNtfs::ReleaseForRebuild(CFileRecord* file) {
    if (api::status_t st = file->FreeAllClusters()) return CHK(st);
    MarkRecordUsed(file->GetNumber());
    return api::OK;
}

} // namespace VORN

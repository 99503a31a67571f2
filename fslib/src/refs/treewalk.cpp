// The walk of a mounted v3 volume's directory tree the dump and the
// checker's cluster count share: the root's tree, "$Orphan" and the
// volume's own directory by its id.
#include "fslib/refstreewalk.h"
#include "api/status_fs.h"
#include "fslib/refsobject.h"
#include "fslib/refsobjectrows.h"
#include "fslib/refsstatus.h"
#include "fslib/refsvolume.h"

namespace VORN {

// Walks a volume's directories through FsCheckTree, adding to one set of counts and calling the
// same visitors throughout. RefsWalkVolumeTree goes through the root first, then the orphan
// directory, then the metadata directory by its id, and stops at the first error. The two
// directories besides the root may be absent without failing the walk.
api::status_t RefsWalkDirectoryById(CFileSystemRefs* volume, api::IMemoryManager* mm, api::ILog* log,
                                    uint64_t directoryId, FsTreeCounts* counts, FsTreeFileVisit visit,
                                    void* context, FsTreeDirVisit visitDir) {
    uint64_t id = RefsPackFileId(0, directoryId);
    CFSObject* object = nullptr;
    const api::status_t opened = volume->OpenById(&id, 0, nullptr, &object);
    // A volume without this directory has nothing to count here, so that is success.
    if (opened == api::ERR_NOFILEEXISTS) return api::OK;
    if (opened) return opened;
    if (!object) return api::ERR_INVALIDARG;
    // The cast to CDir is valid only for a directory, so an object of another kind under this id
    // is reported as corruption.
    const api::status_t st = object->GetKind() == FS_KIND_DIR
                                 ? FsCheckTree(static_cast<CDir*>(object), mm, log, counts, visit, context, visitDir)
                                 : REFS_DISK_CORRUPT;
    // Done even when the walk failed; the walk's own error then takes precedence over this one.
    const api::status_t closed = object->Flush(1);
    return st ? st : closed;
}

api::status_t RefsWalkVolumeTree(CFileSystemRefs* volume, api::IMemoryManager* mm, api::ILog* log,
                                 FsTreeCounts* counts, FsTreeFileVisit visit, void* context,
                                 FsTreeDirVisit visitDir) {
    if (!volume->GetRoot()) return api::ERR_NOROOTDIR;
    api::status_t st = FsCheckTree(volume->GetRoot(), mm, log, counts, visit, context, visitDir);
    CDir* orphans = nullptr;
    if (!st) {
        const api::status_t opened = volume->GetRoot()->OpenDir(api::ENC_UTF16, REFS_ORPHAN_NAME, 7, &orphans);
        if (opened == api::OK && orphans) {
            st = FsCheckTree(orphans, mm, log, counts, visit, context, visitDir);
            // The directory is closed whether or not its walk succeeded, and a close error counts
            // only if the walk had none.
            const api::status_t closed = volume->GetRoot()->CloseDir(orphans);
            if (!st) st = closed;
        } else if (opened != api::ERR_NOFILEEXISTS) {
            // Also reached when the open reports OK but gives no directory, which would otherwise
            // pass as success.
            st = opened ? opened : api::ERR_INVALIDARG;
        }
    }
    if (st) return st;
    return RefsWalkDirectoryById(volume, mm, log, REFS_METADATA_DIRECTORY_ID, counts, visit, context, visitDir);
}

} // namespace VORN

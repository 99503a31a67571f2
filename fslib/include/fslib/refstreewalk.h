// The directory tree of a mounted ReFS v3 volume as far as its links reach:
// the tree below the root, "$Orphan" (files unlinked while open, which the
// root's listing leaves out) and the volume's own directory, which links to
// the root by its name link only and is reached by its id. The dump walks
// it so that every table the tree holds is read; the checker's cluster
// count to take every file's runs.
#pragma once
#include <cstdint>
#include "api/log.h"
#include "api/memory.h"
#include "api/status.h"
#include "fslib/treecheck.h"

namespace VORN {

class CFileSystemRefs;

// Walks the three with FsCheckTree on a volume whose objects are open
// (OpenObjects): visit for each file, visitDir (may be null) for each
// directory, both with context. Without a root: ERR_NOROOTDIR, nothing
// walked; otherwise the first failure, with counts holding what was met.
api::status_t RefsWalkVolumeTree(CFileSystemRefs* volume, api::IMemoryManager* mm, api::ILog* log,
                                 FsTreeCounts* counts, FsTreeFileVisit visit, void* context,
                                 FsTreeDirVisit visitDir);

// The directory of that id walked the same way: OK when there is none,
// REFS_DISK_CORRUPT when the id names a file.
api::status_t RefsWalkDirectoryById(CFileSystemRefs* volume, api::IMemoryManager* mm, api::ILog* log,
                                    uint64_t directoryId, FsTreeCounts* counts, FsTreeFileVisit visit,
                                    void* context, FsTreeDirVisit visitDir);

} // namespace VORN

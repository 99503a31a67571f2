// A checker's pass over a mounted volume's tree through the directory
// interface alone: every directory and file opened once, so that any
// structure an open or a read of information cannot take ends the pass.
#pragma once
#include <cstdint>
#include "api/log.h"
#include "api/memory.h"
#include "api/status.h"
#include "fslib/fsobject.h"

namespace VORN {

struct FsTreeCounts {
    uint64_t files = 0;
    uint64_t directories = 0;   // below the start directory
    uint64_t bytes = 0;         // allocated sizes of the files and directories met
};

// Walks everything below `root` (not counted itself): each directory entry
// is opened by its name (OpenDir) and walked, each other entry opened
// (OpenFile), its information read (GetInfo) and closed; "." and ".." are
// passed over. Counts are added to as the walk goes, so they hold what was
// met before a failure. The first failing enumeration, open, read or close
// is answered; a directory met again (a link cycle) answers
// ERR_INCONSISTENT. The walk keeps its own stack: no recursion, however deep
// the tree.
api::status_t FsCheckTree(CDir* root, api::IMemoryManager* mm, api::ILog* log, FsTreeCounts* counts);

// The same walk; each file, once its information is read, is also handed to
// visit (before it is closed), whose failure ends the walk.
using FsTreeFileVisit = api::status_t (*)(void* context, CFile* file, const FSObjectInfo& info);
api::status_t FsCheckTree(CDir* root, api::IMemoryManager* mm, api::ILog* log, FsTreeCounts* counts,
                          FsTreeFileVisit visit, void* context);

// The same walk; each directory, `root` included, is also handed to
// visitDir once opened, before its entries are read. Its failure ends the
// walk; *descend set false passes over the directory's entries (a
// directory the caller met before, in a walk of its own).
using FsTreeDirVisit = api::status_t (*)(void* context, CDir* dir, bool* descend);
api::status_t FsCheckTree(CDir* root, api::IMemoryManager* mm, api::ILog* log, FsTreeCounts* counts,
                          FsTreeFileVisit visit, void* context, FsTreeDirVisit visitDir);

} // namespace VORN

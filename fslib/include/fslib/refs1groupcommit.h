// Commit of a v1 table group: every table registered with the committing
// table's group is prepared (the merges its deletes deferred), and only when
// every preparation succeeded are the tables written back, each through the
// copy-on-write write-back. The group is dissolved afterwards.
#pragma once
#include <cstdint>
#include "fslib/refs1writeback.h"

namespace VORN {

// Commit flags: write the committing table's nodes as well (0 means this);
// dissolve the group once the others are written. With 2 and not 1 the
// committing table leaves the group unwritten: its changed nodes stay for
// the caller's own write-back of it, which gives them their places (a place
// given here and written nowhere would be named by no later pass).
inline constexpr uint32_t REFS1_COMMIT_ALL = 0x1;
inline constexpr uint32_t REFS1_COMMIT_DISSOLVE = 0x2;

// Answers the first failure: of a preparation (nothing was written then), or
// of a table's write-back (the other tables are still written, and no
// checkpoint names the table that failed until it is written whole). The
// tables are written deepest root first: one kept in a row of another
// before that one, down to the tables of copy-on-write root containers. A
// registered table whose root row is missing, or whose chain of rows ends
// in no copy-on-write root, is refused in the preparation. Dropped tables
// write nothing. *written: pages written.
api::status_t RefsCommitGroup1(CmsTrCtx1* ctx, CmsBPlusTable1* table, uint32_t flags, const CmsWriteBack1& wb,
                               uint32_t* written);

} // namespace VORN

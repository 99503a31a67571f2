// Rebuilding damaged HFS+ B-trees from their leaf records into new space.
#include "fslib/chkhfs.h"
#include "hfsplus/chkhfs_internal.h"

namespace VORN {

api::status_t CCheckHfs::RebuildTrees() { return api::ERR_NOTSUPPORTED; }

} // namespace VORN

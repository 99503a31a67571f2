// A last close that deleted its object in memory but could not write the
// change through: the delete stands (nothing rolls it back, and the next
// flush writes it), so the close is answered as the delete it is.
#include "api/log.h"
#include "fslib/refsfileobj.h"
#include "fslib/refsfsnode.h"

namespace VORN {

bool RefsDeleteStood(api::ILog* log, bool deleting, const CRefsNode* node, api::status_t st) {
    if (!deleting || !node || (node->State() & REFS_FSNODE_DELETE_PENDING)) return false;
    if (log)
        log->Print(api::LOG_W, 0, "ReFS v3: a delete stands; writing it through failed (0x%08X), the next flush writes it",
                   unsigned(st));
    return true;
}

} // namespace VORN

// A change (a rename, the delete of an unlinked object at its last close)
// that committed in memory but could not be written through: it stands,
// nothing rolls it back and the next flush writes it, so it is answered as
// done.
#include "api/log.h"
#include "fslib/refsfileobj.h"

namespace VORN {

void RefsChangeStood(api::ILog* log, api::status_t st) {
    if (log)
        log->Print(api::LOG_W, 0,
                   "ReFS v3: a committed change stands; writing it through failed (0x%08X), the next flush writes it",
                   unsigned(st));
}

} // namespace VORN

// The last close of an unlinked object whose delete committed in memory but
// could not be written through: the delete stands, nothing rolls it back and
// the next flush writes it, so the close is answered as the delete done.
#include "api/log.h"
#include "fslib/refsfileobj.h"

namespace VORN {

void RefsCloseStood(api::ILog* log, api::status_t st) {
    if (log)
        log->Print(api::LOG_W, 0, "ReFS v3: a delete stands; writing it through failed (0x%08X), the next flush writes it",
                   unsigned(st));
}

} // namespace VORN

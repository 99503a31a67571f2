// A last close whose changes (a delete among them) committed in memory but
// could not be written through: they stand, nothing rolls them back and the
// next flush writes them, so the close is answered as done.
#include "api/log.h"
#include "fslib/refsfileobj.h"

namespace VORN {

void RefsCloseStood(api::ILog* log, api::status_t st) {
    if (log)
        log->Print(api::LOG_W, 0, "ReFS v3: a close stands; writing it through failed (0x%08X), the next flush writes it",
                   unsigned(st));
}

} // namespace VORN

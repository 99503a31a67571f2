// The redo log's sequence pairs only move forward.
#include "fslib/refsobjecttable.h"
#include "fslib/refsstatus.h"

namespace VORN {

api::status_t RefsAdvanceLsn(uint64_t current[2], const uint64_t next[2]) {
    const bool newer = next[0] > current[0] || (next[0] == current[0] && next[1] > current[1]);
    if (!newer) return REFS_INVALID_PARAMETER;
    current[0] = next[0];
    current[1] = next[1];
    return api::OK;
}

} // namespace VORN

// The check steps not built yet: each finds nothing and changes nothing,
// so a run goes from the open to the end.
#include "extchk.h"

namespace VORN::E2fs {

void check_step3(CheckContext*) {}

} // namespace VORN::E2fs

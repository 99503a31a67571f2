// Whether a whole disk is held by a job: a mount approval (of this process
// or of another live one) dissents for it or for any disk below it, as the
// conversion does for the container it converts.
#pragma once
#include "platform/DiskArbitration.h"

namespace platform::da {

// The first dissent status found for the whole disk named wholeBsd or its
// partitions and volumes; 0 when none dissents.
DAReturn approvalStatusBelow(const char* wholeBsd);

} // namespace platform::da

// The block cache's own status codes (0xA0002070 to 0xA0002077).
#pragma once
#include "api/status.h"

namespace api {

// A cache manager that serves files was asked to serve a block device, or the reverse.
inline constexpr status_t ERR_CACHE_WRONGKIND = status_t(0xA0002075);

} // namespace api

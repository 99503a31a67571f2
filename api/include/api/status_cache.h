// The block cache's own status codes (0xA0002070 to 0xA0002077).
#pragma once
#include "api/status.h"

namespace api {

// The device is registered with the cache manager already.
inline constexpr status_t ERR_CACHE_ALREADYREGISTERED = status_t(0xA0002070);
// The cache manager serves 255 devices already.
inline constexpr status_t ERR_CACHE_TOOMANYDEVICES = status_t(0xA0002071);
// A cache block cannot leave the cache while another holder uses it.
inline constexpr status_t ERR_CACHE_BLOCKINUSE = status_t(0xA0002074);
// A cache manager that serves files was asked to serve a block device, or the reverse.
inline constexpr status_t ERR_CACHE_WRONGKIND = status_t(0xA0002075);
// No device is registered under a block's device id.
inline constexpr status_t ERR_CACHE_NODEVICE = status_t(0xA0002076);
// The end of the data a medium really holds is not known.
inline constexpr status_t ERR_CACHE_DATAENDUNKNOWN = status_t(0xA0002077);

} // namespace api

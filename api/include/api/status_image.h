// The image library's own status codes (0xA0000E01 to 0xA0000E14).
#pragma once
#include "api/status.h"

namespace api {

inline constexpr status_t ERR_IMAGE_FIRST = status_t(0xA0000E01);
inline constexpr status_t ERR_IMAGE_LAST  = status_t(0xA0000E14);

} // namespace api

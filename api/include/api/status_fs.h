// The file-system library's own status codes (0xA00001xx).
#pragma once
#include "api/status.h"

namespace api {

inline constexpr status_t ERR_FS_BADHANDLE       = status_t(0xA0000108); // invalid volume or object handle
inline constexpr status_t ERR_FS_NOTMOUNTED      = status_t(0xA0000111);
inline constexpr status_t ERR_FS_NOCLUSTERS      = status_t(0xA0000123); // not enough free or usable clusters
inline constexpr status_t ERR_FS_JOURNAL         = status_t(0xA000012B); // journal inconsistent or needs replay
inline constexpr status_t ERR_FS_TRANSTOOBIG     = status_t(0xA000012C);
inline constexpr status_t ERR_FS_BADSTATE        = status_t(0xA0000132); // volume not in a state for this operation
inline constexpr status_t ERR_FS_TOOMANYLINKS    = status_t(0xA0000138);
inline constexpr status_t ERR_FS_TOOLARGE        = status_t(0xA0000139); // more clusters than 32 bits count

} // namespace api

// Status codes of the image library (0xA0000Exx); the general codes are api's.
#pragma once
#include "api/status.h"

namespace diraduru {

inline constexpr api::status_t ERR_IMAGE_INVALID = api::status_t(0xA0000E01);     // structure not valid
inline constexpr api::status_t ERR_IMAGE_NO_PARENT = api::status_t(0xA0000E02);   // parent disk not found
inline constexpr api::status_t ERR_IMAGE_END = api::status_t(0xA0000E03);         // end of data
inline constexpr api::status_t ERR_IMAGE_PATH_LONG = api::status_t(0xA0000E04);   // path too long
inline constexpr api::status_t ERR_IMAGE_NO_COMPRESS = api::status_t(0xA0000E05); // compression not available
inline constexpr api::status_t ERR_IMAGE_CANNOT_OPEN = api::status_t(0xA0000E09); // cannot be opened as asked
inline constexpr api::status_t ERR_IMAGE_NO_CIPHER = api::status_t(0xA0000E0A);   // encryption not available
inline constexpr api::status_t ERR_IMAGE_BAD_INFO = api::status_t(0xA0000E0B);    // disk information not usable
inline constexpr api::status_t ERR_IMAGE_BUSY = api::status_t(0xA0000E0C);        // disk busy
inline constexpr api::status_t ERR_IMAGE_NO_CHECKSUM = api::status_t(0xA0000E14); // checksum service missing

} // namespace diraduru

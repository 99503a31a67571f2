// Status codes: an unsigned 32-bit result, 0 for success. This header holds the
// type, the general family (0xA00010xx) and the error-number mapping; the other
// families have a header each (status_fs.h, status_image.h, status_cache.h).
#pragma once
#include <cstdint>

namespace api {

// Every status-returning operation returns this type; discarding it warns.
enum [[nodiscard]] status_t : uint32_t {};

inline constexpr status_t OK = status_t(0);

// General codes, shared by the SDK, the image library and the file-system library.
inline constexpr status_t ERR_INVALIDARG        = status_t(0xA0001001); // bad argument or state; EBADF
inline constexpr status_t ERR_NOSERVICE         = status_t(0xA0001002); // required service or companion missing
inline constexpr status_t ERR_NOTRECOGNIZED     = status_t(0xA0001006); // not of the kind this module handles
inline constexpr status_t ERR_NOMEMORY          = status_t(0xA0001007);
inline constexpr status_t ERR_NOTSYMLINK        = status_t(0xA000100A);
inline constexpr status_t ERR_NODIRSLOT         = status_t(0xA000100B); // no room for a new directory entry
inline constexpr status_t ERR_READ              = status_t(0xA000100C); // also EROFS
inline constexpr status_t ERR_WRITE             = status_t(0xA000100D);
inline constexpr status_t ERR_NOFILEEXISTS      = status_t(0xA000100E); // not found; end of enumeration; ENOENT
inline constexpr status_t ERR_ALREADYEXISTS     = status_t(0xA000100F); // EEXIST
inline constexpr status_t ERR_NOROOTDIR         = status_t(0xA0001010);
inline constexpr status_t ERR_NOCURDIR          = status_t(0xA0001012);
inline constexpr status_t ERR_INVALIDVALUE      = status_t(0xA0001013); // EINVAL; malformed UTF-8/UTF-16
inline constexpr status_t ERR_UNKNOWNENCODING   = status_t(0xA0001014);
inline constexpr status_t ERR_NAMETOOLONG       = status_t(0xA0001015); // or name buffer too small
inline constexpr status_t ERR_FINDHANDLECLOSED  = status_t(0xA0001016);
inline constexpr status_t ERR_NOTBELOWROOT      = status_t(0xA0001017);
inline constexpr status_t ERR_WRONGKIND         = status_t(0xA0001019); // neither directory nor file
inline constexpr status_t ERR_ROOTDIRFULL       = status_t(0xA000101B); // fixed-size root directory full
inline constexpr status_t ERR_INCONSISTENT      = status_t(0xA000101C);
inline constexpr status_t ERR_WRONGOBJECTKIND   = status_t(0xA000101F); // file where a directory is needed, or reverse
inline constexpr status_t ERR_WRITEPROTECTED    = status_t(0xA0001020);
inline constexpr status_t ERR_DIRNOTEMPTY       = status_t(0xA0001021); // ENOTEMPTY
inline constexpr status_t ERR_FILENODATA        = status_t(0xA0001022);
inline constexpr status_t ERR_NOSPACE           = status_t(0xA0001023);
inline constexpr status_t ERR_NOTSUPPORTED      = status_t(0xA0001024);
inline constexpr status_t ERR_BUFFERTOOSMALL    = status_t(0xA0001025);
inline constexpr status_t ERR_MOREDATA          = status_t(0xA0001026);
inline constexpr status_t ERR_USERBREAK         = status_t(0xA0001028);
inline constexpr status_t ERR_MALFORMED         = status_t(0xA0001029);
inline constexpr status_t ERR_THREADRUNNING     = status_t(0xA000102D);
inline constexpr status_t ERR_THREADCREATE      = status_t(0xA000102E);
inline constexpr status_t ERR_DECODE            = status_t(0xA0001034); // cannot decode/convert; names differ
inline constexpr status_t ERR_ACCESSDENIED      = status_t(0xA0001039); // EPERM, EACCES, EBUSY
inline constexpr status_t ERR_NOMATCH           = status_t(0xA000103A);
inline constexpr status_t ERR_UNSUPPORTED       = status_t(0xA000103B); // unsupported kind, format, encoding, flag
inline constexpr status_t ERR_ALREADYRECORDED   = status_t(0xA000103C);

// All ones: no status code of its own, but the answer of several places that
// have no more precise one. Named by where it comes from.
inline constexpr status_t ERR_UNMAPPED          = status_t(0xFFFFFFFF); // error number the mapping does not know
inline constexpr status_t ERR_NODEVICE          = status_t(0xFFFFFFFF); // image device without an open image
inline constexpr status_t ERR_CODEC             = status_t(0xFFFFFFFF); // zlib or LZ4 refused the data (traced)
inline constexpr status_t ERR_FILE_FAILED       = status_t(0xFFFFFFFF); // file service call failed, no finer code

// Maps an operating-system error number to a status code.
status_t ErrnoToError(int err);

} // namespace api

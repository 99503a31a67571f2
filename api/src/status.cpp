/*
 * Translates errno values into the library's status codes; several share one code, and a value
 * without a case, 0 included, becomes ERR_UNMAPPED.
 */
#include "api/status.h"
#include <cerrno>

namespace api {

status_t ErrnoToError(int err) {
    switch (err) {
    case EPERM:
    case EACCES:
    case EBUSY: return ERR_ACCESSDENIED;
    case ENOENT: return ERR_NOFILEEXISTS;
    case EBADF: return ERR_INVALIDARG;
    case EEXIST: return ERR_ALREADYEXISTS;
    case EINVAL: return ERR_INVALIDVALUE;
    case EROFS: return ERR_READ;
    case ENOTEMPTY: return ERR_DIRNOTEMPTY;
    default: return ERR_UNMAPPED;
    }
}

} // namespace api

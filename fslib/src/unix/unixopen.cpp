// Opening unix-family objects by id.
#include "api/trace.h"
#include "fslib/unixfs.h"

namespace VORN {

api::status_t CUnixFileSystem::FollowLinkById(uint64_t*, uint16_t*, CUnixInode**) { return api::OK; }

api::status_t CUnixFileSystem::OpenObjectById(uint64_t*, uint32_t, uint16_t*, CFSObject**) {
    return api::ERR_NOTSUPPORTED;
}

} // namespace VORN

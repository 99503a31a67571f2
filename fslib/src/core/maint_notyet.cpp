// The ext tools are not part of the library yet: their
// entries refuse every request, so the front ends treat the types as having
// nothing to offer.
#include "fslib/extmaint.h"
#include "fslib/ntfsmaint.h"

namespace VORN {

bool GetExtfsClusterSizes(uint64_t, const uint64_t*, uint16_t, api::IMessage*, FsFormatLimits*) { return false; }

api::status_t FormatExtfs(uint64_t, api::IMemoryManager*, api::IDeviceRWBlock*, api::IStringManager*, api::ITime*,
                          api::IMessage*, api::ILog*, uint16_t, uint32_t, uint8_t, const void*, uint64_t,
                          const FsBadArea*, const void*) {
    return api::ERR_NOTSUPPORTED;
}

api::status_t CheckExtfs(api::IMemoryManager*, api::IDeviceRWBlock* device, api::IStringManager*, api::ITime*,
                         api::IMessage*, api::ILog*, const FsCheckOptions*, FsCheckResult*) {
    return device ? api::ERR_NOTSUPPORTED : api::ERR_INVALIDARG;
}

} // namespace VORN

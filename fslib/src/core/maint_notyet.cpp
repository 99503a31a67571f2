// The ext checker is not part of the library yet: its entry refuses every
// request, so the front ends treat ext as having no check to offer.
#include "fslib/extmaint.h"
#include "fslib/ntfsmaint.h"

namespace VORN {

api::status_t CheckExtfs(api::IMemoryManager*, api::IDeviceRWBlock* device, api::IStringManager*, api::ITime*,
                         api::IMessage*, api::ILog*, const FsCheckOptions*, FsCheckResult*) {
    return device ? api::ERR_NOTSUPPORTED : api::ERR_INVALIDARG;
}

} // namespace VORN

#include "api/trace.h"
#include "rwcontrol/rwcontrol.h"

namespace rwcontrol {

// The block cache is not linked into this module yet: every request for it
// is refused and nothing is made.
api::status_t CRwControl::MakeCachedDevice(api::IInterface* registry, api::IDeviceRWBlock*, api::IDeviceRWBlock**) {
    return API_ERR(static_cast<api::ILog*>(registry->GetInterface(api::IID_LOG)), api::ERR_NOTSUPPORTED);
}

void CRwControl::ReleaseCacheManager() {
    m_cache = nullptr;
}

} // namespace rwcontrol

#include "cachemgm/cachemanager.h"
#include "rwcontrol/rwcontrol.h"

namespace rwcontrol {

// One cache manager per control, made on the first request for the cache and
// shared by every cached device the control makes. The cache refuses a
// device that already sits behind it.
api::status_t CRwControl::MakeCachedDevice(api::IInterface* registry, api::IDeviceRWBlock* device,
                                           api::IDeviceRWBlock** out) {
    if (!m_cache) {
        const api::status_t st =
            cachemgm::CreateCacheManager(registry, m_cacheBlockSize, m_dataBlocks, m_metadataBlocks, &m_cache);
        if (st != api::OK) {
            m_cache = nullptr;
            return st;
        }
    }
    return m_cache->CreateCachedDeviceRWBlock(device, out);
}

void CRwControl::ReleaseCacheManager() {
    if (m_cache) m_cache->Release();
    m_cache = nullptr;
}

} // namespace rwcontrol

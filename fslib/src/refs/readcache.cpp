// The volume's read cache front.
#include "fslib/refsreadcache.h"

namespace VORN {

// Gates read-ahead on a volume so that no new request goes out while one is outstanding. Attach
// stores the volume that the other calls work through, Reset picks the active device again,
// Prefetch sends the request and Settle frees the slot.
void CmsReadCache::Attach(CmsReadCacheVolume* volume) {
    m_volume = volume;
    if (volume->cacheField == REFS_CACHE_FIELD_UNSET) volume->cacheField = 0;
}

void CmsReadCache::Reset() {
    state = 4;
    if (!m_volume) return;
    if (m_volume->readOnly) m_volume->cacheDevice = nullptr;
    m_volume->activeDevice = m_volume->cacheDevice;
    if (!m_volume->cacheDevice && !m_volume->logKeepsRequest) outstanding = 0;
    pendingFlag = false;
}

api::status_t CmsReadCache::Prefetch(const void* request) {
    // A prefetch that cannot run is no error: a missing volume, device, metadata access or handler
    // gives OK.
    if (!m_volume || !m_volume->cacheDevice || !m_volume->metadataAccess || outstanding || !m_volume->readAhead)
        return api::OK;
    const api::status_t st = m_volume->readAhead(m_volume->context, request);
    if (!st) {
        outstanding = 1;
        requestPending = true;
    }
    return st;
}

void CmsReadCache::Settle() {
    if (!requestPending && pendingFlag) outstanding = 0;
}

uint32_t RefsAlwaysFail() { return 0xFFFFFFFF; }
uint32_t RefsIsActive(bool holdsActiveEntry) { return holdsActiveEntry ? 0xFFFFFFFF : 0; }
uint32_t RefsAlwaysZero() { return 0; }
void RefsNoOp2(void*, void*) {}

} // namespace VORN

// The read cache and the allocation search strategies a mounted v3 volume
// makes: the metadata, composed and unbounded strategies with the object
// store, the tiering one when the tiers are set up, and the metadata band
// laid over the whole volume once the global allocator is open, which then
// searches through them.
#include "api/trace.h"
#include "fslib/refsglobal.h"
#include "fslib/refsreadcache.h"
#include "fslib/refsstatus.h"
#include "fslib/refsstrategy.h"
#include "fslib/refsvolume.h"

namespace VORN {

api::status_t CFileSystemRefs::MakeReadCache() {
    if (!m_readCacheVolume) {
        m_readCacheVolume = static_cast<CmsReadCacheVolume*>(m_memMgr->Alloc(sizeof(CmsReadCacheVolume), 0));
        if (!m_readCacheVolume) return api::ERR_NOMEMORY;
    }
    *m_readCacheVolume = CmsReadCacheVolume{};
    m_readCacheVolume->readOnly = m_io.readOnly;
    if (!m_readCache) m_readCache = CmsReferenced::New<CmsReadCache>(m_memMgr);
    if (!m_readCache) return api::ERR_NOMEMORY;
    m_readCache->Attach(m_readCacheVolume);
    return api::OK;
}

void CFileSystemRefs::ResetReadCache() {
    if (!m_readCache) return;
    m_readCacheVolume->readOnly = m_io.readOnly;
    m_readCache->Reset();
}

api::status_t CFileSystemRefs::MakeStrategies() {
    m_metadataStrategy = CmsSearchStrategy::New<CmsMetadataSearchStrategy>(m_memMgr, m_clusters, m_clustersPerNode,
                                                                           m_global);
    if (!m_metadataStrategy) return api::ERR_NOMEMORY;
    if (api::status_t st = m_metadataStrategy->Init()) return st;
    // The band rounds to whole 64 MiB, the allocator's group (its own
    // granularity here is one cluster).
    m_metadataStrategy->SetBandGranularity(uint64_t{1} << (26 - m_io.clusterShift));
    m_composedStrategy = CmsSearchStrategy::New<CmsComposedSearchStrategy>(m_memMgr);
    if (!m_composedStrategy) return api::ERR_NOMEMORY;
    if (api::status_t st = m_composedStrategy->Init()) return st;
    m_unboundedStrategy = CmsSearchStrategy::New<CmsUnboundedSearchStrategy>(m_memMgr);
    if (!m_unboundedStrategy) return api::ERR_NOMEMORY;
    return m_unboundedStrategy->Init();
}

api::status_t CFileSystemRefs::SetupTiering() {
    // One tier: nothing sets another.
    m_tiers[0] = m_tiers[1] = 1;
    m_tierCount = 1;
    if (!m_tieringStrategy) {
        m_tieringStrategy = CmsSearchStrategy::New<CmsTieringSearchStrategy>(m_memMgr);
        if (!m_tieringStrategy) return api::ERR_NOMEMORY;
        if (api::status_t st = m_tieringStrategy->Init()) return st;
    }
    m_tieringStrategy->Reset();
    if (m_tierCount > 1) m_composedStrategy->SetInner(m_metadataStrategy, m_tieringStrategy);
    return api::OK;
}

api::status_t CFileSystemRefs::LayBands() {
    if (!m_global || !m_metadataStrategy) return api::OK;
    uint64_t start = 0;
    if (api::status_t st = CmsSearchStrategy::ResetHint(m_metadataStrategy, m_tr, &start)) return st;
    if (m_tierCount < 2) {
        // Laid once over the whole volume when it has fewer than two tiers.
        // Setup records the band in the allocator's header, which the
        // allocators' flush writes when it differs from the stored one: the
        // first writable mount writes it, later ones find it as they lay it.
        const uint64_t length = m_clusters - start;
        const api::status_t st = m_metadataStrategy->Setup(m_tr, &start, &length);
        // A volume too small for a band has none (its searches cover it whole).
        if (st && st != REFS_DISK_FULL) return st;
    }
    m_global->SetStrategy(AllocationStrategy());
    return api::OK;
}

CmsSearchStrategy* CFileSystemRefs::AllocationStrategy() const {
    if (m_tierCount >= 2) return m_composedStrategy;
    return m_metadataStrategy;
}

void CFileSystemRefs::ReleaseStrategies() {
    if (m_global) m_global->SetStrategy(nullptr);
    auto free = [](auto*& s) {
        if (s) CmsSearchStrategy::Free(s);
        s = nullptr;
    };
    free(m_metadataStrategy);
    free(m_composedStrategy);
    free(m_unboundedStrategy);
    free(m_tieringStrategy);
    m_tierCount = 0;
    m_tiers[0] = m_tiers[1] = 0;
    if (m_readCache) m_readCache->Release(), m_readCache = nullptr;
    if (m_readCacheVolume) m_memMgr->Free(m_readCacheVolume), m_readCacheVolume = nullptr;
}

} // namespace VORN

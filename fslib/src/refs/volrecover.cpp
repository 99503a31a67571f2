// The mount's recovery of space a power cut left held: the volume's
// clusters counted from its newest checkpoint (on a volume of its own,
// read-only, over the same device), and what the allocators hold that
// nothing reaches given back to them.
#include <algorithm>
#include <vector>
#include "api/trace.h"
#include "fslib/refsallocator.h"
#include "fslib/refsbplus.h"
#include "fslib/refscheck.h"
#include "fslib/refscontainer.h"
#include "fslib/refsglobal.h"
#include "fslib/refsnodecache.h"
#include "fslib/refsstatus.h"
#include "fslib/refstrctx.h"
#include "fslib/refsvolume.h"

namespace VORN {

namespace {

struct LeakedRun {
    uint32_t allocator;
    uint64_t first, count;
};

struct Leaks {
    std::vector<LeakedRun> runs;
    bool lost = false;   // no memory to keep them all
};

void KeepRun(void* context, uint32_t allocator, uint64_t first, uint64_t count) {
    auto* leaks = static_cast<Leaks*>(context);
    try {
        leaks->runs.push_back({allocator, first, count});
    } catch (const std::bad_alloc&) {
        leaks->lost = true;
    }
}

} // namespace

api::status_t CFileSystemRefs::OpenSecondAllocator(CmsAllocatorBase** out) {
    *out = nullptr;
    if (!m_secondTable || !m_tr || !m_allocVolume || !m_global) return api::OK;
    const uint32_t group = uint32_t(0x4000000u >> m_io.clusterShift);
    auto* second = CmsReferenced::New<CmsAllocatorBase>(m_memMgr, m_allocVolume, m_global, false, false, group,
                                                        m_clustersPerNode);
    if (!second) return API_ERR(m_log, api::ERR_NOMEMORY);
    api::status_t st = second->Open(m_tr, m_secondTable, REFS_SECOND_ALLOCATOR_ID, false);
    if (!st) st = second->LoadHeader(m_tr, true);
    if (!st && (second->Header().Total() > m_clusters || second->Header().Free() > second->Header().Total()))
        st = REFS_DISK_CORRUPT;
    (void)m_tr->End();
    if (st) {
        second->Release();
        return API_ERR(m_log, st);
    }
    second->SetCacheInUse(true);
    *out = second;
    return api::OK;
}

void CFileSystemRefs::ReturnUnreachedClusters() {
    if (m_io.readOnly || !m_global || !m_tr) return;
    Leaks leaks;
    RefsClusterCount count;
    const api::status_t counted = RefsCountClusters(m_memMgr, m_strMgr, m_time, m_device, m_log, &count, KeepRun, &leaks);
    // A volume the count cannot walk, or whose walk disagrees with its
    // allocators the other way, is not one to free clusters on; without
    // memory the space waits for a later mount (the mount has written
    // already and goes on).
    // A power cut leaves a few nodes' places and the runs of a deletion;
    // more held for nothing than the walk reached says the walk missed
    // structure (a damaged volume): nothing is given back then either.
    // Structure the walk does not follow (or held clusters no row covers)
    // makes every "unreached" cluster possibly live: nothing goes back.
    if (counted || count.incomplete || count.unheld || count.shared || leaks.lost || count.leaked > count.reached) {
        if (m_log)
            m_log->Print(api::LOG_W, 0,
                         "ReFS v3 mount: clusters held but unreached are kept (count %08X, %llu held for nothing, "
                         "%llu reached, %llu unheld, %llu shared)",
                         unsigned(counted), static_cast<unsigned long long>(count.leaked),
                         static_cast<unsigned long long>(count.reached), static_cast<unsigned long long>(count.unheld),
                         static_cast<unsigned long long>(count.shared));
        return;
    }
    if (leaks.runs.empty()) return;
    uint64_t returned = 0;
    api::status_t st = api::OK;
    // The mount keeps the second allocator as a table only: its band's
    // runs go back through an allocator object made for them.
    CmsAllocatorBase* second = nullptr;
    if (std::any_of(leaks.runs.begin(), leaks.runs.end(), [](const LeakedRun& r) { return r.allocator == 1; }))
        st = OpenSecondAllocator(&second);
    for (const LeakedRun& run : leaks.runs) {
        if (st) break;
        // The count reads the newest checkpoint on the disk; the give-backs
        // of places it held run after its block was filled, and may have
        // placed this mount's nodes there again. Such a run is in use.
        if (m_cache && m_cache->HoldsClusters(run.first, run.count)) continue;
        CmsAllocatorBase* owner = run.allocator == 0 ? static_cast<CmsAllocatorBase*>(m_global)
                                  : run.allocator == 2 ? m_third
                                                       : second;
        if (!owner) continue;
        st = owner->ClaimExactRange(m_tr, {run.first, run.count}, false);
        if (!st && owner == second) st = second->SaveHeader(m_tr);
        // Container use counts follow the global allocator's clusters: a run
        // goes back only with its containers' counts, each run committed on
        // its own so a failed one takes back only itself.
        if (run.allocator == 0 && m_containers)
            for (uint64_t c = run.first; c < run.first + run.count && !st; ++c)
                st = m_containers->AccountRange(m_tr, {c, 1}, false, false);
        if (!st) st = m_tr->Commit();
        if (st) break;
        returned += run.count;
    }
    if (second) second->Release();
    if (st) {
        (void)m_tr->End();
        if (m_log)
            m_log->Print(api::LOG_W, 0, "ReFS v3 mount: unreached clusters not given back past %llu (%08X)",
                         static_cast<unsigned long long>(returned), unsigned(st));
        return;
    }
    if (m_log)
        m_log->Print(api::LOG_I, 4, "ReFS v3 mount: %llu clusters held but unreached given back",
                     static_cast<unsigned long long>(returned));
}

} // namespace VORN

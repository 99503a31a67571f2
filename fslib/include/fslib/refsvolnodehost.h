// Where a table of a mounted (or formatting) ReFS v3 volume places its
// nodes: new places from the volume's allocator the table's schema names,
// each node's clusters addressed as the container table names them, old
// places given back to the same allocator once no checkpoint on disk names
// them. Node reads and writes go through the volume's cluster I/O (the node
// cache's), so the host only decides places.
#pragma once
#include <cstdint>
#include <vector>
#include "fslib/refsallocator.h"
#include "fslib/refscontainer.h"
#include "fslib/refsnoderead.h"

namespace VORN {

class CmsVolumeNodeHost final : public CmsNodeHost {
public:
    // allocator: the one handing out this table's node places (not owned);
    // containers: the volume's container table when the allocator hands
    // out container addresses, null for disk clusters (not owned);
    // clusters: the volume's cluster count, the bound of every disk place.
    CmsVolumeNodeHost(CmsAllocatorBase* allocator, CmsContainerTable* containers, uint64_t clusters,
                      uint32_t clustersPerNode, uint32_t tier)
        : m_allocator(allocator), m_containers(containers), m_clusters(clusters),
          m_clustersPerNode(clustersPerNode), m_tier(tier) {}
    ~CmsVolumeNodeHost() override;
    CmsVolumeNodeHost(const CmsVolumeNodeHost&) = delete;
    CmsVolumeNodeHost& operator=(const CmsVolumeNodeHost&) = delete;

    api::status_t MarkDirty(CmsTrCtx*, void*) override { return api::OK; }
    // One node's clusters, class-1 counted, in at most three runs: a
    // fourth run goes back at once and the request answers REFS_DISK_FULL
    // (a node written over fewer clusters would overwrite its neighbours).
    api::status_t AllocateRuns(CmsTrCtx* tr, void* table, RefsNodeRun runs[3], uint32_t* count) override;
    // REFS_DISK_CORRUPT when a cluster lands on no disk place (a container
    // without backing) or past the volume.
    api::status_t Translate(CmsTrCtx* tr, void* table, RefsNodeLocation* where) override;
    // A run the allocator refuses to take back stays used (space lost, not
    // data): counted in LostRuns. One refused for want of memory is kept
    // and given back with the next runs (GiveBackKept) instead.
    void FreeRuns(CmsTrCtx* tr, void* table, const RefsNodeRun* runs, uint32_t count) override;
    uint8_t DataChecksumKind(void*) const override {
        return m_containers && m_allocator && (m_allocator->KindFlags() & REFS_ALLOC_GLOBAL)
                   ? m_containers->ChecksumKind()
                   : 0;
    }
    // The kept runs back to the allocator; ERR_NOMEMORY keeps the rest. A
    // run leaves the list with the transaction: a rollback lists it again.
    api::status_t GiveBackKept(CmsTrCtx* tr);

    // The room for kept runs past the fixed slots, taken once when the host
    // is made (keeping must never need memory: it happens for want of it).
    // ERR_NOMEMORY leaves only the fixed slots.
    api::status_t TakeKeptRoom(api::IMemoryManager* mm);

    uint64_t LostRuns() const { return m_lost; }
    uint32_t KeptRuns() const { return m_keptCount; }
    uint32_t KeptRoom() const { return kKeptFixed + (m_keptMore ? kKeptMore : 0); }
    // While set, every request answers REFS_VOLUME_FAILED with nothing
    // taken: between giving back places the newest checkpoint still names
    // and writing the next one, a new node could land on one of them.
    void RefuseAllocation(bool refuse) { m_refuse = refuse; }
    uint64_t RefusedRequests() const { return m_refused; }

    // While collecting (a checkpoint's give-back of the places the previous
    // one held), the disk runs given back are listed for the trim that may
    // follow once the checkpoint naming none of them has landed. Turning it
    // off empties the list; without memory for it a run is just not trimmed.
    void CollectGiven(bool on) {
        m_collect = on;
        if (!on) m_given.clear();
    }
    const std::vector<RefsRange>& Given() const { return m_given; }

private:
    // A run of this host's addresses back to the allocator (and out of its
    // containers' use).
    api::status_t GiveBack(CmsTrCtx* tr, const RefsRange& run);
    // Gives the run back, keeping it when memory ran short, else counting
    // it lost.
    void GiveBackOrKeep(CmsTrCtx* tr, const RefsRange& run);

    // Lists a run, or counts it lost when the list is full.
    void Keep(const RefsRange& run);

    // Lists again a kept run whose give-back rolled back. Each record holds a
    // reference on it: a host let go before its records only detaches it.
    class KeptUndo final : public CmsUndoOwner {
    public:
        KeptUndo(api::IMemoryManager* mm, CmsVolumeNodeHost* host) : CmsUndoOwner(mm), m_host(host) {}
        api::status_t CommitUndo(CmsTrCtx*, CmsUndoRecord*) override { return api::OK; }
        api::status_t RollbackUndo(CmsTrCtx* tr, CmsUndoRecord* record) override;
        void Detach() { m_host = nullptr; }

    private:
        CmsVolumeNodeHost* m_host;
    };

    // Fixed slots, then a block taken with the host, so that keeping a run
    // never needs memory itself. A flush's write-back frees a node place
    // per node it moves, far more than the fixed slots hold.
    static constexpr uint32_t kKeptFixed = 32;
    static constexpr uint32_t kKeptMore = 480;
    RefsRange& KeptAt(uint32_t i) { return i < kKeptFixed ? m_kept[i] : m_keptMore[i - kKeptFixed]; }
    RefsRange m_kept[kKeptFixed] = {};
    RefsRange* m_keptMore = nullptr;
    api::IMemoryManager* m_keptMemory = nullptr;
    uint32_t m_keptCount = 0;
    KeptUndo* m_keptUndo = nullptr;

    CmsAllocatorBase* m_allocator;
    CmsContainerTable* m_containers;
    uint64_t m_clusters;
    uint32_t m_clustersPerNode;
    uint32_t m_tier;
    uint64_t m_lost = 0;
    uint64_t m_refused = 0;
    bool m_refuse = false;
    bool m_collect = false;
    std::vector<RefsRange> m_given;
};

} // namespace VORN

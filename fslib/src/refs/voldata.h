// The clusters under the files' data streams of a mounted ReFS v3 volume:
// runs from the global allocator, cluster I/O on the device, and freed runs
// held until two checkpoints no longer name them.
#pragma once
#include <cstdint>
#include <vector>
#include "api/rwblock.h"
#include "fslib/refsnodeio.h"
#include "fslib/refsstream.h"
#include "fslib/refstrctx.h"

namespace VORN {

class CmsGlobalAllocator;
class CmsRefCountTable;

class CRefsDataVolume final : public CmsStreamVolume, public CmsUndoOwner {
public:
    CRefsDataVolume(api::IMemoryManager* mm, api::IDeviceRWBlock* device, CmsGlobalAllocator* global,
                    CmsContainerTable* table, uint8_t shift, uint64_t clusters, const CmsVolumeIo* io);

    api::status_t ClusterIo(CmsTrCtx* tr, uint64_t cluster, uint64_t count, uint8_t* buffer, bool write) override;
    // The mount's write hold comes and goes in front of the device.
    void SetDevice(api::IDeviceRWBlock* device) { m_device = device; }
    api::status_t Allocate(CmsTrCtx* tr, uint64_t* hint, uint64_t count, uint32_t allocatorFlags, uint32_t tier,
                           RefsRun runs[4], uint32_t* runCount) override;
    // The run is held by an undo record; its commit queues the run for the
    // flush after next, a rollback drops it (the rows name it again). The
    // lists' room for it is taken here: ERR_NOMEMORY fails the caller, never
    // the commit.
    api::status_t DeferRelease(CmsTrCtx* tr, const RefsRun& run, bool reserved) override;
    api::status_t CommitStep(CmsTrCtx* tr) override { return tr->Commit(); }
    api::status_t EndTransaction(CmsTrCtx* tr) override { return tr->End(); }

    // At a flush's start: the runs freed before the previous flush go back
    // to the allocator (no checkpoint on disk names them any more). A run
    // leaves the list with the transaction: a rollback lists it again.
    // counts: the volume's shared-cluster counts, if any.
    api::status_t ReleaseReady(CmsTrCtx* tr, CmsRefCountTable* counts);
    // After a flush's checkpoints: the runs freed since become ready.
    void CheckpointWritten();
    bool Holding() const { return !m_committed.empty() || !m_ready.empty(); }
    uint64_t HeldClusters() const;

    api::status_t CommitUndo(CmsTrCtx* tr, CmsUndoRecord* record) override;
    api::status_t RollbackUndo(CmsTrCtx* tr, CmsUndoRecord* record) override;

    // Trims disk clusters no checkpoint names (freed data runs, given-back
    // node places). A device without discard is asked once; other failures
    // only cost the trim.
    void Discard(uint64_t first, uint64_t count);

private:
    api::status_t GiveBack(CmsTrCtx* tr, const RefsRun& run, CmsRefCountTable* counts);
    // Whether a cluster of the run carries a count (or its count is unknown).
    static bool Shared(CmsTrCtx* tr, CmsRefCountTable* counts, uint64_t first, uint64_t count);
    api::IDeviceRWBlock* m_device;
    CmsGlobalAllocator* m_global;
    // The volume's state: a volume mounted read-only writes no file data.
    const CmsVolumeIo* m_io;
    std::vector<RefsRun> m_committed, m_ready;
    // Runs freed by transactions not yet committed or rolled back.
    size_t m_inFlight = 0;
    bool m_lost = false;
    bool m_noDiscard = false;
};

} // namespace VORN

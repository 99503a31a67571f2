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
    // counts: where the volume keeps its shared-cluster counts (the table
    // there, if any, comes and goes with the store).
    CRefsDataVolume(api::IMemoryManager* mm, api::IDeviceRWBlock* device, CmsGlobalAllocator* global,
                    CmsContainerTable* table, uint8_t shift, uint64_t clusters, const CmsVolumeIo* io,
                    CmsRefCountTable* const* counts);

    api::status_t ClusterIo(CmsTrCtx* tr, uint64_t cluster, uint64_t count, uint8_t* buffer, bool write) override;
    // The mount's write hold comes and goes in front of the device.
    void SetDevice(api::IDeviceRWBlock* device) { m_device = device; }
    api::status_t Allocate(CmsTrCtx* tr, uint64_t* hint, uint64_t count, uint32_t allocatorFlags, uint32_t tier,
                           RefsRun runs[4], uint32_t* runCount) override;
    // Clusters another file shares (their count is above 0) are not freed:
    // their count drops by one in the caller's transaction. Clusters
    // counted only at their disk address stay allocated, counts untouched.
    // The rest is held by an undo record; its commit queues it for the
    // flush after next, a rollback drops it (the rows name it again). The
    // lists' room for it is taken here: ERR_NOMEMORY fails the caller, never
    // the commit.
    api::status_t DeferRelease(CmsTrCtx* tr, const RefsRun& run, bool reserved) override;
    // By either address; a count that cannot be read answers its status.
    api::status_t Shared(CmsTrCtx* tr, uint64_t first, uint64_t count, bool* shared) override;
    api::status_t CommitStep(CmsTrCtx* tr) override { return tr->Commit(); }
    api::status_t EndTransaction(CmsTrCtx* tr) override { return tr->End(); }

    // At a flush's start: the runs freed before the previous flush go back
    // to the allocator (no checkpoint on disk names them any more). A run
    // leaves the list with the transaction: a rollback lists it again.
    api::status_t ReleaseReady(CmsTrCtx* tr);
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
    api::status_t GiveBack(CmsTrCtx* tr, const RefsRun& run);
    // How the first clusters of a run of volume clusters stand against the
    // counts: length clusters from first with one answer each for the count
    // at the volume address (the one the rows name, which clones share)
    // and at the disk address it translates to (kept for counts another
    // writer may have keyed so). A count that cannot be read is shared.
    struct Sharing {
        uint64_t length;
        bool counted, diskCounted;
    };
    api::status_t Share(CmsTrCtx* tr, uint64_t first, uint64_t count, Sharing* out);
    // Whether no cluster of the run is shared by either address.
    bool Unshared(CmsTrCtx* tr, uint64_t first, uint64_t count);
    api::status_t Defer(CmsTrCtx* tr, const RefsRun& run);
    api::IDeviceRWBlock* m_device;
    CmsGlobalAllocator* m_global;
    // The volume's state: a volume mounted read-only writes no file data.
    const CmsVolumeIo* m_io;
    CmsRefCountTable* const* m_counts;
    std::vector<RefsRun> m_committed, m_ready;
    // Runs freed by transactions not yet committed or rolled back.
    size_t m_inFlight = 0;
    bool m_lost = false;
    bool m_noDiscard = false;
};

} // namespace VORN

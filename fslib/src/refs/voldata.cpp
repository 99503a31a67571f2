// Data clusters of a mounted ReFS v3 volume's file streams.
#include "voldata.h"
#include <algorithm>
#include <new>
#include "api/byteorder.h"
#include "fslib/refscontainer.h"
#include "fslib/refsglobal.h"
#include "fslib/refsrefcount.h"
#include "fslib/refsstatus.h"
#include "fslib/refsverifiednodes.h"

namespace VORN {

namespace {
// A run freed by the transaction; its commit lists it.
constexpr uint32_t kFreedRun = 16;
// A ready run given back; its rollback lists it again.
constexpr uint32_t kReadyRun = 17;
constexpr uint32_t kRunBytes = 16;

// Room for `more` entries beyond the list's size, grown by doubling.
bool Room(std::vector<RefsRun>* list, size_t more) {
    const size_t need = list->size() + more;
    if (need <= list->capacity()) return true;
    try {
        list->reserve(std::max(need, 2 * list->capacity()));
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}
} // namespace

CRefsDataVolume::CRefsDataVolume(api::IMemoryManager* mm, api::IDeviceRWBlock* device, CmsGlobalAllocator* global,
                                 CmsContainerTable* table, uint8_t shift, uint64_t clusters, const CmsVolumeIo* io,
                                 CmsRefCountTable* const* counts)
    : CmsUndoOwner(mm), m_device(device), m_global(global), m_io(io), m_counts(counts) {
    containers = table;
    clusterShift = shift;
    clusterCount = clusters;
}

api::status_t CRefsDataVolume::ClusterIo(CmsTrCtx*, uint64_t cluster, uint64_t count, uint8_t* buffer, bool write) {
    if (!m_device || !buffer || cluster >= clusterCount || count > clusterCount - cluster) return REFS_DISK_CORRUPT;
    if (write && m_io && m_io->readOnly) return api::ERR_WRITEPROTECTED;
    const uint64_t at = cluster << clusterShift;
    const uint64_t bytes = count << clusterShift;
    // Data over clusters a node held: the node's kept block goes.
    if (write && m_io && m_io->verified) m_io->verified->Forget(cluster, count);
    return write ? m_device->WriteBytes(&at, buffer, bytes, 0) : m_device->ReadBytes(&at, buffer, bytes, 0);
}

api::status_t CRefsDataVolume::Allocate(CmsTrCtx* tr, uint64_t* hint, uint64_t count, uint32_t allocatorFlags,
                                        uint32_t tierIndex, RefsRun runs[4], uint32_t* runCount) {
    *runCount = 0;
    if (!m_global) return REFS_DISK_FULL;
    RefsRange got[REFS_ALLOC_EXTENTS] = {};
    uint64_t from = hint ? *hint : 0;
    if (api::status_t st = m_global->Allocate(tr, got, {from, count}, 0, allocatorFlags, tierIndex, &from)) return st;
    for (uint32_t i = 0; i < REFS_ALLOC_EXTENTS && got[i].length; ++i) runs[(*runCount)++] = {got[i].start, got[i].length};
    if (hint) *hint = from;
    return *runCount ? api::OK : REFS_DISK_FULL;
}

api::status_t CRefsDataVolume::DeferRelease(CmsTrCtx* tr, const RefsRun& run, bool reserved) {
    // Reserved runs were never handed out: nothing to give back.
    if (reserved || !run.count) return api::OK;
    if (!m_counts || !*m_counts) return Defer(tr, run);
    for (uint64_t c = run.first, left = run.count; left;) {
        Sharing s{};
        if (api::status_t st = Share(tr, c, left, &s)) return st;
        api::status_t st = api::OK;
        // Another file keeps the clusters: one owner fewer. A count only
        // at the disk address is not known to be this run's: the clusters
        // stay allocated rather than be freed under another file.
        if (s.counted) st = (*m_counts)->DecrementOne(tr, {c, s.length});
        else if (!s.diskCounted) st = Defer(tr, {c, s.length});
        if (st) return st;
        c += s.length;
        left -= s.length;
    }
    return api::OK;
}

api::status_t CRefsDataVolume::Defer(CmsTrCtx* tr, const RefsRun& run) {
    // The lists' room is taken now, while the caller can still fail: the
    // commit that lists the run and the checkpoint that makes it ready
    // must not need memory (a run they cannot list stays used for good).
    const size_t waiting = m_committed.size() + m_inFlight + 1;
    if (!Room(&m_committed, m_inFlight + 1) || !Room(&m_ready, waiting)) return api::ERR_NOMEMORY;
    CmsUndoRecord* r = tr->NewUndoRecord(this, kFreedRun, kRunBytes, 0);
    if (!r) return api::ERR_NOMEMORY;
    if (r == REFS_UNDO_DUMMY) {
        m_committed.push_back(run);
        return api::OK;
    }
    api::PutLe64(r->data, run.first);
    api::PutLe64(r->data + 8, run.count);
    tr->PushUndoRecord(r, nullptr, nullptr);
    ++m_inFlight;
    return api::OK;
}

api::status_t CRefsDataVolume::CommitUndo(CmsTrCtx*, CmsUndoRecord* r) {
    if (r->type != kFreedRun || r->length < kRunBytes) return api::OK;
    if (m_inFlight) --m_inFlight;
    const RefsRun run{api::GetLe64(r->data), api::GetLe64(r->data + 8)};
    if (!Room(&m_committed, 1)) {
        // Clusters stay used: space lost, no data.
        m_lost = true;
        return api::OK;
    }
    m_committed.push_back(run);
    return api::OK;
}

api::status_t CRefsDataVolume::RollbackUndo(CmsTrCtx*, CmsUndoRecord* r) {
    if (r->length < kRunBytes) return api::OK;
    if (r->type == kFreedRun) {
        // The rows name the run again.
        if (m_inFlight) --m_inFlight;
    } else if (r->type == kReadyRun) {
        // Its give-back is undone with this transaction: the run is still
        // freed and no checkpoint names it, so it waits for the next flush.
        // It left this list in the same transaction, so its room is there.
        if (Room(&m_ready, 1))
            m_ready.push_back({api::GetLe64(r->data), api::GetLe64(r->data + 8)});
        else
            m_lost = true;
    }
    return api::OK;
}

api::status_t CRefsDataVolume::Share(CmsTrCtx* tr, uint64_t first, uint64_t count, Sharing* out) {
    *out = {0, true, true};
    CmsRefCountTable* counts = m_counts ? *m_counts : nullptr;
    uint64_t disk = first, length = count;
    if (containers) {
        RefsRange d{};
        if (api::status_t st = containers->GetRangeRecord(tr, {first, count}, &d)) return st;
        if (!d.length) return REFS_DISK_CORRUPT;
        disk = d.start;
        length = std::min(length, d.length);
    }
    if (!counts) {
        *out = {length, false, false};
        return api::OK;
    }
    uint64_t run = 0;
    bool counted = true, diskCounted = false;
    if (api::status_t st = counts->SharedRun(tr, {first, length}, &run, &counted)) return st;
    length = run;
    if (disk != first) {
        if (api::status_t st = counts->SharedRun(tr, {disk, length}, &run, &diskCounted)) return st;
        length = run;
    }
    *out = {length, counted, diskCounted};
    return api::OK;
}

api::status_t CRefsDataVolume::Shared(CmsTrCtx* tr, uint64_t first, uint64_t count, bool* shared) {
    *shared = false;
    // Without a count table nothing is shared: no run is looked up (every
    // write asks this first).
    if (!m_counts || !*m_counts) return api::OK;
    for (uint64_t c = first, end = first + count; c < end;) {
        Sharing s{};
        if (api::status_t st = Share(tr, c, end - c, &s)) return st;
        if (s.counted || s.diskCounted || !s.length) {
            *shared = true;
            return api::OK;
        }
        c += s.length;
    }
    return api::OK;
}

bool CRefsDataVolume::Unshared(CmsTrCtx* tr, uint64_t first, uint64_t count) {
    // A count that cannot be read counts as shared: its clusters keep
    // their contents.
    bool shared = true;
    return !Shared(tr, first, count, &shared) && !shared;
}

void CRefsDataVolume::Discard(uint64_t first, uint64_t count) {
    if (!m_device || m_noDiscard || (m_io && m_io->readOnly) || !count) return;
    if (first >= clusterCount || count > clusterCount - first) return;
    const uint64_t at = first << clusterShift, bytes = count << clusterShift;
    if (m_device->Discard(&at, &bytes, 0) == api::ERR_NOTSUPPORTED) m_noDiscard = true;
}

api::status_t CRefsDataVolume::GiveBack(CmsTrCtx* tr, const RefsRun& run) {
    // A run given back here was freed before two checkpoints that no longer
    // name it: its contents are nobody's. Shared clusters never get here;
    // should a count have come up since, by either address, the clusters
    // are not trimmed. Each piece is trimmed once the allocator took it
    // back; one whose give-back then rolls back is trimmed again with its
    // next try.
    if (!containers) {
        const api::status_t st = m_global->ClaimExactRange(tr, {run.first, run.count}, false);
        if (!st && Unshared(tr, run.first, run.count)) Discard(run.first, run.count);
        return st;
    }
    // The allocator's rows and the containers' use counts are in disk
    // clusters; a run may cross containers.
    CmsUndoRecord* mark = tr->UndoHead();
    api::status_t st = api::OK;
    for (uint64_t c = run.first, left = run.count; left && !st;) {
        RefsRange disk{};
        if ((st = containers->GetRangeRecord(tr, {c, left}, &disk))) break;
        const uint64_t piece = disk.length < left ? disk.length : left;
        if (!piece) st = REFS_DISK_CORRUPT;
        if (!st) st = m_global->ClaimExactRange(tr, {disk.start, piece}, false);
        if (!st && Unshared(tr, c, piece)) Discard(disk.start, piece);
        if (!st) st = containers->AccountRange(tr, {disk.start, piece}, false, false);
        c += piece;
        left -= piece;
    }
    if (st) (void)tr->Rollback(mark);
    return st;
}

api::status_t CRefsDataVolume::ReleaseReady(CmsTrCtx* tr) {
    while (!m_ready.empty()) {
        // A run leaves the list with a record that lists it again should
        // its give-back roll back (else it would stay used and unnamed).
        const RefsRun run = m_ready.back();
        CmsUndoRecord* r = tr->NewUndoRecord(this, kReadyRun, kRunBytes, 0);
        if (!r) return api::ERR_NOMEMORY;
        if (api::status_t st = GiveBack(tr, run)) {
            if (r != REFS_UNDO_DUMMY) tr->MemoryManager()->Free(r);
            return st;
        }
        m_ready.pop_back();
        if (r == REFS_UNDO_DUMMY) continue;
        api::PutLe64(r->data, run.first);
        api::PutLe64(r->data + 8, run.count);
        tr->PushUndoRecord(r, nullptr, nullptr);
    }
    return api::OK;
}

void CRefsDataVolume::CheckpointWritten() {
    // Room was taken when each run was freed.
    if (!Room(&m_ready, m_committed.size())) {
        m_lost = true;
        return;
    }
    m_ready.insert(m_ready.end(), m_committed.begin(), m_committed.end());
    m_committed.clear();
}

uint64_t CRefsDataVolume::HeldClusters() const {
    uint64_t n = 0;
    for (const RefsRun& r : m_committed) n += r.count;
    for (const RefsRun& r : m_ready) n += r.count;
    return n;
}

} // namespace VORN

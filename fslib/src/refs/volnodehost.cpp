// Node places of a volume's tables from the volume's allocators.
#include "fslib/refsvolnodehost.h"
#include <algorithm>
#include <new>
#include "api/byteorder.h"
#include "fslib/refsstatus.h"

namespace VORN {

api::status_t CmsVolumeNodeHost::AllocateRuns(CmsTrCtx* tr, void*, RefsNodeRun runs[3], uint32_t* count) {
    *count = 0;
    if (!m_allocator || !m_clustersPerNode || m_clustersPerNode > 4) return REFS_INVALID_PARAMETER;
    if (m_refuse) {
        ++m_refused;
        return REFS_VOLUME_FAILED;
    }
    RefsRange got[REFS_ALLOC_EXTENTS] = {};
    if (api::status_t st = m_allocator->Allocate(tr, got, {0, m_clustersPerNode}, 0, REFS_ALLOC_CLASS1, m_tier))
        return st;
    uint32_t n = 0;
    uint64_t total = 0;
    for (uint32_t i = 0; i < REFS_ALLOC_EXTENTS && got[i].length; ++i, ++n) total += got[i].length;
    if (n > 3 || total != m_clustersPerNode) {
        // These runs were taken in this transaction: one that cannot go back
        // for want of memory is left to the caller's rollback, never kept (a
        // rollback frees it, and a kept copy would free it a second time).
        for (uint32_t i = 0; i < n; ++i) {
            const api::status_t st = GiveBack(tr, got[i]);
            if (st == api::ERR_NOMEMORY) return st;
            if (st) ++m_lost;
        }
        return REFS_DISK_FULL;
    }
    for (uint32_t i = 0; i < n; ++i) runs[i] = {got[i].start, got[i].length};
    *count = n;
    return api::OK;
}

namespace {

// A disk run the volume holds: a container without backing answers its
// address with bit 63 set, which no cluster I/O may be sent to.
bool OnDisk(const RefsRange& disk, uint64_t clusters) {
    return disk.length && disk.start < clusters && disk.length <= clusters - disk.start;
}

} // namespace

api::status_t CmsVolumeNodeHost::Translate(CmsTrCtx* tr, void*, RefsNodeLocation* where) {
    if (!m_containers) {
        for (uint32_t i = 0; i < 4; ++i) where->physical[i] = where->addresses[i];
    } else if (api::status_t st = m_containers->TranslateNodeAddresses(tr, where->addresses, where->physical)) {
        return st;
    }
    for (uint32_t i = 0; i < 4 && where->addresses[i]; ++i)
        if (!OnDisk({where->physical[i], 1}, m_clusters)) return REFS_DISK_CORRUPT;
    return api::OK;
}

void CmsVolumeNodeHost::FreeRuns(CmsTrCtx* tr, void*, const RefsNodeRun* runs, uint32_t count) {
    (void)GiveBackKept(tr);
    for (uint32_t i = 0; i < count; ++i) {
        if (!runs[i].count) continue;
        if (!m_allocator)
            ++m_lost;
        else
            GiveBackOrKeep(tr, {runs[i].start, runs[i].count});
    }
}

void CmsVolumeNodeHost::GiveBackOrKeep(CmsTrCtx* tr, const RefsRange& run) {
    const api::status_t st = GiveBack(tr, run);
    if (!st) return;
    // Short of memory the run is still whole and used: a later give-back
    // can take it (else it would stay used until a recount).
    if (st == api::ERR_NOMEMORY)
        Keep(run);
    else
        ++m_lost;
}

CmsVolumeNodeHost::~CmsVolumeNodeHost() {
    if (m_keptUndo) {
        m_keptUndo->Detach();
        m_keptUndo->Release();
    }
    if (m_keptMore) m_keptMemory->Free(m_keptMore);
}

api::status_t CmsVolumeNodeHost::TakeKeptRoom(api::IMemoryManager* mm) {
    if (m_keptMore) return api::OK;
    if (!mm) return api::ERR_INVALIDARG;
    m_keptMore = static_cast<RefsRange*>(mm->Alloc(sizeof(RefsRange) * kKeptMore, api::MEM_ZERO));
    if (!m_keptMore) return api::ERR_NOMEMORY;
    m_keptMemory = mm;
    return api::OK;
}

namespace {
// The undo record of a kept run given back: the run, listed again on rollback.
constexpr uint32_t kKeptUndoType = 19;   // holds its owner
constexpr uint32_t kKeptUndoBytes = 16;
} // namespace

api::status_t CmsVolumeNodeHost::GiveBackKept(CmsTrCtx* tr) {
    while (m_keptCount) {
        // A run leaves the list with a record that lists it again should its
        // give-back roll back (it is used again then, and else lost).
        CmsUndoRecord* undo = REFS_UNDO_DUMMY;
        if (!(tr->state & REFS_TR_NO_UNDO)) {
            if (!m_keptUndo && !(m_keptUndo = CmsReferenced::New<KeptUndo>(tr->MemoryManager(), this)))
                return api::ERR_NOMEMORY;
            if (!(undo = tr->NewUndoRecord(m_keptUndo, kKeptUndoType, kKeptUndoBytes, 0))) return api::ERR_NOMEMORY;
        }
        const RefsRange run = KeptAt(m_keptCount - 1);
        const api::status_t st = GiveBack(tr, run);
        if (st == api::ERR_NOMEMORY) {
            if (undo != REFS_UNDO_DUMMY) tr->MemoryManager()->Free(undo);
            return st;
        }
        --m_keptCount;
        if (st) {
            ++m_lost;
            if (undo != REFS_UNDO_DUMMY) tr->MemoryManager()->Free(undo);
            continue;
        }
        if (undo == REFS_UNDO_DUMMY) continue;
        api::PutLe64(undo->data, run.start);
        api::PutLe64(undo->data + 8, run.length);
        tr->PushUndoRecord(undo, nullptr, nullptr);
    }
    return api::OK;
}

api::status_t CmsVolumeNodeHost::KeptUndo::RollbackUndo(CmsTrCtx*, CmsUndoRecord* r) {
    if (r->type != kKeptUndoType || r->length < kKeptUndoBytes || !m_host) return api::OK;
    m_host->Keep({api::GetLe64(r->data), api::GetLe64(r->data + 8)});
    return api::OK;
}

void CmsVolumeNodeHost::Keep(const RefsRange& run) {
    if (m_keptCount < KeptRoom())
        KeptAt(m_keptCount++) = run;
    else
        ++m_lost;
}

api::status_t CmsVolumeNodeHost::GiveBack(CmsTrCtx* tr, const RefsRange& run) {
    const size_t listed = m_given.size();
    auto note = [&](const RefsRange& disk) {
        if (!m_collect) return;
        try {
            m_given.push_back(disk);
        } catch (const std::bad_alloc&) {
            // Not trimmed: the run goes back all the same.
        }
    };
    if (!m_containers) {
        if (!OnDisk(run, m_clusters)) return REFS_DISK_CORRUPT;
        const api::status_t st = m_allocator->ClaimExactRange(tr, run, false);
        if (!st) note(run);
        return st;
    }
    // All of the run or none of it: a run counted lost must not be half
    // free in the allocator or half out of its containers' use.
    CmsUndoRecord* mark = tr->UndoHead();
    api::status_t st = api::OK;
    // The allocator's rows and the containers' use counts are in disk
    // clusters; a run may cross from one container into the next.
    for (uint64_t c = run.start, left = run.length; left && !st;) {
        RefsRange disk{};
        if ((st = m_containers->GetRangeRecord(tr, {c, left}, &disk))) break;
        const uint64_t piece = disk.length < left ? disk.length : left;
        if (!piece || !OnDisk({disk.start, piece}, m_clusters)) st = REFS_DISK_CORRUPT;
        if (!st) st = m_allocator->ClaimExactRange(tr, {disk.start, piece}, false);
        if (!st) st = m_containers->AccountRange(tr, {disk.start, piece}, false, false);
        if (!st) note({disk.start, piece});
        c += piece;
        left -= piece;
    }
    if (st) {
        (void)tr->Rollback(mark);
        // Still used: nothing of it is trimmed.
        m_given.resize(std::min(listed, m_given.size()));
    }
    return st;
}

} // namespace VORN

// Freed clusters through epochs, checkpoint slots and the pending set to
// the global allocator, with device discards on the way.
#include "fslib/refsfrees.h"
#include <algorithm>
#include <utility>
#include "api/trace.h"
#include "fslib/refsglobal.h"
#include "fslib/refsreadcache.h"
#include "fslib/refsspace.h"
#include "fslib/refsstatus.h"
#include "fslib/refstrctx.h"

namespace VORN {

CmsFreeStages::~CmsFreeStages() {
    for (RefsFreeRecord* r : {static_cast<RefsFreeRecord*>(&m_epochs[0]), static_cast<RefsFreeRecord*>(&m_epochs[1]),
                              static_cast<RefsFreeRecord*>(&m_slots[0]), static_cast<RefsFreeRecord*>(&m_slots[1])}) {
        CmsExtentSet::Free(r->frees);
        CmsExtentSet::Free(r->cacheFrees);
    }
    CmsExtentSet::Free(m_pending);
}

api::status_t CmsFreeStages::Init(uint32_t chunkShift) {
    constexpr uint32_t kBuckets = 64;
    for (RefsFreeRecord* r : {static_cast<RefsFreeRecord*>(&m_epochs[0]), static_cast<RefsFreeRecord*>(&m_epochs[1]),
                              static_cast<RefsFreeRecord*>(&m_slots[0]), static_cast<RefsFreeRecord*>(&m_slots[1])}) {
        if (!r->frees) r->frees = CmsExtentSet::Create(m_memMgr, chunkShift, kBuckets);
        if (!r->cacheFrees) r->cacheFrees = CmsExtentSet::Create(m_memMgr, chunkShift, kBuckets);
        if (!r->frees || !r->cacheFrees) return api::ERR_NOMEMORY;
    }
    if (!m_pending) m_pending = CmsExtentSet::Create(m_memMgr, chunkShift, kBuckets);
    return m_pending ? api::OK : api::status_t(api::ERR_NOMEMORY);
}

uint64_t CmsFreeStages::HeldCount() const {
    return m_epochs[0].count + m_epochs[1].count + m_slots[0].count + m_slots[1].count;
}

api::status_t CmsFreeStages::AddFrees(CmsTrCtx* tr, const RefsRange& run, bool cache, bool counted) {
    RefsFreeRecord& e = m_epochs[m_current];
    if (!e.frees) return REFS_INVALID_PARAMETER;
    if (api::status_t st = e.frees->AddRun(tr, run, counted ? 0 : REFS_EXTENT_UNCOUNTED)) return st;
    e.count += run.length;
    // The read-cache report is advice: a failure loses nothing.
    if (cache) (void)e.cacheFrees->AddRun(tr, run);
    return api::OK;
}

void CmsFreeStages::MoveRecord(RefsFreeRecord* to, RefsFreeRecord* from) {
    to->frees->Merge(from->frees);
    to->cacheFrees->Merge(from->cacheFrees);
    to->count += from->count;
    from->count = 0;
}

api::status_t CmsFreeStages::Checkpoint(CmsTrCtx* tr, uint32_t slot, api::status_t (*write)(void*), void* user) {
    const uint32_t left = m_current;
    m_current ^= 1;
    // The slot that holds frees (the second when both do): the checkpoint it carries is on the disk, the one before is
    // about to be overwritten, so nothing may reference its frees any more.
    RefsFreeSlot* holder = nullptr;
    for (uint32_t i = 2; i-- > 0;)
        if (m_slots[i].holds) {
            holder = &m_slots[i];
            break;
        }
    if (holder) {
        holder->holds = false;
        if (api::status_t st = ReleaseHeldFrees(tr, holder)) (void)API_ERR(m_io ? m_io->log : nullptr, st);
    }
    const api::status_t st = write(user);
    RefsFreeSlot& s = m_slots[slot & 1];
    if (st == api::OK) {
        MoveRecord(&s, &m_epochs[left]);
        s.holds = true;
        if (m_space) m_space->EpochHandedToSlot();
    } else {
        // The slot's old checkpoint may be gone: nothing of the epoch is
        // given back before a checkpoint stands.
        MoveRecord(&m_epochs[m_current], &m_epochs[left]);
        if (m_io) m_io->failed = true;
    }
    return st;
}

api::status_t CmsFreeStages::FreeNow(CmsTrCtx* tr, CmsExtentSet* set, uint64_t count) {
    m_volume->pendingRelease += count;
    if (api::status_t st = m_global->Enter(tr)) return st;
    uint64_t released = 0;
    const api::status_t st = m_global->ReleasePendingExtents(tr, set, nullptr, &released);
    m_global->Leave(tr);
    return st;
}

api::status_t CmsFreeStages::ReleaseHeldFrees(CmsTrCtx* tr, RefsFreeRecord* record) {
    if (!m_global) return api::OK;
    // The report is advice to the read-ahead: its failure loses nothing.
    if (m_readCache && record->cacheFrees->Extents()) (void)m_readCache->Prefetch(record->cacheFrees);
    record->cacheFrees->Clear();
    if (m_closing || (m_io && m_io->failed)) {
        const uint64_t before = m_volume->pendingRelease;
        if (api::status_t st = FreeNow(tr, record->frees, record->count)) {
            // The buckets that did not go back stay in the record, held.
            const uint64_t added = m_volume->pendingRelease - std::min(m_volume->pendingRelease, before);
            const uint64_t left = std::min(record->count, added);
            m_volume->pendingRelease -= left;
            record->count = left;
            return st;
        }
    } else {
        m_pending->Merge(record->frees);
        m_volume->pendingRelease += record->count;
    }
    record->count = 0;
    if (!busy && !m_closing && m_pending->Extents()) return ReleasePendingFrees(tr);
    return api::OK;
}

void CmsFreeStages::Discard(const CmsExtentSet* set) {
    api::IDeviceRWBlock* device = m_io ? m_io->device : nullptr;
    if (!device || m_noDiscard || m_io->readOnly) return;
    const uint32_t shift = m_io->clusterShift;
    struct Walk {
        CmsFreeStages* self;
        api::IDeviceRWBlock* device;
        uint32_t shift;
    } walk{this, device, shift};
    (void)const_cast<CmsExtentSet*>(set)->ForEachBucket(
        [](CmsExtentSet* s, CmsExtentBucket* b, void* user) {
            auto* w = static_cast<Walk*>(user);
            const uint64_t base = b->Chunk() << s->ChunkShift();
            for (CmsExtentNode* n = b->head; n && !w->self->m_noDiscard; n = n->next) {
                if (n->flags & REFS_EXTENT_DEAD) continue;
                const uint64_t at = (base + n->offset) << w->shift, bytes = uint64_t{n->clusters} << w->shift;
                // Once refused, never asked again; other failures only cost the trim.
                if (w->device->Discard(&at, &bytes, 0) == api::ERR_NOTSUPPORTED) w->self->m_noDiscard = true;
            }
            return api::status_t(api::OK);
        },
        &walk);
}

api::status_t CmsFreeStages::ReleasePendingFrees(CmsTrCtx* tr) {
    if (!m_global || busy) return api::OK;
    busy = true;
    api::status_t st = api::OK;
    // A release may free clusters of its own (taken in the next round).
    while (st == api::OK && m_pending->Extents()) {
        Discard(m_pending);
        st = m_global->Enter(tr);
        if (st == api::OK) {
            uint64_t released = 0;
            st = m_global->ReleasePendingExtents(tr, m_pending, nullptr, &released);
            m_global->Leave(tr);
        }
        // The marks made stand even when a bucket failed: commit, never roll back.
        const api::status_t committed = tr->Commit();
        if (st == api::OK) st = committed;
    }
    busy = false;
    return st;
}

api::status_t CmsFreeStages::SettleFreesNow(CmsTrCtx* tr) {
    m_closing = true;
    api::status_t st = api::OK;
    if (!busy && m_global && m_pending->Extents()) st = FreeNow(tr, m_pending, 0);
    // What failed stays pending and counted.
    if (!m_pending->Extents()) m_volume->pendingRelease = 0;
    const api::status_t committed = tr->Commit();
    return st ? st : committed;
}

} // namespace VORN

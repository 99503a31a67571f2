// Damage in an allocator's region table: the rows leading to an unreadable
// node cut out, and the recount that meets one repairs it and walks again.
#include <algorithm>
#include "api/byteorder.h"
#include "fslib/refsallocator.h"
#include "fslib/refsbplus.h"
#include "fslib/refsdamage.h"

namespace VORN {

namespace {
// Each repair removes a subtree, so a walk meets a new one each time; the
// bound stops a table that keeps answering unreadable.
constexpr uint32_t kRecountRepairs = 8;
// A repair's counts: nodes cut, clusters lost, the recount mark held before.
constexpr uint32_t kRepairUndoType = 40;
constexpr uint32_t kRepairNodes = 0, kRepairLost = 8, kRepairMarked = 16, kRepairUndoBytes = 17;
} // namespace

api::status_t CmsAllocatorBase::RepairUndo::RollbackUndo(CmsTrCtx*, CmsUndoRecord* r) {
    if (r->type != kRepairUndoType || r->length < kRepairUndoBytes) return api::OK;
    RefsAllocVolume& v = *m_owner->m_volume;
    const uint64_t nodes = api::GetLe64(r->data + kRepairNodes), lost = api::GetLe64(r->data + kRepairLost);
    v.repairedNodes -= std::min(v.repairedNodes, nodes);
    v.lostClusters -= std::min(v.lostClusters, lost);
    if (!r->data[kRepairMarked]) m_owner->m_kind &= ~REFS_ALLOC_RECOUNT;
    return api::OK;
}

api::status_t CmsAllocatorBase::DropCachedRows(CmsTrCtx* tr, const RefsRange& range) {
    CmsRegionRows& cache = *m_cacheRows;
    const uint64_t end = range.start > UINT64_MAX - range.length ? UINT64_MAX : range.start + range.length;
    for (uint64_t c = range.start; c < end;) {
        RefsRegionView row;
        uint32_t bytes = 0;
        uint64_t next = UINT64_MAX;
        api::status_t st = cache.Row(tr, c, &row, &bytes, &next);
        if (st == REFS_NOT_FOUND) {
            c = next;
            continue;
        }
        if (st) return st;
        next = row.clusters && row.first <= UINT64_MAX - row.clusters ? row.first + row.clusters : UINT64_MAX;
        // A row starting before the range is not one the cut took.
        if (row.first >= range.start)
            if ((st = cache.DeleteRegion(tr, row.first))) return st;
        c = next;
    }
    return api::OK;
}

api::status_t CmsAllocatorBase::CutDamagedNode(CmsTrCtx* tr, CmsDamageRecord* record) {
    if (!m_table) return REFS_INVALID_PARAMETER;
    const uint32_t keyless = REFS_DAMAGE_DONE | REFS_DAMAGE_NO_KEY;
    if (m_table->RepairDamage(tr, record) != api::OK || (record->flags & keyless) == keyless)
        return REFS_NO_GOOD_COPY;
    if (record->flags & REFS_DAMAGE_NOTHING_TO_CUT) return api::OK;
    uint64_t start = 0, length = 0;
    if (!record->address || CmsBPlusTable::DamagedRange(*record, m_volume->clusters, &start, &length) != api::OK)
        length = 0;
    if (length && CacheInUse())
        if (api::status_t st = DropCachedRows(tr, {start, length})) return st;
    CmsUndoRecord* undo = tr->NewUndoRecord(&m_repairUndo, kRepairUndoType, kRepairUndoBytes, 0);
    if (!undo) return api::ERR_NOMEMORY;
    if (undo != REFS_UNDO_DUMMY) {
        api::PutLe64(undo->data + kRepairNodes, 1);
        api::PutLe64(undo->data + kRepairLost, length);
        undo->data[kRepairMarked] = NeedsRecount();
        tr->PushUndoRecord(undo, nullptr, nullptr);
    }
    ++m_volume->repairedNodes;
    m_volume->lostClusters += length;
    m_kind |= REFS_ALLOC_RECOUNT;
    if (m_volume->damageReport) m_volume->damageReport(m_volume->damageContext, api::OK);
    return api::OK;
}

api::status_t CmsAllocatorBase::RepairDamagedNode(CmsTrCtx* tr, CmsDamageRecord* record) {
    if (!m_table || !record) return REFS_INVALID_PARAMETER;
    CmsSavepoint* sp = tr->CreateSavepoint(false);
    if (!sp) return api::ERR_NOMEMORY;
    const api::status_t st = CutDamagedNode(tr, record);
    if (st == api::OK) {
        tr->ReleaseSavepoint(sp);
        return api::OK;
    }
    if (m_volume->damageReport) m_volume->damageReport(m_volume->damageContext, REFS_NO_GOOD_COPY);
    (void)tr->RollbackToSavepoint(sp);
    return st;
}

api::status_t CmsAllocatorBase::Recount(CmsTrCtx* tr) {
    if (!m_tableRows) return REFS_INVALID_PARAMETER;
    if (api::status_t st = Flush(tr)) return st;
    // One savepoint over every cut: a recount that fails leaves the table,
    // the cache and the counts as they were.
    CmsSavepoint* sp = tr->CreateSavepoint(false);
    if (!sp) return api::ERR_NOMEMORY;
    api::status_t st = api::OK;
    for (uint32_t repairs = 0;; ++repairs) {
        st = m_tableRows->Recount(tr, m_volume->clusters);
        if (st != REFS_NODE_UNREADABLE) break;
        CmsDamageRecord* record = tr->TakeDamage();
        if (!record || repairs == kRecountRepairs) {
            RefsFreeDamageRecord(record);
            st = REFS_NO_GOOD_COPY;
            // The cuts heard of are undone below.
            if (repairs && m_volume->damageReport) m_volume->damageReport(m_volume->damageContext, st);
            break;
        }
        st = CutDamagedNode(tr, record);
        RefsFreeDamageRecord(record);
        if (st) {
            if (m_volume->damageReport) m_volume->damageReport(m_volume->damageContext, REFS_NO_GOOD_COPY);
            break;
        }
    }
    if (st) {
        (void)tr->RollbackToSavepoint(sp);
        return st;
    }
    tr->ReleaseSavepoint(sp);
    m_kind &= ~REFS_ALLOC_RECOUNT;
    ++m_volume->recounts;
    return api::OK;
}

} // namespace VORN

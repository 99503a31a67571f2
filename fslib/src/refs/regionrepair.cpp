// Damage in an allocator's region table: the rows leading to an unreadable
// node cut out, and the recount that meets one repairs it and walks again.
#include "fslib/refsallocator.h"
#include "fslib/refsbplus.h"
#include "fslib/refsdamage.h"

namespace VORN {

namespace {
// Each repair removes a subtree, so a walk meets a new one each time; the
// bound stops a table that keeps answering unreadable.
constexpr uint32_t kRecountRepairs = 8;
} // namespace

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

api::status_t CmsAllocatorBase::RepairDamagedNode(CmsTrCtx* tr, CmsDamageRecord* record) {
    if (!m_table || !record) return REFS_INVALID_PARAMETER;
    CmsSavepoint* sp = tr->CreateSavepoint(false);
    if (!sp) return api::ERR_NOMEMORY;
    api::status_t st = m_table->RepairDamage(tr, record);
    const uint32_t keyless = REFS_DAMAGE_DONE | REFS_DAMAGE_NO_KEY;
    if (st == api::OK && (record->flags & keyless) != keyless) {
        if (!(record->flags & REFS_DAMAGE_NOTHING_TO_CUT)) {
            uint64_t start = 0, length = 0;
            if (record->address &&
                CmsBPlusTable::DamagedRange(*record, m_volume->clusters, &start, &length) == api::OK) {
                if (length && CacheInUse())
                    if ((st = DropCachedRows(tr, {start, length}))) {
                        (void)tr->RollbackToSavepoint(sp);
                        return st;
                    }
                m_volume->lostClusters += length;
            }
            ++m_volume->repairedNodes;
            m_kind |= REFS_ALLOC_RECOUNT;
            if (m_volume->damageReport) m_volume->damageReport(m_volume->damageContext, api::OK);
        }
        tr->ReleaseSavepoint(sp);
        return api::OK;
    }
    if (m_volume->damageReport) m_volume->damageReport(m_volume->damageContext, REFS_NO_GOOD_COPY);
    (void)tr->RollbackToSavepoint(sp);
    return REFS_NO_GOOD_COPY;
}

api::status_t CmsAllocatorBase::Recount(CmsTrCtx* tr) {
    if (!m_tableRows) return REFS_INVALID_PARAMETER;
    if (api::status_t st = Flush(tr)) return st;
    for (uint32_t repairs = 0;; ++repairs) {
        api::status_t st = m_tableRows->Recount(tr, m_volume->clusters);
        if (st == REFS_NODE_UNREADABLE) {
            CmsDamageRecord* record = tr->TakeDamage();
            if (!record || repairs == kRecountRepairs) {
                RefsFreeDamageRecord(record);
                return REFS_NO_GOOD_COPY;
            }
            st = RepairDamagedNode(tr, record);
            RefsFreeDamageRecord(record);
            if (st) return st;
            continue;
        }
        if (st) return st;
        break;
    }
    m_kind &= ~REFS_ALLOC_RECOUNT;
    ++m_volume->recounts;
    return api::OK;
}

} // namespace VORN

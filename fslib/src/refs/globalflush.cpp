// The global allocator's flush: dirty cached rows written to the region
// table, an unreadable node met on the way cut out and the write tried
// again, and the header recounted when a repair asked for it.
#include "fslib/refsdamage.h"
#include "fslib/refsglobal.h"

namespace VORN {

namespace {
// Each repair cuts a subtree, so a table cannot answer unreadable for
// the same node twice; the bound stops one that keeps doing so.
constexpr uint32_t kFlushRepairs = 8;
} // namespace

api::status_t CmsGlobalAllocator::Flush(CmsTrCtx* tr) {
    RefsAllocVolume& v = *Volume();
    uint32_t repairs = 0;
    api::status_t st = api::OK;
    while ((st = CmsAllocatorBase::Flush(tr)) == REFS_NODE_UNREADABLE) {
        CmsDamageRecord* record = tr->TakeDamage();
        if (!record || repairs == kFlushRepairs) {
            RefsFreeDamageRecord(record);
            st = REFS_NO_GOOD_COPY;
            if (v.damageReport) v.damageReport(v.damageContext, st);
            break;
        }
        // The repair tells the volume's hook either way.
        st = RepairDamagedNode(tr, record);
        RefsFreeDamageRecord(record);
        if (st) break;
        ++repairs;
    }
    // A row's write answered as absent or past the table's end is no
    // failure: the row stays dirty and a later flush writes it.
    if (st == REFS_NOT_FOUND || st == REFS_END_OF_WALK) st = api::OK;
    if (!st && NeedsRecount()) {
        // Cleared first: the recount flushes through here before it walks.
        SetRecount(false);
        if ((st = Recount(tr))) SetRecount(true);
    }
    if (st && repairs && st != REFS_NO_GOOD_COPY && st != api::ERR_NOMEMORY) {
        // The table was cut and still refuses a row: nothing sound to go on
        // with. Running out of memory says nothing about the table.
        st = REFS_NO_GOOD_COPY;
        if (v.damageReport) v.damageReport(v.damageContext, st);
    }
    // A cache grown past its bound is read again from the table as needed,
    // but only once every row is written: writing one can place a node
    // whose band grows by marking a row the walk has passed, and dropped
    // dirty, that row would read back free.
    if (!st && Cache().Rows().Count() > kCacheRowLimit) {
        bool dirty = false;
        st = HasDirtyRows(tr, &dirty);
        if (!st && !dirty) DropCache(tr);
    }
    return st;
}

} // namespace VORN

// Which optional steps a write-back of a B+ table takes (the step rules),
// and the write record the write-back fills for a listed table.
#include "fslib/refsbplus.h"
#include "fslib/refscomposite.h"
#include "fslib/refslog.h"

namespace VORN {

bool CmsBPlusTable::WriteStepApplies(CmsWriteStep step, const CmsWriteStepInputs& in) {
    const uint32_t writeBack = in.flags ? in.flags : REFS_WRITEBACK_WRITE;
    const uint32_t mode = writeBack & REFS_WRITEBACK_MODE;
    switch (step) {
    case CmsWriteStep::MarkRecord:
        if (!in.volumeUsable || in.error || in.spaceKept) return false;
        return (writeBack & REFS_WRITEBACK_WRITE) || (!in.ownTable && !(writeBack & REFS_WRITEBACK_RELEASE_GROUP));
    case CmsWriteStep::Rebalance:
        if (in.mergesAtOnce) return false;
        break;
    case CmsWriteStep::JoinRows:
        if (!in.joinsRows) return false;
        break;
    case CmsWriteStep::RelocateTouched:
        if (in.chainTouched || in.touched) return in.volumeUsable;
        break;
    default:
        break;
    }
    if (mode == 1 || mode == 3 || mode == 7) return in.volumeUsable && !in.chainTouched && !in.error;
    if (mode == 2)
        return in.volumeUsable && !in.chainTouched && !in.error && !in.ownTable && !in.flushTableAbove;
    return false;
}

CmsWriteStepInputs CmsBPlusTable::StepInputs(CmsTrCtx* tr, const CmsBPlusTable* flushTable, uint32_t writeBack,
                                             const CmsDirtyTableEntry* record) const {
    CmsWriteStepInputs in{};
    in.flags = writeBack;
    in.volumeUsable = !RefsLogRefusesWrites(tr->Volume());
    in.ownTable = flushTable == this;
    // Our tables know no owner apart from their group: the chain read is
    // that of the rows the roots are kept in.
    bool above = false;
    int hops = 64;   // past any real nesting: a cycle ends the walk
    for (const CmsBPlusTable* t = this; t && !above && (t->flags & REFS_BTABLE_ROOT_IN_ROW) && hops-- > 0;) {
        const CmsBPlusTable* parent = t->RowParent();
        if (parent == t) break;
        t = parent;
        above = t == flushTable;
    }
    in.flushTableAbove = above;
    if (record) {
        in.chainTouched = record->writeFlags & REFS_WRITE_RECORD_CHAIN;
        in.spaceKept = record->writeFlags & REFS_WRITE_RECORD_SPACE_KEPT;
        in.touched = record->writeFlags & REFS_WRITE_RECORD_TOUCHED;
    } else {
        // The write-back commits the transaction's changes before any step
        // (no rollback reaches behind what it writes): no table is then
        // touched in the sense the rules read, and no write-back of ours
        // keeps old space allocated for want of a place to give it back.
        in.touched = flags & REFS_BTABLE_TOUCHED;
    }
    in.mergesAtOnce = MergesAtOnce();
    const uint64_t* identity = const_cast<CmsBPlusTable*>(this)->Master()->m_identity;
    in.joinsRows = (flags & REFS_BTABLE_JOIN_ROWS) || identity[1] == 5;
    return in;
}

bool CmsBPlusTable::MergesAtOnce() const {
    // Our tables queue underfull leaves by their own rule (QueuesMerges):
    // leaves a table queued are always worked, whatever kind it is.
    return m_queue.empty() && (flags & (REFS_BTABLE_DELEGATED | REFS_BTABLE_ROOT_IN_ROW)) &&
           !(flags & REFS_BTABLE_QUEUE_MERGES);
}

const CmsDirtyTableEntry* CmsBPlusTable::WriteRecord() const { return WriteRecordEntry(); }

void CmsBPlusTable::FillWriteRecord(CmsDirtyTableEntry* record) const {
    struct Mapped {
        uint32_t table, record;
    };
    static constexpr Mapped kMapped[] = {
        {REFS_BTABLE_TOUCHED, REFS_WRITE_RECORD_TOUCHED},
        {REFS_BTABLE_CUT, REFS_WRITE_RECORD_CUT},
        {REFS_BTABLE_DIRTY_USER, REFS_WRITE_RECORD_DIRTY_USER},
        {REFS_BTABLE_COUNTED_TOUCHED, REFS_WRITE_RECORD_COUNTED},
        {REFS_BTABLE_ATTRIBUTES_SAVED, REFS_WRITE_RECORD_ATTRIBUTES_SAVED},
        {REFS_BTABLE_ATTRIBUTES_AT_WRITE, REFS_WRITE_RECORD_ATTRIBUTES_AT_WRITE},
        {REFS_BTABLE_EXTERNAL_DATA, REFS_WRITE_RECORD_EXTERNAL_DATA},
    };
    static constexpr Mapped kComposite[] = {
        {REFS_COMPOSITE_PARENT_DIRTY, REFS_WRITE_RECORD_PARENT_DIRTY},
        {REFS_COMPOSITE_ROW_RESERVED, REFS_WRITE_RECORD_ROW_RESERVED},
        {REFS_COMPOSITE_SECONDARY_RESERVED, REFS_WRITE_RECORD_SECONDARY_RESERVED},
    };
    uint32_t set = m_dirtyForWrite ? REFS_WRITE_RECORD_DIRTY : 0;
    for (const Mapped& m : kMapped)
        if (flags & m.table) set |= m.record;
    const uint32_t composite = m_composite->Flags();
    for (const Mapped& m : kComposite)
        if (composite & m.table) set |= m.record;
    // Every split, merge, root growth and collapse steps the shape version
    // (so does a rollback that undoes one: counted as a change).
    if (m_shape != m_shapeWritten) set |= REFS_WRITE_RECORD_SHAPE;
    // Added to what the record holds; the two bits of an earlier writer's
    // own use go.
    record->writeFlags = (record->writeFlags | set) & ~uint32_t{0x30000};
}

} // namespace VORN

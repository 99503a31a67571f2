// Node cluster runs a B+ table records to give back when its group is
// written, and their undo.
#include <algorithm>
#include "api/byteorder.h"
#include "fslib/refsbplus.h"
#include "fslib/refsextentset.h"
#include "fslib/refsstatus.h"

namespace VORN {

namespace {

// Adds a cluster run to an extent set and raises the transaction's release total, plus the master
// table's total when the caller asks. The undo record is allocated before the set is touched and
// pushed only after the run is in, so running out of memory changes nothing. Undo finds the run
// again from the record, marks its parts done in the set and lowers the same totals.
constexpr uint32_t kUndoReleaseRun = 17;
constexpr uint32_t kRecordBytes = 32;   // start, length, the set, the group flag

} // namespace

api::status_t CmsBPlusTable::RecordReleaseRun(CmsTrCtx* tr, CmsExtentSet* set, uint64_t start, uint64_t length,
                                              bool countInGroup, bool counted) {
    if (!tr || !set || !length || length > ~uint64_t{0} - start) return REFS_INVALID_PARAMETER;
    CmsUndoRecord* undo = tr->NewUndoRecord(m_undo, kUndoReleaseRun, kRecordBytes, 0);
    if (!undo) return api::ERR_NOMEMORY;
    if (api::status_t st = set->AddRun(tr, {start, length}, counted ? 0 : REFS_EXTENT_UNCOUNTED)) {
        if (undo != REFS_UNDO_DUMMY) tr->MemoryManager()->Free(undo);
        return st;
    }
    uint8_t record[kRecordBytes] = {};
    api::PutLe64(record, start);
    api::PutLe64(record + 8, length);
    // The set is stored as a plain address with no reference taken here, so it has to outlive the
    // record.
    api::PutLe64(record + 16, reinterpret_cast<uintptr_t>(set));
    record[24] = countInGroup ? 1 : 0;
    tr->PushUndoRecord(undo, nullptr, record);
    tr->releaseClusters += length;
    if (countInGroup) Master()->m_releaseRunClusters += length;
    return api::OK;
}

void CmsBPlusTable::UndoReleaseRun(CmsTrCtx* tr, const CmsUndoRecord* r) {
    if (!r->data || r->length < kRecordBytes) return;
    const uint64_t start = api::GetLe64(r->data), length = api::GetLe64(r->data + 8);
    auto* set = reinterpret_cast<CmsExtentSet*>(static_cast<uintptr_t>(api::GetLe64(r->data + 16)));
    if (set)
        (void)set->ForEachRunPart(start, length, [&](const RefsRange& part) {
            (void)set->MarkExtentDone(part);
            return api::status_t(api::OK);
        });
    // Clamped so the unsigned total stops at zero: 5 minus a length of 8 gives 0 instead of
    // wrapping.
    if (tr) tr->releaseClusters -= std::min(tr->releaseClusters, length);
    if (r->data[24]) {
        CmsBPlusTable* m = Master();
        m->m_releaseRunClusters -= std::min(m->m_releaseRunClusters, length);
    }
}

} // namespace VORN

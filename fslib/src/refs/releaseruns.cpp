// Node cluster runs a B+ table records to give back when its group is
// written, and their undo.
#include <algorithm>
#include "api/byteorder.h"
#include "fslib/refsbplus.h"
#include "fslib/refsextentset.h"
#include "fslib/refsstatus.h"

namespace VORN {

namespace {

constexpr uint32_t kUndoReleaseRun = 17;
constexpr uint32_t kRecordBytes = 32;   // start, length, the set, the group flag

// Calls piece(range) for each part of the run inside one chunk that an
// extent node can hold; stops at the first non-zero answer.
template <class Piece>
api::status_t ForEachPiece(const CmsExtentSet* set, uint64_t start, uint64_t length, Piece piece) {
    const uint64_t chunk = uint64_t{set->ChunkMask()} + 1;
    while (length) {
        const uint64_t room = std::min<uint64_t>(chunk - (start & set->ChunkMask()), 0xFFFF);
        const uint64_t n = std::min(length, room);
        if (api::status_t st = piece(RefsRange{start, n})) return st;
        start += n;
        length -= n;
    }
    return api::OK;
}

} // namespace

api::status_t CmsBPlusTable::RecordReleaseRun(CmsTrCtx* tr, CmsExtentSet* set, uint64_t start, uint64_t length,
                                              bool countInGroup) {
    if (!tr || !set || !length || length > ~uint64_t{0} - start) return REFS_INVALID_PARAMETER;
    CmsUndoRecord* undo = tr->NewUndoRecord(m_undo, kUndoReleaseRun, kRecordBytes, 0);
    if (!undo) return api::ERR_NOMEMORY;
    // The pieces added so far go again when one cannot be added.
    uint64_t added = 0;
    const api::status_t st = ForEachPiece(set, start, length, [&](const RefsRange& r) {
        const api::status_t a = set->AddExtent(tr, r, 0, 0, false, false, false, nullptr);
        if (!a) added += r.length;
        return a;
    });
    if (st) {
        (void)ForEachPiece(set, start, added, [&](const RefsRange& r) {
            (void)set->MarkExtentDone(r);
            return api::status_t(api::OK);
        });
        if (undo != REFS_UNDO_DUMMY) tr->MemoryManager()->Free(undo);
        return st;
    }
    uint8_t record[kRecordBytes] = {};
    api::PutLe64(record, start);
    api::PutLe64(record + 8, length);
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
        (void)ForEachPiece(set, start, length, [&](const RefsRange& piece) {
            (void)set->MarkExtentDone(piece);
            return api::status_t(api::OK);
        });
    if (tr) tr->releaseClusters -= std::min(tr->releaseClusters, length);
    if (r->data[24]) {
        CmsBPlusTable* m = Master();
        m->m_releaseRunClusters -= std::min(m->m_releaseRunClusters, length);
    }
}

} // namespace VORN

// Space reserved ahead for rewriting the rows that record tables' roots.
#include <algorithm>
#include <cstring>
#include "api/byteorder.h"
#include "fslib/refsbplus.h"
#include "fslib/refsfailover.h"
#include "fslib/refsobjecttable.h"
#include "fslib/refsstatus.h"

namespace VORN {

// Keeps clusters set aside so that rows can be rewritten later without running out of space.
// Reserve works out the need from the table's height and its count of reserved rows, raises a
// counter in the shared space record by the shortfall, and logs that growth. UseReserved spends
// one reservation by lowering the table's count alone, while ReturnUpdate gives one back and trims
// the counter too. RollbackUndo reverses both reservations and spends.
uint64_t RefsClustersForNodes(CmsTable* table, uint64_t n, uint32_t clustersPerNode) {
    if (auto* failover = dynamic_cast<CmsFailoverBPlusTable*>(table))
        return RefsClustersForNodes(failover->First(), n, clustersPerNode) +
               RefsClustersForNodes(failover->Second(), n, clustersPerNode);
    // Each row is charged for Height() + 1 nodes: 3 rows at 4 clusters per node and height 2 need
    // 3 * 4 * 3 = 36 clusters.
    if (auto* bplus = dynamic_cast<CmsBPlusTable*>(table))
        return n * clustersPerNode * (uint64_t{bplus->Height()} + 1);
    return 0;
}

// The counter is a level to reach, not a sum of requests, so only the part of the need above it is
// charged. With 36 needed, a counter of 30 and 4 clusters per node, the shortfall of 6 rounds up
// to 8 and the counter ends at 38.
api::status_t RefsReserveClusters(uint32_t* holderCount, CmsTrCtx* tr, uint64_t needed, uint64_t* volumeCounter,
                                  uint32_t clustersPerNode, CmsSpaceReserve* space, bool* fromPool) {
    uint64_t extra = needed > *volumeCounter ? needed - *volumeCounter : 0;
    if (clustersPerNode) extra = (extra + clustersPerNode - 1) / clustersPerNode * clustersPerNode;
    if (fromPool) *fromPool = false;
    if (extra) {
        // The free pool serves a request only when nothing is outstanding and it covers the whole
        // amount. Otherwise the check callback decides, and without one the disk counts as full.
        if (space->outstanding || space->freeClusters < extra) {
            if (!space->check) return REFS_DISK_FULL;
            if (api::status_t st = space->check(space->context, tr, extra)) return st;
        } else {
            space->freeClusters -= extra;
            space->reservedClusters += extra;
            if (fromPool) *fromPool = true;
        }
        *volumeCounter += extra;
    }
    // Counted even when nothing extra was needed, because each reservation is later spent,
    // returned or undone singly.
    ++*holderCount;
    ++space->reservations;
    return api::OK;
}

namespace {
// The undo record of one reservation.
constexpr uint32_t kReserveUndoType = 18;   // holds its owner and an object
// The undo record of one spend: which count it lowered.
constexpr uint32_t kSpendUndoType = 19;     // holds its owner
// Byte offsets in the reservation record: two one-byte flags, the address of the holder's flags at
// 8, its bit at 16 and the counter's growth at 24.
constexpr uint32_t kSecondary = 0, kFromPool = 1, kFlags = 8, kBit = 16, kExtra = 24, kReserveUndoBytes = 32;
} // namespace

api::status_t CmsObjectTable::Reserve(CmsTrCtx* tr, bool secondary, const Holder& holder) {
    CmsTable* const table = secondary ? m_secondary : m_table;
    uint32_t* const count = secondary ? &m_reservedSecondary : &m_reservedRows;
    uint64_t* const counter = secondary ? &m_space->secondaryUpdates : &m_space->rowUpdates;
    if (!m_reserveUndo && !(m_reserveUndo = CmsReferenced::New<ReserveUndo>(m_memMgr, this)))
        return api::ERR_NOMEMORY;
    CmsUndoRecord* undo = tr->NewUndoRecord(m_reserveUndo, kReserveUndoType, kReserveUndoBytes, 0);
    if (!undo) return api::ERR_NOMEMORY;
    // The count rises only inside RefsReserveClusters, so the need is worked out for one row more
    // than is held now.
    const uint64_t needed = RefsClustersForNodes(table, uint64_t{*count} + 1, m_clustersPerNode);
    const uint64_t before = *counter;
    bool fromPool = false;
    if (api::status_t st = RefsReserveClusters(count, tr, needed, counter, m_clustersPerNode, m_space, &fromPool)) {
        // The record is the transaction's memory, not the table's.
        if (undo != REFS_UNDO_DUMMY) tr->MemoryManager()->Free(undo);
        return st;
    }
    if (holder.flags) *holder.flags |= holder.bit;
    if (undo == REFS_UNDO_DUMMY) return api::OK;
    undo->data[kSecondary] = secondary;
    undo->data[kFromPool] = fromPool;
    const uintptr_t flags = reinterpret_cast<uintptr_t>(holder.flags);
    std::memcpy(undo->data + kFlags, &flags, sizeof flags);
    api::PutLe32(undo->data + kBit, holder.bit);
    // The real growth is stored, rounding included, since the counter may have moved by the time
    // of a rollback and the amount could not be worked out again.
    api::PutLe64(undo->data + kExtra, *counter - before);
    // The record holds its own reference to the object, which RollbackUndo releases.
    if (holder.object) holder.object->AddRef();
    undo->object = holder.object;
    m_reserveUndo->AddRef();
    tr->PushUndoRecord(undo, nullptr, nullptr);
    return api::OK;
}

// Gives back one reservation and lowers the counter to what the remaining rows need, never raising
// it: with 24 still needed, 38 becomes 24 but 20 stays 20. The pool's free and reserved amounts
// are not changed here.
void CmsObjectTable::ReturnUpdate(bool secondary) {
    uint32_t* const count = secondary ? &m_reservedSecondary : &m_reservedRows;
    if (!*count) return;
    --*count;
    if (m_space->reservations) --m_space->reservations;
    uint64_t* const counter = secondary ? &m_space->secondaryUpdates : &m_space->rowUpdates;
    const uint64_t needed = RefsClustersForNodes(secondary ? m_secondary : m_table, *count, m_clustersPerNode);
    if (*counter > needed) *counter = needed;
}

// Only the table's own count drops. The counter and the space's reservation number stay as they
// are, and the spend record lets a rollback add the one back.
void CmsObjectTable::UseReserved(CmsTrCtx* tr, bool secondary) {
    uint32_t* const count = secondary ? &m_reservedSecondary : &m_reservedRows;
    if (!*count) return;
    CmsUndoRecord* undo = REFS_UNDO_DUMMY;
    if (!(tr->state & REFS_TR_NO_UNDO)) {
        // Without a record the rewrite stays counted: one too many held
        // until the operation ends, never another table's taken.
        if (!m_reserveUndo && !(m_reserveUndo = CmsReferenced::New<ReserveUndo>(m_memMgr, this))) return;
        if (!(undo = tr->NewUndoRecord(m_reserveUndo, kSpendUndoType, 1, 0))) return;
    }
    --*count;
    if (undo == REFS_UNDO_DUMMY) return;
    undo->data[0] = secondary;
    tr->PushUndoRecord(undo, nullptr, nullptr);
}

api::status_t CmsObjectTable::ReserveUndo::RollbackUndo(CmsTrCtx*, CmsUndoRecord* r) {
    if (r->type == kSpendUndoType && r->length >= 1) {
        if (m_objects) ++*(r->data[0] ? &m_objects->m_reservedSecondary : &m_objects->m_reservedRows);
        return api::OK;
    }
    if (r->type != kReserveUndoType || r->length < kReserveUndoBytes) return api::OK;
    uintptr_t flags = 0;
    std::memcpy(&flags, r->data + kFlags, sizeof flags);
    // The holder asks again on its next change.
    if (flags) *reinterpret_cast<uint32_t*>(flags) &= ~api::GetLe32(r->data + kBit);
    if (r->object) r->object->Release();
    r->object = nullptr;
    if (!m_objects) return api::OK;
    CmsObjectTable& o = *m_objects;
    CmsSpaceReserve& space = *o.m_space;
    const bool secondary = r->data[kSecondary];
    // Spends of this transaction were given back before this record.
    uint32_t* const count = secondary ? &o.m_reservedSecondary : &o.m_reservedRows;
    if (*count) --*count;
    if (space.reservations) --space.reservations;
    uint64_t* const counter = secondary ? &space.secondaryUpdates : &space.rowUpdates;
    // ReturnUpdate may have trimmed the counter since, so no more is taken than it still holds: a
    // growth of 8 against a counter of 5 takes back 5.
    const uint64_t extra = std::min(*counter, api::GetLe64(r->data + kExtra));
    *counter -= extra;
    // Clusters the volume's check granted come back when its reserves settle.
    if (r->data[kFromPool]) {
        space.freeClusters += extra;
        space.reservedClusters -= std::min(space.reservedClusters, extra);
    }
    return api::OK;
}

// Moves the held amount toward the target. Going up is limited by what is left in the amount,
// which shrinks to match: amount 5, held 4 and target 12 call up with 5 and leave 0. Going down
// passes the whole excess to the callback and leaves the amount alone.
void RefsMoveReservation(uint64_t* amount, uint64_t target, uint64_t held, void (*up)(void*, uint64_t),
                         void (*down)(void*, uint64_t), void* user) {
    if (target > held) {
        const uint64_t n = std::min(*amount, target - held);
        if (!n) return;
        up(user, n);
        *amount -= n;
    } else if (target < held) {
        down(user, held - target);
    }
}

} // namespace VORN

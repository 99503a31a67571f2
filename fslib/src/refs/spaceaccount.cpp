// The volume's free-space reckoning: free clusters, accounting records,
// the space check with its disk-full and log-full answers, and the
// general and log reserves.
#include "fslib/refsspace.h"
#include <algorithm>
#include "api/byteorder.h"
#include "fslib/refsallocator.h"
#include "fslib/refsfrees.h"
#include "fslib/refsobjecttable.h"
#include "fslib/refsstatus.h"
#include "fslib/refstrctx.h"

namespace VORN {

namespace {

// Where the global allocator's header keeps the last reserve requests.
constexpr uint32_t kLogRequestAt = 168, kGeneralRequestAt = 176;

} // namespace

uint64_t CmsSpaceAccount::Allocated() const {
    if (!m_global) return 0;
    const RefsAllocHeader& h = m_global->Header();
    return RefsSaturatedSub(h.Total(), h.Free()) + h.CountOnly();
}

void CmsSpaceAccount::TakeAllocated(uint64_t n) {
    if (!m_global) return;
    // The count-only reservations are the part of the allocated count that
    // no row holds; the header is written at the allocator's next flush.
    RefsAllocHeader& h = m_global->Header();
    h.SetCountOnly(RefsSaturatedSub(h.CountOnly(), n));
}

uint64_t CmsSpaceAccount::Reserved() const {
    return generalHeld + logHeld + granted + objectReserve + companionReserve + containerReserve;
}

uint64_t CmsSpaceAccount::Held() const { return m_frees ? m_frees->HeldCount() : 0; }
uint64_t CmsSpaceAccount::Pending() const { return m_frees ? m_frees->PendingCount() : 0; }

uint64_t CmsSpaceAccount::FreeClusters() const {
    const uint64_t total = m_global ? m_global->Header().Total() : 0;
    return RefsSaturatedSub(RefsSaturatedSub(total, Allocated()), Reserved());
}

void CmsSpaceAccount::Account(RefsAccountRecord* r) {
    const uint64_t n = r->clusters;
    if (r->flags & REFS_ACCOUNT_ADD_GRANTED) granted += n;
    if (r->flags & REFS_ACCOUNT_TAKE_GRANTED) {
        if (granted >= n) {
            granted -= n;
        } else {
            surplus = RefsSaturatedSub(surplus, n - granted);
            granted = 0;
        }
    }
    if (r->flags & REFS_ACCOUNT_ADD_OBJECT_RESERVE) objectReserve += n;
    if (r->flags & REFS_ACCOUNT_ADD_COMPANION_RESERVE) companionReserve += n;
    if (m_global && (r->flags & REFS_ACCOUNT_ADD_ALLOCATED)) {
        RefsAllocHeader& h = m_global->Header();
        h.SetCountOnly(h.CountOnly() + n);
    }
    if (r->flags & REFS_ACCOUNT_TAKE_ALLOCATED) TakeAllocated(n);
    r->flags = 0;
}

void CmsSpaceAccount::TopUpObjectReserves(uint64_t* available) {
    // Taken through accounting records as the object table would; a give
    // back lowers the reserve (never below 0).
    RefsMoveReservation(
        available, objectTable->rowUpdates, objectReserve,
        [](void* user, uint64_t n) {
            RefsAccountRecord r{n, REFS_ACCOUNT_ADD_OBJECT_RESERVE};
            static_cast<CmsSpaceAccount*>(user)->Account(&r);
        },
        [](void* user, uint64_t n) {
            auto* self = static_cast<CmsSpaceAccount*>(user);
            self->objectReserve = RefsSaturatedSub(self->objectReserve, n);
        },
        this);
    RefsMoveReservation(
        available, objectTable->secondaryUpdates, companionReserve,
        [](void* user, uint64_t n) {
            RefsAccountRecord r{n, REFS_ACCOUNT_ADD_COMPANION_RESERVE};
            static_cast<CmsSpaceAccount*>(user)->Account(&r);
        },
        [](void* user, uint64_t n) {
            auto* self = static_cast<CmsSpaceAccount*>(user);
            self->companionReserve = RefsSaturatedSub(self->companionReserve, n);
        },
        this);
}

void CmsSpaceAccount::SettleObjectReserves() {
    if (!objectTable) return;
    objectReserve = std::min(objectReserve, objectTable->rowUpdates);
    companionReserve = std::min(companionReserve, objectTable->secondaryUpdates);
}

api::status_t CmsSpaceAccount::CheckFreeSpace(CmsTrCtx* tr, uint64_t* wanted, bool exact, RefsAccountRecord* record,
                                              bool wholeNodes, bool preCounted) {
    surplus = 0;
    const uint64_t total = m_global ? m_global->Header().Total() : 0;
    const uint64_t reservations = Reserved() + (preCounted ? 0 : Allocated());
    // Held and pending frees are still marked used in the allocator, so
    // they are already outside `available`; they count only as what a
    // checkpoint gives back.
    const uint64_t held = Held(), pending = Pending();
    uint64_t available = RefsSaturatedSub(total, reservations);
    if (!preCounted && available) {
        const uint64_t general = std::min(RefsSaturatedSub(generalTarget, generalHeld), available);
        generalHeld += general;
        available -= general;
        const uint64_t log = std::min(RefsSaturatedSub(logTarget, logHeld), available);
        logHeld += log;
        available -= log;
    }
    if (!preCounted && objectTable) TopUpObjectReserves(&available);
    // A node of 4 KiB clusters takes four of them.
    if (wholeNodes && clusterShift == 12) available &= ~uint64_t{3};
    if (available < *wanted && !exact) {
        if (available)
            *wanted = available;
        else
            *wanted = wholeNodes ? std::min<uint64_t>(*wanted, clustersPerNode) : 1;
    }
    opsSinceCheck = 0;
    const uint64_t want = *wanted;
    const uint32_t state = tr ? tr->state : 0;
    if (available < want) {
        if (state & REFS_TR_NO_WAIT) return REFS_DISK_FULL;
        const uint64_t shortfall = want - available;
        bool covered = false;
        if (!preCounted && (state & REFS_TR_USE_GENERAL_RESERVE) && generalHeld >= shortfall) {
            generalHeld -= shortfall;
            covered = true;
        } else if (!preCounted && (state & REFS_TR_USE_LOG_RESERVE) && logHeld >= shortfall) {
            logHeld -= shortfall;
            covered = true;
            if (!wholeNodes) {
                if (tr) tr->reservation += want;
                transactionReservations += want;
            }
        }
        if (!covered) {
            // Space a checkpoint gives back, or a transaction short of its
            // share of the reservations, waits for the log to turn over.
            const uint64_t back = available + held + freedByCommits + pending;
            const uint64_t mine = tr ? tr->reservation : 0;
            return back >= want || mine < transactionReservations ? REFS_LOG_FULL : REFS_DISK_FULL;
        }
    } else if (!preCounted) {
        surplus = available - want;
    }
    if (preCounted) {
        TakeAllocated(want);
        record->flags |= REFS_ACCOUNT_ADD_ALLOCATED;
    }
    granted += want;
    record->clusters = want;
    record->flags |= REFS_ACCOUNT_TAKE_GRANTED;
    return api::OK;
}

void CmsSpaceAccount::EndTransaction(CmsTrCtx* tr, uint64_t freedClusters, bool committed) {
    // A rolled-back transaction's frees never happened.
    if (committed)
        freedByCommits = freedByCommits > UINT64_MAX - freedClusters ? UINT64_MAX : freedByCommits + freedClusters;
    if (!tr) return;
    // A commit or a released savepoint moves the context's counter into
    // volumeReservation: the share is both.
    const uint64_t share = tr->reservation > UINT64_MAX - tr->volumeReservation
                               ? UINT64_MAX
                               : tr->reservation + tr->volumeReservation;
    transactionReservations = RefsSaturatedSub(transactionReservations, share);
    tr->reservation = 0;
    tr->volumeReservation = 0;
}

api::status_t CmsSpaceAccount::ReserveSpace(CmsTrCtx* tr, uint64_t logRequest, uint64_t generalRequest, bool atMount) {
    if (!atMount && m_global) {
        RefsAllocHeader& h = m_global->Header();
        api::PutLe64(h.raw + kLogRequestAt, logRequest);
        api::PutLe64(h.raw + kGeneralRequestAt, generalRequest);
    }
    // Twice the log area, in device sectors.
    const uint32_t up = clusterShift + 1u;
    const uint64_t logSectors = logAreaClusters > (UINT64_MAX >> up) ? UINT64_MAX : (logAreaClusters << up) >> sectorShift;
    const uint64_t logPart = std::min(logRequest, logSectors);
    const uint64_t need = generalRequest + logPart;
    RefsAccountRecord record;
    uint64_t grant = need;
    if (opsSinceCheck || surplus < need) {
        if (api::status_t st = CheckFreeSpace(tr, &grant, false, &record, false, false)) {
            if (!readOnly) Account(&record);
            return st;
        }
    } else {
        surplus -= need;
        granted += need;
        record = {need, REFS_ACCOUNT_TAKE_GRANTED};
    }
    logTarget = logPart;
    generalTarget = generalRequest;
    generalHeld = std::min(grant, generalRequest);
    api::status_t result = REFS_DISK_FULL;
    if (grant >= need) {
        logHeld = logPart;
        result = api::OK;
    }
    Account(&record);
    return result;
}

} // namespace VORN

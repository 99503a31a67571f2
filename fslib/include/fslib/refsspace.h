// The free-space reckoning of a ReFS v3 volume: the reserves it keeps back
// (general, log, object table and companion, containers), the clusters
// granted to operations and not yet allocated, and the disk-full and
// log-full answers the operation frame acts on.
#pragma once
#include <cstdint>
#include "api/status.h"

namespace VORN {

class CmsAllocatorBase;
class CmsTrCtx;
class CmsFreeStages;
struct CmsSpaceReserve;

// Accounting record flags; applying a record clears them.
inline constexpr uint32_t REFS_ACCOUNT_ADD_GRANTED = 0x40;
inline constexpr uint32_t REFS_ACCOUNT_TAKE_GRANTED = 0x80;          // a shortfall comes from the surplus
inline constexpr uint32_t REFS_ACCOUNT_ADD_OBJECT_RESERVE = 0x100;
inline constexpr uint32_t REFS_ACCOUNT_ADD_ALLOCATED = 0x400;
inline constexpr uint32_t REFS_ACCOUNT_TAKE_ALLOCATED = 0x800;       // not below 0
inline constexpr uint32_t REFS_ACCOUNT_ADD_COMPANION_RESERVE = 0x4000;

// Transaction state flags the space check reads.
inline constexpr uint32_t REFS_TR_USE_GENERAL_RESERVE = 0x80000;
inline constexpr uint32_t REFS_TR_USE_LOG_RESERVE = 0x100000;
inline constexpr uint32_t REFS_TR_NO_WAIT = 0x1000000;

struct RefsAccountRecord {
    uint64_t clusters = 0;
    uint32_t flags = 0;
};

class CmsSpaceAccount {
public:
    // global: the volume's global allocator, whose header holds the
    // volume's cluster count and allocated count (clusters in use plus the
    // count-only reservations); frees: the held-back and pending frees.
    CmsSpaceAccount(CmsAllocatorBase* global, const CmsFreeStages* frees) : m_global(global), m_frees(frees) {}

    // Cluster count - allocated - every reserve held and granted; 0 when
    // negative.
    uint64_t FreeClusters() const;
    void Account(RefsAccountRecord* record);

    // Grants *wanted clusters into granted (record: the grant with
    // REFS_ACCOUNT_TAKE_GRANTED, for the caller to apply once allocated).
    // Unless pre-counted, the general, log, object-table and companion
    // reserves are first topped up out of what is available.
    // Not exact: *wanted is lowered to what is available (1, or one node
    // with wholeNodes, when nothing is). Short: REFS_DISK_FULL, or
    // REFS_LOG_FULL when a checkpoint would give the clusters back or the
    // transaction holds less reservation than the volume's total.
    api::status_t CheckFreeSpace(CmsTrCtx* tr, uint64_t* wanted, bool exact, RefsAccountRecord* record,
                                 bool wholeNodes, bool preCounted);
    // Sets the log and general reserves (the log part is at most twice the
    // log area in sectors); REFS_DISK_FULL when the grant falls short.
    api::status_t ReserveSpace(CmsTrCtx* tr, uint64_t logRequest, uint64_t generalRequest, bool atMount);
    // A transaction's end (commit or rollback), before its context lets
    // its reservation go: what a committed one freed joins
    // freed-by-commits, and what it took from the log reserve (its own
    // counter plus what commits and released savepoints folded into the
    // volume's) leaves the volume's transaction reservations (never below
    // 0), so later transactions are not held to shares of transactions
    // long gone. Both counters of the context are zeroed.
    void EndTransaction(CmsTrCtx* tr, uint64_t freedClusters, bool committed);
    // A checkpoint handed the epoch's frees to a slot: from now on they
    // count as held, not as freed by commits.
    void EpochHandedToSlot() { freedByCommits = 0; }
    // The object table's targets fell (a rolled-back operation's rewrites):
    // what the two reserves hold above them comes back at once.
    void SettleObjectReserves();

    // The volume's geometry as the space check needs it.
    uint8_t clusterShift = 12;
    uint8_t sectorShift = 9;
    uint32_t clustersPerNode = 4;
    uint64_t logAreaClusters = 0;
    bool readOnly = false;

    uint64_t generalTarget = 0, generalHeld = 0;
    uint64_t logTarget = 0, logHeld = 0;
    uint64_t granted = 0;
    uint64_t objectReserve = 0, companionReserve = 0, containerReserve = 0;
    uint64_t freedByCommits = 0;
    uint64_t transactionReservations = 0;   // the sum open transactions hold
    uint64_t surplus = 0;      // the free-space pool: left over by the last check
    uint64_t poolUsed = 0;     // taken from the pool by allocations
    uint64_t opsSinceCheck = 0;
    // The object table's reservations (row and secondary-table rewrites):
    // the targets the space check tops the object-table and companion
    // reserves up to, or gives back down to.
    const CmsSpaceReserve* objectTable = nullptr;

private:
    uint64_t Reserved() const;
    uint64_t Allocated() const;
    uint64_t Held() const;
    uint64_t Pending() const;
    void TakeAllocated(uint64_t n);
    void TopUpObjectReserves(uint64_t* available);

    CmsAllocatorBase* m_global;
    const CmsFreeStages* m_frees;
};

// a - b, 0 when b is larger.
inline uint64_t RefsSaturatedSub(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }

} // namespace VORN

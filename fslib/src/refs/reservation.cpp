// Space reserved ahead for rewriting the rows that record tables' roots.
#include <algorithm>
#include "fslib/refsbplus.h"
#include "fslib/refsfailover.h"
#include "fslib/refsobjecttable.h"
#include "fslib/refsstatus.h"

namespace VORN {

uint64_t RefsClustersForNodes(CmsTable* table, uint64_t n, uint32_t clustersPerNode) {
    if (auto* failover = dynamic_cast<CmsFailoverBPlusTable*>(table))
        return RefsClustersForNodes(failover->First(), n, clustersPerNode) +
               RefsClustersForNodes(failover->Second(), n, clustersPerNode);
    if (auto* bplus = dynamic_cast<CmsBPlusTable*>(table))
        return n * clustersPerNode * (uint64_t{bplus->Height()} + 1);
    return 0;
}

api::status_t RefsReserveClusters(uint32_t* holderCount, CmsTrCtx* tr, uint64_t needed, uint64_t* volumeCounter,
                                  uint32_t clustersPerNode, CmsSpaceReserve* space) {
    uint64_t extra = needed > *volumeCounter ? needed - *volumeCounter : 0;
    if (clustersPerNode) extra = (extra + clustersPerNode - 1) / clustersPerNode * clustersPerNode;
    if (extra) {
        if (space->outstanding || space->freeClusters < extra) {
            if (!space->check) return REFS_DISK_FULL;
            if (api::status_t st = space->check(space->context, tr, extra)) return st;
        } else {
            space->freeClusters -= extra;
            space->reservedClusters += extra;
        }
        *volumeCounter += extra;
    }
    ++*holderCount;
    ++space->reservations;
    return api::OK;
}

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

// The operation frame of the ReFS v1 volume.
#include "api/status_fs.h"
#include "api/trace.h"
#include "fslib/refs1opframe.h"
#include "fslib/refsstatus.h"

namespace VORN {

api::status_t RefsRunOperation1(CmsTrCtx1* ctx, const CmsOperation1& op, api::ILog* log) {
    if (!ctx || !op.step) return API_ERR(log, api::ERR_INVALIDARG);
    // A roll-back that could not finish left the tables half restored in
    // memory: nothing may change them further, nor write them.
    if (ctx->volume->refusesWrites) return API_ERR(log, REFS1_REFUSES_WRITES);
    api::status_t st = api::OK;
    // One retry only: a step that runs out of its reservation right after a
    // checkpoint gave everything back will not fit by trying again.
    for (uint32_t attempt = 0;; ++attempt) {
        st = op.step(ctx, op.arg);
        if (st == api::OK) {
            st = ctx->Commit(op.durable);
            break;
        }
        ctx->Abort();
        // No checkpoint over what this roll-back left half done.
        if (ctx->volume->refusesWrites) {
            if (st == REFS_LOG_FULL) st = REFS1_REFUSES_WRITES;
            break;
        }
        if (st != REFS_LOG_FULL) break;
        if (attempt > 0 || !op.checkpoint) {
            st = REFS_DISK_FULL;
            break;
        }
        ctx->Reset();
        if (api::status_t c = op.checkpoint(op.host, op.checkpointFlags)) {
            // A checkpoint that cannot find room for its own pages leaves the
            // volume just as full; "log full" never leaves the frame.
            st = c == REFS_LOG_FULL ? REFS_DISK_FULL : c;
            break;
        }
    }
    ctx->Reset();
    if (st == REFS_DISK_FULL) {
        if (log) log->Print(api::LOG_E, 0, "ReFS v1 operation: the volume is full (42)");
        return api::ERR_FS_NOCLUSTERS;
    }
    return st == api::OK ? st : API_ERR(log, st);
}

} // namespace VORN

// The frame every metadata operation of a mounted v3 volume runs in, and
// the volume flush that ends it.
#include "api/status_fs.h"
#include "api/trace.h"
#include "fslib/refscontainer.h"
#include "fslib/refsglobal.h"
#include "fslib/refsspace.h"
#include "fslib/refsstatus.h"
#include "fslib/refstrctx.h"
#include "fslib/refsvolnodehost.h"
#include "fslib/refsvolume.h"
#include "voldata.h"

namespace VORN {

api::status_t CFileSystemRefs::FlushVolume() {
    if (m_io.readOnly || !m_storeOpen || !m_tr) return api::OK;
    // Data clusters freed before the last flush: no checkpoint on disk
    // names them any more.
    if (m_data)
        if (api::status_t st = m_data->ReleaseReady(m_tr)) {
            if (m_tr->End()) SetStateFlags(REFS_STATE_REFUSE_WRITES, true);
            return API_ERR(m_log, st);
        }
    // Directory tables before the allocator's rows: their write-back takes
    // places, and their object-table rows change.
    if (api::status_t st = WriteDirectoryTables()) {
        if (m_tr->End()) SetStateFlags(REFS_STATE_REFUSE_WRITES, true);
        return st;
    }
    // Node places an earlier give-back kept for want of memory go back with
    // every flush (else only with the next place freed, or at the close),
    // before the allocators' rows are written. Short of memory the rest
    // stay kept; a rollback of the flush lists them again.
    if (m_host) (void)m_host->GiveBackKept(m_tr);
    if (m_named) (void)m_named->GiveBackKept(m_tr);
    if (m_global) {
        // The allocator's cached rows and header into its table, so that
        // the checkpoint names what the tables placed.
        if (api::status_t st = FlushAllocators()) {
            // Their half-written records go now, not with the next
            // operation; a table that cannot be put back takes no more writes.
            if (m_tr->End()) SetStateFlags(REFS_STATE_REFUSE_WRITES, true);
            return API_ERR(m_log, st);
        }
    }
    if (api::status_t st = m_tr->Commit()) return API_ERR(m_log, st);
    DirectoryRowsCommitted();
    // Both slots end up holding the new state.
    const api::status_t st = RequestCheckpoint(m_tr, REFS_CHECKPOINT_WRITE | REFS_CHECKPOINT_TWICE);
    if (!st && m_data) m_data->CheckpointWritten();
    return st;
}

api::status_t CFileSystemRefs::FlushForSpace() {
    const uint64_t before = FreeClusters();
    if (api::status_t st = FlushVolume()) return st;
    if (FreeClusters() == before) {
        if (m_log) m_log->Print(api::LOG_W, 0, "ReFS v3: no space came back from a flush (42)");
        return api::ERR_FS_NOCLUSTERS;
    }
    return api::OK;
}

api::status_t CFileSystemRefs::RunOperation(RefsOperationBody body, void* context) {
    if (!body) return API_ERR(m_log, api::ERR_INVALIDARG);
    if (!m_mounted || !m_tr) return API_ERR(m_log, api::ERR_FS_NOTMOUNTED);
    if (m_io.readOnly) return API_ERR(m_log, api::ERR_WRITEPROTECTED);
    if (m_io.failed) return API_ERR(m_log, REFS_VOLUME_FAILED);
    // The frame is not entered again from within its own body.
    if (m_inOperation) return API_ERR(m_log, api::ERR_INVALIDARG);
    m_inOperation = true;
    api::status_t st = api::OK;
    bool undone = true;
    for (bool retried = false;;) {
        m_tr->ResetOperation();
        st = body(context, m_tr);
        if (!st) {
            st = m_tr->Commit();
            if (!st) break;
        }
        // The share of the reserves this attempt took goes back before the
        // rollback clears the context's count of it.
        if (m_account) m_account->EndTransaction(m_tr, 0, false);
        if (m_tr->End()) {
            // Half put back: no checkpoint may name that state.
            SetStateFlags(REFS_STATE_REFUSE_WRITES, true);
            undone = false;
            break;
        }
        // The row rewrites the attempt reserved went with it: what the
        // volume's reserves hold above them comes back.
        if (m_account) m_account->SettleObjectReserves();
        if (st != REFS_LOG_FULL) break;
        if (retried) {
            if (m_log) m_log->Print(api::LOG_W, 0, "ReFS v3: the log stays full (42)");
            st = api::ERR_FS_NOCLUSTERS;
            break;
        }
        // A flush that failed is answered as it failed: a device error is
        // not a full disk.
        if ((st = FlushForSpace())) break;
        retried = true;
    }
    // The transaction's share of the reserves goes with it, committed or not.
    if (m_account) m_account->EndTransaction(m_tr, 0, !st);
    m_tr->Release();
    // Every operation ends with its changes written back under two new
    // checkpoints; a failed flush is the answer when the body succeeded,
    // even when the first of the two landed (the volume then takes no
    // more writes and the change may or may not be seen at the next mount).
    if (undone) {
        const api::status_t flushed = FlushVolume();
        if (!st) st = flushed;
    }
    m_inOperation = false;
    return st ? API_ERR(m_log, st) : api::OK;
}

} // namespace VORN

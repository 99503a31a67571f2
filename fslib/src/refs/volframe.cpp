// The frame the file and directory objects of a mounted ReFS v3 volume run
// their node operations in: the volume's own transaction.
#include "api/trace.h"
#include "fslib/refsspace.h"
#include "fslib/refsstatus.h"
#include "fslib/refstrctx.h"
#include "fslib/refsvolume.h"

namespace VORN {

CmsTrCtx* CFileSystemRefs::Context() {
    if (!m_frameOpen && m_tr) {
        m_tr->ResetOperation();
        m_frameOpen = true;
    }
    return m_tr;
}

api::status_t CFileSystemRefs::Commit(bool durable) {
    m_commitStood = m_commitLost = false;
    if (!m_tr) return API_ERR(m_log, api::ERR_FS_NOTMOUNTED);
    if (api::status_t st = m_tr->Commit()) return st;   // the caller ends the frame
    if (m_account) m_account->EndTransaction(m_tr, 0, true);
    m_tr->Release();
    m_frameOpen = false;
    if (!durable || m_io.readOnly) return api::OK;
    const uint64_t generation = m_io.sequence[0];
    const api::status_t st = FlushVolume();
    if (st) {
        // The operation's changes stand in memory and go with the next
        // flush; what this flush left half done is ended here, as nothing
        // of the operation may be rolled back.
        m_commitStood = true;
        (void)End();
        // The first of the flush's two checkpoints landing puts the change
        // on disk; short of memory on a volume still taking writes, the
        // next flush writes it; after a device failure nothing says it will.
        m_commitLost = m_io.sequence[0] == generation && (m_io.failed || st != api::ERR_NOMEMORY);
        // A change answered as failed must not reach the disk with a later
        // flush: the volume takes no more writes.
        if (m_commitLost) SetStateFlags(REFS_STATE_REFUSE_WRITES, true);
    }
    return st;
}

api::status_t CFileSystemRefs::End() {
    if (!m_tr) return API_ERR(m_log, api::ERR_FS_NOTMOUNTED);
    if (m_account) m_account->EndTransaction(m_tr, 0, false);
    const api::status_t st = m_tr->End();
    // The row rewrites the operation reserved went with it.
    if (m_account) m_account->SettleObjectReserves();
    // Half put back: no checkpoint may name that state.
    if (st) SetStateFlags(REFS_STATE_REFUSE_WRITES, true);
    m_tr->Release();
    m_frameOpen = false;
    return st;
}

} // namespace VORN

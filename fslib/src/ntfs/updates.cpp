// Volume updates (nested change brackets), the once-per-mount dirty mark,
// giving freed clusters back to the device, and the hook the index code
// will fill.
#include "api/trace.h"
#include "fslib/ntfs.h"
#include "fslib/ntfsjournal.h"

namespace VORN {

api::status_t CFileSystemNtfs::BeginUpdate() {
    if (m_updateDepth == 0 && IsJournalActive()) {
        ++m_updateCount;
        if (m_ownJournal) m_ownJournal->Begin();
    }
    ++m_updateDepth;
    return api::OK;
}

api::status_t CFileSystemNtfs::EndUpdate() {
    if (m_updateDepth != 1 || !IsJournalActive() || !m_ownJournal) {
        if (m_updateDepth) --m_updateDepth;
        return api::OK;
    }
    // The outermost update: the volume's own structures join the journal
    // transaction, which is then committed. On failure the depth stays.
    if (api::status_t st = Flush(true)) return API_ERR(m_log, st);
    if (api::status_t st = m_ownJournal->Commit()) return API_ERR(m_log, st);
    m_freedCommitted = m_freedCommitted || m_freedInUpdate;
    m_freedInUpdate = false;
    --m_updateDepth;
    return api::OK;
}

void CFileSystemNtfs::MarkVolumeDirty() {
    if (m_markedDirty) return;
    MarkDirtyOnError();
    m_markedDirty = 1;
}

void CFileSystemNtfs::TrimClusters(uint32_t first, uint32_t count) {
    if (uint64_t{first} + count == m_clusterHint) m_clusterHint = first;
    if (m_ownJournal) {
        // The old owner still holds these clusters on disk until the journal
        // carries the update home: a cut brings it back, so its data must
        // stay (no discard, no new data before the journal flush).
        m_freedInUpdate = true;
        return;
    }
    if ((m_state & NTFS_STATE_DISCARDS_OFF) || !m_device) return;
    const uint64_t offset = uint64_t{first} << m_clusterShift, length = uint64_t{count} << m_clusterShift;
    if (m_device->Discard(&offset, &length, 0) == api::ERR_NOTSUPPORTED) m_state |= NTFS_STATE_DISCARDS_OFF;
}


} // namespace VORN

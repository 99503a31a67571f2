// The volume's log manager: opening or creating the redo log at mount,
// deciding whether it needs a replay, and the LSN and reservation answers.
#include "fslib/refslogrefs.h"
#include <algorithm>
#include "api/byteorder.h"
#include "api/log.h"
#include "api/trace.h"
#include "fslib/refsstatus.h"

namespace VORN {

namespace {


void Note(api::ILog* log, const char* text) {
    if (log) (void)log->Print(1, 0, "%s", text);
}

} // namespace

CLogRefs::CLogRefs(CRefsLogHost* volume) : m_volume(volume), m_memMgr(volume->Io()->memMgr) {}

void CLogRefs::CloseArea() {
    CLogAreaRefs::Destroy(m_area);
    m_area = nullptr;
}

api::status_t CLogRefs::Reserve(uint32_t bytes, uint32_t* reserved) {
    const uint32_t rounded = uint32_t((uint64_t(bytes) + REFS_LOG_PAGE - 1) & ~uint64_t(REFS_LOG_PAGE - 1));
    m_reserved += rounded;
    *reserved = rounded;
    return api::OK;
}

void CLogRefs::FreeRecordBuffer(RefsLogRecordBuffer* b) {
    for (void*& d : b->data) {
        if (d) m_memMgr->Free(d);
        d = nullptr;
    }
    m_reserved -= std::min(m_reserved, b->reserved);
    b->reserved = 0;
}

uint64_t CLogRefs::GetNextLsn() const {
    if (!(m_flags & kActive) || !m_area) return 0;
    if (m_replaying) return m_replayLast + 1;
    return m_area->started() ? m_area->startLsn() : m_area->control().tail;
}

uint64_t CLogRefs::GetOldestLsn() const {
    if (m_replaying) return m_replayLast;
    if ((m_flags & kActive) && m_area) return m_area->control().head;
    return 0;
}

api::status_t CLogRefs::CreateFresh(uint64_t size, uint64_t first, uint64_t c0, uint64_t c1, uint64_t checkpointLsn) {
    CmsVolumeIo* io = m_volume->Io();
    api::status_t st = CLogAreaRefs::Open(io, m_volume->Time(), true, size, first, c0, c1, REFS_LOG_WANT_CHECKSUMS,
                                          2u << io->clusterShift, &m_area);
    if (st) return API_ERR(io->log, st);
    if (checkpointLsn) m_volume->SetCheckpointLsn(checkpointLsn);
    if (!(st = m_volume->RequestCheckpoint(REFS_CHECKPOINT_AFTER_LOG)) && !(st = m_area->Start(checkpointLsn))) {
        m_flags |= kActive;
        return api::OK;
    }
    CloseArea();
    return st;
}

api::status_t CLogRefs::Open(CmsTrCtx* tr, bool mount, uint64_t firstCluster, uint64_t clusters,
                             uint64_t copy0Cluster, uint64_t copy1Cluster, uint64_t checkpointLsn) {
    CmsVolumeIo* io = m_volume->Io();
    const uint32_t shift = io->clusterShift;
    const uint64_t limit = ~uint64_t{0} >> shift;
    if (firstCluster > limit || clusters > limit || copy0Cluster > limit || copy1Cluster > limit)
        return API_ERR(io->log, REFS_INVALID_PARAMETER);
    const uint64_t first = firstCluster << shift, size = clusters << shift;
    const uint64_t c0 = copy0Cluster << shift, c1 = copy1Cluster << shift;
    const bool readOnly = m_volume->MountedReadOnly();
    const uint32_t flags = REFS_LOG_WANT_CHECKSUMS | (readOnly ? REFS_LOG_FORBID_WRITES : 0);
    CloseArea();
    m_flags &= ~kActive;
    // A refusal of an earlier open is not this one's.
    if (!readOnly) m_counts = RefsReplayCounts{};
    api::status_t st = CLogAreaRefs::Open(io, m_volume->Time(), !mount, size, first, c0, c1, flags,
                                          2u << shift, &m_area);
    if (st) {
        (void)API_ERR(io->log, st);
        m_volume->ClearStateFlags(REFS_VOLUME_MOUNTING);
        if (!mount) return st;
        if (readOnly) {
            Note(io->log, "ReFS log: no usable control copy; the read-only mount goes on without its log");
            return api::OK;
        }
        // A log that may still hold records is kept as found, whether its
        // control copies were unusable or could not be rewritten.
        if (st != REFS_INVALID_PARAMETER && CLogAreaRefs::HoldsDataRecords(io, first, size)) {
            m_volume->SetStateFlags(REFS_VOLUME_REFUSES_WRITES);
            Note(io->log, "ReFS log: the log could not be opened but its area holds records; "
                          "the volume stays read-only");
            return api::OK;
        }
        return CreateFresh(size, first, c0, c1, checkpointLsn);
    }
    m_flags |= kActive;
    if (readOnly) {
        // Whether it holds complete groups only a scan would tell: the
        // line says what is known (a log never marked clean, as every log
        // this volume restarted).
        if (m_area->state() == CLogAreaRefs::kMustScan)
            Note(io->log, "ReFS log: the log is not marked clean and may hold changes to replay; a read-only mount "
                          "does not replay it");
        m_flags &= ~kActive;
        CloseArea();
        return api::OK;
    }
    if (!mount) {
        m_lastLsn = m_area->control().tail;
        if (m_lastLsn) m_volume->SetCheckpointLsn(m_lastLsn);
        return api::OK;
    }
    if (m_area->state() == CLogAreaRefs::kClean) {
        m_volume->ClearStateFlags(REFS_VOLUME_MOUNTING);
        if (m_area->control().tail) m_volume->SetCheckpointLsn(m_area->control().tail);
        if ((st = m_volume->RequestCheckpoint(REFS_CHECKPOINT_AFTER_LOG))) return st;
        return m_area->Start(m_lastLsn);
    }
    // A checkpoint that names no LSN (a new volume's) needs everything the
    // log still holds: the replay starts at its tail.
    return Replay(tr, checkpointLsn ? checkpointLsn : m_area->control().tail);
}

} // namespace VORN

// Break requests during the fast defragmenter's passes. The rehearsal stops
// at once (nothing was written); the on-disk pass refuses to stop before
// $MFT lies in its place, and after that asks whether the stop can be
// afforded: a stop rewrites the remaining run lists to where the data lies
// now, which may need free records and clusters of its own.
#include "fslib/ntfsdefragfast.h"
#include "fslib/spbitmap.h"

namespace VORN {

namespace {

constexpr uint32_t kClustersPerStopRecord = 270; // moved clusters one record of new runs may describe

} // namespace

bool CNtfsDefrag::AskStop(bool inMemory, bool stopping) {
    if (!m_sink || !m_sink->IsBreak(1)) return false;
    if (stopping) {
        return m_sink->Ask(api::MSG_ASK_YESNO,
                           "Defragmentator is stopping. If you break this operation NTFS will be nonconsistancy and "
                           "you can lose some of the files.\nSelect \"Yes\" to stop defragmentator and lose your "
                           "data\nSelect \"No\" to continue defragmentator stopping") == api::MSG_ANSWER_YES;
    }
    if (inMemory) return true;
    if (!m_mftPlaced) {
        m_sink->Print(1, "$MFT is not defragmented yet. To avoid problems please wait.");
        return false;
    }
    // Stopping rewrites the remaining run lists to where their data lies;
    // until that is part of this defragmenter the pass goes on.
    if (!(m_passState & STATE_TRIAL) && !m_stopSupported) {
        m_sink->Print(1, "Defragmentation cannot be stopped now. To avoid problems please wait.");
        return false;
    }
    const uint32_t remapped = MovedClusters();
    uint64_t freeClusters = uint64_t{m_totalClusters} - m_targetClusters->GetBitCount() + m_targetClusters->GetFreeCount();
    freeClusters = freeClusters > m_specialClusters ? freeClusters - m_specialClusters : 0;
    const uint64_t freeInRecords = m_clusterShift >= m_recordShift ? freeClusters << (m_clusterShift - m_recordShift)
                                                                   : freeClusters >> (m_recordShift - m_clusterShift);
    m_unpredictable = m_targetRecords->GetFreeCount() + freeInRecords < remapped / kClustersPerStopRecord;
    if (m_unpredictable) {
        if (m_sink->Ask(api::MSG_ASK_YESNO,
                        "The situation is not predictable.\n%u cluster(s) are not in files.\nand there are only %u "
                        "free cluster(s).\nDo you really want to stop defragmentation?\n",
                        remapped, static_cast<uint32_t>(freeClusters > 0xFFFFFFFF ? 0xFFFFFFFF : freeClusters)) !=
            api::MSG_ANSWER_YES)
            return false;
    } else if (m_sink->Ask(api::MSG_ASK_YESNO, "Do you really want to stop defragmentation?") != api::MSG_ANSWER_YES) {
        return false;
    }
    m_passState |= STATE_STOPPING;
    return true;
}

} // namespace VORN

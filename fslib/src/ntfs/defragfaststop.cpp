// Break requests during the fast defragmenter's passes. The rehearsal stops
// at once (nothing was written); the on-disk pass refuses to stop before
// $MFT lies in its place, and after that asks whether the stop can be
// afforded: a stop rewrites the remaining run lists to where the data lies
// now, which may need free records and clusters of its own.
#include "fslib/ntfsdefragfast.h"
#include "api/trace.h"
#include "fslib/ntfsfile.h"
#include "fslib/spbitmap.h"
#include "defragfastrun.h"

namespace VORN {

namespace {

constexpr uint32_t kClustersPerStopRecord = 270; // moved clusters one record of new runs may describe

} // namespace

bool CNtfsDefrag::AskStop(bool inMemory, bool stopping) {
    if (!m_sink || !m_sink->IsBreak(1)) return false;
    if (stopping) return AskStopping();
    if (inMemory) return true;
    if (!m_mftPlaced) {
        m_sink->Print(1, "$MFT is not defragmented yet. To avoid problems please wait.");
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
        // Without a rehearsal of the stop (not built yet) such a stop could
        // run out of room half-way: the pass goes on.
        m_sink->Print(1, "Impossible to stop defragmentator.");
        return false;
    } else if (m_sink->Ask(api::MSG_ASK_YESNO, "Do you really want to stop defragmentation?") != api::MSG_ANSWER_YES) {
        return false;
    }
    m_passState |= STATE_STOPPING;
    return true;
}


bool CNtfsDefrag::AskStopping() {
    return m_sink->Ask(api::MSG_ASK_YESNO,
                       "Defragmentator is stopping. If you break this operation NTFS will be nonconsistancy and "
                       "you can lose some of the files.\nSelect \"Yes\" to stop defragmentator and lose your "
                       "data\nSelect \"No\" to continue defragmentator stopping") == api::MSG_ANSWER_YES;
}

api::status_t CNtfsDefrag::KeepRun(uint32_t vcn, uint32_t lcn, uint32_t length, void* context) {
    auto* run = static_cast<RunContext*>(context);
    CNtfsDefrag* self = run->self;
    CRunList& work = self->m_work;
    if (lcn == CRunList::SPARSE_LCN)
        return work.Add(vcn, lcn, length) ? api::OK : self->Fail(api::ERR_NOMEMORY, __LINE__);
    for (uint32_t left = length; left;) {
        const uint32_t piece = left < self->m_bufferClusters ? left : self->m_bufferClusters;
        if (self->m_sink && self->m_sink->IsBreak(1) && self->AskStopping()) {
            self->m_stopFlag = true;
            return api::ERR_USERBREAK;
        }
        if (run->special != DEFRAG_NO_SPECIAL) {
            // Its content is not kept: free clusters anywhere will do.
            if (self->m_targetClusters->IsFree(lcn, piece)) {
                self->m_targetClusters->MarkUsed(lcn, piece);
                if (!work.Add(vcn, lcn, piece)) return self->Fail(api::ERR_NOMEMORY, __LINE__);
            } else {
                for (uint32_t done = 0; done < piece;) {
                    uint32_t first = 0, got = 0;
                    if (api::status_t st = self->AllocateFree(0, piece - done, &first, &got, 1)) return st;
                    if (!work.Add(vcn + done, first, got)) return self->Fail(api::ERR_NOMEMORY, __LINE__);
                    done += got;
                }
                run->changed = true;
            }
        } else {
            for (uint32_t done = 0; done < piece;) {
                const uint32_t v = lcn + done;
                uint32_t at = 0, physical = 0, n = 0;
                if (!self->m_direct.LookupEx(v, v, &at, &physical, &n) || at != v || !n)
                    return self->MapError(__LINE__);
                if (n > piece - done) n = piece - done;
                uint32_t place = v;
                if (physical != CRunList::SPARSE_LCN) {
                    place = physical;
                    if (!self->m_direct.Add(v, CRunList::SPARSE_LCN, n)) return self->Fail(api::ERR_NOMEMORY, __LINE__);
                    if (self->m_sink) {
                        const uint64_t step = n;
                        self->m_sink->AddPos(&step);
                    }
                    run->changed = true;
                }
                if (!work.Add(vcn + done, place, n)) return self->Fail(api::ERR_NOMEMORY, __LINE__);
                done += n;
            }
        }
        vcn += piece;
        lcn += piece;
        left -= piece;
    }
    return api::OK;
}

api::status_t CNtfsDefrag::RestoreSpecialFiles() {
    CFileRecord file(m_memMgr, this);
    api::status_t st = api::OK;
    for (uint32_t s = 0; st == api::OK && s < DEFRAG_SPECIAL_COUNT; ++s) {
        if (m_specialRecord[s] == DEFRAG_NO_SPECIAL || !m_specialRecord[s] || m_specialPlaced[s]) continue;
        file.Close();
        if ((st = file.GetBase()->Load(m_specialRecord[s])) || (st = file.LoadAttrList())) {
            st = Fail(st, __LINE__);
            break;
        }
        uint32_t cursor = 0;
        bool changed = false;
        st = ProcessRecord(&file, 0, &cursor, false, true, &changed);
    }
    file.Close();
    return st;
}

api::status_t CNtfsDefrag::TryStop(uint32_t index, bool* stopped) {
    *stopped = false;
    const uint64_t remapped = MovedClusters();
    m_stopFlag = false;
    api::status_t st = api::OK;
    if (!remapped) {
        st = RestoreSpecialFiles();
    } else {
        if (m_sink) m_sink->SetTotal(0, &remapped, "Stopping defragmentator...");
        m_passState = (m_passState | STATE_STOPPING) & ~STATE_TRIAL;
        uint32_t cursor = 0;
        bool changed = false;
        st = WalkRecords(&cursor, index + 1, false, true, &changed);
    }
    if (st == api::ERR_USERBREAK) return st;
    if (st) return Fail(st, __LINE__);
    m_passState &= ~STATE_STOPPING;
    m_stopFlag = true; // the walk ends here
    *stopped = true;
    return api::OK;
}

} // namespace VORN

// Break requests during the fast defragmenter's passes. The rehearsal stops
// at once (nothing was written); the on-disk pass refuses to stop before
// $MFT lies in its place, and after that asks whether the stop can be
// afforded: a stop rewrites the remaining run lists to where the data lies
// now, which may need free records and clusters of its own.
#include "fslib/ntfsdefragfast.h"
#include "api/trace.h"
#include "fslib/ntfsattr.h"
#include "fslib/ntfsfile.h"
#include "fslib/spbitmap.h"
#include "defragfastrun.h"

namespace VORN {

namespace {

constexpr uint32_t kFragmentBytes = 4096;          // as the target bitmaps
constexpr uint32_t kClustersPerStopRecord = 270; // moved clusters one record of new runs may describe

} // namespace

// The free space is counted in file records, so free clusters are converted by the difference of
// the two shifts. With shifts 12 and 10, 100 free clusters make 400 records; with 50 free records
// that gives 450, and 135000 remapped clusters need 135000 / 270 = 500, so the stop is
// unpredictable. Below 270 remapped clusters the division gives 0 and the answer is false.
bool CNtfsDefrag::StopIsUnpredictable(uint32_t remapped, uint64_t freeClusters, uint64_t freeRecords,
                                      uint32_t clusterShift, uint32_t recordShift) {
    const uint64_t freeInRecords = clusterShift >= recordShift ? freeClusters << (clusterShift - recordShift)
                                                               : freeClusters >> (recordShift - clusterShift);
    return freeRecords + freeInRecords < remapped / kClustersPerStopRecord;
}

void CNtfsDefrag::StopFigures(uint32_t* remapped, uint64_t* freeClusters, uint64_t* freeRecords) {
    *remapped = MovedClusters();
    // Clusters past the last bit of the target bitmap count as free: with 1000 clusters in total,
    // 960 bits and 100 of them free, the result is 140. The special files' clusters are then taken
    // off, held at 0 because the subtraction is unsigned.
    const uint64_t free = uint64_t{m_totalClusters} - m_targetClusters->GetBitCount() + m_targetClusters->GetFreeCount();
    *freeClusters = free > m_specialClusters ? free - m_specialClusters : 0;
    *freeRecords = m_targetRecords->GetFreeCount();
}

// True tells the caller to stop. The rehearsal stops without a question, and a stop already under
// way only gets the stronger warning. For the on-disk pass a yes also sets STATE_STOPPING and
// leaves m_unpredictable for TryStop, which runs a trial first when it is set.
bool CNtfsDefrag::AskStop(bool inMemory, bool stopping) {
    if (!m_sink || !m_sink->IsBreak(1)) return false;
    if (stopping) return AskStopping();
    if (inMemory) return true;
    if (!m_mftPlaced) {
        m_sink->Print(1, "$MFT is not defragmented yet. To avoid problems please wait.");
        return false;
    }
    uint32_t remapped = 0;
    uint64_t freeClusters = 0, freeRecords = 0;
    StopFigures(&remapped, &freeClusters, &freeRecords);
    m_unpredictable = StopIsUnpredictable(remapped, freeClusters, freeRecords, m_clusterShift, m_recordShift);
    if (m_unpredictable) {
        if (m_sink->Ask(api::MSG_ASK_YESNO,
                        "The situation is not predictable.\n%u cluster(s) are not in files.\nand there are only %u "
                        "free cluster(s).\nDo you really want to stop defragmentation?\n",
                        remapped, static_cast<uint32_t>(freeClusters > 0xFFFFFFFF ? 0xFFFFFFFF : freeClusters)) !=
            api::MSG_ANSWER_YES)
            return false;
        // This tests whether a full copy of the state fits in memory before the stop is agreed to;
        // if it does not, the pass goes on as if the user had said no.
        if (!SaveState()) {
            if (m_log) m_log->Print(2, 0, "No memory to stop defragmentator");
            m_sink->Print(1, "No memory to stop defragmentator.");
            return false;
        }
        // Only the copy is wanted here: the trial takes its own.
        DropSavedState();
    } else if (m_sink->Ask(api::MSG_ASK_YESNO, "Do you really want to stop defragmentation?") != api::MSG_ANSWER_YES) {
        return false;
    }
    m_passState |= STATE_STOPPING;
    return true;
}


// True means the user gives up the stop halfway. m_sink is used unchecked, so callers test it
// first, as AskStop and KeepRun do.
bool CNtfsDefrag::AskStopping() {
    return m_sink->Ask(api::MSG_ASK_YESNO,
                       "Defragmentator is stopping. If you break this operation NTFS will be nonconsistancy and "
                       "you can lose some of the files.\nSelect \"Yes\" to stop defragmentator and lose your "
                       "data\nSelect \"No\" to continue defragmentator stopping") == api::MSG_ANSWER_YES;
}

// Appends to m_work where the data of one old run lies now. For a run of 8 clusters at 1000 with
// m_direct sending 1000 to 1003 to 5000, the first lookup adds 4 clusters at 5000 and the second,
// finding no mapping, adds 4 at 1004. One run can thus become several, which is why a stop may
// need more records.
api::status_t CNtfsDefrag::KeepRun(uint32_t vcn, uint32_t lcn, uint32_t length, void* context) {
    auto* run = static_cast<RunContext*>(context);
    CNtfsDefrag* self = run->self;
    CRunList& work = self->m_work;
    // A sparse run has no clusters to look up or allocate, so it passes through unchanged.
    if (lcn == CRunList::SPARSE_LCN)
        return work.Add(vcn, lcn, length) ? api::OK : self->Fail(api::ERR_NOMEMORY, __LINE__);
    for (uint32_t left = length; left;) {
        // Working in pieces lets a break request be noticed inside a long run. m_bufferClusters
        // must not be 0, or the loop would make no progress.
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
                // AllocateFree may hand out less than was asked for, so the piece is filled from
                // as many fragments as it takes, with the VCN advanced by what was already placed.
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
                // The lookup must answer for exactly cluster v with a length above 0; anything
                // else is a map error, since a guessed place would point the file at foreign data.
                if (!self->m_direct.LookupEx(v, v, &at, &physical, &n) || at != v || !n)
                    return self->MapError(__LINE__);
                // A mapping can reach past this piece; the rest is left for the next one.
                if (n > piece - done) n = piece - done;
                uint32_t place = v;
                if (physical != CRunList::SPARSE_LCN) {
                    place = physical;
                    // A sparse entry means that the data lies at its own cluster number. Clearing
                    // the mapping once it is taken into m_work keeps these clusters from counting
                    // as moved any longer.
                    if (!self->m_direct.Add(v, CRunList::SPARSE_LCN, n)) return self->Fail(api::ERR_NOMEMORY, __LINE__);
                    // From now on the physical clusters hold their own file's
                    // data (the trial leaves the inverse map alone: it is not
                    // rolled back, and a trial that changes it is refused).
                    if (!(self->m_passState & STATE_TRIAL) && !self->m_inverse.Add(physical, CRunList::SPARSE_LCN, n))
                        return self->Fail(api::ERR_NOMEMORY, __LINE__);
                    // Only relocated clusters advance the progress, because the total set by
                    // TryStop and TrialStop is the number of moved clusters.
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
        // One laid at the cursor may lie over data the stop leaves where it
        // is: it is kept only where its clusters are still free.
        if (m_specialRecord[s] == DEFRAG_NO_SPECIAL || !m_specialRecord[s] || m_specialPlaced[s] == DEFRAG_SPECIAL_KEPT)
            continue;
        file.Close();
        if ((st = file.GetBase()->Load(m_specialRecord[s])) || (st = file.LoadAttrList())) {
            st = Fail(st, __LINE__);
            break;
        }
        // The cursor is a throwaway here: with the stopping argument set, runs are kept where they
        // can be and not laid out in sequence.
        uint32_t cursor = 0;
        bool changed = false;
        st = ProcessRecord(&file, 0, &cursor, false, true, &changed);
    }
    file.Close();
    return st;
}

// OK with *stopped false means the trial refused the stop and the pass continues; OK with *stopped
// true means the stop is complete. A user break is returned as it is, without Fail. If no clusters
// are moved, only the special files need new run lists.
api::status_t CNtfsDefrag::TryStop(uint32_t index, bool* stopped) {
    *stopped = false;
    const uint64_t remapped = MovedClusters();
    m_stopFlag = false;
    api::status_t st = api::OK;
    if (!remapped) {
        st = RestoreSpecialFiles();
    } else {
        if (m_unpredictable)
            if ((st = TrialStop(index, static_cast<uint32_t>(remapped)))) {
                if (st == api::ERR_USERBREAK) return st;
                m_passState &= ~STATE_STOPPING; // refused: the pass goes on
                return api::OK;
            }
        if (m_sink) m_sink->SetTotal(0, &remapped, "Stopping defragmentator...");
        // STATE_TRIAL must be off for the real walk, since KeepRun updates m_inverse only without
        // it.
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

// The stop rehearsed in memory from the state it would start from, then
// rolled back. Answers OK when the stop can go on, ERR_USERBREAK when the
// user ended the run during the trial, and another status when the stop is
// refused (already reported).
api::status_t CNtfsDefrag::TrialStop(uint32_t index, uint32_t remapped) {
    if (!SaveState()) {
        if (m_log) m_log->Print(2, 0, "No memory to stop defragmentator");
        if (m_sink) m_sink->Print(1, "No memory to stop defragmentator.");
        return api::ERR_NOMEMORY;
    }
    if (m_sink) {
        const uint64_t total = remapped;
        m_sink->SetTotal(0, &total, "Trying to stop defragmentator...");
    }
    const uint64_t keptState = m_passState;
    const uint64_t inverseRuns = m_inverse.GetCount();
    const uint32_t recordsBefore = m_mftRecordsAllocated;
    m_passState |= STATE_TRIAL | STATE_STOPPING;
    uint32_t cursor = 0;
    bool changed = false;
    api::status_t st = WalkRecords(&cursor, index + 1, true, true, &changed);
    // The results are read before RestoreState, which puts back m_direct, m_extraMax and the
    // record count. If $MFT grew from 1000 to 1016 records and m_extraMax is 3, extra becomes 19.
    const uint64_t mapRuns = m_direct.GetCount();
    const bool closed = MapsClosed();
    const uint32_t grown = m_mftRecordsAllocated > recordsBefore ? m_mftRecordsAllocated - recordsBefore : 0;
    const uint32_t extra = m_extraMax + grown;
    const bool inverseKept = m_inverse.GetCount() == inverseRuns;
    // KeepRun may have raised the flag during the trial; left set, it would outlive the rollback.
    m_stopFlag = false;
    RestoreState();
    m_passState = keptState;
    if (st == api::ERR_USERBREAK) return st;
    bool refused = true;
    if (st) {
        if (m_log) m_log->Print(2, 0, "Impossible to stop defragmentator: Status %x", static_cast<unsigned>(st));
    } else if (!closed || !changed || !inverseKept) {
        if (m_log)
            m_log->Print(2, 0, "Impossible to stop defragmentator: changed %s, MapsCount %zx", changed ? "yes" : "no",
                         static_cast<size_t>(mapRuns));
        st = api::ERR_INVALIDARG;
    } else if (extra && (st = GrowMft(extra))) {
        // The records the stop needs could not be added.
    } else {
        refused = false;
    }
    if (!refused) return api::OK;
    if (m_sink) m_sink->Print(1, "Impossible to stop defragmentator.");
    return st ? st : api::ERR_INVALIDARG;
}

// All or nothing: on failure the partial copies are dropped and false is returned. Any earlier
// save is discarded first, so there is one saved state at a time and saves do not nest.
bool CNtfsDefrag::SaveState() {
    DropSavedState();
    m_savedClusters = api::CMemBased<CSpBitmap>::New(m_memMgr);
    m_savedRecords = api::CMemBased<CSpBitmap>::New(m_memMgr);
    bool ok = m_savedClusters && m_savedRecords && m_savedDirect.Assign(m_direct) &&
              m_savedClusters->Init(m_targetClusters->GetBitCount(), kFragmentBytes, nullptr,
                                    nullptr) == api::OK &&
              m_savedRecords->Init(m_targetRecords->GetBitCount(), kFragmentBytes, nullptr,
                                   nullptr) == api::OK &&
              m_savedClusters->CopyFrom(m_targetClusters) && m_savedRecords->CopyFrom(m_targetRecords);
    for (uint32_t s = 0; ok && s < DEFRAG_SPECIAL_COUNT; ++s) {
        ok = m_savedSpecialNew[s].Assign(m_specialNew[s]);
        m_savedSpecialPlaced[s] = m_specialPlaced[s];
    }
    if (!ok) {
        DropSavedState();
        return false;
    }
    // These plain values are stored last; RestoreState reads them only when both saved bitmaps
    // exist.
    m_savedExtra = m_extraRecords;
    m_savedExtraMax = m_extraMax;
    m_savedHint = m_clusterHint;
    m_savedRecordCount = m_mftRecordsAllocated;
    m_savedRecordsInUse = m_mftRecordsInUse;
    return true;
}

// Swaps the saved maps and bitmaps back in, then drops the trial's versions. Without a saved state
// it does nothing, so a second call is harmless.
void CNtfsDefrag::RestoreState() {
    if (!m_savedClusters || !m_savedRecords) return;
    m_extraRecords = m_savedExtra;
    m_extraMax = m_savedExtraMax;
    m_clusterHint = m_savedHint;
    if (m_savedRecordCount != m_mftRecordsAllocated && m_mftFile) {
        // The trial grew $MFT in memory only: back to the saved size.
        CAttribute* data = m_mftFile->GetDataSlot();
        if (data && data->SetAllocatedSize(uint64_t{m_savedRecordCount} << m_recordShift, 0, false))
            (void)Fail(api::ERR_INCONSISTENT, __LINE__);
        CAttribute* bitmap = nullptr;
        if (m_mftFile->OpenAttribute(&bitmap, 0xB0, nullptr, 0, nullptr, false) == api::OK && bitmap) {
            // One bit per record, rounded up to whole bytes and then to a multiple of 8: 1000
            // records need 125 bytes and get 128.
            const uint64_t bytes = ((uint64_t{m_savedRecordCount} + 7) / 8 + 7) & ~uint64_t{7};
            if (bitmap->SetAllocatedSize(bytes, 0, false)) (void)Fail(api::ERR_INCONSISTENT, __LINE__);
        }
        m_mftRecordsAllocated = m_savedRecordCount;
        m_mftRecordsInUse = m_savedRecordsInUse;
    }
    m_direct.Swap(m_savedDirect);
    // Growing $MFT in the trial may have lengthened the record bitmap; both must have the same bit
    // count before they are swapped.
    if (m_targetRecords->GetBitCount() != m_savedRecords->GetBitCount())
        (void)m_targetRecords->Resize(m_savedRecords->GetBitCount());
    m_targetClusters->Swap(m_savedClusters);
    m_targetRecords->Swap(m_savedRecords);
    for (uint32_t s = 0; s < DEFRAG_SPECIAL_COUNT; ++s) {
        m_specialNew[s].Swap(m_savedSpecialNew[s]);
        m_specialPlaced[s] = m_savedSpecialPlaced[s];
    }
    DropSavedState();
}

// May be called with nothing saved. The pointers are set to null after Destroy because
// RestoreState takes them as the sign that a saved state exists.
void CNtfsDefrag::DropSavedState() {
    m_savedDirect.Truncate(0);
    for (uint32_t s = 0; s < DEFRAG_SPECIAL_COUNT; ++s) m_savedSpecialNew[s].Truncate(0);
    if (m_savedClusters) m_savedClusters->Destroy();
    if (m_savedRecords) m_savedRecords->Destroy();
    m_savedClusters = m_savedRecords = nullptr;
}

} // namespace VORN

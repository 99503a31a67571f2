// Cluster allocation and freeing on a mounted FAT volume, the discard of
// freed clusters, and the moves and copies of clusters of an object. The
// bitmap is the authority: a run is marked used first, then linked.
#include <cstring>
#include "api/trace.h"
#include "fslib/fat.h"

namespace VORN {

namespace {

// The bad cluster mark itself is not an end: a chain that runs into it is broken, not finished.
inline bool IsEndOfChain(uint32_t value) { return value > FAT_BAD_CLUSTER; }

} // namespace

// Finds a free run and marks it in the bitmap, but writes no FAT entry; linking is left to the
// caller. Unless exact is set the run may be shorter than asked, so the caller must use the
// returned length. On failure first and length stay unset.
api::status_t CFileSystemFat::AllocateRun(uint32_t hint, uint32_t count, uint32_t* first, uint32_t* length,
                                          bool exact) {
    if (!m_bitmap) return API_ERR(m_log, api::ERR_INVALIDARG);
    // A hint past the volume falls back to the remembered position, and one below the first data
    // cluster is raised to it. Thus a remembered 0 starts the search at the first data cluster.
    if (hint >= m_clusterEnd) hint = m_allocHint;
    if (hint < FAT_FIRST_CLUSTER) hint = FAT_FIRST_CLUSTER;
    uint64_t found = 0;
    const uint64_t len = count ? m_bitmap->FindFree(count, hint, nullptr, nullptr, exact ? BITMAP_FIND_WHOLE : 0, &found)
                               : 0;
    if (len == 0 || found < FAT_FIRST_CLUSTER) {
        if (m_log) m_log->Print(api::LOG_T, 6, "Can not allocate %x cluster(s).", count);
        return api::ERR_FS_NOCLUSTERS;
    }
    MarkClusters(uint32_t(found), uint32_t(len), true);
    *first = uint32_t(found);
    *length = uint32_t(len);
    const uint64_t after = found + len;
    // The next search goes on behind this run. At the end of the volume it starts over from the
    // front.
    m_allocHint = after >= m_clusterEnd ? 0 : uint32_t(after);
    return api::OK;
}

// Frees a new chain from its first cluster up to its end mark.
void CFileSystemFat::UndoChain(uint32_t first) {
    uint32_t c = first;
    // The step limit ends the walk even if the links form a loop.
    for (uint64_t steps = 0; IsValidCluster(c) && steps < m_clusterEnd; ++steps) {
        uint32_t old = 0;
        if (m_bitmap->IsUsed(c, 1)) MarkClusters(c, 1, false);
        // Clearing the entry also hands back its old value, which is the link to the next cluster.
        if (SetFatEntry(c, 0, &old)) break;
        if (old == 0 || IsEndOfChain(old)) break;
        c = old;
    }
}

// Builds a chain from as many runs as needed and hooks it to appendAfter last, so until then the
// object does not see it. If appendAfter is a valid cluster it must be the last of its chain,
// because its entry is overwritten with the new link, or with an end mark on failure.
api::status_t CFileSystemFat::AllocateChain(uint32_t appendAfter, uint32_t count, uint32_t* first, uint32_t* last) {
    if (count == 0) return API_ERR(m_log, api::ERR_INVALIDARG);
    const bool hasPredecessor = IsValidCluster(appendAfter);
    uint32_t hint = appendAfter >= FAT_FIRST_CLUSTER ? appendAfter : m_allocHint;
    uint32_t chainFirst = 0, chainLast = 0, left = count, previous = count;
    api::status_t st = api::OK;
    while (left) {
        // No request is larger than the run found before it. For 10 clusters where only runs of 4
        // turn up, the requests are 10, 4 and 2.
        const uint32_t want = left < previous ? left : previous;
        uint32_t f = 0, len = 0;
        if ((st = AllocateRun(hint, want, &f, &len, false))) {
            (void)API_ERR(m_log, st);
            break;
        }
        // Each run is linked and ended before it joins the chain, so the
        // chain stays walkable for an undo at every step.
        for (uint32_t i = 0; i + 1 < len && !st; ++i) st = SetFatEntry(f + i, f + i + 1);
        if (!st) st = SetFatEntry(f + len - 1, FAT_END_OF_CHAIN);
        if (st) {
            // This run has not joined the chain and its links may be incomplete, so it is cleared
            // by position. The runs joined earlier are undone after the loop.
            for (uint32_t i = 0; i < len; ++i) (void)SetFatEntry(f + i, 0);
            MarkClusters(f, len, false);
            break;
        }
        if (chainFirst == 0) {
            chainFirst = f;
        } else if ((st = SetFatEntry(chainLast, f))) {
            // The new run is complete but nothing points at it, so it is undone on its own. The
            // chain before it still ends at chainLast and is undone below.
            UndoChain(f);
            break;
        }
        chainLast = f + len - 1;
        left -= len;
        previous = len;
        hint = f + len;
    }
    if (!st && hasPredecessor) st = SetFatEntry(appendAfter, chainFirst);
    if (st) {
        if (chainFirst) UndoChain(chainFirst);
        if (hasPredecessor) {
            if (api::status_t restore = SetFatEntry(appendAfter, FAT_END_OF_CHAIN)) return API_ERR(m_log, restore);
        }
        return st;
    }
    if (first) *first = chainFirst;
    if (last) *last = chainLast;
    return api::OK;
}

// Frees the chain behind the first keep clusters, or all of it when keep is 0. A chain shorter
// than keep is refused before anything is changed.
api::status_t CFileSystemFat::FreeChain(uint32_t first, uint32_t keep, uint32_t* lastKept) {
    if (first < FAT_FIRST_CLUSTER) return API_ERR(m_log, api::ERR_INCONSISTENT);
    uint32_t cur = first, start = first;
    if (keep) {
        // Finds the last cluster kept and the first to free. With keep 3 on 5, 6, 7, 8, 9, the
        // loop stops with cur at 7 and start at 8.
        for (uint32_t n = 1;; ++n) {
            uint32_t v = 0;
            if (api::status_t st = GetFatEntry(cur, &v)) return st;
            if (n == keep) {
                // The chain has exactly keep clusters, so there is nothing to free.
                if (IsEndOfChain(v)) {
                    if (lastKept) *lastKept = cur;
                    return api::OK;
                }
                if (!IsValidCluster(v)) return API_ERR(m_log, api::ERR_INCONSISTENT);
                start = v;
                break;
            }
            // The count also stops a looping chain when keep is larger than the volume.
            if (IsEndOfChain(v) || !IsValidCluster(v) || n >= m_clusterEnd)
                return API_ERR(m_log, api::ERR_INCONSISTENT);
            cur = v;
        }
    }
    // Free to the end of the chain; a cluster freed already (entry 0) ends a
    // looping chain.
    api::status_t result = api::OK;
    // Adjacent clusters are gathered so that each run is discarded with one call: freeing 8, 9, 20
    // discards two clusters at 8, then one at 20.
    uint32_t runFirst = 0, runLength = 0;
    uint32_t c = start;
    for (;;) {
        if (!IsValidCluster(c)) {
            result = API_ERR(m_log, api::ERR_INCONSISTENT);
            break;
        }
        // The link must be read before the entry is cleared, or the rest of the chain could not be
        // found.
        uint32_t old = 0;
        if (api::status_t st = GetFatEntry(c, &old)) {
            result = st;
            break;
        }
        if (m_bitmap->IsUsed(c, 1)) MarkClusters(c, 1, false);
        if (api::status_t st = SetFatEntry(c, 0)) {
            result = st;
            break;
        }
        if (runLength && runFirst + runLength == c) {
            ++runLength;
        } else {
            if (runLength) DiscardRun(runFirst, runLength);
            runFirst = c;
            runLength = 1;
        }
        if (IsEndOfChain(old)) break;
        if (old == 0) {
            result = API_ERR(m_log, api::ERR_INCONSISTENT);
            break;
        }
        c = old;
    }
    // The last run has no following cluster to trigger its discard. This also covers clusters
    // gathered before an error stopped the loop.
    if (runLength) DiscardRun(runFirst, runLength);
    if (keep) {
        // Runs even if freeing stopped early, so the kept part gets its end mark and no longer
        // leads into freed clusters.
        if (api::status_t st = SetFatEntry(cur, FAT_END_OF_CHAIN)) return API_ERR(m_log, st);
    }
    if (lastKept) *lastKept = keep ? cur : first;
    return result;
}

void CFileSystemFat::DiscardRun(uint32_t first, uint32_t count) {
    // When the freed run ends right at the hint, the hint moves back to its start: a hint of 30
    // becomes 20 after freeing ten clusters at 20. This comes before the flag test, so it also
    // happens on volumes without discard.
    if (first + count == m_allocHint) m_allocHint = first;
    if (m_volumeFlags & FAT_VOL_NO_DISCARD) return;
    if (m_log) m_log->Print(api::LOG_T, 6, "DiscardClusters: %x %x", first, count);
    const uint64_t offset = ClusterOffset(first);
    const uint64_t length = uint64_t(count) << m_clusterShift;
    // Discarding is only advice to the device, so other errors are ignored. An unsupported call
    // sets the flag and spares later attempts.
    if (m_device->Discard(&offset, &length, 0) == api::ERR_NOTSUPPORTED) m_volumeFlags |= FAT_VOL_NO_DISCARD;
}

// Copies in pieces no larger than the buffer. With a callback, each piece is one contiguous source
// run, announced before its data is read. Without one, TransferFileData reads by byte offset and
// the source need not be contiguous. With noCopy nothing is written to the destination.
api::status_t CFileSystemFat::CopyClusters(uint32_t objectFirst, uint32_t vcn, uint32_t destination, uint32_t count,
                                           CRunList* runs, void* context, FatCopyCallback callback, void* data,
                                           bool noCopy) {
    if (!m_copyBuffer) {
        uint32_t clusters = FAT_COPY_BUFFER_BYTES >> m_clusterShift;
        // A cluster larger than the buffer size shifts to 0, but the buffer must hold at least
        // one.
        if (clusters == 0) clusters = 1;
        m_copyBuffer = static_cast<uint8_t*>(m_memMgr->Alloc(uint64_t(clusters) << m_clusterShift, 0));
        if (!m_copyBuffer) return API_ERR(m_log, api::ERR_NOMEMORY);
        m_copyBufferClusters = clusters;
    }
    api::status_t st = api::OK;
    for (uint32_t done = 0; done < count && !st;) {
        uint32_t piece = count - done < m_copyBufferClusters ? count - done : m_copyBufferClusters;
        if (callback) {
            uint32_t source = 0, run = 0;
            // The callback gets a single source cluster for the piece, so the run must be
            // contiguous. If the cached runs do not cover the piece, they are loaded from the
            // chain, and the piece is then cut to the run: with 16 wanted and a run of 5, five go
            // now and the next round starts behind them.
            if (!runs->Lookup(vcn + done, &source, &run, nullptr, nullptr) || run < piece)
                if ((st = LoadChainRuns(runs, objectFirst, vcn + done, piece, &source, &run))) break;
            if (run < piece) piece = run;
            if ((st = callback(context, vcn + done, source, destination + done, piece, data))) break;
            if (!noCopy) {
                // A position without a real cluster cannot be read. With noCopy this is left to
                // the callback.
                if (!IsValidCluster(source)) {
                    st = API_ERR(m_log, api::ERR_INCONSISTENT);
                    break;
                }
                if ((st = ReadWriteClusters(source, piece, m_copyBuffer, false))) break;
            }
        } else {
            uint64_t got = 0;
            const uint64_t bytes = uint64_t(piece) << m_clusterShift;
            if ((st = TransferFileData(runs, objectFirst, uint64_t(vcn + done) << m_clusterShift, bytes, m_copyBuffer,
                                       false, &got)))
                break;
            // The destination receives whole clusters, so after a short read old buffer contents
            // would be written with them.
            if (got < bytes) {
                st = API_ERR(m_log, api::ERR_READ);
                break;
            }
        }
        if (!noCopy && (st = ReadWriteClusters(destination + done, piece, m_copyBuffer, true))) break;
        done += piece;
    }
    // Reached after success and failure alike, so the buffer outlives the call only when the
    // volume asks for it.
    if (!(m_volumeFlags & FAT_VOL_KEEP_COPY_BUFFER)) {
        m_memMgr->Free(m_copyBuffer);
        m_copyBuffer = nullptr;
        m_copyBufferClusters = 0;
    }
    return st;
}

// The cluster before position vcn of a chain (0 at vcn 0) and the cluster at vcn.
api::status_t CFileSystemFat::RunStart(uint32_t objectFirst, uint32_t vcn, CRunList* runs, uint32_t* predecessor,
                                       uint32_t* first) {
    *predecessor = 0;
    *first = objectFirst;
    // The first run has no FAT entry pointing at it. Callers take the predecessor 0 as a sign to
    // skip that link.
    if (!vcn) return api::OK;
    uint32_t run = 0;
    if (!runs->Lookup(vcn - 1, predecessor, &run, nullptr, nullptr) || *predecessor == CRunList::SPARSE_LCN)
        if (api::status_t st = LoadChainRuns(runs, objectFirst, vcn - 1, 1, predecessor, &run)) return st;
    // The result may be an end mark if the chain stops at vcn, so callers test it before using it
    // as a cluster.
    return GetFatEntry(*predecessor, first);
}

// Copies the data, clears the old run's entries and links the new run in their place. It makes no
// bitmap call of its own, and at vcn 0 it leaves the object's first cluster to the caller.
// LinkMovedRun is the variant that keeps the old run linked until the new one is written.
api::status_t CFileSystemFat::MoveRun(uint32_t objectFirst, uint32_t vcn, uint32_t destination, uint32_t count,
                                      CRunList* runs, void* context, FatCopyCallback callback, void* data,
                                      bool noCopy) {
    // Subtracting instead of adding avoids an overflow for a large count. The valid destination
    // tested before it keeps the difference from wrapping.
    if (count == 0 || !IsValidCluster(destination) || count > m_clusterEnd - destination)
        return API_ERR(m_log, api::ERR_INCONSISTENT);
    if (api::status_t st = CopyClusters(objectFirst, vcn, destination, count, runs, context, callback, data, noCopy))
        return st;
    uint32_t predecessor = 0, old = objectFirst;
    if (api::status_t st = RunStart(objectFirst, vcn, runs, &predecessor, &old)) return st;
    uint32_t continuation = FAT_END_OF_CHAIN, c = old;
    for (uint32_t i = 0; i < count; ++i) {
        if (!IsValidCluster(c)) return API_ERR(m_log, api::ERR_INCONSISTENT);
        uint32_t next = 0;
        // The old link comes back as the entry is cleared, so after the loop continuation holds
        // what followed the run. Moving two clusters at vcn 1 of 5, 6, 7, 8 clears 6 and 7 and
        // leaves 8, which the last new cluster then points to.
        if (api::status_t st = SetFatEntry(c, 0, &next)) return st;
        continuation = next;
        c = next;
    }
    if (predecessor)
        if (api::status_t st = SetFatEntry(predecessor, destination)) return st;
    for (uint32_t i = 0; i + 1 < count; ++i)
        if (api::status_t st = SetFatEntry(destination + i, destination + i + 1)) return st;
    if (api::status_t st = SetFatEntry(destination + count - 1, continuation)) return st;
    // Replaces the old place in the cached runs; a later lookup would otherwise lead to the old
    // clusters.
    if (!runs->Add(vcn, destination, count)) return API_ERR(m_log, api::ERR_NOMEMORY);
    return api::OK;
}

// The fragments must go to the device before it is flushed, or the flush would not cover them.
api::status_t CFileSystemFat::WriteFatThrough() {
    if (api::status_t st = WriteDirtyFragments()) return API_ERR(m_log, st);
    if (api::status_t st = m_device->Flush()) return API_ERR(m_log, st);
    return api::OK;
}

// Links a copied run in an order that keeps the object readable if it is cut off: the data is
// flushed, the new run's entries are written through, and only then is the predecessor redirected.
// The old run keeps its entries and is returned in old for FreeMovedRun. At vcn 0 the caller must
// redirect the object's first cluster itself.
api::status_t CFileSystemFat::LinkMovedRun(uint32_t objectFirst, uint32_t vcn, uint32_t destination, uint32_t count,
                                           CRunList* runs, uint32_t* old) {
    if (count == 0 || !IsValidCluster(destination) || count > m_clusterEnd - destination)
        return API_ERR(m_log, api::ERR_INCONSISTENT);
    // The copy must be on the medium before anything points at it.
    if (api::status_t st = m_device->Flush()) return API_ERR(m_log, st);
    uint32_t predecessor = 0, first = objectFirst;
    if (api::status_t st = RunStart(objectFirst, vcn, runs, &predecessor, &first)) return st;
    // The old run stays linked until it is freed: its continuation is read here.
    uint32_t continuation = FAT_END_OF_CHAIN, c = first;
    for (uint32_t i = 0; i < count; ++i) {
        // The old run must not overlap the new one, whose entries are written below while the old
        // links are still needed. Testing c >= destination first keeps the subtraction from
        // wrapping.
        if (!IsValidCluster(c) || (c >= destination && c - destination < count))
            return API_ERR(m_log, api::ERR_INCONSISTENT);
        if (api::status_t st = GetFatEntry(c, &continuation)) return st;
        // Inside the run every entry must lead on. Only the last may hold an end mark, which then
        // becomes the end of the new run.
        if (i + 1 < count && (continuation == 0 || IsEndOfChain(continuation)))
            return API_ERR(m_log, api::ERR_INCONSISTENT);
        c = continuation;
    }
    // A cut from here on leaves the new clusters lost, never the object short.
    for (uint32_t i = 0; i + 1 < count; ++i)
        if (api::status_t st = SetFatEntry(destination + i, destination + i + 1)) return st;
    // The new run leads into the unchanged rest of the chain, so for a moment both the old and the
    // new run point there.
    if (api::status_t st = SetFatEntry(destination + count - 1, continuation)) return st;
    if (api::status_t st = WriteFatThrough()) return st;
    if (predecessor) {
        if (api::status_t st = SetFatEntry(predecessor, destination)) return st;
        if (api::status_t st = WriteFatThrough()) return st;
    }
    if (!runs->Add(vcn, destination, count)) return API_ERR(m_log, api::ERR_NOMEMORY);
    *old = first;
    return api::OK;
}

// Call this only after the object's link to the new run has been written, because until then the
// old run is still its data.
api::status_t CFileSystemFat::FreeMovedRun(uint32_t old, uint32_t count) {
    uint32_t c = old;
    // Counts instead of looking for an end mark: the last old cluster still points to the rest of
    // the object, and following that link would free clusters in use.
    for (uint32_t i = 0; i < count; ++i) {
        if (!IsValidCluster(c)) return API_ERR(m_log, api::ERR_INCONSISTENT);
        uint32_t next = 0;
        if (api::status_t st = SetFatEntry(c, 0, &next)) return st;
        c = next;
    }
    return WriteFatThrough();
}

} // namespace VORN

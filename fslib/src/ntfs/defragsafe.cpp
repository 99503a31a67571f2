// The safe NTFS defragmenter: its entry, the extent table the analysis
// fills, and the plan that gives every stretch of every file a target
// (files in the file order, packed from the volume's start behind $Boot,
// the first stretch of $MFT, $LogFile, $Bitmap and $Boot kept in place).
#include <cstring>
#include "api/trace.h"
#include "fslib/ntfsdefrag.h"
#include "fslib/ntfsattr.h"
#include "fslib/ntfsfile.h"
#include "fslib/ntfsmaint.h"
#include "fslib/wndbitmap.h"

namespace VORN {

namespace {

// Plans the whole run in memory before anything is written, then drives it. Prepare lets the
// analysis report runs through OnAnalysisRun, numbers the files in their order, and gives each
// stretch a target, with m_planned holding the clusters already promised. During planning the
// table is sorted by owner and position and the owner is a place in the file order; afterwards
// owners are record numbers again and Run sorts the table by cluster, as the moves need. Run then
// marks the volume, calls MovePasses and FinishMoves, and clears the mark.
constexpr uint32_t kFirstExtents = 1024;
// The most gaps one group of stretches may be spread over, unless the group itself has more
// stretches than that; see PlanGroup.
constexpr uint32_t kMaxPieces = 20;

} // namespace

CNtfsDfrg::CNtfsDfrg(api::IMemoryManager* mm, api::IStringManager* sm, api::ITime* time, api::ILog* log)
    : CNtfsDefragBase(mm, sm, time, log), m_planned(mm) {}

// Requests are counted in the move passes alone, so a run that ended before them prints no
// statistics.
CNtfsDfrg::~CNtfsDfrg() {
    if (m_reads && m_log) {
        m_log->Print(8, 4, "Safe defrag NTFS statistic:");
        m_log->Print(8, 4, " Reads :  %llx bytes in %llx requests", static_cast<unsigned long long>(m_bytesRead),
                     static_cast<unsigned long long>(m_reads));
        m_log->Print(8, 4, " Writes:  %llx bytes in %llx requests", static_cast<unsigned long long>(m_bytesWritten),
                     static_cast<unsigned long long>(m_writes));
    }
    if (m_places) m_memMgr->Free(m_places);
    if (m_plans) m_memMgr->Free(m_plans);
    m_places = nullptr;
    m_plans = nullptr;
}

void CNtfsDfrg::Destroy() { Delete(this); }

#define SFAIL(st) Fail((st), __LINE__)

// Makes room for count entries by doubling, from 1024 to 2048 for a count of 1025. Both new arrays
// are allocated before an old one is freed, so on failure the table stays usable. On success the
// arrays may lie elsewhere, and references into them must be taken again.
bool CNtfsDfrg::ReserveExtents(uint32_t count) {
    if (count <= m_extentCapacity) return true;
    uint64_t grown = m_extentCapacity ? uint64_t{m_extentCapacity} * 2 : kFirstExtents;
    while (grown < count) grown *= 2;
    // The capacity is kept in 32 bits.
    if (grown > 0xFFFFFFFF) return false;
    auto* places = static_cast<Place*>(m_memMgr->Alloc(grown * sizeof(Place), 0));
    auto* plans = static_cast<Plan*>(m_memMgr->Alloc(grown * sizeof(Plan), 0));
    if (!places || !plans) {
        if (places) m_memMgr->Free(places);
        if (plans) m_memMgr->Free(plans);
        return false;
    }
    if (m_extentCount) {
        std::memcpy(places, m_places, uint64_t{m_extentCount} * sizeof(Place));
        std::memcpy(plans, m_plans, uint64_t{m_extentCount} * sizeof(Plan));
    }
    if (m_places) m_memMgr->Free(m_places);
    if (m_plans) m_memMgr->Free(m_plans);
    m_places = places;
    m_plans = plans;
    m_extentCapacity = static_cast<uint32_t>(grown);
    return true;
}

// Adds at the end without regard to order; this is for the analysis, and SortExtents puts the
// table in order later.
api::status_t CNtfsDfrg::AppendExtent(uint32_t lcn, uint32_t length, uint32_t owner, uint32_t position,
                                      uint32_t target) {
    if (!ReserveExtents(m_extentCount + 1)) return SFAIL(api::ERR_NOMEMORY);
    m_places[m_extentCount] = Place{lcn, length};
    m_plans[m_extentCount] = Plan{owner, position, target};
    ++m_extentCount;
    return api::OK;
}

// Takes one run of a file from the analysis. A run on bad clusters ends the whole job here, while
// the volume has not yet been written.
api::status_t CNtfsDfrg::OnAnalysisRun(uint32_t record, uint32_t position, uint32_t lcn, uint32_t length,
                                       bool keepPlace) {
    if (ClustersAreBad(lcn, length)) {
        if (m_sink) (void)m_sink->Ask(0, "File clusters in bad blocks!");
        if (m_log) m_log->Print(2, 0, "Bad blocks in file!");
        return SFAIL(api::ERR_READ);
    }
    if (m_extentCount) {
        Place& last = m_places[m_extentCount - 1];
        const Plan& plan = m_plans[m_extentCount - 1];
        // Joins a run that goes on both on disk and in the file. The stretch keeps its first
        // target, and since the new run lies right behind it, a stretch kept in place stays in
        // place as a whole.
        if (plan.owner == record && uint64_t{last.lcn} + last.length == lcn &&
            uint64_t{plan.position} + last.length == position && uint64_t{last.length} + length <= 0xFFFFFFFF) {
            last.length += length;
            return api::OK;
        }
    }
    // A target equal to the present cluster is what keeps a stretch from being moved.
    return AppendExtent(lcn, length, record, position, keepPlace ? lcn : NOT_PLANNED);
}

namespace {

struct ExtentSort {
    CNtfsDfrg::Place* places;
    CNtfsDfrg::Plan* plans;
};

// Groups the stretches of a file together and puts them in file order, as PlanFixed and PlanGroups
// need.
int32_t ByOwnerPosition(void* context, uint64_t a, uint64_t b) {
    const auto* s = static_cast<ExtentSort*>(context);
    const CNtfsDfrg::Plan &x = s->plans[a], &y = s->plans[b];
    if (x.owner != y.owner) return x.owner < y.owner ? -1 : 1;
    return x.position < y.position ? -1 : x.position > y.position ? 1 : 0;
}

int32_t ByPlace(void* context, uint64_t a, uint64_t b) {
    const auto* s = static_cast<ExtentSort*>(context);
    return s->places[a].lcn < s->places[b].lcn ? -1 : s->places[a].lcn > s->places[b].lcn ? 1 : 0;
}

// Index i of both arrays describes the same stretch, so the two are swapped together.
void SwapExtents(void* context, uint64_t a, uint64_t b) {
    auto* s = static_cast<ExtentSort*>(context);
    const CNtfsDfrg::Place p = s->places[a];
    s->places[a] = s->places[b];
    s->places[b] = p;
    const CNtfsDfrg::Plan q = s->plans[a];
    s->plans[a] = s->plans[b];
    s->plans[b] = q;
}

struct ElementSort {
    DefragElement* elements;
    uint64_t flags;
};

int32_t ByOrder(void* context, uint64_t a, uint64_t b) {
    const auto* s = static_cast<ElementSort*>(context);
    return CompareDefragElements(s->elements[a], s->elements[b], s->flags, false);
}

int32_t ByRecord(void* context, uint64_t a, uint64_t b) {
    const auto* s = static_cast<ElementSort*>(context);
    const uint32_t x = s->elements[a].record, y = s->elements[b].record;
    return x < y ? -1 : x > y ? 1 : 0;
}

void SwapElements(void* context, uint64_t a, uint64_t b) {
    auto* s = static_cast<ElementSort*>(context);
    const DefragElement e = s->elements[a];
    s->elements[a] = s->elements[b];
    s->elements[b] = e;
}

} // namespace

void CNtfsDfrg::SortExtents(bool byPlace) {
    ExtentSort s{m_places, m_plans};
    SortDefragElements(m_extentCount, byPlace ? &ByPlace : &ByOwnerPosition, &SwapExtents, &s);
}

// Tells whether a range touches clusters already promised. The ranges come in rising order, so the
// search can stop at the first one that starts behind the end. With 100 to 109 promised, a range
// starting at 105 overlaps and one starting at 110 does not.
bool CNtfsDfrg::Overlaps(uint32_t first, uint32_t count) {
    uint32_t start = 0, length = 0;
    const uint64_t end = uint64_t{first} + count;
    for (bool ok = m_planned.First(&start, &length); ok; ok = m_planned.Next(&start, &length)) {
        if (start >= end) return false;
        if (uint64_t{start} + length > first) return true;
    }
    return false;
}

// Replaces the record number in each stretch by the file's place in the file order, so that
// sorting by owner sorts by that order. The elements are sorted three times: to number them, by
// record for the binary search, and back into file order.
api::status_t CNtfsDfrg::OrderOwners() {
    ElementSort s{m_elements, m_options ? m_options->sortFlags : 0};
    SortDefragElements(m_elementCount, &ByOrder, &SwapElements, &s);
    for (uint32_t i = 0; i < m_elementCount; ++i) m_elements[i].position = i;
    SortDefragElements(m_elementCount, &ByRecord, &SwapElements, &s);
    for (uint32_t i = 0; i < m_extentCount; ++i) {
        uint32_t lo = 0, hi = m_elementCount;
        while (lo < hi) {
            const uint32_t mid = lo + (hi - lo) / 2;
            if (m_elements[mid].record < m_plans[i].owner) lo = mid + 1;
            else hi = mid;
        }
        // A stretch whose owner the analysis did not list cannot be placed, so planning ends.
        if (lo == m_elementCount || m_elements[lo].record != m_plans[i].owner) return SFAIL(api::ERR_INVALIDARG);
        m_plans[i].owner = m_elements[lo].position;
    }
    // Back in the file order: the element at index i has position i.
    SortDefragElements(m_elementCount, &ByOrder, &SwapElements, &s);
    // Prepare uses an owner as an index into m_elements. If two elements compared equal, the
    // second sort could bring them back the other way round, and this check would catch it.
    for (uint32_t i = 0; i < m_elementCount; ++i)
        if (m_elements[i].position != i) return SFAIL(api::ERR_INVALIDARG);
    return api::OK;
}

// Handles files whose first stretch stays in place by putting their other stretches right behind
// it. With the first at 1000 and 20 long, a next one of 30 gets target 1020 and the one after it
// 1050. At the first that does not fit, the rest is left for PlanGroups.
api::status_t CNtfsDfrg::PlanFixed() {
    for (uint32_t i = 0; i < m_extentCount; ++i) {
        if (m_plans[i].target == NOT_PLANNED || (i && m_plans[i - 1].owner == m_plans[i].owner)) continue;
        uint64_t next = uint64_t{m_plans[i].target} + m_places[i].length;
        for (uint32_t j = i + 1; j < m_extentCount && m_plans[j].owner == m_plans[i].owner; ++j) {
            if (m_plans[j].target != NOT_PLANNED) continue;
            const uint32_t length = m_places[j].length;
            if (next + length > m_totalClusters || Overlaps(static_cast<uint32_t>(next), length)) {
                if (m_log) m_log->Print(8, 4, "Record %x can't be defragmented", m_elements[m_plans[i].owner].record);
                break;
            }
            m_plans[j].target = static_cast<uint32_t>(next);
            // Entered at once, so that later files see these clusters as taken.
            if (!m_planned.Add(m_plans[j].target, length)) return SFAIL(api::ERR_NOMEMORY);
            next += length;
        }
    }
    return api::OK;
}

// Finds the lowest gap in the plan that holds want clusters, or else the largest gap. With 0 to 9
// and 30 to 39 promised out of 100 clusters, want 15 gives 15 clusters at 10, and want 70 gives
// the 60 at 40. The gap is not reserved here; PlanGroup does that.
bool CNtfsDfrg::TakeGap(uint32_t want, uint32_t* first, uint32_t* length) {
    uint64_t gapStart = 0;
    uint32_t bestStart = 0, bestLength = 0;
    uint32_t start = 0, count = 0;
    bool more = m_planned.First(&start, &count);
    for (;;) {
        // Behind the last promised range the gap reaches to the end of the volume.
        const uint64_t gapEnd = more ? start : m_totalClusters;
        if (gapEnd > gapStart) {
            const uint64_t gap = gapEnd - gapStart;
            if (gap >= want) {
                *first = static_cast<uint32_t>(gapStart);
                *length = want;
                return true;
            }
            // Between gaps of equal size the lower one wins.
            if (gap > bestLength) {
                bestStart = static_cast<uint32_t>(gapStart);
                bestLength = static_cast<uint32_t>(gap);
            }
        }
        if (!more) break;
        gapStart = uint64_t{start} + count;
        more = m_planned.Next(&start, &count);
    }
    *first = bestStart;
    *length = bestLength;
    return bestLength != 0;
}

// Gives targets to a group that is spread over several gaps; pieces holds pairs of start and
// length. Old stretches of 10 and 10 clusters with pieces of 12 at 500 and 8 at 900 are cut at 10,
// 12 and 20, which gives 10 clusters to 500, 2 to 510 and 8 to 900.
api::status_t CNtfsDfrg::SplitGroup(uint32_t begin, uint32_t end, const uint32_t* pieces, uint32_t pieceCount) {
    // Cut at every boundary of the old stretches and of the pieces.
    const uint32_t oldCount = end - begin;
    // Each cut uses up an old stretch or a piece, or both, so there are never more parts than
    // this.
    const uint32_t most = oldCount + pieceCount;
    auto* places = static_cast<Place*>(m_memMgr->Alloc(uint64_t{most} * sizeof(Place), 0));
    auto* plans = static_cast<Plan*>(m_memMgr->Alloc(uint64_t{most} * sizeof(Plan), 0));
    api::status_t st = places && plans ? api::OK : SFAIL(api::ERR_NOMEMORY);
    uint32_t made = 0;
    uint32_t old = begin, piece = 0;
    uint64_t oldStart = 0, pieceStart = 0, offset = 0;
    while (st == api::OK && old < end) {
        if (piece >= pieceCount || made >= most) {
            st = SFAIL(api::ERR_INVALIDARG);
            break;
        }
        const uint64_t oldEnd = oldStart + m_places[old].length, pieceEnd = pieceStart + pieces[2 * piece + 1];
        const uint64_t cut = oldEnd < pieceEnd ? oldEnd : pieceEnd;
        const uint32_t inOld = static_cast<uint32_t>(offset - oldStart), inPiece = static_cast<uint32_t>(offset - pieceStart);
        places[made] = Place{m_places[old].lcn + inOld, static_cast<uint32_t>(cut - offset)};
        plans[made] = Plan{m_plans[old].owner, m_plans[old].position + inOld, pieces[2 * piece] + inPiece};
        ++made;
        offset = cut;
        // Both tests are needed: when a stretch and a piece end at the same cluster, both move on.
        if (cut == oldEnd) {
            oldStart = oldEnd;
            ++old;
        }
        if (cut == pieceEnd) {
            pieceStart = pieceEnd;
            ++piece;
        }
    }
    // The table is made large enough before it is changed, so a failure leaves the old entries
    // whole. Every old boundary is also a cut, so made is not below oldCount here.
    if (st == api::OK && !ReserveExtents(m_extentCount - oldCount + made)) st = SFAIL(api::ERR_NOMEMORY);
    if (st == api::OK) {
        const uint32_t tail = m_extentCount - end;
        std::memmove(m_places + begin + made, m_places + end, uint64_t{tail} * sizeof(Place));
        std::memmove(m_plans + begin + made, m_plans + end, uint64_t{tail} * sizeof(Plan));
        std::memcpy(m_places + begin, places, uint64_t{made} * sizeof(Place));
        std::memcpy(m_plans + begin, plans, uint64_t{made} * sizeof(Plan));
        m_extentCount = m_extentCount - oldCount + made;
    }
    if (places) m_memMgr->Free(places);
    if (plans) m_memMgr->Free(plans);
    return st;
}

// Finds room for one file's unplanned stretches, from begin up to but not including end, as one
// block if some gap holds them all and otherwise gap by gap.
api::status_t CNtfsDfrg::PlanGroup(uint32_t begin, uint32_t end) {
    uint64_t total = 0;
    for (uint32_t i = begin; i < end; ++i) total += m_places[i].length;
    uint32_t pieces[2 * (kMaxPieces + 1)];
    uint32_t pieceCount = 0;
    for (uint64_t left = total; left;) {
        uint32_t first = 0, length = 0;
        const bool found = TakeGap(left > 0xFFFFFFFF ? 0xFFFFFFFF : static_cast<uint32_t>(left), &first, &length);
        // Reserved before the next round, or TakeGap would return the same gap again.
        if (found && !m_planned.Add(first, length)) return SFAIL(api::ERR_NOMEMORY);
        // Up to 20 pieces are allowed for any group, and a 21st if the group has at least 21
        // stretches. The array has room for 21, and the check below ends planning before a 22nd
        // could be stored.
        if (!found || (pieceCount >= kMaxPieces && pieceCount + 1 > end - begin)) {
            if (m_sink) (void)m_sink->Ask(0, "Complex sort is not implemented");
            return SFAIL(api::ERR_NOTSUPPORTED);
        }
        if (pieceCount > kMaxPieces) return SFAIL(api::ERR_INVALIDARG);
        pieces[2 * pieceCount] = first;
        pieces[2 * pieceCount + 1] = length;
        ++pieceCount;
        left -= length;
    }
    // One block takes the stretches in file order without cutting them, so the table keeps its
    // size.
    if (pieceCount == 1) {
        uint32_t next = pieces[0];
        for (uint32_t i = begin; i < end; ++i) {
            m_plans[i].target = next;
            next += m_places[i].length;
        }
        return api::OK;
    }
    return SplitGroup(begin, end, pieces, pieceCount);
}

// A group is a row of neighbouring unplanned stretches with one owner. Groups come in file order,
// so earlier files get the first choice of the gaps.
api::status_t CNtfsDfrg::PlanGroups() {
    for (uint32_t i = 0; i < m_extentCount;) {
        if (m_plans[i].target != NOT_PLANNED) {
            ++i;
            continue;
        }
        uint32_t end = i + 1;
        while (end < m_extentCount && m_plans[end].owner == m_plans[i].owner && m_plans[end].target == NOT_PLANNED) ++end;
        const uint32_t before = m_extentCount;
        if (api::status_t st = PlanGroup(i, end)) return st;
        // SplitGroup may have added entries. If a group ended at index 7 and the table grew by 2,
        // the next one starts at 9.
        i = end + (m_extentCount - before);
    }
    return api::OK;
}

api::status_t CNtfsDfrg::Init(api::IDeviceRWBlock* device, api::IMessage* sink, const DefragOptions* options) {
    return StartUp(device, sink, options);
}

// Builds the full plan. Bad ranges and stretches that keep their place are entered in m_planned
// first, so that no other target can fall on them.
api::status_t CNtfsDfrg::Prepare() {
    m_usedClusters = static_cast<uint32_t>(m_clusterBitmap->GetUsedCount());
    if (api::status_t st = Analyze(false, 0)) return st;
    if (m_sink) m_sink->Print(0, "Sorting elements...");
    if (api::status_t st = OrderOwners()) return st;

    m_planned.Clear();
    uint32_t first = 0, count = 0;
    for (bool ok = m_badRanges.First(&first, &count); ok; ok = m_badRanges.Next(&first, &count))
        if (!m_planned.Add(first, count)) return SFAIL(api::ERR_NOMEMORY);
    for (uint32_t i = 0; i < m_extentCount; ++i)
        if (m_plans[i].target != NOT_PLANNED && !m_planned.Add(m_plans[i].target, m_places[i].length))
            return SFAIL(api::ERR_NOMEMORY);
    SortExtents(false);
    if (api::status_t st = PlanFixed()) return st;
    if (api::status_t st = PlanGroups()) return st;
    // The bad ranges and the targets together must be exactly as many clusters as the bitmap has
    // in use. Any difference means that some used cluster has no known owner or was counted
    // wrongly, and moving could then overwrite it.
    if (m_planned.Count() != m_usedClusters) {
        if (m_sink) (void)m_sink->Ask(0, "Internal error while sorting fragments");
        return SFAIL(api::ERR_FS_BADSTATE);
    }
    m_plannedEnd = 0;
    m_toMove = 0;
    for (uint32_t i = 0; i < m_extentCount; ++i) {
        if (m_plans[i].owner >= m_elementCount) return SFAIL(api::ERR_INVALIDARG);
        // OrderOwners left the elements in file order, so the owner is an index here and turns
        // back into the record number that MoveExtent expects.
        m_plans[i].owner = m_elements[m_plans[i].owner].record;
        const uint32_t end = m_plans[i].target + m_places[i].length;
        if (end > m_plannedEnd) m_plannedEnd = end;
        if (m_plans[i].target != m_places[i].lcn) m_toMove += m_places[i].length;
    }
    return api::OK;
}

// Nothing is written before AllowWrites, so a volume that cannot be planned, or needs no moves, is
// left as it was.
api::status_t CNtfsDfrg::Run() {
    m_startTime = m_time ? m_time->GetTime() : 0;
    {
        CAttribute* data = m_mftFile ? m_mftFile->GetDataSlot() : nullptr;
        // TrimMft does not shrink $MFT below this size.
        m_mftBytesAtStart = data && data->GetHeader() ? NtfsGet64(data->GetHeader() + NTFS_AH_ALLOCATED_SIZE) : 0;
    }
    if (api::status_t st = Prepare()) return st;
    if (!m_toMove) {
        if (m_sink) (void)m_sink->Ask(0, "Volume is already defragged!");
        if (m_log) m_log->Print(2, 0, "Volume is already defragged!");
        return api::OK;
    }
    // Owners are record numbers again, so the elements have served their purpose and their memory
    // is free for the moves.
    if (m_elements) m_memMgr->Free(m_elements);
    m_elements = nullptr;
    m_elementCount = m_elementCapacity = 0;
    if (api::status_t st = AskSafeboot()) return st;
    if (m_deviceReadOnly) return SFAIL(api::ERR_WRITEPROTECTED);

    // The analysis accepted the volume: from here on it is written.
    AllowWrites();
    m_state |= NTFS_STATE_QUIET_CLOSE;
    static_cast<CWndBitmap*>(m_clusterBitmap)->SetChangeCallback(&CNtfsDfrg::BitmapChanged, this);
    // The table in place order from here on (the occupant of a cluster is
    // found by binary search).
    SortExtents(true);
    // Emptying the special files lowers m_usedClusters, and the difference is logged as skipped.
    const uint32_t released = m_usedClusters;
    if (api::status_t st = HandleSpecialFiles(false, false)) return st;
    const uint32_t skip = released - m_usedClusters;
    // Shift from clusters to megabytes. With 4096-byte clusters it is 8, so 256 clusters show as 1
    // MB; for clusters of 1 MB or more it stays 0 instead of going negative.
    const uint32_t mbShift = 20 > m_clusterShift ? 20 - m_clusterShift : 0;
    if (m_log) {
        m_log->Print(8, 4, "Clusters to move: %x (%uMB)", m_toMove, m_toMove >> mbShift);
        m_log->Print(8, 4, "Skip clusters   : %x (%uMB)", skip, skip >> mbShift);
    }
    SetRetention(50);
    if (m_sink) {
        // Read after the special files were taken out, so the total covers just what is still to
        // move.
        const uint64_t total = m_toMove;
        m_sink->SetTotal(0, &total, "Defragging NTFS...");
    }
    // The volume is marked, and the mark is on disk, before the first stretch moves. If the run is
    // cut short, the mark remains.
    if (api::status_t st = SetVolumeInfo(nullptr, 0, 0, nullptr, 1)) return SFAIL(st);
    if (api::status_t st = FlushDevice()) return st;
    const uint64_t begin = m_time ? m_time->GetTime() : 0;
    api::status_t st = MovePasses();
    const uint64_t end = m_time ? m_time->GetTime() : 0;
    // Removed whatever the result, since the table is not kept up after the passes.
    static_cast<CWndBitmap*>(m_clusterBitmap)->SetChangeCallback(nullptr, nullptr);
    // MoveStopped has already restored the special files, flushed and reset the mark, so nothing
    // is left to finish.
    if (st == api::ERR_USERBREAK) return st;
    if (st) return SFAIL(st);
    if ((st = FinishMoves())) return st;
    // Every move is on disk: the volume is clean again.
    if ((st = SetVolumeInfo(nullptr, 0, 0, nullptr, 2))) return SFAIL(st);
    if ((st = FlushDevice())) return st;
    if (m_options && (m_options->flags & DEFRAG_SKIP_FINAL)) return api::OK;
    // Times are in units of 100 ns, so a difference of 25,000,000 gives 2 seconds. A clock that
    // went backwards gives 0.
    const uint64_t seconds = end > begin ? (end - begin) / 10000000 : 0;
    return Analyze(true, static_cast<uint32_t>(seconds > 0xFFFFFFFF ? 0xFFFFFFFF : seconds));
}

api::status_t DefragNtfsSafeLogged(api::IMemoryManager* mm, api::IDeviceRWBlock* device, api::IStringManager* sm,
                                   api::ITime* time, api::IMessage* sink, const DefragOptions* options, void* report,
                                   uint64_t reportLength, uint64_t* written, api::ILog* log) {
    return RunNtfsDefragmenter<CNtfsDfrg>(mm, device, sm, time, sink, options, report, reportLength, written, log);
}

// Entry with untyped arguments: arg1 is the report buffer, arg2 its length and arg3 the address
// for the written count. The last argument is not used, and the run has no log.
api::status_t DefragNtfsSafe(api::IMemoryManager* mm, api::IDeviceRWBlock* device, api::IStringManager* sm,
                             api::ITime* time, api::IMessage* sink, const void* options, uint64_t arg1, uint64_t arg2,
                             uint64_t arg3, uint64_t) {
    return DefragNtfsSafeLogged(mm, device, sm, time, sink, static_cast<const DefragOptions*>(options),
                                reinterpret_cast<void*>(arg1), arg2, reinterpret_cast<uint64_t*>(arg3), nullptr);
}

} // namespace VORN

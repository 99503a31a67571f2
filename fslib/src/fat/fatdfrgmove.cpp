// The FAT defragmenter's moves. Passes walk the runs in cluster order: mode 1
// moves runs whole into free places, mode 2 also clears the runs that block
// a place by moving them whole to their own places, mode 3 also moves parts
// and parks blockers in free space (beyond the planned area first). Every
// move goes through the cluster moves of the open objects, whose per-run
// callback keeps the run table (sorted by current first cluster) in step.
#include <algorithm>
#include <cstring>
#include "api/status_fs.h"
#include "fslib/fatdefrag.h"
#include "fslib/fatdir.h"
#include "fslib/fatfile.h"

namespace VORN {

namespace {

// Mode 3 goes back to whole moves after this many clusters moved in a pass,
// and a run just above its place is parked when it overlaps by at most this.
constexpr uint32_t kPartialLimit = 4095;
// Size of the stack buffer for bitmap reads in LookForFreeSpace; one read of 4096 bytes covers
// 32768 clusters.
constexpr uint32_t kScanBytes = 4096;

} // namespace

// Binary search for the first run that starts at or after c; m_fragCount means there is none. With
// runs starting at 10, 20 and 30, c = 20 gives 1, c = 21 gives 2 and c = 31 gives 3. The result is
// right only while the table is sorted by first cluster.
uint32_t FatDefragmenter::LowerFragment(uint32_t c) const {
    uint32_t lo = 0, hi = m_fragCount;
    while (lo < hi) {
        const uint32_t mid = lo + (hi - lo) / 2;
        if (m_frags[mid].first < c) lo = mid + 1;
        else hi = mid;
    }
    return lo;
}

// Finds the run that covers c, or returns m_fragCount when no run does. Runs do not overlap, so
// apart from a run starting at c only the one before it can reach c: a run at 10 of length 5
// covers 14 (4 < 5) but not 15.
uint32_t FatDefragmenter::FindFragment(uint32_t c) const {
    uint32_t i = LowerFragment(c);
    if (i < m_fragCount && m_frags[i].first == c) return i;
    if (i == 0) return m_fragCount;
    --i;
    return c - m_frags[i].first < m_frags[i].length ? i : m_fragCount;
}

// Cuts a range out of the table; it must lie inside one run. What is left keeps its position and
// planned place cluster by cluster. Cutting 4 clusters at 103 from a run at 100 (length 10, vcn 0,
// target 50) leaves 100..102 and a tail at 107 with length 3, vcn 7 and target 57.
api::status_t FatDefragmenter::RemoveFragment(uint32_t first, uint32_t count) {
    const uint32_t k = FindFragment(first);
    if (k == m_fragCount) return api::ERR_INVALIDARG;
    Fragment& f = m_frags[k];
    const uint32_t off = first - f.first;
    // Written as a subtraction because first + count could overflow; off is below f.length here.
    if (count > f.length - off) return api::ERR_INVALIDARG;
    if (off == 0 && count == f.length) {
        std::memmove(m_frags + k, m_frags + k + 1, uint64_t(m_fragCount - k - 1) * sizeof(Fragment));
        --m_fragCount;
    } else if (off == 0) {
        f.first += count;
        f.vcn += count;
        f.target += count;
        f.length -= count;
    } else if (off + count == f.length) {
        f.length -= count;
    } else {
        if (m_fragCount == m_fragCapacity && !GrowFragments()) return api::ERR_NOMEMORY;
        // GrowFragments may have replaced the array, so f can dangle and the run is fetched again
        // by index.
        Fragment& g = m_frags[k];
        const uint32_t skip = off + count;
        const Fragment tail{g.first + skip, g.length - skip, g.owner, g.vcn + skip, g.target + skip};
        g.length = off;
        std::memmove(m_frags + k + 2, m_frags + k + 1, uint64_t(m_fragCount - k - 1) * sizeof(Fragment));
        m_frags[k + 1] = tail;
        ++m_fragCount;
    }
    return api::OK;
}

// Adds a run while keeping the table sorted and free of overlaps; an overlap with either neighbour
// is refused. Where possible the run is joined to its neighbours, which keeps the table short and
// lets later moves handle longer pieces.
api::status_t FatDefragmenter::InsertFragment(const Fragment& f) {
    const uint32_t i = LowerFragment(f.first);
    const uint64_t end = uint64_t(f.first) + f.length;
    if (i > 0 && f.first - m_frags[i - 1].first < m_frags[i - 1].length) return api::ERR_INVALIDARG;
    if (i < m_fragCount && m_frags[i].first < end) return api::ERR_INVALIDARG;
    // Runs merge only where clusters, positions and places all continue.
    auto continues = [](const Fragment& a, const Fragment& b) {
        return a.owner == b.owner && uint64_t(a.first) + a.length == b.first && a.vcn + a.length == b.vcn &&
               a.target + a.length == b.target;
    };
    const bool intoNext = i < m_fragCount && continues(f, m_frags[i]);
    const bool intoPrevious = i > 0 && continues(m_frags[i - 1], f);
    // When f closes the hole between two runs, the previous run takes in both and the next one is
    // dropped: lengths 5, 5 and 5 at 10, 15 and 20 become one run at 10 of length 15.
    if (intoPrevious) {
        m_frags[i - 1].length += f.length;
        if (intoNext) {
            m_frags[i - 1].length += m_frags[i].length;
            std::memmove(m_frags + i, m_frags + i + 1, uint64_t(m_fragCount - i - 1) * sizeof(Fragment));
            --m_fragCount;
        }
        return api::OK;
    }
    // Growing the next run downwards changes its start but not its rank, since nothing lies
    // between f and it.
    if (intoNext) {
        Fragment& n = m_frags[i];
        n.first = f.first;
        n.vcn = f.vcn;
        n.target = f.target;
        n.length += f.length;
        return api::OK;
    }
    if (m_fragCount == m_fragCapacity && !GrowFragments()) return api::ERR_NOMEMORY;
    std::memmove(m_frags + i + 1, m_frags + i, uint64_t(m_fragCount - i) * sizeof(Fragment));
    m_frags[i] = f;
    ++m_fragCount;
    return api::OK;
}

// Called for a moved stretch of clusters to bring the run table in step. The stretch must be known
// at source and hold the expected position, otherwise the move is refused as inconsistent. The
// source is cut out first and the destination inserted after it, which also joins it with runs
// already there.
api::status_t FatDefragmenter::OnRunMoved(void* context, uint32_t vcn, uint32_t source, uint32_t destination,
                                          uint32_t count, void*) {
    auto* self = static_cast<FatDefragmenter*>(context);
    // The sink's notification slot takes no arguments: the move is only announced.
    if (self->m_reportMoves) (void)self->m_sink->Reserved11();
    const uint32_t k = self->FindFragment(source);
    if (k == self->m_fragCount) return api::ERR_INVALIDARG;
    // Read before RemoveFragment, which may shift or replace the table entries.
    const uint32_t owner = self->m_frags[k].owner;
    if (self->m_frags[k].vcn + (source - self->m_frags[k].first) != vcn) return api::ERR_INVALIDARG;
    if (api::status_t st = self->RemoveFragment(source, count)) return st;
    // A parked stretch keeps the place planned for it: with m_keepTarget 500 set for vcn 20, a
    // stretch at vcn 24 gets target 504. Without a kept place the destination becomes the target,
    // so the stretch counts as being at home. Zero can mean "none" because places start at
    // FAT_FIRST_CLUSTER.
    const uint32_t target = self->m_keepTarget ? self->m_keepTarget + (vcn - self->m_keepVcn) : destination;
    if (api::status_t st = self->InsertFragment(Fragment{destination, count, owner, vcn, target})) return st;
    // The old clusters are given back only after the table has accepted the move; the destination
    // was marked by the caller beforehand.
    self->m_volume->MarkClusters(source, count, false);
    return api::OK;
}

// Carries out one move through the open object. A nonzero keep is the planned place of the cluster
// at vcn, for moves to a temporary spot; 0 means the destination is the final place. The caller
// must have marked the destination as used.
api::status_t FatDefragmenter::MoveObjectRun(uint32_t owner, uint32_t vcn, uint32_t destination, uint32_t count,
                                             uint32_t keep) {
    if (owner >= m_objectCount) return api::ERR_INVALIDARG;
    m_keepTarget = keep;
    m_keepVcn = vcn;
    CFSObject* object = m_table[owner];
    api::status_t st = api::ERR_INVALIDARG;
    if (object->GetKind() == FS_KIND_DIR)
        st = CFatDir::RelocateClusters(static_cast<CFatDir*>(object), vcn, destination, count, &OnRunMoved, this);
    else if (object->GetKind() == FS_KIND_FILE)
        st = CFatFile::RelocateClusters(static_cast<CFatFile*>(object), vcn, destination, count, &OnRunMoved, this);
    // Cleared on failure too, so that a later move does not inherit this planned place.
    m_keepTarget = 0;
    if (st) return st;
    return m_volume->Flush(0);
}

// Finds scratch space and returns it already marked as used, so the caller must move something
// into it. With whole set it is exactly wanted clusters or an error; otherwise a shorter run may
// come back and length tells how much.
api::status_t FatDefragmenter::LookForFreeSpace(uint32_t wanted, bool whole, bool silent, uint32_t* start,
                                                uint32_t* length) {
    CSpBitmap* bitmap = m_volume->GetBitmap();
    const uint32_t end = m_volume->GetClusterEnd();
    if (m_mode == 4) return m_volume->AllocateRun(m_volume->GetAllocHint(), wanted, start, length, whole);
    if (wanted == 0) return api::ERR_INVALIDARG;
    auto take = [&](uint32_t s, uint32_t n) {
        m_volume->MarkClusters(s, n, true);
        *start = s;
        *length = n;
        return api::OK;
    };
    // Beyond the planned area first, so planned places do not serve as scratch.
    uint64_t found = 0;
    if (bitmap->FindFree(wanted, m_plannedEnd, nullptr, nullptr, BITMAP_FIND_WHOLE, &found) == wanted &&
        found >= FAT_FIRST_CLUSTER) {
        // A hit below m_plannedEnd is still good if it touches no planned range. For 10 clusters
        // found at 100, a range ending at 99 or starting at 110 is no obstacle, one starting at
        // 109 is.
        bool clear = found >= m_plannedEnd;
        if (!clear) {
            clear = true;
            uint32_t first = 0, count = 0;
            for (bool ok = m_occupied.First(&first, &count); ok && clear; ok = m_occupied.Next(&first, &count))
                clear = uint64_t(first) + count <= found || first >= found + wanted;
        }
        if (clear) return take(uint32_t(found), wanted);
    }
    // Then the gaps between planned places: first those that can hold the
    // whole run, then the shorter ones.
    uint32_t bestStart = 0, bestLength = 0;
    uint8_t bits[kScanBytes];
    // A gap shorter than wanted cannot hold a whole run, so the second round is left out when
    // whole is set.
    for (int round = 0; round < (whole ? 1 : 2); ++round) {
        uint32_t first = 0, count = 0;
        for (bool ok = m_occupied.First(&first, &count); ok;) {
            const uint64_t gapStart = uint64_t(first) + count;
            uint32_t nextFirst = 0, nextCount = 0;
            const bool more = m_occupied.Next(&nextFirst, &nextCount);
            const uint64_t gapEnd = more ? nextFirst : end;
            const bool wide = gapEnd > gapStart && gapEnd - gapStart >= wanted;
            if (gapEnd > gapStart && wide == (round == 0)) {
                // Free runs of the gap, at most wanted long each.
                uint64_t runStart = 0, runLength = 0;
                // The gap is read in buffer-sized pieces; runStart and runLength live outside this
                // loop so that a free run can continue across two reads.
                for (uint64_t c = gapStart; c < gapEnd;) {
                    const uint64_t byte = c / 8;
                    const uint64_t bytes = std::min<uint64_t>(kScanBytes, (gapEnd + 7) / 8 - byte);
                    // A failed read ends the search of this gap only; later gaps are still tried.
                    if (bitmap->GetBits(bits, byte, bytes)) break;
                    const uint64_t stop = std::min<uint64_t>(gapEnd, (byte + bytes) * 8);
                    for (; c < stop; ++c) {
                        const bool isFree = !(bits[(c / 8) - byte] & (1u << (c % 8)));
                        if (isFree) {
                            if (!runLength) runStart = c;
                            ++runLength;
                        }
                        // A run is closed by a used cluster, by reaching wanted, or by the end of
                        // the gap. Without the last test a free run touching the gap's end would
                        // be lost.
                        if (runLength && (!isFree || runLength == wanted || c + 1 == gapEnd)) {
                            if (runLength == wanted) return take(uint32_t(runStart), wanted);
                            // The strict comparison keeps the earliest of equally long runs.
                            if (runLength > bestLength) {
                                bestStart = uint32_t(runStart);
                                bestLength = uint32_t(runLength);
                            }
                            runLength = 0;
                        }
                    }
                }
            }
            if (!more) break;
            first = nextFirst;
            count = nextCount;
        }
    }
    if (whole || !bestLength) {
        if (!silent && m_sink)
            m_sink->Print(api::MSG_PRINT_RESULT, "There is not enough free space to perform defragmentation!");
        return api::ERR_FS_NOCLUSTERS;
    }
    return take(bestStart, bestLength);
}

// Makes one move that frees p, the place covered by run x. It tries the blocker's own place for
// the whole run, then for the part from p on, and last parks that part in scratch space. No move
// is made when gaveUp or restart is set; stop reports that the bitmap contradicts the table.
api::status_t FatDefragmenter::ClearBlocker(uint32_t x, uint32_t p, uint64_t* moved, bool* gaveUp, bool* restart,
                                            bool* stop) {
    CSpBitmap* bitmap = m_volume->GetBitmap();
    const uint32_t end = m_volume->GetClusterEnd();
    // A copy, since the moves rewrite the table while the values are still needed.
    const Fragment blocker = m_frags[x];
    // A run at its own place never blocks another's.
    if (blocker.target == blocker.first) return api::ERR_INVALIDARG;
    // Counts the clusters from c to the next run or the volume's end; valid only where no run
    // covers c.
    auto gapAt = [&](uint32_t c) {
        const uint32_t n = LowerFragment(c);
        return (n < m_fragCount ? m_frags[n].first : end) - c;
    };
    auto moveHome = [&](uint32_t vcn, uint32_t to, uint32_t count) -> api::status_t {
        // The table knows just the objects' runs; the bitmap may show clusters in use that belong
        // to none of them.
        if (!bitmap->IsFree(to, count)) {
            *stop = true;
            return api::OK;
        }
        m_volume->MarkClusters(to, count, true);
        if (api::status_t st = MoveObjectRun(blocker.owner, vcn, to, count, 0)) return st;
        Progress(count);
        *moved += count;
        return api::OK;
    };
    const uint32_t home = blocker.target;
    if (FindFragment(home) == m_fragCount) {
        const uint32_t gap = gapAt(home);
        if (gap >= blocker.length) return moveHome(blocker.vcn, home, blocker.length);
        if (m_mode == 2) {
            *gaveUp = true;
            return api::OK;
        }
        // A partial move helps only if it includes p. With the blocker at 100 and p = 103, a gap
        // of 5 takes 100..104 and frees p, while a gap of 3 takes 100..102 and leaves it covered.
        if (p - blocker.first < gap) return moveHome(blocker.vcn, home, gap);
    }
    // The part from p on goes to its own place, or is parked.
    const uint32_t off = p - blocker.first;
    uint32_t part = blocker.length - off;
    const uint32_t vcn = blocker.vcn + off, target = blocker.target + off;
    if (FindFragment(target) == m_fragCount) {
        const uint32_t gap = gapAt(target);
        if (gap < part) {
            if (m_mode == 2) {
                *gaveUp = true;
                return api::OK;
            }
            // The part starts at p, so even a short move from its front uncovers p.
            part = gap;
        }
        return moveHome(vcn, target, part);
    }
    uint32_t start = 0, length = 0;
    const api::status_t found = LookForFreeSpace(part, m_mode == 2, true, &start, &length);
    // With no scratch space the strategy changes instead: mode 2 goes on to mode 3, and mode 3
    // returns to whole moves if this pass moved something, as that may have opened places. Mode 3
    // without progress fails.
    if (found == api::ERR_FS_NOCLUSTERS) {
        if (m_mode == 3 && *moved) {
            m_mode = 1;
            *restart = true;
        } else if (m_mode == 2) {
            m_mode = 3;
            *restart = true;
        } else {
            return api::ERR_FS_NOCLUSTERS;
        }
        return api::OK;
    }
    if (found) return found;
    // The kept target lets a later step bring the parked clusters home. Parking is not added to
    // moved or to the progress, since the clusters have not arrived yet.
    return MoveObjectRun(blocker.owner, vcn, start, length, target);
}

// Brings one run to its place, in several steps if needed. The run is followed by its cluster src
// and looked up anew in each round, because clearing, parking and merging change the table's
// indexes.
api::status_t FatDefragmenter::MoveIntoPlace(uint32_t i, uint64_t* moved, bool* restart, bool* stop) {
    CSpBitmap* bitmap = m_volume->GetBitmap();
    const uint32_t end = m_volume->GetClusterEnd();
    uint32_t src = m_frags[i].first;
    const uint32_t owner = m_frags[i].owner;
    for (;;) {
        const uint32_t k = FindFragment(src);
        if (k == m_fragCount || m_frags[k].owner != owner) return api::ERR_INVALIDARG;
        const Fragment f = m_frags[k];
        const uint32_t off = src - f.first;
        const uint32_t vcn = f.vcn + off, p = f.target + off, length = f.length - off;
        if (p == src) return api::OK;
        if (uint64_t(p) + length > end || p < FAT_FIRST_CLUSTER) return api::ERR_INVALIDARG;
        const uint32_t x = FindFragment(p);
        // The blocker can be the run itself. A run at 100 of length 10 with target 103 covers its
        // own place: ClearBlocker can park 103..109, after which 100..102 fit at 103.
        if (x != m_fragCount) {
            if (m_mode == 1) return api::OK;
            bool gaveUp = false;
            if (api::status_t st = ClearBlocker(x, p, moved, &gaveUp, restart, stop)) return st;
            if (gaveUp || *restart || *stop) return api::OK;
            if (BreakRequested() || FindFragment(p) != m_fragCount) {
                *stop = true;
                return api::OK;
            }
            continue;
        }
        const uint32_t next = LowerFragment(p);
        uint32_t gap = (next < m_fragCount ? m_frags[next].first : end) - p;
        if (m_mode == 1 && gap < length) return api::OK;
        // A run just above its place that overlaps it steps aside first.
        if (next < m_fragCount && m_frags[next].first == src && gap < length && gap <= kPartialLimit) {
            uint32_t start = 0, parked = 0;
            if (LookForFreeSpace(length, true, true, &start, &parked) == api::OK) {
                if (api::status_t st = MoveObjectRun(owner, vcn, start, length, p)) return st;
                src = start;
                continue;
            }
        }
        const uint32_t m = gap < length ? gap : length;
        // Tested before the clusters are marked, so a stop at this point leaves no clusters
        // reserved for a move that is not made.
        if (m == 0 || !bitmap->IsFree(p, m) || BreakRequested()) {
            *stop = true;
            return api::OK;
        }
        m_volume->MarkClusters(p, m, true);
        if (api::status_t st = MoveObjectRun(owner, vcn, p, m, 0)) return st;
        Progress(m);
        *moved += m;
        if (m_mode == 3 && *moved > kPartialLimit) {
            m_mode = 1;
            *restart = true;
            return api::OK;
        }
        if (m == length) return api::OK;
        // The rest of the run starts right after the moved part; its position and place follow
        // from the next lookup.
        src += m;
    }
}

// Walks the runs once in ascending cluster order and tries to bring home those that are not. The
// step limit turns a walk that does not end into an error.
api::status_t FatDefragmenter::MovePass(uint64_t* moved, bool* restart) {
    uint64_t steps = 0;
    const uint64_t maxSteps = 4 * uint64_t(m_fragCount) + m_volume->GetClusterEnd();
    for (uint32_t pos = 0;;) {
        uint32_t i = LowerFragment(pos);
        if (i >= m_fragCount) return api::OK;
        if (++steps > maxSteps) return api::ERR_INVALIDARG;
        const Fragment f = m_frags[i];
        const uint32_t after = f.first + f.length;
        if (f.target == f.first) {
            pos = after;
            continue;
        }
        // Mode 3 starts with the earliest of the object's runs that lie just before.
        if (m_mode == 3)
            while (i > 0 && m_frags[i - 1].first >= pos && m_frags[i - 1].owner == f.owner &&
                   m_frags[i - 1].target != m_frags[i - 1].first)
                --i;
        // Taken before the move, because afterwards the entry may be gone or describe another run.
        const uint32_t walked = m_frags[i].first + m_frags[i].length;
        bool stop = false;
        if (api::status_t st = MoveIntoPlace(i, moved, restart, &stop)) return st;
        // A stop from the bitmap checks ends up as the same status as a break asked for by the
        // user.
        if (stop) return api::ERR_USERBREAK;
        if (*restart) return api::OK;
        pos = walked > pos ? walked : pos + 1;
    }
}

// Repeats passes until a mode 3 pass moves nothing. A mode is kept while its passes make progress
// and raised by one when they do not; on a restart the mode has already been set by the step that
// asked for it.
api::status_t FatDefragmenter::MovePasses() {
    m_mode = 1;
    // Moves that go nowhere cannot go on for ever.
    uint64_t budget = 16 * (uint64_t(m_toMove) + m_usedClusters) + 65536;
    for (;;) {
        uint64_t moved = 0;
        bool restart = false;
        if (m_fragCount) {
            if (api::status_t st = MovePass(&moved, &restart)) return st;
        }
        // Checked before the subtraction, which would otherwise wrap around. With 1000 clusters to
        // move and 5000 in use the budget is 16 * 6000 + 65536 = 161536 clusters for all passes
        // together.
        if (moved > budget) return api::ERR_INVALIDARG;
        budget -= moved;
        if (restart || moved) continue;
        if (m_mode >= 3) return api::OK;
        ++m_mode;
    }
}

} // namespace VORN

// The FAT defragmenter's plan: every object, in registration order, gets the
// first gap that holds it whole (else the largest, piece by piece) among the
// places already taken, so the objects pack from cluster 2 upwards.
#include <algorithm>
#include <cstring>
#include "api/status_fs.h"
#include "fslib/fatdefrag.h"

namespace VORN {

namespace {

// An object may be planned in this many pieces or in as many as it has runs now, whichever is
// more: 5 runs allow 20 pieces, 30 runs allow 30.
constexpr uint32_t kMostPieces = 20;
constexpr uint32_t kFirstFragments = 1024;

struct Piece {
    uint32_t placed; // the object's first cluster in the piece
    uint32_t start;
    uint32_t length;
};

// Compares two objects by index for the sort; the context pairs the object array with the sort
// flags.
int32_t CompareObjects(void* context, uint64_t a, uint64_t b) {
    auto* pair = static_cast<std::pair<FatDefragmenter::Object*, uint64_t>*>(context);
    const FatDefragmenter::Object& x = pair->first[a];
    const FatDefragmenter::Object& y = pair->first[b];
    return CompareDefragKeys(x.clusters, x.key, y.clusters, y.key, pair->second);
}

void SwapObjects(void* context, uint64_t a, uint64_t b) {
    auto* pair = static_cast<std::pair<FatDefragmenter::Object*, uint64_t>*>(context);
    std::swap(pair->first[a], pair->first[b]);
}

} // namespace

// Replaces the run table by a larger copy, so references and pointers into m_frags are invalid
// after a success. On failure the old table stays as it was.
bool FatDefragmenter::GrowFragments() {
    // The first table holds 1024 runs and later ones double: 1024 becomes 2048.
    const uint64_t capacity = m_fragCapacity <= kFirstFragments / 2 ? kFirstFragments : uint64_t(m_fragCapacity) * 2;
    if (capacity > 0xFFFFFFFFull / sizeof(Fragment)) return false;
    auto* bigger = static_cast<Fragment*>(m_mm->Alloc(capacity * sizeof(Fragment), 0));
    if (!bigger) return false;
    if (m_frags) {
        std::memcpy(bigger, m_frags, uint64_t(m_fragCount) * sizeof(Fragment));
        m_mm->Free(m_frags);
    }
    m_frags = bigger;
    m_fragCapacity = uint32_t(capacity);
    return true;
}

void FatDefragmenter::SortObjects() {
    if (m_sink) m_sink->Print(0, "Sorting elements...");
    // Lives on the stack, which is enough because the callbacks use it only during the sort.
    // Missing options mean sort flags of 0.
    std::pair<Object*, uint64_t> context{m_objects, m_options ? m_options->sortFlags : 0};
    SortDefragElements(m_objectCount, &CompareObjects, &SwapObjects, &context);
}

// Looks for a gap among the planned places but does not reserve it; the caller adds what it uses
// to m_occupied. The full length of the gap is returned, which may be more than wanted, or less
// when no gap is large enough. Gaps are looked for behind planned ranges, so the first range is
// expected to start at the first cluster.
bool FatDefragmenter::TakeGap(uint32_t wanted, uint32_t* start, uint32_t* length) {
    const uint32_t end = m_volume->GetClusterEnd();
    uint32_t first = 0, count = 0;
    if (!m_occupied.First(&first, &count)) {
        if (end <= FAT_FIRST_CLUSTER) return false;
        *start = FAT_FIRST_CLUSTER;
        *length = end - FAT_FIRST_CLUSTER;
        return true;
    }
    uint32_t bestStart = 0, bestLength = 0;
    for (;;) {
        const uint64_t gapStart = uint64_t(first) + count;
        uint32_t nextFirst = 0, nextCount = 0;
        const bool more = m_occupied.Next(&nextFirst, &nextCount);
        const uint64_t gapEnd = more ? nextFirst : end;
        if (gapEnd > gapStart) {
            const uint32_t gap = uint32_t(gapEnd - gapStart);
            if (gap >= wanted) {
                *start = uint32_t(gapStart);
                *length = gap;
                return true;
            }
            // Among equally long gaps the lowest one is kept.
            if (gap > bestLength) {
                bestStart = uint32_t(gapStart);
                bestLength = gap;
            }
        }
        if (!more) break;
        first = nextFirst;
        count = nextCount;
    }
    if (!bestLength) return false;
    *start = bestStart;
    *length = bestLength;
    return true;
}

// Plans one object, whose runs are m_frags[begin, end) in vcn order. Places are collected first
// and given to the runs afterwards, because a run may have to be cut where two pieces meet. The
// table can therefore grow.
api::status_t FatDefragmenter::PlanObject(uint32_t begin, uint32_t end) {
    uint64_t total = 0;
    for (uint32_t i = begin; i < end; ++i) total += m_frags[i].length;
    const uint32_t runs = end - begin;
    Piece one{};
    Piece* pieces = &one;
    uint32_t pieceCount = 0, pieceCapacity = 1;
    api::status_t st = api::OK;
    for (uint64_t placed = 0; placed < total;) {
        uint32_t start = 0, gap = 0;
        if (!TakeGap(uint32_t(total - placed), &start, &gap)) {
            st = api::ERR_NOTSUPPORTED;
            break;
        }
        // Ten clusters facing a largest gap of 6 take 6 here, and the next round asks for the
        // remaining 4.
        const uint32_t take = uint32_t(gap < total - placed ? gap : total - placed);
        if (!m_occupied.Add(start, take)) {
            st = api::ERR_NOMEMORY;
            break;
        }
        if (pieceCount + 1 > kMostPieces && runs < pieceCount + 1) {
            st = api::ERR_NOTSUPPORTED;
            break;
        }
        if (pieceCount == pieceCapacity) {
            // One enlargement suffices: the check above holds the number of pieces to the larger
            // of runs and kMostPieces.
            const uint32_t capacity = (runs > kMostPieces ? runs : kMostPieces) + 1;
            auto* bigger = static_cast<Piece*>(m_mm->Alloc(uint64_t(capacity) * sizeof(Piece), 0));
            if (!bigger) {
                st = api::ERR_NOMEMORY;
                break;
            }
            std::memcpy(bigger, pieces, uint64_t(pieceCount) * sizeof(Piece));
            if (pieces != &one) m_mm->Free(pieces);
            pieces = bigger;
            pieceCapacity = capacity;
        }
        pieces[pieceCount++] = Piece{uint32_t(placed), start, take};
        placed += take;
    }
    if (st == api::ERR_NOTSUPPORTED && m_sink) (void)m_sink->Ask(0, "Complex sort is not implemented");
    if (st == api::OK && pieceCount == 1) {
        // Holds because the object's positions count from 0, so vcn is the distance from the start
        // of its place.
        for (uint32_t i = begin; i < end; ++i) m_frags[i].target = pieces[0].start + m_frags[i].vcn;
    } else if (st == api::OK) {
        // The object's runs are cut where a piece ends; each part goes to its piece.
        for (uint32_t i = begin, p = 0; i < end && st == api::OK;) {
            Fragment& f = m_frags[i];
            while (p + 1 < pieceCount && pieces[p + 1].placed <= f.vcn) ++p;
            const Piece& piece = pieces[p];
            f.target = piece.start + (f.vcn - piece.placed);
            const uint32_t pieceEnd = piece.placed + piece.length;
            if (f.vcn + f.length <= pieceEnd) {
                ++i;
                continue;
            }
            // With pieces of 6 at 50 and 4 at 80, a run at 200 of length 10 is cut into 200..205
            // with target 50 and 206..209 with target 80.
            const uint32_t head = pieceEnd - f.vcn;
            if (m_fragCount == m_fragCapacity && !GrowFragments()) {
                st = api::ERR_NOMEMORY;
                break;
            }
            Fragment& g = m_frags[i]; // the arrays may have moved
            // The rest has no place yet; the next round assigns it and may cut it again.
            const Fragment rest{g.first + head, g.length - head, g.owner, g.vcn + head, NOT_PLANNED};
            g.length = head;
            std::memmove(m_frags + i + 2, m_frags + i + 1, uint64_t(m_fragCount - i - 1) * sizeof(Fragment));
            m_frags[i + 1] = rest;
            ++m_fragCount;
            // The new entry belongs to this object, so its range ends one later.
            ++end;
            ++i;
        }
    }
    if (pieces != &one) m_mm->Free(pieces);
    return st;
}

// Groups the runs by owner and plans the owners in ascending order. The table is left in this
// order, but LowerFragment and the moves need it sorted by first cluster again.
api::status_t FatDefragmenter::PlanPlacement() {
    std::sort(m_frags, m_frags + m_fragCount, [](const Fragment& a, const Fragment& b) {
        return a.owner != b.owner ? a.owner < b.owner : a.vcn < b.vcn;
    });
    for (uint32_t begin = 0; begin < m_fragCount;) {
        uint32_t end = begin + 1;
        while (end < m_fragCount && m_frags[end].owner == m_frags[begin].owner) ++end;
        const uint32_t before = m_fragCount;
        if (api::status_t st = PlanObject(begin, end)) return st;
        // Cuts made by PlanObject push the following runs back: two runs at 0 with one cut make
        // the next object start at 3.
        begin = end + (m_fragCount - before);
    }
    // The places must add up to the clusters in use; a difference means that runs are missing or
    // counted twice, and nothing may be moved on such a plan.
    if (m_occupied.Count() != m_usedClusters) {
        if (m_sink) (void)m_sink->Ask(0, "Internal error while sorting fragments");
        return api::ERR_FS_BADSTATE;
    }
    m_plannedEnd = 0;
    m_toMove = 0;
    for (uint32_t i = 0; i < m_fragCount; ++i) {
        const Fragment& f = m_frags[i];
        // Ends up one past the highest planned cluster, where LookForFreeSpace starts to look for
        // scratch space.
        if (f.target + f.length > m_plannedEnd) m_plannedEnd = f.target + f.length;
        if (f.target != f.first) m_toMove += f.length;
    }
    return api::OK;
}

} // namespace VORN

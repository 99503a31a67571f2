// The volume's set of tier free-range maps: one map per band, or per band
// and tier, described in volume order.
#include <algorithm>
#include <new>
#include "fslib/refsstatus.h"
#include "fslib/refstiermap.h"
#include "fslib/refstrctx.h"

namespace VORN {

namespace {

// Calls emit(start, clusters, value) for each row piece of the table inside
// [a, b), in order.
template <class Emit>
api::status_t WalkRows(CmsTrCtx* tr, CmsRangeTable* table, uint64_t a, uint64_t b, Emit emit) {
    // Each turn moves at to the end of a row piece or across a gap, so a piece may begin in the
    // middle of a row.
    for (uint64_t at = a; at < b;) {
        RefsRangeRow r{};
        CmsTablePosition p{};
        const api::status_t st = table->FindRow(tr, at, &p, &r);
        if (st == REFS_NOT_FOUND) {
            RefsRange gap{};
            (void)table->Find(tr, {at, b - at}, &gap, REFS_FIND_PART);
            if (!gap.length || gap.length >= b - at) break;
            at += gap.length;
            continue;
        }
        if (st) return st;
        const uint64_t end = std::min(b, r.start + r.length);
        // The value is passed as the row stores it, even when the piece starts further in. A
        // status other than OK from emit ends the walk and becomes its result.
        if (api::status_t e = emit(at, end - at, r.value)) return e;
        at = end;
    }
    return api::OK;
}

} // namespace

// Cuts the volume into descriptors and gives each its own map. With two or more tiers, each tier
// piece is cut again by the band rows; otherwise the bands alone decide and every descriptor gets
// source.tier. Tier rows 0..99 and 100..199 over bands of 64 clusters give five pieces: 0..63,
// 64..99, 100..127, 128..191 and 192..199.
api::status_t CmsTierRangeMapSet::Build(CmsTrCtx* tr, const RefsTierMapSource& source) {
    // Runs before the parameter check, so a refused call leaves the set empty too.
    Release();
    if (!source.bands || !source.clusters || (source.tierCount >= 2 && !source.tiers)) return REFS_INVALID_PARAMETER;
    // Two walks: the first counts, the second fills.
    uint32_t found = 0;
    auto walk = [&](auto emit) -> api::status_t {
        auto bands = [&](uint64_t a, uint64_t length, uint32_t tier) {
            return WalkRows(tr, source.bands, a, a + length, [&](uint64_t s, uint64_t n, uint64_t band) {
                return emit(RefsTierDescriptor{s, n, 0, static_cast<uint32_t>(band), tier});
            });
        };
        if (source.tierCount < 2) return bands(0, source.clusters, source.tier);
        return WalkRows(tr, source.tiers, 0, source.clusters, [&](uint64_t s, uint64_t n, uint64_t tier) {
            return bands(s, n, static_cast<uint32_t>(tier));
        });
    };
    if (api::status_t st = walk([&](const RefsTierDescriptor&) {
            ++found;
            return api::status_t(api::OK);
        }))
        return st;
    if (!found) return REFS_INVALID_PARAMETER;
    // Zeroed, so that Release can tell the slots whose map was never made.
    m_maps = static_cast<CmsTierRangeMap**>(m_memMgr->Alloc(uint64_t{found} * sizeof(CmsTierRangeMap*), api::MEM_ZERO));
    m_descriptors =
        static_cast<RefsTierDescriptor*>(m_memMgr->Alloc(uint64_t{found} * sizeof(RefsTierDescriptor), api::MEM_ZERO));
    if (!m_maps || !m_descriptors) {
        Release();
        return api::ERR_NOMEMORY;
    }
    uint32_t filled = 0;
    (void)walk([&](const RefsTierDescriptor& d) {
        // Keeps the second walk within the arrays sized by the first, should it yield more pieces.
        if (filled == found) return api::status_t(REFS_INVALID_PARAMETER);
        m_descriptors[filled] = d;
        m_descriptors[filled].index = filled;
        ++filled;
        return api::status_t(api::OK);
    });
    // Set before the maps are made: if one of the steps below fails, Release still reaches the
    // maps created so far.
    m_count = filled;
    for (uint32_t i = 0; i < m_count; ++i) {
        void* p = m_memMgr->Alloc(sizeof(CmsTierRangeMap), api::MEM_ZERO);
        if (!p) return api::ERR_NOMEMORY;
        m_maps[i] = new (p) CmsTierRangeMap(m_memMgr);
        if (api::status_t st = m_maps[i]->Init()) return st;
    }
    return api::OK;
}

// Clears the pointers and the count at the end, so a later Build or lookup sees an empty set.
void CmsTierRangeMapSet::Release() {
    for (uint32_t i = 0; m_maps && i < m_count; ++i) {
        if (!m_maps[i]) continue;
        m_maps[i]->~CmsTierRangeMap();
        m_memMgr->Free(m_maps[i]);
    }
    m_memMgr->Free(m_maps);
    m_memMgr->Free(m_descriptors);
    m_maps = nullptr;
    m_descriptors = nullptr;
    m_count = 0;
}

// Relies on the descriptors being in ascending order of start, as Build fills them. The search
// finds the first one starting after the cluster, and the one before it is the only candidate. For
// start 100 and 50 clusters, cluster 149 gives 49 < 50 and belongs to it, while 150 does not and
// yields null.
const RefsTierDescriptor* CmsTierRangeMapSet::DescriptorOf(uint64_t cluster) const {
    const RefsTierDescriptor* first = m_descriptors;
    const RefsTierDescriptor* d = std::upper_bound(
        first, first + m_count, cluster, [](uint64_t c, const RefsTierDescriptor& x) { return c < x.start; });
    if (d == m_descriptors) return nullptr;
    --d;
    return cluster - d->start < d->clusters ? d : nullptr;
}

// Splits a range at descriptor borders and calls step with the map and the part that falls to it.
// The change counter goes up once a call when the set has maps, even if no piece reaches one.
template <class Step>
void CmsTierRangeMapSet::ForEachPiece(const RefsRange& range, Step step) {
    if (!m_count) return;
    ++changes;
    const uint64_t e = range.start + std::min(range.length, ~uint64_t{0} - range.start);
    for (uint64_t at = range.start; at < e;) {
        const RefsTierDescriptor* d = DescriptorOf(at);
        if (!d) {
            // Outside every descriptor: on at the next one.
            const RefsTierDescriptor* next = std::upper_bound(
                m_descriptors, m_descriptors + m_count, at,
                [](uint64_t c, const RefsTierDescriptor& x) { return c < x.start; });
            if (next == m_descriptors + m_count || next->start >= e) return;
            at = next->start;
            continue;
        }
        const uint64_t end = std::min(e, d->start + d->clusters);
        // Pieces in an unmapped tier are passed over, but the walk still moves beyond them.
        if (d->tier != REFS_TIER_UNMAPPED && m_maps[d->index]) step(m_maps[d->index], RefsRange{at, end - at});
        at = end;
    }
}

void CmsTierRangeMapSet::OnAllocate(CmsTrCtx* tr, const RefsRange& range) {
    ForEachPiece(range, [&](CmsTierRangeMap* map, const RefsRange& piece) { map->RemoveRange(tr, piece); });
}

// A freed range that spans two descriptors is recorded as two pieces in two maps, so free ranges
// never join across a descriptor's border.
void CmsTierRangeMapSet::OnFree(CmsTrCtx* tr, const RefsRange& range) {
    ForEachPiece(range, [&](CmsTierRangeMap* map, const RefsRange& piece) { map->AddRange(tr, piece); });
}

} // namespace VORN

// The allocation search strategies and the metadata band layout.
#include "fslib/refsstrategy.h"
#include "api/byteorder.h"
#include "fslib/refsglobal.h"
#include "fslib/refsstatus.h"

namespace VORN {

// The range is allocated in Init, not in a constructor, so a strategy whose Init failed or never
// ran has nothing to free.
CmsSearchStrategy::~CmsSearchStrategy() {
    if (m_range) m_memMgr->Free(m_range);
}

// Calling it again keeps the range already held, so a repeated Init neither leaks nor moves it.
api::status_t CmsSearchStrategy::Init() {
    if (!m_range) m_range = static_cast<RefsRange*>(m_memMgr->Alloc(sizeof(RefsRange), 0));
    return m_range ? api::OK : api::status_t(api::ERR_NOMEMORY);
}

// The band start handed back is 0 whatever the strategy, and the call cannot fail.
api::status_t CmsSearchStrategy::ResetHint(CmsSearchStrategy* strategy, CmsTrCtx*, uint64_t* bandStart) {
    *bandStart = 0;
    strategy->Reset();
    return api::OK;
}

void CmsThinProvisioningSearchStrategy::Reset() {
    m_hint = 0;
    ResetRange();
}

void CmsThinProvisioningSearchStrategy::ResetRange() {
    if (m_range) *m_range = {0, 0};
}

CmsMetadataSearchStrategy::~CmsMetadataSearchStrategy() {
    CmsRangeTable::Destroy(m_bands);
}

// The base range comes first; if either allocation fails m_bands stays null, and then Setup
// refuses and Advance answers with the whole volume.
api::status_t CmsMetadataSearchStrategy::Init() {
    if (api::status_t st = CmsSearchStrategy::Init()) return st;
    if (!m_bands) m_bands = CmsRangeTable::Create(m_memMgr, CmsRangeTable::kConstant);
    return m_bands ? api::OK : api::status_t(api::ERR_NOMEMORY);
}

// Drops hints and cached ranges only; the bands laid out by Setup stay in m_bands.
void CmsMetadataSearchStrategy::Reset() {
    for (uint64_t& h : m_hints) h = 0;
    ResetRange();
}

// A length of 0 fails the cache test in Advance, so the next call for each class searches the
// bands again.
void CmsMetadataSearchStrategy::ResetRange() {
    for (RefsRange& r : m_cached) r = {0, 0};
}

// Answers with the cached range of the key's class while the position lies inside it, otherwise
// walks m_bands for the next band of that class. The caller's position changes only when the
// search wraps to restart.
void CmsMetadataSearchStrategy::Advance(CmsTrCtx* tr, uint64_t* position, RefsRange* range,
                                        const CmsStrategyKey& key, uint64_t restart) {
    const uint32_t c = key.allocationClass % 3;
    const uint64_t n = m_clusters;
    RefsRange& cached = m_cached[c];
    // Subtracting the start instead of adding the length keeps the test right for a range that
    // ends near the top of 64 bits.
    if (cached.length && *position >= cached.start && *position - cached.start < cached.length) {
        *range = cached;
        return;
    }
    if (c == REFS_CLASS_ANY || !m_bands) {
        cached = {0, n};
        *range = cached;
        return;
    }
    uint64_t p = *position;
    bool restarted = false;
    for (;;) {
        if (p >= n) {
            // A class without any band: one pass from the restart, then the
            // whole volume rather than a search without end.
            if (restarted || restart >= n) {
                *range = {0, n};
                // This answer is not cached, so a band added later is found by the next call.
                return;
            }
            // Set once and never cleared, which limits the search to two passes.
            restarted = true;
            p = restart;
            *position = restart;
        }
        const uint64_t expected = c;
        RefsRange out{};
        if (m_bands->Find(tr, {p, n - p}, &out, REFS_FIND_ROW, nullptr, &expected)) {
            cached = out;
            *range = out;
            return;
        }
        const uint64_t end = out.start + out.length;
        // A miss continues behind the row that Find reported. If that end is not past p, p goes to
        // n, so each turn moves forward.
        p = end > p ? end : n;
    }
}

// Lays a metadata band at the front of the range and gives the rest to data, replacing whatever
// bands the range had.
api::status_t CmsMetadataSearchStrategy::Setup(CmsTrCtx* tr, const uint64_t* start, const uint64_t* length) {
    Reset();
    if (!m_bands) return REFS_INVALID_PARAMETER;
    const uint64_t s = *start, l = *length;
    const uint64_t g = m_bandGranularity                            ? m_bandGranularity
                       : m_global && m_global->Granularity() ? m_global->Granularity()
                                                             : 1;
    // 7 % without overflow, rounded up to the granularity.
    uint64_t b = l / 100 * 7 + l % 100 * 7 / 100;
    // For 250 clusters the sum is 14 + 3 = 17, and a granularity of 8 makes it 24; an exact
    // multiple stays as it is.
    b = b % g ? (b / g + 1) * g : b;
    // A volume too small for a single cluster of band is laid out as one
    // of at most a granularity: half each.
    if (b == 0 || b >= l) {
        // With 50 clusters and a granularity of 64 the band would be 64, so half is taken in whole
        // nodes: at 4 clusters a node, 25 becomes 24 and data gets 26. With 7 clusters, 3 rounds
        // down to 0 and the layout fails.
        const uint64_t node = m_clustersPerNode ? m_clustersPerNode : 1;
        b = l / 2 / node * node;
        if (!b || b >= l) return REFS_DISK_FULL;
    }
    // Checked before the first change to the table, so a refused range leaves the old bands in
    // place.
    if (s > UINT64_MAX - l) return REFS_INVALID_PARAMETER;
    if (api::status_t st = m_bands->RemoveRange(tr, {s, l})) return st;
    if (api::status_t st = m_bands->AddRange(tr, {s, b, REFS_CLASS_METADATA})) return st;
    if (m_global) {
        // The first record of this start, else the first empty one; with
        // all seven taken by other bands the band lives in memory only.
        uint8_t* records = m_global->Header().raw + REFS_BAND_RECORDS_AT;
        for (uint32_t i = 0; i < REFS_BAND_RECORDS; ++i) {
            uint8_t* r = records + 16 * i;
            // A record is 16 bytes, start then length. Length 0 marks it empty, and b is at least
            // 1 here, so a written record never looks empty.
            if (api::GetLe64(r) == s || api::GetLe64(r + 8) == 0) {
                api::PutLe64(r, s);
                api::PutLe64(r + 8, b);
                break;
            }
        }
    }
    return m_bands->AddRange(tr, {s + b, l - b, REFS_CLASS_DATA});
}

// Either part may be absent; those present get the same call, first before second.
void CmsComposedSearchStrategy::SetHint(uint64_t position, const CmsStrategyKey& key) {
    if (m_first) m_first->SetHint(position, key);
    if (m_second) m_second->SetHint(position, key);
}

void CmsComposedSearchStrategy::Reset() {
    if (m_first) m_first->Reset();
    if (m_second) m_second->Reset();
}

void CmsComposedSearchStrategy::ResetRange() {
    if (m_first) m_first->ResetRange();
    if (m_second) m_second->ResetRange();
}

void CmsTieringSearchStrategy::Reset() {
    for (uint64_t& h : m_hints) h = 0;
}

// It keeps no ranges.
void CmsTieringSearchStrategy::ResetRange() {}

} // namespace VORN

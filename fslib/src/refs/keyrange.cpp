// Node key ranges: record, test and copy.
#include <cstring>
#include "api/byteorder.h"
#include "fslib/refskeyrange.h"
#include "fslib/refskeyroutines.h"
#include "fslib/refsrowrecord.h"
#include "fslib/refsstatus.h"

namespace VORN {

namespace {

// Keeps the two keys that bound a node's rows as copies in one buffer, the low key at offset 0 and
// the high key at the low length passed through Round8. Record takes them from two neighbouring
// rows and Set stores them, growing the buffer through Reserve; Contains and ClusterSpan read them
// back. A failed Record or Set marks the range unusable, and Contains then answers false and
// ClusterSpan returns an error until a Set succeeds.
constexpr uint32_t kSlack = 32;

} // namespace

CmsNodeKeyRange::~CmsNodeKeyRange() {
    if (m_buffer != m_inline) m_mm->Free(m_buffer);
}

bool CmsNodeKeyRange::Reserve(uint64_t bytes) {
    if (bytes <= m_capacity) return true;
    // When the capacity is too small, a request for 100 bytes allocates 132, so a later one for
    // 120 fits without a new block.
    bytes += kSlack;
    if (bytes > UINT32_MAX) return false;
    auto* grown = static_cast<uint8_t*>(m_mm->Alloc(static_cast<size_t>(bytes), 0));
    if (!grown) return false;
    std::memcpy(grown, m_buffer, m_capacity);
    if (m_buffer != m_inline) m_mm->Free(m_buffer);
    m_buffer = grown;
    m_capacity = static_cast<uint32_t>(bytes);
    return true;
}

void CmsNodeKeyRange::Set(RefsKey low, RefsKey high, uint32_t flags) {
    // On failure the old keys and lengths stay as they were; only the flag bars their use.
    if (!Reserve(uint64_t{Round8(low.length)} + high.length)) {
        m_flags |= REFS_RANGE_UNUSABLE;
        return;
    }
    // The keys may be this range's own bytes (a copy onto itself).
    if (low.length) std::memmove(m_buffer, low.data, low.length);
    if (high.length) std::memmove(m_buffer + Round8(low.length), high.data, high.length);
    m_lowLength = low.length;
    m_highLength = high.length;
    m_flags = flags;
}

void CmsNodeKeyRange::Record(const CmsNodeView& node, uint32_t index, bool compactTable) {
    CmsNodeRow row, before;
    if (RefsNodeRowAt(node, index, compactTable, &row) ||
        (index && RefsNodeRowAt(node, index - 1, compactTable, &before))) {
        m_flags |= REFS_RANGE_UNUSABLE;
        return;
    }
    uint32_t flags = 0;
    RefsKey low{}, high{};
    if (index) low = {before.view.keyLength, before.view.key};
    else flags |= REFS_RANGE_OPEN_BELOW;
    if (row.flags & REFS_ROW_END) flags |= REFS_RANGE_OPEN_ABOVE;
    else high = {row.view.keyLength, row.view.key};
    Set(low, high, flags);
}

// The low bound is exclusive and the high bound inclusive: with integer bounds 10 and 20, key 10
// is outside while 11 and 20 are inside. An open side is not compared at all.
bool CmsNodeKeyRange::Contains(CmsTransactionCore* tr, const uint8_t* schema, RefsKey key) const {
    if (m_flags & REFS_RANGE_UNUSABLE) return false;
    if (!(m_flags & REFS_RANGE_OPEN_BELOW) && RefsCompareKeys(tr, schema, 0, key, Low()) <= 0) return false;
    if (!(m_flags & REFS_RANGE_OPEN_ABOVE) && RefsCompareKeys(tr, schema, 0, key, High()) > 0) return false;
    return true;
}

void CmsNodeKeyRange::CopyFrom(const CmsNodeKeyRange& other) {
    if (&other == this) return;
    if (other.m_flags & REFS_RANGE_UNUSABLE) {
        m_flags |= REFS_RANGE_UNUSABLE;
        return;
    }
    Set(other.Low(), other.High(), other.m_flags);
}

api::status_t CmsNodeKeyRange::ClusterSpan(uint64_t* start, uint64_t* length) const {
    *start = *length = 0;
    if (m_flags & REFS_RANGE_UNUSABLE) return REFS_INVALID_PARAMETER;
    uint64_t from = 1;
    if (!(m_flags & REFS_RANGE_OPEN_BELOW)) {
        const RefsKey low = Low();
        if (low.length < 12) return REFS_DISK_CORRUPT;
        const uint64_t first = api::GetLe64(low.data);
        const uint64_t count = low.length >= 16 ? api::GetLe64(low.data, 8) : api::GetLe32(low.data, 8);
        // The low key's whole run is skipped: start 100 and count 8 give 108, and a high key
        // starting at 120 then leaves a span of 12. A sum below its first term has wrapped.
        from = first + count;
        if (from < first) return REFS_DISK_CORRUPT;
    }
    uint64_t span;
    if (m_flags & REFS_RANGE_OPEN_ABOVE) {
        // Up to the last cluster: 2^64 - from, which only from = 0 cannot hold.
        span = from ? 0 - from : ~uint64_t{0};
    } else {
        const RefsKey high = High();
        if (high.length < 8) return REFS_DISK_CORRUPT;
        const uint64_t to = api::GetLe64(high.data);
        if (to < from) return REFS_DISK_CORRUPT;
        span = to - from;
    }
    *start = from;
    *length = span;
    return api::OK;
}

} // namespace VORN

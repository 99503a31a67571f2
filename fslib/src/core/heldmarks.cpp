// The marks a windowed bitmap could not apply yet.
#include "fslib/heldmarks.h"

#include <cstring>

namespace VORN {

// Makes room for more further runs by doubling the capacity, starting at kRoom. On failure the old
// list is left as it was; on success it may have moved, so references into m_runs no longer hold.
bool CHeldMarks::Reserve(uint32_t more) {
    const uint64_t wanted = uint64_t(m_count) + more;
    if (wanted <= m_cap) return true;
    uint64_t cap = m_cap ? m_cap : kRoom;
    while (cap < wanted) cap *= 2;
    if (cap > UINT32_MAX) return false;
    auto* grown = static_cast<Run*>(m_memMgr->Alloc(cap * sizeof(Run), 0));
    if (!grown) return false;
    if (m_count) std::memcpy(grown, m_runs, m_count * sizeof(Run));
    if (m_runs) m_memMgr->Free(m_runs);
    m_runs = grown;
    m_cap = uint32_t(cap);
    return true;
}

// Cancel adds at most one run for each run it meets and Hold adds at most one, so after this
// succeeds neither has to allocate for the clipped range.
bool CHeldMarks::ReserveFor(uint64_t first, uint64_t count, uint64_t bitCount) {
    if (first >= bitCount || !count) return true;
    // Compared by subtraction so that first + count cannot overflow: first 90, count 50 and 100
    // bits end at 100.
    const uint64_t end = count > bitCount - first ? bitCount : first + count;
    uint32_t meets = 0;
    for (uint32_t i = 0; i < m_count; i++)
        if (m_runs[i].start < end && m_runs[i].start + m_runs[i].count > first) meets++;
    return Reserve(meets + 2);
}

bool CHeldMarks::Hold(uint64_t start, uint64_t count, bool used) {
    // Only the last run in the list is tried for merging: {10, 5} followed by a mark of the same
    // kind at 15 for 3 becomes {10, 8}.
    if (m_count && m_runs[m_count - 1].used == used && m_runs[m_count - 1].start + m_runs[m_count - 1].count == start) {
        m_runs[m_count - 1].count += count;
        return true;
    }
    if (!Reserve(1)) return false;
    m_runs[m_count++] = {start, count, used};
    return true;
}

// A negative kind cancels both sorts of run, otherwise only runs whose used flag equals it.
bool CHeldMarks::Cancel(uint64_t start, uint64_t count, int kind) {
    const uint64_t end = count > ~0ull - start ? ~0ull : start + count;
    bool ok = true;
    for (uint32_t i = 0; i < m_count;) {
        Run& r = m_runs[i];
        const uint64_t re = r.start + r.count;
        if (re <= start || r.start >= end || (kind >= 0 && r.used != kind)) {
            i++;
            continue;
        }
        const bool left = r.start < start, right = re > end;
        if (left && right) {
            if (Reserve(1)) {
                // Cancelling [13, 15) from [10, 20) leaves [10, 13) here and appends [15, 20).
                // Reserve may have moved the array, hence m_runs[i] instead of r.
                m_runs[m_count++] = {end, re - end, m_runs[i].used};
                m_runs[i].count = start - m_runs[i].start;
            } else {
                ok = false;
                // Without room to split: a held allocation is kept whole (the
                // freed middle leaks rather than its tail being handed out
                // again); a held free is cut short (its tail leaks rather than
                // freeing blocks now in use).
                if (!m_runs[i].used) m_runs[i].count = start - m_runs[i].start;
            }
            i++;
        } else if (left) {
            r.count = start - r.start;
            i++;
        } else if (right) {
            r.count = re - end;
            r.start = end;
            i++;
        } else {
            // The last run fills the gap, so list order is not kept, and i stays put because the
            // moved run has yet to be checked.
            m_runs[i] = m_runs[--m_count];
        }
    }
    return ok;
}

bool CHeldMarks::First(uint64_t first, uint64_t end, int used, uint64_t* start, uint64_t* stop, bool* isUsed) const {
    bool found = false;
    for (uint32_t i = 0; i < m_count; i++) {
        const Run& r = m_runs[i];
        if ((used >= 0 && r.used != used) || r.start + r.count <= first || r.start >= end) continue;
        const uint64_t s = r.start > first ? r.start : first;
        // The list is unsorted, so every run is looked at and *start serves as the running
        // minimum. Both outputs are clipped to the range and mean something only when true is
        // returned.
        if (!found || s < *start) {
            *start = s;
            *stop = r.start + r.count < end ? r.start + r.count : end;
            if (isUsed) *isUsed = r.used != 0;
            found = true;
        }
    }
    return found;
}

uint64_t CHeldMarks::UsedBits() const {
    uint64_t held = 0;
    for (uint32_t i = 0; i < m_count; i++)
        if (m_runs[i].used) held += m_runs[i].count;
    return held;
}

void CHeldMarks::Clear() {
    if (m_runs) m_memMgr->Free(m_runs);
    m_runs = nullptr;
    m_count = m_cap = 0;
}

} // namespace VORN

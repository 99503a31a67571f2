/*
 * Keeps a list of runs either in the array inside the object (m_inline) or in memory from
 * m_memMgr, and moves it from the first to the second when it outgrows the array. m_runs points at
 * whichever is in use, so each method that frees or replaces it first compares it with m_inline.
 * m_capacity is in bytes while m_count is in runs. Once the runs are on the heap, Reserve leaves
 * growth to the base class.
 */
#include "fslib/runlist.h"
#include <cstring>

namespace VORN {

void CRunList::KeepTail() {
    if (!m_runs || m_limit == NO_LIMIT) return;
    uint64_t half = m_limit / 2;
    if (m_count * sizeof(Run) < half) return;
    uint64_t p = 1;
    while (p <= half / 2) p <<= 1;
    // p is now the largest power of two not above half: a half of 100 gives 64. A half of 0 keeps
    // nothing, so the list is emptied.
    half = half ? p : 0;
    const uint64_t keep = half / sizeof(Run);
    if (m_count <= keep) return;
    // The newest runs sit at the end. Source and target may overlap, hence memmove.
    std::memmove(m_runs, m_runs + (m_count - keep), keep * sizeof(Run));
    m_count = keep;
}

void CRunList::Dump(api::ILog* log) const {
    if (!log) return;
    log->Print(api::LOG_T, 6, "#        VCN        LCN      LEN");
    for (uint64_t i = 0; i < m_count; ++i)
        log->Print(api::LOG_T, 6, "%04u 0x%08x 0x%08x 0x%08x", static_cast<uint32_t>(i), m_runs[i].start,
                   m_runs[i].target, m_runs[i].length);
}

bool CRunList::Assign(const CRunList& other) {
    if (&other == this) return true;
    if (other.m_capacity == 0) {
        if (m_runs && m_runs != m_inline) m_memMgr->Free(m_runs);
        m_runs = nullptr;
    } else if (other.m_capacity == m_capacity) {
        // Equal capacity means the other list's runs fit the storage already held, inline or heap,
        // so nothing is allocated.
        std::memcpy(m_runs, other.m_runs, other.m_count * sizeof(Run));
    } else if (other.m_runs == other.m_inline) {
        if (m_runs && m_runs != m_inline) m_memMgr->Free(m_runs);
        std::memcpy(m_inline, other.m_runs, other.m_count * sizeof(Run));
        m_runs = m_inline;
    } else {
        if (!m_memMgr) return false;
        Run* runs = static_cast<Run*>(m_memMgr->Alloc(other.m_capacity, 0));
        if (!runs) return false;
        // The new block is filled before the old one is freed, so a failed allocation leaves this
        // list as it was.
        std::memcpy(runs, other.m_runs, other.m_count * sizeof(Run));
        if (m_runs && m_runs != m_inline) m_memMgr->Free(m_runs);
        m_runs = runs;
    }
    m_limit = other.m_limit;
    m_count = other.m_count;
    m_capacity = other.m_capacity;
    return true;
}

void CRunList::Swap(CRunList& other) {
    auto swap = [](auto& a, auto& b) {
        auto t = a;
        a = b;
        b = t;
    };
    // Inline runs change lists by value; each list keeps its own array.
    const bool mine = m_runs == m_inline, theirs = other.m_runs == other.m_inline;
    if (mine || theirs)
        for (uint32_t i = 0; i < INLINE_RUNS; ++i) swap(m_inline[i], other.m_inline[i]);
    swap(m_limit, other.m_limit);
    swap(m_runs, other.m_runs);
    swap(m_count, other.m_count);
    swap(m_capacity, other.m_capacity);
    // The pointer swap left m_runs aimed at the other object's inline array; it must point at this
    // object's own, which now holds those values.
    if (theirs) m_runs = m_inline;
    if (mine) other.m_runs = other.m_inline;
}

bool CRunList::Reserve(uint64_t n) {
    if (m_runs != m_inline) return Base::Reserve(n);
    // Guards the multiplication below against wrapping to a small byte count.
    if (n > ~0ull / sizeof(Run)) return false;
    return n * sizeof(Run) <= m_capacity || MoveToHeap(n * sizeof(Run));
}

bool CRunList::MoveToHeap(uint64_t bytes) {
    if (!m_memMgr) return false;
    auto* runs = static_cast<Run*>(m_memMgr->Alloc(bytes, 0));
    if (!runs) return false;
    if (m_count) std::memcpy(runs, m_runs, m_count * sizeof(Run));
    // The old storage is not freed, so this may be called only while m_runs is the inline array.
    // bytes must cover the m_count runs copied.
    m_runs = runs;
    m_capacity = bytes;
    return true;
}

bool CRunList::AddGeneral(uint32_t vcn, uint32_t lcn, uint32_t length) {
    // An add splitting a run grows the list by two runs at most.
    const uint64_t need = (m_count + 2) * sizeof(Run);
    if (m_runs == m_inline && need > m_capacity) {
        const uint64_t grown = GrownCapacity();
        if (!MoveToHeap(grown > need ? grown : need)) return false;
    }
    return AddRun(vcn, lcn, length, false);
}

bool CRunList::IsEqual(const CRunList& other) const {
    if (m_count != other.m_count) return false;
    // The count test keeps memcmp away from the null m_runs of an empty list.
    return m_count == 0 || std::memcmp(m_runs, other.m_runs, m_count * sizeof(Run)) == 0;
}

} // namespace VORN

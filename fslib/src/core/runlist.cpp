#include "fslib/runlist.h"
#include <cstring>

namespace VORN {

void CRunList::KeepTail() {
    if (!m_runs || m_limit == NO_LIMIT) return;
    uint64_t half = m_limit / 2;
    if (m_count * sizeof(Run) < half) return;
    uint64_t p = 1;
    while (p <= half / 2) p <<= 1;
    half = half ? p : 0;
    const uint64_t keep = half / sizeof(Run);
    if (m_count <= keep) return;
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
        if (m_runs) m_memMgr->Free(m_runs);
        m_runs = nullptr;
    } else if (other.m_capacity == m_capacity) {
        std::memcpy(m_runs, other.m_runs, other.m_count * sizeof(Run));
    } else {
        if (!m_memMgr) return false;
        Run* runs = static_cast<Run*>(m_memMgr->Alloc(other.m_capacity, 0));
        if (!runs) return false;
        std::memcpy(runs, other.m_runs, other.m_count * sizeof(Run));
        if (m_runs) m_memMgr->Free(m_runs);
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
    swap(m_limit, other.m_limit);
    swap(m_runs, other.m_runs);
    swap(m_count, other.m_count);
    swap(m_capacity, other.m_capacity);
}

bool CRunList::IsEqual(const CRunList& other) const {
    if (m_count != other.m_count) return false;
    return m_count == 0 || std::memcmp(m_runs, other.m_runs, m_count * sizeof(Run)) == 0;
}

} // namespace VORN

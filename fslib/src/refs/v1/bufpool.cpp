// The v1 volume's scratch buffer pool.
#include "fslib/refs1bufpool.h"

namespace VORN {

CmsBufferPool1::~CmsBufferPool1() { Drop(); }

void CmsBufferPool1::Drop() {
    // Init() calls this when an allocation fails part way, so later entries may still hold the
    // null buffers of the zeroed array.
    for (uint32_t i = 0; i < m_count; ++i)
        if (m_entries[i].buffer) m_mm->Free(m_entries[i].buffer);
    if (m_entries) m_mm->Free(m_entries);
    m_entries = nullptr;
    m_count = m_inUse = 0;
}

api::status_t CmsBufferPool1::Init(uint32_t count, uint32_t size) {
    // A second call succeeds without looking at count or size, and the pool keeps its first shape
    // until Drop().
    if (m_entries) return api::OK;
    m_entries = static_cast<Entry*>(m_mm->Alloc(uint64_t{count} * sizeof(Entry), api::MEM_ZERO));
    if (!m_entries) return api::ERR_NOMEMORY;
    m_count = count;
    for (uint32_t i = 0; i < count; ++i) {
        m_entries[i].buffer = static_cast<uint8_t*>(m_mm->Alloc(size, 0));
        if (!m_entries[i].buffer) {
            Drop();
            return api::ERR_NOMEMORY;
        }
    }
    return api::OK;
}

uint8_t* CmsBufferPool1::Take() {
    // Bit 0 of flags marks a buffer as taken. The contents are not cleared between holders.
    for (uint32_t i = 0; i < m_count; ++i) {
        if (!(m_entries[i].flags & 1)) {
            m_entries[i].flags |= 1;
            ++m_inUse;
            return m_entries[i].buffer;
        }
    }
    return nullptr;
}

bool CmsBufferPool1::Return(const uint8_t* buffer) {
    for (uint32_t i = 0; i < m_count; ++i) {
        // The taken bit must match too, so returning a buffer twice gives false and m_inUse is not
        // lowered again.
        if (m_entries[i].buffer == buffer && (m_entries[i].flags & 1)) {
            m_entries[i].flags &= ~1u;
            --m_inUse;
            return true;
        }
    }
    return false;
}

} // namespace VORN

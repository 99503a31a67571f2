// The in-memory index stream.
#include <cstring>
#include "ite/indexfile.h"

namespace ite {

void CMemIndexStream::Clear() {
    if (m_mm) m_mm->Free(m_data);
    m_data = nullptr;
    m_size = m_capacity = m_pos = 0;
    m_closed = false;
}

// Takes a private copy and closes the stream, so WriteRecord refuses afterwards; an empty input
// leaves it empty and still writable.
api::status_t CMemIndexStream::Assign(const void* bytes, uint64_t length) {
    Clear();
    if (!length) return api::OK;
    m_data = static_cast<uint8_t*>(m_mm->Alloc(length, 0));
    if (!m_data) return api::ERR_NOMEMORY;
    std::memcpy(m_data, bytes, length);
    m_size = m_capacity = length;
    m_closed = true;
    return api::OK;
}

api::status_t CMemIndexStream::SeekRecord(uint32_t, uint64_t, uint64_t, uint32_t) {
    m_pos = 0;
    return api::OK;
}

// Hands out one record a call; at the end it returns OK with zero read. The record length is the
// 32-bit value at byte 4, and a value below the header size or beyond the data makes the whole
// rest one record. A short buffer gets what fits, and the position stays so that the call can be
// repeated with a larger one.
api::status_t CMemIndexStream::ReadRecord(void* buffer, uint64_t length, uint64_t* read) {
    if (!read || (!buffer && length)) return api::ERR_INVALIDARG;
    *read = 0;
    const uint64_t left = m_size - m_pos;
    if (!left) return api::OK;
    uint64_t record = left;
    if (left >= 8) {
        uint32_t declared;
        std::memcpy(&declared, m_data + m_pos + 4, 4);
        if (declared >= IDX_RECORD_HEADER && declared < record) record = declared;
    }
    if (length < record) {
        std::memcpy(buffer, m_data + m_pos, length);
        *read = length;
        return api::ERR_BUFFERTOOSMALL;
    }
    std::memcpy(buffer, m_data + m_pos, record);
    m_pos += record;
    *read = record;
    return api::OK;
}

api::status_t CMemIndexStream::WriteRecord(const void* buffer, uint64_t length, bool last, uint64_t* written) {
    if (written) *written = 0;
    if (!buffer || m_closed) return api::ERR_INVALIDARG;
    if (m_size + length > m_capacity) {
        // Doubles from 64 KB: a first write of 0x18000 bytes allocates 0x20000.
        uint64_t cap = m_capacity ? m_capacity : 0x10000;
        while (cap < m_size + length) cap *= 2;
        auto* d = static_cast<uint8_t*>(m_mm->Alloc(cap, 0));
        if (!d) return api::ERR_NOMEMORY;
        if (m_size) std::memcpy(d, m_data, m_size);
        m_mm->Free(m_data);
        m_data = d;
        m_capacity = cap;
    }
    std::memcpy(m_data + m_size, buffer, length);
    m_size += length;
    m_closed = last;
    if (written) *written = length;
    return api::OK;
}

} // namespace ite

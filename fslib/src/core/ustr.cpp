/*
 * Fills a string holder with UTF-16 text that is borrowed from the caller, stored in the holder's
 * inline units, or kept in a heap block from its memory manager. m_heap marks m_buf as such a
 * block, and Reset frees the buffer on that flag alone. Both assign methods limit the text to
 * 65535 units, so that its length fits m_len, and get room for copies through Storage.
 */
#include <cstring>
#include "fslib/ustr.h"

namespace VORN {

void CUStr::Reset() {
    if (m_heap && m_buf) m_mm->Free(m_buf);
    m_buf = nullptr;
    m_len = 0;
    m_heap = 0;
}

// Gives room for count units and a terminator: inline up to kInlineUnits, else a new block with
// m_heap set. Setting m_buf is left to the caller.
uint16_t* CUStr::Storage(uint64_t count) {
    if (count <= kInlineUnits) return m_inline;
    if (!m_mm) return nullptr;
    auto* p = static_cast<uint16_t*>(m_mm->Alloc(2 * count + 2, 0));
    if (p) m_heap = 1;
    return p;
}

api::status_t CUStr::Assign(uint32_t encoding, const void* data, int64_t count, api::IStringManager* sm,
                            bool copy) {
    if (!data) return api::ERR_INVALIDARG;
    if (count < 0) {
        if (!sm) return api::ERR_NOSERVICE;
        count = static_cast<int64_t>(sm->GetLength(encoding, data));
    }
    Reset();
    if (count == 0) return api::ERR_INVALIDARG;
    if (count > 0xFFFF) return api::ERR_NAMETOOLONG;
    const uint64_t n = static_cast<uint64_t>(count);

    switch (encoding & 0xFF) {
    case api::ENC_UTF16:
    case api::ENC_UTF16_ALT: {
        // Borrowed text gets no terminator here and must outlive its use through this object.
        if (!copy) {
            m_buf = const_cast<uint16_t*>(static_cast<const uint16_t*>(data));
            m_len = static_cast<uint16_t>(n);
            return api::OK;
        }
        uint16_t* dst = Storage(n);
        if (!dst) return api::ERR_NOMEMORY;
        std::memcpy(dst, data, n * sizeof(uint16_t));
        dst[n] = 0;
        m_buf = dst;
        m_len = static_cast<uint16_t>(n);
        return api::OK;
    }
    case api::ENC_UTF8:
    case api::ENC_LOCALE:
    case api::ENC_LOCALE_ALT: {
        if (!sm) return api::ERR_NOSERVICE;
        // The source count serves as the room needed: in UTF-8, four bytes become two units and
        // three become one.
        uint16_t* dst = Storage(n);
        if (!dst) return api::ERR_NOMEMORY;
        // Set before converting, so that Reset can free a heap block if Convert fails.
        m_buf = dst;
        uint64_t units = 0;
        if (api::status_t st = sm->Convert(encoding & 0xFF, data, n, api::ENC_UTF16, dst, n + 1, &units)) {
            Reset();
            return st;
        }
        m_len = static_cast<uint16_t>(units);
        if (m_heap && units <= kInlineUnits) {
            // Short after conversion: back into the holder.
            std::memcpy(m_inline, dst, units * sizeof(uint16_t));
            m_inline[units] = 0;
            m_mm->Free(dst);
            m_heap = 0;
            m_buf = m_inline;
        }
        return api::OK;
    }
    default: return api::ERR_INVALIDARG;
    }
}

api::status_t CUStr::AssignUtf16(const uint16_t* units, uint64_t count) {
    if (!units && count) return api::ERR_INVALIDARG;
    if (count > 0xFFFF) return api::ERR_NAMETOOLONG;
    // The current buffer is reused only when it is the holder's own; a borrowed
    // one belongs to the caller.
    const bool own = m_buf && (m_heap || m_buf == m_inline);
    uint16_t* dst;
    if (own && m_len >= count) {
        dst = m_buf;
    } else {
        // The old block is freed only after the copy, because units may point into it. If Storage
        // fails, the flag is restored and the old text stays.
        uint16_t* old = m_heap ? m_buf : nullptr;
        m_heap = 0;
        dst = Storage(count);
        if (!dst) {
            m_heap = old ? 1 : 0;
            return api::ERR_NOMEMORY;
        }
        if (count) std::memmove(dst, units, count * sizeof(uint16_t));
        if (old) m_mm->Free(old);
        dst[count] = 0;
        m_buf = dst;
        m_len = static_cast<uint16_t>(count);
        return api::OK;
    }
    if (count) std::memmove(dst, units, count * sizeof(uint16_t));
    dst[count] = 0;
    m_len = static_cast<uint16_t>(count);
    return api::OK;
}

} // namespace VORN

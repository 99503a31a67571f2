// Row descriptors of range and pair records, and the growable row buffer.
#include <cstring>
#include "fslib/refsobject.h"
#include "fslib/refsstatus.h"

namespace VORN {

namespace {

constexpr uint64_t Round8(uint64_t v) { return (v + 7) & ~uint64_t{7}; }

} // namespace

void CmsRow::InitRange(CmsRow* row, const uint8_t* record, CmsRow* target) {
    if (target) {
        std::memcpy(const_cast<uint8_t*>(target->value), record, 24);
        *row = *target;
        return;
    }
    *row = {16, record, 24, record};
}

void CmsRow::InitPair(CmsRow* row, const uint8_t* record, CmsRow* target) {
    if (target) {
        std::memcpy(const_cast<uint8_t*>(target->key), record, 16);
        std::memcpy(const_cast<uint8_t*>(target->value), record, 16);
        *row = *target;
        return;
    }
    *row = {16, record, 16, record};
}

CmsRowBuffer::~CmsRowBuffer() {
    if (m_storage != m_inline && m_memMgr) m_memMgr->Free(m_storage);
}

api::status_t CmsRowBuffer::Grow(uint64_t needed) {
    if (needed <= m_capacity) return api::OK;
    if (needed > UINT32_MAX || !m_memMgr) return api::ERR_NOMEMORY;
    auto* p = static_cast<uint8_t*>(m_memMgr->Alloc(needed, 0));
    if (!p) return api::ERR_NOMEMORY;
    if (m_storage != m_inline) m_memMgr->Free(m_storage);
    m_storage = p;
    m_capacity = static_cast<uint32_t>(needed);
    return api::OK;
}

void CmsRowBuffer::ZeroTail(uint8_t* p, uint32_t length) {
    if (length) std::memset(p + Round8(length) - 8, 0, 8);
}

api::status_t CmsRowBuffer::Reserve(const CmsRow& row, uint32_t valueExtra, uint32_t keyExtra) {
    const uint64_t a = Round8(valueExtra), v = Round8(row.valueLength);
    const bool inside = row.key && row.value && row.key >= row.value &&
                        row.key + row.keyLength <= row.value + row.valueLength;
    const uint32_t keyLength = row.keyLength + keyExtra, valueLength = row.valueLength + valueExtra;
    uint64_t keyAt, valueAt;
    if (inside) {
        const uint64_t offset = static_cast<uint64_t>(row.key - row.value);
        if (keyExtra && offset) return REFS_NOT_SUPPORTED;
        if (api::status_t st = Grow(a + keyExtra + v)) return st;
        keyAt = offset;
        valueAt = keyExtra;
    } else {
        if (api::status_t st = Grow(Round8(row.keyLength) + keyExtra + a + v)) return st;
        keyAt = 0;
        valueAt = Round8(keyLength);
    }
    m_view = {keyLength, m_storage + keyAt, valueLength, m_storage + valueAt};
    // Padding reads as zero once the data is in. A key inside its value may
    // end short of a whole word: its padding is value bytes, so it is left to
    // the value's copy rather than zeroed past the storage.
    if (keyAt + Round8(keyLength) <= m_capacity) ZeroTail(m_storage + keyAt, keyLength);
    ZeroTail(m_storage + valueAt, valueLength);
    return api::OK;
}

api::status_t CmsRowBuffer::SetRow(const CmsRow& row) {
    if (api::status_t st = Reserve(row, 0, 0)) return st;
    if (row.keyLength) std::memmove(Key(), row.key, row.keyLength);
    if (row.valueLength) std::memmove(Value(), row.value, row.valueLength);
    return api::OK;
}

api::status_t CmsRowBuffer::SetPrefixedRow(const CmsRow& row) {
    if (api::status_t st = Reserve(row, 0, 8)) return st;
    // The value first: with the key at the value's start the two views overlap.
    if (row.valueLength) std::memmove(Value(), row.value, row.valueLength);
    if (m_view.value != m_view.key + 8 && row.keyLength) std::memmove(Key() + 8, row.key, row.keyLength);
    std::memset(Key(), 0, 8);
    return api::OK;
}

api::status_t CmsRowBuffer::Allocate(uint32_t n, uint32_t m, uint32_t c, uint32_t d) {
    const uint64_t needed = Round8(n) + Round8(m);
    // An inner key must lie inside the storage asked for.
    if (c && uint64_t{d} + c > needed) return REFS_INVALID_PARAMETER;
    if (api::status_t st = Grow(needed)) return st;
    const uint64_t valueAt = Round8(n);
    if (c) {
        m_view.key = m_storage + d;
        m_view.keyLength = c;
    } else {
        m_view.key = m_storage;
        m_view.keyLength = n;
    }
    m_view.value = m_storage + valueAt;
    m_view.valueLength = m;
    const uint64_t keyAt = c ? d : 0;
    if (keyAt + Round8(m_view.keyLength) <= m_capacity) ZeroTail(m_storage + keyAt, m_view.keyLength);
    ZeroTail(m_storage + valueAt, m);
    return api::OK;
}

} // namespace VORN

// The write hold of a mount: what a writable mount writes stays in memory
// until the mount is known to go on writable, and reaches the device then,
// in the order it was written.
#include "fslib/refswritehold.h"
#include <algorithm>
#include <cstring>
#include <type_traits>
#include "api/status_fs.h"

namespace VORN {

CRefsWriteHold::CRefsWriteHold(api::IMemoryManager* mm, api::IDeviceRWBlock* device, uint64_t limit)
    : api::CRWBlockA(device), m_mm(mm), m_limit(limit) {}

CRefsWriteHold::~CRefsWriteHold() {
    Drop();
    if (m_entries) m_mm->Free(m_entries);
    if (m_pieces) m_mm->Free(m_pieces);
}

api::status_t CRefsWriteHold::Refuse(api::status_t status) {
    if (!m_refusal) m_refusal = status;
    return status;
}

bool CRefsWriteHold::Reserve(uint64_t entries, uint64_t pieces) {
    auto grow = [this](auto*& array, uint64_t& capacity, uint64_t wanted) {
        if (wanted <= capacity) return true;
        const uint64_t next = std::max<uint64_t>({wanted, capacity * 2, 64});
        using T = std::remove_reference_t<decltype(*array)>;
        auto* bigger = static_cast<T*>(m_mm->Alloc(next * sizeof(T), 0));
        if (!bigger) return false;
        if (array) {
            std::memcpy(bigger, array, capacity * sizeof(T));
            m_mm->Free(array);
        }
        array = bigger;
        capacity = next;
        return true;
    };
    return grow(m_entries, m_entryCapacity, entries) && grow(m_pieces, m_pieceCapacity, pieces);
}

uint64_t CRefsWriteHold::FirstPieceAfter(uint64_t offset) const {
    uint64_t low = 0, high = m_pieceCount;
    while (low < high) {
        const uint64_t mid = low + (high - low) / 2;
        if (m_pieces[mid].end > offset) high = mid;
        else low = mid + 1;
    }
    return low;
}

// [start, end) now reads from src: the pieces it overlaps are cut back to
// what lies outside it (room for two more pieces is reserved by the caller).
void CRefsWriteHold::Cover(uint64_t start, uint64_t end, const uint8_t* src) {
    const uint64_t i = FirstPieceAfter(start);
    uint64_t j = i;
    while (j < m_pieceCount && m_pieces[j].start < end) ++j;
    Piece made[3];
    uint32_t n = 0;
    if (i < j && m_pieces[i].start < start) made[n++] = {m_pieces[i].start, start, m_pieces[i].src};
    made[n++] = {start, end, src};
    if (i < j && m_pieces[j - 1].end > end) {
        const Piece& last = m_pieces[j - 1];
        made[n++] = {end, last.end, last.src ? last.src + (end - last.start) : nullptr};
    }
    const uint64_t tail = m_pieceCount - j;
    if (tail) std::memmove(m_pieces + i + n, m_pieces + j, tail * sizeof(Piece));
    std::memcpy(m_pieces + i, made, n * sizeof(Piece));
    m_pieceCount = i + n + tail;
}

api::status_t CRefsWriteHold::WriteBytes(const uint64_t* offset, const void* buffer, uint64_t length, uint32_t flags) {
    if (m_refusal) return m_refusal;
    if (!offset || (!buffer && !(flags & api::RW_FLAG_ZERO)) || length > UINT64_MAX - *offset)
        return api::ERR_INVALIDARG;
    if (!length) return api::OK;
    // What the device would refuse at Keep is refused now, as the device
    // refuses it: the writer learns it while it can still act on it, and
    // the hold stays keepable.
    const uint64_t size = GetSize();
    if (*offset > size || length > size - *offset) return api::ERR_INVALIDARG;
    const bool zeros = flags & api::RW_FLAG_ZERO;
    if (!zeros && length > m_limit - std::min(m_limit, m_held)) return Refuse(api::ERR_FS_TRANSTOOBIG);
    if (!Reserve(m_count + 1, m_pieceCount + 2)) return Refuse(api::ERR_NOMEMORY);
    uint8_t* data = nullptr;
    if (!zeros) {
        data = static_cast<uint8_t*>(m_mm->Alloc(length, 0));
        if (!data) return Refuse(api::ERR_NOMEMORY);
        std::memcpy(data, buffer, length);
        m_held += length;
    }
    m_entries[m_count++] = {*offset, length, data, flags, kWrite};
    Cover(*offset, *offset + length, data);
    return api::OK;
}

api::status_t CRefsWriteHold::Flush() {
    if (m_refusal) return m_refusal;
    // Nothing held before it, or a barrier already: the device needs no other.
    if (!m_count || m_entries[m_count - 1].kind == kFlush) return api::OK;
    if (!Reserve(m_count + 1, 0)) return Refuse(api::ERR_NOMEMORY);
    m_entries[m_count++] = {0, 0, nullptr, 0, kFlush};
    return api::OK;
}

api::status_t CRefsWriteHold::Discard(const uint64_t* offset, const uint64_t* length, uint32_t flags) {
    if (!offset || !length) return api::ERR_INVALIDARG;
    if (m_refusal) return m_refusal;
    // A lost trim costs nothing: no memory for it refuses nothing else.
    if (!Reserve(m_count + 1, 0)) return api::ERR_NOMEMORY;
    m_entries[m_count++] = {*offset, *length, nullptr, flags, kDiscard};
    return api::OK;
}

api::status_t CRefsWriteHold::ReadBytes(const uint64_t* offset, void* buffer, uint64_t length, uint32_t flags) {
    if (!m_inner) return api::ERR_INVALIDARG;
    if (!offset || !buffer || !m_pieceCount) return m_inner->ReadBytes(offset, buffer, length, flags);
    if (length > UINT64_MAX - *offset) return api::ERR_INVALIDARG;
    auto* out = static_cast<uint8_t*>(buffer);
    const uint64_t end = *offset + length;
    uint64_t at = *offset;
    // The gaps between held pieces come from the device.
    auto fromDevice = [&](uint64_t upTo) -> api::status_t {
        if (upTo <= at) return api::OK;
        const uint64_t from = at;
        return m_inner->ReadBytes(&from, out + (at - *offset), upTo - at, flags);
    };
    for (uint64_t i = FirstPieceAfter(at); i < m_pieceCount && m_pieces[i].start < end; ++i) {
        const Piece& p = m_pieces[i];
        if (api::status_t st = fromDevice(p.start)) return st;
        at = std::max(at, p.start);
        const uint64_t upTo = std::min(end, p.end);
        if (p.src) std::memcpy(out + (at - *offset), p.src + (at - p.start), upTo - at);
        else std::memset(out + (at - *offset), 0, upTo - at);
        at = upTo;
    }
    return fromDevice(end);
}

api::status_t CRefsWriteHold::Keep() {
    api::status_t st = m_refusal;
    if (!st && !m_inner) st = api::ERR_INVALIDARG;
    for (uint64_t i = 0; i < m_count && !st && !m_refusal; ++i) {
        const Entry& e = m_entries[i];
        uint64_t offset = e.offset, length = e.length;
        switch (e.kind) {
        case kWrite: st = m_inner->WriteBytes(&offset, e.data, length, e.flags); break;
        case kFlush: st = m_inner->Flush(); break;
        case kDiscard: (void)m_inner->Discard(&offset, &length, e.flags); break;
        }
    }
    Drop();
    return st;
}

void CRefsWriteHold::Drop() {
    for (uint64_t i = 0; i < m_count; ++i)
        if (m_entries[i].data) m_mm->Free(m_entries[i].data);
    m_count = m_pieceCount = m_held = 0;
    m_refusal = api::OK;
}

} // namespace VORN

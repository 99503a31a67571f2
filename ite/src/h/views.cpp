/*
 * Wraps block devices so that a caller sees a moved, split, joined, write-protected or resized
 * volume without any data being copied. Requests arrive with byte offsets; a view translates or
 * divides them and hands the pieces to the device underneath. Where a needed device or offset is
 * null, the reading and writing views mostly fall back to the base class. The split and joined
 * views share one scheme: the part before a boundary goes first, and an error there ends the
 * request.
 */
#include "ite/views.h"
#include <algorithm>
#include "api/trace.h"

namespace ite {

// ---- shift ----

CShiftRWBlock::CShiftRWBlock(api::IDeviceRWBlock* inner, int64_t shiftSectors)
    : CRWBlockA(inner), m_shiftSectors(shiftSectors) {
    const uint32_t ss = inner ? inner->GetSectorSize() : 0;
    // At least 512, also without a device, and the byte shift uses this raised value: 8 sectors
    // over a device with 512-byte sectors move offsets by 4096.
    m_sectorSize = std::max<uint32_t>(ss, 512);
    m_shiftBytes = shiftSectors * static_cast<int64_t>(m_sectorSize);
    m_size = inner ? inner->GetSize() : 1;
}

bool CShiftRWBlock::Moved(const uint64_t* offset, uint64_t* out) const {
    if (!offset) return false;
    // A negative shift must not lead below the device's start. With -4096 bytes, offset 4095 is
    // refused and 4096 becomes 0. The addition below relies on unsigned wraparound to subtract,
    // and out is written only on success.
    if (m_shiftBytes < 0 && *offset < static_cast<uint64_t>(-m_shiftBytes)) return false;
    *out = *offset + static_cast<uint64_t>(m_shiftBytes);
    return true;
}

api::status_t CShiftRWBlock::Discard(const uint64_t* offset, const uint64_t* length, uint32_t flags) {
    if (!m_inner) return CRWBlockA::Discard(offset, length, flags);
    uint64_t at;
    if (!Moved(offset, &at)) return api::ERR_INVALIDARG;
    return m_inner->Discard(&at, length, flags);
}

api::status_t CShiftRWBlock::ReadBytes(const uint64_t* offset, void* buffer, uint64_t length, uint32_t flags) {
    if (!m_inner) return CRWBlockA::ReadBytes(offset, buffer, length, flags);
    uint64_t at;
    if (!Moved(offset, &at)) return api::ERR_INVALIDARG;
    return m_inner->ReadBytes(&at, buffer, length, flags);
}

api::status_t CShiftRWBlock::WriteBytes(const uint64_t* offset, const void* buffer, uint64_t length,
                                        uint32_t flags) {
    if (!m_inner) return CRWBlockA::WriteBytes(offset, buffer, length, flags);
    uint64_t at;
    if (!Moved(offset, &at)) return api::ERR_INVALIDARG;
    return m_inner->WriteBytes(&at, buffer, length, flags);
}

// ---- split ----

CSplitRWBlock::CSplitRWBlock(api::IDeviceRWBlock* inner, api::ILog* log, int64_t shiftSectors, int64_t splitBytes)
    : CRWBlockA(inner), m_log(log), m_shiftSectors(shiftSectors), m_split(splitBytes) {
    m_sectorSize = inner ? inner->GetSectorSize() : 1;
    m_shiftBytes = shiftSectors * static_cast<int64_t>(m_sectorSize);
}

api::status_t CSplitRWBlock::ReadBytes(const uint64_t* offset, void* buffer, uint64_t length, uint32_t flags) {
    if (!m_inner || !offset) return CRWBlockA::ReadBytes(offset, buffer, length, flags);
    const int64_t e = static_cast<int64_t>(*offset), n = static_cast<int64_t>(length), p = m_split;
    auto part = [&](int64_t at, int64_t dst, int64_t len, uint32_t f) -> api::status_t {
        // Reached when a negative shift points before the device's start; the cast below would
        // turn it into a huge offset.
        if (at < 0) return api::ERR_INVALIDARG;
        const uint64_t off = static_cast<uint64_t>(at);
        uint8_t* b = buffer ? static_cast<uint8_t*>(buffer) + dst : nullptr;
        return m_inner->ReadBytes(&off, b, static_cast<uint64_t>(len), f);
    };
    // The sign of the shift tells which side of p is read at its moved place. With p 8192 and a
    // shift of 4096, reading 2048 bytes at 7168 takes 1024 from 7168, then 1024 from 12288 into
    // the buffer at 1024. With a shift of -4096 the same read takes 1024 from 3072, then 1024 from
    // 8192.
    if (m_shiftSectors > 0) {
        // From p on the volume is already moved.
        if (e + n < p) return part(e, 0, n, flags);
        int64_t from = e;
        if (e < p) {
            const api::status_t st = part(e, 0, p - e, flags);
            if (st != api::OK) return st;
            from = p;
        }
        return part(from + m_shiftBytes, from - e, e + n - from, flags);
    }
    // Before p the volume is already moved.
    if (e + n < p) return part(e + m_shiftBytes, 0, n, flags);
    int64_t from = e;
    if (e < p) {
        const api::status_t st = part(e + m_shiftBytes, 0, p - e, flags);
        if (st != api::OK) return st;
        from = p;
    }
    return part(from, from - e, e + n - from, 0);
}

// ---- combined ----

CCombRWBlock::CCombRWBlock(api::IDeviceRWBlock* first, api::ILog* log, api::IDeviceRWBlock* second)
    : CRWBlockA(first), m_log(log), m_second(second) {
    m_sectorSize = first ? first->GetSectorSize() : 1;
    // The boundary is the first device's size, taken once here; a later change of that size does
    // not move it.
    m_split = first ? first->GetSize() : 0;
}

bool CCombRWBlock::IsReadOnly() {
    return m_readOnly || CRWBlockA::IsReadOnly();
}

uint64_t CCombRWBlock::GetSize() {
    // The second device is addressed by unmoved offsets, so its size is also the end of the joined
    // volume.
    return m_second ? m_second->GetSize() : CRWBlockA::GetSize();
}

// The first device serves [e, p), the second the rest at unmoved offsets;
// op(device, offset, byte offset in the caller's buffer, length).
template <class Op>
static api::status_t Combined(api::IDeviceRWBlock* first, api::IDeviceRWBlock* second, api::ILog* log, uint64_t e,
                              uint64_t n, uint64_t p, bool write, Op op) {
    // A request ending exactly at p stays on the first device. Its error goes back unlogged,
    // unlike those further down.
    if (e + n <= p) return op(first, e, 0, n);
    uint64_t from = e;
    if (e < p) {
        const api::status_t st = op(first, e, 0, p - e);
        if (st != api::OK)
            return API_ERR_FMT(log, st, write ? "WriteBytes Offset=0x%llx BBytes=0x%lx" : "ReadBytes Offset=0x%llx BBytes=0x%lx",
                               static_cast<unsigned long long>(e), static_cast<unsigned long>(p - e));
        from = p;
    }
    // Serves the tail of a divided request, or the whole of one that starts at or after p. With p
    // 4096, 2048 bytes at 3072 leave 1024 for offset 4096, at buffer position 1024. If this write
    // fails, the first device already holds its part.
    const api::status_t st = op(second, from, from - e, e + n - from);
    if (st != api::OK)
        return API_ERR_FMT(log, st, write ? "WriteBytes Offset=0x%llx Bytes=0x%lx" : "ReadBytess Offset=0x%llx Bytes=0x%lx",
                           static_cast<unsigned long long>(from), static_cast<unsigned long>(e + n - from));
    return api::OK;
}

api::status_t CCombRWBlock::ReadBytes(const uint64_t* offset, void* buffer, uint64_t length, uint32_t flags) {
    if (!m_inner || !m_second || !offset) return CRWBlockA::ReadBytes(offset, buffer, length, flags);
    return Combined(m_inner, m_second, m_log, *offset, length, m_split, false,
                    [&](api::IDeviceRWBlock* d, uint64_t at, uint64_t skip, uint64_t n) {
                        // A null buffer is passed on as null; adding skip to it would produce a
                        // pointer that no longer tests as null.
                        return d->ReadBytes(&at, buffer ? static_cast<uint8_t*>(buffer) + skip : nullptr, n, flags);
                    });
}

api::status_t CCombRWBlock::WriteBytes(const uint64_t* offset, const void* buffer, uint64_t length,
                                       uint32_t flags) {
    // Tested before the fallback, so a view marked read-only refuses the write even when a device
    // or the offset is null.
    if (m_readOnly) return api::ERR_NOTSUPPORTED;
    if (!m_inner || !m_second || !offset) return CRWBlockA::WriteBytes(offset, buffer, length, flags);
    return Combined(m_inner, m_second, m_log, *offset, length, m_split, true,
                    [&](api::IDeviceRWBlock* d, uint64_t at, uint64_t skip, uint64_t n) {
                        return d->WriteBytes(&at, buffer ? static_cast<const uint8_t*>(buffer) + skip : nullptr, n, flags);
                    });
}

// ---- read-only and sized ----

api::status_t CRoRWBlock::Discard(const uint64_t*, const uint64_t*, uint32_t) {
    // Refused before any argument is looked at, so the wrapped device never sees the request.
    return api::ERR_WRITEPROTECTED;
}

api::status_t CRoRWBlock::WriteBytes(const uint64_t*, const void*, uint64_t, uint32_t) {
    return api::ERR_WRITEPROTECTED;
}

uint64_t CSizedRWBlock::GetSize() {
    // The size follows the inner device's sector size: 2048 sectors of 512 bytes report 1048576.
    return m_inner ? m_sectors * m_inner->GetSectorSize() : CRWBlockA::GetSize();
}

} // namespace ite

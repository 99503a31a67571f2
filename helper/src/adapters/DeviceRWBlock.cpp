/*
 * Carries out byte-addressed reads and writes on a descriptor by splitting each request into a
 * partial first sector, a run of whole sectors and a partial last sector. Whole sectors move
 * directly between the device and the caller's buffer, while the partial ends pass through
 * m_bounce, which a write first fills from the device. The transfers go through readAll and
 * writeAll, which repeat until the full length is done. Since reads and writes share the one
 * bounce buffer without a lock, calls on an object must not overlap.
 */
#include "helper/DeviceRWBlock.h"
#include <unistd.h>
#include <algorithm>
#include <cstring>

namespace helper {

// A sector size of 0 becomes 512, as the size is used as a divisor. The bounce buffer must hold
// one sector of the resulting size.
DeviceRWBlock::DeviceRWBlock(int fd, uint32_t sectorSize, uint64_t size, void* bounce, void (*deleter)(void*))
    : m_fd(fd), m_sectorSize(sectorSize ? sectorSize : 512), m_size(size), m_bounce(static_cast<uint8_t*>(bounce)),
      m_deleter(deleter) {}

DeviceRWBlock::~DeviceRWBlock() {
    // Without a deleter the buffer stays the caller's to free.
    if (m_bounce && m_deleter) m_deleter(m_bounce);
    if (m_fd >= 0) ::close(m_fd);
}

bool DeviceRWBlock::IsReadOnly() { return false; }
uint32_t DeviceRWBlock::GetSectorSize() { return m_sectorSize; }
uint64_t DeviceRWBlock::GetSize() { return m_size; }
api::status_t DeviceRWBlock::Discard(const uint64_t*, const uint64_t*, uint32_t) { return api::ERR_NOTSUPPORTED; }
api::status_t DeviceRWBlock::Flush() { return api::OK; }
// The descriptor stays open here; the destructor closes it.
api::status_t DeviceRWBlock::Close() { return api::OK; }
// There is no reference count: one call ends the object, which must therefore come from new.
void DeviceRWBlock::Release() { delete this; }

bool DeviceRWBlock::readAll(uint64_t at, void* buffer, uint64_t length) {
    auto* p = static_cast<uint8_t*>(buffer);
    while (length > 0) {
        // One call asks for at most 1 GiB, and a short count just leads to another round.
        ssize_t n = ::pread(m_fd, p, size_t(std::min<uint64_t>(length, 1u << 30)), off_t(at));
        // Zero (end of the device) fails like an error; otherwise the loop would never end.
        if (n < 1) return false;
        p += n;
        at += uint64_t(n);
        length -= uint64_t(n);
    }
    return true;
}

bool DeviceRWBlock::writeAll(uint64_t at, const void* buffer, uint64_t length) {
    auto* p = static_cast<const uint8_t*>(buffer);
    while (length > 0) {
        ssize_t n = ::pwrite(m_fd, p, size_t(std::min<uint64_t>(length, 1u << 30)), off_t(at));
        if (n < 1) return false;
        p += n;
        at += uint64_t(n);
        length -= uint64_t(n);
    }
    return true;
}

api::status_t DeviceRWBlock::ReadBytes(const uint64_t* offset, void* buffer, uint64_t length, uint32_t flags) {
    // Tested before the arguments, so a hint succeeds without a buffer and reads nothing.
    if (flags & kReadAheadHint) return api::OK;
    if (flags) return api::ERR_NOTSUPPORTED;
    if (!offset || (!buffer && length)) return api::ERR_INVALIDARG;
    if (!m_bounce) return api::ERR_READ;
    const uint64_t n = m_sectorSize;
    uint64_t at = *offset;
    auto* out = static_cast<uint8_t*>(buffer);
    // Head: the rest of the first sector, bounded by the length.
    if (length > 0 && at % n) {
        // With 512-byte sectors, 1000 bytes at 700 give within 188 and take 324. That leaves 676
        // bytes at 1024: 512 for the middle and 164 for the tail at 1536.
        uint64_t within = at % n;
        uint64_t take = std::min(n - within, length);
        if (!readAll(at - within, m_bounce, n)) return api::ERR_READ;
        memcpy(out, m_bounce + within, size_t(take));
        out += take;
        at += take;
        length -= take;
    }
    // Here the position is sector-aligned or nothing is left, because a head shorter than its
    // sector uses up the length.
    uint64_t middle = length - length % n;
    if (middle && !readAll(at, out, middle)) return api::ERR_READ;
    out += middle;
    at += middle;
    length -= middle;
    if (length) {
        if (!readAll(at, m_bounce, n)) return api::ERR_READ;
        memcpy(out, m_bounce, size_t(length));
    }
    return api::OK;
}

api::status_t DeviceRWBlock::WriteBytes(const uint64_t* offset, const void* buffer, uint64_t length, uint32_t flags) {
    if (flags) return api::ERR_NOTSUPPORTED;
    if (!offset || (!buffer && length)) return api::ERR_INVALIDARG;
    if (!m_bounce) return api::ERR_WRITE;
    const uint64_t n = m_sectorSize;
    uint64_t at = *offset;
    auto* in = static_cast<const uint8_t*>(buffer);
    if (length > 0 && at % n) {
        uint64_t within = at % n;
        uint64_t take = std::min(n - within, length);
        // The whole sector is written back, so its bytes outside the request must be loaded first
        // or they would be replaced by old buffer content.
        if (!readAll(at - within, m_bounce, n)) return api::ERR_READ;
        memcpy(m_bounce + within, in, size_t(take));
        if (!writeAll(at - within, m_bounce, n)) return api::ERR_WRITE;
        in += take;
        at += take;
        length -= take;
    }
    uint64_t middle = length - length % n;
    if (middle && !writeAll(at, in, middle)) return api::ERR_WRITE;
    in += middle;
    at += middle;
    length -= middle;
    if (length) {
        // Same read, change and write back for the last sector; a failure here leaves the head and
        // middle already written.
        if (!readAll(at, m_bounce, n)) return api::ERR_READ;
        memcpy(m_bounce, in, size_t(length));
        if (!writeAll(at, m_bounce, n)) return api::ERR_WRITE;
    }
    return api::OK;
}

api::status_t DeviceRWBlock::IoControl(uint64_t code, const void*, uint64_t, void* output, uint64_t outputSize,
                                       uint64_t* returned) {
    if (code == api::RWIOCTL_IS_CACHED) {
        if (!output || outputSize < 1) return api::ERR_BUFFERTOOSMALL;
        *static_cast<uint8_t*>(output) = 0;
        if (returned) *returned = 1;
        return api::OK;
    }
    if (code == api::RWIOCTL_GET_GEOMETRY) {
        if (!output || outputSize < sizeof(api::RWBlockGeometry)) return api::ERR_BUFFERTOOSMALL;
        api::RWBlockGeometry g;
        memset(&g, 0, sizeof g);
        // The disk is described as a single track. SectorsPerTrack is capped at 32 bits, while
        // TotalSectors keeps the full count: 3 TiB in 512-byte sectors is 6442450944 sectors,
        // above the cap.
        uint64_t sectors = m_size / m_sectorSize;
        g.Cylinders = 1;
        g.TracksPerCylinder = 1;
        g.SectorsPerTrack = uint32_t(std::min<uint64_t>(sectors, 0xFFFFFFFFu));
        g.BytesPerSector = m_sectorSize;
        g.TotalSectors = sectors;
        memcpy(output, &g, sizeof g);
        if (returned) *returned = sizeof g;
        return api::OK;
    }
    return api::ERR_NOTSUPPORTED;
}

} // namespace helper

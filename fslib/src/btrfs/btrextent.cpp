// One EXTENT_DATA item of a Btrfs file: inline, regular (holes included) and
// preallocated extents, uncompressed or compressed. Every copy is bounded by
// the bytes actually present.
#include <cstring>
#include "api/byteorder.h"
#include "api/trace.h"
#include "fslib/btrfsinode.h"
#include "fslib/btrfssuper.h"

namespace VORN::Btrfs {

namespace {

// The 21-byte header is followed by four 8-byte fields, at 21, 29, 37 and 45, which end at 53.
constexpr uint32_t kRegularSize = 53; // header + disk_bytenr .. num_bytes

} // namespace

// Checks the item once, so that the accessors and ReadAt can read fixed offsets without testing
// the size again. Byte 16 is the compression and byte 20 the extent type.
api::status_t CBtrfsExtent::Create(api::IMemoryManager* mm, CBtrFsSuperBlock* sb, const uint8_t* data, uint32_t size,
                                   uint64_t fileOffset, CBtrfsExtent** out) {
    api::ILog* log = sb ? sb->GetLog() : nullptr;
    if (!out || !data) return API_ERR(log, api::ERR_INVALIDARG);
    *out = nullptr;
    if (size < BTRFS_FILE_EXTENT_HEADER) return API_ERR(log, api::ERR_INCONSISTENT);
    if (data[16] > 3) return api::ERR_NOTSUPPORTED;
    const uint8_t type = data[20];
    if (type > 2) {
        if (log) log->Print(api::LOG_W, 0, "Unexpected file extent type: 0x%hhx", type);
        return api::ERR_INVALIDARG;
    }
    // Inline extents are exempt, because their data begins right after the header and may be
    // shorter than the regular fields.
    if (type != 0 && size < kRegularSize) return API_ERR(log, api::ERR_INCONSISTENT);
    *out = New<CBtrfsExtent>(mm, sb, data, size, fileOffset, Kind(type), data[16]);
    if (!*out) return API_ERR(log, api::ERR_NOMEMORY);
    return api::OK;
}

CBtrfsExtent::~CBtrfsExtent() = default;

void CBtrfsExtent::Release() { Delete(this); }

// The number of file bytes the extent covers, not the bytes stored: an inline extent gives its
// uncompressed size at byte 8, the others their length at byte 45.
uint64_t CBtrfsExtent::GetLength() const { return m_kind == Kind::Inline ? api::GetLe64(m_data + 8) : api::GetLe64(m_data + 45); }

// The bytes as stored, still compressed if the extent is. For inline extents this is whatever
// follows the header in the item; Create has made sure that the subtraction cannot wrap.
uint64_t CBtrfsExtent::GetStoredSize() const {
    return m_kind == Kind::Inline ? m_size - BTRFS_FILE_EXTENT_HEADER : api::GetLe64(m_data + 29);
}

namespace {

// count bytes of the inflated data from skip on; short data reads as zeros.
void CopyInflated(const uint8_t* work, uint64_t produced, uint8_t* out, uint64_t count, uint64_t skip, uint64_t* done) {
    // Without the comparison, a skip beyond the produced data would wrap. With 5000 bytes
    // produced, skip 4096 and count 4096, 904 bytes are copied and 3192 are zeroed.
    const uint64_t have = produced > skip ? produced - skip : 0;
    const uint64_t copy = have < count ? have : count;
    std::memcpy(out, work + skip, copy);
    std::memset(out + copy, 0, count - copy);
    *done = count;
}

} // namespace

// Reads from a position counted from the start of the extent, not of the file. The request is cut
// at the extent's end, and *done tells how much was delivered, zero fill included; a caller
// continues with the next extent.
api::status_t CBtrfsExtent::ReadAt(void* buffer, uint64_t count, uint64_t position, uint64_t* done) {
    api::ILog* log = m_superBlock->GetLog();
    if (!buffer || !done || count == 0) return API_ERR(log, api::ERR_INVALIDARG);
    *done = 0;
    auto* out = static_cast<uint8_t*>(buffer);
    const uint64_t length = GetLength();
    if (position >= length) return api::OK;
    // The test above guarantees that position is below length. With length 10000, position 8192
    // and count 4096, c becomes 1808.
    const uint64_t c = count < length - position ? count : length - position;
    if (m_kind == Kind::Inline) {
        const uint8_t* stored = m_data + BTRFS_FILE_EXTENT_HEADER;
        const uint64_t storedSize = GetStoredSize();
        if (m_compression) {
            CBtrfsInflater* inflater = nullptr;
            const uint8_t* work = nullptr;
            uint64_t produced = 0;
            if (api::status_t st = m_superBlock->GetInflater(&inflater)) return API_ERR(log, st);
            // Inline data is already in memory, so it is inflated directly on each read. This also
            // discards the extent that InflateStored was holding.
            if (api::status_t st = inflater->Inflate(m_compression, stored, storedSize, &work, &produced))
                return API_ERR(log, st);
            CopyInflated(work, produced, out, c, position, done);
            return api::OK;
        }
        // The item may store fewer bytes than the length it declares; the rest reads as zeros, and
        // nothing past the item is touched.
        const uint64_t have = storedSize > position ? storedSize - position : 0;
        const uint64_t copy = have < c ? have : c;
        std::memcpy(out, stored + position, copy);
        std::memset(out + copy, 0, c - copy);
        *done = c;
        return api::OK;
    }
    const uint64_t bytenr = api::GetLe64(m_data + 21), diskBytes = api::GetLe64(m_data + 29), offset = api::GetLe64(m_data + 37);
    if (log)
        log->Print(api::LOG_D1, 0, "Extent: [%#llx; %#llx), InFile offset: %#llx", (unsigned long long)m_fileOffset,
                   (unsigned long long)(m_fileOffset + length), (unsigned long long)offset);
    // Preallocated space has a disk address but no written data, and address 0 marks a hole. Both
    // must be answered before any mapping, as neither may be read from disk.
    if (m_kind == Kind::Prealloc || bytenr == 0) {
        std::memset(out, 0, c);
        if (log) log->Print(api::LOG_D1, 0, "Hole: [%#llx; %#zx)", (unsigned long long)m_fileOffset, size_t(c));
        *done = c;
        return api::OK;
    }
    if (m_compression) {
        // A compressed extent is read and inflated whole; the format keeps
        // them at most 128 KiB.
        if (diskBytes == 0 || diskBytes > BTRFS_MAX_EXTENT_RAM || offset > BTRFS_MAX_EXTENT_RAM)
            return API_ERR(log, api::ERR_INCONSISTENT);
        const uint64_t device = m_superBlock->MapLogical(bytenr);
        if (device == 0) return API_ERR(log, api::ERR_INCONSISTENT);
        CBtrfsInflater* inflater = nullptr;
        const uint8_t* work = nullptr;
        uint64_t produced = 0;
        if (api::status_t st = m_superBlock->GetInflater(&inflater)) return API_ERR(log, st);
        if (api::status_t st = inflater->InflateStored(m_superBlock, m_compression, device, diskBytes, &work, &produced))
            return API_ERR(log, st);
        // For a compressed extent the offset field counts within the inflated data: offset 8192
        // and position 4096 skip 12288 inflated bytes.
        CopyInflated(work, produced, out, c, offset + position, done);
        return api::OK;
    }
    // Without compression the disk bytes match the file bytes one to one, so the offset can be
    // added to the address directly.
    const uint64_t logical = bytenr + offset + position;
    const uint64_t device = m_superBlock->MapLogical(logical);
    if (device == 0) return API_ERR(log, api::ERR_INCONSISTENT); // no chunk holds it
    if (log)
        log->Print(api::LOG_D1, 0, "Read %#zx bytes from %#llx (%#llx)", size_t(c),
                   (unsigned long long)(m_fileOffset + position), (unsigned long long)logical);
    // Goes straight into the caller's buffer; *done stays 0 if the read fails.
    if (api::status_t st = m_superBlock->ReadBytes(device, out, c)) return API_ERR(log, st);
    *done = c;
    return api::OK;
}

} // namespace VORN::Btrfs

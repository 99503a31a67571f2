// Empty MFT records: plain free records and the in-use layout of the reserved
// records 11 to 15.
#include <cstring>
#include "api/trace.h"
#include "fslib/ntfsrecord.h"

namespace VORN {

namespace {

// Bytes written by BuildReservedBlock: 0x48 + 0x80 + 0x18 for the three attributes, and 8 for the
// end marker with its padding.
constexpr uint32_t kReservedBlock = 232;
constexpr uint64_t kReservedTime = 0x01BD961C61C29735ull;

// A self-relative descriptor: SYSTEM and one local account, owner and group the same account.
constexpr uint8_t kReservedSecurity[0x68] = {
    0x01, 0x00, 0x04, 0x80, 0x48, 0x00, 0x00, 0x00, 0x58, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x14, 0x00, 0x00, 0x00,
    0x02, 0x00, 0x34, 0x00, 0x02, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x14, 0x00, 0x9F, 0x01, 0x12, 0x00, 0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x05,
    0x12, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x18, 0x00, 0x9F, 0x01, 0x12, 0x00, 0x01, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x05,
    0x20, 0x00, 0x00, 0x00, 0x98, 0x6E, 0x2B, 0x00,
    0x01, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x05, 0x20, 0x00, 0x00, 0x00, 0x98, 0x6E, 0x2B, 0x00,
    0x01, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x05, 0x20, 0x00, 0x00, 0x00, 0x98, 0x6E, 0x2B, 0x00,
};
static_assert(sizeof(kReservedSecurity) == 0x68);

// Writes only the fields that are not zero, so h must point at cleared memory. There is no name,
// hence name and value share one offset. Returns the place of the value, which the caller fills.
uint8_t* PutResident(uint8_t* h, uint32_t type, uint32_t length, uint16_t instance, uint32_t valueLength) {
    NtfsPut32(h + NTFS_AH_TYPE, type);
    NtfsPut32(h + NTFS_AH_LENGTH, length);
    NtfsPut16(h + NTFS_AH_NAME_OFFSET, NTFS_AH_RESIDENT_SIZE);
    NtfsPut16(h + NTFS_AH_INSTANCE, instance);
    NtfsPut32(h + NTFS_AH_VALUE_LENGTH, valueLength);
    NtfsPut16(h + NTFS_AH_VALUE_OFFSET, NTFS_AH_RESIDENT_SIZE);
    return h + NTFS_AH_RESIDENT_SIZE;
}

// Lays out standard information, security descriptor, an empty data attribute and the end marker
// at offsets 0, 0x48, 0xC8 and 0xE0. Each length reaches exactly to the next offset, and the
// instances 0 to 2 make 3 the next free one.
void BuildReservedBlock(uint8_t* a) {
    uint8_t* v = PutResident(a, 0x10, 0x48, 0, 0x30);
    for (int i = 0; i < 4; ++i) NtfsPut64(v + 8 * i, kReservedTime);
    NtfsPut32(v + 0x20, 0x06); // hidden, system
    v = PutResident(a + 0x48, 0x50, 0x80, 1, sizeof(kReservedSecurity));
    std::memcpy(v, kReservedSecurity, sizeof(kReservedSecurity));
    PutResident(a + 0xC8, 0x80, 0x18, 2, 0);
    NtfsPut32(a + 0xE0, NTFS_ATTR_END);
}

} // namespace

// Writes the records from first up to but not including end. The image is built once in
// m_recordScratch, whose former content is lost, and is reused for each write.
api::status_t CFileSystemNtfs::InitFreeRecords(uint32_t first, uint32_t end) {
    if (first >= end) return api::OK;
    uint8_t* r = m_recordScratch;
    const uint32_t size = m_recordSize;
    // Places the first attribute behind the update sequence array on an 8-byte boundary: 48 for
    // records of 1024 bytes, 64 for 4096.
    const uint32_t attrs = (2 * (size / 512) + 51) & 0xFFF8;
    if (!r || size < 512 || attrs + kReservedBlock > size) return API_ERR(m_log, api::ERR_INVALIDARG);
    std::memset(r, 0, size);
    NtfsPut32(r, NTFS_FILE_SIGNATURE);
    NtfsPut16(r + NTFS_REC_USA_OFFSET, NTFS_REC_USA);
    // One update sequence number plus one saved word for each 512 bytes, so 3 for a record of 1024
    // bytes.
    NtfsPut16(r + NTFS_REC_USA_COUNT, static_cast<uint16_t>(size / 512 + 1));
    NtfsPut16(r + NTFS_REC_FIRST_ATTR, static_cast<uint16_t>(attrs));
    NtfsPut32(r + NTFS_REC_ALLOCATED, size);

    uint32_t n = first;
    // Decided by first alone. With first 12 and end 20, records 12 to 15 are written in use and 16
    // to 19 as free ones.
    if (first >= 11 && first <= 15) {
        BuildReservedBlock(r + attrs);
        NtfsPut16(r + NTFS_REC_FLAGS, NTFS_REC_IN_USE);
        NtfsPut32(r + NTFS_REC_USED, attrs + kReservedBlock);
        NtfsPut16(r + NTFS_REC_NEXT_INSTANCE, 3);
        for (; n < end && n < 16; ++n) {
            NtfsPut16(r + NTFS_REC_SEQUENCE, static_cast<uint16_t>(n));
            if (api::status_t st = ReadWriteRecord(n, r, NTFS_IO_WRITE, nullptr)) return API_ERR(m_log, st);
        }
        // Turns the image back into a free record. The clearing starts 4 bytes in, since the end
        // marker is written over the first four below.
        NtfsPut16(r + NTFS_REC_SEQUENCE, 0);
        NtfsPut16(r + NTFS_REC_FLAGS, 0);
        NtfsPut16(r + NTFS_REC_NEXT_INSTANCE, 0);
        std::memset(r + attrs + 4, 0, size - attrs - 4);
    }
    NtfsPut32(r + NTFS_REC_USED, attrs + 8);
    NtfsPut32(r + attrs, NTFS_ATTR_END);
    for (; n < end; ++n)
        if (api::status_t st = ReadWriteRecord(n, r, NTFS_IO_WRITE, nullptr)) return API_ERR(m_log, st);
    return api::OK;
}

} // namespace VORN

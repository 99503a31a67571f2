// The 32-byte head that starts every record of the two own image formats,
// with its head and data checksums.
#pragma once
#include <cstdint>
#include <cstring>
#include "api/byteorder.h"
#include "api/checksum.h"
#include "api/status.h"

namespace diraduru {

inline constexpr uint32_t ZEVD_HEAD_SIZE = 32;

// Four ASCII characters as the little-endian word stored at offset 0.
constexpr uint32_t ZevdTag(const char (&t)[5]) {
    return static_cast<uint8_t>(t[0]) | static_cast<uint32_t>(static_cast<uint8_t>(t[1])) << 8 |
           static_cast<uint32_t>(static_cast<uint8_t>(t[2])) << 16 |
           static_cast<uint32_t>(static_cast<uint8_t>(t[3])) << 24;
}

inline constexpr uint32_t ZEVD_TAG_DISK = ZevdTag("Zdi:");
inline constexpr uint32_t ZEVD_TAG_DESCRIPTION = ZevdTag("Zdc:");
inline constexpr uint32_t ZEVD_TAG_EXTENT = ZevdTag("Zei:");
inline constexpr uint32_t ZEVD_TAG_DATA_HEAD = ZevdTag("Zed:");
inline constexpr uint32_t ZEVD_TAG_INDEX_PAGE = ZevdTag("Zea:");
inline constexpr uint32_t ZEVD_TAG_PART_INFO = ZevdTag("Zpi:");
inline constexpr uint32_t ZEVD_TAG_BLOCK = ZevdTag("Zbd:");
inline constexpr uint32_t ZEVD_TAG_FILLER = ZevdTag("Zae:");

// Little-endian on disk; the library runs on little-endian hosts only.
struct ZevdRecordHead {
    uint32_t tag;
    uint32_t recordSize;   // bytes of the record in its file, head included
    uint32_t index;        // meaning depends on the tag
    uint32_t reserved0;
    uint32_t dataLength;   // bytes after the head covered by the data checksum
    uint32_t reserved1;
    uint32_t headChecksum; // over bytes 0-23; 0 = none
    uint32_t dataChecksum; // over dataLength bytes from 32; 0 = none
};
static_assert(sizeof(ZevdRecordHead) == ZEVD_HEAD_SIZE);

inline ZevdRecordHead ZevdLoadHead(const void* record) {
    ZevdRecordHead h;
    std::memcpy(&h, record, sizeof(h));
    return h;
}

// Fields of a record by byte offset.
inline uint16_t ZevdGet16(const void* p, uint32_t at) { return api::GetLe16(p, at); }
inline uint32_t ZevdGet32(const void* p, uint32_t at) { return api::GetLe32(p, at); }
inline uint64_t ZevdGet64(const void* p, uint32_t at) { return api::GetLe64(p, at); }
inline void ZevdPut16(void* p, uint32_t at, uint16_t v) { api::PutLe16(p, at, v); }
inline void ZevdPut32(void* p, uint32_t at, uint32_t v) { api::PutLe32(p, at, v); }
inline void ZevdPut64(void* p, uint32_t at, uint64_t v) { api::PutLe64(p, at, v); }

// Fills both checksums (CRC-32 without a checksum object). Without data the
// data checksum becomes 0. The record must hold 32 + its data length bytes.
api::status_t ZevdComputeRecordChecksums(api::IChecksum* checksum, void* record, bool withData);

// True when every stored checksum that is not 0 matches; a failing checksum
// service counts as a mismatch. size: the bytes held at record; a data length
// reaching past them does not verify.
bool ZevdVerifyRecordChecksums(api::IChecksum* checksum, const void* record, uint64_t size, bool withData);

// The head checks every reader makes: tag, index word, a record size of at
// least minSize and not below the data length.
inline bool ZevdHeadAcceptable(const ZevdRecordHead& h, uint32_t tag, uint32_t index, uint32_t minSize) {
    return h.tag == tag && h.index == index && h.recordSize >= minSize && h.recordSize >= h.dataLength;
}

} // namespace diraduru

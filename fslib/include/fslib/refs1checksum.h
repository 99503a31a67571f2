// Checksum descriptors of ReFS v1 page references and the three checksum
// methods behind them (none, CRC-32C, CRC-64), one checksum per 16 KiB chunk.
// Descriptor: {u16 0, u8 method, u8 8 (offset of the first checksum), u32
// checksum bytes}, the checksums following in chunk order, little-endian.
#pragma once
#include <cstdint>
#include "api/status.h"

namespace VORN {

inline constexpr uint32_t REFS1_CHUNK_BYTES = 16384;
inline constexpr uint32_t REFS1_CHECKSUM_HEADER = 8;
inline constexpr uint8_t REFS1_CHECKSUM_NONE = 0;
inline constexpr uint8_t REFS1_CHECKSUM_CRC32C = 1;
inline constexpr uint8_t REFS1_CHECKSUM_CRC64 = 2;
// The descriptor of one 16 KiB page under CRC-64.
inline constexpr uint32_t REFS1_PAGE_DESCRIPTOR_BYTES = REFS1_CHECKSUM_HEADER + 8;

// One method's operations. Entries are counted from the call's first entry;
// the caller makes sure the descriptor has room for every chunk it names.
struct CmsChecksumMethod1 {
    // Data bytes that n checksum bytes describe.
    uint64_t (*Capacity)(uint32_t n);
    // Writes the 8-byte header for whole chunks of length bytes.
    void (*Describe)(uint32_t length, uint8_t* descriptor);
    // Stores one checksum per chunk; a null data pointer stores all ones.
    void (*Compute)(const uint8_t* data, uint32_t length, uint32_t firstEntry, uint8_t* descriptor);
    void (*Copy)(uint32_t sourceEntry, const uint8_t* source, uint32_t length, uint32_t targetEntry, uint8_t* target);
    // 0, or REFS1_CHECKSUM_MISMATCH. With firstBad the first contiguous run of
    // bad chunks is reported (its first entry and its length in bytes);
    // without it the first bad chunk answers at once.
    api::status_t (*Verify)(const uint8_t* data, uint32_t length, uint32_t firstEntry, const uint8_t* descriptor,
                            uint32_t* firstBad, uint32_t* badLength);
    api::status_t (*Reject)();
};

inline constexpr api::status_t REFS1_CHECKSUM_MISMATCH = api::status_t(0xC0000470);

// The method record of a method number; null above 2.
const CmsChecksumMethod1* RefsChecksumMethod1(uint32_t method);

// Checks a descriptor taken from disk before any method reads it: the header
// fits `room` bytes, the first checksum is at 8, the checksum bytes fit the
// room behind the header and describe at least `covered` data bytes; the
// method is 0 to 2. Anything else answers the method's Reject status.
api::status_t RefsCheckChecksumInfo1(const uint8_t* descriptor, uint32_t room, uint64_t covered);

// Bytes of the descriptor with its checksums.
inline uint32_t RefsChecksumInfoBytes1(const uint8_t* descriptor) {
    return REFS1_CHECKSUM_HEADER + (uint32_t(descriptor[4]) | uint32_t(descriptor[5]) << 8 |
                                    uint32_t(descriptor[6]) << 16 | uint32_t(descriptor[7]) << 24);
}

} // namespace VORN

// Shared pieces of the VHDX structure managers: GUIDs in their stored
// (mixed-endian) form, the fixed layout and CRC-32C.
#pragma once
#include <bit>
#include <cstdint>
#include <cstring>

namespace diraduru::VHDX {

// Every stored integer is little-endian; structures are used as read.
static_assert(std::endian::native == std::endian::little, "VHDX structures are read in place");

// A GUID as stored: the first three groups little-endian, the last eight
// bytes as written.
struct GuidBytes {
    uint8_t b[16];
};
constexpr GuidBytes MakeGuid(uint32_t d1, uint16_t d2, uint16_t d3, uint16_t d4, uint64_t d5) {
    GuidBytes g{};
    for (int i = 0; i < 4; ++i) g.b[i] = static_cast<uint8_t>(d1 >> (8 * i));
    for (int i = 0; i < 2; ++i) g.b[4 + i] = static_cast<uint8_t>(d2 >> (8 * i));
    for (int i = 0; i < 2; ++i) g.b[6 + i] = static_cast<uint8_t>(d3 >> (8 * i));
    g.b[8] = static_cast<uint8_t>(d4 >> 8);
    g.b[9] = static_cast<uint8_t>(d4);
    for (int i = 0; i < 6; ++i) g.b[10 + i] = static_cast<uint8_t>(d5 >> (8 * (5 - i)));
    return g;
}
inline bool GuidEqual(const uint8_t* a, const uint8_t* b) { return std::memcmp(a, b, 16) == 0; }

// Regions.
inline constexpr GuidBytes GUID_BAT_REGION = MakeGuid(0x2DC27766, 0xF623, 0x4200, 0x9D64, 0x115E9BFD4A08);
inline constexpr GuidBytes GUID_METADATA_REGION = MakeGuid(0x8B7CA206, 0x4790, 0x4B9A, 0xB8FE, 0x575F050F886E);
// Metadata items.
inline constexpr GuidBytes GUID_FILE_PARAMETERS = MakeGuid(0xCAA16737, 0xFA36, 0x4D43, 0xB3B6, 0x33F0AA44E76B);
inline constexpr GuidBytes GUID_VIRTUAL_DISK_SIZE = MakeGuid(0x2FA54224, 0xCD1B, 0x4876, 0xB211, 0x5DBED83BF4B8);
inline constexpr GuidBytes GUID_PAGE83_DATA = MakeGuid(0xBECA12AB, 0xB2E6, 0x4523, 0x93EF, 0xC309E000C746);
inline constexpr GuidBytes GUID_LOGICAL_SECTOR_SIZE = MakeGuid(0x8141BF1D, 0xA96F, 0x4709, 0xBA47, 0xF233A8FAAB5F);
inline constexpr GuidBytes GUID_PHYSICAL_SECTOR_SIZE = MakeGuid(0xCDA348C7, 0x445D, 0x4471, 0x9CC9, 0xE9885251C556);
inline constexpr GuidBytes GUID_PARENT_LOCATOR = MakeGuid(0xA8D35F2D, 0xB30B, 0x454D, 0xABF7, 0xD3D84834AB0C);
// The parent locator type of VHDX children.
inline constexpr GuidBytes GUID_LOCATOR_TYPE_VHDX = MakeGuid(0xB04AEFB7, 0xD19E, 0x4A81, 0xB789, 0x25B8E9445913);

inline constexpr uint64_t MIB = 1ull << 20;
inline constexpr uint64_t KIB64 = 64ull << 10;
inline constexpr uint32_t IDENTIFIER_SIZE = 520;
inline constexpr uint64_t SIGNATURE_FILE = 0x656C696678646876ull; // "vhdxfile"
inline constexpr uint32_t SIGNATURE_HEAD = 0x64616568;             // "head"
inline constexpr uint32_t SIGNATURE_REGI = 0x69676572;             // "regi"
inline constexpr uint64_t SIGNATURE_METADATA = 0x617461646174656Dull; // "metadata"
inline constexpr uint32_t HEADER_SIZE = 4096;
inline constexpr uint64_t HEADER_OFFSETS[2] = {0x10000, 0x20000};
inline constexpr uint64_t REGION_TABLE_OFFSETS[2] = {0x30000, 0x40000};
inline constexpr uint32_t REGION_TABLE_SIZE = 64 << 10;
inline constexpr uint32_t TABLE_ENTRY_LIMIT = 2048; // counts must stay below

// Header fields.
namespace vhdxh {
inline constexpr uint32_t SIGNATURE = 0, CHECKSUM = 4, SEQUENCE = 8, FILE_WRITE_GUID = 16, DATA_WRITE_GUID = 32,
                          LOG_GUID = 48, LOG_VERSION = 64, VERSION = 66, LOG_LENGTH = 68, LOG_OFFSET = 72,
                          RESERVED = 80;
}

// CRC-32C of length bytes, the bytes inside [windowStart, windowStart +
// windowLength) counted as zeros; running 0 starts a new checksum.
uint32_t Crc32cCompute(const void* data, uint64_t length, const void* windowStart, uint64_t windowLength,
                       uint32_t running);

} // namespace diraduru::VHDX

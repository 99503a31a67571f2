// Table-driven reflected CRC-32 with a selectable polynomial, and the
// standard CRC-32 through zlib.
#pragma once
#include <cstdint>

namespace diraduru {

inline constexpr uint32_t CRC32_POLY = 0xEDB88320;  // IEEE 802.3, reflected
inline constexpr uint32_t CRC32C_POLY = 0x82F63B78; // Castagnoli, reflected

void Crc32BuildTable(uint32_t polynomial, uint32_t* table);
uint32_t Crc32Update(const uint32_t* table, const void* data, uint64_t length, uint32_t crc);
// As Crc32Update, with the bytes inside [windowStart, windowStart + windowLength)
// taken as zeros (a structure's own checksum field).
uint32_t Crc32UpdateSkipping(const uint32_t* table, const void* data, uint64_t length, const void* windowStart,
                             uint64_t windowLength, uint32_t crc);
// The standard CRC-32; equals zlib's crc32 for the same starting value.
uint32_t Crc32Compute(const void* data, uint64_t length, uint32_t crc);

} // namespace diraduru

// DOS date and time fields of FAT and exFAT against the library's time unit
// (100 ns since 1601-01-01 UTC).
//   bits 0-4 two-second count, 5-10 minute, 11-15 hour,
//   16-20 day, 21-24 month, 25-31 years since 1980
// Beside it a 10-ms count (0-199) and, for exFAT, a UTC offset byte (bit 7 set:
// bits 0-6 a signed offset in 15-minute units, local minus UTC).
#pragma once
#include <cstdint>

namespace VORN {

// 1980-01-01 00:00:00 in 100-ns units since 1601.
inline constexpr uint64_t kDosEpoch = 0x1A8E79FE1D58000ull;

// bias: minutes to add to local time to get UTC, used when the offset byte has no offset.
uint64_t DosTimeToNtTime(uint32_t dateTime, uint8_t tenMs, uint8_t utcOffset, int32_t bias);
// 0 for a time before 1980. Without a 10-ms out the time rounds up to an even second.
uint32_t NtTimeToDosTime(const uint64_t& time, int32_t bias, uint8_t* tenMs);
// Two-second count, minute, hour, month and 10-ms count in range (day and year are not checked).
bool IsValidDosTime(uint32_t dateTime, uint8_t tenMs);

} // namespace VORN

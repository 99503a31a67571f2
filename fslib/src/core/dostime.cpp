/*
 * Converts between packed DOS date and time and 64-bit time in 100 ns units, and checks the ranges
 * of packed fields. Both directions count years from 1980 in four-year cycles that begin with a
 * leap year, and share the month table. Since the packed form holds only even seconds, the odd
 * second and the hundredths travel in a separate byte of 0 to 199.
 */
#include "fslib/dostime.h"

namespace VORN {

namespace {

// Days before month m (1 to 12) of a common year; months 0 and 13-15 count 0.
const uint16_t kDaysBefore[16] = {0, 0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334, 0, 0, 0};

constexpr uint32_t kFourYears = 126230400; // seconds of 1461 days
constexpr uint32_t kLeapYear = 31622400;
constexpr uint32_t kCommonYear = 31536000;

// Seconds from the start of the year to the start of month m (0 to 11).
uint32_t SecondsBeforeMonth(uint32_t m, bool leap) {
    uint32_t days = kDaysBefore[m + 1];
    if (leap && m >= 2) ++days;
    return days * 86400;
}

} // namespace

// With bit 7 of utcOffset set, the low seven bits are a signed count of quarter hours and bias is
// ignored: 0x84 takes off one hour, 0xFC (-4 quarters) adds one. Otherwise bias is added in
// minutes.
uint64_t DosTimeToNtTime(uint32_t dateTime, uint8_t tenMs, uint8_t utcOffset, int32_t bias) {
    const uint32_t y = dateTime >> 25;
    const uint32_t m = (dateTime >> 21) & 15;
    const uint32_t d = (dateTime >> 16) & 31;
    const uint32_t hour = (dateTime >> 11) & 31;
    const uint32_t minute = (dateTime >> 5) & 63;
    const uint32_t twoSec = dateTime & 31;

    // (y + 3) / 4 counts the leap days of earlier years: 0 for y = 0, 1 for y = 1 to 4. Day 0 is
    // taken as day 1.
    uint32_t days = 365 * y + (y + 3) / 4 + (d ? d - 1 : 0) + kDaysBefore[m];
    if (y % 4 == 0 && m > 2) ++days;
    // Signed 64-bit so that an offset before the epoch stays before it.
    int64_t seconds = int64_t(days) * 86400 + hour * 3600 + minute * 60 + 2 * twoSec;
    if (utcOffset & 0x80) {
        if (utcOffset & 0x7F) {
            const int32_t quarters = (utcOffset & 0x40) ? int32_t(utcOffset & 0x7F) - 128 : int32_t(utcOffset & 0x7F);
            seconds -= int64_t(quarters) * 900;
        }
    } else {
        seconds += int64_t(bias) * 60;
    }
    uint32_t cs = tenMs;
    // 150 becomes one second and 50 hundredths; from 200 up the hundredths are dropped.
    if (cs >= 100) {
        ++seconds;
        cs -= 100;
        if (cs >= 100) cs = 0;
    }
    return kDosEpoch + static_cast<uint64_t>(seconds * 10000000 + int64_t(cs) * 100000);
}

uint32_t NtTimeToDosTime(const uint64_t& time, int32_t bias, uint8_t* tenMs) {
    if (time < kDosEpoch) return 0;
    const uint32_t s = static_cast<uint32_t>(time / 10000000 + 0x3720C900) - static_cast<uint32_t>(bias * 60);
    uint32_t y = 4 * (s / kFourYears);
    uint32_t r = s % kFourYears;
    if (r >= kLeapYear) {
        ++y;
        r -= kLeapYear;
        // Two steps are enough: what is left of a cycle after its leap year and two common years
        // is under one year.
        for (int i = 0; i < 2 && r >= kCommonYear; ++i) {
            ++y;
            r -= kCommonYear;
        }
    }
    const bool leap = y % 4 == 0;
    uint32_t month = 0;
    while (month < 11 && SecondsBeforeMonth(month + 1, leap) <= r) ++month;
    r -= SecondsBeforeMonth(month, leap);

    // At 13.25 s the packed field holds 6 and the byte 125; without the byte the time is rounded
    // up to 14 s.
    uint32_t cs = static_cast<uint32_t>((time / 100000) % 100);
    if (r & 1) cs += 100;
    if (tenMs) {
        *tenMs = static_cast<uint8_t>(cs);
    } else if (cs) {
        r += (r & 1) ? 1 : 2; // up to the next even second
    }
    const uint32_t day = r / 86400 + 1;
    const uint32_t hour = (r % 86400) / 3600;
    const uint32_t minute = (r % 3600) / 60;
    const uint32_t twoSec = (r % 60) / 2;
    return twoSec | (minute << 5) | (hour << 11) | (day << 16) | ((month + 1) << 21) | (y << 25);
}

bool IsValidDosTime(uint32_t dateTime, uint8_t tenMs) {
    return (dateTime & 31) <= 29 && ((dateTime >> 5) & 63) <= 59 && ((dateTime >> 11) & 31) <= 23 &&
           ((dateTime >> 21) & 15) <= 12 && tenMs < 200;
}

} // namespace VORN

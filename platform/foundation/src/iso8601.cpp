/*
 * Formats a time by shifting it by the offset and reading the result as UTC.
 */
#include "platform/ISO8601.h"
#include <cstdio>
#include <cstdlib>

namespace platform::foundation {

std::string formatISO8601(time_t when, long offsetSeconds) {
    time_t shifted = when + offsetSeconds;
    struct tm t {};
    gmtime_r(&shifted, &t);
    char buf[64];
    int n = snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d%02d%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                     t.tm_hour, t.tm_min, t.tm_sec);
    std::string out(buf, n);
    if (offsetSeconds == 0) return out + "Z";
    // Whole minutes, sign apart: -12600 seconds gives 210, printed as "-0330". Seconds beyond a
    // full minute are dropped.
    long a = labs(offsetSeconds) / 60;
    snprintf(buf, sizeof buf, "%c%02ld%02ld", offsetSeconds < 0 ? '-' : '+', a / 60, a % 60);
    return out + buf;
}

std::string formatISO8601Local(time_t when) {
    struct tm t {};
    localtime_r(&when, &t);
    return formatISO8601(when, t.tm_gmtoff);
}

} // namespace platform::foundation

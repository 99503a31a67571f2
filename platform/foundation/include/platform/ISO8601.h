// The ISO 8601 formatter with the options full date, full time and time
// zone (371): "YYYY-MM-DDTHHMMSS" and then "Z" for a zero offset or a sign
// and four digits (hours and minutes) for any other.
#pragma once
#include <ctime>
#include <string>

namespace platform::foundation {

// The time in the offset (seconds east of UTC).
std::string formatISO8601(time_t when, long offsetSeconds);
// The time in the process's current time zone.
std::string formatISO8601Local(time_t when);

} // namespace platform::foundation

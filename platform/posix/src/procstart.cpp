/*
 * Computes when a process started by adding its start ticks, counted from boot, to the boot time
 * in /proc/stat.
 */
#include "platform/procstart.h"
#include <unistd.h>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace platform::posix {

namespace {

int64_t bootTime() {
    std::ifstream in("/proc/stat");
    std::string key;
    int64_t value = 0;
    while (in >> key) {
        if (key == "btime") {
            in >> value;
            return value;
        }
        in.ignore(1 << 20, '\n');
    }
    return 0;
}

} // namespace

ProcessStartTime processStartTime(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (pid <= 0 || !std::getline(in, line)) return {};
    // The command name in parentheses may itself hold spaces and ")", so the last one counts: in
    // "7 (a) b) S 1" the rest starts at "S".
    size_t close = line.rfind(')');
    if (close == std::string::npos || close + 2 > line.size()) return {};
    std::istringstream rest(line.substr(close + 2));
    std::string field;
    // The rest begins with field 3, so the loop ends with field 22 in the string.
    for (int i = 3; i <= 22; ++i)
        if (!(rest >> field)) return {};
    uint64_t ticks = strtoull(field.c_str(), nullptr, 10);
    long hz = sysconf(_SC_CLK_TCK);
    if (hz <= 0) hz = 100;
    // With 100 ticks a second, 12345 ticks add 123 seconds and leave 450000 microseconds.
    ProcessStartTime t;
    t.seconds = bootTime() + int64_t(ticks / uint64_t(hz));
    t.microseconds = int32_t((ticks % uint64_t(hz)) * 1000000 / uint64_t(hz));
    return t;
}

} // namespace platform::posix

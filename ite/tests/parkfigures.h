// What an in-place conversion logs about parking: the bytes the free-space
// check counted, and the bytes the swap device parked in the end. A copy
// that parks more than was counted could run out of room after the point
// of no return.
#pragma once
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace itetest {

struct ParkFigures {
    bool counted = false, parked = false;
    uint64_t needBytes = 0, parkedBytes = 0;
};

// sectorSize: the converted device's (the swap device counts its sectors).
inline ParkFigures ReadParkFigures(const std::vector<std::string>& lines, uint32_t sectorSize = 512) {
    ParkFigures f;
    for (const std::string& l : lines) {
        unsigned long long n = 0;
        size_t at = l.find("CheckSwapSpace need=0x");
        if (at != std::string::npos && std::sscanf(l.c_str() + at, "CheckSwapSpace need=0x%llx", &n) == 1) {
            f.counted = true;
            f.needBytes = n;
        }
        at = l.find("~CSwapRWBlock used=0x");
        if (at != std::string::npos && std::sscanf(l.c_str() + at, "~CSwapRWBlock used=0x%llx", &n) == 1) {
            f.parked = true;
            f.parkedBytes = n * sectorSize;
        }
    }
    return f;
}

} // namespace itetest

#include "platform/ByteCountFormatter.h"
#include <cstdio>

namespace platform::foundation {

namespace {

// value / 10^scale rounded to `decimals` places, as text without trailing
// zeros; whole integer arithmetic, so no binary-fraction surprises.
std::string scaled(uint64_t value, int scale, int decimals) {
    uint64_t divisor = 1;
    for (int k = 0; k < scale - decimals; ++k) divisor *= 10;
    uint64_t q = (value + divisor / 2) / divisor; // in units of 10^-decimals
    uint64_t pow = 1;
    for (int k = 0; k < decimals; ++k) pow *= 10;
    std::string text = std::to_string(q / pow);
    uint64_t frac = q % pow;
    if (frac) {
        char buf[8];
        snprintf(buf, sizeof buf, "%0*llu", decimals, static_cast<unsigned long long>(frac));
        std::string f = buf;
        while (!f.empty() && f.back() == '0') f.pop_back();
        text += "." + f;
    }
    return text;
}

// The rounded value in units of 10^scale, to compare with 1000.
uint64_t roundedUnits(uint64_t value, int scale, int decimals) {
    uint64_t divisor = 1;
    for (int k = 0; k < scale - decimals; ++k) divisor *= 10;
    uint64_t pow = 1;
    for (int k = 0; k < decimals; ++k) pow *= 10;
    return ((value + divisor / 2) / divisor) / pow;
}

} // namespace

std::string formatFileByteCount(int64_t bytes) {
    if (bytes == 0) return "Zero KB";
    std::string sign = bytes < 0 ? "-" : "";
    uint64_t v = bytes < 0 ? uint64_t(0) - uint64_t(bytes) : uint64_t(bytes);
    if (v == 1) return sign + "1 byte";
    if (v < 1000) return sign + std::to_string(v) + " bytes";
    static const char* const kUnits[] = {"KB", "MB", "GB", "TB", "PB", "EB"};
    for (int u = 0; u < 6; ++u) {
        int scale = 3 * (u + 1);
        int decimals = u == 0 ? 0 : u == 1 ? 1 : 2;
        if (u == 5 || roundedUnits(v, scale, decimals) < 1000)
            return sign + scaled(v, scale, decimals) + " " + kUnits[u];
    }
    return {};
}

} // namespace platform::foundation

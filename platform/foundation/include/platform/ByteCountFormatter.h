// The byte-count formatter in the file count style: decimal units (1 KB =
// 1000 bytes). Our fixed rules: 0 is "Zero KB"; below 1000 "1 byte" and
// "N bytes"; then the largest unit whose value stays below 1000 after
// rounding, with no decimals for KB, one for MB and two from GB on,
// rounded half away from zero, trailing zeros dropped ("1.5 GB", "2 GB");
// negative counts carry a leading "-".
#pragma once
#include <cstdint>
#include <string>

namespace platform::foundation {

std::string formatFileByteCount(int64_t bytes);

} // namespace platform::foundation

// What the ReFS redo log fuzz targets and their seed maker share: the image
// the record target reads (two control copies, then the area), and the
// log-data target's input (records of log data behind u32 lengths).
#pragma once
#include <cstdint>

namespace refslogfuzz {

constexpr uint32_t kPage = 4096;
constexpr uint32_t kSignature = 0x5A17C0DE;
constexpr uint32_t kMaxAreaPages = 24;
constexpr uint32_t kMaxRecords = 8;

} // namespace refslogfuzz

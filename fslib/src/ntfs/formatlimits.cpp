// What the format and shrink front ends ask of NTFS before a device is
// touched: the cluster sizes a volume of a given size allows, and the
// smallest volume that still holds a given amount of data.
#include <algorithm>
#include <bit>
#include "fslib/ntfsformat.h"
#include "fslib/ntfsmaint.h"

namespace VORN {

namespace {

// log2 of a power of two from 1 to max; 9 (512 bytes) for anything else.
uint32_t ShiftOr512(uint64_t size, uint64_t max) {
    if (size == 0 || size > max || !std::has_single_bit(size)) return 9;
    return static_cast<uint32_t>(std::countr_zero(size));
}

constexpr uint64_t kSmallest = 0x1400000;   // the size test adds 0xFFFFF first
constexpr uint32_t kMaxCluster = 0x10000;
constexpr uint64_t kLogReserve = 0xA00000;
constexpr uint64_t kLogStep = 0x800000;
constexpr uint64_t kLogMax = 0x20000000;

} // namespace

bool GetNtfsFormatLimits(const uint64_t* sectors, uint16_t sectorSize, api::IMessage* sink, FsFormatLimits* limits) {
    if (!sectors) return false;
    const uint32_t sectorShift = ShiftOr512(sectorSize, 0x8000);
    const uint64_t v = (*sectors << sectorShift) + 0xFFFFF;
    if (v < kSmallest) {
        if (sink) sink->Print(api::MSG_PRINT_RESULT, "Volume too small to be formatted as NTFS.");
        return false;
    }
    if (static_cast<uint16_t>(sectorSize - 0x200) > 0x7E00) {
        if (sink) sink->Print(api::MSG_PRINT_RESULT, "Unsupported sector size %u.", static_cast<uint32_t>(sectorSize));
        return false;
    }
    if (!limits) return true;

    uint32_t byDefault = 0x10000;
    if (v < (uint64_t{1} << 44)) byDefault = 0x1000;
    else if (v < (uint64_t{1} << 45)) byDefault = 0x2000;
    else if (v < (uint64_t{1} << 46)) byDefault = 0x4000;
    else if (v < (uint64_t{1} << 47)) byDefault = 0x8000;
    if (byDefault < sectorSize) byDefault = sectorSize;

    // The smallest cluster that keeps the count below 2^32.
    const uint32_t bits = std::max<uint32_t>(32, static_cast<uint32_t>(std::bit_width(*sectors)));
    const uint32_t exponent = sectorShift + bits - 32;
    if (exponent > 16) return false;
    const uint32_t smallest = uint32_t{1} << exponent;
    limits->minClusterSize = smallest;
    limits->maxClusterSize = kMaxCluster;
    limits->defaultClusterSize = byDefault < smallest ? smallest : byDefault;
    return true;
}

api::status_t GetNtfsMinVolumeSize(uint32_t sectorSize, uint32_t clusterSize, uint32_t usedClusters, uint64_t files,
                                   uint64_t directories, uint64_t* sectors) {
    if (!sectors) return api::ERR_INVALIDARG;
    const uint32_t sectorShift = ShiftOr512(sectorSize, 0x8000);
    const uint32_t clusterShift = ShiftOr512(clusterSize, 0x2000000);
    const uint64_t records = files + directories;
    // Each record: 256 bytes of index and directory room plus the record itself.
    const uint64_t recordBytes = std::max<uint64_t>(uint64_t{1} << sectorShift, 1024);
    const uint64_t used = (uint64_t{usedClusters} << clusterShift) + records * 256 + records * recordBytes;
    uint64_t log = ((used + kLogReserve) / 16384) / kLogStep * kLogStep + kLogStep;
    if (log > kLogMax) log = kLogMax;
    *sectors = (log + used + kLogReserve) >> sectorShift;
    return api::OK;
}

} // namespace VORN

// Extended-attribute lists, reparse data and Interix data of hostile files:
// every walk stays inside the value and ends.
#include <cstddef>
#include <cstdint>
#include "fslib/ntfsspecial.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace VORN;
    const auto length = static_cast<uint32_t>(size > NTFS_EA_LIMIT ? NTFS_EA_LIMIT : size);
    uint32_t packed = 0, needed = 0;
    (void)NtfsEaCount(data, length, &packed, &needed);
    NtfsEaEntry e{};
    (void)NtfsEaFind(data, length, "user.a", 6, &e);
    uint32_t tag = 0, offset = 0, bytes = 0;
    const char* label = nullptr;
    if (NtfsReparseTarget(data, length, &tag, &label, &offset, &bytes) == api::OK) {
        volatile uint8_t sink = 0;
        for (uint32_t i = 0; i < bytes; ++i) sink = sink + data[offset + i];
    }
    (void)NtfsWofAlgorithm(data, length);
    (void)NtfsIsInterixLink(data, length);
    if (NtfsInterixDeviceKind(data, length)) (void)NtfsInterixDeviceNumber(data);
    return 0;
}

// Update-sequence protection of multi-sector structures: the last word of
// every 512-byte sector is saved in the array and replaced by the sequence
// number, so a torn write shows as a sector that does not carry it.
#include <cstring>
#include "fslib/ntfs.h"
#include "fslib/ntfslog.h"

namespace VORN {

namespace {

// The array offset and sector count of a usable header; false otherwise.
bool FixupHeader(const uint8_t* b, uint32_t size, bool useSize, uint32_t* at, uint32_t* count) {
    if (size < 8) return false;
    *at = NtfsGet16(b + 4);
    *count = useSize ? size / 512 + 1 : NtfsGet16(b + 6);
    if ((*at & 1) || *count == 0) return false;
    return uint64_t{*at} + 2ull * *count <= size && uint64_t{*count - 1} * 512 <= size;
}

} // namespace

bool PreWriteFixup(uint8_t* b, uint32_t size) {
    uint32_t at = 0, count = 0;
    if (!FixupHeader(b, size, false, &at, &count)) return false;
    const uint16_t old = NtfsGet16(b + at);
    const uint16_t usn = old <= 0x7FFE ? static_cast<uint16_t>(old + 1) : uint16_t{1};
    NtfsPut16(b + at, usn);
    for (uint32_t i = 0; i + 1 < count; ++i) {
        uint8_t* tail = b + 0x1FE + 512 * i;
        std::memcpy(b + at + 2 * (i + 1), tail, 2);
        std::memcpy(tail, b + at, 2);
    }
    return true;
}

uint32_t PostReadFixup(uint8_t* b, uint32_t size, bool useSize) {
    uint32_t at = 0, count = 0;
    if (!FixupHeader(b, size, useSize, &at, &count)) return 0;
    uint32_t result = 1;
    for (uint32_t i = 0; i + 1 < count; ++i) {
        uint8_t* tail = b + 0x1FE + 512 * i;
        if (std::memcmp(tail, b + at, 2) != 0) result = 2;
        std::memcpy(tail, b + at + 2 * (i + 1), 2);
    }
    return result;
}

} // namespace VORN

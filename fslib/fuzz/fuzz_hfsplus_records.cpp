// HFS+ keys, records and names from untrusted bytes: every converter in both
// directions with the record's own length, name conversion and comparison
// (each faster form of a comparison must answer as the plain one, also where
// two keys or names share a prefix).
#include <cstdint>
#include <cstring>
#include "fslib/hfsformat.h"
#include "fslib/hfstree.h"
#include "fslib/hfsunicode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 4096) size = 4096;
    // Where a copy differs from its original, and how (a zero mask keeps it
    // equal): from the input's last bytes.
    const uint32_t pick = size >= 4 ? uint32_t(data[size - 4]) | uint32_t(data[size - 3]) << 8 : 0;
    const uint16_t mask = size >= 2 ? uint16_t(data[size - 2] | data[size - 1] << 8) : 0;
    // Keys: the input's first half is a search key on disk, its second half a
    // node key; a copy of the search key with one unit changed shares a real
    // prefix with it, so the comparisons also start past equal names.
    const size_t half = size / 2;
    const uint32_t keyBytes = uint32_t(half < 600 ? half : 600);
    alignas(8) uint8_t src[600] = {}, a[600], b[600], alike[600];
    std::memcpy(src, data, keyBytes);
    VORN::SwapCatalogKeyFromDisk(a, src);
    VORN::SwapCatalogKeyToDisk(b, a);
    VORN::SwapAttributeKeyFromDisk(a, src);
    VORN::SwapAttributeKeyToDisk(b, a);
    VORN::SwapExtentKey(a, src);
    std::memcpy(alike, src, sizeof(alike));
    if (keyBytes >= 2) {
        const uint32_t at = 2 * (pick % (keyBytes / 2));
        alike[at] ^= uint8_t(mask >> 8);
        alike[at + 1] ^= uint8_t(mask);
    }
    const uint8_t* nodeKey = data + half;
    const uint32_t nodeBytes = uint32_t(size - half);
    for (auto cmp : {VORN::CompareCatalogKeys, VORN::CompareCatalogKeysBinary, VORN::CompareAttributeKeys,
                     VORN::CompareExtentKeys}) {
        alignas(8) uint8_t host[600] = {};
        VORN::SwapCatalogKeyFromDisk(host, src);
        // The first field compared: a catalog key's parent, the others' file.
        const bool catalog = cmp == VORN::CompareCatalogKeys || cmp == VORN::CompareCatalogKeysBinary;
        const uint32_t first = uint32_t(src[catalog ? 2 : 4]) << 24 | uint32_t(src[catalog ? 3 : 5]) << 16 |
                               uint32_t(src[catalog ? 4 : 6]) << 8 | src[catalog ? 5 : 7];
        // A prepared key answers as its compare function does.
        VORN::HfsSearchKey prepared;
        VORN::PrepareSearchKey(cmp, host, first, &prepared);
        if (VORN::CompareSearchKey(prepared, nodeKey, nodeBytes) != cmp(host, first, nodeKey, nodeBytes))
            __builtin_trap();
        if (VORN::CompareSearchKey(prepared, alike, keyBytes) != cmp(host, first, alike, keyBytes)) __builtin_trap();
    }
    // Records: exactly the bytes given.
    const uint32_t len = uint32_t(size);
    uint8_t* rec = new uint8_t[size + 1];
    uint8_t* out = new uint8_t[size + 1];
    std::memcpy(rec, data, size);
    VORN::SwapCatalogRecordFromDisk(out, rec, len);
    VORN::SwapCatalogRecordToDisk(rec, out, len);
    VORN::SwapAttributeRecordFromDisk(out, rec, len);
    VORN::SwapAttributeRecordToDisk(rec, out, len);
    VORN::SwapExtentRecordConv(out, rec, len);
    if (size >= 512) {
        VORN::HfsVolumeHeader vh;
        VORN::SwapVolumeHeader(&vh, data);
    }
    delete[] rec;
    delete[] out;
    // Names: units in, both conversions with a short capacity too.
    const uint32_t units = uint32_t(size / 2);
    uint16_t* name = new uint16_t[units + 1];
    std::memcpy(name, data, units * 2);
    uint16_t conv[600];
    uint32_t n = 0;
    (void)VORN::HfsNameToDisk(name, units, conv, &n, units % 600);
    (void)VORN::HfsNameFromDisk(name, units, conv, &n, units % 600);
    const int caseless = VORN::CompareUnicodeCaseless(name, units / 2, name + units / 2, units - units / 2);
    // The same names with the first in disk order too.
    uint16_t* disk = new uint16_t[units / 2 + 1];
    for (uint32_t i = 0; i < units / 2; i++) disk[i] = __builtin_bswap16(name[i]);
    if (VORN::CompareUnicodeCaselessDisk(disk, units / 2, name + units / 2, units - units / 2) != caseless)
        __builtin_trap();
    // Against a copy of itself with one unit changed: equal up to that unit.
    const uint32_t h = units / 2;
    uint16_t* nearDisk = new uint16_t[h + 1];
    std::memcpy(nearDisk, disk, h * 2);
    if (h) nearDisk[pick % h] ^= mask;
    if (VORN::CompareUnicodeCaselessDisk(disk, h, nearDisk, h) != VORN::CompareUnicodeCaseless(name, h, nearDisk, h))
        __builtin_trap();
    delete[] nearDisk;
    delete[] disk;
    (void)VORN::CompareUnicodeBinary(name, units / 2, name + units / 2, units - units / 2);
    uint32_t state = size ? data[0] % 16 : 0;
    (void)VORN::GuessTextEncoding(name, units, size > 1 ? data[1] : 0, &state, 1);
    delete[] name;
    return 0;
}

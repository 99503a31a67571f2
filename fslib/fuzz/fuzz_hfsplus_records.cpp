// HFS+ keys, records and names from untrusted bytes: every converter in both
// directions with the record's own length, name conversion and comparison
// (each faster form of a comparison must answer as the plain one).
#include <cstdint>
#include <cstring>
#include "fslib/hfsformat.h"
#include "fslib/hfstree.h"
#include "fslib/hfsunicode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 4096) size = 4096;
    // Keys: a source buffer as large as the largest key, as the tree gives.
    alignas(8) uint8_t src[600] = {}, a[600], b[600];
    std::memcpy(src, data, size < sizeof(src) ? size : sizeof(src));
    VORN::SwapCatalogKeyFromDisk(a, src);
    VORN::SwapCatalogKeyToDisk(b, a);
    VORN::SwapAttributeKeyFromDisk(a, src);
    VORN::SwapAttributeKeyToDisk(b, a);
    VORN::SwapExtentKey(a, src);
    for (auto cmp : {VORN::CompareCatalogKeys, VORN::CompareCatalogKeysBinary, VORN::CompareAttributeKeys,
                     VORN::CompareExtentKeys}) {
        alignas(8) uint8_t host[600] = {};
        VORN::SwapCatalogKeyFromDisk(host, src);
        const int want = cmp(host, 2, data, uint32_t(size));
        // A prepared key answers as its compare function does.
        VORN::HfsSearchKey prepared;
        VORN::PrepareSearchKey(cmp, host, 2, &prepared);
        if (VORN::CompareSearchKey(prepared, data, uint32_t(size)) != want) __builtin_trap();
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
    delete[] disk;
    (void)VORN::CompareUnicodeBinary(name, units / 2, name + units / 2, units - units / 2);
    uint32_t state = size ? data[0] % 16 : 0;
    (void)VORN::GuessTextEncoding(name, units, size > 1 ? data[1] : 0, &state, 1);
    delete[] name;
    return 0;
}

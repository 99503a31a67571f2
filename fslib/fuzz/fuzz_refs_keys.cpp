// ReFS key comparison: random key pairs of every fixed-width type, compared
// both ways; the order must be antisymmetric and reflexive where it is a
// total order (not for the range types, whose search key is a single value).
#include <cstdlib>
#include <vector>
#include "fslib/refskeys.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const uint32_t la = data[0] % 40, lb = data[1] % 40;
    data += 2;
    size -= 2;
    // Exactly the key bytes, so that any read past a key is reported.
    std::vector<uint8_t> a(data, data + (la < size ? la : size));
    data += a.size();
    size -= a.size();
    std::vector<uint8_t> b(data, data + (lb < size ? lb : size));
    for (uint32_t type : {1u, 2u, 3u, 4u, 6u, 8u, 10u, 11u, 0x1001u}) {
        (void)VORN::RefsCheckKeyLength(type, static_cast<uint32_t>(a.size()));
        const int ab = VORN::RefsCompareFixedKeys(type, a.data(), a.size(), b.data(), b.size());
        const int ba = VORN::RefsCompareFixedKeys(type, b.data(), b.size(), a.data(), a.size());
        if (ab < -1 || ab > 1) std::abort();
        if (type == VORN::REFS_KEY_RANGE || type == VORN::REFS_KEY_EXTENT) continue;
        if (ab != -ba) std::abort();
        if (VORN::RefsCompareFixedKeys(type, a.data(), a.size(), a.data(), a.size()) != 0) std::abort();
    }
    return 0;
}

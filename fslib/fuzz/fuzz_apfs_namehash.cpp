// The APFS name hash on arbitrary bytes: bad UTF-8 answers a status.
#include <cstddef>
#include <cstdint>
#include "fslib/apfsnamehash.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    bool ok = false;
    (void)VORN::apfs::ApfsNameHash22(data, size, false, &ok);
    (void)VORN::apfs::ApfsNameHash22(data, size, true, &ok);
    return 0;
}

// The disk utility's listing as the recovery job reads it: a name or a
// refusal, never a crash.
#include <cstddef>
#include <cstdint>
#include <system_error>
#include "helper/Recovery.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    try {
        (void)helper::recoveryPartitionFromListing(data, size);
    } catch (const std::system_error&) {
    }
    return 0;
}

// The helper executable that job blessing reads comes from the application
// bundle, which anybody may have altered.
#include <cstddef>
#include <cstdint>
#include <string>
#include "platform/ServiceManagement.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string out;
    platform::servicemanagement::elfSection(data, size, ".brindlecast.info_plist", out);
    platform::servicemanagement::elfSection(data, size, ".shstrtab", out);
    return 0;
}

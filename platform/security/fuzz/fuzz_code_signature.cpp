// Signature trailers, manifests and requirement texts come from files a
// client controls.
#include <cstddef>
#include <cstdint>
#include <string>
#include "platform/Security.h"
#include "platform/codesign.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace platform::security;
    Manifest m;
    decodeManifest(data, size, m);
    size_t body, mo, ms;
    if (splitTrailer(data, size, body, mo, ms)) decodeManifest(data + mo, ms, m);
    Requirement r;
    parseRequirement(std::string(reinterpret_cast<const char*>(data), size), r);
    return 0;
}

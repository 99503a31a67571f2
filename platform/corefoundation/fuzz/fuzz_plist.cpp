// Property lists come from files and peers: any bytes give a value or null.
#include <cstddef>
#include <cstdint>
#include "platform/CoreFoundation.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    CFDataRef d = CFDataCreateWithBytesNoCopy(nullptr, data, CFIndex(size), kCFAllocatorNull);
    CFPropertyListRef p = CFPropertyListCreateWithData(nullptr, d, 0, nullptr, nullptr);
    if (p) {
        // What was read must write back.
        CFDataRef out = CFPropertyListCreateData(nullptr, p, kCFPropertyListXMLFormat_v1_0, 0, nullptr);
        CFRelease(out);
        CFRelease(p);
    }
    CFRelease(d);
    return 0;
}

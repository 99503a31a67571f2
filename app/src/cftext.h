// A CoreFoundation value as UTF-8 text: nothing unless it is a string.
#pragma once
#include <optional>
#include <string>
#include "platform/CoreFoundation.h"

namespace app {

inline std::optional<std::string> cfText(CFTypeRef v) {
    if (!v || CFGetTypeID(v) != CFStringGetTypeID()) return std::nullopt;
    auto s = static_cast<CFStringRef>(v);
    CFIndex max = CFStringGetMaximumSizeForEncoding(CFStringGetLength(s), kCFStringEncodingUTF8) + 1;
    std::string buf(size_t(max), '\0');
    if (!CFStringGetCString(s, buf.data(), max, kCFStringEncodingUTF8)) return std::nullopt;
    return std::string(buf.c_str());
}

} // namespace app

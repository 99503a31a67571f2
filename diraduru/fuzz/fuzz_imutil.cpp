// The text helpers of the image library on arbitrary bytes: UTF-8 and UTF-16
// decoding, paths, numbers and GUIDs stay inside their limits.
#include <cstdint>
#include <cstring>
#include <string>
#include "diraduru/imutil.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size); // terminated copy
    // 0 to 63, and not tied to the text's length: the single byte 0x3F gives 63, so the helpers
    // must stop at the terminator.
    const uint32_t limit = size ? data[0] % 64 : 0;
    uint16_t units[256];
    char bytes[512];
    (void)diraduru::ImUtf8ToUtf16(text.c_str(), limit, units, 256, true);
    (void)diraduru::ImUtf8ToUtf16(text.c_str(), 0, nullptr, 0, false);
    std::string wide(text);
    // Adds a zero 16-bit unit behind an even-sized input. With 5 bytes, size / 2 counts 2 units
    // and the odd byte is not among them.
    wide.append(2, '\0');
    const auto* w = reinterpret_cast<const uint16_t*>(wide.data());
    (void)diraduru::ImUtf16ToUtf8(w, static_cast<uint32_t>(size / 2), bytes, sizeof(bytes), true);
    (void)diraduru::ImUtf16ToUtf8(w, static_cast<uint32_t>(size / 2), nullptr, 0, false);
    // Five bytes split into a path of 2 and one of 3. Passed as C strings, either ends early at a
    // zero byte in it.
    const size_t half = size / 2;
    const std::string a = text.substr(0, half), b = text.substr(half);
    (void)diraduru::ImResolvePath(a.c_str(), b.c_str(), bytes, sizeof(bytes), true, '/');
    (void)diraduru::ImResolvePath(a.c_str(), b.c_str(), nullptr, 0, false, '\\');
    (void)diraduru::ImMakeRelativePath(a.c_str(), b.c_str(), bytes, sizeof(bytes), true, '/');
    (void)diraduru::ImMakeRelativePath(a.c_str(), b.c_str(), nullptr, 0, false, '\\');
    uint64_t v = 0;
    (void)diraduru::ImParseNumber(text.c_str(), limit, &v, 10, 8);
    (void)diraduru::ImParseNumber(text.c_str(), 100, &v, 16, 4);
    uint8_t guid[16];
    (void)diraduru::ImStringToGuid(text.c_str(), guid);
    const char *name = nullptr, *ext = nullptr;
    diraduru::ImSplitPath(text.c_str(), &name, &ext);
    return 0;
}

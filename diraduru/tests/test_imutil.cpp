/*
 * Checks the image library's helper functions for numbers, strings, UTF-8 and UTF-16, paths,
 * GUIDs, disk geometry and hex output against small tables and literal values. Each test stands
 * alone and calls the functions directly, with no image or shared state. Most of the weight lies
 * on edge behaviour: null or cut-off input, buffers that are too small, and outputs preset to odd
 * values so that a write, or the lack of one, shows. Several helpers return a length and the tests
 * build strings from it instead of relying on a terminator.
 */
#include <gtest/gtest.h>
#include <cstring>
#include <string>
#include "diraduru/imutil.h"

using namespace diraduru;

TEST(ImUtil, ParseNumber) {
    struct Case {
        const char* text;
        uint32_t radix, width;
        uint64_t value;
        uint32_t used;
    };
    // The width is in bytes and caps the value: "256" exceeds one byte, as does octal "400", which
    // is also 256. "0255" is refused although 255 would fit. "FFx" stops at the x and uses two
    // characters. Width 3 and radix 7 are not accepted, and each refusal uses 0 characters.
    const Case cases[] = {
        {"255", 10, 1, 255, 3},          {"256", 10, 1, 0, 0},         {"0255", 10, 1, 0, 0},
        {"ff", 16, 1, 255, 2},           {"1ff", 16, 1, 0, 0},         {"FFx", 16, 1, 255, 2},
        {"4294967295", 10, 4, 0xFFFFFFFF, 10}, {"4294967296", 10, 4, 0, 0},
        {"18446744073709551615", 10, 8, ~0ull, 20}, {"377", 8, 1, 255, 3}, {"400", 8, 1, 0, 0},
        {"12", 10, 3, 0, 0},             {"x1", 10, 4, 0, 0},          {"12", 7, 4, 0, 0},
        {"", 10, 4, 0, 0},
    };
    for (const Case& c : cases) {
        // Preset to 99 so that the expected 0 in the failing rows proves the output is written on
        // failure too.
        uint64_t v = 99;
        EXPECT_EQ(ImParseNumber(c.text, 100, &v, c.radix, c.width), c.used) << c.text;
        EXPECT_EQ(v, c.value) << c.text;
    }
    uint64_t v = 0;
    // The length limit ends the number early: only "12" of "12345" is read.
    EXPECT_EQ(ImParseNumber("12345", 2, &v, 10, 4), 2u);
    EXPECT_EQ(v, 12u);
}

TEST(ImUtil, FormatNumber) {
    char buf[32] = {};
    // The fourth argument is a minimum digit count, so zero is padded to "0000".
    EXPECT_EQ(ImFormatNumber(0, buf, sizeof(buf), 4, 16, false), 4u);
    EXPECT_EQ(std::string(buf, 4), "0000");
    char one[1] = {'x'};
    // 255 needs three digits and the buffer holds one; nothing is written, not even a partial
    // number.
    EXPECT_EQ(ImFormatNumber(255, one, 1, 1, 10, false), 0u);
    EXPECT_EQ(one[0], 'x');
    EXPECT_EQ(ImFormatNumber(0xBEEF, buf, sizeof(buf), 1, 16, true), 4u);
    EXPECT_EQ(std::string(buf, 4), "BEEF");
    EXPECT_EQ(ImFormatNumber(8, buf, sizeof(buf), 0, 8, false), 2u);
    EXPECT_EQ(std::string(buf, 2), "10");
    // An unsupported radix does not give a zero length: it writes a single "0" and returns 1,
    // unlike the null buffer below.
    EXPECT_EQ(ImFormatNumber(77, buf, sizeof(buf), 0, 3, false), 1u);
    EXPECT_EQ(buf[0], '0');
    EXPECT_EQ(ImFormatNumber(1, nullptr, 10, 0, 10, false), 0u);
}

TEST(ImUtil, StringsAndMemory) {
    EXPECT_EQ(ImStrLen(nullptr), 0u);
    EXPECT_TRUE(ImStrEqual(nullptr, nullptr));
    EXPECT_FALSE(ImStrEqual("a", nullptr));
    EXPECT_TRUE(ImStrEqualN("abcx", "abcy", 3));
    // A count beyond the end is harmless because comparison stops at the terminator.
    EXPECT_TRUE(ImStrEqualN("ab", "ab", 5));
    EXPECT_TRUE(ImStrEqualNoCase("VmDk", "vmdk"));
    EXPECT_FALSE(ImStrEqualNoCase("vmd", "vmdk"));
    char buf[16] = "ab";
    ImStrCat(buf, "cd");
    EXPECT_STREQ(buf, "abcd");
    char n[4] = {'x', 'x', 'x', 'x'};
    // Copies the two characters only, with neither terminator nor padding, which differs from
    // strncpy; the x bytes after them must survive.
    ImStrNCopy(n, "ab", 4);
    EXPECT_EQ(std::string(n, 4), "abxx");
    const char* dotted = "a.b.c";
    EXPECT_EQ(ImStrRChr(dotted, '.'), dotted + 3);
    EXPECT_EQ(ImStrChr(nullptr, 'a'), nullptr);
    EXPECT_TRUE(ImMemIsFilled(nullptr, 1, 4));
    EXPECT_FALSE(ImIsAscii("\xC3\xA9"));
    const uint16_t w[] = {'a', 'b', 0};
    EXPECT_EQ(ImWStrLen(w), 2u);
    EXPECT_EQ(ImWStrChr(w, 'b'), w + 1);
}

TEST(ImUtil, Utf8AndUtf16) {
    // The UTF-8 form of U+1F600. Less 0x10000 that is 0xF600, whose upper ten bits give 0xD83D and
    // lower ten 0xDE00, so one character becomes two units.
    const char smile[] = "\xF0\x9F\x98\x80";
    uint16_t out[4] = {};
    ASSERT_EQ(ImUtf8ToUtf16(smile, 0, out, 4, true), 2u);
    // Reading single bytes checks the stored order itself, whatever the host's byte order.
    const uint8_t* b = reinterpret_cast<const uint8_t*>(out);
    EXPECT_EQ(b[0] | b[1] << 8, 0xD83D);
    EXPECT_EQ(b[2] | b[3] << 8, 0xDE00);
    char back[8] = {};
    ASSERT_EQ(ImUtf16ToUtf8(out, 2, back, sizeof(back), true), 4u);
    EXPECT_EQ(std::memcmp(back, smile, 4), 0);
    // Big-endian storage and counting without output.
    EXPECT_EQ(ImUtf8ToUtf16("a\xC3\xA9", 0, out, 4, false), 2u);
    EXPECT_EQ(reinterpret_cast<const uint8_t*>(out)[1], 'a');
    // A null output turns the call into a count, and the capacity of 0 is then no limit.
    EXPECT_EQ(ImUtf8ToUtf16("abc", 0, nullptr, 0, true), 3u);
    // Truncated, invalid and lone-surrogate input stops cleanly inside its limits.
    EXPECT_EQ(ImUtf8ToUtf16("a\xF0\x9F", 0, out, 4, true), 1u);
    // The length of 3 cuts the four-byte sequence in half, so only the "a" before it is converted.
    EXPECT_EQ(ImUtf8ToUtf16("a\xF0\x9F\x98\x80", 3, out, 4, true), 1u);
    EXPECT_EQ(ImUtf8ToUtf16("\x80zz", 0, out, 4, true), 0u);
    EXPECT_EQ(ImUtf8ToUtf16(smile, 0, out, 1, true), 0u); // the pair does not fit
    // A high surrogate must be followed by a low one; "y" is not, so conversion ends after the
    // "x".
    const uint16_t lone[] = {'x', 0xD800, 'y', 0};
    EXPECT_EQ(ImUtf16ToUtf8(lone, 0, back, sizeof(back), true), 1u);
    // There is no terminator here, so the explicit length of 2 is what keeps the converter from
    // reading on for the second half of the pair.
    const uint16_t cut[] = {'x', 0xD83D};
    EXPECT_EQ(ImUtf16ToUtf8(cut, 2, back, sizeof(back), true), 1u);
    const uint16_t low[] = {0xDE00, 0};
    EXPECT_EQ(ImUtf16ToUtf8(low, 0, back, sizeof(back), true), 0u);
}

TEST(ImUtil, Paths) {
    struct Case {
        const char* relative;
        const char* base;
        bool allowAbsolute;
        char sep;
        const char* want;
    };
    // The base's file name is dropped, then leading "." and ".." steps are applied: "../c/p.vhd"
    // against /a/b becomes /a/c/p.vhd. Drive, root and double-slash paths come back unchanged. A
    // "./" further inside, as in "sub/./p.vhd", is kept as it is.
    const Case resolve[] = {
        {"../c/p.vhd", "/a/b/img.vhd", true, '/', "/a/c/p.vhd"},
        {"p.vhd", "/a/b/img.vhd", true, '/', "/a/b/p.vhd"},
        {"./p.vhd", "/a/b/img.vhd", true, '/', "/a/b/p.vhd"},
        {"C:\\x.vhd", "/a/b/img.vhd", true, '/', "C:\\x.vhd"},
        {"..\\p.vhd", "C:\\a\\b\\img.vhd", true, '\\', "C:\\a\\p.vhd"},
        {"..\\p.vhd", "/a/b/img.vhd", true, '/', "/a/p.vhd"},
        {"/abs/p.vhd", "/a/b/img.vhd", true, '/', "/abs/p.vhd"},
        {"//srv/p.vhd", "/a/b/img.vhd", true, '/', "//srv/p.vhd"},
        {"sub/./p.vhd", "/a/img.vhd", true, '/', "/a/sub/./p.vhd"},
    };
    for (const Case& c : resolve) {
        char out[128] = {};
        // Null with size 0 asks for the needed length, which must equal what the real call then
        // writes.
        const uint32_t need = ImResolvePath(c.relative, c.base, nullptr, 0, c.allowAbsolute, c.sep);
        const uint32_t n = ImResolvePath(c.relative, c.base, out, sizeof(out), c.allowAbsolute, c.sep);
        EXPECT_EQ(std::string(out, n), c.want) << c.relative;
        EXPECT_EQ(need, n) << c.relative;
    }
    // Here the first column is the target to be made relative. Paths on different drives share no
    // root, so the absolute target is returned.
    const Case relative[] = {
        {"/a/c/p.vhd", "/a/b/img.vhd", true, '/', "../c/p.vhd"},
        {"/a/b/p.vhd", "/a/b/img.vhd", true, '/', "p.vhd"},
        {"C:\\a\\p.vhd", "C:\\a\\b\\img.vhd", true, '\\', "..\\p.vhd"},
        {"D:\\x.vhd", "C:\\a\\img.vhd", true, '\\', "D:\\x.vhd"},
        {"/x/p.vhd", "/a/img.vhd", false, '/', "../x/p.vhd"},
    };
    for (const Case& c : relative) {
        char out[128] = {};
        const uint32_t n = ImMakeRelativePath(c.relative, c.base, out, sizeof(out), c.allowAbsolute, c.sep);
        EXPECT_EQ(std::string(out, n), c.want) << c.relative;
    }
    // The round trip of the vector.
    char rel[64], full[64];
    const uint32_t r = ImMakeRelativePath("/a/c/p.vhd", "/a/b/img.vhd", rel, sizeof(rel), true, '/');
    // The result is used by its length, so a terminator is added before it is passed on as a C
    // string.
    rel[r] = 0;
    const uint32_t f = ImResolvePath(rel, "/a/b/img.vhd", full, sizeof(full), true, '/');
    EXPECT_EQ(std::string(full, f), "/a/c/p.vhd");
    // Truncation: at most the size is written.
    char small[4];
    // The full result "/a/b/p.vhd" has 10 characters; the return value is the 4 that fit, not the
    // needed length.
    EXPECT_EQ(ImResolvePath("p.vhd", "/a/b/img.vhd", small, 4, true, '/'), 4u);
    EXPECT_EQ(ImResolvePath(nullptr, "/a", small, 4, true, '/'), 0u);
    // Null with a nonzero size is an error and gives 0, unlike the length query with size 0.
    EXPECT_EQ(ImResolvePath("p", "/a", nullptr, 4, true, '/'), 0u);

    const char *name = nullptr, *ext = nullptr;
    // The dot in the directory name must not be taken for an extension. Without one, ext points to
    // an empty string, not null.
    ImSplitPath("/d.x/img.VHD", &name, &ext);
    EXPECT_STREQ(name, "img.VHD");
    EXPECT_STREQ(ext, "VHD");
    ImSplitPath("C:\\d.x\\img", &name, &ext);
    EXPECT_STREQ(name, "img");
    EXPECT_STREQ(ext, "");
}

TEST(ImUtil, Guids) {
    uint8_t g[16];
    for (int i = 0; i < 16; ++i) g[i] = static_cast<uint8_t>(i * 17);
    // The first field is set as a host integer, so the text must start with 00001234 whatever the
    // byte order in memory.
    const uint32_t d1 = 0x1234;
    std::memcpy(g, &d1, 4);
    char text[40] = {};
    ASSERT_EQ(ImGuidToString(g, text), 36u);
    EXPECT_EQ(std::string(text, 9), "00001234-");
    uint8_t back[16];
    ASSERT_TRUE(ImStringToGuid(text, back));
    EXPECT_EQ(std::memcmp(g, back, 16), 0);
    EXPECT_TRUE(ImStringToGuid("00001234-0000-0000-0000-000000000000", back));
    // One dash is left out here, and the next text has an empty first group; both must be refused.
    EXPECT_FALSE(ImStringToGuid("00001234-0000-0000-0000000000000000", back));
    EXPECT_FALSE(ImStringToGuid("-0000-0000-0000-000000000000", back));
    uint8_t stored[16], loaded[16];
    // With false the fields are stored big-endian, so 0x00001234 becomes 00 00 12 34 and its last
    // byte lands at index 3.
    ImGuidStore(g, stored, false);
    EXPECT_EQ(stored[0], 0x00);
    EXPECT_EQ(stored[3], 0x34);
    ImGuidLoad(stored, loaded, false);
    EXPECT_EQ(std::memcmp(g, loaded, 16), 0);
    ImGuidStore(g, stored, true);
    EXPECT_EQ(std::memcmp(g, stored, 16), 0);
    uint8_t a[16], b[16], c[16];
    // The seed alone decides the result: equal seeds repeat a GUID and different ones must not.
    ImGenerateGuid(42, a);
    ImGenerateGuid(42, b);
    ImGenerateGuid(43, c);
    EXPECT_EQ(std::memcmp(a, b, 16), 0);
    EXPECT_NE(std::memcmp(a, c, 16), 0);
}

TEST(ImUtil, ChsGeometryAndHex) {
    struct Case {
        uint64_t sectors, cylinders;
        uint32_t heads, spt;
    };
    // Cylinders are rounded down: 1048576 / (16 * 63) is 1040.25, giving 1040. Larger disks get
    // more heads, up to 255, while sectors per track stay at 63; an empty disk has all zeros.
    const Case cases[] = {
        {1048576, 1040, 16, 63}, {2097152, 1040, 32, 63}, {0, 0, 0, 0}, {40960, 40, 16, 63},
        {4095ull * 1024, 4095ull * 1024 / (128 * 63), 128, 63}, {8127ull * 1024, 8127ull * 1024 / (255 * 63), 255, 63},
    };
    for (const Case& c : cases) {
        uint64_t cyl = 9;
        uint32_t h = 9, s = 9;
        ImComputeChsGeometry(c.sectors, &cyl, &h, &s);
        EXPECT_EQ(cyl, c.cylinders) << c.sectors;
        EXPECT_EQ(h, c.heads) << c.sectors;
        EXPECT_EQ(s, c.spt) << c.sectors;
    }
    const uint8_t bytes[] = {0x57, 0x0a, 0xff};
    char out[16] = {};
    // Three bytes take two digits each plus two double spaces between them, hence 10.
    EXPECT_EQ(ImFormatHexBytes(bytes, out, 3), 10u);
    EXPECT_STREQ(out, "57  0a  ff");
}

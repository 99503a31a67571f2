/*
 * Checks the free text helpers: Base64 decoding, numbers to and from text, and GUIDs to and from
 * text. Most cases are table rows run in a loop, with SCOPED_TRACE naming the failing row. Where a
 * helper accepts a null output, the row is measured first and then written, and both answers must
 * agree. Buffers and results are filled with marker values beforehand, so missing or excess writes
 * become visible.
 */
#include <gtest/gtest.h>
#include <cstring>
#include <string>
#include "core/memmgr.h"
#include "core/textutil.h"

namespace {

class TextUtil : public ::testing::Test {
protected:
    // gtest builds a new fixture object per test, so allocations do not carry over from one test
    // to the next.
    core::TMemMgr mm{nullptr, 0};
};

TEST_F(TextUtil, Base64Decode) {
    // Four letters carry 24 bits: T, W, F, u are 19, 22, 5, 46, which give 4D 61 6E, or "Man". A
    // single letter has only six bits and gives no byte. In "TW!u" decoding stops at the
    // exclamation mark with twelve bits, enough for one byte.
    struct Case {
        const char* text;
        std::string bytes;
    } cases[] = {
        {"TWFu", "Man"},
        {"TWE=", "Ma"},
        {"TQ==", "M"},
        {"TWE=TWFu", "Ma"},           // a short group ends decoding
        {"TWFuTWFu", "ManMan"},
        {"TWFuIGlz", "Man is"},
        {"", ""},
        {"T", ""},
        {"////", std::string("\xff\xff\xff", 3)},
        {"TW!u", "M"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // A null output only asks for the length, which the next call must match.
        EXPECT_EQ(core::Base64Decode(&mm, c.text, nullptr), c.bytes.size());
        uint8_t out[16] = {};
        EXPECT_EQ(core::Base64Decode(&mm, c.text, out), c.bytes.size());
        EXPECT_EQ(std::string(reinterpret_cast<char*>(out), c.bytes.size()), c.bytes);
    }
    EXPECT_EQ(core::Base64Decode(nullptr, "TWFu", nullptr), 0u);
    EXPECT_EQ(core::Base64Decode(&mm, nullptr, nullptr), 0u);
}

TEST_F(TextUtil, StrToNumber) {
    // The result is the number of characters used. Overflow gives 0 used and value 0 instead of a
    // clamped number: octal 400 is 256 and does not fit one byte. The digit limit is different,
    // since it stops early and succeeds. "178" in base 8 ends at the 8, leaving 17, which is 15.
    // Sizes 3 and 16 and base 2 are refused.
    struct Case {
        const char* text;
        uint32_t base, size, used;
        uint64_t value;
    } cases[] = {
        {"4294967295", 10, 4, 10, 0xFFFFFFFFull},
        {"4294967296", 10, 4, 0, 0},
        {"12x", 10, 4, 2, 12},
        {"ff", 16, 1, 2, 255},
        {"FFfe", 16, 2, 4, 0xFFFE},
        {"123456789", 16, 2, 4, 0x1234},   // reads at most twice the size in hex digits
        {"255", 10, 1, 3, 255},
        {"256", 10, 1, 0, 0},
        {"1000", 10, 1, 3, 100},           // stops at the digit limit
        {"18446744073709551615", 10, 8, 20, ~0ull},
        {"18446744073709551616", 10, 8, 0, 0},
        {"99999999999999999999", 10, 8, 0, 0},
        {"377", 8, 1, 3, 255},
        {"400", 8, 1, 0, 0},
        {"178", 8, 2, 2, 15},
        {"1777777777777777777777", 8, 8, 22, ~0ull},
        {"12", 10, 3, 0, 0},
        {"12", 10, 16, 0, 0},
        {"12", 2, 4, 0, 0},
        {"", 10, 4, 0, 0},
        {"x1", 10, 4, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.text) + " base " + std::to_string(c.base) + " size " + std::to_string(c.size));
        // A value that no row expects, so a failing row proves that 0 was really stored.
        uint64_t v = 12345;
        EXPECT_EQ(core::StrToNumber(c.text, &v, c.base, c.size), c.used);
        EXPECT_EQ(v, c.value);
    }
    EXPECT_EQ(core::StrToNumber("42", nullptr, 10, 4), 2u);
}

TEST_F(TextUtil, NumberToText) {
    struct Case {
        uint64_t value;
        uint32_t maxDigits, width, base;
        bool upper;
        const char* text;
    } cases[] = {
        {255, 16, 4, 16, false, "00ff"},
        {255, 16, 4, 16, true, "00FF"},
        {255, 20, 0, 10, false, "255"},
        {8, 20, 0, 8, false, "10"},
        {0, 20, 0, 10, false, "0"},
        {0, 20, 3, 10, false, "000"},
        {123, 20, 0, 7, false, "0"},         // unknown base
        {123456, 3, 0, 10, false, "456"},    // least significant digits kept
        {12, 3, 8, 10, false, "012"},        // padding up to min(maxDigits, width)
        {~0ull, 22, 0, 8, false, "1777777777777777777777"},
        {~0ull, 20, 0, 10, false, "18446744073709551615"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // Measuring needs neither a buffer nor a memory manager.
        EXPECT_EQ(core::NumberToText(nullptr, c.value, nullptr, c.maxDigits, c.width, c.base, c.upper),
                  std::strlen(c.text));
        char out[32];
        // The marker fill lets the last check see that the character after the digits was left
        // alone.
        std::memset(out, '#', sizeof(out));
        const uint32_t n = core::NumberToText(&mm, c.value, out, c.maxDigits, c.width, c.base, c.upper);
        EXPECT_EQ(std::string(out, n), c.text);
        EXPECT_EQ(out[n], '#'); // no terminator
    }
}

// In text the first three fields are written as numbers and the eight bytes in array order, with a
// dash after the second: 48465300-0000-11AA-AA11-00306543ECAC.
const api::Guid kHfsType = {0x48465300, 0x0000, 0x11AA, {0xAA, 0x11, 0x00, 0x30, 0x65, 0x43, 0xEC, 0xAC}};

TEST_F(TextUtil, GuidToText) {
    char out[40];
    std::memset(out, '#', sizeof(out));
    EXPECT_EQ(core::GuidToText(&mm, &kHfsType, out, sizeof(out), true), 36u);
    // Reads one character past the 36 written; the marker there shows that no terminator is added.
    EXPECT_EQ(std::string(out, 37), "48465300-0000-11AA-AA11-00306543ECAC#");
    EXPECT_EQ(core::GuidToText(&mm, &kHfsType, out, sizeof(out), false), 36u);
    EXPECT_EQ(std::string(out, 36), "48465300-0000-11aa-aa11-00306543ecac");

    std::memset(out, '#', sizeof(out));
    // The limit may fall inside a group: eight digits, a dash and one more digit make 10.
    EXPECT_EQ(core::GuidToText(&mm, &kHfsType, out, 10, true), 10u);
    EXPECT_EQ(std::string(out, 11), "48465300-0#");
    EXPECT_EQ(core::GuidToText(nullptr, &kHfsType, out, 40, true), 0u);
}

TEST_F(TextUtil, StrToGuid) {
    api::Guid g;
    // Filled with a pattern so that a field the parser skipped would fail the memcmp.
    std::memset(&g, 0x5A, sizeof(g));
    EXPECT_EQ(core::StrToGuid(&mm, "48465300-0000-11AA-AA11-00306543ECAC", &g), 36u);
    EXPECT_EQ(std::memcmp(&g, &kHfsType, sizeof(g)), 0);
    // Lower-case digits are accepted, and the closing brace is left unread, so the count stays 36.
    EXPECT_EQ(core::StrToGuid(&mm, "48465300-0000-11aa-aa11-00306543ecac}", &g), 36u);
    EXPECT_EQ(std::memcmp(&g, &kHfsType, sizeof(g)), 0);

    // Round trip through the text form.
    const api::Guid odd = {0x0000000F, 0xABCD, 0x0102, {0xFE, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x09}};
    char text[36];
    ASSERT_EQ(core::GuidToText(&mm, &odd, text, 36, false), 36u);
    // The text has no terminator, so it goes through a counted std::string first.
    EXPECT_EQ(core::StrToGuid(&mm, std::string(text, 36).c_str(), &g), 36u);
    EXPECT_EQ(std::memcmp(&g, &odd, sizeof(g)), 0);

    // Partial texts answer the characters used; what was read stays.
    struct Case {
        const char* text;
        uint32_t used;
    } cases[] = {
        {"", 0}, {"48465300", 8}, {"4846x", 4}, {"48465300-0000", 13}, {"48465300-0000-11AA-AA", 21},
        {"48465300-0000-11AA-AA11", 23}, {"48465300-0000-11AA-AA11-0030", 28}, {"48465300-0000-11AA-AA1", 22},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(core::StrToGuid(&mm, c.text, &g), c.used);
    }
    EXPECT_EQ(core::StrToGuid(&mm, "48465300", &g), 8u);
    EXPECT_EQ(g.Data1, 0x48465300u);
    EXPECT_EQ(g.Data2, 0u); // zeroed first
    EXPECT_EQ(core::StrToGuid(nullptr, "48465300", &g), 0u);
    EXPECT_EQ(core::StrToGuid(&mm, "48465300", nullptr), 0u);
}

} // namespace

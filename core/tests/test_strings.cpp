/*
 * Exercises the string manager and the strings it creates: conversion between encodings,
 * comparison, wildcard matching, searching, editing and printable UTF-8, plus the upper-case table
 * behind the case folding. The fixture owns a memory manager and a string manager built on it, and
 * the tests reach the code under test through these two. The helpers turn literals into converted
 * text or string objects and back, so the expectations can compare ordinary std strings. After a
 * test body ends, TearDown asks the memory manager for its live byte count, so a test has to
 * release the strings it made.
 */
#include <gtest/gtest.h>
#include <clocale>
#include <cstring>
#include <cwctype>
#include <string>
#include <vector>
#include "core/memmgr.h"
#include "core/strings.h"
#include "strings/upcase_data.h"

namespace {

using api::ENC_LOCALE;
using api::ENC_UPCASE;
using api::ENC_UTF16;
using api::ENC_UTF8;

// Copies up to the first zero unit, so an expected text with a NUL inside needs the counted
// constructor instead, as in LengthsAndCopies.
std::u16string U(const char16_t* s) { return s; }

class Strings : public ::testing::Test {
protected:
    // Runs after the locals of the test body are gone but while mm and sm still exist, so the
    // count covers what the body left behind. A forgotten Release fails here even when the test's
    // own expectations passed. An ASSERT that leaves a body early can therefore cause a second
    // failure here.
    void TearDown() override {
        api::MemoryStats st{};
        // ASSERT rather than EXPECT: if the call fails, the count below would be the zero from the
        // initializer and would look like a pass.
        ASSERT_EQ(mm.GetStats(&st), api::OK);
        EXPECT_EQ(st.currentBytes, 0u) << "memory left allocated";
    }
    // Declared before sm because sm takes its address; members are destroyed in reverse order, so
    // the memory manager also outlives the string manager.
    core::TMemMgr mm{nullptr, 0};
    core::StringManager sm{&mm, nullptr};

    // UTF-8 text -> UTF-16 through Convert.
    std::u16string To16(const std::string& s, uint32_t target = ENC_UTF16) {
        // One unit per source byte is enough, because a UTF-8 sequence never gives more units than
        // it has bytes: four bytes become two units. The extra unit is for the terminator. "A"
        // with U+1F600 is 5 bytes, so 6 units are reserved and 4 are used, terminator included.
        std::vector<char16_t> out(s.size() + 1);
        uint64_t n = 0;
        EXPECT_EQ(sm.Convert(ENC_UTF8, s.data(), s.size(), target, out.data(), out.size(), &n), api::OK) << s;
        // On success n leaves out the terminator, so it is the text length and can be used
        // directly.
        return std::u16string(out.data(), n);
    }
    std::string To8(const std::u16string& s, uint32_t target = ENC_UTF8) {
        // A single unit needs at most three UTF-8 bytes, and a surrogate pair needs four for its
        // two units, so three per unit plus the terminator suffices. U+00E9 U+20AC reserves 7
        // bytes and uses 2 + 3 + 1.
        std::vector<char> out(s.size() * 3 + 1);
        uint64_t n = 0;
        EXPECT_EQ(sm.Convert(ENC_UTF16, s.data(), s.size(), target, out.data(), out.size(), &n), api::OK);
        return std::string(out.data(), n);
    }
    // The caller holds the returned reference and must Release it before the test ends. The length
    // comes from strlen, so text with a NUL inside has to go to CreateString directly.
    api::IString* Make(const char* utf8) {
        api::IString* s = nullptr;
        EXPECT_EQ(sm.CreateString(ENC_UTF8, utf8, std::strlen(utf8), &s), api::OK);
        return s;
    }
    // A string created without text has a null buffer, which becomes an empty result here. A test
    // that must tell "no buffer" from "empty buffer" has to ask GetBuffer itself.
    static std::u16string Text(api::IString* s) {
        const uint16_t* b = s->GetBuffer();
        return b ? std::u16string(reinterpret_cast<const char16_t*>(b), s->GetLength()) : std::u16string();
    }
};

// --- upper-case table ------------------------------------------------------------

// Units of the ranges whose full upper case has several characters.
const uint16_t kMultiCharUpper[] = {0x0149, 0x01F0, 0x03B0, 0x1E96, 0x1E97, 0x1E98, 0x1E99, 0x1E9A,
                                    0x1F50, 0x1F52, 0x1F54, 0x1F56, 0x1FB2, 0x1FB3, 0x1FB4, 0x1FB6,
                                    0x1FB7, 0x1FBC, 0x1FC2, 0x1FC3, 0x1FC4, 0x1FC6, 0x1FC7, 0x1FCC,
                                    0x1FD2, 0x1FD3, 0x1FD6, 0x1FD7, 0x1FE2, 0x1FE3, 0x1FE4};

// Units that keep their case although the character data gives them a capital.
bool Kept(uint16_t u) {
    // Scattered units for which the table is expected to answer the unit itself, even where
    // towupper gives another. Neighbouring ones are handled as ranges in the return statement.
    static const uint16_t singles[] = {0x0131, 0x017F, 0x0180, 0x0195, 0x019A, 0x019B, 0x019E, 0x01BF, 0x01C5,
                                       0x01C8, 0x01CB, 0x01F2, 0x01F9, 0x025C, 0x0261, 0x0271, 0x027D, 0x0280,
                                       0x0282, 0x0287, 0x0289, 0x028C, 0x03D0, 0x03D1, 0x03D9, 0x03DB, 0x03DD,
                                       0x03DF, 0x03E1, 0x0450, 0x045D, 0x048B, 0x048D, 0x048F, 0x04C6, 0x04CA,
                                       0x04CE, 0x04CF, 0x04ED, 0x04F7, 0x1E9B, 0x1EFB, 0x1EFD, 0x1EFF, 0x1FBE};
    for (uint16_t s : singles)
        if (s == u) return true;
    // These also map to themselves, since a table with one unit per entry has no room for an upper
    // case of several characters.
    for (uint16_t s : kMultiCharUpper)
        if (s == u) return true;
    // The bounds are inclusive. 0x10D0 is the first unit of the last range, and UpcaseTableShape
    // expects it unchanged as well.
    return (u >= 0x0264 && u <= 0x0266) || (u >= 0x026A && u <= 0x026C) || (u >= 0x03D5 && u <= 0x03D7) ||
           (u >= 0x10D0 && u <= 0x10F5);
}

// The two counts pin the size of the table data, so they must be updated together with any change
// to the ranges.
TEST_F(Strings, UpcaseTableShape) {
    EXPECT_EQ(core::kUpcaseRangeCount, 12u);
    EXPECT_EQ(core::kUpcaseValueCount, 1251u);
    // Running total of the values claimed so far. Each range must start exactly where the previous
    // one stopped, beginning at 0, so the value array has neither gaps nor overlaps. Ranges
    // include their last unit, hence the + 1: 0x61 to 0x7A would take 26 values.
    uint32_t next = 0;
    for (const auto& r : core::kUpcaseRanges) {
        EXPECT_EQ(r.offset, next);
        next += r.last - r.first + 1u;
    }
    EXPECT_EQ(next, 1251u);
    // Samples of changed and unchanged units. 0x00FF goes to 0x0178, so a fixed distance of 0x20
    // as between 0x00E9 and 0x00C9 would not do. 0x0041 is already a capital, and 0xFFFF checks
    // the top of the 16-bit range.
    const struct {
        uint16_t in, out;
    } cases[] = {{0x0061, 0x0041}, {0x00E9, 0x00C9}, {0x00FF, 0x0178}, {0x0131, 0x0131}, {0x00DF, 0x00DF},
                 {0x1F80, 0x1F80}, {0x017F, 0x017F}, {0x0450, 0x0450}, {0x10D0, 0x10D0}, {0xFF41, 0xFF21},
                 {0x24D0, 0x24B6}, {0x2170, 0x2160}, {0x1FB3, 0x1FB3}, {0x0041, 0x0041}, {0xFFFF, 0xFFFF}};
    for (const auto& c : cases) EXPECT_EQ(sm.UpCaseChar(c.in), c.out) << std::hex << c.in;
}

// Every unit of the ranges against the C library's simple upper case.
TEST_F(Strings, UpcaseTableAgreesWithCLibrary) {
    locale_t utf8 = newlocale(LC_ALL_MASK, "C.UTF-8", nullptr);
    // Skipping leaves the test at once, so this has to come before uselocale, while there is
    // nothing to restore.
    if (!utf8) GTEST_SKIP() << "the C.UTF-8 locale is not available";
    // Switches the calling thread only. towupper follows this locale, and in the plain C locale it
    // would leave non-ASCII letters alone.
    locale_t old = uselocale(utf8);
    for (const auto& r : core::kUpcaseRanges) {
        // The counter is wider than the units, so the loop would still end for a range whose last
        // unit is 0xFFFF; a 16-bit counter would wrap to 0.
        for (uint32_t u = r.first; u <= r.last; ++u) {
            // The expectation is the unit itself for the exceptions in Kept and the library's
            // answer for the rest, so an exception missing from Kept shows up as a mismatch.
            const uint16_t want = Kept(static_cast<uint16_t>(u)) ? static_cast<uint16_t>(u)
                                                                  : static_cast<uint16_t>(towupper(u));
            EXPECT_EQ(core::StringManager::UpCase16(static_cast<uint16_t>(u)), want) << std::hex << u;
        }
    }
    // The old locale goes back first, because freeing a locale that is still in use by a thread is
    // undefined.
    uselocale(old);
    freelocale(utf8);
}

// --- conversion ------------------------------------------------------------------------

TEST_F(Strings, ConvertUtf8AndUtf16RoundTrip) {
    // U+1F600 lies above the 16-bit range. 0x1F600 - 0x10000 = 0xF600; its upper ten bits are 0x3D
    // and its lower ten 0x200, giving the pair D83D DE00.
    const std::string s = "A\xF0\x9F\x98\x80"; // A and U+1F600
    EXPECT_EQ(To16(s), U(u"A\xD83D\xDE00"));
    EXPECT_EQ(To8(U(u"A\xD83D\xDE00")), s);
    EXPECT_EQ(To8(U(u"\u00E9\u20AC")), "\xC3\xA9\xE2\x82\xAC");
}

TEST_F(Strings, ConvertSizeProtocol) {
    // Shows how to size a buffer. With no buffer the answer is the bare text length, 3; with a
    // buffer that is too small it is the length with the terminator, 4. A caller who asks with a
    // null buffer must therefore add one before allocating.
    const char16_t abc[] = u"abc";
    uint64_t n = 0;
    EXPECT_EQ(sm.Convert(ENC_UTF16, abc, 3, ENC_UTF16, nullptr, 0, &n), api::ERR_BUFFERTOOSMALL);
    EXPECT_EQ(n, 3u);
    char16_t out[4] = {};
    // Three units would hold the text but not its terminator, so the call is refused instead of
    // returning unterminated text.
    EXPECT_EQ(sm.Convert(ENC_UTF16, abc, 3, ENC_UTF16, out, 3, &n), api::ERR_BUFFERTOOSMALL);
    EXPECT_EQ(n, 4u);
    EXPECT_EQ(sm.Convert(ENC_UTF16, abc, 3, ENC_UTF16, out, 4, &n), api::OK);
    EXPECT_EQ(n, 3u);
    EXPECT_EQ(std::u16string(out), u"abc");

    // Sizes are counted in units of the target: one UTF-16 unit becomes two UTF-8 bytes, or three
    // with the terminator.
    const char16_t e[] = u"\u00E9";
    EXPECT_EQ(sm.Convert(ENC_UTF16, e, 1, ENC_UTF8, nullptr, 0, &n), api::ERR_BUFFERTOOSMALL);
    EXPECT_EQ(n, 2u);
    char small[2] = {'x', 'x'};
    EXPECT_EQ(sm.Convert(ENC_UTF16, e, 1, ENC_UTF8, small, 2, &n), api::ERR_BUFFERTOOSMALL);
    EXPECT_EQ(n, 3u);
    EXPECT_EQ(small[0], 'x'); // nothing written

    // A count of 0 writes a terminator when there is room.
    char16_t t = 'q';
    // A null source is accepted here because the count is 0; ConvertRefusals shows the same null
    // with a count of 2 being refused.
    EXPECT_EQ(sm.Convert(ENC_UTF8, nullptr, 0, ENC_UTF16, &t, 1, &n), api::OK);
    EXPECT_EQ(t, 0);
    EXPECT_EQ(n, 0u);
    // With nothing to convert, a missing buffer is an argument error and not a size query.
    EXPECT_EQ(sm.Convert(ENC_UTF8, "a", 0, ENC_UTF16, nullptr, 0, &n), api::ERR_INVALIDARG);
}

TEST_F(Strings, ConvertRefusals) {
    char16_t out[16];
    uint64_t n = 0;
    // The byte rows sit just outside what UTF-8 allows. C0 80 spells U+0000 in two bytes, ED A0 80
    // would be U+D800, and F4 90 80 80 would be U+110000, one past the last code point. E2 82 is
    // the start of E2 82 AC, so the third byte must not be fetched beyond the count. The flag rows
    // show that 0x40 on one side alone is unsupported, while 0x40 on the source with 0x80 on the
    // target is an invalid argument.
    const struct {
        uint32_t from;
        const char* text;
        uint64_t count;
        uint32_t to;
        api::status_t want;
    } cases[] = {
        {4, "ab", 1, ENC_UTF8, api::ERR_UNSUPPORTED},
        {ENC_UTF8 | 0x40, "ab", 2, ENC_UTF16, api::ERR_UNSUPPORTED},
        {ENC_UTF8, "ab", 2, ENC_UTF16 | 0x40, api::ERR_UNSUPPORTED},
        {ENC_UTF8 | 0x40, "ab", 2, ENC_UTF16 | 0x80, api::ERR_INVALIDARG},
        {ENC_UTF8, "ab", 2, 0x80, api::ERR_INVALIDARG},
        {ENC_UTF8, nullptr, 2, ENC_UTF16, api::ERR_INVALIDARG},
        {3, "ab", 2, ENC_UTF16, api::ERR_INVALIDARG},
        {ENC_UTF8, "ab", 2, 4, api::ERR_INVALIDARG},
        {ENC_UTF8, "\xC0\x80", 2, ENC_UTF16, api::ERR_INVALIDARG},          // overlong
        {ENC_UTF8, "\xED\xA0\x80", 3, ENC_UTF16, api::ERR_INVALIDARG},      // surrogate
        {ENC_UTF8, "\xEF\xBF\xBE", 3, ENC_UTF16, api::ERR_INVALIDARG},      // U+FFFE
        {ENC_UTF8, "\xF4\x90\x80\x80", 4, ENC_UTF16, api::ERR_INVALIDARG},  // above U+10FFFF
        {ENC_UTF8, "\xE2\x82", 2, ENC_UTF16, api::ERR_INVALIDARG},          // cut short by the count
        {ENC_UTF8, "a\0b", 3, ENC_UTF16, api::ERR_INVALIDARG},              // NUL inside the count
        {ENC_UTF8, "\xF5\x80\x80\x80", 4, ENC_UTF16, api::ERR_INVALIDARG},
    };
    for (const auto& c : cases)
        EXPECT_EQ(sm.Convert(c.from, c.text, c.count, c.to, out, 16, &n), c.want) << c.from << " " << c.to;
    EXPECT_EQ(sm.Convert(ENC_UTF8, "\xEF\xBF\xBD", 3, ENC_UTF16, out, 16, &n), api::OK); // U+FFFD is fine

    // A low surrogate first, a high one cut off by the count, a high one before a letter, and a
    // high one before 0xE000, the first unit above the low surrogates. The rows have no
    // terminator, so the count of 2 is the only limit on reading.
    const char16_t bad[][2] = {{0xDC00, 'a'}, {'a', 0xD800}, {0xD800, 'a'}, {0xD800, 0xE000}};
    for (const auto& b : bad) EXPECT_EQ(sm.Convert(ENC_UTF16, b, 2, ENC_UTF8, out, 16, &n), api::ERR_INVALIDARG);
}

// The expected text is split after \x9F because a hex escape swallows all hex digits that follow,
// and the E would be one of them.
TEST_F(Strings, ConvertUpcases) {
    // 0x80 on the target upper-cases through the table; sharp s stays.
    EXPECT_EQ(To8(U(u"stra\u00DFe \u00E9t\u00E9 \u0444 \u00FF"), ENC_UTF8 | ENC_UPCASE),
              "STRA\xC3\x9F" "E \xC3\x89T\xC3\x89 \xD0\xA4 \xC5\xB8");
    EXPECT_EQ(To16("abc\xC4\xB1", ENC_UTF16 | ENC_UPCASE), U(u"ABC\u0131"));
    // ... and on the source as well.
    char16_t out[8];
    // Here the flag sits on the source encoding and the target stays plain, yet the output must be
    // upper case.
    uint64_t n = 0;
    ASSERT_EQ(sm.Convert(ENC_UTF8 | ENC_UPCASE, "xyz", 3, ENC_UTF16, out, 8, &n), api::OK);
    EXPECT_EQ(std::u16string(out, n), u"XYZ");
}

TEST_F(Strings, ConvertThroughLocale) {
    // In the C locale plain ASCII passes both ways.
    char out[8];
    uint64_t n = 0;
    // Relies on the test program still running in the default C locale, so this part comes before
    // the switch below.
    ASSERT_EQ(sm.Convert(ENC_UTF16, u"hi", 2, ENC_LOCALE, out, 8, &n), api::OK);
    EXPECT_STREQ(out, "hi");
    EXPECT_EQ(n, 2u);

    locale_t utf8 = newlocale(LC_ALL_MASK, "C.UTF-8", nullptr);
    if (!utf8) GTEST_SKIP() << "the C.UTF-8 locale is not available";
    locale_t old = uselocale(utf8);
    // Lengths are those of the converted text, not of the source.
    char16_t wide[8];
    // Five bytes come in and three units go out, since each accented letter takes two bytes.
    EXPECT_EQ(sm.Convert(ENC_LOCALE, "\xC3\xA9t\xC3\xA9", 5, ENC_UTF16, wide, 8, &n), api::OK);
    EXPECT_EQ(std::u16string(wide, n), u"\u00E9t\u00E9");
    // The three units need 2 + 1 + 3 = 6 bytes. As in ConvertSizeProtocol, the null query answers
    // 6, and the 6-byte buffer below is refused with 7.
    EXPECT_EQ(sm.Convert(ENC_UTF16, u"\u00E9t\u20AC", 3, ENC_LOCALE, nullptr, 0, &n), api::ERR_BUFFERTOOSMALL);
    EXPECT_EQ(n, 6u);
    EXPECT_EQ(sm.Convert(ENC_UTF16, u"\u00E9t\u20AC", 3, ENC_LOCALE, out, 6, &n), api::ERR_BUFFERTOOSMALL);
    EXPECT_EQ(n, 7u);
    // The target is given as the bare number 16 and must produce the locale's bytes too.
    ASSERT_EQ(sm.Convert(ENC_UTF16, u"\u00E9t\u20AC", 3, 16, out, 7, &n), api::OK);
    EXPECT_EQ(std::string(out), "\xC3\xA9t\xE2\x82\xAC");
    // A lone lead byte is a decoding error on the locale path, whereas a cut sequence given as
    // ENC_UTF8 is an invalid argument.
    EXPECT_EQ(sm.Convert(ENC_LOCALE, "\xC3", 1, ENC_UTF16, wide, 8, &n), api::ERR_DECODE);
    // Restoring must come before the last check, which expects the euro sign to fail in the old
    // locale.
    uselocale(old);
    freelocale(utf8);

    // Outside a UTF-8 locale a non-ASCII character cannot be written.
    EXPECT_EQ(sm.Convert(ENC_UTF16, u"\u20AC", 1, ENC_LOCALE, out, 8, &n), api::ERR_DECODE);
}

// --- lengths, copies, comparisons -------------------------------------------------------

TEST_F(Strings, LengthsAndCopies) {
    // Lengths count code units, not characters: the accented letter is two in UTF-8 and one in
    // UTF-16. Null counts as length 0.
    EXPECT_EQ(sm.GetLength(ENC_UTF8, "h\xC3\xA9"), 3u);
    EXPECT_EQ(sm.GetLength(ENC_UTF16, u"h\u00E9"), 2u);
    EXPECT_EQ(sm.GetLength(ENC_UTF8, nullptr), 0u);

    // One unit longer than the count of 5 passed below, so the final x reveals a write past the
    // limit.
    char16_t buf[6];
    std::fill(std::begin(buf), std::end(buf), u'x');
    // A short source is padded with zeros up to the count, so the comparison needs an explicit
    // length of 6 to see beyond the first zero.
    sm.CopyN(ENC_UTF16, buf, u"ab", 5);
    EXPECT_EQ(std::u16string(buf, 6), std::u16string(u"ab\0\0\0x", 6));
    sm.CopyN(ENC_UTF16, buf, u"abcdefg", 5); // no terminator
    EXPECT_EQ(std::u16string(buf, 6), u"abcdex");

    char s[16];
    sm.Copy(ENC_UTF8, s, "abc");
    // Append looks for the end of the text already in s, so it depends on the terminator that Copy
    // wrote.
    sm.Append(ENC_UTF8, s, "def");
    EXPECT_STREQ(s, "abcdef");
}

TEST_F(Strings, Comparisons) {
    // As numbers 0x0100 is greater than 0x00FF, so the expected -1 fixes the order as that of the
    // bytes in memory. It holds on little-endian machines only.
    const char16_t a[] = {0x0100, 0}, b[] = {0x00FF, 0};
    EXPECT_EQ(sm.Compare(ENC_UTF16, a, b), -1); // little-endian bytes: 00 01 < FF 00
    EXPECT_EQ(sm.Compare(ENC_UTF16, b, a), 1);
    EXPECT_EQ(sm.Compare(ENC_UTF8, "ab", "abc"), -1);
    EXPECT_EQ(sm.Compare(ENC_UTF8, "abc", "abc"), 0);
    // Null sorts before text, and two nulls are equal, so the order stays consistent when
    // arguments are swapped.
    EXPECT_EQ(sm.Compare(ENC_UTF8, nullptr, "a"), -1);
    EXPECT_EQ(sm.Compare(ENC_UTF8, "a", nullptr), 1);
    EXPECT_EQ(sm.Compare(ENC_UTF8, nullptr, nullptr), 0);
    EXPECT_EQ(sm.Compare(ENC_UTF8, "ABC", "abc"), -1);
    EXPECT_EQ(sm.Compare(ENC_UTF8 | 0x40, "ABC", "abc"), 0);
    EXPECT_EQ(sm.CompareNoCase(ENC_UTF16, u"\u00E9T\u00E9", u"\u00C9t\u00C9"), 0);
    // Sharp s keeps its own value and is not expanded to SS, so 0xDF is compared with 0x53 and is
    // greater.
    EXPECT_EQ(sm.CompareNoCase(ENC_UTF16, u"\u00DF", u"SS"), 1);
    EXPECT_EQ(sm.CompareN(ENC_UTF8, "abcX", "abcY", 3), 0);
    // The count is an upper limit: the shorter text still ends at its terminator and sorts first.
    EXPECT_EQ(sm.CompareN(ENC_UTF8, "ab", "abc", 3), -1);
    EXPECT_EQ(sm.CompareNNoCase(ENC_UTF16, u"abcX", u"ABCy", 3), 0);
    // The fourth unit decides, X against y folded to Y. An exact comparison would stop at a
    // against A and give 1.
    EXPECT_EQ(sm.CompareN(ENC_UTF16 | ENC_UPCASE, u"abcX", u"ABCy", 4), -1);
}

TEST_F(Strings, WildcardMatch) {
    // A caseFlag of 0 ignores case and 1 is exact. A star may stand for nothing, while a question
    // mark needs exactly one character. In "*a*ab" against "aaab" the second star must try again:
    // "ab" fails at index 1 and fits at index 2. An empty name is refused even for "*", but an
    // empty mask is merely no match.
    const struct {
        const char* name;
        const char* mask;
        uint32_t caseFlag;
        api::status_t want;
    } cases[] = {
        {"readme.txt", "*.TXT", 0, api::OK},
        {"readme.txt", "*.TXT", 1, api::ERR_NOMATCH},
        {"abc", "a*b*c", 1, api::OK},
        {"aXbYc", "a*b*c", 1, api::OK},
        {"ab", "a*b*c", 1, api::ERR_NOMATCH},
        {"abc", "a?c", 1, api::OK},
        {"ac", "a?c", 1, api::ERR_NOMATCH},
        {"abc", "***", 1, api::OK},
        {"abc", "abc?", 1, api::ERR_NOMATCH},
        {"aaab", "*a*ab", 1, api::OK},
        {"mississippi", "m*iss*ppi", 1, api::OK},
        {"abc", "", 1, api::ERR_NOMATCH},
        {"", "*", 1, api::ERR_INVALIDARG},
        {"\xC3\xA9t\xC3\xA9", "\xC3\x89*", 0, api::OK},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sm.MatchMask(ENC_UTF8, c.name, c.mask, c.caseFlag), c.want) << c.name << " " << c.mask;
        // Runs the same row again as UTF-16 with a counted name, so both entry points must agree.
        const std::u16string n = To16(c.name), m = To16(c.mask);
        EXPECT_EQ(sm.MatchMaskN(ENC_UTF16, n.c_str(), n.size(), m.c_str(), c.caseFlag), c.want) << c.name;
    }
    EXPECT_EQ(sm.MatchMaskN(4, u"a", 1, u"a", 1), api::ERR_UNSUPPORTED);
    EXPECT_EQ(sm.MatchMaskN(ENC_UTF8, "a", 1, nullptr, 1), api::ERR_INVALIDARG);
    EXPECT_EQ(sm.MatchMask(ENC_UTF8 | 0x40, "ABC", "a*", 1), api::OK); // the encoding's flag ignores case
    // Long masks of stars stay cheap.
    const std::string name(2000, 'a');
    EXPECT_EQ(sm.MatchMask(ENC_UTF8, name.c_str(), "*a*a*a*a*a*a*a*a*a*a*b", 1), api::ERR_NOMATCH);
}

TEST_F(Strings, FindCharacters) {
    // A UTF-8 character is passed as its bytes packed lowest first: C3 A9 becomes 0xA9C3. The two
    // accented letters start at byte offsets 1 and 4, with b at 3. The literal is split because b
    // is a hex digit.
    const char* t = "a\xC3\xA9" "b\xC3\xA9";
    EXPECT_EQ(sm.FindChar(ENC_UTF8, t, 0xA9C3), t + 1);
    EXPECT_EQ(sm.FindLastChar(ENC_UTF8, t, 0xA9C3), t + 4);
    EXPECT_EQ(sm.FindChar(ENC_UTF8, t, 0x89C3), nullptr);                    // É, case-sensitive
    EXPECT_EQ(sm.FindChar(ENC_UTF8 | ENC_UPCASE, t, 0x89C3), t + 1);         // ignoring case
    EXPECT_EQ(sm.FindLastChar(ENC_UTF8 | 0x40, t, 'B'), t + 3);
    EXPECT_EQ(sm.FindChar(ENC_UTF8 | 0x40 | 0x80, t, 'B'), nullptr);         // both flags: exact
    EXPECT_EQ(sm.FindChar(ENC_UTF8, t, 0xC3), nullptr);                      // not a whole sequence
    EXPECT_EQ(sm.FindChar(ENC_UTF8, "", 'a'), nullptr);
    EXPECT_EQ(sm.FindChar(ENC_UTF8, nullptr, 'a'), nullptr);

    // For UTF-16 the argument is the unit itself, and the results are offsets in units: the
    // slashes are at 0 and 2, the accented letter at 4.
    const char16_t p[] = u"/a/b\u00E9";
    EXPECT_EQ(sm.FindChar(ENC_UTF16, p, '/'), p);
    EXPECT_EQ(sm.FindLastChar(ENC_UTF16, p, '/'), p + 2);
    EXPECT_EQ(sm.FindChar(ENC_UTF16 | 0x40, p, 0xC9), p + 4);
    const char* x = "x/Y/y";
    EXPECT_EQ(sm.FindChar(ENC_LOCALE, x, '/'), x + 1);
    EXPECT_EQ(sm.FindLastChar(ENC_LOCALE | 0x80, x, 'y'), x + 4);
}

// --- strings -------------------------------------------------------------------------------

TEST_F(Strings, CreateAndRelease) {
    api::IString* s = nullptr;
    EXPECT_EQ(sm.CreateString(ENC_UTF8, "x", 1, nullptr), api::ERR_INVALIDARG);
    // A refused text must leave the output pointer null, so there is nothing to release.
    EXPECT_EQ(sm.CreateString(ENC_UTF8, "\xC0\x80", 2, &s), api::ERR_INVALIDARG);
    EXPECT_EQ(s, nullptr);
    s = Make("abc");
    // The text came in as UTF-8, but the string reports its own encoding and stores 16-bit units:
    // (3 + 1) * 2 = 8 bytes, terminator included.
    EXPECT_EQ(s->GetEncoding(), 2u);
    EXPECT_EQ(s->GetLength(), 3u);
    EXPECT_EQ(s->GetSizeInBytes(), 8u);
    s->Release();

    // A string holds its manager; the manager frees itself with its last reference.
    auto* own = api::CMemBased<core::StringManager>::New(&mm, nullptr);
    ASSERT_NE(own, nullptr);
    ASSERT_EQ(own->CreateString(ENC_UTF8, "a", 1, &s), api::OK);
    // Release answers the references left. The remaining one belongs to s, so the manager stays
    // alive until s goes; TearDown then confirms that both were freed.
    EXPECT_EQ(own->Release(), 1u);
    s->Release(); // frees the manager too
}

TEST_F(Strings, AppendAndReplace) {
    api::IString* s = Make("abc");
    EXPECT_EQ(s->AppendText(ENC_UTF8, "def"), api::OK);
    EXPECT_EQ(Text(s), u"abcdef");
    EXPECT_EQ(s->GetLength(), 6u);

    api::IString* r = Make("abc");
    // The first two arguments are the start and the number of units to replace; the new text may
    // be longer, so b becomes XY.
    EXPECT_EQ(r->ReplaceText(1, 1, ENC_UTF8, "XY"), api::OK);
    EXPECT_EQ(Text(r), u"aXYc");
    api::IString* t = Make("abc");
    // The replaced part would run from 2 to 4 in a string of length 3; it is refused, not clipped.
    EXPECT_EQ(t->ReplaceTextN(2, 2, ENC_UTF8, 0, 1, "Z"), api::ERR_INVALIDARG);
    EXPECT_EQ(t->ReplaceTextN(-1, 0, ENC_UTF8, 0, 1, "Z"), api::ERR_INVALIDARG);
    EXPECT_EQ(t->ReplaceTextN(1, 1, ENC_UTF8, 2, 2, "WXYZ"), api::OK); // skip 2, insert 2
    EXPECT_EQ(Text(t), u"aYZc");
    EXPECT_EQ(t->ReplaceTextN(0, 0, ENC_UTF8, 3, 2, "WXYZ"), api::ERR_INVALIDARG); // only 1 left
    // A refused replacement leaves the text as it was.
    EXPECT_EQ(Text(t), u"aYZc");
    EXPECT_EQ(t->ReplaceString(0, 4, s), api::OK);
    EXPECT_EQ(Text(t), u"abcdef");

    // A string without text gains a buffer on append even of nothing.
    api::IString* e = nullptr;
    ASSERT_EQ(sm.CreateString(ENC_UTF8, nullptr, 0, &e), api::OK);
    EXPECT_EQ(e->GetBuffer(), nullptr);
    EXPECT_EQ(e->AppendTextN(ENC_UTF8, "abc", 0), api::OK);
    EXPECT_NE(e->GetBuffer(), nullptr);
    EXPECT_TRUE(e->IsEmpty());
    // The buffer now exists but the size stays 0, so the terminator is not counted for an empty
    // string, unlike the 8 bytes reported for "abc".
    EXPECT_EQ(e->GetSizeInBytes(), 0u);
    // Concat returns a string to chain on, so both copies of aXYc end up in e.
    e->Concat(r)->Concat(r);
    EXPECT_EQ(Text(e), u"aXYcaXYc");
    e->Assign(s);
    EXPECT_EQ(Text(e), u"abcdef");
    // The byte FF cannot occur in UTF-8, so the append fails and the old text must survive.
    EXPECT_EQ(e->AppendText(ENC_UTF8, "\xFF"), api::ERR_INVALIDARG);
    EXPECT_EQ(Text(e), u"abcdef");
    for (api::IString* x : {s, r, t, e}) x->Release();
}

TEST_F(Strings, CharactersAndSizes) {
    api::IString* s = Make("abc");
    EXPECT_EQ(s->GetChar(0), 'a');
    // Index 3 is the terminator's place and the next two lie outside, yet all answer 0, so 0 alone
    // does not tell a caller which case it was.
    EXPECT_EQ(s->GetChar(3), 0);
    EXPECT_EQ(s->GetChar(-1), 0);
    EXPECT_EQ(s->GetChar(4), 0);
    api::IString* e = Make("\xC3\xA9");
    // The size is in bytes with the terminator: 2 + 1 in UTF-8 and (1 + 1) * 2 in UTF-16. An
    // unknown encoding answers 0.
    EXPECT_EQ(e->GetTextSize(ENC_UTF8), 3u);
    EXPECT_EQ(e->GetTextSize(ENC_UTF16), 4u);
    EXPECT_EQ(e->GetTextSize(3), 0u);

    char buf[8];
    uint64_t n = 0;
    EXPECT_EQ(s->GetText(ENC_UTF8, buf, 3, &n), api::ERR_BUFFERTOOSMALL);
    EXPECT_EQ(n, 4u);
    EXPECT_EQ(s->GetText(ENC_UTF8, buf, 4, &n), api::OK);
    EXPECT_STREQ(buf, "abc");
    EXPECT_EQ(s->GetTextRange(ENC_UTF8, buf, 8, &n, 1, 2), api::OK);
    EXPECT_STREQ(buf, "bc");
    // Two units from index 2 would pass the end at 3, and the range is refused rather than
    // shortened.
    EXPECT_EQ(s->GetTextRange(ENC_UTF8, buf, 8, &n, 2, 2), api::ERR_INVALIDARG);
    // Unlike Convert, GetText takes no null or zero-sized buffer as a size query; GetTextSize
    // serves that purpose.
    EXPECT_EQ(s->GetText(ENC_UTF8, nullptr, 8, &n), api::ERR_INVALIDARG);
    EXPECT_EQ(s->GetText(ENC_UTF8, buf, 0, &n), api::ERR_INVALIDARG);
    s->Release();
    e->Release();
}

TEST_F(Strings, CompareAndMatchStrings) {
    api::IString *a = Make("abc"), *b = Make("ABC"), *e1 = Make(""), *e2 = Make("");
    EXPECT_FALSE(a->IsEqual(b));
    // The second argument selects case as in the mask tests: 0 ignores it, 1 is exact. The result
    // is unsigned, so "less" arrives as 0xFFFFFFFF and a test for a negative value would miss it.
    EXPECT_EQ(a->Compare(b, 0), 0u);
    EXPECT_EQ(b->Compare(a, 1), 0xFFFFFFFFu);
    EXPECT_FALSE(e1->IsEqual(e2)); // an empty string compares as no match
    EXPECT_EQ(e1->Compare(e2, 1), api::ERR_NOMATCH);
    EXPECT_EQ(a->CompareText(ENC_UTF8, "abd", 1), 0xFFFFFFFFu);
    // The count of 2 limits both sides, leaving ab against ab; the differing third units are not
    // reached.
    EXPECT_EQ(a->CompareTextN(ENC_UTF8, "abd", 2, 1), 0u);
    EXPECT_EQ(a->MatchMaskText(ENC_UTF8, "A*", 0), api::OK);
    EXPECT_EQ(a->MatchMaskText(ENC_UTF8, "A*", 1), api::ERR_NOMATCH);
    // The count shortens the string and not the mask: the first two units of abc fit the mask ab,
    // which the whole string would not.
    EXPECT_EQ(a->MatchMaskTextN(ENC_UTF8, "ab", 2, 1), api::OK);
    EXPECT_EQ(a->MatchMaskString(b, 0), api::OK);
    // An empty string object answers no match even for a star, while MatchMask calls an empty name
    // an invalid argument.
    EXPECT_EQ(e1->MatchMaskText(ENC_UTF8, "*", 1), api::ERR_NOMATCH);
    for (api::IString* x : {a, b, e1, e2}) x->Release();
}

TEST_F(Strings, Searches) {
    api::IString* s = Make("abcb");
    // Starts at a value no search here can return, so an index that was not written would be
    // noticed.
    uint64_t i = 99;
    EXPECT_EQ(s->FindChar(ENC_UTF8, 'b', 0, &i), api::OK);
    EXPECT_EQ(i, 1u);
    // The reverse search includes its start position, so it finds the b at index 3 right away.
    EXPECT_EQ(s->FindCharReverse(ENC_UTF8, 'b', 3, &i), api::OK);
    EXPECT_EQ(i, 3u);
    EXPECT_EQ(s->FindChar(ENC_UTF8, 'z', 0, &i), api::ERR_NOMATCH);
    EXPECT_EQ(i, 3u); // the last position examined
    // A start equal to the length is allowed and finds nothing; a negative start is an argument
    // error.
    EXPECT_EQ(s->FindChar(ENC_UTF8, 'b', 4, &i), api::ERR_NOMATCH);
    EXPECT_EQ(s->FindChar(ENC_UTF8, 'b', -1, &i), api::ERR_INVALIDARG);
    EXPECT_EQ(s->FindChar(ENC_UTF8, 0xC3, 0, &i), api::ERR_INVALIDARG); // not a character on its own
    EXPECT_EQ(s->FindChar(ENC_UTF16, 'c', 0, &i), api::OK);
    EXPECT_EQ(i, 2u);

    api::IString* d = Make("abcd");
    // After the text length come the case flag and then the start index. BC is found in abcd at 1
    // when case is ignored, and not at all when it is exact.
    EXPECT_EQ(d->FindTextN(ENC_UTF8, "BC", 2, 0, 0, &i), api::OK);
    EXPECT_EQ(i, 1u);
    EXPECT_EQ(d->FindTextN(ENC_UTF8, "BC", 2, 1, 0, &i), api::ERR_NOMATCH);
    EXPECT_EQ(d->FindText(ENC_UTF8, "cd", 1, 2, &i), api::OK);
    EXPECT_EQ(i, 2u);
    EXPECT_EQ(d->FindText(ENC_UTF8, "cde", 1, 0, &i), api::ERR_NOMATCH);
    // An empty search text is refused rather than matching at the start.
    EXPECT_EQ(d->FindText(ENC_UTF8, "", 1, 0, &i), api::ERR_INVALIDARG);
    EXPECT_EQ(d->FindText(ENC_UTF8, "\xFF", 1, 0, &i), api::ERR_INVALIDARG);
    api::IString* n = Make("CB");
    EXPECT_EQ(s->FindString(n, 0, 0, &i), api::OK);
    EXPECT_EQ(i, 2u);
    EXPECT_EQ(s->FindString(n, 1, 0, &i), api::ERR_NOMATCH);
    for (api::IString* x : {s, d, n}) x->Release();
}

// --- printable UTF-8 --------------------------------------------------------------------

TEST_F(Strings, ToUtf8) {
    {
        // The last argument says whether the count before it applies. With false the text runs to
        // its terminator; with true a count of 0 means empty text.
        core::ToUtf8 none(&mm, ENC_UTF8, nullptr, 0, false);
        EXPECT_EQ(none.Get(), nullptr);
        const char* raw = "plain";
        core::ToUtf8 bytes(&mm, ENC_UTF8, raw, 0, false);
        // Terminated UTF-8 is handed back by pointer without a copy, so the source must outlive
        // the object.
        EXPECT_EQ(bytes.Get(), raw);
        core::ToUtf8 counted(&mm, ENC_LOCALE, "abcdef", 3, true);
        EXPECT_STREQ(counted.Get(), "abc");
        core::ToUtf8 stops(&mm, ENC_UTF8, "ab\0cd", 5, true);
        EXPECT_STREQ(stops.Get(), "ab");
        core::ToUtf8 empty(&mm, ENC_UTF16, u"abc", 0, true);
        EXPECT_STREQ(empty.Get(), "");
        core::ToUtf8 wide(&mm, ENC_UTF16, u"\u00E9t\u00E9", 0, false);
        EXPECT_STREQ(wide.Get(), "\xC3\xA9t\xC3\xA9");
        // A failed conversion yields a fixed message instead of null, so the result can still be
        // printed. A missing memory manager has its own message.
        core::ToUtf8 bad(&mm, ENC_UTF16, u"a\xDC00", 0, false);
        EXPECT_STREQ(bad.Get(), "ToUtf8::Can't convert");
        core::ToUtf8 other(&mm, 3, "x", 1, true);
        EXPECT_STREQ(other.Get(), "ToUtf8::Can't convert");
        core::ToUtf8 noMemory(nullptr, ENC_UTF16, u"x", 1, true);
        EXPECT_STREQ(noMemory.Get(), "ToUtf8::No memory");
    }
    std::u16string big(2000, u'x');
    core::ToUtf8 cut(&mm, ENC_UTF16, big.c_str(), 0, false);
    // The 2000 characters are cut to 1024 bytes, not counting the terminator, without any error
    // sign.
    EXPECT_EQ(std::strlen(cut.Get()), 1024u);
}

} // namespace

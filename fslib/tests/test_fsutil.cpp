/*
 * Checks the helper functions for short names, link data, random numbers, GUIDs, number texts and
 * LZNT1 forwarding. Most tests run a table of inputs and expected results through one function,
 * including the inputs it has to refuse. FixedTime replaces the clock, so values that depend on
 * time can be repeated. The NameUtil fixture supplies the memory and string managers and expects
 * no memory in use after each of its tests.
 */
#include <gtest/gtest.h>
#include <cstring>
#include <string>
#include "core/memmgr.h"
#include "core/strings.h"
#include "fslib/fsutil.h"
#include "fslib/volume.h"
#include <vector>
#include "memfs.h"

namespace {

// A clock that stands still at the given value. Release does nothing, because the tests keep these
// objects on the stack.
class FixedTime final : public api::ITime {
public:
    explicit FixedTime(uint64_t now) : now(now) {}
    uint64_t GetTime() override { return now; }
    int32_t GetTimeZoneBias() override { return 0; }
    void Release() override {}
    uint64_t now;
};

class NameUtil : public ::testing::Test {
protected:
    void TearDown() override {
        // The link data is the one result here that a test frees itself; a forgotten block shows
        // up in this count.
        api::MemoryStats st{};
        ASSERT_EQ(mm.GetStats(&st), api::OK);
        EXPECT_EQ(st.currentBytes, 0u);
    }
    core::TMemMgr mm{nullptr, 0};
    core::StringManager sm{&mm, nullptr};
};

// --- short names ---------------------------------------------------------------------------------

TEST_F(NameUtil, MakeShortNameFromByteNames) {
    struct Case {
        const char* name;
        bool upper;
        const char* expected;
    };
    // Spaces and all dots but the last real one go, characters not allowed in a short name become
    // '_', and the parts are cut to 8 and 3. So "hello world.tar.gz" becomes "helloworldtar" and
    // "gz", then "hellowor.gz". Leading and trailing dots do not start an extension. A name of
    // dots alone succeeds with an empty result.
    const Case cases[] = {
        {"hello world.tar.gz", false, "hellowor.gz"},
        {".profile", false, "profile"},
        {"a.b.", false, "a.b"},
        {"x*y", false, "x_y"},
        {"...", false, ""},
        {"abc.defgh", false, "abc.def"},
        {"a+b,c;d=e[f]g.t x t", false, "a_b_c_d_.txt"},
        {"q\"<>:?\\/", false, "q_______"},
        {"readme.txt", true, "README.TXT"},
        {"\xc3\xa9t\xc3\xa9.txt", true, "\xc3\xa9T\xc3\xa9.TXT"}, // bytes of a sequence stay
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        char out[13];
        std::memset(out, '#', sizeof(out));
        uint64_t length = 99;
        // A length of ~0 means up to the NUL.
        ASSERT_EQ(VORN::MakeShortName(&sm, api::ENC_UTF8, c.name, ~0ull, out, sizeof(out), c.upper, &length), api::OK);
        EXPECT_STREQ(out, c.expected);
        EXPECT_EQ(length, std::strlen(c.expected));
    }
    char out[16];
    uint64_t length = 0;
    EXPECT_EQ(VORN::MakeShortName(nullptr, 1, "a", 1, out, 13, false, &length), api::ERR_INVALIDARG);
    // 13 is the smallest output size accepted: 8 + 1 + 3 characters and the NUL. An empty input is
    // an error, unlike an input that becomes empty on the way.
    EXPECT_EQ(VORN::MakeShortName(&sm, 1, "a", 1, out, 12, false, &length), api::ERR_INVALIDARG);
    EXPECT_EQ(VORN::MakeShortName(&sm, 1, "", ~0ull, out, 13, false, &length), api::ERR_INVALIDARG);
    EXPECT_EQ(VORN::MakeShortName(&sm, 3, "a", 1, out, 13, false, &length), api::ERR_UNKNOWNENCODING);
}

TEST_F(NameUtil, MakeShortNameFromUtf16Names) {
    char16_t out[13];
    uint64_t length = 0;
    // The output size counts 16-bit units here, not bytes. Upper-casing also reaches letters
    // outside ASCII, which stay unchanged in the UTF-8 case.
    ASSERT_EQ(VORN::MakeShortName(&sm, api::ENC_UTF16, u"hello world.tar.gz", 18, out, 13, false, &length), api::OK);
    EXPECT_EQ(std::u16string(out), u"hellowor.gz");
    EXPECT_EQ(length, 11u);
    ASSERT_EQ(VORN::MakeShortName(&sm, api::ENC_UTF16, u"\u00e9t\u00e9.txt", ~0ull, out, 13, true, &length), api::OK);
    EXPECT_EQ(std::u16string(out), u"\u00c9T\u00c9.TXT");
}

TEST_F(NameUtil, ShortNameTails) {
    struct Add {
        const char* in;
        const char* out;
    };
    // The base is cut to 6 characters to make room for "~1" within 8; a shorter base stays whole.
    // The name may grow, as "A" does to "A~1", so the functions need a buffer of full short-name
    // size.
    const Add adds[] = {
        {"ABCDEFGH.TXT", "ABCDEF~1.TXT"}, {"ABCDEFG.TXT", "ABCDEF~1.TXT"}, {"A", "A~1"}, {"AB.C", "AB~1.C"},
    };
    for (const Add& c : adds) {
        SCOPED_TRACE(c.in);
        char name[13] = {};
        std::strcpy(name, c.in);
        uint64_t length = 0;
        ASSERT_EQ(VORN::AddShortNameTail(api::ENC_UTF8, name, &length), api::OK);
        EXPECT_STREQ(name, c.out);
        EXPECT_EQ(length, std::strlen(c.out));
    }

    struct Inc {
        const char* in;
        api::status_t status;
        const char* out;
    };
    // The base gives up a character only when the number gains a digit and there is no room:
    // "ABCDEF~9" becomes "ABCDE~10", but "AB~9" becomes "AB~10". After "A~999999" the tail
    // "~1000000" would fill all 8 places and leave no base, so that is refused, as is a name
    // without a numeric tail.
    const Inc incs[] = {
        {"ABCDEF~9.TXT", api::OK, "ABCDE~10.TXT"},
        {"AB~9", api::OK, "AB~10"},
        {"AB~1.TXT", api::OK, "AB~2.TXT"},
        {"AB~99.T", api::OK, "AB~100.T"},
        {"A~999999", api::ERR_INVALIDVALUE, nullptr},
        {"ABC", api::ERR_INVALIDVALUE, nullptr},
        {"AB~X", api::ERR_INVALIDVALUE, nullptr},
    };
    for (const Inc& c : incs) {
        SCOPED_TRACE(c.in);
        char name[13] = {};
        std::strcpy(name, c.in);
        uint64_t length = 0;
        ASSERT_EQ(VORN::IncrementShortNameTail(api::ENC_UTF8, name, &length), c.status);
        if (c.out) {
            EXPECT_STREQ(name, c.out);
            EXPECT_EQ(length, std::strlen(c.out));
        }
    }
    char16_t wide[13] = u"ABCDEF~9.TXT";
    uint64_t length = 0;
    ASSERT_EQ(VORN::IncrementShortNameTail(api::ENC_UTF16, wide, &length), api::OK);
    EXPECT_EQ(std::u16string(wide), u"ABCDE~10.TXT");

    struct Get {
        const char* in;
        api::status_t status;
        uint32_t number;
    };
    // The digits have to be followed by the end of the name, a dot or a space. "A~5 B" therefore
    // gives 5, while "AB~1X" has no valid tail.
    const Get gets[] = {
        {"ABC~12.TXT", api::OK, 12}, {"ABCDEF~1", api::OK, 1}, {"A~5 B", api::OK, 5},
        {"ABCDEFGH", api::ERR_INVALIDVALUE, 0}, {"AB~1X", api::ERR_INVALIDVALUE, 0},
    };
    for (const Get& c : gets) {
        SCOPED_TRACE(c.in);
        uint32_t number = 0;
        ASSERT_EQ(VORN::GetShortNameTail(api::ENC_UTF8, c.in, &number), c.status);
        EXPECT_EQ(number, c.number);
    }
    EXPECT_EQ(VORN::AddShortNameTail(7, wide, &length), api::ERR_UNKNOWNENCODING);
}

// --- links, random values, GUIDs ---------------------------------------------------------------------

TEST_F(NameUtil, InterixLinkData) {
    VORN::CFileSystem* fs = memfs::MemFs::Factory<'A'>(&mm, &sm, nullptr, nullptr);
    ASSERT_NE(fs, nullptr);
    void* data = nullptr;
    uint64_t size = 0;
    // The input length includes the NUL: 3 + 2 + 1 = 6 bytes of UTF-8. The result is an 8-byte
    // mark followed by the target in UTF-16 with its NUL, 8 + 5 * 2 = 18 bytes. The caller frees
    // it.
    ASSERT_EQ(VORN::MakeInterixLink(fs, "ab/\xc3\xa9", 6, &data, &size), api::OK);
    const uint8_t expected[] = {'I', 'n', 't', 'x', 'L', 'N', 'K', 1, 'a', 0, 'b', 0, '/', 0, 0xE9, 0, 0, 0};
    ASSERT_EQ(size, sizeof(expected));
    EXPECT_EQ(std::memcmp(data, expected, sizeof(expected)), 0);
    mm.Free(data);
    // An empty target still has its NUL, so the size is 8 + 2 = 10. A length of 0 lacks even that
    // and is refused.
    ASSERT_EQ(VORN::MakeInterixLink(fs, "", 1, &data, &size), api::OK);
    EXPECT_EQ(size, 10u);
    mm.Free(data);
    EXPECT_EQ(VORN::MakeInterixLink(fs, "\xff", 2, &data, &size), api::ERR_INVALIDVALUE);
    EXPECT_EQ(VORN::MakeInterixLink(fs, "x", 0, &data, &size), api::ERR_INVALIDARG);
    fs->Destroy();
}

TEST(RandomAndGuid, NextRandomNeverAnswersZero) {
    FixedTime zero(0), bad(0xFFFFFF80); // the one seed that mixes to 0
    EXPECT_EQ(VORN::NextRandom32(1, &zero), 0x02000002u);
    EXPECT_NE(VORN::NextRandom32(0xFFFFFF80, &bad), 0u);
    EXPECT_NE(VORN::NextRandom32(0, &bad), 0u);
    // A seed of 0 is replaced and behaves like 0x11111111.
    EXPECT_EQ(VORN::NextRandom32(0, &zero), VORN::NextRandom32(0x11111111, &zero));
    uint32_t r = 0;
    // Each result is the next seed, as a caller would use it, so a zero would show up anywhere
    // along the chain.
    for (int i = 0; i < 1000; ++i) {
        r = VORN::NextRandom32(r, &zero);
        ASSERT_NE(r, 0u);
    }
}

TEST(RandomAndGuid, GuidsAndTheirText) {
    uint8_t bytes[16];
    for (int i = 0; i < 16; ++i) bytes[i] = static_cast<uint8_t>(i);
    char text[40];
    EXPECT_EQ(VORN::GuidToText(bytes, text, sizeof(text), true), 36u);
    // The first three groups are read as little-endian numbers, so bytes 0 to 3 appear as
    // 03020100; the last eight bytes keep their order. The flag selects upper-case digits.
    EXPECT_STREQ(text, "03020100-0504-0706-0809-0A0B0C0D0E0F");
    bytes[15] = 0xAB;
    EXPECT_EQ(VORN::GuidToText(bytes, text, 37, false), 36u);
    EXPECT_STREQ(text, "03020100-0504-0706-0809-0a0b0c0d0eab");
    std::memset(text, '#', sizeof(text));
    // The text needs 36 characters and a NUL. With 36 bytes the function returns 0 and leaves the
    // buffer as it was.
    EXPECT_EQ(VORN::GuidToText(bytes, text, 36, true), 0u);
    EXPECT_EQ(text[0], '#');

    FixedTime t1(0), t2(123456789);
    uint8_t g1[16], g2[16], g3[16];
    VORN::MakeGuid(&t1, g1);
    std::memcpy(g2, g1, 16);
    // The second call writes to g1 again, since the output address is part of what must match; the
    // first result was saved in g2.
    VORN::MakeGuid(&t1, g1);
    EXPECT_EQ(std::memcmp(g1, g2, 16), 0); // same clock, time service and output address
    EXPECT_EQ(g1[0] | g1[1] | g1[2] | g1[3], 0); // t = 0
    VORN::MakeGuid(&t2, g3);
    EXPECT_NE(std::memcmp(g1, g3, 8), 0);
}

// --- numbers ---------------------------------------------------------------------------------------

TEST(NumberText, DecimalHexAndGigabytes) {
    char buf[16] = {};
    // The last argument limits the digits and the leading ones are kept, so 4294967295 gives
    // "429". Zero gives no digits at all, unlike U64ToHex.
    EXPECT_EQ(VORN::U32ToDecimal(4294967295u, buf, 3), 3u);
    EXPECT_EQ(std::string(buf, 3), "429");
    EXPECT_EQ(VORN::U32ToDecimal(120, buf, 10), 3u);
    EXPECT_EQ(std::string(buf, 3), "120");
    EXPECT_EQ(VORN::U32ToDecimal(0, buf, 10), 0u);
    uint16_t wide[4] = {};
    EXPECT_EQ(VORN::U32ToDecimalW(987, wide, 4), 3u);
    EXPECT_EQ(std::u16string(reinterpret_cast<char16_t*>(wide), 3), u"987");

    EXPECT_STREQ(VORN::U64ToHex(0, buf), "0");
    EXPECT_STREQ(VORN::U64ToHex(0xDEADBEEF, buf), "deadbeef");
    // Sixteen digits and a NUL would not fit in buf. With null the function uses its own buffer,
    // which the next such call overwrites.
    EXPECT_STREQ(VORN::U64ToHex(~0ull, nullptr), "ffffffffffffffff");
    EXPECT_EQ(VORN::U64ToHex(1, nullptr), VORN::U64ToHex(2, nullptr)); // one shared buffer

    struct Parse {
        const char* text;
        int64_t count;
        uint64_t value;
        bool error;
    };
    // Parsing stops at the first character that is not a digit, sets the error and returns the
    // value so far: "1a2" gives 12 if the bad character is skipped over, so the table pins the
    // exact result. A count of 0 gives 0 without an error, and "42x" with count 2 never reaches
    // the x.
    const Parse parses[] = {{"123", 3, 123, false}, {"1a2", 3, 12, true}, {"5", 0, 0, false}, {"42x", 2, 42, false}};
    for (const Parse& p : parses) {
        SCOPED_TRACE(p.text);
        // Starts as the opposite of the expected value, so the check fails if the function does
        // not write it.
        bool error = !p.error;
        EXPECT_EQ(VORN::ParseDecimal(p.text, p.count, &error), p.value);
        EXPECT_EQ(error, p.error);
    }
    bool error = true;
    EXPECT_EQ(VORN::ParseDecimalW(reinterpret_cast<const uint16_t*>(u"907"), 3, &error), 907u);
    EXPECT_FALSE(error);

    struct Gb {
        uint64_t bytes;
        uint32_t whole;
        uint32_t hundredths;
    };
    // The fraction is cut, not rounded: one byte below 1 GiB gives 0.99. 0x60000000 is 1.5 GiB and
    // gives 1 and 50.
    const Gb gbs[] = {
        {0x60000000, 1, 50}, {0x3FFFFFFF, 0, 99}, {0, 0, 0}, {(10ull << 30) + (1ull << 28), 10, 25},
    };
    for (const Gb& g : gbs) {
        SCOPED_TRACE(g.bytes);
        uint32_t hundredths = 100;
        EXPECT_EQ(VORN::SizeToGb(&g.bytes, &hundredths), g.whole);
        EXPECT_EQ(hundredths, g.hundredths);
    }
    VORN::Nop(nullptr, nullptr);
}

} // namespace

TEST(FsApiLznt1, ForwardsToTheCodec) {
    uint32_t ws = 0;
    ASSERT_EQ(VORN::ApiLznt1GetWorkspaceSize(2, &ws), 0);
    // The work area can be sized only after the first call has answered. The packed buffer is
    // larger than the input, which leaves room for data that hardly shrinks.
    std::vector<uint8_t> work(ws), in(8192, 'a'), packed(9000), out(8192);
    for (size_t i = 0; i < in.size(); i += 7) in[i] = uint8_t(i);
    uint32_t clen = 0, ulen = 0;
    // Any status from 0 up counts as success for compression, while decompression below must
    // return exactly 0. The compressed length, not the buffer size, goes on to the decompressor.
    ASSERT_GE(VORN::ApiLznt1Compress(nullptr, 2, in.data(), uint32_t(in.size()), packed.data(),
                                     uint32_t(packed.size()), &clen, work.data()), 0);
    ASSERT_EQ(VORN::ApiLznt1Decompress(nullptr, out.data(), uint32_t(out.size()), packed.data(), clen, &ulen), 0);
    EXPECT_EQ(ulen, in.size());
    EXPECT_EQ(out, in);
    EXPECT_EQ(VORN::ApiLznt1GetWorkspaceSize(77, &ws), -1);
}

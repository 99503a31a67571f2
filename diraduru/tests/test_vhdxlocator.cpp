// VHDX parent locator: parsing limits, building order, the relative path
// and linkage keys, and values from an independent encoder.
#include <gtest/gtest.h>
#include <cstring>
#include "api/byteorder.h"
#include "diraduru/imstatus.h"
#include "im_support.h"
#include "vhdx/vhdxlocator.h"
#include "vhdx_support.h"

using namespace diraduru;
using namespace diraduru::VHDX;
using namespace vhdxtest;

namespace {

// A locator value laid out by hand: header, entry table, then each key and
// value in entry order.
std::string Encode(const GuidBytes& type, const std::vector<std::pair<std::string, std::string>>& kv) {
    // The fixed part is 20 bytes: the 16-byte type, two zero bytes and a 16-bit entry count at
    // offset 18, low byte first. The tests below patch fields at these offsets.
    std::string out(reinterpret_cast<const char*>(type.b), 16);
    out += std::string(2, '\0');
    out += char(kv.size() & 0xFF);
    out += char(kv.size() >> 8);
    std::string table, data;
    // Offsets count from the start of the locator value, so the first key lands right after the
    // table: at 32 with one entry, at 44 with two.
    uint32_t at = 20 + 12 * uint32_t(kv.size());
    for (const auto& [k, v] : kv) {
        uint8_t e[12];
        api::PutLe32(e, at);
        // A value sits directly behind its key. With one entry whose key is "relative_path" (26
        // bytes of UTF-16) the key is at 32 and the value at 58. Lengths are in bytes, not
        // characters.
        api::PutLe32(e + 4, at + uint32_t(k.size()));
        api::PutLe16(e + 8, uint16_t(k.size()));
        api::PutLe16(e + 10, uint16_t(v.size()));
        table.append(reinterpret_cast<char*>(e), 12);
        data += k + v;
        at += uint32_t(k.size() + v.size());
    }
    return out + table + data;
}

// The result points into the string. Passing a temporary is fine within a single call, but the
// pointer must not be kept after that statement.
const uint8_t* U8(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

std::string Value(ParentLocatorCache& c, const char* key) {
    uint32_t n = 0;
    // A failing status of whatever kind becomes "<absent>", so a comparison with it shows that the
    // lookup failed, not why.
    if (c.GetValueLength(key, &n) != api::OK) return "<absent>";
    std::string v(n, '\0');
    EXPECT_EQ(c.GetValue(key, reinterpret_cast<uint8_t*>(v.data()), n), api::OK);
    return v;
}

} // namespace

TEST(VhdxLocator, ParseLimits) {
    imtest::Job job;
    const std::string rel = Utf16(u"relative_path"), vol = Utf16(u"volume_path"), path = Utf16(u"p.vhdx");
    std::string twoEntries = Encode(GUID_LOCATOR_TYPE_VHDX, {});
    // Byte 18 is the low byte of the entry count. The value is long enough for the 20-byte header,
    // so it is the table size check that has to refuse it.
    twoEntries[18] = 2;
    twoEntries += std::string(20, '\0'); // 40 bytes: the table needs 44
    std::string wrap = Encode(GUID_LOCATOR_TYPE_VHDX, {{rel, path}});
    // Offset 20 is the first entry's key offset and offset 28 its key length. 0xFFFFFFF0 + 0x20 is
    // 0x10 in 32 bits, which would look in range, so the sum has to be checked without wrapping.
    api::PutLe32(reinterpret_cast<uint8_t*>(wrap.data()) + 20, 0xFFFFFFF0);
    api::PutLe16(reinterpret_cast<uint8_t*>(wrap.data()) + 28, 0x20);
    std::string huge = Encode(GUID_LOCATOR_TYPE_VHDX, {{rel, path}});
    // Offset 30 is the value length of the first entry; 65535 bytes run far past the end of this
    // 70-byte value.
    api::PutLe16(reinterpret_cast<uint8_t*>(huge.data()) + 30, 0xFFFF);
    struct Case {
        std::string value;
        api::status_t want;
        uint32_t count;
    } cases[] = {
        {Encode(GUID_LOCATOR_TYPE_VHDX, {}), api::OK, 0},
        {Encode(GUID_LOCATOR_TYPE_VHDX, {}).substr(0, 19), api::ERR_INVALIDARG, 0},
        {twoEntries, ERR_IMAGE_INVALID, 0},
        {wrap, ERR_IMAGE_INVALID, 0},
        {huge, ERR_IMAGE_INVALID, 0},
        {Encode(GUID_LOCATOR_TYPE_VHDX, {{rel, path}, {vol, ""}}), api::ERR_INVALIDARG, 0},
        {Encode(GUID_LOCATOR_TYPE_VHDX, {{"", path}}), api::ERR_INVALIDARG, 0},
        {Encode(GUID_LOCATOR_TYPE_VHDX, {{rel, path}, {vol, path}, {rel, vol}}), api::OK, 2},
    };
    for (const Case& c : cases) {
        ParentLocatorCache cache(&job.mm, job.log());
        EXPECT_EQ(cache.Parse(U8(c.value), c.value.size()), c.want) << c.value.size();
        // The count is checked after failures too. In the case with an empty second value the
        // first entry is good, yet the cache must end up with 0 keys, not 1.
        EXPECT_EQ(cache.Count(), c.count);
    }
    ParentLocatorCache cache(&job.mm, job.log());
    // Index 7 is the last case, in which "relative_path" comes first with path and then with vol.
    // A case inserted before it shifts this index.
    const std::string v = cases[7].value;
    ASSERT_EQ(cache.Parse(U8(v), v.size()), api::OK);
    EXPECT_EQ(Value(cache, "relative_path"), vol); // a repeated key keeps its last value
    EXPECT_EQ(cache.Parse(nullptr, 40), api::ERR_INVALIDARG);
}

TEST(VhdxLocator, BuildOrderAndIndependentEncoder) {
    imtest::Job job;
    ParentLocatorCache cache(&job.mm, job.log());
    // A cache filled by hand has no type from a parse, so it is set here; Serialize has to
    // reproduce it for the comparison with want.
    std::memcpy(cache.type, GUID_LOCATOR_TYPE_VHDX.b, 16);
    const std::string link = Utf16(u"{2dc27766-f623-4200-9d64-115e9bfd4a08}"), rel = Utf16(u"..\\p.vhdx");
    ASSERT_EQ(cache.SetValue("parent_linkage", U8(link), uint32_t(link.size())), api::OK);
    ASSERT_EQ(cache.SetValue("relative_path", U8(rel), uint32_t(rel.size())), api::OK);
    // A zero-length value is refused and must leave no key behind, since want below has two
    // entries only.
    EXPECT_EQ(cache.SetValue("volume_path", U8(rel), 0), api::ERR_INVALIDARG);
    uint64_t size = 0;
    ASSERT_EQ(cache.GetSerializedSize(&size), api::OK);
    const std::string want = Encode(GUID_LOCATOR_TYPE_VHDX, {{Utf16(u"relative_path"), rel},
                                                             {Utf16(u"parent_linkage"), link}});
    // Header and table take 44 bytes, the relative path key and value 26 + 18, the linkage key and
    // value 28 + 76: 192 in total.
    ASSERT_EQ(size, want.size());
    std::string out(size, '\0');
    // One byte short is refused. The next call takes its capacity from out.size(), because size
    // was handed to this failing call as its output.
    EXPECT_EQ(cache.Serialize(reinterpret_cast<uint8_t*>(out.data()), size - 1, &size), api::ERR_INVALIDARG);
    ASSERT_EQ(cache.Serialize(reinterpret_cast<uint8_t*>(out.data()), out.size(), &size), api::OK);
    EXPECT_EQ(out, want); // the most recently set key is entry 0
    // Values from the independent encoder parse to the same keys.
    ParentLocatorCache back(&job.mm, job.log());
    const std::string other = Encode(GUID_LOCATOR_TYPE_VHDX, {{Utf16(u"volume_path"), Utf16(u"\\\\?\\Volume{x}\\")},
                                                              {Utf16(u"parent_linkage"), link},
                                                              {Utf16(u"relative_path"), rel}});
    ASSERT_EQ(back.Parse(U8(other), other.size()), api::OK);
    EXPECT_EQ(back.Count(), 3u);
    EXPECT_EQ(Value(back, "relative_path"), rel);
    EXPECT_EQ(Value(back, "parent_linkage"), link);
    EXPECT_EQ(Value(back, "Relative_path"), "<absent>"); // keys are case-sensitive
    // DeleteKey takes the stored UTF-16 key and its length in bytes, here 11 characters or 22
    // bytes, unlike GetValue, which takes a narrow name.
    ASSERT_EQ(back.DeleteKey(U8(Utf16(u"volume_path")), 22), api::OK);
    EXPECT_EQ(back.DeleteKey(U8(Utf16(u"volume_path")), 22), api::ERR_NOMATCH);
    EXPECT_EQ(LocatorKeyIndex(U8(Utf16(u"absolute_win32_path")), 38), 4);
    EXPECT_EQ(LocatorKeyIndex(U8(Utf16(u"relative_path")), 26), 2);
    // A prefix of a known key is no match. Comparing just the 24 bytes given would wrongly find
    // "relative_path".
    EXPECT_EQ(LocatorKeyIndex(U8(Utf16(u"relative_pat")), 24), -1);
    uint8_t small[4];
    EXPECT_EQ(back.GetValue("relative_path", small, 4), api::ERR_INVALIDARG);
}

TEST(VhdxLocator, RelativePathAndHostPath) {
    imtest::Job job;
    // The stored path starts from the child's directory. From /img/d to /img/e/f/parent.vhdx the
    // common part is /img, so one ".." leaves d and "e\f" leads down. The last case covers
    // characters of two and three UTF-8 bytes.
    struct Case {
        const char* child;
        const char* parent;
        std::u16string stored;
    } cases[] = {
        {"/img/d/child.vhdx", "/img/d/parent.vhdx", u"parent.vhdx"},
        {"/img/d/child.vhdx", "/img/parent.vhdx", u"..\\parent.vhdx"},
        {"/img/d/child.vhdx", "/img/e/f/parent.vhdx", u"..\\e\\f\\parent.vhdx"},
        {"/img/d/child.vhdx", "/img/d/p\xC3\xA4rent \xE2\x82\xAC.vhdx", u"p\u00E4rent \u20AC.vhdx"},
    };
    for (const Case& c : cases) {
        ParentLocatorCache cache(&job.mm, job.log());
        std::memcpy(cache.type, GUID_LOCATOR_TYPE_VHDX.b, 16);
        ParentLocatorAdapter a(&job.mm, job.log());
        ASSERT_EQ(a.Attach(&cache, c.child), api::OK);
        uint32_t length = 0;
        bool tooSmall = false;
        // Without a stored path the answer is a missing key, not an empty path with tooSmall set.
        EXPECT_EQ(a.GetParentPath(nullptr, 0, &length, &tooSmall), api::ERR_NOMATCH);
        ASSERT_EQ(a.SetRelativePath(c.parent), api::OK);
        ASSERT_EQ(a.SetRelativePath(c.parent), api::OK);
        EXPECT_EQ(cache.Count(), 1u); // set twice, kept once
        EXPECT_EQ(Value(cache, "relative_path"), Utf16(c.stored));
        // A null buffer of size 0 is a length query: it succeeds, sets tooSmall and gives the
        // length in UTF-8 bytes without the terminator.
        ASSERT_EQ(a.GetParentPath(nullptr, 0, &length, &tooSmall), api::OK);
        EXPECT_TRUE(tooSmall);
        EXPECT_EQ(length, std::strlen(c.parent));
        // The filler shows a missing terminator: an 'x' left after the path would make the string
        // comparison fail.
        std::string out(length + 1, 'x');
        // The first case has 18 bytes, so a buffer of 18 is still too small and 19 fits. Too small
        // is reported through the flag, with status OK.
        ASSERT_EQ(a.GetParentPath(out.data(), length, &length, &tooSmall), api::OK);
        EXPECT_TRUE(tooSmall);
        ASSERT_EQ(a.GetParentPath(out.data(), length + 1, &length, &tooSmall), api::OK);
        EXPECT_FALSE(tooSmall);
        EXPECT_STREQ(out.c_str(), c.parent); // a host path with "/"
    }
    // Either separator in a stored value resolves to a host path.
    for (const std::u16string& stored : {std::u16string(u"..\\x\\p.vhdx"), std::u16string(u"../x/p.vhdx")}) {
        ParentLocatorCache cache(&job.mm, job.log());
        std::memcpy(cache.type, GUID_LOCATOR_TYPE_VHDX.b, 16);
        const std::string v = Utf16(stored);
        // Stored directly, because SetRelativePath writes backslashes and could not produce the
        // "/" variant.
        ASSERT_EQ(cache.SetValue("relative_path", U8(v), uint32_t(v.size())), api::OK);
        ParentLocatorAdapter a(&job.mm, job.log());
        ASSERT_EQ(a.Attach(&cache, "/img/d/child.vhdx"), api::OK);
        char out[64];
        uint32_t length = 0;
        bool tooSmall = true;
        ASSERT_EQ(a.GetParentPath(out, sizeof(out), &length, &tooSmall), api::OK);
        // The ".." is folded into the child's directory: /img/d and ..\x\p.vhdx give
        // /img/x/p.vhdx.
        EXPECT_STREQ(out, "/img/x/p.vhdx");
    }
}

TEST(VhdxLocator, LinkageAndAdapterRefusals) {
    imtest::Job job;
    ParentLocatorCache cache(&job.mm, job.log());
    ParentLocatorAdapter a(&job.mm, job.log());
    EXPECT_EQ(a.Attach(&cache, "/x/c.vhdx"), api::ERR_INVALIDARG); // another locator type
    std::memcpy(cache.type, GUID_LOCATOR_TYPE_VHDX.b, 16);
    EXPECT_EQ(a.Attach(&cache, ""), api::ERR_INVALIDARG);
    EXPECT_EQ(a.Attach(nullptr, "/x/c.vhdx"), api::ERR_INVALIDARG);
    EXPECT_EQ(a.Attach(&cache, ("/" + std::string(1100, 'a')).c_str()), ERR_IMAGE_PATH_LONG);
    // The refused calls above must not spoil the adapter; a later valid Attach still works.
    ASSERT_EQ(a.Attach(&cache, "/x/c.vhdx"), api::OK);
    uint8_t g[16];
    EXPECT_EQ(a.GetParentLinkage(g), api::ERR_NOMATCH);
    ASSERT_EQ(a.SetParentLinkage(GUID_BAT_REGION.b), api::OK);
    // The identifier is stored as 38 UTF-16 characters: lower-case hex digits with dashes, inside
    // braces.
    EXPECT_EQ(Value(cache, "parent_linkage"), Utf16(u"{2dc27766-f623-4200-9d64-115e9bfd4a08}"));
    ASSERT_EQ(a.GetParentLinkage(g), api::OK);
    EXPECT_TRUE(GuidEqual(g, GUID_BAT_REGION.b));
    struct Case {
        std::string value;
        api::status_t want;
    } cases[] = {
        {Utf16(u"2dc27766-f623-4200-9d64-115e9bfd4a08"), api::ERR_INVALIDARG}, // no brace
        {Utf16(u"{2dc27766-f623-4200-9d64"), api::ERR_INVALIDARG},
        {std::string("{", 1), api::ERR_INVALIDARG},                             // one byte
        {Utf16(u"{2dc27766-f623-4200-9d64-115e9bfd4a08"), api::OK},            // the closing brace is not needed
        {Utf16(u"{") + std::string("\x00\xDC", 2), api::ERR_INVALIDARG},       // a lone surrogate
    };
    for (const Case& c : cases) {
        // The cache takes any non-empty bytes without looking at their form, so a malformed
        // linkage is noticed when GetParentLinkage reads it.
        ASSERT_EQ(cache.SetValue("parent_linkage", U8(c.value), uint32_t(c.value.size())), api::OK);
        EXPECT_EQ(a.GetParentLinkage(g), c.want) << c.value.size();
    }
    // One byte is half a UTF-16 unit. For the path this is reported as an invalid image, while the
    // one-byte linkage above gives an invalid argument.
    const std::string one("p", 1);
    ASSERT_EQ(cache.SetValue("relative_path", U8(one), 1), api::OK);
    uint32_t length = 0;
    bool tooSmall = false;
    EXPECT_EQ(a.GetParentPath(nullptr, 0, &length, &tooSmall), ERR_IMAGE_INVALID);
}

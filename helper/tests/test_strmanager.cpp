/*
 * Checks the helper's string manager, which adds a composed upper-case form to the plain
 * conversion of text. Each test gets a new manager over its own memory manager from the fixture.
 * Convert is called with a source and a target encoding, and the bit 0x80 on the target asks for
 * the upper-case form.
 */
#include <gtest/gtest.h>
#include <cstring>
#include <string>
#include "core/memmgr.h"
#include "helper/StrManager.h"

namespace {

class StrManagerTest : public ::testing::Test {
protected:
    core::TMemMgr mm{nullptr, 0};
    helper::StrManager sm{&mm, nullptr};
};

TEST_F(StrManagerTest, UpperFormIsComposedUpperCase) {
    // "e" + combining acute, "ß", "a": NFC then upper case of the root locale.
    const char src[] = "e\xCC\x81\xC3\x9F" "a";
    char out[16];
    memset(out, 'x', sizeof out);
    uint64_t n = 0;
    ASSERT_EQ(sm.Convert(1, src, strlen(src), 1 | 0x80, out, sizeof out, &n), api::OK);
    // U+00C9 takes two bytes and ß becomes SS, so n is 5.
    EXPECT_EQ(std::string(out, n), "\xC3\x89SSA");
    EXPECT_EQ(out[n], '\0');

    std::u16string wide = u"e\u0301t\u00e9";
    char16_t w[8];
    ASSERT_EQ(sm.Convert(2, wide.data(), wide.size(), 2 | 0x80, w, 8, &n), api::OK);
    EXPECT_EQ(std::u16string(w, n), u"\u00c9T\u00c9");
    EXPECT_EQ(w[n], 0);

    // Exactly full: no terminator written.
    char16_t exact[3] = {1, 1, 1};
    ASSERT_EQ(sm.Convert(2, wide.data(), wide.size(), 2 | 0x80, exact, 3, &n), api::OK);
    EXPECT_EQ(n, 3u);
    // Too small: whole characters only.
    char small[2];
    ASSERT_EQ(sm.Convert(1, src, strlen(src), 1 | 0x80, small, 2, &n), api::OK);
    // É fills both bytes; the S after it is dropped and the status is still OK.
    EXPECT_EQ(std::string(small, n), "\xC3\x89");
}

TEST_F(StrManagerTest, ForwardsAndRefusesWhatItDoesNotServe) {
    char16_t out[8];
    uint64_t n = 0;
    ASSERT_EQ(sm.Convert(1, "abc", 3, 2, out, 8, &n), api::OK); // the SDK's own conversion
    EXPECT_EQ(std::u16string(out, n), u"abc");
    EXPECT_EQ(sm.Convert(1, "abc", 3, 8 | 0x80, out, 8, &n), api::ERR_NOTSUPPORTED);
    EXPECT_EQ(sm.Convert(4, u"abc", 3, 2 | 0x80, out, 8, &n), api::ERR_NOTSUPPORTED);
    EXPECT_EQ(sm.Convert(1, "\xC3(", 2, 2 | 0x80, out, 8, &n), api::ERR_INVALIDVALUE);
    EXPECT_EQ(sm.AddRef(), 1u);
    EXPECT_EQ(sm.Release(), 0u);
    // Neither Release nor Destroy frees the object, which the fixture owns, so it still answers
    // afterwards.
    EXPECT_EQ(sm.Destroy(), 0u);
    EXPECT_EQ(sm.GetLength(1, "four"), 4u);
}

} // namespace

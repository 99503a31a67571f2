/*
 * Checks three string helpers at their edges: splitting, suffix test and printf-style formatting.
 */
#include <gtest/gtest.h>
#include "mcom/strings.h"

namespace {

using V = std::vector<std::string>;

TEST(SplitString, DropsTheTextAfterTheLastSeparator) {
    EXPECT_EQ(mcom::splitString("a\nb\nc\n", '\n'), (V{"a", "b", "c"}));
    // A piece counts only once a separator ends it, so the unfinished "c" is lost.
    EXPECT_EQ(mcom::splitString("a\nb\nc", '\n'), (V{"a", "b"}));
    EXPECT_EQ(mcom::splitString("abc", '\n'), V{});
    EXPECT_EQ(mcom::splitString("", '\n'), V{});
    EXPECT_EQ(mcom::splitString("a\n\nb\n", '\n'), (V{"a", "", "b"}));
}

TEST(EndsWith, ByteWiseSuffix) {
    EXPECT_TRUE(mcom::endsWith("abc", ""));
    EXPECT_TRUE(mcom::endsWith("abc", "bc"));
    EXPECT_TRUE(mcom::endsWith("abc", "abc"));
    // A suffix longer than the text must give false, without the length difference wrapping
    // around.
    EXPECT_FALSE(mcom::endsWith("c", "abc"));
    EXPECT_FALSE(mcom::endsWith("abc", "ab"));
    EXPECT_TRUE(mcom::endsWith("", ""));
}

TEST(FormatString, Printf) {
    EXPECT_EQ(mcom::formatString("%s-%03d-%x", "disk", 7, 255), "disk-007-ff");
    // The result must grow to the full 10000 characters and not stop at a fixed buffer size.
    EXPECT_EQ(mcom::formatString("%s", std::string(10000, 'x').c_str()).size(), 10000u);
}

} // namespace

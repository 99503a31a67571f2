/*
 * Fixes the purely textual rules for taking paths apart, joining them and ordering them, as pairs
 * of input and expected output.
 */
#include <gtest/gtest.h>
#include "mcom/FilePath.h"

namespace {

using mcom::FilePath;

// Trailing slashes are skipped before the last component is taken, and a path made only of slashes
// gives "/".
TEST(FilePath, Filename) {
    const std::pair<const char*, const char*> cases[] = {
        {"/", "/"}, {"///", "/"}, {"a/b/", "b"}, {"", ""}, {"a", "a"}, {"/a/b", "b"}, {"a//", "a"}, {"/a", "a"},
    };
    for (auto& [in, out] : cases) EXPECT_EQ(FilePath(in).filename().string(), out) << in;
}

// Unlike filename, parent cuts at the last slash even if it is trailing: "a/b/" gives "a/b" and
// "a//b" gives "a/".
TEST(FilePath, Parent) {
    const std::pair<const char*, const char*> cases[] = {
        {"a", "."}, {"/a", "/"}, {"a/b/", "a/b"}, {"a/b", "a"}, {"/", "/"}, {"", "."}, {"a//b", "a/"},
    };
    for (auto& [in, out] : cases) EXPECT_EQ(FilePath(in).parent().string(), out) << in;
}

// The directory part keeps its slash, so "a/b//" becomes "a/" and "b". Only the empty path gives
// "." without one.
TEST(FilePath, Split) {
    struct Case {
        const char* in;
        const char* dir;
        const char* name;
    } cases[] = {
        {"a/b//", "a/", "b"}, {"a/b", "a/", "b"}, {"/b", "/", "b"}, {"b", "./", "b"},
        {"///", "/", "/"},    {"", ".", ""},      {"/a/b/c/", "/a/b/", "c"},
    };
    for (auto& c : cases) {
        auto [dir, name] = FilePath(c.in).split();
        EXPECT_EQ(dir.string(), c.dir) << c.in;
        EXPECT_EQ(name.string(), c.name) << c.in;
    }
}

TEST(FilePath, JoinNeverMergesSeparators) {
    EXPECT_EQ((FilePath("a/") / "b").string(), "a//b");
    // A separator is added even after an empty left side, which turns a relative name into an
    // absolute path.
    EXPECT_EQ((FilePath("") / "b").string(), "/b");
    EXPECT_EQ((FilePath("a") / "b").string(), "a/b");
    EXPECT_EQ((FilePath("a/b") / "/abs/x").string(), "/abs/x");
    EXPECT_EQ((FilePath("") / FilePath("/r")).string(), "/r");
    EXPECT_EQ((FilePath("a") / FilePath("./c")).string(), "a/./c");
    EXPECT_EQ((FilePath("a") + ".tmp").string(), "a.tmp");
}

TEST(FilePath, ByteWiseOrder) {
    EXPECT_TRUE(FilePath("a") < FilePath("ab"));
    EXPECT_FALSE(FilePath("ab") < FilePath("a"));
    EXPECT_TRUE(FilePath("A") < FilePath("a"));
    // Where char is signed, \x80 is -128 and a plain char comparison would put it before \x7f.
    EXPECT_TRUE(FilePath("a\x7f") < FilePath("a\x80")); // unsigned bytes
    EXPECT_FALSE(FilePath("a") < FilePath("a"));
    EXPECT_TRUE(FilePath("") < FilePath("a"));
    EXPECT_TRUE(FilePath("x") == FilePath(std::string("x")));
    EXPECT_TRUE(FilePath("x") != FilePath("x/"));
}

} // namespace

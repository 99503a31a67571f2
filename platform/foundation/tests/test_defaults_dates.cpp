/*
 * Tests date text, stored defaults and the folder helpers. Several tests change environment
 * variables of the whole process, which the tested code reads at the time of the call or, for the
 * defaults path, in the constructor.
 */
#include <gtest/gtest.h>
#include <unistd.h>
#include <cstdlib>
#include <string>
#include "platform/Directories.h"
#include "platform/ISO8601.h"
#include "platform/UserDefaults.h"
#include "scratch.h"

using namespace platform::foundation;

TEST(ISO8601, ZeroOffsetEndsWithZOthersWithSignedFourDigits) {
    const time_t t = 1700000000; // 2023-11-14 22:13:20 UTC
    struct Case {
        long offset;
        const char* text;
    } cases[] = {{0, "2023-11-14T221320Z"},
                 {3600, "2023-11-14T231320+0100"},
                 {-(3 * 3600 + 1800), "2023-11-14T184320-0330"},
                 {5 * 3600 + 2700, "2023-11-15T035820+0545"}};
    for (const Case& c : cases) EXPECT_EQ(formatISO8601(t, c.offset), c.text) << c.offset;
}

TEST(ISO8601, LocalUsesTheProcessZone) {
    const char* old = getenv("TZ");
    // Copied, because setenv may invalidate the pointer that getenv returned.
    std::string saved = old ? old : "";
    setenv("TZ", "UTC", 1);
    // localtime_r need not look at TZ again by itself, so tzset follows each change.
    tzset();
    EXPECT_EQ(formatISO8601Local(0), "1970-01-01T000000Z");
    setenv("TZ", "America/New_York", 1);
    tzset();
    // Five hours behind UTC, the epoch falls on the evening of the day before.
    EXPECT_EQ(formatISO8601Local(0), "1969-12-31T190000-0500");
    if (old) setenv("TZ", saved.c_str(), 1);
    else unsetenv("TZ");
    tzset();
}

TEST(UserDefaults, BooleanSurvivesANewObjectAndMissingReadsFalse) {
    std::string dir = testing::TempDir() + "defaults-test-" + std::to_string(getpid());
    const testsupport::RemovedAtEnd gone(dir);
    setenv("XDG_CONFIG_HOME", dir.c_str(), 1);
    UserDefaults a("org.example.test");
    EXPECT_EQ(a.path(), dir + "/org.example.test/org.example.test.plist");
    EXPECT_FALSE(a.boolForKey("Flag"));
    ASSERT_TRUE(a.setBool(true, "Flag"));
    // This second write must keep "Flag", which is checked through a new object below.
    ASSERT_TRUE(a.setBool(false, "Other"));
    UserDefaults b("org.example.test");
    EXPECT_TRUE(b.boolForKey("Flag"));
    EXPECT_FALSE(b.boolForKey("Other"));
    // Another identifier gives another path, where no file exists.
    EXPECT_FALSE(UserDefaults("org.example.else").boolForKey("Flag"));
    unsetenv("XDG_CONFIG_HOME");
}

TEST(Directories, LibraryFollowsHome) {
    const char* old = getenv("HOME");
    std::string saved = old ? old : "";
    // The trailing slash must not show up as a double slash in the result.
    setenv("HOME", "/home/u/", 1);
    EXPECT_EQ(userLibraryDirectory(), "/home/u/Library");
    setenv("HOME", "", 1);
    EXPECT_FALSE(userLibraryDirectory());
    setenv("HOME", saved.c_str(), 1);
    const std::string top = testing::TempDir() + "dirs-" + std::to_string(getpid());
    testsupport::RemovedAtEnd gone(top);
    std::string deep = top + "/a/b/c";
    EXPECT_TRUE(createDirectory(deep));
    // Again on purpose: every part now exists, and EEXIST must not count as a failure.
    EXPECT_TRUE(createDirectory(deep));
    // "/proc" and "/proc/self" exist, but no folder can be made below them, so mkdir fails with
    // something other than EEXIST.
    EXPECT_FALSE(createDirectory("/proc/self/nope/x"));
}

/*
 * Checks how log files are named from a time and the local zone, how the folder is found from
 * HOME, and how files are opened, including the one that borrows standard error. TZ and HOME
 * belong to the whole process, so the tests that change them put the old values back.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cstdlib>
#include <fstream>
#include <system_error>
#include "app/LogManager.h"
#include "fixtures.h"
#include "scratch.h"

namespace {

// Sets the time zone for one scope. The old value is copied, as setenv may invalidate getenv's
// pointer, and had tells an unset TZ from an empty one.
struct Zone {
    std::string saved;
    bool had;
    explicit Zone(const char* tz) {
        const char* old = getenv("TZ");
        had = old != nullptr;
        if (had) saved = old;
        setenv("TZ", tz, 1);
        tzset();
    }
    ~Zone() {
        if (had) setenv("TZ", saved.c_str(), 1);
        else unsetenv("TZ");
        tzset();
    }
};

TEST(LogManager, FileNamesInUtcAndAnotherZone) {
    const time_t t = 1765573980; // 2025-12-12 21:13:00 UTC
    {
        Zone z("UTC");
        EXPECT_EQ(app::LogManager::fileName("Convert", t), "2025-12-12T211300Z-Convert.log");
    }
    {
        Zone z("Asia/Kolkata");
        // 21:13 UTC plus 5:30 is 02:43 on the next day, so the date moves too.
        EXPECT_EQ(app::LogManager::fileName("Convert", t), "2025-12-13T024300+0530-Convert.log");
    }
    {
        Zone z("America/Los_Angeles");
        EXPECT_EQ(app::LogManager::fileName("Convert", t), "2025-12-12T131300-0800-Convert.log");
    }
}

TEST(LogManager, LogsFolderFollowsTheLibraryFolder) {
    const char* old = getenv("HOME");
    std::string saved = old ? old : "";
    setenv("HOME", "/Users/ann", 1);
    EXPECT_EQ(app::LogManager::computeLogsDirectory(), "/Users/ann/Library/Logs/com.velmora-labs.brindlecast");
    unsetenv("HOME");
    EXPECT_FALSE(app::LogManager::computeLogsDirectory());
    if (old) setenv("HOME", saved.c_str(), 1);
}

TEST(LogManager, TwoRunsInOneSecondShareTheFileWhichStartsAnew) {
    std::string dir = apptest::tempDir() + "/logs-" + std::to_string(getpid());
    const testsupport::RemovedAtEnd gone(dir);
    mkdir(dir.c_str(), 0755);
    app::LogManager m(dir);
    Zone z("UTC");
    const time_t t = 1765573980;
    {
        auto f = m.createLogFile("Convert", t);
        ASSERT_EQ(write(f->fd(), "first run\n", 10), 10);
    }
    auto f = m.createLogFile("Convert", t);
    ASSERT_EQ(write(f->fd(), "two\n", 4), 4);
    std::ifstream in(dir + "/2025-12-12T211300Z-Convert.log");
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The second text is shorter on purpose: without truncation "t run" would remain after it.
    EXPECT_EQ(all, "two\n");
}

TEST(LogManager, AFolderThatCannotBeMadeFailsTheFile) {
    // procfs refuses new folders even to root, so creation fails whoever runs the test.
    app::LogManager m("/proc/self/no-such-folder");
    EXPECT_THROW(m.createLogFile("Convert"), std::system_error);
    auto err = app::LogFile::standardError();
    EXPECT_EQ(err->fd(), STDERR_FILENO);
    err.reset();
    EXPECT_NE(fcntl(STDERR_FILENO, F_GETFD), -1); // borrowed, not closed
}

} // namespace

/*
 * Checks the text render produces for annotated and plain formats, and the lines that logging
 * calls leave in a capture file.
 */
#include <gtest/gtest.h>
#include <unistd.h>
#include <cerrno>
#include <fstream>
#include <sstream>
#include "platform/CoreFoundation.h"
#include "platform/oslog.h"

namespace {

// render takes a va_list, so this wrapper lets the tests pass plain arguments.
std::string rendered(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string s = platform::oslog::render(format, args);
    va_end(args);
    return s;
}

TEST(OsLog, RendersTheAnnotations) {
    EXPECT_EQ(rendered("did remove directory %{public}s", "/tmp/.x"), "did remove directory /tmp/.x");
    EXPECT_EQ(rendered("failed: %{darwin.errno}d", ENOENT), "failed: 2 (No such file or directory)");
    EXPECT_EQ(rendered("error %d (0x%x): %s", -67063, -67063, "t"), "error -67063 (0xfffefa09): t");
    EXPECT_EQ(rendered("%{public}@ and %@", CFSTR("obj"), nullptr), "obj and (null)");
    // "%5.2f" pads 2.50 to five characters, hence the two spaces after the 7.
    EXPECT_EQ(rendered("%lld %zu %5.2f %% %s", 1LL << 40, size_t(7), 2.5, nullptr), "1099511627776 7  2.50 % (null)");
    // The star takes the 2 as precision, so "abc" is cut to "ab" before 7 is read for the next
    // directive.
    EXPECT_EQ(rendered("%{public}.*s|%-4d|", 2, "abc", 7), "ab|7   |");
}

TEST(OsLog, CaptureFileGetsLevelAndText) {
    char path[] = "/tmp/oslogXXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    platform::oslog::setCaptureFile(path);
    os_log_error(OS_LOG_DEFAULT, "error %d (0x%x): %s", 2, 2, "x");
    os_log_debug(OS_LOG_DEFAULT, "did recursively remove %{public}s", "/tmp/a");
    os_log(OS_LOG_DEFAULT, "plain");
    // An empty path closes the file and turns capture off, so the next line must be absent from
    // it.
    platform::oslog::setCaptureFile("");
    os_log(OS_LOG_DEFAULT, "not captured");
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    EXPECT_EQ(s.str(), "error: error 2 (0x2): x\ndebug: did recursively remove /tmp/a\ndefault: plain\n");
    unlink(path);
}

} // namespace

#include <gtest/gtest.h>
#include <unistd.h>
#include <ctime>
#include <sys/wait.h>
#include "platform/procstart.h"

TEST(ProcessStart, LiveChildAndGoneProcess) {
    auto self = platform::posix::processStartTime(getpid());
    EXPECT_GT(self.seconds, 1000000000);
    EXPECT_LE(self.seconds, time(nullptr));
    EXPECT_EQ(platform::posix::processStartTime(getpid()), self);
    pid_t child = fork();
    if (child == 0) _exit(0);
    waitpid(child, nullptr, 0);
    EXPECT_EQ(platform::posix::processStartTime(child), platform::posix::ProcessStartTime{});
}

/*
 * Runs a daemon inside the test process and follows one example job from loading to boot-out. The
 * fixture points the path root at a scratch directory and installs a shell script as the helper;
 * the script appends to a file named started, from which the test learns what the program was
 * given. Requests go through sendRequest first and the launchctl executable later, so both ways to
 * the control socket are used.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <filesystem>
#include <fstream>
#include "platform/bootstrap.h"
#include "platform/launchd.h"
#include "platform/paths.h"
#include "scratch.h"

namespace {

namespace fs = std::filesystem;

class LaunchdRoot : public testsupport::Scratch {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "the daemon serves root only: needs root";
        Scratch::SetUp();
        platform::paths::SetRoot(dir);
        fs::create_directories(at("Library/LaunchDaemons"));
        fs::create_directories(at("Library/PrivilegedHelperTools"));
        // The "helper" records its descriptor 3 and environment, then waits.
        write("Library/PrivilegedHelperTools/com.example.job",
              "#!/bin/sh\n[ -S /proc/self/fd/3 ] && echo fd3 >> " +
                  at("started") + "\necho \"$LAUNCH_LISTEN_FD\" >> " + at("started") + "\nexec sleep 30\n");
        chmod(at("Library/PrivilegedHelperTools/com.example.job").c_str(), 0755);
        write("Library/LaunchDaemons/com.example.job.plist",
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
              "<key>Label</key><string>com.example.job</string>"
              "<key>MachServices</key><dict><key>com.example.job</key><true/></dict></dict></plist>\n");
    }
    void TearDown() override {
        // TearDown also runs after a skipped SetUp, where Scratch::SetUp was not reached and there
        // is nothing to undo.
        if (dir.empty()) return;
        // The daemon stops before the root is reset, because stop works out the control socket's
        // path from the current root when it unlinks it.
        daemon.stop();
        platform::paths::SetRoot("");
        Scratch::TearDown();
    }
    platform::launchd::Daemon daemon;
};

TEST_F(LaunchdRoot, StartsOnFirstConnectionAndBootsOut) {
    ASSERT_EQ(daemon.start(), 0);
    mach_port_t port = 0;
    EXPECT_EQ(bootstrap_look_up(bootstrap_port, "com.example.job", &port), BOOTSTRAP_UNKNOWN_SERVICE);
    EXPECT_EQ(platform::launchd::sendRequest("load com.example.missing"), ENOENT);
    EXPECT_EQ(platform::launchd::sendRequest("load ../etc"), EINVAL);
    ASSERT_EQ(platform::launchd::sendRequest("load com.example.job"), 0);
    // Loading only opens the socket; the helper must not have run before someone connects.
    EXPECT_FALSE(fs::exists(at("started")));
    ASSERT_EQ(bootstrap_look_up(bootstrap_port, "com.example.job", &port), BOOTSTRAP_SUCCESS);
    // Both lines: "fd3\n" alone already holds "3\n".
    for (int i = 0; i < 5000 && read("started").find("\n3\n") == std::string::npos; ++i) usleep(1000);
    EXPECT_EQ(read("started"), "fd3\n3\n");
    mach_port_deallocate(mach_task_self(), port);

    // launchctl forwards the boot-out; the job's process ends, its name goes.
    std::string cmd = std::string("BRINDLECAST_ROOT=") + dir + " " + BC_LAUNCHCTL_EXE +
                      " bootout system/com.example.job";
    // launchctl is a separate process that SetRoot does not reach, so the command passes the root
    // in its environment.
    EXPECT_EQ(system(cmd.c_str()), 0);
    EXPECT_EQ(bootstrap_look_up(bootstrap_port, "com.example.job", &port), BOOTSTRAP_UNKNOWN_SERVICE);
    EXPECT_NE(system(cmd.c_str()), 0); // no longer loaded
}

} // namespace

/*
 * Runs real programs through spawnProcess and checks their arguments, environment, inherited
 * descriptors and exit status. Most tests go through capture, which connects a pipe to the child's
 * standard output, collects the output and then waits. The platform root is process-wide state, so
 * tests that set it put it back to empty afterwards.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <csignal>
#include <string>
#include <vector>
#include "mcom/Directory.h"
#include "mcom/IOStream.h"
#include "mcom/errors.h"
#include "mcom/process.h"
#include "platform/paths.h"
#include "scratch.h"
using testsupport::Scratch;

namespace {

// Only one of out and lines is filled, depending on how capture was asked to read.
struct Captured {
    std::string out;
    std::vector<std::string> lines;
    std::error_code status;
};

// The capture pattern: the write end onto descriptor 1, closed in the parent
// at once, the output read to its end before the wait.
Captured capture(const char* program, std::vector<const char*> args, bool byLines) {
    Captured r;
    auto pipe = mcom::makePipe();
    mcom::throwIfError(pipe.error());
    mcom::SpawnFileActions actions;
    actions.addDup2(pipe.value().second.get(), 1);
    auto pid = mcom::spawnProcess(program, args.data(), args.size(), actions);
    mcom::throwIfError(pid.error());
    // A pipe reports its end only when no write end is open. If the parent kept this one, the read
    // below would never finish.
    pipe.value().second.close();
    if (byLines) {
        mcom::IOStream in(std::move(pipe.value().first));
        std::string line;
        while (std::getline(in, line, in.widen('\n'))) r.lines.push_back(line);
    } else {
        std::vector<char> chunk(1 << 20);
        for (;;) {
            auto n = pipe.value().first.read(chunk.data(), chunk.size());
            // An error ends the loop just like the end of the output, so a failed read shows up
            // only as shorter text.
            if (!n || n.value() == 0) break;
            r.out.append(chunk.data(), n.value());
        }
    }
    // Waiting comes after reading because a child that fills the pipe blocks until someone reads;
    // waiting first could hang both sides.
    r.status = mcom::waitProcess(pid.value());
    return r;
}

const std::error_code kSuccess(0, std::system_category());

TEST(Spawn, EmptyOutputAndSuccess) {
    Captured r = capture("/bin/true", {}, false);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, kSuccess);
    EXPECT_NO_THROW(mcom::throwIfError(r.status));
}

TEST(Spawn, ExactArgumentsAndALastLineWithoutNewline) {
    // The argument list leaves out the program name. The doubled backslash passes \n to printf as
    // two characters, and $HOME;* coming back unchanged shows that no shell expands it.
    Captured r = capture("/usr/bin/printf", {"%s|%s\\nlast", "a b", "$HOME;*"}, true);
    EXPECT_EQ(r.lines, (std::vector<std::string>{"a b|$HOME;*", "last"}));
    EXPECT_EQ(r.status, kSuccess);
}

TEST(Spawn, ChildSeesAnEmptyEnvironment) {
    // The variable is set in the parent, so an empty output shows that nothing is passed on.
    setenv("MCOM_TEST_SECRET", "1", 1);
    Captured r = capture("/usr/bin/env", {}, false);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, kSuccess);
}

TEST(Spawn, APrivatePlatformRootIsAllTheChildSees) {
    platform::paths::SetRoot("/tmp/bc-private-root");
    Captured r = capture("/usr/bin/env", {}, false);
    platform::paths::SetRoot("");
    EXPECT_EQ(r.out, "BRINDLECAST_ROOT=/tmp/bc-private-root\n");
}

TEST(Spawn, ExitStatusAndSignalBecomeErrorValues) {
    Captured two = capture("/bin/sh", {"-c", "exit 2"}, false);
    EXPECT_EQ(two.status, std::error_code(2, std::system_category()));
    EXPECT_THROW(mcom::throwIfError(two.status), std::system_error);
    Captured killed = capture("/bin/sh", {"-c", "kill -TERM $$"}, false);
    // Exit codes and signal numbers land in the same category, so the value alone does not tell
    // which of the two ended the child.
    EXPECT_EQ(killed.status, std::error_code(SIGTERM, std::system_category()));
}

TEST(Spawn, MissingProgramFailsWithoutAChild) {
    mcom::SpawnFileActions actions;
    auto pid = mcom::spawnProcess("/nonexistent/tool", nullptr, 0, actions);
    ASSERT_FALSE(pid);
    EXPECT_EQ(pid.error(), std::error_code(ENOENT, std::generic_category()));
    // No PATH search either.
    EXPECT_EQ(mcom::spawnProcess("true", nullptr, 0, actions).error().value(), ENOENT);
    // waitpid takes -1 as any child, and ECHILD says there is none to wait for.
    EXPECT_EQ(mcom::waitProcess(-1).value(), ECHILD);
}

TEST(Spawn, ChildInheritsOnlyTheStandardDescriptors) {
    // A file, a pipe and a directory stay open during the spawn so that a leaked descriptor of
    // either kind would be listed.
    auto keepFile = mcom::openFile("/dev/null", mcom::OpenRead);
    auto keepPipe = mcom::makePipe();
    auto keepDir = mcom::Directory::open("/");
    ASSERT_TRUE(keepFile && keepPipe && keepDir);
    // Expanding the pattern opens a descriptor that may appear in the list but is closed by the
    // time -e is tested, which filters it out. The final true keeps the exit status 0 when the
    // last test fails.
    Captured r = capture("/bin/sh", {"-c", "for f in /proc/$$/fd/*; do [ -e \"$f\" ] && echo \"${f##*/}\"; done; true"},
                    true);
    ASSERT_EQ(r.status, kSuccess);
    ASSERT_FALSE(r.lines.empty());
    for (const std::string& fd : r.lines) EXPECT_LE(std::stoi(fd), 2) << "inherited descriptor " << fd;
}

// A macOS tool path runs the stand-in under the platform root.
TEST_F(Scratch, ToolPathsResolveUnderThePlatformRoot) {
    ASSERT_EQ(system(("mkdir -p " + dir + "/usr/sbin").c_str()), 0);
    write("usr/sbin/diskutil", "#!/bin/sh\necho stand-in \"$@\"\n");
    ASSERT_EQ(chmod(at("usr/sbin/diskutil").c_str(), 0755), 0);
    // With this root set, /usr/sbin/diskutil resolves to the script written above, and its output
    // shows that the argument arrived.
    platform::paths::SetRoot(dir);
    Captured r = capture("/usr/sbin/diskutil", {"list"}, true);
    platform::paths::SetRoot("");
    EXPECT_EQ(r.lines, (std::vector<std::string>{"stand-in list"}));
}

} // namespace

// The checkers' command runner answers every line exactly as sh does: the
// same output and exit status, whether it ran the line itself or not.
#include <gtest/gtest.h>
#include <cstdio>
#include <fstream>
#include <string>
#include "digest_filter.h"
#include "rawdisk.h"

namespace {

// Each command line is run twice, once by RunLine and once through popen, and the exit status and
// output bytes must agree. ParsePlain is checked first, since it tells which lines can run without
// a shell. The popen side reads until end of file before pclose collects the status, and gives -1
// if the shell cannot be started.
int ShellAnswer(const std::string& line, std::string* out) {
    FILE* p = ::popen(line.c_str(), "r");
    if (!p) return -1;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof(buf), p)) > 0) out->append(buf, n);
    return testsupport::ExitCode(::pclose(p));
}

TEST(ToolRun, LinesAnswerAsTheShellDoes) {
    testsupport::TempDir dir;
    const std::string file = dir / "a b'c";
    // The unnamed stream closes at the end of this statement, so the text is on file before a
    // command reads it.
    std::ofstream(file) << "some text\n";
    const std::string q = testsupport::Quote(file);
    struct Case {
        std::string line;
        bool plain;  // run without a shell
    };
    // Redirections apply left to right: "2>&1 2>/dev/null" leaves errors discarded, while
    // "2>/dev/null 2>&1" leaves them in the output. Lines marked false must still give the shell's
    // answer.
    const Case cases[] = {
        {"cat " + q, true},
        {"cat " + q + " /nonexistent 2>&1", true},
        {"cat /nonexistent " + q + " 2>&1 2>/dev/null", true},
        {"cat /nonexistent " + q + " 2>/dev/null 2>&1", true},
        {"cat " + q + " | md5sum", true},
        {"cat /nonexistent " + q + " 2>&1 | sha256sum 2>/dev/null", true},
        {"head -c 300000 /dev/zero | sha256sum", true},
        {"sh -c 'exit 3'", true},
        {"cat " + dir / "a\\ b\\'c", true},
        {"no-such-program-here x 2>&1", true},  // sh's answer when it cannot start
        {"no-such-program-here | md5sum", true},
        {"echo hi | md5sum", false},
        {"false", false},
        {"X=1 printenv X", false},
        {"ls " + dir.Path() + "/*", false},
        {"cat " + q + " | wc -c", false},
        {"cat " + q + " > /dev/null; echo $?", false},
    };
    for (const Case& c : cases) {
        testsupport::PlainLine plain;
        EXPECT_EQ(testsupport::ParsePlain(c.line, &plain), c.plain) << c.line;
        std::string got, want;
        const int rc = testsupport::RunLine(c.line, &got, testsupport::DigestFilterFor);
        EXPECT_EQ(rc, ShellAnswer(c.line, &want)) << c.line;
        EXPECT_EQ(got, want) << c.line;
    }
}

TEST(ToolRun, HaveToolFindsProgramsOnThePath) {
    EXPECT_TRUE(testsupport::HaveTool("sh"));
    EXPECT_TRUE(testsupport::HaveTool("/bin/sh"));
    EXPECT_FALSE(testsupport::HaveTool("no-such-program-here"));
}

} // namespace

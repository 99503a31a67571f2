/*
 * Signs copies of a small program, starts them and checks the running processes against an
 * expected identifier and team. A process is looked up through its audit token, then tested
 * against a requirement built from both strings. Failures arrive as system_error in the "security"
 * category and leave a log line. The log is captured over a whole test, so messages are searched
 * for and not compared exactly.
 */
#include <gtest/gtest.h>
#include "log_capture.h"
#include "mcom/security.h"
#include "signing_root.h"

namespace {

// Slot 5 of an audit token holds the pid; the other slots stay zero.
audit_token_t tokenOf(pid_t pid) {
    audit_token_t t{};
    t.val[5] = uint32_t(pid);
    return t;
}

// Gives 0 when the process passes and the error value otherwise, whether the lookup or the
// requirement check failed.
int checkFailure(pid_t pid, const char* id, const char* team) {
    try {
        auto code = mcom::guestCodeForProcess(tokenOf(pid));
        mcom::checkClientCode(code.get(), id, team);
        return 0;
    } catch (const std::system_error& e) {
        EXPECT_STREQ(e.code().category().name(), "security");
        return e.code().value();
    }
}

TEST(Security, ClientChecksOfARunningProcess) {
    testsupport::SigningRoot signing;
    if (signing.root().empty()) GTEST_SKIP() << "needs root for root-owned anchors";
    LogCapture log;
    std::string app = signing.signedCopy("/bin/sleep", "app", "com.example.app", "TEAM123456");
    // Before its exec a new process still runs the test program's image, so checking earlier would
    // examine the wrong code. The 30 seconds of sleep must outlast the checks below.
    pid_t pid = testsupport::startAndWaitForExec(app, {"30"});
    EXPECT_EQ(checkFailure(pid, "com.example.app", "TEAM123456"), 0);
    // One field is wrong at a time, so identifier and team are each shown to matter.
    EXPECT_EQ(checkFailure(pid, "com.example.other", "TEAM123456"), errSecCSReqFailed);
    EXPECT_EQ(checkFailure(pid, "com.example.app", "OTHERTEAM1"), errSecCSReqFailed);
    EXPECT_NE(log.text().find("error: code validation failed: "), std::string::npos);
    // The temporary code object lives until the end of the full expression, so the pointer from
    // get() stays valid during the call.
    auto info = mcom::copySigningInformation(mcom::guestCodeForProcess(tokenOf(pid)).get());
    EXPECT_EQ(info.identifier, "com.example.app");
    EXPECT_EQ(info.teamIdentifier, "TEAM123456");
    EXPECT_EQ(info.mainExecutable.string(), app);
    testsupport::killAndReap(pid);
    // Once reaped, the pid names no process, so the lookup fails before any requirement is
    // checked.
    EXPECT_EQ(checkFailure(pid, "com.example.app", "TEAM123456"), errSecCSNoSuchCode);
    EXPECT_NE(log.text().find("failed to copy guest for pid " + std::to_string(pid) + ": "), std::string::npos);

    // Signed by a key that is no anchor (as ad-hoc code): a valid signature
    // that does not meet the requirement.
    std::string adhoc = signing.signedCopy("/bin/sleep", "adhoc", "com.example.app", "TEAM123456", signing.foreignKey());
    pid = testsupport::startAndWaitForExec(adhoc, {"30"});
    EXPECT_EQ(checkFailure(pid, "com.example.app", "TEAM123456"), errSecCSReqFailed);
    testsupport::killAndReap(pid);

    // Signed without a team: the signing information lacks it.
    std::string teamless = signing.signedCopy("/bin/sleep", "teamless", "com.example.app", "");
    pid = testsupport::startAndWaitForExec(teamless, {"30"});
    try {
        mcom::copySigningInformation(mcom::guestCodeForProcess(tokenOf(pid)).get());
        // ADD_FAILURE does not return, so the process started above is still killed and reaped.
        ADD_FAILURE();
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code().value(), -67063);
    }
    EXPECT_NE(log.text().find("no team identifier in guest info: "), std::string::npos);
    testsupport::killAndReap(pid);
}

TEST(Security, RequirementTextAndBadRequirements) {
    EXPECT_EQ(mcom::clientRequirementText("a.b", "T1"),
              "anchor apple generic and anchor trusted and identifier \"a.b\" and certificate leaf [subject.OU] = "
              "\"T1\"");
    LogCapture log;
    // The text ends after an operator and cannot be parsed, so the error comes from building the
    // requirement, with no process involved.
    EXPECT_THROW(mcom::makeRequirement("identifier or"), std::system_error);
    EXPECT_NE(log.text().find("failed to create requirement from string 'identifier or': "), std::string::npos);
    EXPECT_EQ(mcom::security_category().message(-67063), "The code's signing information is invalid or missing.");
}

} // namespace

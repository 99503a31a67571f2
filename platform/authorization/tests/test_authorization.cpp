/*
 * Runs the policy decisions against real files under a temporary root. Each check goes through
 * ask(), which makes a new reference, requests one right, notes whether it is held and frees the
 * reference. The test needs root, because decide() accepts only root-owned policies and the cases
 * without a usable policy expect root's grant.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <filesystem>
#include <fstream>
#include "platform/Authorization.h"
#include "platform/paths.h"

namespace {

const char kRight[] = "com.apple.ServiceManagement.blesshelper";

// A fresh reference for each call keeps a grant from one case from satisfying the next.
OSStatus ask(AuthorizationFlags flags, bool& held) {
    AuthorizationRef ref = nullptr;
    EXPECT_EQ(AuthorizationCreate(nullptr, nullptr, kAuthorizationFlagDefaults, &ref), errAuthorizationSuccess);
    AuthorizationItem item{kRight, 0, nullptr, 0};
    AuthorizationRights rights{1, &item};
    OSStatus s = AuthorizationCopyRights(ref, &rights, nullptr, flags, nullptr);
    held = platform::authorization::holds(ref, kRight);
    AuthorizationFree(ref, kAuthorizationFlagDestroyRights);
    return s;
}

TEST(Authorization, PolicyOutcomes) {
    if (geteuid() != 0) GTEST_SKIP() << "policy files must be root-owned: needs root";
    char tmpl[] = "/tmp/bc-auth-XXXXXX";
    std::string root = mkdtemp(tmpl);
    platform::paths::SetRoot(root);
    std::filesystem::create_directories(root + "/etc/authorization");
    const AuthorizationFlags ask_ = kAuthorizationFlagInteractionAllowed | kAuthorizationFlagExtendRights;
    bool held = false;
    EXPECT_EQ(ask(ask_, held), errAuthorizationSuccess); // root, no policy
    EXPECT_TRUE(held);
    // Even root is refused here: without the extend flag, a right not yet held is denied before
    // any policy is read.
    EXPECT_EQ(ask(kAuthorizationFlagDefaults, held), errAuthorizationDenied); // not extended
    EXPECT_FALSE(held);
    struct Case {
        const char* policy;
        AuthorizationFlags flags;
        OSStatus expected;
    } cases[] = {
        {"allow\n", ask_, errAuthorizationSuccess},
        {"deny\n", ask_, errAuthorizationDenied},
        {"cancel\n", ask_, errAuthorizationCanceled},
        {"cancel\n", kAuthorizationFlagExtendRights, errAuthorizationInteractionNotAllowed},
        {"nonsense\n", ask_, errAuthorizationDenied},
    };
    std::string policy = root + "/etc/authorization/" + kRight;
    // The same file is rewritten for each case. "nonsense" expects a denial although the caller is
    // root, which shows that an accepted policy overrides root's default.
    for (const Case& c : cases) {
        std::ofstream(policy) << c.policy;
        // Sets the mode explicitly, so the result does not depend on the umask.
        chmod(policy.c_str(), 0644);
        EXPECT_EQ(ask(c.flags, held), c.expected) << c.policy;
        EXPECT_EQ(held, c.expected == errAuthorizationSuccess);
    }
    // A policy others may write is ignored: root keeps its grant.
    std::ofstream(policy) << "deny\n";
    // Mode 0666 has the group and other write bits, so the "deny" must have no effect.
    chmod(policy.c_str(), 0666);
    EXPECT_EQ(ask(ask_, held), errAuthorizationSuccess);
    platform::paths::SetRoot("");
    std::filesystem::remove_all(root);
}

} // namespace

/*
 * Exercises signing and checking end to end on real files and processes, and the requirement and
 * manifest parsers on their own. Each SigningRoot test works in a fresh temporary root holding two
 * key pairs, of which only one has its public half in the anchor directory. A test signs copies of
 * system programs, checks them through the Security calls, then changes one thing and expects a
 * particular status. The path redirection is shared state that SetUp sets and TearDown clears, so
 * these tests cannot overlap within one process.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include "platform/Security.h"
#include "platform/codesign.h"
#include "platform/paths.h"
#include "signing_root.h"

namespace fs = std::filesystem;
using namespace platform::security;

namespace {

// Needs root and skips otherwise. Private keys stay in the temporary root; what makes a key count
// as an anchor is its public half lying in anchorDirectory().
struct SigningRoot : ::testing::Test {
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "anchors must be root-owned: needs root";
        char tmpl[] = "/tmp/bc-sec-XXXXXX";
        root = mkdtemp(tmpl);
        // The redirection has to be in place before anchorDirectory() is first asked for, since
        // the directories and keys below are created at the path it returns.
        platform::paths::SetRoot(root);
        fs::create_directories(anchorDirectory());
        // Sets the mode outright because the one create_directories gives depends on the umask,
        // and an anchor directory that others can write to is ignored.
        chmod(anchorDirectory().c_str(), 0755);
        ASSERT_EQ(generateKeyPair(root + "/trusted.key", anchorDirectory() + "/trusted.pem"), 0);
        // The foreign public key is kept outside the anchor directory: its signatures are sound,
        // but they lead to no anchor.
        ASSERT_EQ(generateKeyPair(root + "/foreign.key", root + "/foreign.pem"), 0);
    }
    void TearDown() override {
        // TearDown runs even when SetUp skipped; root is then still empty and there is nothing to
        // undo.
        if (root.empty()) return;
        platform::paths::SetRoot("");
        fs::remove_all(root);
    }
    // Each name can be used once per test, because copy_file throws when the target exists. The
    // mode lets the copy be both rewritten by signing and executed.
    std::string copyOf(const char* source, const char* name) {
        std::string p = root + "/" + name;
        fs::copy_file(source, p);
        chmod(p.c_str(), 0755);
        return p;
    }
    // The caller releases the result. The check is an EXPECT because gtest's ASSERT macros only
    // work in functions returning void.
    static SecRequirementRef requirement(const char* text) {
        SecRequirementRef r = nullptr;
        CFStringRef s = CFStringCreateWithCString(nullptr, text, kCFStringEncodingUTF8);
        EXPECT_EQ(SecRequirementCreateWithStringAndErrors(s, 0, nullptr, &r), errSecSuccess);
        CFRelease(s);
        return r;
    }
    // Gives back the creation status if no code object could be made, otherwise the validity
    // status, so callers compare a single value. A null req checks the signature alone.
    static OSStatus checkStatic(const std::string& path, SecRequirementRef req) {
        CFStringRef s = CFStringCreateWithCString(nullptr, path.c_str(), kCFStringEncodingUTF8);
        CFURLRef url = CFURLCreateWithFileSystemPath(nullptr, s, kCFURLPOSIXPathStyle, false);
        SecStaticCodeRef code = nullptr;
        OSStatus st = SecStaticCodeCreateWithPath(url, 0, &code);
        if (st == errSecSuccess) {
            st = SecStaticCodeCheckValidityWithErrors(code, kSecCSCheckNestedCode | kSecCSStrictValidate, req, nullptr);
            CFRelease(code);
        }
        CFRelease(url);
        CFRelease(s);
        return st;
    }
    std::string root;
};

// The cases below break one term of this at a time: anchor, identifier, team. The parsing test
// expects these same values, so change them together.
const char kReq[] = "anchor apple generic and anchor trusted and identifier \"com.example.app\" and "
                    "certificate leaf [subject.OU] = \"TEAM123456\"";

// Tells two kinds of refusal apart: a sound signature that misses the requirement gives
// errSecCSReqFailed, while altered content gives errSecCSSignatureFailed.
TEST_F(SigningRoot, ExecutableSignaturesAndRefusals) {
    SecRequirementRef req = requirement(kReq);
    std::string good = copyOf("/bin/true", "good");
    ASSERT_EQ(signExecutable(good, "com.example.app", "TEAM123456", root + "/trusted.key"), 0);
    // A null id leaves the copy unsigned; key is a file name below root.
    struct Case {
        const char* name;
        const char* id;
        const char* team;
        const char* key;
        bool tamper;
        OSStatus expected;
    } cases[] = {
        {"unsigned", nullptr, nullptr, nullptr, false, errSecCSUnsigned},
        {"foreign", "com.example.app", "TEAM123456", "foreign.key", false, errSecCSReqFailed},
        {"wrongid", "com.example.other", "TEAM123456", "trusted.key", false, errSecCSReqFailed},
        {"wrongteam", "com.example.app", "OTHERTEAM1", "trusted.key", false, errSecCSReqFailed},
        {"tampered", "com.example.app", "TEAM123456", "trusted.key", true, errSecCSSignatureFailed},
        {"good2", "com.example.app", "TEAM123456", "trusted.key", false, errSecSuccess},
    };
    for (const Case& c : cases) {
        std::string p = copyOf("/bin/true", c.name);
        if (c.id) {
            ASSERT_EQ(signExecutable(p, c.id, c.team, root + "/" + c.key), 0);
        }
        // Overwrites one byte near the front of the program after signing, leaving the length
        // unchanged. Opening with in and out together keeps the content, where out alone would
        // truncate it. The block closes the stream, so the byte is written before the check.
        if (c.tamper) {
            std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
            f.seekp(100);
            f.put('\x7f');
        }
        EXPECT_EQ(checkStatic(p, req), c.expected) << c.name;
    }
    // Re-signing replaces the trailer instead of stacking a second one.
    ASSERT_EQ(signExecutable(good, "com.example.app", "TEAM123456", root + "/trusted.key"), 0);
    EXPECT_EQ(checkStatic(good, req), errSecSuccess);
    CFRelease(req);
}

// The first check passes with mode 0755, so the later refusal can only come from the changed
// directory mode.
TEST_F(SigningRoot, AnchorsWritableByOthersAreIgnored) {
    std::string p = copyOf("/bin/true", "app");
    ASSERT_EQ(signExecutable(p, "com.example.app", "TEAM123456", root + "/trusted.key"), 0);
    SecRequirementRef req = requirement(kReq);
    EXPECT_EQ(checkStatic(p, req), errSecSuccess);
    chmod(anchorDirectory().c_str(), 0777);
    EXPECT_EQ(checkStatic(p, req), errSecCSReqFailed);
    EXPECT_EQ(checkStatic(p, nullptr), errSecSuccess); // still a valid signature
    CFRelease(req);
}

// Has an independent tool confirm the signature, so that an error shared by the signing and
// checking code would still show.
TEST_F(SigningRoot, OpensslVerifiesTheManifestSignature) {
    if (system("command -v openssl >/dev/null 2>&1") != 0) GTEST_SKIP() << "openssl tool missing";
    std::string p = copyOf("/bin/true", "app");
    ASSERT_EQ(signExecutable(p, "com.example.app", "TEAM123456", root + "/trusted.key"), 0);
    std::ifstream in(p, std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
    size_t body, mo, ms;
    ASSERT_TRUE(splitTrailer(bytes.data(), bytes.size(), body, mo, ms));
    // The 64 signature bytes directly follow the manifest: with mo 1000 and ms 200 they are bytes
    // 1200 to 1263. Both streams are temporaries that close at the end of their statement, so
    // openssl reads complete files.
    std::ofstream(root + "/manifest", std::ios::binary).write(reinterpret_cast<char*>(&bytes[mo]), std::streamsize(ms));
    std::ofstream(root + "/sig", std::ios::binary).write(reinterpret_cast<char*>(&bytes[mo + ms]), 64);
    std::string cmd = "openssl pkeyutl -verify -pubin -inkey " + anchorDirectory() + "/trusted.pem -rawin -in " +
                      root + "/manifest -sigfile " + root + "/sig >/dev/null 2>&1";
    EXPECT_EQ(system(cmd.c_str()), 0);
    // The same input under the other key must fail, which shows that the success above depended on
    // the key.
    cmd = "openssl pkeyutl -verify -pubin -inkey " + root + "/foreign.pem -rawin -in " + root + "/manifest -sigfile " +
          root + "/sig >/dev/null 2>&1";
    EXPECT_NE(system(cmd.c_str()), 0);
}

// The seal has to notice both a file that was added and a listed file whose content changed.
TEST_F(SigningRoot, BundlesAreSealedStrictly) {
    std::string b = root + "/App.app";
    fs::create_directories(b + "/Contents/MacOS");
    fs::copy_file("/bin/true", b + "/Contents/MacOS/App");
    std::ofstream(b + "/Contents/Info.plist") << "<plist/>";
    ASSERT_EQ(signBundle(b, "com.example.app", "TEAM123456", "Contents/MacOS/App", root + "/trusted.key"), 0);
    SecRequirementRef req = requirement(kReq);
    EXPECT_EQ(checkStatic(b, req), errSecSuccess);
    std::ofstream(b + "/Contents/extra") << "x";
    EXPECT_EQ(checkStatic(b, req), errSecCSResourcesInvalid);
    // Removes the extra file first, so that the next failure is due to the changed Info.plist
    // alone.
    fs::remove(b + "/Contents/extra");
    std::ofstream(b + "/Contents/Info.plist") << "<plist></plist>";
    EXPECT_EQ(checkStatic(b, req), errSecCSResourcesInvalid);
    CFRelease(req);
}

// Follows one process from start to death: its code is found by pid, checks as valid, and stops
// checking once the process is gone.
TEST_F(SigningRoot, RunningCodeIsTheProcessExecutable) {
    std::string p = copyOf("/bin/sleep", "sleeper");
    ASSERT_EQ(signExecutable(p, "com.example.app", "", root + "/trusted.key"), 0);
    // Before exec the child would still be running the test program's image, and the check would
    // look at the wrong executable. The argument makes it sleep 30 seconds, which the checks below
    // must fit into.
    pid_t child = testsupport::startAndWaitForExec(p, {"30"});
    int pid = child;
    CFNumberRef n = CFNumberCreate(nullptr, kCFNumberIntType, &pid);
    const void* keys[] = {kSecGuestAttributePid};
    const void* values[] = {n};
    CFDictionaryRef attrs =
        CFDictionaryCreate(nullptr, keys, values, 1, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
    SecCodeRef code = nullptr;
    ASSERT_EQ(SecCodeCopyGuestWithAttributes(nullptr, attrs, 0, &code), errSecSuccess);
    EXPECT_EQ(SecCodeCheckValidityWithErrors(code, 0, nullptr, nullptr), errSecSuccess);
    CFDictionaryRef info = nullptr;
    ASSERT_EQ(SecCodeCopySigningInformation(code, kSecCSSigningInformation, &info), errSecSuccess);
    EXPECT_TRUE(CFDictionaryGetValue(info, kSecCodeInfoIdentifier));
    EXPECT_FALSE(CFDictionaryGetValue(info, kSecCodeInfoTeamIdentifier)); // signed without a team
    CFRelease(info);
    // Reaping matters as well as killing, because an unreaped child keeps its pid.
    testsupport::killAndReap(child);
    // The process is gone: its code no longer checks.
    CFErrorRef err = nullptr;
    EXPECT_EQ(SecCodeCheckValidityWithErrors(code, 0, nullptr, &err), errSecCSNoSuchCode);
    ASSERT_TRUE(err);
    CFRelease(err);
    CFRelease(code);
    EXPECT_EQ(SecCodeCopyGuestWithAttributes(nullptr, attrs, 0, &code), errSecCSNoSuchCode);
    CFRelease(attrs);
    CFRelease(n);
}

TEST(Requirement, Parsing) {
    Requirement r;
    ASSERT_TRUE(parseRequirement(kReq, r));
    EXPECT_TRUE(r.anchored);
    EXPECT_EQ(r.identifier, "com.example.app");
    EXPECT_EQ(r.team, "TEAM123456");
    // Refused in turn: empty text, a lone anchor, an unquoted value, "or", a dangling "and", a
    // repeated identifier and an unclosed quote.
    for (const char* bad : {"", "anchor", "identifier x", "identifier \"a\" or anchor trusted",
                            "identifier \"a\" and", "identifier \"a\" and identifier \"b\"", "identifier \"open"})
        EXPECT_FALSE(parseRequirement(bad, r)) << bad;
}

TEST(Manifest, RoundTripAndRejects) {
    Manifest m{"com.example.app", "TEAM123456", {}, "Contents/MacOS/App", {{"Contents/MacOS/App", {}}, {"a/b", {}}}};
    // A nonzero byte in the second entry shows that digests survive the round trip and stay with
    // their file.
    m.files[1].digest[0] = 0xab;
    std::string text = encodeManifest(m);
    Manifest back;
    ASSERT_TRUE(decodeManifest(reinterpret_cast<const uint8_t*>(text.data()), text.size(), back));
    EXPECT_EQ(back.files.size(), 2u);
    EXPECT_EQ(back.files[1].digest[0], 0xab);
    for (const char* from : {"a/b", "Contents/MacOS/App"}) {
        // Paths must stay relative and plain: no parent step, leading slash, empty component or
        // "." component.
        for (const char* to : {"../x", "/etc/passwd", "a//b", "./a"}) {
            std::string t = text;
            // Contents/MacOS/App occurs both as the executable and as a file entry; rfind changes
            // only its last occurrence in the text.
            t.replace(t.rfind(from), strlen(from), to);
            EXPECT_FALSE(decodeManifest(reinterpret_cast<const uint8_t*>(t.data()), t.size(), back)) << to;
        }
    }
    std::string truncated = text.substr(0, text.size() - 1);
    EXPECT_FALSE(decodeManifest(reinterpret_cast<const uint8_t*>(truncated.data()), truncated.size(), back));
}

} // namespace

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <filesystem>
#include <iterator>
#include <fstream>
#include <sstream>
#include "helper/Entry.h"
#include "helper/Removal.h"
#include "machrs/errors.h"
#include "mcom/process.h"
#include "mcom/security.h"
#include "platform/ServiceManagement.h"
#include "platform/paths.h"
#include "scratch.h"
#include "wholefile.h"

namespace {

namespace fs = std::filesystem;

// A private platform root with an installed helper and a launchctl that
// records its arguments.
class HelperRoot : public testsupport::Scratch {
protected:
    void SetUp() override {
        Scratch::SetUp();
        platform::paths::SetRoot(dir);
        fs::create_directories(at("Library/PrivilegedHelperTools"));
        fs::create_directories(at("Library/LaunchDaemons"));
        fs::create_directories(at("bin"));
        write("Library/PrivilegedHelperTools/com.velmora-labs.brindlecast.helper", "exe");
        write("Library/LaunchDaemons/com.velmora-labs.brindlecast.helper.plist", "plist");
        write("bin/launchctl", "#!/bin/sh\necho \"$@\" >> " + at("launchctl.log") + "\n");
        chmod(at("bin/launchctl").c_str(), 0755);
    }
    void TearDown() override {
        platform::paths::SetRoot("");
        Scratch::TearDown();
    }
    bool installed() const {
        return fs::exists(at("Library/PrivilegedHelperTools/com.velmora-labs.brindlecast.helper")) ||
               fs::exists(at("Library/LaunchDaemons/com.velmora-labs.brindlecast.helper.plist"));
    }
    // launchctl runs detached: wait (at most 30 s) for its whole line; the
    // file exists before the line is in it.
    std::string launchctlLog() const {
        std::string log;
        for (int i = 0; i < 30000; ++i) {
            log = fs::exists(at("launchctl.log")) ? read("launchctl.log") : "";
            if (!log.empty() && log.back() == '\n') break;
            usleep(1000);
        }
        return log;
    }
    // Runs the helper program; its exit code, with both output streams.
    int run(std::vector<std::string> args, std::string& out) {
        int fd = open(at("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        pid_t pid = fork();
        if (pid == 0) {
            dup2(fd, 1);
            dup2(fd, 2);
            std::vector<char*> argv{const_cast<char*>(BC_HELPER_EXE)};
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            std::string env = "BRINDLECAST_ROOT=" + dir;
            char* envp[] = {env.data(), nullptr};
            execve(BC_HELPER_EXE, argv.data(), envp);
            _exit(127);
        }
        close(fd);
        int status = 0;
        waitpid(pid, &status, 0);
        out = read("out");
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
};

TEST_F(HelperRoot, CommandLineTable) {
    struct Case {
        std::vector<std::string> args;
        int exit;
    } cases[] = {
        {{"Convert", "a", "b"}, 2}, {{"convert", "disk2"}, 2}, {{"convert", "a", "b", "c"}, 2},
        {{"destroy"}, 2},          {{""}, 2},
    };
    for (const Case& c : cases) {
        std::string out;
        EXPECT_EQ(run(c.args, out), c.exit) << c.args[0];
        EXPECT_EQ(out, "") << c.args[0];
    }
    EXPECT_TRUE(installed());
    std::string out;
    EXPECT_EQ(run({"destroy-helper", "extra", "args"}, out), 0);
    EXPECT_EQ(out, "");
    EXPECT_FALSE(installed());
    EXPECT_EQ(launchctlLog(), "bootout system/com.velmora-labs.brindlecast.helper\n");
}

TEST_F(HelperRoot, ServiceCheckInFailureExitsWithOne) {
    machrs::receive_right held = machrs::checkIn(helper::kHelperLabel); // the name is taken
    std::string out;
    EXPECT_EQ(run({}, out), 1);
    EXPECT_EQ(out.rfind("error: bootstrap: ", 0), 0u) << out;
    EXPECT_EQ(out.back(), '\n');
}

TEST_F(HelperRoot, DestroyWithFilesAlreadyGoneStillUnloads) {
    fs::remove(at("Library/PrivilegedHelperTools/com.velmora-labs.brindlecast.helper"));
    fs::remove(at("Library/LaunchDaemons/com.velmora-labs.brindlecast.helper.plist"));
    helper::destroyHelper();
    EXPECT_EQ(launchctlLog(), "bootout system/com.velmora-labs.brindlecast.helper\n");
}

// The convert verb in this process, with a fake driver.
std::string convertVerb(const helper::ConvertContainer& driver, int& exitCode, const char* a = "disk3",
                        const char* b = "disk4") {
    char path[] = "/tmp/bc-stderr-XXXXXX";
    int fd = mkstemp(path);
    int saved = dup(2);
    fflush(stderr);
    dup2(fd, 2);
    helper::Jobs jobs;
    jobs.convert = driver;
    const char* argv[] = {"helper", "convert", a, b};
    exitCode = helper::helperMain(4, argv, jobs);
    fflush(stderr);
    dup2(saved, 2);
    close(saved);
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    close(fd);
    unlink(path);
    return s.str();
}

TEST(HelperEntry, ConvertVerbPrintsStatusLinesAndTheError) {
    int code = -1;
    std::string seen;
    std::string err = convertVerb(
        [&](const std::string& c, const std::string& b, std::atomic<uint8_t>* cancel,
            const helper::ConversionCallback& cb) {
            seen = c + "," + b + "," + std::to_string(int(*cancel));
            mcom::Optional<double> half(0.5);
            cb(&half, nullptr, nullptr);
            cb(nullptr, "Converting", nullptr);
            cb(nullptr, nullptr, "a log line");
        },
        code);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(seen, "disk3,disk4,0");
    EXPECT_EQ(err, "-- Converting\n");

    err = convertVerb(
        [](const std::string&, const std::string&, std::atomic<uint8_t>*, const helper::ConversionCallback&) {
            throw std::system_error(std::error_code(EIO, std::generic_category()), "Could not read");
        },
        code);
    EXPECT_EQ(code, 1);
    EXPECT_EQ(err, "error: generic: Could not read: " + std::generic_category().message(EIO) + "\n");
}

} // namespace


namespace {

// Job blessing reads these from the program's file: they must name the
// label and admit exactly the application the service admits.
TEST(HelperEntry, EmbeddedPropertyLists) {
    const auto bytes = testsupport::ReadWhole<std::vector<uint8_t>>(BC_HELPER_EXE);
    std::string info, job;
    ASSERT_TRUE(platform::servicemanagement::elfSection(bytes.data(), bytes.size(), ".brindlecast.info_plist", info));
    ASSERT_TRUE(platform::servicemanagement::elfSection(bytes.data(), bytes.size(), ".brindlecast.launchd_plist", job));
    auto parse = [](const std::string& text) {
        CFDataRef data = CFDataCreate(nullptr, reinterpret_cast<const uint8_t*>(text.data()), CFIndex(text.size()));
        auto list = static_cast<CFDictionaryRef>(
            CFPropertyListCreateWithData(nullptr, data, kCFPropertyListImmutable, nullptr, nullptr));
        CFRelease(data);
        return mcom::CFRef<CFDictionaryRef>::adopt(list);
    };
    auto text = [](CFTypeRef s) {
        char buf[1024] = {};
        CFStringGetCString(static_cast<CFStringRef>(s), buf, sizeof buf, kCFStringEncodingUTF8);
        return std::string(buf);
    };
    auto infoList = parse(info), jobList = parse(job);
    ASSERT_TRUE(infoList && jobList);
    EXPECT_EQ(text(CFDictionaryGetValue(infoList.get(), CFSTR("CFBundleIdentifier"))), helper::kHelperLabel);
    auto clients = static_cast<CFArrayRef>(CFDictionaryGetValue(infoList.get(), CFSTR("SMAuthorizedClients")));
    ASSERT_EQ(CFArrayGetCount(clients), 1);
    EXPECT_EQ(text(CFArrayGetValueAtIndex(clients, 0)),
              mcom::clientRequirementText(helper::kApplicationBundleIdentifier, helper::kTeamIdentifier));
    EXPECT_EQ(text(CFDictionaryGetValue(jobList.get(), CFSTR("Label"))), helper::kHelperLabel);
    auto services = static_cast<CFDictionaryRef>(CFDictionaryGetValue(jobList.get(), CFSTR("MachServices")));
    ASSERT_TRUE(services);
    EXPECT_EQ(CFDictionaryGetValue(services, CFSTR("com.velmora-labs.brindlecast.helper")), kCFBooleanTrue);
}

} // namespace

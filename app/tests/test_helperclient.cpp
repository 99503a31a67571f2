// The helper and the application's HelperClient together: signed stand-in
// applications (separate processes, as the helper checks the code a process
// runs) against the helper program with a scripted conversion driver.
#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include "app/helperclient.h"
#include "driverloops.h"
#include "machrs/helper.h"
#include "mcom/security.h"
#include "platform/bootstrap.h"
#include "platform/launchd.h"
#include "recoverydisk.h"
#include "signing_root.h"

namespace {

namespace fs = std::filesystem;

// SetUp writes both values out again in Info.plist, the team inside the requirement for the
// helper, so a change here has to be made there too.
const char kAppId[] = "com.velmora-labs.brindlecast";
const char kTeam[] = "7QK9ZB2VXM";

// A file that does not exist yet reads as an empty string, which lets the tests poll logs and
// outputs before anything has written them.
std::string slurp(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Polls about every 2 ms. The predicate is asked before the clock is looked at, so it runs at
// least once, even with a limit of 0.
bool waitFor(const std::function<bool()>& pred, int ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        usleep(2000);
    }
    return true;
}

// Gives each test its own root directory with an application bundle, a signed client, a signed
// helper and a launchctl script. Tests pick how the helper comes up: startHelper() runs it
// directly, daemon.start() lets the client install it, and with neither the client has to start
// the bundled one itself.
class HelperWorld : public ::testing::Test {
protected:
    void SetUp() override {
        if (signing.root().empty()) GTEST_SKIP() << "needs root (root-owned signing anchors, the launchd stand-in)";
        // Set only after the check above, because TearDown takes an empty root as the sign that
        // there is nothing to clean up.
        root = signing.root();
        bundle = root + "/Brindlecast.app";
        fs::create_directories(bundle + "/Contents/MacOS");
        fs::create_directories(root + "/bin");
        fs::create_directories(root + "/Library/PrivilegedHelperTools");
        fs::create_directories(root + "/Library/LaunchDaemons");
        // SMPrivilegedExecutables holds the requirement that the helper is measured against at
        // blessing: its identifier and the team in the certificate. The tests that sign the helper
        // for another team rely on this text.
        std::ofstream(bundle + "/Contents/Info.plist")
            << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
               "<key>CFBundleIdentifier</key><string>com.velmora-labs.brindlecast</string>"
               "<key>CFBundleExecutable</key><string>Brindlecast</string>"
               "<key>SMPrivilegedExecutables</key><dict><key>com.velmora-labs.brindlecast.helper</key>"
               "<string>anchor apple generic and identifier &quot;com.velmora-labs.brindlecast.helper&quot; and "
               "certificate leaf [subject.OU] = &quot;7QK9ZB2VXM&quot;</string></dict></dict></plist>\n";
        client = signing.signedCopy(BC_TEST_CLIENT, "Brindlecast.app/Contents/MacOS/Brindlecast", kAppId, kTeam);
        bundledHelper = signing.signedCopy(BC_TEST_HELPER, std::string("Brindlecast.app/") + app::kBundledHelper,
                                           app::kHelperLabel, kTeam);
        ASSERT_FALSE(client.empty());
        ASSERT_FALSE(bundledHelper.empty());
        // launchctl as installed: the stand-in tool under this root.
        std::ofstream(root + "/bin/launchctl") << "#!/bin/sh\necho \"$@\" >> " << root << "/launchctl.log\n"
                                               << "BRINDLECAST_ROOT=" << root << " exec " << BC_LAUNCHCTL_EXE
                                               << " \"$@\"\n";
        chmod((root + "/bin/launchctl").c_str(), 0755);
    }
    void TearDown() override {
        if (root.empty()) return; // skipped before anything was started
        for (pid_t p : children) testsupport::killAndReap(p);
        // Stopped before the helpers are killed, so that the daemon cannot start another one
        // afterwards. Installed helpers are its children and not in the children list, hence the
        // search by path below.
        daemon.stop();
        killRunning(bundledHelper);
        killRunning(root + "/Library/PrivilegedHelperTools/" + app::kHelperLabel);
    }

    // Ends processes this test's programs started from path (by exact file).
    static void killRunning(const std::string& path) {
        if (path.empty()) return;
        DIR* d = opendir("/proc");
        while (dirent* e = d ? readdir(d) : nullptr) {
            // Entries of /proc that are not processes give 0 here and are passed over, since only
            // a positive pid has its exe link read.
            pid_t pid = atoi(e->d_name);
            char buf[4096];
            ssize_t n = pid > 0 ? readlink(("/proc/" + std::string(e->d_name) + "/exe").c_str(), buf, sizeof buf) : -1;
            // readlink does not end the buffer with a null, so the string is built from the
            // returned length.
            if (n > 0 && std::string(buf, size_t(n)) == path) kill(pid, SIGKILL);
        }
        if (d) closedir(d);
    }

    // The helper in service mode, started as launchd would (it checks in).
    pid_t startHelper(bool osInstall = false) {
        std::vector<std::string> env{"BRINDLECAST_ROOT=" + root, "BRINDLECAST_OSLOG_CAPTURE=" + root + "/helper.log"};
        if (osInstall) env.push_back("__OSINSTALL_ENVIRONMENT=1");
        pid_t pid = testsupport::startAndWaitForExec(bundledHelper, {}, env);
        children.push_back(pid);
        std::string socket = platform::bootstrap::servicePath(app::kHelperLabel);
        // The socket's appearance is the sign that the helper has checked in. A client started
        // earlier could find no service to talk to.
        EXPECT_TRUE(waitFor([&] { return fs::exists(socket); }, 5000));
        return pid;
    }
    void installFakeHelperFiles() {
        // The content does not matter, as helperFilesPresent() looks only for existence. A helper
        // run by startHelper() was never installed, so without these files there would be nothing
        // for it to remove.
        std::ofstream(root + "/Library/PrivilegedHelperTools/" + app::kHelperLabel) << "x";
        std::ofstream(root + "/Library/LaunchDaemons/" + std::string(app::kHelperLabel) + ".plist") << "x";
    }
    bool helperFilesPresent() const {
        // True while either file is left, so waiting for the negation waits until both the program
        // and its plist are gone.
        return fs::exists(root + "/Library/PrivilegedHelperTools/" + app::kHelperLabel) ||
               fs::exists(root + "/Library/LaunchDaemons/" + std::string(app::kHelperLabel) + ".plist");
    }

    // Starts a client program; its output goes to <root>/<name>.out.
    struct Client {
        pid_t pid = -1;
        // The write end of the client's standard input. Whoever called start() owns it; closing it
        // is how a test tells a holding client to quit.
        int stdinWrite = -1;
        std::string out;
    };
    Client start(const std::string& program, const std::string& name, std::vector<std::string> args,
                 bool osInstall, std::vector<std::string> extraEnv = {}) {
        Client c;
        c.out = root + "/" + name + ".out";
        int in[2];
        // Close-on-exec matters here: a write end inherited by this client or by one started later
        // would keep the input open, and closing stdinWrite would then not end it. The copies made
        // by dup2 do not carry the flag.
        EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
        int out = open(c.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        c.pid = fork();
        if (c.pid == 0) {
            dup2(in[0], 0);
            dup2(out, 1);
            // The pointers lead into program, args and extraEnv, which stay alive in the child
            // until execve replaces it.
            std::vector<char*> argv{const_cast<char*>(program.c_str())};
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            std::string r = "BRINDLECAST_ROOT=" + root;
            char os[] = "__OSINSTALL_ENVIRONMENT=1";
            std::vector<char*> envp{r.data()};
            for (auto& e : extraEnv) envp.push_back(e.data());
            if (osInstall) envp.push_back(os);
            envp.push_back(nullptr);
            // The environment is replaced and not extended. A client sees only the root, the extra
            // entries and, when asked for, the recovery marker; HOME, for one, has to be passed in
            // by the test.
            execve(program.c_str(), argv.data(), envp.data());
            // Reached only when execve fails. _exit leaves without running the exit handlers and
            // stream flushes that the child took over from the test process.
            _exit(127);
        }
        // The parent gives up its copies of the child's ends; from here on it keeps only the write
        // end of the input.
        close(in[0]);
        close(out);
        c.stdinWrite = in[1];
        children.push_back(c.pid);
        return c;
    }
    // Runs a client to its end; its output.
    std::string run(const std::string& program, std::vector<std::string> args, bool osInstall,
                    const std::string& name = "client", std::vector<std::string> extraEnv = {}) {
        Client c = start(program, name, std::move(args), osInstall, std::move(extraEnv));
        // Closes the input first, so a client that waits for its end can finish; the wait below
        // then ensures the output is complete before it is read.
        close(c.stdinWrite);
        waitpid(c.pid, nullptr, 0);
        return slurp(c.out);
    }

    testsupport::SigningRoot signing;
    platform::launchd::Daemon daemon;
    std::string root, bundle, client, bundledHelper;
    std::vector<pid_t> children;
};

// The start of the client's line for a refusal with code 2. Tests compare it as a prefix, because
// the error's text follows.
const std::string kRefused = "error brindlecast.BrindlecastError 2 ";

TEST_F(HelperWorld, OnlySignedClientsOfTheApplicationAreAdmitted) {
    startHelper();
    // Signed like the real client and changed only afterwards, so the signature is there but no
    // longer fits the content.
    std::string tampered = signing.signedCopy(BC_TEST_CLIENT, "tampered.app/Contents/MacOS/t", kAppId, kTeam);
    {
        std::fstream f(tampered, std::ios::in | std::ios::out | std::ios::binary);
        // Reading through buffer iterators leaves the stream's end-of-file flag unset, so the seek
        // and the write below still work on the same stream.
        std::string bytes((std::istreambuf_iterator<char>(f)), {});
        size_t at = bytes.find("GCC: (");
        ASSERT_NE(at, std::string::npos);
        f.seekp(std::streamoff(at + 1));
        // Turns "GCC: (" into "GXC: (". The length stays the same and the marker is no code, so
        // the program still starts and gets as far as the helper's check. The closing brace
        // flushes and closes the file before it is run.
        f.put('X');
    }
    struct Case {
        std::string name, program;
    } cases[] = {
        {"unsigned", signing.signedCopy(BC_TEST_CLIENT, "unsigned.app/Contents/MacOS/u", "", "")},
        {"foreign key", signing.signedCopy(BC_TEST_CLIENT, "foreign.app/Contents/MacOS/f", kAppId, kTeam,
                                           signing.foreignKey())},
        {"other identifier", signing.signedCopy(BC_TEST_CLIENT, "other.app/Contents/MacOS/o", "com.example", kTeam)},
        {"other team", signing.signedCopy(BC_TEST_CLIENT, "team.app/Contents/MacOS/t", kAppId, "OTHERTEAM1")},
        {"tampered", tampered},
    };
    for (const Case& c : cases) {
        // Replacing the installed helper is refused: code 2 for the client.
        std::string out = run(c.program, {"attach"}, false);
        EXPECT_EQ(out.rfind(kRefused, 0), 0u) << c.name << ": " << out;
    }
    // The reason for a refusal goes to the helper's own log, while the client sees only code 2.
    EXPECT_NE(slurp(root + "/helper.log").find("error: code validation failed: "), std::string::npos);

    // An independent raw client (a Python interpreter: not our signed code).
    if (access("/usr/bin/python3", X_OK) == 0) {
        // The script sends one request by hand and passes along one end of a socket pair for the
        // answer. It then prints the integer at byte 20 of the reply, the reply's length and the
        // integer at byte 24.
        std::string script =
            "import socket,struct,sys\n"
            "s=socket.socket(socket.AF_UNIX,socket.SOCK_SEQPACKET);s.connect(sys.argv[1])\n"
            "m,t=socket.socketpair(socket.AF_UNIX,socket.SOCK_SEQPACKET)\n"
            "s.sendmsg([struct.pack('<IIIIIi',19|21<<8,24,0,1,0,200)],[(socket.SOL_SOCKET,socket.SCM_RIGHTS,"
            "struct.pack('i',t.fileno()))])\n"
            "t.close();d=m.recv(4096);print(struct.unpack('<i',d[20:24])[0],len(d),struct.unpack('<i',d[24:28])[0])\n";
        std::ofstream(root + "/raw.py") << script;
        std::string cmd = "/usr/bin/python3 " + root + "/raw.py " + platform::bootstrap::servicePath(app::kHelperLabel) +
                          " > " + root + "/raw.out 2>&1";
        EXPECT_EQ(system(cmd.c_str()), 0);
        // The request carries 200 at byte 20 and the reply has 300 there, following the Mach
        // convention of request plus 100. The reply is 28 bytes long and its result is 4.
        EXPECT_EQ(slurp(root + "/raw.out"), "300 28 4\n");
    }
    // The helper is still up and admits the application.
    EXPECT_EQ(run(client, {"attach"}, true), "attached\n");
}

TEST_F(HelperWorld, OneApplicationAtATime) {
    startHelper();
    Client first = start(client, "first", {"attach", "hold"}, true);
    // Without this wait the second client might reach the helper before the first, and the refusal
    // below would depend on timing.
    ASSERT_TRUE(waitFor([&] { return slurp(first.out) == "attached\n"; }, 10000));
    // A second copy of the application cannot take the helper over...
    EXPECT_EQ(run(client, {"attach"}, false).rfind(kRefused, 0), 0u);
    // After the first quits, the next one is admitted and replaces its session.
    close(first.stdinWrite);
    // Closing the input only asks the first client to quit. The wait makes sure that it has gone
    // before the next one tries.
    waitpid(first.pid, nullptr, 0);
    EXPECT_EQ(run(client, {"attach"}, true), "attached\n");
}

TEST_F(HelperWorld, InstallsThroughBlessingConvertsAndRemovesItself) {
    ASSERT_EQ(daemon.start(), 0);
    std::string out = run(client, {"convert", "disk-ok", "disk9", root + "/conversion.log"}, false);
    EXPECT_EQ(out, "attached\nstatus: Preparing\npercent: 0.500\nstatus: Converting\npercent: 1.000\nresult: nil\n");
    EXPECT_EQ(slurp(root + "/conversion.log"), "log line one\n");
    // The job removed the helper: files gone, job booted out of launchd.
    EXPECT_TRUE(waitFor([&] { return !helperFilesPresent(); }, 5000));
    mach_port_t port = 0;
    // A lookup that fails is the proof that launchd no longer knows the service; missing files
    // alone would not show that.
    EXPECT_TRUE(waitFor([&] { return bootstrap_look_up(bootstrap_port, app::kHelperLabel, &port) != 0; }, 5000));
    // The next operation installs it again.
    out = run(client, {"convert", "disk-unknown", "disk9", root + "/conversion.log"}, false);
    // A failed conversion is answered with code 4 and the driver's text, and the helper removes
    // itself after it just as after a success.
    EXPECT_EQ(out, "attached\nresult: brindlecast.BrindlecastError 4 Did not find physical partition for the "
                   "container.: VORN error\n");
    EXPECT_TRUE(waitFor([&] { return !helperFilesPresent(); }, 5000));
}

TEST_F(HelperWorld, ReplacesAnInstalledHelper) {
    ASSERT_EQ(daemon.start(), 0);
    // Installed and running (the application quit without an operation).
    EXPECT_EQ(run(client, {"attach"}, false), "attached\n");
    // Attaching alone leaves the helper installed, because its removal belongs to the end of a
    // job. That leftover is what the second client has to replace.
    EXPECT_TRUE(helperFilesPresent());
    // The next application removes it and installs a fresh copy.
    std::string out = run(client, {"convert", "disk-ok", "disk9", root + "/conversion.log"}, false);
    EXPECT_EQ(out, "attached\nstatus: Preparing\npercent: 0.500\nstatus: Converting\npercent: 1.000\nresult: nil\n");
    EXPECT_TRUE(waitFor([&] { return !helperFilesPresent(); }, 5000));
}

TEST_F(HelperWorld, BlessingRefusesAHelperSignedByAnotherTeam) {
    ASSERT_EQ(daemon.start(), 0);
    // Written to the same path, so it takes the place of the good helper from SetUp. The
    // identifier still fits and only the team differs from the one Info.plist requires.
    signing.signedCopy(BC_TEST_HELPER, std::string("Brindlecast.app/") + app::kBundledHelper, app::kHelperLabel,
                       "OTHERTEAM1");
    std::string out = run(client, {"attach"}, false);
    EXPECT_EQ(out, "error CFErrorDomainLaunchd 3 The helper does not meet the application's requirement.\n");
    // The refusal has to come before anything is put in place, so neither the program nor the
    // plist may exist.
    EXPECT_FALSE(helperFilesPresent());
}

TEST_F(HelperWorld, AuthorizationOutcomesEndTheInitialisation) {
    fs::create_directories(root + "/etc/authorization");
    // The policy file decides the outcome: deny ends as -60005, errAuthorizationDenied, and cancel
    // as -60006, errAuthorizationCanceled. The daemon is not started, as the run ends at the
    // authorization.
    for (auto [policy, status] : {std::pair{"deny", -60005}, std::pair{"cancel", -60006}}) {
        std::string path = root + "/etc/authorization/com.apple.ServiceManagement.blesshelper";
        std::ofstream(path) << policy << "\n";
        // Sets the mode explicitly, so the umask of the test run has no say in it.
        chmod(path.c_str(), 0644);
        std::string out = run(client, {"attach"}, false);
        EXPECT_EQ(out.rfind("error NSOSStatusErrorDomain " + std::to_string(status) + " ", 0), 0u) << out;
    }
}

TEST_F(HelperWorld, JobResultsCancelAndSelfRemoval) {
    startHelper();
    installFakeHelperFiles();
    std::string log = root + "/conversion.log";
    // A cancel before the conversion stops it at its first break query.
    EXPECT_EQ(run(client, {"convert", "disk-ok", "disk9", log, "cancel-first"}, true),
              "attached\nresult: brindlecast.BrindlecastError 4 Operation was cancelled.: VORN error\n");
    // The helper removed itself after the job, failures included.
    EXPECT_TRUE(waitFor([&] { return !helperFilesPresent(); }, 5000));
    EXPECT_TRUE(waitFor([&] { return slurp(root + "/launchctl.log").size() > 0; }, 5000));
    // An exact comparison: one bootout for the one job so far, and no other launchctl call.
    EXPECT_EQ(slurp(root + "/launchctl.log"), "bootout system/com.velmora-labs.brindlecast.helper\n");

    // A second conversion in the same session is refused while one runs.
    std::string out = run(client, {"convert", "disk-slow", "disk9", log, "twice"}, true);
    EXPECT_NE(out.find("result: brindlecast.BrindlecastError 4 Another operation is already running in this "
                       "session."),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("Operation was cancelled."), std::string::npos) << out; // the first one, cancelled after
}

TEST_F(HelperWorld, AReplacedSessionsJobFinishes) {
    startHelper(true); // in the recovery environment a new client replaces the session at once
    std::string log = root + "/conversion.log";
    Client first = start(client, "first", {"convert", "disk-slow", "disk9", log}, true);
    // The first percent line proves that the job is under way; only then does the second client
    // take the session over.
    ASSERT_TRUE(waitFor([&] { return slurp(first.out).find("percent:") != std::string::npos; }, 10000));
    EXPECT_EQ(run(client, {"attach"}, true), "attached\n");
    // The first client's input stays open, so it has to end by itself, on the result of its job.
    waitpid(first.pid, nullptr, 0);
    std::string out = slurp(first.out);
    // "result: nil" and its newline are 12 characters. The output already holds "attached" and a
    // percent line by now, so it is longer than that and the subtraction cannot wrap.
    EXPECT_EQ(out.substr(out.size() - 12), "result: nil\n") << out;
}

TEST_F(HelperWorld, AHungApplicationDoesNotStallTheJob) {
    startHelper();
    Client hung = start(client, "hung", {"convert", "disk-flood", "disk9", root + "/conversion.log", "hang"}, true);
    // The job runs to its end and removes the helper although nobody reads.
    EXPECT_TRUE(waitFor([&] { return slurp(root + "/launchctl.log").size() > 0; }, 30000));
    // The 0 in the log line is the job's result: the conversion succeeded and only its delivery
    // failed.
    EXPECT_TRUE(waitFor([&] { return slurp(root + "/helper.log").find("could not deliver the result 0") !=
                                     std::string::npos; },
                        5000));
    // This client would not end by itself, so it is killed and not waited for.
    testsupport::killAndReap(hung.pid);
}

TEST_F(HelperWorld, RecoveryEnvironmentStartsTheBundledHelper) {
    // Neither the daemon nor startHelper() is used, so the conversion can succeed only if the
    // client starts the bundled helper itself.
    std::string out = run(client, {"convert", "disk-ok", "disk9", root + "/conversion.log"}, true);
    EXPECT_EQ(out, "attached\nstatus: Preparing\npercent: 0.500\nstatus: Converting\npercent: 1.000\nresult: nil\n");
}

TEST_F(HelperWorld, RecoveryEnvironmentGivesUpOnAHelperThatNeverStarts) {
    fs::remove(bundledHelper);
    auto begin = std::chrono::steady_clock::now();
    std::string out = run(client, {"attach"}, true);
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - begin).count();
    EXPECT_EQ(out.rfind("error brindlecast.BrindlecastError 3 ", 0), 0u) << out;
    // The client has to keep trying for a while before it reports code 3. The cast cuts off
    // fractions, so 9.9 seconds count as 9 and anything shorter than 9 fails.
    EXPECT_GE(seconds, 9);
}

// The helper program as shipped, with the real conversion driver, installed
// through blessing under a signed client: a container on loop devices and a
// loop-mounted backstore volume.
class ConversionOverRpc : public HelperWorld {
protected:
    void SetUp() override {
        const std::string missing = drivertest::MissingForLoops();
        if (!missing.empty()) GTEST_SKIP() << missing;
        if (!testsupport::HaveTool("mkfs.xfs")) GTEST_SKIP() << "mkfs.xfs is missing (the backstore volume)";
        HelperWorld::SetUp();
        // A skip or a fatal failure in the base SetUp returns only from that function, so it has
        // to be asked for here before going on.
        if (IsSkipped() || HasFatalFailure()) return;
        // Overwrites the helper with the scripted driver, at the same path and with the same
        // identity, so the bundle's requirement still holds.
        ASSERT_FALSE(signing.signedCopy(BC_HELPER_EXE, std::string("Brindlecast.app/") + app::kBundledHelper,
                                        app::kHelperLabel, kTeam)
                         .empty());
        ASSERT_TRUE(disk.Make(scene.Path(), 512)) << disk.Error();
        ASSERT_TRUE(backstore.Make(scene.Path()));
        ASSERT_EQ(daemon.start(), 0);
    }
    // The helper is gone after each job: files, service and process.
    void ExpectHelperRemoved() {
        EXPECT_TRUE(waitFor([&] { return !helperFilesPresent(); }, 10000));
        mach_port_t port = 0;
        EXPECT_TRUE(waitFor([&] { return bootstrap_look_up(bootstrap_port, app::kHelperLabel, &port) != 0; }, 10000));
    }
    // Keeps the lines that start with prefix, in their order. The number of status and percent
    // lines may vary between runs, so the tests compare one kind of line at a time.
    std::string Lines(const std::string& out, const std::string& prefix) {
        std::string lines;
        std::istringstream in(out);
        for (std::string line; std::getline(in, line);)
            if (line.rfind(prefix, 0) == 0) lines += line + "\n";
        return lines;
    }

    // Declared before the disk and the backstore, which are made inside it. Members are destroyed
    // in reverse order, so the directory goes last.
    testsupport::TempDir scene;
    drivertest::LoopContainer disk;
    drivertest::BackstoreVolume backstore;
};

constexpr const char kHfsPlusType[] = "48465300-0000-11AA-AA11-00306543ECAC";
constexpr const char kApfsType[] = "7C3457EF-0000-11AA-AA11-00306543ECAC";
// The helper's texts for a backstore volume that is not mounted and for a
// cancelled conversion.
const std::string kNoBackstoreMount =
    "Did not find mount point for the backstore device.: Error 0xa0001001 (-1610608639)";
// One 32-bit value written twice, in hexadecimal and as a signed number: 0xa0001028 is 2684358696,
// and less 4294967296 that is -1610608600.
const std::string kCancelled = "Error 0xa0001028 (-1610608600)";

TEST_F(ConversionOverRpc, RefusalCancelAndConversion) {
    if (!apfstest::HaveCheckers()) GTEST_SKIP() << "apfsprogs, libfsapfs-utils or sleuthkit is not installed";
    const std::string log = root + "/conversion.log";
    // Taken before any run, so that each refused or cancelled conversion can be shown to have left
    // the partition's content as it was.
    const std::string before = disk.PartitionSha();
    struct Case {
        const char* what;
        std::string backstore, mode, text;
    } cases[] = {
        {"backstore volume not mounted", disk.WholeName(), "", kNoBackstoreMount},
        {"cancel before the conversion", backstore.Name(), "cancel-first", kCancelled},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> args{"convert", disk.ContainerName(), c.backstore, log};
        if (!c.mode.empty()) args.push_back(c.mode);
        std::string out = run(client, args, false);
        ASSERT_EQ(out.rfind("attached\n", 0), 0u) << out;
        EXPECT_EQ(Lines(out, "result: "), "result: brindlecast.BrindlecastError 4 " + c.text + "\n") << out;
        // Also keeps the runs apart: the next one starts only when this helper is gone, and so has
        // to install its own.
        ExpectHelperRemoved();
        EXPECT_EQ(disk.PartitionSha(), before);
        EXPECT_EQ(disk.TypeOfPartition2(), kApfsType);
        EXPECT_FALSE(fs::exists(backstore.FilePath()));
    }

    std::string out = run(client, {"convert", disk.ContainerName(), backstore.Name(), log}, false);
    ASSERT_EQ(Lines(out, "result: "), "result: nil\n") << out;
    // The engine's phases and progress reached the client, its log the file.
    const std::string status = Lines(out, "status: ");
    EXPECT_NE(status.find("status: Create file tree...\n"), std::string::npos) << status;
    EXPECT_NE(status.find("status: Copy data clusters...\n"), std::string::npos) << status;
    EXPECT_FALSE(Lines(out, "percent: ").empty());
    EXPECT_NE(slurp(log).find("ConvertFS Time: format="), std::string::npos);
    ExpectHelperRemoved();
    EXPECT_EQ(disk.TypeOfPartition2(), kHfsPlusType);
    EXPECT_FALSE(fs::exists(backstore.FilePath()));
    // Compares the source tree with the converted partition. The count has to be above 15, so a
    // comparison that met almost no entries does not pass.
    EXPECT_GT(apfstest::ExpectConvertedTree(disk.source.Block(0), disk.source.path, disk.PartPath()), 15u);
}

// The application headless, with the program's own helper services: the
// flow from the volume selection's result to the result screen, with the
// run's log file in the user's logs folder.
TEST_F(ConversionOverRpc, TheApplicationConvertsThroughTheRealHelper) {
    // The application looks for a recovery volume on every disk at start.
    testsupport::AppleBootTurn turn;
    // Takes the client's place in the bundle, under the same identity, so the helper admits it and
    // blessing reads the same Info.plist.
    const std::string app =
        signing.signedCopy(BC_TEST_FLOW, "Brindlecast.app/Contents/MacOS/Brindlecast", kAppId, kTeam);
    ASSERT_FALSE(app.empty());
    const std::string home = root + "/home";
    fs::create_directories(home);
    // start() passes on nothing from the test's own environment. Settings and logs therefore go
    // below this root, where the end of the test looks for them.
    const std::vector<std::string> env{"HOME=" + home, "XDG_CONFIG_HOME=" + home + "/.config"};

    // A backstore volume that is not mounted; Cancel pressed as soon as the
    // progress screen is up, so the helper stops at the engine's first break
    // query. The partition is left as it was.
    const std::string before = disk.PartitionSha();
    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::string text;
    } cases[] = {
        {"backstore volume not mounted", {disk.ContainerName(), disk.WholeName()}, kNoBackstoreMount},
        {"cancelled", {disk.ContainerName(), backstore.Name(), "cancel"}, kCancelled},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string out = run(app, c.args, false, "flow", env);
        const std::string description = "Error Domain=brindlecast.BrindlecastError Code=4 \"" + c.text +
                                        "\" UserInfo={NSLocalizedDescription=" + c.text + "}";
        // The error is compared with its domain, code and text, which appears twice: once quoted
        // and once in UserInfo.
        EXPECT_EQ(Lines(out, "error: "), "error: Optional(" + description + ")\n") << out;
        EXPECT_EQ(Lines(out, "screen: "), "screen: Failed to Convert APFS Volume\n") << out;
        ExpectHelperRemoved();
        EXPECT_EQ(disk.PartitionSha(), before);
        EXPECT_EQ(disk.TypeOfPartition2(), kApfsType);
        EXPECT_FALSE(fs::exists(backstore.FilePath()));
    }

    const std::string out = run(app, {disk.ContainerName(), backstore.Name()}, false, "flow", env);
    EXPECT_EQ(Lines(out, "error: "), "error: nil\n") << out;
    EXPECT_EQ(Lines(out, "screen: "), "screen: Conversion Completed Successfully!\n") << out;
    EXPECT_NE(Lines(out, "status: ").find("status: Copy data clusters...\n"), std::string::npos) << out;
    ExpectHelperRemoved();
    EXPECT_EQ(disk.TypeOfPartition2(), kHfsPlusType);
    // The SDK's log lines are in the run's log file.
    std::string logs;
    // Throws when the folder was never made, which fails the test. The failed runs above used the
    // same home, so their logs can be here too and all files are joined before the search.
    for (const auto& e : fs::directory_iterator(home + "/Library/Logs/com.velmora-labs.brindlecast")) {
        const std::string name = e.path().filename();
        // The ending "-Convert.log" is 12 characters long; the size has to be greater, so
        // something must stand before it.
        EXPECT_TRUE(name.size() > 12 && name.substr(name.size() - 12) == "-Convert.log") << name;
        logs += slurp(e.path());
    }
    EXPECT_NE(logs.find("ConvertFS Time: format="), std::string::npos);
}

} // namespace

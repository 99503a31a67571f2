/*
 * Runs the helper's servers in the test process and their clients in a second process, then
 * compares what each side recorded. The parent starts its own executable again with a filter that
 * picks the disabled child test, and passes it the root directory and the log path as arguments.
 * Both processes set the same root before the service name is registered or looked up. The child's
 * exit status carries its verdict, and the parent reads the recorded calls on the queue that
 * serves the session.
 */
#include <gtest/gtest.h>
#include <unistd.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <future>
#include "machrs/helper.h"
#include "mcom/process.h"
#include "platform/fileport.h"
#include "platform/paths.h"

namespace {

using machrs::receive_right;
using machrs::send_right;

// The helper's side, in this process.
struct Session : machrs::HelperSession_server {
    using HelperSession_server::HelperSession_server;
    void destroyHelper() override { calls += "destroy;"; }
    void convertVolume(const char* container, const char* backstore, send_right log, send_right delegate) override {
        calls += std::string("convert:") + container + ":" + backstore + ";";
        // The descriptor is separate from the port right, so it is closed here while log still
        // owns the right.
        int fd = fileport_makefd(log.get());
        if (fd >= 0) {
            ssize_t n = write(fd, "helper log", 10);
            (void)n;
            close(fd);
        }
        machrs::HelperDelegate_client d(std::make_shared<send_right>(std::move(delegate)));
        d.setProgressStatus("Converting");
        d.setProgressPercents(0.75);
        d.setProgressResult(0, "converted");
        // Word 5 of an audit token is the sender's process id; receiveOne copies the token from
        // the message trailer.
        pid = auditToken().val[5];
    }
    void cancelOperation() override { calls += "cancel;"; }
    void createRecoveryMedia(const char* device, send_right delegate) override {
        calls += std::string("media:") + device + ";";
        machrs::HelperDelegate_client d(std::make_shared<send_right>(std::move(delegate)));
        d.setProgressResult(3, "no recovery volume");
    }
    std::string calls;
    uint32_t pid = 0;
};

struct Service : machrs::Helper_server {
    using Helper_server::Helper_server;
    mach_port_t openSession() override {
        mach_port_t p = 0;
        mach_port_allocate(mach_task_self(), MACH_PORT_RIGHT_RECEIVE, &p);
        session = std::make_unique<Session>(receive_right(p));
        // The session shares the service's serial queue, so their handlers never overlap.
        session->attach(queue);
        return session->port();
    }
    dispatch_queue_t queue = nullptr;
    std::unique_ptr<Session> session;
};

// The application's delegate, in the child.
struct Delegate : machrs::HelperDelegate_server {
    using HelperDelegate_server::HelperDelegate_server;
    void setProgressStatus(const char* t) override { seen += std::string("status:") + t + ";"; }
    void setProgressPercents(double f) override { seen += "percent:" + std::to_string(f) + ";"; }
    void setProgressResult(int code, const char* t) override {
        seen += "result:" + std::to_string(code) + ":" + t + ";";
        result.set_value();
    }
    std::string seen;
    std::promise<void> result;
};

int applicationSide(const char* logPath) {
    // Each failure has its own return code: 10 for the lookup, 11 for the log file, 12 for a
    // time-out, 13 or 14 for a wrong record in round 0 or 1, 15 for a failed cancel.
    auto port = machrs::lookUp("com.example.cross");
    if (!port) return 10;
    machrs::HelperSession_client session(machrs::Helper_client(port.value()).openSession());
    dispatch_queue_t main = dispatch_queue_create("app.main", DISPATCH_QUEUE_SERIAL);
    struct Release {
        dispatch_queue_t q;
        // Runs on each way out of the function, early returns included.
        ~Release() { dispatch_release(q); }
    } release{main};
    for (int op = 0; op < 2; ++op) {
        mach_port_t p = 0;
        mach_port_allocate(mach_task_self(), MACH_PORT_RIGHT_RECEIVE, &p);
        Delegate delegate{receive_right(p)};
        delegate.attach(main);
        receive_right borrowed(delegate.port()); // the delegate port the request names
        if (op == 0) {
            int fd = open(logPath, O_WRONLY | O_CLOEXEC);
            fileport_t file = 0;
            if (fd < 0 || fileport_makeport(fd, &file) != 0) return 11;
            // The file port keeps the open file alive, so the descriptor can go before the request
            // is sent.
            close(fd);
            session.convertVolume("disk5", "disk6s1", send_right(file), borrowed);
        } else {
            session.createRecoveryMedia("disk7", borrowed);
        }
        // Two holders name the same receive right; giving this one up leaves delegate as the
        // owner.
        borrowed.release();
        // Both operations send their result last, so once the future is ready, seen is complete.
        if (delegate.result.get_future().wait_for(std::chrono::seconds(10)) != std::future_status::ready) return 12;
        // Running the detach on the delegate's own queue puts it behind a handler that is still
        // finishing, before delegate is destroyed at the end of the round.
        dispatch_sync(main, [&] { delegate.attach(nullptr); });
        const char* want = op == 0 ? "status:Converting;percent:0.750000;result:0:converted;" : "result:3:no recovery volume;";
        if (delegate.seen != want) return 13 + op;
    }
    if (session.cancelOperation()) return 15;
    session.destroyHelper();
    return 0;
}

std::string argument(const std::string& name) {
    for (const std::string& a : ::testing::internal::GetArgvs())
        if (a.rfind(name + "=", 0) == 0) return a.substr(name.size() + 1);
    return {};
}

// The application's side, run in a process of its own by the test below.
TEST(CrossProcessChild, DISABLED_ApplicationSide) {
    platform::paths::SetRoot(argument("--cross-root"));
    // Stays 20 if an exception leaves applicationSide, so the check below fails as well.
    int rc = 20;
    try {
        rc = applicationSide(argument("--cross-log").c_str());
    } catch (const std::exception& e) {
        ADD_FAILURE() << e.what();
    }
    EXPECT_EQ(rc, 0);
}

TEST(CrossProcess, EveryMessageBetweenTwoProcesses) {
    char dir[] = "/tmp/crossXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    platform::paths::SetRoot(dir);
    std::string logPath = std::string(dir) + "/log";
    { std::ofstream(logPath) << ""; }
    char self[4096] = {};
    // readlink adds no NUL; the zeroed array and the byte held back supply it.
    ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
    dispatch_queue_t queue = dispatch_queue_create("helper.main", DISPATCH_QUEUE_SERIAL);
    // The name must be checked in before the child starts, since the child looks it up once and
    // gives up with 10.
    auto service = std::make_unique<Service>(machrs::checkIn("com.example.cross"));
    service->queue = queue;
    service->attach(queue);
    std::string root = std::string("--cross-root=") + dir, log = "--cross-log=" + logPath;
    const char* args[] = {"--gtest_also_run_disabled_tests", "--gtest_filter=CrossProcessChild.DISABLED_ApplicationSide",
                          root.c_str(), log.c_str()};
    mcom::SpawnFileActions actions;
    auto child = mcom::spawnProcess(self, args, 4, actions);
    ASSERT_TRUE(child);
    EXPECT_EQ(mcom::waitProcess(child.value()).value(), 0);
    // The handlers write calls and pid on this queue, so reading them here cannot race with a
    // handler. Both servers are detached before the reset below destroys them.
    dispatch_sync(queue, [&] {
        ASSERT_TRUE(service->session);
        EXPECT_EQ(service->session->calls, "convert:disk5:disk6s1;media:disk7;cancel;destroy;");
        EXPECT_EQ(service->session->pid, uint32_t(child.value()));
        service->session->attach(nullptr);
        service->attach(nullptr);
    });
    service.reset();
    dispatch_release(queue);
    std::ifstream in(logPath);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(text, "helper log"); // the helper wrote through the moved file port
    platform::paths::SetRoot("");
    std::filesystem::remove_all(dir);
}

} // namespace

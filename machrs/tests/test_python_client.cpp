/*
 * Checks the server side against a client that shares none of its encoding code. The test
 * registers a service under a temporary root, starts a Python script with the path of the
 * service's socket, and collects the script's output through a pipe. It passes when the script
 * exits with 0 and prints "ok", and when the session has recorded the script's process id.
 */
#include <gtest/gtest.h>
#include <unistd.h>
#include <filesystem>
#include <memory>
#include "machrs/helper.h"
#include "mcom/IOStream.h"
#include "mcom/process.h"
#include "platform/bootstrap.h"
#include "platform/fileport.h"
#include "platform/paths.h"

namespace {

using machrs::send_right;

struct Session : machrs::HelperSession_server {
    using HelperSession_server::HelperSession_server;
    void destroyHelper() override {}
    void convertVolume(const char* container, const char*, send_right log, send_right delegate) override {
        int fd = fileport_makefd(log.get());
        if (fd >= 0) {
            ssize_t n = write(fd, "written by the helper", 21);
            (void)n;
            close(fd);
        }
        machrs::HelperDelegate_client d(std::make_shared<send_right>(std::move(delegate)));
        d.setProgressStatus((std::string("Converting ") + container).c_str());
        d.setProgressPercents(0.25);
        d.setProgressResult(0, "done");
        // Taken from the token of the message being handled, so it must be read inside the
        // handler.
        senderPid = auditToken().val[5];
    }
    uint32_t senderPid = 0;
    void cancelOperation() override {}
    void createRecoveryMedia(const char*, send_right) override {}
};

struct Service : machrs::Helper_server {
    using Helper_server::Helper_server;
    mach_port_t openSession() override {
        mach_port_t p = 0;
        mach_port_allocate(mach_task_self(), MACH_PORT_RIGHT_RECEIVE, &p);
        session = std::make_unique<Session>(machrs::receive_right(p));
        // The session runs on the queue of the service, so the test can read and detach both in
        // one block.
        session->attach(queue);
        return session->port();
    }
    dispatch_queue_t queue = nullptr;
    std::unique_ptr<Session> session;
};

// The wire format does not rest on our own encoder: a client written in
// Python builds the records itself.
TEST(PythonClient, RawRecordsGetTheExpectedReplies) {
    if (access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "python3 missing";
    char dir[] = "/tmp/pyrpcXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    platform::paths::SetRoot(dir);
    dispatch_queue_t queue = dispatch_queue_create("test.pyrpc", DISPATCH_QUEUE_SERIAL);
    {
        // Lives in an inner block so that it is destroyed before the queue is released.
        Service service(machrs::checkIn("com.example.pyrpc"));
        service.queue = queue;
        service.attach(queue);
        std::string script = std::string(BC_SOURCE_DIR) + "/machrs/tests/python/raw_client.py";
        std::string socketPath = platform::bootstrap::servicePath("com.example.pyrpc");
        auto pipe = mcom::makePipe();
        ASSERT_TRUE(pipe);
        mcom::SpawnFileActions actions;
        // Descriptor 1 is standard output, so what the script prints lands in the pipe.
        actions.addDup2(pipe.value().second.get(), 1);
        const char* args[] = {script.c_str(), socketPath.c_str()};
        auto pid = mcom::spawnProcess("/usr/bin/python3", args, 2, actions);
        ASSERT_TRUE(pid);
        // While this process holds a write end, the loop below would never see the end of the
        // output.
        pipe.value().second.close();
        mcom::IOStream out(std::move(pipe.value().first));
        std::string all, line;
        while (std::getline(out, line)) all += line + "\n";
        // The output is drained before the wait, since a script blocked on a full pipe would never
        // exit.
        EXPECT_EQ(mcom::waitProcess(pid.value()).value(), 0) << all;
        EXPECT_EQ(all, "ok\n");
        dispatch_sync(queue, [&] {
            ASSERT_TRUE(service.session);
            EXPECT_EQ(service.session->senderPid, uint32_t(pid.value())); // the kernel's word, not the peer's
            if (service.session) service.session->attach(nullptr);
            service.attach(nullptr);
        });
    }
    dispatch_release(queue);
    // The root is set for the whole process, so it is put back for the tests that follow.
    platform::paths::SetRoot("");
    std::filesystem::remove_all(dir);
}

} // namespace

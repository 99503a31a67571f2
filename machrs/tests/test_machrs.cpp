/*
 * Tests the clients, the servers and the wire helpers inside one process. The Rpc fixture serves a
 * Service on a serial queue; its openSession creates a Session on the same queue, and the tests
 * talk to both through client objects or hand-built messages. Handlers record what they receive,
 * and tests read the session's records on the queue, behind any handler still running. The
 * remaining tests do without the fixture: they play the server by hand, use a dead port, or pass
 * plain byte buffers to the string and reply decoders.
 */
#include <gtest/gtest.h>
#include <cstdint>
#include <unistd.h>
#include <atomic>
#include <cstring>
#include <future>
#include <thread>
#include "machrs/helper.h"
#include "machrs/reply.h"
#include "machrs/wire.h"
#include "platform/fileport.h"
#include "mach_ports.h"

namespace {

using machrs::receive_right;
using machrs::send_right;

using testsupport::newPort;
using testsupport::sendTo;

struct Session : machrs::HelperSession_server {
    using HelperSession_server::HelperSession_server;
    // The text is longer than a reply can carry, so the caller sees it cut to 2047 characters,
    // along with code 9.
    void destroyHelper() override { throw machrs::internal::user_error(9, std::string(3000, 'x').c_str()); }
    void convertVolume(const char* c, const char* b, send_right log, send_right delegate) override {
        container = c;
        backstore = b;
        int fd = fileport_makefd(log.get());
        char buf[16] = {};
        if (fd >= 0) {
            // The descriptor shares its file offset with the one that wrote the file, which left
            // it at 8. A plain read would start there and find the end of the file.
            ssize_t n = pread(fd, buf, sizeof buf - 1, 0);
            (void)n;
            close(fd);
        }
        fileText = buf;
        machrs::HelperDelegate_client progress(std::make_shared<send_right>(std::move(delegate)));
        progress.setProgressStatus("Converting");
        progress.setProgressPercents(0.5);
        progress.setProgressResult(0, "done");
        pid = auditToken().val[5];
    }
    // The thrown number travels back in the reply and reaches the caller as code 4 of the server
    // category.
    void cancelOperation() override { throw machrs::internal::server_error{4}; }
    void createRecoveryMedia(const char* device, send_right) override { this->device = device; }
    std::string container, backstore, fileText, device;
    uint32_t pid = 0;
};

struct Delegate : machrs::HelperDelegate_server {
    using HelperDelegate_server::HelperDelegate_server;
    void setProgressStatus(const char* t) override { seen.push_back(std::string("status:") + t); }
    void setProgressPercents(double f) override { seen.push_back("percent:" + std::to_string(f)); }
    void setProgressResult(int code, const char* t) override {
        seen.push_back("result:" + std::to_string(code) + ":" + t);
        // A promise can be set once, so a Delegate serves for a single result.
        done.set_value();
    }
    std::vector<std::string> seen;
    std::promise<void> done;
};

struct Service : machrs::Helper_server {
    using Helper_server::Helper_server;
    mach_port_t openSession() override {
        session = std::make_unique<Session>(newPort());
        // Needs queue to be set already, which is why SetUp assigns it before it attaches the
        // service.
        session->attach(queue);
        return session->port();
    }
    dispatch_queue_t queue = nullptr;
    std::unique_ptr<Session> session;
};

class Rpc : public ::testing::Test {
protected:
    void SetUp() override {
        queue = dispatch_queue_create("test.helper", DISPATCH_QUEUE_SERIAL);
        service = std::make_unique<Service>(newPort());
        service->queue = queue;
        service->attach(queue);
    }
    void TearDown() override {
        // On the serial queue the detach waits for a running handler, and none can start
        // afterwards. Only then may the service, which owns the session, be destroyed, with the
        // queue released last.
        dispatch_sync(queue, [this] {
            if (service->session) service->session->attach(nullptr);
            service->attach(nullptr);
        });
        service.reset();
        dispatch_release(queue);
    }
    dispatch_queue_t queue = nullptr;
    std::unique_ptr<Service> service;
};

TEST_F(Rpc, EveryMessageOfTheThreeInterfaces) {
    machrs::Helper_client helper(sendTo(service->port()));
    auto sessionPort = helper.openSession();
    ASSERT_TRUE(sessionPort && *sessionPort);
    machrs::HelperSession_client session(sessionPort);

    Delegate delegate(newPort());
    dispatch_queue_t main = dispatch_queue_create("test.delegate", DISPATCH_QUEUE_SERIAL);
    // The delegate server serves its own port; the client passes that port.
    char path[] = "/tmp/machrsXXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "log file", 8), 8);
    fileport_t filePort = 0;
    ASSERT_EQ(fileport_makeport(fd, &filePort), 0);
    // The file port keeps the file open, so both the descriptor and the name can go before the
    // helper reads it.
    close(fd);
    unlink(path);
    delegate.attach(main);
    // A receive right the client holds stands for the delegate port: here
    // the delegate server's own.
    receive_right borrowed(delegate.port());
    // The container field holds 64 bytes with its NUL, so the helper should see 63 of these 100
    // characters.
    std::string longName(100, 'c');
    session.convertVolume(longName.c_str(), "disk9s1", send_right(filePort), borrowed);
    // Gives up the second holder of the port without closing it, as delegate still owns and serves
    // it.
    borrowed.release();
    // The result is the last of the three progress messages, so seen is complete once the future
    // is ready.
    ASSERT_EQ(delegate.done.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    delegate.attach(nullptr);
    dispatch_release(main);
    std::string expectedContainer(63, 'c');
    // The handler stores pid after it has sent the result, so the future can be ready while the
    // handler still runs. Waiting on the queue lets it finish first.
    dispatch_sync(queue, [&] {
        EXPECT_EQ(service->session->container, expectedContainer);
        EXPECT_EQ(service->session->backstore, "disk9s1");
        EXPECT_EQ(service->session->fileText, "log file");
        EXPECT_EQ(service->session->pid, uint32_t(getpid()));
    });
    EXPECT_EQ(delegate.seen, (std::vector<std::string>{"status:Converting", "percent:0.500000", "result:0:done"}));

    receive_right media = newPort();
    session.createRecoveryMedia("disk4", media);
    dispatch_sync(queue, [&] { EXPECT_EQ(service->session->device, "disk4"); });

    // This call returns its failure as a value, whereas destroyHelper below throws it.
    std::error_code refused = session.cancelOperation();
    EXPECT_EQ(refused, std::error_code(4, machrs::server_category()));
    EXPECT_EQ(refused.message(), "unknown error");
    try {
        session.destroyHelper();
        FAIL();
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code(), std::error_code(9, machrs::user_category()));
        EXPECT_EQ(std::string(e.what()).size(), 2047u + 2); // the text cut to 2047, then ": " and ""
    }
}

// Raw requests: an unknown id, a convert request with one descriptor, a
// percents message of 36 bytes.
TEST_F(Rpc, MalformedRequests) {
    machrs::Helper_client helper(sendTo(service->port()));
    auto sessionPort = helper.openSession();
    mach_port_t reply = mig_get_reply_port();
    alignas(8) uint8_t b[2200] = {};
    auto* h = machrs::wire::header(b);
    *h = {MACH_MSGH_BITS(MACH_MSG_TYPE_COPY_SEND, MACH_MSG_TYPE_MAKE_SEND_ONCE), 24, sessionPort->get(), reply, 0, 204};
    // Sends 24 bytes, a bare header, and waits on the same port for the reply. The send-once right
    // made from the reply port lets the server answer exactly once.
    ASSERT_EQ(mach_msg(h, MACH_SEND_MSG | MACH_RCV_MSG | MACH_RCV_TRAILER_AUDIT_OPTIONS, 24, 2132, reply, 0, 0),
              MACH_MSG_SUCCESS);
    // A reply carries the request's id plus 100, here 204 + 100, and its result code sits at byte
    // 24.
    EXPECT_EQ(h->msgh_id, 304);
    EXPECT_EQ(machrs::wire::load32(b + 24), 1u);
    EXPECT_EQ(machrs::server_category().message(1), "bad message id");
    // The largest id: its reply id wraps instead of overflowing (found by fuzzing).
    memset(b, 0, sizeof b);
    *h = {MACH_MSGH_BITS(MACH_MSG_TYPE_COPY_SEND, MACH_MSG_TYPE_MAKE_SEND_ONCE), 24, sessionPort->get(), reply, 0,
          INT32_MAX};
    ASSERT_EQ(mach_msg(h, MACH_SEND_MSG | MACH_RCV_MSG | MACH_RCV_TRAILER_AUDIT_OPTIONS, 24, 2132, reply, 0, 0),
              MACH_MSG_SUCCESS);
    // 0x7FFFFFFF + 100 is 0x80000063 in unsigned arithmetic; the comparison is unsigned for the
    // same reason.
    EXPECT_EQ(uint32_t(h->msgh_id), 0x80000063u);
    EXPECT_EQ(machrs::wire::load32(b + 24), 1u);

    dispatch_sync(queue, [] {}); // the reply's send-once right is gone on the server's side
    // Counted before extra exists, so the same number must come back once extra and the send right
    // made from it are both gone.
    size_t live = platform::mach::liveNames();
    receive_right extra = newPort();
    memset(b, 0, sizeof b);
    *h = {MACH_MSGH_BITS(MACH_MSG_TYPE_COPY_SEND, MACH_MSG_TYPE_MAKE_SEND_ONCE) | MACH_MSGH_BITS_COMPLEX, 48,
          sessionPort->get(), reply, 0, 201};
    // The descriptor count is at byte 24, the 12-byte descriptor at 28 and the string at 40. The
    // string "x" takes 4 bytes of count and 4 of padded text, which gives the size of 48.
    machrs::wire::store32(b + 24, 1);
    machrs::wire::putPort(b + 28, extra.get(), MACH_MSG_TYPE_MAKE_SEND);
    machrs::wire::putString(b + 40, "x", 64);
    ASSERT_EQ(mach_msg(h, MACH_SEND_MSG | MACH_RCV_MSG | MACH_RCV_TRAILER_AUDIT_OPTIONS, 48, 2132, reply, 0, 0),
              MACH_MSG_SUCCESS);
    EXPECT_EQ(h->msgh_id, 301);
    // Code 2 is the type check error: convertVolume carries two ports and this request has one.
    // For such a code receiveOne destroys the complex request, clearing its remote port first so
    // that the reply right survives for the answer.
    EXPECT_EQ(machrs::wire::load32(b + 24), 2u);
    extra.reset();
    // The server gives the carried right up around its reply; wait for it.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Each pass waits behind the work on the queue; the deadline turns a leaked right into a
    // failed check instead of an endless loop.
    while (platform::mach::liveNames() != live && std::chrono::steady_clock::now() < until) {
        dispatch_sync(queue, [] {});
        std::this_thread::yield();
    }
    EXPECT_EQ(platform::mach::liveNames(), live);

    Delegate delegate(newPort());
    auto delegateSend = sendTo(delegate.port());
    memset(b, 0, sizeof b);
    *h = {MACH_MSGH_BITS(MACH_MSG_TYPE_COPY_SEND, 0), 36, delegateSend->get(), 0, 0, 201};
    // The message names no reply port, so the only sign of refusal is that no handler ran.
    ASSERT_EQ(mach_msg(h, MACH_SEND_MSG, 36, 0, 0, 0, 0), MACH_MSG_SUCCESS);
    // No queue is attached, so the waiting message is handled right here, on the test's thread.
    delegate.receive();
    EXPECT_TRUE(delegate.seen.empty());
}

// A request the server drops unanswered (its session died) is "machrs-client"
// 5; a UserErrorReply with code 0 is a reply of the wrong shape.
TEST(RpcClient, DroppedRequestsAndBadReplies) {
    receive_right raw = newPort();
    auto port = sendTo(raw.get());
    // The client blocks until its reply comes, so the server's side needs a thread of its own.
    std::thread server([&] {
        for (int k = 0; k < 2; ++k) {
            alignas(8) uint8_t b[2300] = {};
            auto* h = machrs::wire::header(b);
            ASSERT_EQ(mach_msg(h, MACH_RCV_MSG | MACH_RCV_TRAILER_AUDIT_OPTIONS, 0, sizeof b, raw.get(), 0, 0),
                      MACH_MSG_SUCCESS);
            if (k == 0) {
                // Destroying the request also destroys its reply right, which ends the client's
                // wait with code 5.
                mach_msg_destroy(h);
                continue;
            }
            // Saved before the buffer is cleared, because the header that holds the right is wiped
            // with it.
            mach_port_t to = h->msgh_remote_port;
            memset(b, 0, 64);
            *h = {MACH_MSGH_BITS(MACH_MSG_TYPE_MOVE_SEND_ONCE, 0), 32, to, 0, 0, 302};
            // The code at byte 24 stays 0 from the memset, but a plain success reply is 28 bytes
            // and this one is 32, so the client reports 2.
            machrs::wire::putString(b + 28, "", 2048);
            EXPECT_EQ(mach_msg(h, MACH_SEND_MSG, 32, 0, 0, 0, 0), MACH_MSG_SUCCESS);
        }
    });
    machrs::HelperSession_client session(port);
    EXPECT_EQ(session.cancelOperation(), std::error_code(5, machrs::client_category()));
    EXPECT_EQ(session.cancelOperation(), std::error_code(2, machrs::client_category()));
    server.join();
}

TEST(MachString, CountsPaddingAndRefusals) {
    uint8_t b[80];
    // A filler other than zero shows that the NUL checked below was really written.
    memset(b, 0xEE, sizeof b);
    // 63 characters and the NUL make a count of 64, already a multiple of 4, after the 4 count
    // bytes.
    EXPECT_EQ(machrs::wire::putString(b, std::string(100, 'a').c_str(), 64), 4u + 64u);
    EXPECT_EQ(machrs::wire::load32(b), 64u);
    EXPECT_EQ(b[4 + 63], 0);
    // Null is written as the empty string: count 1, padded to 4, plus the count itself.
    EXPECT_EQ(machrs::wire::putString(b, nullptr, 64), 8u);
    EXPECT_EQ(machrs::wire::load32(b), 1u);
    const char* t;
    size_t used;
    EXPECT_TRUE(machrs::wire::readString(b, 8, t, used));
    EXPECT_EQ(used, 8u);
    machrs::wire::store32(b, 9); // overruns 8 bytes
    EXPECT_FALSE(machrs::wire::readString(b, 12, t, used));
    machrs::wire::store32(b, 4);
    memcpy(b + 4, "abcd", 4); // no NUL within the count
    EXPECT_FALSE(machrs::wire::readString(b, 8, t, used));
    // A count of 0 has no room for the NUL, so it is refused rather than read as an empty string.
    machrs::wire::store32(b, 0);
    EXPECT_FALSE(machrs::wire::readString(b, 8, t, used));
    // Three bytes cannot hold the count, so this is refused before anything is loaded.
    EXPECT_FALSE(machrs::wire::readString(b, 3, t, used));
}

} // namespace

namespace {

TEST(ReplyRecords, ErrorAndUserErrorReplies) {
    auto reply = [](uint32_t size, int32_t code, const char* text) {
        // The 8 spare bytes keep the buffer large enough for the call below that claims 44 bytes
        // for a 40-byte record.
        std::vector<uint8_t> b(size + 8, 0);
        machrs::wire::store32(b.data() + 4, size);
        machrs::wire::store32(b.data() + 24, uint32_t(code));
        if (text) machrs::wire::putString(b.data() + 28, text, 2048);
        return b;
    };
    std::string text;
    auto ok = reply(28, 0, nullptr);
    EXPECT_FALSE(machrs::internal::replyFailure(ok.data(), 28, false, text));
    // With the flag true, a bare success reply of 28 bytes is refused.
    EXPECT_EQ(machrs::internal::replyFailure(ok.data(), 28, true, text), std::error_code(2, machrs::client_category()));
    auto failed = reply(28, 7, nullptr);
    EXPECT_EQ(machrs::internal::replyFailure(failed.data(), 28, false, text), std::error_code(7, machrs::server_category()));
    // 28 bytes up to the text, 4 for its count and 8 for "oops" with NUL and padding make 40.
    auto user = reply(40, 9, "oops"); // count 5, padded to 8
    EXPECT_EQ(machrs::internal::replyFailure(user.data(), 40, false, text), std::error_code(9, machrs::user_category()));
    EXPECT_EQ(text, "oops");
    auto zero = reply(40, 0, "oops");
    EXPECT_EQ(machrs::internal::replyFailure(zero.data(), 40, false, text), std::error_code(2, machrs::client_category()));
    // The length must match the record exactly: both 4 bytes more and 4 bytes fewer are refused.
    EXPECT_EQ(machrs::internal::replyFailure(user.data(), 44, false, text), std::error_code(2, machrs::client_category()));
    EXPECT_EQ(machrs::internal::replyFailure(user.data(), 36, false, text), std::error_code(2, machrs::client_category()));
}

} // namespace

namespace {

// The session's receive right is gone (the session ended): a send error in
// "mach error", never a hang.
TEST(RpcClient, DeadSessionPortIsASendError) {
    receive_right gone = newPort();
    auto port = sendTo(gone.get());
    // The send right in port outlives the receive right, so the sends below go to a dead port.
    gone.reset();
    machrs::HelperSession_client session(port);
    std::error_code e = session.cancelOperation();
    EXPECT_EQ(e, std::error_code(MACH_SEND_INVALID_DEST, machrs::mach_category()));
    EXPECT_THROW(session.destroyHelper(), std::system_error);
    machrs::HelperDelegate_client delegate(port);
    // This message goes to the delegate, and its failed send comes back as a value too.
    EXPECT_EQ(delegate.setProgressPercents(0.5), std::error_code(MACH_SEND_INVALID_DEST, machrs::mach_category()));
}

} // namespace

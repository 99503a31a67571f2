#include <gtest/gtest.h>
#include <unistd.h>
#include "helper/Service.h"
#include "machrs/errors.h"
#include "mach_ports.h"

namespace {

// Requests reach a session only from the process it was opened for.
TEST(HelperSession, RequestsFromAnotherProcessAreRefused) {
    dispatch_queue_t queue = dispatch_queue_create("session", DISPATCH_QUEUE_SERIAL);
    for (pid_t client : {getpid(), getppid()}) {
        machrs::receive_right right = testsupport::newPort();
        auto port = testsupport::sendTo(right.get());
        helper::Session session(std::move(right), client, platform::posix::processStartTime(client),
                                std::make_shared<helper::Jobs>());
        session.attach(queue);
        std::error_code e = machrs::HelperSession_client(port).cancelOperation();
        if (client == getpid()) {
            EXPECT_FALSE(e);
            EXPECT_EQ(session.state()->cancel, 1);
        } else {
            EXPECT_EQ(e, std::error_code(machrs::internal::refused, machrs::server_category()));
            EXPECT_EQ(session.state()->cancel, 0);
        }
        // Detached on its queue: the handler may still be finishing the reply.
        dispatch_sync(queue, [&] { session.attach(nullptr); });
    }
    dispatch_release(queue);
}

} // namespace

/*
 * Takes one service name through its whole life in a single process: unknown, checked in, refused
 * to a second claimant, looked up, used for a message and free again. The steps build on each
 * other, so their order matters. A temporary root keeps the sockets apart from real ones.
 */
#include <gtest/gtest.h>
#include <cstdlib>
#include <filesystem>
#include "platform/bootstrap.h"
#include "platform/paths.h"

namespace {

TEST(Bootstrap, CheckInLookUpAndRefusals) {
    char dir[] = "/tmp/bootstrapXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    platform::paths::SetRoot(dir);
    mach_port_t found = 0;
    EXPECT_EQ(bootstrap_look_up(bootstrap_port, "com.example.helper", &found), BOOTSTRAP_UNKNOWN_SERVICE);
    mach_port_t service = 0;
    ASSERT_EQ(bootstrap_check_in(bootstrap_port, "com.example.helper", &service), BOOTSTRAP_SUCCESS);
    mach_port_t second = 0;
    // The refused check-in probes by connecting and closing at once, so the receive below must
    // also cope with that dropped connection.
    EXPECT_EQ(bootstrap_check_in(bootstrap_port, "com.example.helper", &second), BOOTSTRAP_SERVICE_ACTIVE);
    ASSERT_EQ(bootstrap_look_up(bootstrap_port, "com.example.helper", &found), BOOTSTRAP_SUCCESS);
    // The message is a bare header of 24 bytes; the id 200 is what the receiving side checks.
    mach_msg_header_t m = {MACH_MSGH_BITS(MACH_MSG_TYPE_COPY_SEND, 0), 24, found, 0, 0, 200};
    ASSERT_EQ(mach_msg(&m, MACH_SEND_MSG, 24, 0, 0, 0, 0), MACH_MSG_SUCCESS);
    alignas(8) uint8_t buf[128];
    auto* h = reinterpret_cast<mach_msg_header_t*>(buf);
    // The timeout turns a lost message into a failure instead of a hang.
    ASSERT_EQ(mach_msg(h, MACH_RCV_MSG | MACH_RCV_TIMEOUT, 0, sizeof buf, service, 5000, 0), MACH_MSG_SUCCESS);
    EXPECT_EQ(h->msgh_id, 200);
    // One name for each kind of refusal: empty, a directory reference and a slash.
    for (const char* bad : {"", "..", "a/b"}) EXPECT_EQ(bootstrap_look_up(bootstrap_port, bad, &found), BOOTSTRAP_BAD_COUNT);
    EXPECT_STREQ(bootstrap_strerror(BOOTSTRAP_UNKNOWN_SERVICE), "Unknown service name");
    mach_port_deallocate(mach_task_self(), found);
    mach_port_mod_refs(mach_task_self(), service, MACH_PORT_RIGHT_RECEIVE, -1);
    // The receive right gone, the name is free again (a stale socket is replaced).
    EXPECT_EQ(bootstrap_check_in(bootstrap_port, "com.example.helper", &service), BOOTSTRAP_SUCCESS);
    mach_port_mod_refs(mach_task_self(), service, MACH_PORT_RIGHT_RECEIVE, -1);
    platform::paths::SetRoot("");
    std::filesystem::remove_all(dir);
}

} // namespace

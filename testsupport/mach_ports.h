// Mach rights for in-process tests of servers: a new receive right, and a
// send right to a receive right of this process, carried to ourselves in a
// message as a peer would get it.
#pragma once
#include <gtest/gtest.h>
#include <memory>
#include "machrs/port_right.h"
#include "machrs/wire.h"

namespace testsupport {

inline machrs::receive_right newPort() {
    mach_port_t name = 0;
    EXPECT_EQ(mach_port_allocate(mach_task_self(), MACH_PORT_RIGHT_RECEIVE, &name), KERN_SUCCESS);
    return machrs::receive_right(name);
}

inline std::shared_ptr<machrs::send_right> sendTo(mach_port_t receive) {
    machrs::receive_right carrier = newPort();
    alignas(8) uint8_t b[128] = {};
    *machrs::wire::header(b) = {MACH_MSGH_BITS(MACH_MSG_TYPE_MAKE_SEND, 0) | MACH_MSGH_BITS_COMPLEX, 40,
                                carrier.get(), 0, 0, 1};
    machrs::wire::store32(b + 24, 1);
    machrs::wire::putPort(b + 28, receive, MACH_MSG_TYPE_MAKE_SEND);
    EXPECT_EQ(mach_msg(machrs::wire::header(b), MACH_SEND_MSG, 40, 0, 0, 0, 0), MACH_MSG_SUCCESS);
    EXPECT_EQ(mach_msg(machrs::wire::header(b), MACH_RCV_MSG, 0, sizeof b, carrier.get(), 0, 0), MACH_MSG_SUCCESS);
    mach_port_t name = 0;
    EXPECT_TRUE(machrs::wire::readSendPort(b + 28, name));
    return std::make_shared<machrs::send_right>(name);
}

} // namespace testsupport

/*
 * Exercises the port layer through its public calls: request and reply between threads, rights
 * carried in descriptors, failing sends, a service reached from a forked process, and zeroed
 * memory. The port tests build headers by hand and give sizes as plain numbers: 24 for a bare
 * header, 28 with one payload word and 40 with one descriptor. The cases that create ports also
 * release them, because the name table is shared by the whole process.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cstring>
#include <thread>
#include "platform/mach.h"

namespace {

// The 8-byte alignment covers the header and trailer casts, and 4096 bytes leave room for message
// plus trailer. trailer() works only after a receive has set msgh_size.
struct Buffer {
    alignas(8) uint8_t bytes[4096] = {};
    mach_msg_header_t* h() { return reinterpret_cast<mach_msg_header_t*>(bytes); }
    const mach_msg_audit_trailer_t* trailer() {
        return reinterpret_cast<const mach_msg_audit_trailer_t*>(bytes + h()->msgh_size);
    }
};

// Asks for the audit trailer, which makes it 52 bytes instead of 8.
constexpr mach_msg_option_t kRecv = MACH_RCV_MSG | MACH_RCV_TRAILER_AUDIT_OPTIONS;

mach_port_t newReceive() {
    mach_port_t p = 0;
    EXPECT_EQ(mach_port_allocate(mach_task_self(), MACH_PORT_RIGHT_RECEIVE, &p), KERN_SUCCESS);
    return p;
}

// A request with a send-once reply port; the server answers id + 100, or
// drops the request, which the client sees as the send-once notification.
TEST(MachPorts, RequestReplyAndDroppedRequests) {
    size_t before = platform::mach::liveNames();
    mach_port_t service = newReceive();
    std::thread server([service] {
        for (int k = 0; k < 2; ++k) {
            Buffer in;
            ASSERT_EQ(mach_msg(in.h(), kRecv, 0, sizeof in.bytes, service, 0, 0), MACH_MSG_SUCCESS);
            // Sent as MAKE_SEND_ONCE, the right arrives as one the server owns and may move.
            EXPECT_EQ(MACH_MSGH_BITS_REMOTE(in.h()->msgh_bits), MACH_MSG_TYPE_MOVE_SEND_ONCE);
            EXPECT_EQ(in.h()->msgh_local_port, service);
            EXPECT_EQ(in.trailer()->msgh_trailer_size, 52u);
            EXPECT_EQ(in.trailer()->msgh_audit.val[5], uint32_t(getpid()));
            if (in.h()->msgh_id == 201) { // dropped unanswered
                // Releases the reply right, and closing its socket is what wakes the client in the
                // second round.
                mach_msg_destroy(in.h());
                continue;
            }
            Buffer out;
            *out.h() = {MACH_MSGH_BITS(MACH_MSG_TYPE_MOVE_SEND_ONCE, 0), 28, in.h()->msgh_remote_port, 0, 0,
                        in.h()->msgh_id + 100};
            int32_t code = 7;
            memcpy(out.bytes + 24, &code, 4);
            EXPECT_EQ(mach_msg(out.h(), MACH_SEND_MSG, 28, 0, 0, 0, 0), MACH_MSG_SUCCESS);
        }
    });
    for (int id : {200, 201}) {
        Buffer b;
        mach_port_t reply = mig_get_reply_port();
        *b.h() = {MACH_MSGH_BITS(MACH_MSG_TYPE_MAKE_SEND, MACH_MSG_TYPE_MAKE_SEND_ONCE), 24, service, reply, 0, id};
        // service is a receive name here, so it must be addressed with MAKE_SEND. Send and receive
        // share one call and one buffer; b holds the answer afterwards.
        ASSERT_EQ(mach_msg(b.h(), MACH_SEND_MSG | kRecv, 24, sizeof b.bytes, reply, 0, 0), MACH_MSG_SUCCESS);
        if (id == 200) {
            EXPECT_EQ(b.h()->msgh_id, 300);
            EXPECT_EQ(b.h()->msgh_size, 28u);
            int32_t code;
            memcpy(&code, b.bytes + 24, 4);
            EXPECT_EQ(code, 7);
        } else {
            EXPECT_EQ(b.h()->msgh_id, MACH_NOTIFY_SEND_ONCE);
        }
    }
    server.join();
    // Returns the port cached by this thread in the loop, so no new one is made before it is
    // released.
    mig_dealloc_reply_port(mig_get_reply_port());
    EXPECT_EQ(mach_port_mod_refs(mach_task_self(), service, MACH_PORT_RIGHT_RECEIVE, -1), KERN_SUCCESS);
    EXPECT_EQ(platform::mach::liveNames(), before);
}

// A port descriptor carries a send right that arrives under a new name and
// works; a dead receive right makes sends fail; a full queue times out.
TEST(MachPorts, DescriptorsDeadPortsAndFullQueues) {
    mach_port_t a = newReceive(), b = newReceive();
    Buffer m;
    *m.h() = {MACH_MSGH_BITS(MACH_MSG_TYPE_MAKE_SEND, 0) | MACH_MSGH_BITS_COMPLEX, 40, a, 0, 0, 203};
    uint32_t count = 1;
    memcpy(m.bytes + 24, &count, 4);
    // The name fills 4 bytes, and the disposition and type land in bytes 10 and 11, where send
    // looks for them.
    mach_msg_port_descriptor_t d = {b, 0, 0, MACH_MSG_TYPE_MAKE_SEND, MACH_MSG_PORT_DESCRIPTOR};
    memcpy(m.bytes + 28, &d, 12);
    ASSERT_EQ(mach_msg(m.h(), MACH_SEND_MSG, 40, 0, 0, 0, 0), MACH_MSG_SUCCESS);
    Buffer in;
    ASSERT_EQ(mach_msg(in.h(), kRecv, 0, sizeof in.bytes, a, 0, 0), MACH_MSG_SUCCESS);
    mach_msg_port_descriptor_t got;
    memcpy(&got, in.bytes + 28, 12);
    EXPECT_EQ(got.disposition, MACH_MSG_TYPE_MOVE_SEND);
    // An arriving right gets a new name even though this process already has b.
    EXPECT_NE(got.name, b);
    Buffer ping;
    *ping.h() = {MACH_MSGH_BITS(MACH_MSG_TYPE_COPY_SEND, 0), 24, got.name, 0, 0, 200};
    ASSERT_EQ(mach_msg(ping.h(), MACH_SEND_MSG, 24, 0, 0, 0, 0), MACH_MSG_SUCCESS);
    Buffer pong;
    ASSERT_EQ(mach_msg(pong.h(), kRecv | MACH_RCV_TIMEOUT, 0, sizeof pong.bytes, b, 1000, 0), MACH_MSG_SUCCESS);
    EXPECT_EQ(pong.h()->msgh_id, 200);
    // Too small a receive buffer for message and trailer.
    ASSERT_EQ(mach_msg(ping.h(), MACH_SEND_MSG, 24, 0, 0, 0, 0), MACH_MSG_SUCCESS);
    // 24 message bytes and 52 of trailer make 76, more than 60. The message is consumed all the
    // same.
    EXPECT_EQ(mach_msg(pong.h(), kRecv, 0, 60, b, 0, 0), MACH_RCV_TOO_LARGE);
    // Full queue: a send with time-out 0 fails at once.
    mach_msg_return_t r = MACH_MSG_SUCCESS;
    // Nobody reads b, so its socket fills; the bound ends the loop if it should never do so.
    for (int k = 0; k < 100000 && r == MACH_MSG_SUCCESS; ++k) {
        *ping.h() = {MACH_MSGH_BITS(MACH_MSG_TYPE_COPY_SEND, 0), 24, got.name, 0, 0, 200};
        r = mach_msg(ping.h(), MACH_SEND_MSG | MACH_SEND_TIMEOUT, 24, 0, 0, 0, 0);
    }
    EXPECT_EQ(r, MACH_SEND_TIMED_OUT);
    // The receive right goes: the send right is dead.
    mach_port_mod_refs(mach_task_self(), b, MACH_PORT_RIGHT_RECEIVE, -1);
    *ping.h() = {MACH_MSGH_BITS(MACH_MSG_TYPE_COPY_SEND, 0), 24, got.name, 0, 0, 200};
    // b's read end is closed, so the write fails with EPIPE. COPY_SEND leaves got.name in place to
    // be released next.
    EXPECT_EQ(mach_msg(ping.h(), MACH_SEND_MSG, 24, 0, 0, 0, 0), MACH_SEND_INVALID_DEST);
    mach_port_deallocate(mach_task_self(), got.name);
    mach_port_mod_refs(mach_task_self(), a, MACH_PORT_RIGHT_RECEIVE, -1);
    EXPECT_EQ(mach_port_mod_refs(mach_task_self(), MACH_PORT_DEAD, MACH_PORT_RIGHT_SEND, -1), KERN_SUCCESS);
    EXPECT_EQ(mach_port_mod_refs(mach_task_self(), 0, MACH_PORT_RIGHT_SEND, -1), KERN_SUCCESS);
}

// Another process connects to a service socket: its pid is in the audit
// token, and the reply reaches it through the send-once right.
TEST(MachPorts, CrossProcessServiceWithAuditPid) {
    char dir[] = "/tmp/machXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string path = std::string(dir) + "/svc";
    int l = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(bind(l, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(l, 8), 0);
    // The port owns l now, so the test does not close it.
    mach_port_t service = platform::mach::adoptListener(l);
    pid_t child = fork();
    if (child == 0) {
        int c = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        // _exit skips the test framework's cleanup in the child, and the codes 2, 3 and 4 tell the
        // parent which step failed.
        if (connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) _exit(2);
        mach_port_t send = platform::mach::adoptSend(c);
        Buffer b;
        mach_port_t reply = mig_get_reply_port();
        *b.h() = {MACH_MSGH_BITS(MACH_MSG_TYPE_COPY_SEND, MACH_MSG_TYPE_MAKE_SEND_ONCE), 24, send, reply, 0, 200};
        if (mach_msg(b.h(), MACH_SEND_MSG | kRecv, 24, sizeof b.bytes, reply, 0, 0) != MACH_MSG_SUCCESS) _exit(3);
        _exit(b.h()->msgh_id == 300 ? 0 : 4);
    }
    Buffer in;
    ASSERT_EQ(mach_msg(in.h(), kRecv, 0, sizeof in.bytes, service, 0, 0), MACH_MSG_SUCCESS);
    // The pid comes from the kernel's credentials, not from the message bytes.
    EXPECT_EQ(in.trailer()->msgh_audit.val[5], uint32_t(child));
    Buffer out;
    *out.h() = {MACH_MSGH_BITS(MACH_MSG_TYPE_MOVE_SEND_ONCE, 0), 28, in.h()->msgh_remote_port, 0, 0, 300};
    EXPECT_EQ(mach_msg(out.h(), MACH_SEND_MSG, 28, 0, 0, 0, 0), MACH_MSG_SUCCESS);
    int status = -1;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    mach_port_mod_refs(mach_task_self(), service, MACH_PORT_RIGHT_RECEIVE, -1);
    // Closing the listener leaves its socket file behind, and rmdir needs an empty directory.
    unlink(path.c_str());
    rmdir(dir);
}

TEST(MachPorts, VmAllocateIsZeroedMemory) {
    mach_vm_address_t a = 0;
    ASSERT_EQ(mach_vm_allocate(mach_task_self(), &a, 2224, VM_FLAGS_ANYWHERE), KERN_SUCCESS);
    // The last of the 2224 bytes asked for, so the mapping is checked up to its requested end.
    EXPECT_EQ(reinterpret_cast<uint8_t*>(a)[2223], 0);
    EXPECT_EQ(mach_vm_deallocate(mach_task_self(), a, 2224), KERN_SUCCESS);
}

} // namespace

// A peer's bytes arriving on a receive right (with up to three descriptors
// attached, as the first input byte says) are a message with its rights
// renamed, or are dropped: never a crash, a read past the data or a leak of
// a descriptor or a name.
#include <sys/socket.h>
#include <unistd.h>
#include <cstring>
#include <vector>
#include "platform/mach.h"

namespace {

struct Port {
    mach_port_t receive = 0;
    int writer = -1; // a raw send end of the right
    Port() {
        mach_port_allocate(mach_task_self(), MACH_PORT_RIGHT_RECEIVE, &receive);
        // A send right reaches us through a message to ourselves.
        alignas(8) uint8_t b[128] = {};
        auto* h = reinterpret_cast<mach_msg_header_t*>(b);
        *h = {MACH_MSGH_BITS(MACH_MSG_TYPE_MAKE_SEND, 0) | MACH_MSGH_BITS_COMPLEX, 40, receive, 0, 0, 1};
        uint32_t one = 1;
        memcpy(b + 24, &one, 4);
        mach_msg_port_descriptor_t d = {receive, 0, 0, MACH_MSG_TYPE_MAKE_SEND, 0};
        memcpy(b + 28, &d, 12);
        mach_msg(h, MACH_SEND_MSG, 40, 0, 0, 0, 0);
        mach_msg(h, MACH_RCV_MSG, 0, sizeof b, receive, 0, 0);
        memcpy(&d, b + 28, 12);
        writer = platform::mach::duplicateSend(d.name);
        mach_port_deallocate(mach_task_self(), d.name);
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Port port;
    if (size < 1 || port.writer < 0) return 0;
    size_t before = platform::mach::liveNames();
    int nfds = data[0] % 4;
    std::vector<int> fds;
    for (int k = 0; k < nfds; ++k) {
        int pair[2];
        if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) break;
        close(pair[1]);
        fds.push_back(pair[0]);
    }
    iovec iov = {const_cast<uint8_t*>(data + 1), size - 1};
    msghdr mh = {};
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4)];
    if (!fds.empty()) {
        mh.msg_control = control;
        mh.msg_controllen = CMSG_SPACE(sizeof(int) * fds.size());
        cmsghdr* c = CMSG_FIRSTHDR(&mh);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
        memcpy(CMSG_DATA(c), fds.data(), sizeof(int) * fds.size());
    }
    ssize_t sent = sendmsg(port.writer, &mh, MSG_DONTWAIT | MSG_NOSIGNAL);
    for (int fd : fds) close(fd);
    if (sent < 0) return 0;
    std::vector<uint8_t> buf(70000);
    auto* h = reinterpret_cast<mach_msg_header_t*>(buf.data());
    if (mach_msg(h, MACH_RCV_MSG | MACH_RCV_TIMEOUT | MACH_RCV_TRAILER_AUDIT_OPTIONS, 0, mach_msg_size_t(buf.size()),
                 port.receive, 0, 0) == MACH_MSG_SUCCESS)
        mach_msg_destroy(h);
    if (platform::mach::liveNames() != before) __builtin_trap();
    return 0;
}

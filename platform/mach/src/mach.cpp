/*
 * Carries Mach-style port messages over Unix sequenced-packet sockets, within and between
 * processes. A process-wide table maps names to reference-counted entries that own the
 * descriptors. mach_msg first runs send, which turns each right the message carries into a
 * descriptor passed with SCM_RIGHTS, then receive, which waits on the right's epoll set, installs
 * the descriptors under new names and rewrites the header. Both sides must walk the rights in one
 * order: the reply right, then the descriptors. A send-once right is one end of its own socket
 * pair, so closing it unused reaches the receiver as a notification.
 */
#include "platform/mach.h"
#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <unordered_map>
#include <vector>

namespace {

struct Entry {
    ~Entry() {
        for (int fd : {fd, readFd, epoll, listener})
            if (fd >= 0) close(fd);
        for (int c : conns) close(c);
        for (int c : onceEnds) close(c);
    }
    mach_port_right_t kind = MACH_PORT_RIGHT_SEND;
    // User references on the name, changed under Table::lock and separate from the shared_ptr
    // count; drop erases the name when this reaches 0.
    uint32_t refs = 1;
    int fd = -1; // send rights: what they write to; receive rights: the write end of their pair
    // Receive rights only.
    int readFd = -1;
    int epoll = -1;
    int listener = -1;
    std::set<int> conns;
    std::set<int> onceEnds;
    std::mutex receiving; // one receiver at a time per right
    std::mutex sets;      // conns and onceEnds
};

struct Table {
    std::mutex lock;
    std::unordered_map<mach_port_name_t, std::shared_ptr<Entry>> names;
    mach_port_name_t last = 0x103;
};

Table& table() {
    static auto* t = new Table; // rights may be given up while the process exits
    return *t;
}

// Names run 0x107, 0x10b, 0x10f and so on in steps of 4 and start again at 0x103 before the top of
// the range, so they never equal 0, the all-ones dead name or the 1 of mach_task_self. After such
// a wrap the loop skips names still in use.
mach_port_name_t install(std::shared_ptr<Entry> e) {
    Table& t = table();
    std::lock_guard<std::mutex> guard(t.lock);
    do {
        t.last += 4;
        if (t.last >= 0xFFFFFF00u) t.last = 0x103;
    } while (t.names.count(t.last));
    t.names[t.last] = std::move(e);
    return t.last;
}

// Returns a shared owner, not a bare pointer, so another thread may drop the name while the caller
// is still using the descriptors. An unknown name gives null.
std::shared_ptr<Entry> find(mach_port_name_t name) {
    Table& t = table();
    std::lock_guard<std::mutex> guard(t.lock);
    auto it = t.names.find(name);
    return it == t.names.end() ? nullptr : it->second;
}

void drop(mach_port_name_t name) {
    // Declared before the guard and so destroyed after it: if this was the last owner, the
    // descriptors are closed once the table lock is free.
    std::shared_ptr<Entry> last;
    Table& t = table();
    std::lock_guard<std::mutex> guard(t.lock);
    auto it = t.names.find(name);
    if (it == t.names.end()) return;
    if (--it->second->refs == 0) {
        last = std::move(it->second);
        t.names.erase(it);
    }
}

void passCredentials(int fd) {
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on);
}

// Level-triggered, so data already waiting when the descriptor is added, or left after one read,
// is still reported. receive tells the sources apart by ev.data.fd.
void watch(int epoll, int fd) {
    epoll_event ev = {};
    ev.events = EPOLLIN;
    ev.data.fd = fd;
    epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &ev);
}

// The right keeps the write end of its own pair open, so readFd sees no end-of-file while the
// entry lives and MAKE_SEND has something to duplicate. If epoll_create1 fails, the entry's
// destructor closes the pair.
std::shared_ptr<Entry> newReceive() {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return nullptr;
    auto e = std::make_shared<Entry>();
    e->kind = MACH_PORT_RIGHT_RECEIVE;
    e->readFd = pair[0];
    e->fd = pair[1];
    passCredentials(e->readFd);
    e->epoll = epoll_create1(EPOLL_CLOEXEC);
    if (e->epoll < 0) return nullptr;
    watch(e->epoll, e->readFd);
    return e;
}

mach_port_name_t installFd(int fd, bool once) {
    auto e = std::make_shared<Entry>();
    e->kind = once ? MACH_PORT_RIGHT_SEND_ONCE : MACH_PORT_RIGHT_SEND;
    e->fd = fd;
    return install(std::move(e));
}

// What travels for one right of a message being sent.
struct Outgoing {
    std::vector<int> fds;                 // sent, then closed here
    std::vector<mach_port_name_t> moved;  // rights given up after a send
    std::vector<std::pair<std::shared_ptr<Entry>, int>> onceReplies; // read ends to watch after a send
    // Runs on success and on each early return. The kernel holds its own references to descriptors
    // in a sent message, so closing the local copies does not disturb delivery.
    ~Outgoing() {
        for (int fd : fds) close(fd);
        for (auto& [e, r] : onceReplies) close(r);
    }
};

// Adds the one descriptor that stands for the right. Nothing is given up here: names to be moved
// are just noted, so a send that fails later leaves the caller's rights as they were.
mach_msg_return_t addRight(Outgoing& out, mach_port_name_t name, mach_msg_type_name_t disposition) {
    std::shared_ptr<Entry> e = find(name);
    if (!e) return MACH_SEND_INVALID_RIGHT;
    int fd = -1;
    switch (disposition) {
    case MACH_MSG_TYPE_MAKE_SEND:
        if (e->kind != MACH_PORT_RIGHT_RECEIVE) return MACH_SEND_INVALID_RIGHT;
        fd = fcntl(e->fd, F_DUPFD_CLOEXEC, 0);
        break;
    case MACH_MSG_TYPE_MAKE_SEND_ONCE: {
        if (e->kind != MACH_PORT_RIGHT_RECEIVE) return MACH_SEND_INVALID_RIGHT;
        int pair[2];
        if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return MACH_SEND_INVALID_DATA;
        passCredentials(pair[0]);
        // out owns the read end from here on, so a later failure closes it; send hands it to the
        // receive right only after delivery.
        out.onceReplies.emplace_back(e, pair[0]);
        fd = pair[1];
        break;
    }
    case MACH_MSG_TYPE_COPY_SEND:
    case MACH_MSG_TYPE_MOVE_SEND:
        if (e->kind != MACH_PORT_RIGHT_SEND) return MACH_SEND_INVALID_RIGHT;
        fd = fcntl(e->fd, F_DUPFD_CLOEXEC, 0);
        if (disposition == MACH_MSG_TYPE_MOVE_SEND) out.moved.push_back(name);
        break;
    case MACH_MSG_TYPE_MOVE_SEND_ONCE:
        if (e->kind != MACH_PORT_RIGHT_SEND_ONCE) return MACH_SEND_INVALID_RIGHT;
        fd = fcntl(e->fd, F_DUPFD_CLOEXEC, 0);
        out.moved.push_back(name);
        break;
    default:
        return MACH_SEND_INVALID_RIGHT;
    }
    if (fd < 0) return MACH_SEND_INVALID_DATA;
    out.fds.push_back(fd);
    return MACH_MSG_SUCCESS;
}

uint32_t load32(const uint8_t* p) {
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}

void store32(uint8_t* p, uint32_t v) { memcpy(p, &v, 4); }

mach_msg_return_t send(mach_msg_header_t* msg, mach_msg_size_t size, bool timed, mach_msg_timeout_t timeout) {
    if (size < sizeof(mach_msg_header_t) || size % 4 || size > 65536) return MACH_SEND_MSG_TOO_SMALL;
    auto* bytes = reinterpret_cast<uint8_t*>(msg);
    mach_msg_type_name_t rdisp = MACH_MSGH_BITS_REMOTE(msg->msgh_bits);
    std::shared_ptr<Entry> dest = find(msg->msgh_remote_port);
    if (!dest) return MACH_SEND_INVALID_DEST;
    int destFd = dest->fd;
    // A receive right can be the destination under its own name if the disposition makes a send
    // right; the bytes then enter the write end of its own pair.
    if (dest->kind == MACH_PORT_RIGHT_RECEIVE && rdisp != MACH_MSG_TYPE_MAKE_SEND &&
        rdisp != MACH_MSG_TYPE_MAKE_SEND_ONCE)
        return MACH_SEND_INVALID_DEST;
    Outgoing out;
    mach_msg_type_name_t ldisp = MACH_MSGH_BITS_LOCAL(msg->msgh_bits);
    // The reply right goes in first, because receive takes the first descriptor for it when the
    // header names one.
    if (msg->msgh_local_port != MACH_PORT_NULL && ldisp) {
        if (addRight(out, msg->msgh_local_port, ldisp) != MACH_MSG_SUCCESS) return MACH_SEND_INVALID_REPLY;
    }
    if (msg->msgh_bits & MACH_MSGH_BITS_COMPLEX) {
        // After the 24 header bytes come a 4-byte count at 24 and 12-byte descriptors from 28,
        // with the disposition at byte 10 and the type at byte 11. One descriptor thus needs 28 +
        // 12 = 40 bytes.
        if (size < 28) return MACH_SEND_MSG_TOO_SMALL;
        uint32_t count = load32(bytes + 24);
        if (count > 64 || 28 + 12ull * count > size) return MACH_SEND_INVALID_DATA;
        for (uint32_t k = 0; k < count; ++k) {
            const uint8_t* d = bytes + 28 + 12 * k;
            if (d[11] != MACH_MSG_PORT_DESCRIPTOR) return MACH_SEND_INVALID_TYPE;
            if (load32(d) == MACH_PORT_NULL || load32(d) == MACH_PORT_DEAD) return MACH_SEND_INVALID_RIGHT;
            if (mach_msg_return_t r = addRight(out, load32(d), d[10])) return r;
        }
    }
    iovec iov = {bytes, size};
    msghdr mh = {};
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    std::vector<char> control(CMSG_SPACE(sizeof(int) * (out.fds.empty() ? 1 : out.fds.size())));
    if (!out.fds.empty()) {
        mh.msg_control = control.data();
        mh.msg_controllen = CMSG_SPACE(sizeof(int) * out.fds.size());
        cmsghdr* c = CMSG_FIRSTHDR(&mh);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int) * out.fds.size());
        memcpy(CMSG_DATA(c), out.fds.data(), sizeof(int) * out.fds.size());
    }
    // A timed send never blocks in sendmsg: room for a small message does not
    // mean room for this one, so it waits in poll until the deadline.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout);
    ssize_t n;
    for (;;) {
        n = sendmsg(destFd, &mh, MSG_NOSIGNAL | (timed ? MSG_DONTWAIT : 0));
        if (n >= 0 || errno == EINTR) {
            if (n >= 0) break;
            continue;
        }
        if (!timed || errno != EAGAIN) break;
        // With timeout 0 nothing is left after the first attempt, so a full queue returns at once.
        // With 120 ms and no room, the polls last at most 50, 50 and about 20 ms.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p = {destFd, POLLOUT, 0};
        // Writable but still too full for this message: do not spin.
        if (poll(&p, 1, int(std::min<int64_t>(left.count(), 50))) > 0) usleep(1000);
    }
    if (n < 0) {
        if (errno == EAGAIN) return MACH_SEND_TIMED_OUT;
        if (errno == EPIPE || errno == ECONNREFUSED || errno == ECONNRESET || errno == ENOTCONN)
            return MACH_SEND_INVALID_DEST;
        return MACH_SEND_INVALID_DATA;
    }
    for (auto& [e, r] : out.onceReplies) {
        // An answer may already be waiting, which is fine, as the new watch reports it at once.
        // The end enters onceEnds before epoll can report it; otherwise receive could take it for
        // a plain connection and lose the notification.
        std::lock_guard<std::mutex> guard(e->sets);
        e->onceEnds.insert(r);
        watch(e->epoll, r);
        r = -1;
    }
    out.onceReplies.clear();
    // A send-once right is used up by a successful send, whatever the disposition says.
    if (rdisp == MACH_MSG_TYPE_MOVE_SEND || rdisp == MACH_MSG_TYPE_MOVE_SEND_ONCE ||
        dest->kind == MACH_PORT_RIGHT_SEND_ONCE)
        drop(msg->msgh_remote_port);
    for (mach_port_name_t m : out.moved) drop(m);
    return MACH_MSG_SUCCESS;
}

void closeAll(const std::vector<int>& fds) {
    for (int fd : fds) close(fd);
}

mach_msg_return_t receive(mach_msg_header_t* msg, mach_msg_option_t option, mach_msg_size_t limit,
                          mach_port_name_t name, mach_msg_timeout_t timeout) {
    std::shared_ptr<Entry> e = find(name);
    if (!e || e->kind != MACH_PORT_RIGHT_RECEIVE) return MACH_RCV_INVALID_NAME;
    bool wantsTrailer = (option & MACH_RCV_TRAILER_AUDIT_OPTIONS) != 0;
    const uint32_t trailerSize = wantsTrailer ? sizeof(mach_msg_audit_trailer_t) : 8;
    // Held through the wait and the read: receive closes spent descriptors, and a second receiver
    // could otherwise be handed one that is going away.
    std::lock_guard<std::mutex> one(e->receiving);
    std::vector<uint8_t> buf(65536);
    for (;;) {
        epoll_event ev;
        int n = epoll_wait(e->epoll, &ev, 1, (option & MACH_RCV_TIMEOUT) ? int(timeout) : -1);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return MACH_RCV_INVALID_NAME;
        if (n == 0) return MACH_RCV_TIMED_OUT;
        int fd = ev.data.fd;
        if (fd == e->listener) {
            int c = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (c >= 0) {
                passCredentials(c);
                std::lock_guard<std::mutex> guard(e->sets);
                e->conns.insert(c);
                watch(e->epoll, c);
            }
            continue;
        }
        bool once;
        {
            std::lock_guard<std::mutex> guard(e->sets);
            once = e->onceEnds.count(fd) != 0;
        }
        iovec iov = {buf.data(), buf.size()};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 64) + CMSG_SPACE(sizeof(ucred))];
        msghdr mh = {};
        mh.msg_iov = &iov;
        mh.msg_iovlen = 1;
        mh.msg_control = control;
        mh.msg_controllen = sizeof control;
        ssize_t got = recvmsg(fd, &mh, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
        if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        std::vector<int> fds;
        ucred cred = {0, 0, 0};
        for (cmsghdr* c = got > 0 ? CMSG_FIRSTHDR(&mh) : nullptr; c; c = CMSG_NXTHDR(&mh, c)) {
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) {
                // On 64-bit Linux CMSG_LEN(0) is 16, so a length of 28 means (28 - 16) / 4 = 3
                // descriptors.
                size_t k = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
                for (size_t i = 0; i < k; ++i) {
                    int f;
                    memcpy(&f, CMSG_DATA(c) + i * sizeof(int), sizeof f);
                    fds.push_back(f);
                }
            } else if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS) {
                memcpy(&cred, CMSG_DATA(c), sizeof cred);
            }
        }
        if (once || got <= 0) {
            // A send-once reply end serves one message; a connection at its end goes.
            std::lock_guard<std::mutex> guard(e->sets);
            // The explicit delete is needed because epoll tracks the open file, which a forked
            // child may still hold after this close.
            epoll_ctl(e->epoll, EPOLL_CTL_DEL, fd, nullptr);
            close(fd);
            e->onceEnds.erase(fd);
            e->conns.erase(fd);
        }
        if (got <= 0) {
            if (!once) continue;
            // Dropped unanswered: the send-once notification.
            got = sizeof(mach_msg_header_t);
            // The made-up message has no rights and then takes the ordinary path below. No
            // credentials were read, so uid, gid and pid in its trailer are 0.
            mach_msg_header_t note = {0, uint32_t(got), MACH_PORT_NULL, name, 0, MACH_NOTIFY_SEND_ONCE};
            memcpy(buf.data(), &note, sizeof note);
        }
        size_t size = size_t(got);
        if ((mh.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) || size < sizeof(mach_msg_header_t) || size % 4) {
            closeAll(fds);
            continue; // not a message of this layer
        }
        auto* h = reinterpret_cast<mach_msg_header_t*>(buf.data());
        // Install the rights in the order they travelled.
        size_t used = 0;
        std::vector<mach_port_name_t> installed;
        bool bad = false;
        // Gives the next travelled descriptor a new name. The receiver owns the result, so
        // MAKE_SEND and COPY_SEND become MOVE_SEND, and the send-once forms become MOVE_SEND_ONCE;
        // mach_msg_destroy depends on that. Running out of descriptors sets bad.
        auto take = [&](mach_msg_type_name_t disposition, mach_msg_type_name_t& as) -> mach_port_name_t {
            if (used >= fds.size()) {
                bad = true;
                return 0;
            }
            bool isOnce = disposition == MACH_MSG_TYPE_MAKE_SEND_ONCE || disposition == MACH_MSG_TYPE_MOVE_SEND_ONCE;
            as = isOnce ? MACH_MSG_TYPE_MOVE_SEND_ONCE : MACH_MSG_TYPE_MOVE_SEND;
            mach_port_name_t n2 = installFd(fds[used++], isOnce);
            installed.push_back(n2);
            return n2;
        };
        mach_msg_type_name_t remoteAs = 0;
        mach_port_name_t reply = MACH_PORT_NULL;
        if (h->msgh_local_port != MACH_PORT_NULL && MACH_MSGH_BITS_LOCAL(h->msgh_bits))
            reply = take(MACH_MSGH_BITS_LOCAL(h->msgh_bits), remoteAs);
        if (h->msgh_bits & MACH_MSGH_BITS_COMPLEX) {
            uint32_t count = size >= 28 ? load32(buf.data() + 24) : 0;
            if (size < 28 || count > 64 || 28 + 12ull * count > size) bad = true;
            for (uint32_t k = 0; !bad && k < count; ++k) {
                uint8_t* d = buf.data() + 28 + 12 * k;
                mach_msg_type_name_t as = 0;
                mach_port_name_t n2 = take(d[10], as);
                store32(d, n2);
                d[10] = uint8_t(as);
            }
        }
        // Each descriptor must be closed exactly once: those below used belong to installed names,
        // the rest are still bare. With 3 descriptors and used at 2, two names are dropped and one
        // descriptor is closed.
        if (bad || used != fds.size()) {
            for (mach_port_name_t i : installed) drop(i);
            for (size_t k = used; k < fds.size(); ++k) close(fds[k]);
            continue;
        }
        // The trailer counts against the limit. The message has already left the socket, so it is
        // lost and its rights are released.
        if (size + trailerSize > limit) {
            for (mach_port_name_t i : installed) drop(i);
            return MACH_RCV_TOO_LARGE;
        }
        // Seen from the receiver the ports swap: the reply right becomes the remote port and the
        // receiving name the local one, so an answer is sent to msgh_remote_port.
        h->msgh_bits = (h->msgh_bits & MACH_MSGH_BITS_COMPLEX) | MACH_MSGH_BITS(remoteAs, 0);
        h->msgh_size = uint32_t(size);
        h->msgh_remote_port = reply;
        h->msgh_local_port = name;
        h->msgh_voucher_port = 0;
        memcpy(msg, buf.data(), size);
        mach_msg_audit_trailer_t t = {};
        t.msgh_trailer_type = 0;
        t.msgh_trailer_size = trailerSize;
        t.msgh_sender.val[0] = cred.uid;
        t.msgh_sender.val[1] = cred.gid;
        // The socket supplies one uid and one gid, which fill the several user and group slots;
        // the pid goes at index 5.
        uint32_t token[8] = {cred.uid, cred.uid, cred.gid, cred.uid, cred.gid, uint32_t(cred.pid), 0, 0};
        memcpy(t.msgh_audit.val, token, sizeof token);
        memcpy(reinterpret_cast<uint8_t*>(msg) + size, &t, trailerSize);
        return MACH_MSG_SUCCESS;
    }
}

thread_local mach_port_t t_reply = MACH_PORT_NULL;
// A forked child must not share its parent's reply port (the same sockets).
thread_local pid_t t_replyPid = 0;

} // namespace

mach_port_t mach_task_self() { return 1; }

kern_return_t mach_port_allocate(ipc_space_t, mach_port_right_t right, mach_port_name_t* name) {
    if (!name || right != MACH_PORT_RIGHT_RECEIVE) return KERN_INVALID_ARGUMENT;
    auto e = newReceive();
    if (!e) return KERN_RESOURCE_SHORTAGE;
    *name = install(std::move(e));
    return KERN_SUCCESS;
}

kern_return_t mach_port_mod_refs(ipc_space_t, mach_port_name_t name, mach_port_right_t right, mach_port_delta_t delta) {
    if (name == MACH_PORT_NULL || name == MACH_PORT_DEAD) return KERN_SUCCESS;
    std::shared_ptr<Entry> e = find(name);
    if (!e) return KERN_INVALID_NAME;
    bool sendKind = e->kind != MACH_PORT_RIGHT_RECEIVE;
    // Rejects a mismatch both ways. Send-once entries count as send kind, so they can be released
    // through mach_port_deallocate.
    if ((right == MACH_PORT_RIGHT_RECEIVE) == sendKind) return KERN_INVALID_RIGHT;
    if (delta > 0) {
        std::lock_guard<std::mutex> guard(table().lock);
        e->refs += uint32_t(delta);
        return KERN_SUCCESS;
    }
    // Asking for more than the references held still succeeds, because drop ignores a name that is
    // gone.
    for (int k = 0; k < -delta; ++k) drop(name);
    return KERN_SUCCESS;
}

kern_return_t mach_port_deallocate(ipc_space_t task, mach_port_name_t name) {
    return mach_port_mod_refs(task, name, MACH_PORT_RIGHT_SEND, -1);
}

// Only checks its arguments: send accepts the receive right's own name as destination, so no entry
// is needed. No reference is added either, and mach_port_deallocate on that name returns
// KERN_INVALID_RIGHT.
kern_return_t mach_port_insert_right(ipc_space_t, mach_port_name_t name, mach_port_t poly, mach_msg_type_name_t type) {
    std::shared_ptr<Entry> e = find(poly);
    if (!e || e->kind != MACH_PORT_RIGHT_RECEIVE || type != MACH_MSG_TYPE_MAKE_SEND || name != poly)
        return KERN_INVALID_ARGUMENT;
    return KERN_SUCCESS;
}

// Sends before it receives, in the same buffer, so the answer overwrites the request. A failed
// send returns without receiving. The length sent is send_size, not msgh_size, and each half gets
// the full timeout if its option is set.
mach_msg_return_t mach_msg(mach_msg_header_t* msg, mach_msg_option_t option, mach_msg_size_t send_size,
                           mach_msg_size_t rcv_size, mach_port_name_t rcv_name, mach_msg_timeout_t timeout,
                           mach_port_name_t) {
    if (!msg) return MACH_SEND_INVALID_HEADER;
    if (option & MACH_SEND_MSG) {
        mach_msg_return_t r = send(msg, send_size, option & MACH_SEND_TIMEOUT, timeout);
        if (r != MACH_MSG_SUCCESS) return r;
    }
    if (option & MACH_RCV_MSG) return receive(msg, option, rcv_size, rcv_name, timeout);
    return MACH_MSG_SUCCESS;
}

// Relies on the msgh_size and dispositions that receive fills in. Dropping an unanswered send-once
// reply closes its socket, which the requester sees as MACH_NOTIFY_SEND_ONCE. The local port is
// left alone, being the receiver's own right.
void mach_msg_destroy(mach_msg_header_t* msg) {
    if (!msg) return;
    drop(msg->msgh_remote_port);
    if (!(msg->msgh_bits & MACH_MSGH_BITS_COMPLEX)) return;
    auto* bytes = reinterpret_cast<uint8_t*>(msg);
    uint32_t count = load32(bytes + 24);
    if (count > 64 || 28 + 12ull * count > msg->msgh_size) return;
    for (uint32_t k = 0; k < count; ++k) {
        uint8_t* d = bytes + 28 + 12 * k;
        if (d[10] == MACH_MSG_TYPE_MOVE_SEND || d[10] == MACH_MSG_TYPE_MOVE_SEND_ONCE) drop(load32(d));
    }
}

mach_port_t mig_get_reply_port() {
    if (t_reply == MACH_PORT_NULL || t_replyPid != getpid()) {
        // Cleared first, so a failed allocation returns MACH_PORT_NULL rather than the parent's
        // port.
        t_reply = MACH_PORT_NULL;
        mach_port_allocate(mach_task_self(), MACH_PORT_RIGHT_RECEIVE, &t_reply);
        t_replyPid = getpid();
    }
    return t_reply;
}

void mig_put_reply_port(mach_port_t) {}

void mig_dealloc_reply_port(mach_port_t reply) {
    mach_port_mod_refs(mach_task_self(), reply, MACH_PORT_RIGHT_RECEIVE, -1);
    if (reply == t_reply) t_reply = MACH_PORT_NULL;
}

kern_return_t mach_vm_allocate(ipc_space_t, mach_vm_address_t* address, mach_vm_size_t size, int) {
    if (!address || size == 0) return KERN_INVALID_ARGUMENT;
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return KERN_NO_SPACE;
    *address = reinterpret_cast<mach_vm_address_t>(p);
    return KERN_SUCCESS;
}

kern_return_t mach_vm_deallocate(ipc_space_t, mach_vm_address_t address, mach_vm_size_t size) {
    if (!address) return KERN_SUCCESS;
    return munmap(reinterpret_cast<void*>(address), size) == 0 ? KERN_SUCCESS : KERN_INVALID_ADDRESS;
}

namespace platform::mach {

mach_port_t adoptSend(int fd) { return fd < 0 ? MACH_PORT_NULL : installFd(fd, false); }

// The caller owns the returned descriptor; the right itself stays. Receive and send-once names
// give -1.
int duplicateSend(mach_port_t name) {
    std::shared_ptr<Entry> e = find(name);
    if (!e || e->kind != MACH_PORT_RIGHT_SEND) return -1;
    return fcntl(e->fd, F_DUPFD_CLOEXEC, 0);
}

// Takes over fd even on failure, so callers must not close it. Connections are accepted later,
// inside receive; until then they wait in the listen backlog.
mach_port_t adoptListener(int fd) {
    auto e = newReceive();
    if (!e || fd < 0) {
        if (fd >= 0) close(fd);
        return MACH_PORT_NULL;
    }
    // Set on the listener, the flag is inherited by each accepted socket from
    // its birth: set after accept4, a message sent in between carried no
    // credentials and arrived with pid 0 in its audit token.
    passCredentials(fd);
    e->listener = fd;
    watch(e->epoll, fd);
    return install(std::move(e));
}

// Borrowed, not duplicated: the entry closes it. It also becomes readable for a new or closed
// connection, so pass MACH_RCV_TIMEOUT when receiving if blocking is not acceptable.
int receiveEventFd(mach_port_t name) {
    std::shared_ptr<Entry> e = find(name);
    return e && e->kind == MACH_PORT_RIGHT_RECEIVE ? e->epoll : -1;
}

size_t liveNames() {
    std::lock_guard<std::mutex> guard(table().lock);
    return table().names.size();
}

} // namespace platform::mach

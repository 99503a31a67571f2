// Mach ports and messages for Linux. A per-process table maps port names to
// rights. A receive right is an epoll set over the read end of its own
// SOCK_SEQPACKET pair (whose write end mints send rights), the connections
// of a service socket and the reply ends of send-once rights made for it. A
// send right is a descriptor it writes to; a send-once right is a fresh pair
// whose sender's copy is closed, so that a peer dropping it unanswered gives
// end-of-file, delivered as the send-once notification (id 71). Rights
// cross processes as SCM_RIGHTS, in header-then-descriptor order, and get
// new names on arrival; the kernel's SCM_CREDENTIALS fill the audit token.
// The bytes of a message are carried unchanged but for the port names.
#pragma once
#include <cstddef>
#include <cstdint>
#include "platform/mach_error.h"

typedef uint32_t mach_port_t;
typedef uint32_t mach_port_name_t;
typedef uint32_t mach_port_right_t;
typedef int32_t mach_port_delta_t;
typedef uint32_t mach_msg_bits_t;
typedef uint32_t mach_msg_size_t;
typedef int32_t mach_msg_id_t;
typedef int32_t mach_msg_option_t;
typedef uint32_t mach_msg_timeout_t;
typedef uint32_t mach_msg_type_name_t;
typedef kern_return_t mach_msg_return_t;
typedef mach_port_t ipc_space_t;
typedef uint64_t mach_vm_address_t;
typedef uint64_t mach_vm_size_t;

struct mach_msg_header_t {
    mach_msg_bits_t msgh_bits;
    mach_msg_size_t msgh_size;
    mach_port_t msgh_remote_port;
    mach_port_t msgh_local_port;
    mach_port_name_t msgh_voucher_port;
    mach_msg_id_t msgh_id;
};
struct mach_msg_body_t {
    uint32_t msgh_descriptor_count;
};
struct mach_msg_port_descriptor_t {
    mach_port_t name;
    uint32_t pad1;
    uint16_t pad2;
    uint8_t disposition;
    uint8_t type;
};
struct audit_token_t {
    uint32_t val[8];
};
struct security_token_t {
    uint32_t val[2];
};
struct mach_msg_audit_trailer_t {
    uint32_t msgh_trailer_type;
    uint32_t msgh_trailer_size;
    uint32_t msgh_seqno;
    security_token_t msgh_sender;
    audit_token_t msgh_audit;
};
static_assert(sizeof(mach_msg_header_t) == 24 && sizeof(mach_msg_port_descriptor_t) == 12);
static_assert(sizeof(mach_msg_audit_trailer_t) == 52);

constexpr mach_port_t MACH_PORT_NULL = 0;
constexpr mach_port_t MACH_PORT_DEAD = 0xFFFFFFFF;

enum : mach_port_right_t {
    MACH_PORT_RIGHT_SEND = 0,
    MACH_PORT_RIGHT_RECEIVE = 1,
    MACH_PORT_RIGHT_SEND_ONCE = 2,
};

enum : mach_msg_type_name_t {
    MACH_MSG_TYPE_MOVE_RECEIVE = 16,
    MACH_MSG_TYPE_MOVE_SEND = 17,
    MACH_MSG_TYPE_MOVE_SEND_ONCE = 18,
    MACH_MSG_TYPE_COPY_SEND = 19,
    MACH_MSG_TYPE_MAKE_SEND = 20,
    MACH_MSG_TYPE_MAKE_SEND_ONCE = 21,
    MACH_MSG_TYPE_PORT_SEND = MACH_MSG_TYPE_MOVE_SEND,
    MACH_MSG_TYPE_PORT_SEND_ONCE = MACH_MSG_TYPE_MOVE_SEND_ONCE,
};

constexpr mach_msg_bits_t MACH_MSGH_BITS_COMPLEX = 0x80000000u;
constexpr mach_msg_bits_t MACH_MSGH_BITS(mach_msg_type_name_t remote, mach_msg_type_name_t local) {
    return remote | (local << 8);
}
constexpr mach_msg_type_name_t MACH_MSGH_BITS_REMOTE(mach_msg_bits_t bits) { return bits & 0x1F; }
constexpr mach_msg_type_name_t MACH_MSGH_BITS_LOCAL(mach_msg_bits_t bits) { return (bits >> 8) & 0x1F; }
constexpr uint8_t MACH_MSG_PORT_DESCRIPTOR = 0;

enum : mach_msg_option_t {
    MACH_SEND_MSG = 0x1,
    MACH_RCV_MSG = 0x2,
    MACH_SEND_TIMEOUT = 0x10,
    MACH_RCV_TIMEOUT = 0x100,
    MACH_RCV_TRAILER_AUDIT_OPTIONS = 0x3000000, // trailer format 0 with the audit elements
};
constexpr mach_msg_timeout_t MACH_MSG_TIMEOUT_NONE = 0;
constexpr mach_msg_id_t MACH_NOTIFY_SEND_ONCE = 71;

enum : mach_msg_return_t {
    MACH_MSG_SUCCESS = 0,
    MACH_SEND_INVALID_DATA = 0x10000002,
    MACH_SEND_INVALID_DEST = 0x10000003,
    MACH_SEND_TIMED_OUT = 0x10000004,
    MACH_SEND_MSG_TOO_SMALL = 0x10000008,
    MACH_SEND_INVALID_REPLY = 0x10000009,
    MACH_SEND_INVALID_RIGHT = 0x1000000a,
    MACH_SEND_INVALID_TYPE = 0x1000000f,
    MACH_SEND_INVALID_HEADER = 0x10000010,
    MACH_RCV_INVALID_NAME = 0x10004002,
    MACH_RCV_TIMED_OUT = 0x10004003,
    MACH_RCV_TOO_LARGE = 0x10004004,
    MACH_RCV_INVALID_DATA = 0x10004008,
    MACH_RCV_PORT_DIED = 0x10004009,
    MACH_RCV_BODY_ERROR = 0x1000400c,
};

mach_port_t mach_task_self();
kern_return_t mach_port_allocate(ipc_space_t task, mach_port_right_t right, mach_port_name_t* name);
// delta -1 gives up one reference; names 0 and MACH_PORT_DEAD are ignored.
kern_return_t mach_port_mod_refs(ipc_space_t task, mach_port_name_t name, mach_port_right_t right,
                                 mach_port_delta_t delta);
kern_return_t mach_port_deallocate(ipc_space_t task, mach_port_name_t name);
// A send right to a receive right this process holds, under the same name's
// table entry (MACH_MSG_TYPE_MAKE_SEND only); the result is a new name.
kern_return_t mach_port_insert_right(ipc_space_t task, mach_port_name_t name, mach_port_t poly,
                                     mach_msg_type_name_t type);

mach_msg_return_t mach_msg(mach_msg_header_t* msg, mach_msg_option_t option, mach_msg_size_t send_size,
                           mach_msg_size_t rcv_size, mach_port_name_t rcv_name, mach_msg_timeout_t timeout,
                           mach_port_name_t notify);
// Gives up the rights a received message carries (reply port, descriptors).
void mach_msg_destroy(mach_msg_header_t* msg);

mach_port_t mig_get_reply_port();
void mig_put_reply_port(mach_port_t reply);
void mig_dealloc_reply_port(mach_port_t reply);

kern_return_t mach_vm_allocate(ipc_space_t task, mach_vm_address_t* address, mach_vm_size_t size, int flags);
kern_return_t mach_vm_deallocate(ipc_space_t task, mach_vm_address_t address, mach_vm_size_t size);
constexpr int VM_FLAGS_ANYWHERE = 1;

namespace platform::mach {

// A send right over a connected descriptor (taken over); 0 on failure.
mach_port_t adoptSend(int fd);
// A duplicate of a send right's descriptor (the caller owns it), or -1.
int duplicateSend(mach_port_t name);
// A receive right over a listening SEQPACKET socket (taken over): its
// connections are the senders.
mach_port_t adoptListener(int fd);
// A descriptor that becomes readable while a message may be waiting on the
// receive right (for event loops); owned by the right. -1 for other names.
int receiveEventFd(mach_port_t name);
// The rights alive in the table (tests check that nothing leaks).
size_t liveNames();

} // namespace platform::mach

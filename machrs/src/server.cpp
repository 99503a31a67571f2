#include <cstring>
#include "machrs/server.h"
#include "machrs/wire.h"

namespace machrs {

void receiveOne(mach_port_t right, uint8_t* request, size_t requestSize, uint8_t* reply, audit_token_t& token,
                void (*dispatch)(void*, mach_msg_header_t*, mach_msg_header_t*), void* self) {
    auto* req = wire::header(request);
    req->msgh_size = uint32_t(requestSize);
    req->msgh_local_port = right;
    // Time-out 0: the source woke for a waiting message (or a connection);
    // the queue never blocks here. A failed receive dispatches nothing.
    if (mach_msg(req, MACH_RCV_MSG | MACH_RCV_TRAILER_AUDIT_OPTIONS | MACH_RCV_TIMEOUT, 0, mach_msg_size_t(requestSize),
                 right, 0, MACH_PORT_NULL) != MACH_MSG_SUCCESS)
        return;
    auto* rep = wire::header(reply);
    rep->msgh_bits = MACH_MSGH_BITS(MACH_MSGH_BITS_REMOTE(req->msgh_bits), 0);
    rep->msgh_remote_port = req->msgh_remote_port;
    rep->msgh_local_port = MACH_PORT_NULL;
    rep->msgh_voucher_port = 0;
    // The id comes from the peer: add in unsigned arithmetic so any id wraps instead of overflowing.
    rep->msgh_id = mach_msg_id_t(uint32_t(req->msgh_id) + 100u);
    rep->msgh_size = 28;
    wire::store32(reply + 24, 0);
    const uint8_t* trailer = request + req->msgh_size;
    memcpy(&token, trailer + 20, sizeof token);

    dispatch(self, req, rep);

    if (!(rep->msgh_bits & MACH_MSGH_BITS_COMPLEX) && wire::load32(reply + 24) != 0) {
        if (int32_t(wire::load32(reply + 24)) == 3) {
            rep->msgh_remote_port = MACH_PORT_NULL;
        } else if (req->msgh_bits & MACH_MSGH_BITS_COMPLEX) {
            req->msgh_remote_port = MACH_PORT_NULL;
            mach_msg_destroy(req);
        }
    }
    if (rep->msgh_remote_port != MACH_PORT_NULL) {
        bool once = MACH_MSGH_BITS_REMOTE(rep->msgh_bits) == MACH_MSG_TYPE_MOVE_SEND_ONCE;
        mach_msg(rep, once ? MACH_SEND_MSG : MACH_SEND_MSG | MACH_SEND_TIMEOUT, rep->msgh_size, 0, MACH_PORT_NULL, 0,
                 MACH_PORT_NULL);
    }
    if (rep->msgh_bits & MACH_MSGH_BITS_COMPLEX) mach_msg_destroy(rep);
}

} // namespace machrs

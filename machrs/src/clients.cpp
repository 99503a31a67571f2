// Client stubs: one request and its reply per call on the thread's reply
// port, or one one-way message.
#include <cstring>
#include <vector>
#include <algorithm>
#include "machrs/helper.h"
#include "machrs/reply.h"
#include "machrs/wire.h"
#include "platform/bootstrap.h"

namespace machrs {

namespace {

// One buffer holds the request and then the reply that overwrites it. It is 8 bytes larger than
// the 2132 offered to mach_msg, and aligned so that its start can be used as a message header.
struct Reply {
    alignas(8) uint8_t b[wire::kClientReplyBuffer + 8] = {};
    mach_msg_header_t* h() { return wire::header(b); }
};

std::error_code clientError(int code) { return std::error_code(code, client_category()); }

// Sends the request in r (size bytes, descriptors counted) and receives the
// reply into it. 0, or the failure.
std::error_code call(const send_right& port, Reply& r, mach_msg_id_t id, size_t size) {
    mach_port_t reply = mig_get_reply_port();
    mach_msg_header_t* h = r.h();
    // Must be read before the header is overwritten below: callers with port descriptors set this
    // bit beforehand, and without it the descriptors would be sent as plain bytes.
    bool isComplex = h->msgh_bits & MACH_MSGH_BITS_COMPLEX;
    *h = {MACH_MSGH_BITS(MACH_MSG_TYPE_COPY_SEND, MACH_MSG_TYPE_MAKE_SEND_ONCE) | (isComplex ? MACH_MSGH_BITS_COMPLEX : 0),
          uint32_t(size), port.get(), reply, 0, id};
    mach_msg_return_t kr = mach_msg(h, MACH_SEND_MSG | MACH_RCV_MSG | MACH_RCV_TRAILER_AUDIT_OPTIONS, mach_msg_size_t(size),
                                    mach_msg_size_t(wire::kClientReplyBuffer), reply, 0, MACH_PORT_NULL);
    if (kr != MACH_MSG_SUCCESS) {
        // With these three send errors the request never left, so no reply can be on its way and
        // the reply port can be kept for the next call. After other failures a late reply might
        // still arrive there and be taken for the answer to a later call, so the port is dropped.
        if (kr == MACH_SEND_INVALID_DATA || kr == MACH_SEND_INVALID_DEST || kr == MACH_SEND_INVALID_HEADER)
            mig_put_reply_port(reply);
        else
            mig_dealloc_reply_port(reply);
        return std::error_code(kr, mach_category());
    }
    // A reply's id is its request's plus 100, so request 201 expects 301. A send-once notification
    // instead means the reply right was destroyed without being used.
    if (h->msgh_id != id + 100) {
        mach_msg_destroy(h);
        return clientError(h->msgh_id == MACH_NOTIFY_SEND_ONCE ? internal::request_destroyed : internal::wrong_reply_id);
    }
    return {};
}

// The failure the reply holds; a reply of the wrong shape gives its rights up.
std::error_code failureOf(Reply& r, std::string& text, bool zeroIsWrong) {
    mach_msg_header_t* h = r.h();
    // Error replies carry no ports, so a complex one is wrong without reading its body. The size
    // is capped to the receive buffer, so replyFailure stays within it.
    std::error_code e = (h->msgh_bits & MACH_MSGH_BITS_COMPLEX)
                            ? clientError(internal::wrong_reply_shape)
                            : internal::replyFailure(r.b, std::min<size_t>(h->msgh_size, wire::kClientReplyBuffer),
                                                     zeroIsWrong, text);
    if (e == clientError(internal::wrong_reply_shape)) mach_msg_destroy(h);
    return e;
}

[[noreturn]] void raise(std::error_code e, const std::string& text) {
    if (text.empty()) throw std::system_error(e);
    throw std::system_error(e, text);
}

// Code 0 is success for these operations. openSession passes true to failureOf instead, because
// its success must bring a port.
std::error_code sessionCall(const send_right& port, Reply& r, mach_msg_id_t id, size_t size, std::string& text) {
    if (std::error_code e = call(port, r, id, size)) return e;
    return failureOf(r, text, false);
}

// No reply port is given, so success only says that the message was queued, not that the receiver
// accepted or handled it.
std::error_code oneWay(const send_right& port, uint8_t* b, mach_msg_id_t id, size_t size, bool timed = false,
                       mach_msg_timeout_t timeoutMs = 0) {
    *wire::header(b) = {MACH_MSGH_BITS(MACH_MSG_TYPE_COPY_SEND, 0), uint32_t(size), port.get(), 0, 0, id};
    mach_msg_return_t kr = mach_msg(wire::header(b), timed ? MACH_SEND_MSG | MACH_SEND_TIMEOUT : MACH_SEND_MSG,
                                    mach_msg_size_t(size), 0, MACH_PORT_NULL, timeoutMs, MACH_PORT_NULL);
    if (kr != MACH_MSG_SUCCESS) return std::error_code(kr, mach_category());
    return std::error_code(0, std::system_category());
}

} // namespace

namespace internal {

std::error_code replyFailure(const uint8_t* b, size_t size, bool zeroIsWrong, std::string& text) {
    // Stays 0 for a reply too short to hold a code, which then falls through to the wrong-shape
    // result. A 28-byte reply with code 2 gives 2 in the server category; a 40-byte one with code
    // 7 and a string taking 12 bytes gives 7 in the user category.
    int32_t code = size >= 28 ? int32_t(wire::load32(b + 24)) : 0;
    if (size == 28 && (code != 0 || !zeroIsWrong)) return code ? std::error_code(code, server_category()) : std::error_code();
    const char* t;
    size_t used;
    // The size tests come first so that size - 28 cannot wrap. The string must end exactly at the
    // reply's end; trailing bytes make the shape wrong.
    if (size >= 32 && size <= wire::kMaxUserErrorReply && code != 0 && wire::readString(b + 28, size - 28, t, used) &&
        28 + used == size) {
        text = t;
        return std::error_code(code, user_category());
    }
    return std::error_code(wrong_reply_shape, client_category());
}

} // namespace internal

std::shared_ptr<send_right> Helper_client::openSession() {
    Reply r;
    if (std::error_code e = call(*port_, r, 200, 24)) throw std::system_error(e);
    mach_msg_header_t* h = r.h();
    // A good reply is 24 bytes of header, 4 of descriptor count and one 12-byte descriptor, 40 in
    // all.
    if ((h->msgh_bits & MACH_MSGH_BITS_COMPLEX) && h->msgh_size == 40 && wire::load32(r.b + 24) == 1) {
        mach_port_t name;
        if (wire::readSendPort(r.b + 28, name)) return std::make_shared<send_right>(name);
    }
    std::string text;
    // Passing true makes failureOf return a failure in every case reaching this point, even for
    // code 0, so the exception never carries a success code.
    raise(failureOf(r, text, true), text);
}

void HelperSession_client::destroyHelper() {
    Reply r;
    std::string text;
    if (std::error_code e = sessionCall(*port_, r, 200, 24, text)) raise(e, text);
}

void HelperSession_client::convertVolume(const char* container, const char* backstore, send_right logFile,
                                         const receive_right& delegate) {
    Reply r;
    r.h()->msgh_bits = MACH_MSGH_BITS_COMPLEX;
    wire::store32(r.b + 24, 2);
    // MOVE_SEND passes on the caller's own reference to the log file port, while MAKE_SEND below
    // creates a new send right and leaves the receive right with the caller.
    wire::putPort(r.b + 28, logFile.get(), MACH_MSG_TYPE_MOVE_SEND);
    wire::putPort(r.b + 40, delegate.get(), MACH_MSG_TYPE_MAKE_SEND);
    // The strings start after the header, the count and two descriptors: 24 + 4 + 2 * 12 = 52. The
    // limits 64 and 2048 include the NUL, so longer text is cut silently.
    size_t at = 52 + wire::putString(r.b + 52, container, 64);
    at += wire::putString(r.b + at, backstore, 2048);
    std::string text;
    std::error_code e = sessionCall(*port_, r, 201, at, text);
    // The file port went with the message (or is given up with it).
    if (!e || e.category() != mach_category()) logFile.release();
    if (e) raise(e, text);
}

std::error_code HelperSession_client::cancelOperation() {
    Reply r;
    std::string text;
    // The server's text is dropped here; the caller gets only the code, and no exception is
    // thrown.
    return sessionCall(*port_, r, 202, 24, text);
}

void HelperSession_client::createRecoveryMedia(const char* device, const receive_right& delegate) {
    Reply r;
    r.h()->msgh_bits = MACH_MSGH_BITS_COMPLEX;
    wire::store32(r.b + 24, 1);
    wire::putPort(r.b + 28, delegate.get(), MACH_MSG_TYPE_MAKE_SEND);
    size_t size = 40 + wire::putString(r.b + 40, device, 64);
    std::string text;
    if (std::error_code e = sessionCall(*port_, r, 203, size, text)) raise(e, text);
}

std::error_code HelperDelegate_client::setProgressStatus(const char* text) {
    // The longest message is 24 + 4 + 1024 = 1052 bytes, which fits here and is also the largest
    // that the delegate's dispatcher accepts.
    alignas(8) uint8_t b[1056] = {};
    return oneWay(*port_, b, 200, 24 + wire::putString(b + 24, text, 1024), timed_, timeoutMs_);
}

std::error_code HelperDelegate_client::setProgressPercents(double fraction) {
    alignas(8) uint8_t b[32] = {};
    memcpy(b + 24, &fraction, sizeof fraction);
    return oneWay(*port_, b, 201, 32, timed_, timeoutMs_);
}

std::error_code HelperDelegate_client::setProgressResult(int code, const char* text) {
    alignas(8) uint8_t b[1060] = {};
    wire::store32(b + 24, uint32_t(code));
    return oneWay(*port_, b, 202, 28 + wire::putString(b + 28, text, 1024), timed_, timeoutMs_);
}

receive_right checkIn(const char* serviceName) {
    mach_port_t port = MACH_PORT_NULL;
    kern_return_t kr = bootstrap_check_in(bootstrap_port, serviceName, &port);
    if (kr != BOOTSTRAP_SUCCESS) throw std::system_error(kr, bootstrap_category());
    return receive_right(port);
}

// Unlike checkIn, this reports failure as a value, so a caller can go on without the service.
mcom::Result<std::shared_ptr<send_right>> lookUp(const char* serviceName) {
    mach_port_t port = MACH_PORT_NULL;
    kern_return_t kr = bootstrap_look_up(bootstrap_port, serviceName, &port);
    if (kr != BOOTSTRAP_SUCCESS) return std::error_code(kr, bootstrap_category());
    return std::make_shared<send_right>(port);
}

} // namespace machrs

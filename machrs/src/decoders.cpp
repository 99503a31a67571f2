// The servers' dispatchers: the layout checks of every request, then the
// operation. Any layout failure is code 2 and no operation runs.
#include <cstring>
#include "machrs/helper.h"
#include "machrs/wire.h"

namespace machrs {

namespace {

using internal::server_error;
using internal::user_error;

uint8_t* bytes(mach_msg_header_t* h) { return reinterpret_cast<uint8_t*>(h); }
bool complex(const mach_msg_header_t* h) { return (h->msgh_bits & MACH_MSGH_BITS_COMPLEX) != 0; }

// Throws rather than returns, so code after a check can rely on it; answer() turns the exception
// into the error reply.
void check(bool ok) {
    if (!ok) throw server_error{internal::type_check_error};
}

void bare(const mach_msg_header_t* h) { check(!complex(h) && h->msgh_size == 24); }

// Descriptor count and send-right descriptors from offset 24; the rights'
// names in order.
void ports(mach_msg_header_t* h, uint32_t count, mach_port_t* names) {
    // The order matters: the count at offset 24 is read only once the size is known to cover it
    // and the descriptors. For two ports that is 28 + 24 = 52 bytes.
    check(complex(h) && h->msgh_size >= 28 + 12 * count && wire::load32(bytes(h) + 24) == count);
    // These are plain names; ownership starts only when dispatch wraps them in send_right.
    for (uint32_t k = 0; k < count; ++k) check(wire::readSendPort(bytes(h) + 28 + 12 * k, names[k]));
}

// Answers an operation's failure: ErrorReply or UserErrorReply.
template <typename F>
void answer(mach_msg_header_t* reply, F&& run) {
    uint8_t* r = bytes(reply);
    try {
        // On success the reply stays as run() left it, so operations without a result write
        // nothing. Only the two exception types below become replies; others leave dispatch.
        run();
    } catch (const server_error& e) {
        // The client takes a complex reply for a wrong shape, so the bit must be clear for the
        // code to be read.
        reply->msgh_bits &= ~MACH_MSGH_BITS_COMPLEX;
        reply->msgh_size = 28;
        wire::store32(r + 24, uint32_t(e.code));
    } catch (const user_error& e) {
        reply->msgh_bits &= ~MACH_MSGH_BITS_COMPLEX;
        wire::store32(r + 24, uint32_t(e.code));
        // Text is cut to 2047 bytes and the NUL, so the largest reply is 28 + 4 + 2048 = 2080,
        // exactly the reply buffer.
        reply->msgh_size = uint32_t(28 + wire::putString(r + 28, e.text.c_str(), 2048));
    }
}

} // namespace

void Helper_server::dispatch(mach_msg_header_t* request, mach_msg_header_t* reply) {
    answer(reply, [&] {
        if (request->msgh_id != 200) throw server_error{internal::bad_message_id};
        bare(request);
        // Runs before the reply is touched, so an exception from it leaves no half-written port
        // reply.
        mach_port_t session = openSession();
        uint8_t* r = bytes(reply);
        reply->msgh_bits |= MACH_MSGH_BITS_COMPLEX;
        reply->msgh_size = 40;
        wire::store32(r + 24, 1);
        wire::putPort(r + 28, session, MACH_MSG_TYPE_MAKE_SEND);
    });
}

void HelperSession_server::dispatch(mach_msg_header_t* request, mach_msg_header_t* reply) {
    answer(reply, [&] {
        uint8_t* b = bytes(request);
        size_t size = request->msgh_size;
        switch (request->msgh_id) {
        case 200:
            bare(request);
            destroyHelper();
            break;
        case 201: {
            // The lower bound keeps size - 52 from wrapping. The upper one is 52 + (4 + 64) + (4 +
            // 2048) = 2172, matching the limits the client writes with.
            check(size >= 60 && size <= 2172);
            mach_port_t names[2];
            ports(request, 2, names);
            const char *container, *backstore;
            size_t used1, used2;
            check(wire::readString(b + 52, size - 52, container, used1));
            // The second string starts where the first ended, and together they must fill the
            // message exactly.
            check(wire::readString(b + 52 + used1, size - 52 - used1, backstore, used2) && 52 + used1 + used2 == size);
            // Both strings point into the request buffer, which the next message overwrites, so an
            // operation that works on after returning must copy them. The port arguments own their
            // rights and give them up unless moved on.
            convertVolume(container, backstore, send_right(names[0]), send_right(names[1]));
            break;
        }
        case 202:
            bare(request);
            cancelOperation();
            break;
        case 203: {
            // The upper bound is 40 + 4 + 64 = 108, for a device name of at most 63 bytes and its
            // NUL.
            check(size >= 44 && size <= 108);
            mach_port_t name;
            ports(request, 1, &name);
            const char* device;
            size_t used;
            check(wire::readString(b + 40, size - 40, device, used) && 40 + used == size);
            createRecoveryMedia(device, send_right(name));
            break;
        }
        default:
            throw server_error{internal::bad_message_id};
        }
    });
}

void HelperDelegate_server::dispatch(mach_msg_header_t* request, mach_msg_header_t* reply) {
    answer(reply, [&] {
        uint8_t* b = bytes(request);
        size_t size = request->msgh_size;
        const char* text;
        size_t used;
        switch (request->msgh_id) {
        case 200:
            check(!complex(request) && size >= 28 && size <= 1052);
            check(wire::readString(b + 24, size - 24, text, used) && 24 + used == size);
            setProgressStatus(text);
            break;
        case 201: {
            check(!complex(request) && size == 32);
            double f;
            memcpy(&f, b + 24, sizeof f);
            setProgressPercents(f);
            break;
        }
        case 202: {
            check(!complex(request) && size >= 32 && size <= 1056);
            // Undoes the client's cast to unsigned, so a negative code such as -1 arrives
            // unchanged.
            int32_t code = int32_t(wire::load32(b + 24));
            check(wire::readString(b + 28, size - 28, text, used) && 28 + used == size);
            setProgressResult(code, text);
            break;
        }
        default:
            // An unknown id gets code 1, which tells it apart from a known request with a bad
            // layout, code 2.
            throw server_error{internal::bad_message_id};
        }
    });
}

} // namespace machrs

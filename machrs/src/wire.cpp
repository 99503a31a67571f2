/*
 * Writes and reads the counted strings and port descriptors of message bodies at raw byte
 * addresses that the caller has sized.
 */
#include "machrs/wire.h"

namespace machrs::wire {

size_t putString(uint8_t* at, const char* text, size_t limit) {
    // The limit includes the NUL and must be at least 1: with limit 64, 100 characters give n 63,
    // count 64 and 68 bytes.
    size_t n = text ? strnlen(text, limit - 1) : 0;
    store32(at, uint32_t(n + 1));
    if (n) memcpy(at + 4, text, n);
    at[4 + n] = 0;
    return 4 + round4(n + 1);
}

bool readString(const uint8_t* at, size_t left, const char*& text, size_t& used) {
    if (left < 4) return false;
    uint32_t count = load32(at);
    // The count is compared before it is rounded, so a huge count cannot wrap in round4.
    if (count == 0 || count > left - 4 || round4(count) > left - 4) return false;
    if (at[4 + count - 1] != 0) return false; // the NUL must end the counted bytes
    text = reinterpret_cast<const char*>(at + 4);
    used = 4 + round4(count);
    return true;
}

void putPort(uint8_t* at, mach_port_t name, uint8_t disposition) {
    mach_msg_port_descriptor_t d = {name, 0, 0, disposition, MACH_MSG_PORT_DESCRIPTOR};
    memcpy(at, &d, sizeof d);
}

bool readSendPort(const uint8_t* at, mach_port_t& name) {
    mach_msg_port_descriptor_t d;
    memcpy(&d, at, sizeof d);
    if (d.type != MACH_MSG_PORT_DESCRIPTOR || d.disposition != MACH_MSG_TYPE_MOVE_SEND) return false;
    name = d.name;
    return true;
}

} // namespace machrs::wire

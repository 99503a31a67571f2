// The bootstrap name service for Linux: a service is a listening SEQPACKET
// socket <platform root>/run/bootstrap/<name>. Check-in binds it (or adopts
// the listening descriptor 3 that the launchd stand-in passes with
// LAUNCH_LISTEN_FD=3) and gives the receive right; look-up connects and
// gives a send right.
#pragma once
#include <string>
#include "platform/mach.h"

enum : kern_return_t {
    BOOTSTRAP_SUCCESS = 0,
    BOOTSTRAP_NOT_PRIVILEGED = 1100,
    BOOTSTRAP_NAME_IN_USE = 1101,
    BOOTSTRAP_UNKNOWN_SERVICE = 1102,
    BOOTSTRAP_SERVICE_ACTIVE = 1103,
    BOOTSTRAP_BAD_COUNT = 1104,
    BOOTSTRAP_NO_MEMORY = 1105,
    BOOTSTRAP_NO_CHILDREN = 1106,
};

extern mach_port_t bootstrap_port;

// A name held by a live process gives BOOTSTRAP_SERVICE_ACTIVE; a name that
// is empty, holds "/" or is too long gives BOOTSTRAP_BAD_COUNT.
kern_return_t bootstrap_check_in(mach_port_t bp, const char* serviceName, mach_port_t* servicePort);
// BOOTSTRAP_UNKNOWN_SERVICE when nobody serves the name.
kern_return_t bootstrap_look_up(mach_port_t bp, const char* serviceName, mach_port_t* servicePort);
const char* bootstrap_strerror(kern_return_t result);

namespace platform::bootstrap {

// The socket path of a service name ("" for a name that is refused).
std::string servicePath(const std::string& name);

} // namespace platform::bootstrap

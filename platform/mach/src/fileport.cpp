/*
 * Turns file descriptors into send-right names and back, duplicating in both directions, so the
 * caller's descriptor and the port are closed independently.
 */
#include "platform/fileport.h"
#include <fcntl.h>
#include <cerrno>

int fileport_makeport(int fd, fileport_t* port) {
    if (!port) {
        errno = EINVAL;
        return -1;
    }
    *port = MACH_PORT_NULL;
    int copy = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return -1;
    *port = platform::mach::adoptSend(copy);
    return 0;
}

int fileport_makefd(fileport_t port) { return platform::mach::duplicateSend(port); }

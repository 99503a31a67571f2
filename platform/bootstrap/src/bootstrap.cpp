/*
 * Maps service names to Unix sockets and turns the descriptors into Mach ports. Both public calls
 * get the path from servicePath() and ignore their bootstrap port argument. Check-in first tries
 * an inherited listener, then probes for a live server, and only then binds a socket of its own.
 * Look-up just connects, and reads the errno that connectTo() preserves to choose its error.
 */
#include "platform/bootstrap.h"
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include "platform/macpaths.h"

mach_port_t bootstrap_port = 2;

namespace platform::bootstrap {

std::string servicePath(const std::string& name) {
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) return {};
    std::string p = platform::paths::macRoot() + "/run/bootstrap/" + name;
    // The strict comparison leaves room for the terminating null: with Linux's 108-byte sun_path,
    // a path may have at most 107 characters.
    return p.size() < sizeof(sockaddr_un{}.sun_path) ? p : std::string();
}

} // namespace platform::bootstrap

namespace {

sockaddr_un address(const std::string& path) {
    sockaddr_un a = {};
    a.sun_family = AF_UNIX;
    // Copies the terminator too, so callers must pass a path already checked against the size of
    // sun_path.
    memcpy(a.sun_path, path.c_str(), path.size() + 1);
    return a;
}

int connectTo(const std::string& path) {
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_un a = address(path);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        // close() may change errno, and bootstrap_look_up needs the value from connect().
        int err = errno;
        close(fd);
        errno = err;
        return -1;
    }
    return fd;
}

// Descriptor 3 from the launchd stand-in, when it listens on path.
int inheritedListener(const std::string& path) {
    const char* env = getenv("LAUNCH_LISTEN_FD");
    if (!env || strcmp(env, "3") != 0) return -1;
    sockaddr_un a = {};
    socklen_t len = sizeof a;
    int listening = 0;
    socklen_t optlen = sizeof listening;
    if (getsockname(3, reinterpret_cast<sockaddr*>(&a), &len) != 0 || a.sun_family != AF_UNIX ||
        getsockopt(3, SOL_SOCKET, SO_ACCEPTCONN, &listening, &optlen) != 0 || !listening || path != a.sun_path)
        return -1;
    // The copy gets close-on-exec, and closing 3 leaves the copy as this process's only descriptor
    // for the listener from here. A later check-in then no longer finds this listener at 3.
    int fd = fcntl(3, F_DUPFD_CLOEXEC, 0);
    if (fd >= 0) close(3);
    return fd;
}

} // namespace

kern_return_t bootstrap_check_in(mach_port_t, const char* serviceName, mach_port_t* servicePort) {
    std::string path = platform::bootstrap::servicePath(serviceName ? serviceName : "");
    if (path.empty() || !servicePort) return BOOTSTRAP_BAD_COUNT;
    int fd = inheritedListener(path);
    if (fd < 0) {
        // A successful connection proves that a server is listening. A socket file left by a dead
        // process refuses it, and check-in goes on to replace that file.
        int live = connectTo(path);
        if (live >= 0) {
            close(live);
            return BOOTSTRAP_SERVICE_ACTIVE;
        }
        std::string dir = path.substr(0, path.rfind('/'));
        // Creates each parent in turn: "/a/b" gives "/a" at k = 2 and "/a/b" at k = 4. Results are
        // ignored, since existing directories are normal and a missing one makes bind() fail
        // below.
        for (size_t k = 1; k <= dir.size(); ++k)
            if (k == dir.size() || dir[k] == '/') mkdir(dir.substr(0, k).c_str(), 0755);
        // Bound and listening under a private name first, then renamed into
        // place: a client that sees the name can always connect.
        std::string staging = dir + "/.checkin." + std::to_string(getpid());
        // A long root can leave no room for the staging name. With a 107-character path, adding
        // "~" gives 108, which does not fit either, so the final path is used.
        if (staging.size() >= sizeof(sockaddr_un{}.sun_path)) staging = path + "~";
        if (staging.size() >= sizeof(sockaddr_un{}.sun_path)) staging = path; // no room: bound in place
        // bind() fails on an existing file, such as one left by an earlier process with the same
        // id.
        unlink(staging.c_str());
        fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        sockaddr_un a = address(staging);
        // The order matters: mode and listening state are set before the rename makes the name
        // visible. The chmod undoes the umask, as connecting needs write permission on the socket.
        if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || chmod(staging.c_str(), 0666) != 0 ||
            listen(fd, 64) != 0 || (staging != path && rename(staging.c_str(), path.c_str()) != 0)) {
            int err = errno;
            if (fd >= 0) close(fd);
            if (staging != path) unlink(staging.c_str());
            return err == EACCES || err == EPERM ? BOOTSTRAP_NOT_PRIVILEGED : BOOTSTRAP_NO_MEMORY;
        }
    }
    mach_port_t port = platform::mach::adoptListener(fd);
    if (!port) return BOOTSTRAP_NO_MEMORY;
    *servicePort = port;
    return BOOTSTRAP_SUCCESS;
}

kern_return_t bootstrap_look_up(mach_port_t, const char* serviceName, mach_port_t* servicePort) {
    std::string path = platform::bootstrap::servicePath(serviceName ? serviceName : "");
    if (path.empty() || !servicePort) return BOOTSTRAP_BAD_COUNT;
    int fd = connectTo(path);
    // Anything but EACCES, such as a missing file or a refused connection, counts as nobody
    // serving the name.
    if (fd < 0) return errno == EACCES ? BOOTSTRAP_NOT_PRIVILEGED : BOOTSTRAP_UNKNOWN_SERVICE;
    *servicePort = platform::mach::adoptSend(fd);
    return *servicePort ? BOOTSTRAP_SUCCESS : BOOTSTRAP_NO_MEMORY;
}

const char* bootstrap_strerror(kern_return_t r) {
    switch (r) {
    case BOOTSTRAP_SUCCESS: return "Success";
    case BOOTSTRAP_NOT_PRIVILEGED: return "Permission denied";
    case BOOTSTRAP_NAME_IN_USE:
    case BOOTSTRAP_SERVICE_ACTIVE: return "Service is active";
    case BOOTSTRAP_UNKNOWN_SERVICE: return "Unknown service name";
    case BOOTSTRAP_BAD_COUNT: return "Bad service name";
    case BOOTSTRAP_NO_MEMORY: return "Out of memory";
    case BOOTSTRAP_NO_CHILDREN: return "No children";
    // Other codes, such as those from Mach calls, get their text from the Mach table.
    default: return mach_error_string(r);
    }
}

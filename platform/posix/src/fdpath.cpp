/*
 * Finds the current path of an open descriptor by reading its link under /proc/self/fd.
 */
#include "platform/fdpath.h"
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <climits>
#include <string>

namespace platform::posix {

int getPath(int fd, std::string& out) {
    if (fd < 0) return EBADF;
    std::string link = "/proc/self/fd/" + std::to_string(fd);
    char buf[PATH_MAX + 1];
    ssize_t n = readlink(link.c_str(), buf, sizeof buf);
    // A missing link here means the descriptor is not open, not that its file is gone.
    if (n < 0) return errno == ENOENT ? EBADF : errno;
    // readlink cuts silently, so a full buffer may hold a partial path.
    if (size_t(n) >= sizeof buf) return ENAMETOOLONG;
    std::string p(buf, size_t(n));
    // Pipes, sockets and removed files have no path.
    struct stat st;
    if (p.empty() || p[0] != '/' || fstat(fd, &st) != 0 || st.st_nlink == 0) return ENOENT;
    out = p;
    return 0;
}

} // namespace platform::posix

// Unmounting a FUSE file system a test mounted (ntfs-3g over an image file)
// and waiting for its daemon to end. A plain FUSE unmount returns before the
// daemon has written its last metadata and closed the image, and it is
// refused while the kernel still releases files the test closed: the test
// would read a half-written image or fail. The mount is detached lazily and
// the daemon, found by its command line, is waited for through a pidfd.
#pragma once
#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>
#include "rawdisk.h"

namespace testsupport {

// A process's command line, or what of it could be read: a process that ends
// while it is read answers ESRCH, which a stream would throw.
inline std::string CommandLineOf(const std::filesystem::path& file) {
    std::string cmd;
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return cmd;
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) cmd.append(buf, static_cast<size_t>(n));
    ::close(fd);
    return cmd;
}

// The processes whose last argument is the mount point.
inline std::vector<pid_t> FuseDaemonsOf(const std::string& mountPoint) {
    std::vector<std::string> names{mountPoint};
    char real[PATH_MAX];
    if (::realpath(mountPoint.c_str(), real)) names.emplace_back(real);
    std::vector<pid_t> found;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string cmd = CommandLineOf(entry.path() / "cmdline");
        std::string last;
        for (size_t at = 0; at < cmd.size();) {
            const size_t end = cmd.find('\0', at);
            last = cmd.substr(at, end == std::string::npos ? std::string::npos : end - at);
            at = end == std::string::npos ? cmd.size() : end + 1;
        }
        for (const std::string& n : names)
            if (last == n) found.push_back(static_cast<pid_t>(std::atoi(name.c_str())));
    }
    return found;
}

// 0 once the mount is gone and its daemon has ended (within two minutes).
inline int FuseUnmount(const std::string& mountPoint) {
    std::vector<int> handles;
    for (pid_t pid : FuseDaemonsOf(mountPoint)) {
        const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
        if (fd >= 0) handles.push_back(fd);
    }
    int status = RunCommand("fusermount -u -z " + Quote(mountPoint));
    for (int fd : handles) {
        pollfd p{fd, POLLIN, 0};
        if (status == 0 && ::poll(&p, 1, 120000) != 1) status = -1;
        ::close(fd);
    }
    return status;
}

} // namespace testsupport

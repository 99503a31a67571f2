/*
 * Answers block size and count for devices through ioctls and for regular files through fstat, and
 * opens files under a shared lock. The size and count calls return an errno value, while
 * openShared returns -1 and sets errno.
 */
#include "platform/diskdev.h"
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>

namespace platform::posix {

std::string rawDevicePath(const std::string& bsdName) {
    if (bsdName.empty() || bsdName == "." || bsdName == ".." || bsdName.find('/') != std::string::npos) return {};
    return "/dev/" + bsdName;
}

int deviceBlockSize(int fd, uint32_t* size) {
    struct stat st;
    if (fstat(fd, &st) != 0) return errno;
    if (S_ISREG(st.st_mode)) {
        *size = 512;
        return 0;
    }
    int ss = 0;
    if (ioctl(fd, BLKSSZGET, &ss) != 0) return errno;
    *size = uint32_t(ss);
    return 0;
}

// Counts whole blocks and drops a remainder: a regular file of 1300 bytes has 2 blocks of 512.
int deviceBlockCount(int fd, uint64_t* count) {
    uint32_t block = 0;
    if (int err = deviceBlockSize(fd, &block)) return err;
    struct stat st;
    if (fstat(fd, &st) != 0) return errno;
    uint64_t bytes = 0;
    if (S_ISREG(st.st_mode)) bytes = uint64_t(st.st_size);
    else if (ioctl(fd, BLKGETSIZE64, &bytes) != 0) return errno;
    *count = bytes / block;
    return 0;
}

int openShared(const char* path, int flags) {
    int fd = open(path, flags | O_CLOEXEC);
    if (fd < 0) return -1;
    int rc;
    // A signal can interrupt the wait for the lock, which is then started again.
    do {
        rc = flock(fd, LOCK_SH);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        // close may overwrite errno, so the reason flock failed is kept across it.
        int err = errno;
        close(fd);
        errno = err;
        return -1;
    }
    return fd;
}

} // namespace platform::posix

/*
 * Removes files and directory trees through open descriptors. removefile handles the top path and
 * calls removeContentsAt, which lists a directory and gives each name to removeEntry, which calls
 * removeContentsAt again for subdirectories. Each directory is removed after its contents.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <string>
#include <vector>
#include "dirnames.h"
#include "platform/copyfile.h"

namespace platform::posix {

int listNames(int dirfd, std::vector<std::string>& out) {
    out.clear();
    // closedir closes the descriptor it was given, so the stream gets a duplicate and the caller's
    // stays open.
    int dup = fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
    if (dup < 0) return -1;
    DIR* dir = fdopendir(dup);
    if (!dir) {
        int err = errno;
        close(dup);
        errno = err;
        return -1;
    }
    // The duplicate shares its position with the caller's descriptor, so an earlier listing could
    // have left it at the end.
    rewinddir(dir);
    errno = 0;
    while (dirent* e = readdir(dir)) {
        std::string n = e->d_name;
        if (n != "." && n != "..") out.push_back(n);
        // readdir returns null both at the end and on failure; errno tells them apart only if it
        // is zero before each call.
        errno = 0;
    }
    int err = errno;
    closedir(dir);
    errno = err;
    return err ? -1 : 0;
}

namespace {

// Removes name inside dirfd; a directory on the same device is emptied
// through a descriptor opened without following links, then removed.
int removeEntry(int dirfd, const std::string& name, dev_t parentDev) {
    struct stat st;
    // An entry that has already vanished counts as removed, here and in the unlinkat calls below.
    if (fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT ? 0 : -1;
    if (!S_ISDIR(st.st_mode)) return unlinkat(dirfd, name.c_str(), 0) == 0 || errno == ENOENT ? 0 : -1;
    // A different device number marks a mount point.
    if (st.st_dev != parentDev) {
        errno = EBUSY;
        return -1;
    }
    int sub = openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub < 0) return -1;
    // One descriptor stays open for each level of depth during this recursion.
    int rc = removeContentsAt(sub);
    int err = errno;
    close(sub);
    if (rc != 0) {
        errno = err;
        return -1;
    }
    return unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT ? 0 : -1;
}

} // namespace

// Goes on after a failure and reports the first one: if "b" of a, b and c is a mount point, a and
// c are still removed and the result is -1 with EBUSY.
int removeContentsAt(int dirfd) {
    struct stat self;
    if (fstat(dirfd, &self) != 0) return -1;
    std::vector<std::string> names;
    if (listNames(dirfd, names) != 0) return -1;
    int first = 0;
    for (const std::string& n : names)
        if (removeEntry(dirfd, n, self.st_dev) != 0 && !first) first = errno;
    errno = first;
    return first ? -1 : 0;
}

} // namespace platform::posix

int removefile(const char* path, removefile_state_t state, removefile_flags_t flags) {
    if (!path || state) {
        errno = EINVAL;
        return -1;
    }
    struct stat st;
    // lstat sees a link as a link, so it takes the unlink path even when it points at a directory.
    if (lstat(path, &st) != 0) return -1;
    if (!S_ISDIR(st.st_mode)) return unlink(path);
    if (flags & REMOVEFILE_RECURSIVE) {
        int fd = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) return -1;
        int rc = platform::posix::removeContentsAt(fd);
        int err = errno;
        close(fd);
        if (rc != 0) {
            errno = err;
            return -1;
        }
    }
    // Without REMOVEFILE_RECURSIVE nothing was emptied, so a directory with contents fails here.
    return rmdir(path);
}

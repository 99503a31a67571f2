/*
 * Removes directories: empty ones with rmdir, whole trees either by path or through an open
 * descriptor. The outcome is logged and the errno value returned as an error code, 0 for success.
 */
#include "removal.h"
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include "mcom/Directory.h"
#include "mcom/Result.h"
#include "platform/copyfile.h"
#include "platform/macpaths.h"
#include "platform/oslog.h"

namespace mcom {

namespace {

std::error_code logTreeRemoval(const FilePath& path, int err) {
    if (err) {
        os_log_error(OS_LOG_DEFAULT, "removefile recursive failed for %{public}s: %{darwin.errno}d", path.c_str(), err);
    } else {
        os_log_debug(OS_LOG_DEFAULT, "did recursively remove %{public}s", path.c_str());
    }
    return systemError(err);
}

} // namespace

std::error_code removeDirectory(const FilePath& path) {
    // errno is saved at once because logging may change it.
    int err = ::rmdir(platform::paths::resolve(path.c_str()).c_str()) == 0 ? 0 : errno;
    if (err) {
        os_log_error(OS_LOG_DEFAULT, "failed to remove directory %{public}s: %{darwin.errno}d", path.c_str(), err);
    } else {
        os_log_debug(OS_LOG_DEFAULT, "did remove directory %{public}s", path.c_str());
    }
    return systemError(err);
}

std::error_code removeTree(const FilePath& path) {
    std::string p = platform::paths::resolve(path.c_str());
    int err = removefile(p.c_str(), nullptr, REMOVEFILE_RECURSIVE) == 0 ? 0 : errno;
    return logTreeRemoval(path, err);
}

std::error_code removeOpenTree(int fd, const FilePath& path) {
    // The entry at path is looked at only once the contents are gone; a failure here leaves it in
    // place.
    int err = platform::posix::removeContentsAt(fd) == 0 ? 0 : errno;
    if (!err) {
        // The entry goes only while it still names this directory.
        struct stat open, named;
        // Device and inode together identify a directory. lstat does not follow a link now
        // standing at path, so the link's own inode is compared and the result is ESTALE.
        if (fstat(fd, &open) != 0) err = errno;
        else if (lstat(path.c_str(), &named) != 0) err = errno;
        else if (open.st_dev != named.st_dev || open.st_ino != named.st_ino) err = ESTALE;
        else if (::rmdir(path.c_str()) != 0) err = errno;
    }
    return logTreeRemoval(path, err);
}

} // namespace mcom

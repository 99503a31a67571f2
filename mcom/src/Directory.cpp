/*
 * Wraps an open directory descriptor, so that work on its entries goes through calls relative to
 * that descriptor instead of a path. The descriptor, the stream that list() makes from it on first
 * use and the removal flag form one state, which moves as a whole and which close() resets.
 * openTemporaryDirectory() ties the parts together: it makes a directory, opens it and marks it
 * for removal on close.
 */
#include "mcom/Directory.h"
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>
#include "platform/copyfile.h"
#include "platform/fdpath.h"
#include "platform/macpaths.h"
#include "removal.h"

namespace mcom {

// The source is left with no descriptor, no stream and a clear flag, so closing it later neither
// closes nor removes anything.
Directory::Directory(Directory&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      stream_(std::exchange(other.stream_, nullptr)),
      removeOnClose_(std::exchange(other.removeOnClose_, false)) {}

Directory& Directory::operator=(Directory&& other) noexcept {
    // The old directory is closed first, which also removes its tree if it was so marked; without
    // this check, self-assignment would close the descriptor it means to keep.
    if (this != &other) {
        close();
        fd_ = std::exchange(other.fd_, -1);
        stream_ = std::exchange(other.stream_, nullptr);
        removeOnClose_ = std::exchange(other.removeOnClose_, false);
    }
    return *this;
}

Result<Directory> Directory::open(const FilePath& path) {
    int fd = ::open(platform::paths::resolve(path.c_str()).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return genericError(errno);
    Directory d;
    d.fd_ = fd;
    return d;
}

Result<Directory> Directory::openAt(const char* name) const {
    int fd = ::openat(fd_, name, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return genericError(errno);
    Directory d;
    d.fd_ = fd;
    return d;
}

Result<FilePath> Directory::path() const {
    std::string p;
    int err = platform::posix::getPath(fd_, p);
    if (err) return genericError(err);
    return FilePath(std::move(p));
}

Result<std::vector<std::string>> Directory::list() {
    // fdopendir takes the descriptor over, so the stream is kept for later calls, which rewind it
    // to list from the start again.
    if (!stream_) {
        stream_ = fdopendir(fd_);
        if (!stream_) return genericError(errno);
    } else {
        rewinddir(stream_);
    }
    std::vector<std::string> names;
    for (;;) {
        // readdir returns null both at the end and on an error; clearing errno beforehand is what
        // tells them apart.
        errno = 0;
        dirent* e = readdir(stream_);
        if (!e) {
            if (errno) return genericError(errno);
            break;
        }
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
        names.emplace_back(e->d_name);
    }
    return names;
}

std::error_code Directory::makeDirectory(const FilePath& path) {
    if (::mkdir(platform::paths::resolve(path.c_str()).c_str(), 0755) != 0) return genericError(errno);
    return {};
}

std::error_code Directory::makeDirectoryAt(const char* name) const {
    if (::mkdirat(fd_, name, 0755) != 0) return genericError(errno);
    return {};
}

std::error_code Directory::removeAt(const char* name) const {
    if (::unlinkat(fd_, name, 0) != 0) return genericError(errno);
    return {};
}

std::error_code Directory::removeDirectoryAt(const char* name) const {
    if (::unlinkat(fd_, name, AT_REMOVEDIR) != 0) return genericError(errno);
    return {};
}

std::error_code Directory::renameAt(const char* oldName, const char* newName) const {
    if (::renameat(fd_, oldName, fd_, newName) != 0) return genericError(errno);
    return {};
}

bool Directory::existsAt(const char* name) const { return ::faccessat(fd_, name, F_OK, 0) == 0; }

Result<FileDescriptor> Directory::createFileAt(const char* name, OpenMode mode) const {
    int flags = openFlags(mode);
    int fd = (flags & O_CREAT) ? ::openat(fd_, name, flags, openPermissionsOf(mode)) : ::openat(fd_, name, flags);
    if (fd < 0) return genericError(errno);
    return FileDescriptor(fd);
}

std::error_code Directory::copyFileInto(const FilePath& source, const Optional<std::string>& name) const {
    auto from = openFile(source, OpenRead);
    if (!from) return from.error();
    // Without a name, a source of "/a/b/" is copied to "b", since filename() ignores trailing
    // separators.
    std::string target = name ? *name : source.filename().string();
    auto to = createFileAt(target.c_str(), OpenWrite | OpenCreate | OpenExclusive | openPermissions(0644));
    if (!to) return to.error();
    if (fcopyfile(from.value().get(), to.value().get(), nullptr, COPYFILE_ALL) != 0) return systemError(errno);
    return {};
}

std::error_code Directory::close() {
    // Removal comes before the close because it works through the open descriptor; when the path
    // cannot be had, it is skipped and the descriptor is still closed.
    if (removeOnClose_ && fd_ >= 0) {
        std::string p;
        // Removed relative to the open descriptor, so that a link planted
        // inside or a rename of the path cannot steer the removal elsewhere.
        if (platform::posix::getPath(fd_, p) == 0) removeOpenTree(fd_, FilePath(p));
    }
    removeOnClose_ = false;
    int rc = 0;
    // closedir also closes the descriptor under the stream, so only one of the two calls may run.
    if (stream_) rc = closedir(stream_);
    else if (fd_ >= 0) rc = ::close(fd_);
    int err = rc != 0 ? errno : 0;
    stream_ = nullptr;
    fd_ = -1;
    return systemError(err);
}

Result<FilePath> makeTemporaryDirectory() {
    // A writable array, because mkdtemp puts the chosen name over the X's in place.
    char templ[] = "/tmp/.XXXXXX";
    if (!mkdtemp(templ)) return genericError(errno);
    return FilePath(templ);
}

Result<Directory> openTemporaryDirectory() {
    auto path = makeTemporaryDirectory();
    if (!path) return path.error();
    auto dir = Directory::open(path.value());
    if (!dir) {
        // No Directory owns the new path yet, so a failed open has to remove it here.
        removeDirectory(path.value());
        return dir.error();
    }
    dir.value().setRemoveOnClose(true);
    return std::move(dir).value();
}

} // namespace mcom

/*
 * Opens, reads, writes, copies and inspects files through POSIX calls. Paths go through
 * platform::paths::resolve before they reach the system, and failures come back as error codes or
 * as a Result holding one. readFileData builds on the rest: it opens, asks for the size, reads and
 * hands the buffer to a CFData, and returns an empty reference when a step fails.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdlib>
#include "mcom/FileDescriptor.h"
#include "platform/copyfile.h"
#include "platform/macpaths.h"

namespace mcom {

int openFlags(OpenMode mode) {
    int flags = O_CLOEXEC;
    bool r = mode & OpenRead, w = mode & OpenWrite;
    flags |= w ? (r ? O_RDWR : O_WRONLY) : O_RDONLY;
    if (mode & OpenCreate) {
        flags |= O_CREAT;
        // O_EXCL has a defined meaning only together with O_CREAT, so OpenExclusive without
        // OpenCreate is dropped.
        if (mode & OpenExclusive) flags |= O_EXCL;
    }
    return flags;
}

// The bits from 32 up carry the permissions: 0644 shifted left by 32 comes back as 0644.
mode_t openPermissionsOf(OpenMode mode) { return mode_t(mode >> 32); }

namespace {

FileStatus toStatus(const struct stat& st) {
    FileStatus s;
    s.size = st.st_size;
    s.kind = S_ISDIR(st.st_mode) ? FileStatus::Directory : S_ISREG(st.st_mode) ? FileStatus::Regular : FileStatus::Other;
    return s;
}

} // namespace

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

FileDescriptor::~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
}

std::error_code FileDescriptor::close() {
    if (::close(fd_) != 0) return systemError(errno);
    fd_ = -1;
    return systemError(0);
}

Result<size_t> FileDescriptor::read(void* buffer, size_t size) const {
    ssize_t n = ::read(fd_, buffer, size);
    if (n < 0) return genericError(errno);
    return size_t(n);
}

std::error_code FileDescriptor::writeAll(const void* data, size_t size) const {
    auto p = static_cast<const char*>(data);
    // write may take fewer bytes than asked: of 10, a first call that returns 4 leaves p four
    // bytes further on and 6 to go.
    while (size > 0) {
        ssize_t n = ::write(fd_, p, size);
        if (n < 0) return systemError(errno);
        p += n;
        size -= size_t(n);
    }
    return systemError(0);
}

Result<FileStatus> FileDescriptor::status() const {
    struct stat st;
    if (fstat(fd_, &st) != 0) return genericError(errno);
    return toStatus(st);
}

Result<FileDescriptor> openFile(const FilePath& path, OpenMode mode) {
    std::string p = platform::paths::resolve(path.c_str());
    int flags = openFlags(mode);
    int fd = (flags & O_CREAT) ? ::open(p.c_str(), flags, openPermissionsOf(mode)) : ::open(p.c_str(), flags);
    if (fd < 0) return genericError(errno);
    return FileDescriptor(fd);
}

Result<FileStatus> linkStatus(const FilePath& path) {
    struct stat st;
    if (lstat(platform::paths::resolve(path.c_str()).c_str(), &st) != 0) return genericError(errno);
    return toStatus(st);
}

std::error_code removeFile(const FilePath& path) {
    if (unlink(platform::paths::resolve(path.c_str()).c_str()) != 0) return genericError(errno);
    return {};
}

CFRef<CFDataRef> readFileData(const FilePath& path) {
    auto file = openFile(path, OpenRead);
    if (!file) return {};
    FileDescriptor& fd = file.value();
    auto st = fd.status();
    if (!st || st.value().size < 0) return {};
    size_t size = size_t(st.value().size);
    // malloc(0) may return null, which would make an empty file look like a failure.
    auto* buf = static_cast<uint8_t*>(malloc(size ? size : 1));
    if (!buf) return {};
    auto n = fd.read(buf, size);
    // A short read, as from a file that shrank after its size was taken, counts as failure, so
    // callers never get a partly filled buffer.
    if (!n || n.value() != size) {
        free(buf);
        return {};
    }
    // Ownership of buf passes to the data object, which frees it through kCFAllocatorMalloc; that
    // is why it must come from malloc.
    return CFRef<CFDataRef>::adopt(CFDataCreateWithBytesNoCopy(kCFAllocatorMalloc, buf, CFIndex(size), kCFAllocatorMalloc));
}

std::error_code copyPath(const FilePath& source, const FilePath& destination) {
    constexpr copyfile_flags_t flags = COPYFILE_ACL | COPYFILE_STAT | COPYFILE_XATTR | COPYFILE_DATA |
                                       COPYFILE_RECURSIVE | COPYFILE_NOFOLLOW_SRC | COPYFILE_NOFOLLOW_DST |
                                       COPYFILE_CLONE;
    // The four content bits make 0xF, recursion adds 0x8000, the two no-follow bits 0xC0000 and
    // cloning 0x1000000. With no-follow, a symbolic link is copied as a link.
    static_assert(flags == 0x10C800F);
    std::string from = platform::paths::resolve(source.c_str());
    std::string to = platform::paths::resolve(destination.c_str());
    if (copyfile(from.c_str(), to.c_str(), nullptr, flags) != 0) return systemError(errno);
    return systemError(0);
}

} // namespace mcom

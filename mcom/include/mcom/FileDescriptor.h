// An owned file descriptor and the file operations on paths. Failures come
// back as values (errno in the generic category unless the system category
// is named), never as exceptions. Every descriptor is close-on-exec, so no
// started tool inherits one. The macOS system paths are looked up under the
// platform root (platform/macpaths.h).
#pragma once
#include <sys/types.h>
#include <cstddef>
#include <cstdint>
#include <system_error>
#include <utility>
#include "mcom/CFRef.h"
#include "mcom/FilePath.h"
#include "mcom/Result.h"

namespace mcom {

// Low bits: what to do; upper 32 bits: the permissions of a created file.
using OpenMode = uint64_t;
constexpr OpenMode OpenRead = 1;
constexpr OpenMode OpenWrite = 2;
constexpr OpenMode OpenCreate = 4;
constexpr OpenMode OpenExclusive = 8;
constexpr OpenMode openPermissions(uint32_t mode) { return OpenMode(mode) << 32; }

// The open(2) flags of a mode (close-on-exec added) and its permissions.
int openFlags(OpenMode mode);
mode_t openPermissionsOf(OpenMode mode);

struct FileStatus {
    int64_t size = 0;
    int kind = 0; // 2 directory, 1 regular file, 0 anything else

    static constexpr int Other = 0;
    static constexpr int Regular = 1;
    static constexpr int Directory = 2;
};

class FileDescriptor {
public:
    FileDescriptor() noexcept = default;
    explicit FileDescriptor(int fd) noexcept : fd_(fd) {}
    FileDescriptor(FileDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    FileDescriptor& operator=(FileDescriptor&& other) noexcept;
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor();

    int get() const noexcept { return fd_; }
    bool valid() const noexcept { return fd_ >= 0; }
    // Gives the descriptor up to the caller.
    int release() noexcept { return std::exchange(fd_, -1); }

    // On success the holder becomes -1; on failure it keeps the descriptor.
    // System category.
    std::error_code close();
    // One read: the byte count (0 at the end) or the error.
    Result<size_t> read(void* buffer, size_t size) const;
    // Writes every byte; the first failing write ends it. System category.
    std::error_code writeAll(const void* data, size_t size) const;
    Result<FileStatus> status() const;

private:
    int fd_ = -1;
};

Result<FileDescriptor> openFile(const FilePath& path, OpenMode mode);
Result<FileStatus> linkStatus(const FilePath& path);
std::error_code removeFile(const FilePath& path);
// The whole file as data; null on any failure (a short read included).
CFRef<CFDataRef> readFileData(const FilePath& path);
// Recursive copy of a file or folder with data, modes, attributes and ACLs,
// never following links (a whole application bundle). System category.
std::error_code copyPath(const FilePath& source, const FilePath& destination);

} // namespace mcom

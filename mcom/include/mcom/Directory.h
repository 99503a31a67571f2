// An open directory and the operations relative to it; temporary
// directories that remove themselves; logged removals.
#pragma once
#include <dirent.h>
#include <string>
#include <system_error>
#include <vector>
#include "mcom/FileDescriptor.h"
#include "mcom/FilePath.h"
#include "mcom/Optional.h"
#include "mcom/Result.h"

namespace mcom {

class Directory {
public:
    Directory() noexcept = default;
    Directory(Directory&& other) noexcept;
    Directory& operator=(Directory&& other) noexcept;
    Directory(const Directory&) = delete;
    Directory& operator=(const Directory&) = delete;
    ~Directory() { close(); }

    static Result<Directory> open(const FilePath& path);
    // A name that is a plain file opens too; listing it fails.
    Result<Directory> openAt(const char* name) const;

    int descriptor() const noexcept { return fd_; }
    // When set, closing removes the directory and everything below it.
    void setRemoveOnClose(bool remove) noexcept { removeOnClose_ = remove; }
    bool removeOnClose() const noexcept { return removeOnClose_; }

    // The directory's current path (it follows renames).
    Result<FilePath> path() const;
    // Every name but "." and "..", in the system's order; each listing
    // starts from the beginning.
    Result<std::vector<std::string>> list();

    static std::error_code makeDirectory(const FilePath& path);
    std::error_code makeDirectoryAt(const char* name) const;
    std::error_code removeAt(const char* name) const;
    std::error_code removeDirectoryAt(const char* name) const;
    std::error_code renameAt(const char* oldName, const char* newName) const;
    bool existsAt(const char* name) const;
    Result<FileDescriptor> createFileAt(const char* name, OpenMode mode) const;
    // Copies the file at source into this directory under name (default: the
    // source's file name) with data, modes, times, attributes and ACL. The
    // target must not exist (EEXIST, left untouched).
    std::error_code copyFileInto(const FilePath& source, const Optional<std::string>& name = {}) const;

    // Removes the tree first when asked, then closes. System category.
    std::error_code close();

private:
    int fd_ = -1;
    DIR* stream_ = nullptr;
    bool removeOnClose_ = false;
};

// mkdtemp on "/tmp/.XXXXXX".
Result<FilePath> makeTemporaryDirectory();
// A new temporary directory, open, removed with everything in it on close.
Result<Directory> openTemporaryDirectory();
// rmdir, logged. System category.
std::error_code removeDirectory(const FilePath& path);
// Recursive removal that never follows links, logged. System category.
std::error_code removeTree(const FilePath& path);

} // namespace mcom

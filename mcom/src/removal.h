// Removal of a directory tree through its open descriptor (the close of a
// remove-on-close directory), logged like removeTree.
#pragma once
#include <system_error>
#include "mcom/FilePath.h"

namespace mcom {

// Empties the directory open as fd relative to fd, then removes the entry at
// path when it is still that directory.
std::error_code removeOpenTree(int fd, const FilePath& path);

} // namespace mcom

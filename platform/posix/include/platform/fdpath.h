// The path of an open descriptor (what fcntl F_GETPATH answers elsewhere),
// from /proc/self/fd. It follows renames.
#pragma once
#include <string>

namespace platform::posix {

// 0 and the path, or an errno value (ENOENT when the file was removed).
int getPath(int fd, std::string& out);

} // namespace platform::posix

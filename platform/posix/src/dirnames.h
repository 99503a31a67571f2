#pragma once
#include <string>
#include <vector>

namespace platform::posix {

// The names in the open directory dirfd but "." and "..". The descriptor
// stays open and keeps its position. 0, or -1 with errno.
int listNames(int dirfd, std::vector<std::string>& out);

} // namespace platform::posix

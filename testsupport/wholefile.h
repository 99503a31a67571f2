// A file's bytes in one read of its size: image loads through stream
// iterators cost a call per byte.
#pragma once
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <string>

namespace testsupport {

// The whole file (empty when it cannot be read), as a vector of bytes or a string.
template <class Container>
inline Container ReadWhole(const std::string& path) {
    Container out;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return out;
    struct stat st;
    size_t size = ::fstat(fd, &st) == 0 && st.st_size > 0 ? static_cast<size_t>(st.st_size) : 0;
    out.resize(size);
    size_t done = 0;
    for (;;) {
        if (done == out.size()) out.resize(out.size() + 65536);  // grew since the stat, or no size known
        const ssize_t n = ::read(fd, reinterpret_cast<char*>(out.data()) + done, out.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    ::close(fd);
    out.resize(done);
    return out;
}

} // namespace testsupport

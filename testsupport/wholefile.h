// A file's bytes in one read of its size: image loads through stream
// iterators cost a call per byte. And the other way: an image written out
// sparse, its empty stretches left as holes.
#pragma once
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdint>
#include <cstring>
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

// Writes bytes as the whole file at path (replacing it); 64 KiB stretches of
// zeros become holes. False when a write fails.
template <class Container>
inline bool WriteWhole(const std::string& path, const Container& bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
    const size_t size = bytes.size(), chunk = 65536;
    bool ok = ::ftruncate(fd, static_cast<off_t>(size)) == 0;
    for (size_t at = 0; ok && at < size; at += chunk) {
        const size_t n = size - at < chunk ? size - at : chunk;
        static const uint8_t zeros[65536] = {};
        if (std::memcmp(data + at, zeros, n) == 0) continue;
        for (size_t done = 0; ok && done < n;) {
            const ssize_t w = ::pwrite(fd, data + at + done, n - done, static_cast<off_t>(at + done));
            if (w < 0 && errno == EINTR) continue;
            ok = w > 0;
            if (ok) done += static_cast<size_t>(w);
        }
    }
    return ::close(fd) == 0 && ok;
}

} // namespace testsupport

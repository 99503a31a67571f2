// A file's bytes in one read of its size: image loads through stream
// iterators cost a call per byte. And the other way: an image written out
// sparse, its empty stretches left as holes.
#pragma once
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

namespace testsupport {

// The whole file (empty when it cannot be read), as a vector of bytes or a string.
// The container comes zeroed, so only the file's data stretches are read: the
// holes of a sparse image cost no copy of zeros from the kernel.
template <class Container>
inline Container ReadWhole(const std::string& path) {
    Container out;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return out;
    struct stat st;
    const size_t size = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? static_cast<size_t>(st.st_size) : 0;
    out.resize(size);
    auto* bytes = reinterpret_cast<char*>(out.data());
    size_t done = 0;  // bytes known good from the start
    // Reads [at, end); the end of what was read (short at end of file or on an error).
    auto readRange = [&](size_t at, size_t end) {
        while (at < end) {
            const ssize_t n = ::pread(fd, bytes + at, end - at, static_cast<off_t>(at));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            at += static_cast<size_t>(n);
        }
        return at;
    };
    for (size_t at = 0; at < size;) {
        const off_t data = ::lseek(fd, static_cast<off_t>(at), SEEK_DATA);
        if (data < 0 && errno == ENXIO) {  // nothing but a hole up to the end
            done = size;
            break;
        }
        const off_t hole = data < 0 ? -1 : ::lseek(fd, data, SEEK_HOLE);
        if (data < 0 || hole < 0) {  // no hole offsets here: read the rest
            done = readRange(at, size);
            break;
        }
        const size_t from = std::min(static_cast<size_t>(data), size);
        const size_t end = std::min(static_cast<size_t>(hole), size);
        done = readRange(from, end);
        if (done < end) break;  // shorter than its stat, or a failed read
        at = done = end;
    }
    // What the size did not cover: a file that grew since the stat, or one
    // with no size known (a pipe, a /proc file).
    // A file of known size is probed through a small buffer first: growing
    // the container to look past its end would copy the whole image.
    bool more = done == size && (size == 0 || ::lseek(fd, static_cast<off_t>(size), SEEK_SET) == static_cast<off_t>(size));
    if (more && size > 0) {
        char probe[4096];
        ssize_t n;
        while ((n = ::read(fd, probe, sizeof probe)) < 0 && errno == EINTR) {
        }
        more = n > 0;
        if (more) {
            out.resize(done + static_cast<size_t>(n));
            std::memcpy(reinterpret_cast<char*>(out.data()) + done, probe, static_cast<size_t>(n));
            done += static_cast<size_t>(n);
        }
    }
    if (more) {
        for (;;) {
            if (done == out.size()) out.resize(out.size() + 65536);
            const ssize_t n = ::read(fd, reinterpret_cast<char*>(out.data()) + done, out.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            done += static_cast<size_t>(n);
        }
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

// Digests of bytes in memory and of files, in-process: a test that hashed
// with `cat file | sha256sum` paid a process and a pipe copy per file.
#pragma once
#include <fcntl.h>
#include <unistd.h>
#include <cerrno>
#include <string>
#include <vector>
#include "digest_filter.h"

namespace testsupport {

// The hex digest of bytes, as the filter's line holds it.
inline std::string DigestHex(const EVP_MD* md, const std::string& data) {
    DigestFilter f(md);
    f.Write(data.data(), data.size());
    return f.Finish().substr(0, 2 * static_cast<size_t>(EVP_MD_get_size(md)));
}

// The hex digest of a file's bytes, streamed; that of no bytes when the file
// cannot be read (as `cat file | sha256sum` gives then).
inline std::string FileDigestHex(const EVP_MD* md, const std::string& path) {
    DigestFilter f(md);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        // Small enough for the allocator's pools: a larger buffer is mapped
        // afresh on every call under the address sanitizer.
        std::vector<char> buf(1 << 16);
        for (;;) {
            const ssize_t n = ::read(fd, buf.data(), buf.size());
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            f.Write(buf.data(), static_cast<size_t>(n));
        }
        ::close(fd);
    }
    return f.Finish().substr(0, 2 * static_cast<size_t>(EVP_MD_get_size(md)));
}

} // namespace testsupport

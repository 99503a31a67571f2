// Compressed disk fixtures unpacked once per build tree instead of once per
// test: a 1 GiB image inflated through gzip, tail and cp cost seconds each
// time, in every test process that wanted it. The unpacked volume is kept
// sparse beside the test programs, named by its source's size and time, and
// each test gets its own sparse copy (a few MiB of data), so a test that
// writes to it changes no other test's image.
#pragma once
#include <sys/stat.h>
#include <unistd.h>
#include <cstdio>
#include <filesystem>
#include <string>
#include "rawdisk.h"
#include "toolrun.h"

namespace testsupport {

// The volume that `<inflate> source` writes (e.g. "gzip -dc"), without its
// first skipBytes (a partition's offset), as a sparse file at dest. False
// when the source or a tool fails.
inline bool UnpackFixture(const std::string& source, const std::string& inflate, uint64_t skipBytes,
                          const std::string& dest) {
    struct stat st;
    if (::stat(source.c_str(), &st) != 0) return false;
    std::error_code ec;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
    const std::filesystem::path dir = (ec ? std::filesystem::temp_directory_path() : self.parent_path()) / "unpacked";
    std::filesystem::create_directories(dir, ec);
    const std::string cached = (dir / (std::filesystem::path(source).filename().string() + "." +
                                       std::to_string(skipBytes) + "." + std::to_string(st.st_size) + "-" +
                                       std::to_string(st.st_mtime)))
                                   .string();
    if (::access(cached.c_str(), R_OK) != 0) {
        // Side-by-side tests may unpack the same source at once: each into
        // its own name, the finished one renamed over.
        const std::string part = cached + ".part" + std::to_string(::getpid());
        const std::string skip = skipBytes ? " | tail -c +" + std::to_string(skipBytes + 1) : "";
        if (RunLine(inflate + " " + Quote(source) + skip + " | cp --sparse=always /dev/stdin " + Quote(part)) != 0 ||
            std::rename(part.c_str(), cached.c_str()) != 0) {
            std::remove(part.c_str());
            return false;
        }
    }
    return RunLine("cp --sparse=always " + Quote(cached) + " " + Quote(dest)) == 0;
}

} // namespace testsupport

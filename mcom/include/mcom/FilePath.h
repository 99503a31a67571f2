// A path in file-system representation: bytes as written, never normalised
// ("." and ".." stay, separators are never merged). Pure: nothing here
// touches the file system.
#pragma once
#include <string>
#include <utility>

namespace mcom {

class FilePath {
public:
    FilePath() = default;
    FilePath(std::string path) : path_(std::move(path)) {}
    FilePath(const char* path) : path_(path ? path : "") {}

    const std::string& string() const noexcept { return path_; }
    const char* c_str() const noexcept { return path_.c_str(); }
    bool empty() const noexcept { return path_.empty(); }

    // The last component, trailing separators ignored; "/" for separators
    // only; the path itself when it has none; "" for "".
    FilePath filename() const;
    // Everything before the last "/" (trailing ones not skipped); "." when
    // there is none; "/" when it is the first byte.
    FilePath parent() const;
    // (directory part with its final separator, name), trailing separators
    // ignored: a/b -> (a/, b), /b -> (/, b), b -> (./, b), "///" -> (/, /),
    // "" -> (., "").
    std::pair<FilePath, FilePath> split() const;

    // The right side when it is absolute, else left + "/" + right.
    FilePath operator/(const char* right) const;
    FilePath operator/(const FilePath& right) const { return *this / right.c_str(); }
    // Plain concatenation.
    FilePath operator+(const char* right) const { return FilePath(path_ + right); }

    bool operator==(const FilePath& o) const noexcept { return path_ == o.path_; }
    bool operator!=(const FilePath& o) const noexcept { return path_ != o.path_; }
    // memcmp over the common length; on a tie the shorter path is less.
    bool operator<(const FilePath& o) const noexcept;

private:
    std::string path_;
};

} // namespace mcom

/*
 * Finds the parts of a path by searching its bytes for "/" alone. filename() and split() first cut
 * trailing separators through trimmedLength(), while parent() does not, so "a/b/" has the file
 * name "b" but the parent "a/b".
 */
#include "mcom/FilePath.h"
#include <algorithm>
#include <cstring>

namespace mcom {

namespace {

// Length without the trailing separators; 0 for separators only.
size_t trimmedLength(const std::string& p) {
    size_t n = p.size();
    while (n > 0 && p[n - 1] == '/') --n;
    return n;
}

} // namespace

FilePath FilePath::filename() const {
    if (path_.empty()) return FilePath();
    size_t end = trimmedLength(path_);
    if (end == 0) return FilePath("/");
    // The search starts at the last kept byte: for "a/b//" end is 3, the slash is at 1 and the
    // result is "b".
    size_t slash = path_.rfind('/', end - 1);
    size_t start = slash == std::string::npos ? 0 : slash + 1;
    return FilePath(path_.substr(start, end - start));
}

FilePath FilePath::parent() const {
    size_t slash = path_.rfind('/');
    if (slash == std::string::npos) return FilePath(".");
    if (slash == 0) return FilePath("/");
    return FilePath(path_.substr(0, slash));
}

std::pair<FilePath, FilePath> FilePath::split() const {
    if (path_.empty()) return {FilePath("."), FilePath()};
    size_t end = trimmedLength(path_);
    if (end == 0) return {FilePath("/"), FilePath("/")};
    size_t slash = path_.rfind('/', end - 1);
    if (slash == std::string::npos) return {FilePath("./"), FilePath(path_.substr(0, end))};
    // "a//b/" has end 4 and slash 2, which gives "a//" and "b".
    return {FilePath(path_.substr(0, slash + 1)), FilePath(path_.substr(slash + 1, end - slash - 1))};
}

// A null right side counts as empty, and separators are not merged: "a/" and "b" give "a//b".
FilePath FilePath::operator/(const char* right) const {
    if (!right) right = "";
    if (right[0] == '/') return FilePath(right);
    return FilePath(path_ + "/" + right);
}

bool FilePath::operator<(const FilePath& o) const noexcept {
    size_t common = std::min(path_.size(), o.path_.size());
    int c = common ? memcmp(path_.data(), o.path_.data(), common) : 0;
    if (c != 0) return c < 0;
    return path_.size() < o.path_.size();
}

} // namespace mcom

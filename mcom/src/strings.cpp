/*
 * Formats, splits and compares strings. The variadic formatString prepares the argument list and
 * leaves the work to the va_list overload, where vasprintf allocates a buffer of the right size.
 */
#include "mcom/strings.h"
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>

namespace mcom {

std::string formatString(const char* format, ...) {
    va_list args;
    va_start(args, format);
    try {
        std::string s = formatString(format, args);
        va_end(args);
        return s;
    } catch (...) {
        // va_end must also run when formatting throws, hence the catch and rethrow.
        va_end(args);
        throw;
    }
}

std::string formatString(const char* format, va_list args) {
    char* buf = nullptr;
    // Cleared so that, after a failure, a nonzero errno is known to come from vasprintf.
    errno = 0;
    int n = vasprintf(&buf, format, args);
    if (n < 0) {
        int err = errno;
        if (err) throw std::system_error(err, std::generic_category());
        return {};
    }
    std::string s(buf, size_t(n));
    free(buf);
    return s;
}

std::vector<std::string> splitString(const std::string& text, char separator) {
    std::vector<std::string> out;
    size_t start = 0;
    for (size_t k = 0; k < text.size(); ++k) {
        if (text[k] != separator) continue;
        out.push_back(text.substr(start, k - start));
        start = k + 1;
    }
    return out;
}

bool endsWith(const char* text, const char* suffix) {
    size_t t = strlen(text), s = strlen(suffix);
    // The length test comes first, as t - s would wrap around for a suffix longer than the text.
    return t >= s && memcmp(text + t - s, suffix, s) == 0;
}

} // namespace mcom

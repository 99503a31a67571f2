// String helpers.
#pragma once
#include <cstdarg>
#include <string>
#include <vector>

namespace mcom {

// printf-style formatting; std::system_error (errno, generic) when it fails.
std::string formatString(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string formatString(const char* format, va_list args) __attribute__((format(printf, 1, 0)));

// The pieces that end at a separator, in order: the text after the last
// separator is dropped, so a text without separator gives nothing and two
// adjacent separators give an empty piece.
std::vector<std::string> splitString(const std::string& text, char separator);

// True when text ends with suffix byte for byte (an empty suffix always).
bool endsWith(const char* text, const char* suffix);

} // namespace mcom

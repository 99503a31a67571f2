// Long seeded hunts run whole in the plain build; the sanitizer build, many
// times slower, runs the first entries of their tables, enough to take every
// path under the memory checks without stretching the test run.
#pragma once
#include <cstddef>

namespace testsupport {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif
#else
inline constexpr bool kSanitized = false;
#endif

// How many entries of a table of n a test runs: all of them, or the first
// `sanitized` ones in a sanitizer build.
constexpr size_t Entries(size_t n, size_t sanitized) { return kSanitized && sanitized < n ? sanitized : n; }

} // namespace testsupport

// A clone without the shared real images still runs its tests: a test that
// needs one skips, naming the missing path, rather than failing or crashing
// on an empty load.
#pragma once
#include <gtest/gtest.h>
#include <filesystem>
#include <string>
#include <system_error>

namespace testsupport {

// Why a shared fixture (a file or a folder) cannot be used; empty when it can.
inline std::string FixtureMissing(const std::string& path) {
    std::error_code ec;
    return std::filesystem::exists(path, ec) ? std::string() : "fixture " + path + " is not there";
}

} // namespace testsupport

// Skips the running test when the fixture is missing. Use it in a test body or
// SetUp: a skip in a helper function does not stop its caller.
#define BC_SKIP_WITHOUT_FIXTURE(path)                                                      \
    do {                                                                                   \
        const std::string bcFixtureMissing_ = ::testsupport::FixtureMissing(path);         \
        if (!bcFixtureMissing_.empty()) GTEST_SKIP() << bcFixtureMissing_;                 \
    } while (0)

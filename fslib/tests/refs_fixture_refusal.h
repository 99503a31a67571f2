// Every shared fixture is some other file system or none: each mount given
// must refuse it after reading at most its first sector, writing nothing.
#pragma once
#include <functional>
#include <string>
#include <vector>
#include <gtest/gtest.h>
#include "api/status.h"
#include "fixturefiles.h"
#include "imagedevice.h"

namespace refstest {

using FixtureMount = std::function<api::status_t(testsupport::ImageDevice*)>;

// Skips, naming the folder, when there are no fixtures; callers run it last
// so their own checks stand without them.
inline void ExpectEveryFixtureRefused(const std::vector<FixtureMount>& mounts) {
    const std::vector<std::string> inputs = testsupport::AllFixtureFiles();
    if (inputs.empty()) GTEST_SKIP() << "the fixtures folder " << BC_FIXTURES_DIR << " is missing or empty";
    ASSERT_GT(inputs.size(), 20u) << "the fixtures are incomplete";
    for (const std::string& path : inputs) {
        testsupport::ImageDevice d(path);
        ASSERT_TRUE(d.Ok()) << path;
        for (size_t i = 0; i < mounts.size(); ++i) {
            if (i) d.reads.clear();
            EXPECT_EQ(mounts[i](&d), api::ERR_NOTRECOGNIZED) << path;
            const decltype(d.reads) one{{0, 512}};
            EXPECT_EQ(d.reads, d.GetSize() < 512 ? decltype(d.reads){} : one) << path;
            EXPECT_TRUE(d.writes.empty()) << path;
        }
    }
}

} // namespace refstest

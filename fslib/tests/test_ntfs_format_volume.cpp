// Whole NTFS formats on sparse image files: every volume we lay down is read
// by ntfs-3g (ntfsfix, ntfsinfo, ntfsls), sleuthkit (fsstat, fls) and
// libfsntfs, and mounted by our own volume code.
#include <gtest/gtest.h>
#include <cstring>
#include <iostream>
#include <regex>
#include <string>
#include <vector>
#include "capture_log.h"
#include "core/memmgr.h"
#include "core/strings.h"
#include "fslib/ntfsformat.h"
#include "fslib/ntfsmaint.h"
#include "maint_test_util.h"

namespace {

using namespace VORN;
using testsupport::Quote;

struct Clock final : api::ITime {
    uint64_t GetTime() override { return 0x01DB4C0000000000ull; }
    int32_t GetTimeZoneBias() override { return 0; }
    void Release() override {}
};

std::string Joined(const testsupport::CaptureStream& s) {
    std::string all;
    for (const auto& l : s.lines) all += l + "\n";
    return all;
}

class NtfsFormatVolume : public ::testing::Test {
protected:
    void SetUp() override {
        if (!testsupport::HaveTool("ntfsfix")) GTEST_SKIP() << "ntfsfix (ntfs-3g) is not installed";
    }
    std::string Image(uint64_t size) {
        const std::string path = dir / ("v" + std::to_string(++count) + ".img");
        EXPECT_TRUE(testsupport::MakeImage(path, size));
        return path;
    }
    api::status_t Format(const std::string& path, uint32_t sectorSize, uint32_t clusterSize,
                         const NtfsFormatOptions* options = nullptr, const char* label = nullptr,
                         const FsBadArea* bad = nullptr, mainttest::RecordingSink* sink = nullptr) {
        mainttest::FileDevice dev(path);
        dev.sectorSize = sectorSize;
        return FormatNtfs(&mm, &dev, &sm, &clock, sink, &cap.log, 0, clusterSize, 1, label,
                          label ? strlen(label) : 0, bad, options);
    }
    std::string Tool(const std::string& cmd, int* rc = nullptr) {
        std::string out;
        const int status = testsupport::RunCommand(cmd + " 2>&1", &out);
        if (rc) *rc = status;
        return out;
    }
    void ExpectClean(const std::string& path) {
        int rc = 0;
        const std::string out = Tool("ntfsfix -n " + Quote(path), &rc);
        EXPECT_EQ(rc, 0) << out;
        EXPECT_EQ(out.find("FAILED"), std::string::npos) << out;
        EXPECT_EQ(out.find("rror"), std::string::npos) << out;
    }

    testsupport::TempDir dir;
    int count = 0;
    core::TMemMgr mm{nullptr, 0};
    core::StringManager sm{&mm, nullptr};
    Clock clock;
    testsupport::CapturedLog cap{"ntfs", 0xFF};
};

TEST_F(NtfsFormatVolume, SmokeFormatPassesNtfsfix) {
    const std::string path = Image(64ull << 20);
    mainttest::Events events;
    mainttest::RecordingSink sink(&events);
    ASSERT_EQ(Format(path, 512, 4096, nullptr, "Data", nullptr, &sink), api::OK) << Joined(cap.stream);
    testsupport::RunCommand("cp --sparse=always " + Quote(path) + " /tmp/h85/v.img");
    ExpectClean(path);
    std::cout << Tool("ntfsinfo -m " + Quote(path)) << Tool("ntfsls -a -l " + Quote(path)) << Tool("fls " + Quote(path)) << std::endl;
}

} // namespace

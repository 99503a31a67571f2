// The ext checker's tests: whole checks through the check front end with
// what they printed and the result record they filled.
#pragma once
#include <string>
#include <vector>
#include <gtest/gtest.h>
#include "capture_log.h"
#include "core/memmgr.h"
#include "core/strings.h"
#include "fslib/extmaint.h"
#include "fslib/maintenance.h"
#include "hfs_fresh_volume.h"
#include "maint_test_util.h"

namespace extcheck {

inline constexpr uint64_t kMiB = 1ull << 20;

inline std::string Joined(const std::vector<std::string>& lines) {
    std::string all;
    for (const std::string& l : lines) all += l;
    return all;
}

// Whole checks through the check front end.
class ExtCheck : public ::testing::Test {
protected:
    api::status_t Check(const std::string& image, bool repair) {
        mainttest::FileDevice dev(image);
        return CheckOn(&dev, repair);
    }
    api::status_t CheckOn(api::IDeviceRWBlock* dev, bool repair) {
        sink.lines.clear();
        VORN::FsCheckOptions o{};
        o.repair = repair;
        result = {};
        return VORN::CheckVolume(64, &mm, &sm, dev, &time, &sink, &clog.log, &o, "vol", &result);
    }
    std::string Printed() const { return Joined(sink.lines); }
    bool Has(const std::string& text) const { return Printed().find(text) != std::string::npos; }
    core::TMemMgr mm{nullptr, 0};
    core::StringManager sm{&mm, nullptr};
    hfstest::FixedTime time;
    mainttest::RecordingSink sink;
    testsupport::CapturedLog clog{"ext", 0xFF};
    testsupport::TempDir dir;
    VORN::FsCheckResult result{};
};


} // namespace extcheck

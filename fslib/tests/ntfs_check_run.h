// Runs the NTFS checker on an image held in memory and keeps what it
// printed, its result, the writes it made, and checks that it gave back
// all its memory.
#pragma once
#include <gtest/gtest.h>
#include <cstring>
#include <memory>
#include <string>
#include "core/memmgr.h"
#include "core/strings.h"
#include "fslib/maintenance.h"
#include "maint_test_util.h"
#include "ntfs_test_util.h"

namespace ntfstest {

using VORN::CheckVolume;
using VORN::FS_TYPE_NTFS;
using VORN::FsCheckOptions;
using VORN::FsCheckResult;

class FixedTime final : public api::ITime {
public:
    uint64_t GetTime() override { return 132223104000000000ull; }
    int32_t GetTimeZoneBias() override { return 0; }
    void Release() override {}
};

struct CheckRun {
    api::status_t status = api::OK;
    FsCheckResult result{};
    mainttest::RecordingSink sink;
    size_t writes = 0;
    bool Has(const std::string& text) const {
        for (const auto& l : sink.lines)
            if (l.find(text) != std::string::npos) return true;
        return false;
    }
    std::string Lines() const {
        std::string all;
        for (const auto& l : sink.lines) all += l + "\n";
        return all;
    }
};

inline std::unique_ptr<CheckRun> RunCheck(ntfstest::ImageDevice* dev, bool repair, uint64_t bits = 0, int breakAfter = -1) {
    auto run = std::make_unique<CheckRun>();
    run->sink.breakAfter = breakAfter;
    core::TMemMgr mm{nullptr, 0};
    {
        core::StringManager sm{&mm, nullptr};
        FixedTime time;
        FsCheckOptions options{};
        std::memcpy(options.reserved, &bits, 8);
        options.repair = repair ? 1 : 0;
        const size_t before = dev->writes.size();
        run->status = CheckVolume(FS_TYPE_NTFS, &mm, &sm, dev, &time, &run->sink, nullptr, &options, "t", &run->result);
        run->writes = dev->writes.size() - before;
    }
    api::MemoryStats st{};
    EXPECT_EQ(mm.GetStats(&st), api::OK);
    EXPECT_EQ(st.currentBytes, 0u);
    return run;
}

} // namespace ntfstest

// Runs the NTFS checker on an image device for tests: the sink's lines,
// the result, the writes it made, and outside tools' output.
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

class FixedTime final : public api::ITime {
public:
    uint64_t GetTime() override { return 132223104000000000ull; }
    int32_t GetTimeZoneBias() override { return 0; }
    void Release() override {}
};

struct CheckRun {
    api::status_t status = api::OK;
    VORN::FsCheckResult result{};
    mainttest::RecordingSink sink;
    size_t writes = 0;
    bool Has(const std::string& text) const {
        for (const auto& l : sink.lines)
            if (l.find(text) != std::string::npos) return true;
        return false;
    }
    size_t Count(const std::string& text) const {
        size_t n = 0;
        for (const auto& l : sink.lines) n += l.find(text) != std::string::npos;
        return n;
    }
    std::string Lines() const {
        std::string all;
        for (const auto& l : sink.lines) all += l + "\n";
        return all;
    }
};

// One check (repair or not) with option bits; memory must all come back.
inline std::unique_ptr<CheckRun> RunCheck(ImageDevice* dev, bool repair, uint64_t bits = 0, int breakAfter = -1) {
    auto run = std::make_unique<CheckRun>();
    run->sink.breakAfter = breakAfter;
    core::TMemMgr mm{nullptr, 0};
    {
        core::StringManager sm{&mm, nullptr};
        FixedTime time;
        VORN::FsCheckOptions options{};
        std::memcpy(options.reserved, &bits, 8);
        options.repair = repair ? 1 : 0;
        const size_t before = dev->writes.size();
        run->status =
            VORN::CheckVolume(VORN::FS_TYPE_NTFS, &mm, &sm, dev, &time, &run->sink, nullptr, &options, "t", &run->result);
        run->writes = dev->writes.size() - before;
    }
    api::MemoryStats st{};
    EXPECT_EQ(mm.GetStats(&st), api::OK);
    EXPECT_EQ(st.currentBytes, 0u);
    return run;
}

// A command's output with stderr; rc (optional) gets its exit status.
inline std::string Tool(const std::string& cmd, int* rc = nullptr) {
    std::string out;
    const int status = testsupport::RunCommand(cmd + " 2>&1", &out);
    if (rc) *rc = status;
    return out;
}

} // namespace ntfstest

// A mounted tufs volume on a RAM device, for the tests of the unix-family
// directories, files and control codes.
#pragma once
#include <gtest/gtest.h>
#include <algorithm>
#include <string>
#include "capture_log.h"
#include "core/strings.h"
#include "core/timemgr.h"
#include "unix_test_fs.h"

namespace unixtest {

class TufsTest : public ::testing::Test {
protected:
    void TearDown() override {
        for (TFs* fs : mounted) fs->Destroy();
        mounted.clear();
        EXPECT_EQ(mm.live, 0);
    }
    // Mounts a device as it is (the fixture's device when null).
    TFs* MountOn(api::IDeviceRWBlock* device = nullptr, uint64_t options = 0, api::status_t expected = api::OK) {
        TFs* fs = TFs::Create(&mm, &sm, &time, &cap.log);
        EXPECT_NE(fs, nullptr);
        api::IDeviceRWBlock* list[1] = {device ? device : &dev};
        EXPECT_EQ(fs->Init(list, 1, options, nullptr), expected);
        mounted.push_back(fs);
        return fs;
    }
    // Formats the fixture's device and mounts it.
    TFs* Mount(uint32_t blockSize = 1024, uint64_t blocks = 256, bool readOnly = false) {
        dev.data.assign(blocks * blockSize, 0);
        Format(dev, blockSize, blocks, 32, readOnly);
        return MountOn();
    }
    bool Logged(const std::string& text) {
        return std::any_of(cap.stream.lines.begin(), cap.stream.lines.end(),
                           [&](const std::string& l) { return l.find(text) != std::string::npos; });
    }
    FailingMemory mm;
    core::StringManager sm{&mm.inner, nullptr};
    core::TimeManager time;
    testsupport::CapturedLog cap{"unix", 0xFF};
    RamDevice dev{0};
    std::vector<TFs*> mounted;
};

} // namespace unixtest

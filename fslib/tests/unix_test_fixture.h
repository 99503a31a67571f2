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
    TFs* Mount(uint32_t blockSize = 1024, uint64_t blocks = 256, bool readOnly = false) {
        dev.data.assign(blocks * blockSize, 0);
        Format(dev, blockSize, blocks, 32, readOnly);
        TFs* fs = TFs::Create(&mm, &sm, &time, &cap.log);
        api::IDeviceRWBlock* list[1] = {&dev};
        EXPECT_EQ(fs->Init(list, 1, 0, nullptr), api::OK);
        mounted.push_back(fs);
        return fs;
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

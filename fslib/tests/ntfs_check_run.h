// Runs of the NTFS checker on image devices for tests and the benchmark:
// through the check front end (RunCheck: lines, result, writes), or on the
// checker object itself (RunChecker), so that what only the object knows,
// such as its cycles under a memory limit, can be read.
#pragma once
#include <gtest/gtest.h>
#include <algorithm>
#include <cstring>
#include <functional>
#include <iterator>
#include <fstream>
#include <memory>
#include <string>
#include <vector>
#include "core/memmgr.h"
#include "wholefile.h"
#include "core/strings.h"
#include "fslib/maintenance.h"
#include "fslib/ntfscheck.h"
#include "maint_test_util.h"
#include "ntfs_test_util.h"
#include "digest_filter.h"
#include "rawdisk.h"

namespace ntfstest {

class FixedTime final : public api::ITime {
public:
    uint64_t GetTime() override { return 132223104000000000ull; }
    int32_t GetTimeZoneBias() override { return 0; }
    void Release() override {}
};

struct CheckOutcome {
    api::status_t status = api::OK;
    VORN::FsCheckResult result{};
    std::vector<std::string> lines;
    size_t writes = 0;
    uint32_t cycles = 0;
    bool leaked = false;
    bool Has(const std::string& text) const {
        return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; });
    }
    std::string Lines() const {
        std::string all;
        for (const auto& l : lines) all += l + "\n";
        return all;
    }
    // The difference lines of both bitmaps, without their order.
    std::vector<std::string> Differences() const {
        std::vector<std::string> out;
        for (const auto& l : lines)
            if (l.find("marked as") != std::string::npos) out.push_back(l);
        std::sort(out.begin(), out.end());
        return out;
    }
};

// Checks dev with or without fix under a memory limit (0: none); after (may
// be empty) runs on the checker once the check is done.
inline CheckOutcome RunChecker(ImageDevice* dev, bool fix, uint64_t limit,
                               const std::function<void(VORN::CCheckNtfs*)>& after = nullptr) {
    CheckOutcome run;
    core::TMemMgr mm{nullptr, 0};
    {
        core::StringManager sm{&mm, nullptr};
        FixedTime time;
        mainttest::RecordingSink sink;
        VORN::FsCheckOptions options{};
        std::memcpy(options.reserved + 8, &limit, 8);
        options.repair = fix ? 1 : 0;
        const size_t before = dev->writes.size();
        auto* checker = VORN::CFileSystem::New<VORN::CCheckNtfs>(&mm, &sm, &time, nullptr);
        if (!checker) {
            run.status = api::ERR_NOMEMORY;
            return run;
        }
        run.status = checker->CheckFs(&sink, dev, &options);
        run.result = checker->GetResult();
        run.cycles = checker->GetBitmapCycles();
        if (after) after(checker);
        checker->Destroy();
        run.writes = dev->writes.size() - before;
        run.lines = sink.lines;
    }
    api::MemoryStats st{};
    run.leaked = mm.GetStats(&st) != api::OK || st.currentBytes != 0;
    return run;
}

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
    const int status = testsupport::RunHashing(cmd + " 2>&1", &out);
    if (rc) *rc = status;
    return out;
}

// A check fixture's image: a file in a scratch folder loaded as an in-memory
// device, with raw access to its records for planting damage.
class CheckImage : public ::testing::Test {
public:
    void Load() {
        dev = std::make_unique<ImageDevice>(testsupport::ReadWhole<Bytes>(path));
    }
    void Save() {
        EXPECT_TRUE(testsupport::WriteWhole(path, dev->Memory())) << path;
    }
    uint8_t* Image() { return dev->Memory().data(); }
    uint64_t ClusterSize() { return uint64_t{VORN::NtfsGet16(Image() + 11)} * Image()[13]; }
    uint64_t RecordOffset(uint32_t n) { return VORN::NtfsGet64(Image() + 0x30) * ClusterSize() + uint64_t{n} * 1024; }
    // Record n with its fixups undone.
    Bytes Record(uint32_t n) {
        Bytes r(Image() + RecordOffset(n), Image() + RecordOffset(n) + 1024);
        EXPECT_TRUE(UndoFixup(r.data(), 1024));
        return r;
    }

    testsupport::TempDir dir;
    std::string path;
    std::unique_ptr<ImageDevice> dev;
};

} // namespace ntfstest

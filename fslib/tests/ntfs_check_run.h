// A run of the NTFS checker object itself (not through the check front end),
// so that what only the object knows, such as its cycles under a memory
// limit, can be read: shared by the checker tests and its benchmark.
#pragma once
#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>
#include "core/memmgr.h"
#include "core/strings.h"
#include "fslib/ntfscheck.h"
#include "maint_test_util.h"
#include "ntfs_test_util.h"

namespace ntfstest {

class CheckClock final : public api::ITime {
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
        CheckClock time;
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

} // namespace ntfstest

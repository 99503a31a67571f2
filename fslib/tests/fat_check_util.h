// Our FAT checker run the way its callers run it, through the check front
// end over a device that refuses and counts writes: a run never changes a
// byte of the image and shows the front end's summary from its record; and
// beside fsck.fat -n, both checkers agree that an image is clean and on its
// clusters.
#pragma once
#include <fcntl.h>
#include <unistd.h>
#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>
#include <gtest/gtest.h>
#include "capture_log.h"
#include "core/memmgr.h"
#include "core/strings.h"
#include "core/timemgr.h"
#include "digest_filter.h"
#include "fat_test_util.h"
#include "fslib/maintenance.h"
#include "maint_test_util.h"

namespace fattest {

// SHA-256 of an image's bytes that skips its zero blocks, so that sparse
// images of gigabytes cost only what they hold: the size, then every 4 KiB
// block that is not all zeros with its offset. Equal bytes give equal
// digests whether a block is a hole or written zeros.
inline std::string ImageDigest(const std::string& path) {
    testsupport::DigestFilter digest(EVP_sha256());
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    const off_t size = ::lseek(fd, 0, SEEK_END);
    digest.Write(reinterpret_cast<const char*>(&size), sizeof size);
    constexpr size_t kBlock = 4096;
    static const std::vector<char> zeros(kBlock);
    std::vector<char> buffer(256 * kBlock);
    for (off_t at = 0; at < size;) {
        const off_t data = ::lseek(fd, at, SEEK_DATA);
        if (data < 0) break;
        const off_t hole = std::min(::lseek(fd, data, SEEK_HOLE), size);
        for (off_t from = data / off_t(kBlock) * off_t(kBlock); from < hole;) {
            const ssize_t n = ::pread(fd, buffer.data(), size_t(std::min<off_t>(off_t(buffer.size()), hole - from)),
                                      from);
            if (n <= 0) {
                ::close(fd);
                return {};
            }
            for (ssize_t b = 0; b < n; b += ssize_t(kBlock)) {
                const size_t length = std::min<size_t>(kBlock, size_t(n - b));
                if (std::equal(buffer.data() + b, buffer.data() + b + length, zeros.data())) continue;
                const off_t offset = from + b;
                digest.Write(reinterpret_cast<const char*>(&offset), sizeof offset);
                digest.Write(buffer.data() + b, length);
            }
            from += n;
        }
        at = hole;
    }
    ::close(fd);
    return digest.Finish();
}

struct CheckRun {
    api::status_t status = api::OK;
    VORN::FsCheckResult result{};
    mainttest::RecordingSink sink;
    std::vector<std::string> log;
    size_t writes = 0;

    bool Printed(const std::string& text) const {
        for (const auto& l : sink.lines)
            if (l.find(text) != std::string::npos) return true;
        return false;
    }
    bool Logged(const std::string& text) const {
        for (const auto& l : log)
            if (l.find(text) != std::string::npos) return true;
        return false;
    }
    std::string Lines() const {
        std::string all;
        for (const auto& l : sink.lines) all += l + "\n";
        return all;
    }
};

// One check of an image through the front end with the types of mask (a
// stop asked from the breakAfter-th question on). Whatever it finds, the
// check writes nothing, leaves the image's bytes as they were and gives all
// memory back; when it answers OK the front end printed its summary from
// the record.
inline std::unique_ptr<CheckRun> CheckImage(const std::string& image, const VORN::FsCheckOptions& options = {},
                                            int breakAfter = -1, uint64_t mask = kFatTypes,
                                            uint32_t sectorSize = 512) {
    auto run = std::make_unique<CheckRun>();
    run->sink.breakAfter = breakAfter;
    const std::string before = ImageDigest(image);
    core::TMemMgr mm{nullptr, 0};
    {
        core::StringManager sm{&mm, nullptr};
        core::TimeManager time;
        testsupport::CapturedLog cap{"chk", 0xFF};
        FatDevice dev(image, false, sectorSize);
        run->status =
            VORN::CheckVolume(mask, &mm, &sm, &dev, &time, &run->sink, &cap.log, &options, "t", &run->result);
        run->writes = dev.writes.size();
        std::lock_guard<std::mutex> g(cap.stream.lock);
        run->log = cap.stream.lines;
    }
    api::MemoryStats st{};
    EXPECT_EQ(mm.GetStats(&st), api::OK);
    EXPECT_EQ(st.currentBytes, 0u) << "the checker keeps nothing";
    EXPECT_EQ(run->writes, 0u) << "the checker wrote";
    EXPECT_FALSE(before.empty());
    EXPECT_EQ(ImageDigest(image), before) << "the image changed under the check";
    if (run->status == api::OK) {
        const VORN::FsCheckResult& r = run->result;
        for (const std::string& line : {std::to_string(r.totalClusters) + " total allocation units on volume",
                                        std::to_string(r.freeClusters) + " allocation units available on volume",
                                        " in " + std::to_string(r.files) + " files.",
                                        " in " + std::to_string(r.directories) + " directories."})
            EXPECT_TRUE(run->Printed(line)) << line << "\n" << run->Lines();
    }
    return run;
}

// fsck.fat -n and our check both find the image clean, and our record
// holds the clusters fsck.fat counts (used and total given back when asked).
// One fsck.fat process; our run is given back.
inline std::unique_ptr<CheckRun> ExpectCheckersClean(const std::string& image, uint32_t sectorSize = 512, uint64_t* used = nullptr,
                                uint64_t* total = nullptr) {
    std::string report;
    EXPECT_EQ(Fsck(image, &report), 0) << report;
    uint64_t u = 0, t = 0;
    EXPECT_TRUE(FsckClusterCounts(report, &u, &t)) << report;
    auto run = CheckImage(image, {}, -1, kFatTypes, sectorSize);
    EXPECT_EQ(run->status, api::OK) << run->Lines();
    EXPECT_EQ(run->result.status, VORN::FS_CHECK_CLEAN) << run->Lines();
    EXPECT_EQ(run->result.totalClusters, t + 2) << report;
    EXPECT_EQ(run->result.freeClusters, t - u) << report;
    if (used) *used = u;
    if (total) *total = t;
    return run;
}

} // namespace fattest

// The migrate copy: an HFS+ volume of our formatter and writer copied to a
// larger target, whose first part gets the new volume that then grows over
// the whole target; both read with sleuthkit (fls, icat) and compared file
// by file, the result checked by our HFS+ checker. An APFS source, which
// the library cannot format, fails before the target is written.
#include <gtest/gtest.h>
#include <string>
#include <utility>
#include <vector>
#include "apfswriter/tests/apfs_checkers.h"
#include "apfswriter/tests/apfsentries.h"
#include "asksink.h"
#include "core/timemgr.h"
#include "hfsimage.h"
#include "ite/commands.h"
#include "job.h"
#include "rawdisk.h"

namespace {

struct Job : testsupport::JobBase {
    Job() : JobBase("ite") {
        (void)reg->SetInterface(api::IID_MESSAGE, static_cast<api::IMessage*>(&sink));
        (void)reg->SetInterface(api::IID_TIME, static_cast<api::ITime*>(&clock));
    }
    itetest::AskSink sink;
    core::TimeManager clock;
};

std::string Quote(const std::string& s) { return testsupport::Quote(s); }

TEST(CopyMigrateOs, ArgumentsAreCheckedFirst) {
    Job job;
    testsupport::TempDir dir;
    ASSERT_TRUE(testsupport::MakeImage(dir / "d.img", 1 << 20));
    testsupport::FileDisk disk(dir / "d.img", 512, true);
    struct Case {
        api::IInterface* reg;
        api::IDeviceRWBlock* source;
        api::IDeviceRWBlock* target;
        uint64_t sectors;
    };
    // The last: one sector more than the target holds.
    for (const Case& c : {Case{nullptr, &disk, &disk, 8}, Case{job.reg, nullptr, &disk, 8},
                          Case{job.reg, &disk, nullptr, 8}, Case{job.reg, &disk, &disk, 2049}})
        EXPECT_EQ(ITE_CopyMigrateOs(c.reg, c.source, c.target, nullptr, 0, 1, nullptr, c.sectors, nullptr),
                  api::ERR_INVALIDARG);
    EXPECT_FALSE(job.HasLine("ITE_CopyMigrateOs"));
    api::UInterface* bare = api::CreateUInterface(&job.mm);
    EXPECT_EQ(ITE_CopyMigrateOs(bare, &disk, &disk, nullptr, 0, 1, nullptr, 2048, nullptr), api::ERR_INVALIDARG);
    bare->Destroy();
}

TEST(CopyMigrateOs, HfsVolumeMovesToALargerTargetFileForFile) {
    if (!testsupport::HaveTool("fls") || !testsupport::HaveTool("icat") || !testsupport::HaveTool("fsstat"))
        GTEST_SKIP() << "sleuthkit is missing";
    testsupport::TempDir dir;
    const std::string source = dir / "src.img", target = dir / "dst.img";
    constexpr uint64_t kSource = 48ull << 20, kTarget = 96ull << 20, kFirst = 36ull << 20;
    ASSERT_TRUE(testsupport::MakeImage(source, kSource));
    ASSERT_TRUE(testsupport::MakeImage(target, kTarget));
    Job job;
    std::vector<std::pair<std::string, std::string>> files = {{"readme.txt", "first things first\n"},
                                                              {"docs/empty", ""}};
    // The first pass creates what the include list names; the bulk comes
    // with the second, into the grown part.
    for (int i = 0; i < 6; ++i) files.push_back({"bulk/b" + std::to_string(i), testsupport::Pattern(2500000 + i * 4099, 30 + i)});
    for (int i = 0; i < 20; ++i) files.push_back({"docs/f" + std::to_string(i), testsupport::Pattern(700 + i * 811, 50 + i)});
    itetest::MakeHfs(job, &job.clock, source, kSource, "Old", files);
    {
        testsupport::FileDisk src(source, 512, false);
        testsupport::FileDisk dst(target, 512, true);
        static const char kInclude[] = "/docs\0/readme.txt\0";
        ASSERT_EQ(ITE_CopyMigrateOs(job.reg, &src, &dst, nullptr, 0, api::ENC_UTF8, nullptr, kFirst / 512, kInclude),
                  api::OK)
            << job.Log();
    }
    EXPECT_TRUE(job.HasLine("ITE_CopyMigrateOs f=0x0"));
    EXPECT_TRUE(job.HasLine("Copy other files"));
    EXPECT_TRUE(job.HasLine("UFileTree::CreateRestOfTree"));
    const std::string hfs = "-f hfsp " + Quote(target);
    const auto want = apfstest::ReadTree("-f hfsp " + Quote(source), "-f hfsp " + Quote(source), false);
    const auto got = apfstest::ReadTree(hfs, hfs, false);
    ASSERT_GT(want.size(), 25u);
    for (const auto& [path, facts] : want) {
        if (path == "/") continue;  // the root's times are those of the new volume's last changes
        auto it = got.find(path);
        if (it == got.end()) {
            ADD_FAILURE() << "missing " << path;
            continue;
        }
        // Content and type; times only of files (the second pass adds to directories).
        EXPECT_EQ(it->second.substr(0, it->second.find('\n')), facts.substr(0, facts.find('\n'))) << path;
        if (facts[0] == 'r') {
            EXPECT_EQ(it->second, facts) << path;
        }
    }
    for (const auto& [path, facts] : got) {
        if (!want.count(path)) ADD_FAILURE() << "not in the source: " << path;
    }
    const std::string info = apfstest::Shell("fsstat " + hfs);
    EXPECT_NE(info.find("Volume Name: MIGRATE"), std::string::npos) << info;
    // The two HFS+ format options: journaled and case-sensitive.
    EXPECT_NE(info.find("Journal Info Block: "), std::string::npos) << info;
    EXPECT_NE(info.find("Case Sensitive: yes"), std::string::npos) << info;
    // Grown over the whole target; the placeholder is gone.
    EXPECT_NE(info.find("Block Range: 0 - " + std::to_string(kTarget / 4096 - 1)), std::string::npos) << info;
    EXPECT_EQ(apfstest::Shell("fls -r " + hfs).find("$$tmp"), std::string::npos);
    std::string shown;
    EXPECT_TRUE(itetest::HfsClean(target, kTarget, &shown)) << shown;
}

TEST(CopyMigrateOs, ApfsSourceCannotBeFormattedAndTheTargetStaysUnwritten) {
    testsupport::TempDir dir;
    apfswriter::Description d;
    d.containerBytes = 16ull << 20;
    apfswriter::Volume v;
    v.name = "Src";
    v.entries.push_back(itetest::File("a.txt", "a\n"));
    d.volumes.push_back(v);
    apfstest::Image img;
    std::string error;
    ASSERT_TRUE(apfstest::Make(d, dir / "src.img", &img, &error)) << error;
    const std::string target = dir / "dst.img";
    ASSERT_TRUE(testsupport::MakeImage(target, 32ull << 20));
    Job job;
    {
        testsupport::FileDisk src(img.path, 512, false);
        testsupport::FileDisk dst(target, 512, true);
        // The library has no APFS formatter: the format front end refuses.
        EXPECT_EQ(ITE_CopyMigrateOs(job.reg, &src, &dst, nullptr, 0, api::ENC_UTF8, nullptr, (16ull << 20) / 512, nullptr),
                  api::ERR_INVALIDARG);
    }
    EXPECT_TRUE(job.HasLine("maintenance.cpp"));
    EXPECT_EQ(apfstest::ShaOf("cat " + Quote(target)), apfstest::ShaOf("head -c " + std::to_string(32ull << 20) + " /dev/zero"));
}

} // namespace

// Cross-check against sleuthkit on Debian's ext4 sample (a disk image whose
// volume starts at sector 2048): the used clusters of the tree's bitmap, as
// the library loads it from the volume, equal the block count less the free
// blocks that fsstat reports.
#include <gtest/gtest.h>
#include <string>
#include "core/timemgr.h"
#include "fslib/emptymessage.h"
#include "fslib/volume.h"
#include "ite/filetree.h"
#include "ite/views.h"
#include "job.h"
#include "rawdisk.h"

namespace {

constexpr const char* kSample = "/usr/share/forensics-samples/fs.ext4.xz";

uint64_t Field(const std::string& text, const std::string& key) {
    const size_t at = text.find(key);
    return at == std::string::npos ? ~0ull : std::stoull(text.substr(at + key.size()));
}

TEST(FileTreeExt4, UsedClustersMatchFsstat) {
    if (testsupport::HostSize(kSample) == ~0ull) GTEST_SKIP() << "forensics-samples-ext4 is not installed";
    if (!testsupport::HaveTool("xz") || !testsupport::HaveTool("fsstat")) GTEST_SKIP() << "xz or sleuthkit missing";
    testsupport::TempDir dir;
    const std::string img = dir / "disk.img";
    ASSERT_EQ(testsupport::RunCommand("xz -dc " + std::string(kSample) + " > " + testsupport::Quote(img)), 0);
    std::string stat;
    ASSERT_EQ(testsupport::RunCommand("fsstat -o 2048 " + testsupport::Quote(img), &stat), 0);
    const uint64_t lastBlock = Field(stat, "Block Range: 0 - ");
    const uint64_t freeBlocks = Field(stat, "Free Blocks: ");
    ASSERT_NE(lastBlock, ~0ull);
    ASSERT_NE(freeBlocks, ~0ull);

    testsupport::JobBase job("ite");
    core::TimeManager clock;
    VORN::CEmptyMessage sink;
    (void)job.reg->SetInterface(api::IID_TIME, static_cast<api::ITime*>(&clock));
    (void)job.reg->SetInterface(api::IID_MESSAGE, static_cast<api::IMessage*>(&sink));
    testsupport::FileDisk disk(img, 512, false);
    ASSERT_TRUE(disk.Ok());
    ite::CShiftRWBlock volume(&disk, 2048);
    ite::UFileTree* t = ite::CreateUFileTree(&job.mm, job.reg);
    ASSERT_EQ(t->Init(&volume, nullptr, true), api::OK);
    ASSERT_EQ(t->OpenVorn(nullptr, true), api::OK);
    ASSERT_EQ(t->ReloadBitmap(nullptr, false), api::OK);
    uint64_t w[12];
    ASSERT_EQ(t->GetStat(w), api::OK);
    EXPECT_EQ(t->GetClusterCount(), lastBlock + 1);
    EXPECT_EQ(w[3], lastBlock + 1 - freeBlocks);
    t->Release();
}

} // namespace

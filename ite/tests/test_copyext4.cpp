// Copy and moves of Debian's ext4 sample volume (a disk image whose volume
// starts at sector 2048), checked with sleuthkit: after the copy, a move
// towards the end and a move towards the start, fls -r and fsstat of the
// volume where it now lies read as they read the source.
#include <gtest/gtest.h>
#include <string>
#include "ite/commands.h"
#include "ite/copymove.h"
#include "ite/views.h"
#include "copymovetest.h"
#include "job.h"
#include "rawdisk.h"
#include "sinkjob.h"

namespace {

constexpr const char* kSample = "/usr/share/forensics-samples/fs.ext4.xz";
constexpr uint64_t kVolume = 2048;

std::string Quote(const std::string& s) { return testsupport::Quote(s); }

// What sleuthkit reads of the ext4 volume at sector offset.
std::string Listing(const std::string& image, uint64_t offset) {
    std::string fls, stat;
    const std::string at = " -f ext4 -o " + std::to_string(offset) + " " + Quote(image);
    if (testsupport::RunCommand("fls -r" + at, &fls) != 0) return "fls failed";
    if (testsupport::RunCommand("fsstat" + at, &stat) != 0) return "fsstat failed";
    return fls + stat;
}

class CopyExt4 : public ::testing::Test {
protected:
    void SetUp() override {
        if (testsupport::HostSize(kSample) == ~0ull) GTEST_SKIP() << "forensics-samples-ext4 is not installed";
        if (!testsupport::HaveTool("xz") || !testsupport::HaveTool("fls")) GTEST_SKIP() << "xz or sleuthkit missing";
        image = dir / "disk.img";
        ASSERT_EQ(testsupport::RunCommand("xz -dc " + std::string(kSample) + " > " + Quote(image)), 0);
        want = Listing(image, kVolume);
        ASSERT_NE(want.find("File System Type: Ext4"), std::string::npos) << want;
        sectors = testsupport::HostSize(image) / 512 - kVolume;
    }
    testsupport::TempDir dir;
    std::string image, want;
    uint64_t sectors = 0;
};

TEST_F(CopyExt4, CopyReadsAsTheSource) {
    const std::string dest = dir / "copy.img";
    ASSERT_TRUE(testsupport::MakeImage(dest, sectors * 512));
    itetest::SinkJob job;
    {
        testsupport::FileDisk disk(image, 512, false), dst(dest, 512, true);
        ite::CShiftRWBlock shifted(&disk, kVolume);
        ite::CSizedRWBlock volume(&shifted, sectors);
        ASSERT_EQ(ite::ITE_CopyFs(job.reg, &volume, &dst, nullptr, 0, 0, nullptr, nullptr), api::OK) << job.Log();
    }
    EXPECT_EQ(Listing(dest, 0), want);
}

TEST_F(CopyExt4, MovesBothWaysReadAsTheSource) {
    // Room after the volume for the move towards the end.
    const int64_t up = 4096, down = -1024;
    ASSERT_EQ(testsupport::RunCommand("truncate -s +" + std::to_string(up * 512) + " " + Quote(image)), 0);
    for (int64_t shift : {up, down}) {
        SCOPED_TRACE(shift);
        itetest::SinkJob job;
        ASSERT_EQ(itetest::MoveInImage(job, image, kVolume, shift), api::OK) << job.Log();
        const uint64_t now = kVolume + shift;
        EXPECT_EQ(Listing(image, now), want);
        // Back where it was for the next move.
        ASSERT_EQ(itetest::MoveInImage(job, image, now, -shift), api::OK) << job.Log();
        EXPECT_EQ(Listing(image, kVolume), want);
    }
}

// The legacy ext library, which shrinks ext volumes, does not write 64-bit
// volumes nor metadata checksums: the copy onto a smaller device and the
// split both answer 0xA0001029 and the sample is left byte for byte.
TEST_F(CopyExt4, ShrinkingCopyAndSplitAreRefusedUntouched) {
    std::string before, after;
    ASSERT_EQ(testsupport::RunCommand("sha256sum < " + Quote(image), &before), 0);
    const std::string dest = dir / "copy.img", tmp = dir / "backstore.tmp";
    ASSERT_TRUE(testsupport::MakeImage(dest, sectors * 512 - (1 << 20)));
    ASSERT_TRUE(testsupport::MakeImage(tmp, 64ull << 20));
    static const char paths[] = "/lost+found\0";
    for (const bool split : {false, true}) {
        SCOPED_TRACE(split ? "split" : "copy");
        itetest::SinkJob job;
        testsupport::FileDisk disk(image, 512, split), dst(dest, 512, true), spill(tmp, 512, true);
        ite::CShiftRWBlock shifted(&disk, kVolume);
        ite::CSizedRWBlock volume(&shifted, sectors);
        const api::status_t st =
            split ? ITE_SplitFs(job.reg, &volume, sectors / 2, sectors / 2, sectors / 2, 0, &spill, 1, paths, nullptr)
                  : ite::ITE_CopyFs(job.reg, &volume, &dst, nullptr, 0, 0, nullptr, nullptr);
        EXPECT_EQ(st, api::ERR_MALFORMED) << job.Log();
        EXPECT_TRUE(job.HasLine("does not take the features")) << job.Log();
    }
    ASSERT_EQ(testsupport::RunCommand("sha256sum < " + Quote(image), &after), 0);
    EXPECT_EQ(after, before);
}

} // namespace

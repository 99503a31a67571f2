// Volume copy of HFS+ volumes on image files: a check first whose repairs
// reach the copy but never the source, and a copy onto a larger device that
// grows the copied volume. Read back with sleuthkit and our checker.
#include <gtest/gtest.h>
#include <fstream>
#include <map>
#include <string>
#include "apfswriter/tests/apfs_checkers.h"
#include "core/timemgr.h"
#include "hfsimage.h"
#include "ite/copymove.h"
#include "job.h"
#include "sinkjob.h"
#include "rawdisk.h"
#include "tskread.h"

namespace {

// Each test starts from a fresh 40 MiB HFS+ image holding three files and runs the copy engine
// from it onto a second image of another or equal size. The FileDisk objects live in an inner
// block, so both images are closed before the checker, the hash or sleuthkit opens them by path.
// Results are judged by comparing the file maps of source and copy, and refusals by their error
// code. The job made by the fixture carries the registry and the log that the copy calls write to.
constexpr uint64_t MiB = 1ull << 20;

using Job = itetest::SinkJob;

std::string Quote(const std::string& s) { return testsupport::Quote(s); }
std::string Sha(const std::string& path) { return apfstest::ShaOf("cat " + Quote(path)); }

class CopyHfs : public ::testing::Test {
protected:
    void SetUp() override {
        if (!apfstest::HaveCheckers()) GTEST_SKIP() << "sleuthkit is missing";
        source = dir / "src.img";
        // 40 MiB leaves room both ways: the copy can grow to 64 MiB or shrink to 36 MiB, which is
        // still above the 32 MiB floor.
        ASSERT_TRUE(testsupport::MakeImage(source, 40 * MiB));
        itetest::MakeHfs(job, &job.clock, source, 40 * MiB, "Copied",
                         {{"a.txt", "first file\n"}, {"d/b.bin", std::string(300000, 'b')}, {"d/c.txt", "third\n"}});
    }
    // Maps each path to its type and content hash, so two equal maps mean the same names with the
    // same bytes. Folders are left out, so the fixture's image gives 3 entries, not 4.
    std::map<std::string, std::string> Files(const std::string& image) {
        const std::string args = "-f hfsp " + Quote(image);
        return itetest::Read(args, args, false);
    }
    testsupport::TempDir dir;
    Job job;
    std::string source;
};

TEST_F(CopyHfs, CheckFirstRepairsTheCopyNotTheSource) {
    {
        // A wrong free-block count in the volume header (big-endian at 48).
        std::fstream f(source, std::ios::in | std::ios::out | std::ios::binary);
        // The volume header starts 1024 bytes into the volume, so the four bytes land at 1072 and
        // the count reads as 7.
        f.seekp(1024 + 48);
        const char wrong[4] = {0, 0, 0, 7};
        f.write(wrong, 4);
    }
    std::string shown;
    // Proves that the checker sees the damage; without this, a clean copy later would say nothing
    // about a repair.
    ASSERT_FALSE(itetest::HfsClean(source, 40 * MiB, &shown));
    // Hashed after the damage, so the comparison below catches any write to the source, a repair
    // of the count included.
    const std::string before = Sha(source);
    const std::string dest = dir / "dst.img";
    ASSERT_TRUE(testsupport::MakeImage(dest, 40 * MiB));
    {
        testsupport::FileDisk src(source, 512, true), dst(dest, 512, true);
        ASSERT_EQ(ite::ITE_CopyFs(job.reg, &src, &dst, nullptr, ite::COPY_CHECK, 0, nullptr, nullptr), api::OK)
            << job.Log();
    }
    // The text stops before the status value, so the test requires a check that returned 0 but
    // does not fix what it found.
    EXPECT_TRUE(job.HasLine("CheckVolume rc=0x0 status=")) << job.Log();
    EXPECT_EQ(Sha(source), before);
    EXPECT_TRUE(itetest::HfsClean(dest, 40 * MiB, &shown)) << shown;
    EXPECT_EQ(Files(dest), Files(source));
}

TEST_F(CopyHfs, ExtendGrowsTheCopyToTheLargerDevice) {
    const std::string dest = dir / "big.img";
    ASSERT_TRUE(testsupport::MakeImage(dest, 64 * MiB));
    {
        testsupport::FileDisk src(source, 512, false), dst(dest, 512, true);
        ASSERT_EQ(ite::ITE_CopyFs(job.reg, &src, &dst, nullptr, ite::COPY_EXTEND, 0, nullptr, nullptr), api::OK)
            << job.Log();
    }
    std::string shown;
    EXPECT_TRUE(itetest::HfsClean(dest, 64 * MiB, &shown)) << shown;
    const std::string fsstat = apfstest::Shell("fsstat -f hfsp " + Quote(dest));
    // 64 MiB in 4096-byte blocks is 16384 blocks, numbered 0 to 16383; an ungrown 40 MiB volume
    // would end at 10239.
    EXPECT_NE(fsstat.find("Block Range: 0 - 16383"), std::string::npos) << fsstat;
    const auto got = Files(dest);
    // Guards the comparison below, which two empty maps would also pass.
    EXPECT_EQ(got.size(), 3u);
    EXPECT_EQ(got, Files(source));
}

TEST_F(CopyHfs, MetadataFormCopiesTheTreeWithoutFileData) {
    const std::string dest = dir / "meta.img", small = dir / "small.img";
    ASSERT_TRUE(testsupport::MakeImage(dest, 40 * MiB));
    ASSERT_TRUE(testsupport::MakeImage(small, 32 * MiB));
    {
        testsupport::FileDisk src(source, 512, false), dst(dest, 512, true), other(small, 512, true);
        const char text[] = "x";
        // Three refusals come first: a smaller device, a text argument with this mode, and 0x10
        // combined with 0x20. The accepted call then uses the same source and destination.
        EXPECT_EQ(ite::ITE_CopyFs(job.reg, &src, &other, nullptr, 0x10, 0, nullptr, nullptr), api::ERR_INVALIDARG);
        EXPECT_EQ(ite::ITE_CopyFs(job.reg, &src, &dst, nullptr, 0x10, 1, text, nullptr), api::ERR_INVALIDARG);
        EXPECT_EQ(ite::ITE_CopyFs(job.reg, &src, &dst, nullptr, 0x30, 0, nullptr, nullptr), api::ERR_INVALIDARG);
        ASSERT_EQ(ite::ITE_CopyFs(job.reg, &src, &dst, nullptr, 0x10, 0, nullptr, nullptr), api::OK) << job.Log();
    }
    EXPECT_TRUE(job.HasLine("ITE_CopyFs Metadata"));
    std::string shown;
    const auto want = Files(source), got = Files(dest);
    // Equal counts plus each source path found in the copy mean that the copy has no extra files
    // either.
    ASSERT_EQ(got.size(), want.size());
    for (const auto& [path, facts] : want) {
        ASSERT_EQ(got.count(path), 1u) << path;
        // The names and sizes came over, the contents did not.
        EXPECT_NE(got.at(path), facts) << path;
    }
    EXPECT_NE(apfstest::Shell("fsstat -f hfsp " + Quote(dest)).find("Volume Name: Copied"), std::string::npos);
}

TEST_F(CopyHfs, SmallerDestinationShrinksTheCopyOrIsRefusedBeforeAnyWrite) {
    // The copy shrinks down to the HFS+ floor of 32 MiB: a 36 MiB device takes
    // the volume, a 1 MiB one is refused untouched.
    const std::string fits = dir / "fits.img";
    ASSERT_TRUE(testsupport::MakeImage(fits, 36 * MiB));
    {
        testsupport::FileDisk src(source, 512, false), dst(fits, 512, true);
        ite::CCopyMoveContext ctx(&job.mm, job.reg, nullptr);
        ASSERT_EQ(ctx.CopyVolume(&src, &dst, nullptr, 0, 0, nullptr, nullptr), api::OK) << job.Log();
    }
    std::string shown;
    EXPECT_TRUE(itetest::HfsClean(fits, 36 * MiB, &shown)) << shown;
    EXPECT_EQ(Files(fits), Files(source));
    const std::string small = dir / "small.img";
    ASSERT_TRUE(testsupport::MakeImage(small, 1 * MiB));
    // Taken before the refused call, so an equal hash afterwards shows that the error came before
    // anything was written.
    const std::string before = Sha(small);
    {
        testsupport::FileDisk src(source, 512, false), dst(small, 512, true);
        ite::CCopyMoveContext ctx(&job.mm, job.reg, nullptr);
        EXPECT_EQ(ctx.CopyVolume(&src, &dst, nullptr, 0, 0, nullptr, nullptr), api::ERR_NOSPACE);
    }
    EXPECT_EQ(Sha(small), before);
}

} // namespace

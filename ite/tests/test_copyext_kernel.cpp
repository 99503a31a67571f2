// Volume copies, moves and merges of ext2 and ext4 volumes that the kernel
// filled through a loop mount, checked by outside readers: the result mounts
// in the kernel with no ext error in its log, a diff -r of the mounted trees
// is empty, and sleuthkit's fls -r and fsstat read it as they read the
// source (where the geometry stayed).
#include <gtest/gtest.h>
#include <string>
#include "extkernel.h"
#include "ite/commands.h"
#include "ite/copymove.h"
#include "ite/views.h"
#include "copymovetest.h"
#include "job.h"
#include "rawdisk.h"
#include "sinkjob.h"

namespace {

using testsupport::Quote;
using testsupport::RunCommand;

constexpr uint64_t kBlocks = 4096, kSectors = kBlocks * 8;

// Many small files, a multi-megabyte one, holes, links and a UTF-8 name, so
// that used blocks lie in several groups with free ones between them.
const char* const kFill =
    "mkdir -p d/sub e; : > empty; printf x > one; head -c 6000000 /dev/urandom > d/big;"
    "truncate -s 3M sparse; printf hello | dd of=sparse bs=1 seek=1500000 conv=notrunc status=none;"
    "for i in $(seq 1 60); do head -c $((i * 1531)) /dev/urandom > d/sub/f$i; done;"
    "rm d/sub/f1*; head -c 2000000 /dev/urandom > e/late;"
    "ln d/big hard; ln -s d/big link; printf 'caf\\xc3\\xa9' > \"$(printf 'caf\\xc3\\xa9')\"";

// What sleuthkit reads of the ext volume at sector offset of image.
std::string Listing(const std::string& image, uint64_t offset) {
    std::string fls, stat;
    const std::string at = " -f ext -o " + std::to_string(offset) + " " + Quote(image);
    if (RunCommand("fls -r" + at, &fls) != 0) return "fls failed";
    if (RunCommand("fsstat" + at, &stat) != 0) return "fsstat failed";
    return fls + stat;
}

class ExtVolumeCopy : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        if (!testsupport::HaveTool("fls") || !testsupport::HaveTool("diff")) GTEST_SKIP() << "sleuthkit or diff missing";
        source = dir / "source.img";
        bool skip = false;
        if (std::string why = testsupport::MakeKernelFilledExt(source, kBlocks, 4096, 512, GetParam(), kFill, &skip);
            !why.empty()) {
            if (skip) GTEST_SKIP() << why;
            FAIL() << why;
        }
        want = Listing(source, 0);
        ASSERT_NE(want.find("File System Type: Ext"), std::string::npos) << want;
    }

    // The volume at sector offset of image, cut out into its own file.
    std::string Cut(const std::string& image, uint64_t offset) {
        const std::string out = dir / "cut.img";
        EXPECT_EQ(RunCommand("dd if=" + Quote(image) + " of=" + Quote(out) + " bs=512 skip=" + std::to_string(offset) +
                             " count=" + std::to_string(kSectors) + " conv=sparse status=none"),
                  0);
        return out;
    }

    // The kernel mounts copy cleanly and shows the tree of original in its
    // folder (diff options may leave some out).
    void ExpectSameTree(const std::string& copy, const std::string& original = {}, const std::string& folder = {},
                        const std::string& options = {}) {
        const uint64_t from = testsupport::KernelLogLines();
        testsupport::KernelMount a(original.empty() ? source : original, dir / "a", "ro"), b(copy, dir / "b", "ro");
        ASSERT_TRUE(a.Ok() && b.Ok());
        std::string diff;
        EXPECT_EQ(RunCommand("diff -r --no-dereference " + options + " " + Quote(dir / "a") + " " +
                                 Quote(dir / "b" + (folder.empty() ? "" : "/" + folder)),
                             &diff),
                  0)
            << diff;
        EXPECT_EQ(testsupport::KernelErrors(b.Name(), from), std::vector<std::string>{});
    }

    // A second kernel-filled volume, with names of its own.
    std::string Other(const std::string& name) {
        const std::string path = dir / name;
        bool skip = false;
        const std::string why = testsupport::MakeKernelFilledExt(
            path, kBlocks, 4096, 512, GetParam(),
            "mkdir own; head -c 3000000 /dev/urandom > own/data; echo kept > kept.txt", &skip);
        EXPECT_EQ(why, "");
        return path;
    }

    testsupport::TempDir dir;
    std::string source, want;
};

TEST_P(ExtVolumeCopy, CopyReadsAsTheSource) {
    const std::string dest = dir / "copy.img";
    ASSERT_TRUE(testsupport::MakeImage(dest, kSectors * 512));
    itetest::SinkJob job;
    {
        testsupport::FileDisk src(source, 512, false), dst(dest, 512, true);
        ASSERT_EQ(ite::ITE_CopyFs(job.reg, &src, &dst, nullptr, 0, 0, nullptr, nullptr), api::OK) << job.Log();
    }
    // The volume was recognised, so only its used blocks were copied.
    EXPECT_TRUE(job.HasLine("UFileTree::ScanFS")) << job.Log();
    EXPECT_EQ(Listing(dest, 0), want);
    ExpectSameTree(dest);
}

TEST_P(ExtVolumeCopy, CopyToALargerDeviceGrowsTheVolume) {
    const std::string dest = dir / "copy.img";
    ASSERT_TRUE(testsupport::MakeImage(dest, 2 * kSectors * 512));
    itetest::SinkJob job;
    {
        testsupport::FileDisk src(source, 512, false), dst(dest, 512, true);
        ASSERT_EQ(ite::ITE_CopyFs(job.reg, &src, &dst, nullptr, ite::COPY_EXTEND, 0, nullptr, nullptr), api::OK)
            << job.Log();
    }
    const std::string stat = Listing(dest, 0);
    EXPECT_NE(stat.find("Block Range: 0 - " + std::to_string(2 * kBlocks - 1)), std::string::npos) << stat;
    ExpectSameTree(dest);
}

TEST_P(ExtVolumeCopy, MovesBothWaysReadAsTheSource) {
    // The device holds room before and after the volume.
    constexpr uint64_t kBefore = 3000;
    const std::string disk = dir / "disk.img";
    ASSERT_TRUE(testsupport::MakeImage(disk, (kBefore + kSectors + 5000) * 512));
    ASSERT_EQ(RunCommand("dd if=" + Quote(source) + " of=" + Quote(disk) + " bs=512 seek=" + std::to_string(kBefore) +
                         " conv=notrunc,sparse status=none"),
              0);
    uint64_t at = kBefore;
    for (int64_t shift : {int64_t(4999), int64_t(-7777)}) {
        SCOPED_TRACE(shift);
        itetest::SinkJob job;
        ASSERT_EQ(itetest::MoveInImage(job, disk, at, shift), api::OK) << job.Log();
        at = uint64_t(int64_t(at) + shift);
        EXPECT_EQ(Listing(disk, at), want);
        ExpectSameTree(Cut(disk, at));
    }
}

TEST_P(ExtVolumeCopy, MergeGrowsTheTargetOverTheSourceAndTakesItsFiles) {
    // The target volume first, the source volume right behind it.
    const std::string target = Other("target.img"), disk = dir / "disk.img", tmp = dir / "backstore.tmp";
    ASSERT_EQ(RunCommand("cp --sparse=always " + Quote(target) + " " + Quote(disk) + " && dd if=" + Quote(source) +
                         " of=" + Quote(disk) + " bs=512 seek=" + std::to_string(kSectors) +
                         " conv=notrunc,sparse status=none"),
              0);
    ASSERT_TRUE(testsupport::MakeImage(tmp, 64ull << 20));
    itetest::SinkJob job;
    {
        testsupport::FileDisk file(disk, 512, true), spill(tmp, 512, true);
        ite::CShiftRWBlock shifted(&file, int64_t(kSectors));
        ite::CSizedRWBlock merged(&shifted, kSectors);
        ASSERT_EQ(ITE_MergeFs(job.reg, &file, &merged, kSectors, 2 * kSectors, 0, &spill, 0, nullptr, nullptr),
                  api::OK)
            << job.Log();
    }
    const std::string stat = Listing(disk, 0);
    EXPECT_NE(stat.find("Block Range: 0 - " + std::to_string(2 * kBlocks - 1)), std::string::npos) << stat;
    // The source's tree under the folder, the target's own beside it.
    ExpectSameTree(disk, source, "merged_files", "");
    ExpectSameTree(disk, target, "", "-x merged_files -x lost+found");
}

// No ext volume can be shrunk here: a copy onto a smaller device fails and
// leaves the source as it was.
TEST_P(ExtVolumeCopy, CopyToASmallerDeviceFailsAndKeepsTheSource) {
    const std::string dest = dir / "copy.img";
    ASSERT_TRUE(testsupport::MakeImage(dest, kSectors * 512 - (1 << 20)));
    std::string before, after;
    ASSERT_EQ(RunCommand("sha256sum < " + Quote(source), &before), 0);
    itetest::SinkJob job;
    {
        testsupport::FileDisk src(source, 512, false), dst(dest, 512, true);
        EXPECT_NE(ite::ITE_CopyFs(job.reg, &src, &dst, nullptr, 0, 0, nullptr, nullptr), api::OK) << job.Log();
    }
    ASSERT_EQ(RunCommand("sha256sum < " + Quote(source), &after), 0);
    EXPECT_EQ(after, before);
}

// An ext split waits on the ext shrink hand-off: it is refused before
// anything is written.
TEST_P(ExtVolumeCopy, SplitIsRefusedUntouched) {
    const std::string disk = dir / "disk.img";
    ASSERT_EQ(RunCommand("cp --sparse=always " + Quote(source) + " " + Quote(disk) + " && truncate -s " +
                         std::to_string(2 * kSectors * 512) + " " + Quote(disk)),
              0);
    std::string before, after;
    ASSERT_EQ(RunCommand("sha256sum < " + Quote(disk), &before), 0);
    static const char paths[] = "/d\0";
    itetest::SinkJob job;
    {
        testsupport::FileDisk file(disk, 512, true);
        EXPECT_EQ(ITE_SplitFs(job.reg, &file, kSectors, kSectors, kSectors, 0, nullptr, 1, paths, nullptr),
                  api::ERR_NOSPACE)
            << job.Log();
    }
    ASSERT_EQ(RunCommand("sha256sum < " + Quote(disk), &after), 0);
    EXPECT_EQ(after, before);
}

INSTANTIATE_TEST_SUITE_P(Kinds, ExtVolumeCopy, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Ext4" : "Ext2"; });

} // namespace

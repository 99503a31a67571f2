// Volume copies, moves, merges and splits of ext2 and ext4 volumes that the
// kernel filled through a loop mount, checked by outside readers: the result
// mounts in the kernel with no ext error in its log, a diff -r of the mounted
// trees is empty, and sleuthkit's fls -r and fsstat read it as they read the
// source (where the geometry stayed).
#include <gtest/gtest.h>
#include <string>
#include "extkernel.h"
#include "fslib/volume.h"
#include "ite/commands.h"
#include "ite/copymove.h"
#include "ite/views.h"
#include "copymovetest.h"
#include "mountone.h"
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

// What sleuthkit's fls -r and fsstat read of the ext volume at sector offset of image.
std::string Fls(const std::string& image, uint64_t offset) {
    std::string out;
    if (RunCommand("fls -r -f ext -o " + std::to_string(offset) + " " + Quote(image), &out) != 0) return "fls failed";
    return out;
}
std::string Stat(const std::string& image, uint64_t offset) {
    std::string out;
    if (RunCommand("fsstat -f ext -o " + std::to_string(offset) + " " + Quote(image), &out) != 0) return "fsstat failed";
    return out;
}
std::string Listing(const std::string& image, uint64_t offset) { return Fls(image, offset) + Stat(image, offset); }

// The last block fsstat names.
uint64_t LastBlock(const std::string& stat) {
    const size_t at = stat.find("Block Range: 0 - ");
    return at == std::string::npos ? 0 : std::strtoull(stat.c_str() + at + 17, nullptr, 10);
}

// fsextinfo's hierarchy and bodyfile (with the MD5 of every file).
std::string FsextInfo(const std::string& image) {
    std::string out, body;
    const std::string file = image + ".body";
    if (RunCommand("fsextinfo -H -B " + Quote(file) + " -d " + Quote(image), &out) != 0) return "fsextinfo failed";
    if (RunCommand("cat " + Quote(file), &body) != 0) return "no bodyfile";
    return out + body;
}

std::string Sha(const std::string& path) {
    std::string sum;
    RunCommand("sha256sum < " + Quote(path), &sum);
    return sum;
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

// A copy onto a device 1 MiB smaller, and onto one just above the smallest
// size the volume names for it (code 33 without input): the clusters that fit
// are copied and the volume shrinks into the device, moving the rest in. The
// copy reads as the source in the kernel, sleuthkit and fsextinfo, its
// layout fits the device, and the source is left as it was.
TEST_P(ExtVolumeCopy, CopyToASmallerDeviceShrinksIntoIt) {
    uint64_t minimal = 0;
    {
        itetest::SinkJob job;
        testsupport::FileDisk src(source, 512, false);
        VORN::CVolume vol;
        ASSERT_EQ(itetest::MountOne(job, vol, &src, ite::FS_EXT), api::OK);
        uint64_t returned = 0;
        ASSERT_EQ(vol.IoControl(33, nullptr, 0, &minimal, sizeof minimal, &returned), api::OK);
        vol.Unmount();
    }
    ASSERT_GT(minimal, 0u);
    ASSERT_LT(minimal, kSectors * 512);
    const std::string before = Sha(source), fls = Fls(source, 0), body = FsextInfo(source);
    for (const uint64_t size : {kSectors * 512 - (1 << 20), (minimal + 4096 + 511) / 512 * 512}) {
        SCOPED_TRACE(size);
        const std::string dest = dir / "copy.img";
        ASSERT_TRUE(testsupport::MakeImage(dest, size));
        // Below that size (the kernel may have used a block near the end) the
        // copy is refused before anything is written.
        const bool fits = minimal <= size;
        itetest::SinkJob job;
        {
            testsupport::FileDisk src(source, 512, false), dst(dest, 512, true);
            ASSERT_EQ(ite::ITE_CopyFs(job.reg, &src, &dst, nullptr, 0, 0, nullptr, nullptr),
                      fits ? api::OK : api::ERR_NOSPACE)
                << job.Log();
        }
        EXPECT_EQ(Sha(source), before);
        EXPECT_EQ(job.HasLine("Redirecting IOCTL 34..."), fits) << job.Log();
        if (!fits) {
            EXPECT_EQ(RunCommand("cmp -s -n " + std::to_string(size) + " " + Quote(dest) + " /dev/zero"), 0)
                << "the refused copy wrote to the device";
            continue;
        }
        EXPECT_EQ(Fls(dest, 0), fls);
        EXPECT_EQ(FsextInfo(dest), body);
        const std::string stat = Stat(dest, 0);
        const uint64_t last = LastBlock(stat);
        EXPECT_GT(last, 0u) << stat;
        EXPECT_LE((last + 1) * 4096, size) << stat;
        ExpectSameTree(dest);
    }
}

// A split moving /d into a second volume behind the first, which shrinks to
// three quarters: both parts mount cleanly in the kernel, the first without
// /d, the second with it (names, bytes, modes), each fsstat within
// its part.
TEST_P(ExtVolumeCopy, SplitMovesTheListedFolderIntoASecondVolume) {
    const std::string disk = dir / "disk.img", tmp = dir / "backstore.tmp";
    ASSERT_EQ(RunCommand("cp --sparse=always " + Quote(source) + " " + Quote(disk) + " && truncate -s " +
                         std::to_string(2 * kSectors * 512) + " " + Quote(disk)),
              0);
    ASSERT_TRUE(testsupport::MakeImage(tmp, 64ull << 20));
    constexpr uint64_t kFirst = kSectors * 3 / 4, kSecond = kSectors;
    static const char paths[] = "/d\0";
    itetest::SinkJob job;
    {
        testsupport::FileDisk file(disk, 512, true), spill(tmp, 512, true);
        ASSERT_EQ(ITE_SplitFs(job.reg, &file, kFirst, kFirst, kSecond, 0, &spill, 1, paths, nullptr), api::OK)
            << job.Log();
    }
    EXPECT_TRUE(job.HasLine("Redirecting IOCTL 34...")) << job.Log();
    const std::string first = dir / "first.img", second = dir / "second.img";
    ASSERT_EQ(RunCommand("dd if=" + Quote(disk) + " of=" + Quote(first) + " bs=512 count=" + std::to_string(kFirst) +
                         " conv=sparse status=none && dd if=" + Quote(disk) + " of=" + Quote(second) +
                         " bs=512 skip=" + std::to_string(kFirst) + " count=" + std::to_string(kSecond) +
                         " conv=sparse status=none"),
              0);
    for (const auto& [part, sectors] : {std::pair{first, kFirst}, std::pair{second, kSecond}}) {
        const std::string stat = Stat(part, 0);
        EXPECT_NE(stat.find("File System Type: Ext"), std::string::npos) << stat;
        EXPECT_LE((LastBlock(stat) + 1) * 4096, sectors * 512) << stat;
    }
    ExpectSameTree(first, source, "", "-x d");
    // The second part holds /d and its own lost+found.
    const uint64_t from = testsupport::KernelLogLines();
    testsupport::KernelMount a(source, dir / "a", "ro"), b(second, dir / "b", "ro");
    ASSERT_TRUE(a.Ok() && b.Ok());
    std::string diff, listing;
    EXPECT_EQ(RunCommand("diff -r --no-dereference " + Quote(dir / "a/d") + " " + Quote(dir / "b/d"), &diff), 0) << diff;
    EXPECT_EQ(RunCommand("cd " + Quote(dir / "a/d") + " && find . -printf '%P %M %s\\n' | sort", &listing), 0);
    std::string moved;
    EXPECT_EQ(RunCommand("cd " + Quote(dir / "b/d") + " && find . -printf '%P %M %s\\n' | sort", &moved), 0);
    EXPECT_EQ(moved, listing);
    EXPECT_EQ(testsupport::KernelErrors(b.Name(), from), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Kinds, ExtVolumeCopy, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Ext4" : "Ext2"; });

} // namespace

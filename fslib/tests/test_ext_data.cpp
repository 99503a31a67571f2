// File data of block-mapped ext inodes: files of genext2fs images (direct,
// single and double indirect blocks; 1 KiB and 4 KiB blocks) read as icat
// reads them; overwrites, a write past the end that leaves a hole, and a
// truncation on a writable copy read back by icat and by the kernel, with
// the allocation counts and bitmaps still agreeing with fsstat and blkls.
#include <gtest/gtest.h>
#include <fstream>
#include "ext_test_util.h"
#include "fslib/extinode.h"

namespace {

using namespace exttest;
using namespace VORN::ExtFS2;

std::string IcatText(const std::string& image, uint64_t inode) {
    std::string out;
    Icat(image, inode, &out);
    return out;
}

std::string MakeImage(const testsupport::TempDir& dir, const std::string& name, uint64_t blocks, uint32_t bs) {
    if (!testsupport::HaveTool("genext2fs")) return {};
    const std::string src = dir / (name + ".src");
    RunCommand("mkdir -p " + Quote(src + "/d"));
    std::ofstream(src + "/small.txt") << "a small file";
    testsupport::WriteHost(src + "/mid.bin", testsupport::Pattern(12 * bs + 5000, 1));
    testsupport::WriteHost(src + "/d/big.bin", testsupport::Pattern((12 + bs / 4 + 40) * uint64_t(bs) + 77, 2));
    std::ofstream(src + "/empty");
    RunCommand("ln -s small.txt " + Quote(src + "/link"));
    const std::string img = dir / name;
    if (RunCommand("genext2fs -b " + std::to_string(blocks) + " -B " + std::to_string(bs) + " -N 256 -d " + Quote(src) +
                   " " + Quote(img)) != 0)
        return {};
    return img;
}

TEST(ExtData, FilesReadAsIcatReadsThem) {
    if (!testsupport::HaveTool("fls") || !testsupport::HaveTool("icat")) GTEST_SKIP() << "sleuthkit is missing";
    testsupport::TempDir dir;
    for (auto [blocks, bs] : {std::pair{8192, 1024}, std::pair{4096, 4096}}) {
        SCOPED_TRACE(bs);
        const std::string img = MakeImage(dir, "f" + std::to_string(bs) + ".img", blocks, bs);
        if (img.empty()) GTEST_SKIP() << "genext2fs is missing";
        const auto inodes = ListInodes(img, true);
        ASSERT_EQ(inodes.size(), 5u);
        ImageDevice dev(img, false);
        Mounted m(&dev);
        ASSERT_EQ(m.status, api::OK);
        // icat shows a link whose target sits in the inode as zeros: the kernel reads it below.
        for (const auto& [path, number] : inodes)
            if (path != "link") {
                EXPECT_EQ(ReadInode(m.Sb(), number), IcatText(img, number)) << path;
            }
        EXPECT_EQ(ReadInode(m.Sb(), inodes.at("link")), "small.txt");
        // Mapping: a block past the file is a hole; past the triple-indirect range no mapping exists.
        VORN::CUnixInode* inode = nullptr;
        ASSERT_EQ(m.Sb()->GetInode(inodes.at("small.txt"), false, &inode), api::OK);
        uint64_t block = 0, run = 0;
        ASSERT_EQ(inode->MapBlocks(5, 100, &block, &run, false), api::OK);
        EXPECT_EQ(block, ~0ull);
        EXPECT_EQ(run, 100u);
        const uint64_t p = bs / 4;
        EXPECT_EQ(inode->MapBlocks(12 + p + p * p + p * p * p, 1, &block, &run, false), api::ERR_FS_NOCLUSTERS);
        uint64_t done = 1;
        EXPECT_EQ(inode->ReadWrite(0, &done, nullptr, 10, false, 0), api::ERR_INVALIDARG);
        char byte = 0;
        EXPECT_EQ(inode->ReadWrite(0, &done, &byte, 0, false, 0), api::OK);
        EXPECT_EQ(done, 0u);
        inode->Release();
    }
}

TEST(ExtData, WritesAndTruncationReadBackByIcatAndTheKernel) {
    if (!testsupport::HaveTool("fls") || !testsupport::HaveTool("icat") || !testsupport::HaveTool("fsstat"))
        GTEST_SKIP() << "sleuthkit is missing";
    if (const std::string why = KernelMountMissing(); !why.empty()) GTEST_SKIP() << why;
    testsupport::TempDir dir;
    const uint32_t bs = 1024;
    const std::string img = MakeImage(dir, "w.img", 8192, bs);
    if (img.empty()) GTEST_SKIP() << "genext2fs is missing";
    const auto inodes = ListInodes(img, true);
    std::map<std::string, std::string> want;
    for (const auto& [path, number] : inodes) want[path] = path == "link" ? "small.txt" : IcatText(img, number);
    uint64_t freeBlocks = 0;
    {
        ImageDevice dev(img, true);
        Mounted m(&dev);
        ASSERT_EQ(m.status, api::OK);
        CExtSuperBlock* sb = m.Sb();
        auto write = [&](const std::string& path, uint64_t offset, const std::string& data) {
            WriteAndModel(sb, inodes.at(path), offset, data, &want[path]);
        };
        // Inside existing blocks: part of one block, then across block boundaries.
        write("d/big.bin", 5000, "0123456789");
        write("d/big.bin", 1020, testsupport::Pattern(3000, 7));
        write("mid.bin", 2 * bs, testsupport::Pattern(3 * bs, 8)); // whole blocks
        // Past the end: a hole, then new blocks behind a new indirect block.
        write("small.txt", 20000, testsupport::Pattern(5000, 9));
        // Cut big.bin inside its single-indirect range: the double-indirect tree goes.
        VORN::CUnixInode* big = nullptr;
        ASSERT_EQ(sb->GetInode(inodes.at("d/big.bin"), false, &big), api::OK);
        const uint64_t blocksBefore = big->GetBlockCount();
        const uint64_t freeBefore = sb->GetFreeBlocks();
        ASSERT_EQ(big->SetSize(20 * bs + 100), api::OK);
        EXPECT_EQ(big->GetBlockCount(), blocksBefore - (sb->GetFreeBlocks() - freeBefore));
        EXPECT_EQ(big->GetBlockCount(), 21u + 1); // 21 data blocks and the single indirect block
        big->Release();
        want["d/big.bin"].resize(20 * bs + 100);
        for (const auto& [path, number] : inodes) EXPECT_EQ(ReadInode(sb, number), want[path]) << path;
        ASSERT_EQ(m.fs->Flush(0), api::OK);
        freeBlocks = sb->GetFreeBlocks();
    }
    for (const auto& [path, number] : inodes)
        if (path != "link") {
            EXPECT_EQ(IcatText(img, number), want[path]) << path;
        }
    const FsStat stat = ReadFsStat(img);
    EXPECT_EQ(stat.freeBlocks, freeBlocks);
    const uint64_t from = KernelLogLines();
    const std::string mnt = dir / "mnt";
    KernelMount ro(img, mnt, "ro");
    ASSERT_TRUE(ro.Ok());
    std::string target;
    ASSERT_EQ(RunCommand("readlink " + Quote(mnt + "/link"), &target), 0);
    EXPECT_EQ(target, "small.txt\n");
    for (const auto& [path, number] : inodes) {
        if (path == "link") continue;
        std::string got;
        ASSERT_EQ(RunCommand("cat " + Quote(mnt + "/" + path), &got), 0);
        EXPECT_EQ(got, want[path]) << path;
    }
    std::string blocks;
    ASSERT_EQ(RunCommand("stat -c %b " + Quote(mnt + "/d/big.bin"), &blocks), 0);
    EXPECT_EQ(FirstNumber(blocks), 22u * bs / 512);
    EXPECT_TRUE(KernelErrors(ro.Name(), from).empty());
}

} // namespace
